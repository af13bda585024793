// The built-in 8 x 8 font packed into its 1-bit image by the compiler of
// this file; the glyphs are drawn as text in engine/base/font8x8_glyphs.h.
#include "lang/compiler/font8x8.h"

namespace {

// A glyph row is exactly eight pixels of '#' or '.'; anything else would
// shift the rest of the row or spill into the neighbouring cell.
constexpr bool row_is_valid(const char *row)
{
    int n = 0;
    for (; row[n] != 0; n++) {
        if (n >= VEL_FONT8X8_CELL || (row[n] != '#' && row[n] != '.')) return false;
    }
    return n == VEL_FONT8X8_CELL;
}

constexpr bool glyphs_are_valid()
{
    for (int g = 0; g < VEL_FONT8X8_GLYPHS; g++) {
        for (int r = 0; r < VEL_FONT8X8_CELL; r++) {
            if (!row_is_valid(vel_font8x8_glyphs[g][r])) return false;
        }
    }
    return true;
}

static_assert(glyphs_are_valid(), "every glyph row must be eight characters of '#' and '.'");

constexpr vel_font8x8_bitmap build_image()
{
    vel_font8x8_bitmap image{};
    const int row_bytes = VEL_FONT8X8_WIDTH / 8;
    for (int g = 0; g < VEL_FONT8X8_GLYPHS; g++) {
        const int cell_x = g % VEL_FONT8X8_COLUMNS;
        const int cell_y = g / VEL_FONT8X8_COLUMNS;
        for (int r = 0; r < VEL_FONT8X8_CELL; r++) {
            uint8_t bits = 0;
            for (int x = 0; x < VEL_FONT8X8_CELL; x++) {
                if (vel_font8x8_glyphs[g][r][x] == '#') bits |= (uint8_t)(0x80u >> x);
            }
            image.bytes[(cell_y * VEL_FONT8X8_CELL + r) * row_bytes + cell_x] = bits;
        }
    }
    return image;
}

} // namespace

constexpr vel_font8x8_bitmap vel_font8x8_image = build_image();

const int32_t vel_font8x8_info[4] = {VEL_FONT8X8_WIDTH, VEL_FONT8X8_HEIGHT, VEL_FONT8X8_COLUMNS,
                                     VEL_FONT8X8_ROWS};
