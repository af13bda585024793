// jd transforms: the integer inverse DCT and the H2V2 chroma expansion in
// the frequency domain, both computed on eight lanes at once. Coefficients
// beyond a block's max_zag are taken as zero; a DC-only block is a fill and
// a block with coefficients in row 0 only keeps its short column form.
//
// Sums and products are taken in wrapping unsigned 32-bit arithmetic and
// only the descaling shifts see signed values: on the coefficients of a
// valid file nothing wraps and the result is that of signed arithmetic,
// while crafted coefficients cannot reach undefined behaviour.
#include <immintrin.h>

#include "engine/base/cpu.h"
#include "lib_jpeg/decoder/jd_internal.h"
#include "lib_jpeg/jpeg_clones.h"
#include "lib_jpeg/jpeg_transpose.h"

// The vector helpers below are always inlined, so the warning about passing
// wide vectors between functions built for different processors does not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef uint32_t u32;

// The helpers are inlined into each processor-specific copy of the
// transforms, so that they are compiled for its vector units.
#define JD_INLINE inline __attribute__((always_inline))

// Per max_zag - 1: for each row 1 + the last present column (0: none), and
// the bounding box as 16 x rows + columns.
struct zag_tables {
    uint8_t row_cols[64][8];
    uint8_t bounds[64];
};

constexpr zag_tables make_zag_tables()
{
    zag_tables t{};
    for (int m = 1; m <= 64; m++) {
        int rows = 0, cols = 0;
        for (int r = 0; r < 8; r++)
            t.row_cols[m - 1][r] = 0;
        for (int p = 0; p < m; p++) {
            const int r = g_ZAG[p] / 8, c = g_ZAG[p] % 8;
            if (c + 1 > t.row_cols[m - 1][r]) t.row_cols[m - 1][r] = (uint8_t)(c + 1);
            if (r + 1 > rows) rows = r + 1;
            if (c + 1 > cols) cols = c + 1;
        }
        t.bounds[m - 1] = (uint8_t)(rows * 16 + cols);
    }
    return t;
}

constexpr zag_tables g_zag = make_zag_tables();

JD_INLINE uint8_t clamp_sample(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

JD_INLINE int32_t sar(u32 v, int n)
{
    return (int32_t)v >> n;
}

// Eight 32-bit lanes. The vector form of a transform runs the eight rows
// (or the eight columns) of a block side by side; the compiler maps it to
// the widest vector units of each processor-specific copy.
typedef u32 v8u __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef int16_t v8s __attribute__((vector_size(16)));

#if defined(__clang__)
// clang has no __builtin_shuffle with a mask vector, and it refuses 256-bit
// vectors passed to or returned from a function, even an inlined one, in
// the processor-neutral copy of a transform. There the helpers that take
// vectors by value are macros; the shuffle is written out lane by lane,
// which clang turns into one instruction for the constant masks used here.
#define JD_SHUFFLE2(a, b, m)                                                                  \
    ({                                                                                         \
        const v8u a_ = (a), b_ = (b);                                                          \
        const v8i m_ = (m);                                                                    \
        v8u r_;                                                                                \
        for (int i_ = 0; i_ < 8; i_++)                                                         \
            r_[i_] = m_[i_] < 8 ? a_[m_[i_] & 7] : b_[m_[i_] & 7];                             \
        r_;                                                                                    \
    })
#define JD_SHUFFLE1(a, m) JD_SHUFFLE2(a, a, (m) & 7)
#define JD_SHUFFLE_PICK(_1, _2, _3, name, ...) name
#define __builtin_shuffle(...) JD_SHUFFLE_PICK(__VA_ARGS__, JD_SHUFFLE2, JD_SHUFFLE1, 0)(__VA_ARGS__)
#define sar_v(v, n) ((v8u)((v8i)(v) >> (n)))
#define descale10_v(s) sar_v((s) + 512u, 10)
#endif

#if !defined(__clang__)
JD_INLINE v8u sar_v(v8u v, int n)
{
    return (v8u)((v8i)v >> n);
}
#endif

// Swaps rows and columns of an 8 x 8 block held as eight row vectors.
JD_INLINE void transpose(v8u *r)
{
    const v8i lo32 = {0, 8, 1, 9, 4, 12, 5, 13}, hi32 = {2, 10, 3, 11, 6, 14, 7, 15};
    const v8i lo64 = {0, 1, 8, 9, 4, 5, 12, 13}, hi64 = {2, 3, 10, 11, 6, 7, 14, 15};
    const v8i lo128 = {0, 1, 2, 3, 8, 9, 10, 11}, hi128 = {4, 5, 6, 7, 12, 13, 14, 15};
    v8u t[8], u[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(r[i], r[i + 1], lo32);
        t[i + 1] = __builtin_shuffle(r[i], r[i + 1], hi32);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], lo64);
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], hi64);
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], lo64);
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], hi64);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        r[i] = __builtin_shuffle(u[i], u[i + 4], lo128);
        r[i + 4] = __builtin_shuffle(u[i], u[i + 4], hi128);
    }
}

