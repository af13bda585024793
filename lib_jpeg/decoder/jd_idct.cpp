// jd transforms: the integer inverse DCT, shortened by how many zig-zag
// positions can be non-zero, and the H2V2 chroma expansion in the
// frequency domain.
//
// Sums and products are taken in wrapping unsigned 32-bit arithmetic and
// only the descaling shifts see signed values: on the coefficients of a
// valid file nothing wraps and the result is that of signed arithmetic,
// while crafted coefficients cannot reach undefined behaviour.
#include "lib_jpeg/decoder/jd_internal.h"

namespace {

typedef uint32_t u32;

// The helpers are inlined into each processor-specific copy of the
// transforms, so that they are compiled for its vector units.
#define JD_INLINE inline __attribute__((always_inline))

// Per max_zag - 1: for each row 1 + the last present column (0: none), the
// number of rows holding a present position, and the bounding box as
// 16 x rows + columns.
struct zag_tables {
    uint8_t row_cols[64][8];
    uint8_t rows[64];
    uint8_t bounds[64];
};

constexpr zag_tables make_zag_tables()
{
    constexpr int32_t zag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    zag_tables t{};
    for (int m = 1; m <= 64; m++) {
        int rows = 0, cols = 0;
        for (int r = 0; r < 8; r++)
            t.row_cols[m - 1][r] = 0;
        for (int p = 0; p < m; p++) {
            const int r = zag[p] / 8, c = zag[p] % 8;
            if (c + 1 > t.row_cols[m - 1][r]) t.row_cols[m - 1][r] = (uint8_t)(c + 1);
            if (r + 1 > rows) rows = r + 1;
            if (c + 1 > cols) cols = c + 1;
        }
        t.rows[m - 1] = (uint8_t)rows;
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

// The 1-D inverse transform; x are the inputs as unsigned words, y the
// outputs before descaling.
JD_INLINE void idct_1d(u32 x0, u32 x1, u32 x2, u32 x3, u32 x4, u32 x5, u32 x6, u32 x7, u32 *y)
{
    const u32 z = (x2 + x6) * 4433u;
    const u32 t2 = z - x6 * 15137u;
    const u32 t3 = z + x2 * 6270u;
    const u32 t0 = (x0 + x4) << 13;
    const u32 t1 = (x0 - x4) << 13;
    const u32 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;

    const u32 o0 = x7, o1 = x5, o2 = x3, o3 = x1;
    u32 z1 = o0 + o3, z2 = o1 + o2, z3 = o0 + o2, z4 = o1 + o3;
    const u32 z5 = (z3 + z4) * 9633u;
    z1 *= (u32)-7373;
    z2 *= (u32)-20995;
    z3 = z3 * (u32)-16069 + z5;
    z4 = z4 * (u32)-3196 + z5;
    const u32 b0 = o0 * 2446u + z1 + z3;
    const u32 b1 = o1 * 16819u + z2 + z4;
    const u32 b2 = o2 * 25172u + z2 + z3;
    const u32 b3 = o3 * 12299u + z1 + z4;

    y[0] = t10 + b3;
    y[7] = t10 - b3;
    y[1] = t11 + b2;
    y[6] = t11 - b2;
    y[2] = t12 + b1;
    y[5] = t12 - b1;
    y[3] = t13 + b0;
    y[4] = t13 - b0;
}

// The row pass of one row with n present columns (2..8) into the
// intermediate values, which carry two extra fraction bits.
JD_INLINE void row_pass(const jd_block_t *in, int32_t *out)
{
    u32 y[8];
    idct_1d((u32)in[0], (u32)in[1], (u32)in[2], (u32)in[3], (u32)in[4], (u32)in[5], (u32)in[6],
            (u32)in[7], y);
    for (int i = 0; i < 8; i++)
        out[i] = sar(y[i] + 1024u, 11);
}

JD_INLINE void row_pass_4(const jd_block_t *in, int32_t *out)
{
    u32 y[8];
    idct_1d((u32)in[0], (u32)in[1], (u32)in[2], (u32)in[3], 0, 0, 0, 0, y);
    for (int i = 0; i < 8; i++)
        out[i] = sar(y[i] + 1024u, 11);
}

// The column pass over the intermediate values of K present rows (2, 4 or
// 8; absent rows are zero). Each column is independent of the others, so
// the loop runs on all eight columns at once where the processor has
// vector units wide enough.
template <int K> JD_INLINE void column_pass_k(const int32_t *t, uint8_t *out)
{
    for (int c = 0; c < 8; c++) {
        const u32 x0 = (u32)t[c], x1 = (u32)t[8 + c];
        const u32 x2 = K > 2 ? (u32)t[16 + c] : 0, x3 = K > 2 ? (u32)t[24 + c] : 0;
        const u32 x4 = K > 4 ? (u32)t[32 + c] : 0, x5 = K > 4 ? (u32)t[40 + c] : 0;
        const u32 x6 = K > 4 ? (u32)t[48 + c] : 0, x7 = K > 4 ? (u32)t[56 + c] : 0;
        const u32 z = (x2 + x6) * 4433u;
        const u32 t2 = z - x6 * 15137u;
        const u32 t3 = z + x2 * 6270u;
        const u32 t0 = (x0 + x4) << 13;
        const u32 t1 = (x0 - x4) << 13;
        const u32 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
        u32 z1 = x7 + x1, z2 = x5 + x3, z3 = x7 + x3, z4 = x5 + x1;
        const u32 z5 = (z3 + z4) * 9633u;
        z1 *= (u32)-7373;
        z2 *= (u32)-20995;
        z3 = z3 * (u32)-16069 + z5;
        z4 = z4 * (u32)-3196 + z5;
        const u32 b0 = x7 * 2446u + z1 + z3;
        const u32 b1 = x5 * 16819u + z2 + z4;
        const u32 b2 = x3 * 25172u + z2 + z3;
        const u32 b3 = x1 * 12299u + z1 + z4;
        constexpr u32 bias = 33685504u;
        out[0 * 8 + c] = clamp_sample(sar(t10 + b3 + bias, 18));
        out[7 * 8 + c] = clamp_sample(sar(t10 - b3 + bias, 18));
        out[1 * 8 + c] = clamp_sample(sar(t11 + b2 + bias, 18));
        out[6 * 8 + c] = clamp_sample(sar(t11 - b2 + bias, 18));
        out[2 * 8 + c] = clamp_sample(sar(t12 + b1 + bias, 18));
        out[5 * 8 + c] = clamp_sample(sar(t12 - b1 + bias, 18));
        out[3 * 8 + c] = clamp_sample(sar(t13 + b0 + bias, 18));
        out[4 * 8 + c] = clamp_sample(sar(t13 - b0 + bias, 18));
    }
}

JD_INLINE void column_pass(const int32_t *t, int32_t k, uint8_t *out)
{
    if (k == 1) {
        for (int c = 0; c < 8; c++) {
            const uint8_t v = clamp_sample(sar((u32)t[c] + 4112u, 5));
            for (int r = 0; r < 8; r++)
                out[r * 8 + c] = v;
        }
    } else if (k == 2) {
        column_pass_k<2>(t, out);
    } else if (k <= 4) {
        column_pass_k<4>(t, out);
    } else {
        column_pass_k<8>(t, out);
    }
}

// The transforms of the four quarters of an expanded chroma block. Each
// quarter's coefficients lie in its top-left 4x4 corner; q holds them
// compactly, row r of quarter k at (4 k + r) x 4. The sixteen row passes
// (columns 4..7 absent) are independent and run side by side, then each
// quarter's columns over its four rows.
__attribute__((target_clones("avx2", "default"))) void idct_quadrants(const int32_t *q,
                                                                      uint8_t *out)
{
    int32_t t[16 * 8];
    for (int l = 0; l < 16; l++) {
        u32 y[8];
        idct_1d((u32)q[4 * l], (u32)q[4 * l + 1], (u32)q[4 * l + 2], (u32)q[4 * l + 3], 0, 0, 0, 0,
                y);
        for (int i = 0; i < 8; i++)
            t[8 * l + i] = sar(y[i] + 1024u, 11);
    }
    for (int k = 0; k < 4; k++)
        column_pass_k<4>(t + 32 * k, out + 64 * k);
}

// The two maps of the chroma expansion, each taking eight values to four.
JD_INLINE int32_t descale10(int32_t s)
{
    return (int32_t)((u32)s + 512u) >> 10;
}

JD_INLINE void map_e(const int32_t *x, int32_t stride, int32_t *out)
{
    const int32_t x0 = x[0], x1 = x[stride], x3 = x[3 * stride], x4 = x[4 * stride],
                  x5 = x[5 * stride], x7 = x[7 * stride];
    out[0] = x0;
    out[1] = descale10(426 * x1 + 810 * x3 - 360 * x5 + 284 * x7);
    out[2] = x4;
    out[3] = descale10(23 * x1 - 99 * x3 + 502 * x5 + 887 * x7);
}

JD_INLINE void map_o(const int32_t *x, int32_t stride, int32_t *out)
{
    const int32_t x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride], x5 = x[5 * stride],
                  x6 = x[6 * stride], x7 = x[7 * stride];
    out[0] = descale10(928 * x1 - 325 * x3 + 218 * x5 - 184 * x7);
    out[1] = x2;
    out[2] = descale10(-75 * x1 + 526 * x3 + 787 * x5 - 383 * x7);
    out[3] = x6;
}

// Expands one chroma block into its four quarter blocks of samples. Rows at
// or beyond the coefficient bound are zero and skipped.
void expand_chroma(const jd_block_t *s, int32_t max_zag, uint8_t *out)
{
    const int32_t rows = g_zag.bounds[max_zag - 1] >> 4;
    if (max_zag == 1) {
        // Only the DC: all four quarters are the same flat block.
        jd_idct(s, out, 1);
        for (int i = 64; i < 256; i++)
            out[i] = out[i - 64];
        return;
    }
    // Stage 1, along each row: e[v][0..3] and o[v][0..3].
    int32_t e[8][4] = {}, o[8][4] = {};
    for (int v = 0; v < rows; v++) {
        int32_t x[8];
        for (int c = 0; c < 8; c++)
            x[c] = s[v * 8 + c];
        map_e(x, 1, e[v]);
        map_o(x, 1, o[v]);
    }
    // Stage 2, down each of the four columns.
    int32_t ee[4][4], oe[4][4], eo[4][4], oo[4][4];
    for (int i = 0; i < 4; i++) {
        int32_t r4[4];
        map_e(&e[0][i], 4, r4);
        for (int u = 0; u < 4; u++)
            ee[u][i] = r4[u];
        map_o(&e[0][i], 4, r4);
        for (int u = 0; u < 4; u++)
            oe[u][i] = r4[u];
        map_e(&o[0][i], 4, r4);
        for (int u = 0; u < 4; u++)
            eo[u][i] = r4[u];
        map_o(&o[0][i], 4, r4);
        for (int u = 0; u < 4; u++)
            oo[u][i] = r4[u];
    }
    // The quarters are truncated to 16-bit coefficients as blocks would be.
    int32_t q[4 * 16];
    for (int u = 0; u < 4; u++)
        for (int i = 0; i < 4; i++) {
            const u32 a = (u32)ee[u][i] + (u32)oe[u][i], b = (u32)eo[u][i] + (u32)oo[u][i];
            const u32 c = (u32)ee[u][i] - (u32)oe[u][i], dd = (u32)eo[u][i] - (u32)oo[u][i];
            q[0 * 16 + u * 4 + i] = (jd_block_t)(a + b);
            q[1 * 16 + u * 4 + i] = (jd_block_t)(a - b);
            q[2 * 16 + u * 4 + i] = (jd_block_t)(c + dd);
            q[3 * 16 + u * 4 + i] = (jd_block_t)(c - dd);
        }
    idct_quadrants(q, out);
}

} // namespace

__attribute__((target_clones("avx2", "default"))) void jd_idct(const jd_block_t *coeffs,
                                                               uint8_t *out, int32_t max_zag)
{
    if (max_zag <= 1) {
        const uint8_t v = clamp_sample(sar((u32)coeffs[0] + 4u, 3) + 128);
        for (int i = 0; i < 64; i++)
            out[i] = v;
        return;
    }
    const uint8_t *cols = g_zag.row_cols[max_zag - 1];
    const int32_t k = g_zag.rows[max_zag - 1];
    int32_t t[64];
    if (k == 8) {
        // Every row is present: the eight row transforms run side by side.
        for (int r = 0; r < 8; r++) {
            const jd_block_t *in = coeffs + r * 8;
            u32 y[8];
            idct_1d((u32)in[0], (u32)in[1], (u32)in[2], (u32)in[3], (u32)in[4], (u32)in[5],
                    (u32)in[6], (u32)in[7], y);
            for (int i = 0; i < 8; i++)
                t[r * 8 + i] = sar(y[i] + 1024u, 11);
        }
        column_pass_k<8>(t, out);
        return;
    }
    for (int r = 0; r < k; r++) {
        const int32_t n = cols[r];
        int32_t *row = t + r * 8;
        const jd_block_t *in = coeffs + r * 8;
        if (n == 1) {
            const int32_t v = (int32_t)((u32)in[0] << 2);
            for (int i = 0; i < 8; i++)
                row[i] = v;
        } else if (n <= 4) {
            row_pass_4(in, row);
        } else {
            row_pass(in, row);
        }
    }
    // The column forms read two, four or eight rows; absent rows are zero.
    const int32_t read_rows = k <= 2 ? k : k <= 4 ? 4 : 8;
    for (int i = k * 8; i < read_rows * 8; i++)
        t[i] = 0;
    column_pass(t, k, out);
}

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
