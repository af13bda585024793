// The data-processing built-ins gradient, fft, replace_values and
// copy_and_resize, called as the interpreter calls them: parameters on a
// thread's stack, the result in the last one's slot.
#include "lang/builtins/fn_data.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/ops/copy_resize.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

// Calls with parameters must keep the INT sentinel below them. The
// handlers here ignore their number, so calls pass 0.
class DataBuiltinTest : public builtin_call_test {
  protected:
    DataBuiltinTest() { config.checks.below_kept = true; }

    // The base class has a method of the same name, which this one hides, so the body must name
    // builtin_call_test:: to reach the version that takes a number.
    arg call(vel_vm_builtin_fn fn, const std::vector<arg> &args)
    {
        return builtin_call_test::call(fn, 0, args);
    }

    int32_t call_int(vel_vm_builtin_fn fn, const std::vector<arg> &args)
    {
        return builtin_call_test::call_int(fn, 0, args);
    }

    int32_t make_float(int32_t xs, int32_t ys, int32_t type, const std::vector<float> &values)
    {
        const int32_t n = make(xs, ys, type);
        for (size_t k = 0; k < values.size(); k++)
            vel_vm_set_container_float_value(n, (int64_t)k, values[k], vm);
        return n;
    }

    // Reads the container back by linear index, whatever its element type, as floats. A number
    // without a container gives an empty vector, since the loop condition tests the pointer before
    // the size.
    std::vector<float> floats(int32_t n)
    {
        std::vector<float> v;
        const vel_vm_container *c = vel_vm_get_container(n, vm);
        for (int64_t k = 0; c && k < c->size; k++)
            v.push_back(vel_vm_get_container_float_value(n, k, vm));
        return v;
    }
};

// ---------------------------------------------------------------------------
// The table

TEST_F(DataBuiltinTest, TableHoldsTheHandlersAtTheirNumbers)
{
    // The other tests call the functions directly, so only these comparisons tie each handler to
    // its number in the table.
    EXPECT_EQ(vel_vm_builtin_handlers[201], &fn_gradient);
    EXPECT_EQ(vel_vm_builtin_handlers[202], &fn_fft);
    EXPECT_EQ(vel_vm_builtin_handlers[208], &fn_replace_values);
    EXPECT_EQ(vel_vm_builtin_handlers[209], &fn_copy_and_resize);
}

// ---------------------------------------------------------------------------
// gradient

TEST_F(DataBuiltinTest, GradientBlendsIntegerCornersWithoutReachingTheLast)
{
    // The corners come in the order upper left, upper right, lower left, lower right. Position k
    // of a width w gets k/w of the way across, so the right corner's 300 is never reached.
    const int32_t c = make(3, 1, VEL_INT16);
    EXPECT_EQ(call_int(fn_gradient, {I(c), I(0), I(300), I(0), I(300)}), 0);
    // Exact thirds of 300 would be 100 and 200. The expected 99 and 199 pin the integer path's
    // rounding down, so a change to its arithmetic shows here.
    EXPECT_EQ(ints(c), (std::vector<int32_t>{0, 99, 199}));
}

TEST_F(DataBuiltinTest, GradientCutAtTheLeftKeepsTheWholeBlend)
{
    // A 4-wide blend from 0 to 400 has 0, 100, 200, 300; the container
    // shows positions 1 to 3 of it.
    const int32_t c = make(3, 1, VEL_INT32);
    // After the corners come x, y, width and height. With x at -1 the first visible element is
    // position 1 of 4, hence 400 * 1/4 = 100; a blend squeezed into the three visible elements
    // would start at 0.
    EXPECT_EQ(call_int(fn_gradient, {I(c), I(0), I(400), I(0), I(400), I(-1), I(0), I(4), I(1)}),
              0);
    EXPECT_EQ(ints(c), (std::vector<int32_t>{100, 200, 300}));
}