// The 1-D inverse transform on eight lanes at once, in place.
JD_INLINE void idct_1d_v(v8u *x)
{
    const v8u z = (x[2] + x[6]) * 4433u;
    const v8u t2 = z - x[6] * 15137u;
    const v8u t3 = z + x[2] * 6270u;
    const v8u t0 = (x[0] + x[4]) << 13;
    const v8u t1 = (x[0] - x[4]) << 13;
    const v8u t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;

    const v8u o0 = x[7], o1 = x[5], o2 = x[3], o3 = x[1];
    v8u z1 = o0 + o3, z2 = o1 + o2, z3 = o0 + o2, z4 = o1 + o3;
    const v8u z5 = (z3 + z4) * 9633u;
    z1 *= (u32)-7373;
    z2 *= (u32)-20995;
    z3 = z3 * (u32)-16069 + z5;
    z4 = z4 * (u32)-3196 + z5;
    const v8u b0 = o0 * 2446u + z1 + z3;
    const v8u b1 = o1 * 16819u + z2 + z4;
    const v8u b2 = o2 * 25172u + z2 + z3;
    const v8u b3 = o3 * 12299u + z1 + z4;

    x[0] = t10 + b3;
    x[7] = t10 - b3;
    x[1] = t11 + b2;
    x[6] = t11 - b2;
    x[2] = t12 + b1;
    x[5] = t12 - b1;
    x[3] = t13 + b0;
    x[4] = t13 - b0;
}

