// GIF files through giflib: read into a PIXEL container whose animation
// frames hold the composed pictures, and written with a fixed 3-3-2 colour
// palette or a grey ramp, animations with a loop extension and one graphic
// control extension per frame.
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "media/gif_compat.h"
#include "media/media.h"
#include "media/media_io.h"

// The library's I/O callbacks; the record's user data is the address of the
// int32 engine file handle.
int gif_load_read_callback(GifFileType *gif, GifByteType *buf, int n);
int gif_save_write_callback(GifFileType *gif, const GifByteType *buf, int n);

// Frames of the container being loaded; 0 or -1.
int32_t gif_load_create_frame(int32_t n, int32_t cnum, GifFileType *gif, vel_vm *vm);
// The colours of the current image: its local map, else the global map,
// else the default map (null).
ColorMapObject *gif_load_get_colormap(GifFileType *gif);

namespace {

// The colour 1 (red 1) marks transparent pixels; a real colour 1 is kept
// apart from it as 2.
constexpr uint32_t TRANSPARENT_MARK = 1;
constexpr uint32_t MARK_STAND_IN = 2;

// The logical screen is capped, so that a header of a few bytes cannot ask
// for gigabytes (the container, the canvas and a frame are each this size):
// 16 million pixels, 4096 x 4096, at most.
constexpr int64_t MAX_SCREEN_PIXELS = (int64_t)1 << 24;

enum { EXT_GRAPHIC_CONTROL = 0xF9, EXT_APPLICATION = 0xFF };

constexpr int INTERLACE_START[4] = {0, 4, 2, 1};
constexpr int INTERLACE_STEP[4] = {8, 8, 4, 2};

void fill_pixels(uint32_t *p, size_t n, uint32_t v)
{
    for (size_t k = 0; k < n; k++)
        p[k] = v;
}

// The 256 colours of an image's map as container words; indices past the
// map read as black. Without any map, index 1 is white and all others
// black.
void colour_table(const ColorMapObject *map, uint32_t *table)
{
    std::memset(table, 0, 256 * sizeof(uint32_t));
    if (!map || !map->Colors) {
        table[1] = 0xFFFFFF;
        return;
    }
    const int count = map->ColorCount < 256 ? map->ColorCount : 256;
    for (int k = 0; k < count; k++) {
        const GifColorType &c = map->Colors[k];
        uint32_t v = (uint32_t)c.Red | (uint32_t)c.Green << 8 | (uint32_t)c.Blue << 16;
        if (v == TRANSPARENT_MARK) v = MARK_STAND_IN;
        table[k] = v;
    }
}

// What the canvas holds: nothing is drawn on it until an image needs it,
// and the update that an image's disposal makes waits for the next image,
// so that a still image costs no copies.
struct canvas_state {
    int32_t sw, sh;
    uint32_t *pixels; // null while the canvas is all TRANSPARENT_MARK
    // The update left by the last image.
    bool pending;
    int32_t disposal;
    int32_t left, top, width, height;
    const uint32_t *src; // the frame the image was drawn into
};

bool canvas_materialize(canvas_state *c)
{
    if (c->pixels) return true;
    c->pixels = bmem_new_array<uint32_t>((uint64_t)c->sw * (uint64_t)c->sh, "vel_vm_load");
    if (!c->pixels) return false;
    fill_pixels(c->pixels, (size_t)c->sw * (size_t)c->sh, TRANSPARENT_MARK);
    return true;
}

bool canvas_apply_pending(canvas_state *c)
{
    if (!c->pending) return true;
    c->pending = false;
    if (c->disposal <= 1) {
        // The canvas becomes the frame; outside the image's rectangle they
        // are already equal.
        if (!canvas_materialize(c)) return false;
        for (int32_t y = c->top; y < c->top + c->height; y++)
            std::memcpy(c->pixels + (size_t)y * c->sw + c->left,
                        c->src + (size_t)y * c->sw + c->left, (size_t)c->width * 4);
    } else if (c->disposal == 2 && c->pixels) {
        for (int32_t y = c->top; y < c->top + c->height; y++)
            fill_pixels(c->pixels + (size_t)y * c->sw + c->left, (size_t)c->width,
                        TRANSPARENT_MARK);
    }
    return true;
}

struct gif_reader {
    GifFileType *gif;
    int32_t cnum;
    vel_vm *vm;
    canvas_state canvas;
    uint8_t *line;
    uint32_t *frame_buf; // frames after the first are drawn here and packed
    int32_t frame;
    int32_t images;
    int32_t fps;
    bool fps_set;
    int32_t disposal;
    bool transparency;
    int32_t transparent_index;
    bool transparency_seen;
    bool frame0_drawn; // every pixel of the container's data has been written
    bool failed;       // the file has no picture to give: the load fails
};

// Ends the animation before frame n: the frames from n on go, and the
// "frames" property follows.
void drop_frames_from(int32_t n, gif_reader *r)
{
    vel_vm_anim_hdata *a =
        static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(r->cnum, r->vm));
    if (!a || a->kind != VEL_HDATA_ANIM || a->frames_num <= (uint32_t)n) return;
    for (uint32_t k = (uint32_t)n; k < a->frames_num; k++) {
        bmem_free(a->frames[k].data);
        a->frames[k].data = nullptr;
    }
    a->frames_num = (uint32_t)n;
    vel_vm_set_container_int_property(r->cnum, "frames", -1, n, r->vm);
}

