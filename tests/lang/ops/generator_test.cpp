// Generators and the wavetable voice mixer: exact samples of each signal and
// element type, regions, refusals, voice mixing and saturation, rendering
// continued across calls, and the built-ins that reach them.
#include "lang/ops/generator.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_signal.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

// Rounding pi/2 to float moves it slightly off the peak, so its sine in double precision is just
// under 1. Tests that scale it rely on this: 1000 times the sine truncates to 999, not 1000.
constexpr float PI_2 = (float)(M_PI / 2);
// A phase step just above one table step (2^15 phase units).
constexpr float SIN8_STEP = 0.012272f;

// Gives the tests two routes to the same worker: gen calls vel_vm_generator directly with a
// parameter struct, while call goes through a built-in handler with stack arguments. Containers
// are passed around by number, so each helper looks the container up again in vm.
class GeneratorTest : public builtin_call_test {
  protected:
    // Creates a container and writes fill into each element through set, so the contents are known
    // before an operation runs. The check is an EXPECT because gtest's ASSERT macros need a
    // function returning void, and this one returns the container number.
    int32_t make(int32_t type, int32_t xsize, int32_t ysize = 1, double fill = 0)
    {
        const int32_t c = vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
        EXPECT_GE(c, 0);
        for (int64_t k = 0; k < (int64_t)xsize * ysize; k++)
            set(c, k, fill);
        return c;
    }

    // Builds a one-row container with one element per value. Values travel as double, which holds
    // each 32-bit integer exactly, so full-range amplitudes and positions arrive unrounded.
    int32_t make_from(int32_t type, const std::vector<double> &v)
    {
        const int32_t c = make(type, (int32_t)v.size());
        for (size_t k = 0; k < v.size(); k++)
            set(c, (int64_t)k, v[k]);
        return c;
    }

    // Picks the setter by the container's element type. Integer elements take v through int32_t,
    // so v must lie within the 32-bit range after truncation: -32768 * 65536 is the lowest value
    // that fits, and +32768 * 65536 is already one too large.
    void set(int32_t c, int64_t k, double v)
    {
        const int32_t type = vel_vm_get_container(c, vm)->type;
        if (type == VEL_FLOAT32 || type == VEL_FLOAT64)
            vel_vm_set_container_float_value(c, k, (float)v, vm);
        else
            vel_vm_set_container_int_value(c, k, (int32_t)v, vm);
    }

    std::vector<float> floats(int32_t n)
    {
        std::vector<float> v;
        for (int64_t k = 0; k < vel_vm_get_container(n, vm)->size; k++)
            v.push_back(vel_vm_get_container_float_value(n, k, vm));
        return v;
    }

    // With the four region arguments left at 0 the whole container is generated. A non-zero xsize
    // with ysize 0 means a linear run of elements, and both non-zero mean a rectangle.
    int32_t gen(uint32_t op, int32_t c, float phase, float amp, float dx = 0, float dy = 0,
                int32_t x = 0, int32_t y = 0, int32_t xsize = 0, int32_t ysize = 0)
    {
        const vel_vm_generator_params p = {phase, amp, dx, dy};
        return vel_vm_generator(op, c, &p, x, y, xsize, ysize, vm);
    }

    // Calls a handler and returns the result slot's value.
    int32_t call(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        // The qualified name is required: this method hides the base one, and an unqualified call
        // with the same arguments would recurse into itself. Only the integer member of the slot
        // is returned, so a case expecting its last argument back has to pass that argument as an
        // integer.
        return builtin_call_test::call(fn, number, args).v.i;
    }
};

// ---------------------------------------------------------------------------
// The half-sine table

TEST_F(GeneratorTest, HalfSineTableRisesToItsPeakAndFallsBackSymmetrically)
{
    EXPECT_EQ(half_sine_table[0], 0);
    EXPECT_EQ(half_sine_table[1], 3);
    EXPECT_EQ(half_sine_table[255], 3);
    int peak = 0;
    for (int i = 0; i < 256; i++) {
        peak = std::max(peak, (int)half_sine_table[i]);
        // The table holds bytes of half a sine period over 256 entries, so a deviation of up to 1
        // from the exact value leaves room for whichever way an entry was rounded.
        EXPECT_NEAR(half_sine_table[i], 255 * std::sin(M_PI * i / 256), 1.0) << i;
        // Entry 256 would be the next period's 0.
        if (i > 0) {
            // Entry i mirrors entry 256 - i, so 1 pairs with 255 and 128 with itself. Entry 0 is
            // skipped because its partner would lie outside the table.
            EXPECT_NEAR(half_sine_table[i], half_sine_table[256 - i], 1) << i;
        }
    }
    EXPECT_EQ(peak, 255);
    EXPECT_EQ(half_sine_table[128], 255);
    for (int i = 1; i <= 128; i++)
        EXPECT_GE(half_sine_table[i], half_sine_table[i - 1]) << i;
}

