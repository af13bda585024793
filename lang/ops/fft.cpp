// The complex FFT: bit-reversal permutation, then radix-2 butterflies whose
// twiddles come from two sine seeds per level by a recurrence, with no
// trigonometric calls and no memory of its own.
#include "lang/ops/fft.h"

#include <cstddef>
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

// Reorders the pairs into bit-reversed index order. r follows the bit
// reversal of j by adding one at the top bit and carrying downwards, so no
// index is ever reversed bit by bit.
template <typename T> void bit_reverse(T *im, T *re, size_t n)
{
    size_t r = n / 2;
    for (size_t j = 1; j + 1 < n; j++) {
        if (j < r) {
            std::swap(re[j], re[r]);
            std::swap(im[j], im[r]);
        }
        size_t c = n / 2;
        while (r >= c) {
            r -= c;
            c >>= 1;
        }
        r += c;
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
