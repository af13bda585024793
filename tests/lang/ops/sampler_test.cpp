// Sampler: exact samples of each interpolation, volume ramps, forward and
// ping-pong loops at their edges, silence past the source, refused calls,
// seamless rendering across calls, and the built-in that reaches it.
#include "lang/ops/sampler.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_sampler.h"
#include "lang/vm/vm_container.h"
#include "tests/support/builtin_call.h"

namespace {

// The number of the built-in: its index in vel_vm_builtin_handlers, and the number handed to the
// call helper in the last test.
constexpr uint32_t FN_SAMPLER = 199;
// Steps are 16.16 fixed point: the high half counts elements and the low half is the fraction, so
// 4 * UNIT moves four elements and UNIT / 2 plays each element twice.
constexpr int32_t UNIT = 65536;  // a step of one element

// The program's view of one call: everything but the container numbers.
struct play {
    // dest_len starts at 0, which renders nothing, so a test has to set it before it can expect
    // samples.
    int32_t dest_off = 0, dest_len = 0;
    // The position is split in two: pos is the element, frac the 16-bit fraction. A src_size of 0
    // stands for the whole source container.
    int32_t pos = 0, frac = 0, src_size = 0;
    int32_t loop = 0, loop_len = 0;
    // 32768 is unity. The integer path divides the volume by 32 and the product by 1024, and 32768
    // / 32 = 1024.
    int32_t vol1 = 32768, vol2 = 32768;
    int32_t delta = UNIT;
    int32_t flags = 0;
};

// Catmull-Rom in its textbook form, written independently of the sampler's
// nested form, for the expected values of cubic interpolation.
double catmull(double s0, double s1, double s2, double s3, double t)
{
    // At t = 0 this gives s1 and at t = 1 it gives s2; s0 and s3 only shape the curve between
    // them.
    return 0.5 * (2 * s1 + (s2 - s0) * t + (2 * s0 - 5 * s1 + 4 * s2 - s3) * t * t +
                  (3 * s1 - s0 - 3 * s2 + s3) * t * t * t);
}

// Each test builds its containers in the fixture's VM, describes one call in a play, turns that
// into an info container and runs the sampler on it. The sampler writes its position, fraction and
// flags back into the info container, so tests inspect that as well as the destination.
class SamplerTest : public builtin_call_test {
  protected:
    // A negative size means one element per value. With an explicit size the elements after the
    // given values stay zero, and an empty list gives an all-zero container.
    int32_t make(int32_t type, const std::vector<double> &values, int32_t size = -1)
    {
        const int32_t n = size < 0 ? (int32_t)values.size() : size;
        const int32_t c = vel_vm_new_container(-1, n, 1, type, nullptr, vm);
        EXPECT_GE(c, 0);
        // Clearing comes before the values are written, so that elements without a value are known
        // to be zero.
        vel_vm_clean_container(c, 0, 0, 0, -1, vm);
        for (size_t k = 0; k < values.size(); k++) {
            // Values pass through float even for VEL_FLOAT64, so expected values must be ones that
            // survive single precision.
            if (type == VEL_FLOAT32 || type == VEL_FLOAT64)
                vel_vm_set_container_float_value(c, (int64_t)k, (float)values[k], vm);
            else
                vel_vm_set_container_int_value(c, (int64_t)k, (int32_t)values[k], vm);
        }
        return c;
    }

    // An INT16 source whose element i holds i, so that a rendered value
    // names the element it came from.
    int32_t ramp_source(int32_t n, int32_t scale = 1)
    {
        // The products are stored as 16-bit elements, so n and scale must keep (n - 1) * scale
        // within 32767.
        std::vector<double> v;
        for (int32_t i = 0; i < n; i++)
            v.push_back(i * scale);
        return make(VEL_INT16, v);
    }

    int32_t info_for(int32_t dest, int32_t src, const play &p)
    {
        // The order of this list is the layout that the SMP_ indexes address, so a change to one
        // needs the same change in the other. An int32_t passes through double without loss.
        return make(VEL_INT32, {(double)dest, (double)p.dest_off, (double)p.dest_len, (double)src,
                                (double)p.pos, (double)p.frac, (double)p.src_size,
                                (double)p.loop, (double)p.loop_len, (double)p.vol1,
                                (double)p.vol2, (double)p.delta, (double)p.flags});
    }

