// The math built-ins, called as the interpreter calls them: parameters on a
// thread's stack, the result in the last one's slot.
#include "lang/builtins/fn_math.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "lang/builtins/builtins.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t FIRST = BUILTIN_FIRST;
constexpr int32_t SENTINEL = BUILTIN_SENTINEL;
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// The math built-ins need neither files nor the log: the memory manager,
// a VM and one thread record.
class MathBuiltinTest : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        th = builtin_new_thread(vm);
    }

    void TearDown() override
    {
        delete th;
        vel_vm_deinit(vm);
        delete vm;
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    // Besides the slots around the parameters, every parameter but the
    // last (the result slot) must be kept.
    arg call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        builtin_call_checks checks;
        checks.params_kept = true;
        return builtin_call(fn, number, args, checks, th, vm);
    }
};

struct handler {
    const char *name;
    uint32_t number;
    vel_vm_builtin_fn fn;
    int32_t needs;
};

const handler HANDLERS[] = {
    {"acos", 168, fn_acos, 1},
    {"acosh", 169, fn_acosh, 1},
    {"asin", 170, fn_asin, 1},
    {"asinh", 171, fn_asinh, 1},
    {"atan", 172, fn_atan, 1},
    {"atanh", 173, fn_atanh, 1},
    {"ceil", 174, fn_ceil, 1},
    {"cos", 175, fn_cos, 1},
    {"cosh", 176, fn_cosh, 1},
    {"exp", 177, fn_exp, 1},
    {"exp2", 178, fn_exp2, 1},
    {"expm1", 179, fn_expm1, 1},
    {"abs", 180, fn_abs, 1},
    {"floor", 181, fn_floor, 1},
    {"mod", 182, fn_mod, 2},
    {"log", 183, fn_log, 1},
    {"log2", 184, fn_log2, 1},
    {"log10", 185, fn_log10, 1},
    {"pow", 186, fn_pow, 2},
    {"sin", 187, fn_sin, 1},
    {"sinh", 188, fn_sinh, 1},
    {"sqrt", 189, fn_sqrt, 1},
    {"tan", 190, fn_tan, 1},
    {"tanh", 191, fn_tanh, 1},
    {"rand_seed", 193, fn_rand_seed, 1},
};

const handler &by_name(const std::string &name)
{
    for (const handler &h : HANDLERS)
        if (name == h.name) return h;
    ADD_FAILURE() << "no handler " << name;
    return HANDLERS[0];
}

// An expected result: EXACT compares the bits (so 0.0 and -0.0 differ),
// a tolerance compares within it, IS_NAN wants any NaN.
constexpr float EXACT = -1.0f;
constexpr float IS_NAN = -2.0f;

struct math_case {
    const char *fn;
    std::vector<arg> args;
    arg want;
    float tolerance;
};

void expect_result(const math_case &c, const arg &got)
{
    const std::string what = std::string(c.fn) + " case";
    ASSERT_EQ((int)got.type, (int)c.want.type) << what;
    if (got.type == VEL_TYPE_INT) {
        EXPECT_EQ(got.v.i, c.want.v.i) << what;
    } else if (c.tolerance == IS_NAN) {
        EXPECT_TRUE(std::isnan(got.v.f)) << what << ": got " << got.v.f;
    } else if (c.tolerance == EXACT) {
        EXPECT_EQ(got.v.u, c.want.v.u) << what << ": got " << got.v.f << ", want " << c.want.v.f;
    } else {
        EXPECT_NEAR(got.v.f, c.want.v.f, c.tolerance) << what;
    }
}

} // namespace

// ---------------------------------------------------------------------------

