// Operations between two containers: exact results per opcode and element
// type, refusals and their messages, overlapping regions in one container,
// region-pair clipping, and the op_cc / op_ccn built-ins on a hand-built stack.
#include "lang/ops/op_cc.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_op_cc.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

class OpCcTest : public ::testing::Test {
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
        EXPECT_EQ(vel_vm_deinit(vm), 0);
        delete vm;
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // A container of the given shape holding the values from element 0.
    template <typename T>
    int32_t make(int32_t xs, int32_t ys, int32_t type, const std::vector<T> &values)
    {
        const int32_t n = vel_vm_new_container(-1, xs, ys, type, nullptr, vm);
        EXPECT_GE(n, 0);
        vel_vm_container *c = get(n);
        std::memset(c->data, 0, (size_t)c->size * vel_vm_element_size(type));
        for (size_t k = 0; k < values.size() && (int64_t)k < c->size; k++)
            static_cast<T *>(c->data)[k] = values[k];
        return n;
    }

    template <typename T> std::vector<T> vals(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const T *p = static_cast<const T *>(c->data);
        return std::vector<T>(p, p + c->size);
    }

    // The bytes of a container, for "nothing was written" checks.
    std::vector<uint8_t> bytes(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const uint8_t *p = static_cast<const uint8_t *>(c->data);
        return std::vector<uint8_t>(p, p + (size_t)c->size * vel_vm_element_size(c->type));
    }

    std::string ring() { return builtin_vm_log_text(vm); }

    static size_t count_of(const std::string &hay, const std::string &needle)
    {
        size_t k = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
            k++;
        return k;
    }

    // Whole-container op_cc between two one-row containers of type T.
    template <typename T>
    std::vector<T> whole(uint32_t op, int32_t type, const std::vector<T> &d,
                         const std::vector<T> &s, int32_t *result = nullptr)
    {
        const int32_t dn = make<T>((int32_t)d.size(), 1, type, d);
        const int32_t sn = make<T>((int32_t)s.size(), 1, type, s);
        const int32_t r = vel_vm_op_cc(op, dn, sn, 0, 0, 0, 0, 0, 0, vm);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0) << "opcode " << op;
        std::vector<T> out = vals<T>(dn);
        vel_vm_remove_container(dn, vm);
        vel_vm_remove_container(sn, vm);
        return out;
    }

    template <typename T>
    std::vector<T> whole_n(uint32_t op, int32_t type, const std::vector<T> &d,
                           const std::vector<T> &s, arg n, int32_t *result = nullptr)
    {
        const int32_t dn = make<T>((int32_t)d.size(), 1, type, d);
        const int32_t sn = make<T>((int32_t)s.size(), 1, type, s);
        const int32_t r = vel_vm_op_ccn(op, dn, sn, n.v, n.type, 0, 0, 0, 0, 0, 0, vm);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0) << "opcode " << op;
        std::vector<T> out = vals<T>(dn);
        vel_vm_remove_container(dn, vm);
        vel_vm_remove_container(sn, vm);
        return out;
    }
};

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// ---------------------------------------------------------------------------
// Integer element types: one table, values given as 32-bit integers and
// stored in the element type (which the expected values must fit).

struct int_case {
    uint32_t op;
    int32_t type;
    std::vector<int32_t> d, s, want;
};