    // Gives direct access to the elements, so that a test can change one field between two calls
    // and leave the rest of the carried state alone. Valid for INT32 containers.
    int32_t *info_data(int32_t info) { return (int32_t *)vel_vm_get_container(info, vm)->data; }

    // Returns 0 when the call was accepted, even if it rendered nothing, and 1 when it was
    // refused.
    int32_t run(int32_t info) { return vel_vm_sampler(vel_vm_get_container(info, vm), vm); }

    // Here n is a container number, not a count; the length comes from the container.
    std::vector<float> floats(int32_t n)
    {
        std::vector<float> v;
        for (int64_t k = 0; k < vel_vm_get_container(n, vm)->size; k++)
            v.push_back(vel_vm_get_container_float_value(n, k, vm));
        return v;
    }

    // Renders len elements of an INT16 source into a fresh INT32 destination.
    std::vector<int32_t> render(int32_t src, play p, int32_t *info_out = nullptr)
    {
        // p is a copy, so resetting dest_off does not reach the caller. The 32-bit destination
        // keeps results that a narrower one would cut.
        const int32_t dest = make(VEL_INT32, {}, p.dest_len);
        p.dest_off = 0;
        const int32_t info = info_for(dest, src, p);
        EXPECT_EQ(run(info), 0);
        // info_out must have room for SMP_INFO_SIZE elements. It receives the state after the
        // call, from which a following call would continue.
        if (info_out) std::memcpy(info_out, info_data(info), SMP_INFO_SIZE * sizeof(int32_t));
        return ints(dest);
    }
};

// ---------------------------------------------------------------------------
// Stepping, interpolation and volume

TEST_F(SamplerTest, UnityStepCopiesInt16AndAdvancesByTheLength)
{
    const int32_t src = make(VEL_INT16, {-32768, -1, 0, 1, 32767, 1234, -4321, 7});
    const int32_t dest = make(VEL_INT16, {}, 8);
    play p;
    p.dest_len = 8;
    const int32_t info = info_for(dest, src, p);
    ASSERT_EQ(run(info), 0);
    EXPECT_EQ(ints(dest), ints(src));
    // Eight unit steps from 0 end at 8, one past the last element, with no fraction left over.
    EXPECT_EQ(info_data(info)[SMP_SRC_OFF_H], 8);
    EXPECT_EQ(info_data(info)[SMP_SRC_OFF_L], 0);
}

TEST_F(SamplerTest, HalfStepRepeatsOrMixesWithWeightsSummingTo32767)
{
    const int32_t src = make(VEL_INT16, {1000, 3000, -2000, 500});
    play p;
    p.dest_len = 6;
    // The positions are 0, 0.5, 1, 1.5, 2 and 2.5. Without interpolation the fraction is dropped,
    // so each element appears twice.
    p.delta = UNIT / 2;
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{1000, 1000, 3000, 3000, -2000, -2000}));
    p.flags = SMP_FLAG_INTERP2;
    // The weights sum to 32767, so even a sample taken on its element comes
    // out a little short of it.
    const auto mid = [](int32_t a, int32_t b) { return (a * 16383 + b * 16384) >> 15; };
    // With fraction 0 the neighbour weighs 0 and the element itself 32767, so 1000 becomes
    // 32767000 >> 15 = 999.
    const auto on = [](int32_t a) { return (a * 32767) >> 15; };
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{on(1000), mid(1000, 3000), on(3000),
                                                    mid(3000, -2000), on(-2000), mid(-2000, 500)}));
    // The same results as plain numbers, to guard the two helpers above. The shift rounds down,
    // not toward zero: 499.9 becomes 499, but -749.9 becomes -750.
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{999, 1999, 2999, 499, -2000, -750}));
    // At the last element the neighbour is the element itself.
    p.pos = 3;
    p.dest_len = 2;
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{499, 499}));
}

