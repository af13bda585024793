// Element types: dispatch over them with one generic body, and the float
// conversions that the container code shares.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/base/numeric.h"
#include "lang/vm/vm.h"

// Calls f with a null pointer of the element type of a type code, so that a
// generic lambda can name the type as pointee<decltype(p)>. False for an
// unknown type.
template <typename F> bool vel_with_element_type(int32_t type, F &&f)
{
    switch (type) {
    case VEL_INT8:
        f(static_cast<int8_t *>(nullptr));
        return true;
    case VEL_INT16:
        f(static_cast<int16_t *>(nullptr));
        return true;
    case VEL_INT32:
        f(static_cast<int32_t *>(nullptr));
        return true;
    case VEL_INT64:
        f(static_cast<int64_t *>(nullptr));
        return true;
    case VEL_FLOAT32:
        f(static_cast<float *>(nullptr));
        return true;
    case VEL_FLOAT64:
        f(static_cast<double *>(nullptr));
        return true;
    default:
        return false;
    }
}

template <typename P> using pointee = std::remove_pointer_t<P>;