const int_case INT_CASES[] = {
    // Wrap-around and saturation.
    {VEL_OP_ADD, VEL_INT8, {100, -128, 1}, {100, -1, 2}, {-56, 127, 3}},
    {VEL_OP_SADD, VEL_INT8, {100, -100, 5}, {100, -100, -7}, {127, -128, -2}},
    {VEL_OP_SSUB, VEL_INT8, {-100, 100}, {100, -100}, {-128, 127}},
    {VEL_OP_SMUL, VEL_INT8, {16, -16, 3}, {16, 16, -4}, {127, -128, -12}},
    {VEL_OP_MUL, VEL_INT8, {16, -3}, {16, 5}, {0, -15}},
    {VEL_OP_SUB, VEL_INT8, {-128}, {1}, {127}},
    {VEL_OP_ADD, VEL_INT16, {32767, -5}, {1, 3}, {-32768, -2}},
    {VEL_OP_SADD, VEL_INT16, {30000, -30000}, {10000, -10000}, {32767, -32768}},
    {VEL_OP_SSUB, VEL_INT16, {-30000, 30000}, {10000, -10000}, {-32768, 32767}},
    {VEL_OP_SMUL, VEL_INT16, {300, -300}, {300, 300}, {32767, -32768}},
    {VEL_OP_ADD, VEL_INT32, {INT_MAX, -7}, {1, 3}, {INT_MIN, -4}},
    {VEL_OP_SUB, VEL_INT32, {INT_MIN}, {1}, {INT_MAX}},
    {VEL_OP_MUL, VEL_INT32, {65536, -3}, {65536, 7}, {0, -21}},
    // Fixed-point products: a 32-bit product shifted arithmetically.
    {VEL_OP_MUL_RSHIFT15, VEL_INT16, {16384, -16384}, {16384, 16384}, {8192, -8192}},
    {VEL_OP_MUL_RSHIFT15, VEL_INT8, {127, -128}, {127, 127}, {0, -1}},
    {VEL_OP_MUL_RSHIFT15, VEL_INT32, {32768, 1000}, {65536, 32768}, {-65536, 1000}},
    // Quotients truncate toward zero; 0 divisors and INT_MIN / -1 never trap.
    {VEL_OP_DIV, VEL_INT8, {7, -7, 5, -128}, {2, 2, 0, -1}, {3, -3, 0, -128}},
    {VEL_OP_DIV, VEL_INT16, {-32768, 100, 9}, {-1, 0, -4}, {-32768, 0, -2}},
    {VEL_OP_DIV,
     VEL_INT32,
     {INT_MIN, 7, 7, INT_MIN},
     {-1, 0, -2, 2},
     {INT_MIN, 0, -3, -1073741824}},
    // Bitwise logic and shifts (counts modulo 32, on the sign-extended value).
    {VEL_OP_AND, VEL_INT8, {-1, 0x5A}, {0x0F, 0x3C}, {0x0F, 0x18}},
    {VEL_OP_OR, VEL_INT16, {0x0F00, -32768}, {0x00F0, 1}, {0x0FF0, -32767}},
    {VEL_OP_XOR, VEL_INT32, {-1, 0x1234}, {0x0F0F0F0F, 0x1234}, {(int32_t)0xF0F0F0F0, 0}},
    {VEL_OP_LSHIFT, VEL_INT8, {64, 1, 1}, {1, 33, -31}, {-128, 2, 2}},
    {VEL_OP_LSHIFT, VEL_INT32, {1, 1, 3}, {33, 31, 32}, {2, INT_MIN, 3}},
    {VEL_OP_RSHIFT, VEL_INT16, {-8, 1024, -1}, {1, 36, 15}, {-4, 64, -1}},
    {VEL_OP_RSHIFT, VEL_INT32, {INT_MIN, -1, 256}, {31, 40, -28}, {-1, -1, 16}},
    // Comparisons write 1 or 0 (signed compare).
    {VEL_OP_LESS, VEL_INT16, {1, 5}, {3, 3}, {1, 0}},
    {VEL_OP_EQUAL, VEL_INT8, {-1, 4}, {-1, 5}, {1, 0}},
    {VEL_OP_GREATER, VEL_INT32, {-1, 9, 2}, {1, 3, 2}, {0, 1, 0}},
    {VEL_OP_LESS, VEL_INT8, {-128, 127}, {127, -128}, {1, 0}},
    // Copies, larger-of, smaller-of, masking.
    {VEL_OP_COPY, VEL_INT16, {1, 2, 3}, {-4, 5, -6}, {-4, 5, -6}},
    {VEL_OP_COPY_LESS, VEL_INT32, {1, 9, -5}, {4, 2, -5}, {4, 9, -5}},
    {VEL_OP_COPY_GREATER, VEL_INT32, {1, 9, -5}, {4, 2, -5}, {1, 2, -5}},
    {VEL_OP_COPY_LESS, VEL_INT8, {-100, 3}, {-3, -100}, {-3, 3}},
    {VEL_OP_COPY_GREATER, VEL_INT16, {-100, 3}, {-3, -100}, {-100, -100}},
    {VEL_OP_BMUL, VEL_INT32, {5, 6, 7}, {0, 7, 0}, {0, 6, 0}},
    {VEL_OP_BMUL, VEL_INT8, {5, 6, 7}, {0, -1, 0}, {0, 6, 0}},
};

template <typename T> std::vector<T> narrow_to(const std::vector<int32_t> &v)
{
    return std::vector<T>(v.begin(), v.end());
}

TEST_F(OpCcTest, IntegerOpcodesGiveExactResults)
{
    for (const int_case &c : INT_CASES) {
        SCOPED_TRACE("opcode " + std::to_string(c.op) + " type " + std::to_string(c.type));
        std::vector<int32_t> got;
        if (c.type == VEL_INT8) {
            for (int8_t v :
                 whole<int8_t>(c.op, c.type, narrow_to<int8_t>(c.d), narrow_to<int8_t>(c.s)))
                got.push_back(v);
        } else if (c.type == VEL_INT16) {
            for (int16_t v :
                 whole<int16_t>(c.op, c.type, narrow_to<int16_t>(c.d), narrow_to<int16_t>(c.s)))
                got.push_back(v);
        } else {
            got = whole<int32_t>(c.op, c.type, c.d, c.s);
        }
        EXPECT_EQ(got, c.want);
    }
}

// ---------------------------------------------------------------------------
// FLOAT32: single-precision arithmetic; the integer operations truncate both
// elements (not-a-number and out-of-range to INT_MIN) and convert back.

struct float_case {
    uint32_t op;
    std::vector<float> d, s, want;
};

