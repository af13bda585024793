// font: the window manager's two bitmap fonts and its text, measured and
// drawn in UTF-8.
//
// Font 0 is 8 x 8 with a fixed width of 8; font 1 is 8 wide, 12 high and
// proportional, and holds the Cyrillic letters. Code points below 16 have
// no glyph, 16 to 127 are their own glyph, U+0410 to U+044F are glyphs 192
// to 255, and every other code point is drawn as "*". Every size is
// multiplied by the text zoom; the measures and the drawing in the current
// drawing window also apply its font scale (1/256).
#pragma once

#include <stdint.h>

#include "engine/wm/wm_theme.h"

struct image;
struct wmanager;

enum {
    WM_FONT0_DATA_SIZE = 257 + 256 * 8,
    WM_FONT1_DATA_SIZE = 257 + 256 * 12,
    WM_FONT_IMAGE_XSIZE = 128,
};

// The font tables: byte 0 the glyph height H, bytes 1 to 256 the glyph
// widths (font 1 only; font 0 is always 8 wide), then 256 glyphs of H
// bytes, one byte per row from the top, bit 7 the leftmost pixel.
extern const uint8_t *const wm_font_data[2];

// The glyph of a code point, or -1 below 16.
int32_t font_glyph(uint32_t code);

// Measures without a window; the font is 0 or non-zero (font 1).
int32_t font_char_x_size(uint32_t code, int32_t font);
int32_t font_char_y_size(int32_t font);
int32_t font_string_x_size(const char *text, int32_t font);
// The same over at most the first n characters.
int32_t font_string_x_size_limited(const char *text, int32_t n, int32_t font);

// Measures in the current drawing window (its font and font scale); 0
// without one.
int32_t char_x_size(uint32_t code);
int32_t char_y_size();
int32_t string_x_size(const char *text);
int32_t string_x_size_limited(const char *text, int32_t n);

// Draws one glyph with its top-left corner at (x, y) of the current
// drawing window; returns its advance.
int32_t win_draw_char(uint32_t code, int32_t x, int32_t y);
// Draws a string; a line feed starts a new line char_y_size lower at x.
void win_draw_string(const char *text, int32_t x, int32_t y);
// Draws at most limit bytes when limit >= 0, or only the characters that
// end within -limit units from x when limit < 0.
void win_draw_string_limited(const char *text, int32_t x, int32_t y, int32_t limit);

// Makes the two font images (and starts the images' GL thread); 0, or 1
// when an image could not be made (logged). fonts_stop removes them.
int fonts_start(wmanager *wm);
void fonts_stop(wmanager *wm);
// The image of a font and the height of its cells; null before start.
image *font_image(int32_t font);
int32_t font_cell_ysize(int32_t font);

// The font measures for the UI metrics.
extern const wm_font_measure wm_font_measures;
