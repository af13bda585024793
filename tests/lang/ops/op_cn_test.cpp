// Operations with a number: exact results per opcode and element type, the
// refusals, the region handling, the grouped row path against one element
// at a time, and the op_cn built-in's parameter forms.
#include "lang/ops/op_cn.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_op_cn.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// A colour or other raw 32-bit word as the INT32 value holding it.
double w(uint32_t bits)
{
    return (double)(int32_t)bits;
}

class OpCnTest : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
    }

    void TearDown() override
    {
        vel_vm_deinit(vm);
        delete vm;
        EXPECT_EQ(test_base_stop(), 0);
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    int32_t make(int32_t type, int32_t xs, int32_t ys, const std::vector<double> &values)
    {
        const int32_t n = vel_vm_new_container(-1, xs, ys, type, nullptr, vm);
        EXPECT_GE(n, 0);
        vel_vm_container *c = get(n);
        std::memset(c->data, 0, (size_t)c->size * vel_vm_element_size(type));
        for (size_t k = 0; k < values.size(); k++)
            put(c, (int64_t)k, values[k]);
        return n;
    }

    static void put(vel_vm_container *c, int64_t k, double v)
    {
        switch (c->type) {
        case VEL_INT8:
            ((int8_t *)c->data)[k] = (int8_t)v;
            break;
        case VEL_INT16:
            ((int16_t *)c->data)[k] = (int16_t)v;
            break;
        case VEL_INT32:
            ((int32_t *)c->data)[k] = (int32_t)v;
            break;
        case VEL_INT64:
            ((int64_t *)c->data)[k] = (int64_t)v;
            break;
        case VEL_FLOAT32:
            ((float *)c->data)[k] = (float)v;
            break;
        default:
            ((double *)c->data)[k] = v;
            break;
        }
    }

    std::vector<double> values(int32_t n)
    {
        vel_vm_container *c = get(n);
        std::vector<double> out((size_t)c->size);
        for (int64_t k = 0; k < c->size; k++) {
            switch (c->type) {
            case VEL_INT8:
                out[k] = ((int8_t *)c->data)[k];
                break;
            case VEL_INT16:
                out[k] = ((int16_t *)c->data)[k];
                break;
            case VEL_INT32:
                out[k] = ((int32_t *)c->data)[k];
                break;
            case VEL_INT64:
                out[k] = (double)((int64_t *)c->data)[k];
                break;
            case VEL_FLOAT32:
                out[k] = ((float *)c->data)[k];
                break;
            default:
                out[k] = ((double *)c->data)[k];
                break;
            }
        }
        return out;
    }

    std::vector<uint8_t> bytes(int32_t n)
    {
        vel_vm_container *c = get(n);
        const uint8_t *p = (const uint8_t *)c->data;
        return std::vector<uint8_t>(p, p + c->size * vel_vm_element_size(c->type));
    }

    // Runs the worker; the result as an arg (type and value).
    arg op(uint32_t opcode, int32_t n, arg num, int32_t x = 0, int32_t y = 0, int32_t xs = 0,
           int32_t ys = 0)
    {
        vel_vm_value r;
        r.raw = 12345;
        uint8_t t = 77;
        vel_vm_op_cn(opcode, n, num.v, num.type, x, y, xs, ys, &r, &t, vm);
        return arg{t, r};
    }

    int log_lines(const char *needle)
    {
        char *t = vel_vm_get_log_text(vm);
        int count = 0;
        for (const char *p = t; (p = std::strstr(p, needle)) != nullptr; p++)
            count++;
        bmem_free(t);
        return count;
    }
};

// ---------------------------------------------------------------------------
// Element-wise operations over a whole one-row container

struct ew_case {
    const char *name;
    int32_t type;
    uint32_t opcode;
    arg n;
    std::vector<double> in, out;
};