const float_case FLOAT_CASES[] = {
    {VEL_OP_ADD, {1.5f, 3e38f}, {2.25f, 3e38f}, {3.75f, INF}},
    {VEL_OP_SUB, {1.5f}, {2.25f}, {-0.75f}},
    {VEL_OP_MUL, {1.5f, -2.0f}, {2.0f, 0.25f}, {3.0f, -0.5f}},
    {VEL_OP_DIV, {1.0f, -1.0f, 3.0f}, {0.0f, 0.0f, 2.0f}, {INF, -INF, 1.5f}},
    {VEL_OP_MUL_RSHIFT15, {2.9f, 256.5f, -300.7f}, {3.9f, 128.9f, 300.2f}, {0.0f, 1.0f, -3.0f}},
    {VEL_OP_AND, {7.9f, -1.5f}, {3.2f, 6.0f}, {3.0f, 6.0f}},
    {VEL_OP_OR, {4.5f, 3e9f}, {1.9f, 0.0f}, {5.0f, -2147483648.0f}},
    {VEL_OP_XOR, {5.0f, NaN}, {1.0f, 0.0f}, {4.0f, -2147483648.0f}},
    {VEL_OP_LSHIFT, {1.5f, 3.0f}, {33.7f, -30.0f}, {2.0f, 12.0f}},
    {VEL_OP_RSHIFT, {-8.9f, 1024.0f}, {1.0f, 36.0f}, {-4.0f, 64.0f}},
    {VEL_OP_EQUAL, {0.0f, 1.0f, NaN}, {-0.0f, 2.0f, NaN}, {1.0f, 0.0f, 0.0f}},
    {VEL_OP_LESS, {1.0f, 2.0f, NaN}, {2.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
    {VEL_OP_GREATER, {1.0f, 2.0f}, {2.0f, 1.0f}, {0.0f, 1.0f}},
    {VEL_OP_COPY_LESS, {1.5f, 9.0f}, {4.25f, 2.0f}, {4.25f, 9.0f}},
    {VEL_OP_COPY_GREATER, {1.5f, 9.0f}, {4.25f, 2.0f}, {1.5f, 2.0f}},
    {VEL_OP_BMUL, {5.0f, 6.0f, 7.0f, 8.0f}, {0.0f, 7.0f, -0.0f, NaN}, {0.0f, 6.0f, 0.0f, 8.0f}},
};

TEST_F(OpCcTest, Float32OpcodesGiveExactResults)
{
    for (const float_case &c : FLOAT_CASES) {
        SCOPED_TRACE("opcode " + std::to_string(c.op));
        const std::vector<float> got = whole<float>(c.op, VEL_FLOAT32, c.d, c.s);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t k = 0; k < got.size(); k++)
            EXPECT_EQ(bits(got[k]), bits(c.want[k])) << "element " << k << ": " << got[k];
    }
}

TEST_F(OpCcTest, Float32CopyAndExchangeMoveRawWords)
{
    const float snan = from_bits(0x7FA00001u);
    const std::vector<float> copied =
        whole<float>(VEL_OP_COPY, VEL_FLOAT32, {1.0f, 2.0f}, {snan, -0.0f});
    EXPECT_EQ(bits(copied[0]), 0x7FA00001u);
    EXPECT_EQ(bits(copied[1]), 0x80000000u);

    const int32_t d = make<float>(2, 1, VEL_FLOAT32, {1.0f, 2.0f});
    const int32_t s = make<float>(2, 1, VEL_FLOAT32, {snan, 3.0f});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_EXCHANGE, d, s, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(bits(vals<float>(d)[0]), 0x7FA00001u);
    EXPECT_EQ(vals<float>(d)[1], 3.0f);
    EXPECT_EQ(vals<float>(s), (std::vector<float>{1.0f, 2.0f}));
}

// ---------------------------------------------------------------------------
// Colour words, on INT32 and FLOAT32 data alike (raw 32-bit words).

struct colour_case {
    uint32_t op;
    uint32_t d, s, want;
};

const colour_case COLOUR_CASES[] = {
    // A black source (low 24 bits 0) leaves the word, top byte included.
    {VEL_OP_COLOR_ADD, 0xFF102030u, 0xAB000000u, 0xFF102030u},
    {VEL_OP_COLOR_ADD, 0xFFF0F0F0u, 0x00101010u, 0x00FFFFFFu},
    {VEL_OP_COLOR_ADD, 0x77050403u, 0x00010203u, 0x00060606u},
    {VEL_OP_COLOR_SUB, 0xFF102030u, 0x00000000u, 0xFF102030u},
    {VEL_OP_COLOR_SUB, 0xFF102030u, 0x00203010u, 0x00000020u},
    {VEL_OP_COLOR_MUL, 0xFF123456u, 0x00FFFFFFu, 0xFF123456u},
    {VEL_OP_COLOR_MUL, 0xFF123456u, 0xFFFFFFFFu, 0xFF123456u},
    {VEL_OP_COLOR_MUL, 0xFF123456u, 0x12000000u, 0x00000000u},
    {VEL_OP_COLOR_MUL, 0x00FF8040u, 0x00808080u, 0x007F4020u},
    {VEL_OP_COLOR_DIV, 0xFF123456u, 0x00000000u, 0xFF123456u},
    {VEL_OP_COLOR_DIV, 0xFF123456u, 0x00FFFFFFu, 0x00000000u},
    {VEL_OP_COLOR_DIV, 0xFFFF8040u, 0x00808080u, 0x007E3F1Fu},
};

TEST_F(OpCcTest, ColourOperationsOnInt32AndFloat32Words)
{
    for (const colour_case &c : COLOUR_CASES) {
        SCOPED_TRACE("opcode " + std::to_string(c.op));
        const std::vector<int32_t> i =
            whole<int32_t>(c.op, VEL_INT32, {(int32_t)c.d}, {(int32_t)c.s});
        EXPECT_EQ((uint32_t)i[0], c.want);
        const std::vector<float> f =
            whole<float>(c.op, VEL_FLOAT32, {from_bits(c.d)}, {from_bits(c.s)});
        EXPECT_EQ(bits(f[0]), c.want);
    }
}

// ---------------------------------------------------------------------------
// Refusals: -1, nothing written, no message.

TEST_F(OpCcTest, UnsupportedTypesAreRefusedSilently)
{
    struct refusal {
        uint32_t op;
        int32_t type;
    };
    const refusal cases[] = {
        {VEL_OP_SADD, VEL_INT32},      {VEL_OP_SADD, VEL_FLOAT32},     {VEL_OP_SSUB, VEL_INT32},
        {VEL_OP_SSUB, VEL_FLOAT32},    {VEL_OP_SMUL, VEL_INT32},       {VEL_OP_SMUL, VEL_FLOAT32},
        {VEL_OP_COLOR_ADD, VEL_INT8},  {VEL_OP_COLOR_SUB, VEL_INT16},  {VEL_OP_COLOR_MUL, VEL_INT8},
        {VEL_OP_COLOR_DIV, VEL_INT16}, {VEL_OP_ADD, VEL_INT64},        {VEL_OP_COPY, VEL_FLOAT64},
        {VEL_OP_COMPARE, VEL_INT64},   {VEL_OP_EXCHANGE, VEL_FLOAT64},
    };
    const std::string before = ring();
    for (const refusal &c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.op) + " type " + std::to_string(c.type));
        const int32_t d = make<uint8_t>(8, 1, c.type, {1, 2, 3, 4, 5, 6, 7, 8});
        const int32_t s = make<uint8_t>(8, 1, c.type, {9, 9, 9, 9, 9, 9, 9, 9});
        const std::vector<uint8_t> d0 = bytes(d), s0 = bytes(s);
        EXPECT_EQ(vel_vm_op_cc(c.op, d, s, 0, 0, 0, 0, 0, 0, vm), -1);
        EXPECT_EQ(bytes(d), d0);
        EXPECT_EQ(bytes(s), s0);
        vel_vm_remove_container(d, vm);
        vel_vm_remove_container(s, vm);
    }
    const int32_t d = make<int64_t>(2, 1, VEL_INT64, {1, 2});
    const int32_t s = make<int64_t>(2, 1, VEL_INT64, {3, 4});
    EXPECT_EQ(vel_vm_op_ccn(VEL_OP_MUL_RSHIFT, d, s, I(1).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 0, vm),
              -1);
    EXPECT_EQ(vals<int64_t>(d), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(ring(), before);
}

