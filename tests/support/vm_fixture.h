// A started engine and one VM record, for tests that call the VM's own
// routines directly. TearDown checks that the VM releases cleanly and that
// no engine block is left behind.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"
#include "tests/support/test_support.h"

class vm_test : public ::testing::Test {
  protected:
    vel_vm vm;

    void SetUp() override
    {
        test_base_start();
        ASSERT_EQ(vel_vm_init(&vm), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(vel_vm_deinit(&vm), 0);
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    int32_t make(int32_t x, int32_t y, int32_t type)
    {
        const int32_t n = vel_vm_new_container(-1, x, y, type, nullptr, &vm);
        EXPECT_GE(n, 0);
        return n;
    }
};
