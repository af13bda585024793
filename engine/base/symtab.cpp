// bsymtab: separate chaining over a prime number of buckets.
#include "engine/base/symtab.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"

namespace {

constexpr uint64_t BUCKET_COUNTS[] = {53,    97,    193,   389,   769,    1543,   3079,   6151,
                                      12289, 24593, 49157, 98317, 196613, 393241, 786433, 1572869};

uint64_t bucket_count_for(uint64_t expected)
{
    uint64_t best = BUCKET_COUNTS[0];
    for (uint64_t c : BUCKET_COUNTS)
        if (c <= expected) best = c;
    return best;
}

// Byte-exact equality of two terminated names, inline: the names of a
// keymap are a few bytes long, shorter than the set-up of a library call.
bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// A name as a lookup compares it: its hash before the modulo, its length
// and its first bytes packed into one word the way an item keeps them. An
// item's hash lets a lookup pass over the other names of its chain without
// reading them, and its word matches a short name from the item alone,
// without reading the item's own copy. The word is built in a register:
// bytes stored one by one and read back as a word would wait for the stores.
struct probe {
    uint32_t hash;
    uint64_t length;
    uint64_t head;
};

inline __attribute__((always_inline)) probe probe_of(const char *name)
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

bool matches(const bsymtab_item *it, const probe &p, const char *name)
{
    if (it->hash != p.hash) return false;
    // A shorter name's word holds its terminator, a longer name's does not:
    // equal words mean equal names when the probe is short.
    if (p.length < BSYMTAB_HEAD) return it->head == p.head;
    return same_name(it->name, name);
}

// The item of a chain with that name, or null.
bsymtab_item *find(bsymtab_item *first, const probe &p, const char *name)
{
    for (bsymtab_item *it = first; it; it = it->next)
        if (matches(it, p, name)) return it;
    return nullptr;
}

// h modulo the bucket count. Every count of the list fits 32 bits, and a
// 32-bit division costs a key press far less than a 64-bit one; a count
// above 32 bits leaves h as it is.
inline uint32_t reduce(uint32_t h, uint64_t size)
{
    return size > UINT32_MAX ? h : h % (uint32_t)size;
}

// Makes a new item at the head of a chain. Kept out of line so that the
// lookup of an existing name, the path of every key press, stays a short
// function with little to save and restore.
__attribute__((noinline)) bsymtab_item *add_item(const char *name, int32_t int_value,
                                                 int64_t value, int *created,
                                                 bsymtab_item **head, const char *tag)
{
    const probe p = probe_of(name);
    const uint64_t n = p.length + 1;
    bsymtab_item *it = static_cast<bsymtab_item *>(bmem_new(sizeof(bsymtab_item), tag));
    char *copy = static_cast<char *>(bmem_new(n, tag));
    if (!it || !copy) {
        bmem_free(it);
        bmem_free(copy);
        return nullptr;
    }
    std::memcpy(copy, name, n);
    it->name = copy;
    it->int_value = int_value;
    it->value = value;
    it->next = *head;
    it->hash = p.hash;
    it->head = p.head;
    *head = it;
    if (created) *created = 1;
    return it;
}

} // namespace

int bsymtab_init(uint64_t expected, bsymtab *table)
{
    if (!table) return -1;
    const uint64_t size = bucket_count_for(expected);
    table->buckets = bmem_new_array<bsymtab_item *>(size, "bsymtab_init");
    if (!table->buckets) {
        // The allocator has logged the failure.
        table->size = 0;
        return -1;
    }
    table->size = size;
    bmem_zero(table->buckets);
    return 0;
}

uint32_t bsymtab_hash(const char *name, uint64_t size)
{
    if (!name || size == 0) return 0;
    return reduce(probe_of(name).hash, size);
}

bsymtab_item *bsymtab_lookup(const char *name, int64_t bucket, int create, int32_t int_value,
                             int64_t value, int *created, bsymtab *table)
{
    if (created) *created = 0;
    if (!name || !table || !table->buckets || table->size == 0) return nullptr;
    const probe p = probe_of(name);
    if (bucket < 0) {
        bucket = reduce(p.hash, table->size);
    } else if ((uint64_t)bucket >= table->size) {
        log_printf("bsymtab_lookup: bucket %lld out of range\n", (long long)bucket);
        return nullptr;
    }

    bsymtab_item **head = &table->buckets[bucket];
    bsymtab_item *found = find(*head, p, name);
    if (found || !create) return found;

    return add_item(name, int_value, value, created, head, __func__);
}

bsymtab_entry *bsymtab_get_list(bsymtab *table)
{
    if (!table || !table->buckets) return nullptr;
    // Counting first allocates the array once at its exact size.
    uint64_t n = 0;
    for (uint64_t b = 0; b < table->size; b++)
        for (bsymtab_item *it = table->buckets[b]; it; it = it->next)
            n++;
    if (n == 0) return nullptr;

    bsymtab_entry *list = bmem_new_array<bsymtab_entry>(n, __func__);
    if (!list) return nullptr;
    uint64_t k = 0;
    for (uint64_t b = 0; b < table->size; b++) {
        for (bsymtab_item *it = table->buckets[b]; it; it = it->next, k++) {
            list[k].name = it->name;
            list[k].int_value = it->int_value;
            list[k].value = it->value;
        }
    }
    return list;
}

int bsymtab_deinit(bsymtab *table)
{
    if (!table || !table->buckets) return -1;
    for (uint64_t b = 0; b < table->size; b++) {
        bsymtab_item *it = table->buckets[b];
        while (it) {
            bsymtab_item *next = it->next;
            bmem_free(it->name);
            bmem_free(it);
            it = next;
        }
    }
    bmem_free(table->buckets);
    table->buckets = nullptr;
    table->size = 0;
    return 0;
}
