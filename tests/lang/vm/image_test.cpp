// Drawing containers as images on a small software screen: scaling,
// mirroring, clamping, tint, alpha, key colour, depth and transformation.
#include "lang/vm/vm_image.h"

#include <climits>
#include <gtest/gtest.h>
#include <vector>

#include "engine/base/cpu.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/test_support.h"
#include "tests/support/vm_fixture.h"

namespace {

constexpr uint32_t BG = 0x00102030u;
constexpr uint32_t NO_TINT = 0x00FFFFFFu;

class ImageTest : public vm_test {
  protected:
    int32_t screen = -1;
    int32_t tex = -1;
    void SetUp() override
    {
        vm_test::SetUp();
        if (HasFatalFailure()) return;
        screen = vel_vm_new_container(-1, 16, 16, VEL_INT32, nullptr, &vm);
        vel_vm_set_screen(screen, &vm);
        clear();
        // A 4 x 4 image whose texel (x, y) has the colour 0x10 * y + x.
        tex = make(4, 4, VEL_INT32);
        for (int i = 0; i < 16; i++)
            texel_data()[i] = (uint32_t)(0x10 * (i / 4) + i % 4);
    }
    uint32_t *texel_data() { return static_cast<uint32_t *>(vel_vm_get_container_data(tex, &vm)); }
    void clear()
    {
        for (int i = 0; i < 256; i++)
            vm.screen_ptr[i] = BG;
    }
    uint32_t px(int x, int y) const { return vm.screen_ptr[y * 16 + x]; }
    std::vector<uint32_t> row(int y, int x0, int n) const
    {
        std::vector<uint32_t> r;
        for (int x = x0; x < x0 + n; x++)
            r.push_back(px(x, y));
        return r;
    }
    int drawn() const
    {
        int n = 0;
        for (int i = 0; i < 256; i++)
            n += vm.screen_ptr[i] != BG;
        return n;
    }
    // Draws the image's top-left corner at pixel (px, py) of the screen.
    void draw(int32_t sx, int32_t sy, int32_t sw, int32_t sh, float px, float py, float w, float h,
              uint32_t tint = NO_TINT)
    {
        vel_vm_gfx_draw_container(tex, sx, sy, sw, sh, tint, px - 8, py - 8, 0, w, h, &vm);
    }
    int32_t *make_zbuf()
    {
        vm.zbuf = make(16, 16, VEL_INT32);
        int32_t *z = static_cast<int32_t *>(vel_vm_get_container_data(vm.zbuf, &vm));
        for (int i = 0; i < 256; i++)
            z[i] = INT32_MIN;
        return z;
    }
};

using V = std::vector<uint32_t>;

TEST_F(ImageTest, BlitsScaledAndClampedTexels)
{
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(row(0, 0, 5), (V{0x00, 0x01, 0x02, 0x03, BG}));
    EXPECT_EQ(row(3, 0, 4), (V{0x30, 0x31, 0x32, 0x33}));
    EXPECT_EQ(px(0, 4), BG);

    clear();
    draw(0, 0, 4, 4, 2, 2, 8, 8);
    EXPECT_EQ(row(2, 2, 8), (V{0x00, 0x00, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03}));
    EXPECT_EQ(px(2, 9), 0x30u);
    EXPECT_EQ(drawn(), 64);

    // A source rectangle beyond the image repeats its last column and row;
    // a negative start repeats column 0.
    clear();
    draw(0, 0, 6, 6, 0, 0, 6, 6);
    EXPECT_EQ(row(5, 0, 6), (V{0x30, 0x31, 0x32, 0x33, 0x33, 0x33}));
    clear();
    draw(-2, 1, 4, 1, 0, 0, 4, 1);
    EXPECT_EQ(row(0, 0, 4), (V{0x10, 0x10, 0x10, 0x11}));
}

TEST_F(ImageTest, NegativeSizesMirror)
{
    // The first pixel of a mirrored span samples the far edge of the source
    // rectangle, clamped to the last column.
    draw(0, 0, 4, 4, 4, 0, -4, 4);
    EXPECT_EQ(row(0, 0, 4), (V{0x03, 0x03, 0x02, 0x01}));
    clear();
    draw(0, 0, 4, 4, 0, 4, 4, -4);
    EXPECT_EQ(px(0, 0), 0x30u);
    EXPECT_EQ(px(0, 1), 0x30u);
    EXPECT_EQ(px(0, 3), 0x10u);
}

TEST_F(ImageTest, TintScalesChannelsUnlessWhite)
{
    texel_data()[0] = 0x00FF80FFu;
    draw(0, 0, 1, 1, 0, 0, 1, 1, 0x00808080u);
    EXPECT_EQ(px(0, 0), 0x007F407Fu);
    // A tint of white with a top byte is a tint: 255 becomes 254.
    draw(0, 0, 1, 1, 0, 0, 1, 1, 0x01FFFFFFu);
    EXPECT_EQ(px(0, 0), 0x00FE7FFEu);
    draw(0, 0, 1, 1, 0, 0, 1, 1, NO_TINT);
    EXPECT_EQ(px(0, 0), 0x00FF80FFu);
}

TEST_F(ImageTest, TransparencyAndKeyColour)
{
    vm.transp = 0;
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(drawn(), 0);
    vm.transp = 64;
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(3, 3), blend(BG, 0x33, 64));
    vm.transp = 255;
    clear();
    vel_vm_set_container_key_color(tex, 0x11, &vm);
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(1, 1), BG);
    EXPECT_EQ(px(2, 1), 0x12u);
}

