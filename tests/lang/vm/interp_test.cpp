// Tests of the interpreter: opcodes on hand-assembled words, calls and frames,
// memory and property access, built-in calls, run-time faults and thread slots.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/symtab.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

namespace {

// A value with its type byte, as it sits in a stack slot.
struct val {
    uint8_t type;
    vel_vm_value v;
};

val I(int32_t x)
{
    val r;
    r.type = VEL_TYPE_INT;
    r.v.raw = 0;
    r.v.i = x;
    return r;
}

val F(float x)
{
    val r;
    r.type = VEL_TYPE_FLOAT;
    r.v.raw = 0;
    r.v.f = x;
    return r;
}

// A value whose type byte is neither integer nor float.
val ODD(int32_t x)
{
    val r;
    r.type = 2;
    r.v.raw = 0;
    r.v.i = x;
    return r;
}

std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Integers compare by value; floats by their bits, so that -0.0 differs
// from 0.0 and a NaN equals the same NaN.
void expect_val(const val &got, const val &want, const std::string &what)
{
    EXPECT_EQ((int)got.type, (int)want.type) << what;
    EXPECT_EQ(got.v.u, want.v.u) << what << ": got " << got.v.i << " / " << got.v.f;
}

bool wait_until(bool (*cond)(vel_vm *), vel_vm *vm, int ms)
{
    for (int t = 0; t < ms; t += 5) {
        if (cond(vm)) return true;
        time_sleep(5);
    }
    return cond(vm);
}

constexpr uint32_t VAR0 = VEL_FIXED_VARS; // the first program variable
constexpr uint32_t VARS = 8;

// One VM with word 0 HALT (the halt address); each test appends its code
// after it and runs it.
class interp : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
        vm->vars_num = VAR0 + VARS;
        vel_vm_resize_variables(vm);
        op(OPCODE_HALT);
    }

    void TearDown() override
    {
        vel_vm_deinit(vm);
        std::free(vm);
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks were left behind";
    }

    size_t here() const { return vm->code_pos; }
    void op(uint32_t opcode, int32_t imm = 0) { vel_vm_put_opcode(vel_op_make(opcode, imm), vm); }
    void word(int32_t w) { vel_vm_put_opcode_int(w, vm); }
    void builtin(uint32_t opcode, uint32_t number, uint32_t count)
    {
        vel_vm_put_opcode(vel_op_make_builtin(opcode, number, count), vm);
    }
    void push(const val &x)
    {
        if (x.type == VEL_TYPE_FLOAT) {
            op(OPCODE_PUSH_F);
            vel_vm_put_opcode_float(x.v.f, vm);
        } else {
            op(OPCODE_PUSH_I);
            word(x.v.i);
        }
    }
    static int32_t address(size_t index) { return (int32_t)(VEL_CODE_ADDR_TAG | index); }
    // The end of a function that pushed the marker 1000 and then saved a
    // result to frame slot -3: the result when the marker is on top again,
    // else 12345.
    void return_saved_after_marker()
    {
        op(OPCODE_SAVE_TO_STACKFRAME_i, -4);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_PUSH_i, 1000);
        op(OPCODE_EQ);
        op(OPCODE_JMP_IF_FALSE_i, 3);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(OPCODE_RET);
        op(OPCODE_PUSH_i, 12345);
        op(OPCODE_RET);
    }

    // Runs the function at entry synchronously with the given arguments on
    // slot 15 and gives the value it left on top.
    val call(size_t entry, const std::vector<val> &args = {}, int32_t slot = VEL_SLOT_AUDIO)
    {
        std::vector<vel_vm_value> values;
        std::vector<uint8_t> types;
        for (const val &a : args) {
            values.push_back(a.v);
            types.push_back(a.type);
        }
        vel_vm_call_params p{entry, values.data(), types.data(), (int32_t)args.size()};
        EXPECT_EQ(vel_vm_run(slot, 0, &p, VEL_RUN_CALL, vm), slot);
        val r;
        vel_vm_get_thread_retval(slot, vm, &r.v, &r.type);
        return r;
    }

    int32_t run_main() { return vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm); }

    std::string log()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }

    bool logged(const std::string &msg) { return log().find(msg) != std::string::npos; }

    vel_vm_thread *slot(int n) { return vm->threads[n]; }
};

// ---------------------------------------------------------------------------
// Arithmetic, logic and comparisons.

struct binary_case {
    uint32_t opcode;
    val a, b; // a is the second slot, b the top
    val want;
};

// The cases of every binary operation, run on pushed operands and on each
// fused form of operands below.
const float nan_value = std::nanf("");
const binary_case BINARY_CASES[] = {
        {OPCODE_IDIV, I(7), I(2), I(3)},
        {OPCODE_IDIV, I(-7), I(2), I(-3)},
        {OPCODE_MOD, I(-7), I(2), I(-1)},
        {OPCODE_MOD, I(7), I(-2), I(1)},
        {OPCODE_IDIV, F(7.5f), I(2), I(3)},
        {OPCODE_DIV, I(7), I(2), F(3.5f)},
        {OPCODE_ADD, I(1), F(0.5f), F(1.5f)},
        {OPCODE_EQ, I(1), F(1.0f), I(1)},
        {OPCODE_LESS, F(0.5f), I(1), I(1)},
        {OPCODE_LSHIFT, I(1), I(33), I(2)},
        {OPCODE_RSHIFT, I(-8), I(1), I(-4)},
        // Division faults give defined results.
        {OPCODE_IDIV, I(5), I(0), I(0)},
        {OPCODE_MOD, I(5), I(0), I(0)},
        {OPCODE_IDIV, I(INT_MIN), I(-1), I(INT_MIN)},
        {OPCODE_MOD, I(INT_MIN), I(-1), I(0)},
        {OPCODE_IDIV, I(5), F(0.5f), I(0)},
        {OPCODE_MOD, I(5), F(-0.75f), I(0)},
        {OPCODE_IDIV, F(-9.0f), F(-1.0f), I(9)},
        // Integer arithmetic wraps.
        {OPCODE_ADD, I(INT_MAX), I(1), I(INT_MIN)},
        {OPCODE_SUB, I(INT_MIN), I(1), I(INT_MAX)},
        {OPCODE_MUL, I(65537), I(65537), I(131073)},
        {OPCODE_LSHIFT, I(1), I(-1), I(INT_MIN)},
        {OPCODE_RSHIFT, I(INT_MIN), I(63), I(-1)},
        // Floats that do not fit an integer saturate, NaN gives 0.
        {OPCODE_IDIV, F(nan_value), I(1), I(0)},
        {OPCODE_IDIV, F(1e10f), I(1), I(INT_MAX)},
        {OPCODE_IDIV, F(-1e10f), I(1), I(INT_MIN)},
        {OPCODE_AND, F(3.9f), I(6), I(2)},
        {OPCODE_OR, I(4), I(1), I(5)},
        {OPCODE_XOR, I(5), I(3), I(6)},
        // Float arithmetic.
        {OPCODE_SUB, F(1.5f), I(1), F(0.5f)},
        {OPCODE_MUL, I(3), F(0.5f), F(1.5f)},
        {OPCODE_DIV, F(1.0f), I(0), F(INFINITY)},
        // Logic: -0.0 is zero, any other float is not.
        {OPCODE_ANDAND, F(-0.0f), I(1), I(0)},
        {OPCODE_ANDAND, I(2), I(3), I(1)},
        {OPCODE_OROR, I(0), F(0.25f), I(1)},
        {OPCODE_OROR, I(0), I(0), I(0)},
        {OPCODE_ANDAND, F(nan_value), I(1), I(1)},
        // Comparisons; NaN compares unordered.
        {OPCODE_NEQ, I(1), F(1.0f), I(0)},
        {OPCODE_LEQ, I(3), I(2), I(0)},
        {OPCODE_GEQ, I(2), F(2.0f), I(1)},
        {OPCODE_GREATER, F(2.5f), I(2), I(1)},
        {OPCODE_LESS, I(-1), I(0), I(1)},
        {OPCODE_EQ, F(nan_value), F(nan_value), I(0)},
        {OPCODE_NEQ, F(nan_value), I(1), I(1)},
        {OPCODE_LESS, F(nan_value), I(1), I(0)},
        {OPCODE_GEQ, F(nan_value), I(1), I(0)},
};

TEST_F(interp, BinaryOperations)
{
    for (const binary_case &c : BINARY_CASES) {
        const size_t entry = here();
        push(c.a);
        push(c.b);
        op(c.opcode);
        op(OPCODE_RET);
        expect_val(call(entry), c.want,
                   fmt("%s %d/%g %d/%g", vel_vm_opcode_names[c.opcode], c.a.v.i, c.a.v.f, c.b.v.i,
                       c.b.v.f));
    }
}

// The interpreter runs common sequences of words as one step: an operator
// whose operands are locals or a constant, a comparison with the jump on
// its result, a local incremented. Each form gives what its words give one
// by one.
TEST_F(interp, FusedOperandFormsGiveTheSameResults)
{
    for (const binary_case &c : BINARY_CASES) {
        const std::string what = fmt("%s %d/%g %d/%g", vel_vm_opcode_names[c.opcode], c.a.v.i,
                                     c.a.v.f, c.b.v.i, c.b.v.f);
        // Two locals: the arguments in frame slots 1 and 2.
        size_t entry = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(c.opcode);
        op(OPCODE_RET);
        expect_val(call(entry, {c.a, c.b}), c.want, "local, local: " + what);
        // A local and a constant.
        entry = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        push(c.b);
        op(c.opcode);
        op(OPCODE_RET);
        expect_val(call(entry, {c.a}), c.want, "local, constant: " + what);
        // The stack (a global's value) and a local.
        vm->var_values[VAR0] = c.a.v;
        vm->var_types[VAR0] = c.a.type;
        entry = here();
        op(OPCODE_PUSH_v, VAR0);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(c.opcode);
        op(OPCODE_RET);
        expect_val(call(entry, {c.b}), c.want, "stack, local: " + what);
        // A constant and a local.
        entry = here();
        push(c.a);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(c.opcode);
        op(OPCODE_RET);
        expect_val(call(entry, {c.b}), c.want, "constant, local: " + what);
        // Each of the four with the result saved to a local (frame slot -3)
        // and read back: operands from two locals, a local and a constant,
        // the stack and a local, the stack and a constant. A marker pushed
        // before must be on top after the save, or the result is 12345.
        for (int form = 0; form < 4; form++) {
            entry = here();
            op(OPCODE_INC_SP_i, -2);
            op(OPCODE_PUSH_i, 1000);
            if (form < 2)
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
            else if (form == 2)
                op(OPCODE_PUSH_v, VAR0);
            else
                push(c.a);
            if (form == 0 || form == 2)
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
            else
                push(c.b);
            op(c.opcode);
            op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
            return_saved_after_marker();
            expect_val(call(entry, {c.a, c.b}), c.want, fmt("saved, form %d: ", form) + what);
        }
    }
}

TEST_F(interp, FusedComparisonsBranchOnTheirResult)
{
    const val odd = ODD(5);
    std::vector<binary_case> cases;
    for (const binary_case &c : BINARY_CASES)
        if (c.opcode >= OPCODE_EQ && c.opcode <= OPCODE_GEQ) cases.push_back(c);
    // A type byte other than 0 or 1 computes nothing: the jump then tests
    // the left operand, which no jump takes.
    cases.push_back({OPCODE_LESS, odd, I(1), odd});
    for (const binary_case &c : cases) {
        const bool jumps = c.want.type == VEL_TYPE_INT ? c.want.v.i == 0
                                                       : c.want.type == VEL_TYPE_FLOAT && c.want.v.f == 0.0f;
        vm->var_values[VAR0] = c.a.v;
        vm->var_types[VAR0] = c.a.type;
        vm->var_values[VAR0 + 1] = c.b.v;
        vm->var_types[VAR0 + 1] = c.b.type;
        // The operand words of the seven forms: stack and stack, two locals,
        // a local and a constant, the stack and a constant, a local and a
        // second local plus 0, a local plus a zero local and a constant, the
        // stack and a local.
        for (int form = 0; form < 7; form++) {
            const size_t entry = here();
            if (form == 0 || form == 3 || form == 6)
                op(OPCODE_PUSH_v, VAR0);
            else
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
            if (form == 0) {
                op(OPCODE_PUSH_v, VAR0 + 1);
            } else if (form == 1 || form == 6) {
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
            } else if (form == 4) {
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
                op(OPCODE_PUSH_i, 0);
                op(OPCODE_ADD);
            } else if (form == 5) {
                op(OPCODE_LOAD_FROM_STACKFRAME_i, 3);
                op(OPCODE_ADD);
                push(c.b);
            } else {
                push(c.b);
            }
            op(c.opcode);
            op(OPCODE_JMP_IF_FALSE_i, 3);
            op(OPCODE_PUSH_i, 1);
            op(OPCODE_RET);
            op(OPCODE_PUSH_i, 2);
            op(OPCODE_RET);
            expect_val(call(entry, {c.a, c.b, I(0)}), I(jumps ? 2 : 1),
                       fmt("form %d: %s %d/%g %d/%g", form, vel_vm_opcode_names[c.opcode], c.a.v.i,
                           c.a.v.f, c.b.v.i, c.b.v.f));
        }
    }
}

