// The complex FFT: the exact small cases, agreement with a slow DFT at
// every level count, inverse round trips, and the sizes it refuses.
#include "lang/ops/fft.h"

#include <cmath>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

template <typename T> struct signal {
    std::vector<T> re, im;
};

// A reproducible signal in [-1, 1) from the engine's random recurrence.
template <typename T> signal<T> noise(size_t n, uint32_t seed)
{
    signal<T> s;
    s.re.resize(n);
    s.im.resize(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s.re[i] = (T)((int32_t)((seed >> 16) & 0x7FFF) - 16384) / (T)16384;
        seed = seed * 1103515245u + 12345u;
        s.im[i] = (T)((int32_t)((seed >> 16) & 0x7FFF) - 16384) / (T)16384;
    }
    return s;
}

// X[m] = sum of x[j] e^(-2 pi i jm / n), in long double.
template <typename T> signal<long double> slow_dft(const signal<T> &x)
{
    const size_t n = x.re.size();
    signal<long double> X;
    X.re.assign(n, 0);
    X.im.assign(n, 0);
    const long double pi = 3.141592653589793238462643383279L;
    for (size_t m = 0; m < n; m++)
        for (size_t j = 0; j < n; j++) {
            const long double a = -2 * pi * (long double)((j * m) % n) / (long double)n;
            const long double c = cosl(a), s = sinl(a);
            X.re[m] += x.re[j] * c - x.im[j] * s;
            X.im[m] += x.re[j] * s + x.im[j] * c;
        }
    return X;
}

int run(uint8_t inverse, signal<double> &s, int64_t n)
{
    return vel_fft(inverse, s.im.data(), s.re.data(), n, (int64_t)s.im.size(),
                   (int64_t)s.re.size());
}

int run(uint8_t inverse, signal<float> &s, int64_t n)
{
    return vel_fft_float(inverse, s.im.data(), s.re.data(), n, (int64_t)s.im.size(),
                         (int64_t)s.re.size());
}

template <typename T> class FftTest : public ::testing::Test {
};
using widths = ::testing::Types<double, float>;
TYPED_TEST_SUITE(FftTest, widths);

TYPED_TEST(FftTest, SizeOneForwardAndInverseLeaveTheValue)
{
    for (uint8_t inverse : {0, 1}) {
        signal<TypeParam> s{{(TypeParam)2.5}, {(TypeParam)-1.25}};
        ASSERT_EQ(run(inverse, s, 1), 0);
        EXPECT_EQ(s.re[0], (TypeParam)2.5);
        EXPECT_EQ(s.im[0], (TypeParam)-1.25);
    }
}

TYPED_TEST(FftTest, ImpulseOfFourGivesAllOnes)
{
    signal<TypeParam> s{{1, 0, 0, 0}, {0, 0, 0, 0}};
    ASSERT_EQ(run(0, s, 4), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.re[i], 1) << i;
        EXPECT_EQ(s.im[i], 0) << i;
    }
}

TYPED_TEST(FftTest, CosineOfEightLandsInBinsOneAndSeven)
{
    signal<TypeParam> s;
    for (int j = 0; j < 8; j++) {
        s.re.push_back((TypeParam)std::cos(2 * M_PI * j / 8));
        s.im.push_back(0);
    }
    ASSERT_EQ(run(0, s, 8), 0);
    for (int m = 0; m < 8; m++) {
        const double want = (m == 1 || m == 7) ? 4.0 : 0.0;
        EXPECT_NEAR(s.re[m], want, 1e-5) << m;
        EXPECT_NEAR(s.im[m], 0.0, 1e-5) << m;
    }
}

