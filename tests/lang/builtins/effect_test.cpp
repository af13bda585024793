// The image-effect built-ins on small screens, with exact pixel values.
#include "lang/builtins/fn_effect.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_args.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t { EFFECTOR = 101, GRADIENT = 102, SPLIT_RGB = 103, SPLIT_YCBCR = 104 };

constexpr int32_t W = 8, H = 8;

// The mix of colour a into pixel p with weight k, per channel.
uint32_t mixed(uint32_t a, uint32_t p, uint32_t k)
{
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const uint32_t ca = (a >> s) & 0xFF, cp = (p >> s) & 0xFF;
        out |= ((ca * k + cp * (256 - k)) >> 8) << s;
    }
    return out;
}

class EffectTest : public builtin_call_test {
  protected:
    int32_t screen = -1;

    void SetUp() override
    {
        builtin_call_test::SetUp();
        if (HasFatalFailure()) return;
        screen = vel_vm_new_container(-1, W, H, VEL_INT32, nullptr, vm);
        ASSERT_GE(screen, 0);
        vel_vm_set_screen(screen, vm);
        ASSERT_NE(vm->screen_ptr, nullptr);
    }

    bool call(uint32_t number, const std::vector<arg> &params, int32_t *out = nullptr)
    {
        return wrote_int(number, params, out);
    }
    int32_t result(uint32_t number, const std::vector<arg> &params)
    {
        return written_int(number, params);
    }

    uint32_t &px(int x, int y) { return vm->screen_ptr[y * W + x]; }
    std::vector<uint32_t> pixels()
    {
        return std::vector<uint32_t>(vm->screen_ptr, vm->screen_ptr + W * H);
    }
    // Every pixel different: red from the column, green from the row.
    void pattern()
    {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                px(x, y) = (uint32_t)(x * 30 + 5) | (uint32_t)(y * 30 + 7) << 8 | 0x40u << 16;
    }
    void fill(uint32_t c)
    {
        for (int k = 0; k < W * H; k++)
            vm->screen_ptr[k] = c;
    }
    int32_t container(int32_t xsize, int32_t ysize, int32_t type)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
        EXPECT_GE(n, 0);
        return n;
    }
    template <typename T> T *data(int32_t n)
    {
        return static_cast<T *>(vel_vm_get_container(n, vm)->data);
    }
};

TEST_F(EffectTest, ColourWashPaintsOrMixesWithOneWeight)
{
    fill(0x00102030);
    call(EFFECTOR, {I(FN_EFF_COLOR), I(256), I(0xFF)});
    EXPECT_EQ(pixels(), std::vector<uint32_t>(W * H, 0xFFu));

    // Power 128 at transparency 255: weight 255 x 128 / 256 = 127.
    fill(0x00102030);
    call(EFFECTOR, {I(FN_EFF_COLOR), I(128), I(0xFF)});
    EXPECT_EQ(px(3, 3), mixed(0xFF, 0x00102030, 127));
    EXPECT_EQ(px(3, 3), 0x00081096u);

    // A power so large that the strength leaves 32 bits still paints.
    fill(0x00102030);
    call(EFFECTOR, {I(FN_EFF_COLOR), I(0x40000000), I(0xFF)});
    EXPECT_EQ(pixels(), std::vector<uint32_t>(W * H, 0xFFu));

    // Transparency 0 or a power giving a weight below 1 change nothing.
    fill(0x00102030);
    call(EFFECTOR, {I(FN_EFF_COLOR), I(1), I(0xFF)});
    vm->transp = 0;
    call(EFFECTOR, {I(FN_EFF_COLOR), I(256), I(0xFF)});
    EXPECT_EQ(pixels(), std::vector<uint32_t>(W * H, 0x00102030u));
}

