// Filters: exact outputs of FIR and IIR filters on every element type and in
// both arithmetics, streams split over several calls, re-initialisation and
// reset, range handling, refused calls, and the built-ins that reach them.
#include "lang/ops/filter.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_filter.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

// Passed as the feedback container number when a filter has feed-forward coefficients only.
constexpr int32_t NONE = -1;

class FilterTest : public builtin_call_test {
  protected:
    // Numbers of the filters TearDown has to remove. A test that removes a filter itself keeps it
    // out of this list or clears the list afterwards.
    std::vector<int32_t> filters;

    // Calls with parameters must keep the INT sentinel below them.
    FilterTest() { config.checks.below_kept = true; }

    // Filters are removed through their own worker, which frees their arrays;
    // the fixture's leak check then proves nothing else was left.
    void TearDown() override
    {
        for (int32_t f : filters)
            vel_vm_remove_filter(f, vm);
        // Comes last, because the leak check in it must run after the filters have released their
        // arrays.
        builtin_call_test::TearDown();
    }

    // The filter returned has no coefficients yet, and vel_vm_apply_filter answers -1 until
    // vel_vm_init_filter has succeeded on it.
    int32_t new_filter()
    {
        const int32_t f = vel_vm_new_filter(0, vm);
        EXPECT_GE(f, 0);
        filters.push_back(f);
        return f;
    }

    // A negative size means one element per value. A larger size leaves the elements past the list
    // as the cleaning call set them, which is how tests get output buffers: make(type, {}, n).
    // Values are narrowed to float or int32_t before they are stored.
    int32_t make(int32_t type, const std::vector<double> &values, int32_t size = -1)
    {
        const int32_t n = size < 0 ? (int32_t)values.size() : size;
        const int32_t c = vel_vm_new_container(-1, n, 1, type, nullptr, vm);
        EXPECT_GE(c, 0);
        vel_vm_clean_container(c, 0, 0, 0, -1, vm);
        for (size_t k = 0; k < values.size(); k++) {
            if (type == VEL_FLOAT32 || type == VEL_FLOAT64)
                vel_vm_set_container_float_value(c, (int64_t)k, (float)values[k], vm);
            else
                vel_vm_set_container_int_value(c, (int64_t)k, (int32_t)values[k], vm);
        }
        return c;
    }

    // INT64 coefficient containers are written directly: the element setter
    // takes 32-bit values only.
    int32_t make64(const std::vector<int64_t> &values)
    {
        const int32_t c =
            vel_vm_new_container(-1, (int32_t)values.size(), 1, VEL_INT64, nullptr, vm);
        EXPECT_GE(c, 0);
        // Eight bytes per value are copied straight into the element storage, so the container
        // must have been created as INT64 with the same count.
        std::memcpy(vel_vm_get_container_data(c, vm), values.data(), values.size() * 8);
        return c;
    }

    // Only FLOAT32 is read through the float getter and all other types go through the integer
    // one, so this helper does not suit FLOAT64 data. Int32 and float values fit a double exactly,
    // which keeps the comparisons exact.
    std::vector<double> values(int32_t n)
    {
        std::vector<double> v;
        const vel_vm_container *c = vel_vm_get_container(n, vm);
        for (int64_t k = 0; k < c->size; k++)
            v.push_back(c->type == VEL_FLOAT32 ? (double)vel_vm_get_container_float_value(n, k, vm)
                                               : (double)vel_vm_get_container_int_value(n, k, vm));
        return v;
    }

    // Filters the input through a fresh filter in one call.
    std::vector<double> run(int32_t type, int32_t a, int32_t b, int32_t shift,
                            const std::vector<double> &input)
    {
        // A new filter per run means the history starts as silence and no earlier run can affect
        // the output.
        const int32_t f = new_filter();
        EXPECT_EQ(vel_vm_init_filter(f, a, b, shift, 0, vm), 0);
        const int32_t in = make(type, input);
        const int32_t out = make(type, {}, (int32_t)input.size());
        // Offset 0 with length -1 covers the whole container.
        EXPECT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), 0);
        return values(out);
    }

    // Filters the input through a fresh filter in calls of the given lengths.
    std::vector<double> run_split(int32_t type, int32_t a, int32_t b, int32_t shift,
                                  const std::vector<double> &input,
                                  const std::vector<int32_t> &parts)
    {
        const int32_t f = new_filter();
        EXPECT_EQ(vel_vm_init_filter(f, a, b, shift, 0, vm), 0);
        const int32_t in = make(type, input);
        const int32_t out = make(type, {}, (int32_t)input.size());
        // Start of the next part. The same filter serves all parts, so the samples before each
        // boundary must come from the history it keeps between calls.
        int32_t at = 0;
        for (int32_t len : parts) {
            EXPECT_EQ(vel_vm_apply_filter(f, out, in, 0, at, len, vm), 0);
            at += len;
        }
        // Catches a parts list that does not add up to the input length, which would leave a tail
        // unfiltered and make the comparison misleading.
        EXPECT_EQ(at, (int32_t)input.size());
        return values(out);
    }
};