// ---------------------------------------------------------------------------
// OP_SIN8

TEST_F(GeneratorTest, Sin8WithAmplitude256VisitsTheTableOneEntryPerElement)
{
    // 512 elements cover one full period: 256 entries for the positive half, then the same 256
    // negated. The step is about 32768.4 units, so by element 511 the drift is near 210 units, far
    // too little to skip an entry.
    const int32_t c = make(VEL_INT16, 512);
    ASSERT_EQ(gen(VEL_OP_SIN8, c, 0, 256, SIN8_STEP), 0);
    const std::vector<int32_t> v = ints(c);
    for (int k = 0; k < 256; k++) {
        EXPECT_EQ(v[k], half_sine_table[k]) << k;
        EXPECT_EQ(v[256 + k], -half_sine_table[k]) << k;
    }
}

// Traces single samples. Entry 64 is 180, so amplitude 100 gives 18000 / 256 = 70. Entry 255 is 3,
// so one step below zero at amplitude 100 gives -300 / 256 = -1, where an arithmetic shift would
// give -2. Step 320 is 256 + 64, entry 64 in the negative half.
TEST_F(GeneratorTest, Sin8SampleValues)
{
    // The expected value is a double so that one table serves integer and FLOAT32 cases; it is
    // converted to the element type just before the comparison.
    struct sample_case {
        int32_t type;
        float phase;
        float amp;
        double expected;
    };
    const sample_case cases[] = {
        // Phases above -2^15 units fall in step 0 (entry 0); -2^15 units is
        // step -1, minus entry 255.
        {VEL_INT16, -0.0000004f, 256, 0},
        {VEL_INT16, -SIN8_STEP, 256, -3},
        // Integer products are divided by 256 truncating toward zero.
        {VEL_INT16, -SIN8_STEP, 100, -1},
        {VEL_INT32, 64 * SIN8_STEP, 100, 70},
        {VEL_INT8, 128 * SIN8_STEP, 128, 127},
        {VEL_INT8, 128 * SIN8_STEP, 512, -2},  // 510 wraps to the byte's -2
        {VEL_FLOAT32, 64 * SIN8_STEP, 1, 180.0 / 256},
        {VEL_FLOAT32, 320 * SIN8_STEP, 2, -180.0 / 128},
        // One full period (2^24 units) later the table repeats.
        {VEL_INT16, 2 * (float)M_PI + 64 * SIN8_STEP, 256, 180},
    };
    for (const sample_case &t : cases) {
        const int32_t c = make(t.type, 1, 1, SENTINEL);
        ASSERT_EQ(gen(VEL_OP_SIN8, c, t.phase, t.amp), 0);
        if (t.type == VEL_FLOAT32)
            EXPECT_EQ(floats(c)[0], (float)t.expected) << t.phase;
        else
            EXPECT_EQ(ints(c)[0], (int32_t)t.expected) << t.type << " " << t.phase;
    }
}

// The second row begins at phase + dy, here table step 100, and does not carry on from step 3
// where the first row ended.
TEST_F(GeneratorTest, Sin8RowsStartAtTheRowPhase)
{
    const int32_t c = make(VEL_INT16, 3, 2);
    ASSERT_EQ(gen(VEL_OP_SIN8, c, 0, 256, SIN8_STEP, 100 * SIN8_STEP), 0);
    const std::vector<int32_t> expected = {0, 3, 6, half_sine_table[100], half_sine_table[101],
                                           half_sine_table[102]};
    EXPECT_EQ(ints(c), expected);
}

// ---------------------------------------------------------------------------
// OP_SIN

TEST_F(GeneratorTest, SinStoresTruncatedAndWrapsIntegers)
{
    // The integer cases depend on the product being formed in double precision. 200 times the sine
    // is a hair under 200 and truncates to 199, whose byte is 199 - 256 = -57. Narrowed to float
    // the same product rounds to exactly 200, which is what the FLOAT32 case expects.
    struct sample_case {
        int32_t type;
        float amp;
        double expected;
    };
    // sin of pi/2 rounded to a float is just below 1.
    const sample_case cases[] = {
        {VEL_INT8, 200, -57},  // 199, wrapped to the byte
        {VEL_INT16, 200, 199},
        {VEL_INT32, -200, -199},
        {VEL_INT32, 1e10f, INT32_MIN},  // outside the 32-bit range
        {VEL_INT16, 1e10f, 0},          // INT32_MIN truncated to 16 bits
        {VEL_FLOAT32, 200, 200.0},
    };
    for (const sample_case &t : cases) {
        const int32_t c = make(t.type, 1);
        ASSERT_EQ(gen(VEL_OP_SIN, c, PI_2, t.amp), 0);
        if (t.type == VEL_FLOAT32)
            EXPECT_EQ(floats(c)[0], (float)t.expected);
        else
            EXPECT_EQ(ints(c)[0], (int32_t)t.expected) << t.type << " " << t.amp;
    }
}