void read_graphic_control(gif_reader *r, const GifByteType *ext)
{
    if (!ext || ext[0] < 4) return;
    const int packed = ext[1];
    const int delay = ext[2] | ext[3] << 8;
    r->transparency = (packed & 1) != 0;
    if (r->transparency) {
        r->transparent_index = ext[4];
        r->transparency_seen = true;
    }
    if (!r->fps_set) {
        r->fps_set = true;
        r->fps = delay == 0 ? 100 : 100 / delay;
        if (r->fps == 0) r->fps = 1;
    }
    r->disposal = (packed >> 2) & 7;
    if (r->images > 0) r->frame++;
}

// Draws one image whose descriptor has been read; false ends reading.
bool read_image(gif_reader *r)
{
    GifFileType *gif = r->gif;
    const GifImageDesc &d = gif->Image;
    r->images++;
    if (gif_load_create_frame(r->frame, r->cnum, gif, r->vm) != 0) return false;
    canvas_state *cv = &r->canvas;
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
        (int64_t)d.Left + d.Width > cv->sw || (int64_t)d.Top + d.Height > cv->sh) {
        vel_vm_logf(r->vm, "GIF loading error: image is not confined to screen dimension.\n");
        return false;
    }

    uint32_t table[256];
    colour_table(gif_load_get_colormap(gif), table);

    if (!canvas_apply_pending(cv)) return false;
    uint32_t *fb;
    if (r->frame == 0) {
        fb = static_cast<uint32_t *>(vel_vm_get_container_data(r->cnum, r->vm));
    } else {
        if (!r->frame_buf)
            r->frame_buf = bmem_new_array<uint32_t>((uint64_t)cv->sw * (uint64_t)cv->sh,
                                                    "gif_load_get_frame_ptr");
        fb = r->frame_buf;
    }
    if (!fb) return false;

    // The frame starts as the canvas. An image that covers an untouched
    // canvas needs no copy: its transparent pixels are given the mark.
    const bool covers = d.Left == 0 && d.Top == 0 && d.Width == cv->sw && d.Height == cv->sh;
    const bool mark_transparent = !cv->pixels && covers;
    if (cv->pixels)
        std::memcpy(fb, cv->pixels, (size_t)cv->sw * cv->sh * 4);
    else if (!covers)
        fill_pixels(fb, (size_t)cv->sw * cv->sh, TRANSPARENT_MARK);

    const int tindex = r->transparency ? r->transparent_index : -1;
    bool ok = true;
    auto draw_row = [&](int32_t row) {
        if (DGifGetLine(gif, r->line, d.Width) == GIF_ERROR) return false;
        uint32_t *out = fb + (size_t)row * cv->sw + d.Left;
        const uint8_t *in = r->line;
        if (tindex < 0) {
            for (int32_t x = 0; x < d.Width; x++)
                out[x] = table[in[x]];
        } else {
            for (int32_t x = 0; x < d.Width; x++) {
                if (in[x] != tindex)
                    out[x] = table[in[x]];
                else if (mark_transparent)
                    out[x] = TRANSPARENT_MARK;
            }
        }
        return true;
    };
    // Where the rows stopped: the pass and the row that could not be read.
    int failed_pass = 4;
    int32_t failed_row = 0;
    if (d.Interlace) {
        for (int pass = 0; pass < 4 && ok; pass++)
            for (int32_t y = INTERLACE_START[pass]; y < d.Height; y += INTERLACE_STEP[pass])
                if (!draw_row(d.Top + y)) {
                    ok = false;
                    failed_pass = pass;
                    failed_row = y;
                    break;
                }
    } else {
        for (int32_t y = 0; y < d.Height && ok; y++)
            if (!draw_row(d.Top + y)) {
                ok = false;
                failed_pass = 0;
                failed_row = y;
            }
    }
    // Data that end inside an image: a first image without one whole row
    // is no picture, and the load fails; a later frame cut short is not
    // shown, so the animation ends with the last complete frame.
    if (!ok && r->frame == 0 && failed_pass == 0 && failed_row == 0) {
        vel_vm_logf(r->vm, "GIF loading error: the first image ends before its first row\n");
        r->failed = true;
        return false;
    }
    if (!ok && r->frame > 0) {
        vel_vm_logf(r->vm, "GIF loading: frame %d is cut short; the animation ends at frame %d\n",
                    r->frame, r->frame - 1);
        drop_frames_from(r->frame, r);
        return false;
    }
    // A frame that was not copied from the canvas still holds what the
    // allocator or an earlier frame left in the rows that were never read:
    // they show the canvas, which is untouched.
    if (!ok && mark_transparent) {
        for (int32_t y = 0; y < d.Height; y++) {
            int pass = 0;
            if (d.Interlace) pass = y % 8 == 0 ? 0 : y % 8 == 4 ? 1 : y % 4 == 2 ? 2 : 3;
            if (pass > failed_pass || (pass == failed_pass && y >= failed_row))
                fill_pixels(fb + (size_t)(d.Top + y) * cv->sw, (size_t)cv->sw, TRANSPARENT_MARK);
        }
    }
    if (r->frame == 0) r->frame0_drawn = true;

    cv->pending = true;
    cv->disposal = r->disposal;
    cv->left = d.Left;
    cv->top = d.Top;
    cv->width = d.Width;
    cv->height = d.Height;
    cv->src = fb;
    if (r->frame > 0)
        vel_vm_container_hdata_pack_frame_from_buf(r->cnum, r->frame, fb, VEL_INT32, cv->sw, cv->sh,
                                                   r->vm);
    r->disposal = 0;
    return ok;
}

