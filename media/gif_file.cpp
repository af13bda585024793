// GIF files through giflib: read with every frame composed on the logical
// screen and handed to a frame sink, and written with a fixed 3-3-2 colour
// palette or a grey ramp, animations with a loop extension and one graphic
// control extension per frame.
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm.h"
#include "media/gif_compat.h"
#include "media/media.h"
#include "media/media_codec.h"
#include "media/media_io.h"

// The library's I/O callbacks; the record's user data is the address of the
// int32 engine file handle.
int gif_load_read_callback(GifFileType *gif, GifByteType *buf, int n);
int gif_save_write_callback(GifFileType *gif, const GifByteType *buf, int n);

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
    const media_frame_sink *sink;
    const media_log *log;
    uint32_t *first; // the first picture's buffer, from the sink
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
    // What the load has made, held to the load limit: the first picture,
    // the canvas, the line and the frame buffer, and the frames' storage
    // as the sink counts it; frames 0 to frames_made - 1 exist.
    int32_t file;
    uint64_t working;
    uint64_t stored;
    int32_t frames_made;
};

// Whether bytes more fit within the load limit; the limit's line when not.
bool fits(const gif_reader *r, uint64_t bytes)
{
    return media_load_fits(r->file, r->working + r->stored + bytes, r->log);
}

// Makes frames up to n one at a time, each only once the most it can take
// fits: a run of graphic control extensions makes a copy of the last frame
// for each.
bool make_frames_to(gif_reader *r, int32_t n)
{
    const media_frame_sink *s = r->sink;
    for (int32_t k = r->frames_made; k <= n; k++) {
        if (!fits(r, s->frame_bytes_max(s->user))) return false;
        if (s->make_frames(k, s->user) != 0) return false;
        r->stored += s->frame_bytes(k, s->user);
        r->frames_made = k + 1;
    }
    return true;
}

