// The inverse DCT: shortened forms against the full transform, both
// transforms against a plain one-value-at-a-time computation, the DC-only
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

// The transform computed one row and one column at a time, in wrapping
// 32-bit arithmetic, as the plain statement of what the vector forms must
// give.
void plain_idct_1d(const uint32_t *x, uint32_t *y)
{
    const uint32_t z = (x[2] + x[6]) * 4433u;
    const uint32_t t2 = z - x[6] * 15137u, t3 = z + x[2] * 6270u;
    const uint32_t t0 = (x[0] + x[4]) << 13, t1 = (x[0] - x[4]) << 13;
    const uint32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const uint32_t o0 = x[7], o1 = x[5], o2 = x[3], o3 = x[1];
    uint32_t z1 = o0 + o3, z2 = o1 + o2, z3 = o0 + o2, z4 = o1 + o3;
    const uint32_t z5 = (z3 + z4) * 9633u;
    z1 *= (uint32_t)-7373;
    z2 *= (uint32_t)-20995;
    z3 = z3 * (uint32_t)-16069 + z5;
    z4 = z4 * (uint32_t)-3196 + z5;
    const uint32_t b0 = o0 * 2446u + z1 + z3, b1 = o1 * 16819u + z2 + z4;
    const uint32_t b2 = o2 * 25172u + z2 + z3, b3 = o3 * 12299u + z1 + z4;
    const uint32_t r[8] = {t10 + b3, t11 + b2, t12 + b1, t13 + b0,
                           t13 - b0, t12 - b1, t11 - b2, t10 - b3};
    std::memcpy(y, r, sizeof r);
}

