// Calling built-in handlers directly, as the interpreter calls them: the
// parameters on a thread's stack, sentinels in the slots around them that a
// handler must not write, the result read from the last parameter's slot.
// builtin_call_test adds a started engine with the file layer, the engine log
// in a file, a VM and one thread record.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_args.h"
#include "tests/support/test_support.h"

// The slot of the first parameter and the value of the sentinels.
constexpr size_t BUILTIN_FIRST = 4000;
constexpr int32_t BUILTIN_SENTINEL = 777;

// What a call puts below the parameters and what it checks besides the slot
// after them. The slot below is the result slot of a call without
// parameters; a FLOAT sentinel there shows a handler that leaves an INT
// result unwritten, an INT one a handler that writes a result it should not.
struct builtin_call_checks {
    uint8_t below_type = VEL_TYPE_INT;
    // The slot below is kept by calls with parameters.
    bool below_kept = false;
    // The slot below is kept by every call, those without parameters too.
    bool below_always_kept = false;
    // Every parameter but the last (the result slot) is kept.
    bool params_kept = false;
};

// The sentinel a call puts in the slot below the parameters.
inline vel_vm_value builtin_below_value(const builtin_call_checks &checks)
{
    vel_vm_value below;
    below.raw = 0;
    if (checks.below_type == VEL_TYPE_FLOAT)
        below.f = (float)BUILTIN_SENTINEL;
    else
        below.i = BUILTIN_SENTINEL;
    return below;
}

// The text of the VM's log ring.
inline std::string builtin_vm_log_text(vel_vm *vm)
{
    char *t = vel_vm_get_log_text(vm);
    std::string s = t ? t : "";
    bmem_free(t);
    return s;
}

// A loose thread record on a VM, as a running thread looks to a handler.
inline vel_vm_thread *builtin_new_thread(vel_vm *vm)
{
    vel_vm_thread *th = new vel_vm_thread();
    th->vm = vm;
    th->active = 1;
    th->sp = VEL_STACK_SIZE;
    return th;
}

// Calls a handler with the parameters in slots BUILTIN_FIRST.. of the
// thread's stack and returns the result slot: the last parameter's, or the
// one below BUILTIN_FIRST without any.
inline arg builtin_call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args,
                        const builtin_call_checks &checks, vel_vm_thread *th, vel_vm *vm)
{
    constexpr size_t FIRST = BUILTIN_FIRST;
    const int32_t count = (int32_t)args.size();
    const vel_vm_value below = builtin_below_value(checks);
    th->stack[FIRST - 1] = below;
    th->stack_types[FIRST - 1] = checks.below_type;
    for (int32_t k = 0; k < count; k++) {
        th->stack[FIRST + k] = args[k].v;
        th->stack_types[FIRST + k] = args[k].type;
    }
    th->stack[FIRST + count].raw = 0;
    th->stack[FIRST + count].i = BUILTIN_SENTINEL;
    th->stack_types[FIRST + count] = VEL_TYPE_INT;
    fn(number, count, FIRST, th, vm);
    EXPECT_EQ(th->stack[FIRST + count].i, BUILTIN_SENTINEL)
        << "built-in " << number << ": slot after the parameters written";
    if (checks.below_always_kept || (checks.below_kept && count > 0)) {
        EXPECT_EQ(th->stack[FIRST - 1].raw, below.raw)
            << "built-in " << number << ": slot below written";
    }
    if (checks.params_kept) {
        for (int32_t k = 0; k + 1 < count; k++)
            EXPECT_EQ(th->stack[FIRST + k].raw, args[k].v.raw)
                << "built-in " << number << ": parameter " << k << " changed";
    }
    const size_t r = vel_result_slot(FIRST, count);
    return arg{th->stack_types[r], th->stack[r]};
}

// A started engine with the file layer in its own directories, the engine
// log written to a file there, a VM with its fixed program variables and one
// thread record. A derived fixture asks for other checks, more program
// variables, or asks for the thread in slot 0 of the VM's table (created
// through the VM, as for the main program) where it starts threads itself.
class builtin_call_test : public file_layer_test {
  protected:
    static constexpr size_t FIRST = BUILTIN_FIRST;
    static constexpr int32_t SENTINEL = BUILTIN_SENTINEL;

