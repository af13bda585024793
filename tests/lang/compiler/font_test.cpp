// Tests of the built-in 8 x 8 font: its layout, its image and its glyphs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lang/compiler/font8x8.h"

namespace {

// The glyph of code 32 + g read back from the image, as 8 rows of text.
std::string glyph_from_image(int g)
{
    std::string out;
    const int cx = g % VEL_FONT8X8_COLUMNS;
    const int cy = g / VEL_FONT8X8_COLUMNS;
    for (int r = 0; r < 8; r++) {
        const uint8_t b = vel_font8x8_image.bytes[(cy * 8 + r) * (VEL_FONT8X8_WIDTH / 8) + cx];
        for (int x = 0; x < 8; x++)
            out += (b & (0x80 >> x)) ? '#' : '.';
    }
    return out;
}

std::string glyph_from_source(int g)
{
    std::string out;
    for (int r = 0; r < 8; r++)
        out += vel_font8x8_glyphs[g][r];
    return out;
}

}  // namespace

TEST(font8x8, image_is_768_bytes_of_16_by_6_cells)
{
    EXPECT_EQ(sizeof(vel_font8x8_image.bytes), 768u);
    EXPECT_EQ(vel_font8x8_info[0], 128);
    EXPECT_EQ(vel_font8x8_info[1], 48);
    EXPECT_EQ(vel_font8x8_info[2], 16);
    EXPECT_EQ(vel_font8x8_info[3], 6);
    EXPECT_EQ(VEL_FONT8X8_FIRST_CHAR + VEL_FONT8X8_GLYPHS - 1, 127);
}

TEST(font8x8, every_glyph_is_eight_rows_of_eight_pixels)
{
    for (int g = 0; g < VEL_FONT8X8_GLYPHS; g++) {
        for (int r = 0; r < 8; r++) {
            const char *row = vel_font8x8_glyphs[g][r];
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(std::strlen(row), 8u) << "code " << g + 32 << " row " << r;
            EXPECT_EQ(std::strspn(row, "#."), std::strlen(row)) << "code " << g + 32;
        }
    }
}

// The image is the source drawn into the cells: cell (g % 16, g / 16), MSB
// leftmost, rows from the top. A glyph that leaked into its neighbour would
// make the cell read back differently from its source.
TEST(font8x8, image_holds_each_glyph_in_its_own_cell)
{
    for (int g = 0; g < VEL_FONT8X8_GLYPHS; g++)
        EXPECT_EQ(glyph_from_image(g), glyph_from_source(g)) << "code " << g + 32;
    // Spot checks of the layout itself: 'A' (code 65) is cell 33, column 1 of
    // cell row 2, and its top row is "..###...".
    EXPECT_EQ(vel_font8x8_image.bytes[(2 * 8 + 0) * 16 + 1], 0x38);
    // The last row of the image is row 7 of codes 112..127; code 127 fills
    // its bottom row with .#.#.#.#.
    EXPECT_EQ(vel_font8x8_image.bytes[47 * 16 + 15], 0x55);
}

TEST(font8x8, only_space_is_empty)
{
    for (int g = 0; g < VEL_FONT8X8_GLYPHS; g++) {
        const bool empty = glyph_from_image(g).find('#') == std::string::npos;
        EXPECT_EQ(empty, g == 0) << "code " << g + 32;
    }
}

TEST(font8x8, glyphs_differ_pairwise)
{
    for (int a = 0; a < VEL_FONT8X8_GLYPHS; a++)
        for (int b = a + 1; b < VEL_FONT8X8_GLYPHS; b++)
            EXPECT_NE(glyph_from_image(a), glyph_from_image(b)) << a + 32 << " and " << b + 32;
}