TEST_F(GeneratorTest, SinStepsByDeltaXAlongRowsAndDeltaYDownRows)
{
    const int32_t c = make(VEL_FLOAT32, 3, 2);
    ASSERT_EQ(gen(VEL_OP_SIN, c, 0.25f, 3, 0.5f, 1), 0);
    std::vector<float> expected;
    // Phase and steps are sums of powers of two, so adding them up introduces no rounding. The
    // sine is taken in double and narrowed once at the end, which is why exact equality can be
    // asked of the floats.
    for (double row : {0.25, 1.25})
        for (double col : {0.0, 0.5, 1.0})
            expected.push_back((float)(std::sin(row + col) * 3.0));
    EXPECT_EQ(floats(c), expected);
}

// ---------------------------------------------------------------------------
// OP_RAND

TEST_F(GeneratorTest, RandFollowsTheVmSeedAndStaysInRange)
{
    const int32_t n = 4096;
    const int32_t c8 = make(VEL_INT8, n);
    const int32_t cf = make(VEL_FLOAT32, 4);
    // The seed is set right before the two calls, and the expected stream below starts from the
    // same number. Both calls draw from it in turn, so their order matters.
    vm->random_seed = 12345;
    // Phase and both steps are set to 9 although the expected values make no use of them: for
    // random output only the amplitude counts.
    ASSERT_EQ(gen(VEL_OP_RAND, c8, 9, 100, 9, 9), 0);
    ASSERT_EQ(gen(VEL_OP_RAND, cf, 0, 0.5f), 0);

    // The generator's recurrence, written out here.
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, as the recurrence needs. Bits 16 to 30 are taken and
    // the low 12 of them kept, giving 0 to 4095. The seed is captured by reference, so each call
    // advances it.
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        return (int32_t)((seed >> 16) & 0x7FFF) & 0xFFF;
    };
    const std::vector<int32_t> v = ints(c8);
    int32_t lo = 0, hi = 0;
    for (int32_t k = 0; k < n; k++) {
        // Subtracting 2048 centres the draw on -2048 to 2047. At amplitude 100 the lowest draw
        // gives exactly -100, while the highest gives 204700 / 2048, truncated to 99, hence the
        // uneven limits checked below.
        ASSERT_EQ(v[k], (100 * (next() - 2048)) / 2048) << k;
        lo = std::min(lo, v[k]);
        hi = std::max(hi, v[k]);
    }
    EXPECT_GE(lo, -100);
    EXPECT_LE(hi, 99);
    EXPECT_LT(lo, -90);
    EXPECT_GT(hi, 90);
    // The float container continues the stream where the byte container stopped, so next is not
    // restarted.
    for (float f : floats(cf))
        EXPECT_EQ(f, (float)(next() - 2048) * (0.5f / 2048));
    // After 4096 + 4 draws the stored seed must match, which shows that one number is drawn per
    // element and that the state is written back to the VM.
    EXPECT_EQ(vm->random_seed, seed);
}

// ---------------------------------------------------------------------------
// Regions and refusals

