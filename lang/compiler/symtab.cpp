// vel_symtab: fixed-size chained hash tables of named symbols, newest first in each chain.
#include "lang/compiler/symtab.h"

#include <cstring>

#include "engine/base/mem.h"

namespace {

// The list array grows by this many entries whenever it is full.
constexpr uint64_t LIST_STEP = 8;

// Bucket of a name in a table. A hash of 0 or more is the bucket the caller
// computed for this table's size; one that does not fit the table (a damaged
// compiled-code file, a hash made for another table size) cannot be a real
// bucket, so the name itself decides, and a stored name is still found.
uint64_t bucket_of(const char *name, int64_t hash, const vel_symtab *table)
{
    if (hash >= 0 && (uint64_t)hash < table->size) return (uint64_t)hash;
    return vel_symtab_hash(name, (uint32_t)table->size);
}

// Names are short: comparing them in place beats a library call.
inline bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void free_chain(vel_sym *s)
{
    while (s) {
        vel_sym *next = s->next;
        bmem_free(s->name);
        bmem_free(s);
        s = next;
    }
}

} // namespace

uint32_t vel_symtab_hash(const char *name, uint32_t table_size)
{
    if (!name || table_size == 0) return 0;
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = h * 31u + *p;
    return h % table_size;
}

int vel_symtab_init(uint64_t size, vel_symtab *table)
{
    if (!table) return -1;
    table->size = size;
    // A failed allocation leaves the table without buckets; every lookup then
    // gives null, which the compiler reports as its own error.
    table->buckets = bmem_new_array_zeroed<vel_sym *>(size, __func__);
    return 0;
}

vel_sym *vel_symtab_lookup(const char *name, int64_t hash, uint8_t insert, int32_t kind,
                           int32_t int_value, uint8_t *created, float float_value,
                           vel_symtab *table)
{
    if (!table || !table->buckets) return nullptr;
    if (created) *created = 0;
    // A table whose low 32 bits of size are 0 has no bucket a hash could name.
    if (!name || (uint32_t)table->size == 0) return nullptr;

    vel_sym **head = &table->buckets[bucket_of(name, hash, table)];
    for (vel_sym *s = *head; s; s = s->next)
        if (same_name(s->name, name)) return s;
    if (!insert) return nullptr;

    const uint64_t n = std::strlen(name) + 1;
    vel_sym *s = static_cast<vel_sym *>(bmem_new(sizeof(vel_sym), __func__));
    char *copy = static_cast<char *>(bmem_new(n, __func__));
    if (!s || !copy) {
        bmem_free(s);
        bmem_free(copy);
        return nullptr;
    }
    std::memcpy(copy, name, n);
    s->name = copy;
    s->kind = kind;
    // The upper half of the 8-byte value is zero, so a stored value compares
    // and copies the same whichever member wrote it.
    s->value.raw = 0;
    if (kind == VEL_SYM_KIND_FLOAT)
        s->value.f = float_value;
    else
        s->value.i = int_value;
    s->next = *head;
    *head = s;
    if (created) *created = 1;
    return s;
}

int vel_symtab_deinit(vel_symtab *table)
{
    if (!table || !table->buckets) return -1;
    for (uint64_t b = 0; b < table->size; b++)
        free_chain(table->buckets[b]);
    bmem_free(table->buckets);
    table->buckets = nullptr;
    return 0;
}

void vel_symtab_empty_bucket(uint64_t bucket, vel_symtab *table)
{
    if (!table || !table->buckets || bucket >= table->size) return;
    free_chain(table->buckets[bucket]);
    table->buckets[bucket] = nullptr;
}

uint64_t vel_symtab_bucket(const char *name, int64_t hash, const vel_symtab *table)
{
    return bucket_of(name, hash, table);
}

int vel_symtab_deinit_noted(const uint32_t *buckets, int32_t count, vel_symtab *table)
{
    if (count < 0) return vel_symtab_deinit(table);
    if (!table || !table->buckets) return -1;
    for (int32_t i = 0; i < count; i++) vel_symtab_empty_bucket(buckets[i], table);
    bmem_free(table->buckets);
    table->buckets = nullptr;
    return 0;
}

vel_symtab_list_entry *vel_symtab_get_list(vel_symtab *table)
{
    if (!table || !table->buckets || table->size == 0) return nullptr;
    vel_symtab_list_entry *list = nullptr;
    uint64_t count = 0;
    uint64_t room = 0;
    for (uint64_t b = 0; b < table->size; b++) {
        for (const vel_sym *s = table->buckets[b]; s; s = s->next) {
            if (count == room) {
                const uint64_t bytes = (room + LIST_STEP) * sizeof(vel_symtab_list_entry);
                vel_symtab_list_entry *grown = static_cast<vel_symtab_list_entry *>(
                    list ? bmem_resize(list, bytes) : bmem_new(bytes, __func__));
                if (!grown) {
                    bmem_free(list);
                    return nullptr;
                }
                list = grown;
                room += LIST_STEP;
            }
            list[count].name = s->name;
            list[count].kind = s->kind;
            list[count].value = s->value;
            count++;
        }
    }
    if (!list) return nullptr;
    // The caller counts the entries by the block's size, so it must be exact.
    if (count < room) {
        vel_symtab_list_entry *exact = static_cast<vel_symtab_list_entry *>(
            bmem_resize(list, count * sizeof(vel_symtab_list_entry)));
        if (!exact) {
            bmem_free(list);
            return nullptr;
        }
        list = exact;
    }
    return list;
}

vel_sym *vel_sym_clone(const vel_sym *sym)
{
    // Iterative, so that a long chain cannot exhaust the stack; the copies
    // are appended through a pointer to the last link to keep the order.
    vel_sym *first = nullptr;
    vel_sym **link = &first;
    for (const vel_sym *s = sym; s; s = s->next) {
        vel_sym *c = static_cast<vel_sym *>(bmem_new(sizeof(vel_sym), __func__));
        const uint64_t n = bmem_get_size(s->name);
        char *name = static_cast<char *>(bmem_new(n, __func__));
        if (!c || !name || n == 0) {
            bmem_free(c);
            bmem_free(name);
            free_chain(first);
            return nullptr;
        }
        std::memcpy(name, s->name, n);
        c->name = name;
        c->kind = s->kind;
        c->value = s->value;
        c->next = nullptr;
        *link = c;
        link = &c->next;
    }
    return first;
}

int vel_symtab_clone(vel_symtab *dest, const vel_symtab *src)
{
    if (!dest || !src) return -1;
    // Initialising over a table in use would lose all its symbols.
    if (dest->buckets) return -1;
    if (!src->buckets) {
        // The copy of a table that was never initialised is another one.
        dest->size = src->size;
        return 0;
    }
    vel_symtab_init(src->size, dest);
    if (!dest->buckets) return -1;
    for (uint64_t b = 0; b < src->size; b++) {
        if (!src->buckets[b]) continue;
        dest->buckets[b] = vel_sym_clone(src->buckets[b]);
        if (!dest->buckets[b]) {
            vel_symtab_deinit(dest);
            return -1;
        }
    }
    return 0;
}