std::vector<ew_case> element_cases()
{
    return {
        {"abs_int8", VEL_INT8, VEL_OP_ABS, I(0), {-5, 2, -128}, {5, 2, 127}},
        {"abs_int8_n3", VEL_INT8, VEL_OP_ABS, I(3), {-5, 2, -128}, {8, 5, -126}},
        {"abs_int16", VEL_INT16, VEL_OP_ABS, I(0), {-32768, -1, 7}, {32767, 1, 7}},
        {"abs_int32", VEL_INT32, VEL_OP_ABS, I(0), {INT32_MIN, -9, 9}, {INT32_MAX, 9, 9}},
        {"abs_int16_float_n", VEL_INT16, VEL_OP_ABS, F(0.5f), {-3, 4}, {3, 4}},
        {"abs_float", VEL_FLOAT32, VEL_OP_ABS, F(0.5f), {-2.5, 1}, {3, 1.5}},
        {"add_int8_wraps", VEL_INT8, VEL_OP_ADD, I(10), {120}, {-126}},
        {"sadd_int8", VEL_INT8, VEL_OP_SADD, I(10), {120, -5}, {127, 5}},
        {"sadd_int8_float", VEL_INT8, VEL_OP_SADD, F(10.7f), {120}, {127}},
        {"ssub_int8_float", VEL_INT8, VEL_OP_SSUB, F(10.7f), {-120}, {-128}},
        {"sadd_int8_huge_n", VEL_INT8, VEL_OP_SADD, I(INT32_MAX), {100, -128}, {127, 127}},
        {"ssub_int16", VEL_INT16, VEL_OP_SSUB, I(100), {-32700, 0}, {-32768, -100}},
        {"add_int16_float_half", VEL_INT16, VEL_OP_ADD, F(0.5f), {3, -3}, {3, -2}},
        {"add_int32_wraps", VEL_INT32, VEL_OP_ADD, I(1), {INT32_MAX}, {INT32_MIN}},
        {"add_int32_float_out_of_range",
         VEL_INT32,
         VEL_OP_ADD,
         F(3e9f),
         {0, 1},
         {INT32_MIN, INT32_MIN}},
        {"add_int16_float_out_of_range", VEL_INT16, VEL_OP_ADD, F(3e9f), {5}, {0}},
        {"add_int32_float_nan", VEL_INT32, VEL_OP_ADD, F(NAN), {5}, {INT32_MIN}},
        {"add_float", VEL_FLOAT32, VEL_OP_ADD, I(2), {1.5, -2}, {3.5, 0}},
        {"sub_int8", VEL_INT8, VEL_OP_SUB, I(10), {-120}, {126}},
        {"sub_float", VEL_FLOAT32, VEL_OP_SUB, F(0.25f), {1}, {0.75}},
        {"sub2_int16_float", VEL_INT16, VEL_OP_SUB2, F(2.9f), {10}, {-8}},
        {"sub2_int8", VEL_INT8, VEL_OP_SUB2, I(100), {-100}, {-56}},
        {"sub2_float", VEL_FLOAT32, VEL_OP_SUB2, F(2.5f), {1}, {1.5}},
        {"mul_int16", VEL_INT16, VEL_OP_MUL, I(3), {20000}, {-5536}},
        {"mul_int8_float", VEL_INT8, VEL_OP_MUL, F(1.5f), {5, -5}, {7, -7}},
        {"mul_float", VEL_FLOAT32, VEL_OP_MUL, I(-2), {1.25}, {-2.5}},
        {"smul_int8", VEL_INT8, VEL_OP_SMUL, I(3), {50, -50, 7}, {127, -128, 21}},
        {"smul_int16_float", VEL_INT16, VEL_OP_SMUL, F(1e20f), {2, -2, 0}, {32767, -32768, 0}},
        {"smul_int32_wraps", VEL_INT32, VEL_OP_SMUL, I(4), {w(0x40000001u)}, {4}},
        {"smul_float", VEL_FLOAT32, VEL_OP_SMUL, F(2), {1e30}, {2e30}},
        {"mul_rshift15_int16",
         VEL_INT16,
         VEL_OP_MUL_RSHIFT15,
         I(16384),
         {16384, -16384},
         {8192, -8192}},
        {"mul_rshift15_int32_float", VEL_INT32, VEL_OP_MUL_RSHIFT15, F(2.5f), {32768}, {2}},
        {"mul_rshift15_float_int", VEL_FLOAT32, VEL_OP_MUL_RSHIFT15, I(65536), {3.7, -1}, {6, -2}},
        {"mul_rshift15_float_float", VEL_FLOAT32, VEL_OP_MUL_RSHIFT15, F(32768.0f), {3.5}, {3}},
        {"div2_int16", VEL_INT16, VEL_OP_DIV2, I(100), {0, 3, -3}, {0, 33, -33}},
        {"div2_int16_n0", VEL_INT16, VEL_OP_DIV2, I(0), {0, 3, -3}, {0, 0, 0}},
        {"div2_int32_min_by_minus_1",
         VEL_INT32,
         VEL_OP_DIV2,
         I(INT32_MIN),
         {-1, 2},
         {INT32_MIN, -1073741824}},
        {"div2_int8_float", VEL_INT8, VEL_OP_DIV2, F(10.0f), {4, 0}, {2, 0}},
        {"div2_float_int_zero", VEL_FLOAT32, VEL_OP_DIV2, I(3), {0, 2}, {0, 1.5}},
        {"div2_float_float_zero", VEL_FLOAT32, VEL_OP_DIV2, F(3), {0, 2}, {INF, 1.5}},
        {"div_int8_n0", VEL_INT8, VEL_OP_DIV, I(0), {5, -7}, {5, -7}},
        {"div_int16_n0", VEL_INT16, VEL_OP_DIV, I(0), {5, -7}, {5, -7}},
        {"div_int32_n0", VEL_INT32, VEL_OP_DIV, I(0), {5, -7}, {5, -7}},
        {"div_float_n0", VEL_FLOAT32, VEL_OP_DIV, I(0), {5, -7}, {5, -7}},
        {"div_float_float_zero", VEL_FLOAT32, VEL_OP_DIV, F(0), {1}, {INF}},
        {"div_int16", VEL_INT16, VEL_OP_DIV, I(4), {9, -9}, {2, -2}},
        {"div_int32_min_by_minus_1", VEL_INT32, VEL_OP_DIV, I(-1), {INT32_MIN, 5}, {INT32_MIN, -5}},
        {"div_int16_float", VEL_INT16, VEL_OP_DIV, F(4.0f), {9, -9}, {2, -2}},
        {"div_float", VEL_FLOAT32, VEL_OP_DIV, F(4.0f), {9}, {2.25}},
        {"limit_top_int8", VEL_INT8, VEL_OP_LIMIT_TOP, I(10), {5, 20, -128}, {5, 10, -128}},
        {"limit_top_int8_low_n", VEL_INT8, VEL_OP_LIMIT_TOP, I(-300), {5, -128}, {-44, -44}},
        {"limit_top_int8_at_max", VEL_INT8, VEL_OP_LIMIT_TOP, I(127), {127, 0}, {127, 0}},
        {"limit_top_int16_float", VEL_INT16, VEL_OP_LIMIT_TOP, F(4.5f), {4, 5}, {4, 4}},
        {"limit_bottom_int32", VEL_INT32, VEL_OP_LIMIT_BOTTOM, I(-3), {-9, 0}, {-3, 0}},
        {"limit_bottom_float", VEL_FLOAT32, VEL_OP_LIMIT_BOTTOM, F(0.5f), {0.25, 1}, {0.5, 1}},
        {"copy_less_int16", VEL_INT16, VEL_OP_COPY_LESS, I(2), {1, 3}, {2, 3}},
        {"copy_greater_float", VEL_FLOAT32, VEL_OP_COPY_GREATER, I(2), {1, 3}, {1, 2}},
        {"and_int8", VEL_INT8, VEL_OP_AND, I(0x0F), {-1, 0x35}, {15, 5}},
        {"or_int16", VEL_INT16, VEL_OP_OR, I(0x8000), {1}, {-32767}},
        {"xor_int32", VEL_INT32, VEL_OP_XOR, I(-1), {5}, {-6}},
        {"and_float", VEL_FLOAT32, VEL_OP_AND, I(6), {7.9, -1}, {6, 6}},
        {"or_float_float_n", VEL_FLOAT32, VEL_OP_OR, F(1.9f), {4.5}, {5}},
        {"lshift_int8", VEL_INT8, VEL_OP_LSHIFT, I(1), {64}, {-128}},
        {"lshift_int8_past_width", VEL_INT8, VEL_OP_LSHIFT, I(9), {3}, {0}},
        {"lshift_int32_masked", VEL_INT32, VEL_OP_LSHIFT, I(33), {3}, {6}},
        {"lshift_int32_31", VEL_INT32, VEL_OP_LSHIFT, I(31), {1}, {INT32_MIN}},
        {"rshift_int16", VEL_INT16, VEL_OP_RSHIFT, I(1), {-8}, {-4}},
        {"rshift_int8_past_width", VEL_INT8, VEL_OP_RSHIFT, I(20), {-8, 8}, {-1, 0}},
        {"rshift_int32_masked", VEL_INT32, VEL_OP_RSHIFT, I(-1), {INT32_MIN}, {-1}},
        {"lshift_float", VEL_FLOAT32, VEL_OP_LSHIFT, I(2), {3.9}, {12}},
        {"rshift_float", VEL_FLOAT32, VEL_OP_RSHIFT, I(1), {-7.5}, {-4}},
        {"equal_int8_never_255", VEL_INT8, VEL_OP_EQUAL, I(255), {-1, 5}, {0, 0}},
        {"equal_int16", VEL_INT16, VEL_OP_EQUAL, I(5), {5, 6}, {1, 0}},
        {"equal_int32_float", VEL_INT32, VEL_OP_EQUAL, F(5.5f), {5, 6}, {0, 0}},
        {"less_int8", VEL_INT8, VEL_OP_LESS, I(0), {-1, 0, 1}, {1, 0, 0}},
        {"less_int8_big_n", VEL_INT8, VEL_OP_LESS, I(1000), {-1, 127}, {1, 1}},
        {"greater_int32_float", VEL_INT32, VEL_OP_GREATER, F(1.5f), {1, 2}, {0, 1}},
        {"greater_float", VEL_FLOAT32, VEL_OP_GREATER, F(0.0f), {-1, 1}, {0, 1}},
        {"equal_float", VEL_FLOAT32, VEL_OP_EQUAL, I(2), {2, 3}, {1, 0}},
        {"copy_int8_low_bits", VEL_INT8, VEL_OP_COPY, I(0x1FF), {3, 4}, {-1, -1}},
        {"copy_int16_float", VEL_INT16, VEL_OP_COPY, F(-2.7f), {3}, {-2}},
        {"copy_float_int_n", VEL_FLOAT32, VEL_OP_COPY, I(2), {7, 8}, {2, 2}},
        {"h_flip_int16", VEL_INT16, VEL_OP_H_FLIP, I(0), {1, 2, 3}, {3, 2, 1}},
        {"h_flip_float_even", VEL_FLOAT32, VEL_OP_H_FLIP, I(0), {1, 2, 3, 4}, {4, 3, 2, 1}},
        {"h_derivative_int8", VEL_INT8, VEL_OP_H_DERIVATIVE, I(0), {5, 7, 4}, {5, 2, -3}},
        {"h_integral_int8", VEL_INT8, VEL_OP_H_INTEGRAL, I(0), {5, 2, -3}, {5, 7, 4}},
        {"h_integral_int8_wraps", VEL_INT8, VEL_OP_H_INTEGRAL, I(0), {100, 100}, {100, -56}},
        {"h_integral_float", VEL_FLOAT32, VEL_OP_H_INTEGRAL, I(0), {0.5, 0.25}, {0.5, 0.75}},
        {"h_derivative_int32",
         VEL_INT32,
         VEL_OP_H_DERIVATIVE,
         I(0),
         {INT32_MIN, 1},
         {INT32_MIN, INT32_MIN + 1}},
        {"color_add", VEL_INT32, VEL_OP_COLOR_ADD, I(0x101010), {w(0xFFF0F0F0u)}, {w(0x00FFFFFFu)}},
        {"color_add_black", VEL_INT32, VEL_OP_COLOR_ADD, I(0), {w(0xFFF0F0F0u)}, {w(0xFFF0F0F0u)}},
        {"color_add_float_n",
         VEL_INT32,
         VEL_OP_COLOR_ADD,
         F(257.9f),
         {w(0x01020304u)},
         {w(0x00020405u)}},
        {"color_sub", VEL_INT32, VEL_OP_COLOR_SUB, I(0x102030), {w(0xAA201010u)}, {w(0x00100000u)}},
        {"color_sub_black",
         VEL_INT32,
         VEL_OP_COLOR_SUB,
         I(0x7F000000),
         {w(0xAA201010u)},
         {w(0xAA201010u)}},
        {"color_sub2",
         VEL_INT32,
         VEL_OP_COLOR_SUB2,
         I(0x304050),
         {w(0xFF102060u)},
         {w(0x00202000u)}},
        {"color_sub2_black", VEL_INT32, VEL_OP_COLOR_SUB2, I(0), {w(0xFF102060u), 5}, {0, 0}},
        {"color_mul", VEL_INT32, VEL_OP_COLOR_MUL, I(0x808080), {w(0x00FF8040u)}, {w(0x007F4020u)}},
        {"color_mul_white",
         VEL_INT32,
         VEL_OP_COLOR_MUL,
         I(0xFFFFFF),
         {w(0xEEFF8040u)},
         {w(0xEEFF8040u)}},
        {"color_mul_black", VEL_INT32, VEL_OP_COLOR_MUL, I(0), {w(0xEEFF8040u)}, {0}},
        {"color_div", VEL_INT32, VEL_OP_COLOR_DIV, I(0x7F), {w(0x000000FFu)}, {w(0x0000007Fu)}},
        {"color_div_white", VEL_INT32, VEL_OP_COLOR_DIV, I(0xFFFFFF), {w(0xEEFF8040u)}, {0}},
        {"color_div_black", VEL_INT32, VEL_OP_COLOR_DIV, I(0), {w(0xEEFF8040u)}, {w(0xEEFF8040u)}},
    };
}

