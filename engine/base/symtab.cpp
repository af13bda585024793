// bsymtab: separate chaining over a prime number of buckets.
#include "engine/base/symtab.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"

namespace {

// Takes the largest listed count not above the expected number, or 53 when even that is too large:
// 96 gives 53 and 200 gives 193. The bucket count stays fixed after that, so names beyond the
// expected number only lengthen the chains.
uint64_t bucket_count_for(uint64_t expected)
{
    uint64_t best = BSYMTAB_BUCKET_COUNTS[0];
    // Keeping the last match gives the largest fit only because the list ascends.
    for (uint64_t c : BSYMTAB_BUCKET_COUNTS)
        if (c <= expected) best = c;
    return best;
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
        table->magic = 0;
        return -1;
    }
    table->size = size;
    table->magic = bsymtab_magic(size);
    // Lookups and the walks below take a null bucket as an empty chain, so the array must be
    // cleared before first use.
    bmem_zero(table->buckets);
    return 0;
}

uint32_t bsymtab_hash(const char *name, uint64_t size)
{
    // The zero size is caught here because the reduction would divide by it.
    if (!name || size == 0) return 0;
    return bsymtab_reduce(bsymtab_probe_of(name).hash, size);
}

// Out of line: only a name's first lookup, at start-up or when the user
// binds a new combination, makes its item.
bsymtab_item *bsymtab_add(const char *name, int32_t int_value, int64_t value, int *created,
                          bsymtab_item **chain, const char *tag)
{
    const bsymtab_probe p = bsymtab_probe_of(name);
    const uint64_t n = p.length + 1;
    bsymtab_item *it = static_cast<bsymtab_item *>(bmem_new(sizeof(bsymtab_item), tag));
    char *copy = static_cast<char *>(bmem_new(n, tag));
    // Both blocks are checked before the chain is touched, so a failure leaves the table as it was
    // and *created at the 0 set by the lookup.
    if (!it || !copy) {
        bmem_free(it);
        bmem_free(copy);
        return nullptr;
    }
    std::memcpy(copy, name, n);
    it->name = copy;
    it->int_value = int_value;
    it->value = value;
    it->next = *chain;
    // The unreduced hash is kept because names sharing a bucket can still differ in it.
    it->hash = p.hash;
    it->head = p.head;
    *chain = it;
    if (created) *created = 1;
    return it;
}

bsymtab_item *bsymtab_refuse_bucket(int64_t bucket)
{
    log_printf("bsymtab_lookup: bucket %lld out of range\n", (long long)bucket);
    return nullptr;
}

bsymtab_entry *bsymtab_get_list(bsymtab *table)
{
    if (!table || !table->buckets) return nullptr;
    // Counting first allocates the array once at its exact size.
    uint64_t n = 0;
    for (uint64_t b = 0; b < table->size; b++)
        for (bsymtab_item *it = table->buckets[b]; it; it = it->next)
            n++;
    // Null stands for an empty table as well as for a failed allocation.
    if (n == 0) return nullptr;

    bsymtab_entry *list = bmem_new_array<bsymtab_entry>(n, __func__);
    if (!list) return nullptr;
    // k runs on across buckets, so the entries lie without gaps.
    uint64_t k = 0;
    for (uint64_t b = 0; b < table->size; b++) {
        for (bsymtab_item *it = table->buckets[b]; it; it = it->next, k++) {
            // The pointer is borrowed from the item, so the array's names are valid only until
            // bsymtab_deinit.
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
            // The link is read before the item holding it is freed.
            bsymtab_item *next = it->next;
            bmem_free(it->name);
            bmem_free(it);
            it = next;
        }
    }
    bmem_free(table->buckets);
    // With the buckets null, later lookups return null and a second call returns -1.
    table->buckets = nullptr;
    table->size = 0;
    table->magic = 0;
    return 0;
}