// ---------------------------------------------------------------------------
// Exact outputs

TEST_F(FilterTest, AveragingFirOnInt16)
{
    // With shift 1 each output is (x[n] + x[n-1]) >> 1, so the first 100 after a 0 gives 50 and
    // the next gives 100. In the {2, 2} split the third output needs the 100 from the first call;
    // a lost history would turn it into 50.
    const int32_t a = make(VEL_INT16, {1, 1});
    const std::vector<double> in = {0, 100, 100, 100};
    const std::vector<double> want = {0, 50, 100, 100};
    EXPECT_EQ(run(VEL_INT16, a, NONE, 1, in), want);
    EXPECT_EQ(run_split(VEL_INT16, a, NONE, 1, in, {2, 2}), want);
    EXPECT_EQ(run_split(VEL_INT16, a, NONE, 1, in, {1, 3}), want);
}

TEST_F(FilterTest, OnePoleIirSettlesBelowItsInput)
{
    // Both coefficients are 16384 and the shift is 15, so y[n] = (x[n] + y[n-1]) >> 1: the
    // feedback term is added, not subtracted. The shift drops the half each time, 1937 >> 1 = 968
    // for instance, and at 999 the sum 1999 >> 1 is 999 again, so the output never reaches 1000.
    const int32_t a = make(VEL_INT32, {16384});
    const int32_t b = make(VEL_INT32, {16384});
    const std::vector<double> in(12, 1000);
    const std::vector<double> want = {500, 750, 875, 937, 968, 984, 992, 996, 998, 999, 999, 999};
    EXPECT_EQ(run(VEL_INT16, a, b, 15, in), want);
    EXPECT_EQ(run_split(VEL_INT16, a, b, 15, in, {6, 6}), want);
    EXPECT_EQ(run_split(VEL_INT16, a, b, 15, in, {1, 4, 7}), want);
}

// Impulse responses through rings longer than the counts (3 taps, ring of
// 4): y = x + 2 x[n-1] + 3 x[n-2] and y = x + y[n-3], on every element type,
// with integer coefficients and with float coefficients (float arithmetic).
TEST_F(FilterTest, ImpulseResponsesOnEveryTypeAndArithmetic)
{
    const std::vector<double> impulse = {1, 0, 0, 0, 0, 0, 0};
    const std::vector<double> fir = {1, 2, 3, 0, 0, 0, 0};
    // The first feedback coefficient belongs to y[n-1], so {0, 0, 1} feeds back y[n-3] and the
    // impulse returns at elements 3 and 6.
    const std::vector<double> iir = {1, 0, 0, 1, 0, 0, 1};
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32}) {
        for (int32_t ctype : {VEL_INT32, VEL_FLOAT32}) {
            // Names the pair of types in a failure message, since the expectations below are
            // shared by all eight combinations.
            SCOPED_TRACE("data type " + std::to_string(type) + ", coefficients " +
                         std::to_string(ctype));
            const int32_t a3 = make(ctype, {1, 2, 3});
            const int32_t a1 = make(ctype, {1});
            const int32_t b3 = make(ctype, {0, 0, 1});
            EXPECT_EQ(run(type, a3, NONE, 0, impulse), fir);
            EXPECT_EQ(run(type, a1, b3, 0, impulse), iir);
        }
    }
}

// An empty b means a filter without feedback. Both coefficient lists are stored with coeff_type,
// while in and want use data_type.
struct exact_case {
    const char *what;
    int32_t data_type;
    int32_t coeff_type;
    std::vector<double> a, b;
    int32_t shift;
    std::vector<double> in, want;
};

