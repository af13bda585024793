// The bitmap fonts and text on the recording devices: the code mapping, the
// measures with text zoom and font scale, the font tables and images, and
// the textured quads that text drawing sends, clipped to the region.
#include "tests/engine/wm/draw_fixture.h"

#include "engine/base/font8x8_glyphs.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_image.h"

#include <cmath>

namespace {

// The expected glyphs pin the edges of each mapped range. Codes 0 to 15 have no glyph and give -1,
// 16 to 127 map to themselves, and 0x410 to 0x44F map to 192 plus the distance from 0x410, so
// 0x42F is 192 + 31 = 223. The other codes in the table fall back to the star.
TEST(font_glyph, maps_code_points_to_glyphs)
{
    const struct {
        uint32_t code;
        int32_t glyph;
    } cases[] = {
        {0, -1},      {15, -1},     {16, 16},     {17, 17},      {'A', 65},      {127, 127},
        {128, '*'},   {0xE9, '*'},  {0x40F, '*'}, {0x410, 192},  {0x42F, 223},   {0x430, 224},
        {0x44F, 255}, {0x450, '*'}, {0x451, '*'}, {0x20AC, '*'}, {0x1F600, '*'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(font_glyph(c.code), c.glyph) << std::hex << c.code;
}

TEST(font_tables, glyph_pixels_stay_within_the_widths_and_font0_shares_the_8x8_glyphs)
{
    // A font table holds the glyph height in byte 0, the 256 widths in bytes 1 to 256 and the rows
    // from byte 257, one byte per row.
    for (int g = 0; g < 256; g++) {
        const int w = wm_font_data[1][1 + g];
        // Bit 7 is the leftmost pixel, so the mask covers the bits right of the width: width 5
        // gives 0x07. A width of 8 or more leaves no bits to check.
        const uint8_t beyond = (uint8_t)(w >= 8 ? 0 : 0xFFu >> w);
        for (int r = 0; r < 12; r++)
            EXPECT_EQ(wm_font_data[1][257 + g * 12 + r] & beyond, 0)
                << "glyph " << g << " row " << r;
    }
    // The letter A of font 0 is the shared glyph.
    for (int r = 0; r < 8; r++) {
        uint8_t bits = 0;
        // Column 0 of the text picture becomes 0x80 and column 7 becomes 0x01, the same bit order
        // as the table rows.
        for (int x = 0; x < 8; x++)
            if (font8x8_glyphs['A' - FONT8X8_FIRST_CHAR][r][x] == '#') bits |= (uint8_t)(0x80 >> x);
        EXPECT_EQ(wm_font_data[0][257 + 'A' * 8 + r], bits);
    }
    // Both fonts have the triangles and font 1 the Cyrillic letters.
    for (int font = 0; font < 2; font++) {
        const int h = wm_font_data[font][0];
        for (int g = 17; g <= 20; g++) {
            // This counts rows with a set pixel, not pixels, so a triangle needs at least two such
            // rows.
            int ink = 0;
            for (int r = 0; r < h; r++)
                ink += wm_font_data[font][257 + g * h + r] != 0;
            EXPECT_GT(ink, 1) << "font " << font << " glyph " << g;
        }
    }
    for (int g = 192; g < 256; g++) {
        int ink = 0;
        for (int r = 0; r < 12; r++)
            ink += wm_font_data[1][257 + g * 12 + r] != 0;
        EXPECT_GT(ink, 4) << "glyph " << g;
    }
}

class font_test : public draw_test {
  protected:
    void SetUp() override
    {
        // The base must run first because win is used right after it. Font 0 makes 8 units per
        // character the default here; tests of font 1 select it themselves.
        draw_test::SetUp();
        win->font = 0;
    }
};

TEST_F(font_test, measures_without_a_window)
{
    ASSERT_EQ(wm.text_zoom, 1);
    // In font 1 the B is 8 wide and the other five letters add 35, which gives 43. Font 0 takes 8
    // for each of the six, which gives 48.
    EXPECT_EQ(font_string_x_size("Button", 1), 43);
    EXPECT_EQ(font_string_x_size("Button", 0), 48);
    EXPECT_EQ(font_string_x_size("", 1), 0);
    // The limit counts bytes of the string: two bytes are B and u, 8 + 7 = 15. A limit past the
    // end stops at the terminator.
    EXPECT_EQ(font_string_x_size_limited("Button", 2, 1), 15);
    EXPECT_EQ(font_string_x_size_limited("Button", 0, 1), 0);
    EXPECT_EQ(font_string_x_size_limited("Button", 99, 1), 43);
    EXPECT_EQ(font_char_y_size(0), 8);
    // A font number other than 0 and 1 is accepted too: 7 measures like font 1.
    EXPECT_EQ(font_char_y_size(7), 12);
    // Code 5 has no glyph, so it takes no width, unlike the unmapped codes that measure as a star.
    EXPECT_EQ(font_char_x_size(5, 1), 0);
    // "Я" (two bytes) is glyph 223, 8 wide; "ё" is "*", 4 wide.
    EXPECT_EQ(font_string_x_size("\xD0\xAF\xD1\x91", 1), 12);
    wm.text_zoom = 2;
    EXPECT_EQ(font_string_x_size("Button", 1), 86);
    EXPECT_EQ(font_char_y_size(1), 24);
}

TEST_F(font_test, measures_in_the_window_apply_the_font_scale_to_the_sum)
{
    EXPECT_EQ(string_x_size("Button"), 0) << "no drawing window";
    win->font = 1;
    win_draw_begin(win);
    EXPECT_EQ(string_x_size("Button"), 43);
    EXPECT_EQ(string_x_size_limited("Button", 3), 22);
    // A scale of 256 stands for 1.0, so 384 is 1.5.
    wm.draw_font_scale = 384;
    // 43 * 1.5 = 64.5 for the sum, 8 * 1.5 + 5 * (7 * 1.5 = 10.5 -> 10) per
    // character.
    EXPECT_EQ(string_x_size("Button"), 64);
    // Each character is rounded down by itself: 12 + 5 * 10 = 62, two less than the scaled sum
    // above. Adding up character widths therefore does not replace measuring the string.
    EXPECT_EQ(char_x_size('B') + 5 * char_x_size('u'), 62);
    EXPECT_EQ(char_y_size(), 18);
    win_draw_end();
    // The window measures work between win_draw_begin and win_draw_end; outside that pair they
    // return 0.
    EXPECT_EQ(char_y_size(), 0);
}

TEST_F(font_test, font_images_hold_each_glyph_in_its_cell)
{
    for (int font = 0; font < 2; font++) {
        image *img = font_image(font);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->flags & IMAGE_ALPHA, IMAGE_ALPHA);
        EXPECT_EQ(img->xsize, 128);
        // The image is a grid of 16 by 16 cells. Font 1 has 12 rows per glyph but a cell of 16, so
        // the last four rows of its cells must stay blank.
        const int ch = font_cell_ysize(font);
        EXPECT_EQ(ch, font ? 16 : 8);
        EXPECT_EQ(img->ysize, ch * 16);
        const int h = wm_font_data[font][0];
        const uint8_t *pix = static_cast<const uint8_t *>(img->pixels);
        for (int g : {17, (int)'A', (int)'g', 223}) {
            for (int r = 0; r < ch; r++)
                for (int x = 0; x < 8; x++) {
                    const int bit =
                        r < h ? (wm_font_data[font][257 + g * h + r] >> (7 - x)) & 1 : 0;
                    // The low four bits of the glyph pick the column and the rest the row: glyph
                    // 223 of font 1 is in column 15 and row 13, so its cell starts at pixel (120,
                    // 208). Rows are texture_xsize bytes apart.
                    const uint8_t p =
                        pix[((g / 16) * ch + r) * img->texture_xsize + (g % 16) * 8 + x];
                    ASSERT_EQ(p, bit ? 255 : 0) << "font " << font << " glyph " << g;
                }
        }
    }
}

TEST_F(font_test, a_glyph_is_one_tinted_quad_from_its_cell)
{
    win->font = 1;
    win_draw_begin(win);
    wm.draw_color = 0x3366CC;
    wm.draw_transparency = 300;
    EXPECT_EQ(win_draw_char(0x42F, 4, 6), 8); // Я
    win_draw_end();
    ASSERT_EQ(rec.image_count, 1);
    const wm_record_image &q = rec.images[0];
    EXPECT_EQ(q.img, font_image(1));
    // The window's origin is (10, 20) on the screen, so the pen at (4, 6) lands on (14, 26). The
    // height is the 12 glyph rows, not the 16 of the cell.
    EXPECT_EQ(std::make_tuple(q.x, q.y, q.width, q.height), std::make_tuple(14, 26, 8, 12));
    EXPECT_FLOAT_EQ(q.source_x, 8.0f * (223 % 16));
    EXPECT_FLOAT_EQ(q.source_y, 16.0f * (223 / 16));
    EXPECT_FLOAT_EQ(q.source_width, 8.0f);
    EXPECT_FLOAT_EQ(q.source_height, 12.0f);
    EXPECT_EQ(q.color, 0x3366CCu);
    // The 300 set above is limited to 255, the opaque end of the range.
    EXPECT_EQ(q.transparency, 255);
    EXPECT_EQ(wm.change_counter, 1);
}

TEST_F(font_test, unmapped_characters_draw_the_star_and_spaces_and_controls_draw_nothing)
{
    win_draw_begin(win);
    EXPECT_EQ(win_draw_char(0x451, 0, 0), 8);  // ё in font 0: "*"
    EXPECT_EQ(win_draw_char(0x20AC, 8, 0), 8); // €
    // A space moves the pen by its width but sends no quad, while the control code after it
    // returns 0. That leaves two quads for four calls.
    EXPECT_EQ(win_draw_char(' ', 16, 0), 8);
    EXPECT_EQ(win_draw_char(9, 24, 0), 0);
    win_draw_end();
    ASSERT_EQ(rec.image_count, 2);
    for (int i = 0; i < 2; i++) {
        // The star is code 42, so its cell is column 10 and row 2, at source (80, 16).
        EXPECT_FLOAT_EQ(rec.images[i].source_x, 8.0f * ('*' % 16));
        EXPECT_FLOAT_EQ(rec.images[i].source_y, 8.0f * ('*' / 16));
    }
}

TEST_F(font_test, font_scale_512_doubles_a_font1_glyph)
{
    win->font = 1;
    win_draw_begin(win);
    wm.draw_font_scale = 512;
    EXPECT_EQ(win_draw_char('A', 0, 0), 16);
    win_draw_end();
    ASSERT_EQ(rec.image_count, 1);
    // The scale enlarges the destination from 8 x 12 to 16 x 24; the source stays at the 8 glyph
    // pixels.
    EXPECT_EQ(rec.images[0].width, 16);
    EXPECT_EQ(rec.images[0].height, 24);
    EXPECT_FLOAT_EQ(rec.images[0].source_width, 8.0f);
}

// A glyph cut by the region loses source pixels in proportion: with the
// scale 2 a cut of 6 units on the left removes 3 glyph pixels.
TEST_F(font_test, a_clipped_glyph_cuts_its_source_in_proportion)
{
    // The region is given as left, top, right and bottom in screen coordinates, with the right and
    // bottom edges outside it.
    set_region(win, {{16, 20, 110, 70}});
    win_draw_begin(win);
    wm.draw_font_scale = 512;
    win_draw_char('A', 0, 0); // screen (10, 20), 16 x 16
    win_draw_end();
    ASSERT_EQ(rec.image_count, 1);
    const wm_record_image &q = rec.images[0];
    EXPECT_EQ(q.x, 16);
    // The glyph spans 10 to 26 and is cut at 16, which leaves 10 units. At scale 2 these show 5
    // source pixels, starting 3 pixels into the cell.
    EXPECT_EQ(q.width, 10);
    EXPECT_FLOAT_EQ(q.source_x, 8.0f * ('A' % 16) + 3.0f);
    EXPECT_FLOAT_EQ(q.source_width, 5.0f);
    EXPECT_FLOAT_EQ(q.source_height, 8.0f);
}

TEST_F(font_test, strings_move_the_pen_and_start_new_lines_at_x)
{
    win->font = 1;
    win_draw_begin(win);
    win_draw_string("Bu\nt", 5, 2);
    win_draw_end();
    // The line feed sends no quad. It returns the pen to x = 5 and moves it down one line of 12,
    // from 22 to 34.
    ASSERT_EQ(rec.image_count, 3);
    EXPECT_EQ(std::make_tuple(rec.images[0].x, rec.images[0].y), std::make_tuple(15, 22));
    EXPECT_EQ(std::make_tuple(rec.images[1].x, rec.images[1].y), std::make_tuple(23, 22));
    EXPECT_EQ(std::make_tuple(rec.images[2].x, rec.images[2].y), std::make_tuple(15, 34));
}

TEST_F(font_test, limited_strings_stop_at_the_width_or_the_byte_count)
{
    // A negative limit is a width in units, and a positive one is a number of bytes. The width is
    // inclusive: three glyphs of 8 fill 24 exactly and are all drawn.
    const struct {
        const char *text;
        int32_t limit;
        int drawn;
    } cases[] = {
        {"ABCD", -20, 2}, // 16 <= 20, the third would end at 24
        {"ABCD", -24, 3},
        {"ABCD", 3, 3},             // three bytes
        {"\xD0\xAF\xD0\xAF", 3, 2}, // a character begun before the limit is drawn whole
        {"A\nB", 2, 1},             // the line feed counts one byte
        {"ABCD", 0, 0},
    };
    for (const auto &c : cases) {
        // The record must be emptied for each case, or the quads of earlier cases would be added
        // to the count.
        forget();
        win_draw_begin(win);
        win_draw_string_limited(c.text, 0, 0, c.limit);
        win_draw_end();
        EXPECT_EQ(rec.image_count, c.drawn) << c.text << " " << c.limit;
    }
}

TEST_F(font_test, strings_start_only_inside_the_window)
{
    win_draw_begin(win);
    win_draw_string("A", 100, 0); // x at the window's width
    win_draw_string("A", 0, -9);  // more than a line above
    wm.draw_transparency = 0;
    win_draw_string("A", 0, 0);
    win_draw_end();
    EXPECT_EQ(rec.image_count, 0);
    win_draw_begin(win);
    // At -8 the glyph of font 0 covers screen rows 12 to 19, which end just above the window's top
    // at 20.
    win_draw_string("A", 0, -8);
    win_draw_end();
    EXPECT_EQ(rec.image_count, 0) << "a glyph wholly above the window is clipped away";
    // Text that sends no quad must leave the change counter alone as well.
    EXPECT_EQ(wm.change_counter, 0);
}

TEST_F(font_test, the_ui_metrics_use_the_font_measures)
{
    // The smallest button fits "Button" in font 1.
    EXPECT_GE(wm.button_xsize, font_string_x_size("Button", 1));
}

} // namespace
