// PNG and GIF files of a 2048 x 2048 picture, loaded and saved through the
// media layer, against libpng and giflib called directly with the same
// settings and producing the same pixels or the same file.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#include <png.h>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "media/media.h"

namespace {

// Every benchmark here rests on one generated picture, built on first use and shared. start()
// brings up memory, files and a VM holding a copy of that picture, and stop() takes the VM and the
// files down again. encoded() runs the media layer's own saver once per format and keeps the
// bytes, so both loaders of a format decode the same input from memory. The savers write to
// scratch files in /tmp, which they overwrite in each iteration and measure and delete after the
// loop. All of this setup stays outside the timed loops.
constexpr int32_t SIDE = 2048;
constexpr size_t PIXELS = (size_t)SIDE * SIDE;
// The level the media layer writes PNG files with.
constexpr int PNG_LEVEL = 6;

// A picture that compresses like a photograph of a drawing: gradients,
// a few shapes and some noise in the low bits.
const std::vector<uint32_t> &picture()
{
    // A local static is initialised once, on the first call, so the cost of filling four million
    // pixels falls on whoever asks first. The callers do so before their timed loops.
    static const std::vector<uint32_t> p = [] {
        std::vector<uint32_t> v(PIXELS);
        uint32_t seed = 4711;
        for (int32_t y = 0; y < SIDE; y++)
            for (int32_t x = 0; x < SIDE; x++) {
                // The multiplication wraps modulo 2^32, which is well defined for unsigned values.
                // The start value is fixed, so every run gets the same picture. The noise is taken
                // from bits 16 to 18, because the lowest bits of such a generator repeat after
                // very few steps.
                seed = seed * 1103515245u + 12345u;
                const uint32_t noise = (seed >> 16) & 7;
                // With x and y below 2048, x / 8 and y / 8 run from 0 to 255, and (x ^ y) >> 5
                // only reaches 63, so blue stays in the lowest quarter of its range.
                uint32_t r = (uint32_t)(x / 8) & 0xFF, g = (uint32_t)(y / 8) & 0xFF,
                         b = ((x ^ y) >> 5) & 0xFF;
                // Red is inverted inside a circle of radius 400 around (1024, 900). At the centre
                // 1024 / 8 = 128 becomes 127.
                if ((x - 1024) * (x - 1024) + (y - 900) * (y - 900) < 400 * 400) r = 255 - r;
                // Red is in the low byte, then green, then blue, with the top byte zero. The mask
                // keeps a carry out of the next channel: red 255 with noise 7 gives 262, stored as
                // 6. Blue gets no noise.
                v[(size_t)y * SIDE + x] =
                    ((r + noise) & 0xFF) | ((g + noise) & 0xFF) << 8 | b << 16;
            }
        return v;
    }();
    return p;
}

struct bench_vm {
    vel_vm *vm = nullptr;
    int32_t picture = -1;
    std::string dir;
};

bool start(bench_vm *w)
{
    bmem_init();
    bfs_init();
    // The VM is allocated from the engine's memory layer, so bmem_init() has to come first.
    w->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!w->vm || vel_vm_init(w->vm) != 0) return false;
    w->picture = vel_vm_new_container(-1, SIDE, SIDE, VEL_INT32, nullptr, w->vm);
    if (w->picture < 0) return false;
    // The container is SIDE x SIDE 32-bit values, the same layout as the vector, so one copy of 16
    // MiB fills it.
    std::memcpy(vel_vm_get_container_data(w->picture, w->vm), picture().data(), PIXELS * 4);
    return true;
}

// The VM is shut down before the block it lives in is given back.
void stop(bench_vm *w)
{
    vel_vm_deinit(w->vm);
    bmem_free(w->vm);
    bfs_deinit();
}

std::string scratch(const char *name)
{
    return std::string("/tmp/velmoran_bench_media_") + name;
}