TEST_F(OpCcTest, MissingContainersAndEmptyRegionsAreRefusedSilently)
{
    const int32_t a = make<int32_t>(4, 1, VEL_INT32, {1, 2, 3, 4});
    const int32_t b = make<int32_t>(4, 1, VEL_INT32, {5, 6, 7, 8});
    const std::string before = ring();
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, -1, b, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, 16384, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, 16383, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, INT_MIN, 0, 0, 0, 0, 0, 0, vm), -1);
    // Nothing to do after the cut at the near edges: a width of 0 with rows,
    // or a negative offset that eats the whole size.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, b, 0, 0, 0, 0, 0, 5, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, b, -4, 0, 0, 0, 4, 0, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, a, b, 0, 0, -2, 0, 2, 1, vm), -1);
    // An unknown opcode with an empty region: the region check comes first.
    EXPECT_EQ(vel_vm_op_cc(99, a, b, 0, 0, 0, 0, 0, 5, vm), -1);
    EXPECT_EQ(vel_vm_op_ccn(99, a, b, I(1).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 5, vm), -1);
    EXPECT_EQ(ring(), before);
    EXPECT_EQ(vals<int32_t>(a), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(OpCcTest, NativeRecordContainersAreNotTouched)
{
    const int32_t a = make<int32_t>(4, 1, VEL_INT32, {1, 2, 3, 4});
    const int32_t b = make<int32_t>(4, 1, VEL_INT32, {5, 6, 7, 8});
    vel_vm_set_container_record_kind(b, VEL_RECORD_FILTER, vm);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_EXCHANGE, a, b, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, b, a, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vals<int32_t>(a), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(vals<int32_t>(b), (std::vector<int32_t>{5, 6, 7, 8}));
    vel_vm_set_container_record_kind(b, VEL_RECORD_NONE, vm);
}

TEST_F(OpCcTest, TypeMismatchLogsBothTypeNamesOnce)
{
    const int32_t d = make<int16_t>(2, 1, VEL_INT16, {1, 2});
    const int32_t s = make<float>(2, 1, VEL_FLOAT32, {3.0f, 4.0f});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, d, s, 0, 0, 0, 0, 0, 0, vm), -1);
    std::string log = ring();
    EXPECT_EQ(count_of(log, "op_cc: dest.type(INT16) != src.type(FLOAT32); source type must be "
                            "equal to destination type"),
              1u)
        << log;
    EXPECT_EQ(vel_vm_op_ccn(VEL_OP_MUL_DIV, s, d, I(0).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 0, vm), -1);
    log = ring();
    EXPECT_EQ(count_of(log, "op_ccn: dest.type(FLOAT32) != src.type(INT16); source type must be "
                            "equal to destination type"),
              1u)
        << log;
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(vals<float>(s), (std::vector<float>{3.0f, 4.0f}));
}