class OpCnElements : public OpCnTest, public ::testing::WithParamInterface<ew_case> {};

TEST_P(OpCnElements, Gives)
{
    const ew_case &k = GetParam();
    const int32_t n = make(k.type, (int32_t)k.in.size(), 1, k.in);
    const arg r = op(k.opcode, n, k.n);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.v.i, 0);
    const std::vector<double> got = values(n);
    ASSERT_EQ(got.size(), k.out.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], k.type == VEL_FLOAT32 ? (double)(float)k.out[i] : k.out[i])
            << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpCnElements, ::testing::ValuesIn(element_cases()),
                         [](const ::testing::TestParamInfo<ew_case> &i) { return i.param.name; });

// Colour operations work on the raw words of FLOAT32 elements too.
TEST_F(OpCnTest, ColourOnFloatWords)
{
    const int32_t n = make(VEL_FLOAT32, 1, 1, {});
    const uint32_t in = 0xFFF0F0F0u;
    std::memcpy(get(n)->data, &in, 4);
    EXPECT_EQ(op(VEL_OP_COLOR_ADD, n, I(0x101010)).v.i, 0);
    uint32_t out;
    std::memcpy(&out, get(n)->data, 4);
    EXPECT_EQ(out, 0x00FFFFFFu);
}

// ---------------------------------------------------------------------------
// Reductions

