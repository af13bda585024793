// Drawing a rectangle of a container as an image: scaled, mirrored by a
// negative size, tinted, keyed, alpha-blended, depth-tested and
// transformed, in software or as a textured quad on the OpenGL screen.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Draws src_xsize by src_ysize texels from (src_x, src_y) of the container
// with its top-left corner at the program point (x, y) (origin at the
// screen centre), xsize by ysize pixels large. A tint of exactly 0x00FFFFFF
// leaves the texels as they are. z is the depth of the quad on the OpenGL
// screen only. Only containers with 4-byte elements are drawn.
void vel_vm_gfx_draw_container(int32_t container, int32_t src_x, int32_t src_y, int32_t src_xsize,
                               int32_t src_ysize, uint32_t tint, float x, float y, float z,
                               float xsize, float ysize, vel_vm *vm);