TEST_F(GeneratorTest, WritesOnlyTheClippedRegion)
{
    // Both steps are 0 in these cases, so each written element gets the same 999 and only the set
    // of touched indexes varies. Index is y * 4 + x: the 2 x 2 region at (1, 1) covers 5, 6, 9 and
    // 10, and the run of 5 starting at -3 keeps only 0 and 1.
    struct region_case {
        int32_t x, y, xsize, ysize;
        std::vector<int32_t> written;  // element indexes of the 4 x 3 container
    };
    const region_case cases[] = {
        {0, 0, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {2, 0, 3, 0, {2, 3, 4}},                // one run across a row boundary
        {-3, 0, 5, 0, {0, 1}},                  // cut at the start
        {10, 0, 5, 0, {10, 11}},                // cut at the end
        {1, 1, 2, 2, {5, 6, 9, 10}},
        {-1, 2, 3, 5, {8, 9}},
        {4, 0, 2, 2, {}},                       // begins past the right edge: runs, writes nothing
        {12, 0, 1, 0, {}},
    };
    for (const region_case &t : cases) {
        const int32_t c = make(VEL_INT32, 4, 3, SENTINEL);
        EXPECT_EQ(gen(VEL_OP_SIN, c, PI_2, 1000, 0, 0, t.x, t.y, t.xsize, t.ysize), 0) << t.x;
        std::vector<int32_t> expected(12, SENTINEL);
        for (int32_t k : t.written)
            expected[k] = 999;
        EXPECT_EQ(ints(c), expected) << t.x << " " << t.y << " " << t.xsize << " " << t.ysize;
    }
}

TEST_F(GeneratorTest, RefusesWithoutWriting)
{
    // A region lying wholly before the start, such as x = -5 with size 3, is refused with -1. This
    // differs from a region that starts past the far end, which returns 0 and writes nothing.
    struct refusal_case {
        int32_t type;
        uint32_t op;
        int32_t number;  // -2: the fresh container
        int32_t x, xsize;
        const char *message;
    };
    const refusal_case cases[] = {
        {VEL_INT64, VEL_OP_SIN, -2, 0, 0, nullptr},
        {VEL_FLOAT64, VEL_OP_RAND, -2, 0, 0, nullptr},
        {VEL_INT16, VEL_OP_SIN, 16384, 0, 0, nullptr},
        {VEL_INT16, VEL_OP_SIN, -1, 0, 0, nullptr},
        {VEL_INT16, VEL_OP_SIN, 9999, 0, 0, nullptr},  // an empty slot
        {VEL_INT16, 43, -2, 0, 0, "generator: unknown opcode 43\n"},
        {VEL_INT16, 47, -2, 0, 0, "generator: unknown opcode 47\n"},
        {VEL_INT16, VEL_OP_SIN, -2, -5, 3, nullptr},  // nothing left after the clip
    };
    for (const refusal_case &t : cases) {
        const int32_t c = make(t.type, 4, 1, 5);
        // The log is captured before the call so that only text added by this case is compared. A
        // null message demands that nothing was logged at all.
        const std::string before = ring();
        EXPECT_EQ(gen(t.op, t.number == -2 ? c : t.number, PI_2, 1000, 0, 0, t.x, 0, t.xsize, 0),
                  -1);
        EXPECT_EQ(ints(c), std::vector<int32_t>(4, 5));
        EXPECT_EQ(logged_since(before), t.message ? t.message : "") << t.op;
        vel_vm_remove_container(c, vm);
    }
}

// ---------------------------------------------------------------------------
// The generator built-in

TEST_F(GeneratorTest, BuiltinUnpacksDefaultsAndRegionForms)
{
    const int32_t c = make(VEL_INT16, 4, 2, SENTINEL);
    // Defaults: phase 0, amplitude 1, no steps; the whole container.
    EXPECT_EQ(call(fn_generator, 197, {I(VEL_OP_SIN8), I(c)}), 0);
    EXPECT_EQ(ints(c), std::vector<int32_t>(8, 0));

    // Eight arguments select the linear form: offset 3 and size 2 write elements 3 and 4, across
    // the row boundary of the 4 x 2 container.
    EXPECT_EQ(call(fn_generator, 197,
                   {I(VEL_OP_SIN), I(c), F(PI_2), F(1000), F(0), F(0), I(3), I(2)}),
              0);
    EXPECT_EQ(ints(c), (std::vector<int32_t>{0, 0, 0, 999, 999, 0, 0, 0}));
    // Ten arguments select the rectangle form: x 1, y 1, width 2, height 1, which is elements 5
    // and 6. The amplitude is given as an integer here and is converted, giving 499.
    EXPECT_EQ(call(fn_generator, 197,
                   {I(VEL_OP_SIN), I(c), F(PI_2), I(500), F(0), F(0), I(1), I(1), I(2), I(1)}),
              0);
    EXPECT_EQ(ints(c), (std::vector<int32_t>{0, 0, 0, 999, 999, 499, 499, 0}));

    // A size of 0 or less, or fewer than 2 parameters: no result at all.
    const std::vector<int32_t> before = ints(c);
    // The 0 returned here is the last argument left in the slot, indistinguishable from a success
    // code. The later comparison with before is what shows that nothing ran; the following call
    // uses -5 so that its untouched slot can be told apart.
    EXPECT_EQ(call(fn_generator, 197,
                   {I(VEL_OP_SIN), I(c), F(PI_2), F(7), F(0), F(0), I(1), I(0)}),
              0);
    EXPECT_EQ(call(fn_generator, 197,
                   {I(VEL_OP_SIN), I(c), F(PI_2), F(7), F(0), F(0), I(1), I(1), I(2), I(-5)}),
              -5);
    EXPECT_EQ(ints(c), before);
    EXPECT_EQ(call(fn_generator, 197, {I(VEL_OP_SIN)}), VEL_OP_SIN);
    EXPECT_EQ(call(fn_generator, 197, {I(VEL_OP_SIN), I(c + 1)}), -1);
}

// ---------------------------------------------------------------------------
// The wavetable voice mixer

// Four INT32 state containers for n voices.
struct voice_set {
    // Each field is a container number, and element i of all four containers belongs to voice i.
    // Amplitude and position are advanced in place by their deltas as samples are rendered, so a
    // voice_set carries state from one call to the next.
    int32_t amp, amp_delta, pos, pos_delta;
};

// Adds voice state and a table source to the generator fixture. A test builds a voice_set, renders
// into a destination, then reads both the samples and the advanced positions and amplitudes.
class WavetableTest : public GeneratorTest {
protected:
    voice_set voices(const std::vector<double> &amp, const std::vector<double> &amp_delta,
                     const std::vector<double> &pos, const std::vector<double> &pos_delta)
    {
        return {make_from(VEL_INT32, amp), make_from(VEL_INT32, amp_delta),
                make_from(VEL_INT32, pos), make_from(VEL_INT32, pos_delta)};
    }

    // An INT16 table whose entry i holds i, so a sample names its entry.
    int32_t ramp_table()
    {
        // 32768 is the exact size required of an INT16 table, and the largest index, 32767, still
        // fits the element type, so no entry is ambiguous.
        const int32_t t = make(VEL_INT16, 32768);
        int16_t *d = (int16_t *)vel_vm_get_container(t, vm)->data;
        for (int32_t i = 0; i < 32768; i++)
            d[i] = (int16_t)i;
        return t;
    }

    // off and len choose the destination elements, while first, step and count choose the voices;
    // the two ranges are independent of each other.
    int32_t render(int32_t dest, int32_t off, int32_t len, int32_t table, const voice_set &v,
                   int32_t first, int32_t step, int32_t count)
    {
        return vel_vm_wavetable_generator(dest, off, len, table, v.amp, v.amp_delta, v.pos,
                                          v.pos_delta, first, step, count, vm);
    }
};

// A gain is amplitude / UNIT / 32768, so -32768 * UNIT is exactly -1.0 and 16384 * UNIT is 0.5.
// For INT16 and FLOAT32 tables, position / UNIT is the entry index.
constexpr double UNIT = 65536.0;  // one in 16.16

TEST_F(WavetableTest, MixesSeveralVoicesFromAnInt16Table)
{
    const int32_t table = ramp_table();
    // Gain -1.0 at entry 100 stepping by 2, gain 0.5 at entry 1000 stepping
    // by 3, and a voice whose gain stays below 1 and so is silent.
    const voice_set v = voices({-32768 * UNIT, 16384 * UNIT, 65535}, {0, 0, 1},
                               {100 * UNIT, 1000 * UNIT, 5 * UNIT}, {2 * UNIT, 3 * UNIT, UNIT});
    // The destination is two elements longer than the rendered run, so a write before offset 1 or
    // after element 3 would overwrite a sentinel.
    const int32_t dest = make(VEL_INT16, 5, 1, SENTINEL);
    ASSERT_EQ(render(dest, 1, 3, table, v, 0, 1, 3), 0);
    // -100 + 500, -102 + 501 (1003 / 2 truncated), -104 + 503.
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{SENTINEL, 400, 399, 399, SENTINEL}));
    // Each position moves by three times its delta: 100 + 3 * 2 = 106, 1000 + 3 * 3 = 1009 and 5 +
    // 3 = 8. The nearly silent voice advances as well.
    EXPECT_EQ(ints(v.pos), (std::vector<int32_t>{106 * 65536, 1009 * 65536, 8 * 65536}));
    EXPECT_EQ(ints(v.amp), (std::vector<int32_t>{INT32_MIN, 16384 * 65536, 65538}));
}

