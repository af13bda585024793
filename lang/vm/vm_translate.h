// vel_vm_translate: the interpreter's private pre-decoded form of the code.
//
// The code words stay what they are: the compiled-code file, code addresses,
// computed go and the pc of every message still speak of word indexes. Beside
// them the interpreter keeps one entry per code word (the two guard words
// included), made once when the code is first run and again whenever it has
// changed: the entry holds the address of its handler and its operands
// decoded ahead, and where a common sequence of words starts it stands for
// the whole sequence (a local and a constant compared and branched on, a
// local incremented and the jump back to the loop's test, two locals added,
// an element of a 2-D container read at indexes taken from locals).
// Execution that reaches an entry in the middle of such a sequence runs that
// word's own entry, so every word index stays a valid place to start.
//
// Frame slots carry no declared type, so the translation guesses one for
// each frame offset from what the code saves there (a float constant, an
// operation on floats); where every local of a float sequence is guessed to
// hold a float, the entry takes a float form that checks the type bytes and
// computes in floats directly, and goes the general way when the guess is
// wrong.
//
// Each entry also says what the straight run of words from it to the next
// jump, call or return needs of the stack and of the frame: the interpreter
// checks that once when control arrives there, and the handlers of the run
// then work without range checks. Jump targets inside the code are checked
// here, once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"
#include "lang/vm/vm_opcodes.h"

// Binary operators that get operand-fused forms: the right operand is a
// local (L) or a constant (K), and the left one is on the stack (S), a
// local, or (with a local on the right) a constant.
#define VEL_XBINOPS(F)                                                                  \
    F(SUB) F(ADD) F(MUL) F(IDIV) F(DIV) F(MOD) F(AND) F(OR) F(XOR) F(ANDAND) F(OROR) \
    F(EQ) F(NEQ) F(LESS) F(LEQ) F(GREATER) F(GEQ) F(LSHIFT) F(RSHIFT)
// Operators whose fused forms also get a form that saves the result to a
// local (the SAVE_TO_STACKFRAME_i after them) instead of leaving it on top.
#define VEL_XSTOREOPS(F) F(SUB) F(ADD) F(MUL) F(IDIV) F(DIV) F(MOD)
// Comparisons that get forms fused with the conditional jump after them.
#define VEL_XCOMPARES(F) F(EQ) F(NEQ) F(LESS) F(LEQ) F(GREATER) F(GEQ)

