// image: texture images, their upload from any thread, and their drawing
// clipped to the visible regions.
#include "engine/wm/wm_image.h"

#include <pthread.h>
#include <string.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/region.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw_device.h"
#include "engine/wm/wm_tree.h"

namespace {

// The thread with the GL context, valid while gl_ready is set.
pthread_t gl_thread;
// While this is false on_gl_thread answers false on every thread, so uploads stay pending and
// remove_image drops texture names instead of deleting or queueing them.
bool gl_ready = false;

// Texture names removed by other threads, deleted by the GL thread; guarded
// by the GL lock.
uint32_t *delete_queue = nullptr;
// Only the used length is kept; the capacity is worked out from the size of the queue's memory
// block. Serving the queue resets this count and keeps the block for reuse.
int32_t delete_count = 0;

bool on_gl_thread()
{
    // gl_ready is tested first because gl_thread holds no thread until images_start has run.
    return gl_ready && pthread_equal(pthread_self(), gl_thread);
}

// Everything that is not RGBA counts as one byte per pixel, so a borrowed image without a format
// flag is read as coverage bytes.
int32_t bytes_per_pixel(int32_t flags)
{
    return (flags & IMAGE_RGBA) ? 4 : 1;
}

// Uploads the pixels; on the GL thread with the GL lock held.
void upload(image *img)
{
    // Both early returns leave upload_pending as it was, so a flush that found no texture name or
    // no memory is tried again by the next prepare on the GL thread.
    const wm_draw_ops *d = draw_device();
    if (img->texture == 0) img->texture = d->texture_new(d->user);
    if (img->texture == 0) return;
    const int32_t bpp = bytes_per_pixel(img->flags);
    const void *src = img->pixels;
    void *temp = nullptr;
    // The upload is given the texture size, so the source rows must be texture_xsize pixels apart,
    // while borrowed rows are only xsize apart. They are spread out in a temporary buffer: for a
    // 100 x 50 RGBA picture in a 128 x 64 texture, row y moves from byte y * 400 to byte y * 512.
    // Owned pixels already have the wide rows.
    if ((img->flags & IMAGE_BORROWED) &&
        (img->xsize != img->texture_xsize || img->ysize != img->texture_ysize)) {
        temp = bmem_new((uint64_t)img->texture_xsize * img->texture_ysize * bpp, "flush_image");
        if (!temp) return;
        const uint8_t *from = static_cast<const uint8_t *>(img->pixels);
        uint8_t *to = static_cast<uint8_t *>(temp);
        for (int32_t y = 0; y < img->ysize; y++)
            memcpy(to + (uint64_t)y * img->texture_xsize * bpp,
                   from + (uint64_t)y * img->xsize * bpp, (size_t)img->xsize * bpp);
        src = temp;
    }
    d->texture_upload(img->texture, img->texture_xsize, img->texture_ysize, img->flags, src,
                      d->user);
    img->upload_pending = 0;
    bmem_free(temp);
}

// The caller holds the GL lock. The queue starts with room for 16 names and doubles when full; if
// it cannot grow, the name is logged and dropped, and the names already queued keep their place.
void queue_delete(uint32_t texture)
{
    const uint64_t capacity = delete_queue ? bmem_get_size(delete_queue) / 4 : 0;
    if ((uint64_t)delete_count == capacity) {
        const uint64_t grown_capacity = capacity ? capacity * 2 : 16;
        void *grown = delete_queue ? bmem_resize(delete_queue, grown_capacity * 4)
                                   : bmem_new(grown_capacity * 4, "remove_image");
        if (!grown) {
            log_printf("remove_image: texture %u cannot be queued for deletion\n", texture);
            return;
        }
        delete_queue = static_cast<uint32_t *>(grown);
    }
    delete_queue[delete_count++] = texture;
}

// An image ready for drawing on this thread: uploaded when a flush is
// pending. False when it has no texture to draw.
bool prepare(image *img)
{
    // Away from the GL thread a pending image is refused rather than uploaded, so its drawing is
    // skipped there until the GL thread has prepared it.
    if (!img || !img->pixels) return false;
    if (!img->upload_pending) return img->texture != 0;
    if (on_gl_thread()) {
        device_gl_lock();
        upload(img);
        device_gl_unlock();
    }
    // Checked again because upload can return without a texture name or with the flush still
    // pending.
    return img->texture != 0 && !img->upload_pending;
}

void count_piece()
{
    if (g_wm) g_wm->change_counter++;
}

// [X, X + w) x [Y, Y + h) drawn from (sx, sy) of the image, once per
// rectangle of the window's region.
void draw_clipped(window *win, int64_t X, int64_t Y, int64_t w, int64_t h, int32_t sx, int32_t sy,
                  image *img)
{
    // Each region rectangle is intersected with the image, and the source start moves by the
    // amount cut off at the left and top. An image at X = 10 with w = 100 against a rectangle from
    // 50 to 80 draws 30 columns, starting at source column sx + 40. The sums are made in 64 bits,
    // and narrowing is harmless because the intersection lies inside the rectangle.
    for (int32_t i = 0; i < win->region->count; i++) {
        const region_rect &r = win->region->rects[i];
        const int64_t x1 = X > r.x1 ? X : r.x1, y1 = Y > r.y1 ? Y : r.y1;
        const int64_t x2 = X + w < r.x2 ? X + w : r.x2, y2 = Y + h < r.y2 ? Y + h : r.y2;
        if (x1 >= x2 || y1 >= y2) continue;
        device_draw_image((int32_t)x1, (int32_t)y1, (int32_t)(x2 - x1), (int32_t)(y2 - y1),
                          sx + (int32_t)(x1 - X), sy + (int32_t)(y1 - Y), img);
        count_piece();
    }
}

} // namespace

