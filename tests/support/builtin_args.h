// Parameters for calling built-in handlers directly in tests: a value with
// its type byte, made from an integer or a float.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

struct arg {
    uint8_t type;
    vel_vm_value v;
};

inline arg I(int32_t i)
{
    arg a;
    a.type = VEL_TYPE_INT;
    a.v.raw = 0;
    a.v.i = i;
    return a;
}

inline arg F(float f)
{
    arg a;
    a.type = VEL_TYPE_FLOAT;
    a.v.raw = 0;
    a.v.f = f;
    return a;
}
