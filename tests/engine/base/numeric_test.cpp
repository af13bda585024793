// Tests of the pseudo-random generator, powers of two, int_sqrt, matrices and
// the float to integer conversions.
#include "engine/base/numeric.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

// ---- pseudo-random generator ----

TEST(PseudoRandom, CallerSeedFollowsTheLinearCongruence)
{
    struct step {
        uint32_t seed_before;
        uint32_t seed_after;
        int32_t value;
    };
    const step steps[] = {
        {1, 1103527590u, 16838},
        {1103527590u, 2524885223u, 5758},
        {2524885223u, 662824084u, 10113},
        // A VM that never called rand_seed starts at 0.
        {0, 12345, 0},
        // The product wraps in 32 bits.
        {0xFFFFFFFFu, 3191464396u, 15929},
    };
    for (const step &s : steps) {
        uint32_t seed = s.seed_before;
        EXPECT_EQ(pseudo_random_r(&seed), s.value) << "seed " << s.seed_before;
        EXPECT_EQ(seed, s.seed_after) << "seed " << s.seed_before;
    }
}

TEST(PseudoRandom, GlobalGeneratorMatchesTheCallerHeldForm)
{
    pseudo_random_seed(1);
    EXPECT_EQ(pseudo_random(), 16838);
    // The global seed is now 1103527590: its sequence continues exactly as
    // a caller-held seed there does.
    uint32_t seed = 1103527590u;
    for (int i = 0; i < 1000; i++) {
        const int32_t v = pseudo_random();
        ASSERT_EQ(v, pseudo_random_r(&seed)) << "draw " << i;
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

TEST(PseudoRandom, CallerSeedDoesNotTouchTheGlobalOne)
{
    pseudo_random_seed(1);
    uint32_t own = 77;
    for (int i = 0; i < 10; i++) pseudo_random_r(&own);
    EXPECT_EQ(pseudo_random(), 16838);
}

// ---- round_to_pow2 ----

TEST(RoundToPow2, Table)
{
    const int32_t cases[][2] = {
        {0, 1},          {1, 1},          {2, 2},          {3, 4},
        {1000, 1024},    {1024, 1024},    {1025, 2048},    {-5, 1},
        {INT32_MIN, 1},  {0x3FFFFFFF, 0x40000000},          {0x40000000, 0x40000000},
    };
    for (const auto &c : cases) EXPECT_EQ(round_to_pow2(c[0]), c[1]) << "n = " << c[0];
}

TEST(RoundToPow2, EveryPowerAndItsNeighbours)
{
    // 1 and 2 are in the table: 1 - 1 rounds to 1, not 2.
    for (int k = 2; k <= 30; k++) {
        const int32_t p = 1 << k;
        EXPECT_EQ(round_to_pow2(p), p);
        EXPECT_EQ(round_to_pow2(p - 1), p) << "k = " << k;
        if (k < 30) {
            EXPECT_EQ(round_to_pow2(p + 1), p * 2) << "k = " << k;
        }
    }
}

TEST(RoundToPow2, AboveTheLargestPowerIsRefusedWithZero)
{
    // No power of two an int32 holds is at least these; the call must return
    // at once instead of doubling past the top.
    EXPECT_EQ(round_to_pow2(0x40000001), 0);
    EXPECT_EQ(round_to_pow2(INT32_MAX), 0);
}

// ---- int_sqrt ----

// r is the nearest integer to the square root of n exactly when
// (r - 1/2)^2 <= n < (r + 1/2)^2, checked here in 64-bit integers.
bool is_rounded_root(uint32_t n, uint32_t r)
{
    const uint64_t n4 = 4 * (uint64_t)n;
    const uint64_t rr4 = 4 * (uint64_t)r * r;
    const uint64_t lo = r == 0 ? 0 : rr4 - 4 * (uint64_t)r + 1;
    return lo <= n4 && n4 < rr4 + 4 * (uint64_t)r + 1;
}

TEST(IntSqrt, Table)
{
    const uint32_t cases[][2] = {
        {0, 0},  {1, 1},  {2, 1},  {3, 2},  {4, 2},     {12, 3},
        {13, 4}, {15, 4}, {16, 4}, {20, 4}, {21, 5},    {255, 16},
        {256, 16}, {65535, 256}, {65536, 256}, {16777215, 4096}, {16777216, 4096},
        {4294836225u, 65535}, {4294967295u, 65536},
    };
    for (const auto &c : cases) EXPECT_EQ(int_sqrt(c[0]), c[1]) << "n = " << c[0];
}

TEST(IntSqrt, RoundsCorrectlyAtEveryBoundary)
{
    // Around every square r^2 the rounding changes at r^2 - r (the last n
    // that rounds down to r - 1) and r^2 + r (the last that rounds to r).
    for (uint64_t r = 1; r <= 65535; r++) {
        const uint64_t sq = r * r;
        const uint64_t probes[] = {sq - r, sq - r + 1, sq - 1, sq, sq + 1, sq + r, sq + r + 1};
        for (uint64_t n : probes) {
            const uint32_t got = int_sqrt((uint32_t)n);
            ASSERT_TRUE(is_rounded_root((uint32_t)n, got)) << "n = " << n << " gave " << got;
        }
    }
}

TEST(IntSqrt, RoundsCorrectlyOnASpreadOfInputs)
{
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; i++) {
        const uint32_t hi = (uint32_t)pseudo_random_r(&seed) << 17;
        const uint32_t mid = (uint32_t)pseudo_random_r(&seed) << 2;
        const uint32_t n = hi ^ mid ^ (uint32_t)pseudo_random_r(&seed);
        ASSERT_TRUE(is_rounded_root(n, int_sqrt(n))) << "n = " << n;
    }
}

// ---- matrices ----

struct mat {
    float m[16];
};

mat identity()
{
    mat r;
    matrix_identity(r.m);
    return r;
}

// A matrix with no zero, no one and no symmetry, so that a wrong index or a
// transposed product shows.
mat sample()
{
    mat r;
    for (int i = 0; i < 16; i++) r.m[i] = (float)(i * i % 11) - 3.5f + (float)i * 0.25f;
    return r;
}

void transform(const float *m, const float v[4], float out[4])
{
    for (int r = 0; r < 4; r++) {
        out[r] = 0;
        for (int c = 0; c < 4; c++) out[r] += m[4 * c + r] * v[c];
    }
}

void expect_bits_equal(const mat &a, const mat &b)
{
    EXPECT_EQ(std::memcmp(a.m, b.m, sizeof a.m), 0);
}

void expect_near(const mat &a, const mat &b, float eps)
{
    for (int i = 0; i < 16; i++) EXPECT_NEAR(a.m[i], b.m[i], eps) << "index " << i;
}

// ---- float to integer ----

// Each conversion by its rule, at the values where the rules part: the ends
// of the range, just inside them, NaN and the infinities.
TEST(FloatToInt, EachConversionKeepsItsRuleForValuesWithoutAnInteger)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct conversion_case {
        double value;
        int32_t saturated;
        int32_t or_min;
    };
    const conversion_case cases[] = {
        {2.7, 2, 2},
        {-2.7, -2, -2},
        {-0.5, 0, 0},
        {2147483520.0, 2147483520, 2147483520},  // the largest float below 2^31
        {-2147483648.0, INT32_MIN, INT32_MIN},
        {2147483648.0, INT32_MAX, INT32_MIN},
        {-2147483904.0, INT32_MIN, INT32_MIN},  // the next float below -2^31
        {1e30, INT32_MAX, INT32_MIN},
        {inf, INT32_MAX, INT32_MIN},
        {-inf, INT32_MIN, INT32_MIN},
        {nan, 0, INT32_MIN},
    };
    for (const conversion_case &c : cases) {
        const float f = (float)c.value;
        EXPECT_EQ(float_to_int_saturated(f), c.saturated) << c.value;
        EXPECT_EQ(double_to_int_saturated(c.value), c.saturated) << c.value;
        EXPECT_EQ(float_to_int_or_min(f), c.or_min) << c.value;
        EXPECT_EQ(double_to_int_or_min(c.value), c.or_min) << c.value;
    }
    // Doubles hold integers the floats cannot: just past each end of the
    // range, and the 64-bit conversion's own ends.
    EXPECT_EQ(double_to_int_saturated(2147483647.9), INT32_MAX);
    EXPECT_EQ(double_to_int_saturated(-2147483648.9), INT32_MIN);
    EXPECT_EQ(double_to_int_or_min(2147483647.9), INT32_MAX);
    EXPECT_EQ(double_to_int_or_min(-2147483648.9), INT32_MIN);
    EXPECT_EQ(double_to_int_or_min(2147483648.0), INT32_MIN);
    EXPECT_EQ(double_to_int64_saturated(-3.9), -3);
    EXPECT_EQ(double_to_int64_saturated(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(double_to_int64_saturated(-1e300), INT64_MIN);
    EXPECT_EQ(double_to_int64_saturated((double)nan), 0);
}

TEST(Matrix, IdentityHasOnesOnTheDiagonalOnly)
{
    mat m;
    for (float &f : m.m) f = 9.0f;
    matrix_identity(m.m);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) EXPECT_EQ(m.m[4 * c + r], r == c ? 1.0f : 0.0f);
}

TEST(Matrix, ProductComposesAsOpenGLDoes)
{
    // T x S scales first and then translates: the translation stays
    // (1, 2, 3). S x T translates first: the translation is scaled.
    mat t = identity(), s = identity(), ts, st;
    matrix_translate(t.m, 1, 2, 3);
    matrix_scale(s.m, 2, 2, 2);
    matrix_mul(ts.m, t.m, s.m);
    matrix_mul(st.m, s.m, t.m);
    EXPECT_EQ(ts.m[12], 1.0f);
    EXPECT_EQ(ts.m[13], 2.0f);
    EXPECT_EQ(ts.m[14], 3.0f);
    EXPECT_EQ(st.m[12], 2.0f);
    EXPECT_EQ(st.m[13], 4.0f);
    EXPECT_EQ(st.m[14], 6.0f);
    EXPECT_EQ(ts.m[0], 2.0f);
    EXPECT_EQ(st.m[10], 2.0f);
}

TEST(Matrix, ProductTransformsLikeApplyingBothInTurn)
{
    const mat a = sample();
    mat b;
    for (int i = 0; i < 16; i++) b.m[i] = (float)((i * 7) % 5) - 1.0f;
    mat ab;
    matrix_mul(ab.m, a.m, b.m);
    const float v[4] = {1.5f, -2.0f, 0.5f, 1.0f};
    float bv[4], abv[4], a_bv[4];
    transform(b.m, v, bv);
    transform(a.m, bv, a_bv);
    transform(ab.m, v, abv);
    for (int r = 0; r < 4; r++) EXPECT_NEAR(abv[r], a_bv[r], 1e-3f) << "row " << r;

    mat ai;
    const mat id = identity();
    matrix_mul(ai.m, a.m, id.m);
    expect_bits_equal(ai, a);
    matrix_mul(ai.m, id.m, a.m);
    expect_bits_equal(ai, a);
}

TEST(Matrix, ProductMayWriteOverItsOperands)
{
    const mat a = sample();
    mat b;
    for (int i = 0; i < 16; i++) b.m[i] = 0.5f * (float)(15 - i);
    mat expected;
    matrix_mul(expected.m, a.m, b.m);
    mat left = a;
    matrix_mul(left.m, left.m, b.m);
    expect_bits_equal(left, expected);
    mat right = b;
    matrix_mul(right.m, a.m, right.m);
    expect_bits_equal(right, expected);
}

TEST(Matrix, TranslateIsProductWithTranslation)
{
    mat m = identity();
    matrix_translate(m.m, 4, -5, 6);
    EXPECT_EQ(m.m[12], 4.0f);
    EXPECT_EQ(m.m[13], -5.0f);
    EXPECT_EQ(m.m[14], 6.0f);
    EXPECT_EQ(m.m[15], 1.0f);

    mat a = sample(), expected;
    const mat t = m;
    matrix_mul(expected.m, a.m, t.m);
    matrix_translate(a.m, 4, -5, 6);
    expect_bits_equal(a, expected);
}

TEST(Matrix, ScaleMultipliesTheFirstThreeColumns)
{
    const mat a = sample();
    mat m = a;
    matrix_scale(m.m, 2, -3, 0.5f);
    const float f[4] = {2, -3, 0.5f, 1};
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) EXPECT_EQ(m.m[4 * c + r], a.m[4 * c + r] * f[c]);
}