TEST_F(OpCcTest, UnknownOpcodesAreLoggedPerWorker)
{
    const int32_t d = make<int32_t>(2, 1, VEL_INT32, {1, 2});
    const int32_t s = make<int32_t>(2, 1, VEL_INT32, {3, 4});
    for (uint32_t op : {15u, 42u, 0xFFFFFFFFu})
        EXPECT_EQ(vel_vm_op_cc(op, d, s, 0, 0, 0, 0, 0, 0, vm), -1);
    for (uint32_t op : {41u, 44u, 16u})
        EXPECT_EQ(vel_vm_op_ccn(op, d, s, I(1).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 0, vm), -1);
    const std::string log = ring();
    EXPECT_EQ(count_of(log, "op_cc: unknown opcode 15\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "op_cc: unknown opcode 42\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "op_cc: unknown opcode -1\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "op_ccn: unknown opcode 41\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "op_ccn: unknown opcode 44\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "op_ccn: unknown opcode 16\n"), 1u) << log;
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// The lexicographic comparison.

TEST_F(OpCcTest, CompareStopsAtTheFirstDifference)
{
    int32_t r = 7;
    EXPECT_EQ(whole<int32_t>(VEL_OP_COMPARE, VEL_INT32, {1, 5, 0}, {1, 5, 0}, &r),
              (std::vector<int32_t>{1, 5, 0}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(whole<int32_t>(VEL_OP_COMPARE, VEL_INT32, {1, 5, 0}, {1, 3, 9}, &r),
              (std::vector<int32_t>{1, 5, 0}));
    EXPECT_EQ(r, 1);
    whole<int32_t>(VEL_OP_COMPARE, VEL_INT32, {1, 3, 9}, {1, 5, 0}, &r);
    EXPECT_EQ(r, -1);
    whole<int8_t>(VEL_OP_COMPARE, VEL_INT8, {-1}, {1}, &r);
    EXPECT_EQ(r, -1);
    whole<int16_t>(VEL_OP_COMPARE, VEL_INT16, {-32768, 4}, {-32768, 3}, &r);
    EXPECT_EQ(r, 1);
    whole<float>(VEL_OP_COMPARE, VEL_FLOAT32, {NaN, 0.0f}, {NaN, 1.0f}, &r);
    EXPECT_EQ(r, -1);
    whole<float>(VEL_OP_COMPARE, VEL_FLOAT32, {1.0f}, {NaN}, &r);
    EXPECT_EQ(r, -1);
    whole<float>(VEL_OP_COMPARE, VEL_FLOAT32, {0.0f, 2.5f}, {-0.0f, 2.0f}, &r);
    EXPECT_EQ(r, 1);
    whole<float>(VEL_OP_COMPARE, VEL_FLOAT32, {0.0f}, {-0.0f}, &r);
    EXPECT_EQ(r, 0);

    // A region starting beyond the right edge passes the clip and holds no
    // element: equal.
    const int32_t d = make<int32_t>(4, 1, VEL_INT32, {1, 2, 3, 4});
    const int32_t s = make<int32_t>(4, 1, VEL_INT32, {0, 0, 0, 0});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COMPARE, d, s, 4, 0, 0, 0, 2, 1, vm), 0);
    // Only the region is compared: element 0 differs, the rest match.
    const int32_t t = make<int32_t>(4, 1, VEL_INT32, {9, 2, 3, 4});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COMPARE, d, t, 1, 0, 1, 0, 3, 0, vm), 0);
}

// ---------------------------------------------------------------------------
// Source and destination in one container: each source element is read just
// before its destination element is written.

TEST_F(OpCcTest, OverlappingRegionsInOneContainer)
{
    const int32_t c = make<int32_t>(5, 1, VEL_INT32, {1, 2, 3, 4, 5});
    // Forward copy: the value written at x = 1 is the source of x = 2, and so on.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, c, c, 1, 0, 0, 0, 4, 1, vm), 0);
    EXPECT_EQ(vals<int32_t>(c), (std::vector<int32_t>{1, 1, 1, 1, 1}));

    const int32_t b = make<int16_t>(5, 1, VEL_INT16, {1, 2, 3, 4, 5});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, b, b, 0, 0, 1, 0, 4, 0, vm), 0);
    EXPECT_EQ(vals<int16_t>(b), (std::vector<int16_t>{2, 3, 4, 5, 5}));

    // Running sums fall out of ADD with the source one element behind.
    const int32_t f = make<float>(4, 1, VEL_FLOAT32, {1.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, f, f, 1, 0, 0, 0, 3, 1, vm), 0);
    EXPECT_EQ(vals<float>(f), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));

    // A region with itself: every element meets itself.
    const int32_t e = make<int8_t>(3, 1, VEL_INT8, {100, -3, 7});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, e, e, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(vals<int8_t>(e), (std::vector<int8_t>{-56, -6, 14}));
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_EXCHANGE, e, e, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(vals<int8_t>(e), (std::vector<int8_t>{-56, -6, 14}));

    // Overlapping exchange one element apart carries the first element along.
    const int32_t x = make<int32_t>(4, 1, VEL_INT32, {1, 2, 3, 4});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_EXCHANGE, x, x, 1, 0, 0, 0, 3, 1, vm), 0);
    EXPECT_EQ(vals<int32_t>(x), (std::vector<int32_t>{2, 3, 4, 1}));

    // Two rows apart vertically in a 2 x 3 container: row 1 gets row 0, then
    // row 2 gets the new row 1.
    const int32_t v = make<int32_t>(2, 3, VEL_INT32, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, v, v, 0, 1, 0, 0, 2, 2, vm), 0);
    EXPECT_EQ(vals<int32_t>(v), (std::vector<int32_t>{1, 2, 1, 2, 1, 2}));
}

