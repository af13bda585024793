// jd progressive: every scan of a progressive frame into per-component
// coefficient storage, then one output MCU row at a time from it.
#include <emmintrin.h>

#include "lib_jpeg/decoder/jd_internal.h"
#include "lib_jpeg/jpeg_clones.h"

namespace {

coeff_buf *jd_coeff_buf_new(int32_t bx, int32_t by, int32_t bw, int32_t bh, jpeg_decoder *d)
{
    coeff_buf *cb = static_cast<coeff_buf *>(jd_alloc(sizeof(coeff_buf), false, d));
    if (!cb) return nullptr;
    cb->block_num_x = bx;
    cb->block_num_y = by;
    cb->block_w = bw;
    cb->block_h = bh;
    cb->block_bytes = bw * bh * 2;
    const uint64_t bytes = (uint64_t)bx * (uint64_t)by * (uint64_t)cb->block_bytes;
    cb->data = static_cast<uint8_t *>(jd_alloc(bytes, true, d));
    return cb->data ? cb : nullptr;
}

inline jd_block_t *jd_coeff_buf_getp(const coeff_buf *cb, int32_t x, int32_t y)
{
    return reinterpret_cast<jd_block_t *>(
        cb->data + ((uint64_t)y * (uint64_t)cb->block_num_x + (uint64_t)x) * cb->block_bytes);
}

// The block decoders run on either reader (see jd_readers).
template <typename bit_reader>
inline __attribute__((always_inline)) void
jd_decode_block_dc_first(bit_reader &bits, int32_t c, int32_t bx, int32_t by, jpeg_decoder *d)
{
    const int32_t s = jd_prog_decode_symbol(d->m_huff[d->m_dc_table[c]], bits, d);
    // A size above 16 would read more bits than the window holds.
    if (s > 16) return jd_error_exit(JD_ERR_CORRUPT, d);
    const int32_t v = jd_extend((int32_t)jd_prog_take(s, bits, d), s);
    const uint32_t pred = (uint32_t)d->m_dc_pred[c] + (uint32_t)v;
    d->m_dc_pred[c] = (int16_t)pred;
    *jd_coeff_buf_getp(d->m_dc_coeff_bufs[c], bx, by) = (jd_block_t)(pred << d->m_approx_low);
}

template <typename bit_reader>
inline __attribute__((always_inline)) void
jd_decode_block_dc_refine(bit_reader &bits, int32_t c, int32_t bx, int32_t by, jpeg_decoder *d)
{
    if (jd_prog_take(1, bits, d)) {
        jd_block_t *p = jd_coeff_buf_getp(d->m_dc_coeff_bufs[c], bx, by);
        *p = (jd_block_t)((uint32_t)(uint16_t)*p | (1u << d->m_approx_low));
    }
}

template <typename bit_reader>
inline __attribute__((always_inline)) void
jd_decode_block_ac_first(bit_reader &bits, int32_t c, int32_t bx, int32_t by, jpeg_decoder *d)
{
    if (d->m_eobrun > 0) {
        d->m_eobrun--;
        return;
    }
    jd_block_t *p = jd_coeff_buf_getp(d->m_ac_coeff_bufs[c], bx, by);
    const huff_tables *h = d->m_huff[d->m_ac_table[c]];
    const int32_t al = d->m_approx_low;
    for (int32_t k = d->m_spectral_start; k <= d->m_spectral_end; k++) {
        int32_t v;
        const int32_t sym = jd_prog_decode_value(h, &v, bits, d);
        const int32_t r = sym >> 4, s = sym & 15;
        if (s) {
            k += r;
            if (k > 63) return jd_error_exit(JD_ERR_CORRUPT, d);
            p[g_ZAG[k]] = (jd_block_t)((uint32_t)v << al);
        } else if (r == 15) {
            k += 15;
            if (k > 63) return jd_error_exit(JD_ERR_CORRUPT, d);
        } else {
            d->m_eobrun = (1 << r) - 1;
            if (r) d->m_eobrun += (int32_t)jd_prog_take(r, bits, d);
            break;
        }
    }
}

// Zig-zag position of each natural position.
struct zigzag_positions {
    uint8_t v[64];
};

constexpr zigzag_positions make_izag()
{
    zigzag_positions t{};
    for (int k = 0; k < 64; k++)
        t.v[g_ZAG[k]] = (uint8_t)k;
    return t;
}

constexpr zigzag_positions g_izag = make_izag();

// The zig-zag positions of a block's non-zero coefficients as bits.
inline uint64_t nonzero_zigzag(const jd_block_t *p)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t natural = 0;
    for (int i = 0; i < 4; i++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i + 8));
        const __m128i is_zero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        natural |= (uint64_t)(uint16_t)~_mm_movemask_epi8(is_zero) << (16 * i);
    }
    uint64_t zz = 0;
    while (natural) {
        zz |= 1ull << g_izag.v[__builtin_ctzll(natural)];
        natural &= natural - 1;
    }
    return zz;
}