// Gives the current frame its picture, once the most that storing it can
// take fits.
bool store_frame(gif_reader *r, const uint32_t *pixels)
{
    const media_frame_sink *s = r->sink;
    if (!fits(r, s->frame_bytes_max(s->user))) return false;
    const uint64_t before = s->frame_bytes(r->frame, s->user);
    s->store_frame(r->frame, pixels, s->user);
    r->stored = r->stored - before + s->frame_bytes(r->frame, s->user);
    return true;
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
    if (r->frame > 0 && !make_frames_to(r, r->frame)) return false;
    canvas_state *cv = &r->canvas;
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
        (int64_t)d.Left + d.Width > cv->sw || (int64_t)d.Top + d.Height > cv->sh) {
        media_logf(r->log, "GIF loading error: image is not confined to screen dimension.\n");
        return false;
    }

    uint32_t table[256];
    colour_table(gif_load_get_colormap(gif), table);

    if (!canvas_apply_pending(cv)) return false;
    uint32_t *fb;
    if (r->frame == 0) {
        fb = r->first;
    } else {
        if (!r->frame_buf) {
            const uint64_t bytes = (uint64_t)cv->sw * (uint64_t)cv->sh * sizeof(uint32_t);
            if (!fits(r, bytes)) {
                r->sink->drop_frames(r->frame, r->sink->user);
                return false;
            }
            r->frame_buf = bmem_new_array<uint32_t>((uint64_t)cv->sw * (uint64_t)cv->sh,
                                                    "gif_load_get_frame_ptr");
            r->working += bytes;
        }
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
        media_logf(r->log, "GIF loading error: the first image ends before its first row\n");
        r->failed = true;
        return false;
    }
    if (!ok && r->frame > 0) {
        media_logf(r->log, "GIF loading: frame %d is cut short; the animation ends at frame %d\n",
                   r->frame, r->frame - 1);
        r->sink->drop_frames(r->frame, r->sink->user);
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
    r->disposal = 0;
    // A frame beyond the load limit ends the animation with the frame
    // before it, as a frame cut short does.
    if (r->frame > 0 && !store_frame(r, fb)) {
        r->sink->drop_frames(r->frame, r->sink->user);
        return false;
    }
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

int32_t gif_file_read(int32_t f, uint32_t options, const media_frame_sink *sink,
                      media_gif_info *info, const media_log *log)
{
    bfs_rewind(f);
    int32_t handle = f;
    GifFileType *gif = gifcompat_dgif_open(&handle, gif_load_read_callback);
    if (!gif) return -1;
    const int64_t pixels = (int64_t)gif->SWidth * gif->SHeight;
    if (gif->SWidth <= 0 || gif->SHeight <= 0 || pixels > MAX_SCREEN_PIXELS) {
        media_logf(log, "GIF loading error: logical screen of %d x %d pixels refused\n",
                   gif->SWidth, gif->SHeight);
        gifcompat_dgif_close(gif);
        return -1;
    }
    // The first picture and the canvas the frames are composed on.
    if (!media_load_fits(f, (uint64_t)pixels * 8, log)) {
        gifcompat_dgif_close(gif);
        return -1;
    }
    gif_reader r;
    std::memset(&r, 0, sizeof r);
    r.gif = gif;
    r.sink = sink;
    r.log = log;
    r.first = sink->begin(gif->SWidth, gif->SHeight, sink->user);
    if (!r.first) {
        media_logf(log, "GIF loading error: can't create a container\n");
        gifcompat_dgif_close(gif);
        return -1;
    }
    r.file = f;
    r.working = (uint64_t)pixels * 8 + (uint64_t)gif->SWidth;
    r.canvas.sw = gif->SWidth;
    r.canvas.sh = gif->SHeight;
    r.line = static_cast<uint8_t *>(bmem_new((uint64_t)gif->SWidth, "vel_vm_load"));
    if (!r.line) {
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
        media_logf(log, "GIF loading error: the file ends before its first image\n");
        r.failed = true;
    }
    if (r.failed) {
        gifcompat_dgif_close(gif);
        bmem_free(r.line);
        bmem_free(r.canvas.pixels);
        bmem_free(r.frame_buf);
        return -1;
    }
    // A file whose first image was never drawn shows the empty canvas.
    if (!r.frame0_drawn) fill_pixels(r.first, (size_t)pixels, TRANSPARENT_MARK);
    info->fps = r.fps;
    info->has_key = r.transparency_seen ? 1 : 0;
    info->key = TRANSPARENT_MARK;

    gifcompat_dgif_close(gif);
    bmem_free(r.line);
    bmem_free(r.canvas.pixels);
    bmem_free(r.frame_buf);
    return 0;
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

int32_t gif_file_write(int32_t f, const media_image *im, const media_frame_source *src,
                       int32_t loops, int32_t fps, uint32_t options, const media_log *log)
{
    if (!im->pixels) return -1;
    if (im->width > 65535 || im->height > 65535) {
        media_logf(log, "GIF saving: %d x %d pixels is larger than a GIF can be\n", im->width,
                   im->height);
        return -1;
    }
    const int32_t frames = src ? src->frames : 0;
    gif_reduce g;
    g.mode = (options & GIF_PALETTE_MASK) == GIF_GRAYSCALE ? 1 : 0;
    g.dither = g.mode == 0 && (options & GIF_DITHER);
    g.key_on = im->has_key != 0;
    g.key = im->key;

    // The line holds the widest picture: the image or any frame.
    int32_t max_width = im->width;
    for (int32_t k = 0; k < frames; k++) {
        int32_t type = -1, fx = -1, fy = -1;
        src->info(k, &type, &fx, &fy, src->user);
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
        ok = map && EGifPutScreenDesc(gif, im->width, im->height, 8, 0, map) != GIF_ERROR;
    }

    if (ok && frames == 0) {
        // A still image with a key colour needs its graphic control
        // extension for the transparent index.
        if (g.key_on) ok = put_graphic_control(gif, 1, 0, 1);
        ok = ok && put_picture(gif, im->pixels, im->width, im->height, im->width, im->width,
                               im->height, line, g);
    } else if (ok) {
        if (loops < 0) loops = 0;
        if (loops > 65535) loops = 65535;
        const GifByteType loop_block[3] = {1, (GifByteType)(loops & 0xFF),
                                           (GifByteType)(loops >> 8)};
        ok = gifcompat_egif_put_extension_first(gif, EXT_APPLICATION, 11, "NETSCAPE2.0") !=
                 GIF_ERROR &&
             gifcompat_egif_put_extension_last(gif, 3, loop_block) != GIF_ERROR;
        const int delay = fps > 0 ? 100 / fps : 5;
        for (int32_t k = 0; ok && k < frames; k++) {
            int32_t type = -1, fx = -1, fy = -1;
            src->info(k, &type, &fx, &fy, src->user);
            if (type < 0) type = VEL_INT32;
            if (fx < 0) fx = im->width;
            if (fy < 0) fy = im->height;
            if (type != VEL_INT32) {
                media_logf(log, "GIF saving: frame %d is not PIXEL; left out.\n", (int)k);
                continue;
            }
            const int64_t bytes = src->bytes(k, src->user);
            uint32_t *buf = bytes > 0
                                ? static_cast<uint32_t *>(bmem_new((uint64_t)bytes, "vel_vm_save"))
                                : nullptr;
            if (!buf || src->unpack(k, buf, src->user) != 0) {
                media_logf(log, "GIF saving: frame %d can't be unpacked.\n", (int)k);
                bmem_free(buf);
                ok = false;
                logged = true;
                break;
            }
            ok = put_graphic_control(gif, g.key_on ? 9 : 0, delay, g.key_on ? 1 : 0) &&
                 put_picture(gif, buf, fx, fy, fx, im->width, im->height, line, g);
            bmem_free(buf);
        }
    }

    if (map) gifcompat_free_map_object(map);
    // Closing writes the trailer; a file that cannot be finished is a
    // failed save.
    if (gifcompat_egif_close(gif) == GIF_ERROR) ok = false;
    if (!ok && !logged) media_logf(log, "GIF saving: write error\n");
    bmem_free(line);
    bmem_free(pal);
    return ok ? 0 : -1;
}