TEST_F(MathBuiltinTest, EveryFunctionGivesItsValue)
{
    const float tol = 1e-6f;
    const math_case cases[] = {
        {"acos", {F(0.5f)}, F(1.0471976f), tol},
        {"acos", {I(1)}, F(0.0f), EXACT},
        {"acos", {F(2.0f)}, F(0.0f), IS_NAN},
        {"acosh", {I(1)}, F(0.0f), EXACT},
        {"acosh", {F(2.0f)}, F(1.3169579f), tol},
        {"asin", {I(1)}, F(1.5707964f), tol},
        {"asinh", {F(1.0f)}, F(0.8813736f), tol},
        {"atan", {I(1)}, F(0.7853982f), tol},
        {"atanh", {F(0.5f)}, F(0.5493061f), tol},
        {"atanh", {I(1)}, F(INF_F), EXACT},
        {"cos", {I(0)}, F(1.0f), EXACT},
        {"cos", {F(3.14159265f)}, F(-1.0f), tol},
        {"cosh", {F(1.0f)}, F(1.5430806f), tol},
        {"exp", {I(1)}, F(2.7182817f), tol},
        {"exp", {I(0)}, F(1.0f), EXACT},
        {"exp2", {I(10)}, F(1024.0f), EXACT},
        {"exp2", {F(0.5f)}, F(1.4142135f), tol},
        {"exp2", {I(-1)}, F(0.5f), EXACT},
        {"expm1", {I(0)}, F(0.0f), EXACT},
        {"expm1", {F(1e-7f)}, F(1e-7f), 1e-12f},
        {"log", {I(1)}, F(0.0f), EXACT},
        {"log", {I(0)}, F(-INF_F), EXACT},
        {"log", {I(-1)}, F(0.0f), IS_NAN},
        {"log2", {I(8)}, F(3.0f), EXACT},
        {"log2", {I(1024)}, F(10.0f), EXACT},
        {"log2", {F(0.5f)}, F(-1.0f), EXACT},
        {"log10", {I(1000)}, F(3.0f), EXACT},
        {"pow", {I(2), I(10)}, F(1024.0f), EXACT},
        {"pow", {I(2), F(0.5f)}, F(1.4142135f), tol},
        {"pow", {F(-8.0f), F(1.0f / 3.0f)}, F(0.0f), IS_NAN},
        {"sin", {I(0)}, F(0.0f), EXACT},
        {"sin", {F(1.5707964f)}, F(1.0f), tol},
        {"sinh", {I(1)}, F(1.1752012f), tol},
        {"sqrt", {I(4)}, F(2.0f), EXACT},
        {"sqrt", {F(2.25f)}, F(1.5f), EXACT},
        {"sqrt", {I(-1)}, F(0.0f), IS_NAN},
        {"tan", {I(0)}, F(0.0f), EXACT},
        {"tan", {I(1)}, F(1.5574077f), tol},
        {"tanh", {I(1)}, F(0.7615942f), tol},
        {"tanh", {F(-INF_F)}, F(-1.0f), EXACT},
        // A third parameter is ignored; the result goes to the last slot.
        {"sqrt", {I(9), I(100)}, F(3.0f), EXACT},
        {"pow", {I(3), I(2), I(5)}, F(9.0f), EXACT},
    };
    for (const math_case &c : cases) {
        const handler &h = by_name(c.fn);
        expect_result(c, call(h.fn, h.number, c.args));
    }
}

TEST_F(MathBuiltinTest, RoundingAbsAndMod)
{
    const math_case cases[] = {
        {"ceil", {F(2.1f)}, I(3), EXACT},
        {"ceil", {F(-2.1f)}, I(-2), EXACT},
        {"ceil", {F(2.0f)}, I(2), EXACT},
        {"ceil", {F(-0.5f)}, I(0), EXACT},
        {"ceil", {I(5)}, I(5), EXACT},
        {"floor", {F(-2.1f)}, I(-3), EXACT},
        {"floor", {F(2.0f)}, I(2), EXACT},
        {"floor", {F(2.9f)}, I(2), EXACT},
        {"floor", {F(-0.5f)}, I(-1), EXACT},
        {"floor", {I(-7)}, I(-7), EXACT},
        // The largest floats of the range are whole numbers.
        {"floor", {F(2147483520.0f)}, I(2147483520), EXACT},
        {"ceil", {F(-2147483648.0f)}, I(INT32_MIN), EXACT},
        {"abs", {F(-2.5f)}, F(2.0f), EXACT},
        {"abs", {I(-3)}, F(3.0f), EXACT},
        {"abs", {F(-0.5f)}, F(0.0f), EXACT},
        {"abs", {F(7.9f)}, F(7.0f), EXACT},
        {"abs", {I(-16777216)}, F(16777216.0f), EXACT},
        // The argument is taken as a float first: INT32_MAX rounds to 2^31,
        // which has no int32 value.
        {"abs", {I(INT32_MAX)}, F(-2147483648.0f), EXACT},
        {"mod", {I(7), I(3)}, F(1.0f), EXACT},
        {"mod", {I(-7), I(3)}, F(-1.0f), EXACT},
        {"mod", {F(5.5f), I(2)}, F(1.5f), EXACT},
        {"mod", {I(7), F(-2.5f)}, F(2.0f), EXACT},
        {"mod", {I(5), I(0)}, F(0.0f), IS_NAN},
    };
    for (const math_case &c : cases) {
        const handler &h = by_name(c.fn);
        expect_result(c, call(h.fn, h.number, c.args));
    }
}