TEST_F(ImageTest, AlphaContainerOpacity)
{
    const int32_t alpha = make(4, 4, VEL_INT8);
    uint8_t *a = static_cast<uint8_t *>(vel_vm_get_container_data(alpha, &vm));
    for (int i = 0; i < 16; i++)
        a[i] = 255;
    a[1] = 128;
    vel_vm_set_container_alpha(tex, alpha, &vm);
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(0, 0), 0x00u);
    EXPECT_EQ(px(1, 0), blend(BG, 0x01, 128));
    // With the global transparency the opacities multiply.
    clear();
    vm.transp = 128;
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(2, 0), blend(BG, 0x02, 127));
    EXPECT_EQ(px(1, 0), blend(BG, 0x01, 64));

    // Filtered, a fully opaque alpha container gives at most 253.
    clear();
    vm.transp = 255;
    for (int i = 0; i < 16; i++)
        texel_data()[i] = 0x00FFFFFFu;
    a[1] = 255;
    vel_vm_set_container_flags(tex, CFLAG_INTERP, &vm);
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(1, 1), blend(BG, 0x00FFFFFFu, 253));
}

TEST_F(ImageTest, TransparentTexelsStillWriteTheDepth)
{
    const int32_t alpha = make(4, 4, VEL_INT8);
    uint8_t *a = static_cast<uint8_t *>(vel_vm_get_container_data(alpha, &vm));
    for (int i = 0; i < 16; i++)
        a[i] = 0;
    vel_vm_set_container_alpha(tex, alpha, &vm);
    int32_t *z = make_zbuf();
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(drawn(), 0);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[3 * 16 + 3], 0);
    EXPECT_EQ(z[4], INT32_MIN);
    // A second image at the same depth fails the test.
    vel_vm_set_container_alpha(tex, -1, &vm);
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(drawn(), 0);
}

// The alpha bytes are read with the image's size: a smaller alpha
// container is not read past its end but taken as none.
TEST_F(ImageTest, SmallAlphaContainerIsIgnored)
{
    const int32_t alpha = make(2, 2, VEL_INT8);
    vel_vm_set_container_alpha(tex, alpha, &vm);
    draw(0, 0, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(px(3, 3), 0x33u);
}

TEST_F(ImageTest, OnlyFourByteElementsAreDrawn)
{
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT64, VEL_FLOAT64}) {
        const int32_t c = make(4, 4, type);
        vel_vm_gfx_draw_container(c, 0, 0, 4, 4, NO_TINT, -8, -8, 0, 4, 4, &vm);
        EXPECT_EQ(drawn(), 0) << type;
    }
    const int32_t f = make(1, 1, VEL_FLOAT32);
    static_cast<float *>(vel_vm_get_container_data(f, &vm))[0] = 1.0f;
    vel_vm_gfx_draw_container(f, 0, 0, 1, 1, NO_TINT, -8, -8, 0, 1, 1, &vm);
    EXPECT_EQ(px(0, 0), 0x3F800000u);
}

