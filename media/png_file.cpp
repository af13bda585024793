// PNG files through libpng: read into an image record of colour words (with
// an opacity per pixel or a key colour for transparency), written as 8-bit
// RGB or RGBA. The library reads and writes through engine file handles,
// and its errors come back here by longjmp.
#include <csetjmp>
#include <cstring>
#include <png.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "media/media_codec.h"
#include "media/media_io.h"

// The library's I/O callbacks; its I/O pointer is the address of the int32
// engine file handle.
void png_load_read_callback(png_structp png, png_bytep data, png_size_t n);
void png_save_write_callback(png_structp png, png_bytep data, png_size_t n);
void png_save_flush_callback(png_structp png);

namespace {

// An image larger than this is refused before anything is allocated for it.
constexpr uint32_t MAX_SIDE = 65535;
constexpr uint64_t MAX_PIXELS = (uint64_t)1 << 28;

// zlib's level for writing: 6, zlib's own default, so files come out as
// other PNG writers make them. On a 2048 x 2048 picture level 3 is 2.4 times
// faster but its files are 10 to 25 percent larger; level 9 saves another
// 10 to 15 percent at 3.5 to 16 times the time.
constexpr int SAVE_ZLIB_LEVEL = 6;

// Grey g of a sample depth below 8 bits as the 8-bit grey it expands to.
uint32_t scaled_grey(uint32_t g, int bit_depth)
{
    const uint32_t max = (1u << bit_depth) - 1;
    return max ? (g * 255 + max / 2) / max : 0;
}

// State that the error recovery must see as it was when the library jumped.
struct png_read_state {
    png_structp png;
    png_infop info;
    png_bytep *rows;
    media_image image; // the result, freed by the recovery until it is handed over
};

void release_read(png_read_state *s)
{
    png_destroy_read_struct(&s->png, s->info ? &s->info : nullptr, nullptr);
    bmem_free(s->rows);
    s->rows = nullptr;
    media_image_free(&s->image);
}

} // namespace

void png_load_read_callback(png_structp png, png_bytep data, png_size_t n)
{
    const int32_t *f = static_cast<const int32_t *>(png_get_io_ptr(png));
    if (!media_read(*f, data, n)) png_error(png, "read error");
}

void png_save_write_callback(png_structp png, png_bytep data, png_size_t n)
{
    const int32_t *f = static_cast<const int32_t *>(png_get_io_ptr(png));
    if (!media_write(*f, data, n)) png_error(png, "write error");
}

void png_save_flush_callback(png_structp png)
{
    const int32_t *f = static_cast<const int32_t *>(png_get_io_ptr(png));
    bfs_flush(*f);
}

