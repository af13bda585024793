// Image-effect built-ins: screen effects (noise, spreads, box blurs, colour
// wash), the four-corner gradient fill, and the split and join of PIXEL
// containers into RGB or YCbCr channel containers.
//
// effector and color_gradient work on the software screen's pixels with the
// sizes cached when the screen was selected, and do nothing at transparency 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/builtins/option_numbers.h"
#include "lang/vm/vm.h"

// 101 effector(effect, power, colour, x, y, xsize, ysize, x step, y step):
// no result.
void fn_effector(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 102 color_gradient(c1, t1, c2, t2, c3, t3, c4, t4, x, y, xsize, ysize,
// x step, y step): no result.
void fn_color_gradient(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 103 split_rgb and 104 split_ycbcr(direction, image, ch1, ch2, ch3, image
// offset, channel offset, count): 0, or -1.
void fn_split_channels(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