// A local compared with a second local plus or minus a constant, and the
// sum, difference or product of two locals compared with a constant, each
// with the jump on the result.
TEST_F(interp, FusedBoundComparisons)
{
    const struct {
        bool pair; // (x arith y) compare k, else x compare (y arith k)
        val x, y;
        uint32_t arith;
        val k;
        uint32_t compare;
        bool jumps;
    } cases[] = {
        {false, I(5), I(6), OPCODE_SUB, I(1), OPCODE_LESS, true},
        {false, I(4), I(6), OPCODE_SUB, I(1), OPCODE_LESS, false},
        {false, I(INT_MAX), I(INT_MIN), OPCODE_SUB, I(1), OPCODE_EQ, false},
        {false, I(-3), I(-1), OPCODE_ADD, I(-2), OPCODE_GEQ, false},
        {false, F(2.5f), F(1.0f), OPCODE_ADD, I(2), OPCODE_LESS, false},
        {false, I(3), F(2.5f), OPCODE_ADD, I(1), OPCODE_GREATER, true},
        {false, I(7), I(5), OPCODE_SUB, I(INT_MIN), OPCODE_LEQ, true},
        {true, F(1.5f), F(2.0f), OPCODE_MUL, F(3.0f), OPCODE_GEQ, false},
        {true, F(1.5f), F(2.0f), OPCODE_MUL, F(3.5f), OPCODE_GEQ, true},
        {true, F(1.5f), F(2.0f), OPCODE_ADD, F(4.0f), OPCODE_GREATER, true},
        {true, F(3.0f), F(2.0f), OPCODE_ADD, F(4.0f), OPCODE_GREATER, false},
        {true, I(3), I(5), OPCODE_SUB, I(-2), OPCODE_EQ, false},
        {true, I(65537), I(65537), OPCODE_MUL, I(131073), OPCODE_NEQ, true},
        {true, I(1), F(0.5f), OPCODE_SUB, I(1), OPCODE_LESS, false},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        if (c.pair) op(c.arith);
        push(c.k);
        if (!c.pair) op(c.arith);
        op(c.compare);
        op(OPCODE_JMP_IF_FALSE_i, 3);
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_RET);
        op(OPCODE_PUSH_i, 2);
        op(OPCODE_RET);
        expect_val(call(entry, {c.x, c.y}), I(c.jumps ? 2 : 1),
                   fmt("%s: %d/%g %s %d/%g %s %d/%g", c.pair ? "pair" : "bound", c.x.v.i,
                       c.x.v.f, vel_vm_opcode_names[c.compare], c.y.v.i, c.y.v.f,
                       vel_vm_opcode_names[c.arith], c.k.v.i, c.k.v.f));
    }
}

// A loop over locals as the compiler writes it: the test `i < n - 1`, the
// sum kept in a local, and the increment with the jump back to the test.
TEST_F(interp, CountingLoopOverLocals)
{
    const struct {
        val start, n, want;
    } cases[] = {
        {I(0), I(10), I(36)},
        {F(0.5f), I(4), F(4.5f)},
        {I(5), I(3), I(0)},
        // n - 1 wraps to INT_MAX: one round, then i reaches INT_MAX.
        {I(INT_MAX - 1), I(INT_MIN), I(INT_MAX - 1)},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        op(OPCODE_INC_SP_i, -2);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
        op(OPCODE_PUSH_i, 0);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -4);
        const size_t test = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_SUB);
        op(OPCODE_LESS);
        const size_t exit_jump = here();
        op(OPCODE_JMP_IF_FALSE_i, 0); // patched below
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(OPCODE_ADD);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -4);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_ADD);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
        op(OPCODE_JMP_i, (int32_t)test - (int32_t)here());
        vm->code[exit_jump] = vel_op_make(OPCODE_JMP_IF_FALSE_i, (int32_t)(here() - exit_jump));
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_RET);
        expect_val(call(entry, {c.start, c.n}), c.want,
                   fmt("from %d/%g below %d - 1", c.start.v.i, c.start.v.f, c.n.v.i));
    }
}

TEST_F(interp, FusedIncrementOfALocal)
{
    const val odd = ODD(5);
    const struct {
        uint32_t opcode;
        val local;
        int32_t k;
        val want;
    } cases[] = {
        {OPCODE_ADD, I(41), 1, I(42)},
        {OPCODE_ADD, I(INT_MAX), 1, I(INT_MIN)},
        {OPCODE_SUB, I(INT_MIN), 1, I(INT_MAX)},
        {OPCODE_SUB, I(3), -33554431, I(33554434)},
        {OPCODE_ADD, F(1.5f), 2, F(3.5f)},
        {OPCODE_SUB, F(0.5f), 1, F(-0.5f)},
        {OPCODE_ADD, odd, 1, odd},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_PUSH_i, c.k);
        op(c.opcode);
        op(OPCODE_SAVE_TO_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_RET);
        expect_val(call(entry, {c.local}), c.want,
                   fmt("%s %d/%g by %d", vel_vm_opcode_names[c.opcode], c.local.v.i, c.local.v.f,
                       c.k));
    }
}

// An assignment of two or three SUB, ADD and MUL in a row, each with a
// local on its right, from a local or a constant.
TEST_F(interp, FusedChainsSavedToALocal)
{
    const val odd = ODD(5);
    const struct {
        bool constant; // the first operand is a constant, else local 1
        val first;
        std::vector<uint32_t> ops; // each with the next argument on its right
        std::vector<val> right;
        val want;
    } cases[] = {
        {false, I(7), {OPCODE_SUB, OPCODE_ADD}, {I(2), I(10)}, I(15)},
        {true, F(2.0f), {OPCODE_MUL, OPCODE_MUL, OPCODE_ADD}, {F(1.5f), F(-0.5f), F(0.25f)},
         F(-1.25f)},
        {false, I(65537), {OPCODE_MUL, OPCODE_SUB}, {I(65537), I(1)}, I(131072)},
        {false, I(INT_MAX), {OPCODE_ADD, OPCODE_MUL}, {I(1), I(2)}, I(0)},
        {false, I(3), {OPCODE_ADD, OPCODE_SUB}, {F(0.5f), I(1)}, F(2.5f)},
        {false, odd, {OPCODE_ADD, OPCODE_ADD}, {I(1), I(2)}, odd},
        {true, I(-4), {OPCODE_SUB, OPCODE_SUB}, {I(1), I(2)}, I(-7)},
        // Four operators: no chain of at most three ends in the save.
        {false, I(1), {OPCODE_ADD, OPCODE_ADD, OPCODE_MUL, OPCODE_ADD}, {I(2), I(3), I(4), I(5)},
         I(29)},
    };
    for (const auto &c : cases) {
        std::string what = fmt("%d/%g", c.first.v.i, c.first.v.f);
        for (size_t n = 0; n < c.ops.size(); n++)
            what += fmt(" %s %d/%g", vel_vm_opcode_names[c.ops[n]], c.right[n].v.i,
                        c.right[n].v.f);
        std::vector<val> args;
        if (!c.constant) args.push_back(c.first);
        for (const val &r : c.right) args.push_back(r);
        const size_t entry = here();
        op(OPCODE_INC_SP_i, -2);
        op(OPCODE_PUSH_i, 1000);
        if (c.constant)
            push(c.first);
        else
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        for (size_t n = 0; n < c.ops.size(); n++) {
            op(OPCODE_LOAD_FROM_STACKFRAME_i, (int32_t)(n + (c.constant ? 1 : 2)));
            op(c.ops[n]);
        }
        op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
        return_saved_after_marker();
        expect_val(call(entry, args), c.want, what);
    }
}

// Float forms. Frame slots -5 to -8 are first given a float constant, so
// that the interpreter guesses they hold floats, and then the arguments;
// an argument that is no float sends the form the general way.
// Reserves slots -3 to -8, gives -5 .. -(4 + n) a float and then
// argument 1 .. n, and pushes the marker 1000 (see return_saved_after_marker).
void float_locals(vel_vm *vm, int32_t n)
{
    vel_vm_put_opcode(vel_op_make(OPCODE_INC_SP_i, -6), vm);
    for (int32_t i = 1; i <= n; i++) {
        vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_F, 0), vm);
        vel_vm_put_opcode_float(0.0f, vm);
        vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, -4 - i), vm);
    }
    for (int32_t i = 1; i <= n; i++) {
        vel_vm_put_opcode(vel_op_make(OPCODE_LOAD_FROM_STACKFRAME_i, i), vm);
        vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, -4 - i), vm);
    }
    vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_i, 1000), vm);
}

// Two float locals subtracted, added or multiplied and saved to a local.
TEST_F(interp, FloatOperationOfTwoLocalsSavedToALocal)
{
    std::vector<binary_case> cases;
    for (const binary_case &c : BINARY_CASES)
        if (c.opcode == OPCODE_SUB || c.opcode == OPCODE_ADD || c.opcode == OPCODE_MUL)
            cases.push_back(c);
    const binary_case floats[] = {
        {OPCODE_MUL, F(1.5f), F(-2.0f), F(-3.0f)},
        {OPCODE_SUB, F(0.5f), F(0.75f), F(-0.25f)},
        {OPCODE_ADD, F(-0.0f), F(-0.0f), F(-0.0f)},
        {OPCODE_ADD, F(3e38f), F(3e38f), F(INFINITY)},
        {OPCODE_SUB, F(nan_value), F(1.0f), F(nan_value)},
        {OPCODE_MUL, ODD(5), F(2.0f), ODD(5)},
        {OPCODE_ADD, F(2.0f), ODD(5), F(2.0f)},
    };
    cases.insert(cases.end(), std::begin(floats), std::end(floats));
    for (const binary_case &c : cases) {
        const size_t entry = here();
        float_locals(vm, 2);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -6);
        op(c.opcode);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
        return_saved_after_marker();
        expect_val(call(entry, {c.a, c.b}), c.want,
                   fmt("%s %d/%g %d/%g", vel_vm_opcode_names[c.opcode], c.a.v.i, c.a.v.f, c.b.v.i,
                       c.b.v.f));
    }
}