// Some of the sums behind the table: with coefficients 0.5 and 0.5 on 3, 3 the running sum is cut
// after each term, 1.5 to 1, then 1 + 1.5 = 2.5 to 2; cutting once at the end would give 3. 65537
// * 65536 is 2^32 + 65536, which leaves 65536 in 32 bits. -3 >> 1 rounds down to -2, and a shift
// of 33 acts as 1, so 8 becomes 4. An INT8 result of 200 is stored as -56.
TEST_F(FilterTest, ExactOutputs)
{
    // clang-format off
    const std::vector<exact_case> cases = {
        {"float sum truncated after every term", VEL_INT16, VEL_FLOAT32, {0.5, 0.5}, {}, 0,
         {3, 3}, {1, 2}},
        {"float coefficients ignore the shift", VEL_INT16, VEL_FLOAT32, {2.0}, {}, 15,
         {100, -7}, {200, -14}},
        {"float sum out of int32 range", VEL_INT32, VEL_FLOAT32, {3e9}, {}, 0, {1, 0}, {INT_MIN, 0}},
        {"integer sum keeps the element's low bits", VEL_INT8, VEL_INT16, {2}, {}, 0, {100, -100},
         {-56, 56}},
        {"integer products wrap in 32 bits", VEL_INT32, VEL_INT32, {65536}, {}, 0, {65537},
         {65536}},
        {"negative sums shift arithmetically", VEL_INT16, VEL_INT16, {1}, {}, 1, {-3}, {-2}},
        {"shift taken modulo 32", VEL_INT32, VEL_INT32, {1}, {}, 33, {8}, {4}},
        {"float data, float IIR", VEL_FLOAT32, VEL_FLOAT32, {0.5}, {0.5}, 0, {1, 1, 1},
         {0.5, 0.75, 0.875}},
        {"float data with integer coefficients: no shift", VEL_FLOAT32, VEL_INT16, {3}, {}, 4,
         {0.5, 1.5}, {1.5, 4.5}},
    };
    // clang-format on
    for (const exact_case &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t a = make(c.coeff_type, c.a);
        // An empty container is not the same as none, so an empty list passes NONE instead of
        // calling make.
        const int32_t b = c.b.empty() ? NONE : make(c.coeff_type, c.b);
        // The comparison is exact for the float rows too, because inputs, coefficients and results
        // there are small binary fractions.
        EXPECT_EQ(run(c.data_type, a, b, c.shift, c.in), c.want);
    }
}

// One float feedback container among integer ones selects float arithmetic.
TEST_F(FilterTest, MixedCoefficientTypesSelectFloat)
{
    // Float arithmetic gives y[n] = x[n] + 0.5 y[n-1], so 8, 0, 0 becomes 8, 4, 2. Integer
    // arithmetic would cut 0.5 to 0 and apply the shift of 3, giving 1, 0, 0.
    const int32_t a = make(VEL_INT16, {1});
    const int32_t b = make(VEL_FLOAT32, {0.5});
    const int32_t f = new_filter();
    ASSERT_EQ(vel_vm_init_filter(f, a, b, 3, 0, vm), 0);
    // The record is asked for by kind and size, and the result is checked for null before its
    // fields are read.
    const vel_filter *r = static_cast<const vel_filter *>(
        vel_vm_get_container_record(f, VEL_RECORD_FILTER, sizeof(vel_filter), vm));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->integer_mode, 0);
    const int32_t in = make(VEL_INT16, {8, 0, 0});
    const int32_t out = make(VEL_INT16, {}, 3);
    ASSERT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), 0);
    EXPECT_EQ(values(out), (std::vector<double>{8, 4, 2}));
}