// The column pass and the output, on rows of intermediate values with the
// columns as lanes; rows from N on are zero.
template <int N> JD_INLINE void column_pass_v(const v8u *t, uint8_t *out)
{
    v8u x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        x[i] = i < N ? t[i] : (v8u){};
    idct_1d_v(x);
    // The descaled values lie within +-8192, so the signed 16-bit packing
    // keeps them and the unsigned 8-bit packing clamps them to 0..255.
#pragma GCC unroll 8
    for (int j = 0; j < 8; j += 2) {
        const v8u a = sar_v(x[j] + 33685504u, 18), b = sar_v(x[j + 1] + 33685504u, 18);
        __m128i h[4];
        __builtin_memcpy(&h[0], &a, 32);
        __builtin_memcpy(&h[2], &b, 32);
        const __m128i rows =
            _mm_packus_epi16(_mm_packs_epi32(h[0], h[1]), _mm_packs_epi32(h[2], h[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * j), rows);
    }
}

// The transform in 16-bit lanes. The 1-D transform is linear, so its
// products and sums, taken modulo 2^32, are those of the pairs of products
// that pmaddwd forms once the constants of each output are gathered: with
// o0..o3 = x7, x5, x3, x1, b0 = -11363 o0 + 9633 o1 - 6436 o2 + 2260 o3,
// and so on. The values between the passes must fit 16 bits, which they do
// whenever no coefficient exceeds 1095 in magnitude (30 x 1095 + the
// rounding stays below 32768); larger blocks take the 32-bit form.
constexpr int32_t NARROW_LIMIT = 1095;

JD_INLINE __m128i pair16(int16_t a, int16_t b)
{
    return _mm_set_epi16(b, a, b, a, b, a, b, a);
}

// The 1-D transform on eight lanes of 16-bit inputs; the outputs descaled
// by SHIFT with ROUND, as 32-bit halves packed to 16 bits.
template <int SHIFT, int ROUND> JD_INLINE void idct_1d_narrow(const __m128i *x, __m128i *y)
{
    const __m128i round = _mm_set1_epi32(ROUND);
    __m128i lo[8], hi[8];
    auto madd2 = [](__m128i plo, __m128i phi, __m128i k, __m128i *rlo, __m128i *rhi) {
        *rlo = _mm_madd_epi16(plo, k);
        *rhi = _mm_madd_epi16(phi, k);
    };
    const __m128i e26l = _mm_unpacklo_epi16(x[2], x[6]), e26h = _mm_unpackhi_epi16(x[2], x[6]);
    const __m128i e04l = _mm_unpacklo_epi16(x[0], x[4]), e04h = _mm_unpackhi_epi16(x[0], x[4]);
    const __m128i o75l = _mm_unpacklo_epi16(x[7], x[5]), o75h = _mm_unpackhi_epi16(x[7], x[5]);
    const __m128i o31l = _mm_unpacklo_epi16(x[3], x[1]), o31h = _mm_unpackhi_epi16(x[3], x[1]);
    __m128i t2l, t2h, t3l, t3h, t0l, t0h, t1l, t1h;
    madd2(e26l, e26h, pair16(4433, -10704), &t2l, &t2h);
    madd2(e26l, e26h, pair16(10703, 4433), &t3l, &t3h);
    madd2(e04l, e04h, pair16(8192, 8192), &t0l, &t0h);
    madd2(e04l, e04h, pair16(8192, -8192), &t1l, &t1h);
    __m128i b[4][2];
    const int16_t k[4][4] = {{-11363, 9633, -6436, 2260},
                             {9633, 2261, -11362, 6437},
                             {-6436, -11362, -2259, 9633},
                             {2260, 6437, 9633, 11363}};
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        __m128i al, ah, bl, bh;
        madd2(o75l, o75h, pair16(k[i][0], k[i][1]), &al, &ah);
        madd2(o31l, o31h, pair16(k[i][2], k[i][3]), &bl, &bh);
        b[i][0] = _mm_add_epi32(al, bl);
        b[i][1] = _mm_add_epi32(ah, bh);
    }
    const __m128i t10l = _mm_add_epi32(_mm_add_epi32(t0l, t3l), round);
    const __m128i t10h = _mm_add_epi32(_mm_add_epi32(t0h, t3h), round);
    const __m128i t13l = _mm_add_epi32(_mm_sub_epi32(t0l, t3l), round);
    const __m128i t13h = _mm_add_epi32(_mm_sub_epi32(t0h, t3h), round);
    const __m128i t11l = _mm_add_epi32(_mm_add_epi32(t1l, t2l), round);
    const __m128i t11h = _mm_add_epi32(_mm_add_epi32(t1h, t2h), round);
    const __m128i t12l = _mm_add_epi32(_mm_sub_epi32(t1l, t2l), round);
    const __m128i t12h = _mm_add_epi32(_mm_sub_epi32(t1h, t2h), round);
    lo[0] = _mm_add_epi32(t10l, b[3][0]);
    hi[0] = _mm_add_epi32(t10h, b[3][1]);
    lo[7] = _mm_sub_epi32(t10l, b[3][0]);
    hi[7] = _mm_sub_epi32(t10h, b[3][1]);
    lo[1] = _mm_add_epi32(t11l, b[2][0]);
    hi[1] = _mm_add_epi32(t11h, b[2][1]);
    lo[6] = _mm_sub_epi32(t11l, b[2][0]);
    hi[6] = _mm_sub_epi32(t11h, b[2][1]);
    lo[2] = _mm_add_epi32(t12l, b[1][0]);
    hi[2] = _mm_add_epi32(t12h, b[1][1]);
    lo[5] = _mm_sub_epi32(t12l, b[1][0]);
    hi[5] = _mm_sub_epi32(t12h, b[1][1]);
    lo[3] = _mm_add_epi32(t13l, b[0][0]);
    hi[3] = _mm_add_epi32(t13h, b[0][1]);
    lo[4] = _mm_sub_epi32(t13l, b[0][0]);
    hi[4] = _mm_sub_epi32(t13h, b[0][1]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        y[i] = _mm_packs_epi32(_mm_srai_epi32(lo[i], SHIFT), _mm_srai_epi32(hi[i], SHIFT));
}

// True when no coefficient of the rows exceeds the narrow form's limit:
// c + limit, taken as unsigned, is then at most twice the limit.
JD_INLINE bool narrow_fits(const __m128i *r)
{
    const __m128i offset = _mm_set1_epi16(NARROW_LIMIT), span = _mm_set1_epi16(2 * NARROW_LIMIT);
    __m128i m = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        m = _mm_or_si128(m, _mm_subs_epu16(_mm_add_epi16(r[i], offset), span));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(m, _mm_setzero_si128())) == 0xFFFF;
}

