// JPEG files: the system's own decoder into a pixel buffer, and a pixel
// buffer through its own encoder. Both records live on the caller's stack
// for the duration of the call, so several threads may load and save at
// once.
#include "media/jpeg_file.h"

#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/base/cpu.h"
#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "lib_jpeg/decoder/jpeg_decoder.h"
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

namespace {

#if !defined(__SSE2__)
// Y, Cb and Cr of one pixel 0x..BBGGRR; Cb and Cr lie in 0..256, and 256
// becomes 255.
inline void ycc_of(uint32_t p, uint8_t *y, uint8_t *cb, uint8_t *cr)
{
    const int32_t r = (int32_t)(p & 255), g = (int32_t)((p >> 8) & 255), b = (int32_t)((p >> 16) & 255);
    const int32_t u = ((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128;
    const int32_t v = ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128;
    *y = (uint8_t)((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    *cb = (uint8_t)(u - (u >> 8));
    *cr = (uint8_t)(v - (v >> 8));
}
#endif

#if defined(__SSE2__)
inline __m128i pair16(int16_t lo, int16_t hi)
{
    return _mm_set1_epi32((int32_t)((uint32_t)(uint16_t)lo | (uint32_t)(uint16_t)hi << 16));
}

// Y, Cb and Cr of a pixel 0x..BBGGRR are fixed-point sums:
//   Y  = (19595 R + 38470 G + 7471 B + 32768) >> 16
//   Cb = ((-11059 R - 21709 G + 32768 B + 32768) >> 16) + 128
//   Cr = ((32768 R - 27439 G - 5329 B + 32768) >> 16) + 128
// where Cb and Cr of 256 become 255.
// The three sums for four pixels, before the shift: each pixel's
// R and B, and its G and top byte, are pairs of 16-bit lanes that one
// multiply-add takes at once (the top byte's factor is 0). Factors beyond
// 16 bits are split: 38470 G is -27066 G plus G shifted up by 16, and the
// 32768 of Cb and Cr comes from a negated product with -32768.
struct ycc_sums {
    __m128i y, cb, cr;
};

inline __attribute__((always_inline)) ycc_sums sums4(__m128i p)
{
    const __m128i low = _mm_set1_epi32(0x00FF00FF), round = _mm_set1_epi32(32768);
    const __m128i rb = _mm_and_si128(p, low);
    const __m128i gx = _mm_and_si128(_mm_srli_epi32(p, 8), low);
    const __m128i g16 = _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xFF00)), 8);
    ycc_sums s;
    s.y = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, pair16(19595, 7471)),
                                      _mm_madd_epi16(gx, pair16(-27066, 0))),
                        _mm_add_epi32(g16, round));
    s.cb = _mm_add_epi32(_mm_sub_epi32(_mm_madd_epi16(gx, pair16(-21709, 0)),
                                       _mm_madd_epi16(rb, pair16(11059, -32768))),
                         round);
    s.cr = _mm_add_epi32(_mm_sub_epi32(_mm_madd_epi16(gx, pair16(-27439, 0)),
                                       _mm_madd_epi16(rb, pair16(-32768, 5329))),
                         round);
    return s;
}

// Sixteen pixels to sixteen bytes each of Y, Cb and Cr. The sums shifted
// down fit in 16 bits; Cb and Cr plus 128 reach 256 at most, which the
// saturating pack to bytes makes 255.
inline __attribute__((always_inline)) void ycc16(const uint32_t *src, uint8_t *y, uint8_t *cb,
                                                 uint8_t *cr)
{
    __m128i ys[4], cbs[4], crs[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const ycc_sums s = sums4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i)));
        ys[i] = _mm_srai_epi32(s.y, 16);
        cbs[i] = _mm_srai_epi32(s.cb, 16);
        crs[i] = _mm_srai_epi32(s.cr, 16);
    }
    const __m128i bias = _mm_set1_epi16(128);
    auto bytes = [](const __m128i *v, __m128i add) {
        return _mm_packus_epi16(_mm_add_epi16(_mm_packs_epi32(v[0], v[1]), add),
                                _mm_add_epi16(_mm_packs_epi32(v[2], v[3]), add));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i *>(y), bytes(ys, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(cb), bytes(cbs, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(cr), bytes(crs, bias));
}
#endif

// Whole groups of 16 pixels (without vector code, all of them) into the
// caller's rows; the number converted.
int32_t ycc_rows(const uint32_t *src, uint8_t *y, uint8_t *cb, uint8_t *cr, int32_t count)
{
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= count; i += 16)
        ycc16(src + i, y + i, cb + i, cr + i);
#else
    for (; i < count; i++)
        ycc_of(src[i], y + i, cb + i, cr + i);
#endif
    return i;
}

