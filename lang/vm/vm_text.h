// Text drawing with the bitmap fonts of the VM's font slots: UTF-8
// decoding, measuring, line breaking at a maximum width, alignment, and
// drawing glyph by glyph through the image routine.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Alignment flags of the text block; without TOP or BOTTOM the block is
// centred vertically on y, without LEFT or RIGHT each line horizontally on x.
enum {
    VEL_TEXT_TOP = 1,
    VEL_TEXT_BOTTOM = 2,
    VEL_TEXT_LEFT = 4,
    VEL_TEXT_RIGHT = 8,
};

// One laid-out line: characters start..end-1 of the decoded text.
struct vel_vm_text_line {
    int64_t start;
    int64_t end;
    int32_t xsize;
    int32_t ysize;
};

// Decodes count bytes of UTF-8 text (ending early at a zero byte), lays it
// out with lines no wider than max_width pixels (0 or less for no limit)
// and, unless measure_only is set, draws it at the program point (x, y)
// with colour as the glyphs' tint. The overall width and height go to
// xsize_out and ysize_out when they are not null.
void vel_vm_gfx_draw_text(const uint8_t *text, int64_t count, int32_t flags, uint32_t color,
                          int32_t max_width, int32_t *xsize_out, float x, float y, float z,
                          int32_t *ysize_out, int32_t measure_only, vel_vm *vm);