bool skip_extension_blocks(GifFileType *gif, GifByteType *ext)
{
    while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
    return true;
}

} // namespace

int gif_load_read_callback(GifFileType *gif, GifByteType *buf, int n)
{
    const int32_t *f = static_cast<const int32_t *>(gif->UserData);
    if (n <= 0) return 0;
    return (int)bfs_read(buf, 1, (uint64_t)n, *f);
}

int gif_save_write_callback(GifFileType *gif, const GifByteType *buf, int n)
{
    const int32_t *f = static_cast<const int32_t *>(gif->UserData);
    if (n <= 0) return 0;
    return (int)bfs_write(buf, 1, (uint64_t)n, *f);
}

ColorMapObject *gif_load_get_colormap(GifFileType *gif)
{
    if (gif->Image.ColorMap) return gif->Image.ColorMap;
    return gif->SColorMap;
}

int32_t gif_load_create_frame(int32_t n, int32_t cnum, GifFileType *, vel_vm *vm)
{
    if (n <= 0) return 0;
    vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c) return -1;
    vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(cnum, vm));
    if (!a) {
        if (vel_vm_create_container_hdata(cnum, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm) != 0)
            return -1;
        a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(cnum, vm));
    }
    if (a->kind != VEL_HDATA_ANIM) return -1;
    // A frame that exists already gets a further image drawn into it.
    if (a->frames_num >= (uint32_t)n + 1) return 0;
    const uint32_t old_num = a->frames_num;
    vel_vm_anim_frame *grown = static_cast<vel_vm_anim_frame *>(
        a->frames ? bmem_resize(a->frames, (uint64_t)(n + 1) * sizeof(vel_vm_anim_frame))
                  : bmem_new((uint64_t)(n + 1) * sizeof(vel_vm_anim_frame), __func__));
    if (!grown) return -1;
    a->frames = grown;
    for (uint32_t k = old_num; k < (uint32_t)n + 1; k++)
        std::memset(&a->frames[k], 0, sizeof(vel_vm_anim_frame));
    a->frames_num = (uint32_t)n + 1;
    vel_vm_set_container_int_property(cnum, "frames", -1, n + 1, vm);
    if (old_num == 0 && vel_vm_container_hdata_pack_frame_from_buf(cnum, 0, c->data, c->type,
                                                                   c->xsize, c->ysize, vm) != 0)
        return -1;
    // Each new frame starts as a copy of the one before it (several graphic
    // control extensions in a row skip frames, which then repeat the last).
    for (uint32_t k = old_num > 1 ? old_num : 1; k <= (uint32_t)n; k++) {
        const vel_vm_anim_frame &prev = a->frames[k - 1];
        vel_vm_anim_frame &cur = a->frames[k];
        cur.type = prev.type;
        cur.xsize = prev.xsize;
        cur.ysize = prev.ysize;
        if (prev.data) {
            const uint64_t bytes = bmem_get_size(prev.data);
            cur.data = bmem_new(bytes, __func__);
            if (!cur.data) return -1;
            std::memcpy(cur.data, prev.data, bytes);
        }
    }
    return 0;
}