TEST_F(DataBuiltinTest, GradientBlendsVerticallyAndTruncatesToTheElement)
{
    // The upper corners are 0 and the lower ones 100, so with two rows the second lies halfway:
    // 100 * 1/2 = 50.
    const int32_t v = make(1, 2, VEL_INT8);
    EXPECT_EQ(call_int(fn_gradient, {I(v), I(0), I(0), I(100), I(100)}), 0);
    EXPECT_EQ(ints(v), (std::vector<int32_t>{0, 50}));
    // 300 does not fit a byte: the low 8 bits are kept. A float corner on an
    // integer container is truncated.
    const int32_t b = make(2, 1, VEL_INT8);
    // Both elements blend to 300, and 300 - 256 = 44 is what remains in a byte.
    EXPECT_EQ(call_int(fn_gradient, {I(b), I(300), F(300.9f), I(300), I(300)}), 0);
    EXPECT_EQ(ints(b), (std::vector<int32_t>{44, 44}));
}

TEST_F(DataBuiltinTest, GradientOfLargeIntegersDoesNotOverflow)
{
    const int32_t c = make(4, 2, VEL_INT32);
    // Two such values already add up to more than an INT32 holds, so the blend needs wider
    // intermediates. With four equal corners each element must come out as exactly the corner
    // value.
    const int32_t big = 2000000000;
    EXPECT_EQ(call_int(fn_gradient, {I(c), I(big), I(big), I(big), I(big)}), 0);
    EXPECT_EQ(ints(c), std::vector<int32_t>(8, big));
    EXPECT_EQ(call_int(fn_gradient, {I(c), I(-big), I(-big), I(-big), I(-big)}), 0);
    EXPECT_EQ(ints(c), std::vector<int32_t>(8, -big));
}

TEST_F(DataBuiltinTest, GradientOnFloatsMixesBothWays)
{
    const int32_t c = make(2, 2, VEL_FLOAT32);
    // An integer corner among float ones counts by its value. The last element is halfway both
    // ways: the upper row gives 0.5, the lower 2.5, and their middle is 1.5.
    EXPECT_EQ(call_int(fn_gradient, {I(c), F(0), F(1), I(2), F(3)}), 0);
    EXPECT_EQ(floats(c), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f}));
}

TEST_F(DataBuiltinTest, GradientStepsSkipElementsAndRows)
{
    // The sevens mark elements that a call must leave alone. The container is not reset between
    // the two calls, so those in the second row have to survive both.
    const int32_t c = make(4, 2, VEL_INT32, {7, 7, 7, 7, 7, 7, 7, 7});
    // The last two parameters are the x and y steps. Steps choose which elements are written but
    // do not change the blend: column 2 still gets 400 * 2/4 = 200, and row 1 is passed over.
    EXPECT_EQ(call_int(fn_gradient,
                       {I(c), I(0), I(400), I(0), I(400), I(0), I(0), I(4), I(2), I(2), I(2)}),
              0);
    EXPECT_EQ(ints(c), (std::vector<int32_t>{0, 7, 200, 7, 7, 7, 7, 7}));
    // Steps below 1 count as 1.
    EXPECT_EQ(call_int(fn_gradient,
                       {I(c), I(0), I(400), I(0), I(400), I(0), I(0), I(4), I(1), I(0), I(-3)}),
              0);
    EXPECT_EQ(ints(c), (std::vector<int32_t>{0, 100, 200, 300, 7, 7, 7, 7}));
}

TEST_F(DataBuiltinTest, GradientRefusals)
{
    const int32_t c = make(3, 2, VEL_INT16, {5, 5, 5, 5, 5, 5});
    // Each case breaks one condition. For the regions that miss the container, x = -4 with width 3
    // covers columns -4 to -2, and y = -3 with height 2 covers rows -3 and -2, so no part
    // overlaps.
    const std::vector<std::vector<arg>> cases = {
        {I(c), I(1), I(1), I(1)},                                       // too few
        {I(9999), I(1), I(1), I(1), I(1)},                              // no container
        {I(-1), I(1), I(1), I(1), I(1)},                                // outside the table
        {I(c), I(1), I(1), I(1), I(1), I(3), I(0)},                     // x at the edge
        {I(c), I(1), I(1), I(1), I(1), I(0), I(2)},                     // y at the edge
        {I(c), I(1), I(1), I(1), I(1), I(-4), I(0), I(3), I(2)},        // left of it
        {I(c), I(1), I(1), I(1), I(1), I(0), I(-3), I(3), I(2)},        // above it
        {I(c), I(1), I(1), I(1), I(1), I(0), I(0), I(0), I(2)},         // no width
        {I(c), I(1), I(1), I(1), I(1), I(0), I(0), I(3), I(-1)},        // no height
        {I(c), I(1), I(1), I(1), I(1), I(0), I(0), I(INT32_MIN), I(2)}, // no sum overflow
    };
    for (size_t k = 0; k < cases.size(); k++) {
        EXPECT_EQ(call_int(fn_gradient, cases[k]), -1) << "case " << k;
        // Checked after every case, so a refusal that had already written something is reported
        // under the case that did it.
        EXPECT_EQ(ints(c), std::vector<int32_t>(6, 5)) << "case " << k;
    }
}