TEST_F(EffectTest, RectanglesAreClippedAndStepped)
{
    struct rect_case {
        std::vector<arg> rect;    // x, y, xsize, ysize, x step, y step
        std::vector<int> painted; // y * W + x of the painted pixels
    };
    const rect_case cases[] = {
        // Columns 1..2 of rows 0..1: program x -3 is column 1.
        {{I(-3), I(-4), I(2), I(2)}, {1, 2, W + 1, W + 2}},
        // Cut at the right and bottom edges.
        {{I(2), I(2), I(10), I(10)}, {6 * W + 6, 6 * W + 7, 7 * W + 6, 7 * W + 7}},
        // Every third column and every fourth row of the first row pair.
        {{I(-4), I(-4), I(8), I(5), I(3), I(4)}, {0, 3, 6, 4 * W, 4 * W + 3, 4 * W + 6}},
        // Steps below 1 count as 1.
        {{I(-4), I(-4), I(2), I(1), I(0), I(-5)}, {0, 1}},
        // Wholly off the screen, or empty.
        {{I(4), I(0), I(3), I(3)}, {}},
        {{I(-20), I(-4), I(16), I(3)}, {}},
        {{I(0), I(0), I(0), I(3)}, {}},
    };
    for (const rect_case &c : cases) {
        fill(0);
        std::vector<arg> params = {I(FN_EFF_COLOR), I(256), I(0x123456)};
        params.insert(params.end(), c.rect.begin(), c.rect.end());
        call(EFFECTOR, params);
        std::vector<uint32_t> expected(W * H, 0);
        for (int k : c.painted)
            expected[k] = 0x123456;
        EXPECT_EQ(pixels(), expected) << "rectangle case " << (&c - cases);
    }
}

TEST_F(EffectTest, NoiseMixesWithRandomWeights)
{
    // Transparency 128 and power 256 give a strength of 128.
    vm->transp = 128;
    fill(0x00204060);
    pseudo_random_seed(99);
    call(EFFECTOR, {I(FN_EFF_NOISE), I(256), I(0xFFFFFF)});
    uint32_t seed = 99;
    for (int k = 0; k < W * H; k++) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t w = (((seed >> 16) & 0x7FFF & 0xFF) * 128) >> 8;
        const uint32_t expected = w == 0 ? 0x00204060u : mixed(0xFFFFFF, 0x00204060, w);
        ASSERT_EQ(vm->screen_ptr[k], expected) << "pixel " << k;
    }
}

TEST_F(EffectTest, HorizontalBlurOfRadiusOneAveragesNeighbours)
{
    pattern();
    const std::vector<uint32_t> before = pixels();
    call(EFFECTOR, {I(FN_EFF_HBLUR), I(1)});
    EXPECT_EQ(pixels(), before) << "radius 0";

    call(EFFECTOR, {I(FN_EFF_HBLUR), I(2)});
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const uint32_t l = before[y * W + (x > 0 ? x - 1 : 0)], m = before[y * W + x];
            const uint32_t r = before[y * W + (x < W - 1 ? x + 1 : W - 1)];
            uint32_t avg = 0;
            for (int s = 0; s < 24; s += 8)
                avg |= ((((l >> s) & 0xFF) + ((m >> s) & 0xFF) + ((r >> s) & 0xFF)) / 3) << s;
            EXPECT_EQ(px(x, y), mixed(avg, m, 255)) << x << ", " << y;
        }
    }
}

TEST_F(EffectTest, VerticalBlurIsLimitedToRadius255)
{
    // A huge power blurs with a window of 511: on an 8-row column nearly
    // every entry is the end pixel repeated.
    pattern();
    const std::vector<uint32_t> before = pixels();
    call(EFFECTOR, {I(FN_EFF_VBLUR), I(10000)});
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            uint32_t sum[3] = {0, 0, 0};
            for (int k = y - 255; k <= y + 255; k++) {
                const uint32_t p = before[(k < 0 ? 0 : (k > H - 1 ? H - 1 : k)) * W + x];
                for (int c = 0; c < 3; c++)
                    sum[c] += (p >> (8 * c)) & 0xFF;
            }
            const uint32_t avg = sum[0] / 511 | (sum[1] / 511) << 8 | (sum[2] / 511) << 16;
            EXPECT_EQ(px(x, y), mixed(avg, before[y * W + x], 255)) << x << ", " << y;
        }
    }
}