TEST_F(SamplerTest, LinearFloatMixUsesTheSameWeights)
{
    const int32_t src = make(VEL_FLOAT32, {1.0, -3.0});
    const int32_t dest = make(VEL_FLOAT32, {}, 1);
    play p;
    p.dest_len = 1;
    // The weight is half the fraction: 0x4000 / 2 = 8192 for the neighbour, which leaves 32767 -
    // 8192 = 24575 for the element.
    p.frac = 0x4000;  // w = 8192
    p.flags = SMP_FLAG_INTERP2;
    ASSERT_EQ(run(info_for(dest, src, p)), 0);
    const float k = 1.0f / 32768.0f;
    // The comparison is exact, so the order of the multiplications matters: another order may
    // round differently. The result is close to 1 x 0.75 - 3 x 0.25 = 0, short by about 1/32768.
    EXPECT_EQ(floats(dest)[0], 1.0f * k * 24575.0f + 8192.0f * k * -3.0f);
}

TEST_F(SamplerTest, CubicInterpolationAndItsNeighbours)
{
    // Element i holds 10 i^2, which the spline follows exactly inside.
    std::vector<double> sq;
    for (int32_t i = 0; i < 10; i++)
        sq.push_back(10.0 * i * i);
    const int32_t src = make(VEL_INT32, sq);
    const int32_t fsrc = make(VEL_FLOAT32, sq);
    struct row {
        const char *what;
        int32_t pos, frac, loop, loop_len, flags;
        // The element at pos is always s1, so it has no field here. In the loop of elements 2 to
        // 5, position 5.5 looks ahead to 6 and 7: a forward loop turns these into 2 and 3, a
        // ping-pong loop into 5 and 4.
        int32_t i0, i2, i3;  // the neighbours the value must come from
        // Expected flags without SMP_FLAG_INTERP4, which is added to both sides below.
        // SMP_FLAG_WRAPPED records that the loop has been round, which decides whether the
        // look-behind at the loop start takes the introduction or the loop.
        int32_t flags_after;
    };
    const row rows[] = {
        {"inside", 4, 0x8000, 0, 0, 0, 3, 5, 6, 0},
        {"at the start", 0, 0x4000, 0, 0, 0, 0, 1, 2, 0},
        {"at the end", 9, 0x8000, 0, 0, 0, 8, 9, 9, 0},
        {"before the end", 8, 0xC000, 0, 0, 0, 7, 9, 9, 0},
        {"forward loop look-ahead wraps", 5, 0x8000, 2, 4, 0, 4, 2, 3, SMP_FLAG_WRAPPED},
        {"forward loop look-behind after a wrap", 2, 0x8000, 2, 4, SMP_FLAG_WRAPPED, 5, 3, 4,
         SMP_FLAG_WRAPPED},
        {"forward loop look-behind before any wrap", 2, 0x8000, 2, 4, 0, 1, 3, 4, 0},
        {"ping-pong look-ahead mirrors", 5, 0x8000, 2, 4, SMP_FLAG_PINGPONG, 4, 5, 4,
         SMP_FLAG_PINGPONG | SMP_FLAG_WRAPPED},
        {"ping-pong look-behind after a wrap", 2, 0x8000, 2, 4,
         SMP_FLAG_PINGPONG | SMP_FLAG_WRAPPED, 2, 3, 4, SMP_FLAG_PINGPONG | SMP_FLAG_WRAPPED},
        // A one-element loop at the source end would look two past it; the
        // wrap made by the look-ahead turns the look-behind to the loop too.
        // The look-ahead wraps by one loop length only, so inside the source
        // it may name the element after a one-element loop.
        {"one-element loop at the end", 9, 0x8000, 9, 1, 0, 9, 9, 9, SMP_FLAG_WRAPPED},
        {"one-element loop inside", 5, 0x8000, 5, 1, 0, 5, 5, 6, SMP_FLAG_WRAPPED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        play p;
        p.dest_len = 1;
        p.pos = r.pos;
        p.frac = r.frac;
        p.loop = r.loop;
        p.loop_len = r.loop_len;
        p.flags = r.flags | SMP_FLAG_INTERP4;
        // With a zero step the position never moves, so a change in the flags must come from the
        // look-ahead and not from stepping.
        p.delta = 0;
        const double want =
            catmull(sq[r.i0], sq[r.pos], sq[r.i2], sq[r.i3], r.frac / 65536.0);
        int32_t after[SMP_INFO_SIZE];
        // The cast truncates toward zero, as the integer path does: at 4.5 the spline gives 202.5
        // and the sample is 202.
        EXPECT_EQ(render(src, p, after)[0], (int32_t)want);
        EXPECT_EQ(after[SMP_FLAGS], r.flags_after | SMP_FLAG_INTERP4);
        const int32_t fdest = make(VEL_FLOAT32, {}, 1);
        ASSERT_EQ(run(info_for(fdest, fsrc, p)), 0);
        // The float path is compared with a tolerance, because the expected value is worked out in
        // double and by a differently arranged formula.
        EXPECT_NEAR(floats(fdest)[0], want, 1e-3);
    }
    play p;
    p.dest_len = 1;
    p.pos = 1;
    p.frac = 0x8000;
    p.flags = SMP_FLAG_INTERP4;
    EXPECT_EQ(render(src, p)[0], 22);  // 10 x 1.5^2 = 22.5, truncated
}

TEST_F(SamplerTest, CubicValueOutsideInt32GivesIntMin)
{
    // INT32_MAX has no exact single-precision form; the nearest is 2^31, one past the int32_t
    // range, so even a flat curve at the maximum leaves the range.
    const int32_t src = make(VEL_INT32, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX});
    play p;
    p.dest_len = 1;
    p.pos = 1;
    p.flags = SMP_FLAG_INTERP4;
    // This also relies on unity volume leaving the sample alone: INT32_MIN x 1024 would wrap to 0
    // in 32 bits.
    EXPECT_EQ(render(src, p)[0], INT32_MIN);
}

