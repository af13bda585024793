// The image, text and font built-ins on a small screen: placement and
// scaling of velm, the key-colour and alpha attributes, text measuring and
// layout, and the font slots.
#include "lang/builtins/fn_image.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lang/builtins/builtins.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/builtin_args.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t {
    VELM = 89,
    SET_KEY_COLOR = 92,
    GET_KEY_COLOR = 93,
    SET_ALPHA = 94,
    GET_ALPHA = 95,
    PRINT = 96,
    GET_TEXT_XSIZE = 97,
    GET_TEXT_YSIZE = 98,
    SET_FONT = 99,
    GET_FONT = 100,
    CREATE_ANIM = 112,
    CLONE_FRAME = 114,
    PACK_FRAME = 111,
    PLAY = 116,
};

constexpr int32_t S = 16; // the screen is S x S
constexpr uint32_t BACK = 0x00010203u;

uint32_t g_now = 0;
uint32_t test_clock()
{
    return g_now;
}

class ImageTextTest : public builtin_call_test {
  protected:
    int32_t screen = -1;

    // A FLOAT sentinel below the parameters shows an INT result left
    // unwritten by a call without parameters.
    ImageTextTest() { config.checks.below_type = VEL_TYPE_FLOAT; }

    void SetUp() override
    {
        builtin_call_test::SetUp();
        if (HasFatalFailure()) return;
        screen = vel_vm_new_container(-1, S, S, VEL_INT32, nullptr, vm);
        ASSERT_GE(screen, 0);
        vel_vm_set_screen(screen, vm);
        for (int k = 0; k < VEL_FONT_SLOTS; k++)
            vm->fonts[k].font = -1;
        clear();
        g_now = 0;
        vel_vm_anim_set_clock(test_clock);
    }
    void TearDown() override
    {
        vel_vm_anim_set_clock(nullptr);
        builtin_call_test::TearDown();
    }

    bool call(uint32_t number, const std::vector<arg> &params, int32_t *out = nullptr)
    {
        return wrote_int(number, params, out);
    }
    int32_t result(uint32_t number, const std::vector<arg> &params)
    {
        return written_int(number, params);
    }

    void clear()
    {
        for (int k = 0; k < S * S; k++)
            vm->screen_ptr[k] = BACK;
    }
    uint32_t px(int x, int y) { return vm->screen_ptr[y * S + x]; }

    // A PIXEL image whose texel (x, y) is 0x00YYXX + 0x100000.
    int32_t image(int32_t xsize, int32_t ysize)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, VEL_INT32, nullptr, vm);
        EXPECT_GE(n, 0);
        uint32_t *d = static_cast<uint32_t *>(vel_vm_get_container(n, vm)->data);
        for (int y = 0; y < ysize; y++)
            for (int x = 0; x < xsize; x++)
                d[y * xsize + x] = texel(x, y);
        return n;
    }
    static uint32_t texel(int x, int y) { return 0x100000u | (uint32_t)y << 8 | (uint32_t)x; }

    // Expects exactly the pixels of the rectangle (x0, y0, w, h) to differ
    // from the background, pixel (x, y) showing at(x - x0, y - y0).
    template <typename AT> void expect_rect(int x0, int y0, int w, int h, AT at)
    {
        for (int y = 0; y < S; y++) {
            for (int x = 0; x < S; x++) {
                const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                const uint32_t want = inside ? at(x - x0, y - y0) : BACK;
                ASSERT_EQ(px(x, y), want) << "pixel " << x << ", " << y;
            }
        }
    }

    // A font of 8 x 8 glyphs in a 16 x 6 grid for codes 32..127: every
    // glyph cell is filled with its code, so each drawn glyph shows which
    // character it is.
    int32_t font()
    {
        const int32_t n = vel_vm_new_container(-1, 128, 48, VEL_INT32, nullptr, vm);
        EXPECT_GE(n, 0);
        uint32_t *d = static_cast<uint32_t *>(vel_vm_get_container(n, vm)->data);
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 128; x++)
                d[y * 128 + x] = 32u + (uint32_t)(y / 8 * 16 + x / 8);
        EXPECT_EQ(vel_vm_set_font(32, n, 16, 6, vm), 0);
        return n;
    }
    int32_t text(const char *s)
    {
        const int32_t len = (int32_t)std::strlen(s);
        const int32_t n = vel_vm_new_container(-1, len, 1, VEL_INT8, nullptr, vm);
        EXPECT_GE(n, 0);
        std::memcpy(vel_vm_get_container(n, vm)->data, s, (size_t)len);
        return n;
    }
};