TEST_F(DataBuiltinTest, GradientLeavesWideElementsAsTheyWere)
{
    // The result is 0 here as well, so a caller cannot tell from it that 8-byte elements were left
    // unwritten.
    for (int32_t type : {VEL_INT64, VEL_FLOAT64}) {
        const int32_t c = make(2, 1, type, {3, 4});
        EXPECT_EQ(call_int(fn_gradient, {I(c), I(10), I(20), I(30), I(40)}), 0);
        EXPECT_EQ(ints(c), (std::vector<int32_t>{3, 4}));
    }
}

// ---------------------------------------------------------------------------
// fft

TEST_F(DataBuiltinTest, FftTransformsInPlaceAndWritesNoResult)
{
    for (int32_t type : {VEL_FLOAT32, VEL_FLOAT64}) {
        // A single 1 at position 0 transforms to 1 in every real element and 0 in every imaginary
        // one, which gives exact values to compare for both float types.
        const int32_t re = make(4, 1, type, {1, 0, 0, 0});
        const int32_t im = make(4, 1, type);
        // Size 0 means the imaginary container's element count.
        const arg r = call(fn_fft, {I(0), I(im), I(re), I(0)});
        // This 0 is the size that was passed in, not a success code.
        EXPECT_EQ(r.v.i, 0) << "the last parameter's slot is left as it was";
        EXPECT_EQ(floats(re), std::vector<float>(4, 1.0f));
        EXPECT_EQ(floats(im), std::vector<float>(4, 0.0f));
        // Any non-zero flag is the inverse, which divides by the size.
        call(fn_fft, {I(5), I(im), I(re)});
        // The inverse works on the forward result still in the containers: four ones add up to 4
        // at position 0, and 4 / 4 gives back the 1. The size is left out here, which also means
        // the imaginary container's count.
        EXPECT_EQ(floats(re), (std::vector<float>{1, 0, 0, 0}));
    }
}

TEST_F(DataBuiltinTest, FftUsesOnlyTheGivenSize)
{
    // The nines lie beyond the size of 4 given below. Had they entered the transform, the first
    // four results would not be 1.
    const int32_t re = make(8, 1, VEL_FLOAT32, {1, 0, 0, 0, 9, 9, 9, 9});
    const int32_t im = make(8, 1, VEL_FLOAT32);
    // The size may come as a float; 4.0 counts as 4, although both containers hold 8 elements.
    call(fn_fft, {I(0), I(im), I(re), F(4.0f)});
    EXPECT_EQ(floats(re), (std::vector<float>{1, 1, 1, 1, 9, 9, 9, 9}));
}