// A correction bit of 1 moves a coefficient without bit p1 away from zero
// by p1. The bits are as good as random, so the choice is made by masks
// rather than by branches that would mostly be mispredicted.
template <typename bit_reader>
inline __attribute__((always_inline)) void refine_coeff(jd_block_t *coef, int32_t p1, bit_reader &b,
                                                        jpeg_decoder *d)
{
    const int32_t v = *coef;
    const int32_t apply = -(int32_t)(jd_prog_take(1, b, d) & (uint32_t)((v & p1) == 0));
    const int32_t sign = v < 0 ? -1 : 0;
    *coef = (jd_block_t)(v + (((p1 ^ sign) - sign) & apply));
}

// The walks over a block's band go by a mask of its non-zero coefficients
// in zig-zag order (bit k for position k), so that the zero ones, which
// read nothing, cost nothing and the data decides no branches.
template <typename bit_reader>
inline __attribute__((always_inline)) void
jd_decode_block_ac_refine(bit_reader &b, int32_t c, int32_t bx, int32_t by, jpeg_decoder *d)
{
    jd_block_t *p = jd_coeff_buf_getp(d->m_ac_coeff_bufs[c], bx, by);
    const int32_t se = d->m_spectral_end;
    const int32_t p1 = 1 << d->m_approx_low;
    int32_t k = d->m_spectral_start;
    const uint64_t band = se < 63 ? (2ull << se) - 1 : ~0ull;
    uint64_t nz = nonzero_zigzag(p);
    if (d->m_eobrun == 0) {
        const huff_tables *h = d->m_huff[d->m_ac_table[c]];
        for (; k <= se; k++) {
            int32_t s;
            const int32_t sym = jd_prog_decode_value(h, &s, b, d);
            const int32_t r = sym >> 4;
            if (sym & 15) {
                if ((sym & 15) != 1) return jd_error_exit(JD_ERR_CORRUPT, d);
                // The sign bit's value is 1 or -1.
                s *= p1;
            } else if (r != 15) {
                d->m_eobrun = 1 << r;
                if (r) d->m_eobrun += (int32_t)jd_prog_take(r, b, d);
                break;
            }
            // The walk passes r zero coefficients and stops at the next
            // one, or runs past Se; every non-zero one passed reads a
            // correction bit.
            uint64_t zeros = ~nz & band & ~0ull << k;
            for (int32_t i = 0; i < r && zeros; i++)
                zeros &= zeros - 1;
            const int32_t end = zeros ? __builtin_ctzll(zeros) : se + 1;
            uint64_t passed = nz & band & ~0ull << k;
            if (end < 64) passed &= (1ull << end) - 1;
            while (passed) {
                refine_coeff(p + g_ZAG[__builtin_ctzll(passed)], p1, b, d);
                passed &= passed - 1;
            }
            k = end;
            // A walk past Se places the new coefficient at Se + 1.
            if (s && k <= 63) {
                p[g_ZAG[k]] = (jd_block_t)s;
                nz |= 1ull << k;
            }
        }
    }
    if (d->m_eobrun > 0) {
        // Every non-zero coefficient from k to Se reads a correction bit.
        if (k <= se) {
            uint64_t left = nz & band & ~0ull << k;
            while (left) {
                refine_coeff(p + g_ZAG[__builtin_ctzll(left)], p1, b, d);
                left &= left - 1;
            }
        }
        d->m_eobrun--;
    }
}

// Moves on from block c of an MCU: a single-component scan has one block
// per MCU, otherwise the component's h x v blocks go row by row and the
// next MCU starts h blocks further right.
inline void next_block(int32_t c, bool single, int32_t *col, int32_t *ox, int32_t *oy,
                       const jpeg_decoder *d)
{
    if (single) {
        col[c]++;
    } else if (++*ox == d->m_h_samp[c]) {
        *ox = 0;
        if (++*oy == d->m_v_samp[c]) {
            *oy = 0;
            col[c] += d->m_h_samp[c];
        }
    }
}

