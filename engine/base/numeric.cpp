// numeric: pseudo-random numbers, powers of two, integer square root, matrices.
#include "engine/base/numeric.h"

#include <cmath>

#include "engine/base/log.h"

const uint8_t half_sine_table[256] = {
    0,   3,   6,   9,   12,  15,  18,  21,  25,  28,  31,  34,  37,  40,  43,  46,
    49,  52,  56,  59,  62,  65,  68,  71,  74,  77,  80,  83,  86,  89,  92,  95,
    97,  100, 103, 106, 109, 112, 115, 117, 120, 123, 126, 128, 131, 134, 136, 139,
    142, 144, 147, 149, 152, 154, 157, 159, 162, 164, 167, 169, 171, 174, 176, 178,
    180, 183, 185, 187, 189, 191, 193, 195, 197, 199, 201, 203, 205, 207, 209, 211,
    212, 214, 216, 217, 219, 221, 222, 224, 225, 227, 228, 229, 231, 232, 233, 235,
    236, 237, 238, 239, 240, 242, 243, 243, 244, 245, 246, 247, 248, 249, 249, 250,
    251, 251, 252, 252, 253, 253, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 254, 254, 254, 253, 253, 252, 252, 251,
    251, 250, 249, 249, 248, 247, 246, 245, 245, 244, 243, 242, 241, 240, 238, 237,
    236, 235, 234, 232, 231, 230, 228, 227, 225, 224, 222, 221, 219, 218, 216, 214,
    213, 211, 209, 207, 205, 203, 201, 200, 198, 196, 194, 191, 189, 187, 185, 183,
    181, 179, 176, 174, 172, 169, 167, 165, 162, 160, 157, 155, 152, 150, 147, 145,
    142, 139, 137, 134, 131, 129, 126, 123, 120, 118, 115, 112, 109, 106, 104, 101,
    98,  95,  92,  89,  86,  83,  80,  77,  74,  71,  68,  65,  62,  59,  56,  53,
    50,  47,  44,  41,  37,  34,  31,  28,  25,  22,  19,  16,  12,  9,   6,   3,
};

namespace {

constexpr uint32_t LCG_MUL = 1103515245u;
constexpr uint32_t LCG_ADD = 12345u;
constexpr int32_t POW2_MAX = 0x40000000;  // 2^30, the largest power of two an int32 holds
constexpr double PI = 3.14159265358979323846;

uint32_t g_seed = 1;

inline int32_t lcg_next(uint32_t *seed)
{
    *seed = *seed * LCG_MUL + LCG_ADD;
    return (int32_t)((*seed >> 16) & 0x7FFF);
}

// The first Newton guess by the size of n, so that large inputs converge in
// a handful of steps. Inputs below 5 start from themselves.
inline uint32_t sqrt_first_guess(uint32_t n)
{
    if (n >= (1u << 24)) return 16383;
    if (n >= (1u << 16)) return 1023;
    if (n >= 256) return 63;
    if (n < 5) return n;
    return 7;
}

}  // namespace

int32_t pseudo_random()
{
    return lcg_next(&g_seed);
}

int32_t pseudo_random_r(uint32_t *seed)
{
    return lcg_next(seed);
}

void pseudo_random_seed(uint32_t seed)
{
    g_seed = seed;
}

int32_t round_to_pow2(int32_t n)
{
    if (n <= 1) return 1;
    // Doubling past 2^30 would overflow the signed result, so larger inputs
    // are refused rather than answered with a power below n.
    if (n > POW2_MAX) {
        log_printf("round_to_pow2: %d is above the largest power of two (%d)\n", n, POW2_MAX);
        return 0;
    }
    // The highest set bit of n - 1, moved up by one place, is the smallest
    // power of two not below n.
    const uint32_t below = (uint32_t)n - 1;
    return (int32_t)(1u << (32 - __builtin_clz(below)));
}

uint32_t int_sqrt(uint32_t n)
{
    // Zero would make the first Newton step divide by zero.
    if (n == 0) return 0;
    uint32_t g = sqrt_first_guess(n);
    uint32_t prev = n;
    // Newton's step rounded up. From these guesses the steps fall until they
    // reach the root rounded up; the first step that does not fall ends it.
    for (;;) {
        const uint32_t sum = g + n / g;
        const uint32_t next = (sum >> 1) + (sum & 1);
        if (next >= prev) break;
        prev = next;
        g = next;
    }
    // The rounded-up root overshoots by one exactly when n = r (r - 1): the
    // real root then lies below r - 1/2.
    if (n % prev == 0 && n / prev == prev - 1) return prev - 1;
    return prev;
}

void matrix_identity(float *m)
{
    for (int i = 0; i < 16; i++) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void matrix_mul(float *result, const float *a, const float *b)
{
    // Each element starts at 0 and adds the products in the order k = 0..3,
    // the same sums the drawing code forms, so results agree to the bit.
    float t[16];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++) s += a[4 * k + j] * b[4 * i + k];
            t[4 * i + j] = s;
        }
    }
    for (int i = 0; i < 16; i++) result[i] = t[i];
}

void matrix_translate(float *m, float x, float y, float z)
{
    // Only column 3 of m x T differs from m: it gains m's first three
    // columns weighted by x, y and z.
    for (int j = 0; j < 4; j++) {
        float s = 0.0f;
        s += m[j] * x;
        s += m[4 + j] * y;
        s += m[8 + j] * z;
        s += m[12 + j];
        m[12 + j] = s;
    }
}

void matrix_rotate(float *m, float angle_deg, float x, float y, float z)
{
    // The axis length is taken in double so that a short but valid axis does
    // not underflow to zero. A zero or non-finite length has no direction;
    // dividing by it would fill the matrix with NaN.
    const double len = std::sqrt((double)x * x + (double)y * y + (double)z * z);
    if (!(len > 0.0) || !std::isfinite(len)) return;
    const double ux = x / len, uy = y / len, uz = z / len;
    const double rad = (double)angle_deg / 180.0 * PI;
    const double c = std::cos(rad), s = std::sin(rad), k = 1.0 - c;

    // The upper 3x3 block of R, column-major: r[3c + r] is row r, column c.
    float r[9];
    r[0] = (float)(ux * ux * k + c);
    r[1] = (float)(uy * ux * k + uz * s);
    r[2] = (float)(ux * uz * k - uy * s);
    r[3] = (float)(ux * uy * k - uz * s);
    r[4] = (float)(uy * uy * k + c);
    r[5] = (float)(uy * uz * k + ux * s);
    r[6] = (float)(ux * uz * k + uy * s);
    r[7] = (float)(uy * uz * k - ux * s);
    r[8] = (float)(uz * uz * k + c);

    // Column 3 of R is that of the identity and row 3 is zero in columns
    // 0..2, so only m's columns 0..2 change and only they take part.
    float t[12];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++) {
            float sum = 0.0f;
            for (int kk = 0; kk < 3; kk++) sum += m[4 * kk + j] * r[3 * i + kk];
            t[4 * i + j] = sum;
        }
    }
    for (int i = 0; i < 12; i++) m[i] = t[i];
}

void matrix_scale(float *m, float x, float y, float z)
{
    for (int j = 0; j < 4; j++) {
        m[j] *= x;
        m[4 + j] *= y;
        m[8 + j] *= z;
    }
}