// The difference, sum or product of two float locals compared with a float
// constant: with the jump on a failed comparison, and in the form that
// skips a JMP_i (`if ... { break }`), where the JMP_i is taken when the
// comparison holds and the code after it runs otherwise.
TEST_F(interp, FloatPairComparedWithAConstant)
{
    const struct {
        val x, y;
        uint32_t arith;
        float k;
        uint32_t compare;
        bool holds;
    } cases[] = {
        {F(1.5f), F(2.0f), OPCODE_ADD, 3.5f, OPCODE_EQ, true},
        {F(1.5f), F(2.0f), OPCODE_SUB, -0.5f, OPCODE_NEQ, false},
        {F(1.5f), F(2.0f), OPCODE_MUL, 3.0f, OPCODE_LESS, false},
        {F(1.5f), F(2.0f), OPCODE_MUL, 3.0f, OPCODE_LEQ, true},
        {F(0.25f), F(0.5f), OPCODE_ADD, 0.5f, OPCODE_GREATER, true},
        {F(0.25f), F(0.5f), OPCODE_SUB, -0.25f, OPCODE_GEQ, true},
        {F(2.0f), F(2.0f), OPCODE_MUL, 4.0f, OPCODE_GREATER, false},
        {F(-0.0f), F(0.0f), OPCODE_ADD, 0.0f, OPCODE_EQ, true},
        {F(nan_value), F(1.0f), OPCODE_ADD, 0.0f, OPCODE_NEQ, true},
        {F(nan_value), F(1.0f), OPCODE_ADD, 0.0f, OPCODE_LESS, false},
        // Locals that hold no float: the general rules.
        {I(3), F(0.5f), OPCODE_SUB, 2.5f, OPCODE_EQ, true},
        {F(2.0f), I(3), OPCODE_MUL, 6.5f, OPCODE_GEQ, false},
        {I(65537), I(65537), OPCODE_MUL, 131073.0f, OPCODE_EQ, true},
        // A type byte other than 0 or 1 computes nothing, and no jump on
        // it is taken: the JMP_i runs.
        {ODD(5), F(1.0f), OPCODE_ADD, 0.0f, OPCODE_LESS, true},
    };
    for (const auto &c : cases) {
        const std::string what =
            fmt("%d/%g %s %d/%g %s %g", c.x.v.i, c.x.v.f, vel_vm_opcode_names[c.arith], c.y.v.i,
                c.y.v.f, vel_vm_opcode_names[c.compare], c.k);
        for (int skips = 0; skips < 2; skips++) {
            const size_t entry = here();
            float_locals(vm, 2);
            op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
            op(OPCODE_LOAD_FROM_STACKFRAME_i, -6);
            op(c.arith);
            push(F(c.k));
            op(c.compare);
            if (skips) {
                op(OPCODE_JMP_IF_FALSE_i, 2);
                op(OPCODE_JMP_i, 2);
                op(OPCODE_RET_i, 2);
                op(OPCODE_RET_i, 1);
            } else {
                op(OPCODE_JMP_IF_FALSE_i, 2);
                op(OPCODE_RET_i, 1);
                op(OPCODE_RET_i, 2);
            }
            expect_val(call(entry, {c.x, c.y}), I(c.holds ? 1 : 2),
                       (skips ? "over a jump: " : "jump if false: ") + what);
        }
    }
}

// Every comparison of the difference, sum and product of two float locals
// with a constant just below, at and just above the exact result, in both
// forms: a form that ran its operator or its comparison as another gives
// another outcome for one of the three.
TEST_F(interp, EveryFloatPairComparison)
{
    const uint32_t arith[] = {OPCODE_SUB, OPCODE_ADD, OPCODE_MUL};
    for (uint32_t compare = OPCODE_EQ; compare <= OPCODE_GEQ; compare++) {
        for (uint32_t a : arith) {
            const float x = 1.5f, y = 2.0f;
            const float v = a == OPCODE_SUB ? x - y : a == OPCODE_ADD ? x + y : x * y;
            for (const float k : {v - 0.25f, v, v + 0.25f}) {
                const bool holds = compare == OPCODE_EQ     ? v == k
                                   : compare == OPCODE_NEQ  ? v != k
                                   : compare == OPCODE_LESS ? v < k
                                   : compare == OPCODE_LEQ  ? v <= k
                                   : compare == OPCODE_GREATER ? v > k
                                                               : v >= k;
                for (int skips = 0; skips < 2; skips++) {
                    const size_t entry = here();
                    float_locals(vm, 2);
                    op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
                    op(OPCODE_LOAD_FROM_STACKFRAME_i, -6);
                    op(a);
                    push(F(k));
                    op(compare);
                    op(OPCODE_JMP_IF_FALSE_i, 2);
                    if (skips) {
                        op(OPCODE_JMP_i, 2);
                        op(OPCODE_RET_i, 2);
                    }
                    op(OPCODE_RET_i, 1);
                    op(OPCODE_RET_i, 2);
                    expect_val(call(entry, {F(x), F(y)}), I(holds ? 1 : 2),
                               fmt("%s: 1.5 %s 2 %s %g", skips ? "over a jump" : "jump if false",
                                   vel_vm_opcode_names[a], vel_vm_opcode_names[compare], k));
                }
            }
        }
    }
}

// Chains of two or three SUB, ADD and MUL of float locals, from a float
// local or a float constant, saved to a local.
TEST_F(interp, FloatChainsSavedToALocal)
{
    const val odd = ODD(5);
    const struct {
        bool constant; // the first operand is a constant, else the first argument
        val first;
        std::vector<uint32_t> ops;
        std::vector<val> right;
        val want;
    } cases[] = {
        {true, F(2.0f), {OPCODE_MUL, OPCODE_MUL, OPCODE_ADD}, {F(1.5f), F(-0.5f), F(0.25f)},
         F(-1.25f)},
        {true, F(0.5f), {OPCODE_SUB, OPCODE_ADD}, {F(0.25f), F(1.0f)}, F(1.25f)},
        {true, F(3.0f), {OPCODE_ADD, OPCODE_SUB, OPCODE_MUL}, {F(1.0f), F(2.0f), F(4.0f)},
         F(8.0f)},
        {false, F(7.0f), {OPCODE_SUB, OPCODE_ADD}, {F(2.0f), F(10.0f)}, F(15.0f)},
        {false, F(1.5f), {OPCODE_MUL, OPCODE_SUB, OPCODE_ADD}, {F(2.0f), F(0.5f), F(-1.0f)},
         F(1.5f)},
        {false, F(1.0f), {OPCODE_ADD, OPCODE_MUL, OPCODE_SUB}, {F(2.0f), F(3.0f), F(4.0f)},
         F(5.0f)},
        {false, F(3e38f), {OPCODE_ADD, OPCODE_SUB}, {F(3e38f), F(1.0f)}, F(INFINITY)},
        // Locals that hold no float: the general rules.
        {false, F(3.0f), {OPCODE_ADD, OPCODE_SUB}, {I(1), F(0.5f)}, F(3.5f)},
        {false, I(3), {OPCODE_ADD, OPCODE_MUL}, {F(0.5f), F(2.0f)}, F(7.0f)},
        {false, F(1.0f), {OPCODE_ADD, OPCODE_ADD, OPCODE_ADD}, {F(1.0f), F(1.0f), I(1)},
         F(4.0f)},
        {true, F(2.0f), {OPCODE_MUL, OPCODE_ADD}, {odd, F(1.0f)}, F(3.0f)},
        {true, F(2.0f), {OPCODE_MUL, OPCODE_ADD, OPCODE_SUB}, {F(1.0f), I(1), F(0.5f)},
         F(2.5f)},
        {true, F(2.0f), {OPCODE_MUL, OPCODE_ADD, OPCODE_SUB}, {F(1.0f), F(1.0f), I(1)},
         F(2.0f)},
        {true, I(2), {OPCODE_SUB, OPCODE_SUB}, {I(1), I(2)}, I(-1)},
    };
    for (const auto &c : cases) {
        std::string what = fmt("%d/%g", c.first.v.i, c.first.v.f);
        for (size_t n = 0; n < c.ops.size(); n++)
            what += fmt(" %s %d/%g", vel_vm_opcode_names[c.ops[n]], c.right[n].v.i,
                        c.right[n].v.f);
        std::vector<val> args;
        if (!c.constant) args.push_back(c.first);
        for (const val &r : c.right) args.push_back(r);
        const size_t entry = here();
        float_locals(vm, (int32_t)args.size());
        if (c.constant)
            push(c.first);
        else
            op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
        for (size_t n = 0; n < c.ops.size(); n++) {
            op(OPCODE_LOAD_FROM_STACKFRAME_i, -5 - (int32_t)n - (c.constant ? 0 : 1));
            op(c.ops[n]);
        }
        op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
        return_saved_after_marker();
        expect_val(call(entry, args), c.want, what);
    }
}

// Every sequence of two or three operators in a float chain, from a local
// and from a constant. The operands are chosen so that at each step SUB,
// ADD and MUL give different values, all exact: a chain that ran one of
// its operators as another gives another result.
TEST_F(interp, EveryFloatChain)
{
    const uint32_t arith[] = {OPCODE_SUB, OPCODE_ADD, OPCODE_MUL};
    const float right[] = {2.0f, 0.25f, 4.0f};
    for (int constant = 0; constant < 2; constant++) {
        for (int n = 2; n <= 3; n++) {
            for (int pattern = 0; pattern < (n == 2 ? 9 : 27); pattern++) {
                const int ops[3] = {n == 2 ? pattern / 3 : pattern / 9,
                                    n == 2 ? pattern % 3 : pattern / 3 % 3, pattern % 3};
                // The chain evaluated from left to right.
                float want = 3.0f;
                std::string what = constant ? "constant 3" : "local 3";
                for (int i = 0; i < n; i++) {
                    const uint32_t o = arith[ops[i]];
                    want = o == OPCODE_SUB ? want - right[i] : o == OPCODE_ADD ? want + right[i]
                                                                               : want * right[i];
                    what += fmt(" %s %g", vel_vm_opcode_names[o], right[i]);
                }
                std::vector<val> args;
                if (!constant) args.push_back(F(3.0f));
                for (int i = 0; i < n; i++) args.push_back(F(right[i]));
                const size_t entry = here();
                float_locals(vm, (int32_t)args.size());
                if (constant)
                    push(F(3.0f));
                else
                    op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
                for (int i = 0; i < n; i++) {
                    op(OPCODE_LOAD_FROM_STACKFRAME_i, -5 - i - (constant ? 0 : 1));
                    op(arith[ops[i]]);
                }
                op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
                return_saved_after_marker();
                expect_val(call(entry, args), F(want), what);
            }
        }
    }
}

// A float loop as the compiler writes it: `while $k < 64 { $z2 = $z * $z;
// if $z2 + $c > 4.0 { break }; $z = $z2 - $z + $c; $k + 1 }`, the count of
// rounds returned.
TEST_F(interp, FloatLoopWithABreak)
{
    const struct {
        val z, c;
        int32_t rounds;
    } cases[] = {
        {F(0.0f), F(1.0f), 64},
        {F(0.5f), F(1.25f), 4},
        {F(0.0f), F(1.5f), 2},
        {F(1.5f), F(2.0f), 0},
        {I(1), I(1), 64}, // integers: every step the general way
        {F(0.5f), I(3), 1},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        float_locals(vm, 2); // z in -5, c in -6; the marker is dropped
        op(OPCODE_INC_SP_i, 1);
        op(OPCODE_PUSH_i, 0);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -4);
        const size_t test = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_PUSH_i, 64);
        op(OPCODE_LESS);
        const size_t exit_jump = here();
        op(OPCODE_JMP_IF_FALSE_i, 0); // patched below
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
        op(OPCODE_MUL);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -7);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -7);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -6);
        op(OPCODE_ADD);
        push(F(4.0f));
        op(OPCODE_GREATER);
        op(OPCODE_JMP_IF_FALSE_i, 2);
        const size_t break_jump = here();
        op(OPCODE_JMP_i, 0); // patched below
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -7);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -5);
        op(OPCODE_SUB);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -6);
        op(OPCODE_ADD);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -5);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_ADD);
        op(OPCODE_SAVE_TO_STACKFRAME_i, -4);
        op(OPCODE_JMP_i, (int32_t)test - (int32_t)here());
        const size_t end = here();
        vm->code[exit_jump] = vel_op_make(OPCODE_JMP_IF_FALSE_i, (int32_t)(end - exit_jump));
        vm->code[break_jump] = vel_op_make(OPCODE_JMP_i, (int32_t)(end - break_jump));
        op(OPCODE_LOAD_FROM_STACKFRAME_i, -4);
        op(OPCODE_RET);
        expect_val(call(entry, {c.z, c.c}), I(c.rounds),
                   fmt("z %d/%g, c %d/%g", c.z.v.i, c.z.v.f, c.c.v.i, c.c.v.f));
    }
}