TEST_F(EffectTest, BlurWithAStepWritesOnlySelectedPositions)
{
    // Radius 1 along a row with x step 2: outputs at 0, 2, 4, 6, each from
    // the window that the running sums have reached.
    pattern();
    const std::vector<uint32_t> before = pixels();
    call(EFFECTOR, {I(FN_EFF_HBLUR), I(2), I(0), I(-4), I(-4), I(8), I(1), I(2), I(1)});
    const uint32_t *row = before.data();
    // Odd columns and the other rows stay.
    for (int x = 1; x < W; x += 2)
        EXPECT_EQ(px(x, 0), before[x]);
    for (int k = W; k < W * H; k++)
        EXPECT_EQ(vm->screen_ptr[k], before[k]);
    // Output 0 averages p0, p0, p1 exactly as without a step.
    uint32_t avg0 = 0;
    for (int s = 0; s < 24; s += 8)
        avg0 |= ((2 * ((row[0] >> s) & 0xFF) + ((row[1] >> s) & 0xFF)) / 3) << s;
    EXPECT_EQ(px(0, 0), mixed(avg0, row[0], 255));
    // Output 1 (column 2) adds only the pixel at radius + position, p3, to
    // the running sums, so its window holds p0, p1 and p3.
    uint32_t avg1 = 0;
    for (int s = 0; s < 24; s += 8)
        avg1 |= ((((row[0] >> s) & 0xFF) + ((row[1] >> s) & 0xFF) + ((row[3] >> s) & 0xFF)) / 3)
                << s;
    EXPECT_EQ(px(2, 0), mixed(avg1, row[2], 255));
}

TEST_F(EffectTest, SpreadsTakePixelsFromTheirSideOnly)
{
    struct spread_case {
        int32_t effect;
        int dx, dy; // the direction the sources lie in
    };
    const spread_case cases[] = {
        {FN_EFF_SPREAD_LEFT, 1, 0},
        {FN_EFF_SPREAD_RIGHT, -1, 0},
        {FN_EFF_SPREAD_UP, 0, 1},
        {FN_EFF_SPREAD_DOWN, 0, -1},
    };
    for (const spread_case &c : cases) {
        pattern();
        const std::vector<uint32_t> before = pixels();
        pseudo_random_seed(7);
        call(EFFECTOR, {I(c.effect), I(20)});
        int moved = 0;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                // The source is 0..10 steps away, clamped to the screen.
                bool found = false;
                for (int k = 0; k <= 10 && !found; k++) {
                    int sx = x + c.dx * k, sy = y + c.dy * k;
                    sx = sx < 0 ? 0 : (sx > W - 1 ? W - 1 : sx);
                    sy = sy < 0 ? 0 : (sy > H - 1 ? H - 1 : sy);
                    found = px(x, y) == before[sy * W + sx];
                }
                EXPECT_TRUE(found) << "effect " << c.effect << " at " << x << ", " << y;
                moved += px(x, y) != before[y * W + x];
            }
        }
        EXPECT_GT(moved, W * H / 2) << "effect " << c.effect;
        // The edge the sources are clamped to keeps its pixels.
        for (int k = 0; k < W; k++) {
            const int x = c.dx > 0 ? W - 1 : (c.dx < 0 ? 0 : k);
            const int y = c.dy > 0 ? H - 1 : (c.dy < 0 ? 0 : k);
            EXPECT_EQ(px(x, y), before[y * W + x]) << "effect " << c.effect;
        }
    }
}

TEST_F(EffectTest, SpreadBelowFullTransparencyMixesTheSource)
{
    // On a screen of two colours split by column, the only pixels that can
    // change are those whose source lies across the split.
    vm->transp = 100;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            px(x, y) = x < 4 ? 0x000000u : 0xC8C8C8u;
    call(EFFECTOR, {I(FN_EFF_SPREAD_LEFT), I(20)});
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const uint32_t own = x < 4 ? 0x000000u : 0xC8C8C8u;
            EXPECT_TRUE(px(x, y) == own || px(x, y) == mixed(0xC8C8C8, own, 100)) << x;
        }
    }
}

