// Operations between two containers: destination = destination op source,
// element by element over a pair of equally sized regions of two INT8,
// INT16, INT32 or FLOAT32 containers of one element type, plus the two
// opcodes that also take a number N.
#pragma once

#include <cstdint>

#include "lang/ops/op_cn.h"
#include "lang/vm/vm.h"

// The opcodes beyond those shared with the operations with a number (16 to
// 38 there have the same meaning here, with the source element in N's place).
enum vel_vm_op_cc_code {
    VEL_OP_BMUL = 39,
    VEL_OP_EXCHANGE = 40,
    VEL_OP_COMPARE = 41,
    VEL_OP_MUL_DIV = 42,
    VEL_OP_MUL_RSHIFT = 43,
    VEL_OP_CC_FIRST = 16,
    VEL_OP_CC_LAST = 41,
};

// Combines the destination region (dest_x, dest_y) with the source region
// (src_x, src_y), both xsize by ysize, clipped as a pair; a whole-container
// region (all sizes 0) takes the destination's size, and a one-dimensional
// one (ysize 0) pairs elements by their running index. Returns 0 when the
// operation ran, the comparison's 0, 1 or -1 for VEL_OP_COMPARE, and -1 when
// refused: a missing container, one holding a native record, different
// element types (logged), a region with nothing to do, an opcode outside
// 16-41 (logged) or an element type the opcode does not take. Nothing is
// written on refusal.
int32_t vel_vm_op_cc(uint32_t opcode, int32_t dest, int32_t src, int32_t dest_x, int32_t dest_y,
                     int32_t src_x, int32_t src_y, int32_t xsize, int32_t ysize, vel_vm *vm);

// The same for VEL_OP_MUL_DIV and VEL_OP_MUL_RSHIFT with the number n
// (n_type 0 integer, 1 float). A divisor of 0 (or a float divisor that is
// not a number) returns 0 and changes nothing.
int32_t vel_vm_op_ccn(uint32_t opcode, int32_t dest, int32_t src, vel_vm_value n, uint8_t n_type,
                      int32_t dest_x, int32_t dest_y, int32_t src_x, int32_t src_y, int32_t xsize,
                      int32_t ysize, vel_vm *vm);