// A jump may land on any word, also inside a sequence that runs as one
// step: from there the remaining words run on their own.
TEST_F(interp, JumpIntoAFusedSequence)
{
    const size_t entry = here();
    op(OPCODE_PUSH_i, 10);
    const size_t jump = here();
    op(OPCODE_JMP_i, 0);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    const size_t middle = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_ADD);
    op(OPCODE_RET);
    vm->code_pos = jump;
    op(OPCODE_JMP_i, (int32_t)(middle - jump));
    vm->code_pos = vm->code_size;
    expect_val(call(entry, {I(1000), I(7)}), I(17), "10 + the second argument");
}

// Two locals pushed one after the other for something that is no operator
// (here a store and a return) arrive in their order.
TEST_F(interp, TwoLocalsPushedInTurn)
{
    const size_t entry = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_SAVE_TO_VAR_v, VAR0);
    op(OPCODE_RET);
    expect_val(call(entry, {I(5), F(2.5f)}), I(5), "the first local stays below");
    expect_val(val{vm->var_types[VAR0], vm->var_values[VAR0]}, F(2.5f), "the second on top");
}

// Code rewritten after it has run, as the compiler rewrites its jumps, runs
// as rewritten.
TEST_F(interp, RewrittenCodeRunsAsRewritten)
{
    const size_t entry = here();
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_RET);
    expect_val(call(entry), I(1), "first run");
    const size_t end = vm->code_pos;
    vm->code_pos = entry;
    op(OPCODE_PUSH_i, 2);
    vm->code_pos = end;
    expect_val(call(entry), I(2), "after the rewrite");
}

TEST_F(interp, Negate)
{
    const val cases[][2] = {
        {I(5), I(-5)},
        {I(INT_MIN), I(INT_MIN)},
        {F(2.5f), F(-2.5f)},
        {F(0.0f), F(-0.0f)},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        push(c[0]);
        op(OPCODE_NEG);
        op(OPCODE_RET);
        expect_val(call(entry), c[1], fmt("NEG %d/%g", c[0].v.i, c[0].v.f));
    }
}

// A type byte that is neither integer nor float computes nothing but still
// pops the right operand.
TEST_F(interp, UnknownTypeByteComputesNothing)
{
    vm->var_values[VAR0].raw = 77;
    vm->var_types[VAR0] = 2;
    size_t entry = here();
    op(OPCODE_PUSH_v, VAR0);
    op(OPCODE_PUSH_i, 5);
    op(OPCODE_ADD);
    op(OPCODE_RET);
    val r = call(entry);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.v.i, 77);

    entry = here();
    op(OPCODE_PUSH_i, 5);
    op(OPCODE_PUSH_v, VAR0);
    op(OPCODE_LESS);
    op(OPCODE_RET);
    expect_val(call(entry), I(5), "5 < unknown");
}

// ---------------------------------------------------------------------------
// Jumps.

TEST_F(interp, JumpIfFalse)
{
    val odd;
    odd.type = 2;
    odd.v.raw = 0;
    struct {
        val cond;
        bool jumps;
    } cases[] = {
        {I(0), true},    {I(1), false},     {F(-0.0f), true},
        {F(0.0f), true}, {F(0.25f), false}, {odd, false},
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        if (c.cond.type == 2) {
            vm->var_values[VAR0] = c.cond.v;
            vm->var_types[VAR0] = c.cond.type;
            op(OPCODE_PUSH_v, VAR0);
        } else {
            push(c.cond);
        }
        const size_t j = here();
        op(OPCODE_JMP_IF_FALSE_i, 3); // to j + 3
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_RET);
        ASSERT_EQ(here(), j + 3);
        op(OPCODE_PUSH_i, 2);
        op(OPCODE_RET);
        expect_val(call(entry), I(c.jumps ? 2 : 1),
                   fmt("type %d value %d/%g", c.cond.type, c.cond.v.i, c.cond.v.f));
    }
}

// A counting loop over global variables: 1 + 2 + ... + 10 through a
// backward JMP_i and JMP_IF_FALSE_i.
TEST_F(interp, LoopWithGlobals)
{
    const uint32_t i = VAR0, sum = VAR0 + 1;
    const size_t entry = here();
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_SAVE_TO_VAR_v, i);
    op(OPCODE_PUSH_i, 0);
    op(OPCODE_SAVE_TO_VAR_v, sum);
    const size_t loop = here();
    op(OPCODE_PUSH_v, i);
    op(OPCODE_PUSH_i, 10);
    op(OPCODE_LEQ);
    const size_t exit_jump = here();
    op(OPCODE_JMP_IF_FALSE_i, 0); // patched below
    op(OPCODE_PUSH_v, sum);
    op(OPCODE_PUSH_v, i);
    op(OPCODE_ADD);
    op(OPCODE_SAVE_TO_VAR_v, sum);
    op(OPCODE_PUSH_v, i);
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_ADD);
    op(OPCODE_SAVE_TO_VAR_v, i);
    op(OPCODE_JMP_i, (int32_t)loop - (int32_t)here());
    vm->code[exit_jump] = vel_op_make(OPCODE_JMP_IF_FALSE_i, (int32_t)(here() - exit_jump));
    op(OPCODE_PUSH_v, sum);
    op(OPCODE_RET);
    expect_val(call(entry), I(55), "sum");
    EXPECT_EQ(vm->var_values[i].i, 11);
}

TEST_F(interp, GoToCodeAddress)
{
    // GO to a valid address jumps; the other words are skipped.
    size_t entry = here();
    op(OPCODE_PUSH_I);
    const size_t operand = here();
    word(0);
    op(OPCODE_GO);
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_RET);
    vm->code[operand] = (uint32_t)address(here());
    op(OPCODE_PUSH_i, 2);
    op(OPCODE_RET);
    expect_val(call(entry), I(2), "valid GO");

    // An integer without the tag, and a tagged address past the code, are
    // logged and execution goes on after GO.
    const uint32_t bad[] = {5, VEL_CODE_ADDR_TAG | 100000u};
    for (uint32_t b : bad) {
        entry = here();
        op(OPCODE_PUSH_I);
        word((int32_t)b);
        op(OPCODE_GO);
        const size_t after = here();
        op(OPCODE_PUSH_i, 3);
        op(OPCODE_RET);
        expect_val(call(entry), I(3), fmt("GO %u", b));
        EXPECT_TRUE(logged(
            fmt("Velmoran VM Error. %u: OPCODE_GO. Address %u is incorrect\n", (unsigned)after, b)))
            << log();
    }
}

// ---------------------------------------------------------------------------
// Calls, frames and returns.

TEST_F(interp, CallOfNonAddressLeavesZero)
{
    const uint32_t bad[] = {5, VEL_CODE_ADDR_TAG | 200000u};
    for (int from_global = 0; from_global < 2; from_global++) {
        for (uint32_t b : bad) {
            const size_t entry = here();
            op(OPCODE_PUSH_i, 99); // below the call: must stay the second value
            op(OPCODE_PUSH_i, 7);  // the one argument
            if (from_global) {
                vm->var_values[VAR0].raw = b;
                vm->var_types[VAR0] = VEL_TYPE_INT;
                op(OPCODE_PUSH_v, VAR0);
            } else {
                op(OPCODE_PUSH_I);
                word((int32_t)b);
            }
            op(OPCODE_CALL_i, 1);
            const size_t after = here();
            op(OPCODE_PUSH_i, 1000);
            op(OPCODE_MUL); // the call's result times 1000
            op(OPCODE_ADD);
            op(OPCODE_RET);
            expect_val(call(entry), I(99), fmt("CALL_i %u", b));
            EXPECT_TRUE(
                logged(fmt("Velmoran VM Error. %u: call function i(1). Address %u is incorrect\n",
                           (unsigned)after, b)))
                << log();
        }
    }
}

// f(a, b) keeps a - b in a local and returns it times 100; the main program
// calls f(10, 3) and stores the result in a global.
TEST_F(interp, CallWithArgumentsAndLocals)
{
    // The main program starts at word 1 and jumps over f.
    const size_t jump = here();
    op(OPCODE_JMP_i, 0);
    const size_t f = here();
    op(OPCODE_INC_SP_i, -1); // one local, at fp - 3
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_SUB);
    op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, -3);
    op(OPCODE_PUSH_i, 100);
    op(OPCODE_MUL);
    op(OPCODE_RET);
    vm->code[jump] = vel_op_make(OPCODE_JMP_i, (int32_t)(here() - jump));
    op(OPCODE_PUSH_i, 3);  // the second argument first
    op(OPCODE_PUSH_i, 10); // the first argument lies nearest the top
    op(OPCODE_PUSH_I);
    word(address(f));
    op(OPCODE_CALL_i, 2);
    op(OPCODE_SAVE_TO_VAR_v, VAR0);
    op(OPCODE_RET_i, 0);

    ASSERT_EQ(run_main(), 0);
    vel_vm_thread *t = slot(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->active, 0);
    EXPECT_EQ(t->sp, (size_t)VEL_STACK_SIZE - 1);
    EXPECT_EQ(t->fp, (size_t)VEL_STACK_SIZE - 1);
    val r;
    ASSERT_EQ(vel_vm_get_thread_retval(0, vm, &r.v, &r.type), 0);
    expect_val(r, I(0), "main's result");
    EXPECT_EQ(vm->var_values[VAR0].i, 700);
    EXPECT_EQ(vm->var_types[VAR0], VEL_TYPE_INT);
}

TEST_F(interp, RecursiveCallsAndWordReturn)
{
    // fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), through its global.
    const uint32_t fib = VAR0;
    const size_t entry = here();
    vm->var_values[fib].i = address(entry);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_PUSH_i, 2);
    op(OPCODE_LESS);
    op(OPCODE_JMP_IF_FALSE_i, 3);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_RET);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_SUB);
    op(OPCODE_PUSH_v, fib);
    op(OPCODE_CALL_i, 1);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_PUSH_i, 2);
    op(OPCODE_SUB);
    op(OPCODE_PUSH_v, fib);
    op(OPCODE_CALL_i, 1);
    op(OPCODE_ADD);
    op(OPCODE_RET);
    expect_val(call(entry, {I(15)}), I(610), "fib(15)");
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->sp, (size_t)VEL_STACK_SIZE - 1);

    // A local returned with its type byte in place of the arguments.
    const size_t ret_local = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_RET);
    expect_val(call(ret_local, {I(1), F(2.5f), I(3)}), F(2.5f), "the second argument");
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->sp, (size_t)VEL_STACK_SIZE - 1);

    const size_t ret_word = here();
    op(OPCODE_RET_I);
    word(123456789);
    expect_val(call(ret_word, {I(1), I(2), I(3)}), I(123456789), "RET_I");
    // The three arguments, the frame and the result: one value is left.
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->sp, (size_t)VEL_STACK_SIZE - 1);
}

TEST_F(interp, CallRunFrameLayout)
{
    // A function that halts at once shows the frame vel_vm_run built.
    const size_t halt_now = here();
    op(OPCODE_HALT);
    call(halt_now, {I(11), F(2.5f)});
    vel_vm_thread *t = slot(VEL_SLOT_AUDIO);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->fp, 8189u);
    EXPECT_EQ(t->sp, 8187u);
    EXPECT_EQ(t->stack[8190].i, 11);
    EXPECT_EQ(t->stack_types[8190], VEL_TYPE_INT);
    EXPECT_EQ(t->stack[8191].f, 2.5f);
    EXPECT_EQ(t->stack_types[8191], VEL_TYPE_FLOAT);
    EXPECT_EQ(t->stack[8189].i, 2);
    EXPECT_EQ(t->stack_types[8189], VEL_TYPE_INT);
    EXPECT_EQ(t->stack[8188].i, 8191);
    EXPECT_EQ(t->stack[8187].i, (int32_t)vm->halt_addr);
    EXPECT_EQ(t->pc, halt_now + 1);

    // Parameter i is frame slot 1 + i.
    const size_t second = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_RET);
    expect_val(call(second, {I(11), F(2.5f)}), F(2.5f), "parameter 1");

    const size_t ret42 = here();
    op(OPCODE_RET_i, 42);
    expect_val(call(ret42, {I(11), F(2.5f)}), I(42), "result");
    EXPECT_EQ(t->sp, 8191u);
    EXPECT_EQ(t->active, 0);
}

