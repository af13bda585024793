// Saving a container to a file in the format the caller names.
#include "media/media.h"

#include <sys/stat.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "media/jpeg_file.h"
#include "media/media_io.h"

// Quality in bits 0-6 (only when the word is not 0), subsampling in bits
// 7-8, two passes in bit 10.
void vel_vm_jpeg_params_from_options(uint32_t options, jpeg_save_params *p)
{
    save_jpeg_init_params(p);
    // A word of 0 asks for the defaults just set, so its quality bits are not read as quality 0.
    if (options == 0) return;
    // Seven bits reach 127, so the value is clamped to 1..100: 120 becomes 100. A word with only
    // JPEG_TWOPASS set has quality bits of 0 and therefore saves at quality 1.
    int32_t quality = (int32_t)(options & JPEG_QUALITY_MASK);
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    p->quality = quality;
    switch (options & JPEG_SUBSAMPLING_MASK) {
    case JPEG_H1V1:
        p->subsampling = 1;
        break;
    case JPEG_H2V1:
        p->subsampling = 2;
        break;
    default:
        p->subsampling = 3;
        break;
    }
    p->two_pass = (options & JPEG_TWOPASS) ? 1 : 0;
    p->pixel_format = JPEG_PIXELS_32;
}

namespace {

// Only a regular file is removed after a failed save: a name that leads to
// a device or a pipe was never a file that the save made.
void remove_failed(const char *name)
{
    char *real = bfs_make_filename(name);
    struct stat st;
    // lstat examines the name itself and does not follow it, so a symbolic link does not count as
    // regular and is left in place even when it points to an ordinary file.
    const bool regular = real && lstat(real, &st) == 0 && S_ISREG(st.st_mode);
    bmem_free(real);
    if (regular) bfs_remove(name);
}

int32_t run_writer(int32_t cnum, int32_t f, int32_t format, uint32_t options, vel_vm *vm)
{
    switch (format) {
    case FORMAT_RAW:
        return vel_vm_save_raw(cnum, f, vm);
    case FORMAT_JPEG:
        return vel_vm_save_jpeg(cnum, f, options, vm);
    case FORMAT_PNG:
        return vel_vm_save_png(cnum, f, vm);
    case FORMAT_GIF:
        return vel_vm_save_gif(cnum, f, options, vm);
    case FORMAT_WAVE:
        return vel_vm_save_wave(cnum, f, vm);
    case FORMAT_VELMCONTAINER:
        return vel_vm_save_container_file(cnum, f, vm);
    // Formats that can be loaded but have no writer, such as FORMAT_AIFF, end here and make the
    // save fail.
    default:
        return -1;
    }
}

} // namespace

