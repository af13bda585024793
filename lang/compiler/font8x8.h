// The built-in 8 x 8 font: glyphs for the character codes 32 to 127 and the
// 1-bit image that the compiler puts into font slot 0.
//
// The image is 128 x 48 pixels, 16 x 6 cells of 8 x 8, one cell per code in
// order from 32. Rows run from the top, 16 bytes each; the most significant
// bit of a byte is its leftmost pixel and 1 is a glyph pixel. Since a cell is
// exactly one byte wide, byte c of image row y holds row y % 8 of the glyph
// in column c of cell row y / 8.
#pragma once

#include <cstdint>

#include "engine/base/font8x8_glyphs.h"

enum {
    VEL_FONT8X8_WIDTH = 128,
    VEL_FONT8X8_HEIGHT = 48,
    VEL_FONT8X8_COLUMNS = 16,
    VEL_FONT8X8_ROWS = 6,
    VEL_FONT8X8_FIRST_CHAR = 32,
    VEL_FONT8X8_GLYPHS = VEL_FONT8X8_COLUMNS * VEL_FONT8X8_ROWS,
    VEL_FONT8X8_CELL = 8,
    VEL_FONT8X8_BYTES = VEL_FONT8X8_WIDTH * VEL_FONT8X8_HEIGHT / 8,
};

// The glyphs as drawn: 8 rows of 8 characters, '#' a set pixel, '.' a clear
// one. Entry i is the character code 32 + i. The table is shared with the
// window manager's font 0.
inline constexpr const auto &vel_font8x8_glyphs = font8x8_glyphs;
static_assert((int)FONT8X8_GLYPHS == (int)VEL_FONT8X8_GLYPHS &&
                  (int)FONT8X8_CELL == (int)VEL_FONT8X8_CELL,
              "the shared glyph table has the compiler font's layout");

// The image built from the glyphs (at compile time).
struct vel_font8x8_bitmap {
    uint8_t bytes[VEL_FONT8X8_BYTES];
};
extern const vel_font8x8_bitmap vel_font8x8_image;

// Its description: image width, image height, glyph columns, glyph rows.
extern const int32_t vel_font8x8_info[4];
