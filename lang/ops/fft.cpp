// The complex FFT: bit-reversal permutation, then radix-2 butterflies whose
// twiddles come from two sine seeds per level by a recurrence, with no
// trigonometric calls and no memory of its own.
#include "lang/ops/fft.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Level k of the butterflies (blocks of 2^k joined into blocks of 2^(k+1))
// rotates the twiddle by the angle -pi / 2^k. SIN_STEP[k] is the sine of
// that angle and SIN_HALF[k] the sine of half of it. The values are fixed
// 32-bit floats, not computed, because the results are defined by exactly
// these seeds; both tables end with two zero entries.
constexpr float SIN_STEP[24] = {
    -5.89793e-10f, -1.0f,         -0.70710677f,  -0.38268343f,  -0.19509032f,  -0.09801714f,
    -0.049067672f, -0.024541229f, -0.012271538f, -0.006135885f, -0.003067957f, -0.00153398f,
    -0.00076699f,  -0.000383495f, -0.000191748f, -9.58738e-05f, -4.79369e-05f, -2.39684e-05f,
    -1.19842e-05f, -5.99211e-06f, -2.99606e-06f, -1.49803e-06f, 0.0f,          0.0f,
};
constexpr float SIN_HALF[24] = {
    -1.0f,         -0.70710677f,  -0.38268343f,  -0.19509032f,  -0.09801714f,  -0.049067672f,
    -0.024541229f, -0.012271538f, -0.006135885f, -0.003067957f, -0.00153398f,  -0.00076699f,
    -0.000383495f, -0.000191748f, -9.58738e-05f, -4.79369e-05f, -2.39684e-05f, -1.19842e-05f,
    -5.99211e-06f, -2.99606e-06f, -1.49803e-06f, -7.49014e-07f, 0.0f,          0.0f,
};

bool size_ok(int64_t n, int64_t im_size, int64_t re_size)
{
    return n >= 1 && n <= VEL_FFT_MAX_SIZE && (n & (n - 1)) == 0 && n <= im_size && n <= re_size;
}

// The bit reversal of every byte.
struct byte_reversal {
    uint8_t of[256];
    constexpr byte_reversal() : of()
    {
        for (int i = 0; i < 256; i++) {
            int r = 0;
            for (int b = 0; b < 8; b++)
                r |= ((i >> b) & 1) << (7 - b);
            of[i] = (uint8_t)r;
        }
    }
};
constexpr byte_reversal REVERSED_BYTES;

// The low bits bits of j in reverse order (bits <= 32).
inline size_t reverse_bits(size_t j, int bits)
{
    const uint8_t *r = REVERSED_BYTES.of;
    const uint32_t x = (uint32_t)j;
    const uint32_t v = (uint32_t)r[x & 255] << 24 | (uint32_t)r[(x >> 8) & 255] << 16 |
                       (uint32_t)r[(x >> 16) & 255] << 8 | r[x >> 24];
    return v >> (32 - bits);
}

// Reorders the pairs into bit-reversed index order. An index of m bits is
// split into its top 4 bits, its middle m - 8 bits and its low 4 bits; the
// reversal swaps the outer parts and reverses each. So the 256 indices with
// one middle part (16 runs of 16 neighbours) change places with the 256 of
// the reversed middle part. Both sets are copied out run by run, and written
// back run by run in their new order: a walk in index order would fetch
// every partner from far away, and the runs, a power of two apart, would
// evict one another from the cache if they were swapped in place. Small
// sizes take the plain walk.
template <typename T> void bit_reverse(T *im, T *re, size_t n)
{
    int bits = 0;
    while (((size_t)1 << bits) < n)
        bits++;
    if (bits < 8) {
        for (size_t j = 1; j + 1 < n; j++) {
            const size_t r = reverse_bits(j, bits);
            if (j < r) {
                std::swap(re[j], re[r]);
                std::swap(im[j], im[r]);
            }
        }
        return;
    }
    const int top = bits - 4;
    const size_t middles = (size_t)1 << (bits - 8);
    T a_re[256], a_im[256], b_re[256], b_im[256];
    auto run_at = [&](size_t hi, size_t mid) { return hi << top | mid << 4; };
    auto copy_out = [&](size_t mid, T *to_re, T *to_im) {
        for (size_t hi = 0; hi < 16; hi++) {
            const size_t at = run_at(hi, mid);
            for (size_t lo = 0; lo < 16; lo++) {
                to_re[16 * hi + lo] = re[at + lo];
                to_im[16 * hi + lo] = im[at + lo];
            }
        }
    };
    // Index (x, mid, y) receives what stood at (reversed y, the reversed
    // middle, reversed x).
    auto write_back = [&](size_t mid, const T *from_re, const T *from_im) {
        for (size_t x = 0; x < 16; x++) {
            const size_t at = run_at(x, mid), column = reverse_bits(x, 4);
            for (size_t y = 0; y < 16; y++) {
                const size_t from = 16 * reverse_bits(y, 4) + column;
                re[at + y] = from_re[from];
                im[at + y] = from_im[from];
            }
        }
    };
    for (size_t mid = 0; mid < middles; mid++) {
        const size_t rmid = bits == 8 ? 0 : reverse_bits(mid, bits - 8);
        if (mid > rmid) continue; // done with its partner
        copy_out(mid, a_re, a_im);
        if (mid == rmid) {
            write_back(mid, a_re, a_im);
            continue;
        }
        copy_out(rmid, b_re, b_im);
        write_back(rmid, a_re, a_im);
        write_back(mid, b_re, b_im);
    }
}