struct red_case {
    const char *name;
    int32_t type;
    uint32_t opcode;
    arg n;
    std::vector<double> in;
    uint8_t result_type;
    double result;
};

std::vector<red_case> reduction_cases()
{
    return {
        {"min_int8", VEL_INT8, VEL_OP_MIN, I(0), {5, -3, 7}, 0, -3},
        {"max_int16", VEL_INT16, VEL_OP_MAX, I(0), {-5, -3, -7}, 0, -3},
        {"min_int32", VEL_INT32, VEL_OP_MIN, I(0), {INT32_MIN, 0}, 0, INT32_MIN},
        {"max_float", VEL_FLOAT32, VEL_OP_MAX, I(0), {-1.5, -0.5}, 1, -0.5},
        {"min_float", VEL_FLOAT32, VEL_OP_MIN, I(0), {2.5, 1.25}, 1, 1.25},
        {"maxmod_int16_min", VEL_INT16, VEL_OP_MAXMOD, I(0), {-32768, 5}, 0, 32767},
        {"maxmod_int8_sum", VEL_INT8, VEL_OP_MAXMOD, I(-100), {-100}, 0, 200},
        {"maxmod_int8_min_sum", VEL_INT8, VEL_OP_MAXMOD, I(-28), {-100, 1}, 0, 127},
        {"maxmod_int32_min", VEL_INT32, VEL_OP_MAXMOD, I(0), {INT32_MIN, 1}, 0, INT32_MAX},
        {"maxmod_int8_int32_min_sum",
         VEL_INT8,
         VEL_OP_MAXMOD,
         I(INT32_MIN + 1),
         {-1},
         0,
         INT32_MAX},
        {"maxmod_float", VEL_FLOAT32, VEL_OP_MAXMOD, F(1.0f), {-3, 1.5}, 1, 2.5},
        {"sum_int32_wraps", VEL_INT32, VEL_OP_SUM, I(99), {INT32_MAX, 1}, 0, INT32_MIN},
        {"sum_float", VEL_FLOAT32, VEL_OP_SUM, I(0), {0.5, 0.25, -1}, 1, -0.25},
    };
}