int32_t vel_vm_save_jpeg(int32_t cnum, int32_t f, uint32_t options, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    // The type is checked because the encoder receives only a bare pointer and would read the data
    // as 32-bit pixels whatever it holds.
    if (c->type != VEL_INT32) {
        vel_vm_logf(vm, "JPEG saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    jpeg_save_params p;
    vel_vm_jpeg_params_from_options(options, &p);
    return save_jpeg(nullptr, f, c->xsize, c->ysize, c->data, &p);
}

int32_t vel_vm_save_png(int32_t cnum, int32_t f, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    if (c->type != VEL_INT32) {
        vel_vm_logf(vm, "PNG saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    media_image im = {};
    // A negative number means that the image has no alpha. If the number leads to no container,
    // the image is written without opacities.
    const vel_vm_container *a = c->alpha >= 0 ? vel_vm_get_container(c->alpha, vm) : nullptr;
    if (a) {
        // png_file_write reads width * height alpha bytes with no size of its own to check
        // against, so a smaller container would be read past its end.
        if (a->type != VEL_INT8 || a->xsize != c->xsize || a->ysize != c->ysize || !a->data) {
            vel_vm_logf(vm, "PNG saving: the alpha container is not INT8 of the image's size; "
                            "can't write.\n");
            return -1;
        }
        im.alpha = static_cast<uint8_t *>(a->data);
    }
    im.width = c->xsize;
    im.height = c->ysize;
    // The record only borrows the containers' memory, here and for the alpha, so it must not be
    // passed to media_image_free.
    im.pixels = static_cast<uint32_t *>(c->data);
    im.has_key = (c->flags & CFLAG_KEY) ? 1 : 0;
    im.key = c->key;
    const media_log log = media_vm_log(vm);
    return png_file_write(f, &im, &log);
}

namespace {

// A container's animation frames as a GIF writer's frame source.
struct frame_origin {
    int32_t cnum;
    vel_vm *vm;
};

// Together with the two callbacks below, this lets the GIF writer ask for frame k without knowing
// about containers; user is the frame_origin that vel_vm_save_gif keeps on its stack.
void origin_info(int32_t k, int32_t *type, int32_t *width, int32_t *height, void *user)
{
    const frame_origin *o = static_cast<const frame_origin *>(user);
    vel_vm_get_container_hdata_frame_info(o->cnum, k, type, width, height, o->vm);
}

int64_t origin_bytes(int32_t k, void *user)
{
    const frame_origin *o = static_cast<const frame_origin *>(user);
    return vel_vm_get_container_hdata_frame_bytes(o->cnum, k, o->vm);
}

int32_t origin_unpack(int32_t k, void *dest, void *user)
{
    const frame_origin *o = static_cast<const frame_origin *>(user);
    return vel_vm_container_hdata_unpack_frame_to_buf(o->cnum, k, dest, o->vm);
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
    media_image im = {};
    im.width = c->xsize;
    im.height = c->ysize;
    im.pixels = static_cast<uint32_t *>(c->data);
    im.has_key = (c->flags & CFLAG_KEY) ? 1 : 0;
    im.key = c->key;
    frame_origin o = {cnum, vm};
    // The members are filled by position, so their order must match media_frame_source: count, the
    // three callbacks, then their user pointer.
    const media_frame_source frames = {vel_vm_get_container_hdata_frames(cnum, vm), origin_info,
                                       origin_bytes, origin_unpack, &o};
    // The property is looked up first to tell a missing "repeat" from a stored one. Without it the
    // loop count is 0, while the -1 that vel_vm_load_gif stores is passed on as -1.
    const vel_sym *rp = vel_vm_get_container_property(cnum, "repeat", -1, vm);
    const int32_t loops = rp ? vel_vm_get_container_int_property(cnum, "repeat", -1, vm) : 0;
    const int32_t fps = vel_vm_get_container_int_property(cnum, "fps", -1, vm);
    const media_log log = media_vm_log(vm);
    return gif_file_write(f, &im, &frames, loops, fps, options, &log);
}

int32_t vel_vm_save_wave(int32_t cnum, int32_t f, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    const vel_sym *rs = vel_vm_get_container_property(cnum, "sample_rate", -1, vm);
    const vel_sym *cs = vel_vm_get_container_property(cnum, "channels", -1, vm);
    media_sound snd = {};
    snd.type = c->type;
    // A container that did not come from a sound file may lack these properties; it is written as
    // 44100 samples per second and one channel.
    snd.rate = rs ? vel_vm_get_container_int_property(cnum, "sample_rate", -1, vm) : 44100;
    snd.channels = cs ? vel_vm_get_container_int_property(cnum, "channels", -1, vm) : 1;
    // Counts the elements of the whole container, the reverse of load_sound, which makes the
    // container's width from the sample count.
    snd.samples = c->size;
    snd.bytes = (uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type);
    snd.data = c->data;
    const media_log log = media_vm_log(vm);
    return wave_file_write(f, &snd, &log);
}

// Opens name only when f is 0, as vel_vm_load does. Returns 0 when the writer succeeded and, for a
// file opened here, the close did too; otherwise -1.
int32_t vel_vm_save(int32_t cnum, const char *name, int32_t f, int32_t format, uint32_t options,
                    vel_vm *vm)
{
    if (!vm) return -1;
    int32_t file = f;
    if (!file) {
        if (!name) return -1;
        file = bfs_open(name, "wb");
        if (!file) return -1;
    }

    // Starts as a failure, so a container or format that fails the checks below still passes
    // through the same close and cleanup as a failed write.
    int32_t result = -1;
    // The number is tested against the table's range before it is used for the lookup.
    const vel_vm_container *c =
        cnum >= 0 && cnum < VEL_MAX_CONTAINERS ? vel_vm_get_container(cnum, vm) : nullptr;
    if (c && c->data && c->size > 0 && format >= 0 && format < FORMAT_COUNT)
        result = run_writer(cnum, file, format, options, vm);

    if (!f) {
        // A close that cannot flush what was written is a failed save too.
        if (bfs_close(file) != 0) result = -1;
        // Runs after the close, so the handle is no longer open on the file. name cannot be null
        // here, since a null name without a handle returned early. A file behind the caller's own
        // handle is neither closed nor removed.
        if (result != 0) remove_failed(name);
    }
    return result;
}