// Both copies of the coefficients are filled: floats truncate toward zero,
// out-of-range floats give INT_MIN, 64-bit integers keep their low 32 bits.
TEST_F(FilterTest, CoefficientCopies)
{
    const int32_t f = new_filter();
    const int32_t a = make(VEL_FLOAT32, {2.7, -2.7, 5e9});
    // The first value has bits above the low 32, which are dropped, so 2^32 + 5 is kept as 5. The
    // -3 survives because its low 32 bits are still -3.
    const int32_t b = make64({((int64_t)1 << 32) + 5, -3});
    ASSERT_EQ(vel_vm_init_filter(f, a, b, 0, 0, vm), 0);
    const vel_filter *r = static_cast<const vel_filter *>(
        vel_vm_get_container_record(f, VEL_RECORD_FILTER, sizeof(vel_filter), vm));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->a_count, 3);
    EXPECT_EQ(r->b_count, 2);
    // Ring sizes can exceed the counts: three feed-forward coefficients get a ring of 4, while two
    // feedback coefficients fit a ring of 2.
    EXPECT_EQ(r->in_ring_size, 4);
    EXPECT_EQ(r->out_ring_size, 2);
    EXPECT_EQ(r->a_int[0], 2);
    EXPECT_EQ(r->a_int[1], -2);
    EXPECT_EQ(r->a_int[2], INT_MIN);
    EXPECT_EQ(r->b_int[0], 5);
    EXPECT_EQ(r->b_int[1], -3);
    // The float copy is filled from an integer container as well, whichever arithmetic the filter
    // ends up using.
    EXPECT_FLOAT_EQ(r->b_float[1], -3.0f);
}

TEST_F(FilterTest, Int64CoefficientsFilterAsIntegers)
{
    // The averaging filter again, this time with 64-bit coefficients: they select integer
    // arithmetic, so the shift of 1 applies and the first 100 gives 50.
    const int32_t a = make64({1, 1});
    EXPECT_EQ(run(VEL_INT16, a, NONE, 1, {0, 100, 100}), (std::vector<double>{0, 50, 100}));
}

// ---------------------------------------------------------------------------
// Streams over several calls

struct split_case {
    // There is no expected output here. The result of one call over the whole input is the
    // reference for the split runs.
    int32_t data_type, coeff_type;
    std::vector<double> a, b;
    int32_t shift;
};

TEST_F(FilterTest, SplitBuffersEqualOneCall)
{
    // clang-format off
    const std::vector<split_case> cases = {
        {VEL_INT8, VEL_INT16, {3, -2, 5, 1, 7}, {}, 3},
        {VEL_INT16, VEL_INT32, {9000, -4000, 2000}, {12000, -3000}, 14},
        {VEL_INT32, VEL_INT32, {70000, -123, 5, 9, 11, 13, 17, 19, 23}, {2, -1}, 2},
        {VEL_INT16, VEL_FLOAT32, {0.3, 0.25, -0.1}, {0.5, -0.2}, 0},
        {VEL_FLOAT32, VEL_FLOAT32, {0.3, 0.25, -0.1, 0.05}, {0.6, -0.25, 0.1}, 0},
        {VEL_FLOAT32, VEL_INT8, {1, -1}, {}, 0},
    };
    // clang-format on
    std::vector<double> input;
    // A fixed seed gives the same input on every run. The arithmetic is unsigned, so its overflow
    // wraps by definition.
    uint32_t seed = 12345;
    for (int32_t k = 0; k < 64; k++) {
        seed = seed * 1103515245u + 12345u;
        // Seven bits less 64 give values from -64 to 63, which fit INT8, the narrowest data type
        // in the table.
        input.push_back((double)((int32_t)((seed >> 16) & 0x7F) - 64));
    }
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE("case " + std::to_string(k));
        const split_case &c = cases[k];
        const int32_t a = make(c.coeff_type, c.a);
        const int32_t b = c.b.empty() ? NONE : make(c.coeff_type, c.b);
        // The coefficient containers are shared by the three runs, but each run creates its own
        // filter, so no history passes from one to the next.
        const std::vector<double> whole = run(c.data_type, a, b, c.shift, input);
        EXPECT_EQ(run_split(c.data_type, a, b, c.shift, input, {32, 32}), whole);
        // The parts of 1 and 5 are shorter than the history of the nine-tap case, which needs 8
        // earlier inputs. The third call therefore depends on samples left by both earlier calls.
        EXPECT_EQ(run_split(c.data_type, a, b, c.shift, input, {1, 5, 58}), whole);
    }
}