TEST_F(DataBuiltinTest, FftDoesNothingWhenItCannot)
{
    const int32_t re = make(8, 1, VEL_FLOAT32, {1, 2, 3, 4, 5, 6, 7, 8});
    const int32_t im = make(8, 1, VEL_FLOAT32, {8, 7, 6, 5, 4, 3, 2, 1});
    const int32_t im64 = make(8, 1, VEL_FLOAT64);
    // With no size given, the imaginary container's 8 elements set it, which is more than the 4
    // here.
    const int32_t short_re = make(4, 1, VEL_FLOAT32, {1, 2, 3, 4});
    const int32_t ire = make(4, 1, VEL_INT32, {1, 2, 3, 4});
    const int32_t iim = make(4, 1, VEL_INT32);
    const std::vector<std::vector<arg>> cases = {
        {I(0), I(im)},                  // too few
        {I(0), I(im), I(re), I(-8)},    // negative size
        {I(0), I(im64), I(re)},         // types differ
        {I(0), I(im), I(9999)},         // no container
        {I(0), I(16384), I(re)},        // outside the table
        {I(0), I(im), I(re), I(6)},     // not a power of two
        {I(0), I(im), I(short_re)},     // size beyond the real part
        {I(0), I(im), I(re), I(16)},    // size beyond both
        {I(0), I(im), I(re), F(1e10f)}, // a float far out of range
        {I(0), I(iim), I(ire)},         // integer containers
    };
    for (size_t k = 0; k < cases.size(); k++) {
        const arg r = call(fn_fft, cases[k]);
        // There is no error result to look at, so a refusal shows in two ways: the last slot still
        // holds the raw bits of the last argument, and the data is unchanged.
        EXPECT_EQ(r.v.raw, cases[k].back().v.raw) << "case " << k;
        EXPECT_EQ(floats(re), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8})) << "case " << k;
        EXPECT_EQ(floats(im), (std::vector<float>{8, 7, 6, 5, 4, 3, 2, 1})) << "case " << k;
        EXPECT_EQ(floats(short_re), (std::vector<float>{1, 2, 3, 4})) << "case " << k;
        EXPECT_EQ(ints(ire), (std::vector<int32_t>{1, 2, 3, 4})) << "case " << k;
    }
}

// ---------------------------------------------------------------------------
// replace_values

TEST_F(DataBuiltinTest, ReplaceValuesLooksUpEveryIndex)
{
    const int32_t values = make(4, 1, VEL_INT16, {10, 20, 30, -40});
    // Each destination element k gets values[index[k]]; the first index, 3, fetches -40. The index
    // type may differ from the type that values and destination share.
    const int32_t index = make(5, 1, VEL_INT32, {3, 0, 2, 1, 3});
    const int32_t dest = make(5, 1, VEL_INT16);
    EXPECT_EQ(call_int(fn_replace_values, {I(dest), I(index), I(values)}), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{-40, 10, 30, 20, -40}));
}

TEST_F(DataBuiltinTest, ReplaceValuesReadsIndexesUnsigned)
{
    std::vector<int32_t> v(256);
    for (int k = 0; k < 256; k++)
        v[k] = k * 3;
    const int32_t values = make(256, 1, VEL_INT32, v);
    // Read unsigned, the byte -1 is index 255 and -128 is index 128, giving 765 and 384. The table
    // has 256 entries, so each possible byte finds one.
    const int32_t index = make(2, 1, VEL_INT8, {-1, -128});
    const int32_t dest = make(2, 1, VEL_INT32);
    EXPECT_EQ(call_int(fn_replace_values, {I(dest), I(index), I(values)}), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{255 * 3, 128 * 3}));
}

TEST_F(DataBuiltinTest, ReplaceValuesSkipsIndexesBeyondTheValues)
{
    const int32_t values = make(2, 1, VEL_INT8, {5, 6});
    // Index 2 is the first past the two values, and -1 reads as 65535 in 16 bits. Both leave the 9
    // in the destination, and the call still returns 0.
    const int32_t index = make(4, 1, VEL_INT16, {1, 2, -1, 0});
    const int32_t dest = make(4, 1, VEL_INT8, {9, 9, 9, 9});
    EXPECT_EQ(call_int(fn_replace_values, {I(dest), I(index), I(values)}), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{6, 9, 9, 5}));
}

TEST_F(DataBuiltinTest, ReplaceValuesCopiesFloatsBitForBit)
{
    const int32_t values = make(2, 1, VEL_FLOAT32);
    // The values are written straight into the container's memory so that the sign of zero and the
    // NaN bits are set exactly.
    float *vd = (float *)vel_vm_get_container_data(values, vm);
    vd[0] = -0.0f;
    vd[1] = std::nanf("");
    const int32_t index = make(2, 1, VEL_INT8, {1, 0});
    const int32_t dest = make(2, 1, VEL_FLOAT32);
    EXPECT_EQ(call_int(fn_replace_values, {I(dest), I(index), I(values)}), 0);
    // Bytes are compared because float comparison would fail here: -0.0 equals 0.0, and a NaN does
    // not equal itself. The indexes 1, 0 swap the two 4-byte elements, hence the swapped halves.
    const std::string want = bytes(values);
    EXPECT_EQ(bytes(dest), want.substr(4, 4) + want.substr(0, 4));
}

