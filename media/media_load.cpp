// Loading a file into a new container: the format from the file's first
// bytes, its reader, and raw bytes when that reader gives nothing.
#include "media/media.h"

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "media/jpeg_file.h"
#include "media/media_io.h"

namespace {

// The detector's codes 1..12 in order, as formats.
constexpr int32_t load_format_map[12] = {
    FORMAT_WAVE, FORMAT_AIFF, FORMAT_RAW, FORMAT_RAW, FORMAT_RAW, FORMAT_RAW,
    FORMAT_JPEG, FORMAT_PNG,  FORMAT_GIF, FORMAT_RAW, FORMAT_RAW, FORMAT_VELMCONTAINER,
};

int32_t format_of(int code)
{
    if (code < 1 || code > 12) return FORMAT_RAW;
    return load_format_map[code - 1];
}

int32_t run_reader(int32_t format, int32_t f, uint32_t options, vel_vm *vm)
{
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

} // namespace

int32_t vel_vm_load_jpeg(int32_t f, vel_vm *vm)
{
    bfs_rewind(f);
    int32_t width = 0;
    int32_t height = 0;
    void *pixels = load_jpeg(nullptr, f, &width, &height, nullptr, JPEG_PIXELS_32);
    if (!pixels) return -1;
    const int32_t n = vel_vm_new_container(-1, width, height, VEL_INT32, pixels, vm);
    if (n < 0) bmem_free(pixels);
    return n;
}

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
    if (n < 0 && format != FORMAT_RAW) {
        format = FORMAT_RAW;
        n = vel_vm_load_raw(file, vm);
    }
    if (n >= 0) vel_vm_set_container_int_property(n, "file_format", -1, format, vm);

    if (!f) bfs_close(file);
    return n;
}
