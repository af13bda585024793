// Loading a file into a new container: the format from the file's first
// bytes, its reader, and raw bytes when that reader gives nothing.
#include "media/media.h"

#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "media/jpeg_file.h"
#include "media/media_codec.h"
#include "media/media_io.h"

namespace {

// The detector's codes 1..12 in order, as formats.
constexpr int32_t load_format_map[12] = {
    FORMAT_WAVE, FORMAT_AIFF, FORMAT_RAW, FORMAT_RAW, FORMAT_RAW, FORMAT_RAW,
    FORMAT_JPEG, FORMAT_PNG,  FORMAT_GIF, FORMAT_RAW, FORMAT_RAW, FORMAT_VELMCONTAINER,
};

int32_t format_of(int code)
{
    // Codes count from 1 and the table from 0: code 8 reads entry 7, FORMAT_PNG. A code outside
    // the table, 0 included, is loaded as raw bytes.
    if (code < 1 || code > 12) return FORMAT_RAW;
    return load_format_map[code - 1];
}

int32_t run_reader(int32_t format, int32_t f, uint32_t options, vel_vm *vm)
{
    // Only the GIF reader takes the options word; the other readers ignore it. Formats without a
    // case of their own are read as raw bytes.
    switch (format) {
    case FORMAT_JPEG:
        return vel_vm_load_jpeg(f, vm);
    case FORMAT_PNG:
        return vel_vm_load_png(f, vm);
    case FORMAT_GIF:
        return vel_vm_load_gif(f, options, vm);
    case FORMAT_WAVE:
        return vel_vm_load_wave(f, vm);
    case FORMAT_AIFF:
        return vel_vm_load_aiff(f, vm);
    case FORMAT_VELMCONTAINER:
        return vel_vm_load_container_file(f, vm);
    default:
        return vel_vm_load_raw(f, vm);
    }
}

// The containers of an image record: a PIXEL container that takes the
// pixels, an INT8 alpha container that takes the opacities, and the key
// colour. The container's number, or -1 with the record freed.
int32_t container_from_image(media_image *im, const char *fail_msg, vel_vm *vm)
{
    // The container is built over the record's own pixel buffer, with no copy here. If that fails
    // the record still owns the buffer, and media_image_free releases it.
    const int32_t n = vel_vm_new_container(-1, im->width, im->height, VEL_INT32, im->pixels, vm);
    if (n < 0) {
        vel_vm_logf(vm, "%s", fail_msg);
        media_image_free(im);
        return -1;
    }
    // The container holds the pixels from here on. Clearing the pointer keeps the media_image_free
    // of the alpha failure below from freeing them a second time.
    im->pixels = nullptr;
    if (im->alpha) {
        const int32_t a = vel_vm_new_container(-1, im->width, im->height, VEL_INT8, im->alpha, vm);
        if (a < 0) {
            vel_vm_logf(vm, "%s", fail_msg);
            // The image container was already made, so it has to go too; the record then has only
            // its alpha left to free.
            vel_vm_remove_container(n, vm);
            media_image_free(im);
            return -1;
        }
        im->alpha = nullptr;
        vel_vm_set_container_alpha(n, a, vm);
    }
    if (im->has_key) vel_vm_set_container_key_color(n, im->key, vm);
    return n;
}

// Reads a sound file with a codec into the one-dimensional container that
// takes its samples, with the properties "sample_rate" and "channels". Its
// number, or -1.
int32_t load_sound(int32_t f, int32_t (*read)(int32_t, media_sound *, const media_log *),
                   const char *fail_msg, vel_vm *vm)
{
    const media_log log = media_vm_log(vm);
    media_sound snd = {};
    if (read(f, &snd, &log) != 0) return -1;
    const int32_t n = vel_vm_new_container(-1, (int32_t)snd.samples, 1, snd.type, snd.data, vm);
    // As with images, the samples change hands only when the container exists, so a failure frees
    // them here.
    if (n < 0) {
        vel_vm_logf(vm, "%s", fail_msg);
        media_sound_free(&snd);
        return -1;
    }
    vel_vm_set_container_int_property(n, "sample_rate", -1, snd.rate, vm);
    vel_vm_set_container_int_property(n, "channels", -1, snd.channels, vm);
    return n;
}

// The container that a GIF's pictures are read into: the first picture is
// its data, later ones its animation frames.
struct frame_target {
    // Stays -1 until target_begin has made the container; vel_vm_load_gif relies on that to know
    // whether a failed read left something to remove.
    int32_t cnum;
    vel_vm *vm;
};

// Makes the container without a buffer of the caller's and hands back the container's own data
// pointer, so the first picture is drawn straight into it. Null tells the reader that no container
// could be made.
uint32_t *target_begin(int32_t width, int32_t height, void *user)
{
    frame_target *t = static_cast<frame_target *>(user);
    t->cnum = vel_vm_new_container(-1, width, height, VEL_INT32, nullptr, t->vm);
    return t->cnum < 0 ? nullptr
                       : static_cast<uint32_t *>(vel_vm_get_container_data(t->cnum, t->vm));
}

// Makes sure that frames 0 to n exist. Called with n = 1 on a container without frames, it creates
// the animation header, allocates two entries, packs the container's own picture as frame 0 and
// copies that into frame 1, ready for the next image to be drawn over it.
int32_t target_make_frames(int32_t n, void *user)
{
    const frame_target *t = static_cast<const frame_target *>(user);
    vel_vm *vm = t->vm;
    vel_vm_container *c = vel_vm_get_container(t->cnum, vm);
    if (!c) return -1;
    vel_vm_anim_hdata *a =
        static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(t->cnum, vm));
    if (!a) {
        if (vel_vm_create_container_hdata(t->cnum, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm) !=
            0)
            return -1;
        a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(t->cnum, vm));
    }
    // The header slot can hold other kinds of data, whose layout must not be read as animation
    // frames.
    if (a->kind != VEL_HDATA_ANIM) return -1;
    // A frame that exists already gets a further image drawn into it.
    if (a->frames_num >= (uint32_t)n + 1) return 0;
    const uint32_t old_num = a->frames_num;
    vel_vm_anim_frame *grown = static_cast<vel_vm_anim_frame *>(
        a->frames
            ? bmem_resize(a->frames, (uint64_t)(n + 1) * sizeof(vel_vm_anim_frame))
            : bmem_new((uint64_t)(n + 1) * sizeof(vel_vm_anim_frame), "gif_load_create_frame"));
    if (!grown) return -1;
    // Stored at once, because resizing may have moved the block and left the old pointer stale,
    // and the steps below can still fail.
    a->frames = grown;
    // New entries are cleared before the count takes them in. If a later step fails, the frames
    // not yet filled have null data instead of stray pointers.
    for (uint32_t k = old_num; k < (uint32_t)n + 1; k++)
        std::memset(&a->frames[k], 0, sizeof(vel_vm_anim_frame));
    a->frames_num = (uint32_t)n + 1;
    vel_vm_set_container_int_property(t->cnum, "frames", -1, n + 1, vm);
    // Only the first growth packs frame 0: the container's data is the first picture, and the
    // copies below need a packed frame to start from.
    if (old_num == 0 && vel_vm_container_hdata_pack_frame_from_buf(t->cnum, 0, c->data, c->type,
                                                                   c->xsize, c->ysize, vm) != 0)
        return -1;
    // Each new frame starts as a copy of the one before it (several graphic
    // control extensions in a row skip frames, which then repeat the last).
    for (uint32_t k = old_num > 1 ? old_num : 1; k <= (uint32_t)n; k++) {
        // k is at least 1, so there is a frame before it. Going upwards matters: with old_num 3
        // and n 4, frame 2 is copied into 3 and then 3 into 4.
        const vel_vm_anim_frame &prev = a->frames[k - 1];
        vel_vm_anim_frame &cur = a->frames[k];
        cur.type = prev.type;
        cur.xsize = prev.xsize;
        cur.ysize = prev.ysize;
        if (prev.data) {
            // The length of a packed stream comes from its memory block, so the frame is
            // duplicated without unpacking it.
            const uint64_t bytes = bmem_get_size(prev.data);
            cur.data = bmem_new(bytes, "gif_load_create_frame");
            if (!cur.data) return -1;
            std::memcpy(cur.data, prev.data, bytes);
        }
    }
    return 0;
}

