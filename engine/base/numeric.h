// numeric: the engine's pseudo-random generator, powers of two, the rounded
// integer square root, 4x4 matrices in the OpenGL convention, and the float
// to integer conversions, each named by its rule.
//
// Generator: seed = seed * 1103515245 + 12345 (unsigned 32-bit, wrapping);
// the value drawn is (seed >> 16) & 0x7FFF, taken from the new seed. The
// global seed is 1 at start and is not locked: threads sharing it may draw
// the same value. Code that needs its own sequence keeps a seed and passes
// its address.
//
// Matrices are 16 floats, column-major: row r, column c is at index 4c + r,
// and the translation sits in indices 12, 13 and 14. Every operation that
// takes a matrix m replaces it by m x M, so the operation given last acts on
// the points first, as with glTranslatef, glRotatef and glScalef.
#pragma once

#include <cstdint>

// One half period of a sine with peak 255, read by the language's table
// sine and by the window manager's dialog blink.
extern const uint8_t half_sine_table[256];

// ---------------------------------------------------------------------------
// Float to integer. Every conversion truncates toward zero; they differ only
// in what a value without an integer counterpart (NaN, an infinity, a value
// beyond the range) gives, and the name says which:
//
//   ..._saturated  NaN gives 0, values beyond the range stop at its ends;
//   ..._or_min     NaN and everything outside the range give the most
//                  negative integer, as the processor's own truncation does.
//
// All of them are defined for every input, unlike a plain C++ cast.

// The values without an integer, out of line: hot loops keep only the range
// test and the truncation.
[[gnu::cold, gnu::noinline]] inline int32_t float_to_int_saturated_outside(float f)
{
    if (f != f) return 0;
    return f < 0.0f ? INT32_MIN : INT32_MAX;
}

inline int32_t float_to_int_saturated(float f)
{
    if (__builtin_expect(f >= -2147483648.0f && f < 2147483648.0f, 1)) return (int32_t)f;
    return float_to_int_saturated_outside(f);
}

inline int32_t double_to_int_saturated(double d)
{
    if (d != d) return 0;
    if (d >= 2147483648.0) return INT32_MAX;
    if (d <= -2147483649.0) return INT32_MIN;
    return (int32_t)d;
}

inline int64_t double_to_int64_saturated(double d)
{
    if (d != d) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

inline int32_t float_to_int_or_min(float f)
{
    return (f >= -2147483648.0f && f < 2147483648.0f) ? (int32_t)f : INT32_MIN;
}

inline int32_t double_to_int_or_min(double d)
{
    return (d >= -2147483648.0 && d < 2147483648.0) ? (int32_t)d : INT32_MIN;
}

// Next value 0..32767 of the global generator.
int32_t pseudo_random();
// Next value 0..32767 of the generator on *seed, which it advances.
int32_t pseudo_random_r(uint32_t *seed);
// Sets the global seed.
void pseudo_random_seed(uint32_t seed);

// The smallest power of two that is at least n; 1 for n of 1 or less. Above
// 2^30 no power of two fits the signed result: the call logs and returns 0,
// which no valid answer ever is.
int32_t round_to_pow2(int32_t n);

// The square root of n rounded to the nearest integer (0 for 0). A half
// never occurs for integers, so the rounding is never ambiguous.
uint32_t int_sqrt(uint32_t n);

void matrix_identity(float *m);
// result = a x b. The product is formed in a temporary, so result may be a
// or b.
void matrix_mul(float *result, const float *a, const float *b);
// m = m x T, T the identity with x, y, z in indices 12, 13, 14.
void matrix_translate(float *m, float x, float y, float z);
// m = m x R, R the rotation by angle_deg degrees about the axis (x, y, z)
// scaled to unit length. Columns 0 to 2 change, column 3 stays. An axis of
// length zero (or not finite) names no rotation: m is left unchanged.
void matrix_rotate(float *m, float angle_deg, float x, float y, float z);
// m = m x S: columns 0, 1 and 2 multiplied by x, y and z.
void matrix_scale(float *m, float x, float y, float z);
