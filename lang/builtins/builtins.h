// The built-in call interface: handler signature, the handler table, and the
// readers and writers of parameters and results on the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/numeric.h"
#include "lang/builtins/builtin_list.h"
#include "lang/vm/vm.h"

// The handler of every built-in by number (see builtin_list.h); a VM that
// runs programs gets it with vel_vm_set_builtins.
extern const vel_vm_builtin_fn vel_vm_builtin_handlers[VEL_BUILTINS_NUM];

// The registered name of a built-in (the first name where it has two).
const char *vel_builtin_name(uint32_t fn_num);

// The handler standing in for every built-in whose own handler is not there
// yet: logs "NAME() is not available in this version" and writes the
// built-in's failure result (see builtin_list.h).
void fn_not_available(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);

// Parameter i of a call, read as the handler needs it.
inline int32_t vel_param_int(size_t first, int32_t i, const vel_vm_thread *th)
{
    const vel_vm_value &v = th->stack[first + i];
    return th->stack_types[first + i] == VEL_TYPE_INT ? v.i : float_to_int_or_min(v.f);
}

inline float vel_param_float(size_t first, int32_t i, const vel_vm_thread *th)
{
    const vel_vm_value &v = th->stack[first + i];
    return th->stack_types[first + i] == VEL_TYPE_INT ? (float)v.i : v.f;
}

// Parameter i with a float converted by float_to_int_saturated, for the
// handlers whose sizes and numbers saturate rather than go to INT32_MIN.
inline int32_t vel_param_int_clamped(size_t first, int32_t i, const vel_vm_thread *th)
{
    const vel_vm_value &v = th->stack[first + i];
    return th->stack_types[first + i] == VEL_TYPE_INT ? v.i : float_to_int_saturated(v.f);
}

// Sizes and offsets: an integer is sign-extended, so a negative one becomes
// a huge size that fails every range test; a float goes through int64.
uint64_t vel_param_size(size_t first, int32_t i, const vel_vm_thread *th);

// Text parameter: a zero-terminated string from the container named by the
// parameter, or null. When *made is set the caller frees it with bmem_free.
char *vel_param_text(size_t first, int32_t i, uint8_t *made, vel_vm_thread *th, vel_vm *vm);

// The result goes to the slot of the last parameter (first - 1 without any).
inline size_t vel_result_slot(size_t first, int32_t count)
{
    return first + count - 1;
}

inline void vel_result_int(int32_t value, size_t first, int32_t count, vel_vm_thread *th)
{
    const size_t r = vel_result_slot(first, count);
    th->stack[r].i = value;
    th->stack_types[r] = VEL_TYPE_INT;
}

inline void vel_result_float(float value, size_t first, int32_t count, vel_vm_thread *th)
{
    const size_t r = vel_result_slot(first, count);
    th->stack[r].f = value;
    th->stack_types[r] = VEL_TYPE_FLOAT;
}

// A call made with the stack full and no parameters has no slot below its
// first one; the guarded writers write nothing then rather than a slot
// outside the stack.
inline bool vel_result_slot_ok(size_t first, int32_t count)
{
    return count >= 0 && vel_result_slot(first, count) < VEL_STACK_SIZE;
}

inline void vel_put_int(int32_t value, size_t first, int32_t count, vel_vm_thread *th)
{
    if (vel_result_slot_ok(first, count)) vel_result_int(value, first, count, th);
}

inline void vel_put_float(float value, size_t first, int32_t count, vel_vm_thread *th)
{
    if (vel_result_slot_ok(first, count)) vel_result_float(value, first, count, th);
}

// Parameter i, or the default when the call has fewer parameters.
inline int32_t vel_param_int_or(size_t first, int32_t i, int32_t count, int32_t def,
                                const vel_vm_thread *th)
{
    return i < count ? vel_param_int(first, i, th) : def;
}

inline int32_t vel_param_int_clamped_or(size_t first, int32_t i, int32_t count, int32_t def,
                                        const vel_vm_thread *th)
{
    return i < count ? vel_param_int_clamped(first, i, th) : def;
}

inline float vel_param_float_or(size_t first, int32_t i, int32_t count, float def,
                                const vel_vm_thread *th)
{
    return i < count ? vel_param_float(first, i, th) : def;
}

inline uint64_t vel_param_size_or(size_t first, int32_t i, int32_t count, uint64_t def,
                                  const vel_vm_thread *th)
{
    return i < count ? vel_param_size(first, i, th) : def;
}