TEST_F(OpCcTest, ExchangeSwapsTwoContainersRegions)
{
    const int32_t d = make<int16_t>(3, 2, VEL_INT16, {1, 2, 3, 4, 5, 6});
    const int32_t s = make<int16_t>(2, 2, VEL_INT16, {-1, -2, -3, -4});
    // 2 x 2 at (1, 0) in d against (0, 0) in s.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_EXCHANGE, d, s, 1, 0, 0, 0, 2, 2, vm), 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{1, -1, -2, 4, -3, -4}));
    EXPECT_EQ(vals<int16_t>(s), (std::vector<int16_t>{2, 3, 5, 6}));
}

// ---------------------------------------------------------------------------
// Region pairs of different shapes.

TEST_F(OpCcTest, WholeFormTakesTheDestinationShape)
{
    std::vector<int32_t> src(16);
    for (int k = 0; k < 16; k++)
        src[k] = k;
    const int32_t d = make<int32_t>(4, 2, VEL_INT32, {});
    const int32_t s = make<int32_t>(8, 2, VEL_INT32, src);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, d, s, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{0, 1, 2, 3, 8, 9, 10, 11}));

    // A narrower source cuts the width to its own minus src_x; the source
    // offsets of the whole form are kept.
    const int32_t n = make<int32_t>(5, 2, VEL_INT32, {});
    const int32_t m = make<int32_t>(3, 2, VEL_INT32, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, n, m, 0, 0, 1, 0, 0, 0, vm), 0);
    EXPECT_EQ(vals<int32_t>(n), (std::vector<int32_t>{2, 3, 0, 0, 0, 5, 6, 0, 0, 0}));
}

TEST_F(OpCcTest, TwoDimensionalClippingKeepsThePairAligned)
{
    std::vector<int32_t> src(24);
    for (int k = 0; k < 24; k++)
        src[k] = 100 + k;
    const int32_t s = make<int32_t>(8, 3, VEL_INT32, src);

    // dest_x = -2 moves the source start from 4 to 6 and cuts two columns;
    // the far edge of the source then leaves width 2.
    const int32_t d = make<int32_t>(4, 2, VEL_INT32, {});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, d, s, -2, 0, 4, 1, 5, 2, vm), 0);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{114, 115, 0, 0, 122, 123, 0, 0}));

    // src_x = -1 with dest_x = 3 moves the destination start to 4, on a
    // destination 6 wide; src_y = -1 does the same for the rows.
    const int32_t e = make<int32_t>(6, 2, VEL_INT32, {});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, e, s, 3, 0, -1, -1, 10, 3, vm), 0);
    EXPECT_EQ(vals<int32_t>(e), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 101}));

    // A region starting at the right edge passes the clip, touches nothing
    // and counts as done.
    const int32_t f = make<int32_t>(4, 2, VEL_INT32, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, f, s, 4, 0, 0, 0, 3, 2, vm), 0);
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, f, s, 0, 0, 0, 3, 3, 2, vm), 0);
    EXPECT_EQ(vals<int32_t>(f), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(OpCcTest, OneDimensionalPairsByRunningIndex)
{
    // Containers of different shapes: 3 x 2 and 2 x 3, six elements each;
    // the run crosses row boundaries on both sides.
    const int32_t d = make<int16_t>(3, 2, VEL_INT16, {10, 20, 30, 40, 50, 60});
    const int32_t s = make<int16_t>(2, 3, VEL_INT16, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, d, s, 1, 0, 2, 0, 3, 0, vm), 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{10, 23, 34, 45, 50, 60}));

    // The count is cut at the end of the shorter run: the source's here.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, d, s, 0, 0, 4, 0, 100, 0, vm), 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{5, 6, 34, 45, 50, 60}));

    // A negative destination offset moves the source start along with it.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, d, s, -2, 0, 0, 0, 4, 0, vm), 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{3, 4, 34, 45, 50, 60}));

    // Starting at the last element of the destination or beyond: nothing.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_COPY, d, s, 6, 0, 0, 0, 4, 0, vm), 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{3, 4, 34, 45, 50, 60}));
}

