// Two-point envelope: exact integer and float ramps, saturation choices,
// negative offsets, refused ranges, skipped types, and the built-in.
#include "lang/ops/envelope.h"

#include <climits>
#include <gtest/gtest.h>
#include <vector>

#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_signal.h"
#include "lang/vm/vm_container.h"
#include "tests/support/builtin_call.h"

namespace {

// Clearing raw first leaves no stray bytes in whatever part of the value i does not cover.
vel_vm_value ival(int32_t i)
{
    vel_vm_value v;
    v.raw = 0;
    v.i = i;
    return v;
}

// Same clearing as in ival, but the float member is the one set.
vel_vm_value fval(float f)
{
    vel_vm_value v;
    v.raw = 0;
    v.f = f;
    return v;
}

// A DC offset with its type.
struct dc {
    // Which member of v counts depends on is_float: DI sets i and passes 0, DF sets f and passes
    // 1.
    vel_vm_value v;
    uint8_t is_float;
};
dc DI(int32_t i)
{
    return {ival(i), 0};
}
dc DF(float f)
{
    return {fval(f), 1};
}

class EnvelopeTest : public builtin_call_test {
  protected:
    // The doubles are narrowed on the way in, to float for the float types and to int32_t for the
    // rest, INT64 included. An expected list must therefore name the stored value, such as 0.1f
    // for an input of 0.1.
    int32_t make(int32_t type, const std::vector<double> &v)
    {
        const int32_t c = vel_vm_new_container(-1, (int32_t)v.size(), 1, type, nullptr, vm);
        EXPECT_GE(c, 0);
        for (size_t k = 0; k < v.size(); k++) {
            if (type == VEL_FLOAT32 || type == VEL_FLOAT64)
                vel_vm_set_container_float_value(c, (int64_t)k, (float)v[k], vm);
            else
                vel_vm_set_container_int_value(c, (int64_t)k, (int32_t)v[k], vm);
        }
        return c;
    }

    // A double holds every int32_t and every float exactly, so comparing the returned vectors with
    // EXPECT_EQ is an exact comparison of the elements.
    std::vector<double> values(int32_t c)
    {
        std::vector<double> v;
        const vel_vm_container *r = vel_vm_get_container(c, vm);
        for (int64_t k = 0; k < r->size; k++) {
            if (r->type == VEL_FLOAT32 || r->type == VEL_FLOAT64)
                v.push_back(vel_vm_get_container_float_value(c, k, vm));
            else
                v.push_back(vel_vm_get_container_int_value(c, k, vm));
        }
        return v;
    }