TEST_F(SamplerTest, VolumeRampsFromVol1TowardsVol2AndRestartsEachCall)
{
    const int32_t src = make(VEL_INT32, {1000, 1000, 1000, 1000});
    const int32_t dest = make(VEL_INT32, {}, 4);
    play p;
    p.dest_len = 4;
    // The volume falls by 32768 / 4 = 8192 an element: 32768, 24576, 16384, 8192. The last element
    // is still one step short of vol2, which is itself not reached.
    p.vol2 = 0;
    const int32_t info = info_for(dest, src, p);
    ASSERT_EQ(run(info), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{1000, 750, 500, 250}));
    // Only the position is rewound. The second ramp starts at full volume again because the call
    // leaves vol1 and vol2 as they were.
    info_data(info)[SMP_SRC_OFF_H] = 0;
    ASSERT_EQ(run(info), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{1000, 750, 500, 250}));

    const int32_t fsrc = make(VEL_FLOAT32, {0.5, 0.5, 0.5, 0.5});
    const int32_t fdest = make(VEL_FLOAT32, {}, 4);
    ASSERT_EQ(run(info_for(fdest, fsrc, p)), 0);
    // These fractions are exact in binary, so the floats can be compared for equality.
    EXPECT_EQ(floats(fdest), (std::vector<float>{0.5f, 0.375f, 0.25f, 0.125f}));
}

TEST_F(SamplerTest, IntegerVolumeTruncatesAndWrapsIn32Bits)
{
    struct row {
        int32_t sample, vol, want;
    };
    // Each result is sample x (vol / 32) / 1024 in integers. For -1001 at 16384: -1001 x 512 =
    // -512512, and / 1024 gives -500.5, cut to -500.
    const row rows[] = {
        {1000, 16384, 500},          // half
        {-1001, 16384, -500},        // truncated toward zero
        {1000, 16400, 500},          // 16400 / 32 = 512, the rest is dropped
        {0x300000, 65536, -2097152}, // 2048 x 3 x 2^20 wraps to INT32_MIN, then / 1024
        {1000, 32799, 1000},         // still unity after the division by 32
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sample);
        play p;
        p.dest_len = 1;
        // Equal ends make the ramp flat, so the single element gets exactly this volume.
        p.vol1 = p.vol2 = r.vol;
        EXPECT_EQ(render(make(VEL_INT32, {(double)r.sample}), p)[0], r.want);
    }
}

TEST_F(SamplerTest, StoresKeepTheLowBitsOfTheDestinationWidth)
{
    // Values are cut, not clamped. In 16 bits 0x18000 leaves 0x8000, which reads as -32768; in 8
    // bits 300 = 0x12C leaves 0x2C = 44, and -129 leaves 0x7F = 127.
    const int32_t src = make(VEL_INT32, {0x12345, 0x18000, -129, 300});
    const int32_t d16 = make(VEL_INT16, {}, 4);
    const int32_t d8 = make(VEL_INT8, {}, 4);
    play p;
    p.dest_len = 4;
    ASSERT_EQ(run(info_for(d16, src, p)), 0);
    EXPECT_EQ(ints(d16), (std::vector<int32_t>{0x2345, -32768, -129, 300}));
    ASSERT_EQ(run(info_for(d8, src, p)), 0);
    EXPECT_EQ(ints(d8), (std::vector<int32_t>{0x45, 0, 127, 44}));
}

