// numeric: the engine's pseudo-random generator, powers of two, the rounded
// integer square root and 4x4 matrices in the OpenGL convention.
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