TEST_F(ImageTest, OffScreenAndEmptyImagesDrawNothing)
{
    draw(0, 0, 4, 4, -4, 0, 4, 4);
    draw(0, 0, 4, 4, 0, -4, 4, 4);
    draw(0, 0, 4, 4, 16, 0, 4, 4);
    draw(0, 0, 4, 4, 3, 3, 0.5f, 4);
    draw(0, 0, 4, 4, 0, 0, 1e30f, 1e30f);
    EXPECT_EQ(drawn(), 0);
}

TEST_F(ImageTest, TransformedImages)
{
    float *m = vm.t_matrix[vm.t_matrix_sp];
    vm.t_enable = 1;
    // A scale keeps the image upright: it is blitted.
    m[0] = 2;
    m[5] = 2;
    vel_vm_gfx_draw_container(tex, 0, 0, 4, 4, NO_TINT, 0, 0, 0, 4, 4, &vm);
    EXPECT_EQ(row(8, 8, 8), (V{0x00, 0x00, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03}));
    EXPECT_EQ(drawn(), 64);

    // A quarter turn draws two textured triangles over pixels 4..7 by 8..11.
    clear();
    m[0] = 0;
    m[1] = 1;
    m[4] = -1;
    m[5] = 0;
    vel_vm_gfx_draw_container(tex, 0, 0, 4, 4, NO_TINT, 0, 0, 0, 4, 4, &vm);
    int inside = 0;
    for (int y = 8; y < 12; y++)
        for (int x = 4; x < 8; x++)
            inside += px(x, y) != BG;
    EXPECT_EQ(inside, 16);
    EXPECT_EQ(drawn(), 16);
    EXPECT_EQ(px(4, 11), 0x33u);
}

// The nearest blit splits each row into clamped ends and an unclamped
// middle, and copies a row that samples the same source row as the row
// above it; over random placements, sizes, mirrors, source rectangles and
// tints it must give exactly the per-pixel rule with clamping everywhere.
TEST_F(ImageTest, SplitRowsEqualThePerPixelRule)
{
    uint32_t seed = 5;
    auto next = [&](int32_t lo, int32_t hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (int32_t)((seed >> 16) % (uint32_t)(hi - lo + 1));
    };
    for (int round = 0; round < 2000; round++) {
        const int32_t sx = next(-6, 6), sy = next(-6, 6), sw = next(-3, 9), sh = next(-3, 9);
        const int32_t x = next(-12, 20), y = next(-12, 20), w = next(-24, 24), h = next(-24, 24);
        const uint32_t tint = round % 3 ? NO_TINT : 0x00804020u + (uint32_t)next(0, 0x3F3F3F);
        clear();
        vel_vm_gfx_draw_container(tex, sx, sy, sw, sh, tint, (float)x - 8, (float)y - 8, 0,
                                  (float)w, (float)h, &vm);
        // The rule: span set-up in 16.15, then every pixel clamped.
        const int64_t left = w > 0 ? x : x + w, width = w > 0 ? w : -w;
        const int64_t top = h > 0 ? y : y + h, height = h > 0 ? h : -h;
        const int64_t u0 = (int64_t)(w > 0 ? sx : sx + sw) * 32768;
        const int64_t v0 = (int64_t)(h > 0 ? sy : sy + sh) * 32768;
        const int64_t du = width ? (int64_t)(w > 0 ? sw : -sw) * 32768 / width : 0;
        const int64_t dv = height ? (int64_t)(h > 0 ? sh : -sh) * 32768 / height : 0;
        auto clampi = [](int64_t p) { return p < 0 ? 0 : ((p >> 15) > 3 ? 3 : (p >> 15)); };
        for (int py = 0; py < 16; py++)
            for (int qx = 0; qx < 16; qx++) {
                uint32_t want = BG;
                if (qx >= left && qx < left + width && py >= top && py < top + height) {
                    const int64_t u = u0 + (qx - left) * du, v = v0 + (py - top) * dv;
                    want = (uint32_t)(0x10 * clampi(v) + clampi(u));
                    if (tint != NO_TINT) {
                        uint32_t t = 0;
                        for (int ch = 0; ch < 24; ch += 8)
                            t |= (((want >> ch) & 0xFF) * ((tint >> ch) & 0xFF) >> 8) << ch;
                        want = t;
                    }
                }
                ASSERT_EQ(px(qx, py), want) << "round " << round << " at " << qx << "," << py;
            }
    }
}