TEST_F(OpCcTest, HugeRegionValuesStayInsideTheContainers)
{
    const int32_t d = make<int8_t>(4, 4, VEL_INT8, {});
    const int32_t s =
        make<int8_t>(4, 4, VEL_INT8, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    // Sizes and offsets near the ends of the 32-bit range must neither wrap
    // into a valid region nor reach outside the data. A region that a
    // negative offset empties is refused (-1); one that the containers' ends
    // cut to nothing runs and touches nothing (0). The last column is the
    // result.
    const int32_t big[][7] = {
        {INT_MAX, 0, 0, 0, INT_MAX, 1, 0},   {0, 0, INT_MAX, 0, INT_MAX, 0, 0},
        {INT_MIN, 0, 0, 0, INT_MAX, 0, -1},  {0, INT_MIN, 0, 0, 1, INT_MAX, -1},
        {-1, -1, INT_MAX, INT_MAX, 2, 2, 0}, {0, 0, INT_MIN, 0, INT_MAX, 1, -1},
    };
    for (const auto &r : big) {
        EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, d, s, r[0], r[1], r[2], r[3], r[4], r[5], vm), r[6])
            << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << " " << r[4] << " " << r[5];
    }
    EXPECT_EQ(vals<int8_t>(d), std::vector<int8_t>(16, 0));
    // The largest valid sizes are cut to the containers.
    EXPECT_EQ(vel_vm_op_cc(VEL_OP_ADD, d, s, 0, 0, 0, 0, INT_MAX, INT_MAX, vm), 0);
    EXPECT_EQ(vals<int8_t>(d), std::vector<int8_t>(16, 1));
}

// ---------------------------------------------------------------------------
// Operations between two regions and a number.

TEST_F(OpCcTest, MulDivWithIntegerAndFloatN)
{
    EXPECT_EQ(whole_n<int16_t>(VEL_OP_MUL_DIV, VEL_INT16, {300, -300}, {200, 200}, I(1000)),
              (std::vector<int16_t>{60, -60}));
    // The quotient keeps its low 8 bits on INT8: 10000 / 2 is 0x1388.
    EXPECT_EQ(whole_n<int8_t>(VEL_OP_MUL_DIV, VEL_INT8, {100}, {100}, I(2)),
              (std::vector<int8_t>{-120}));
    // INT_MIN / -1 stays INT_MIN instead of trapping.
    EXPECT_EQ(whole_n<int32_t>(VEL_OP_MUL_DIV, VEL_INT32, {INT_MIN, 7}, {1, 3}, I(-1)),
              (std::vector<int32_t>{INT_MIN, -21}));
    // A float N multiplies by its single-precision reciprocal and truncates.
    EXPECT_EQ(whole_n<int32_t>(VEL_OP_MUL_DIV, VEL_INT32, {10, -7}, {3, 3}, F(2.5f)),
              (std::vector<int32_t>{12, -8}));
    // An outcome outside the 32-bit range becomes INT_MIN, whose low bits
    // are 0 on the narrow types.
    EXPECT_EQ(whole_n<int32_t>(VEL_OP_MUL_DIV, VEL_INT32, {1}, {1}, F(1e-30f)),
              (std::vector<int32_t>{INT_MIN}));
    EXPECT_EQ(whole_n<int16_t>(VEL_OP_MUL_DIV, VEL_INT16, {1}, {1}, F(1e-30f)),
              (std::vector<int16_t>{0}));
    EXPECT_EQ(whole_n<float>(VEL_OP_MUL_DIV, VEL_FLOAT32, {3.0f, -1.5f}, {4.0f, 2.0f}, I(2)),
              (std::vector<float>{6.0f, -1.5f}));
    EXPECT_EQ(whole_n<float>(VEL_OP_MUL_DIV, VEL_FLOAT32, {3.0f}, {4.0f}, F(0.5f)),
              (std::vector<float>{24.0f}));
}