// Packs a whole picture of the container's width and height, so pixels must hold xsize * ysize
// words even when the GIF image changed only a part of it.
int32_t target_store_frame(int32_t n, const uint32_t *pixels, void *user)
{
    const frame_target *t = static_cast<const frame_target *>(user);
    const vel_vm_container *c = vel_vm_get_container(t->cnum, t->vm);
    if (!c) return -1;
    return vel_vm_container_hdata_pack_frame_from_buf(t->cnum, n, pixels, VEL_INT32, c->xsize,
                                                      c->ysize, t->vm);
}

// Ends the animation before frame n: the frames from n on go, and the
// "frames" property follows.
void target_drop_frames(int32_t n, void *user)
{
    const frame_target *t = static_cast<const frame_target *>(user);
    vel_vm_anim_hdata *a =
        static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(t->cnum, t->vm));
    // Nothing happens when the animation already has n frames or fewer.
    if (!a || a->kind != VEL_HDATA_ANIM || a->frames_num <= (uint32_t)n) return;
    for (uint32_t k = (uint32_t)n; k < a->frames_num; k++) {
        bmem_free(a->frames[k].data);
        a->frames[k].data = nullptr;
    }
    // Only the count shrinks; the array keeps its memory. If frames are added again,
    // target_make_frames resizes the array and clears the entries from this count on.
    a->frames_num = (uint32_t)n;
    vel_vm_set_container_int_property(t->cnum, "frames", -1, n, t->vm);
}

