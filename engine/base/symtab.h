// bsymtab: the engine's chained hash table from names to an int and a 64-bit value.
//
// The bucket count is a prime picked from a fixed list by the expected number
// of names; each bucket holds a chain of items, newest first. The keymap keeps
// one table per section.
#pragma once

#include <cstdint>
#include <cstring>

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
    uint64_t magic;         // bsymtab_magic(size), set with it by bsymtab_init
};

// The bucket counts a table picks from, smallest first.
inline constexpr uint64_t BSYMTAB_BUCKET_COUNTS[] = {
    53, 97, 193, 389, 769, 1543, 3079, 6151, 12289, 24593, 49157, 98317, 196613, 393241, 786433, 1572869};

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
// Defined in line below.
inline bsymtab_item *bsymtab_lookup(const char *name, int64_t bucket, int create, int32_t int_value,
                                    int64_t value, int *created, bsymtab *table);

// bsymtab_lookup(name, -1, ...) for a name shorter than 8 bytes whose bytes
// the caller also gives as a word: byte k in bits 8k..8k+7, zero from the
// name's end on. The hash is then taken from the word with a few
// multiplications rather than byte after byte. Defined in line below.
inline bsymtab_item *bsymtab_lookup_short(const char *name, uint64_t word, int create,
                                          int32_t int_value, int64_t value, int *created,
                                          bsymtab *table);

// A new array with one entry per item, buckets in order and each chain newest
// first; its entry count is bmem_get_size(array) / sizeof(bsymtab_entry). The
// caller frees the array, not the names. Null when the table holds no item.
bsymtab_entry *bsymtab_get_list(bsymtab *table);

// Frees every item, its name and the buckets. Returns 0, or -1 when the table
// or its buckets are null.
int bsymtab_deinit(bsymtab *table);

// The rest is bsymtab_lookup and bsymtab_lookup_short, in line: the keymap looks a binding text up on
// every key press, and the call with its checks for arguments the keymap
// never passes would cost more than the lookup itself.

// The steps of a lookup that a key press does not take: making the item for
// an absent name (allocated under the given tag), and refusing a bucket out
// of range with its log line (null). For the lookups below only.
bsymtab_item *bsymtab_add(const char *name, int32_t int_value, int64_t value, int *created,
                          bsymtab_item **chain, const char *tag);
bsymtab_item *bsymtab_refuse_bucket(int64_t bucket);

// A name as a lookup compares it: its hash before the modulo, its length and
// its first bytes packed into one word the way an item keeps them. An item's
// hash lets a lookup pass over the other names of its chain without reading
// them, and its word matches a short name from the item alone, without
// reading the item's own copy. The word is built in a register: bytes stored
// one by one and read back as a word would wait for the stores.
struct bsymtab_probe {
    uint32_t hash;
    uint64_t length;
    uint64_t head;
};

inline bsymtab_probe bsymtab_probe_of(const char *name)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    uint32_t h = 0;
    uint64_t head = 0;
    // The bytes of the word are taken unrolled, each shift a constant: most
    // names of a keymap end within them.
#pragma GCC unroll 8
    for (uint64_t n = 0; n < BSYMTAB_HEAD; n++) {
        const uint32_t c = s[n];
        if (!c) return {h, n, head};
        h = h * 31u + c;
        head |= (uint64_t)c << (8 * n);
    }
    uint64_t n = BSYMTAB_HEAD;
    for (; s[n]; n++)
        h = h * 31u + s[n];
    return {h, n, head};
}

// h modulo the bucket count. Every count of the list fits 32 bits, and a
// 32-bit division costs a key press far less than a 64-bit one; a count
// above 32 bits leaves h as it is.
inline uint32_t bsymtab_reduce(uint32_t h, uint64_t size)
{
    return size > UINT32_MAX ? h : h % (uint32_t)size;
}

// A lookup takes h modulo the bucket count with two multiplications in place
// of a division, which would cost a key press more than the rest of its
// lookup. The magic is 2^64 / size rounded up, so that magic * h keeps the
// fraction h / size in its 64 bits and that fraction times size, shifted,
// is the remainder; this is exact for every h and size of 32 bits (a size
// of 1 has magic 0 and gives 0). The magic is 0 for a size of 0 or above 32
// bits, which no table of the list has.
inline uint64_t bsymtab_magic(uint64_t size)
{
    return size == 0 || size > UINT32_MAX ? 0 : UINT64_MAX / size + 1;
}

