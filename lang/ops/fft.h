// vel_fft, vel_fft_float: in-place complex FFT of a power-of-two size on
// separate real and imaginary arrays, double and float.
#pragma once

#include <cstdint>

// The largest size the twiddle seeds cover.
enum { VEL_FFT_MAX_SIZE = 1 << 22 };

// Transforms re[0..n) + i*im[0..n) in place: forward without scaling, or
// (inverse non-zero) inverse divided by n. im_size and re_size are the
// element counts of the two arrays. Returns 0, or -1 and touches nothing
// when n is not a power of two from 1 to VEL_FFT_MAX_SIZE or exceeds either
// array.
int vel_fft(uint8_t inverse, double *im, double *re, int64_t n, int64_t im_size, int64_t re_size);
int vel_fft_float(uint8_t inverse, float *im, float *re, int64_t n, int64_t im_size,
                  int64_t re_size);
