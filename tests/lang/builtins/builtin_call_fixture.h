// A started engine with the file layer in its own directories, the engine
// log written to a file there, a VM and one thread record; built-ins are
// called as the interpreter calls them, with sentinels around the
// parameters that a handler must not write.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "tests/support/builtin_args.h"
#include "tests/support/test_support.h"

class builtin_call_test : public file_layer_test {
  protected:
    static constexpr size_t FIRST = 4000;
    static constexpr int32_t SENTINEL = 777;

    std::string log_path;
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = work.file("engine_log.txt");
        log_init();
        log_set_file(log_path.c_str());
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        th = new vel_vm_thread();
        th->vm = vm;
        th->active = 1;
        th->sp = VEL_STACK_SIZE;
    }

    void TearDown() override
    {
        delete th;
        vel_vm_deinit(vm);
        delete vm;
        file_layer_test::TearDown();
    }

    // Calls a handler with the parameters in slots FIRST.. and returns the
    // result slot. The slot is preset to SENTINEL as a float, so a handler
    // that writes no result leaves that there.
    arg call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        const int32_t count = (int32_t)args.size();
        th->stack[FIRST - 1].f = (float)SENTINEL;
        th->stack_types[FIRST - 1] = VEL_TYPE_FLOAT;
        for (int32_t k = 0; k < count; k++) {
            th->stack[FIRST + k] = args[k].v;
            th->stack_types[FIRST + k] = args[k].type;
        }
        th->stack[FIRST + count].raw = 0;
        th->stack[FIRST + count].i = SENTINEL;
        th->stack_types[FIRST + count] = VEL_TYPE_INT;
        fn(number, count, FIRST, th, vm);
        EXPECT_EQ(th->stack[FIRST + count].i, SENTINEL) << "slot after the parameters written";
        const size_t r = vel_result_slot(FIRST, count);
        return arg{th->stack_types[r], th->stack[r]};
    }

    int32_t call_int(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        const arg r = call(fn, number, args);
        EXPECT_EQ(r.type, VEL_TYPE_INT);
        return r.v.i;
    }

    // An INT8 container of one row holding exactly the given bytes.
    int32_t text(const std::string &bytes)
    {
        const int32_t n = vel_vm_new_container(-1, (int32_t)bytes.size(), 1, VEL_INT8, nullptr, vm);
        EXPECT_GE(n, 0);
        std::memcpy(vel_vm_get_container_data(n, vm), bytes.data(), bytes.size());
        return n;
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    std::string bytes(int32_t n)
    {
        const vel_vm_container *c = get(n);
        if (!c || !c->data) return "<none>";
        return std::string(static_cast<const char *>(c->data),
                           (size_t)(c->size * vel_vm_element_size(c->type)));
    }

    std::string log_text() { return test_read_file(log_path); }
};