// ---------------------------------------------------------------------------
// Ends of the source and loops

TEST_F(SamplerTest, RunningOffAnUnloopedSourceGivesSilence)
{
    const int32_t src = ramp_source(10, 100);
    // The nines show that silence is written as zeros, not merely skipped.
    const int32_t dest = make(VEL_INT32, {9, 9, 9, 9, 9, 9});
    play p;
    p.dest_len = 6;
    p.pos = 7;
    const int32_t info = info_for(dest, src, p);
    ASSERT_EQ(run(info), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{700, 800, 900, 0, 0, 0}));
    // The position stops at 10 although three more elements were rendered: once outside the source
    // it no longer advances.
    EXPECT_EQ(info_data(info)[SMP_SRC_OFF_H], 10);
    // The second call starts past the end, so it has to clear the whole range, this element
    // included.
    vel_vm_set_container_int_value(dest, 0, 9, vm);
    ASSERT_EQ(run(info), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(info_data(info)[SMP_SRC_OFF_H], 10);

    // Backwards, the start is the end.
    p.pos = 2;
    p.flags = SMP_FLAG_REVERSE;
    // The third value is element 0, which holds 0; the silence begins after it.
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{200, 100, 0, 0, 0, 0}));
    // A used size below the element count ends the sound early.
    p.flags = 0;
    p.src_size = 4;
    EXPECT_EQ(render(src, p), (std::vector<int32_t>{200, 300, 0, 0, 0, 0}));
}