TEST_F(DataBuiltinTest, ReplaceValuesOffsetsAndSizes)
{
    const int32_t values = make(3, 1, VEL_INT32, {100, 200, 300});
    const int32_t index = make(4, 1, VEL_INT32, {0, 1, 2, 1});
    // The extra arguments follow the three containers: destination offset, index offset, then the
    // number of elements.
    struct size_case {
        std::vector<arg> extra;
        int32_t result;
        std::vector<int32_t> dest;
    };
    // In the first case the indexes from position 1 are 1, 2, 1, so 200, 300, 200 land at
    // positions 2 to 4. A missing or -1 size means as many as fit, and size 0 succeeds without
    // writing. An offset equal to the element count is already refused, as is a negative one.
    const size_case cases[] = {
        {{I(2), I(1)}, 0, {0, 0, 200, 300, 200, 0}},
        {{I(1), I(0), I(2)}, 0, {0, 100, 200, 0, 0, 0}},
        {{I(4), I(0), I(-1)}, 0, {0, 0, 0, 0, 100, 200}},  // cut to the destination
        {{I(0), I(2), I(100)}, 0, {300, 200, 0, 0, 0, 0}}, // cut to the source
        {{I(0), I(0), I(0)}, 0, {0, 0, 0, 0, 0, 0}},
        {{I(6)}, -1, {0, 0, 0, 0, 0, 0}},
        {{I(0), I(4)}, -1, {0, 0, 0, 0, 0, 0}},
        {{I(-1)}, -1, {0, 0, 0, 0, 0, 0}},
        {{I(0), F(-2.0f)}, -1, {0, 0, 0, 0, 0, 0}},
    };
    for (const size_case &c : cases) {
        // A new destination for each case starts from zeros, so the expected lists also show which
        // elements were not written.
        const int32_t dest = make(6, 1, VEL_INT32);
        std::vector<arg> args = {I(dest), I(index), I(values)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(call_int(fn_replace_values, args), c.result) << c.extra[0].v.i;
        EXPECT_EQ(ints(dest), c.dest) << c.extra[0].v.i;
        vel_vm_remove_container(dest, vm);
    }
}

TEST_F(DataBuiltinTest, ReplaceValuesRefusals)
{
    const int32_t v16 = make(2, 1, VEL_INT16);
    const int32_t v32 = make(2, 1, VEL_INT32);
    const int32_t v64 = make(2, 1, VEL_INT64);
    const int32_t d16 = make(2, 1, VEL_INT16, {4, 4});
    const int32_t d64 = make(2, 1, VEL_INT64, {4, 4});
    // The indexes stay 0, which is valid for each values container, so the refusals below come
    // from the missing containers or the types.
    const int32_t ix = make(2, 1, VEL_INT8);
    const int32_t fx = make(2, 1, VEL_FLOAT32);
    struct refusal {
        std::vector<arg> args;
        const char *message;
    };
    // Missing parameters and containers are refused silently; only unsuitable types log a line.
    // The last case uses matching 64-bit types so that it passes the equal-types check and reaches
    // the destination's own.
    const refusal cases[] = {
        {{I(d16), I(ix)}, ""},
        {{I(d16), I(ix), I(16384)}, ""},
        {{I(d16), I(9999), I(v16)}, ""},
        {{I(d16), I(ix), I(v32)}, "replace_values(): destination type must be = values type\n"},
        {{I(d16), I(fx), I(v16)}, "replace_values(): unsupported type of source container\n"},
        {{I(d64), I(ix), I(v64)}, "replace_values(): unsupported type of destination container\n"},
    };
    for (const refusal &c : cases) {
        // The log is noted before each call, so only what this call adds is compared. An empty
        // message therefore demands that nothing was logged.
        const std::string before = ring();
        EXPECT_EQ(call_int(fn_replace_values, c.args), -1) << c.message;
        EXPECT_EQ(logged_since(before), c.message);
        EXPECT_EQ(ints(d16), (std::vector<int32_t>{4, 4}));
        EXPECT_EQ(ints(d64), (std::vector<int32_t>{4, 4}));
    }
}

// ---------------------------------------------------------------------------
// copy_and_resize

TEST_F(DataBuiltinTest, CopyAndResizeScalesWholeContainersByNearest)
{
    const int32_t src = make(2, 2, VEL_INT32, {1, 2, 3, 4});
    const int32_t dest = make(4, 4, VEL_INT32);
    EXPECT_EQ(call_int(fn_copy_and_resize, {I(dest), I(src)}), 0);
    // Doubling both sides turns each source element into a 2 by 2 block.
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

TEST_F(DataBuiltinTest, CopyAndResizeTakesRegionsOnlyWithElevenParameters)
{
    const int32_t src = make(2, 2, VEL_INT16, {1, 2, 3, 4});
    const int32_t dest = make(4, 4, VEL_INT16);
    // After the mode come x, y, width and height of the destination region, then the same four for
    // the source. These ten stop short of the source height, so both regions are ignored and the
    // whole containers are scaled.
    std::vector<arg> args = {I(dest), I(src), I(RESIZE_INTERP1), I(1), I(1), I(2), I(2), I(1),
                             I(0),    I(1)};
    EXPECT_EQ(call_int(fn_copy_and_resize, args), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));

    vel_vm_clean_container(dest, 0, 0, 0, -1, vm);
    // With the eleventh parameter the regions count: the single source element at column 1, row 0,
    // which is 2, fills the 2 by 2 square starting at (1, 1).
    args.push_back(I(1));
    EXPECT_EQ(call_int(fn_copy_and_resize, args), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{0, 0, 0, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 0, 0, 0}));

    // A float width far out of range reaches to the right edge.
    vel_vm_clean_container(dest, 0, 0, 0, -1, vm);
    // Index 5 is the destination width. The region still starts at column 1, so the 2 now fills
    // columns 1 to 3 of the same two rows.
    args[5] = F(1e10f);
    EXPECT_EQ(call_int(fn_copy_and_resize, args), 0);
    EXPECT_EQ(ints(dest), (std::vector<int32_t>{0, 0, 0, 0, 0, 2, 2, 2, 0, 2, 2, 2, 0, 0, 0, 0}));
}

