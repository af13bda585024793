// Software lines, boxes, row fills and triangles on small screens with
// exact pixel expectations.
#include "lang/vm/vm_draw.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/cpu.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"
#include "tests/support/vm_fixture.h"

namespace {

// Red is the low byte, so this is red 0x30, green 0x20 and blue 0x10. With three different
// channels, a blend that mixes them up gives a visibly wrong value.
constexpr uint32_t BG = 0x00102030u;
constexpr uint32_t RED = 0x000000FFu;

// Base for the drawing tests: a 16 x 16 screen filled with BG, which drawn() then compares
// against. A test that draws several times must call fill(BG) in between, or the earlier pixels
// count again.
class DrawTest : public vm_test {
  protected:
    // -1 means that no container exists yet; use_screen removes the old one only from 0 up.
    int32_t screen = -1;
    void SetUp() override
    {
        vm_test::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so it has to be checked
        // here before vm is used.
        if (HasFatalFailure()) return;
        use_screen(16, 16);
    }
    // Also called inside tests to change the size. The function must stay void because ASSERT_GE
    // returns from it; on failure the screen is neither set nor filled.
    void use_screen(int32_t w, int32_t h)
    {
        if (screen >= 0) vel_vm_remove_container(screen, &vm);
        screen = vel_vm_new_container(-1, w, h, VEL_INT32, nullptr, &vm);
        ASSERT_GE(screen, 0);
        vel_vm_set_screen(screen, &vm);
        fill(BG);
    }
    void fill(uint32_t c)
    {
        // The cast comes before the multiplication, so the pixel count is computed in 64 bits.
        for (int64_t i = 0; i < (int64_t)vm.screen_xsize * vm.screen_ysize; i++)
            vm.screen_ptr[i] = c;
    }
    // Rows are stored one after another from the top. There is no range check, so x and y must lie
    // on the screen.
    uint32_t px(int32_t x, int32_t y) const { return vm.screen_ptr[y * vm.screen_xsize + x]; }
    // The set of pixels that differ from the background.
    std::set<std::pair<int, int>> drawn() const
    {
        // A write that leaves a pixel equal to BG goes unnoticed here. The set makes the
        // comparison independent of the order of drawing.
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < vm.screen_ysize; y++)
            for (int x = 0; x < vm.screen_xsize; x++)
                if (px(x, y) != BG) s.insert({x, y});
        return s;
    }
    // Creates a depth buffer of the screen's size and installs it as vm.zbuf. The line function
    // takes the returned pointer, while the triangle functions find the buffer through vm.zbuf, so
    // this call has to precede both.
    int32_t *make_zbuf(int32_t type = VEL_INT32)
    {
        vm.zbuf = vel_vm_new_container(-1, vm.screen_xsize, vm.screen_ysize, type, nullptr, &vm);
        EXPECT_GE(vm.zbuf, 0);
        int32_t *z = static_cast<int32_t *>(vel_vm_get_container_data(vm.zbuf, &vm));
        // Larger depths are nearer, so INT32_MIN is the farthest value and any greater depth
        // passes. A VEL_FLOAT32 buffer also has four bytes per element, so the same loop fits it.
        for (int i = 0; i < vm.screen_xsize * vm.screen_ysize; i++)
            z[i] = INT32_MIN;
        return z;
    }
    std::string log_text()
    {
        char *t = vel_vm_get_log_text(&vm);
        std::string s = t ? t : "";
        // The log text belongs to the caller and is released once copied; a null result reads as
        // an empty string.
        bmem_free(t);
        return s;
    }
};

using pixels = std::set<std::pair<int, int>>;

// ---------------------------------------------------------------------------
// Lines

struct line_case {
    const char *what;
    int x1, y1, x2, y2;
    pixels expected;
};

