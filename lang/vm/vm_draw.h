// Software drawing primitives on the VM's container screen: clipped 2-D and
// 3-D lines, rectangle outlines, filled rectangles, the row fills beneath
// them, and the flat, depth-tested and textured triangle rasterisers.
//
// All routines take pixel positions with the origin at the top-left pixel;
// callers have already applied the transformation and added the half
// screen size. Every routine honours the VM's transparency byte.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// ---------------------------------------------------------------------------
// Lines and boxes. The caller makes sure the screen exists (screen_ptr not
// null).

// Outcode of a point against a screen of xsize by ysize pixels: 1 below the
// last row, 2 above row 0, 4 left of column 0, 8 right of the last column.
int32_t vel_vm_gfx_clip_outcode(int32_t x, int32_t y, int32_t xsize, int32_t ysize);
// Line from (x1, y1) to (x2, y2), both ends included, clipped to the screen.
void vel_vm_gfx_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                          vel_vm *vm);
// Line with a depth (1/4096 units) at each end, tested against and written
// into zbuf, which is indexed like the screen and must cover it.
void vel_vm_gfx_draw_line_zbuf(int32_t x1, int32_t y1, int32_t z1, int32_t x2, int32_t y2,
                               int32_t z2, uint32_t color, int32_t *zbuf, vel_vm *vm);
// Outline with corners (x, y) and (x + xsize, y + ysize).
void vel_vm_gfx_draw_box(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color,
                         vel_vm *vm);
// Fills the pixels x..x+xsize-1 by y..y+ysize-1; a negative size draws nothing.
void vel_vm_gfx_draw_fbox(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color,
                          vel_vm *vm);

// Row fills: count pixels from dst get the colour (opaque) or the colour
// mixed in with opacity t (1..254). The vector paths give exactly the
// results of the one-pixel rule; the scalar forms are kept for comparison.
void vel_vm_gfx_fill_row(uint32_t *dst, int64_t count, uint32_t color, vel_vm *vm);
void vel_vm_gfx_fill_row_opaque(uint32_t *dst, int64_t count, uint32_t color);
void vel_vm_gfx_fill_row_blend(uint32_t *dst, int64_t count, uint32_t color, uint32_t t);
void vel_vm_gfx_fill_row_opaque_scalar(uint32_t *dst, int64_t count, uint32_t color);
void vel_vm_gfx_fill_row_blend_scalar(uint32_t *dst, int64_t count, uint32_t color, uint32_t t);

// ---------------------------------------------------------------------------
// Triangles.

// A vertex of a flat triangle: x and y a pixel position times 4096, z a
// depth times 4096 (read only by the depth-tested triangle).
struct vel_vm_vertex_fixed {
    int32_t x, y, z;
};

// A vertex of a textured triangle: pixel position, depth, and the texel
// position in the texture container (texel 0 starts at 0.0).
struct vel_vm_vertex_tex {
    float x, y, z, u, v;
};

// Flat triangle; the caller makes sure the screen exists.
void vel_vm_gfx_draw_triangle(const vel_vm_vertex_fixed *v1, const vel_vm_vertex_fixed *v2,
                              const vel_vm_vertex_fixed *v3, uint32_t color, vel_vm *vm);
// Flat triangle tested against the VM's z-buffer; draws nothing without one
// and logs "ZBuffer must be INT32.\n" for a z-buffer of another type.
void vel_vm_gfx_draw_triangle_zbuf(const vel_vm_vertex_fixed *v1, const vel_vm_vertex_fixed *v2,
                                   const vel_vm_vertex_fixed *v3, uint32_t color, vel_vm *vm);
// Triangle sampling the texture container (4-byte elements) with its key
// colour and alpha container, tinted (0x00FFFFFF for none), depth-tested
// when the VM has an INT32 z-buffer; bilinear with CFLAG_INTERP.
void vel_vm_gfx_draw_triangle_t(const vel_vm_vertex_tex *v1, const vel_vm_vertex_tex *v2,
                                const vel_vm_vertex_tex *v3, int32_t texture, uint32_t tint,
                                vel_vm *vm);

// One row of a textured triangle. The two edge ends may come in either
// order; x and z are in 1/4096, u and v in 1/32768 texel. alpha (texture
// xsize * ysize bytes) and zbuf may be null.
void vel_vm_gfx_triangle_t_span(int32_t row, int32_t xa, int32_t za, int32_t ua, int32_t va,
                                int32_t xb, int32_t zb, int32_t ub, int32_t vb, uint32_t tint,
                                const uint32_t *tex, int32_t tex_xsize, int32_t tex_ysize,
                                const uint8_t *alpha, int32_t key_flag, uint32_t key,
                                uint32_t *screen, int32_t *zbuf, vel_vm *vm);
// The same row sampled bilinearly at pixel centres.
void vel_vm_gfx_triangle_t_span_interp(int32_t row, int32_t xa, int32_t za, int32_t ua, int32_t va,
                                       int32_t xb, int32_t zb, int32_t ub, int32_t vb,
                                       uint32_t tint, const uint32_t *tex, int32_t tex_xsize,
                                       int32_t tex_ysize, const uint8_t *alpha, int32_t key_flag,
                                       uint32_t key, uint32_t *screen, int32_t *zbuf, vel_vm *vm);