class OpCnReductions : public OpCnTest, public ::testing::WithParamInterface<red_case> {};

TEST_P(OpCnReductions, Gives)
{
    const red_case &k = GetParam();
    const int32_t n = make(k.type, (int32_t)k.in.size(), 1, k.in);
    const std::vector<uint8_t> before = bytes(n);
    const arg r = op(k.opcode, n, k.n);
    ASSERT_EQ(r.type, k.result_type);
    if (k.result_type)
        EXPECT_EQ(r.v.f, (float)k.result);
    else
        EXPECT_EQ(r.v.i, (int32_t)k.result);
    EXPECT_EQ(bytes(n), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpCnReductions, ::testing::ValuesIn(reduction_cases()),
                         [](const ::testing::TestParamInfo<red_case> &i) { return i.param.name; });

TEST_F(OpCnTest, SumOfInt8IsThirtyTwoBit)
{
    const int32_t n = make(VEL_INT8, 300, 1, std::vector<double>(300, 100));
    const arg r = op(VEL_OP_SUM, n, I(0));
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.v.i, 30000);
}

// Float sums run in walk order: 1e8 + 1 + 1 ... stays 1e8 in single
// precision, where a reordered sum would grow.
TEST_F(OpCnTest, FloatSumInWalkOrder)
{
    std::vector<double> v(1000, 1.0);
    v[0] = 1e8;
    const int32_t n = make(VEL_FLOAT32, 1000, 1, v);
    float expect = 0;
    for (double d : v)
        expect += (float)d;
    const arg r = op(VEL_OP_SUM, n, I(0));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.v.f, expect);
}

TEST_F(OpCnTest, MinIgnoresElementsOutsideTheRegion)
{
    const int32_t n = make(VEL_INT16, 4, 2, {-100, 5, 6, 7, 8, 3, 9, 10});
    EXPECT_EQ(op(VEL_OP_MIN, n, I(0), 1, 0, 7, 0).v.i, 3);
    EXPECT_EQ(op(VEL_OP_MIN, n, I(0), 1, 0, 3, 2).v.i, 3);
    EXPECT_EQ(op(VEL_OP_MAX, n, I(0), 0, 1, 2, 1).v.i, 8);
}

TEST_F(OpCnTest, EmptyWalkGivesZeroResult)
{
    const int32_t a = make(VEL_INT32, 4, 4, {});
    const int32_t f = make(VEL_FLOAT32, 4, 4, {});
    // Starting at the right edge passes the clip but walks nothing.
    arg r = op(VEL_OP_SUM, a, I(0), 4, 0, 2, 1);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.v.i, 0);
    r = op(VEL_OP_MIN, f, I(0), 0, 4, 2, 1);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.v.f, 0.0f);
}

// ---------------------------------------------------------------------------
// Regions, running operations and mirrors in two dimensions