TEST_F(interp, HaltKeepsPcAfterItsWord)
{
    // Word 1 is the main program: NOP, an unused opcode number, HALT.
    op(OPCODE_NOP);
    vel_vm_put_opcode(50, vm); // bits 45..63 act as NOP
    op(OPCODE_HALT);
    ASSERT_EQ(run_main(), 0);
    EXPECT_EQ(slot(0)->active, 0);
    EXPECT_EQ(slot(0)->pc, 4u);
}

// ---------------------------------------------------------------------------
// Memory access.

struct mem_case {
    int32_t type;
    val stored;
    val loaded;
};

TEST_F(interp, StoreAndLoadEveryElementType)
{
    const mem_case cases[] = {
        {VEL_INT8, I(200), I(-56)},          {VEL_INT8, F(-3.7f), I(-3)},
        {VEL_INT16, I(70000), I(4464)},      {VEL_INT32, F(2.7f), I(2)},
        {VEL_INT32, I(-123456), I(-123456)}, {VEL_FLOAT32, I(3), F(3.0f)},
        {VEL_FLOAT32, F(0.5f), F(0.5f)},     {VEL_INT64, I(-5), I(-5)},
        {VEL_INT64, F(1e10f), I(INT_MAX)},   {VEL_FLOAT64, F(0.25f), F(0.25f)},
        {VEL_FLOAT64, I(7), F(7.0f)},
    };
    for (const mem_case &c : cases) {
        const int32_t k = vel_vm_new_container(-1, 4, 3, c.type, nullptr, vm);
        ASSERT_GE(k, 0);
        vel_vm_clean_container(k, 0, 0, 0, -1, vm);
        const size_t entry = here();
        op(OPCODE_PUSH_i, k);
        push(F(5.9f)); // a float index truncates to 5
        push(c.stored);
        op(OPCODE_SAVE_TO_MEM);
        op(OPCODE_PUSH_i, k);
        op(OPCODE_PUSH_i, 5);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_RET);
        expect_val(call(entry), c.loaded, fmt("type %d", c.type));
        vel_vm_remove_container(k, vm);
    }
}

// Element loads whose index is a local, with the container from a global,
// a local or the stack, run as one step; they give what the words give,
// inside the container and outside it.
TEST_F(interp, FusedElementLoads)
{
    const int32_t k = vel_vm_new_container(-1, 4, 3, VEL_INT32, nullptr, vm);
    ASSERT_GE(k, 0);
    int32_t *data = static_cast<int32_t *>(vel_vm_get_container_data(k, vm));
    for (int i = 0; i < 12; i++)
        data[i] = i * 10;
    const struct {
        int32_t container;
        val index;
        int32_t want;
    } cases[] = {
        {k, I(11), 110}, {k, F(5.75f), 50}, {k, I(-1), 0}, {k, I(12), 0}, {16384, I(0), 0},
    };
    for (const auto &c : cases) {
        const std::string what = fmt("%d[%d/%g]", c.container, c.index.v.i, c.index.v.f);
        vm->var_values[VAR0].raw = c.container;
        vm->var_types[VAR0] = VEL_TYPE_INT;
        // Container from a global, from a local, and from the stack.
        size_t entry = here();
        op(OPCODE_PUSH_v, VAR0);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_RET);
        expect_val(call(entry, {c.index}), I(c.want), "global container " + what);
        entry = here();
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_RET);
        expect_val(call(entry, {c.index, I(c.container)}), I(c.want), "local container " + what);
        entry = here();
        op(OPCODE_PUSH_v, VAR0);
        op(OPCODE_NOP);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_RET);
        expect_val(call(entry, {c.index}), I(c.want), "container on the stack " + what);
        // A local and the element added, subtracted or multiplied and saved
        // to a local: 5 + e, 5 - e, 5 * e; and 0.5 + e with a float local.
        const struct {
            uint32_t opcode;
            val left, want;
        } updates[] = {{OPCODE_ADD, I(5), I(5 + c.want)},
                       {OPCODE_SUB, I(5), I(5 - c.want)},
                       {OPCODE_MUL, I(5), I(5 * c.want)},
                       {OPCODE_ADD, F(0.5f), F(0.5f + (float)c.want)}};
        for (const auto &u : updates) {
            entry = here();
            op(OPCODE_INC_SP_i, -2);
            op(OPCODE_PUSH_i, 1000);
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
            op(OPCODE_PUSH_v, VAR0);
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
            op(OPCODE_LOAD_FROM_MEM);
            op(u.opcode);
            op(OPCODE_SAVE_TO_STACKFRAME_i, -3);
            return_saved_after_marker();
            expect_val(call(entry, {c.index, u.left}), u.want,
                       fmt("%d/%g %s ", u.left.v.i, u.left.v.f, vel_vm_opcode_names[u.opcode]) +
                           what);
        }
    }
    // Two dimensions with y from a local: element x + y * 4.
    const struct {
        val x, y;
        int32_t want;
    } cases_2d[] = {{I(1), I(2), 90}, {I(4), I(0), 40}, {F(3.5f), F(1.0f), 70}, {I(0), I(3), 0}};
    for (const auto &c : cases_2d) {
        const size_t entry = here();
        op(OPCODE_PUSH_I);
        word(k);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(OPCODE_LOAD_FROM_MEM_2D);
        op(OPCODE_RET);
        expect_val(call(entry, {c.x, c.y}), I(c.want),
                   fmt("[%d/%g, %d/%g]", c.x.v.i, c.x.v.f, c.y.v.i, c.y.v.f));
    }
}

// 2-D element loads whose container and indexes are locals, each index
// alone or plus or minus a constant, alone and with the ADD after them.
// An element of a global container at a local index compared with a local
// and branched on, as `while c[$i] < $p` is compiled.
TEST_F(interp, ElementComparedWithALocal)
{
    const int32_t k = vel_vm_new_container(-1, 4, 1, VEL_INT32, nullptr, vm);
    const int32_t kf = vel_vm_new_container(-1, 2, 1, VEL_FLOAT32, nullptr, vm);
    ASSERT_GE(k, 0);
    ASSERT_GE(kf, 0);
    int32_t *data = static_cast<int32_t *>(vel_vm_get_container_data(k, vm));
    for (int i = 0; i < 4; i++) data[i] = i * 10 - 10; // -10, 0, 10, 20
    float *fdata = static_cast<float *>(vel_vm_get_container_data(kf, vm));
    fdata[0] = 0.5f;
    fdata[1] = -2.5f;
    const struct {
        int32_t container;
        val index, p;
        uint32_t compare;
        bool holds;
    } cases[] = {
        {k, I(0), I(-5), OPCODE_LESS, true},
        {k, I(2), I(10), OPCODE_LESS, false},
        {k, I(2), I(10), OPCODE_LEQ, true},
        {k, I(3), I(20), OPCODE_GREATER, false},
        {k, I(3), I(19), OPCODE_GREATER, true},
        {k, I(1), I(0), OPCODE_GEQ, true},
        {k, I(1), I(1), OPCODE_EQ, false},
        {k, I(2), I(20), OPCODE_NEQ, true},
        {k, F(2.75f), F(10.0f), OPCODE_EQ, true},
        {kf, I(1), I(-2), OPCODE_LESS, true},
        {kf, I(0), F(0.5f), OPCODE_LEQ, true},
        // Outside the container, or no container: the element is integer 0.
        {k, I(4), I(0), OPCODE_EQ, true},
        {k, I(-1), I(1), OPCODE_LESS, true},
        {16384, I(0), I(0), OPCODE_NEQ, false},
        // A local with another type byte computes nothing: the element
        // stays and decides the jump.
        {k, I(0), ODD(5), OPCODE_GREATER, true},
        {k, I(1), ODD(5), OPCODE_LESS, false},
    };
    for (const auto &c : cases) {
        vm->var_values[VAR0].raw = c.container;
        vm->var_types[VAR0] = VEL_TYPE_INT;
        const size_t entry = here();
        op(OPCODE_PUSH_v, VAR0);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(c.compare);
        op(OPCODE_JMP_IF_FALSE_i, 2);
        op(OPCODE_RET_i, 1);
        op(OPCODE_RET_i, 2);
        expect_val(call(entry, {c.index, c.p}), I(c.holds ? 1 : 2),
                   fmt("%d[%d/%g] %s %d/%g", c.container, c.index.v.i, c.index.v.f,
                       vel_vm_opcode_names[c.compare], c.p.v.i, c.p.v.f));
    }
}

TEST_F(interp, FusedTwoDimensionalElementLoads)
{
    const int32_t k = vel_vm_new_container(-1, 4, 3, VEL_INT32, nullptr, vm);
    const int32_t kf = vel_vm_new_container(-1, 2, 2, VEL_FLOAT32, nullptr, vm);
    const int32_t k8 = vel_vm_new_container(-1, 2, 2, VEL_INT8, nullptr, vm);
    ASSERT_GE(k, 0);
    ASSERT_GE(kf, 0);
    ASSERT_GE(k8, 0);
    int32_t *data = static_cast<int32_t *>(vel_vm_get_container_data(k, vm));
    for (int i = 0; i < 12; i++)
        data[i] = i * 10;
    static_cast<float *>(vel_vm_get_container_data(kf, vm))[3] = 0.25f;
    static_cast<int8_t *>(vel_vm_get_container_data(k8, vm))[1] = -5;
    const val odd = ODD(2);
    const struct {
        int32_t container;
        val x;
        int32_t kx;
        val y;
        int32_t ky;
        val want;
    } cases[] = {
        {k, I(1), 0, I(2), 0, I(90)},
        {k, I(2), -1, I(0), 2, I(90)},
        {k, I(3), 1, I(0), 0, I(40)},   // x = xsize: the first of row 1
        {k, I(0), -1, I(1), 0, I(30)},
        {k, I(0), 0, I(2), 1, I(0)},    // past the last element
        {k, I(0), -1, I(0), 0, I(0)},   // index -1
        {k, I(0), 0, I(-1), 2, I(40)},
        {k, F(1.5f), 1, F(2.0f), 0, I(100)},
        {k, F(-0.5f), 0, I(1), 0, I(40)},
        {k, odd, 0, odd, -1, I(100)},   // an odd type byte: no sum, the integer
        {k, I(-39999), 40000, I(0), 0, I(10)}, // a constant past 16 bits
        {k + 3, I(0), 0, I(0), 0, I(0)},       // no such container
        {16384, I(0), 0, I(0), 0, I(0)},
        {-1, I(0), 0, I(0), 0, I(0)},
        {kf, I(1), 0, I(1), 0, F(0.25f)},
        {k8, I(0), 1, I(0), 0, I(-5)},
    };
    for (const auto &c : cases) {
        const std::string what = fmt("%d[%d/%g %+d, %d/%g %+d]", c.container, c.x.v.i, c.x.v.f,
                                     c.kx, c.y.v.i, c.y.v.f, c.ky);
        // The element alone, added to the integer 1000 and to the float 0.5.
        for (int add = 0; add < 3; add++) {
            const size_t entry = here();
            if (add == 1) op(OPCODE_PUSH_i, 1000);
            if (add == 2) push(F(0.5f));
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
            if (c.kx) {
                op(OPCODE_PUSH_i, c.kx < 0 ? -c.kx : c.kx);
                op(c.kx < 0 ? OPCODE_SUB : OPCODE_ADD);
            }
            op(OPCODE_LOAD_FROM_STACKFRAME_i, 3);
            if (c.ky) {
                op(OPCODE_PUSH_i, c.ky < 0 ? -c.ky : c.ky);
                op(c.ky < 0 ? OPCODE_SUB : OPCODE_ADD);
            }
            op(OPCODE_LOAD_FROM_MEM_2D);
            if (add) op(OPCODE_ADD);
            op(OPCODE_RET);
            val want = c.want;
            const bool is_int = want.type == VEL_TYPE_INT;
            if (add == 1) want = is_int ? I(want.v.i + 1000) : F(want.v.f + 1000.0f);
            if (add == 2) want = F((is_int ? (float)want.v.i : want.v.f) + 0.5f);
            expect_val(call(entry, {I(c.container), c.x, c.y}), want,
                       (add == 1 ? "1000 + " : add == 2 ? "0.5 + " : "") + what);
        }
    }
    // The container and both indexes pushed for a store, then the value.
    const size_t entry = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 3);
    op(OPCODE_PUSH_i, -7);
    op(OPCODE_SAVE_TO_MEM_2D);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 3);
    op(OPCODE_LOAD_FROM_MEM_2D);
    op(OPCODE_RET);
    expect_val(call(entry, {I(k), I(3), I(1)}), I(-7), "stored at (3, 1) and read back");
    EXPECT_EQ(data[7], -7);
    EXPECT_EQ(data[6], 60);
}

