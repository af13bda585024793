// draw_device: the OpenGL work of the drawing, text and image operations
// (lines, points, triangle fans, textured quads, texture names and
// uploads), kept apart from the window device so that the unit tests can
// record it.
//
// The OpenGL version is used while the window device in use is the X11 one;
// with any other window device (the recording device of the tests) the work
// goes to a device that does nothing, unless a test selected its own with
// draw_device_select. Coordinates are screen UI units; the projection turns
// them into pixels.
#pragma once

#include <stdint.h>

struct image;

enum {
    WM_POLYGON_FLAT_COLOR = 0x1, // every vertex takes the first vertex's colour
    WM_POLYGON_FLAT_ALPHA = 0x2, // every vertex takes the first vertex's alpha
};

struct polygon_vertex {
    int16_t x, y;
    uint32_t color; // 0x00BBGGRR
    uint8_t alpha;
};

struct polygon {
    int32_t count;
    polygon_vertex *vertices;
};

struct wm_draw_ops {
    const char *name;
    // A segment from (x1, y1) to (x2, y2), its end point included.
    void (*draw_line)(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
                      void *user);
    // count points given as pairs of int16 (x, y).
    void (*draw_points)(const int16_t *points, int32_t count, uint32_t color, int32_t alpha,
                        void *user);
    // A triangle fan of count vertices (at least 3) with per-vertex colour
    // and alpha; the flags are WM_POLYGON_FLAT_*.
    void (*draw_triangle_fan)(const polygon_vertex *vertices, int32_t count, int32_t flags,
                              void *user);
    // The source rectangle of the image's texture (pixels, fractions
    // allowed) drawn into [x, x + width) x [y, y + height), tinted by the
    // image's colour with its transparency as alpha.
    void (*draw_image)(int32_t x, int32_t y, int32_t width, int32_t height, const image *img,
                       float source_x, float source_y, float source_width, float source_height,
                       void *user);
    // A new texture name; 0 when none could be made.
    uint32_t (*texture_new)(void *user);
    // Uploads texture_xsize x texture_ysize pixels to the texture: RGBA
    // bytes as an opaque RGB texture, or alpha bytes as an alpha texture,
    // with the image's filter and edge flags.
    void (*texture_upload)(uint32_t texture, int32_t texture_xsize, int32_t texture_ysize,
                           int32_t image_flags, const void *pixels, void *user);
    void (*texture_delete)(uint32_t texture, void *user);
    void *user;
};

extern const wm_draw_ops draw_device_gl_ops;
// Makes ops the drawing device; null goes back to the choice by the window
// device in use.
void draw_device_select(const wm_draw_ops *ops);
const wm_draw_ops *draw_device();

// The device primitives, in screen UI units and without clipping.
void device_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                      int32_t alpha);
void device_draw_points(const int16_t *points, int32_t count, uint32_t color, int32_t alpha);
void device_draw_triangle_fan(const polygon *poly, int32_t flags);
