// vel_vm_translate: the pre-decoded entries of the code and what each
// straight run needs of the stack and the frame.
#include "lang/vm/vm_translate.h"

#include <cstring>

#include "engine/base/mem.h"
#include "lang/vm/vm_operators.h"

namespace {

// Words past code_size that hold HALT (the interpreter's guard words).
constexpr size_t GUARD_WORDS = 2;

// What one word needs and does: with the stack top at s on arrival, it
// needs 0 <= s + lo and s + hi <= VEL_STACK_SIZE, leaves the top at
// s + delta and reaches frame slots fp + fmin .. fp + fmax (none when
// fmin > fmax).
struct word_effect {
    int64_t lo, hi, delta;
    int64_t fmin, fmax;
    bool ends_run;   // a jump, call, return or halt: the next word is not reached in line
    bool falls_on;   // a conditional jump: the next word is reached when it is not taken
    uint8_t len;
};

constexpr int64_t NO_FRAME_MIN = INT64_MAX / 4;
constexpr int64_t NO_FRAME_MAX = INT64_MIN / 4;

word_effect effect_of(const uint32_t *code, size_t i, size_t words)
{
    const uint32_t w = code[i];
    const uint32_t op = vel_op_code(w);
    word_effect e{0, 0, 0, NO_FRAME_MIN, NO_FRAME_MAX, false, false, 1};
    const auto pop = [&e](int64_t n, int64_t push) {
        e.hi = n;
        e.delta = n - push;
    };
    if (op < VEL_OPCODES_NUM && vel_vm_opcode_operands[op] == VEL_OPERAND_WORD && i + 1 < words)
        e.len = 2;
    switch (op) {
    case OPCODE_PUSH_I:
    case OPCODE_PUSH_i:
    case OPCODE_PUSH_F:
    case OPCODE_PUSH_v:
        e.lo = -1;
        e.delta = -1;
        break;
    case OPCODE_HALT:
    case OPCODE_JMP_i:
    case OPCODE_RET_i:
    case OPCODE_RET_I:
        e.ends_run = true;
        break;
    case OPCODE_GO:
    case OPCODE_RET:
        pop(1, 0);
        e.ends_run = true;
        break;
    case OPCODE_JMP_IF_FALSE_i:
        pop(1, 0);
        e.falls_on = true;
        break;
    case OPCODE_SAVE_TO_VAR_v:
        pop(1, 0);
        break;
    case OPCODE_SAVE_TO_PROP_I:
        pop(2, 0);
        break;
    case OPCODE_LOAD_FROM_PROP_I:
    case OPCODE_NEG:
        pop(1, 1);
        break;
    case OPCODE_SAVE_TO_MEM:
        pop(3, 0);
        break;
    case OPCODE_SAVE_TO_MEM_2D:
        pop(4, 0);
        break;
    case OPCODE_LOAD_FROM_MEM:
        pop(2, 1);
        break;
    case OPCODE_LOAD_FROM_MEM_2D:
        pop(3, 1);
        break;
    case OPCODE_SAVE_TO_STACKFRAME_i:
        pop(1, 0);
        e.fmin = e.fmax = vel_op_simm(w);
        break;
    case OPCODE_LOAD_FROM_STACKFRAME_i:
        e.lo = -1;
        e.delta = -1;
        e.fmin = e.fmax = vel_op_simm(w);
        break;
    case OPCODE_CALL_BUILTIN_FN:
    case OPCODE_CALL_BUILTIN_FN_VOID: {
        // The parameters are the count slots from the top; the result goes to
        // the last of them, or to the free slot above the top without any.
        const int64_t count = vel_op_builtin_count(w);
        e.lo = count - 1;
        e.hi = count;
        e.delta = op == OPCODE_CALL_BUILTIN_FN ? count - 1 : count;
        break;
    }
    case OPCODE_CALL_i:
        // The arguments and the address, and two free slots for the frame.
        e.lo = -2;
        e.hi = (int64_t)vel_op_uimm(w) + 1;
        e.ends_run = true;
        break;
    case OPCODE_INC_SP_i:
        e.lo = e.hi = e.delta = vel_op_simm(w);
        break;
    default:
        if (op >= OPCODE_SUB && op <= OPCODE_RSHIFT) pop(2, 1);
        break;
    }
    if (e.lo > 0) e.lo = 0;
    if (e.hi < 0) e.hi = 0;
    return e;
}

// True when the word at k is a conditional jump to k + 2 over a JMP_i.
bool skips_jump(const uint32_t *code, size_t k, size_t words)
{
    return k + 2 < words && vel_op_code(code[k]) == OPCODE_JMP_IF_FALSE_i &&
           vel_op_simm(code[k]) == 2 && vel_op_code(code[k + 1]) == OPCODE_JMP_i;
}

// The needs of every run, from the last word backwards: a word that goes on
// in line needs what it needs itself and what the rest of its run needs,
// shifted by its own effect on the top.
void analyse_runs(const uint32_t *code, size_t words, vel_xneed *need)
{
    struct run {
        int64_t lo, hi, fmin, fmax;
    };
    run *runs = bmem_new_array<run>(words + 2, __func__);
    if (!runs) {
        // Without the analysis every run is checked word by word.
        for (size_t i = 0; i < words; i++) need[i] = vel_xneed{INT64_MIN / 2, 0, 0, 0};
        return;
    }
    for (size_t k = words; k-- > 0;) {
        const word_effect e = effect_of(code, k, words);
        run r{e.lo, e.hi, e.fmin, e.fmax};
        const size_t next = k + e.len;
        const auto join = [&r, &e](const run &n) {
            if (e.delta + n.lo < r.lo) r.lo = e.delta + n.lo;
            if (e.delta + n.hi > r.hi) r.hi = e.delta + n.hi;
            if (n.fmin < r.fmin) r.fmin = n.fmin;
            if (n.fmax > r.fmax) r.fmax = n.fmax;
        };
        if ((!e.ends_run || e.falls_on) && next < words) join(runs[next]);
        // A conditional jump that only skips a JMP_i (`if ... { break }`)
        // may run as one entry with it that goes on in line to the word after
        // the JMP_i: that word's run belongs to this one.
        if (e.falls_on && skips_jump(code, k, words)) join(runs[k + 2]);
        // Runs of absurd length could push the sums far; clamp them so that
        // a run whose needs no stack meets stays impossible.
        if (r.lo < -(int64_t)VEL_STACK_SIZE - 1) r.lo = -(int64_t)VEL_STACK_SIZE - 1;
        if (r.hi > (int64_t)VEL_STACK_SIZE + 1) r.hi = (int64_t)VEL_STACK_SIZE + 1;
        runs[k] = r;

        vel_xneed &n = need[k];
        const int64_t span = (int64_t)VEL_STACK_SIZE - r.hi + r.lo;
        if (span < 0) {
            n.sp_lo = INT64_MIN / 2;
            n.sp_span = 0;
        } else {
            n.sp_lo = r.lo;
            n.sp_span = (uint64_t)span;
        }
        if (r.fmin > r.fmax) {
            n.fp_lo = 0;
            n.fp_span = UINT64_MAX;
        } else {
            const int64_t fspan = (int64_t)VEL_STACK_SIZE - 1 - r.fmax + r.fmin;
            if (fspan < 0 || r.fmin < -(int64_t)VEL_STACK_SIZE || r.fmax > VEL_STACK_SIZE) {
                n.fp_lo = INT64_MIN / 2;
                n.fp_span = 0;
            } else {
                n.fp_lo = r.fmin;
                n.fp_span = (uint64_t)fspan;
            }
        }
    }
    bmem_free(runs);
}

// ---------------------------------------------------------------------------
// Entries.

struct constant {
    bool ok;
    uint32_t bits;
    uint8_t type;
    uint8_t len;
};

// A constant pushed by the word at i: PUSH_i, PUSH_I or PUSH_F.
constant constant_at(const uint32_t *code, size_t i, size_t code_size)
{
    if (i >= code_size) return constant{false, 0, 0, 0};
    const uint32_t w = code[i];
    switch (vel_op_code(w)) {
    case OPCODE_PUSH_i:
        return constant{true, (uint32_t)vel_op_simm(w), VEL_TYPE_INT, 1};
    case OPCODE_PUSH_I:
        if (i + 1 >= code_size) break;
        return constant{true, code[i + 1], VEL_TYPE_INT, 2};
    case OPCODE_PUSH_F:
        if (i + 1 >= code_size) break;
        return constant{true, code[i + 1], VEL_TYPE_FLOAT, 2};
    default:
        break;
    }
    return constant{false, 0, 0, 0};
}

bool is_op(const uint32_t *code, size_t i, size_t code_size, uint32_t op)
{
    return i < code_size && vel_op_code(code[i]) == op;
}

bool is_load(const uint32_t *code, size_t i, size_t code_size)
{
    return is_op(code, i, code_size, OPCODE_LOAD_FROM_STACKFRAME_i);
}

// ---------------------------------------------------------------------------
// Type guesses of the frame slots.

// Frame offsets within this distance of fp get a guess; others never count
// as floats.
constexpr int32_t GUESS_RANGE = 4096;
// What is known of a value or of a slot: the types it was seen with, 0 for
// nothing known.
constexpr uint8_t SEEN_INT = 1;
constexpr uint8_t SEEN_FLOAT = 2;
// Values deeper than this on the guessing stack are forgotten.
constexpr int GUESS_DEPTH = 64;
// The guesses settle within a few passes; code whose guesses still change
// after these keeps what it has.
constexpr int GUESS_PASSES = 4;

struct type_guess {
    uint8_t *seen; // by offset + GUESS_RANGE; null when there was no memory
};

uint8_t *guess_slot(const type_guess &g, int32_t offset)
{
    if (!g.seen || offset < -GUESS_RANGE || offset >= GUESS_RANGE) return nullptr;
    return &g.seen[offset + GUESS_RANGE];
}

// True when everything saved to frame offset `offset` was a float, as far
// as the guess can tell.
bool guessed_float(const type_guess &g, int32_t offset)
{
    const uint8_t *s = guess_slot(g, offset);
    return s && *s == SEEN_FLOAT;
}

// What a binary operation gives from operands known as x and y.
uint8_t guess_binary(uint32_t op, uint8_t x, uint8_t y)
{
    switch (vel_binary_family_of(op)) {
    case VEL_BINARY_ARITH:
        if (x == SEEN_FLOAT || y == SEEN_FLOAT) return SEEN_FLOAT;
        return x == SEEN_INT && y == SEEN_INT ? SEEN_INT : 0;
    case VEL_BINARY_FLOAT:
        return SEEN_FLOAT;
    default:
        return SEEN_INT;
    }
}

// One pass over the code. The words run on a stack of what is known of
// each value, which is forgotten at every jump target and after every
// transfer; each save to a frame slot adds what it saves to the slot's
// guess, and a value of unknown type adds nothing. True when a guess grew.
bool guess_pass(const uint32_t *code, size_t code_size, const uint8_t *target, type_guess *g)
{
    uint8_t stack[GUESS_DEPTH];
    int n = 0;
    bool grew = false;
    const auto pop = [&stack, &n](int64_t count) {
        uint8_t top = n > 0 ? stack[n - 1] : 0;
        n = count >= n ? 0 : n - (int)count;
        return top;
    };
    const auto push = [&stack, &n](uint8_t t) {
        if (n == GUESS_DEPTH) n = 0;
        stack[n++] = t;
    };
    for (size_t i = 0; i < code_size; i++) {
        if (target[i]) n = 0;
        const uint32_t w = code[i];
        const uint32_t op = vel_op_code(w);
        switch (op) {
        case OPCODE_PUSH_i:
        case OPCODE_PUSH_I:
            push(SEEN_INT);
            break;
        case OPCODE_PUSH_F:
            push(SEEN_FLOAT);
            break;
        case OPCODE_PUSH_v:
            push(0);
            break;
        case OPCODE_LOAD_FROM_STACKFRAME_i: {
            const uint8_t *s = guess_slot(*g, vel_op_simm(w));
            push(s && (*s == SEEN_INT || *s == SEEN_FLOAT) ? *s : 0);
            break;
        }
        case OPCODE_SAVE_TO_STACKFRAME_i: {
            const uint8_t t = pop(1);
            uint8_t *s = guess_slot(*g, vel_op_simm(w));
            if (s && (*s | t) != *s) {
                *s |= t;
                grew = true;
            }
            break;
        }
        case OPCODE_NEG:
        case OPCODE_NOP:
            break;
        case OPCODE_LOAD_FROM_PROP_I:
        case OPCODE_LOAD_FROM_MEM:
        case OPCODE_LOAD_FROM_MEM_2D:
            pop(op == OPCODE_LOAD_FROM_PROP_I ? 1 : op == OPCODE_LOAD_FROM_MEM ? 2 : 3);
            push(0);
            break;
        case OPCODE_SAVE_TO_VAR_v:
        case OPCODE_JMP_IF_FALSE_i:
            pop(1);
            break;
        case OPCODE_SAVE_TO_PROP_I:
            pop(2);
            break;
        case OPCODE_SAVE_TO_MEM:
            pop(3);
            break;
        case OPCODE_SAVE_TO_MEM_2D:
            pop(4);
            break;
        case OPCODE_CALL_BUILTIN_FN:
        case OPCODE_CALL_BUILTIN_FN_VOID:
            pop(vel_op_builtin_count(w));
            if (op == OPCODE_CALL_BUILTIN_FN) push(0);
            break;
        case OPCODE_CALL_i:
            pop((int64_t)vel_op_uimm(w) + 1);
            push(0);
            break;
        case OPCODE_INC_SP_i: {
            const int32_t k = vel_op_simm(w);
            if (k > 0) pop(k);
            for (int32_t j = 0; j < -k && j < GUESS_DEPTH; j++) push(0);
            break;
        }
        default:
            if (op >= OPCODE_SUB && op <= OPCODE_RSHIFT) {
                const uint8_t y = pop(1);
                const uint8_t x = pop(1);
                push(guess_binary(op, x, y));
            } else {
                // Jumps, returns, halts and words of no opcode.
                n = 0;
            }
            break;
        }
        if (op < VEL_OPCODES_NUM && vel_vm_opcode_operands[op] == VEL_OPERAND_WORD) i++;
    }
    return grew;
}

// The guesses of the frame slots of all the code; without memory for them
// there are none, and no entry takes a float form.
type_guess guess_types(const uint32_t *code, size_t code_size)
{
    type_guess g{bmem_new_array<uint8_t>(2 * (size_t)GUESS_RANGE, __func__)};
    uint8_t *target = bmem_new_array<uint8_t>(code_size + 1, __func__);
    if (!g.seen || !target) {
        bmem_free(g.seen);
        bmem_free(target);
        return type_guess{nullptr};
    }
    std::memset(g.seen, 0, 2 * (size_t)GUESS_RANGE);
    std::memset(target, 0, code_size + 1);
    for (size_t i = 0; i < code_size; i++) {
        const uint32_t op = vel_op_code(code[i]);
        if (op != OPCODE_JMP_i && op != OPCODE_JMP_IF_FALSE_i) continue;
        const int64_t t = (int64_t)i + vel_op_simm(code[i]);
        if (t >= 0 && (uint64_t)t < code_size) target[t] = 1;
    }
    for (int pass = 0; pass < GUESS_PASSES && guess_pass(code, code_size, target, &g); pass++) {
    }
    bmem_free(target);
    return g;
}

// The handler numbers of the fused forms of a binary operator and of a
// comparison, by opcode; 0 for an operator without them.
struct binop_forms {
    uint32_t ll, lk, sl, sk, kl;
};
struct compare_forms {
    uint32_t ss, ll, lk, sk, sl, vll;
};

binop_forms forms_of_binop(uint32_t op)
{
    switch (op) {
#define VEL_XFORMS(OP)   \
    case OPCODE_##OP:    \
        return binop_forms{VEL_XOP_LL_##OP, VEL_XOP_LK_##OP, VEL_XOP_SL_##OP, VEL_XOP_SK_##OP, \
                           VEL_XOP_KL_##OP};
        VEL_XBINOPS(VEL_XFORMS)
#undef VEL_XFORMS
    default:
        return binop_forms{0, 0, 0, 0, 0};
    }
}

binop_forms forms_of_store(uint32_t op)
{
    switch (op) {
#define VEL_XFORMS(OP)   \
    case OPCODE_##OP:    \
        return binop_forms{VEL_XOP_LLS_##OP, VEL_XOP_LKS_##OP, VEL_XOP_SLS_##OP, VEL_XOP_SKS_##OP, \
                           0};
        VEL_XSTOREOPS(VEL_XFORMS)
#undef VEL_XFORMS
    default:
        return binop_forms{0, 0, 0, 0, 0};
    }
}

compare_forms forms_of_compare(uint32_t op)
{
    switch (op) {
#define VEL_XFORMS(OP)                                                              \
    case OPCODE_##OP:                                                               \
        return compare_forms{VEL_XOP_SS_JF_##OP, VEL_XOP_LL_JF_##OP, VEL_XOP_LK_JF_##OP, \
                             VEL_XOP_SK_JF_##OP, VEL_XOP_SL_JF_##OP, VEL_XOP_VLL_JF_##OP};
        VEL_XCOMPARES(VEL_XFORMS)
#undef VEL_XFORMS
    default:
        return compare_forms{0, 0, 0, 0, 0, 0};
    }
}

// float_jf and float_jt are the float forms with SUB; those with ADD and
// MUL follow them, two apart.
struct bound_forms {
    uint32_t llk, llopk, float_jf, float_jt;
};
static_assert(VEL_XOP_FLLOPK_JF_LESS_MUL == VEL_XOP_FLLOPK_JF_LESS_SUB + 4 &&
                  VEL_XOP_FLLOPK_JT_LESS_ADD == VEL_XOP_FLLOPK_JT_LESS_SUB + 2,
              "the float bound forms of one comparison follow one another");

bound_forms forms_of_bound(uint32_t op)
{
    switch (op) {
#define VEL_XFORMS(OP) \
    case OPCODE_##OP:  \
        return bound_forms{VEL_XOP_LLK_JF_##OP, VEL_XOP_LLOPK_JF_##OP,                  \
                           VEL_XOP_FLLOPK_JF_##OP##_SUB, VEL_XOP_FLLOPK_JT_##OP##_SUB};
        VEL_XCOMPARES(VEL_XFORMS)
#undef VEL_XFORMS
    default:
        return bound_forms{0, 0, 0, 0};
    }
}

// The absolute target of the conditional jump at j, or -1 when there is no
// such jump or its target lies outside the code.
int64_t branch_target(const uint32_t *code, size_t j, size_t code_size)
{
    if (!is_op(code, j, code_size, OPCODE_JMP_IF_FALSE_i)) return -1;
    const int64_t target = (int64_t)j + vel_op_simm(code[j]);
    return target >= 0 && (uint64_t)target < code_size ? target : -1;
}

// An index of a fused 2-D element load: a local, alone or plus or minus
// an integer constant that fits 16 bits (PUSH_i's 26 bits negate without
// overflow).
struct local_index {
    bool ok;
    int32_t local;
    int16_t k;
    uint8_t len;
};

local_index index_at(const uint32_t *code, size_t i, size_t code_size)
{
    if (!is_load(code, i, code_size)) return local_index{false, 0, 0, 0};
    const int32_t local = vel_op_simm(code[i]);
    const bool add = is_op(code, i + 2, code_size, OPCODE_ADD);
    if (is_op(code, i + 1, code_size, OPCODE_PUSH_i) &&
        (add || is_op(code, i + 2, code_size, OPCODE_SUB))) {
        const int32_t k = add ? vel_op_simm(code[i + 1]) : -vel_op_simm(code[i + 1]);
        if (k < INT16_MIN || k > INT16_MAX) return local_index{false, 0, 0, 0};
        return local_index{true, local, (int16_t)k, 3};
    }
    return local_index{true, local, 0, 1};
}

// A 2-D element load from a container in a local at indexes made of locals
// (`$a[$x - 1, $y]`), and the ADD after it when there is one. True when the
// words at i are one; x gets the entry when it is given.
bool fuse_element_load_2d(const uint32_t *code, size_t i, size_t code_size, vel_xop *x)
{
    if (!is_load(code, i, code_size)) return false;
    const local_index xi = index_at(code, i + 1, code_size);
    if (!xi.ok) return false;
    const local_index yi = index_at(code, i + 1 + xi.len, code_size);
    if (!yi.ok) return false;
    const size_t at = i + 1 + xi.len + yi.len;
    if (!is_op(code, at, code_size, OPCODE_LOAD_FROM_MEM_2D)) return false;
    if (!x) return true;
    const bool add = is_op(code, at + 1, code_size, OPCODE_ADD);
    x->handler =
        (const void *)(uintptr_t)(add ? VEL_XOP_LLL_LOAD_MEM_2D_ADD : VEL_XOP_LLL_LOAD_MEM_2D);
    x->a = vel_op_simm(code[i]);
    x->b = xi.local;
    x->e = xi.k;
    x->c = yi.local;
    x->f = yi.k;
    x->len = (uint8_t)(at + 1 + (add ? 1 : 0) - i);
    return true;
}

// Two locals and then a comparison with a conditional jump: the second
// local plus or minus an integer constant on the right (LLK), or the two
// locals added, subtracted or multiplied on the left of a constant (LLOPK).
// after is the index of the second local's word. Two locals guessed to
// hold floats and a float constant take the float form.
bool fuse_bound(const uint32_t *code, size_t i, size_t after, size_t code_size,
                const type_guess &g, vel_xop *x)
{
    const int32_t left = vel_op_simm(code[i]);
    const int32_t right = vel_op_simm(code[after]);
    const constant k = constant_at(code, after + 1, code_size);
    const size_t o = after + 1 + k.len;
    if (k.ok && k.type == VEL_TYPE_INT && o < code_size) {
        const uint32_t op = vel_op_code(code[o]);
        const bool sign_ok = op == OPCODE_ADD || (op == OPCODE_SUB && k.bits != 0x80000000u);
        const uint32_t form =
            o + 1 < code_size ? forms_of_bound(vel_op_code(code[o + 1])).llk : 0u;
        const int64_t target = form ? branch_target(code, o + 2, code_size) : -1;
        if (sign_ok && target >= 0) {
            x->handler = (const void *)(uintptr_t)form;
            x->a = left;
            x->b = right;
            x->d = (int32_t)(op == OPCODE_ADD ? k.bits : 0u - k.bits);
            x->c = (int32_t)target;
            x->len = (uint8_t)(o + 3 - i);
            return true;
        }
    }
    const size_t opi = after + 1;
    if (opi >= code_size) return false;
    const uint32_t op = vel_op_code(code[opi]);
    if (op != OPCODE_ADD && op != OPCODE_SUB && op != OPCODE_MUL) return false;
    const constant k2 = constant_at(code, opi + 1, code_size);
    const size_t cmp = opi + 1 + k2.len;
    if (!k2.ok || cmp >= code_size) return false;
    const bound_forms bf = forms_of_bound(vel_op_code(code[cmp]));
    const int64_t target = bf.llopk ? branch_target(code, cmp + 1, code_size) : -1;
    if (target < 0) return false;
    x->handler = (const void *)(uintptr_t)bf.llopk;
    x->a = left;
    x->b = right;
    x->e = (int16_t)(op - OPCODE_SUB);
    x->d = (int32_t)k2.bits;
    x->t = k2.type;
    x->c = (int32_t)target;
    x->len = (uint8_t)(cmp + 2 - i);
    if (k2.type != VEL_TYPE_FLOAT || !guessed_float(g, left) || !guessed_float(g, right))
        return true;
    const uint32_t arith = 2 * (op - OPCODE_SUB);
    x->handler = (const void *)(uintptr_t)(bf.float_jf + arith);
    // The jump over a JMP_i becomes the JMP_i's jump, taken when the
    // comparison holds; otherwise the entry goes on after the JMP_i.
    const size_t jmp = cmp + 2;
    if (skips_jump(code, cmp + 1, code_size)) {
        const int64_t out = (int64_t)jmp + vel_op_simm(code[jmp]);
        if (out >= 0 && (uint64_t)out < code_size) {
            x->handler = (const void *)(uintptr_t)(bf.float_jt + arith);
            x->c = (int32_t)out;
            x->len = (uint8_t)(jmp + 1 - i);
        }
    }
    return true;
}

// An assignment of a chain of SUB, ADD and MUL whose right operands are
// locals and whose first operand is a local or a constant:
// `$zr = $zr2 - $zi2 + $cr`, `$zi = 2.0 * $zr * $zi + $ci`. When every
// local is guessed to hold a float and a first constant is a float, the
// chain takes a float form.
bool fuse_chain(const uint32_t *code, size_t i, size_t code_size, const type_guess &g,
                vel_xop *x)
{
    size_t j;
    int32_t first;
    uint8_t type = 0;
    int e = 0;
    if (is_load(code, i, code_size)) {
        first = vel_op_simm(code[i]);
        j = i + 1;
    } else {
        const constant k = constant_at(code, i, code_size);
        if (!k.ok) return false;
        first = (int32_t)k.bits;
        type = k.type;
        e = VEL_XCHAIN_CONSTANT;
        j = i + k.len;
    }
    int32_t locals[3] = {0, 0, 0};
    int ops[3] = {0, 0, 0};
    int n = 0;
    while (n < 3 && is_load(code, j, code_size) && j + 1 < code_size) {
        const uint32_t op = vel_op_code(code[j + 1]);
        if (op != OPCODE_SUB && op != OPCODE_ADD && op != OPCODE_MUL) break;
        locals[n] = vel_op_simm(code[j]);
        ops[n] = (int)(op - OPCODE_SUB);
        e |= ops[n] << (2 * n);
        n++;
        j += 2;
    }
    if (n < 2 || !is_op(code, j, code_size, OPCODE_SAVE_TO_STACKFRAME_i)) return false;
    const int32_t save = vel_op_simm(code[j]);
    if (save < INT16_MIN || save > INT16_MAX) return false;
    x->handler = (const void *)(uintptr_t)VEL_XOP_CHAIN_SAVE;
    x->a = first;
    x->t = type;
    x->b = locals[0];
    x->c = locals[1];
    x->d = locals[2];
    x->e = (int16_t)(e | n << VEL_XCHAIN_COUNT_SHIFT);
    x->f = (int16_t)save;
    x->len = (uint8_t)(j + 1 - i);
    bool floats = guessed_float(g, locals[0]) && guessed_float(g, locals[1]) &&
                  (n < 3 || guessed_float(g, locals[2]));
    if (e & VEL_XCHAIN_CONSTANT)
        floats = floats && type == VEL_TYPE_FLOAT;
    else
        floats = floats && guessed_float(g, first);
    if (floats) {
        x->handler = (const void *)(uintptr_t)vel_xfloat_chain(e & VEL_XCHAIN_CONSTANT, n, ops);
        // The float forms check the type byte of a third local also in a
        // chain of two; it is the second local again.
        if (n < 3) x->d = locals[1];
    }
    return true;
}

// A local and an element of a global container at a local index, added,
// subtracted or multiplied and saved to a local: `$total = $total + c[$i]`.
bool fuse_element_update(const uint32_t *code, size_t i, size_t code_size, size_t vars,
                         vel_xop *x)
{
    if (!is_load(code, i, code_size) || !is_op(code, i + 1, code_size, OPCODE_PUSH_v) ||
        vel_op_uimm(code[i + 1]) >= vars || !is_load(code, i + 2, code_size) ||
        !is_op(code, i + 3, code_size, OPCODE_LOAD_FROM_MEM) || i + 4 >= code_size ||
        !is_op(code, i + 5, code_size, OPCODE_SAVE_TO_STACKFRAME_i))
        return false;
    const uint32_t op = vel_op_code(code[i + 4]);
    const int32_t save = vel_op_simm(code[i + 5]);
    if ((op != OPCODE_SUB && op != OPCODE_ADD && op != OPCODE_MUL) || save < INT16_MIN ||
        save > INT16_MAX)
        return false;
    x->handler = (const void *)(uintptr_t)VEL_XOP_LVL_LOAD_MEM_SAVE;
    x->a = vel_op_simm(code[i]);
    x->c = (int32_t)vel_op_uimm(code[i + 1]);
    x->b = vel_op_simm(code[i + 2]);
    x->e = (int16_t)(op - OPCODE_SUB);
    x->f = (int16_t)save;
    x->len = 6;
    return true;
}

// An element of a global container at a local index compared with a
// local, and the conditional jump on the result: `while c[$i] < $p`.
bool fuse_element_compare(const uint32_t *code, size_t i, size_t code_size, size_t vars,
                          vel_xop *x)
{
    if (!is_op(code, i, code_size, OPCODE_PUSH_v) || vel_op_uimm(code[i]) >= vars ||
        !is_load(code, i + 1, code_size) || !is_op(code, i + 2, code_size, OPCODE_LOAD_FROM_MEM) ||
        !is_load(code, i + 3, code_size) || i + 4 >= code_size)
        return false;
    const uint32_t form = forms_of_compare(vel_op_code(code[i + 4])).vll;
    const int64_t target = form ? branch_target(code, i + 5, code_size) : -1;
    if (target < 0) return false;
    x->handler = (const void *)(uintptr_t)form;
    x->a = (int32_t)vel_op_uimm(code[i]);
    x->b = vel_op_simm(code[i + 1]);
    x->d = vel_op_simm(code[i + 3]);
    x->c = (int32_t)target;
    x->len = 6;
    return true;
}

// Element loads whose index is a local: the container from a global, a
// local, or the stack. True when one was taken.
bool fuse_element_load(const uint32_t *code, size_t i, size_t code_size, size_t vars, vel_xop *x)
{
    const bool global = is_op(code, i, code_size, OPCODE_PUSH_v) && vel_op_uimm(code[i]) < vars;
    if ((global || is_load(code, i, code_size)) && is_load(code, i + 1, code_size) &&
        is_op(code, i + 2, code_size, OPCODE_LOAD_FROM_MEM)) {
        x->handler = (const void *)(uintptr_t)(global ? VEL_XOP_VL_LOAD_MEM : VEL_XOP_LL_LOAD_MEM);
        x->a = global ? (int32_t)vel_op_uimm(code[i]) : vel_op_simm(code[i]);
        x->b = vel_op_simm(code[i + 1]);
        x->len = 3;
        return true;
    }
    if (!is_load(code, i, code_size)) return false;
    const bool one = is_op(code, i + 1, code_size, OPCODE_LOAD_FROM_MEM);
    if (!one && !is_op(code, i + 1, code_size, OPCODE_LOAD_FROM_MEM_2D)) return false;
    x->handler = (const void *)(uintptr_t)(one ? VEL_XOP_SL_LOAD_MEM : VEL_XOP_SL_LOAD_MEM_2D);
    x->b = vel_op_simm(code[i]);
    x->len = 2;
    return true;
}

// Tries the fused sequences that start at word i; true when one was taken.
bool fuse(const uint32_t *code, size_t i, size_t code_size, size_t vars, const type_guess &g,
          vel_xop *x)
{
    if (fuse_element_load_2d(code, i, code_size, x)) return true;
    if (fuse_chain(code, i, code_size, g, x)) return true;
    if (fuse_element_update(code, i, code_size, vars, x)) return true;
    if (is_load(code, i, code_size) && is_op(code, i + 1, code_size, OPCODE_RET)) {
        x->handler = (const void *)(uintptr_t)VEL_XOP_L_RET;
        x->a = vel_op_simm(code[i]);
        x->len = 2;
        return true;
    }
    // A call of the function whose address is in a global. The handler goes
    // on with the entry of the CALL_i word, which nothing fuses.
    if (is_op(code, i, code_size, OPCODE_PUSH_v) && vel_op_uimm(code[i]) < vars &&
        is_op(code, i + 1, code_size, OPCODE_CALL_i)) {
        x->handler = (const void *)(uintptr_t)VEL_XOP_PUSH_V_CALL;
        x->a = (int32_t)vel_op_uimm(code[i]);
        x->len = 1;
        return true;
    }
    const bool load = is_load(code, i, code_size);
    // A local just before a 2-D element load is pushed on its own, so that
    // the load stays one entry.
    if (load && fuse_element_load_2d(code, i + 1, code_size, nullptr)) return false;
    if (fuse_element_compare(code, i, code_size, vars, x)) return true;
    if (fuse_element_load(code, i, code_size, vars, x)) return true;
    const int32_t local = load ? vel_op_simm(code[i]) : 0;
    const size_t after = i + (load ? 1 : 0);

    // The operand the operator takes from the top: a second local or a
    // constant, or what is already on the stack.
    const bool load2 = load && is_load(code, after, code_size);
    if (load2 && fuse_bound(code, i, after, code_size, g, x)) return true;
    // Three locals pushed in turn (the container and indexes of a store).
    if (load2 && is_load(code, after + 1, code_size) &&
        !fuse_element_load_2d(code, after + 1, code_size, nullptr)) {
        x->handler = (const void *)(uintptr_t)VEL_XOP_PUSH_LLL;
        x->a = local;
        x->b = vel_op_simm(code[after]);
        x->c = vel_op_simm(code[after + 1]);
        x->len = 3;
        return true;
    }
    const constant k = load2 ? constant{false, 0, 0, 0} : constant_at(code, after, code_size);
    const size_t opi = after + (load2 ? 1 : k.ok ? k.len : 0);
    if (opi >= code_size) return false;

    // A constant and then a local, the operands of the operator after them.
    if (!load && k.ok && is_load(code, opi, code_size) && opi + 1 < code_size) {
        const uint32_t kl = forms_of_binop(vel_op_code(code[opi + 1])).kl;
        if (kl) {
            x->handler = (const void *)(uintptr_t)kl;
            x->a = (int32_t)k.bits;
            x->t = k.type;
            x->b = vel_op_simm(code[opi]);
            x->len = (uint8_t)(opi + 2 - i);
            return true;
        }
    }
    const uint32_t op = vel_op_code(code[opi]);
    const size_t len = opi + 1 - i;

    // A local incremented by an integer constant: load, push, ADD or SUB,
    // save to the same local. SUB of the most negative integer has no
    // addition of the same value for floats, so it stays apart.
    if (load && k.ok && k.type == VEL_TYPE_INT && (op == OPCODE_ADD || op == OPCODE_SUB) &&
        is_op(code, opi + 1, code_size, OPCODE_SAVE_TO_STACKFRAME_i) &&
        vel_op_simm(code[opi + 1]) == local && !(op == OPCODE_SUB && k.bits == 0x80000000u)) {
        x->handler = (const void *)(uintptr_t)VEL_XOP_INC_LOCAL;
        x->a = local;
        x->b = (int32_t)(op == OPCODE_ADD ? k.bits : 0u - k.bits);
        x->len = (uint8_t)(len + 1);
        // The jump back to the loop's test that usually follows.
        const size_t j = i + len + 1;
        if (is_op(code, j, code_size, OPCODE_JMP_i)) {
            const int64_t target = (int64_t)j + vel_op_simm(code[j]);
            if (target >= 0 && (uint64_t)target < code_size) {
                x->handler = (const void *)(uintptr_t)VEL_XOP_INC_LOCAL_JMP;
                x->c = (int32_t)target;
                x->len++;
            }
        }
        return true;
    }

    // A comparison and the conditional jump after it.
    const compare_forms cf = forms_of_compare(op);
    const int64_t target = cf.ss ? branch_target(code, opi + 1, code_size) : -1;
    if (target >= 0) {
        x->c = (int32_t)target;
        x->len = (uint8_t)(len + 1);
        uint32_t form;
        if (load2) {
            form = cf.ll;
            x->a = local;
            x->b = vel_op_simm(code[after]);
        } else if (load && k.ok) {
            form = cf.lk;
            x->a = local;
            x->b = (int32_t)k.bits;
            x->t = k.type;
        } else if (!load && k.ok) {
            form = cf.sk;
            x->b = (int32_t)k.bits;
            x->t = k.type;
        } else if (!load) {
            form = cf.ss;
        } else {
            // What is on the stack compared with a local.
            form = cf.sl;
            x->b = local;
        }
        if (form) {
            x->handler = (const void *)(uintptr_t)form;
            return true;
        }
        x->c = 0;
        x->len = 0;
    }

    // With a save to a local after the operator, the result goes there.
    const binop_forms sf = forms_of_store(op);
    const bool store = sf.ll && is_op(code, opi + 1, code_size, OPCODE_SAVE_TO_STACKFRAME_i);
    const binop_forms bf = store ? sf : forms_of_binop(op);
    if (!bf.ll && load2) {
        // Two locals pushed for something else than an operator.
        x->handler = (const void *)(uintptr_t)VEL_XOP_PUSH_LL;
        x->a = local;
        x->b = vel_op_simm(code[after]);
        x->c = 0;
        x->len = 2;
        return true;
    }
    if (!bf.ll) return false;
    if (store) x->c = vel_op_simm(code[opi + 1]);
    uint32_t form;
    if (load2) {
        form = bf.ll;
        x->a = local;
        x->b = vel_op_simm(code[after]);
        // Two locals guessed to hold floats, the result saved to a local.
        if (store && guessed_float(g, x->a) && guessed_float(g, x->b)) {
            if (op == OPCODE_SUB) form = VEL_XOP_FLLS_SUB;
            if (op == OPCODE_ADD) form = VEL_XOP_FLLS_ADD;
            if (op == OPCODE_MUL) form = VEL_XOP_FLLS_MUL;
        }
    } else if (load && k.ok) {
        form = bf.lk;
        x->a = local;
        x->b = (int32_t)k.bits;
        x->t = k.type;
    } else if (load) {
        // The local is the right operand of what is on the stack.
        form = bf.sl;
        x->b = local;
    } else if (k.ok) {
        form = bf.sk;
        x->b = (int32_t)k.bits;
        x->t = k.type;
    } else {
        return false;
    }
    x->handler = (const void *)(uintptr_t)form;
    x->len = (uint8_t)(len + (store ? 1 : 0));
    return true;
}

// The entry of word i on its own.
void decode(const uint32_t *code, size_t i, size_t code_size, size_t words, size_t vars,
            vel_xop *x)
{
    const uint32_t w = code[i];
    const uint32_t op = vel_op_code(w);
    uint32_t h = op < VEL_OPCODES_NUM ? op : (uint32_t)OPCODE_NOP;
    x->len = 1;
    if (op < VEL_OPCODES_NUM && vel_vm_opcode_operands[op] == VEL_OPERAND_WORD) {
        // The operand word; at the very end of the guard there is none, and
        // the word after the code's last reads as the guard's HALT.
        x->b = i + 1 < words ? (int32_t)code[i + 1] : (int32_t)OPCODE_HALT;
        x->len = 2;
    }
    switch (op) {
    case OPCODE_PUSH_i:
    case OPCODE_SAVE_TO_STACKFRAME_i:
    case OPCODE_LOAD_FROM_STACKFRAME_i:
    case OPCODE_INC_SP_i:
    case OPCODE_RET_i:
        x->a = vel_op_simm(w);
        break;
    case OPCODE_PUSH_v:
    case OPCODE_SAVE_TO_VAR_v:
        x->a = (int32_t)vel_op_uimm(w);
        if (vel_op_uimm(w) >= vars) h = VEL_XOP_CHECKED;
        break;
    case OPCODE_CALL_i:
        x->a = (int32_t)vel_op_uimm(w);
        break;
    case OPCODE_CALL_BUILTIN_FN:
    case OPCODE_CALL_BUILTIN_FN_VOID:
        x->a = (int32_t)vel_op_builtin(w);
        x->b = (int32_t)vel_op_builtin_count(w);
        break;
    case OPCODE_JMP_i:
    case OPCODE_JMP_IF_FALSE_i: {
        const int64_t target = (int64_t)i + vel_op_simm(w);
        if (target < 0 || (uint64_t)target >= code_size)
            h = VEL_XOP_CHECKED;
        else
            x->c = (int32_t)target;
        break;
    }
    default:
        break;
    }
    x->handler = (const void *)(uintptr_t)h;
}

void free_one(vel_xcode *x)
{
    bmem_free(x->ops);
    bmem_free(x->need);
    bmem_free(x);
}

vel_xcode *translate(const void *const *handlers, size_t vars, vel_vm *vm)
{
    const size_t code_size = vm->code_size;
    const size_t words = code_size + GUARD_WORDS;
    // Entries name jump targets with int32 indexes.
    if (code_size > (size_t)INT32_MAX - GUARD_WORDS) return nullptr;
    vel_xcode *x = static_cast<vel_xcode *>(bmem_new(sizeof(vel_xcode), "vel_vm_run"));
    if (!x) return nullptr;
    std::memset(static_cast<void *>(x), 0, sizeof *x);
    x->ops = bmem_new_array<vel_xop>(words, "vel_vm_run");
    x->need = bmem_new_array<vel_xneed>(words, "vel_vm_run");
    if (!x->ops || !x->need) {
        free_one(x);
        return nullptr;
    }
    x->code = vm->code;
    x->code_size = code_size;
    x->generation = vm->code_generation;
    x->vars = vars;
    const uint32_t *code = vm->code;
    const type_guess g = guess_types(code, code_size);
    for (size_t i = 0; i < words; i++) {
        vel_xop *op = &x->ops[i];
        std::memset(static_cast<void *>(op), 0, sizeof *op);
        if (!fuse(code, i, code_size, vars, g, op)) decode(code, i, code_size, words, vars, op);
        op->handler = handlers[(uintptr_t)op->handler];
    }
    bmem_free(g.seen);
    analyse_runs(code, words, x->need);
    return x;
}

} // namespace

const vel_xcode *vel_vm_translation(const void *const *handlers, size_t usable_vars, vel_vm *vm)
{
    vel_xcode *cur = vm->translation;
    if (cur && cur->code == vm->code && cur->code_size == vm->code_size &&
        cur->generation == vm->code_generation && cur->vars == usable_vars)
        return cur;
    vel_xcode *x = translate(handlers, usable_vars, vm);
    if (!x) return nullptr;
    // A slot may still run on an earlier translation; they all stay until
    // the VM goes.
    x->retired = cur;
    vm->translation = x;
    return x;
}

void vel_vm_translation_free(vel_vm *vm)
{
    vel_xcode *x = vm->translation;
    while (x) {
        vel_xcode *older = x->retired;
        free_one(x);
        x = older;
    }
    vm->translation = nullptr;
}