TEST_F(DataBuiltinTest, CopyAndResizeColourModeNeedsFourByteElements)
{
    const int32_t src32 = make(2, 1, VEL_INT32, {0x102030, 0x302010});
    const int32_t dest32 = make(3, 1, VEL_INT32);
    EXPECT_EQ(call_int(fn_copy_and_resize, {I(dest32), I(src32), I(RESIZE_COLOR_INTERP2)}), 0);
    // The middle element lies halfway between the two colours, channel by channel: 0x10 and 0x30
    // give 0x20, 0x20 stays, and 0x30 and 0x10 give 0x20.
    EXPECT_EQ(ints(dest32), (std::vector<int32_t>{0x102030, 0x202020, 0x302010}));
    // These types have elements of 1, 2 and 8 bytes. Source and destination share the type, so it
    // is the colour mode that is refused, and the sevens show nothing was written.
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT64, VEL_FLOAT64}) {
        const int32_t src = make(2, 1, type, {1, 2});
        const int32_t dest = make(3, 1, type, {7, 7, 7});
        EXPECT_EQ(call_int(fn_copy_and_resize, {I(dest), I(src), I(RESIZE_COLOR_INTERP2)}), -1);
        EXPECT_EQ(ints(dest), (std::vector<int32_t>{7, 7, 7})) << "type " << type;
    }
}

TEST_F(DataBuiltinTest, CopyAndResizeRefusals)
{
    const int32_t s16 = make(2, 1, VEL_INT16, {1, 2});
    const int32_t d32 = make(2, 1, VEL_INT32, {5, 5});
    struct refusal {
        std::vector<arg> args;
        const char *message;
    };
    // Only the type mismatch logs a line, and its text is matched exactly, prefix included. The
    // same fives must survive all four cases.
    const refusal cases[] = {
        {{I(d32)}, ""},
        {{I(d32), I(9999)}, ""},
        {{I(-1), I(s16)}, ""},
        {{I(d32), I(s16)}, "copy_and_stretch(): destination type must be = src type\n"},
    };
    for (const refusal &c : cases) {
        const std::string before = ring();
        EXPECT_EQ(call_int(fn_copy_and_resize, c.args), -1);
        EXPECT_EQ(logged_since(before), c.message);
        EXPECT_EQ(ints(d32), (std::vector<int32_t>{5, 5}));
    }
}

} // namespace