int32_t vel_vm_load_gif(int32_t f, uint32_t options, vel_vm *vm)
{
    bfs_rewind(f);
    int32_t handle = f;
    GifFileType *gif = gifcompat_dgif_open(&handle, gif_load_read_callback);
    if (!gif) return -1;
    const int64_t pixels = (int64_t)gif->SWidth * gif->SHeight;
    if (gif->SWidth <= 0 || gif->SHeight <= 0 || pixels > MAX_SCREEN_PIXELS) {
        vel_vm_logf(vm, "GIF loading error: logical screen of %d x %d pixels refused\n",
                    gif->SWidth, gif->SHeight);
        gifcompat_dgif_close(gif);
        return -1;
    }
    // The container and the canvas the frames are composed on.
    const media_log log = media_vm_log(vm);
    if (!media_load_fits(f, (uint64_t)pixels * 8, &log)) {
        gifcompat_dgif_close(gif);
        return -1;
    }
    gif_reader r;
    std::memset(&r, 0, sizeof r);
    r.gif = gif;
    r.vm = vm;
    r.cnum = vel_vm_new_container(-1, gif->SWidth, gif->SHeight, VEL_INT32, nullptr, vm);
    if (r.cnum < 0) {
        vel_vm_logf(vm, "GIF loading error: can't create a container\n");
        gifcompat_dgif_close(gif);
        return -1;
    }
    r.canvas.sw = gif->SWidth;
    r.canvas.sh = gif->SHeight;
    r.line = static_cast<uint8_t *>(bmem_new((uint64_t)gif->SWidth, "vel_vm_load"));
    if (!r.line) {
        vel_vm_remove_container(r.cnum, vm);
        gifcompat_dgif_close(gif);
        return -1;
    }
    bool reading = true;
    // Reading that ends in a library error (the data stop) before any image
    // was read has no picture to give.
    bool read_error = false;
    while (reading) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            read_error = true;
            break;
        }
        switch (type) {
        case EXTENSION_RECORD_TYPE: {
            int code = 0;
            GifByteType *ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
                reading = false;
                read_error = true;
                break;
            }
            if (code == EXT_GRAPHIC_CONTROL) read_graphic_control(&r, ext);
            reading = skip_extension_blocks(gif, ext);
            read_error = !reading;
            break;
        }
        case IMAGE_DESC_RECORD_TYPE:
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                reading = false;
                read_error = true;
                break;
            }
            reading = read_image(&r);
            if (options & LOAD_FIRST_FRAME) reading = false;
            break;
        case TERMINATE_RECORD_TYPE:
            reading = false;
            break;
        default:
            break;
        }
    }

    if (read_error && r.images == 0) {
        vel_vm_logf(vm, "GIF loading error: the file ends before its first image\n");
        r.failed = true;
    }
    if (r.failed) {
        gifcompat_dgif_close(gif);
        bmem_free(r.line);
        bmem_free(r.canvas.pixels);
        bmem_free(r.frame_buf);
        vel_vm_remove_container(r.cnum, vm);
        return -1;
    }
    if (vel_vm_get_container_hdata_frames(r.cnum, vm) > 0) {
        vel_vm_set_container_int_property(r.cnum, "fps", -1, r.fps, vm);
        vel_vm_set_container_int_property(r.cnum, "frame", -1, 0, vm);
        vel_vm_set_container_int_property(r.cnum, "repeat", -1, -1, vm);
    }
    // A file whose first image was never drawn shows the empty canvas.
    if (!r.frame0_drawn)
        fill_pixels(static_cast<uint32_t *>(vel_vm_get_container_data(r.cnum, vm)), (size_t)pixels,
                    TRANSPARENT_MARK);
    if (r.transparency_seen) vel_vm_set_container_key_color(r.cnum, TRANSPARENT_MARK, vm);

    gifcompat_dgif_close(gif);
    bmem_free(r.line);
    bmem_free(r.canvas.pixels);
    bmem_free(r.frame_buf);
    return r.cnum;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