TEST_F(interp, ElementAccessOutsideContainers)
{
    const int32_t k = vel_vm_new_container(-1, 4, 3, VEL_INT32, nullptr, vm);
    ASSERT_GE(k, 0);
    int32_t *data = static_cast<int32_t *>(vel_vm_get_container_data(k, vm));
    for (int i = 0; i < 12; i++)
        data[i] = i * 10;

    struct {
        int32_t container, index;
        int32_t want;
    } loads[] = {
        {k, 11, 110}, {k, -1, 0}, {k, 12, 0}, {16384, 0, 0}, {-1, 0, 0}, {k + 1, 0, 0},
    };
    for (const auto &c : loads) {
        const size_t entry = here();
        op(OPCODE_PUSH_I);
        word(c.container);
        op(OPCODE_PUSH_I);
        word(c.index);
        op(OPCODE_LOAD_FROM_MEM);
        op(OPCODE_RET);
        expect_val(call(entry), I(c.want), fmt("load %d[%d]", c.container, c.index));
    }

    // Stores outside do nothing and still pop their three values.
    const int32_t stores[][2] = {{k, -1}, {k, 12}, {16384, 0}, {-5, 0}};
    for (const auto &s : stores) {
        const size_t entry = here();
        op(OPCODE_PUSH_i, 77);
        op(OPCODE_PUSH_I);
        word(s[0]);
        op(OPCODE_PUSH_I);
        word(s[1]);
        op(OPCODE_PUSH_i, -9);
        op(OPCODE_SAVE_TO_MEM);
        op(OPCODE_RET);
        expect_val(call(entry), I(77), fmt("store %d[%d]", s[0], s[1]));
    }
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(data[i], i * 10);

    // Two dimensions: x is not checked on its own, so x = xsize reads the
    // first element of row 1.
    struct {
        int32_t x, y, want;
    } loads2d[] = {{4, 0, 40}, {1, 2, 90}, {0, 3, 0}, {-1, 1, 30}, {3, 2, 110}};
    for (const auto &c : loads2d) {
        const size_t entry = here();
        op(OPCODE_PUSH_i, k);
        op(OPCODE_PUSH_i, c.x);
        op(OPCODE_PUSH_i, c.y);
        op(OPCODE_LOAD_FROM_MEM_2D);
        op(OPCODE_RET);
        expect_val(call(entry), I(c.want), fmt("load (%d, %d)", c.x, c.y));
    }
    const size_t entry = here();
    op(OPCODE_PUSH_i, k);
    op(OPCODE_PUSH_i, 2);
    push(F(1.5f));
    op(OPCODE_PUSH_i, -6);
    op(OPCODE_SAVE_TO_MEM_2D);
    op(OPCODE_PUSH_i, 16384);
    op(OPCODE_PUSH_i, 0);
    op(OPCODE_PUSH_i, 0);
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_SAVE_TO_MEM_2D);
    op(OPCODE_PUSH_i, 16384);
    op(OPCODE_PUSH_i, 0);
    op(OPCODE_PUSH_i, 0);
    op(OPCODE_LOAD_FROM_MEM_2D);
    op(OPCODE_RET);
    expect_val(call(entry), I(0), "2-D load of container 16384");
    EXPECT_EQ(data[6], -6);
}

// ---------------------------------------------------------------------------
// Properties.

TEST_F(interp, Properties)
{
    const int32_t k = vel_vm_new_container(-1, 1, 1, VEL_INT32, nullptr, vm);
    ASSERT_GE(k, 0);
    const uint32_t speed = VAR0, count = VAR0 + 1, absent = VAR0 + 2, unnamed = VAR0 + 3,
                   bad_hash = VAR0 + 4;
    vm->var_names[speed] = bmem_strdup(".speed");
    vm->var_values[speed].i = (int32_t)vel_symtab_hash("speed", VEL_PROPS_BUCKETS);
    vm->var_names[count] = bmem_strdup(".count");
    vm->var_values[count].i = (int32_t)vel_symtab_hash("count", VEL_PROPS_BUCKETS);
    vm->var_names[absent] = bmem_strdup(".absent");
    vm->var_values[absent].i = (int32_t)vel_symtab_hash("absent", VEL_PROPS_BUCKETS);
    // A bucket number no 53-bucket table has, as only a damaged file holds.
    vm->var_names[bad_hash] = bmem_strdup(".wide");
    vm->var_values[bad_hash].i = 999999;

    // Reading before any property exists gives integer 0.
    size_t entry = here();
    op(OPCODE_PUSH_i, k);
    op(OPCODE_LOAD_FROM_PROP_I);
    word((int32_t)speed);
    op(OPCODE_RET);
    expect_val(call(entry), I(0), "no properties yet");

    entry = here();
    op(OPCODE_PUSH_i, k);
    push(F(2.5f));
    op(OPCODE_SAVE_TO_PROP_I);
    word((int32_t)speed);
    op(OPCODE_PUSH_i, k);
    op(OPCODE_PUSH_i, 7);
    op(OPCODE_SAVE_TO_PROP_I);
    word((int32_t)count);
    op(OPCODE_PUSH_i, k);
    op(OPCODE_PUSH_i, 3);
    op(OPCODE_SAVE_TO_PROP_I);
    word((int32_t)unnamed); // no name: nothing happens
    op(OPCODE_PUSH_i, k);
    op(OPCODE_PUSH_i, 5);
    op(OPCODE_SAVE_TO_PROP_I);
    word((int32_t)bad_hash);
    op(OPCODE_PUSH_i, 1); // the stack holds just this after the stores
    op(OPCODE_RET);
    expect_val(call(entry), I(1), "stores pop two values each");

    const vel_sym *s = vel_vm_get_container_property(k, "speed", -1, vm);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, VEL_SYM_KIND_FLOAT);
    EXPECT_EQ(s->value.f, 2.5f);
    EXPECT_EQ(vel_vm_get_container_int_property(k, "count", -1, vm), 7);
    EXPECT_EQ(vel_vm_get_container_int_property(k, "wide", -1, vm), 5);

    struct {
        uint32_t var;
        val want;
    } reads[] = {
        {speed, F(2.5f)}, {count, I(7)}, {absent, I(0)}, {unnamed, I(0)}, {bad_hash, I(5)},
    };
    for (const auto &c : reads) {
        entry = here();
        op(OPCODE_PUSH_i, k);
        op(OPCODE_LOAD_FROM_PROP_I);
        word((int32_t)c.var);
        op(OPCODE_RET);
        expect_val(call(entry), c.want, fmt("property of variable %u", c.var));
    }
    vel_vm_remove_container(k, vm);
}

// ---------------------------------------------------------------------------
// Built-in calls. The handlers at these numbers are not written yet and write
// their failure results: new (0) writes -1, get_size (8) writes 1, remove (1)
// writes nothing.

TEST_F(interp, BuiltinCallProtocol)
{
    struct {
        uint32_t opcode, number, count;
        int32_t want; // 50 plus the call's value (or just 50 without one)
    } cases[] = {
        // strcmp of two missing containers gives -1 in the last parameter's slot.
        {OPCODE_CALL_BUILTIN_FN, 26, 2, 49},
        // get_tps writes 50000 into the free slot below the top.
        {OPCODE_CALL_BUILTIN_FN, 157, 0, 50050},
        // num_to_str into a missing container writes nothing: the value of
        // the call is its last parameter (pushed first).
        {OPCODE_CALL_BUILTIN_FN, 23, 2, 50 + 22},
        {OPCODE_CALL_BUILTIN_FN_VOID, 26, 2, 50}, {OPCODE_CALL_BUILTIN_FN_VOID, 157, 0, 50},
        {OPCODE_CALL_BUILTIN_FN, 250, 2, 50}, // no such built-in: integer 0
    };
    for (const auto &c : cases) {
        const size_t entry = here();
        op(OPCODE_PUSH_i, 50);
        for (uint32_t p = 0; p < c.count; p++)
            op(OPCODE_PUSH_i, p == 0 ? 22 : 11);
        builtin(c.opcode, c.number, c.count);
        const size_t after = here();
        if (c.opcode == OPCODE_CALL_BUILTIN_FN) op(OPCODE_ADD);
        op(OPCODE_RET);
        expect_val(call(entry), I(c.want),
                   fmt("%s %u with %u", vel_vm_opcode_names[c.opcode], c.number, c.count));
        if (c.number == 250) {
            EXPECT_TRUE(logged(fmt("Velmoran VM Error. %u: built-in function 250 does not exist\n",
                                   (unsigned)after)))
                << log();
        }
        EXPECT_EQ(slot(VEL_SLOT_AUDIO)->sp, 8191u);
    }
}

// The VM calls the handlers it was handed and knows no others: a number past
// the table, an empty entry, or any number of a VM given no table, is a
// built-in that does not exist.
void write_thousand_plus_number(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                                vel_vm *)
{
    th->stack[first + count - 1].i = 1000 + (int32_t)fn_num;
    th->stack_types[first + count - 1] = VEL_TYPE_INT;
}

TEST_F(interp, BuiltinCallsRunTheTableTheVmWasGiven)
{
    static const vel_vm_builtin_fn table[] = {nullptr, write_thousand_plus_number};
    struct {
        const vel_vm_builtin_fn *table;
        uint32_t count;
        uint32_t number;
        int32_t want;  // 50 plus the call's value
    } cases[] = {
        {table, 2, 1, 50 + 1001},
        {table, 2, 0, 50},  // empty entry
        {table, 2, 2, 50},  // past the table
        {table, 1, 1, 50},  // the entry is there, but outside the count given
        {nullptr, 2, 1, 50},
    };
    for (const auto &c : cases) {
        vel_vm_set_builtins(c.table, c.count, vm);
        const size_t entry = here();
        op(OPCODE_PUSH_i, 50);
        op(OPCODE_PUSH_i, 22);
        builtin(OPCODE_CALL_BUILTIN_FN, c.number, 1);
        const size_t after = here();
        op(OPCODE_ADD);
        op(OPCODE_RET);
        const std::string what = fmt("number %u of %u", c.number, c.count);
        expect_val(call(entry), I(c.want), what);
        EXPECT_EQ(logged(fmt("Velmoran VM Error. %u: built-in function %u does not exist\n",
                             (unsigned)after, c.number)),
                  c.want == 50)
            << what;
    }
}

// ---------------------------------------------------------------------------
// Faults that end the thread with a log line instead of touching memory
// outside the stack or the code.

uint32_t W(uint32_t opcode, int32_t imm = 0)
{
    return vel_op_make(opcode, imm);
}