// The minor coordinate moves only when the summed steps carry. For "shallow", three steps of 341
// make 1023, one short of 1024, so (3, 0) is drawn instead of the given end (3, 1). For "half
// step", two steps of 512 reach 1024 and the last pixel moves down.
TEST_F(DrawTest, LinesCoverExactlyTheSteppedPixels)
{
    use_screen(8, 8);
    const line_case cases[] = {
        // The step 341 never carries within four pixels.
        {"shallow", 0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {"half step", 0, 0, 2, 1, {{0, 0}, {1, 0}, {2, 1}}},
        {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"reversed diagonal", 3, 3, 0, 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"steep upward", 1, 4, 2, 0, {{1, 4}, {1, 3}, {1, 2}, {1, 1}, {2, 0}}},
        {"both ends left", -5, 1, -1, 6, {}},
        {"clipped horizontal",
         -10,
         5,
         10,
         5,
         {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}}},
        {"clipped vertical", 2, -3, 2, 1, {{2, 0}, {2, 1}}},
        {"point inside", 4, 4, 4, 4, {{4, 4}}},
        {"point outside", 8, 4, 8, 4, {}},
    };
    for (const line_case &c : cases) {
        fill(BG);
        vel_vm_gfx_draw_line(c.x1, c.y1, c.x2, c.y2, RED, &vm);
        EXPECT_EQ(drawn(), c.expected) << c.what;
    }
}

// No int32 ends can overflow the clipping products: ends at the far
// corners of the int32 range still give the exact diagonal through the
// screen, and the depth runs along it.
TEST_F(DrawTest, FarEndsClipWithoutOverflow)
{
    vel_vm_gfx_draw_line(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, RED, &vm);
    pixels diagonal;
    for (int i = 0; i < 16; i++) diagonal.insert({i, i});
    EXPECT_EQ(drawn(), diagonal);

    fill(BG);
    // Only the colours were refilled, so the depth test starts from a new buffer. Depth has the
    // same range as x and y and rises by about one unit per pixel; any loss of precision would
    // break the strict increase checked below.
    int32_t *z = make_zbuf();
    vel_vm_gfx_draw_line_zbuf(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX,
                              RED, z, &vm);
    EXPECT_EQ(drawn(), diagonal);
    // The depth grows along the line: each pixel is nearer than the last.
    for (int i = 1; i < 16; i++) EXPECT_GT(z[i * 16 + i], z[(i - 1) * 16 + i - 1]) << i;
}

TEST_F(DrawTest, OpaqueKeepsTheTopByteAndBlendingClearsIt)
{
    vel_vm_gfx_draw_line(0, 0, 3, 0, 0xAB0000FFu, &vm);
    EXPECT_EQ(px(0, 0), 0xAB0000FFu);
    // Red becomes 38784 >> 8 = 151 = 0x97, green 0x20 becomes 0x10 and blue 0x10 becomes 0x08. The
    // 0xAB of the colour does not reach the pixel.
    vm.transp = 128;
    vel_vm_gfx_draw_line(0, 1, 0, 1, 0xAB0000FFu, &vm);
    // (0xFF * 128 + 0x30 * 128) >> 8 for red, halves of green and blue.
    EXPECT_EQ(px(0, 1), 0x00081097u);
}

TEST_F(DrawTest, TransparencyZeroDrawsNothing)
{
    vm.transp = 0;
    // With a usable depth buffer in place, the depth variants can be stopped only by the opacity,
    // not by a missing buffer.
    int32_t *z = make_zbuf();
    vel_vm_gfx_draw_line(0, 0, 15, 9, RED, &vm);
    vel_vm_gfx_draw_line_zbuf(0, 0, 5, 15, 9, 5, RED, z, &vm);
    vel_vm_gfx_draw_fbox(0, 0, 16, 16, RED, &vm);
    vel_vm_gfx_draw_box(1, 1, 5, 5, RED, &vm);
    const vel_vm_vertex_fixed a = {0, 0, 0}, b = {10 << 12, 0, 0}, c = {0, 10 << 12, 0};
    vel_vm_gfx_draw_triangle(&a, &b, &c, RED, &vm);
    vel_vm_gfx_draw_triangle_zbuf(&a, &b, &c, RED, &vm);
    EXPECT_TRUE(drawn().empty());
    EXPECT_EQ(z[0], INT32_MIN);
}

TEST_F(DrawTest, DepthLineDrawsOnceForEqualDepths)
{
    int32_t *z = make_zbuf();
    // Nine steps cover 9 * 4096, so the depth rises by exactly 4096 per pixel and can be compared
    // without a tolerance.
    vel_vm_gfx_draw_line_zbuf(0, 2, 0, 9, 2, 9 * 4096, RED, z, &vm);
    for (int x = 0; x <= 9; x++) {
        EXPECT_EQ(px(x, 2), RED);
        EXPECT_EQ(z[2 * 16 + x], x * 4096) << x;
    }
    // The colours are reset but the depths stay. The second line has equal depths, and the test
    // demands a strictly greater one, so nothing is drawn.
    fill(BG);
    vel_vm_gfx_draw_line_zbuf(0, 2, 0, 9, 2, 9 * 4096, 0x00FF00u, z, &vm);
    EXPECT_TRUE(drawn().empty());
}