inline uint32_t bsymtab_reduce_fast(uint32_t h, uint64_t magic, uint64_t size)
{
    return (uint32_t)(((unsigned __int128)(magic * h) * size) >> 64);
}

// The probe of a name shorter than 8 bytes, from its word. The hash of the
// whole word, zeros included, is the name's hash times 31 once for each zero
// byte: pairs of bytes, then pairs of pairs, are summed in lanes of one
// word (none overflows its lane), and the extra powers of 31 are taken back
// by multiplying with powers of its inverse modulo 2^32.
constexpr uint32_t bsymtab_inverse_31()
{
    // Each step of Newton's iteration doubles the correct low bits; 31 is
    // its own inverse modulo 8.
    uint32_t x = 31;
    for (int k = 0; k < 4; k++)
        x *= 2 - 31 * x;
    return x;
}

struct bsymtab_inverse_powers {
    uint32_t of[BSYMTAB_HEAD + 1];
};

constexpr bsymtab_inverse_powers bsymtab_make_inverse_powers()
{
    bsymtab_inverse_powers p = {};
    p.of[0] = 1;
    for (int k = 1; k <= BSYMTAB_HEAD; k++)
        p.of[k] = p.of[k - 1] * bsymtab_inverse_31();
    return p;
}

inline constexpr bsymtab_inverse_powers BSYMTAB_INVERSE_POWERS = bsymtab_make_inverse_powers();

inline bsymtab_probe bsymtab_probe_of_word(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    // The lowest bit set marks the first zero byte: a borrow only runs on
    // from a zero byte, so bits above it may be set wrongly, never below.
    const uint64_t zeros = (word - ones) & ~word & (ones << 7);
    const uint64_t length = (uint64_t)__builtin_ctzll(zeros) >> 3;
    const uint64_t pairs = (word & 0x00FF00FF00FF00FFu) * 31 + (word >> 8 & 0x00FF00FF00FF00FFu);
    const uint64_t quads = (pairs & 0x0000FFFF0000FFFFu) * (31 * 31) + (pairs >> 16 & 0x0000FFFF0000FFFFu);
    const uint32_t all = (uint32_t)quads * (31u * 31 * 31 * 31) + (uint32_t)(quads >> 32);
    return {all * BSYMTAB_INVERSE_POWERS.of[BSYMTAB_HEAD - length], length, word};
}

// The lookup once the name's probe and bucket are known; a new item is
// allocated under the given tag.
inline bsymtab_item *bsymtab_find(const char *name, const bsymtab_probe &p, uint64_t bucket,
                                  int create, int32_t int_value, int64_t value, int *created,
                                  bsymtab *table, const char *tag)
{
    bsymtab_item **chain = &table->buckets[bucket];
    for (bsymtab_item *it = *chain; it; it = it->next) {
        if (it->hash != p.hash) continue;
        // A shorter name's word holds its terminator, a longer name's does
        // not: equal words mean equal names when the name is short.
        if (p.length < BSYMTAB_HEAD ? it->head == p.head : std::strcmp(it->name, name) == 0)
            return it;
    }
    if (!create) return nullptr;
    return bsymtab_add(name, int_value, value, created, chain, tag);
}

inline bsymtab_item *bsymtab_lookup(const char *name, int64_t bucket, int create, int32_t int_value,
                                    int64_t value, int *created, bsymtab *table)
{
    if (created) *created = 0;
    if (!name || !table || !table->buckets || table->size == 0) return nullptr;
    const bsymtab_probe p = bsymtab_probe_of(name);
    if (bucket < 0)
        bucket = bsymtab_reduce_fast(p.hash, table->magic, table->size);
    else if ((uint64_t)bucket >= table->size)
        return bsymtab_refuse_bucket(bucket);
    return bsymtab_find(name, p, (uint64_t)bucket, create, int_value, value, created, table,
                        __func__);
}

inline bsymtab_item *bsymtab_lookup_short(const char *name, uint64_t word, int create,
                                          int32_t int_value, int64_t value, int *created,
                                          bsymtab *table)
{
    if (created) *created = 0;
    if (!name || !table || !table->buckets || table->size == 0) return nullptr;
    const bsymtab_probe p = bsymtab_probe_of_word(word);
    const uint64_t bucket = bsymtab_reduce_fast(p.hash, table->magic, table->size);
    return bsymtab_find(name, p, bucket, create, int_value, value, created, table, __func__);
}