TEST_F(ImageTextTest, VelmCentresTheImageOnItsPoint)
{
    const int32_t img = image(4, 2);
    call(VELM, {I(img)});
    expect_rect(6, 7, 4, 2, texel);
    clear();
    call(VELM, {I(img), I(3), F(0.0f)});
    expect_rect(9, 7, 4, 2, texel);
    clear();
    // Twice as large, still centred on (0, 0).
    call(VELM, {I(img), I(0), I(0), I(0xFFFFFF), I(2), I(2)});
    expect_rect(4, 6, 8, 4, [](int x, int y) { return texel(x / 2, y / 2); });
}

TEST_F(ImageTextTest, VelmWithAZeroOrNanScaleDrawsNothing)
{
    const int32_t img = image(4, 2);
    for (float bad : {0.0f, std::nanf("")}) {
        call(VELM, {I(img), I(0), I(0), I(0xFFFFFF), F(bad), I(1)});
        call(VELM, {I(img), I(0), I(0), I(0xFFFFFF), I(1), F(bad)});
    }
    // Nothing without a container or a screen either.
    call(VELM, {I(9999)});
    call(VELM, {});
    vel_vm_set_screen(-1, vm);
    call(VELM, {I(img)});
    vel_vm_set_screen(screen, vm);
    expect_rect(0, 0, 0, 0, texel);
}

TEST_F(ImageTextTest, VelmDrawsASourceRectangle)
{
    // The 16 x 16 texels from (8, 8) of a 32 x 32 image cover the screen.
    const int32_t img = image(32, 32);
    call(VELM, {I(img), I(0), I(0), I(0xFFFFFF), I(1), I(1), I(8), I(8), I(16), I(16)});
    expect_rect(0, 0, S, S, [](int x, int y) { return texel(x + 8, y + 8); });
}

TEST_F(ImageTextTest, VelmShowsTheFrameOfThePlayingAnimation)
{
    const int32_t img = image(2, 1);
    ASSERT_EQ(result(CREATE_ANIM, {I(img)}), 0);
    ASSERT_EQ(result(CLONE_FRAME, {I(img)}), 0);
    vel_vm_value v;
    v.raw = 0;
    v.i = 1;
    vel_vm_set_container_property(img, "frame", -1, VEL_TYPE_INT, v, vm);
    uint32_t *d = static_cast<uint32_t *>(vel_vm_get_container(img, vm)->data);
    d[0] = d[1] = 0x00ABCDEFu;
    ASSERT_EQ(result(PACK_FRAME, {I(img)}), 0);
    v.i = 0;
    vel_vm_set_container_property(img, "frame", -1, VEL_TYPE_INT, v, vm);
    g_now = 1000;
    call(PLAY, {I(img)});
    // At 10 frames a second, a tenth of a second later frame 1 is due.
    g_now += VEL_ANIM_TICKS_PER_SECOND / 10;
    call(VELM, {I(img)});
    expect_rect(7, 7, 2, 1, [](int, int) { return 0x00ABCDEFu; });
    d = static_cast<uint32_t *>(vel_vm_get_container(img, vm)->data);
    EXPECT_EQ(d[0], 0x00ABCDEFu) << "the container holds the frame afterwards";
}

TEST_F(ImageTextTest, KeyColourAndAlphaAttributes)
{
    const int32_t img = image(2, 2);
    call(SET_KEY_COLOR, {I(img), I(0)});
    EXPECT_NE(vel_vm_get_container(img, vm)->flags & CFLAG_KEY, 0);
    call(SET_KEY_COLOR, {I(img), I(0x123456)});
    call(SET_KEY_COLOR, {I(img)});
    EXPECT_EQ(vel_vm_get_container(img, vm)->flags & CFLAG_KEY, 0);
    EXPECT_EQ(result(GET_KEY_COLOR, {I(img)}), 0x123456);
    EXPECT_EQ(result(GET_KEY_COLOR, {I(9999)}), 0);

    // A keyed texel is not drawn.
    call(SET_KEY_COLOR, {I(img), I((int32_t)texel(1, 0))});
    call(VELM, {I(img)});
    EXPECT_EQ(px(7, 7), texel(0, 0));
    EXPECT_EQ(px(8, 7), BACK);

    const int32_t a = vel_vm_new_container(-1, 2, 2, VEL_INT8, nullptr, vm);
    call(SET_ALPHA, {I(img), I(a)});
    EXPECT_EQ(result(GET_ALPHA, {I(img)}), a);
    call(SET_ALPHA, {I(img)});
    EXPECT_EQ(result(GET_ALPHA, {I(img)}), -1);
    EXPECT_EQ(result(GET_ALPHA, {I(9999)}), 0);
    EXPECT_FALSE(call(GET_ALPHA, {}));
    EXPECT_FALSE(call(GET_KEY_COLOR, {}));
}