TEST_F(WavetableTest, Int8TableIsIndexedByTheTopByteOfThePosition)
{
    std::vector<double> entries;
    for (int i = 0; i < 256; i++)
        entries.push_back(i - 128);
    const int32_t table = make_from(VEL_INT8, entries);
    // For the INT8 table one entry spans 2^23 position units, so 256 entries fill 2^31. Entries
    // are widened by 256 before the gain: entry 5 holds -123, giving -123 * 256 * 0.5 = -15744.
    const voice_set v = voices({16384 * UNIT, -16384 * UNIT}, {0, 0},
                               {5.0 * (1 << 23), 250.0 * (1 << 23)}, {1 << 23, 3 << 23});
    const int32_t dest = make(VEL_INT16, 3);
    ASSERT_EQ(render(dest, 0, 3, table, v, 0, 1, 2), 0);
    // The first voice reads entries 5, 6, 7 (-123, -122, -121) at gain 0.5;
    // the second 250, 253 and, its position wrapping past 2^31, 0 (122, 125,
    // -128) at gain -0.5.
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{-15744 - 15616, -15616 - 16000, -15488 + 16384}));
    // Three steps of 3 take the second voice from 250 to 259 entries. 259 * 2^23 exceeds the
    // signed range and is stored wrapped, 3 entries above INT32_MIN.
    EXPECT_EQ(ints(v.pos)[1], INT32_MIN + (3 << 23));
}