// The bits of a float operand word.
uint32_t FB(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

void put_words(std::initializer_list<uint32_t> words, vel_vm *vm)
{
    for (uint32_t w : words)
        vel_vm_put_opcode(w, vm);
}

struct fault_case {
    const char *name;
    void (*assemble)(vel_vm *vm);
    int fault_offset;    // word index after the failing instruction, from the entry
    const char *message; // with %u for that index
};

TEST_F(interp, FaultsEndTheThread)
{
    const fault_case cases[] = {
        {"pushes until the stack is full",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_i, 1), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_JMP_i, -1), vm);
         },
         1, "Velmoran VM Error. %u: stack overflow\n"},
        {"INC_SP_i reserving past the top",
         [](vel_vm *vm) { vel_vm_put_opcode(vel_op_make(OPCODE_INC_SP_i, -9000), vm); }, 1,
         "Velmoran VM Error. %u: stack overflow\n"},
        {"INC_SP_i dropping past the bottom",
         [](vel_vm *vm) { vel_vm_put_opcode(vel_op_make(OPCODE_INC_SP_i, 4), vm); }, 1,
         "Velmoran VM Error. %u: stack underflow\n"},
        {"binary operations popping past the bottom",
         [](vel_vm *vm) {
             for (int i = 0; i < 3; i++)
                 vel_vm_put_opcode(vel_op_make(OPCODE_ADD, 0), vm);
         },
         3, "Velmoran VM Error. %u: stack underflow\n"},
        {"SAVE_TO_MEM_2D with too few values",
         [](vel_vm *vm) { vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_MEM_2D, 0), vm); }, 1,
         "Velmoran VM Error. %u: stack underflow\n"},
        {"built-in call without parameters on a full stack",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_INC_SP_i, -8189), vm);
             vel_vm_put_opcode(vel_op_make_builtin(OPCODE_CALL_BUILTIN_FN_VOID, 8, 0), vm);
         },
         2, "Velmoran VM Error. %u: stack overflow\n"},
        {"built-in call with more parameters than the stack holds",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make_builtin(OPCODE_CALL_BUILTIN_FN, 0, 10), vm);
         },
         1, "Velmoran VM Error. %u: stack underflow\n"},
        {"CALL_i with more arguments than the stack holds",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_I, 0), vm);
             vel_vm_put_opcode_int(address(1), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_CALL_i, 5), vm);
         },
         3, "Velmoran VM Error. %u: stack underflow\n"},
        {"endless recursion",
         [](vel_vm *vm) {
             vm->var_values[VAR0].i = address(vm->code_pos);
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_v, VAR0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_CALL_i, 0), vm);
         },
         2, "Velmoran VM Error. %u: stack overflow\n"},
        {"frame slot past the stack",
         [](vel_vm *vm) { vel_vm_put_opcode(vel_op_make(OPCODE_LOAD_FROM_STACKFRAME_i, 5), vm); },
         1, "Velmoran VM Error. %u: stack frame slot 8196 is outside the stack\n"},
        {"first of three locals pushed in turn past the stack",
         [](vel_vm *vm) { put_words({W(OPCODE_LOAD_FROM_STACKFRAME_i, 5),
                                     W(OPCODE_LOAD_FROM_STACKFRAME_i, 0),
                                     W(OPCODE_LOAD_FROM_STACKFRAME_i, 0)}, vm); },
         1, "Velmoran VM Error. %u: stack frame slot 8196 is outside the stack\n"},
        {"2-D element load with its y from a frame slot past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_LOAD_FROM_STACKFRAME_i, 0), W(OPCODE_LOAD_FROM_STACKFRAME_i, 0),
                        W(OPCODE_PUSH_i, 1), W(OPCODE_ADD), W(OPCODE_LOAD_FROM_STACKFRAME_i, 6),
                        W(OPCODE_LOAD_FROM_MEM_2D)}, vm);
         },
         5, "Velmoran VM Error. %u: stack frame slot 8197 is outside the stack\n"},
        {"bound comparison with its bound from a frame slot past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_LOAD_FROM_STACKFRAME_i, 0), W(OPCODE_LOAD_FROM_STACKFRAME_i, 7),
                        W(OPCODE_PUSH_i, 1), W(OPCODE_SUB), W(OPCODE_LESS),
                        W(OPCODE_JMP_IF_FALSE_i, 1)}, vm);
         },
         2, "Velmoran VM Error. %u: stack frame slot 8198 is outside the stack\n"},
        {"increment of a local whose jump back overflows the stack at its constant",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_i, 1), W(OPCODE_LOAD_FROM_STACKFRAME_i, 0),
                        W(OPCODE_PUSH_i, 1), W(OPCODE_ADD), W(OPCODE_SAVE_TO_STACKFRAME_i, 0),
                        W(OPCODE_JMP_i, -5)}, vm);
         },
         3, "Velmoran VM Error. %u: stack overflow\n"},
        {"float product saved to a frame slot past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_F), FB(0.0f), W(OPCODE_SAVE_TO_STACKFRAME_i, -3),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3),
                        W(OPCODE_MUL), W(OPCODE_SAVE_TO_STACKFRAME_i, 9)}, vm);
         },
         7, "Velmoran VM Error. %u: stack frame slot 8200 is outside the stack\n"},
        {"float chain from a constant with a local past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_F), FB(0.0f), W(OPCODE_SAVE_TO_STACKFRAME_i, -3),
                        W(OPCODE_PUSH_F), FB(2.0f), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3),
                        W(OPCODE_MUL), W(OPCODE_LOAD_FROM_STACKFRAME_i, 9), W(OPCODE_ADD),
                        W(OPCODE_SAVE_TO_STACKFRAME_i, -3)}, vm);
         },
         8, "Velmoran VM Error. %u: stack frame slot 8200 is outside the stack\n"},
        {"float chain from a local saved past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_F), FB(0.0f), W(OPCODE_SAVE_TO_STACKFRAME_i, -3),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3),
                        W(OPCODE_SUB), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_ADD),
                        W(OPCODE_SAVE_TO_STACKFRAME_i, -9000)}, vm);
         },
         9, "Velmoran VM Error. %u: stack frame slot -809 is outside the stack\n"},
        {"float comparison over a jump whose code after the jump reads past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_F), FB(0.0f), W(OPCODE_SAVE_TO_STACKFRAME_i, -3),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3),
                        W(OPCODE_ADD), W(OPCODE_PUSH_F), FB(1.0f), W(OPCODE_GREATER),
                        W(OPCODE_JMP_IF_FALSE_i, 2), W(OPCODE_JMP_i, 2),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, 9)}, vm);
         },
         12, "Velmoran VM Error. %u: stack frame slot 8200 is outside the stack\n"},
        {"float comparison over a jump whose code after the jump overflows the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_F), FB(0.0f), W(OPCODE_SAVE_TO_STACKFRAME_i, -3),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_LOAD_FROM_STACKFRAME_i, -3),
                        W(OPCODE_MUL), W(OPCODE_PUSH_F), FB(1.0f), W(OPCODE_GREATER),
                        W(OPCODE_JMP_IF_FALSE_i, 2), W(OPCODE_JMP_i, 2),
                        W(OPCODE_INC_SP_i, -9000)}, vm);
         },
         12, "Velmoran VM Error. %u: stack overflow\n"},
        {"element compared with a local past the stack",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_v, VAR0), W(OPCODE_LOAD_FROM_STACKFRAME_i, 0),
                        W(OPCODE_LOAD_FROM_MEM), W(OPCODE_LOAD_FROM_STACKFRAME_i, 9),
                        W(OPCODE_LESS), W(OPCODE_JMP_IF_FALSE_i, 1)}, vm);
         },
         4, "Velmoran VM Error. %u: stack frame slot 8200 is outside the stack\n"},
        {"frame slot below the stack",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_i, 1), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, -9000), vm);
         },
         2, "Velmoran VM Error. %u: stack frame slot -809 is outside the stack\n"},
        {"return with a corrupt argument count",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_I, 0), vm);
             vel_vm_put_opcode_int(100000, vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, 0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
         },
         4, "Velmoran VM Error. %u: return from a corrupt call frame\n"},
        {"local returned from a corrupt call frame",
         [](vel_vm *vm) {
             put_words({W(OPCODE_PUSH_I), 100000, W(OPCODE_SAVE_TO_STACKFRAME_i, 0),
                        W(OPCODE_LOAD_FROM_STACKFRAME_i, -3), W(OPCODE_RET)}, vm);
         },
         5, "Velmoran VM Error. %u: return from a corrupt call frame\n"},
        {"return address outside the code",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_I, 0), vm);
             vel_vm_put_opcode_int(99999, vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, -2), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
         },
         4, "Velmoran VM Error. %u: return address 99999 is outside the code\n"},
        {"return from a frame whose caller's fp was overwritten",
         [](vel_vm *vm) {
             // The entry calls g, which sets its caller's fp to 1; the
             // entry's own return then finds no frame there.
             const size_t entry = vm->code_pos;
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_I, 0), vm);
             vel_vm_put_opcode_int(address(entry + 5), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_CALL_i, 0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_NOP, 0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_i, 1), vm); // g
             vel_vm_put_opcode(vel_op_make(OPCODE_SAVE_TO_STACKFRAME_i, -1), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
         },
         5, "Velmoran VM Error. %u: return from a corrupt call frame\n"},
        {"RET on an empty stack",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_INC_SP_i, 3), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_RET, 0), vm);
         },
         2, "Velmoran VM Error. %u: stack underflow\n"},
        {"jump forward out of the code",
         [](vel_vm *vm) { vel_vm_put_opcode(vel_op_make(OPCODE_JMP_i, 1000), vm); }, 1,
         "Velmoran VM Error. %u: jump to address "},
        {"jump to a negative address",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_JMP_i, -(int32_t)vm->code_pos - 1), vm);
         },
         1, "Velmoran VM Error. %u: jump to address -1 is outside the code\n"},
        {"taken JMP_IF_FALSE_i out of the code",
         [](vel_vm *vm) {
             vel_vm_put_opcode(vel_op_make(OPCODE_PUSH_i, 0), vm);
             vel_vm_put_opcode(vel_op_make(OPCODE_JMP_IF_FALSE_i, 5000), vm);
         },
         2, "Velmoran VM Error. %u: jump to address "},
    };
    for (const fault_case &c : cases) {
        const size_t entry = here();
        c.assemble(vm);
        op(OPCODE_RET_i, 1);
        call(entry);
        vel_vm_thread *t = slot(VEL_SLOT_AUDIO);
        EXPECT_EQ(t->active, 0) << c.name;
        EXPECT_LE(t->sp, (size_t)VEL_STACK_SIZE) << c.name;
        EXPECT_TRUE(logged(fmt(c.message, (unsigned)(entry + c.fault_offset)))) << c.name << "\n"
                                                                                << log();
    }
}

TEST_F(interp, UntakenBranchWithBadTargetRuns)
{
    const size_t entry = here();
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_JMP_IF_FALSE_i, 5000);
    op(OPCODE_RET_i, 8);
    expect_val(call(entry), I(8), "not taken");
}

TEST_F(interp, VariablesPastTheTable)
{
    const size_t entry = here();
    op(OPCODE_PUSH_i, 9);
    op(OPCODE_SAVE_TO_VAR_v, 100000);
    op(OPCODE_PUSH_v, 100000);
    op(OPCODE_PUSH_v, VAR0 + VARS);
    op(OPCODE_ADD);
    op(OPCODE_RET);
    expect_val(call(entry), I(0), "unknown variables");
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->sp, 8191u);
}

// Code read from a file has exactly its words; execution that runs off its
// end stops at the guard words instead of reading past the block.
TEST_F(interp, RunningOffTheEndOfExactCode)
{
    const uint32_t words[][3] = {
        {OPCODE_HALT, OPCODE_NOP, OPCODE_NOP},
        {OPCODE_HALT, OPCODE_NOP, OPCODE_PUSH_I}, // its operand word is missing
    };
    for (const auto &w : words) {
        bmem_free(vm->code);
        vm->code = static_cast<uint32_t *>(bmem_new(sizeof w, "test"));
        std::memcpy(vm->code, w, sizeof w);
        vm->code_size = vm->code_pos = 3;
        ASSERT_EQ(run_main(), 0);
        EXPECT_EQ(slot(0)->active, 0);
        EXPECT_TRUE(logged("execution ran past the end of the code\n")) << log();
        EXPECT_EQ(std::memcmp(vm->code, w, sizeof w), 0);
        EXPECT_EQ(vm->code_size, 3u);
    }
}

TEST_F(interp, IncorrectPcIsNotRun)
{
    const size_t bad = vm->code_size + 3;
    vel_vm_call_params p{bad, nullptr, nullptr, 0};
    EXPECT_EQ(vel_vm_run(VEL_SLOT_AUDIO, 0, &p, VEL_RUN_CALL, vm), VEL_SLOT_AUDIO);
    EXPECT_TRUE(logged(fmt("Error. Incorrect PC (program counter) value %u\n", (unsigned)bad)))
        << log();
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->active, 0);

    // Resuming a slot whose stored pc lies past the code.
    slot(VEL_SLOT_AUDIO)->pc = 1u << 20;
    EXPECT_EQ(vel_vm_run(VEL_SLOT_AUDIO, 0, nullptr, VEL_RUN_RESUME, vm), VEL_SLOT_AUDIO);
    EXPECT_TRUE(logged(fmt("Error. Incorrect PC (program counter) value %u\n", 1u << 20))) << log();
    EXPECT_EQ(slot(VEL_SLOT_AUDIO)->active, 0);
}