int32_t png_file_read(int32_t f, media_image *out, const media_log *log)
{
    bfs_rewind(f);
    int32_t handle = f;
    static png_read_state zero_state;
    png_read_state *volatile s =
        static_cast<png_read_state *>(bmem_new(sizeof(png_read_state), "vel_vm_load"));
    if (!s) return -1;
    *s = zero_state;

    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!s->png) {
        media_logf(log, "PNG loading: png_create_read_struct failed\n");
        bmem_free(s);
        return -1;
    }
    s->info = png_create_info_struct(s->png);
    if (!s->info) {
        media_logf(log, "PNG loading: png_create_info_struct failed\n");
        release_read(s);
        bmem_free(s);
        return -1;
    }
    const char *volatile stage = "PNG loading: error during read_info\n";
    if (setjmp(png_jmpbuf(s->png))) {
        media_logf(log, "%s", stage);
        release_read(s);
        bmem_free(s);
        return -1;
    }
    png_set_user_limits(s->png, MAX_SIDE, MAX_SIDE);
    png_set_read_fn(s->png, &handle, png_load_read_callback);
    png_read_info(s->png, s->info);

    const uint32_t width = png_get_image_width(s->png, s->info);
    const uint32_t height = png_get_image_height(s->png, s->info);
    const int color_type = png_get_color_type(s->png, s->info);
    const int bit_depth = png_get_bit_depth(s->png, s->info);
    if ((uint64_t)width * height > MAX_PIXELS) png_error(s->png, "image too large");
    // The pixels, an alpha container of the same size and the row table.
    if (!media_load_fits(handle, (uint64_t)width * height * 5 + (uint64_t)height * 8, log)) {
        release_read(s);
        bmem_free(s);
        return -1;
    }

    png_bytep trans_alpha = nullptr;
    int num_trans = 0;
    png_color_16p trans_color = nullptr;
    const bool has_trns =
        png_get_tRNS(s->png, s->info, &trans_alpha, &num_trans, &trans_color) != 0;
    const bool palette = color_type == PNG_COLOR_TYPE_PALETTE;

    // Every image is read as four bytes per pixel: R, G, B and alpha or a
    // zero filler, which is the container's 0x00BBGGRR word once the alpha
    // byte has been moved out. A palette image without an alpha table is
    // read as one index per pixel and mapped here, so that its transparent
    // entry can become the key colour.
    bool to_alpha = false;
    if (has_trns && ((palette && num_trans > 1) || bit_depth == 16)) {
        // Sixteen-bit samples scaled to eight would make the single
        // transparent colour match neighbouring colours; an alpha channel
        // keeps it exact.
        png_set_tRNS_to_alpha(s->png);
        to_alpha = true;
    }
    bool indexed = palette && !to_alpha;
    if (bit_depth == 16) png_set_scale_16(s->png);
    if (indexed) {
        png_set_packing(s->png);
    } else {
        if (palette) png_set_palette_to_rgb(s->png);
        if (!palette && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
        if (!(color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(s->png);
        png_set_filler(s->png, 0, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    const int out_type = png_get_color_type(s->png, s->info);
    const bool with_alpha = (out_type & PNG_COLOR_MASK_ALPHA) != 0;
    const size_t rowbytes = png_get_rowbytes(s->png, s->info);
    if (png_get_bit_depth(s->png, s->info) != 8 || rowbytes != (size_t)width * (indexed ? 1 : 4))
        png_error(s->png, "unexpected row layout");

    stage = "PNG loading: error during read_image\n";
    media_image *im = &s->image;
    im->width = (int32_t)width;
    im->height = (int32_t)height;
    im->pixels = bmem_new_array<uint32_t>((uint64_t)width * height, "vel_vm_load");
    if (!im->pixels) png_error(s->png, "no memory for the pixels");
    uint8_t *pixels = reinterpret_cast<uint8_t *>(im->pixels);
    s->rows = bmem_new_array<png_bytep>(height, "vel_vm_load");
    if (!s->rows) png_error(s->png, "out of memory");
    for (uint32_t y = 0; y < height; y++)
        s->rows[y] = pixels + (size_t)y * width * 4;
    png_read_image(s->png, s->rows);

    if (with_alpha) {
        im->alpha = static_cast<uint8_t *>(bmem_new((uint64_t)width * height, "vel_vm_load"));
        if (!im->alpha) png_error(s->png, "no memory for the alpha");
        uint8_t *a = im->alpha;
        const size_t count = (size_t)width * height;
        for (size_t k = 0; k < count; k++) {
            a[k] = pixels[k * 4 + 3];
            pixels[k * 4 + 3] = 0;
        }
    }

    if (indexed) {
        // Indices past the palette read as black.
        uint32_t table[256] = {0};
        png_colorp plte = nullptr;
        int num_palette = 0;
        png_get_PLTE(s->png, s->info, &plte, &num_palette);
        if (num_palette > 256) num_palette = 256;
        for (int k = 0; k < num_palette; k++)
            table[k] =
                (uint32_t)plte[k].red | (uint32_t)plte[k].green << 8 | (uint32_t)plte[k].blue << 16;
        // A single tRNS entry makes entry 0 the key colour. When another
        // entry has the same colour the two must stay apart: the
        // transparent entry becomes 1 and a real colour 1 becomes 2.
        if (has_trns && num_trans == 1 && trans_alpha && trans_alpha[0] < 255 && num_palette > 0) {
            bool shared = false;
            for (int k = 1; k < num_palette; k++)
                if (table[k] == table[0]) shared = true;
            if (shared) {
                for (int k = 1; k < 256; k++)
                    if (table[k] == 1) table[k] = 2;
                table[0] = 1;
            }
            im->has_key = 1;
            im->key = table[0];
        }
        // Each row holds its indices in its first bytes; widening from the
        // row's end never overwrites an index not yet read.
        for (uint32_t y = 0; y < height; y++) {
            uint8_t *row = s->rows[y];
            uint32_t *out = reinterpret_cast<uint32_t *>(row);
            for (int64_t x = (int64_t)width - 1; x >= 0; x--) {
                const uint32_t c = table[row[x]];
                out[x] = c;
            }
        }
    } else if (has_trns && !to_alpha && trans_color) {
        if (color_type == PNG_COLOR_TYPE_GRAY) {
            const uint32_t g = bit_depth < 8 ? scaled_grey(trans_color->gray, bit_depth)
                                             : (uint32_t)(trans_color->gray & 0xFF);
            im->has_key = 1;
            im->key = g * 0x010101u;
        } else if (color_type == PNG_COLOR_TYPE_RGB) {
            im->has_key = 1;
            im->key = (uint32_t)(trans_color->red & 0xFF) |
                      (uint32_t)(trans_color->green & 0xFF) << 8 |
                      (uint32_t)(trans_color->blue & 0xFF) << 16;
        }
    }

    // The image is the result: the recovery must not free it now.
    *out = *im;
    std::memset(im, 0, sizeof(*im));
    release_read(s);
    bmem_free(s);
    return 0;
}

namespace {

struct png_write_state {
    png_structp png;
    png_infop info;
    uint8_t *row;
};

} // namespace

int32_t png_file_write(int32_t f, const media_image *im, const media_log *log)
{
    if (!im->pixels) return -1;
    const uint8_t *alpha = im->alpha;
    const uint32_t width = (uint32_t)im->width;
    const uint32_t height = (uint32_t)im->height;
    const uint32_t *pixels = im->pixels;

    int32_t handle = f;
    static png_write_state zero_state;
    png_write_state *volatile s =
        static_cast<png_write_state *>(bmem_new(sizeof(png_write_state), "vel_vm_save"));
    if (!s) return -1;
    *s = zero_state;
    if (alpha) {
        s->row = static_cast<uint8_t *>(bmem_new((uint64_t)width * 4, "vel_vm_save"));
        if (!s->row) {
            bmem_free(s);
            return -1;
        }
    }
    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!s->png) {
        media_logf(log, "PNG saving: png_create_write_struct failed\n");
        bmem_free(s->row);
        bmem_free(s);
        return -1;
    }
    s->info = png_create_info_struct(s->png);
    if (!s->info) {
        media_logf(log, "PNG saving: png_create_info_struct failed\n");
        png_destroy_write_struct(&s->png, nullptr);
        bmem_free(s->row);
        bmem_free(s);
        return -1;
    }
    const char *volatile stage = "PNG saving: error during writing header\n";
    if (setjmp(png_jmpbuf(s->png))) {
        media_logf(log, "%s", stage);
        png_destroy_write_struct(&s->png, &s->info);
        bmem_free(s->row);
        bmem_free(s);
        return -1;
    }
    png_set_IHDR(s->png, s->info, width, height, 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (im->has_key) {
        png_color_16 key;
        std::memset(&key, 0, sizeof key);
        key.red = (png_uint_16)(im->key & 0xFF);
        key.green = (png_uint_16)((im->key >> 8) & 0xFF);
        key.blue = (png_uint_16)((im->key >> 16) & 0xFF);
        png_set_tRNS(s->png, s->info, nullptr, 0, &key);
    }
    png_set_compression_level(s->png, SAVE_ZLIB_LEVEL);
    png_set_write_fn(s->png, &handle, png_save_write_callback, png_save_flush_callback);
    png_write_info(s->png, s->info);
    // Without alpha the container's words are handed over as they lie: the
    // library drops the zero filler byte of each.
    if (!alpha) png_set_filler(s->png, 0, PNG_FILLER_AFTER);

    stage = "PNG saving: error during writing bytes\n";
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *src = pixels + (size_t)y * width;
        if (alpha) {
            const uint8_t *as = alpha + (size_t)y * width;
            uint8_t *d = s->row;
            for (uint32_t x = 0; x < width; x++) {
                const uint32_t p = src[x];
                d[0] = (uint8_t)p;
                d[1] = (uint8_t)(p >> 8);
                d[2] = (uint8_t)(p >> 16);
                d[3] = as[x];
                d += 4;
            }
            png_write_row(s->png, s->row);
        } else {
            png_write_row(s->png, reinterpret_cast<png_const_bytep>(src));
        }
    }
    stage = "PNG saving: error during end of write\n";
    png_write_end(s->png, nullptr);
    png_destroy_write_struct(&s->png, &s->info);
    bmem_free(s->row);
    bmem_free(s);
    return 0;
}