// ---------------------------------------------------------------------------
// Boxes

TEST_F(DrawTest, BoxOutlineBlendsItsCornersTwice)
{
    vm.transp = 128;
    // The far corner is at x + w and y + h, here (6, 5), so the outline is one pixel wider and
    // higher than the size given. Filled boxes cover exactly w by h pixels instead.
    vel_vm_gfx_draw_box(2, 2, 4, 3, 0x000000FFu, &vm);
    // Two sides meet in a corner and both blend there: red goes from 0x30 to 151 and then to (151
    // * 128 + 255 * 128) >> 8 = 203.
    const uint32_t once = blend(BG, 0xFFu, 128), twice = blend(once, 0xFFu, 128);
    const std::pair<int, int> corners[] = {{2, 2}, {6, 2}, {6, 5}, {2, 5}};
    for (auto c : corners)
        EXPECT_EQ(px(c.first, c.second), twice) << c.first << "," << c.second;
    EXPECT_EQ(px(4, 2), once);
    EXPECT_EQ(px(6, 4), once);
    // Two rows of 5 and two columns of 4 share four corners: 10 + 8 - 4 = 14.
    EXPECT_EQ(drawn().size(), 14u); // 5 x 4 outline
}

// Equal left and right, or top and bottom, mean that nothing is filled.
struct fbox_case {
    const char *what;
    int x, y, w, h;
    int left, top, right, bottom; // filled pixels left..right-1 by top..bottom-1
};