    // Splits each dc into the value and flag pair that the worker takes.
    int32_t env(int32_t c, int32_t vol1, int32_t vol2, int32_t offset, int32_t length, dc d1,
                dc d2)
    {
        return vel_vm_envelope2p(c, vol1, vol2, offset, length, d1.v, d1.is_float, d2.v,
                                 d2.is_float, vm);
    }
};

// One call and its outcome. The expected list covers the whole container, so it also shows that
// elements outside the range keep their values.
struct env_case {
    const char *what;
    int32_t type;
    std::vector<double> data;
    int32_t vol1, vol2, offset, length;
    dc dc1, dc2;
    int32_t result;
    std::vector<double> expected;
};

// A volume of 32768 is unity. The ramp starts at vol1 and stops one step short of vol2: 32768 to 0
// over 4 elements gives 32768, 24576, 16384 and 8192, so 1000 becomes 1000, 750, 500 and 250. The
// DC offset ramps the same way, 0 to 400 giving 0, 100, 200 and 300. With offset -2 the first two
// steps fall before element 0, which then gets the third volume and becomes 500.
TEST_F(EnvelopeTest, RampsAndSaturation)
{
    // Lengths 0 and -1 both stand for the whole container, so offset 1 with length 0 runs past the
    // end and is refused with -1. Skipped types differ from refused ranges: they return 0 and keep
    // their data. With both volumes 0 an INT8 offset of 200 wraps to 200 - 256 = -56, while at
    // unity 100 + 100 is held at 127.
    const env_case cases[] = {
        {"unity leaves integers", VEL_INT16, {1000, -1000, 32767, -32768}, 32768, 32768, 0, -1,
         DI(0), DI(0), 0, {1000, -1000, 32767, -32768}},
        {"fade out", VEL_INT16, {1000, 1000, 1000, 1000}, 32768, 0, 0, 4, DI(0), DI(0), 0,
         {1000, 750, 500, 250}},
        {"fade in over the whole container", VEL_INT16, {1000, 1000, 1000, 1000}, 0, 32768, 0, 0,
         DI(0), DI(0), 0, {0, 250, 500, 750}},
        {"truncation toward zero", VEL_INT16, {-999, 999}, 16384, 16384, 0, -1, DI(0), DI(0), 0,
         {-499, 499}},
        {"gain 2 saturates", VEL_INT8, {100, -100}, 65536, 65536, 0, -1, DI(0), DI(0), 0,
         {127, -128}},
        {"offset saturates", VEL_INT8, {100}, 32768, 32768, 0, -1, DI(100), DI(100), 0, {127}},
        {"offset without volume wraps", VEL_INT8, {100}, 0, 0, 0, -1, DI(200), DI(200), 0, {-56}},
        {"plain gain below 1 wraps", VEL_INT16, {32767, -32768}, 32768, 32767, 0, -1, DI(0),
         DI(0), 0, {32767, -32767}},
        {"offset ramp", VEL_INT16, {0, 0, 0, 0}, 32768, 32768, 0, 4, DI(0), DI(400), 0,
         {0, 100, 200, 300}},
        {"float offset truncated", VEL_INT16, {32767, 10}, 32768, 32768, 0, -1, DF(0.5f),
         DF(0.9f), 0, {32767, 10}},
        {"float offset truncated, saturating", VEL_INT16, {32767, 10}, 32768, 32768, 0, -1,
         DF(2.9f), DF(2.9f), 0, {32767, 12}},
        {"negative offset skips ramp steps", VEL_INT16,
         {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 32768, 0, -2, 4, DI(0), DI(0), 0,
         {500, 250, 1000, 1000, 1000, 1000, 1000, 1000}},
        {"part of the container", VEL_INT32, {7, 7, 7, 7, 7}, 0, 0, 1, 2, DI(3), DI(3), 0,
         {7, 3, 3, 7, 7}},
        {"INT32 products do not overflow", VEL_INT32, {1 << 30, -(1 << 30), 3}, 65536, 65536, 0,
         -1, DI(0), DI(0), 0, {INT32_MIN, INT32_MIN, 6}},
        {"INT32 never saturates", VEL_INT32, {INT32_MAX}, 32768, 32768, 0, -1, DI(1), DI(1), 0,
         {INT32_MIN}},
        {"range passes the end", VEL_INT16, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 6, 4, DI(0), DI(0),
         -1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"range ends before element 0", VEL_INT16, {1, 2}, 0, 0, -4, 4, DI(0), DI(0), -1, {1, 2}},
        {"offset with the whole length", VEL_INT16, {1, 2}, 0, 0, 1, 0, DI(0), DI(0), -1, {1, 2}},
        {"unity multiplies floats by 1", VEL_FLOAT32, {0.1, -3.75, 1e30}, 32768, 32768, 0, -1,
         DI(0), DI(0), 0, {0.1f, -3.75f, 1e30f}},
        {"float fade with offsets", VEL_FLOAT32, {1, 1, 1, 1}, 32768, 0, 0, 4, DF(0.5f), DI(1), 0,
         {1.5f, 1.375f, 1.25f, 1.125f}},
        {"float negative offset", VEL_FLOAT32, {1, 1, 1, 1}, 32768, 0, -2, 4, DI(0), DI(0), 0,
         {0.5f, 0.25f, 1, 1}},
        {"FLOAT64 is skipped", VEL_FLOAT64, {0.5, 2}, 0, 0, 0, -1, DI(9), DI(9), 0, {0.5, 2}},
        {"INT64 is skipped", VEL_INT64, {5, 6}, 0, 0, 0, -1, DI(9), DI(9), 0, {5, 6}},
    };
    for (const env_case &t : cases) {
        // The envelope rewrites its container in place, so each case starts from a new one.
        const int32_t c = make(t.type, t.data);
        EXPECT_EQ(env(c, t.vol1, t.vol2, t.offset, t.length, t.dc1, t.dc2), t.result) << t.what;
        EXPECT_EQ(values(c), t.expected) << t.what;
        vel_vm_remove_container(c, vm);
    }
}

// None of these numbers comes from make, and each must give -1 instead of a crash.
TEST_F(EnvelopeTest, MissingContainerIsRefused)
{
    EXPECT_EQ(env(9999, 0, 0, 0, -1, DI(0), DI(0)), -1);
    EXPECT_EQ(env(-1, 0, 0, 0, -1, DI(0), DI(0)), -1);
    EXPECT_EQ(env(16384, 0, 0, 0, -1, DI(0), DI(0)), -1);
}

TEST_F(EnvelopeTest, SplitRangeEqualsOneCallWhenRampsDivideEvenly)
{
    // A ramp over 8 elements applied as two ranges of 4 with the middle
    // volume as the second's start gives the same samples.
    const std::vector<double> data = {3000, -3000, 12345, -12345, 32767, -32768, 1, 20000};
    // The volume falls by 32768 / 8 = 4096 per element. After 4 elements it is 16384, the start of
    // the second half, and each half also steps by 16384 / 4 = 4096, so no rounding can separate
    // the two results.
    const int32_t whole = make(VEL_INT16, data), halves = make(VEL_INT16, data);
    ASSERT_EQ(env(whole, 32768, 0, 0, 8, DI(0), DI(0)), 0);
    ASSERT_EQ(env(halves, 32768, 16384, 0, 4, DI(0), DI(0)), 0);
    ASSERT_EQ(env(halves, 16384, 0, 4, 4, DI(0), DI(0)), 0);
    EXPECT_EQ(values(whole), values(halves));
}

TEST_F(EnvelopeTest, BuiltinReadsDefaultsAndTypedOffsets)
{
    const int32_t c = make(VEL_INT16, {1000, 1000, 1000, 1000});
    // The base method is named in full because the lambda has the same name and cannot be used
    // inside its own initializer.
    auto call = [&](const std::vector<arg> &args) {
        return builtin_call_test::call(fn_envelope2p, 200, args).v.i;
    };
    // Fewer than 3 parameters: no result, nothing changed.
    EXPECT_EQ(call({I(c), I(0)}), 0);
    EXPECT_EQ(values(c), (std::vector<double>{1000, 1000, 1000, 1000}));
    // Whole container, no offsets.
    EXPECT_EQ(call({I(c), I(32768), F(0)}), 0);
    // The second volume was passed as a float 0 and still gives the plain fade to zero.
    EXPECT_EQ(values(c), (std::vector<double>{1000, 750, 500, 250}));
    // A float DC offset keeps its type and is truncated for integer data.
    EXPECT_EQ(call({I(c), I(32768), I(32768), I(1), I(2), F(7.9f), I(7)}), 0);
    // The range is elements 1 and 2, which hold 750 and 500 from the fade before. The offset runs
    // from 7.9 towards 7, so it is 7.9 and then 7.45, and both add 7.
    EXPECT_EQ(values(c), (std::vector<double>{1000, 757, 507, 250}));
    // Elements 3 and 4 are asked for but the container ends at 3, so the call is refused.
    EXPECT_EQ(call({I(c), I(32768), I(32768), I(3), I(2)}), -1);
}

} // namespace
