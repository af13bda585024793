// dlcall trampoline: calls a native function with its arguments already laid
// out in the x86-64 System V registers and stack slots.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    DLCALL_INT_REGS = 6,
    DLCALL_VEC_REGS = 8,
    DLCALL_STACK_SLOTS = 16,
};

// Everything one call needs, filled by the caller: the integer argument
// registers (rdi, rsi, rdx, rcx, r8, r9), the low 64 bits of xmm0..xmm7, the
// stack slots in order from the one nearest the return address, and the
// number of vector registers in use (al, for variadic functions). The
// trampoline stores rax and the low 64 bits of xmm0 after the call.
struct dlcall_frame {
    void *function;
    uint64_t ints[DLCALL_INT_REGS];
    uint64_t vecs[DLCALL_VEC_REGS];
    uint64_t stack[DLCALL_STACK_SLOTS];
    uint64_t vec_count;
    uint64_t ret_int;
    uint64_t ret_vec;
};

// The offsets the assembly below relies on.
static_assert(offsetof(dlcall_frame, function) == 0, "frame layout");
static_assert(offsetof(dlcall_frame, ints) == 8, "frame layout");
static_assert(offsetof(dlcall_frame, vecs) == 56, "frame layout");
static_assert(offsetof(dlcall_frame, stack) == 120, "frame layout");
static_assert(offsetof(dlcall_frame, vec_count) == 248, "frame layout");
static_assert(offsetof(dlcall_frame, ret_int) == 256, "frame layout");
static_assert(offsetof(dlcall_frame, ret_vec) == 264, "frame layout");

extern "C" void vel_dlcall_invoke(dlcall_frame *frame);