TEST_F(WavetableTest, FloatTableSumsScaledTerms)
{
    // Quarter steps and gains of 0.5 and -1.0 are exact in binary, so the sums can be compared
    // without a tolerance.
    const int32_t table = make(VEL_FLOAT32, 32768);
    float *d = (float *)vel_vm_get_container(table, vm)->data;
    for (int32_t i = 0; i < 32768; i++)
        d[i] = i * 0.25f;
    const voice_set v = voices({16384 * UNIT, -32768 * UNIT}, {0, 0}, {10 * UNIT, 4 * UNIT},
                               {UNIT, 32767 * UNIT});
    const int32_t dest = make(VEL_FLOAT32, 2);
    ASSERT_EQ(render(dest, 0, 2, table, v, 0, 1, 2), 0);
    // 0.5 * 2.5 - 1.0, then 0.5 * 2.75 - entry 3: the second voice's
    // position wraps to a negative value whose low 15 bits above the
    // fraction are 3.
    EXPECT_EQ(floats(dest), (std::vector<float>{0.25f, 0.625f}));
}

TEST_F(WavetableTest, FullScaleVoicesSaturateTheInt16Destination)
{
    const int32_t table = make(VEL_INT16, 32768);
    vel_vm_set_container_int_value(table, 0, 32767, vm);
    vel_vm_set_container_int_value(table, 1, -32768, vm);
    // 32767 * UNIT is used since a gain of +1.0 does not fit the 32-bit amplitude. Each voice
    // yields 32766 from entry 0, and their sum 65532 is limited to 32767; entry 1 gives about
    // -65534, limited to -32768. Entry 2 is still the 0 fill.
    const voice_set v = voices({32767 * UNIT, 32767 * UNIT}, {0, 0}, {0, 0}, {UNIT, UNIT});
    const int32_t dest = make(VEL_INT16, 3);
    ASSERT_EQ(render(dest, 0, 3, table, v, 0, 1, 2), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{32767, -32768, 0}));
}

TEST_F(WavetableTest, SilentVoiceStillAdvancesByLengthTimesItsDeltas)
{
    const int32_t table = ramp_table();
    const voice_set v = voices({65535}, {-3}, {1000}, {12345});
    const int32_t dest = make(VEL_INT16, 10, 1, SENTINEL);
    ASSERT_EQ(render(dest, 0, 10, table, v, 0, 1, 1), 0);
    // With no audible voice the requested range is still overwritten with zeros, so the previous
    // contents of the destination do not show through.
    EXPECT_EQ(ints(dest), std::vector<int32_t>(10, 0));
    EXPECT_EQ(ints(v.amp)[0], 65535 - 30);
    EXPECT_EQ(ints(v.pos)[0], 1000 + 123450);
}