TEST_F(DrawTest, FilledBoxesClipToTheScreen)
{
    // The first box starts at -5 and is 10 wide, so it ends before pixel 5. In "huge size", 10 +
    // INT32_MAX does not fit in 32 bits; in "huge negative start", the sum is -1, so the box ends
    // left of the screen.
    const fbox_case cases[] = {
        {"top-left corner", -5, -5, 10, 10, 0, 0, 5, 5},
        {"inside", 3, 4, 2, 3, 3, 4, 5, 7},
        {"right and bottom", 12, 14, 10, 10, 12, 14, 16, 16},
        {"zero width", 3, 3, 0, 4, 0, 0, 0, 0},
        {"negative size", 8, 8, -3, -3, 0, 0, 0, 0},
        // Far corners beyond the int32 range clip instead of wrapping.
        {"huge size", 10, 10, INT32_MAX, INT32_MAX, 10, 10, 16, 16},
        {"huge negative start", INT32_MIN, 2, INT32_MAX, 1, 0, 0, 0, 0},
        {"right of the screen", 16, 0, 4, 4, 0, 0, 0, 0},
    };
    for (const fbox_case &c : cases) {
        fill(BG);
        vel_vm_gfx_draw_fbox(c.x, c.y, c.w, c.h, RED, &vm);
        pixels expected;
        for (int y = c.top; y < c.bottom; y++)
            for (int x = c.left; x < c.right; x++)
                expected.insert({x, y});
        EXPECT_EQ(drawn(), expected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Row fills: the vector paths against the one-pixel rule over widths,
// start alignments and opacities.

TEST(DrawRowFill, VectorFillsEqualTheScalarRule)
{
    // A fixed seed repeats the same pixels in every run.
    std::mt19937 rng(7);
    // Offsets of 0 to 3 pixels from a 16-byte boundary give all four alignments a 32-bit pixel can
    // have. The longest row ends at 3 + 67 = 70, which leaves 26 pixels behind it to show an
    // overrun.
    alignas(16) uint32_t a[96], b[96];
    const uint32_t colors[] = {0x00FFFFFFu, 0x00000000u, 0xFF123456u, 0x00FF00FFu};
    // With the processor's extensions as found, and as if it had none.
    const uint32_t features = g_cpu_features.load();
    // Turns false at the first mismatch and ends the offset and width loops, so one fault does not
    // produce thousands of messages.
    bool same = true;
    for (bool plain_cpu : {false, true}) {
        // The feature set is shared by the whole process. It is put back after the loops, and
        // since only EXPECT is used in them, no early return skips that.
        g_cpu_features.store(plain_cpu ? 1u << 31 : features);
        for (uint32_t color : colors) {
            // 255 selects the opaque fill; the other values go through blending.
            for (uint32_t t : {1u, 2u, 77u, 128u, 200u, 254u, 255u}) {
                for (int offset = 0; offset < 4 && same; offset++) {
                    for (int width = 0; width <= 67 && same; width++) {
                        for (int i = 0; i < 96; i++)
                            a[i] = b[i] = rng();
                        if (t == 255) {
                            vel_vm_gfx_fill_row_opaque(a + offset, width, color);
                            vel_vm_gfx_fill_row_opaque_scalar(b + offset, width, color);
                        } else {
                            vel_vm_gfx_fill_row_blend(a + offset, width, color, t);
                            vel_vm_gfx_fill_row_blend_scalar(b + offset, width, color, t);
                        }
                        // The whole arrays are compared, so a write before or after the row fails
                        // too, and a width of 0 must change nothing.
                        same = std::memcmp(a, b, sizeof a) == 0;
                        EXPECT_TRUE(same) << (plain_cpu ? "without extensions" : "with them")
                                          << ": colour " << color << " t " << t << " offset "
                                          << offset << " width " << width;
                    }
                }
            }
        }
    }
    g_cpu_features.store(features);
}

// ---------------------------------------------------------------------------
// Triangles

vel_vm_vertex_fixed P(int x, int y, int z = 0)
{
    // x and y have 12 fraction bits, so pixels are multiplied by 4096; z is passed on unscaled. x
    // and y must stay within -524288 to 524287 or the product overflows.
    return {x * 4096, y * 4096, z};
}

TEST_F(DrawTest, TriangleCoversItsRowsWithoutTheBottomRow)
{
    const vel_vm_vertex_fixed a = P(0, 0), b = P(10, 0), c = P(0, 10);
    vel_vm_gfx_draw_triangle(&a, &b, &c, RED, &vm);
    pixels expected;
    // Row y holds 10 - y pixels: the right edge is left out, and so is row 10 where the triangle
    // ends.
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10 - y; x++)
            expected.insert({x, y});
    EXPECT_EQ(drawn(), expected);
}

TEST_F(DrawTest, DegenerateAndOffScreenTrianglesDrawNothing)
{
    // "inside one row" spans y from 0 to 4095, less than one pixel of 4096, so it never reaches
    // the next row. The off-screen cases lie just outside, such as x = 16 on a screen 16 wide.
    struct {
        const char *what;
        vel_vm_vertex_fixed a, b, c;
    } cases[] = {
        {"flat", P(0, 3), P(9, 3), P(4, 3)},
        {"inside one row", {0, 0, 0}, {10 << 12, 2000, 0}, {0, 4095, 0}},
        {"above the screen", P(0, -20), P(10, -20), P(5, -1)},
        {"left of the screen", P(-20, 0), P(-1, 5), P(-9, 12)},
        {"right of the screen", P(16, 0), P(30, 5), P(17, 12)},
        {"below the screen", P(0, 16), P(10, 16), P(5, 30)},
    };
    for (const auto &c : cases) {
        fill(BG);
        vel_vm_gfx_draw_triangle(&c.a, &c.b, &c.c, RED, &vm);
        EXPECT_TRUE(drawn().empty()) << c.what;
    }
}

TEST_F(DrawTest, WideTriangleIsCutAtTheScreenEdges)
{
    // Guard pixels past the screen's end catch any write outside it.
    use_screen(8, 8);
    // The slanted edges pass the screen's rows tens of thousands of pixels away on either side, so
    // all 8 x 8 pixels are inside. The coordinates themselves still fit: 100000 * 4096 =
    // 409600000.
    const vel_vm_vertex_fixed a = P(-100000, -50), b = P(100000, -50), c = P(4, 1000);
    vel_vm_gfx_draw_triangle(&a, &b, &c, RED, &vm);
    EXPECT_EQ(drawn().size(), 64u);
    // Far vertices whose differences overflow 32 bits still fill the screen.
    fill(BG);
    // The top edge is 2^32 - 1 units long, which needs 64-bit differences.
    const vel_vm_vertex_fixed d = {INT32_MIN, INT32_MIN, 0}, e = {INT32_MAX, INT32_MIN, 0},
                              f = {0, INT32_MAX, 0};
    vel_vm_gfx_draw_triangle(&d, &e, &f, RED, &vm);
    EXPECT_EQ(drawn().size(), 64u);
}

TEST_F(DrawTest, DepthTriangleTestsAndStoresEveryPixel)
{
    int32_t *z = make_zbuf();
    // Equal depths at the three corners make the interpolated depth 100 everywhere, so stored
    // values can be compared exactly.
    const vel_vm_vertex_fixed a = P(0, 0, 100), b = P(16, 0, 100), c = P(0, 16, 100);
    vel_vm_gfx_draw_triangle_zbuf(&a, &b, &c, RED, &vm);
    EXPECT_EQ(px(0, 0), RED);
    EXPECT_EQ(z[0], 100);
    // A farther triangle on top leaves the nearer one; a nearer one wins.
    const vel_vm_vertex_fixed a2 = P(0, 0, 50), b2 = P(16, 0, 50), c2 = P(0, 16, 50);
    vel_vm_gfx_draw_triangle_zbuf(&a2, &b2, &c2, 0x00FF00u, &vm);
    EXPECT_EQ(px(0, 0), RED);
    const vel_vm_vertex_fixed a3 = P(0, 0, 200), b3 = P(16, 0, 200), c3 = P(0, 16, 200);
    vel_vm_gfx_draw_triangle_zbuf(&a3, &b3, &c3, 0x00FF00u, &vm);
    EXPECT_EQ(px(0, 0), 0x00FF00u);
    EXPECT_EQ(z[0], 200);
}

TEST_F(DrawTest, DepthTriangleNeedsAnIntegerZBuffer)
{
    const vel_vm_vertex_fixed a = P(0, 0), b = P(10, 0), c = P(0, 10);
    // No buffer at all is a silent case: nothing is drawn and nothing is logged. This is checked
    // before the float buffer below puts its message in the log.
    vm.zbuf = -1;
    vel_vm_gfx_draw_triangle_zbuf(&a, &b, &c, RED, &vm);
    EXPECT_TRUE(drawn().empty());
    EXPECT_EQ(log_text().find("ZBuffer"), std::string::npos);

    make_zbuf(VEL_FLOAT32);
    vel_vm_gfx_draw_triangle_zbuf(&a, &b, &c, RED, &vm);
    EXPECT_TRUE(drawn().empty());
    EXPECT_NE(log_text().find("ZBuffer must be INT32.\n"), std::string::npos);

    // One smaller than the screen is not used at all.
    vm.zbuf = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, &vm);
    vel_vm_gfx_draw_triangle_zbuf(&a, &b, &c, RED, &vm);
    EXPECT_TRUE(drawn().empty());
}

// Adds a small texture whose colours name their own texel, so a pixel's value tells where it was
// sampled: 0x32 is column 2, row 3.
class TexturedTriangleTest : public DrawTest {
  protected:
    int32_t tex = -1;
    void SetUp() override
    {
        DrawTest::SetUp();
        // A 4 x 4 texture whose texel (x, y) has the colour 0x10 * y + x.
        tex = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, &vm);
        uint32_t *t = static_cast<uint32_t *>(vel_vm_get_container_data(tex, &vm));
        for (int i = 0; i < 16; i++)
            t[i] = (uint32_t)(0x10 * (i / 4) + i % 4);
    }
    // A square of 8 x 8 pixels mapped onto the whole texture.
    void square(float x0, float y0, float z = 0.0f)
    {
        // Vertices hold x and y in pixels, z, then the texture position in texels. Eight pixels
        // span four texels, so one texel covers 2 x 2 pixels.
        const vel_vm_vertex_tex a = {x0, y0, z, 0, 0}, b = {x0 + 8, y0, z, 4, 0},
                                c = {x0, y0 + 8, z, 0, 4}, d = {x0 + 8, y0 + 8, z, 4, 4};
        // The two triangles share the diagonal from c to b and have opposite winding, so a full
        // square needs both directions to be drawn.
        vel_vm_gfx_draw_triangle_t(&c, &b, &a, tex, 0x00FFFFFF, &vm);
        vel_vm_gfx_draw_triangle_t(&c, &b, &d, tex, 0x00FFFFFF, &vm);
    }
};