// Per count of present columns, the mask that keeps them in a row of 16-bit
// coefficients.
struct column_masks {
    int16_t m[9][8];
};

constexpr column_masks make_column_masks()
{
    column_masks t{};
    for (int n = 0; n <= 8; n++)
        for (int i = 0; i < 8; i++)
            t.m[n][i] = (int16_t)(i < n ? -1 : 0);
    return t;
}

alignas(16) constexpr column_masks g_column_masks = make_column_masks();

// The eight output rows of the narrow form, clamped to 0..255.
JD_INLINE void store_narrow(const __m128i *o, uint8_t *out)
{
#pragma GCC unroll 4
    for (int j = 0; j < 8; j += 2)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * j), _mm_packus_epi16(o[j], o[j + 1]));
}

// The full transform of eight coefficient rows within the narrow limit:
// each pass turns the block so that a vector holds one input of every
// transform.
template <int SHIFT, int ROUND> JD_INLINE void pass_narrow(const __m128i *in, __m128i *y)
{
    __m128i c[8];
    jpeg_transpose8(in, c);
    idct_1d_narrow<SHIFT, ROUND>(c, y);
}

JD_INLINE void idct_narrow(const __m128i *rows, uint8_t *out)
{
    __m128i y[8], o[8];
    pass_narrow<11, 1024>(rows, y);
    pass_narrow<18, 33685504>(y, o);
    store_narrow(o, out);
}

#if defined(__x86_64__)
// The narrow form with the two halves of each 32-bit step in one 256-bit
// register, for processors with AVX2; the same sums.
__attribute__((target("avx2"), always_inline)) inline __m256i halves16(__m128i a, __m128i b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                   _mm_unpackhi_epi16(a, b), 1);
}

template <int SHIFT, int ROUND>
__attribute__((target("avx2"), always_inline)) inline void idct_1d_narrow_avx2(const __m128i *x,
                                                                             __m128i *y)
{
    const __m256i round = _mm256_set1_epi32(ROUND);
    const __m256i e26 = halves16(x[2], x[6]), e04 = halves16(x[0], x[4]);
    const __m256i o75 = halves16(x[7], x[5]), o31 = halves16(x[3], x[1]);
    auto k2 = [](int16_t a, int16_t b) {
        return (int32_t)((uint32_t)(uint16_t)b << 16 | (uint16_t)a);
    };
    const __m256i t2 = _mm256_madd_epi16(e26, _mm256_set1_epi32(k2(4433, -10704)));
    const __m256i t3 = _mm256_madd_epi16(e26, _mm256_set1_epi32(k2(10703, 4433)));
    const __m256i t0 = _mm256_add_epi32(_mm256_madd_epi16(e04, _mm256_set1_epi32(k2(8192, 8192))), round);
    const __m256i t1 = _mm256_add_epi32(_mm256_madd_epi16(e04, _mm256_set1_epi32(k2(8192, -8192))), round);
    const int16_t k[4][4] = {{-11363, 9633, -6436, 2260},
                             {9633, 2261, -11362, 6437},
                             {-6436, -11362, -2259, 9633},
                             {2260, 6437, 9633, 11363}};
    __m256i b[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++)
        b[i] = _mm256_add_epi32(_mm256_madd_epi16(o75, _mm256_set1_epi32(k2(k[i][0], k[i][1]))),
                                _mm256_madd_epi16(o31, _mm256_set1_epi32(k2(k[i][2], k[i][3]))));
    const __m256i t10 = _mm256_add_epi32(t0, t3), t13 = _mm256_sub_epi32(t0, t3);
    const __m256i t11 = _mm256_add_epi32(t1, t2), t12 = _mm256_sub_epi32(t1, t2);
    const __m256i v[8] = {_mm256_add_epi32(t10, b[3]), _mm256_add_epi32(t11, b[2]),
                          _mm256_add_epi32(t12, b[1]), _mm256_add_epi32(t13, b[0]),
                          _mm256_sub_epi32(t13, b[0]), _mm256_sub_epi32(t12, b[1]),
                          _mm256_sub_epi32(t11, b[2]), _mm256_sub_epi32(t10, b[3])};
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        const __m256i w = _mm256_srai_epi32(v[i], SHIFT);
        y[i] = _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    }
}