// The handlers beyond the 45 opcodes, whose handlers come first with their
// opcode as number. Expand with VEL_XOP_X(name) defined.
#define VEL_XBINOP_FORM(OP)                                                         \
    VEL_XOP_X(LL_##OP) VEL_XOP_X(LK_##OP) VEL_XOP_X(SL_##OP) VEL_XOP_X(SK_##OP) \
    VEL_XOP_X(KL_##OP)
#define VEL_XCOMPARE_FORM(OP)                                                            \
    VEL_XOP_X(SS_JF_##OP) VEL_XOP_X(LL_JF_##OP) VEL_XOP_X(LK_JF_##OP) VEL_XOP_X(SK_JF_##OP) \
    VEL_XOP_X(SL_JF_##OP)
#define VEL_XSTORE_FORM(OP) \
    VEL_XOP_X(LLS_##OP) VEL_XOP_X(LKS_##OP) VEL_XOP_X(SLS_##OP) VEL_XOP_X(SKS_##OP)
// A local a compared with a second local b plus an integer constant d (the
// loop test `$x < $w - 1`), and the difference, sum or product (e: 0, 1, 2)
// of locals a and b compared with a constant d of type t (`$p + $q > 4.0`),
// each with the conditional jump to word c.
#define VEL_XBOUND_FORM(OP) VEL_XOP_X(LLK_JF_##OP) VEL_XOP_X(LLOPK_JF_##OP)
// An element of global container a at the index in local b compared with
// local d, with the conditional jump to word c (`while c[$i] < $p`).
#define VEL_XELEMENT_COMPARE_FORM(OP) VEL_XOP_X(VLL_JF_##OP)
// Float forms, taken where the translation's guess says that the locals
// hold floats (see below): local a SUB, ADD or MUL local b saved to local c;
// the difference, sum or product (e, and the last part of the name) of
// locals a and b compared with the float constant d, with the conditional
// jump to word c (JF) or, when that
// jump only skips a JMP_i (`if ... { break }`), the JMP_i's jump to word c
// when the comparison holds (JT); a chain of CHAIN_SAVE from a local (L) or
// a float constant (K), one form for each sequence of two or three
// operators (NONE for the missing third). Each checks the type bytes of its
// locals first and runs as its general form when one is not a float.
#define VEL_XFLOAT_ARITH(F) F(SUB) F(ADD) F(MUL)
#define VEL_XFLOAT_STORE_FORM(OP) VEL_XOP_X(FLLS_##OP)
#define VEL_XFLOAT_BOUND_PAIR(CMP, OP) VEL_XOP_X(FLLOPK_JF_##CMP##_##OP) VEL_XOP_X(FLLOPK_JT_##CMP##_##OP)
#define VEL_XFLOAT_BOUND_FORM(CMP) \
    VEL_XFLOAT_BOUND_PAIR(CMP, SUB) VEL_XFLOAT_BOUND_PAIR(CMP, ADD) VEL_XFLOAT_BOUND_PAIR(CMP, MUL)
// F(K, A, B, C) for every float chain: K is L or K, A, B and C the operators
// in the order SUB, ADD, MUL, the chains of two (C is NONE) before those of
// three, so that a chain's form is its first form plus the operators' number
// in base 3 (vel_xfloat_chain).
#define VEL_XCHAIN_C(F, K, A, B) F(K, A, B, SUB) F(K, A, B, ADD) F(K, A, B, MUL)
#define VEL_XCHAIN_B3(F, K, A) \
    VEL_XCHAIN_C(F, K, A, SUB) VEL_XCHAIN_C(F, K, A, ADD) VEL_XCHAIN_C(F, K, A, MUL)
#define VEL_XCHAIN_B2(F, K, A) F(K, A, SUB, NONE) F(K, A, ADD, NONE) F(K, A, MUL, NONE)
#define VEL_XCHAINS_OF(F, K)                                                        \
    VEL_XCHAIN_B2(F, K, SUB) VEL_XCHAIN_B2(F, K, ADD) VEL_XCHAIN_B2(F, K, MUL)     \
    VEL_XCHAIN_B3(F, K, SUB) VEL_XCHAIN_B3(F, K, ADD) VEL_XCHAIN_B3(F, K, MUL)
#define VEL_XFLOAT_CHAINS(F) VEL_XCHAINS_OF(F, L) VEL_XCHAINS_OF(F, K)
#define VEL_XFLOAT_CHAIN_FORM(K, A, B, C) VEL_XOP_X(F##K##CHAIN_##A##_##B##_##C)
#define VEL_XOPS_FUSED                                                             \
    VEL_XBINOPS(VEL_XBINOP_FORM)                                                   \
    VEL_XFLOAT_ARITH(VEL_XFLOAT_STORE_FORM)                                        \
    VEL_XCOMPARES(VEL_XFLOAT_BOUND_FORM)                                           \
    VEL_XFLOAT_CHAINS(VEL_XFLOAT_CHAIN_FORM)                                       \
    VEL_XSTOREOPS(VEL_XSTORE_FORM)                                                 \
    VEL_XCOMPARES(VEL_XCOMPARE_FORM)                                               \
    VEL_XCOMPARES(VEL_XBOUND_FORM)                                                 \
    VEL_XCOMPARES(VEL_XELEMENT_COMPARE_FORM)                                       \
    VEL_XOP_X(INC_LOCAL) /* local a += integer constant b: load, push, ADD, save */ \
    VEL_XOP_X(PUSH_LL)   /* locals a and b pushed, in that order */                \
    VEL_XOP_X(PUSH_V_CALL) /* global a pushed, then the CALL_i of the next entry */ \
    VEL_XOP_X(L_RET)       /* local a pushed and returned */                       \
    /* Element loads whose index (and container) come from a local or global: */   \
    VEL_XOP_X(VL_LOAD_MEM)    /* container global a, index local b */              \
    VEL_XOP_X(LL_LOAD_MEM)    /* container local a, index local b */               \
    VEL_XOP_X(SL_LOAD_MEM)    /* container on top, index local b */                \
    VEL_XOP_X(SL_LOAD_MEM_2D) /* container and x on the stack, y local b */        \
    /* local f := local a SUB, ADD or MUL (by e) element local b of global c */   \
    VEL_XOP_X(LVL_LOAD_MEM_SAVE)                                                 \
    /* 2-D element loads with the container in local a, x = local b + e and   */ \
    /* y = local c + f; the second adds the element to the top. */               \
    VEL_XOP_X(LLL_LOAD_MEM_2D)                                                   \
    VEL_XOP_X(LLL_LOAD_MEM_2D_ADD)                                               \
    VEL_XOP_X(PUSH_LLL)       /* locals a, b and c pushed, in that order */      \
    VEL_XOP_X(INC_LOCAL_JMP)  /* INC_LOCAL, then the jump to word c */           \
    /* A chain of two or three SUB, ADD or MUL with locals b, c (and d) on the */ \
    /* right, from local or constant a, saved to local f (e: the operators).  */ \
    VEL_XOP_X(CHAIN_SAVE)                                                        \
    /* A word the checking interpreter runs: a jump out of the code, a variable  */ \
    /* the table does not have. */                                                  \
    VEL_XOP_X(CHECKED)

enum vel_xop_code : uint32_t {
#define VEL_XOP_BASE(name, kind) VEL_XOP_##name,
    VEL_VM_OPCODES(VEL_XOP_BASE)
#undef VEL_XOP_BASE
#define VEL_XOP_X(name) VEL_XOP_##name,
    VEL_XOPS_FUSED
#undef VEL_XOP_X
    VEL_XOPS_NUM
};

// The float chain from a local (or, with constant, from a float constant)
// through the n (2 or 3) operators ops[0 .. n - 1], each 0 for SUB, 1 for
// ADD and 2 for MUL.
inline uint32_t vel_xfloat_chain(bool constant, int n, const int *ops)
{
    static_assert(VEL_XOP_FLCHAIN_MUL_MUL_NONE == VEL_XOP_FLCHAIN_SUB_SUB_NONE + 8 &&
                      VEL_XOP_FLCHAIN_SUB_SUB_SUB == VEL_XOP_FLCHAIN_SUB_SUB_NONE + 9 &&
                      VEL_XOP_FLCHAIN_MUL_MUL_MUL == VEL_XOP_FLCHAIN_SUB_SUB_NONE + 35 &&
                      VEL_XOP_FKCHAIN_SUB_SUB_NONE == VEL_XOP_FLCHAIN_SUB_SUB_NONE + 36 &&
                      VEL_XOP_FKCHAIN_ADD_MUL_SUB == VEL_XOP_FKCHAIN_SUB_SUB_NONE + 9 + 15,
                  "the float chains follow one another in base 3");
    const uint32_t first = constant ? VEL_XOP_FKCHAIN_SUB_SUB_NONE : VEL_XOP_FLCHAIN_SUB_SUB_NONE;
    if (n == 2) return first + (uint32_t)(ops[0] * 3 + ops[1]);
    return first + 9 + (uint32_t)(ops[0] * 9 + ops[1] * 3 + ops[2]);
}

// The operator field e of a CHAIN_SAVE entry: two bits per operator (its
// distance from SUB), the number of operators at VEL_XCHAIN_COUNT_SHIFT, and
// VEL_XCHAIN_CONSTANT when the first operand a is a constant of type t.
enum : int32_t {
    VEL_XCHAIN_COUNT_SHIFT = 6,
    VEL_XCHAIN_CONSTANT = 1 << 8,
};

// One pre-decoded entry. a, b, c and d are the operands of the handler
// (frame offsets, constants' bits, absolute jump targets); e and f are the
// small constants added to indexes, or an entry's operators and the local
// its result is saved to; t is a constant's type byte; len is the number of
// code words the entry stands for. The record fills 32 bytes, so that an
// entry's word index is a shift away from its address.
struct vel_xop {
    const void *handler;
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t d;
    int16_t e;
    int16_t f;
    uint8_t t;
    uint8_t len;
};
static_assert(sizeof(vel_xop) == 32, "an entry fills 32 bytes");

// What the straight run from an entry needs: with sp and fp on arrival,
// (size_t)(sp + sp_lo) <= sp_span and (size_t)(fp + fp_lo) <= fp_span. A
// run that can never be valid has a span that no value meets.
struct vel_xneed {
    int64_t sp_lo;
    uint64_t sp_span;
    int64_t fp_lo;
    uint64_t fp_span;
};

struct vel_xcode {
    const uint32_t *code;  // the words this was made from
    size_t code_size;
    uint64_t generation;
    size_t vars;           // variables usable when it was made
    vel_xop *ops;          // code_size + 2 entries
    vel_xneed *need;       // code_size + 2 entries
    vel_xcode *retired;    // earlier translations, freed with the VM
};

// The translation of the VM's current code, made or reused; handlers is the
// interpreter's table of VEL_XOPS_NUM handler addresses. Called under
// threads_mutex with the code's guard words in place; null when there is no
// memory for it (the interpreter then runs the words as they are).
const vel_xcode *vel_vm_translation(const void *const *handlers, size_t usable_vars, vel_vm *vm);

// Frees every translation of the VM.
void vel_vm_translation_free(vel_vm *vm);