TEST_F(ImageTextTest, TextIsMeasuredAndLaidOutLineByLine)
{
    font();
    const int32_t t = text("XY\nZ");
    EXPECT_EQ(result(GET_TEXT_XSIZE, {I(t)}), 16);
    EXPECT_EQ(result(GET_TEXT_YSIZE, {I(t)}), 16);
    // With LEFT and TOP at (-8, -8), the top-left pixel: X and Y on the
    // first line, Z at the start of the second.
    call(PRINT, {I(t), I(-8), I(-8), I(0xFFFFFF), I(4 | 1)});
    EXPECT_EQ(px(0, 0), (uint32_t)'X');
    EXPECT_EQ(px(15, 7), (uint32_t)'Y');
    EXPECT_EQ(px(0, 8), (uint32_t)'Z');
    EXPECT_EQ(px(7, 15), (uint32_t)'Z');
    EXPECT_EQ(px(8, 8), BACK);

    // Centred on (0, 0) by default: the second line's Z is centred too.
    clear();
    call(PRINT, {I(t)});
    EXPECT_EQ(px(0, 0), (uint32_t)'X');
    EXPECT_EQ(px(4, 8), (uint32_t)'Z');
    EXPECT_EQ(px(3, 8), BACK);
    EXPECT_EQ(px(12, 8), BACK);
}

TEST_F(ImageTextTest, MeasuringWithoutTextOrDrawing)
{
    font();
    EXPECT_EQ(result(GET_TEXT_XSIZE, {I(9999)}), 0);
    EXPECT_EQ(result(GET_TEXT_YSIZE, {I(9999)}), 0);
    // A text of only a zero byte is one empty line of the space's height.
    const int32_t zero = vel_vm_new_container(-1, 4, 1, VEL_INT8, nullptr, vm);
    std::memset(vel_vm_get_container(zero, vm)->data, 0, 4);
    EXPECT_EQ(result(GET_TEXT_XSIZE, {I(zero)}), 0);
    EXPECT_EQ(result(GET_TEXT_YSIZE, {I(zero)}), 8);
    // The whole data of a wider container is text: 4 bytes of "ABCD".
    const int32_t wide = vel_vm_new_container(-1, 1, 1, VEL_INT32, nullptr, vm);
    std::memcpy(vel_vm_get_container(wide, vm)->data, "ABCD", 4);
    EXPECT_EQ(result(GET_TEXT_XSIZE, {I(wide)}), 32);
    // A maximum width breaks lines.
    const int32_t t = text("AB CD");
    EXPECT_EQ(result(GET_TEXT_YSIZE, {I(t), I(0), I(20)}), 16);
    // Transparency 0: sizes still come back, print draws nothing.
    vm->transp = 0;
    EXPECT_EQ(result(GET_TEXT_XSIZE, {I(t)}), 40);
    call(PRINT, {I(t)});
    expect_rect(0, 0, 0, 0, texel);
}

TEST_F(ImageTextTest, FontSlots)
{
    const int32_t f1 = image(16, 16), f2 = image(16, 16);
    EXPECT_EQ(result(SET_FONT, {I(200), I(f1)}), 0);
    // A free slot gets a 16 x 16 grid: codes 200 to 455.
    EXPECT_EQ(result(GET_FONT, {I(455)}), f1);
    EXPECT_EQ(result(GET_FONT, {I(456)}), -1);
    EXPECT_EQ(result(GET_FONT, {I(199)}), -1);
    // The same first code replaces the slot's container and keeps the grid.
    EXPECT_EQ(result(SET_FONT, {I(200), I(f2)}), 0);
    EXPECT_EQ(result(GET_FONT, {I(455)}), f2);
    EXPECT_EQ(result(SET_FONT, {I(200), I(f2), I(2), I(1)}), 0);
    EXPECT_EQ(result(GET_FONT, {I(201)}), f2);
    EXPECT_EQ(result(GET_FONT, {I(202)}), -1);
    // Eight slots in all: a ninth first code is refused.
    for (int k = 1; k < VEL_FONT_SLOTS; k++)
        EXPECT_EQ(result(SET_FONT, {I(1000 * k), F((float)f1)}), 0);
    EXPECT_EQ(result(SET_FONT, {I(99999), F((float)f1)}), 1);
    EXPECT_FALSE(call(SET_FONT, {I(32)}));
    EXPECT_FALSE(call(GET_FONT, {}));
}

} // namespace
