// bvideo_pixel_convert: camera frames to grey bytes or colour words, in
// integer arithmetic with the coefficients scaled by 256.
#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/base/cpu.h"
#include "engine/video/video.h"

namespace {

// The chroma coefficients, scaled by 256: P (Cb) drives blue and part of
// green, Q (Cr) drives red and the rest of green.
constexpr int32_t K_BLUE_P = 453, K_GREEN_P = 88, K_GREEN_Q = 182, K_RED_Q = 358;

inline uint32_t clamp_channel(int32_t c)
{
    return (uint32_t)std::min(255, std::max(0, c));
}

// The colour word of luma y with chroma p (Cb) and q (Cr), each already
// less 128: blue in bits 16-23, green in 8-15, red in 0-7, as get_color
// makes them. The shifts are arithmetic.
inline uint32_t color_word(int32_t y, int32_t p, int32_t q)
{
    const uint32_t b = clamp_channel(y + ((p * K_BLUE_P) >> 8));
    const uint32_t g = clamp_channel(y - ((p * K_GREEN_P + q * K_GREEN_Q) >> 8));
    const uint32_t r = clamp_channel(y + ((q * K_RED_Q) >> 8));
    return b << 16 | g << 8 | r;
}

// Packed YUYV: four bytes Y0 U Y1 V per pixel pair; both pixels share the
// pair's chroma.
void yuyv_pairs_to_color(const uint8_t *src, uint32_t *dst, int64_t pairs)
{
    for (int64_t i = 0; i < pairs; i++) {
        const int32_t p = src[4 * i + 1] - 128;
        const int32_t q = src[4 * i + 3] - 128;
        dst[2 * i] = color_word(src[4 * i], p, q);
        dst[2 * i + 1] = color_word(src[4 * i + 2], p, q);
    }
}

#if defined(__SSE2__)
// One shifted difference per pair, widened to both of its pixels.
__attribute__((target("avx2"))) inline __m256i per_pixel_avx2(__m256i d32)
{
    const __m256i s = _mm256_srai_epi32(d32, 8);
    const __m256i d16 = _mm256_packs_epi32(s, s);
    return _mm256_unpacklo_epi16(d16, d16);
}

// Eight pairs at a time on processors with AVX2: the four-pair steps below
// in each 128-bit half, the halves' pixels put back in order at the end.
__attribute__((target("avx2"))) void yuyv_to_color_avx2(const uint8_t *src, uint32_t *dst,
                                                        int64_t pairs)
{
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i k_blue = _mm256_set1_epi32(K_BLUE_P);
    const __m256i k_green = _mm256_set1_epi32(K_GREEN_P | K_GREEN_Q << 16);
    const __m256i k_red = _mm256_set1_epi32(K_RED_Q << 16);
    const __m256i zero = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 4 * i));
        const __m256i y = _mm256_and_si256(x, low_bytes);
        const __m256i pq = _mm256_sub_epi16(_mm256_srli_epi16(x, 8), bias);
        const __m256i db = per_pixel_avx2(_mm256_madd_epi16(pq, k_blue));
        const __m256i dg = per_pixel_avx2(_mm256_madd_epi16(pq, k_green));
        const __m256i dr = per_pixel_avx2(_mm256_madd_epi16(pq, k_red));
        const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(y, db), zero);
        const __m256i g = _mm256_packus_epi16(_mm256_sub_epi16(y, dg), zero);
        const __m256i r = _mm256_packus_epi16(_mm256_add_epi16(y, dr), zero);
        const __m256i rg = _mm256_unpacklo_epi8(r, g);
        const __m256i b0 = _mm256_unpacklo_epi8(b, zero);
        const __m256i lo = _mm256_unpacklo_epi16(rg, b0); // pixels 0-3 and 8-11
        const __m256i hi = _mm256_unpackhi_epi16(rg, b0); // pixels 4-7 and 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * i + 8),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    yuyv_pairs_to_color(src + 4 * i, dst + 2 * i, pairs - i);
}