// A float that has no int32 value becomes INT32_MIN wherever it is turned
// into an integer, as the processor's own truncation gives it.
TEST_F(MathBuiltinTest, FloatsWithoutAnIntegerValueBecomeIntMin)
{
    const float bad[] = {NAN_F, -NAN_F, INF_F, -INF_F, 3.0e9f, -3.0e9f, 2147483648.0f, 1e30f, -1e30f};
    for (float x : bad) {
        // ceil and floor go through 64-bit integers and give the low 32
        // bits (these floats are whole numbers); only floats without an
        // int64 value give INT32_MIN.
        const bool in_int64 = x >= -9223372036854775808.0f && x < 9223372036854775808.0f;
        const int32_t rounded = in_int64 ? (int32_t)(uint32_t)(uint64_t)(int64_t)x : INT32_MIN;
        const math_case cases[] = {
            {"ceil", {F(x)}, I(rounded), EXACT},
            {"floor", {F(x)}, I(rounded), EXACT},
            // The absolute value of INT32_MIN stays itself in 32-bit arithmetic.
            {"abs", {F(x)}, F(-2147483648.0f), EXACT},
        };
        for (const math_case &c : cases) {
            SCOPED_TRACE(x);
            const handler &h = by_name(c.fn);
            expect_result(c, call(h.fn, h.number, c.args));
        }
        call(fn_rand_seed, 193, {F(x)});
        EXPECT_EQ(vm->random_seed, 0x80000000u) << x;
    }
    EXPECT_EQ(vel_float_to_int(-2.7f), -2);
    EXPECT_EQ(vel_float_to_int(2147483520.0f), 2147483520);
    EXPECT_EQ(vel_float_to_int(-2147483648.0f), INT32_MIN);
}

// Every function of the table writes nothing when it gets fewer parameters
// than it takes: the call's value is its last parameter as given (or the
// free slot's old content without any).
TEST_F(MathBuiltinTest, TooFewParametersWriteNoResult)
{
    for (const handler &h : HANDLERS) {
        SCOPED_TRACE(h.name);
        const uint32_t seed = vm->random_seed;
        arg r = call(h.fn, h.number, {});
        EXPECT_EQ(r.type, VEL_TYPE_INT);
        EXPECT_EQ(r.v.i, SENTINEL);
        if (h.needs == 2) {
            r = call(h.fn, h.number, {F(2.5f)});
            EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
            EXPECT_EQ(r.v.f, 2.5f);
        }
        EXPECT_EQ(vm->random_seed, seed);
    }
}

TEST_F(MathBuiltinTest, RandFollowsTheVmSeed)
{
    // A fresh VM starts from seed 0: the first value is 0 and the seed 12345.
    arg r = call(fn_rand, 192, {});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vm->random_seed, 12345u);

    // Seed 1 gives the generator's well-known sequence.
    call(fn_rand_seed, 193, {I(1)});
    EXPECT_EQ(vm->random_seed, 1u);
    const int32_t want[] = {16838, 5758, 10113, 17515, 31051};
    for (int32_t w : want)
        EXPECT_EQ(call(fn_rand, 192, {}).v.i, w);

    // rand_seed writes no result; its value is its parameter. A float seed
    // is truncated, a negative one taken as its bits.
    r = call(fn_rand_seed, 193, {F(2.9f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 2.9f);
    EXPECT_EQ(vm->random_seed, 2u);
    call(fn_rand_seed, 193, {I(-1)});
    EXPECT_EQ(vm->random_seed, 0xFFFFFFFFu);

    // The value always stays in 0..32767 and the seed moves on every call.
    for (int k = 0; k < 1000; k++) {
        const uint32_t before = vm->random_seed;
        const int32_t v = call(fn_rand, 192, {}).v.i;
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        ASSERT_NE(vm->random_seed, before);
    }
}

// Two VMs keep two sequences.
TEST_F(MathBuiltinTest, EachVmHasItsOwnSeed)
{
    vel_vm *other = new vel_vm();
    ASSERT_EQ(vel_vm_init(other), 0);
    call(fn_rand_seed, 193, {I(1)});
    EXPECT_EQ(call(fn_rand, 192, {}).v.i, 16838);
    th->vm = other;
    fn_rand(192, 0, FIRST, th, other);
    EXPECT_EQ(th->stack[FIRST - 1].i, 0);
    th->vm = vm;
    EXPECT_EQ(call(fn_rand, 192, {}).v.i, 5758);
    vel_vm_deinit(other);
    delete other;
}

// A call without parameters on a full stack has no result slot at all.
TEST_F(MathBuiltinTest, RandWithoutAResultSlotWritesNothing)
{
    th->stack[0].i = SENTINEL;
    fn_rand(192, 0, 0, th, vm);
    EXPECT_EQ(th->stack[0].i, SENTINEL);
    EXPECT_EQ(vm->random_seed, 12345u);
}

// The interpreter finds each handler at its built-in's number.
TEST_F(MathBuiltinTest, HandlersStandAtTheirNumbers)
{
    for (const handler &h : HANDLERS)
        EXPECT_EQ(vel_vm_builtin_handlers[h.number], h.fn) << h.name;
    EXPECT_EQ(vel_vm_builtin_handlers[192], fn_rand);
    EXPECT_STREQ(vel_builtin_name(192), "rand");
    for (const handler &h : HANDLERS)
        EXPECT_STREQ(vel_builtin_name(h.number), h.name);
}