// Examples: 100 gives 128, 128 stays 128, and 0 or less gives 1. The stop at 1 << 30 keeps the
// shift from running into the sign bit.
int32_t image_texture_size(int32_t n)
{
    int32_t t = 1;
    while (t < n && t < (1 << 30))
        t <<= 1;
    return t;
}

image *new_image(int32_t xsize, int32_t ysize, const void *pixels, int32_t source_x,
                 int32_t source_y, int32_t source_xsize, int32_t source_ysize, int32_t flags)
{
    // Only the upper bound is tested here; 65536 itself is accepted.
    if (xsize > (1 << 16) || ysize > (1 << 16)) {
        log_printf("new_image: %d x %d is too large\n", xsize, ysize);
        return nullptr;
    }
    image *img = static_cast<image *>(bmem_new(sizeof(image), "new_image"));
    if (!img) return nullptr;
    memset(img, 0, sizeof(*img));
    img->xsize = xsize;
    img->ysize = ysize;
    img->flags = flags;
    // A full white tint and full opacity are the starting values; win_draw_image_scaled later
    // overwrites the transparency.
    img->color = 0xFFFFFF;
    img->transparency = 255;
    img->texture_xsize = image_texture_size(xsize);
    img->texture_ysize = image_texture_size(ysize);

    // Borrowed pixels are used in place, so the source position and size are ignored and the
    // caller must keep the memory alive as long as the image. With neither a borrowed nor a format
    // flag, pixels stays null and the image is never uploaded or drawn.
    if (flags & IMAGE_BORROWED) {
        img->pixels = const_cast<void *>(pixels);
    } else if (flags & (IMAGE_RGBA | IMAGE_ALPHA)) {
        const int32_t bpp = bytes_per_pixel(flags);
        const uint64_t row = (uint64_t)img->texture_xsize * bpp;
        img->pixels = bmem_new(row * img->texture_ysize, "new_image");
        // The clearing covers the whole texture buffer, including the padding right of and below
        // the picture.
        if (img->pixels && (flags & IMAGE_CLEAR)) memset(img->pixels, 0, row * img->texture_ysize);
        if (img->pixels && pixels) {
            // A negative source position moves the copy into the picture
            // instead of reading before the source.
            const int32_t dx = source_x < 0 ? -source_x : 0, dy = source_y < 0 ? -source_y : 0;
            // With source_x = -3, dx is 3 and sx is 0: source column 0 lands in picture column 3
            // and at most xsize - 3 columns are copied. Picture columns 0 to 2 are not written by
            // the copy.
            const int64_t sx = (int64_t)source_x + dx, sy = (int64_t)source_y + dy;
            int64_t cols = xsize - dx, rows = ysize - dy;
            // The copy also ends where the source ends. A start beyond the source makes cols or
            // rows negative, and the loop condition then copies nothing, before cols is turned
            // into an unsigned size.
            if (cols > source_xsize - sx) cols = source_xsize - sx;
            if (rows > source_ysize - sy) rows = source_ysize - sy;
            const uint8_t *from = static_cast<const uint8_t *>(pixels);
            uint8_t *to = static_cast<uint8_t *>(img->pixels);
            for (int64_t y = 0; cols > 0 && y < rows; y++)
                memcpy(to + (uint64_t)(y + dy) * row + (uint64_t)dx * bpp,
                       from + ((uint64_t)(sy + y) * source_xsize + sx) * bpp, (size_t)cols * bpp);
        }
    }
    flush_image(img);
    return img;
}