// The blocks of a scan in order, each on the reader jd_readers picks; the
// wide one only where the scan's table allows it.
template <void (*window_block)(jd_bit_state &, int32_t, int32_t, int32_t, jpeg_decoder *),
          void (*wide_block)(jd_wide_bits &, int32_t, int32_t, int32_t, jpeg_decoder *)>
inline __attribute__((always_inline)) void jd_run_scan(bool wide_ok, jpeg_decoder *d)
{
    int32_t row[4] = {0, 0, 0, 0};
    const int32_t n = d->m_scan_blocks_per_mcu;
    const bool single = d->m_scan_comps == 1;
    jd_readers rd;
    jd_readers_load(rd, d);
    for (int32_t my = 0; my < d->m_scan_mcus_y; my++) {
        int32_t col[4] = {0, 0, 0, 0};
        for (int32_t mx = 0; mx < d->m_scan_mcus_x; mx++) {
            if (d->m_restart_mcus && d->m_restart_countdown == 0) {
                jd_readers_store(rd, d);
                jd_handle_restart(d);
                if (d->m_status) return;
                jd_readers_load(rd, d);
            }
            int32_t ox = 0, oy = 0;
            for (int32_t b = 0; b < n && !d->m_status; b++) {
                const int32_t c = d->m_mcu_block_comp[b];
                if (wide_ok && jd_readers_pick(rd, d)) {
                    wide_block(rd.wide, c, col[c] + ox, row[c] + oy, d);
                } else {
                    window_block(rd.bits, c, col[c] + ox, row[c] + oy, d);
                    jd_readers_window_done(rd, d);
                }
                next_block(c, single, col, &ox, &oy, d);
            }
            if (d->m_status) return;
            d->m_restart_countdown--;
        }
        for (int32_t i = 0; i < d->m_scan_comps; i++) {
            const int32_t c = d->m_scan_comp[i];
            row[c] += single ? 1 : d->m_v_samp[c];
        }
    }
    jd_readers_store(rd, d);
}

// One function per kind of scan, each with a copy for processors with BMI2
// (see jd_decode_next_row).
#define JD_SCAN(name, block)                                                                       \
    JPEG_CLONE_BODY void name##_body(bool wide_ok, jpeg_decoder *d)                                \
    {                                                                                              \
        jd_run_scan<block<jd_bit_state>, block<jd_wide_bits>>(wide_ok, d);                         \
    }                                                                                              \
    JPEG_CLONED(void, name, "arch=x86-64-v3", cpu_has(CPU_X86_64_V3),                              \
                (bool wide_ok, jpeg_decoder *d), (wide_ok, d))
JD_SCAN(jd_scan_dc_first, jd_decode_block_dc_first)
JD_SCAN(jd_scan_dc_refine, jd_decode_block_dc_refine)
JD_SCAN(jd_scan_ac_first, jd_decode_block_ac_first)
JD_SCAN(jd_scan_ac_refine, jd_decode_block_ac_refine)
#undef JD_SCAN

} // namespace

void jd_decode_progressive(jpeg_decoder *d)
{
    for (int32_t c = 0; c < d->m_frame_comps; c++) {
        const int32_t bx = d->m_frame_mcus_x * d->m_h_samp[c];
        const int32_t by = d->m_frame_mcus_y * d->m_v_samp[c];
        d->m_dc_coeff_bufs[c] = jd_coeff_buf_new(bx, by, 1, 1, d);
        d->m_ac_coeff_bufs[c] = jd_coeff_buf_new(bx, by, 8, 8, d);
        if (d->m_status) return;
    }
    while (jd_setup_scan(d)) {
        const int32_t ss = d->m_spectral_start, se = d->m_spectral_end;
        if (ss > se || se > 63 || (ss == 0 && se != 0) || (ss > 0 && d->m_scan_comps != 1))
            return jd_error_exit(JD_ERR_PROG_SPECTRAL, d);
        if (d->m_approx_high != 0 && d->m_approx_low != d->m_approx_high - 1)
            return jd_error_exit(JD_ERR_PROG_APPROX, d);
        if (ss == 0) {
            // DC symbols are looked up as the window looks them up.
            if (d->m_approx_high == 0)
                jd_scan_dc_first(true, d);
            else
                jd_scan_dc_refine(true, d);
        } else {
            const bool wide_ok = !d->m_huff[d->m_ac_table[d->m_scan_comp[0]]]->repeats;
            if (d->m_approx_high == 0)
                jd_scan_ac_first(wide_ok, d);
            else
                jd_scan_ac_refine(wide_ok, d);
        }
        if (d->m_status) return;
        // The data ended inside this scan: what is left of the frame would
        // be decoded from fill bytes.
        if (d->m_in_faked) return jd_error_exit(JD_ERR_TRUNCATED, d);
        jd_prime_bits(d);
    }
    if (d->m_status) return;
    // The scans ended with the file, not with its EOI marker: the file is
    // cut between two scans (or before the first), and the coefficients of
    // the scans that never came would be left at zero.
    if (jd_segments_past_end(d)) return jd_error_exit(JD_ERR_TRUNCATED, d);
    d->m_scan_comps = d->m_frame_comps;
    for (int32_t c = 0; c < d->m_frame_comps; c++) {
        d->m_scan_comp[c] = c;
        d->m_comp_block_row[c] = 0;
    }
    jd_mcu_layout(d);
}