// Float data without feedback: every output equals the plain sum in the
// written order, x[n] a[0] + x[n-1] a[1] + ..., with zeros before the
// first input, over streams longer than the working buffer, split over
// calls, and filtered in place.
TEST_F(FilterTest, FloatFirEqualsThePlainSum)
{
    // The parts of each case must add up to the 2500 input elements. With in_place set, the input
    // container is also the output.
    struct fir_case {
        int32_t taps;
        std::vector<int32_t> parts;
        bool in_place;
    };
    // The tap counts run from 1, where no history is needed, to 513. The splits put a call of one
    // element between longer ones, so the history must survive a call that adds a single sample.
    const fir_case cases[] = {
        {1, {2500}, false},         {3, {7, 1, 2492}, false}, {64, {1030, 1, 1469}, false},
        {64, {2500}, true},         {300, {1200, 1300}, false}, {513, {2500}, false},
    };
    std::vector<double> input;
    uint32_t seed = 777;
    for (int32_t k = 0; k < 2500; k++) {
        seed = seed * 1103515245u + 12345u;
        // Fifteen bits less 16384, over 1024, give values from -16 to just under 16. Each is a
        // multiple of 1/1024 and exact as a float, so storing the input loses nothing.
        input.push_back((double)((int32_t)((seed >> 16) & 0x7FFF) - 16384) / 1024.0);
    }
    for (const fir_case &c : cases) {
        SCOPED_TRACE("taps " + std::to_string(c.taps) + (c.in_place ? " in place" : ""));
        std::vector<double> coeffs;
        // Coefficients are multiples of 1/16 from -9/16 to 9/16, also exact as floats. The first
        // one is always -9/16.
        for (int32_t i = 0; i < c.taps; i++)
            coeffs.push_back(((i * 37) % 19 - 9) / 16.0);
        std::vector<float> want(input.size());
        for (size_t k = 0; k < input.size(); k++) {
            // The reference adds in float and in tap order, because float addition is not
            // associative and another order could round differently. An input before the start
            // counts as 0.
            float s = (float)input[k] * (float)coeffs[0];
            for (int32_t i = 1; i < c.taps; i++)
                s += (k >= (size_t)i ? (float)input[k - (size_t)i] : 0.0f) * (float)coeffs[(size_t)i];
            want[k] = s;
        }
        const int32_t a = make(VEL_FLOAT32, coeffs);
        const int32_t f = new_filter();
        ASSERT_EQ(vel_vm_init_filter(f, a, NONE, 0, 0, vm), 0);
        const int32_t in = make(VEL_FLOAT32, input);
        // In place, output k overwrites input k while up to 63 later outputs still need it, so the
        // filter has to keep its own copy of the inputs. The reference is computed from the input
        // vector and is not affected.
        const int32_t out = c.in_place ? in : make(VEL_FLOAT32, {}, (int32_t)input.size());
        int32_t at = 0;
        for (int32_t len : c.parts) {
            ASSERT_EQ(vel_vm_apply_filter(f, out, in, 0, at, len, vm), 0);
            at += len;
        }
        const std::vector<double> got = values(out);
        // Stops at the first difference and prints its index, so one early error does not fill the
        // log with thousands of lines.
        for (size_t k = 0; k < want.size(); k++)
            ASSERT_EQ((float)got[k], want[k]) << k;
    }
}

TEST_F(FilterTest, ReinitWithSameCountsKeepsHistory)
{
    const int32_t f = new_filter();
    // One-element containers move the stream on by a single sample per call, so each output shows
    // exactly what the history holds.
    const int32_t ten = make(VEL_INT16, {10});
    const int32_t zero = make(VEL_INT16, {0});
    const int32_t out = make(VEL_INT16, {}, 1);
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1, 1}), NONE, 0, 0, vm), 0);
    ASSERT_EQ(vel_vm_apply_filter(f, out, ten, 0, 0, -1, vm), 0);
    EXPECT_EQ(values(out)[0], 10);
    // Same count, new values: the 10 is still x[n-1].
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1, 2}), NONE, 0, 0, vm), 0);
    ASSERT_EQ(vel_vm_apply_filter(f, out, zero, 0, 0, -1, vm), 0);
    // The new input is 0, so the result is 2 * 10 and comes from the kept history alone.
    EXPECT_EQ(values(out)[0], 20);
    ASSERT_EQ(vel_vm_apply_filter(f, out, ten, 0, 0, -1, vm), 0);
    // The sample before this one was the 0, so the output is 10 + 2 * 0.
    EXPECT_EQ(values(out)[0], 10);
    // A different count starts from silence: 0, not 3 * 10.
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1, 3, 3}), NONE, 0, 0, vm), 0);
    ASSERT_EQ(vel_vm_apply_filter(f, out, zero, 0, 0, -1, vm), 0);
    EXPECT_EQ(values(out)[0], 0);
}