TEST_F(EffectTest, GradientCornersAndPositions)
{
    // All four corners opaque: the top-left pixel is colour 1 exactly; the
    // top-right one is 7 / 8 of the way (weight 224) to colour 2.
    fill(0x00FFFFFF);
    call(GRADIENT,
         {I(0x00000000), I(255), I(0x0000FF), I(255), I(0xFF0000), I(255), I(0x00FF00), I(255)});
    EXPECT_EQ(px(0, 0), 0x000000u);
    EXPECT_EQ(px(7, 0), mixed(0x0000FF, 0, 224));
    EXPECT_EQ(px(0, 7), mixed(0xFF0000, 0, 224));
    // Row 4 is halfway: left colour mix(c3 into c1, 128), right mix(c4 into c2, 128).
    const uint32_t left = mixed(0xFF0000, 0, 128), right = mixed(0x00FF00, 0x0000FF, 128);
    EXPECT_EQ(px(4, 4), mixed(right, left, 128));

    // All four corners transparent: nothing.
    fill(0x00123456);
    call(GRADIENT, {I(0), I(0), I(0), I(0), I(0), I(0), I(0), I(0)});
    EXPECT_EQ(pixels(), std::vector<uint32_t>(W * H, 0x00123456u));
}

TEST_F(EffectTest, GradientTransparencyAndClipping)
{
    // Half transparency at every corner mixes colour 1 in with weight 128
    // at the top-left pixel.
    fill(0x00204060);
    call(GRADIENT,
         {I(0xFFFFFF), I(128), I(0xFFFFFF), I(128), I(0xFFFFFF), I(128), I(0xFFFFFF), I(128)});
    EXPECT_EQ(px(0, 0), mixed(0xFFFFFF, 0x00204060, 128));

    // The global transparency scales the corners: 255 x 128 / 255 at
    // transparency 128 is 128, half of 128 leaves weight 64.
    fill(0x00204060);
    vm->transp = 128;
    call(GRADIENT,
         {I(0xFFFFFF), I(128), I(0xFFFFFF), I(128), I(0xFFFFFF), I(128), I(0xFFFFFF), I(128)});
    EXPECT_EQ(px(3, 3), mixed(0xFFFFFF, 0x00204060, 64));

    // A rectangle 16 wide starting 4 columns left of the screen: column 0
    // is a quarter of the way (position 4 x 4096) from colour 1 to 2.
    vm->transp = 255;
    fill(0);
    call(GRADIENT, {I(0x000000), I(255), I(0x0000FF), I(255), I(0x000000), I(255), I(0x0000FF),
                    I(255), I(-8), I(-4), I(16), I(8)});
    EXPECT_EQ(px(0, 0), mixed(0x0000FF, 0, 64));
    EXPECT_EQ(px(7, 7), mixed(0x0000FF, 0, 64 + 7 * 16));

    // Seven parameters are too few.
    fill(0x00ABCDEF);
    call(GRADIENT, {I(0), I(255), I(0), I(255), I(0), I(255), I(0)});
    EXPECT_EQ(px(0, 0), 0x00ABCDEFu);
}