void flush_image(image *img)
{
    if (!img || !img->pixels) return;
    device_gl_lock();
    // Marked before the upload and under the same lock, so the request survives if upload gives
    // up; on other threads the mark is all that happens.
    img->upload_pending = 1;
    if (on_gl_thread()) upload(img);
    device_gl_unlock();
}

void remove_image(image *img)
{
    if (!img) return;
    // The lock covers only the texture name and the queue. The pixels and the record are freed
    // after it is released, so no other thread may still be using the image.
    device_gl_lock();
    if (img->texture != 0 && gl_ready) {
        if (on_gl_thread()) {
            const wm_draw_ops *d = draw_device();
            d->texture_delete(img->texture, d->user);
        } else {
            queue_delete(img->texture);
        }
    }
    device_gl_unlock();
    if (!(img->flags & IMAGE_BORROWED)) bmem_free(img->pixels);
    bmem_free(img);
}

image *resize_image(void *, int32_t xsize, int32_t ysize, image *img)
{
    if (!img || (img->flags & IMAGE_BORROWED) || !img->pixels) return nullptr;
    // The old buffer's texture size is passed as the source size because its rows are
    // texture_xsize pixels apart; borrowed images, whose rows are xsize apart, are refused above.
    // On success the old pointer is dead and the caller must go on with the returned one, which
    // starts with the default tint and transparency.
    image *grown = new_image(xsize, ysize, img->pixels, 0, 0, img->texture_xsize,
                             img->texture_ysize, img->flags);
    if (!grown) return nullptr;
    remove_image(img);
    return grown;
}

int image_ready(image *img)
{
    return prepare(img) ? 1 : 0;
}

int image_is_valid(const image *img)
{
    // Tests the pointer only; image_ready tells whether there is something to draw.
    return img ? 1 : 0;
}

void device_draw_image(int32_t x, int32_t y, int32_t width, int32_t height, int32_t source_x,
                       int32_t source_y, image *img)
{
    if (!prepare(img)) return;
    const wm_draw_ops *d = draw_device();
    // Source and destination have the same size, so pixels are drawn one to one.
    d->draw_image(x, y, width, height, img, (float)source_x, (float)source_y, (float)width,
                  (float)height, d->user);
}

void device_draw_image_scaled(int32_t x, int32_t y, int32_t width, int32_t height, image *img,
                              float source_x, float source_y, float source_width,
                              float source_height)
{
    if (!prepare(img)) return;
    const wm_draw_ops *d = draw_device();
    d->draw_image(x, y, width, height, img, source_x, source_y, source_width, source_height,
                  d->user);
}

void win_draw_image(window *win, int32_t x, int32_t y, image *img, wmanager *)
{
    if (!img || !is_window_visible(win)) return;
    draw_clipped(win, (int64_t)x + win->screen_x, (int64_t)y + win->screen_y, img->xsize,
                 img->ysize, 0, 0, img);
}

void win_draw_image_ext(window *win, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t source_x, int32_t source_y, image *img, wmanager *)
{
    if (!img) return;
    int64_t X = x, Y = y, w = width, h = height, sx = source_x, sy = source_y;
    // A negative source start shifts the destination instead: x = 10, width = 50 and source_x = -5
    // become X = 15, w = 45 and sx = 0. The width and position must be adjusted before sx is
    // zeroed.
    if (sx < 0) {
        w += sx;
        X -= sx;
        sx = 0;
    }
    if (sy < 0) {
        h += sy;
        Y -= sy;
        sy = 0;
    }
    if (sx >= img->xsize || sy >= img->ysize) return;
    if (w > img->xsize - sx) w = img->xsize - sx;
    if (h > img->ysize - sy) h = img->ysize - sy;
    if (w <= 0 || h <= 0 || !is_window_visible(win)) return;
    draw_clipped(win, X + win->screen_x, Y + win->screen_y, w, h, (int32_t)sx, (int32_t)sy, img);
}