__attribute__((target("avx2"))) void idct_narrow_avx2(const __m128i *rows, uint8_t *out);

#endif

#if defined(__x86_64__)
template <int SHIFT, int ROUND>
__attribute__((target("avx2"), always_inline)) inline void pass_narrow_avx2(const __m128i *in,
                                                                          __m128i *y)
{
    __m128i c[8];
    jpeg_transpose8(in, c);
    idct_1d_narrow_avx2<SHIFT, ROUND>(c, y);
}

__attribute__((target("avx2"))) void idct_narrow_avx2(const __m128i *rows, uint8_t *out)
{
    __m128i y[8], o[8];
    pass_narrow_avx2<11, 1024>(rows, y);
    pass_narrow_avx2<18, 33685504>(y, o);
    store_narrow(o, out);
}
#endif

// The full transform of a block given as eight coefficient rows (absent
// coefficients zero): the row pass runs on all rows at once after the
// block is turned so that each vector holds one column, and the column
// pass on all columns at once after it is turned back. Every sum and
// product is the one of the 1-D transform, so the result is that of the
// transforms done one row and one column at a time.
JD_INLINE void idct_rows_v(v8u *r, uint8_t *out)
{
    transpose(r);
    idct_1d_v(r);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        r[i] = sar_v(r[i] + 1024u, 11);
    transpose(r);
    column_pass_v<8>(r, out);
}

// The transforms of the four quarters of an expanded chroma block. Each
// quarter's coefficients lie in its top-left 4x4 corner; rows holds them two
// rows to a vector, quarter k's rows 0-1 in rows[2 k] and rows 2-3 in
// rows[2 k + 1]. Two quarters at a time: their eight rows go through the
// row pass side by side (columns 4..7 absent), then each quarter's columns
// over its four rows.
JD_INLINE void idct_quadrants(const v8u *rows, uint8_t *out)
{
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++) {
        const v8u *v = rows + 4 * h;
        // Each vector holds two rows of four; gather the columns so that
        // x[j] holds coefficient j of the eight rows.
        const v8i even = {0, 4, 8, 12, 1, 5, 9, 13}, odd = {2, 6, 10, 14, 3, 7, 11, 15};
        const v8i lo = {0, 1, 2, 3, 8, 9, 10, 11}, hi = {4, 5, 6, 7, 12, 13, 14, 15};
        const v8u a = __builtin_shuffle(v[0], v[1], even), b = __builtin_shuffle(v[0], v[1], odd);
        const v8u c = __builtin_shuffle(v[2], v[3], even), e = __builtin_shuffle(v[2], v[3], odd);
        v8u x[8] = {__builtin_shuffle(a, c, lo), __builtin_shuffle(a, c, hi),
                    __builtin_shuffle(b, e, lo), __builtin_shuffle(b, e, hi)};
#pragma GCC unroll 8
        for (int i = 4; i < 8; i++)
            x[i] = (v8u){};
        idct_1d_v(x);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            x[i] = sar_v(x[i] + 1024u, 11);
        transpose(x);
        column_pass_v<4>(x, out + 128 * h);
        column_pass_v<4>(x + 4, out + 128 * h + 64);
    }
}

// The two maps of the chroma expansion, each taking eight values to four,
// on eight lanes at once: x[0..7] are the inputs, out[0..3] the results.
#if !defined(__clang__)
JD_INLINE v8u descale10_v(v8u s)
{
    return sar_v(s + 512u, 10);
}
#endif