TEST_F(OpCnTest, TwoDimensionalRegionLeavesTheRestAlone)
{
    const int32_t n = make(VEL_INT32, 4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(op(VEL_OP_ADD, n, I(100), 1, 1, 2, 2).v.i, 0);
    EXPECT_EQ(values(n), (std::vector<double>{0, 1, 2, 3, 4, 105, 106, 7, 8, 109, 110, 11}));
    // Cut at the left: x = -2 and xsize 3 leaves column 0 only.
    EXPECT_EQ(op(VEL_OP_COPY, n, I(-1), -2, 0, 3, 2).v.i, 0);
    EXPECT_EQ(values(n), (std::vector<double>{-1, 1, 2, 3, -1, 105, 106, 7, 8, 109, 110, 11}));
}

TEST_F(OpCnTest, WholeContainerCoversEveryElement)
{
    const int32_t n = make(VEL_INT8, 320, 200, {});
    EXPECT_EQ(op(VEL_OP_COPY, n, I(1)).v.i, 0);
    EXPECT_EQ(op(VEL_OP_SUM, n, I(0)).v.i, 64000);
}

struct run_case {
    const char *name;
    int32_t type;
    uint32_t opcode;
    int32_t x, y, xs, ys;
    std::vector<double> in, out; // a 3 x 3 container
};

std::vector<run_case> running_cases()
{
    const std::vector<double> g = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return {
        {"h_integral_rows",
         VEL_INT16,
         VEL_OP_H_INTEGRAL,
         0,
         0,
         3,
         3,
         g,
         {1, 3, 6, 4, 9, 15, 7, 15, 24}},
        {"h_integral_1d_crosses_rows",
         VEL_INT16,
         VEL_OP_H_INTEGRAL,
         2,
         0,
         3,
         0,
         g,
         {1, 2, 3, 7, 12, 6, 7, 8, 9}},
        {"v_integral_columns",
         VEL_INT32,
         VEL_OP_V_INTEGRAL,
         1,
         0,
         2,
         3,
         g,
         {1, 2, 3, 4, 7, 9, 7, 15, 18}},
        {"v_integral_1d_nothing", VEL_INT32, VEL_OP_V_INTEGRAL, 0, 0, 9, 0, g, g},
        {"h_derivative_rows",
         VEL_FLOAT32,
         VEL_OP_H_DERIVATIVE,
         0,
         1,
         3,
         2,
         g,
         {1, 2, 3, 4, 1, 1, 7, 1, 1}},
        {"v_derivative_columns",
         VEL_INT8,
         VEL_OP_V_DERIVATIVE,
         0,
         0,
         3,
         3,
         g,
         {1, 2, 3, 3, 3, 3, 3, 3, 3}},
        {"v_integral_float",
         VEL_FLOAT32,
         VEL_OP_V_INTEGRAL,
         0,
         0,
         1,
         3,
         g,
         {1, 2, 3, 5, 5, 6, 12, 8, 9}},
        {"h_flip_region", VEL_INT8, VEL_OP_H_FLIP, 1, 1, 2, 2, g, {1, 2, 3, 4, 6, 5, 7, 9, 8}},
        {"h_flip_1d_range", VEL_INT16, VEL_OP_H_FLIP, 1, 0, 4, 0, g, {1, 5, 4, 3, 2, 6, 7, 8, 9}},
        {"v_flip_rows", VEL_FLOAT32, VEL_OP_V_FLIP, 0, 0, 3, 3, g, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {"v_flip_1d_nothing", VEL_INT32, VEL_OP_V_FLIP, 0, 0, 9, 0, g, g},
    };
}

class OpCnRunning : public OpCnTest, public ::testing::WithParamInterface<run_case> {};

TEST_P(OpCnRunning, Gives)
{
    const run_case &k = GetParam();
    const int32_t n = make(k.type, 3, 3, k.in);
    EXPECT_EQ(op(k.opcode, n, I(0), k.x, k.y, k.xs, k.ys).v.i, 0);
    EXPECT_EQ(values(n), k.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpCnRunning, ::testing::ValuesIn(running_cases()),
                         [](const ::testing::TestParamInfo<run_case> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Refusals

TEST_F(OpCnTest, RefusesWithoutWriting)
{
    const int32_t i64 = make(VEL_INT64, 3, 1, {1, 2, 3});
    const int32_t f64 = make(VEL_FLOAT64, 3, 1, {1, 2, 3});
    const int32_t i16 = make(VEL_INT16, 3, 1, {1, 2, 3});
    const int32_t i8 = make(VEL_INT8, 3, 1, {1, 2, 3});
    const int32_t i32 = make(VEL_INT32, 3, 1, {1, 2, 3});
    const int32_t f32 = make(VEL_FLOAT32, 3, 1, {1, 2, 3});
    for (uint32_t opc = 0; opc <= VEL_OP_CN_LAST; opc++) {
        for (int32_t c : {i64, f64}) {
            const std::vector<uint8_t> before = bytes(c);
            const arg r = op(opc, c, I(5));
            EXPECT_EQ(r.type, 0);
            EXPECT_EQ(r.v.i, -1) << "opcode " << opc;
            EXPECT_EQ(bytes(c), before);
        }
    }
    const uint32_t colour_ops[] = {VEL_OP_COLOR_SUB2, VEL_OP_COLOR_ADD, VEL_OP_COLOR_SUB,
                                   VEL_OP_COLOR_MUL, VEL_OP_COLOR_DIV};
    for (uint32_t opc : colour_ops)
        for (int32_t c : {i8, i16}) {
            const std::vector<uint8_t> before = bytes(c);
            EXPECT_EQ(op(opc, c, I(0x101010)).v.i, -1);
            EXPECT_EQ(bytes(c), before);
        }
    for (uint32_t opc : {(uint32_t)VEL_OP_SADD, (uint32_t)VEL_OP_SSUB})
        for (int32_t c : {i32, f32}) {
            const std::vector<uint8_t> before = bytes(c);
            EXPECT_EQ(op(opc, c, I(1)).v.i, -1);
            EXPECT_EQ(bytes(c), before);
        }
    EXPECT_EQ(log_lines("op_cn"), 0);
}

TEST_F(OpCnTest, MissingContainersAndEmptyRegions)
{
    const int32_t n = make(VEL_INT32, 4, 4, {1, 2, 3});
    const std::vector<uint8_t> before = bytes(n);
    EXPECT_EQ(op(VEL_OP_ADD, -1, I(1)).v.i, -1);
    EXPECT_EQ(op(VEL_OP_ADD, VEL_MAX_CONTAINERS, I(1)).v.i, -1);
    EXPECT_EQ(op(VEL_OP_ADD, n + 1, I(1)).v.i, -1);
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), 0, 0, 0, 5).v.i, -1);
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), -4, 0, 4, 1).v.i, -1);
    EXPECT_EQ(op(VEL_OP_SUM, n, I(1), -4, 0, 4, 0).v.i, -1);
    // Beyond the right edge: processed, nothing touched.
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), 4, 0, 2, 2).v.i, 0);
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), 16, 0, 2, 0).v.i, 0);
    // Huge regions are cut, not wrapped.
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), INT32_MAX, 0, INT32_MAX, 0).v.i, 0);
    EXPECT_EQ(op(VEL_OP_ADD, n, I(1), 3, INT32_MAX, INT32_MAX, INT32_MAX).v.i, 0);
    EXPECT_EQ(bytes(n), before);
}

