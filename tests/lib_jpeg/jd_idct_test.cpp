// The inverse DCT: shortened forms against the full transform, the DC-only
// fill, the chroma expansion and crafted coefficients.
#include <cstring>
#include <gtest/gtest.h>

#include "lib_jpeg/decoder/jd_internal.h"

namespace {

uint32_t g_seed = 12345;

int32_t next_random(int32_t range)
{
    g_seed = g_seed * 1103515245u + 12345u;
    return (int32_t)((g_seed >> 8) % (uint32_t)(2 * range + 1)) - range;
}

TEST(jd_idct, dc_only_fill)
{
    struct c {
        int16_t c0;
        uint8_t v;
    };
    for (const c &k : {c{0, 128}, c{-1024, 0}, c{1016, 255}, c{2000, 255}, c{8, 129}, c{-5, 127}}) {
        jd_block_t b[64] = {};
        b[0] = k.c0;
        uint8_t out1[64], out64[64];
        jd_idct(b, out1, 1);
        jd_idct(b, out64, 64);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(out1[i], k.v) << k.c0;
            ASSERT_EQ(out64[i], k.v) << k.c0;
        }
    }
}

// Every max_zag gives exactly the full transform of the block with the
// positions beyond it set to zero.
TEST(jd_idct, every_max_zag_equals_the_full_transform)
{
    for (int trial = 0; trial < 40; trial++) {
        for (int32_t m = 1; m <= 64; m++) {
            jd_block_t b[64] = {};
            const int32_t range = trial < 20 ? 200 : 1000;
            for (int32_t k = 0; k < m; k++)
                b[g_ZAG[k]] = (jd_block_t)next_random(range);
            uint8_t shortened[64], full[64];
            jd_idct(b, shortened, m);
            jd_idct(b, full, 64);
            ASSERT_EQ(std::memcmp(shortened, full, 64), 0) << "max_zag " << m;
        }
    }
}

// Coefficients at the ends of the 16-bit range wrap instead of reaching
// undefined arithmetic, which the sanitizer build stops at; a lone DC at
// either end still saturates.
TEST(jd_idct, extreme_coefficients)
{
    jd_block_t b[64];
    uint8_t out[64];
    for (int i = 0; i < 64; i++)
        b[i] = (i & 1) ? 32767 : -32768;
    jd_idct(b, out, 64);
    for (int i = 0; i < 64; i++)
        b[i] = 32767;
    jd_idct(b, out, 64);
    for (int16_t dc : {(int16_t)32767, (int16_t)-32768}) {
        std::memset(b, 0, sizeof b);
        b[0] = dc;
        jd_idct(b, out, 64);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(out[i], dc > 0 ? 255 : 0);
    }
}

struct expand_fixture {
    jpeg_decoder *d;
    uint8_t samples[2 * 12 * 64];
    jd_block_t coeffs[6 * 64];
    expand_fixture()
    {
        d = new jpeg_decoder;
        std::memset(static_cast<void *>(d), 0, sizeof *d);
        std::memset(coeffs, 0, sizeof coeffs);
        std::memset(samples, 0xAA, sizeof samples);
        d->m_samples = samples;
        d->m_mcu_coeffs = coeffs;
        d->m_expanded_comp_blocks = 4;
        d->m_expanded_mcu_blocks = 12;
        for (int i = 0; i < 6; i++)
            d->m_mcu_block_max_zag[i] = 64;
    }
    ~expand_fixture() { delete d; }
    const uint8_t *block(int mcu, int b) const { return samples + (mcu * 12 + b) * 64; }
};

TEST(jd_expand, dc_only_chroma_gives_four_flat_blocks)
{
    expand_fixture f;
    f.coeffs[4 * 64] = 80;  // Cb
    f.coeffs[5 * 64] = -40; // Cr
    f.d->m_mcu_block_max_zag[4] = 1;
    jd_transform_mcu_expand(1, f.d);
    uint8_t cb[64], cr[64];
    jd_idct(&f.coeffs[4 * 64], cb, 1);
    jd_idct(&f.coeffs[5 * 64], cr, 1);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(std::memcmp(f.block(1, 4 + q), cb, 64), 0);
        EXPECT_EQ(std::memcmp(f.block(1, 8 + q), cr, 64), 0);
    }
    // The first MCU of the row is untouched.
    for (int i = 0; i < 12 * 64; i++)
        ASSERT_EQ(f.samples[i], 0xAA);
}

TEST(jd_expand, horizontal_frequency_brightens_the_left)
{
    expand_fixture f;
    f.coeffs[4 * 64 + 1] = 200; // Cb, S[0][1]
    f.d->m_mcu_block_max_zag[4] = 2;
    jd_transform_mcu_expand(0, f.d);
    const uint8_t *tl = f.block(0, 4), *tr = f.block(0, 5), *bl = f.block(0, 6),
                  *br = f.block(0, 7);
    EXPECT_EQ(std::memcmp(tl, bl, 64), 0);
    EXPECT_EQ(std::memcmp(tr, br, 64), 0);
    int32_t left = 0, right = 0;
    for (int i = 0; i < 64; i++) {
        left += tl[i];
        right += tr[i];
    }
    EXPECT_GT(left, right);
    // A smooth ramp: falling from left to right across both quarters.
    EXPECT_GT(tl[0], tl[7]);
    EXPECT_GE(tl[7], tr[0]);
    EXPECT_GT(tr[0], tr[7]);
}

// The expansion of a block approximates the 16x16 picture that the block's
// own transform gives when upsampled: on a smooth block the quarters stay
// near the replicated samples.
TEST(jd_expand, close_to_replication_on_smooth_blocks)
{
    expand_fixture f;
    jd_block_t *cb = &f.coeffs[4 * 64];
    cb[0] = 100;
    cb[1] = -30;
    cb[8] = 20;
    cb[9] = 6;
    f.d->m_mcu_block_max_zag[4] = 5;
    jd_transform_mcu_expand(0, f.d);
    uint8_t small[64];
    jd_idct(cb, small, 5);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const int q = (y / 8) * 2 + x / 8;
            const int v = f.block(0, 4 + q)[(y % 8) * 8 + x % 8];
            EXPECT_NEAR(v, small[(y / 2) * 8 + x / 2], 6) << x << "," << y;
        }
}

} // namespace
