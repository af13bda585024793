// image: a picture kept in an OpenGL texture of power-of-two size (the
// picture fills its top-left part), RGBA or alpha, tinted by a colour and a
// transparency when drawn; the bitmap fonts and the host's screen are
// images.
//
// Texture work (names, uploads, deletion) happens only on the thread that
// holds the GL context, the main thread. Images may be made, flushed and
// removed on any thread: what another thread asks for is recorded under the
// GL lock and done by the main thread, uploads before the image is next
// drawn and deletions at the start of the next redraw, so no request is
// lost.
#pragma once

#include <stdint.h>

struct window;
struct wmanager;

enum {
    IMAGE_RGBA = 0x1,     // 4 bytes per pixel: red, green, blue, unused
    IMAGE_ALPHA = 0x2,    // 1 byte of coverage per pixel
    IMAGE_BORROWED = 0x4, // the caller's pixels, rows of xsize; never freed here
    IMAGE_LINEAR = 0x8,   // linear filtering, else nearest
    IMAGE_CLEAR = 0x10,   // a new pixel buffer starts cleared to 0
    IMAGE_CLAMP = 0x20,   // texture coordinates clamped to the edge
};

struct image {
    int32_t xsize, ysize;
    int32_t texture_xsize, texture_ysize; // powers of two, at least the picture
    void *pixels;   // rows of texture_xsize pixels, or the borrowed rows of xsize
    uint32_t color; // tint 0x00BBGGRR
    uint8_t transparency;
    uint8_t upload_pending; // flushed by a thread without the GL context
    uint32_t texture;       // 0 until the main thread has made it
    int32_t flags;
};

// The smallest power of two not below n (1 for n up to 1).
int32_t image_texture_size(int32_t n);

// A new image of xsize x ysize taking the pixels from (source_x, source_y)
// of a source with rows of source_xsize pixels and source_ysize rows, or
// borrowing them. Null when the record cannot be allocated; an image without
// pixels when the buffer cannot.
image *new_image(int32_t xsize, int32_t ysize, const void *pixels, int32_t source_x,
                 int32_t source_y, int32_t source_xsize, int32_t source_ysize, int32_t flags);
// Uploads the pixels to the texture.
void flush_image(image *img);
// Deletes the texture, frees the pixels unless borrowed and the record;
// null is ignored.
void remove_image(image *img);
// A new image of the new size holding the top-left part of the old picture
// (the old image is removed), or null (the old one stays).
image *resize_image(void *unused, int32_t xsize, int32_t ysize, image *img);
int image_is_valid(const image *img);

// The OpenGL quads in screen coordinates, without clipping.
void device_draw_image(int32_t x, int32_t y, int32_t width, int32_t height, int32_t source_x,
                       int32_t source_y, image *img);
void device_draw_image_scaled(int32_t x, int32_t y, int32_t width, int32_t height, image *img,
                              float source_x, float source_y, float source_width,
                              float source_height);

// 1 when the image can be drawn on this thread now (a pending upload done
// first on the GL thread), else 0.
int image_ready(image *img);

// The whole image at (x, y) of a window, one pixel per UI unit.
void win_draw_image(window *win, int32_t x, int32_t y, image *img, wmanager *wm);
// width x height pixels of the image from (source_x, source_y) at (x, y).
void win_draw_image_ext(window *win, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t source_x, int32_t source_y, image *img, wmanager *wm);
// A source rectangle in 1/2048 pixel drawn scaled into (x, y, width,
// height) of the current drawing window.
void win_draw_image_scaled(int32_t source_x, int32_t source_y, int32_t source_width,
                           int32_t source_height, int32_t x, int32_t y, int32_t width,
                           int32_t height, image *img);

// Makes the calling thread the one with the GL context (window manager
// start) and forgets it again (shutdown, after serving what is queued).
void images_start(wmanager *wm);
void images_stop(wmanager *wm);
// Deletes the textures that other threads removed; on the GL thread only,
// elsewhere nothing. The screen lock calls it at its first level.
void images_serve();
// Texture names waiting for deletion.
int32_t images_queued();
