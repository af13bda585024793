// The transformation built-ins, called through the handler table with their
// parameters on a thread's stack.
#include "lang/builtins/fn_transform.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_args.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t {
    T_RESET = 125,
    T_ROTATE = 126,
    T_TRANSLATE = 127,
    T_SCALE = 128,
    T_PUSH = 129,
    T_POP = 130,
    T_GET = 131,
    T_SET = 132,
    T_MUL = 133,
    T_POINT = 134,
};

class TransformTest : public builtin_call_test {
  protected:
    // None of the built-ins writes a result, so the slot below the first
    // parameter and the parameters themselves must stay.
    TransformTest()
    {
        config.checks.below_always_kept = true;
        config.checks.params_kept = true;
    }

    void call(uint32_t number, const std::vector<arg> &params)
    {
        const arg r = builtin_call_test::call(vel_vm_builtin_handlers[number], number, params);
        if (!params.empty()) {
            EXPECT_EQ(r.v.raw, params.back().v.raw) << "built-in " << number << ": result written";
        }
    }

    const float *current() { return vm->t_matrix[vm->t_matrix_sp]; }

    int32_t floats(std::vector<float> values)
    {
        const int32_t n =
            vel_vm_new_container(-1, (int32_t)values.size(), 1, VEL_FLOAT32, nullptr, vm);
        EXPECT_GE(n, 0);
        std::memcpy(vel_vm_get_container(n, vm)->data, values.data(), values.size() * 4);
        return n;
    }
    std::vector<float> read(int32_t n, size_t count)
    {
        std::vector<float> out(count);
        std::memcpy(out.data(), vel_vm_get_container(n, vm)->data, count * 4);
        return out;
    }
    // Transforms (x, y, z) by the current matrix through t_point.
    std::vector<float> point(float x, float y, float z)
    {
        const int32_t p = floats({x, y, z});
        call(T_POINT, {I(p)});
        std::vector<float> out = read(p, 3);
        vel_vm_remove_container(p, vm);
        return out;
    }
};

TEST_F(TransformTest, TranslateMovesPointsAndResetPutsThemBack)
{
    EXPECT_EQ(vm->t_enable, 0);
    call(T_TRANSLATE, {I(10), F(0.0f), I(0)});
    EXPECT_EQ(vm->t_enable, 1);
    EXPECT_EQ(point(0, 0, 0), (std::vector<float>{10, 0, 0}));
    EXPECT_EQ(point(1, 2, 3), (std::vector<float>{11, 2, 3}));
    call(T_RESET, {});
    EXPECT_EQ(vm->t_enable, 0);
    EXPECT_EQ(point(1, 2, 3), (std::vector<float>{1, 2, 3}));
}

TEST_F(TransformTest, TheOperationGivenLastIsAppliedFirst)
{
    // Rotating by 90 degrees about z after translating by 10 along x: the
    // translation acts first, so the origin ends at (0, 10).
    call(T_ROTATE, {I(90), I(0), I(0), I(1)});
    call(T_TRANSLATE, {I(10), I(0), I(0)});
    const std::vector<float> p = point(0, 0, 0);
    EXPECT_NEAR(p[0], 0.0f, 1e-5f);
    EXPECT_NEAR(p[1], 10.0f, 1e-5f);
    EXPECT_EQ(p[2], 0.0f);

    // t_mul_matrix multiplies on the same side: scale by 2 after a
    // translation by 10 takes (1, 0, 0) to 12.
    call(T_RESET, {});
    call(T_TRANSLATE, {I(10), I(0), I(0)});
    const int32_t s = floats({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1});
    call(T_MUL, {I(s)});
    EXPECT_EQ(point(1, 0, 0), (std::vector<float>{12, 0, 0}));
}

TEST_F(TransformTest, ScaleThenGetMatrixGivesTheScalingMatrix)
{
    call(T_SCALE, {I(2), I(2), I(1)});
    EXPECT_EQ(vm->t_enable, 1);
    const int32_t m = floats(std::vector<float>(16, -7.0f));
    call(T_GET, {I(m)});
    EXPECT_EQ(read(m, 16), (std::vector<float>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

    // t_set_matrix takes the container's matrix as it is.
    const int32_t n = floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1});
    call(T_RESET, {});
    call(T_SET, {I(n)});
    EXPECT_EQ(vm->t_enable, 1);
    EXPECT_EQ(point(0, 0, 0), (std::vector<float>{5, 6, 7}));
}

TEST_F(TransformTest, RotationMatrixAboutEachAxis)
{
    struct rotation {
        float angle, x, y, z;
        std::vector<float> expected; // entries 0..10, the rest is the identity's
    };
    const rotation cases[] = {
        {90, 0, 0, 1, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}},
        {90, 0, 0, 7, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}}, // the axis is normalised
        {-90, 1, 0, 0, {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0}},
        {180, 0, 1, 0, {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
    };
    for (const rotation &c : cases) {
        call(T_RESET, {});
        call(T_ROTATE, {F(c.angle), F(c.x), F(c.y), F(c.z)});
        for (int k = 0; k < 11; k++)
            EXPECT_NEAR(current()[k], c.expected[k], 1e-6f) << c.angle << " entry " << k;
        for (int k : {11, 12, 13, 14})
            EXPECT_EQ(current()[k], 0.0f);
        EXPECT_EQ(current()[15], 1.0f);
    }

    // About the axis (0, 0, 0) the rotation part is not a number.
    call(T_RESET, {});
    call(T_ROTATE, {I(30), I(0), I(0), I(0)});
    for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10})
        EXPECT_TRUE(std::isnan(current()[k])) << k;
}