#if defined(__SSE2__)
inline __attribute__((target("avx2"))) __m256i pair16_avx2(int16_t lo, int16_t hi)
{
    return _mm256_set1_epi32((int32_t)((uint32_t)(uint16_t)lo | (uint32_t)(uint16_t)hi << 16));
}

// Four registers of sums shifted down to 32 bytes, add added to each. The
// packs work within each half of the register, so the 4-byte groups come
// out in the order 0 2 4 6 1 3 5 7 and are put back in place.
inline __attribute__((target("avx2"))) __m256i bytes_avx2(const __m256i *v, __m256i add)
{
    const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(_mm256_packs_epi32(v[0], v[1]), add),
                                          _mm256_add_epi16(_mm256_packs_epi32(v[2], v[3]), add));
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The same arithmetic as ycc16 on 32 pixels at a time.
__attribute__((target("avx2"))) int32_t ycc_rows_avx2(const uint32_t *src, uint8_t *y,
                                                      uint8_t *cb, uint8_t *cr, int32_t count)
{
    const __m256i low = _mm256_set1_epi32(0x00FF00FF), round = _mm256_set1_epi32(32768);
    const __m256i green = _mm256_set1_epi32(0xFF00), bias = _mm256_set1_epi16(128);
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i ys[4], cbs[4], crs[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 8 * j));
            const __m256i rb = _mm256_and_si256(p, low);
            const __m256i gx = _mm256_and_si256(_mm256_srli_epi32(p, 8), low);
            const __m256i g16 = _mm256_slli_epi32(_mm256_and_si256(p, green), 8);
            ys[j] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, pair16_avx2(19595, 7471)),
                                                  _mm256_madd_epi16(gx, pair16_avx2(-27066, 0))),
                                 _mm256_add_epi32(g16, round)),
                16);
            cbs[j] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_madd_epi16(gx, pair16_avx2(-21709, 0)),
                                                  _mm256_madd_epi16(rb, pair16_avx2(11059, -32768))),
                                 round),
                16);
            crs[j] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(_mm256_madd_epi16(gx, pair16_avx2(-27439, 0)),
                                                  _mm256_madd_epi16(rb, pair16_avx2(-32768, 5329))),
                                 round),
                16);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(y + i), bytes_avx2(ys, _mm256_setzero_si256()));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(cb + i), bytes_avx2(cbs, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(cr + i), bytes_avx2(crs, bias));
    }
    return i + ycc_rows(src + i, y + i, cb + i, cr + i, count - i);
}
#endif

typedef int32_t (*ycc_rows_fn)(const uint32_t *src, uint8_t *y, uint8_t *cb, uint8_t *cr,
                               int32_t count);

// The row kernel, chosen once for the processor the program runs on.
ycc_rows_fn pick_ycc_rows()
{
#if defined(__SSE2__)
    return cpu_has(CPU_AVX2) ? ycc_rows_avx2 : ycc_rows;
#else
    return ycc_rows;
#endif
}

// The pixels from first on, in pieces of 16 (a short last piece is copied
// out first), into rows of the piece that store takes the first n of.
template <typename Store>
inline void rgb_to_ycc_pieces(const uint32_t *src, int32_t first, int32_t count, Store store)
{
    for (int32_t at = first; at < count; at += 16) {
        const int32_t n = count - at < 16 ? count - at : 16;
        uint32_t piece[16] = {};
        bmem_copy(piece, src + at, (uint64_t)n * 4);
        uint8_t y[16], cb[16], cr[16];
#if defined(__SSE2__)
        ycc16(piece, y, cb, cr);
#else
        for (int32_t i = 0; i < 16; i++)
            ycc_of(piece[i], y + i, cb + i, cr + i);
#endif
        store(at, n, y, cb, cr);
    }
}

} // namespace

void save_jpeg_rgb_to_ycc(uint8_t *out, const uint32_t *src, int32_t count)
{
    rgb_to_ycc_pieces(src, 0, count,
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

void save_jpeg_rgb_to_ycc_planes(uint8_t *y_out, uint8_t *cb_out, uint8_t *cr_out,
                                 const uint32_t *src, int32_t count)
{
    static const ycc_rows_fn rows = pick_ycc_rows();
    const int32_t done = rows(src, y_out, cb_out, cr_out, count);
    rgb_to_ycc_pieces(src, done, count,
                      [=](int32_t at, int32_t n, const uint8_t *y, const uint8_t *cb,
                          const uint8_t *cr) {
                          std::memcpy(y_out + at, y, (size_t)n);
                          std::memcpy(cb_out + at, cb, (size_t)n);
                          std::memcpy(cr_out + at, cr, (size_t)n);
                      });
}

void save_jpeg_rgb_to_y(uint8_t *out, const uint32_t *src, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        out[i] = luma((int32_t)(src[i] & 255), (int32_t)((src[i] >> 8) & 255),
                      (int32_t)((src[i] >> 16) & 255));
}