// The twiddles come from the stored seeds by the recurrence, not from the
// exact sine: the quarter turn of size 4 is 1 + (-2 h^2) - i with
// h = -0.70710677f, which is a little off zero in both widths.
TYPED_TEST(FftTest, TwiddlesFollowTheStoredSeeds)
{
    signal<TypeParam> s{{0, 1, 0, 0}, {0, 0, 0, 0}};
    ASSERT_EQ(run(0, s, 4), 0);
    const TypeParam h = (TypeParam)-0.70710677f;
    const TypeParam wr = (TypeParam)1 + h * h * (TypeParam)-2;
    EXPECT_NE(wr, 0);
    const TypeParam want_re[4] = {1, wr, -1, -wr};
    const TypeParam want_im[4] = {0, -1, 0, 1};
    for (int m = 0; m < 4; m++) {
        EXPECT_EQ(s.re[m], want_re[m]) << m;
        EXPECT_EQ(s.im[m], want_im[m]) << m;
    }
}

// The transform written the plain way: twiddle positions outermost, each
// twiddle advanced by the recurrence right after its butterflies. The
// worker orders its loops for the cache but must give the same bits.
template <typename T> void plain_fft(signal<T> &x)
{
    static const float seeds[23] = {
        -5.89793e-10f, -1.0f,         -0.70710677f,  -0.38268343f,  -0.19509032f,  -0.09801714f,
        -0.049067672f, -0.024541229f, -0.012271538f, -0.006135885f, -0.003067957f, -0.00153398f,
        -0.00076699f,  -0.000383495f, -0.000191748f, -9.58738e-05f, -4.79369e-05f, -2.39684e-05f,
        -1.19842e-05f, -5.99211e-06f, -2.99606e-06f, -1.49803e-06f, -7.49014e-07f,
    };
    const size_t n = x.re.size();
    for (size_t j = 0; j < n; j++) {
        // r is the bit reversal of j, found by brute force here.
        size_t r = 0;
        for (size_t b = 1, m = n / 2; b < n; b <<= 1, m >>= 1)
            if (j & b) r |= m;
        if (j < r) {
            std::swap(x.re[j], x.re[r]);
            std::swap(x.im[j], x.im[r]);
        }
    }
    int k = 0;
    for (size_t h = 1; h < n; h <<= 1, k++) {
        const T s = (T)seeds[k], half = (T)seeds[k + 1];
        const T q = half * half * (T)-2;
        T wr = 1, wi = 0;
        for (size_t t = 0; t < h; t++) {
            for (size_t a = t; a < n; a += 2 * h) {
                const size_t b = a + h;
                const T tr = wr * x.re[b] - wi * x.im[b];
                const T ti = x.re[b] * wi + x.im[b] * wr;
                x.re[b] = x.re[a] - tr;
                x.im[b] = x.im[a] - ti;
                x.re[a] = x.re[a] + tr;
                x.im[a] = x.im[a] + ti;
            }
            const T nwr = wr + (wr * q - wi * s);
            const T nwi = wi + (wi * q + wr * s);
            wr = nwr;
            wi = nwi;
        }
    }
}

TYPED_TEST(FftTest, GivesTheBitsOfThePlainLoopOrder)
{
    for (size_t n : {2u, 8u, 64u, 128u, 256u, 1024u, 16384u, 65536u}) {
        signal<TypeParam> s = noise<TypeParam>(n, 11);
        signal<TypeParam> want = s;
        plain_fft(want);
        ASSERT_EQ(run(0, s, (int64_t)n), 0);
        EXPECT_EQ(s.re, want.re) << "n = " << n;
        EXPECT_EQ(s.im, want.im) << "n = " << n;
    }
}

// The seeds are 32-bit floats of a few digits and the twiddle drifts along
// the recurrence, so even the double transform is only accurate to a few
// 1e-7 of the largest value at 2048 points (about 1e-6 in float); the
// tolerance leaves a factor of ten above that.
template <typename T> double tolerance()
{
    return sizeof(T) == 8 ? 2e-6 : 1e-5;
}

TYPED_TEST(FftTest, AgreesWithTheSlowTransformAtEveryLevelCount)
{
    for (size_t n = 2; n <= 2048; n *= 2) {
        signal<TypeParam> s = noise<TypeParam>(n, (uint32_t)n);
        const signal<long double> want = slow_dft(s);
        ASSERT_EQ(run(0, s, (int64_t)n), 0);
        long double peak = 0, err = 0;
        for (size_t m = 0; m < n; m++) {
            peak = std::fmax(peak, std::fabs(want.re[m]));
            peak = std::fmax(peak, std::fabs(want.im[m]));
            err = std::fmax(err, std::fabs(want.re[m] - s.re[m]));
            err = std::fmax(err, std::fabs(want.im[m] - s.im[m]));
        }
        EXPECT_LE((double)(err / peak), tolerance<TypeParam>()) << "n = " << n;
    }
}