struct gif_reduce {
    int mode; // 0 the 3-3-2 palette, 1 grey
    bool dither;
    bool key_on;
    uint32_t key;
};

void fill_palette(int mode, GifColorType *pal)
{
    for (int i = 0; i < 256; i++) {
        if (mode == 1) {
            pal[i].Red = pal[i].Green = pal[i].Blue = (GifByteType)i;
            continue;
        }
        const int r = i & 7, g = (i >> 3) & 7, b = (i >> 6) & 3;
        pal[i].Red = (GifByteType)(r == 7 ? 255 : r * 32);
        pal[i].Green = (GifByteType)(g == 7 ? 255 : g * 32);
        pal[i].Blue = (GifByteType)(b == 3 ? 255 : b * 64);
    }
}

// One row of pixels as palette indices. With a key colour, index 1 is the
// transparent one: key-coloured pixels get it, and real pixels that would
// get it are given the nearer of its neighbours instead.
void reduce_row(const uint32_t *src, int32_t width, int32_t y, uint8_t *out, const gif_reduce &g)
{
    // The plain 3-3-2 reduction, the common case, as shifts alone.
    if (g.mode == 0 && !g.dither && !g.key_on) {
        for (int32_t x = 0; x < width; x++) {
            const uint32_t p = src[x];
            out[x] = (uint8_t)(((p >> 5) & 7) | ((p >> 13) & 7) << 3 | ((p >> 22) & 3) << 6);
        }
        return;
    }
    for (int32_t x = 0; x < width; x++) {
        const uint32_t p = src[x];
        uint32_t r = p & 0xFF, gr = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
        uint8_t idx;
        if (g.mode == 1) {
            idx = (uint8_t)((r + gr + b) / 3);
        } else {
            if (g.dither && ((x + y) & 1)) {
                const uint32_t trg = (y & 1) ? 9 : 20;
                const uint32_t tb = (y & 1) ? 19 : 41;
                if ((r & 31) > trg && r < 224) r += 32;
                if ((gr & 31) > trg && gr < 224) gr += 32;
                if ((b & 63) > tb && b < 192) b += 64;
            }
            idx = (uint8_t)((r >> 5) | ((gr >> 5) << 3) | ((b >> 6) << 6));
        }
        if (g.key_on) {
            if (p == g.key)
                idx = 1;
            else if (idx == 1)
                idx = (g.mode == 1 || r < 48) ? 0 : 2;
        }
        out[x] = idx;
    }
}

bool put_graphic_control(GifFileType *gif, int packed, int delay, int index)
{
    const GifByteType b[4] = {(GifByteType)packed, (GifByteType)(delay & 0xFF),
                              (GifByteType)((delay >> 8) & 0xFF), (GifByteType)index};
    return EGifPutExtension(gif, EXT_GRAPHIC_CONTROL, 4, b) != GIF_ERROR;
}

// Writes one picture of width x height pixels (rows of stride pixels) as an
// image at the screen's origin, clipped to the screen.
bool put_picture(GifFileType *gif, const uint32_t *pixels, int32_t width, int32_t height,
                 int32_t stride, int32_t sw, int32_t sh, uint8_t *line, const gif_reduce &g)
{
    const int32_t w = width < sw ? width : sw;
    const int32_t h = height < sh ? height : sh;
    if (EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_ERROR) return false;
    for (int32_t y = 0; y < h; y++) {
        reduce_row(pixels + (size_t)y * stride, w, y, line, g);
        if (EGifPutLine(gif, line, w) == GIF_ERROR) return false;
    }
    return true;
}

} // namespace