TEST_F(FilterTest, ResetSilencesTheHistory)
{
    const int32_t f = new_filter();
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {16384}), make(VEL_INT16, {16384}), 15, 0, vm),
              0);
    const int32_t in = make(VEL_INT16, {1000, 1000, 1000});
    const int32_t out = make(VEL_INT16, {}, 3);
    ASSERT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), 0);
    // The output is (x[n] + y[n-1]) >> 1 with feedback starting from 0.
    EXPECT_EQ(values(out), (std::vector<double>{500, 750, 875}));
    // Without this the last output, 875, would feed the next call and its first result would be
    // (1000 + 875) >> 1 = 937 instead of 500.
    ASSERT_EQ(vel_vm_reset_filter(f, vm), 0);
    ASSERT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), 0);
    EXPECT_EQ(values(out), (std::vector<double>{500, 750, 875}));
    // A reset before the first apply is harmless.
    const int32_t g = new_filter();
    EXPECT_EQ(vel_vm_reset_filter(g, vm), 0);
}

// ---------------------------------------------------------------------------
// Ranges

struct range_case {
    // The first and count fields describe the part of the output that must change. A refused range
    // has a count of 0, so the whole output must stay as it was.
    int64_t offset, length;
    int32_t result;
    int32_t first, count; // the filtered elements
};

// A range that reaches over either end is cut to the container: offset -10 with length 20 filters
// elements 0 to 9, and offset 90 with length 20 filters 90 to 99. Length -1 means all elements. A
// range with nothing left in it is refused with -1, such as offset 100 or offset -20 with length
// 20, and so are lengths 0 and -5.
TEST_F(FilterTest, Ranges)
{
    // clang-format off
    const std::vector<range_case> cases = {
        {-10, 20, 0, 0, 10},  {0, -1, 0, 0, 100}, {90, 20, 0, 90, 10}, {5, 3, 0, 5, 3},
        {100, 1, -1, 0, 0},   {0, 0, -1, 0, 0},   {-20, 20, -1, 0, 0}, {0, -5, -1, 0, 0},
    };
    // clang-format on
    const int32_t a = make(VEL_INT32, {2});
    const int32_t in = make(VEL_INT32, std::vector<double>(100, 1));
    for (const range_case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        const int32_t f = new_filter();
        ASSERT_EQ(vel_vm_init_filter(f, a, NONE, 0, 0, vm), 0);
        // The 7s mark untouched elements. The filter doubles an input of 1, so a filtered element
        // is 2 and the two cannot be confused.
        const int32_t out = make(VEL_INT32, std::vector<double>(100, 7));
        EXPECT_EQ(vel_vm_apply_filter(f, out, in, 0, c.offset, c.length, vm), c.result);
        const std::vector<double> v = values(out);
        for (int32_t k = 0; k < 100; k++)
            ASSERT_EQ(v[k], k >= c.first && k < c.first + c.count ? 2 : 7) << "element " << k;
    }
    // The range is cut to the shorter input as well.
    const int32_t f = new_filter();
    ASSERT_EQ(vel_vm_init_filter(f, a, NONE, 0, 0, vm), 0);
    const int32_t out = make(VEL_INT32, std::vector<double>(4, 7));
    EXPECT_EQ(vel_vm_apply_filter(f, out, make(VEL_INT32, {1, 1}), 0, 0, -1, vm), 0);
    // The input has two elements and the output four, so only the first two are written and the
    // call still returns 0.
    EXPECT_EQ(values(out), (std::vector<double>{2, 2, 7, 7}));
}

// ---------------------------------------------------------------------------
// Refused calls

TEST_F(FilterTest, TypeMismatchIsLoggedAndRefused)
{
    const int32_t f = new_filter();
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1}), NONE, 0, 0, vm), 0);
    const int32_t out = make(VEL_INT16, {5, 5});
    EXPECT_EQ(vel_vm_apply_filter(f, out, make(VEL_INT8, {1, 1}), 0, 0, -1, vm), -1);
    // Reads the log text back. The message names both types, so a change to its wording must be
    // made here too.
    EXPECT_NE(ring().find("filter: output.type(INT16) != input.type(INT8); output type must "
                          "be equal to input type\n"),
              std::string::npos);
    // The refusal has to come before any output is written.
    EXPECT_EQ(values(out), (std::vector<double>{5, 5}));
}