TEST_F(EffectTest, SplitAndJoinRgbWithByteChannels)
{
    const int32_t img = container(2, 2, VEL_INT32);
    const uint32_t colours[4] = {0xFF123456u, 0x00FF8001u, 0x00000000u, 0x7F00FF00u};
    std::memcpy(data<uint32_t>(img), colours, sizeof colours);
    const int32_t r = container(2, 2, VEL_INT8), g = container(2, 2, VEL_INT8),
                  b = container(2, 2, VEL_INT8);
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(r), I(g), I(b)}), 0);
    const uint8_t *rd = data<uint8_t>(r), *gd = data<uint8_t>(g), *bd = data<uint8_t>(b);
    EXPECT_EQ(std::vector<uint8_t>(rd, rd + 4), (std::vector<uint8_t>{0x56, 0x01, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(gd, gd + 4), (std::vector<uint8_t>{0x34, 0x80, 0, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(bd, bd + 4), (std::vector<uint8_t>{0x12, 0xFF, 0, 0}));

    std::memset(data<uint32_t>(img), 0xEE, 16);
    EXPECT_EQ(result(SPLIT_RGB, {I(1), I(img), I(r), I(g), I(b)}), 0);
    const uint32_t *id = data<uint32_t>(img);
    EXPECT_EQ(std::vector<uint32_t>(id, id + 4),
              (std::vector<uint32_t>{0x123456u, 0xFF8001u, 0u, 0x00FF00u}));

    // Offsets and a count: pixels 1..2 from channel element 0, only green.
    const int32_t g16 = container(3, 1, VEL_INT16);
    std::memset(data<int16_t>(g16), 0xFF, 6);
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(-1), I(g16), I(-1), I(1), I(0), I(2)}), 0);
    const int16_t *g16d = data<int16_t>(g16);
    EXPECT_EQ(std::vector<int16_t>(g16d, g16d + 3), (std::vector<int16_t>{0x80, 0, -1}));
    // Joining clamps wide channels and takes a left-out channel as 0.
    data<int16_t>(g16)[0] = 300;
    data<int16_t>(g16)[1] = -4;
    EXPECT_EQ(result(SPLIT_RGB, {I(1), I(img), I(-1), I(g16), I(-1), I(2)}), 0);
    EXPECT_EQ(id[2], 0x00FF00u);
    EXPECT_EQ(id[3], 0x000000u);
}

TEST_F(EffectTest, YCbCrWithIntegerChannels)
{
    const int32_t img = container(4, 1, VEL_INT32);
    const uint32_t colours[4] = {0xFFFFFFu, 0x0000FFu, 0xFF0000u, 0x000000u};
    std::memcpy(data<uint32_t>(img), colours, sizeof colours);
    const int32_t y = container(4, 1, VEL_INT32), cb = container(4, 1, VEL_INT32),
                  cr = container(4, 1, VEL_INT32);
    EXPECT_EQ(result(SPLIT_YCBCR, {I(0), I(img), I(y), I(cb), I(cr)}), 0);
    const int32_t *yd = data<int32_t>(y), *cbd = data<int32_t>(cb), *crd = data<int32_t>(cr);
    // White, red, blue, black; a Cb or Cr of 256 is held at 255.
    EXPECT_EQ(std::vector<int32_t>(yd, yd + 4), (std::vector<int32_t>{255, 76, 29, 0}));
    EXPECT_EQ(std::vector<int32_t>(cbd, cbd + 4), (std::vector<int32_t>{128, 85, 255, 128}));
    EXPECT_EQ(std::vector<int32_t>(crd, crd + 4), (std::vector<int32_t>{128, 255, 107, 128}));

    // Joining: Y 100 with Cr 228 adds red and takes green away.
    data<int32_t>(y)[0] = 100;
    data<int32_t>(cb)[0] = 128;
    data<int32_t>(cr)[0] = 228;
    EXPECT_EQ(result(SPLIT_YCBCR, {I(1), I(img), I(y), I(cb), I(cr), I(0), I(0), I(1)}), 0);
    EXPECT_EQ(data<uint32_t>(img)[0], 240u | 29u << 8 | 100u << 16);

    // Wide channels at the ends of their range are clamped, not wrapped.
    data<int32_t>(y)[0] = INT32_MAX;
    data<int32_t>(cb)[0] = INT32_MIN;
    data<int32_t>(cr)[0] = INT32_MIN;
    EXPECT_EQ(result(SPLIT_YCBCR, {I(1), I(img), I(y), I(cb), I(cr), I(0), I(0), I(1)}), 0);
    EXPECT_EQ(data<uint32_t>(img)[0], 0x00FF00u);

    // Only a luma channel: splitting writes it alone, joining makes grey.
    const int32_t luma = container(4, 1, VEL_INT8);
    std::memcpy(data<uint32_t>(img), colours, sizeof colours);
    EXPECT_EQ(result(SPLIT_YCBCR, {I(0), I(img), I(luma), I(-1), I(-1)}), 0);
    const uint8_t *ld = data<uint8_t>(luma);
    EXPECT_EQ(std::vector<uint8_t>(ld, ld + 4), (std::vector<uint8_t>{255, 76, 29, 0}));
    EXPECT_EQ(result(SPLIT_YCBCR, {I(1), I(img), I(luma)}), 0);
    const uint32_t *id = data<uint32_t>(img);
    EXPECT_EQ(std::vector<uint32_t>(id, id + 4),
              (std::vector<uint32_t>{0xFFFFFFu, 76u * 0x010101u, 29u * 0x010101u, 0u}));
}