// Four pairs at a time with the same arithmetic: the chroma products and
// their sums in 32 bits (multiply-add of 16-bit pairs), the same arithmetic
// shift, and the clamp to 0..255 by the saturating pack.
void yuyv_to_color(const uint8_t *src, uint32_t *dst, int64_t pairs)
{
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i bias = _mm_set1_epi16(128);
    // Each 32-bit lane multiplies the pair (P, Q) by (low, high) and adds.
    const __m128i k_blue = _mm_set1_epi32(K_BLUE_P);
    const __m128i k_green = _mm_set1_epi32(K_GREEN_P | K_GREEN_Q << 16);
    const __m128i k_red = _mm_set1_epi32(K_RED_Q << 16);
    const __m128i zero = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 4 <= pairs; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i));
        const __m128i y = _mm_and_si128(x, low_bytes);
        const __m128i pq = _mm_sub_epi16(_mm_srli_epi16(x, 8), bias);
        // One difference per pair, widened to both of its pixels.
        auto per_pixel = [](__m128i d32) {
            const __m128i s = _mm_srai_epi32(d32, 8);
            const __m128i d16 = _mm_packs_epi32(s, s);
            return _mm_unpacklo_epi16(d16, d16);
        };
        const __m128i db = per_pixel(_mm_madd_epi16(pq, k_blue));
        const __m128i dg = per_pixel(_mm_madd_epi16(pq, k_green));
        const __m128i dr = per_pixel(_mm_madd_epi16(pq, k_red));
        const __m128i b = _mm_packus_epi16(_mm_add_epi16(y, db), zero);
        const __m128i g = _mm_packus_epi16(_mm_sub_epi16(y, dg), zero);
        const __m128i r = _mm_packus_epi16(_mm_add_epi16(y, dr), zero);
        // Bytes R G B 0 per pixel: the word 0x00BBGGRR in memory order.
        const __m128i rg = _mm_unpacklo_epi8(r, g);
        const __m128i b0 = _mm_unpacklo_epi8(b, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), _mm_unpacklo_epi16(rg, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 4), _mm_unpackhi_epi16(rg, b0));
    }
    yuyv_pairs_to_color(src + 4 * i, dst + 2 * i, pairs - i);
}
#endif

typedef void (*yuyv_kernel)(const uint8_t *src, uint32_t *dst, int64_t pairs);

// The colour kernel, chosen once for the processor the program runs on.
yuyv_kernel pick_yuyv_kernel()
{
#if defined(__SSE2__)
    return cpu_has(CPU_AVX2) ? yuyv_to_color_avx2 : yuyv_to_color;
#else
    return yuyv_pairs_to_color;
#endif
}

void yuyv_to_grey(const uint8_t *__restrict src, uint8_t *__restrict dst, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        dst[i] = src[2 * i];
}

// A luma plane of w x h bytes followed by h/2 rows of w/2 chroma pairs; one
// pair serves a 2 x 2 block. p_first tells whether a pair holds P then Q.
// An odd last column or row has no pair and is left as it was.
void planar_to_color(const uint8_t *src, uint32_t *dst, int64_t w, int64_t h, bool p_first)
{
    const uint8_t *chroma = src + w * h;
    const int64_t stride = 2 * (w / 2);
    for (int64_t i = 0; i < h / 2; i++) {
        const uint8_t *pairs = chroma + i * stride;
        for (int64_t j = 0; j < w / 2; j++) {
            const int32_t a = pairs[2 * j] - 128;
            const int32_t b = pairs[2 * j + 1] - 128;
            const int32_t p = p_first ? a : b;
            const int32_t q = p_first ? b : a;
            for (int64_t dy = 0; dy < 2; dy++) {
                const int64_t row = (2 * i + dy) * w + 2 * j;
                dst[row] = color_word(src[row], p, q);
                dst[row + 1] = color_word(src[row + 1], p, q);
            }
        }
    }
}

} // namespace

int32_t bvideo_pixel_convert(const void *src, int32_t w, int32_t h, int32_t format, void *dst,
                             int32_t type)
{
    if (!src || !dst || w < 0 || h < 0) return -1;
    const uint8_t *s = static_cast<const uint8_t *>(src);
    const int64_t n = (int64_t)w * h;
    if (type == BVIDEO_OUT_GREY) {
        if (format == BVIDEO_PIXEL_YUYV) {
            yuyv_to_grey(s, static_cast<uint8_t *>(dst), n);
            return 0;
        }
        if (format >= BVIDEO_PIXEL_PLANAR && format <= BVIDEO_PIXEL_NV21) {
            std::memcpy(dst, s, (size_t)n);
            return 0;
        }
        return -1;
    }
    if (type != BVIDEO_OUT_COLOR) return -1;
    uint32_t *d = static_cast<uint32_t *>(dst);
    switch (format) {
    case BVIDEO_PIXEL_YUYV:
        static const yuyv_kernel kernel = pick_yuyv_kernel();
        kernel(s, d, n / 2);
        return 0;
    case BVIDEO_PIXEL_NV12:
    case BVIDEO_PIXEL_NV21:
        planar_to_color(s, d, w, h, format == BVIDEO_PIXEL_NV12);
        return 0;
    default:
        return -1;
    }
}
