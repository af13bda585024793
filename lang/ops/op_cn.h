// Operations with a number: one of the OP_ opcodes applied to a region of
// one INT8, INT16, INT32 or FLOAT32 container and a number N; four opcodes
// reduce the region to a value, the others rewrite its elements in place.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// The opcodes, as the language's OP_ constants number them.
enum vel_vm_op_code {
    VEL_OP_MIN = 0,
    VEL_OP_MAX = 1,
    VEL_OP_MAXMOD = 2,
    VEL_OP_MAXABS = 2,
    VEL_OP_SUM = 3,
    VEL_OP_LIMIT_TOP = 4,
    VEL_OP_LIMIT_BOTTOM = 5,
    VEL_OP_ABS = 6,
    VEL_OP_SUB2 = 7,
    VEL_OP_COLOR_SUB2 = 8,
    VEL_OP_DIV2 = 9,
    VEL_OP_H_INTEGRAL = 10,
    VEL_OP_V_INTEGRAL = 11,
    VEL_OP_H_DERIVATIVE = 12,
    VEL_OP_V_DERIVATIVE = 13,
    VEL_OP_H_FLIP = 14,
    VEL_OP_V_FLIP = 15,
    VEL_OP_ADD = 16,
    VEL_OP_SADD = 17,
    VEL_OP_COLOR_ADD = 18,
    VEL_OP_SUB = 19,
    VEL_OP_SSUB = 20,
    VEL_OP_COLOR_SUB = 21,
    VEL_OP_MUL = 22,
    VEL_OP_SMUL = 23,
    VEL_OP_MUL_RSHIFT15 = 24,
    VEL_OP_COLOR_MUL = 25,
    VEL_OP_DIV = 26,
    VEL_OP_COLOR_DIV = 27,
    VEL_OP_AND = 28,
    VEL_OP_OR = 29,
    VEL_OP_XOR = 30,
    VEL_OP_LSHIFT = 31,
    VEL_OP_RSHIFT = 32,
    VEL_OP_EQUAL = 33,
    VEL_OP_LESS = 34,
    VEL_OP_GREATER = 35,
    VEL_OP_COPY = 36,
    VEL_OP_COPY_LESS = 37,
    VEL_OP_COPY_GREATER = 38,
    VEL_OP_CN_LAST = 38,
};

// Applies opcode to the region (x, y, xsize, ysize: whole, one- or
// two-dimensional, clipped to the container) of container number with N
// (n_type 0 integer, 1 float). *result and *result_type receive a
// reduction's value (type 1: the 32 bits hold a float), 0 after an
// element-wise operation that ran, or -1 (type 0) when refused: a missing
// container, an empty region, an unknown opcode (logged) or an element type
// the opcode does not take. Nothing is written on refusal.
void vel_vm_op_cn(uint32_t opcode, int32_t container, vel_vm_value n, uint8_t n_type, int32_t x,
                  int32_t y, int32_t xsize, int32_t ysize, vel_vm_value *result,
                  uint8_t *result_type, vel_vm *vm);
