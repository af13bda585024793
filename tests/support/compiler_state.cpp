/*
 * Builds a zeroed compiler state around a caller's VM and later frees what it owns, leaving the VM
 * and the state struct itself to the caller.
 */
#include "tests/support/compiler_state.h"

#include <cstring>

#include "engine/base/mem.h"

void test_compiler_start(vel_compiler *c, vel_vm *vm, const std::string &file_name,
                         const std::string &base_path, bool with_root)
{
    // The count goes in first because the resize call takes no size of its own.
    vm->vars_num = VEL_FIXED_VARS;
    vel_vm_resize_variables(vm);
    std::memset(c, 0, sizeof *c);
    c->vm = vm;
    c->jump_size = 1;
    c->file_name = bmem_strdup(file_name.c_str());
    c->base_path = bmem_strdup(base_path.c_str());
    vel_symtab_init(VEL_GLOBAL_BUCKETS, &c->symtab);
    c->scopes = bmem_new_array<vel_compiler_scope>(8, "test");
    std::memset(c->scopes, 0, 8 * sizeof(vel_compiler_scope));
    c->var_flags = bmem_new_array<uint8_t>(VEL_FIXED_VARS, "test");
    std::memset(c->var_flags, 0, VEL_FIXED_VARS);
    c->var_flags_size = VEL_FIXED_VARS;
    // Must precede node(), which gets no compiler argument; c->root stays null without with_root.
    vel_compiler_state = c;
    if (with_root) c->root = node(NODE_BLOCK, 0);
}

void test_compiler_stop(vel_compiler *c)
{
    remove_tree(c->root);
    c->root = nullptr;
    include_pop_all();
    // The current scope is included: with c->scope at 2, scopes 0, 1 and 2 are released, and a
    // negative value releases none.
    for (int32_t s = 0; s <= c->scope && s >= 0; s++) {
        vel_compiler_scope *sc = &c->scopes[s];
        // A scope that never got a name array has null here and skips the loop.
        for (uint64_t i = 0; sc->local_names && i < sc->locals_size; i++)
            bmem_free(sc->local_names[i]);
        bmem_free(sc->local_names);
        bmem_free(sc->local_flags);
        scope_table_release(sc, c);
    }
    scope_tables_free(c);
    bmem_free(c->scopes);
    bmem_free(c->includes);
    bmem_free(c->loops);
    bmem_free(c->file_name);
    bmem_free(c->base_path);
    bmem_free(c->var_flags);
    // Tests may put symbols into the global table themselves, unnoted: the
    // whole table is walked.
    vel_symtab_deinit(&c->symtab);
    bmem_free(c->symtab_used.buckets);
    vel_compiler_state = nullptr;
}