TEST_F(TransformTest, PushAndPopKeepTheStackInBounds)
{
    call(T_TRANSLATE, {I(3), I(0), I(0)});
    for (int k = 0; k < 15; k++)
        call(T_PUSH, {});
    EXPECT_EQ(vm->t_matrix_sp, 15);
    EXPECT_EQ(ring().find("stack overflow"), std::string::npos);
    // Every pushed entry is a copy of the matrix below it.
    EXPECT_EQ(vm->t_matrix[15][12], 3.0f);
    call(T_PUSH, {});
    EXPECT_EQ(vm->t_matrix_sp, 15);
    EXPECT_NE(ring().find("t_push_matrix(): stack overflow\n"), std::string::npos);

    for (int k = 0; k < 15; k++)
        call(T_POP, {});
    EXPECT_EQ(vm->t_matrix_sp, 0);
    call(T_POP, {});
    EXPECT_EQ(vm->t_matrix_sp, 0);
    EXPECT_NE(ring().find("t_pop_matrix(): nothing to pop up froms stack\n"), std::string::npos);
    EXPECT_EQ(current()[12], 3.0f);
}

TEST_F(TransformTest, PopRestoresTheMatrixButNotTheFlag)
{
    call(T_PUSH, {});
    call(T_ROTATE, {I(45), I(0), I(0), I(1)});
    call(T_POP, {});
    EXPECT_EQ(vm->t_matrix_sp, 0);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(current()[k], (k % 5 == 0) ? 1.0f : 0.0f);
    EXPECT_EQ(vm->t_enable, 1);
}

TEST_F(TransformTest, PointUsesAGivenMatrixEvenWhenTheTransformationIsOff)
{
    const int32_t m = floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1});
    const int32_t p = floats({1, 1, 1});
    call(T_POINT, {I(p), I(m)});
    EXPECT_EQ(vm->t_enable, 0);
    EXPECT_EQ(read(p, 3), (std::vector<float>{5, 6, 7}));

    // A bottom row of (0, 0, 1, 0) divides by z.
    const int32_t persp = floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0});
    const int32_t q = floats({4, 6, 2});
    call(T_POINT, {I(q), I(persp)});
    EXPECT_EQ(read(q, 3), (std::vector<float>{2, 3, 1}));

    // A second container too small for a matrix leaves the current one in use.
    call(T_TRANSLATE, {I(1), I(0), I(0)});
    const int32_t small = floats(std::vector<float>(15, 9.0f));
    const int32_t r = floats({0, 0, 0});
    call(T_POINT, {I(r), I(small)});
    EXPECT_EQ(read(r, 3), (std::vector<float>{1, 0, 0}));
}

// Matrices and points are copied as raw floats; a container whose bytes
// cannot hold them is left alone, whatever its element count.
TEST_F(TransformTest, ContainersTooSmallInBytesAreRefused)
{
    struct container_case {
        uint32_t fn;
        int32_t elements;
        int32_t type;
        bool used;
    };
    const container_case cases[] = {
        {T_GET, 16, VEL_INT8, false},     {T_GET, 16, VEL_INT16, false},
        {T_GET, 15, VEL_FLOAT32, false},  {T_GET, 64, VEL_INT8, true},
        {T_GET, 8, VEL_FLOAT64, false}, // 64 bytes, but still too few elements
        {T_SET, 16, VEL_INT16, false},    {T_MUL, 16, VEL_INT8, false},
        {T_POINT, 3, VEL_INT8, false},    {T_POINT, 6, VEL_INT16, true},
        {T_POINT, 2, VEL_FLOAT32, false},
    };
    for (const container_case &c : cases) {
        call(T_RESET, {});
        call(T_SCALE, {I(2), I(3), I(4)});
        const int32_t n = vel_vm_new_container(-1, c.elements, 1, c.type, nullptr, vm);
        ASSERT_GE(n, 0);
        vel_vm_container *box = vel_vm_get_container(n, vm);
        const size_t bytes = (size_t)c.elements * vel_vm_element_size(c.type);
        std::vector<uint8_t> before(bytes, 0x5A);
        std::memcpy(box->data, before.data(), bytes);
        float m_before[16];
        std::memcpy(m_before, current(), sizeof m_before);
        call(c.fn, {I(n)});
        const bool data_same = std::memcmp(box->data, before.data(), bytes) == 0;
        const bool matrix_same = std::memcmp(current(), m_before, sizeof m_before) == 0;
        const bool changed = (c.fn == T_GET || c.fn == T_POINT) ? !data_same : !matrix_same;
        EXPECT_EQ(changed, c.used) << "fn " << c.fn << ", " << c.elements << " of type " << c.type;
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(TransformTest, TooFewParametersDoNothing)
{
    call(T_TRANSLATE, {I(1), I(2)});
    call(T_SCALE, {I(1), I(2)});
    call(T_ROTATE, {I(90), I(0), I(1)});
    call(T_GET, {});
    call(T_POINT, {});
    EXPECT_EQ(vm->t_enable, 0);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(current()[k], (k % 5 == 0) ? 1.0f : 0.0f);
}

} // namespace