TEST_F(SamplerTest, LoopsAtTheirEdges)
{
    // Elements hold their own index, so a sample of 148 names position 148. In the smaller source
    // they hold ten times the index.
    const int32_t big = ramp_source(200);
    const int32_t small = ramp_source(10, 10);
    struct row {
        const char *what;
        int32_t src, pos, frac, loop, loop_len, delta, flags, len;
        std::vector<int32_t> samples;
        // Where the next call would start. A wrap made by stepping without interpolation leaves
        // SMP_FLAG_WRAPPED clear, while a ping-pong turn flips SMP_FLAG_REVERSE.
        int32_t pos_after, frac_after, flags_after;
    };
    // A ping-pong loop of 50 from 100 mirrors at 150 and at 100: 148 + 4 = 152 becomes 300 - 152 =
    // 148, and 101 - 4 = 97 becomes 200 - 97 = 103. Exactly 150 would mirror onto itself, outside
    // the loop, so it becomes the largest position below, 149 with fraction 0xFFFF. A step of 62
    // from 140 reaches 202, mirrors to 98 and again to 102, and so ends up running forwards.
    const int32_t PP = SMP_FLAG_PINGPONG, REV = SMP_FLAG_REVERSE;
    const row rows[] = {
        {"forward wrap at the end", big, 148, 0, 100, 50, UNIT, 0, 3, {148, 149, 100}, 101, 0, 0},
        {"forward: 150 becomes 100", big, 149, 0, 100, 50, UNIT, 0, 1, {149}, 100, 0, 0},
        {"introduction, then the loop", small, 0, 0, 2, 4, UNIT, 0, 10,
         {0, 10, 20, 30, 40, 50, 20, 30, 40, 50}, 2, 0, 0},
        {"backwards in a forward loop", big, 101, 0, 100, 50, 4 * UNIT, REV, 1, {101}, 147, 0,
         REV},
        {"ping-pong 148 to 152 mirrors to 148", big, 148, 0, 100, 50, 4 * UNIT, PP, 1, {148},
         148, 0, PP | REV},
        {"ping-pong reaching 150 exactly", big, 146, 0, 100, 50, 4 * UNIT, PP, 1, {146}, 149,
         0xFFFF, PP | REV},
        {"ping-pong backwards 101 to 97", big, 101, 0, 100, 50, 4 * UNIT, PP | REV, 1, {101},
         103, 0, PP},
        {"ping-pong with a fraction", big, 148, 0x4000, 100, 50, 2 * UNIT, PP, 1, {148}, 149,
         0xC000, PP | REV},
        {"ping-pong round trip", small, 3, 0, 2, 4, UNIT, PP, 12,
         {30, 40, 50, 50, 40, 30, 20, 20, 30, 40, 50, 50}, 4, 0xFFFF, PP | REV},
        {"ping-pong step past a whole loop", big, 140, 0, 100, 50, 62 * UNIT, PP, 1, {140},
         102, 0, PP},
        {"loop beyond the source ends at its end", big, 199, 0, 180, 50, UNIT, 0, 3, {199, 0, 0},
         200, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        play p;
        p.dest_len = r.len;
        p.pos = r.pos;
        p.frac = r.frac;
        p.loop = r.loop;
        p.loop_len = r.loop_len;
        p.delta = r.delta;
        p.flags = r.flags;
        int32_t after[SMP_INFO_SIZE];
        EXPECT_EQ(render(r.src, p, after), r.samples);
        EXPECT_EQ(after[SMP_SRC_OFF_H], r.pos_after);
        EXPECT_EQ(after[SMP_SRC_OFF_L], r.frac_after);
        EXPECT_EQ(after[SMP_FLAGS], r.flags_after);
    }
}

TEST_F(SamplerTest, LinearNeighbourFollowsTheLoop)
{
    // Position 5.5 is in the last element of the loop 2 to 5, so the neighbour depends on the kind
    // of loop: element 2 in a forward loop, element 5 itself in a ping-pong loop.
    const int32_t src = ramp_source(10, 1000);
    play p;
    p.dest_len = 1;
    p.pos = 5;
    p.frac = 0x8000;
    p.loop = 2;
    p.loop_len = 4;
    p.delta = 0;
    p.flags = SMP_FLAG_INTERP2;
    EXPECT_EQ(render(src, p)[0], (5000 * 16383 + 2000 * 16384) >> 15);
    p.flags |= SMP_FLAG_PINGPONG;
    EXPECT_EQ(render(src, p)[0], (5000 * 32767) >> 15);
}

TEST_F(SamplerTest, ABadLoopPlaysAsNoLoop)
{
    const int32_t src = ramp_source(10);
    struct row {
        int32_t loop, loop_len;
    };
    // In order: a start before the source, a negative length, a start just past the last element,
    // and a start and length whose sum does not fit in 32 bits.
    const row rows[] = {{-5, 10}, {2, -3}, {10, 4}, {INT32_MAX, INT32_MAX}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.loop);
        play p;
        p.dest_len = 8;
        // Position 3 lies within the span -5 to 4 of the first row, so a sampler that accepted
        // that loop would jump back after element 4 and fail the comparison.
        p.pos = 3;
        p.loop = r.loop;
        p.loop_len = r.loop_len;
        int32_t after[SMP_INFO_SIZE];
        EXPECT_EQ(render(src, p, after), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 0}));
        EXPECT_EQ(after[SMP_SRC_OFF_H], 10);
    }
}

TEST_F(SamplerTest, PositionsNearTheInt32LimitsStaySilent)
{
    const int32_t src = ramp_source(4);
    play p;
    p.dest_len = 2;
    p.pos = 3;
    // The largest step is just under 32768 elements, so the first step goes from 3 to about 32770,
    // far outside the source.
    p.delta = INT32_MAX;
    int32_t after[SMP_INFO_SIZE];
    EXPECT_EQ(render(src, p, after), (std::vector<int32_t>{3, 0}));
    EXPECT_GE(after[SMP_SRC_OFF_H], 4);
    p.pos = INT32_MAX;
    EXPECT_EQ(render(src, p, after), (std::vector<int32_t>{0, 0}));
    // The position does not move when it starts outside, so it cannot overflow past INT32_MAX.
    EXPECT_EQ(after[SMP_SRC_OFF_H], INT32_MAX);
}

// ---------------------------------------------------------------------------
// Calls spread over several buffers