JD_INLINE void map_e_v(const v8u *x, v8u *out)
{
    out[0] = x[0];
    out[1] = descale10_v(x[1] * 426u + x[3] * 810u - x[5] * 360u + x[7] * 284u);
    out[2] = x[4];
    out[3] = descale10_v(x[1] * 23u - x[3] * 99u + x[5] * 502u + x[7] * 887u);
}

JD_INLINE void map_o_v(const v8u *x, v8u *out)
{
    out[0] = descale10_v(x[1] * 928u - x[3] * 325u + x[5] * 218u - x[7] * 184u);
    out[1] = x[2];
    out[2] = descale10_v(x[3] * 526u - x[1] * 75u + x[5] * 787u - x[7] * 383u);
    out[3] = x[6];
}

// Expands one chroma block into its four quarter blocks of samples. Stage
// one maps the eight rows side by side (lanes are rows; rows at or beyond
// the coefficient bound are zero), giving e and o for every row; after a
// transpose, stage two maps down the columns of e and o together (lanes 0-3
// the four e columns, lanes 4-7 the four o columns), so that one map gives
// EE and EO and the other OE and OO. The products and sums are those of
// the maps taken one value at a time; nothing overflows on 16-bit inputs.
//
// With N = 4 the coefficient bound is at most 4 x 4: the rows and columns
// from 4 on are zero, and so are the inputs from 4 on of every map, whose
// products the compiler then drops.
template <int N> JD_INLINE void expand_bounded(const jd_block_t *s, int32_t max_zag, uint8_t *out)
{
    const int32_t rows = g_zag.bounds[max_zag - 1] >> 4;
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    v8u x[8];
#pragma GCC unroll 8
    for (int v = 0; v < 8; v++) {
        v8s row;
        __builtin_memcpy(&row, s + 8 * v, sizeof row);
        x[v] = v < N ? (v8u) __builtin_convertvector(row, v8i) : (v8u){};
    }
    transpose(x);
    const v8u keep = (v8u)(lane < rows);
#pragma GCC unroll 8
    for (int c = 0; c < 8; c++)
        x[c] = c < N ? x[c] & keep : (v8u){};
    // Stage 1: w[0..3] = e of every row, w[4..7] = o of every row.
    v8u w[8];
    map_e_v(x, w);
    map_o_v(x, w + 4);
    transpose(w);
#pragma GCC unroll 8
    for (int v = N; v < 8; v++)
        w[v] = (v8u){};
    // Stage 2: f[u] holds EE[u][i] in lane i and EO[u][i] in lane 4 + i,
    // g[u] holds OE[u][i] and OO[u][i] likewise.
    v8u f[4], g[4];
    map_e_v(w, f);
    map_o_v(w, g);
    // The quarters, truncated to 16-bit coefficients as blocks would be:
    // with a = EE + OE and b = EO + OO in the two halves of f + g, and
    // c = EE - OE and dd = EO - OO in those of f - g, the quarters are
    // a + b, a - b, c + dd and c - dd.
    // quarter[k][u] holds row u of quarter k in lanes 0-3.
    const v8i swap = {4, 5, 6, 7, 0, 1, 2, 3};
    v8u quarter[4][4];
#pragma GCC unroll 8
    for (int u = 0; u < 4; u++) {
        const v8u sum = f[u] + g[u], diff = f[u] - g[u];
        const v8u sum_sw = __builtin_shuffle(sum, swap), diff_sw = __builtin_shuffle(diff, swap);
        quarter[0][u] = (v8u)((v8i)((sum + sum_sw) << 16) >> 16);
        quarter[1][u] = (v8u)((v8i)((sum - sum_sw) << 16) >> 16);
        quarter[2][u] = (v8u)((v8i)((diff + diff_sw) << 16) >> 16);
        quarter[3][u] = (v8u)((v8i)((diff - diff_sw) << 16) >> 16);
    }
    const v8i low_halves = {0, 1, 2, 3, 8, 9, 10, 11};
    v8u pairs[8];
#pragma GCC unroll 8
    for (int k = 0; k < 4; k++) {
        pairs[2 * k] = __builtin_shuffle(quarter[k][0], quarter[k][1], low_halves);
        pairs[2 * k + 1] = __builtin_shuffle(quarter[k][2], quarter[k][3], low_halves);
    }
    idct_quadrants(pairs, out);
}