TEST_F(OpCnTest, UnknownOpcodeLogsOnce)
{
    const int32_t n = make(VEL_INT32, 4, 1, {1, 2, 3});
    const std::vector<uint8_t> before = bytes(n);
    EXPECT_EQ(op(39, n, I(1)).v.i, -1);
    EXPECT_EQ(log_lines("op_cn: unknown opcode 39"), 1);
    // The region check comes first: no message for an empty region.
    EXPECT_EQ(op(40, n, I(1), -5, 0, 2, 1).v.i, -1);
    EXPECT_EQ(log_lines("op_cn: unknown opcode"), 1);
    EXPECT_EQ(bytes(n), before);
}

// ---------------------------------------------------------------------------
// The grouped row path gives what one element at a time gives: a region of
// one element never holds a whole 16-byte group.

struct simd_op {
    uint32_t opcode;
    arg n;
};

const simd_op SIMD_OPS[] = {
    {VEL_OP_ADD, I(7)},
    {VEL_OP_ADD, I(-300)},
    {VEL_OP_SUB, I(5)},
    {VEL_OP_MUL, I(-3)},
    {VEL_OP_AND, I(0x5A5A)},
    {VEL_OP_OR, I(0x1234)},
    {VEL_OP_XOR, I(-77)},
    {VEL_OP_LSHIFT, I(3)},
    {VEL_OP_LSHIFT, I(9)},
    {VEL_OP_LSHIFT, I(20)},
    {VEL_OP_LSHIFT, I(35)},
    {VEL_OP_RSHIFT, I(2)},
    {VEL_OP_RSHIFT, I(12)},
    {VEL_OP_RSHIFT, I(31)},
    {VEL_OP_COPY, I(9)},
    {VEL_OP_LIMIT_TOP, I(10)},
    {VEL_OP_LIMIT_BOTTOM, I(-10)},
    {VEL_OP_LIMIT_TOP, I(-1000)},
    {VEL_OP_COPY_LESS, I(1000)},
    {VEL_OP_EQUAL, I(3)},
    {VEL_OP_LESS, I(0)},
    {VEL_OP_GREATER, I(3)},
    {VEL_OP_EQUAL, I(1000)},
    {VEL_OP_ABS, I(0)},
    {VEL_OP_ABS, I(2)},
    {VEL_OP_SUB2, I(4)},
    {VEL_OP_DIV, F(3)},
    {VEL_OP_ADD, F(0.25f)},
    {VEL_OP_MUL, F(1.5f)},
    {VEL_OP_SUB, F(-2.5f)},
    {VEL_OP_LIMIT_TOP, F(3.5f)},
    {VEL_OP_LIMIT_BOTTOM, F(-3.5f)},
    {VEL_OP_LESS, F(0.5f)},
    {VEL_OP_EQUAL, F(3.0f)},
    {VEL_OP_COPY, F(-1.5f)},
    {VEL_OP_SUB2, F(0.5f)},
    {VEL_OP_SMUL, I(3)},
    {VEL_OP_DIV, I(3)},
};

