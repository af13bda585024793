// bsymtab: the engine's chained hash table from names to an int and a 64-bit value.
//
// The bucket count is a prime picked from a fixed list by the expected number
// of names; each bucket holds a chain of items, newest first. The keymap keeps
// one table per section.
#pragma once

#include <cstdint>

// Bytes of a name kept in its item as well.
enum { BSYMTAB_HEAD = 8 };

struct bsymtab_item {
    char *name;         // own copy of the key
    int32_t int_value;  // first value
    int64_t value;      // second value: a number or an address
    bsymtab_item *next; // next item of the chain
    uint32_t hash;      // the name's hash before the modulo, compared first
    uint64_t head;      // the name's first bytes, byte k in bits 8k..8k+7, zero
                        // after the name's end
};

struct bsymtab {
    uint64_t size;          // bucket count, a prime of the list
    bsymtab_item **buckets; // one chain per bucket, null when empty
};

// One entry of the array made by bsymtab_get_list. The name is the item's own,
// not a copy.
struct bsymtab_entry {
    const char *name;
    int32_t int_value;
    int64_t value;
};

// Picks the bucket count for the expected number of names and allocates the
// empty buckets. Returns 0, or -1 for a null table or when the buckets cannot
// be allocated (the table then has no buckets).
int bsymtab_init(uint64_t expected, bsymtab *table);

// h = h * 31 + byte over the name's bytes in unsigned 32-bit arithmetic,
// modulo the bucket count (0 for an empty or null name, or no buckets).
uint32_t bsymtab_hash(const char *name, uint64_t size);

// Finds the item with that name in the given bucket (-1: compute it). When it
// is absent and create is non-zero, a new item with the given values goes to
// the head of the chain and *created (when given) becomes 1. An existing
// item's values are never changed. Null when absent and not created, for a
// null name, a bucket out of range, or a table without buckets.
bsymtab_item *bsymtab_lookup(const char *name, int64_t bucket, int create, int32_t int_value,
                             int64_t value, int *created, bsymtab *table);

// A new array with one entry per item, buckets in order and each chain newest
// first; its entry count is bmem_get_size(array) / sizeof(bsymtab_entry). The
// caller frees the array, not the names. Null when the table holds no item.
bsymtab_entry *bsymtab_get_list(bsymtab *table);

// Frees every item, its name and the buckets. Returns 0, or -1 when the table
// or its buckets are null.
int bsymtab_deinit(bsymtab *table);
