// wm_draw: the screen lock that nests on the GL lock, and the filled box of
// a window clipped to its visible region, which the drawing walk of the
// window tree uses to fill windows without a drawing handler.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

// One more level of the screen lock; the first level takes the GL lock.
void screen_lock(void *unused, wmanager *wm);
// One level less; the last level releases the GL lock. Nothing at depth 0.
void screen_unlock(void *unused, wmanager *wm);
// A box in window coordinates, drawn once per rectangle of the window's
// visible region that it crosses, with the opacity draw_transparency.
void draw_window_box(window *win, int32_t x, int32_t y, int32_t width, int32_t height,
                     uint32_t color, wmanager *wm);

// ---- drawing primitives ----
// The operations on the current drawing window (win_draw_begin) work in its
// coordinates and do nothing while draw_skip is 1 or draw_transparency is 0.
// Every shape is clipped to each rectangle of the window's visible region
// in turn; every piece drawn adds 1 to change_counter.
#include "engine/wm/wm_draw_device.h"

enum {
    // The most vertices a polygon may have; larger ones are refused.
    WM_POLYGON_MAX_INPUT = 8,
};

// Clipping against one edge turns n vertices into at most n + n / 2: every
// crossing adds one vertex, and each pair of crossings encloses at least one
// vertex that is dropped. The clipping lists hold the worst case of four
// edges.
constexpr int32_t wm_clip_bound(int32_t n, int32_t edges)
{
    return edges == 0 ? n : wm_clip_bound(n + n / 2, edges - 1);
}
enum { WM_CLIP_VERTICES = wm_clip_bound(WM_POLYGON_MAX_INPUT, 4) };

// The screen lock for a window's drawing: draw_transparency becomes 255,
// then one more level of the screen lock. The window is not used.
void win_draw_lock(window *win, wmanager *wm);
void win_draw_unlock(window *win, wmanager *wm);

// Opens drawing into a window; null does nothing. Drawing is skipped when
// the window is hidden, has no size or no visible pixels.
void win_draw_begin(window *win);
// Closes drawing: no target, drawing skipped, full opacity.
void win_draw_end();
// Called by handlers before win_draw_end; nothing to do here.
void draw_end_hook();

void win_draw_box(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color);
// A line including both end points.
void win_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color);
// The outline through (x, y) and (x + w, y + h): it covers w + 1 by h + 1
// pixels.
void win_draw_frame(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
// count points given as pairs of int16 (x, y).
void draw_points(const int16_t *points, uint32_t color, int32_t count);
// A filled polygon with per-vertex colour and alpha, using
// draw_polygon_flags as the caller set them.
void win_draw_polygon(const polygon *poly);
// A box whose alpha goes from the top edge to the bottom edge.
void win_draw_vgradient(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color,
                        uint8_t top_alpha, uint8_t bottom_alpha);
// A box whose alpha goes from the left edge to the right edge.
void win_draw_hgradient(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color,
                        uint8_t left_alpha, uint8_t right_alpha);
// An L of thickness t and length l just outside each corner of the
// rectangle (x, y, w, h).
void win_draw_corners(int32_t x, int32_t y, int32_t w, int32_t h, int32_t t, int32_t l,
                      uint32_t color);

// Given-window operations: no check of draw_skip or draw_transparency.
void draw_window_line(window *win, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                      wmanager *wm);
// The outline of the outer size w x h.
void draw_window_frame(window *win, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color,
                       wmanager *wm);

// Moves the end points onto the part of the line inside [left, right) x
// [top, bottom): 1, or 0 when no part is inside.
int clip_line(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2, int32_t left, int32_t top,
              int32_t right, int32_t bottom);
// Clips the polygon in place against the line coordinate = edge of the axis
// (0 x, 1 y), keeping coordinate >= edge for side 0 and < edge for side 1.
// Both lists have room for WM_CLIP_VERTICES vertices.
void clip_polygon_edge(polygon *poly, polygon *scratch, int32_t edge, int32_t side, int32_t axis);
// output = poly moved by (dx, dy) and clipped to the rectangle (rx, ry, rw,
// rh). output and scratch have room for WM_CLIP_VERTICES vertices. A polygon
// of more than WM_POLYGON_MAX_INPUT vertices gives an empty output.
void clip_polygon_to_rect(const polygon *poly, polygon *output, polygon *scratch, int32_t dx,
                          int32_t dy, int32_t rx, int32_t ry, int32_t rw, int32_t rh);
// Fills a triangle into soft_buffer (rows of screen_xsize pixels, clipped to
// the screen); nothing without a buffer.
void soft_draw_triangle(const polygon_vertex *a, const polygon_vertex *b, const polygon_vertex *c);