// Opaque nearest blits of a wide image onto a wider screen, where the rows
// are long enough for the copy to work in groups of pixels: every pixel of
// the screen must be what the per-pixel rule gives, over steps that stretch
// and shrink by up to six times, source offsets and rectangles past the
// image's edges, clipping on every edge, every destination alignment,
// mirroring, a key colour, transparency and an image that is the screen
// itself. Each case runs with the processor's extensions and again as if it
// had none.
constexpr uint32_t KEY = 0x00ABCDEFu;

class CopyBlitTest : public vm_test {
  protected:
    static constexpr int32_t SW = 200, SH = 80, IW = 120, IH = 50;
    int32_t screen = -1, image = -1;
    void SetUp() override
    {
        vm_test::SetUp();
        if (HasFatalFailure()) return;
        screen = make(SW, SH, VEL_INT32);
        vel_vm_set_screen(screen, &vm);
        image = make(IW, IH, VEL_INT32);
        // Texel colours differ from each other and from the background,
        // top bytes included; every seventh is the key colour.
        uint32_t *t = static_cast<uint32_t *>(vel_vm_get_container_data(image, &vm));
        for (int32_t i = 0; i < IW * IH; i++)
            t[i] = i % 7 == 3 ? KEY : (uint32_t)i * 0x9E3779B1u | 0x01000000u;
    }
    void fill_screen()
    {
        for (int32_t i = 0; i < SW * SH; i++)
            vm.screen_ptr[i] = 0x00F00000u + (uint32_t)i;
    }
};

struct copy_case {
    const char *what;
    int32_t sx, sy, sw, sh; // source rectangle
    int32_t x, y, w, h;     // screen rectangle, top-left pixel and size
    bool key;
    int32_t transp;
    bool from_screen;
};

// The per-pixel rule on a copy of the screen, pixel after pixel in the
// blit's order, reading the source as it stands at that moment.
void copy_reference(std::vector<uint32_t> &scr, const uint32_t *img, int32_t iw, int32_t ih,
                    int32_t scr_w, int32_t scr_h, const copy_case &c)
{
    struct span {
        int64_t start, len, tex, step;
    };
    auto make_span = [](int64_t a, int64_t size, int64_t src, int64_t src_size, int64_t limit) {
        span s;
        if (size > 0) {
            s = {a, size, src * 32768, src_size * 32768 / size};
        } else {
            s = {a + size, -size, (src + src_size) * 32768, 0};
            s.step = s.len ? -src_size * 32768 / s.len : 0;
        }
        if (s.start < 0) {
            s.len += s.start;
            s.tex -= s.start * s.step;
            s.start = 0;
        }
        if (s.len > limit - s.start) s.len = limit - s.start;
        return s;
    };
    const span sx = make_span(c.x, c.w, c.sx, c.sw, scr_w);
    const span sy = make_span(c.y, c.h, c.sy, c.sh, scr_h);
    auto clampi = [](int64_t p, int64_t last) {
        const int64_t i = p < 0 ? 0 : p >> 15;
        return i > last ? last : i;
    };
    for (int64_t j = 0; j < sy.len; j++)
        for (int64_t i = 0; i < sx.len; i++) {
            const int64_t col = clampi(sx.tex + i * sx.step, iw - 1);
            const int64_t row = clampi(sy.tex + j * sy.step, ih - 1);
            const uint32_t t = c.from_screen ? scr[row * iw + col] : img[row * iw + col];
            if (c.key && t == KEY) continue;
            uint32_t &p = scr[(sy.start + j) * scr_w + sx.start + i];
            p = c.transp == 255 ? t : blend(p, t, c.transp);
        }
}