void win_draw_image_scaled(int32_t source_x, int32_t source_y, int32_t source_width,
                           int32_t source_height, int32_t x, int32_t y, int32_t width,
                           int32_t height, image *img)
{
    wmanager *wm = g_wm;
    if (!img || !wm || source_width <= 0 || width <= 0 || source_height <= 0 || height <= 0) return;
    if (wm->draw_transparency == 0 || wm->draw_skip) return;
    window *win = wm->draw_target;
    if (!is_window_visible(win)) return;
    // The window manager's transparency is stored in the image itself and stays there after the
    // call.
    img->transparency = (uint8_t)(wm->draw_transparency > 255 ? 255 : wm->draw_transparency);
    float sx = (float)source_x / 2048.0f, sy = (float)source_y / 2048.0f;
    float sw = (float)source_width / 2048.0f, sh = (float)source_height / 2048.0f;
    float X = (float)x + win->screen_x, Y = (float)y + win->screen_y;
    float W = (float)width, H = (float)height;
    // A source reaching outside the picture is cut to it, and the
    // destination in proportion: nothing is read before or after the
    // picture's pixels.
    const float kx = W / sw, ky = H / sh;
    // kx is destination pixels per source pixel. With sx = -1 and kx = 4, X moves 4 to the right,
    // W loses 4 and sw loses 1, so the scale is unchanged. The left and top cuts come first, since
    // the right and bottom tests use the corrected sx and sw.
    if (sx < 0) {
        X -= sx * kx;
        W += sx * kx;
        sw += sx;
        sx = 0;
    }
    if (sy < 0) {
        Y -= sy * ky;
        H += sy * ky;
        sh += sy;
        sy = 0;
    }
    if (sx + sw > (float)img->xsize) {
        W -= (sx + sw - (float)img->xsize) * kx;
        sw = (float)img->xsize - sx;
    }
    if (sy + sh > (float)img->ysize) {
        H -= (sy + sh - (float)img->ysize) * ky;
        sh = (float)img->ysize - sy;
    }
    if (sw <= 0 || sh <= 0 || W <= 0 || H <= 0) return;
    // Both corners are truncated to whole pixels and the scale is recomputed from their distance.
    // The substitute 1 avoids a division by zero; a destination that collapses to no pixels is
    // then skipped in the loop.
    const int32_t dx1 = (int32_t)X, dy1 = (int32_t)Y;
    const int32_t dx2 = (int32_t)(X + W), dy2 = (int32_t)(Y + H);
    const float rx = sw / (float)(dx2 - dx1 > 0 ? dx2 - dx1 : 1);
    const float ry = sh / (float)(dy2 - dy1 > 0 ? dy2 - dy1 : 1);
    for (int32_t i = 0; i < win->region->count; i++) {
        const region_rect &r = win->region->rects[i];
        const int32_t x1 = dx1 > r.x1 ? dx1 : r.x1, y1 = dy1 > r.y1 ? dy1 : r.y1;
        const int32_t x2 = dx2 < r.x2 ? dx2 : r.x2, y2 = dy2 < r.y2 ? dy2 : r.y2;
        if (x1 >= x2 || y1 >= y2) continue;
        // Each piece takes its source from the common origin dx1, dy1, so pieces in neighbouring
        // rectangles join up. With rx = 0.5, a piece starting 20 pixels into the destination
        // starts 10 source pixels in.
        device_draw_image_scaled(x1, y1, x2 - x1, y2 - y1, img, sx + (float)(x1 - dx1) * rx,
                                 sy + (float)(y1 - dy1) * ry, (float)(x2 - x1) * rx,
                                 (float)(y2 - y1) * ry);
        count_piece();
    }
}

void images_start(wmanager *)
{
    // The thread is stored before the flag that makes it valid. Images flushed earlier are still
    // pending and get uploaded when this thread first prepares them.
    gl_thread = pthread_self();
    gl_ready = true;
}

void images_stop(wmanager *)
{
    // Must come before gl_ready is cleared, because images_serve returns at once on a thread that
    // does not count as the GL thread.
    images_serve();
    device_gl_lock();
    gl_ready = false;
    bmem_free(delete_queue);
    delete_queue = nullptr;
    delete_count = 0;
    device_gl_unlock();
}

void images_serve()
{
    // The count is peeked at without the lock so that an empty queue costs no locking. A name
    // queued at that very moment is picked up by the next call.
    if (!on_gl_thread() || __atomic_load_n(&delete_count, __ATOMIC_RELAXED) == 0) return;
    device_gl_lock();
    const wm_draw_ops *d = draw_device();
    for (int32_t i = 0; i < delete_count; i++)
        d->texture_delete(delete_queue[i], d->user);
    delete_count = 0;
    device_gl_unlock();
}

int32_t images_queued()
{
    device_gl_lock();
    const int32_t n = delete_count;
    device_gl_unlock();
    return n;
}