TEST_F(SamplerTest, TwoHalfCallsEqualOneWholeCall)
{
    std::vector<double> wave;
    // The multiplier scatters the values between -1000 and 1000, so that neighbours differ and a
    // position that is off by one shows in the output.
    for (int32_t i = 0; i < 40; i++)
        wave.push_back((i * 7919) % 2001 - 1000);
    const int32_t REV = SMP_FLAG_REVERSE, PP = SMP_FLAG_PINGPONG;
    struct row {
        const char *what;
        int32_t type, pos, delta, loop, loop_len, flags, vol;
    };
    const row rows[] = {
        {"unity step", VEL_INT16, 0, UNIT, 0, 0, 0, 32768},
        {"odd step, linear", VEL_INT16, 0, 45000, 0, 0, SMP_FLAG_INTERP2, 20000},
        {"forward loop, cubic", VEL_INT32, 3, 70001, 10, 17, SMP_FLAG_INTERP4, 32768},
        {"ping-pong, linear", VEL_INT8, 5, 100000, 8, 20, PP | SMP_FLAG_INTERP2, 40000},
        {"ping-pong backwards, cubic", VEL_FLOAT32, 30, 80000, 8, 20,
         PP | REV | SMP_FLAG_INTERP4, 30000},
        {"float, forward loop", VEL_FLOAT32, 0, 50000, 12, 9, SMP_FLAG_INTERP2, 32768},
        {"runs off the end", VEL_INT16, 20, 40000, 0, 0, 0, 32768},
    };
    // Long enough to go round the loops and to split each run at element 32. The run off the end
    // is at 20 + 32 x 0.61 = 39.5 there, so it leaves the 40 elements just after the second call
    // begins.
    constexpr int32_t N = 64;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const int32_t src = make(r.type, wave);
        const int32_t whole = make(r.type, {}, N), halves = make(r.type, {}, N);
        play p;
        p.dest_len = N;
        p.pos = r.pos;
        p.delta = r.delta;
        p.loop = r.loop;
        p.loop_len = r.loop_len;
        p.flags = r.flags;
        // The volume must be flat: a ramp restarts in each call, so two half ramps would not equal
        // a whole one.
        p.vol1 = p.vol2 = r.vol;
        const int32_t one = info_for(whole, src, p);
        ASSERT_EQ(run(one), 0);
        p.dest_len = N / 2;
        const int32_t two = info_for(halves, src, p);
        ASSERT_EQ(run(two), 0);
        // Moving the destination offset is all a caller has to do; position, fraction and flags
        // continue from what the first call stored.
        info_data(two)[SMP_DEST_OFF] = N / 2;
        ASSERT_EQ(run(two), 0);
        if (r.type == VEL_FLOAT32)
            EXPECT_EQ(floats(whole), floats(halves));
        else
            EXPECT_EQ(ints(whole), ints(halves));
        // Equal samples are not enough: the stored state must match too, or a third call would
        // drift apart.
        for (int32_t k : {SMP_SRC_OFF_H, SMP_SRC_OFF_L, SMP_FLAGS})
            EXPECT_EQ(info_data(one)[k], info_data(two)[k]) << "info element " << k;
    }
}

// ---------------------------------------------------------------------------
// Refused calls and ranges

TEST_F(SamplerTest, RefusedCallsWriteNothing)
{
    const int32_t src = ramp_source(8);
    const int32_t dest = make(VEL_INT16, {5, 5, 5, 5});
    const int32_t d64 = make(VEL_INT64, {}, 4);
    const int32_t s64 = make(VEL_INT64, {1, 2, 3, 4});
    const int32_t fdest = make(VEL_FLOAT32, {}, 4);
    struct row {
        const char *what;
        int32_t index, value;
    };
    // Each row spoils one element of an otherwise valid call. Container numbers end at 16383, so
    // 16384 fails the range check, while 16000 is in range but has no container.
    const row rows[] = {
        {"negative destination offset", SMP_DEST_OFF, -1},
        {"destination offset at the end", SMP_DEST_OFF, 4},
        {"destination number out of range", SMP_DEST, 16384},
        {"destination number negative", SMP_DEST, -1},
        {"source names no container", SMP_SRC, 16000},
        {"64-bit source", SMP_SRC, s64},
        {"float destination for an integer source", SMP_DEST, fdest},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        play p;
        p.dest_len = 4;
        p.pos = 2;
        const int32_t info = info_for(dest, src, p);
        info_data(info)[r.index] = r.value;
        // Taken after the change, so it holds the bad value as well; a refused call must not touch
        // the position or the flags either.
        const std::vector<int32_t> before = ints(info);
        EXPECT_EQ(run(info), 1);
        EXPECT_EQ(ints(info), before);
        EXPECT_EQ(ints(dest), (std::vector<int32_t>{5, 5, 5, 5}));
    }

    EXPECT_EQ(vel_vm_sampler(nullptr, vm), 1);
    // One element short of the 13 that an info container needs.
    const int32_t short_info = make(VEL_INT32, {(double)dest, 0, 4, (double)src}, 12);
    EXPECT_EQ(run(short_info), 1);
    // Long enough this time, but with elements of the wrong type.
    const int32_t float_info = make(VEL_FLOAT32, {(double)dest, 0, 4, (double)src}, 13);
    EXPECT_EQ(run(float_info), 1);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{5, 5, 5, 5}));

    // A 64-bit destination takes nothing, but the sound plays on.
    play p;
    p.dest_len = 4;
    const int32_t info = info_for(d64, src, p);
    EXPECT_EQ(run(info), 0);
    EXPECT_EQ(ints(d64), (std::vector<int32_t>{0, 0, 0, 0}));
    // Unlike a refused call, this one moves the position by the four elements it was asked for.
    EXPECT_EQ(info_data(info)[SMP_SRC_OFF_H], 4);
}