// A file that cannot be opened gives an empty string, just as an empty file does. encoded() relies
// on this to mean that there is no usable file.
std::string read_all(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The file of a format as the media layer writes it, made once.
const std::string &encoded(int32_t format)
{
    // There is one slot per format, indexed by the format's number. An empty slot means not made
    // yet or failed, so a failure is tried again on the next call.
    static std::string files[FORMAT_COUNT];
    if (files[format].empty()) {
        bench_vm w;
        if (start(&w)) {
            const std::string p = scratch("encoded");
            if (vel_vm_save(w.picture, p.c_str(), 0, format, 0, w.vm) == 0)
                files[format] = read_all(p);
            std::remove(p.c_str());
        }
        stop(&w);
    }
    return files[format];
}

// Loads from a memory file, as a program loads from an archive.
void load_ours(benchmark::State &state, int32_t format)
{
    const std::string &file = encoded(format);
    bench_vm w;
    if (file.empty() || !start(&w)) {
        state.SkipWithError("no file");
        return;
    }
    // One copy of the file serves all iterations. It has to outlive each handle opened on it and
    // is freed only after the loop.
    void *block = bmem_new(file.size(), "bench");
    std::memcpy(block, file.data(), file.size());
    for (auto _ : state) {
        // The handle is closed before the result is looked at, so a failed load releases it too.
        const int32_t h = bfs_open_in_memory(block, file.size());
        const int32_t n = vel_vm_load(nullptr, h, 0, w.vm);
        bfs_close(h);
        if (n < 0) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(vel_vm_get_container_data(n, w.vm));
        // Without this each iteration would leave another 16 MiB picture in the VM. The peers also
        // free their pixels inside the loop, so both sides pay for it.
        vel_vm_remove_container(n, w.vm);
    }
    bmem_free(block);
    stop(&w);
}

void save_ours(benchmark::State &state, int32_t format)
{
    bench_vm w;
    if (!start(&w)) {
        state.SkipWithError("no VM");
        return;
    }
    const std::string p = scratch("ours");
    for (auto _ : state)
        if (vel_vm_save(w.picture, p.c_str(), 0, format, 0, w.vm) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    // The size lets the output of both sides be compared, since a faster save could simply be
    // compressing less.
    state.counters["file_bytes"] = (double)read_all(p).size();
    std::remove(p.c_str());
    stop(&w);
}

// ---------------------------------------------------------------------------
// libpng

struct mem_reader {
    // The bytes are borrowed from the caller. pos never passes size, so size - pos cannot wrap
    // below zero.
    const uint8_t *data;
    size_t size, pos;
};

void png_mem_read(png_structp png, png_bytep out, png_size_t n)
{
    mem_reader *r = static_cast<mem_reader *>(png_get_io_ptr(png));
    // libpng expects exactly n bytes. png_error() does not return but jumps to the setjmp point of
    // the caller, so the copy below runs only when enough is left.
    if (r->size - r->pos < n) png_error(png, "short");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void png_load_ours(benchmark::State &state)
{
    load_ours(state, FORMAT_PNG);
}

// The same transforms: RGB with a zero filler byte, rows straight into one
// buffer of 32-bit pixels.
void png_load_peer(benchmark::State &state)
{
    const std::string &file = encoded(FORMAT_PNG);
    std::vector<png_bytep> rows(SIDE);
    for (auto _ : state) {
        // A fresh reader per iteration starts again at position 0.
        mem_reader r = {reinterpret_cast<const uint8_t *>(file.data()), file.size(), 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        uint32_t *pixels = nullptr;
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_read_struct(&png, &info, nullptr);
            std::free(pixels);
            state.SkipWithError("libpng failed");
            break;
        }
        png_set_read_fn(png, &r, png_mem_read);
        png_read_info(png, info);
        const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        // The filler widens each three-byte pixel to four, with the zero last, which on a
        // little-endian machine gives red in the low byte. Transforms must be set before
        // png_read_update_info(), which fixes the row layout from them.
        png_set_filler(png, 0, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // The cast makes the product size_t from the start, so it is not cut to 32 bits.
        pixels = static_cast<uint32_t *>(std::malloc((size_t)w * h * 4));
        for (uint32_t y = 0; y < h; y++)
            rows[y] = reinterpret_cast<png_bytep>(pixels + (size_t)y * w);
        png_read_image(png, rows.data());
        benchmark::DoNotOptimize(pixels);
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(pixels);
    }
}

void png_save_ours(benchmark::State &state)
{
    save_ours(state, FORMAT_PNG);
}

void png_save_peer(benchmark::State &state)
{
    const std::string p = scratch("peer");
    const uint32_t *pixels = picture().data();
    for (auto _ : state) {
        FILE *f = std::fopen(p.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            std::fclose(f);
            state.SkipWithError("libpng failed");
            break;
        }
        png_init_io(png, f);
        png_set_IHDR(png, info, SIDE, SIDE, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, PNG_LEVEL);
        png_write_info(png, info);
        // When writing, this tells libpng that the rows carry a fourth byte to drop. It comes
        // after png_write_info(), which records the colour type that the filler call looks at.
        png_set_filler(png, 0, PNG_FILLER_AFTER);
        for (int32_t y = 0; y < SIDE; y++)
            png_write_row(png, reinterpret_cast<png_const_bytep>(pixels + (size_t)y * SIDE));
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        // Closing inside the loop counts the flush of the stdio buffer as part of the save.
        std::fclose(f);
    }
    state.counters["file_bytes"] = (double)read_all(p).size();
    std::remove(p.c_str());
}

// ---------------------------------------------------------------------------
// giflib

int gif_mem_read(GifFileType *g, GifByteType *out, int n)
{
    mem_reader *r = static_cast<mem_reader *>(g->UserData);
    // Unlike the PNG reader, this one hands out what is left and returns the shorter count, 0 at
    // the end, and leaves it to giflib to treat that as an error.
    const size_t k = std::min((size_t)n, r->size - r->pos);
    std::memcpy(out, r->data + r->pos, k);
    r->pos += k;
    return (int)k;
}

int gif_file_write(GifFileType *g, const GifByteType *b, int n)
{
    return (int)std::fwrite(b, 1, (size_t)n, static_cast<FILE *>(g->UserData));
}

void gif_load_ours(benchmark::State &state)
{
    load_ours(state, FORMAT_GIF);
}

// Decoding every line and mapping it through the colour map into 32-bit
// pixels, as a loader must.
void gif_load_peer(benchmark::State &state)
{
    const std::string &file = encoded(FORMAT_GIF);
    std::vector<GifPixelType> line(SIDE);
    for (auto _ : state) {
        mem_reader r = {reinterpret_cast<const uint8_t *>(file.data()), file.size(), 0};
        int err = 0;
        // The address of r comes back to gif_mem_read() as UserData.
        GifFileType *g = DGifOpen(&r, gif_mem_read, &err);
        uint32_t *pixels = static_cast<uint32_t *>(std::malloc(PIXELS * 4));
        GifRecordType type;
        bool ok = g != nullptr;
        while (ok && DGifGetRecordType(g, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
            if (type == IMAGE_DESC_RECORD_TYPE) {
                ok = DGifGetImageDesc(g) == GIF_OK;
                // Entries the colour map does not fill stay black. Pixels are bytes, so a lookup
                // in 256 entries cannot run past the table.
                uint32_t table[256] = {0};
                // An image's own colour map takes precedence over the one of the whole screen.
                const ColorMapObject *m = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
                for (int k = 0; m && k < m->ColorCount && k < 256; k++)
                    table[k] = m->Colors[k].Red | m->Colors[k].Green << 8 | m->Colors[k].Blue << 16;
                for (int y = 0; ok && y < g->Image.Height; y++) {
                    ok = DGifGetLine(g, line.data(), g->Image.Width) == GIF_OK;
                    // Left and Top place the image on a canvas SIDE pixels wide, the size of the
                    // picture the file was made from.
                    uint32_t *out = pixels + (size_t)(g->Image.Top + y) * SIDE + g->Image.Left;
                    for (int x = 0; x < g->Image.Width; x++)
                        out[x] = table[line[x]];
                }
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code;
                GifByteType *ext;
                ok = DGifGetExtension(g, &code, &ext) == GIF_OK;
                // An extension is a chain of sub-blocks ending in a null pointer. It has to be
                // read through before the next record can be found.
                while (ok && ext)
                    ok = DGifGetExtensionNext(g, &ext) == GIF_OK;
            }
        }
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
        // Cleanup comes before the check of ok, so a failed iteration releases its decoder as
        // well.
        if (g) DGifCloseFile(g, &err);
        if (!ok) {
            state.SkipWithError("giflib failed");
            break;
        }
    }
}

void gif_save_ours(benchmark::State &state)
{
    save_ours(state, FORMAT_GIF);
}

// The same file: the 3-3-2 palette and every row reduced to it.
void gif_save_peer(benchmark::State &state)
{
    const std::string p = scratch("peer");
    const uint32_t *pixels = picture().data();
    GifColorType pal[256];
    for (int i = 0; i < 256; i++) {
        // Red takes the low three bits, green the next three, blue the top two. Index 171 gives r
        // = 3, g = 5, b = 2, the colour (96, 160, 128). The highest step becomes 255 instead of
        // 224 or 192, so that full brightness can be reached.
        const int r = i & 7, g = (i >> 3) & 7, b = (i >> 6) & 3;
        pal[i].Red = (GifByteType)(r == 7 ? 255 : r * 32);
        pal[i].Green = (GifByteType)(g == 7 ? 255 : g * 32);
        pal[i].Blue = (GifByteType)(b == 3 ? 255 : b * 64);
    }
    std::vector<GifPixelType> line(SIDE);
    for (auto _ : state) {
        FILE *f = std::fopen(p.c_str(), "wb");
        int err = 0;
        GifFileType *g = EGifOpen(f, gif_file_write, &err);
        ColorMapObject *map = GifMakeMapObject(256, pal);
        bool ok = EGifPutScreenDesc(g, SIDE, SIDE, 8, 0, map) == GIF_OK &&
                  EGifPutImageDesc(g, 0, 0, SIDE, SIDE, false, nullptr) == GIF_OK;
        for (int32_t y = 0; ok && y < SIDE; y++) {
            const uint32_t *src = pixels + (size_t)y * SIDE;
            for (int32_t x = 0; x < SIDE; x++) {
                // The top bits of each channel form the index, without dithering. Red 96, green
                // 160 and blue 63 give 3 | 5 << 3 | 0 = 43. As blue never exceeds 63 in this
                // picture, only the first 64 palette entries are used.
                const uint32_t c = src[x];
                line[x] =
                    (GifPixelType)(((c >> 5) & 7) | ((c >> 13) & 7) << 3 | ((c >> 22) & 3) << 6);
            }
            ok = EGifPutLine(g, line.data(), SIDE) == GIF_OK;
        }
        // giflib made its own copy of the map for the screen, so this one is released here.
        GifFreeMapObject(map);
        // Closing the encoder writes the end of the GIF through gif_file_write(), so the FILE must
        // still be open.
        EGifCloseFile(g, &err);
        std::fclose(f);
        if (!ok) {
            state.SkipWithError("giflib failed");
            break;
        }
    }
    state.counters["file_bytes"] = (double)read_all(p).size();
    std::remove(p.c_str());
}

} // namespace

// The part of the name before the slash pairs the two sides. Each can run alone, since the picture
// and the encoded files are made on demand.
BENCHMARK(png_load_ours)->Name("png_load/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(png_load_peer)->Name("png_load/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(png_save_ours)->Name("png_save/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(png_save_peer)->Name("png_save/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(gif_load_ours)->Name("gif_load/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(gif_load_peer)->Name("gif_load/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(gif_save_ours)->Name("gif_save/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(gif_save_peer)->Name("gif_save/peer")->Unit(benchmark::kMillisecond);