TEST_F(EffectTest, FloatChannels)
{
    const int32_t img = container(2, 1, VEL_INT32);
    data<uint32_t>(img)[0] = 0x00FF8000u;
    data<uint32_t>(img)[1] = 0x00FFFFFFu;
    const int32_t r = container(2, 1, VEL_FLOAT32), g = container(2, 1, VEL_FLOAT32),
                  b = container(2, 1, VEL_FLOAT32);
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(r), I(g), I(b)}), 0);
    EXPECT_EQ(data<float>(r)[0], 0.0f);
    EXPECT_EQ(data<float>(g)[0], 128.0f * 0.003921569f);
    EXPECT_EQ(data<float>(b)[0], 255.0f * 0.003921569f);

    // Join: (int)(v x 255) clamped; NaN counts as 0.
    data<float>(r)[0] = 0.5f;
    data<float>(g)[0] = 2.0f;
    data<float>(b)[0] = -1.0f;
    data<float>(r)[1] = std::nanf("");
    EXPECT_EQ(result(SPLIT_RGB, {I(1), I(img), I(r), I(g), I(b)}), 0);
    EXPECT_EQ(data<uint32_t>(img)[0], 127u | 255u << 8);

    // YCbCr of white is luma 1 with neutral chroma; joining it gives white.
    data<uint32_t>(img)[1] = 0x00FFFFFFu;
    EXPECT_EQ(result(SPLIT_YCBCR, {I(0), I(img), I(r), I(g), I(b), I(1), I(1)}), 0);
    EXPECT_NEAR(data<float>(r)[1], 1.0f, 1e-6f);
    EXPECT_NEAR(data<float>(g)[1], 0.0f, 1e-6f);
    EXPECT_NEAR(data<float>(b)[1], 0.0f, 1e-6f);
    data<float>(r)[1] = 0.5f;
    EXPECT_EQ(result(SPLIT_YCBCR, {I(1), I(img), I(r), I(-1), I(-1), I(1), I(1)}), 0);
    EXPECT_EQ(data<uint32_t>(img)[1], 0x007F7F7Fu);
    // Red from Y 0.5 and Cr 0.5 goes past 1 and is held at 255.
    data<float>(g)[1] = 0.5f;
    EXPECT_EQ(result(SPLIT_YCBCR, {I(1), I(img), I(r), I(-1), I(g), I(1), I(1)}), 0);
    EXPECT_EQ(data<uint32_t>(img)[1],
              255u | (uint32_t)(int)((0.5 - 0.71414 * 0.5) * 255) << 8 | 127u << 16);
}

TEST_F(EffectTest, SplitFailures)
{
    const int32_t img = container(2, 1, VEL_INT32);
    data<uint32_t>(img)[0] = 0x00ABCDEFu;
    const int32_t i8 = container(2, 1, VEL_INT8), i16 = container(2, 1, VEL_INT16);
    const int32_t i64 = container(2, 1, VEL_INT64), f64 = container(2, 1, VEL_FLOAT64);

    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(i8), I(i16)}), -1);
    std::string log = ring();
    EXPECT_NE(log.find("split_rgb: all channels must have the same type\n"), std::string::npos);
    EXPECT_NE(log.find("split_rgb: can't split the image (no channels selected)\n"),
              std::string::npos);

    const size_t before = ring().size();
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(i64)}), -1);
    EXPECT_EQ(ring().size(), before) << "INT64 channels fail silently";

    EXPECT_EQ(result(SPLIT_YCBCR, {I(0), I(f64), I(i8)}), -1);
    EXPECT_NE(ring().find("split_ycbcr: image container must be of PIXEL type\n"),
              std::string::npos);
    EXPECT_EQ(result(SPLIT_YCBCR, {I(0), I(img), I(-1), I(9999)}), -1);
    EXPECT_NE(ring().find("split_ycbcr: can't split the image (no channels selected)\n"),
              std::string::npos);
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(9999), I(i8)}), -1);
    // An image offset at the end fails; a channel offset past a channel
    // converts nothing and succeeds.
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(i8), I(-1), I(-1), I(2)}), -1);
    data<uint8_t>(i8)[0] = 7;
    EXPECT_EQ(result(SPLIT_RGB, {I(0), I(img), I(i8), I(-1), I(-1), I(0), I(5)}), 0);
    EXPECT_EQ(data<uint8_t>(i8)[0], 7);
    // Two parameters: no result at all.
    EXPECT_FALSE(call(SPLIT_RGB, {I(0), F((float)img)}));
}