// The twiddle drift grows with the level, so a round trip of 65536 points
// of values in [-1, 1) comes back to about 1e-5 in either width.
constexpr double ROUND_TRIP_TOLERANCE = 1e-4;

TYPED_TEST(FftTest, InverseUndoesForward)
{
    for (size_t n : {2u, 16u, 1024u, 65536u}) {
        const signal<TypeParam> x = noise<TypeParam>(n, 7);
        signal<TypeParam> s = x;
        ASSERT_EQ(run(0, s, (int64_t)n), 0);
        ASSERT_EQ(run(1, s, (int64_t)n), 0);
        double err = 0;
        for (size_t i = 0; i < n; i++) {
            err = std::fmax(err, std::fabs((double)(s.re[i] - x.re[i])));
            err = std::fmax(err, std::fabs((double)(s.im[i] - x.im[i])));
        }
        EXPECT_LE(err, ROUND_TRIP_TOLERANCE) << "n = " << n;
    }
}

// The inverse is the conjugate of the forward transform of the conjugate,
// divided by n: an impulse at 1 goes to e^(+2 pi i m / n) / n.
TYPED_TEST(FftTest, InverseRotatesTheOtherWayAndScales)
{
    signal<TypeParam> s{{0, 1, 0, 0, 0, 0, 0, 0}, std::vector<TypeParam>(8, 0)};
    ASSERT_EQ(run(1, s, 8), 0);
    for (int m = 0; m < 8; m++) {
        EXPECT_NEAR(s.re[m], std::cos(2 * M_PI * m / 8) / 8, 1e-5) << m;
        EXPECT_NEAR(s.im[m], std::sin(2 * M_PI * m / 8) / 8, 1e-5) << m;
    }
}

TYPED_TEST(FftTest, LargestSizeIsTransformed)
{
    const size_t n = VEL_FFT_MAX_SIZE;
    signal<TypeParam> s{std::vector<TypeParam>(n, 0), std::vector<TypeParam>(n, 0)};
    s.re[0] = 1;
    ASSERT_EQ(run(0, s, (int64_t)n), 0);
    for (size_t i = 0; i < n; i += 4099) {
        ASSERT_EQ(s.re[i], 1) << i;
        ASSERT_EQ(s.im[i], 0) << i;
    }
}

// Sizes the transform is not defined for, and sizes beyond either array,
// leave both arrays as they were.
TYPED_TEST(FftTest, RefusedSizesChangeNothing)
{
    struct size_case {
        int64_t n, re_size, im_size;
    };
    const size_case cases[] = {
        {0, 8, 8},         {-4, 8, 8},  {3, 8, 8},     {6, 8, 8},
        {16, 8, 16},       {16, 16, 8}, {8, 8, 8 - 1}, {(int64_t)VEL_FFT_MAX_SIZE * 2, 8, 8},
        {INT64_MIN, 8, 8},
    };
    for (const size_case &c : cases) {
        signal<TypeParam> s = noise<TypeParam>(16, 3);
        const signal<TypeParam> before = s;
        for (uint8_t inverse : {0, 1}) {
            int r;
            if (sizeof(TypeParam) == 8)
                r = vel_fft(inverse, (double *)s.im.data(), (double *)s.re.data(), c.n, c.im_size,
                            c.re_size);
            else
                r = vel_fft_float(inverse, (float *)s.im.data(), (float *)s.re.data(), c.n,
                                  c.im_size, c.re_size);
            EXPECT_EQ(r, -1) << "n = " << c.n;
            EXPECT_EQ(s.re, before.re);
            EXPECT_EQ(s.im, before.im);
        }
    }
}

} // namespace
