// The VM's 45 opcodes, as one list from which the enum, the name table and
// the operand table are made.
//
// Instruction word:
//
//   31                                   6 5        0
//  +--------------------------------------+----------+
//  |          immediate (26 bits)         |  opcode  |
//  +--------------------------------------+----------+
//
//   CALL_BUILTIN_FN(_VOID):  bits 6-13 built-in number, bits 14-31 count
//
// Operand kinds: NONE no immediate; S signed immediate; U unsigned
// immediate; WORD one extra operand word after the instruction; B built-in
// number and count. Words whose low six bits are 45..63 act as NOP.
#pragma once

#include <cstdint>

#define VEL_VM_OPCODES(OP)                                                    \
    OP(NOP, NONE)                    /* nothing */                            \
    OP(HALT, NONE)                   /* active := 0 */                        \
    OP(PUSH_I, WORD)                 /* push word as integer */               \
    OP(PUSH_i, S)                    /* push imm as integer */                \
    OP(PUSH_F, WORD)                 /* push word's bits as float */          \
    OP(PUSH_v, U)                    /* push global imm */                    \
    OP(GO, NONE)                     /* pc := pop (code address) */           \
    OP(JMP_i, S)                     /* pc := addr + imm */                   \
    OP(JMP_IF_FALSE_i, S)            /* if !pop: pc := addr + imm */          \
    OP(SAVE_TO_VAR_v, U)             /* global imm := pop */                  \
    OP(SAVE_TO_PROP_I, WORD)         /* second.prop(word) := top; pop 2 */    \
    OP(LOAD_FROM_PROP_I, WORD)       /* top := top.prop(word) */              \
    OP(SAVE_TO_MEM, NONE)            /* third[second] := top; pop 3 */        \
    OP(SAVE_TO_MEM_2D, NONE)         /* 4th[x + y*xsize] := top; pop 4 */     \
    OP(LOAD_FROM_MEM, NONE)          /* second[top] */                        \
    OP(LOAD_FROM_MEM_2D, NONE)       /* third[second + top*xsize] */          \
    OP(SAVE_TO_STACKFRAME_i, S)      /* stack[fp + imm] := pop */             \
    OP(LOAD_FROM_STACKFRAME_i, S)    /* push stack[fp + imm] */               \
    OP(SUB, NONE)                    /* second - top */                       \
    OP(ADD, NONE)                    /* second + top */                       \
    OP(MUL, NONE)                    /* second * top */                       \
    OP(IDIV, NONE)                   /* integer second / top */               \
    OP(DIV, NONE)                    /* float second / top */                 \
    OP(MOD, NONE)                    /* integer second % top */               \
    OP(AND, NONE)                    /* second & top */                       \
    OP(OR, NONE)                     /* second | top */                       \
    OP(XOR, NONE)                    /* second ^ top */                       \
    OP(ANDAND, NONE)                 /* second && top */                      \
    OP(OROR, NONE)                   /* second || top */                      \
    OP(EQ, NONE)                     /* second == top */                      \
    OP(NEQ, NONE)                    /* second != top */                      \
    OP(LESS, NONE)                   /* second < top */                       \
    OP(LEQ, NONE)                    /* second <= top */                      \
    OP(GREATER, NONE)                /* second > top */                       \
    OP(GEQ, NONE)                    /* second >= top */                      \
    OP(LSHIFT, NONE)                 /* second << (top & 31) */               \
    OP(RSHIFT, NONE)                 /* second >> (top & 31), arithmetic */   \
    OP(NEG, NONE)                    /* top := -top */                        \
    OP(CALL_BUILTIN_FN, B)           /* call built-in, result on top */       \
    OP(CALL_BUILTIN_FN_VOID, B)      /* call built-in, no result */           \
    OP(CALL_i, U)                    /* call top with imm arguments */        \
    OP(INC_SP_i, S)                  /* sp += imm */                          \
    OP(RET_i, S)                     /* return imm */                         \
    OP(RET_I, WORD)                  /* return word */                        \
    OP(RET, NONE)                    /* return top */

enum vel_vm_opcode : uint32_t {
#define VEL_OP_ENUM(name, kind) OPCODE_##name,
    VEL_VM_OPCODES(VEL_OP_ENUM)
#undef VEL_OP_ENUM
    VEL_OPCODES_NUM
};
static_assert(VEL_OPCODES_NUM == 45, "the instruction set has 45 opcodes");

enum vel_vm_operand_kind { VEL_OPERAND_NONE, VEL_OPERAND_S, VEL_OPERAND_U, VEL_OPERAND_WORD, VEL_OPERAND_B };

extern const char *const vel_vm_opcode_names[VEL_OPCODES_NUM];
extern const uint8_t vel_vm_opcode_operands[VEL_OPCODES_NUM];

// Decoding and encoding an instruction word.
inline uint32_t vel_op_code(uint32_t w) { return w & 63u; }
inline int32_t vel_op_simm(uint32_t w) { return (int32_t)w >> 6; }
inline uint32_t vel_op_uimm(uint32_t w) { return w >> 6; }
inline uint32_t vel_op_builtin(uint32_t w) { return (w >> 6) & 255u; }
inline uint32_t vel_op_builtin_count(uint32_t w) { return w >> 14; }
inline uint32_t vel_op_make(uint32_t op, int32_t imm) { return op | ((uint32_t)imm << 6); }
inline uint32_t vel_op_make_builtin(uint32_t op, uint32_t number, uint32_t count)
{
    return op | ((number & 255u) << 6) | (count << 14);
}