TEST_F(FilterTest, RefusedApplyAndInit)
{
    const int32_t f = new_filter();
    const int32_t in = make(VEL_INT16, {1, 2});
    const int32_t out = make(VEL_INT16, {5, 5});
    // Uninitialised.
    EXPECT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), -1);
    // Missing feed-forward coefficients.
    EXPECT_EQ(vel_vm_init_filter(f, 16000, NONE, 0, 0, vm), -1);
    // A failed init leaves a new filter uninitialised, so it still cannot be applied.
    EXPECT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), -1);
    // From here the filter itself is valid, so the refusals that follow are due to the containers
    // passed to it.
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1}), NONE, 0, 0, vm), 0);
    // Missing containers, 64-bit data.
    EXPECT_EQ(vel_vm_apply_filter(f, 16000, in, 0, 0, -1, vm), -1);
    EXPECT_EQ(vel_vm_apply_filter(f, out, 16000, 0, 0, -1, vm), -1);
    for (int32_t type : {VEL_INT64, VEL_FLOAT64}) {
        // The same container serves as input and output, so the types match and only the 64-bit
        // element type can cause the refusal.
        const int32_t d = make(type, {}, 2);
        EXPECT_EQ(vel_vm_apply_filter(f, d, d, 0, 0, -1, vm), -1);
    }
    // A filter record is never data: it would overwrite its own pointers.
    EXPECT_EQ(vel_vm_apply_filter(f, f, f, 0, 0, -1, vm), -1);
    // A refused init on a filter that already has coefficients must leave them alone; the last
    // apply below relies on that.
    EXPECT_EQ(vel_vm_init_filter(f, f, NONE, 0, 0, vm), -1);
    EXPECT_EQ(values(out), (std::vector<double>{5, 5}));
    // After all the refusals the filter still works with its single coefficient of 1 and copies
    // the input.
    ASSERT_EQ(vel_vm_apply_filter(f, out, in, 0, 0, -1, vm), 0);
    EXPECT_EQ(values(out), (std::vector<double>{1, 2}));
}

// A plain INT8 container of a filter's size, and one holding another kind of
// native record, are no filters for any of the workers.
TEST_F(FilterTest, NonFilterContainersAreRefused)
{
    // Has the right size and element type but no record kind, so size alone must not make a
    // container pass as a filter.
    const int32_t plain = make(VEL_INT8, {}, (int32_t)sizeof(vel_filter));
    const int32_t other = make(VEL_INT8, {}, (int32_t)sizeof(vel_filter));
    // Only the kind is set; no file list is ever built in the container.
    vel_vm_set_container_record_kind(other, VEL_RECORD_FILE_LIST, vm);
    const int32_t a = make(VEL_INT16, {1});
    const int32_t in = make(VEL_INT16, {1});
    for (int32_t n : {plain, other, 16000}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(vel_vm_init_filter(n, a, NONE, 0, 0, vm), -1);
        EXPECT_EQ(vel_vm_apply_filter(n, in, in, 0, 0, -1, vm), -1);
        EXPECT_EQ(vel_vm_reset_filter(n, vm), -1);
        EXPECT_EQ(vel_vm_remove_filter(n, vm), -1);
    }
    // The refused removals must not have freed these containers.
    EXPECT_NE(vel_vm_get_container(plain, vm), nullptr);
    EXPECT_NE(vel_vm_get_container(other, vm), nullptr);
    // Put back because the bytes are not a real file list, and nothing that handles the container
    // later should take them for one.
    vel_vm_set_container_record_kind(other, VEL_RECORD_NONE, vm);
}