namespace {

typedef uint32_t v8u __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef int16_t v8s __attribute__((vector_size(16)));
typedef uint8_t v8b __attribute__((vector_size(8)));

// Dequantises the AC coefficients of a block (position 0 of the AC storage
// is always zero) in natural order and returns the highest zig-zag position
// holding a non-zero one, 0 when there is none. Eight coefficients at a
// time; the products keep their low 16 bits as before.
JPEG_CLONE_BODY int32_t dequantize_body(const jd_block_t *ac, const int32_t *q, const uint8_t *izag,
                                        jd_block_t *out)
{
    v8i last = {};
    for (int32_t i = 0; i < 64; i += 8) {
        v8s a;
        v8u f;
        v8b z;
        __builtin_memcpy(&a, ac + i, sizeof a);
        __builtin_memcpy(&f, q + i, sizeof f);
        __builtin_memcpy(&z, izag + i, sizeof z);
        const v8i v = __builtin_convertvector(a, v8i);
        const v8s p = __builtin_convertvector((v8i)((v8u)v * f), v8s);
        __builtin_memcpy(out + i, &p, sizeof p);
        const v8i at = __builtin_convertvector(z, v8i) & (v8i)(v != 0);
        last = last > at ? last : at;
    }
    int32_t m = 0;
    for (int i = 0; i < 8; i++)
        m = last[i] > m ? last[i] : m;
    return m;
}

JPEG_CLONED(int32_t, dequantize, "avx2", cpu_has(CPU_AVX2),
            (const jd_block_t *ac, const int32_t *q, const uint8_t *izag, jd_block_t *out),
            (ac, q, izag, out))

} // namespace

void jd_progressive_row(jpeg_decoder *d)
{
    // Each component's quantisation table in natural order, so that a
    // block is dequantised in one pass over its 64 coefficients (zero stays
    // zero).
    const uint8_t *izag = g_izag.v;
    int32_t qn[4][64];
    for (int32_t c = 0; c < d->m_frame_comps; c++) {
        const int32_t sel = d->m_quant_sel[c];
        const jd_block_t *q = sel >= 0 && sel < 4 ? d->m_quant_tables[sel] : nullptr;
        // A component no scan has covered may have no table; its
        // coefficients are all zero and it decodes as mid-grey.
        for (int32_t i = 0; i < 64; i++)
            qn[c][i] = q ? q[izag[i]] : 0;
    }
    const int32_t n = d->m_scan_blocks_per_mcu;
    const bool single = d->m_scan_comps == 1;
    int32_t col[4] = {0, 0, 0, 0};
    for (int32_t mx = 0; mx < d->m_scan_mcus_x; mx++) {
        int32_t ox = 0, oy = 0;
        for (int32_t b = 0; b < n; b++) {
            const int32_t c = d->m_mcu_block_comp[b];
            const int32_t x = col[c] + ox, y = d->m_comp_block_row[c] + oy;
            jd_block_t *out = d->m_mcu_coeffs + b * 64;
            const jd_block_t *ac = jd_coeff_buf_getp(d->m_ac_coeff_bufs[c], x, y);
            const jd_block_t dc = *jd_coeff_buf_getp(d->m_dc_coeff_bufs[c], x, y);
            const int32_t *q = qn[c];
            d->m_mcu_block_max_zag[b] = dequantize(ac, q, izag, out) + 1;
            out[0] = (jd_block_t)((int32_t)dc * q[0]);
            next_block(c, single, col, &ox, &oy, d);
        }
        if (d->m_freq_upsample)
            jd_transform_mcu_expand(mx, d);
        else
            jd_idct_mcu(mx, d);
    }
    for (int32_t c = 0; c < d->m_frame_comps; c++)
        d->m_comp_block_row[c] += single ? 1 : d->m_v_samp[c];
}