void fill(vel_vm_container *c, uint32_t seed)
{
    const int32_t specials[] = {0, 1, -1, 3, 127, -128, 32767, -32768, INT32_MAX, INT32_MIN};
    for (int64_t k = 0; k < c->size; k++) {
        seed = seed * 1103515245u + 12345u;
        const int32_t v =
            (seed >> 8) % 5 == 0 ? specials[(seed >> 12) % 10] : (int32_t)(seed >> 16) % 200 - 100;
        switch (c->type) {
        case VEL_INT8:
            ((int8_t *)c->data)[k] = (int8_t)v;
            break;
        case VEL_INT16:
            ((int16_t *)c->data)[k] = (int16_t)v;
            break;
        case VEL_INT32:
            ((int32_t *)c->data)[k] = v;
            break;
        default:
            ((float *)c->data)[k] = (float)v * 0.5f;
            break;
        }
    }
}

TEST_F(OpCnTest, GroupedRowsMatchOneElementAtATime)
{
    constexpr int32_t LEN = 100;
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32}) {
        const int32_t a = make(type, LEN, 1, {});
        const int32_t b = make(type, LEN, 1, {});
        const int32_t es = vel_vm_element_size(type);
        for (const simd_op &s : SIMD_OPS) {
            // Every byte offset 0-15 from the data's alignment, in elements.
            for (int32_t off = 0; off < 16 / es + 1; off++) {
                for (int32_t width = 0; width <= 70; width++) {
                    fill(get(a), (uint32_t)(off * 131 + width));
                    std::memcpy(get(b)->data, get(a)->data, (size_t)LEN * es);
                    const arg r = op(s.opcode, a, s.n, off, 0, width, 1);
                    ASSERT_EQ(r.v.i, width > 0 ? 0 : -1);
                    for (int32_t i = 0; i < width; i++)
                        op(s.opcode, b, s.n, off + i, 0, 1, 1);
                    ASSERT_EQ(bytes(a), bytes(b)) << "type " << type << " opcode " << s.opcode
                                                  << " offset " << off << " width " << width;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The built-in

class OpCnBuiltinTest : public OpCnTest {
  protected:
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        OpCnTest::SetUp();
        th = builtin_new_thread(vm);
    }

    void TearDown() override
    {
        delete th;
        OpCnTest::TearDown();
    }

    // Calls with parameters must keep the slot below them.
    arg call(const std::vector<arg> &args)
    {
        builtin_call_checks checks;
        checks.below_kept = true;
        return builtin_call(fn_op_cn, 194, args, checks, th, vm);
    }
};

TEST_F(OpCnBuiltinTest, Forms)
{
    const int32_t n = make(VEL_INT16, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    // Whole container with 3 parameters, N a float added in single precision.
    arg r = call({I(VEL_OP_ADD), I(n), F(0.5f)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(values(n), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Offset and size.
    r = call({I(VEL_OP_ADD), I(n), I(10), I(3), I(2)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(values(n), (std::vector<double>{1, 2, 3, 14, 15, 6, 7, 8}));
    // x, y, xsize, ysize, read as integers.
    r = call({I(VEL_OP_SUB), I(n), I(1), F(1.9f), I(0), I(1), I(2)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(values(n), (std::vector<double>{1, 1, 3, 14, 15, 5, 7, 8}));
    // Other counts: the whole container.
    r = call({I(VEL_OP_MAX), I(n), I(0), I(1)});
    EXPECT_EQ(r.v.i, 15);
    // Two parameters: N is an integer 0.
    r = call({I(VEL_OP_COPY), I(n)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(values(n), std::vector<double>(8, 0));
}

TEST_F(OpCnBuiltinTest, ResultsAndEarlyEnds)
{
    const int32_t f = make(VEL_FLOAT32, 3, 1, {0.5, 0.25, 1});
    arg r = call({I(VEL_OP_SUM), I(f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 1.75f);
    // A size of 0 ends the call with the last parameter left in place.
    r = call({I(VEL_OP_COPY), I(f), I(9), I(0), I(0)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    r = call({I(VEL_OP_COPY), I(f), I(9), I(0), I(-4)});
    EXPECT_EQ(r.v.i, -4);
    r = call({I(VEL_OP_COPY), I(f), I(9), I(0), I(0), I(2), I(0)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(values(f), (std::vector<double>{0.5, 0.25, 1}));
    // Fewer than two parameters: 0.
    r = call({I(VEL_OP_SUM)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    r = call({});
    EXPECT_EQ(r.v.i, 0);
    // Refusals come back as -1.
    r = call({I(VEL_OP_ADD), I(-5), I(1)});
    EXPECT_EQ(r.v.i, -1);
    r = call({I(-1), I(f), I(1)});
    EXPECT_EQ(r.v.i, -1);
}

TEST(OpCnTable, BuiltIn194IsOpCn)
{
    EXPECT_EQ(vel_vm_builtin_handlers[194], &fn_op_cn);
}

} // namespace
