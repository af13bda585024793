// vel_symtab: the language layer's chained hash tables of named symbols.
//
// The compiler keeps keywords, constants, built-in names and globals in one
// table and each scope's "$" names in another; every container keeps its
// properties in one. A table is a fixed array of buckets, never rehashed;
// symbols are never removed one by one.
#pragma once

#include <cstdint>

union vel_sym_value {
    int32_t i;
    float f;
    int64_t raw;  // any 8-byte value (a vel_vm_value for properties)
};

struct vel_sym {
    char *name;  // the table's own copy
    int32_t kind;
    vel_sym_value value;
    vel_sym *next;
};

struct vel_symtab {
    uint64_t size;      // bucket count; only its low 32 bits take part in hashing
    vel_sym **buckets;  // null before init and after deinit
};

struct vel_symtab_list_entry {
    const char *name;  // the symbol's own name, not a copy
    int32_t kind;
    vel_sym_value value;
};

enum { VEL_SYM_KIND_FLOAT = 3 };

uint32_t vel_symtab_hash(const char *name, uint32_t table_size);
int vel_symtab_init(uint64_t size, vel_symtab *table);
vel_sym *vel_symtab_lookup(const char *name, int64_t hash, uint8_t insert, int32_t kind,
                           int32_t int_value, uint8_t *created, float float_value,
                           vel_symtab *table);
int vel_symtab_deinit(vel_symtab *table);
// Frees the symbols of one bucket; the table stays in use.
void vel_symtab_empty_bucket(uint64_t bucket, vel_symtab *table);
// The bucket that vel_symtab_lookup takes for a name and hash argument.
uint64_t vel_symtab_bucket(const char *name, int64_t hash, const vel_symtab *table);
// vel_symtab_deinit of a table whose symbols all lie in the listed buckets
// (a bucket may be listed more than once): only those are visited. A
// negative count visits every bucket, as vel_symtab_deinit does.
int vel_symtab_deinit_noted(const uint32_t *buckets, int32_t count, vel_symtab *table);
vel_symtab_list_entry *vel_symtab_get_list(vel_symtab *table);
vel_sym *vel_sym_clone(const vel_sym *sym);
int vel_symtab_clone(vel_symtab *dest, const vel_symtab *src);