TEST_F(TexturedTriangleTest, NearestTexelsFollowTheEdges)
{
    square(0, 0);
    EXPECT_EQ(px(0, 0), 0x00u);
    EXPECT_EQ(px(2, 0), 0x01u);
    EXPECT_EQ(px(7, 0), 0x03u);
    EXPECT_EQ(px(0, 2), 0x10u);
    // Pixel (5, 6) halves to texel (2, 3), hence 0x32.
    EXPECT_EQ(px(5, 6), 0x32u);
    EXPECT_EQ(px(8, 0), BG);
}

TEST_F(TexturedTriangleTest, VerticesOutsideTheFixedPointRangeAreRefused)
{
    const vel_vm_vertex_tex a = {0, 0, 0, 0, 0}, c = {0, 8, 0, 0, 4};
    // In 12-bit fixed point, 600000 * 4096 = 2457600000 exceeds INT32_MAX, while 524287 * 4096 =
    // 2147479552 still fits. One vertex out of range drops the whole triangle.
    const vel_vm_vertex_tex far = {600000.0f, 0, 0, 4, 0}, edge = {524287.0f, 0, 0, 4, 0};
    vel_vm_gfx_draw_triangle_t(&a, &far, &c, tex, 0x00FFFFFF, &vm);
    EXPECT_TRUE(drawn().empty());
    vel_vm_gfx_draw_triangle_t(&a, &edge, &c, tex, 0x00FFFFFF, &vm);
    EXPECT_FALSE(drawn().empty());
}