TEST_F(OpCcTest, MulDivByZeroChangesNothingAndSucceeds)
{
    const arg zeros[] = {I(0), F(0.0f), F(-0.0f), F(NaN)};
    for (const arg &n : zeros) {
        int32_t r = 7;
        EXPECT_EQ(whole_n<int16_t>(VEL_OP_MUL_DIV, VEL_INT16, {300}, {200}, n, &r),
                  (std::vector<int16_t>{300}));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(bits(whole_n<float>(VEL_OP_MUL_DIV, VEL_FLOAT32, {3.0f}, {2.0f}, n, &r)[0]),
                  bits(3.0f));
        EXPECT_EQ(r, 0);
    }
    // The divisor test comes before the element type is looked at.
    const int32_t d = make<double>(2, 1, VEL_FLOAT64, {1.0, 2.0});
    const int32_t s = make<double>(2, 1, VEL_FLOAT64, {3.0, 4.0});
    EXPECT_EQ(vel_vm_op_ccn(VEL_OP_MUL_DIV, d, s, I(0).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(vel_vm_op_ccn(VEL_OP_MUL_DIV, d, s, I(2).v, VEL_TYPE_INT, 0, 0, 0, 0, 0, 0, vm), -1);
    EXPECT_EQ(vals<double>(d), (std::vector<double>{1.0, 2.0}));
}

TEST_F(OpCcTest, MulRshiftTakesTheCountModulo32)
{
    EXPECT_EQ(
        whole_n<int16_t>(VEL_OP_MUL_RSHIFT, VEL_INT16, {16384, -16384}, {16384, 16384}, I(47)),
        (std::vector<int16_t>{8192, -8192}));
    EXPECT_EQ(whole_n<int32_t>(VEL_OP_MUL_RSHIFT, VEL_INT32, {-5, 65536}, {1, 65536}, I(-1)),
              (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(whole_n<int8_t>(VEL_OP_MUL_RSHIFT, VEL_INT8, {100, -100}, {100, 100}, F(6.9f)),
              (std::vector<int8_t>{(int8_t)(10000 >> 6), (int8_t)(-10000 >> 6)}));
    EXPECT_EQ(whole_n<float>(VEL_OP_MUL_RSHIFT, VEL_FLOAT32, {2.9f, -2.9f}, {3.9f, 3.9f}, F(1.9f)),
              (std::vector<float>{5.0f, -6.0f}));
    EXPECT_EQ(whole_n<float>(VEL_OP_MUL_RSHIFT, VEL_FLOAT32, {NaN}, {1.0f}, I(0)),
              (std::vector<float>{-2147483648.0f}));
}

// ---------------------------------------------------------------------------
// The built-ins, called as the interpreter calls them.

class OpCcBuiltinTest : public OpCcTest {
  protected:
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        OpCcTest::SetUp();
        th = builtin_new_thread(vm);
    }
    void TearDown() override
    {
        delete th;
        OpCcTest::TearDown();
    }

    // Calls a handler and returns the result slot: the last parameter
    // unchanged when no result was written. The slot below the parameters is
    // kept even by calls without any.
    arg call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        builtin_call_checks checks;
        checks.below_always_kept = true;
        return builtin_call(fn, number, args, checks, th, vm);
    }
};

TEST_F(OpCcBuiltinTest, OpCcForms)
{
    const int32_t d = make<int32_t>(4, 2, VEL_INT32, {1, 2, 3, 4, 5, 6, 7, 8});
    const int32_t s = make<int32_t>(4, 2, VEL_INT32, {10, 20, 30, 40, 50, 60, 70, 80});
    // Three parameters: whole containers.
    arg r = call(fn_op_cc, 195, {I(VEL_OP_ADD), I(d), I(s)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{11, 22, 33, 44, 55, 66, 77, 88}));
    // Short form: destination offset, source offset, size (floats truncate).
    r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d), I(s), I(3), F(0.9f), F(2.7f)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{11, 22, 33, 10, 20, 66, 77, 88}));
    // Long form: a 1 x 2 column from (3, 0) of s to (0, 0) of d.
    r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d), I(s), I(0), I(0), I(3), I(0), I(1), I(2)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{40, 22, 33, 10, 80, 66, 77, 88}));
    // Four parameters are neither form: the whole containers again.
    r = call(fn_op_cc, 195, {I(VEL_OP_COMPARE), I(d), I(s), I(12345)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 1);
    // The worker's refusal is the result.
    r = call(fn_op_cc, 195, {I(VEL_OP_SMUL), I(d), I(s)});
    EXPECT_EQ(r.v.i, -1);
}

TEST_F(OpCcBuiltinTest, OpCcWritesNoResultForShortCallsAndEmptySizes)
{
    const int32_t d = make<int32_t>(2, 1, VEL_INT32, {1, 2});
    const int32_t s = make<int32_t>(2, 1, VEL_INT32, {3, 4});
    arg r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d)});
    EXPECT_EQ(r.v.i, d);
    r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d), I(s), I(0), I(0), F(0.0f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 0.0f);
    r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d), I(s), I(0), I(0), F(-3.0f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, -3.0f);
    r = call(fn_op_cc, 195, {I(VEL_OP_COPY), I(d), I(s), I(0), I(0), I(0), I(0), I(2), F(0.0f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(vals<int32_t>(d), (std::vector<int32_t>{1, 2}));
}

TEST_F(OpCcBuiltinTest, OpCcnForms)
{
    const int32_t d = make<int16_t>(3, 1, VEL_INT16, {300, 300, 300});
    const int32_t s = make<int16_t>(3, 1, VEL_INT16, {200, 200, 200});
    // Fewer than four parameters: no result, nothing done.
    arg r = call(fn_op_ccn, 196, {I(VEL_OP_MUL_DIV), I(d), I(s)});
    EXPECT_EQ(r.v.i, s);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{300, 300, 300}));
    // Short form with an integer N: only element 1.
    r = call(fn_op_ccn, 196, {I(VEL_OP_MUL_DIV), I(d), I(s), I(1000), I(1), I(1), I(1)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{300, 60, 300}));
    // Long form with a float N, which keeps its type: 300 x 200 x (1 / 2.5).
    r = call(fn_op_ccn, 196,
             {I(VEL_OP_MUL_DIV), I(d), I(s), F(2500.0f), I(2), I(0), I(2), I(0), I(1), I(1)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{300, 60, 24}));
    // Four parameters: whole containers; a shift of 47 is 15.
    r = call(fn_op_ccn, 196, {I(VEL_OP_MUL_RSHIFT), I(d), I(s), I(47)});
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(vals<int16_t>(d), (std::vector<int16_t>{1, 0, 0}));
    // A size of 0 ends the call without a result.
    r = call(fn_op_ccn, 196, {I(VEL_OP_MUL_RSHIFT), I(d), I(s), I(0), I(0), I(0), F(0.0f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    r = call(fn_op_ccn, 196, {I(VEL_OP_MUL_RSHIFT), I(d), I(s), I(0), I(0), I(0), F(-1.0f)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    // Unknown opcode through the built-in: -1.
    r = call(fn_op_ccn, 196, {I(VEL_OP_ADD), I(d), I(s), I(1)});
    EXPECT_EQ(r.v.i, -1);
}

} // namespace