TEST_F(CopyBlitTest, GroupedCopiesEqualThePerPixelRule)
{
    const copy_case cases[] = {
        {"same size", 0, 0, 120, 50, 10, 5, 120, 50, false, 255, false},
        {"stretch 1.25", 0, 0, 120, 50, 3, 1, 150, 62, false, 255, false},
        {"shrink 1.2", 0, 0, 120, 50, 11, 2, 100, 41, false, 255, false},
        {"shrink 1.71", 0, 0, 120, 50, 12, 3, 70, 29, false, 255, false},
        {"shrink 2", 0, 0, 120, 50, 13, 4, 60, 25, false, 255, false},
        {"shrink 2.5", 0, 0, 120, 50, 14, 5, 48, 20, false, 255, false},
        {"shrink 3.33", 0, 0, 120, 50, 15, 6, 36, 15, false, 255, false},
        {"shrink 4.29", 0, 0, 120, 50, 16, 7, 28, 12, false, 255, false},
        {"shrink 4.44", 0, 0, 120, 50, 17, 8, 27, 11, false, 255, false},
        {"shrink 6", 0, 0, 120, 50, 18, 9, 20, 8, false, 255, false},
        {"source offset", 7, 3, 101, 40, 21, 10, 59, 23, false, 255, false},
        {"source past the right and bottom", 30, 20, 130, 45, 5, 5, 80, 30, false, 255, false},
        {"source before the left and top", -9, -4, 70, 30, 5, 5, 40, 17, false, 255, false},
        {"clipped left", 0, 0, 120, 50, -37, 5, 70, 29, false, 255, false},
        {"clipped right", 0, 0, 120, 50, 171, 5, 70, 29, false, 255, false},
        {"clipped top", 0, 0, 120, 50, 20, -13, 70, 29, false, 255, false},
        {"clipped bottom", 0, 0, 120, 50, 20, 66, 70, 29, false, 255, false},
        {"clipped on every edge", 0, 0, 120, 50, -50, -30, 300, 140, false, 255, false},
        {"clipped shrink on every edge", 0, 0, 120, 50, -3, -2, 206, 85, false, 255, false},
        {"mirrored", 0, 0, 120, 50, 100, 5, -70, 29, false, 255, false},
        {"mirrored rows", 0, 0, 120, 50, 10, 40, 70, -29, false, 255, false},
        {"key colour", 0, 0, 120, 50, 12, 3, 70, 29, true, 255, false},
        {"key colour stretched", 0, 0, 120, 50, 3, 1, 150, 62, true, 255, false},
        {"key colour shrunk 3.33", 0, 0, 120, 50, 15, 6, 36, 15, true, 255, false},
        {"key colour shrunk 4.29", 0, 0, 120, 50, 16, 7, 28, 12, true, 255, false},
        {"key colour clipped", 0, 0, 120, 50, -3, -2, 206, 85, true, 255, false},
        {"transparency", 0, 0, 120, 50, 12, 3, 70, 29, false, 100, false},
        {"image is the screen, shrunk to the right", 0, 0, 200, 80, 40, 0, 117, 80, false, 255,
         true},
        {"image is the screen, shrunk to the left", 30, 0, 170, 80, 0, 0, 100, 80, false, 255,
         true},
    };
    uint32_t *img = static_cast<uint32_t *>(vel_vm_get_container_data(image, &vm));
    const uint32_t features = g_cpu_features.load();
    for (const copy_case &c : cases)
        for (int32_t dx = 0; dx < 8; dx++)
            for (bool plain_cpu : {false, true}) {
                // A non-zero value without feature bits reads as a processor
                // that has none of them.
                g_cpu_features.store(plain_cpu ? 1u << 31 : features);
                copy_case k = c;
                k.x += dx;
                if (k.key)
                    vel_vm_set_container_key_color(image, KEY, &vm);
                else
                    vel_vm_remove_container_key_color(image, &vm);
                vm.transp = (uint8_t)k.transp;
                fill_screen();
                std::vector<uint32_t> want(vm.screen_ptr, vm.screen_ptr + SW * SH);
                copy_reference(want, img, k.from_screen ? SW : IW, k.from_screen ? SH : IH, SW,
                               SH, k);
                vel_vm_gfx_draw_container(k.from_screen ? screen : image, k.sx, k.sy, k.sw, k.sh,
                                          0x00FFFFFFu, (float)(k.x - SW / 2),
                                          (float)(k.y - SH / 2), 0, (float)k.w, (float)k.h, &vm);
                g_cpu_features.store(features);
                for (int32_t i = 0; i < SW * SH; i++)
                    ASSERT_EQ(vm.screen_ptr[i], want[i])
                        << c.what << ", moved right by " << dx
                        << (plain_cpu ? ", without extensions" : "") << ", at " << i % SW << ","
                        << i / SW;
            }
}

} // namespace