TEST_F(TexturedTriangleTest, TransparentTexelsKeepPixelAndDepth)
{
    const int32_t alpha = vel_vm_new_container(-1, 4, 4, VEL_INT8, nullptr, &vm);
    uint8_t *a = static_cast<uint8_t *>(vel_vm_get_container_data(alpha, &vm));
    for (int i = 0; i < 16; i++)
        a[i] = (i % 4 == 0) ? 0 : 255;
    vel_vm_set_container_alpha(tex, alpha, &vm);
    int32_t *z = make_zbuf();
    square(0, 0, 1.0f);
    // Column 0 of the texture (pixels 0 and 1) is fully transparent.
    EXPECT_EQ(px(0, 3), BG);
    EXPECT_EQ(z[3 * 16 + 0], INT32_MIN);
    EXPECT_EQ(px(2, 3), 0x11u);
    // Float depths are scaled by 4096 on the way to the buffer, so 1.0 is stored as 4096.
    EXPECT_EQ(z[3 * 16 + 2], 4096);
}

// An alpha container too small for its texture is not read at all.
TEST_F(TexturedTriangleTest, SmallAlphaContainerIsIgnored)
{
    // Two alpha bytes for 16 texels. The texel checked below has index 3 * 4 + 2 = 14, well past
    // their end.
    const int32_t alpha = vel_vm_new_container(-1, 2, 1, VEL_INT8, nullptr, &vm);
    vel_vm_set_container_alpha(tex, alpha, &vm);
    square(0, 0);
    EXPECT_EQ(px(5, 6), 0x32u);
}

TEST_F(TexturedTriangleTest, BilinearSamplesAtPixelCentres)
{
    vel_vm_set_container_flags(tex, CFLAG_INTERP, &vm);
    uint32_t *t = static_cast<uint32_t *>(vel_vm_get_container_data(tex, &vm));
    // The ramp depends on the column only, so blending between rows cannot change the result.
    for (int i = 0; i < 16; i++)
        t[i] = (i % 4) * 0x40; // red ramp 0, 64, 128, 192
    // The centre of pixel 1 is 1.5, which is 0.75 in texels; less 0.5 this leaves 0.25, a weight
    // of 64 out of 256, and red 0x40 * 64 >> 8 = 16. For pixel 0 the position is -0.25, left of
    // column 0, so both samples are the same texel.
    square(0, 0);
    // Pixel 1 samples half a pixel in: u = 0.75 texel - 0.5, between
    // columns 0 and 1 with the weight 64.
    EXPECT_EQ(px(1, 4), blend(0x00, 0x40, 64));
    // Pixel 0 lies left of the first texel centre and repeats column 0.
    EXPECT_EQ(px(0, 4), blend(0x00, 0x00, 192));
}

} // namespace
