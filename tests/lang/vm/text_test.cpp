// Text: decoding, measuring, line breaking, alignment and glyph placement
// with an 8 x 8 font whose every glyph is filled with its own code.
#include "lang/vm/vm_text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/test_support.h"
#include "tests/support/vm_fixture.h"

namespace {

constexpr uint32_t BG = 0x00102030u;

class TextTest : public vm_test {
  protected:
    void SetUp() override
    {
        vm_test::SetUp();
        if (HasFatalFailure()) return;
        const int32_t screen = vel_vm_new_container(-1, 32, 32, VEL_INT32, nullptr, &vm);
        vel_vm_set_screen(screen, &vm);
        for (int i = 0; i < 32 * 32; i++)
            vm.screen_ptr[i] = BG;
        // Codes 32..127 in a 16 x 6 grid of 8 x 8 cells, as the built-in font.
        const int32_t font = vel_vm_new_container(-1, 128, 48, VEL_INT32, nullptr, &vm);
        uint32_t *f = static_cast<uint32_t *>(vel_vm_get_container_data(font, &vm));
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 128; x++)
                f[y * 128 + x] = 32 + (y / 8) * 16 + x / 8;
        for (vel_vm_font &s : vm.fonts)
            s = {-1, 0, 0, 0, 0};
        vm.fonts[0] = {font, 16, 6, 32, 127};
    }
    void measure(const std::string &text, int32_t max_width, int32_t *w, int32_t *h)
    {
        vel_vm_gfx_draw_text(reinterpret_cast<const uint8_t *>(text.data()), (int64_t)text.size(),
                             0, 1, max_width, w, 0, 0, 0, h, 1, &vm);
    }
    void print(const std::string &text, int32_t flags, float x, float y, int32_t max_width = 0)
    {
        vel_vm_gfx_draw_text(reinterpret_cast<const uint8_t *>(text.data()), (int64_t)text.size(),
                             flags, 0x00FFFFFF, max_width, nullptr, x, y, 0, nullptr, 0, &vm);
    }
    uint32_t px(int x, int y) const { return vm.screen_ptr[y * 32 + x]; }
    // The code drawn in the 8 x 8 cell with top-left pixel (x, y), checked
    // at both of its corners; 0 for an untouched or mixed cell.
    uint32_t cell(int x, int y) const
    {
        const uint32_t a = px(x, y), b = px(x + 7, y + 7);
        return a == b && a != BG ? a : 0;
    }
};

struct measure_case {
    const char *what;
    std::string text;
    int32_t max_width;
    int32_t w, h;
};

TEST_F(TextTest, MeasuresLinesAndBreaks)
{
    const measure_case cases[] = {
        {"empty", std::string("\0AB", 3), 0, 0, 8},
        {"two lines", "XY\nZ", 0, 16, 16},
        {"no font for any character", "\x01\x02\x03", 0, 0, 8},
        {"trailing line feed", "AB\n", 0, 16, 16},
        // The line breaks at the space; the space itself is not counted.
        {"break at a space", "AB CD", 24, 16, 16},
        // '[' breaks the line before itself.
        {"break before", "ABC[", 24, 24, 16},
        // Without a candidate, a letter overflows its line.
        {"no candidate", "ABCD", 24, 32, 8},
        // A glyph wider than the limit by itself takes no width.
        {"wider than the limit", "AB", 4, 0, 8},
        {"several breaks", "A B C D", 16, 8, 32},
        // Two-byte characters without a font take no space.
        {"utf-8",
         "A\xC3\xA9"
         "B",
         0, 16, 8},
    };
    for (const measure_case &c : cases) {
        int32_t w = -1, h = -1;
        measure(c.text, c.max_width, &w, &h);
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

TEST_F(TextTest, DecodingStopsAtTheByteCount)
{
    int32_t w = -1, h = -1;
    // A sequence longer than the bytes left ends the text and is not kept.
    const uint8_t cut[] = {'A', 'B', 0xE2, 0x82};
    vel_vm_gfx_draw_text(cut, 4, 0, 1, 0, &w, 0, 0, 0, &h, 1, &vm);
    EXPECT_EQ(w, 16);
    const uint8_t counted[] = {'A', 'B', 'C', 'D'};
    vel_vm_gfx_draw_text(counted, 3, 0, 1, 0, &w, 0, 0, 0, nullptr, 1, &vm);
    EXPECT_EQ(w, 24);
}

TEST_F(TextTest, PlacesGlyphsByAlignment)
{
    // Top-left at the screen centre: Z sits on the second line.
    print("XY\nZ", VEL_TEXT_LEFT | VEL_TEXT_TOP, 0, 0);
    EXPECT_EQ(cell(16, 16), (uint32_t)'X');
    EXPECT_EQ(cell(24, 16), (uint32_t)'Y');
    EXPECT_EQ(cell(16, 24), (uint32_t)'Z');
    EXPECT_EQ(px(24, 24), BG);
    EXPECT_EQ(px(15, 16), BG);

    // Centred both ways: the block of 16 x 16 around the centre, each line
    // centred on its own.
    for (int i = 0; i < 32 * 32; i++)
        vm.screen_ptr[i] = BG;
    print("XY\nZ", 0, 0, 0);
    EXPECT_EQ(cell(8, 8), (uint32_t)'X');
    EXPECT_EQ(cell(16, 8), (uint32_t)'Y');
    EXPECT_EQ(cell(12, 16), (uint32_t)'Z');

    // Right and bottom edges on the point.
    for (int i = 0; i < 32 * 32; i++)
        vm.screen_ptr[i] = BG;
    print("AB", VEL_TEXT_RIGHT | VEL_TEXT_BOTTOM, 0, 0);
    EXPECT_EQ(cell(0, 8), (uint32_t)'A');
    EXPECT_EQ(cell(8, 8), (uint32_t)'B');

    // A broken line starts its second line with the word after the space.
    for (int i = 0; i < 32 * 32; i++)
        vm.screen_ptr[i] = BG;
    print("AB CD", VEL_TEXT_LEFT | VEL_TEXT_TOP, -16, -16, 24);
    EXPECT_EQ(cell(0, 0), (uint32_t)'A');
    EXPECT_EQ(cell(8, 0), (uint32_t)'B');
    EXPECT_EQ(cell(0, 8), (uint32_t)'C');
    EXPECT_EQ(cell(8, 8), (uint32_t)'D');
}

TEST_F(TextTest, TransparencyZeroStillMeasures)
{
    vm.transp = 0;
    int32_t w = -1, h = -1;
    measure("ABC", 0, &w, &h);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 8);
    print("ABC", VEL_TEXT_LEFT | VEL_TEXT_TOP, 0, 0);
    EXPECT_EQ(px(16, 16), BG);
}

// Two threads of one VM measuring different texts at once: each sees its
// own layout, never the other's decoded characters or lines.
TEST_F(TextTest, ThreadsPrintingAtOnceKeepTheirOwnText)
{
    auto worker = [this](const std::string &text, int32_t w_expected, int32_t h_expected,
                         int *bad) {
        for (int i = 0; i < 3000; i++) {
            int32_t w = 0, h = 0;
            measure(text, 0, &w, &h);
            if (w != w_expected || h != h_expected) (*bad)++;
        }
    };
    int bad_a = 0, bad_b = 0;
    std::string wide(200, 'A');
    std::string tall;
    for (int i = 0; i < 40; i++)
        tall += "B\n";
    std::thread a(worker, wide, 1600, 8, &bad_a);
    std::thread b(worker, tall, 8, 41 * 8, &bad_b);
    a.join();
    b.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

} // namespace