TEST_F(interp, CodeAddresses)
{
    op(OPCODE_NOP);
    op(OPCODE_RET_i, 0); // code_size 3
    size_t index = 77;
    EXPECT_TRUE(vel_vm_code_address(VEL_CODE_ADDR_TAG | 2u, vm, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(vel_vm_code_address(VEL_CODE_ADDR_TAG | 3u, vm, &index));
    EXPECT_FALSE(vel_vm_code_address(2u, vm, &index));
    EXPECT_FALSE(vel_vm_code_address(0xB0000001u, vm, &index));
    EXPECT_FALSE(vel_vm_code_address(0xFFFFFFFFu, vm, &index));
    EXPECT_EQ(index, 2u);
}

TEST_F(interp, SlotNumbersOutsideTheTable)
{
    op(OPCODE_RET_i, 0);
    const int32_t bad[] = {16, 100, -2, INT_MIN};
    for (int32_t n : bad) {
        EXPECT_EQ(vel_vm_run(n, 0, nullptr, VEL_RUN_MAIN, vm), -1) << n;
        EXPECT_EQ(vel_vm_create_active_thread(n, vm), -1) << n;
        EXPECT_EQ(vel_vm_destroy_thread(n, 10, vm), -1) << n;
        vel_vm_value v;
        v.raw = 5;
        uint8_t type = 9;
        EXPECT_EQ(vel_vm_get_thread_retval(n, vm, &v, &type), -1) << n;
        EXPECT_EQ(v.raw, 0);
        EXPECT_EQ(type, 0);
    }
    for (int n = 0; n < VEL_THREADS; n++)
        EXPECT_EQ(slot(n), nullptr);
    vel_vm_value v;
    uint8_t type;
    EXPECT_EQ(vel_vm_get_thread_retval(3, vm, &v, &type), -1); // no record
}

// ---------------------------------------------------------------------------
// Thread slots.

TEST_F(interp, AutomaticClaimingUsesThirteenSlots)
{
    for (int n = 0; n < VEL_AUTO_THREADS; n++)
        EXPECT_EQ(vel_vm_create_active_thread(n, vm), n);
    EXPECT_EQ(vel_vm_create_active_thread(-1, vm), -1);
    EXPECT_TRUE(logged("Can't create a new thread. All 13 slots busy.\n")) << log();
    for (int n = VEL_AUTO_THREADS; n < VEL_THREADS; n++)
        EXPECT_EQ(slot(n), nullptr);
    // A claimed record is fresh: active, with an empty stack.
    EXPECT_EQ(slot(4)->active, 1);
    EXPECT_EQ(slot(4)->sp, (size_t)VEL_STACK_SIZE);
    EXPECT_EQ(slot(4)->slot, 4);
}

bool slot0_ended(vel_vm *vm)
{
    return vm->threads[0] && __atomic_load_n(&vm->threads[0]->th.finished, __ATOMIC_ACQUIRE);
}

TEST_F(interp, FinishedAutoDestroySlotIsReclaimed)
{
    const size_t f = here();
    op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
    op(OPCODE_RET);
    ASSERT_EQ(vel_vm_create_active_thread(-1, vm), 0);
    slot(0)->flags = THREAD_FLAG_AUTO_DESTROY;
    const vel_vm_value args[2] = {I(0).v, I(31).v};
    const uint8_t types[2] = {VEL_TYPE_INT, VEL_TYPE_INT};
    vel_vm_call_params p{f, args, types, 2};
    ASSERT_EQ(vel_vm_run(0, 1, &p, VEL_RUN_CALL, vm), 0);
    ASSERT_TRUE(wait_until(slot0_ended, vm, 5000));
    val r;
    ASSERT_EQ(vel_vm_get_thread_retval(0, vm, &r.v, &r.type), 0);
    expect_val(r, I(31), "the thread's result");

    // The ended slot is taken again, with a new record.
    EXPECT_EQ(vel_vm_create_active_thread(-1, vm), 0);
    EXPECT_EQ(slot(0)->flags, 0);
    EXPECT_EQ(slot(0)->own_thread, 0);
    EXPECT_EQ(slot(0)->sp, (size_t)VEL_STACK_SIZE);
    // Without the flag an ended slot is kept.
    slot(0)->active = 0;
    EXPECT_EQ(vel_vm_create_active_thread(-1, vm), 1);
}

bool slot1_ended(vel_vm *vm)
{
    return vm->threads[1] && __atomic_load_n(&vm->threads[1]->th.finished, __ATOMIC_ACQUIRE);
}

TEST_F(interp, OwnThreadStopsWhenActiveIsCleared)
{
    const size_t forever = here();
    op(OPCODE_JMP_i, 0);
    vel_vm_call_params p{forever, nullptr, nullptr, 0};
    ASSERT_EQ(vel_vm_run(1, 1, &p, VEL_RUN_CALL, vm), 1);
    EXPECT_EQ(slot(1)->own_thread, 1);
    time_sleep(20);
    EXPECT_FALSE(slot1_ended(vm));
    // A second runner for a running slot is refused.
    EXPECT_EQ(vel_vm_run(1, 0, &p, VEL_RUN_CALL, vm), -1);
    EXPECT_TRUE(logged("Velmoran VM Error. Thread slot 1 is still running\n")) << log();

    slot(1)->active = 0;
    ASSERT_TRUE(wait_until(slot1_ended, vm, 5000));
    EXPECT_EQ(slot(1)->pc, forever);
    EXPECT_EQ(vel_vm_destroy_thread(1, INT_MAX, vm), 0);
    EXPECT_EQ(slot(1), nullptr);
}

TEST_F(interp, DestroyThread)
{
    const size_t forever = here();
    op(OPCODE_JMP_i, 0);
    const size_t quick = here();
    op(OPCODE_RET_i, 9);

    vel_vm_call_params p{forever, nullptr, nullptr, 0};
    ASSERT_EQ(vel_vm_run(1, 1, &p, VEL_RUN_CALL, vm), 1);
    // A negative timeout waits without stopping: the slot stays.
    EXPECT_EQ(vel_vm_destroy_thread(1, -40, vm), 1);
    ASSERT_NE(slot(1), nullptr);
    EXPECT_EQ(slot(1)->active, 1);
    // A positive one stops the thread after the wait and frees the slot. A
    // thread that a loaded machine does not run within the 100 ms a halted
    // thread is given is cancelled instead, and its record stays until its
    // body has ended; a second destroy then frees the slot.
    EXPECT_EQ(vel_vm_destroy_thread(1, 40, vm), 1);
    if (slot(1)) {
        ASSERT_TRUE(wait_until(slot1_ended, vm, 10000));
        EXPECT_EQ(vel_vm_destroy_thread(1, 40, vm), 0);
    }
    EXPECT_EQ(slot(1), nullptr);

    vel_vm_call_params q{quick, nullptr, nullptr, 0};
    ASSERT_EQ(vel_vm_run(2, 1, &q, VEL_RUN_CALL, vm), 2);
    EXPECT_EQ(vel_vm_destroy_thread(2, INT_MAX, vm), 0);
    EXPECT_EQ(slot(2), nullptr);

    // Slots without an engine thread of their own are not destroyed.
    ASSERT_EQ(vel_vm_create_active_thread(3, vm), 3);
    EXPECT_EQ(vel_vm_destroy_thread(3, 10, vm), -1);
    EXPECT_EQ(vel_vm_destroy_thread(4, 10, vm), -1);
}

TEST_F(interp, MainProgramOnItsOwnThread)
{
    // Word 1: count a global to 1000, then return.
    op(OPCODE_PUSH_v, VAR0);
    op(OPCODE_PUSH_i, 1);
    op(OPCODE_ADD);
    op(OPCODE_SAVE_TO_VAR_v, VAR0);
    op(OPCODE_PUSH_v, VAR0);
    op(OPCODE_PUSH_i, 1000);
    op(OPCODE_LESS);
    op(OPCODE_JMP_IF_FALSE_i, 2);
    op(OPCODE_JMP_i, -8);
    op(OPCODE_RET_i, 0);
    ASSERT_EQ(vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, vm), 0);
    ASSERT_TRUE(wait_until(slot0_ended, vm, 5000));
    EXPECT_EQ(slot(0)->active, 0);
    EXPECT_EQ(vm->var_values[VAR0].i, 1000);
    EXPECT_EQ(slot(0)->pc, 1u); // after the HALT at word 0
    EXPECT_EQ(vel_vm_destroy_thread(0, INT_MAX, vm), 0);
}

// ---------------------------------------------------------------------------
// The code buffer and the opcode tables.

TEST_F(interp, CodeBuffer)
{
    // SetUp wrote word 0: the block holds 1024 words.
    EXPECT_EQ(bmem_get_size(vm->code), 4096u);
    EXPECT_EQ(vm->code_size, 1u);
    EXPECT_EQ(vm->code_pos, 1u);
    vel_vm_put_opcode_float(1.5f, vm);
    vel_vm_put_opcode_int(-2, vm);
    float f;
    std::memcpy(&f, &vm->code[1], sizeof f);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(vm->code[2], 0xFFFFFFFEu);
    for (uint32_t i = 3; i < 3000; i++)
        vel_vm_put_opcode(i, vm);
    EXPECT_EQ(vm->code_pos, 3000u);
    EXPECT_EQ(vm->code_size, 3000u);
    for (uint32_t i = 3; i < 3000; i++)
        ASSERT_EQ(vm->code[i], i);
    EXPECT_GE(bmem_get_size(vm->code), 3000u * 4);
    // Rewriting an earlier word leaves the size alone.
    vm->code_pos = 10;
    vel_vm_put_opcode(7, vm);
    EXPECT_EQ(vm->code[10], 7u);
    EXPECT_EQ(vm->code_size, 3000u);
    EXPECT_EQ(vm->code[2999], 2999u);
}

// The block grows geometrically: four million words cost a few dozen
// growths (with copies), not one every thousand words.
TEST_F(interp, CodeBufferGrowsGeometrically)
{
    int growths = 0;
    uint64_t capacity = bmem_get_size(vm->code);
    for (uint32_t i = 1; i < 4u << 20; i++) {
        vel_vm_put_opcode(i, vm);
        const uint64_t now = bmem_get_size(vm->code);
        if (now != capacity) {
            EXPECT_GE(now, capacity * 3 / 2) << "at word " << i;
            capacity = now;
            growths++;
        }
    }
    EXPECT_LE(growths, 16);
    EXPECT_EQ(vm->code[(4u << 20) - 1], (4u << 20) - 1);
    EXPECT_EQ(vm->code[vm->code_size], OPCODE_HALT);
}

TEST_F(interp, OpcodeTables)
{
    EXPECT_STREQ(vel_vm_opcode_names[OPCODE_NOP], "NOP");
    EXPECT_STREQ(vel_vm_opcode_names[OPCODE_GO], "GO");
    EXPECT_STREQ(vel_vm_opcode_names[OPCODE_LOAD_FROM_MEM_2D], "LOAD_FROM_MEM_2D");
    EXPECT_STREQ(vel_vm_opcode_names[OPCODE_RET], "RET");
    const uint32_t with_word[] = {OPCODE_PUSH_I, OPCODE_PUSH_F, OPCODE_SAVE_TO_PROP_I,
                                  OPCODE_LOAD_FROM_PROP_I, OPCODE_RET_I};
    int words = 0;
    for (uint32_t o = 0; o < VEL_OPCODES_NUM; o++)
        words += vel_vm_opcode_operands[o] == VEL_OPERAND_WORD;
    EXPECT_EQ(words, 5);
    for (uint32_t o : with_word)
        EXPECT_EQ(vel_vm_opcode_operands[o], VEL_OPERAND_WORD);
    EXPECT_EQ(vel_vm_opcode_operands[OPCODE_JMP_i], VEL_OPERAND_S);
    EXPECT_EQ(vel_vm_opcode_operands[OPCODE_CALL_i], VEL_OPERAND_U);
    EXPECT_EQ(vel_vm_opcode_operands[OPCODE_CALL_BUILTIN_FN], VEL_OPERAND_B);
}

} // namespace