    // How SetUp builds the VM and what calls check; a derived fixture
    // changes it in its constructor.
    struct setup {
        builtin_call_checks checks;
        uint32_t vars = VEL_FIXED_VARS;
        bool thread_in_slot_0 = false;
    };
    setup config;

    std::string log_path;
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("engine_log.txt"));
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
        vm->vars_num = config.vars;
        vel_vm_resize_variables(vm);
        ASSERT_NE(vm->var_values, nullptr);
        if (config.thread_in_slot_0) {
            ASSERT_EQ(vel_vm_create_active_thread(0, vm), 0);
            th = vm->threads[0];
        } else {
            th = builtin_new_thread(vm);
        }
    }

    void TearDown() override
    {
        if (vm) {
            if (!config.thread_in_slot_0) delete th;
            EXPECT_EQ(vel_vm_deinit(vm), 0);
            delete vm;
        }
        file_layer_test::TearDown();
    }

    arg call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        return builtin_call(fn, number, args, config.checks, th, vm);
    }

    int32_t call_int(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        const arg r = call(fn, number, args);
        EXPECT_EQ(r.type, VEL_TYPE_INT) << "built-in " << number;
        return r.v.i;
    }

    // Calls built-in `number` through the handler table; true when it wrote
    // an integer result, which goes to *out. A result slot still holding
    // what the call put there (the last parameter, or the sentinel below
    // without any) was not written.
    bool wrote_int(uint32_t number, const std::vector<arg> &args, int32_t *out = nullptr)
    {
        const arg r = call(vel_vm_builtin_handlers[number], number, args);
        const arg before = args.empty()
                               ? arg{config.checks.below_type, builtin_below_value(config.checks)}
                               : args.back();
        if (r.type == before.type && r.v.raw == before.v.raw) return false;
        if (out) *out = r.v.i;
        return r.type == VEL_TYPE_INT;
    }

    // The integer result of built-in `number`, which must write one.
    int32_t written_int(uint32_t number, const std::vector<arg> &args)
    {
        int32_t v = SENTINEL;
        EXPECT_TRUE(wrote_int(number, args, &v)) << "built-in " << number << " wrote no integer";
        return v;
    }

    // An INT8 container of one row holding exactly the given bytes.
    int32_t text(const std::string &bytes)
    {
        const int32_t n = vel_vm_new_container(-1, (int32_t)bytes.size(), 1, VEL_INT8, nullptr, vm);
        EXPECT_GE(n, 0);
        std::memcpy(vel_vm_get_container_data(n, vm), bytes.data(), bytes.size());
        return n;
    }

    // A cleared container holding the given integer values (converted by the
    // store for its type) from element 0.
    int32_t make(int32_t xs, int32_t ys, int32_t type, const std::vector<int32_t> &values = {})
    {
        const int32_t n = vel_vm_new_container(-1, xs, ys, type, nullptr, vm);
        EXPECT_GE(n, 0);
        vel_vm_clean_container(n, 0, 0, 0, -1, vm);
        for (size_t k = 0; k < values.size(); k++)
            vel_vm_set_container_int_value(n, (int64_t)k, values[k], vm);
        return n;
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // Every element of a container as an integer.
    std::vector<int32_t> ints(int32_t n)
    {
        std::vector<int32_t> v;
        const vel_vm_container *c = get(n);
        for (int64_t k = 0; c && k < c->size; k++)
            v.push_back(vel_vm_get_container_int_value(n, k, vm));
        return v;
    }

    // Every byte of a container's data.
    std::string bytes(int32_t n)
    {
        const vel_vm_container *c = get(n);
        if (!c || !c->data) return "<none>";
        return std::string(static_cast<const char *>(c->data),
                           (size_t)(c->size * vel_vm_element_size(c->type)));
    }

    std::string log_text() const { return test_read_file(log_path); }

    // What the VM's log ring holds.
    std::string ring() { return builtin_vm_log_text(vm); }

    // What the ring gained since it held before, without the time stamp
    // that starts each line.
    std::string logged_since(const std::string &before)
    {
        std::string added = ring().substr(before.size());
        const size_t space = added.find(' ');
        return space == std::string::npos ? added : added.substr(space + 1);
    }
};
