// bvideo_pixel_convert: camera frames to grey bytes or colour words, in
// integer arithmetic with the coefficients scaled by 256.
#include <algorithm>
#include <cstring>

#include "engine/video/video.h"

namespace {

inline uint32_t clamp_channel(int32_t c)
{
    return (uint32_t)std::min(255, std::max(0, c));
}

// The colour word of luma y with chroma p (Cb) and q (Cr), each already
// less 128: blue in bits 16-23, green in 8-15, red in 0-7, as get_color
// makes them. The shifts are arithmetic.
inline uint32_t color_word(int32_t y, int32_t p, int32_t q)
{
    const uint32_t b = clamp_channel(y + ((p * 453) >> 8));
    const uint32_t g = clamp_channel(y - ((p * 88 + q * 182) >> 8));
    const uint32_t r = clamp_channel(y + ((q * 358) >> 8));
    return b << 16 | g << 8 | r;
}

// Packed YUYV: four bytes Y0 U Y1 V per pixel pair; both pixels share the
// pair's chroma. The loop has no branch and no dependence between pairs,
// so the compiler turns it into vector code.
void yuyv_to_color(const uint8_t *__restrict src, uint32_t *__restrict dst, int64_t pairs)
{
    for (int64_t i = 0; i < pairs; i++) {
        const int32_t y0 = src[4 * i];
        const int32_t p = src[4 * i + 1] - 128;
        const int32_t y1 = src[4 * i + 2];
        const int32_t q = src[4 * i + 3] - 128;
        const int32_t db = (p * 453) >> 8;
        const int32_t dg = (p * 88 + q * 182) >> 8;
        const int32_t dr = (q * 358) >> 8;
        dst[2 * i] = clamp_channel(y0 + db) << 16 | clamp_channel(y0 - dg) << 8 |
                     clamp_channel(y0 + dr);
        dst[2 * i + 1] = clamp_channel(y1 + db) << 16 | clamp_channel(y1 - dg) << 8 |
                         clamp_channel(y1 + dr);
    }
}

void yuyv_to_grey(const uint8_t *__restrict src, uint8_t *__restrict dst, int64_t n)
{
    for (int64_t i = 0; i < n; i++) dst[i] = src[2 * i];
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

}  // namespace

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
        yuyv_to_color(s, d, n / 2);
        return 0;
    case BVIDEO_PIXEL_NV12:
    case BVIDEO_PIXEL_NV21:
        planar_to_color(s, d, w, h, format == BVIDEO_PIXEL_NV12);
        return 0;
    default:
        return -1;
    }
}