// A frame takes its entry in the frame array and its packed stream.
uint64_t target_frame_bytes(int32_t n, void *user)
{
    const frame_target *t = static_cast<const frame_target *>(user);
    const vel_vm_anim_hdata *a =
        static_cast<const vel_vm_anim_hdata *>(vel_vm_get_container_hdata(t->cnum, t->vm));
    if (!a || a->kind != VEL_HDATA_ANIM || n < 0 || (uint32_t)n >= a->frames_num) return 0;
    const void *data = a->frames[n].data;
    return sizeof(vel_vm_anim_frame) + (data ? bmem_get_size(data) : 0);
}

// The upper bound for a frame that is not packed yet, next to target_frame_bytes, which measures a
// stored one. A picture of 100 x 50 has 20000 unpacked bytes, and the packer's worst case for that
// plus one array entry is the result.
uint64_t target_frame_bytes_max(void *user)
{
    const frame_target *t = static_cast<const frame_target *>(user);
    const vel_vm_container *c = vel_vm_get_container(t->cnum, t->vm);
    if (!c) return 0;
    const uint64_t bytes = (uint64_t)c->xsize * (uint64_t)c->ysize * sizeof(uint32_t);
    return sizeof(vel_vm_anim_frame) + vel_vm_anim_packed_bytes_max(bytes);
}

} // namespace

int32_t vel_vm_load_gif(int32_t f, uint32_t options, vel_vm *vm)
{
    // The sink carries the address of t to each callback, so t must live until gif_file_read
    // returns; afterwards it tells which container was made.
    frame_target t = {-1, vm};
    const media_frame_sink sink = {target_begin,       target_make_frames,
                                   target_store_frame, target_drop_frames,
                                   target_frame_bytes, target_frame_bytes_max,
                                   &t};
    media_gif_info info = {};
    const media_log log = media_vm_log(vm);
    if (gif_file_read(f, options, &sink, &info, &log) != 0) {
        // A read can fail after the first picture was begun, so the partly filled container is
        // removed here.
        if (t.cnum >= 0) vel_vm_remove_container(t.cnum, vm);
        return -1;
    }
    // A GIF without animation frames gets none of these properties. vel_vm_save_gif reads "fps"
    // and "repeat" back when the container is saved as a GIF.
    if (vel_vm_get_container_hdata_frames(t.cnum, vm) > 0) {
        vel_vm_set_container_int_property(t.cnum, "fps", -1, info.fps, vm);
        vel_vm_set_container_int_property(t.cnum, "frame", -1, 0, vm);
        vel_vm_set_container_int_property(t.cnum, "repeat", -1, -1, vm);
    }
    if (info.has_key) vel_vm_set_container_key_color(t.cnum, info.key, vm);
    return t.cnum;
}

int32_t vel_vm_load_png(int32_t f, vel_vm *vm)
{
    const media_log log = media_vm_log(vm);
    media_image im = {};
    if (png_file_read(f, &im, &log) != 0) return -1;
    return container_from_image(&im, "PNG loading: error during read_image\n", vm);
}

int32_t vel_vm_load_wave(int32_t f, vel_vm *vm)
{
    return load_sound(f, wave_file_read, "WAVE loading: can't create the sample\n", vm);
}

int32_t vel_vm_load_aiff(int32_t f, vel_vm *vm)
{
    return load_sound(f, aiff_file_read, "AIFF loading: can't create the new container\n", vm);
}

int32_t vel_vm_load_jpeg(int32_t f, vel_vm *vm)
{
    // Rewinds for itself, because load_jpeg is given an open handle whose position may be
    // anywhere.
    bfs_rewind(f);
    int32_t width = 0;
    int32_t height = 0;
    void *pixels = load_jpeg(nullptr, f, &width, &height, nullptr, JPEG_PIXELS_32);
    if (!pixels) return -1;
    const int32_t n = vel_vm_new_container(-1, width, height, VEL_INT32, pixels, vm);
    if (n < 0) bmem_free(pixels);
    return n;
}

// With a nonzero f the file is the caller's: name is not used and the handle stays open. With f at
// 0 the file is opened by name and closed again before returning.
int32_t vel_vm_load(const char *name, int32_t f, uint32_t options, vel_vm *vm)
{
    if (!vm) return -1;
    int32_t file = f;
    if (!file) {
        if (!name) return -1;
        file = bfs_open(name, "rb");
        if (!file) return -1;
    }

    int32_t format = format_of(bfs_get_file_format(nullptr, file));
    int32_t n = run_reader(format, file, options, vm);
    // The failed reader may have stopped anywhere in the file, which does no harm since the raw
    // reader rewinds. A failed raw load is not tried twice.
    if (n < 0 && format != FORMAT_RAW) {
        format = FORMAT_RAW;
        n = vel_vm_load_raw(file, vm);
    }
    // Records the format that really gave the container: a damaged PNG that came in as plain bytes
    // is marked FORMAT_RAW, not FORMAT_PNG.
    if (n >= 0) vel_vm_set_container_int_property(n, "file_format", -1, format, vm);

    if (!f) bfs_close(file);
    return n;
}