// Twiddles are made a tile at a time into locals, so that the butterflies
// can run block by block over contiguous elements (which the compiler
// vectorises and the cache likes) while every twiddle is still made once
// per level by the one recurrence, in its order, exactly as a loop over the
// twiddle positions outermost would make it.
constexpr size_t TWIDDLE_TILE = 64;

// The butterflies of one tile of twiddles over every block of a level;
// FIXED is the tile's length when known at compile time, or 0.
template <size_t FIXED, typename T>
void butterfly_blocks(T *im, T *re, size_t n, size_t h, size_t span, size_t t0, size_t tn,
                      const T *tile_r, const T *tile_i)
{
    const size_t len = FIXED ? FIXED : tn;
    for (size_t block = t0; block < n; block += span) {
        T *ra = re + block, *ia = im + block;
        T *rb = ra + h, *ib = ia + h;
        for (size_t t = 0; t < len; t++) {
            const T tr = tile_r[t] * rb[t] - tile_i[t] * ib[t];
            const T ti = rb[t] * tile_i[t] + ib[t] * tile_r[t];
            rb[t] = ra[t] - tr;
            ib[t] = ia[t] - ti;
            ra[t] = ra[t] + tr;
            ia[t] = ia[t] + ti;
        }
    }
}

template <typename T> void butterfly_level(T *im, T *re, size_t n, size_t h, int k)
{
    const T s = (T)SIN_STEP[k];
    const T half = (T)SIN_HALF[k];
    const T q = half * half * (T)-2;
    const size_t span = 2 * h;
    T wr = 1, wi = 0;
    T tile_r[TWIDDLE_TILE], tile_i[TWIDDLE_TILE];
    for (size_t t0 = 0; t0 < h; t0 += TWIDDLE_TILE) {
        const size_t tn = h - t0 < TWIDDLE_TILE ? h - t0 : TWIDDLE_TILE;
        for (size_t t = 0; t < tn; t++) {
            tile_r[t] = wr;
            tile_i[t] = wi;
            const T nwr = wr + (wr * q - wi * s);
            const T nwi = wi + (wi * q + wr * s);
            wr = nwr;
            wi = nwi;
        }
        // The first levels have blocks too short for a loop over their
        // positions to pay; a fixed count lets the compiler unroll it.
        if (h == 1)
            butterfly_blocks<1>(im, re, n, h, span, t0, tn, tile_r, tile_i);
        else if (h == 2)
            butterfly_blocks<2>(im, re, n, h, span, t0, tn, tile_r, tile_i);
        else if (h == 4)
            butterfly_blocks<4>(im, re, n, h, span, t0, tn, tile_r, tile_i);
        else
            butterfly_blocks<0>(im, re, n, h, span, t0, tn, tile_r, tile_i);
    }
}

template <typename T>
int fft_run(uint8_t inverse, T *im, T *re, int64_t n64, int64_t im_size, int64_t re_size)
{
    if (!im || !re || !size_ok(n64, im_size, re_size)) return -1;
    const size_t n = (size_t)n64;
    // The inverse is the conjugate of the forward transform of the
    // conjugate, scaled by 1/n.
    if (inverse)
        for (size_t i = 0; i < n; i++)
            im[i] = -im[i];
    if (n > 1) {
        bit_reverse(im, re, n);
        int k = 0;
        for (size_t h = 1; h < n; h <<= 1, k++)
            butterfly_level(im, re, n, h, k);
    }
    if (inverse) {
        const T s = (T)1 / (T)n;
        for (size_t i = 0; i < n; i++) {
            re[i] = re[i] * s;
            im[i] = -im[i] * s;
        }
    }
    return 0;
}

} // namespace

int vel_fft(uint8_t inverse, double *im, double *re, int64_t n, int64_t im_size, int64_t re_size)
{
    return fft_run<double>(inverse, im, re, n, im_size, re_size);
}

int vel_fft_float(uint8_t inverse, float *im, float *re, int64_t n, int64_t im_size,
                  int64_t re_size)
{
    return fft_run<float>(inverse, im, re, n, im_size, re_size);
}