TEST_F(FilterTest, RemoveFreesTheFilter)
{
    // Calls the worker directly instead of new_filter, so the number does not enter the list and
    // TearDown does not remove it a second time.
    const int32_t f = vel_vm_new_filter(0, vm);
    ASSERT_GE(f, 0);
    ASSERT_EQ(vel_vm_init_filter(f, make(VEL_INT16, {1, 2}), make(VEL_INT16, {1}), 0, 0, vm), 0);
    const int32_t in = make(VEL_INT16, {1, 2});
    // Applying the filter once means that removal is tested on one that has been used, with both
    // feed-forward and feedback coefficients.
    ASSERT_EQ(vel_vm_apply_filter(f, in, in, 0, 0, -1, vm), 0);
    EXPECT_EQ(vel_vm_remove_filter(f, vm), 0);
    EXPECT_EQ(vel_vm_get_container(f, vm), nullptr);
    // The number no longer names a filter, so a second removal is refused and frees nothing twice.
    EXPECT_EQ(vel_vm_remove_filter(f, vm), -1);
    // The fixture's leak check finds the coefficient arrays and rings gone.
}

// ---------------------------------------------------------------------------
// The built-ins

TEST_F(FilterTest, BuiltinsRoundTrip)
{
    // new_filter without parameters writes the number below its first slot.
    const arg made = call(fn_new_filter, 203, {});
    ASSERT_EQ(made.type, VEL_TYPE_INT);
    const int32_t f = made.v.i;
    ASSERT_GE(f, 0);
    // Registered at once, so that TearDown still frees the filter if an assertion ends the test
    // early.
    filters.push_back(f);
    EXPECT_NE(vel_vm_get_container_record(f, VEL_RECORD_FILTER, sizeof(vel_filter), vm), nullptr);

    const int32_t a = make(VEL_INT16, {1, 1});
    const int32_t in = make(VEL_INT16, {0, 100, 100, 100});
    const int32_t out = make(VEL_INT16, {}, 4);
    // The coefficient container is required; with the filter alone the built-in answers -1.
    EXPECT_EQ(call(fn_init_filter, 205, {I(f)}).v.i, -1);
    // The feedback number -1 means none, and the shift of 1.9 is truncated to 1. The outputs show
    // it: 100 >> 1 is 50, where a shift of 2 would give 25.
    EXPECT_EQ(call(fn_init_filter, 205, {I(f), I(a), I(-1), F(1.9f)}).v.i, 0);
    EXPECT_EQ(call(fn_apply_filter, 207, {I(f), I(out)}).v.i, -1);
    EXPECT_EQ(call(fn_apply_filter, 207, {I(f), I(out), I(in)}).v.i, 0);
    EXPECT_EQ(values(out), (std::vector<double>{0, 50, 100, 100}));
    // Offset and length: the last two elements again, continuing the stream.
    EXPECT_EQ(call(fn_apply_filter, 207, {I(f), I(out), I(in), I(0), I(2), I(2)}).v.i, 0);
    // Element 2 is (100 + 100) >> 1 = 100 because the last input of the previous call is still in
    // the history. From silence it would be 50.
    EXPECT_EQ(values(out), (std::vector<double>{0, 50, 100, 100}));

    // reset and remove write no result.
    EXPECT_EQ(call(fn_reset_filter, 206, {I(f)}).v.i, f);
    EXPECT_EQ(call(fn_apply_filter, 207, {I(f), I(out), I(in), I(0), I(1), I(1)}).v.i, 0);
    // After the reset the element before is taken as 0, so 100 gives 50. With the old history it
    // would be 100.
    EXPECT_EQ(values(out)[1], 50);
    EXPECT_EQ(call(fn_remove_filter, 204, {I(f)}).v.i, f);
    EXPECT_EQ(vel_vm_get_container(f, vm), nullptr);
    // The filter is already gone, so its number must not be left for TearDown.
    filters.clear();
    EXPECT_EQ(call(fn_apply_filter, 207, {I(f), I(out), I(in)}).v.i, -1);
}

// The other tests hand the handler function to call themselves, so a wrong table entry would go
// unnoticed there. This checks that numbers 203 to 207 lead to the same functions.
TEST_F(FilterTest, BuiltinsAreWiredIntoTheTable)
{
    EXPECT_EQ(vel_vm_builtin_handlers[203], &fn_new_filter);
    EXPECT_EQ(vel_vm_builtin_handlers[204], &fn_remove_filter);
    EXPECT_EQ(vel_vm_builtin_handlers[205], &fn_init_filter);
    EXPECT_EQ(vel_vm_builtin_handlers[206], &fn_reset_filter);
    EXPECT_EQ(vel_vm_builtin_handlers[207], &fn_apply_filter);
}

} // namespace