TEST_F(WavetableTest, VoiceRangeSelectsEveryStepthVoiceWithinAllStateContainers)
{
    const int32_t table = ramp_table();
    const double g = -32768 * UNIT;
    // The usable voice count comes from the shortest state container, here the 3 positions. With
    // first 0 and step 2 an oversized count becomes (3 - 0) / 2 = 1, so only voice 0 plays even
    // though voice 2 exists. The INT32_MAX values check that this bound is found without overflow.
    struct range_case {
        int32_t first, step, count;
        std::vector<int32_t> heard;  // voices that moved
        int32_t sample;
    };
    // Voice v plays entry 10^v at gain -1.0; the position container has
    // only 3 voices.
    const range_case cases[] = {
        {1, 2, 2, {1}, -10},           // voice 3 lies past the position container
        {0, 1, 4, {0, 1, 2}, -111},
        // A count past the end becomes (3 - first) / step voices.
        {0, 2, INT32_MAX, {0}, -1},
        {2, INT32_MAX, INT32_MAX, {}, 0},
        {1, 1, INT32_MAX, {1, 2}, -110},
        {3, 1, 1, {}, 0},              // starts past the shortest container
        {0, 0, 4, {}, 0},              // a step below 1: silence
        {0, 1, -1, {}, 0},
    };
    for (const range_case &t : cases) {
        const voice_set v = voices({g, g, g, g}, {0, 0, 0, 0}, {UNIT, 10 * UNIT, 100 * UNIT},
                                   {UNIT, UNIT, UNIT, UNIT});
        const int32_t dest = make(VEL_INT16, 1, 1, SENTINEL);
        ASSERT_EQ(render(dest, 0, 1, table, v, t.first, t.step, t.count), 0) << t.first;
        EXPECT_EQ(ints(dest)[0], t.sample) << t.first << " " << t.step << " " << t.count;
        // Voices that were selected advance by one entry and the others must stay put, so the
        // positions confirm the selection independently of the mixed sample.
        std::vector<int32_t> pos = {65536, 10 * 65536, 100 * 65536};
        for (int32_t h : t.heard)
            pos[h] += 65536;
        EXPECT_EQ(ints(v.pos), pos) << t.first << " " << t.step << " " << t.count;
    }
}

TEST_F(WavetableTest, RenderingInTwoHalvesEqualsOneCall)
{
    const int32_t n = 64;
    const int32_t itable = ramp_table();
    const int32_t ftable = make(VEL_FLOAT32, 32768);
    float *d = (float *)vel_vm_get_container(ftable, vm)->data;
    for (int32_t i = 0; i < 32768; i++)
        d[i] = std::sin(i * 0.001f) * 0.75f;
    for (int32_t type : {VEL_INT16, VEL_FLOAT32}) {
        const int32_t table = type == VEL_INT16 ? itable : ftable;
        // Called twice to get separate containers with equal contents, since rendering modifies
        // the state it is given. The values include a negative start, a step that wraps the
        // position several times in 64 samples, and a third amplitude that reaches 65536 at its
        // second sample, inside the first half.
        auto state = [&]() {
            return voices({3000 * UNIT, -9000 * UNIT + 123, 65535}, {-40000, 70001, 1},
                          {-5.0 * UNIT, 2e9, 77}, {123456789, -987654, 3 * UNIT + 17});
        };
        const voice_set one = state(), two = state();
        const int32_t whole = make(type, n), halves = make(type, n);
        ASSERT_EQ(render(whole, 0, n, table, one, 0, 1, 3), 0);
        ASSERT_EQ(render(halves, 0, n / 2, table, two, 0, 1, 3), 0);
        // Continues with the state the first half left behind, writing from the middle of the
        // destination. Swapping these two calls would change the result.
        ASSERT_EQ(render(halves, n / 2, n / 2, table, two, 0, 1, 3), 0);
        if (type == VEL_FLOAT32)
            EXPECT_EQ(floats(whole), floats(halves));
        else
            EXPECT_EQ(ints(whole), ints(halves));
        EXPECT_EQ(ints(one.amp), ints(two.amp));
        EXPECT_EQ(ints(one.pos), ints(two.pos));
        // Two silent buffers would also compare equal, so the output must contain something other
        // than zeros for the comparison to mean anything.
        if (type == VEL_FLOAT32)
            EXPECT_NE(floats(whole), std::vector<float>(n, 0.0f));
        else
            EXPECT_NE(ints(whole), std::vector<int32_t>(n, 0));
    }
}