TEST_F(SamplerTest, RangeIsCutToTheDestination)
{
    const int32_t src = ramp_source(8, 10);
    const int32_t dest = make(VEL_INT32, {-1, -1, -1, -1, -1});
    struct row {
        int32_t off, len;
        std::vector<int32_t> want;
        int32_t pos_after;
    };
    // The destination has five elements, so offset 3 with length 100 leaves two, and the position
    // moves by 2, not by 100. An empty or negative length is accepted and moves nothing.
    const row rows[] = {
        {3, 100, {-1, -1, -1, 0, 10}, 2},
        {1, 0, {-1, -1, -1, -1, -1}, 0},
        {1, -3, {-1, -1, -1, -1, -1}, 0},
        {0, 2, {0, 10, -1, -1, -1}, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.off);
        // The rows share one destination, so it is filled with -1 again before each of them.
        vel_vm_clean_container(dest, 0, -1, 0, -1, vm);
        play p;
        p.dest_off = r.off;
        p.dest_len = r.len;
        const int32_t info = info_for(dest, src, p);
        ASSERT_EQ(run(info), 0);
        EXPECT_EQ(ints(dest), r.want);
        EXPECT_EQ(info_data(info)[SMP_SRC_OFF_H], r.pos_after);
    }
    // A position outside the source clears the whole range.
    play p;
    p.dest_off = 1;
    p.dest_len = 3;
    p.pos = -1;
    vel_vm_clean_container(dest, 0, -1, 0, -1, vm);
    ASSERT_EQ(run(info_for(dest, src, p)), 0);
    // The first and last elements keep their -1: silence is confined to the requested range.
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{-1, 0, 0, 0, -1}));
}

// ---------------------------------------------------------------------------
// The built-in

TEST_F(SamplerTest, BuiltinPassesTheInfoContainerAndAnswersItsResult)
{
    EXPECT_EQ(vel_vm_builtin_handlers[FN_SAMPLER], &fn_sampler);
    const int32_t src = ramp_source(4, 10);
    const int32_t dest = make(VEL_INT32, {}, 4);
    play p;
    p.dest_len = 4;
    const int32_t info = info_for(dest, src, p);

    const auto call = [&](const std::vector<arg> &args) {
        // The base class must be named, because inside this initializer call already means the
        // lambda itself.
        return builtin_call_test::call(fn_sampler, FN_SAMPLER, args);
    };

    arg r = call({I(info)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{0, 10, 20, 30}));
    // The first call left the position at the end of the source, so this one renders silence and
    // still answers 0. The samples therefore had to be checked before it.
    r = call({F((float)info + 0.75f)});  // truncated to the same number
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(call({I(16000)}).v.i, 1);  // names no container
    // Without parameters, and for a number no container can have, there is
    // no result: the slots keep what they held.
    EXPECT_EQ(call({}).v.i, SENTINEL);
    // The result is read from the slot that held the first argument, so a call without an answer
    // gives back its own argument.
    EXPECT_EQ(call({I(16384)}).v.i, 16384);
    EXPECT_EQ(call({I(-1)}).v.i, -1);
}

}  // namespace