TEST_F(EffectTest, EffectsFollowOrRefuseAScreenThatHasChanged)
{
    // Data that no longer holds the cached size (here its element count cut
    // behind the VM's back) is refused: nothing is written past it.
    fill(0x00112233);
    vel_vm_container *c = vel_vm_get_container(screen, vm);
    c->size = 4;
    call(EFFECTOR, {I(FN_EFF_COLOR), I(256), I(0xFF)});
    call(GRADIENT, {I(1), I(255), I(1), I(255), I(1), I(255), I(1), I(255)});
    c->size = W * H;
    EXPECT_EQ(pixels(), std::vector<uint32_t>(W * H, 0x00112233u));

    // A screen whose data was replaced is selected again and drawn on.
    const int32_t other = container(2, 2, VEL_INT32);
    vel_vm_container *o = vel_vm_get_container(other, vm);
    std::swap(c->data, o->data);
    std::swap(c->xsize, o->xsize);
    std::swap(c->ysize, o->ysize);
    std::swap(c->size, o->size);
    call(EFFECTOR, {I(FN_EFF_COLOR), I(256), I(0xFF)});
    EXPECT_EQ(vm->screen_xsize, 2);
    const uint32_t *d = static_cast<const uint32_t *>(c->data);
    EXPECT_EQ(std::vector<uint32_t>(d, d + 4), std::vector<uint32_t>(4, 0xFFu));
    std::swap(c->data, o->data);
    std::swap(c->xsize, o->xsize);
    std::swap(c->ysize, o->ysize);
    std::swap(c->size, o->size);
    vel_vm_set_screen(screen, vm);
    EXPECT_EQ(px(0, 0), 0x00112233u);
}

TEST_F(EffectTest, TwoThreadsBlurringHalvesOfTheScreenGetTheSingleThreadResult)
{
    // A wider screen, blurred in its top and bottom halves by two threads
    // at once, many times; the result must be that of one thread doing both.
    const int32_t wide = container(256, 32, VEL_INT32);
    vel_vm_set_screen(wide, vm);
    uint32_t *p = data<uint32_t>(wide);
    auto reset = [&]() {
        for (int k = 0; k < 256 * 32; k++)
            p[k] = (uint32_t)(k * 2654435761u) & 0xFFFFFFu;
    };
    // Each caller has its own thread record and stack, as VM threads do.
    auto blur_half = [&](vel_vm_thread *t, int32_t y) {
        const int32_t params[7] = {FN_EFF_HBLUR, 60, 0, -128, y, 256, 16};
        for (int pass = 0; pass < 50; pass++) {
            for (int i = 0; i < 7; i++) {
                t->stack[FIRST + i] = I(params[i]).v;
                t->stack_types[FIRST + i] = VEL_TYPE_INT;
            }
            vel_vm_builtin_handlers[EFFECTOR](EFFECTOR, 7, FIRST, t, vm);
        }
    };
    reset();
    blur_half(th, -16);
    blur_half(th, 0);
    const std::vector<uint32_t> expected(p, p + 256 * 32);

    reset();
    vel_vm_thread *other = new vel_vm_thread();
    other->vm = vm;
    other->active = 1;
    std::thread a(blur_half, th, -16), b(blur_half, other, 0);
    a.join();
    b.join();
    delete other;
    EXPECT_EQ(std::vector<uint32_t>(p, p + 256 * 32), expected);
}

} // namespace