JPEG_CLONE_BODY void expand_chroma_body(const jd_block_t *s, int32_t max_zag, uint8_t *out)
{
    if (max_zag == 1) {
        // Only the DC: all four quarters are the same flat block.
        jd_idct(s, out, 1);
#pragma GCC unroll 8
        for (int i = 64; i < 256; i++)
            out[i] = out[i - 64];
        return;
    }
    // The first ten zig-zag positions lie within rows and columns 0..3.
    if (max_zag <= 10) return expand_bounded<4>(s, max_zag, out);
    expand_bounded<8>(s, max_zag, out);
}

JPEG_CLONED(void, expand_chroma, "avx2", cpu_has(CPU_AVX2),
            (const jd_block_t *s, int32_t max_zag, uint8_t *out), (s, max_zag, out))

JPEG_CLONE_BODY void jd_idct_body(const jd_block_t *coeffs, uint8_t *out, int32_t max_zag)
{
    if (max_zag <= 1) {
        const uint8_t v = clamp_sample(sar((u32)coeffs[0] + 4u, 3) + 128);
#pragma GCC unroll 8
        for (int i = 0; i < 64; i++)
            out[i] = v;
        return;
    }
    if (max_zag == 2) {
        // Only row 0 holds coefficients (columns 0 and 1): its row
        // transform, then every column is its row-0 value descaled with the
        // level shift. On crafted coefficients this differs from the full
        // column transform, whose products wrap.
        v8u x[8] = {(v8u){} + (u32)coeffs[0], (v8u){} + (u32)coeffs[1]};
#pragma GCC unroll 8
        for (int i = 2; i < 8; i++)
            x[i] = (v8u){};
        idct_1d_v(x);
        const v8u t = {x[0][0], x[1][0], x[2][0], x[3][0], x[4][0], x[5][0], x[6][0], x[7][0]};
        const v8u v = sar_v(sar_v(t + 1024u, 11) + 4112u, 5);
        __m128i h[2];
        __builtin_memcpy(h, &v, 32);
        const __m128i w = _mm_packs_epi32(h[0], h[1]);
        const __m128i row = _mm_packus_epi16(w, w);
        for (int r = 0; r < 8; r++)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 8 * r), row);
        return;
    }
    // Columns at or beyond each row's count of present columns are taken
    // as zero, whatever the block holds there.
    const uint8_t *cols = g_zag.row_cols[max_zag - 1];
    {
        __m128i rows[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            const __m128i keep =
                _mm_load_si128(reinterpret_cast<const __m128i *>(g_column_masks.m[cols[i]]));
            rows[i] = _mm_and_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs + 8 * i)), keep);
        }
        if (narrow_fits(rows)) {
#if defined(__x86_64__)
            if (cpu_has(CPU_AVX2)) return idct_narrow_avx2(rows, out);
#endif
            return idct_narrow(rows, out);
        }
    }
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    v8u r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        v8s row;
        __builtin_memcpy(&row, coeffs + 8 * i, sizeof row);
        const v8i keep = lane < (int32_t)cols[i];
        r[i] = (v8u)(__builtin_convertvector(row, v8i) & keep);
    }
    idct_rows_v(r, out);
}

} // namespace

JPEG_CLONED(void, jd_idct, "avx2", cpu_has(CPU_AVX2),
            (const jd_block_t *coeffs, uint8_t *out, int32_t max_zag), (coeffs, out, max_zag))

void jd_transform_mcu_expand(int32_t mcu_index, jpeg_decoder *d)
{
    uint8_t *out = d->m_samples + (uint64_t)mcu_index * (uint64_t)d->m_expanded_mcu_blocks * 64;
    const int32_t luma = d->m_expanded_comp_blocks;
    for (int32_t b = 0; b < luma; b++)
        jd_idct(d->m_mcu_coeffs + b * 64, out + b * 64, d->m_mcu_block_max_zag[b]);
    for (int32_t c = 0; c < 2; c++)
        expand_chroma(d->m_mcu_coeffs + (luma + c) * 64, d->m_mcu_block_max_zag[luma + c],
                      out + (luma + c * 4) * 64);
}
