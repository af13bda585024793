// jpeg transpose: an 8 x 8 block of 16-bit values turned so that its rows
// become its columns, for the decoder's inverse transform (one block, a
// 128-bit vector per row) and the encoder's forward one (two blocks, one in
// each half of 256-bit vectors, a row of each per vector).
//
// The unpacks of 256-bit vectors work within each 128-bit half, as the
// processor's do.
#pragma once

#include <cstdint>
#include <immintrin.h>

#define JPEG_TRANSPOSE_INLINE inline __attribute__((always_inline))

typedef int16_t jpeg_v16h __attribute__((vector_size(32)));
typedef int32_t jpeg_v8i __attribute__((vector_size(32)));
typedef int64_t jpeg_v4l __attribute__((vector_size(32)));

// The low and the high halves of a and b interleaved by 16, 32 and 64 bits.
JPEG_TRANSPOSE_INLINE void jpeg_unpack16(__m128i a, __m128i b, __m128i *lo, __m128i *hi)
{
    *lo = _mm_unpacklo_epi16(a, b);
    *hi = _mm_unpackhi_epi16(a, b);
}

JPEG_TRANSPOSE_INLINE void jpeg_unpack32(__m128i a, __m128i b, __m128i *lo, __m128i *hi)
{
    *lo = _mm_unpacklo_epi32(a, b);
    *hi = _mm_unpackhi_epi32(a, b);
}

JPEG_TRANSPOSE_INLINE void jpeg_unpack64(__m128i a, __m128i b, __m128i *lo, __m128i *hi)
{
    *lo = _mm_unpacklo_epi64(a, b);
    *hi = _mm_unpackhi_epi64(a, b);
}

// The 256-bit forms are generic shuffles: the intrinsics would need the
// AVX2 target in the template that calls them, which serves both widths.
JPEG_TRANSPOSE_INLINE void jpeg_unpack16(const __m256i &a, const __m256i &b, __m256i *lo,
                                         __m256i *hi)
{
    const jpeg_v16h x = (jpeg_v16h)a, y = (jpeg_v16h)b;
    *lo = (__m256i)__builtin_shufflevector(x, y, 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9, 25, 10, 26,
                                           11, 27);
    *hi = (__m256i)__builtin_shufflevector(x, y, 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13, 29, 14, 30,
                                           15, 31);
}

JPEG_TRANSPOSE_INLINE void jpeg_unpack32(const __m256i &a, const __m256i &b, __m256i *lo,
                                         __m256i *hi)
{
    const jpeg_v8i x = (jpeg_v8i)a, y = (jpeg_v8i)b;
    *lo = (__m256i)__builtin_shufflevector(x, y, 0, 8, 1, 9, 4, 12, 5, 13);
    *hi = (__m256i)__builtin_shufflevector(x, y, 2, 10, 3, 11, 6, 14, 7, 15);
}

JPEG_TRANSPOSE_INLINE void jpeg_unpack64(const __m256i &a, const __m256i &b, __m256i *lo,
                                         __m256i *hi)
{
    const jpeg_v4l x = (jpeg_v4l)a, y = (jpeg_v4l)b;
    *lo = (__m256i)__builtin_shufflevector(x, y, 0, 4, 2, 6);
    *hi = (__m256i)__builtin_shufflevector(x, y, 1, 5, 3, 7);
}

// Rows r[0..7] to columns t[0..7] (t may be r): pairs of rows interleaved by
// 16 bits, then by 32 and by 64.
template <typename V> JPEG_TRANSPOSE_INLINE void jpeg_transpose8(const V *r, V *t)
{
    V a[8], b[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++)
        jpeg_unpack16(r[2 * i], r[2 * i + 1], &a[2 * i], &a[2 * i + 1]);
#pragma GCC unroll 2
    for (int i = 0; i < 2; i++)
#pragma GCC unroll 2
        for (int j = 0; j < 2; j++)
            jpeg_unpack32(a[4 * i + j], a[4 * i + j + 2], &b[4 * i + 2 * j], &b[4 * i + 2 * j + 1]);
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++)
        jpeg_unpack64(b[i], b[i + 4], &t[2 * i], &t[2 * i + 1]);
}