TEST(Matrix, RotateQuarterTurnAboutZMapsXOntoY)
{
    mat m = identity();
    // The axis length does not matter: it is scaled to unit length.
    matrix_rotate(m.m, 90, 0, 0, 2);
    EXPECT_NEAR(m.m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(m.m[1], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[4], -1.0f, 1e-6f);
    EXPECT_NEAR(m.m[5], 0.0f, 1e-6f);
    EXPECT_EQ(m.m[10], 1.0f);
    EXPECT_EQ(m.m[2], 0.0f);
    EXPECT_EQ(m.m[8], 0.0f);
    for (int i = 12; i < 16; i++) EXPECT_EQ(m.m[i], i == 15 ? 1.0f : 0.0f);
}

TEST(Matrix, RotateThirdTurnAboutDiagonalCyclesTheAxes)
{
    mat m = identity();
    matrix_rotate(m.m, 120, 1, 1, 1);
    const float x[4] = {1, 0, 0, 0}, y[4] = {0, 1, 0, 0};
    float rx[4], ry[4];
    transform(m.m, x, rx);
    transform(m.m, y, ry);
    EXPECT_NEAR(rx[0], 0, 1e-6f);
    EXPECT_NEAR(rx[1], 1, 1e-6f);
    EXPECT_NEAR(rx[2], 0, 1e-6f);
    EXPECT_NEAR(ry[0], 0, 1e-6f);
    EXPECT_NEAR(ry[1], 0, 1e-6f);
    EXPECT_NEAR(ry[2], 1, 1e-6f);
}

TEST(Matrix, RotateComposesOnTheRightAndKeepsColumnThree)
{
    mat r = identity();
    matrix_rotate(r.m, 37, 1, -2, 3);
    // A rotation keeps lengths and angles and leaves its axis in place.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            float dot = 0;
            for (int k = 0; k < 3; k++) dot += r.m[4 * i + k] * r.m[4 * j + k];
            EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6f);
        }
    const float axis[4] = {1, -2, 3, 0};
    float moved[4];
    transform(r.m, axis, moved);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(moved[k], axis[k], 1e-5f);

    mat a = sample(), expected;
    matrix_mul(expected.m, a.m, r.m);
    const mat before = a;
    matrix_rotate(a.m, 37, 1, -2, 3);
    expect_near(a, expected, 1e-5f);
    for (int i = 12; i < 16; i++) EXPECT_EQ(a.m[i], before.m[i]);
}

TEST(Matrix, RotateAboutNoAxisLeavesTheMatrixUnchanged)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float axes[][3] = {{0, 0, 0}, {nan, 0, 1}, {inf, 0, 0}};
    for (const auto &ax : axes) {
        mat m = sample();
        const mat before = m;
        matrix_rotate(m.m, 45, ax[0], ax[1], ax[2]);
        expect_bits_equal(m, before);
    }
}

TEST(Matrix, RotateAboutAShortAxisStillTurns)
{
    // The squared length of this axis underflows a float; the direction is
    // still well defined.
    mat m = identity();
    matrix_rotate(m.m, 90, 0, 0, 1e-25f);
    EXPECT_NEAR(m.m[1], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[4], -1.0f, 1e-6f);
}

}  // namespace
