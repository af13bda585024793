// The language's binary operators, as one list from which the parser's
// binding strengths, the syntax tree's node kinds, the code generator's
// opcodes, the constant folder and the interpreter's rules are all made.
//
//     OP(name, token, precedence, family, integer rule, float rule)
//
// name        the opcode OPCODE_name and the tree node NODE_name; both run in
//             the order of this list, which the compiler and this header
//             check at compile time
// token       the scanner's token for the operator (a character, or one of
//             the compiler's TK_ names; only the parser expands this column)
// precedence  binding strength in the parser, 1 loosest
// family      how the operator treats its operands (vel_binary_family)
// rules       the result as an expression of the operands x and y: the
//             integer rule for two int32 operands, the float rule for two
//             floats; 0 where the family never uses the rule
//
// A new operator is one row here, an opcode at the same place in
// vm_opcodes.h, a case in the interpreter's dispatch and, for a new
// character, its token in the scanner.
#pragma once

#include <cstdint>

#include "lang/vm/vm_opcodes.h"

// What an operator does with integer and float operands.
enum vel_binary_family {
    // Two integers give the integer rule; a float operand makes both floats
    // and gives the float rule, a float.
    VEL_BINARY_ARITH,
    // Always the float rule, a float, integers converted.
    VEL_BINARY_FLOAT,
    // Always the integer rule, floats truncated toward zero.
    VEL_BINARY_INTEGER,
    // A truth value (0 or 1): two integers give the integer rule, a float
    // operand makes both floats and gives the float rule.
    VEL_BINARY_TRUTH,
};

// Division and remainder that cannot trap: a divisor of 0 gives 0, and
// INT32_MIN / -1 wraps to INT32_MIN with remainder 0.
inline int32_t vel_int_div(int32_t x, int32_t y)
{
    if (__builtin_expect(y == 0, 0)) return 0;
    if (__builtin_expect(y == -1, 0)) return (int32_t)(0u - (uint32_t)x);
    return x / y;
}

inline int32_t vel_int_mod(int32_t x, int32_t y)
{
    if (__builtin_expect(y == 0 || y == -1, 0)) return 0;
    return x % y;
}

// Sums, differences and products wrap in 32 bits; shift counts keep their
// low five bits and the right shift is arithmetic. A comparison with a NaN
// is false, except NEQ, which is true. A float counts as true unless it
// equals 0.0 (so -0.0 is false).
// clang-format off
#define VEL_BINARY_OPERATORS(OP)                                                              \
    OP(SUB,     '-',       5, ARITH,   (int32_t)((uint32_t)x - (uint32_t)y),  x - y)          \
    OP(ADD,     '+',       5, ARITH,   (int32_t)((uint32_t)x + (uint32_t)y),  x + y)          \
    OP(MUL,     '*',       6, ARITH,   (int32_t)((uint32_t)x * (uint32_t)y),  x * y)          \
    OP(IDIV,    TK_IDIV,   6, INTEGER, vel_int_div(x, y),                     0)              \
    OP(DIV,     '/',       6, FLOAT,   0,                                     x / y)          \
    OP(MOD,     '%',       6, INTEGER, vel_int_mod(x, y),                     0)              \
    OP(AND,     TK_AND,    2, INTEGER, x & y,                                 0)              \
    OP(OR,      TK_OR,     2, INTEGER, x | y,                                 0)              \
    OP(XOR,     TK_XOR,    2, INTEGER, x ^ y,                                 0)              \
    OP(ANDAND,  TK_ANDAND, 1, TRUTH,   x != 0 && y != 0,    x != 0.0f && y != 0.0f)           \
    OP(OROR,    TK_OROR,   1, TRUTH,   x != 0 || y != 0,    x != 0.0f || y != 0.0f)           \
    OP(EQ,      TK_EQ,     3, TRUTH,   x == y,                                x == y)         \
    OP(NEQ,     TK_NEQ,    3, TRUTH,   x != y,                                x != y)         \
    OP(LESS,    '<',       3, TRUTH,   x < y,                                 x < y)          \
    OP(LEQ,     TK_LEQ,    3, TRUTH,   x <= y,                                x <= y)         \
    OP(GREATER, '>',       3, TRUTH,   x > y,                                 x > y)          \
    OP(GEQ,     TK_GEQ,    3, TRUTH,   x >= y,                                x >= y)         \
    OP(LSHIFT,  TK_LSHIFT, 4, INTEGER, (int32_t)((uint32_t)x << (y & 31)),    0)              \
    OP(RSHIFT,  TK_RSHIFT, 4, INTEGER, x >> (y & 31),                         0)
// clang-format on

// The opcodes of the list, in its order.
#define VEL_BINARY_OPCODE(name, token, precedence, family, int_rule, float_rule) OPCODE_##name,
inline constexpr uint32_t vel_binary_opcodes[] = {VEL_BINARY_OPERATORS(VEL_BINARY_OPCODE)};
#undef VEL_BINARY_OPCODE

enum : uint32_t {
    VEL_BINARY_FIRST_OPCODE = vel_binary_opcodes[0],
    VEL_BINARY_OPERATORS_NUM = sizeof(vel_binary_opcodes) / sizeof(vel_binary_opcodes[0]),
};

constexpr bool vel_binary_opcodes_in_order()
{
    for (uint32_t k = 0; k < VEL_BINARY_OPERATORS_NUM; k++)
        if (vel_binary_opcodes[k] != VEL_BINARY_FIRST_OPCODE + k) return false;
    return true;
}
static_assert(vel_binary_opcodes_in_order(),
              "the binary operators' opcodes stand together in the order of the list");

// The family of each operator, in the order of the list, and of a binary
// opcode.
#define VEL_BINARY_FAMILY(name, token, precedence, family, int_rule, float_rule) \
    VEL_BINARY_##family,
inline constexpr vel_binary_family vel_binary_families[] = {
    VEL_BINARY_OPERATORS(VEL_BINARY_FAMILY)};
#undef VEL_BINARY_FAMILY

constexpr vel_binary_family vel_binary_family_of(uint32_t opcode)
{
    return vel_binary_families[opcode - VEL_BINARY_FIRST_OPCODE];
}