TEST_F(WavetableTest, RefusesWithoutRendering)
{
    const int32_t itable = ramp_table();
    const int32_t short8 = make(VEL_INT8, 255);
    const int32_t short16 = make(VEL_INT16, 32767);
    const int32_t table32 = make(VEL_INT32, 32768);
    const int32_t ftable = make(VEL_FLOAT32, 32768);
    const int32_t fshort = make(VEL_FLOAT32, 100);
    const int32_t i16 = make(VEL_INT16, 2);
    const int32_t missing = 9999;
    const double g = -32768 * UNIT;
    // Covers each argument check in turn. Integer tables must have exactly the required size,
    // while a FLOAT32 table only needs at least 32768 entries. Missing containers, bad ranges and
    // an unsupported destination type are refused without a message.
    struct refusal_case {
        int32_t dest_type;
        int32_t off, len, table;
        int which_state;  // 0-3: that state container replaced by an INT16 one; 4: a missing one
        int32_t first;
        const char *message;
    };
    const refusal_case cases[] = {
        {VEL_INT16, 6, 4, itable, -1, 0, nullptr},  // passes the end of the destination
        {VEL_INT16, -1, 2, itable, -1, 0, nullptr},
        {VEL_INT16, 0, 0, itable, -1, 0, nullptr},
        {VEL_INT16, 8, 1, itable, -1, 0, nullptr},
        {VEL_INT16, 0, 8, missing, -1, 0, nullptr},
        {VEL_INT16, 0, 8, itable, 4, 0, nullptr},
        {VEL_INT16, 0, 8, itable, 0, 0,
         "wavetable_generator: amplitude container must be of type INT32\n"},
        {VEL_INT16, 0, 8, itable, 1, 0,
         "wavetable_generator: amplitude delta container must be of type INT32\n"},
        {VEL_INT16, 0, 8, itable, 2, 0,
         "wavetable_generator: position container must be of type INT32\n"},
        {VEL_INT16, 0, 8, itable, 3, 0,
         "wavetable_generator: position delta container must be of type INT32\n"},
        {VEL_INT16, 0, 8, itable, -1, -1, nullptr},  // a negative first voice
        {VEL_INT16, 0, 8, short8, -1, 0,
         "wavetable_generator: wavetable container of type INT8 must have the size 256\n"},
        {VEL_INT16, 0, 8, short16, -1, 0,
         "wavetable_generator: wavetable container of type INT16 must have the size 32768\n"},
        {VEL_INT16, 0, 8, table32, -1, 0,
         "wavetable_generator: wavetable container of type INT32 is not supported yet for "
         "INT16 destination\n"},
        {VEL_FLOAT32, 0, 8, itable, -1, 0,
         "wavetable_generator: wavetable container of type INT16 is not supported yet for "
         "FLOAT32 destination\n"},
        {VEL_FLOAT32, 0, 8, fshort, -1, 0,
         "wavetable_generator: wavetable container of type FLOAT32 must have the size at "
         "least 32768\n"},
        {VEL_INT32, 0, 8, ftable, -1, 0, nullptr},
    };
    for (const refusal_case &t : cases) {
        voice_set v = voices({g, g}, {1, 1}, {UNIT, UNIT}, {UNIT, UNIT});
        // The order matches which_state 0 to 3, so the chosen number can be swapped for the INT16
        // container. Keep it in step with the messages in the table above.
        int32_t *slot[4] = {&v.amp, &v.amp_delta, &v.pos, &v.pos_delta};
        if (t.which_state >= 0 && t.which_state < 4) *slot[t.which_state] = i16;
        if (t.which_state == 4) v.pos = missing;
        const int32_t dest = make(t.dest_type, 8, 1, 5);
        const std::string before = ring();
        EXPECT_EQ(render(dest, t.off, t.len, t.table, v, t.first, 1, 2), -1) << t.off;
        EXPECT_EQ(ints(dest), std::vector<int32_t>(8, 5));
        EXPECT_EQ(logged_since(before), t.message ? t.message : "");
        // Each amplitude delta is 1, so a refusal that had already advanced the voices would show
        // up here. Case 0 is left out because v.amp then names the INT16 replacement.
        if (t.which_state != 0) {
            EXPECT_EQ(ints(v.amp), (std::vector<int32_t>{(int32_t)g, (int32_t)g}));
        }
    }
}

TEST_F(WavetableTest, BuiltinNeedsAllElevenParameters)
{
    const int32_t table = ramp_table();
    const voice_set v = voices({-32768 * UNIT}, {0}, {7 * UNIT}, {UNIT});
    const int32_t dest = make(VEL_INT16, 2);
    const std::vector<arg> all = {I(dest), I(0), I(2), I(table), I(v.amp), I(v.amp_delta),
                                  I(v.pos), I(v.pos_delta), I(0), I(1), F(1.9f)};
    // From 8 to 10 arguments the handler reports -1, whereas with 7 it writes no result and the
    // slot keeps the last argument, v.pos.
    for (int32_t n : {8, 9, 10}) {
        EXPECT_EQ(call(fn_wavetable_generator, 198, std::vector<arg>(all.begin(), all.begin() + n)),
                  -1)
            << n;
        EXPECT_EQ(ints(dest), (std::vector<int32_t>{0, 0}));
    }
    EXPECT_EQ(call(fn_wavetable_generator, 198, std::vector<arg>(all.begin(), all.begin() + 7)),
              v.pos);
    // The first samples come from entries 7 and 8 at gain -1.0, which also shows that the refused
    // calls above did not move the voice. The count is passed as a float and is accepted.
    EXPECT_EQ(call(fn_wavetable_generator, 198, all), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{-7, -8}));
}

} // namespace