// When only row 0 holds coefficients (rows 1), each column is
// its row-0 value descaled with the level shift, not its full transform
// (they differ only where the full transform's products wrap).
void plain_idct(const int32_t *c, uint8_t *out, int rows = 8)
{
    uint32_t t[64];
    for (int r = 0; r < 8; r++) {
        uint32_t x[8], y[8];
        for (int i = 0; i < 8; i++)
            x[i] = (uint32_t)c[r * 8 + i];
        plain_idct_1d(x, y);
        for (int i = 0; i < 8; i++)
            t[r * 8 + i] = (uint32_t)((int32_t)(y[i] + 1024u) >> 11);
    }
    for (int col = 0; col < 8; col++) {
        uint32_t x[8], y[8];
        if (rows == 1) {
            const int32_t v = (int32_t)(t[col] + 4112u) >> 5;
            for (int i = 0; i < 8; i++)
                out[i * 8 + col] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            continue;
        }
        for (int i = 0; i < 8; i++)
            x[i] = t[i * 8 + col];
        plain_idct_1d(x, y);
        for (int i = 0; i < 8; i++) {
            const int32_t v = (int32_t)(y[i] + 33685504u) >> 18;
            out[i * 8 + col] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// The two maps of the chroma expansion on eight values.
void plain_map(const int32_t *x, bool odd, int32_t *out)
{
    auto d10 = [](int32_t s) { return (s + 512) >> 10; };
    if (!odd) {
        out[0] = x[0];
        out[1] = d10(426 * x[1] + 810 * x[3] - 360 * x[5] + 284 * x[7]);
        out[2] = x[4];
        out[3] = d10(23 * x[1] - 99 * x[3] + 502 * x[5] + 887 * x[7]);
    } else {
        out[0] = d10(928 * x[1] - 325 * x[3] + 218 * x[5] - 184 * x[7]);
        out[1] = x[2];
        out[2] = d10(-75 * x[1] + 526 * x[3] + 787 * x[5] - 383 * x[7]);
        out[3] = x[6];
    }
}

// The four quarter sample blocks of one chroma block.
void plain_expand(const jd_block_t *s, uint8_t *out)
{
    int32_t e[8][4], o[8][4];
    for (int v = 0; v < 8; v++) {
        int32_t x[8];
        for (int i = 0; i < 8; i++)
            x[i] = s[v * 8 + i];
        plain_map(x, false, e[v]);
        plain_map(x, true, o[v]);
    }
    int32_t ee[4][4], oe[4][4], eo[4][4], oo[4][4];
    for (int i = 0; i < 4; i++) {
        int32_t ec[8], oc[8], r[4];
        for (int v = 0; v < 8; v++) {
            ec[v] = e[v][i];
            oc[v] = o[v][i];
        }
        plain_map(ec, false, r);
        for (int u = 0; u < 4; u++)
            ee[u][i] = r[u];
        plain_map(ec, true, r);
        for (int u = 0; u < 4; u++)
            oe[u][i] = r[u];
        plain_map(oc, false, r);
        for (int u = 0; u < 4; u++)
            eo[u][i] = r[u];
        plain_map(oc, true, r);
        for (int u = 0; u < 4; u++)
            oo[u][i] = r[u];
    }
    for (int k = 0; k < 4; k++) {
        int32_t q[64] = {};
        for (int u = 0; u < 4; u++)
            for (int i = 0; i < 4; i++) {
                const int32_t a = ee[u][i] + oe[u][i], b = eo[u][i] + oo[u][i];
                const int32_t c = ee[u][i] - oe[u][i], dd = eo[u][i] - oo[u][i];
                const int32_t v[4] = {a + b, a - b, c + dd, c - dd};
                q[u * 8 + i] = (jd_block_t)v[k];
            }
        plain_idct(q, out + 64 * k);
    }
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

// For every max_zag, at coefficient ranges from those of ordinary files to
// the ends of the 16-bit range (where sums wrap), the transform gives the
// plain computation's bytes, and ignores whatever lies beyond max_zag.
TEST(jd_idct, equals_the_plain_transform)
{
    for (const int32_t range : {60, 1023, 32767}) {
        for (int trial = 0; trial < 30; trial++) {
            for (int32_t m = 1; m <= 64; m++) {
                jd_block_t b[64];
                int32_t present[64] = {};
                for (int32_t k = 0; k < 64; k++) {
                    const int32_t v = next_random(range);
                    b[g_ZAG[k]] = (jd_block_t)(k < m ? v : 0x5A5A);
                    if (k < m) present[g_ZAG[k]] = (jd_block_t)v;
                }
                uint8_t got[64], want[64];
                jd_idct(b, got, m);
                plain_idct(present, want, m <= 2 ? 1 : 8);
                ASSERT_EQ(std::memcmp(got, want, 64), 0) << "range " << range << " max_zag " << m;
            }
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

// Both chroma blocks of an MCU expand to the plain computation's quarters
// for every max_zag and coefficient range; the luminance blocks are their
// own transforms.
TEST(jd_expand, equals_the_plain_expansion)
{
    for (const int32_t range : {40, 1023, 32767}) {
        for (int32_t m = 1; m <= 64; m++) {
            expand_fixture f;
            for (int b = 0; b < 6; b++) {
                const int32_t used = b < 4 ? 64 : m;
                for (int32_t k = 0; k < used; k++)
                    f.coeffs[b * 64 + g_ZAG[k]] = (jd_block_t)next_random(range);
                f.d->m_mcu_block_max_zag[b] = used;
            }
            jd_transform_mcu_expand(1, f.d);
            for (int b = 0; b < 4; b++) {
                int32_t c[64];
                for (int i = 0; i < 64; i++)
                    c[i] = f.coeffs[b * 64 + i];
                uint8_t want[64];
                plain_idct(c, want);
                ASSERT_EQ(std::memcmp(f.block(1, b), want, 64), 0) << "luma " << b;
            }
            for (int c = 0; c < 2; c++) {
                uint8_t want[256];
                plain_expand(&f.coeffs[(4 + c) * 64], want);
                for (int q = 0; q < 4; q++)
                    ASSERT_EQ(std::memcmp(f.block(1, 4 + 4 * c + q), want + 64 * q, 64), 0)
                        << "range " << range << " max_zag " << m << " chroma " << c << " quarter "
                        << q;
            }
        }
    }
}

} // namespace