int32_t vel_vm_save_gif(int32_t cnum, int32_t f, uint32_t options, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    if (c->type != VEL_INT32) {
        vel_vm_logf(vm, "GIF saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    if (c->xsize > 65535 || c->ysize > 65535) {
        vel_vm_logf(vm, "GIF saving: %d x %d pixels is larger than a GIF can be\n", c->xsize,
                    c->ysize);
        return -1;
    }
    const int32_t frames = vel_vm_get_container_hdata_frames(cnum, vm);
    gif_reduce g;
    g.mode = (options & GIF_PALETTE_MASK) == GIF_GRAYSCALE ? 1 : 0;
    g.dither = g.mode == 0 && (options & GIF_DITHER);
    g.key_on = (c->flags & CFLAG_KEY) != 0;
    g.key = c->key;

    // The line holds the widest picture: the container or any frame.
    int32_t max_width = c->xsize;
    for (int32_t k = 0; k < frames; k++) {
        int32_t fx = -1;
        vel_vm_get_container_hdata_frame_info(cnum, k, nullptr, &fx, nullptr, vm);
        if (fx > max_width) max_width = fx;
    }

    int32_t handle = f;
    GifFileType *gif =
        gifcompat_egif_open(&handle, gif_save_write_callback, frames > 0 || g.key_on);
    if (!gif) return -1;
    uint8_t *line = static_cast<uint8_t *>(bmem_new((uint64_t)max_width, "vel_vm_save"));
    GifColorType *pal = bmem_new_array<GifColorType>(256, "vel_vm_save");
    ColorMapObject *map = nullptr;
    bool ok = line && pal;
    bool logged = false;
    if (ok) {
        fill_palette(g.mode, pal);
        map = gifcompat_make_map_object(256, pal);
        ok = map && EGifPutScreenDesc(gif, c->xsize, c->ysize, 8, 0, map) != GIF_ERROR;
    }

    if (ok && frames == 0) {
        // A still image with a key colour needs its graphic control
        // extension for the transparent index.
        if (g.key_on) ok = put_graphic_control(gif, 1, 0, 1);
        ok = ok && put_picture(gif, static_cast<const uint32_t *>(c->data), c->xsize, c->ysize,
                               c->xsize, c->xsize, c->ysize, line, g);
    } else if (ok) {
        const vel_sym *rp = vel_vm_get_container_property(cnum, "repeat", -1, vm);
        int32_t loops = rp ? vel_vm_get_container_int_property(cnum, "repeat", -1, vm) : 0;
        if (loops < 0) loops = 0;
        if (loops > 65535) loops = 65535;
        const GifByteType loop_block[3] = {1, (GifByteType)(loops & 0xFF),
                                           (GifByteType)(loops >> 8)};
        ok = gifcompat_egif_put_extension_first(gif, EXT_APPLICATION, 11, "NETSCAPE2.0") !=
                 GIF_ERROR &&
             gifcompat_egif_put_extension_last(gif, 3, loop_block) != GIF_ERROR;
        const int32_t fps = vel_vm_get_container_int_property(cnum, "fps", -1, vm);
        const int delay = fps > 0 ? 100 / fps : 5;
        for (int32_t k = 0; ok && k < frames; k++) {
            int32_t type = -1, fx = -1, fy = -1;
            vel_vm_get_container_hdata_frame_info(cnum, k, &type, &fx, &fy, vm);
            if (type < 0) type = c->type;
            if (fx < 0) fx = c->xsize;
            if (fy < 0) fy = c->ysize;
            if (type != VEL_INT32) {
                vel_vm_logf(vm, "GIF saving: frame %d is not PIXEL; left out.\n", (int)k);
                continue;
            }
            const int64_t bytes = vel_vm_get_container_hdata_frame_bytes(cnum, k, vm);
            uint32_t *buf = bytes > 0
                                ? static_cast<uint32_t *>(bmem_new((uint64_t)bytes, "vel_vm_save"))
                                : nullptr;
            if (!buf || vel_vm_container_hdata_unpack_frame_to_buf(cnum, k, buf, vm) != 0) {
                vel_vm_logf(vm, "GIF saving: frame %d can't be unpacked.\n", (int)k);
                bmem_free(buf);
                ok = false;
                logged = true;
                break;
            }
            ok = put_graphic_control(gif, g.key_on ? 9 : 0, delay, g.key_on ? 1 : 0) &&
                 put_picture(gif, buf, fx, fy, fx, c->xsize, c->ysize, line, g);
            bmem_free(buf);
        }
    }

    if (map) gifcompat_free_map_object(map);
    // Closing writes the trailer; a file that cannot be finished is a
    // failed save.
    if (gifcompat_egif_close(gif) == GIF_ERROR) ok = false;
    if (!ok && !logged) vel_vm_logf(vm, "GIF saving: write error\n");
    bmem_free(line);
    bmem_free(pal);
    return ok ? 0 : -1;
}
