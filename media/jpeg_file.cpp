// JPEG files: the system's own decoder into a pixel buffer, and a pixel
// buffer through its own encoder. Both records live on the caller's stack
// for the duration of the call, so several threads may load and save at
// once.
#include "media/jpeg_file.h"

#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "lib_jpeg/decoder/jpeg_decoder.h"
#include "lib_jpeg/jpeg_clones.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "media/media_io.h"

namespace {

void to_ycc(uint8_t *out, const void *src, int32_t count)
{
    save_jpeg_rgb_to_ycc(out, static_cast<const uint32_t *>(src), count);
}

void to_ycc_planes(uint8_t *y, uint8_t *cb, uint8_t *cr, const void *src, int32_t count)
{
    save_jpeg_rgb_to_ycc_planes(y, cb, cr, static_cast<const uint32_t *>(src), count);
}

void to_y(uint8_t *out, const void *src, int32_t count)
{
    save_jpeg_rgb_to_y(out, static_cast<const uint32_t *>(src), count);
}

inline uint8_t luma(int32_t r, int32_t g, int32_t b)
{
    return (uint8_t)((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

// Converts one decoded line (grey bytes, or R, G, B, 255) into a row of the
// result in the asked pixel format.
void convert_row(const uint8_t *line, int32_t width, bool grey, int32_t format, uint8_t *row)
{
    for (int32_t x = 0; x < width; x++) {
        const uint8_t *p = grey ? line + x : line + 4 * x;
        const uint8_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
        switch (format) {
        case JPEG_PIXELS_GREY:
            row[x] = grey ? r : luma(r, g, b);
            break;
        case JPEG_PIXELS_RGB:
            row[3 * x] = r;
            row[3 * x + 1] = g;
            row[3 * x + 2] = b;
            break;
        default: {
            const uint32_t v = (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
            bmem_copy(row + 4 * x, &v, 4);
            break;
        }
        }
    }
}

void *decode_into_buffer(jpeg_decoder *d, int32_t f, int32_t *width, int32_t *height,
                         int32_t *components, int32_t format)
{
    if (d->m_status != 0) {
        log_printf("JPEG loading: jd_init() error %d\n", d->m_status);
        return nullptr;
    }
    if (width) *width = d->m_width;
    if (height) *height = d->m_height;
    if (components) *components = d->m_frame_comps;
    const uint64_t bpp = format == JPEG_PIXELS_GREY ? 1 : format == JPEG_PIXELS_RGB ? 3 : 4;
    const uint64_t row_bytes = (uint64_t)d->m_width * bpp;
    // Both limits are checked before the decoder or this layer allocates
    // anything of the frame's size.
    const int32_t mpixels =
        profile_get_int_value("jpeg_max_mpixels", (int32_t)(JD_DEFAULT_MAX_PIXELS >> 20), nullptr);
    d->m_max_pixels = (int64_t)(mpixels > 0 ? mpixels : JD_DEFAULT_MAX_PIXELS >> 20) << 20;
    if ((int64_t)d->m_width * d->m_height > d->m_max_pixels) {
        log_printf("JPEG loading: %d x %d pixels is more than the decoder's limit of %lld pixels "
                   "(profile key \"jpeg_max_mpixels\")\n",
                   d->m_width, d->m_height, (long long)d->m_max_pixels);
        return nullptr;
    }
    if (!media_load_fits(f, row_bytes * (uint64_t)d->m_height, nullptr)) return nullptr;
    if (jd_begin_decoding(d) != 0) {
        log_printf("JPEG loading: jd_begin_decoding() error %d\n", d->m_status);
        return nullptr;
    }
    uint8_t *pixels =
        static_cast<uint8_t *>(bmem_new(row_bytes * (uint64_t)d->m_height, "load_jpeg"));
    if (!pixels) return nullptr;
    const bool grey = d->m_frame_comps == 1;
    for (int32_t y = 0; y < d->m_height; y++) {
        const void *line = nullptr;
        uint32_t bytes = 0;
        if (jd_decode(&line, &bytes, d) != 0) {
            log_printf("JPEG loading: jd_decode() error %d\n", d->m_status);
            bmem_free(pixels);
            return nullptr;
        }
        convert_row(static_cast<const uint8_t *>(line), d->m_width, grey, format,
                    pixels + row_bytes * (uint64_t)y);
    }
    return pixels;
}

} // namespace

void *load_jpeg(const char *name, int32_t f, int32_t *width, int32_t *height, int32_t *components,
                int32_t pixel_format)
{
    if ((uint32_t)pixel_format > JPEG_PIXELS_32) return nullptr;
    int32_t opened = 0;
    if (!f) {
        if (!name) return nullptr;
        opened = f = bfs_open(name, "rb");
        if (!f) return nullptr;
    }
    jpeg_decoder d;
    jd_init(f, &d);
    void *pixels = decode_into_buffer(&d, f, width, height, components, pixel_format);
    jd_deinit(&d);
    if (opened) bfs_close(opened);
    return pixels;
}

void save_jpeg_init_params(jpeg_save_params *params)
{
    if (!params) return;
    params->quality = 85;
    params->subsampling = 3;
    params->two_pass = 0;
    params->pixel_format = JPEG_PIXELS_32;
}

int32_t save_jpeg(const char *name, int32_t f, int32_t width, int32_t height, const void *pixels,
                  const jpeg_save_params *params)
{
    // Only 32-bit pixels have colour callbacks; other formats are refused.
    if (!pixels || !params || params->pixel_format != JPEG_PIXELS_32) return -1;
    je_params p;
    je_params_init(&p);
    p.quality = params->quality;
    p.two_pass = params->two_pass;
    p.subsampling = params->subsampling >= 1 && params->subsampling <= 3 ? params->subsampling : 0;
    p.to_ycc = to_ycc;
    p.to_ycc_planes = to_ycc_planes;
    p.to_y = to_y;
    int32_t opened = 0;
    if (!f) {
        if (!name) return -1;
        opened = f = bfs_open(name, "wb");
        if (!f) return -1;
    }
    jpeg_encoder e;
    je_clear(&e);
    bool ok = je_init(f, width, height, 3, &p, &e);
    const int32_t passes = p.two_pass ? 2 : 1;
    const uint8_t *src = static_cast<const uint8_t *>(pixels);
    const uint64_t row_bytes = (uint64_t)width * 4;
    for (int32_t pass = 0; ok && pass < passes; pass++) {
        for (int32_t y = 0; ok && y < height; y++)
            ok = je_encode_line(src + row_bytes * (uint64_t)y, &e);
        if (ok) ok = je_encode_line(nullptr, &e);
    }
    je_deinit(&e);
    if (opened) bfs_close(opened);
    return ok ? 0 : -1;
}

// In pieces of 64 pixels: the three sums run side by side over a whole piece
// (a short last piece is copied out first), giving the piece's Y, Cb and Cr
// rows; then the caller's store takes the first n of each.
template <typename Store>
inline __attribute__((always_inline)) void rgb_to_ycc_pieces(const uint32_t *src, int32_t count,
                                                             Store store)
{
    for (int32_t at = 0; at < count; at += 64) {
        const int32_t n = count - at < 64 ? count - at : 64;
        uint32_t piece[64];
        const uint32_t *p = src + at;
        if (n < 64) {
            for (int32_t i = n; i < 64; i++)
                piece[i] = 0;
            bmem_copy(piece, p, (uint64_t)n * 4);
            p = piece;
        }
        uint8_t y[64], cb[64], cr[64];
        for (int32_t i = 0; i < 64; i++) {
            const int32_t r = (int32_t)(p[i] & 255), g = (int32_t)((p[i] >> 8) & 255),
                          b = (int32_t)((p[i] >> 16) & 255);
            const int32_t u = ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128;
            const int32_t v = ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128;
            y[i] = (uint8_t)((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
            // Both lie in 0..256; 256 becomes 255.
            cb[i] = (uint8_t)(u - (u >> 8));
            cr[i] = (uint8_t)(v - (v >> 8));
        }
        store(at, n, y, cb, cr);
    }
}

JPEG_EXPORTED_CLONES void
save_jpeg_rgb_to_ycc(uint8_t *out, const uint32_t *src, int32_t count)
{
    rgb_to_ycc_pieces(src, count,
                      [out](int32_t at, int32_t n, const uint8_t *y, const uint8_t *cb,
                            const uint8_t *cr) {
                          uint8_t *o = out + 3 * at;
                          for (int32_t i = 0; i < n; i++, o += 3) {
                              o[0] = y[i];
                              o[1] = cb[i];
                              o[2] = cr[i];
                          }
                      });
}

JPEG_EXPORTED_CLONES void
save_jpeg_rgb_to_ycc_planes(uint8_t *y_out, uint8_t *cb_out, uint8_t *cr_out,
                            const uint32_t *src, int32_t count)
{
    rgb_to_ycc_pieces(src, count,
                      [=](int32_t at, int32_t n, const uint8_t *y, const uint8_t *cb,
                          const uint8_t *cr) {
                          // A whole piece is three fixed-size copies.
                          const size_t bytes = n == 64 ? 64 : (size_t)n;
                          std::memcpy(y_out + at, y, bytes);
                          std::memcpy(cb_out + at, cb, bytes);
                          std::memcpy(cr_out + at, cr, bytes);
                      });
}

void save_jpeg_rgb_to_y(uint8_t *out, const uint32_t *src, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        out[i] = luma((int32_t)(src[i] & 255), (int32_t)((src[i] >> 8) & 255),
                      (int32_t)((src[i] >> 16) & 255));
}
