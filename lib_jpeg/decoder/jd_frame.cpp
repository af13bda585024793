// jd frame: the five frame layouts, scan set-up, sequential MCU rows and
// the conversion of an MCU row of samples into output lines.
#include <cstring>
#include <immintrin.h>

#include "engine/base/cpu.h"
#include "lib_jpeg/decoder/jd_internal.h"
#include "lib_jpeg/jpeg_clones.h"

namespace {

inline int32_t ceil_div(int32_t a, int32_t b)
{
    return (a + b - 1) / b;
}

// Clamping of converted colours by a look-up over every value the tables
// can produce (-384..639), which is faster than two comparisons per
// channel.
struct range_table {
    uint8_t v[1024];
};

constexpr range_table make_range_table()
{
    range_table t{};
    for (int i = 0; i < 1024; i++)
        t.v[i] = (uint8_t)(i < 384 ? 0 : i > 639 ? 255 : i - 384);
    return t;
}

constexpr range_table g_range = make_range_table();

inline uint8_t clamp_sample(int32_t v)
{
    return g_range.v[v + 384];
}

void jd_colour_tables(jpeg_decoder *d)
{
    for (int32_t i = 0; i < 256; i++) {
        const int32_t k = i - 128;
        d->m_cr_to_r[i] = (91881 * k + 32768) >> 16;
        d->m_cb_to_b[i] = (116130 * k + 32768) >> 16;
        d->m_cr_to_g[i] = -46802 * k;
        d->m_cb_to_g[i] = -22554 * k + 32768;
    }
}

void jd_setup_frame(jpeg_decoder *d)
{
    // Every buffer below, and the progressive coefficient storage, grows
    // with the frame that the header claims: a limit stops a few bytes of
    // header from asking for gigabytes.
    if ((int64_t)d->m_width * d->m_height > d->m_max_pixels)
        return jd_error_exit(JD_ERR_TOO_LARGE, d);
    const int32_t h0 = d->m_h_samp[0], v0 = d->m_v_samp[0];
    if (d->m_frame_comps == 1) {
        if (h0 != 1 || v0 != 1) return jd_error_exit(JD_ERR_SAMPLING, d);
        d->m_colour_layout = 0;
        d->m_frame_blocks_per_mcu = 1;
        d->m_mcu_width = d->m_mcu_height = 8;
    } else if (d->m_frame_comps == 3) {
        for (int c = 1; c < 3; c++)
            if (d->m_h_samp[c] != 1 || d->m_v_samp[c] != 1)
                return jd_error_exit(JD_ERR_SAMPLING, d);
        // Components named R, G and B, or an Adobe segment saying "no
        // transform", hold the colours themselves (cjpeg -rgb writes such
        // files), in every layout: G and B are then upsampled where Cb and
        // Cr would be, and nothing is converted.
        d->m_rgb = d->m_adobe_transform == 0 ||
                   (d->m_comp_id[0] == 'R' && d->m_comp_id[1] == 'G' && d->m_comp_id[2] == 'B');
        if (h0 == 1 && v0 == 1) {
            d->m_colour_layout = 1;
            d->m_frame_blocks_per_mcu = 3;
        } else if (h0 == 2 && v0 == 1) {
            d->m_colour_layout = 2;
            d->m_frame_blocks_per_mcu = 4;
        } else if (h0 == 1 && v0 == 2) {
            d->m_colour_layout = 3;
            d->m_frame_blocks_per_mcu = 4;
        } else if (h0 == 2 && v0 == 2) {
            d->m_colour_layout = 4;
            d->m_frame_blocks_per_mcu = 6;
        } else {
            return jd_error_exit(JD_ERR_SAMPLING, d);
        }
        d->m_mcu_width = 8 * h0;
        d->m_mcu_height = 8 * v0;
    } else {
        return jd_error_exit(JD_ERR_FRAME_COMPS, d);
    }
    d->m_frame_mcus_x = ceil_div(d->m_width, d->m_mcu_width);
    d->m_frame_mcus_y = ceil_div(d->m_height, d->m_mcu_height);
    d->m_pixel_bytes = d->m_colour_layout == 0 ? 1 : 4;
    d->m_line_buffer_bytes = ((d->m_width + 15) & ~15) * d->m_pixel_bytes;
    d->m_line_bytes = d->m_width * d->m_pixel_bytes;
    d->m_row_blocks = d->m_frame_blocks_per_mcu * d->m_frame_mcus_x;
    if (d->m_row_blocks > JD_MAX_ROW_BLOCKS) return jd_error_exit(JD_ERR_ROW_BLOCKS, d);
    // The conversions write whole MCUs, so the line buffers cover them.
    int32_t line_bytes = d->m_frame_mcus_x * d->m_mcu_width * d->m_pixel_bytes;
    if (line_bytes < d->m_line_buffer_bytes) line_bytes = d->m_line_buffer_bytes;
    d->m_line0 = static_cast<uint8_t *>(jd_alloc((uint64_t)line_bytes, true, d));
    if (d->m_colour_layout == 3 || d->m_colour_layout == 4)
        d->m_line1 = static_cast<uint8_t *>(jd_alloc((uint64_t)line_bytes, true, d));
    d->m_mcu_coeffs =
        static_cast<jd_block_t *>(jd_alloc((uint64_t)d->m_frame_blocks_per_mcu * 128, false, d));
    if (d->m_status) return;
    for (int i = 0; i < JD_MAX_MCU_BLOCKS; i++)
        d->m_mcu_block_max_zag[i] = 64;
    // Fresh storage may hold anything; the first block at each position
    // clears all 64 coefficients through max_zag 64.
    d->m_expanded_comp_blocks = h0 * v0;
    d->m_expanded_mcu_blocks = d->m_expanded_comp_blocks * d->m_frame_comps;
    d->m_freq_upsample = d->m_expanded_mcu_blocks == 12;
    d->m_expanded_row_blocks = d->m_frame_mcus_x * d->m_expanded_mcu_blocks;
    const int32_t sample_blocks = d->m_freq_upsample ? d->m_expanded_row_blocks : d->m_row_blocks;
    d->m_samples = static_cast<uint8_t *>(jd_alloc((uint64_t)sample_blocks * 64, false, d));
    if (d->m_status) return;
    d->m_row_lines_left = 0;
    d->m_lines_left = d->m_height;
    jd_colour_tables(d);
}

void jd_check_quant(jpeg_decoder *d)
{
    for (int32_t i = 0; i < d->m_scan_comps; i++) {
        const int32_t q = d->m_quant_sel[d->m_scan_comp[i]];
        if (q < 0 || q > 3 || !d->m_quant_tables[q])
            return jd_error_exit(JD_ERR_QUANT_UNDEFINED, d);
    }
}

// The blocks of one sequential MCU: DC, then AC with run-length zeros,
// dequantised into natural order. The block is cleared before the AC
// coefficients are placed, so that a run of zeros is a mere step of the
// position; clearing all 64 positions costs a few vector stores, less than
// a branch on how many the previous block at this position used.
template <typename bit_reader>
inline __attribute__((always_inline)) void decode_block(int32_t b, bit_reader &bits,
                                                        jpeg_decoder *d)
{
    const int32_t c = d->m_mcu_block_comp[b];
    const jd_block_t *q = d->m_quant_tables[d->m_quant_sel[c]];
    jd_block_t *p = d->m_mcu_coeffs + b * 64;
    std::memset(p, 0, 64 * sizeof(jd_block_t));
    int32_t value;
    int32_t sym = jd_huff_decode_value(d->m_huff[d->m_dc_table[c]], &value, bits, d);
    // A DC size above 16 is no difference a sample can have.
    if (sym > 16) return jd_error_exit(JD_ERR_CORRUPT, d);
    const uint32_t pred = (uint32_t)d->m_dc_pred[c] + (uint32_t)value;
    // The predictor only counts as a 16-bit value; keeping it wrapped
    // avoids overflow on crafted data with many blocks.
    d->m_dc_pred[c] = (int16_t)pred;
    p[0] = (jd_block_t)((int32_t)(int16_t)pred * q[0]);
    const huff_tables *ac = d->m_huff[d->m_ac_table[c]];
    int32_t k = 1;
    while (k <= 63) {
        sym = jd_huff_decode_value(ac, &value, bits, d);
        const int32_t r = (sym & 255) >> 4;
        const int32_t s = sym & 15;
        if (s) {
            k += r;
            if (k > 63) return jd_error_exit(JD_ERR_CORRUPT, d);
            p[g_ZAG[k]] = (jd_block_t)(value * q[k]);
        } else if (r == 15) {
            if (k > 48) return jd_error_exit(JD_ERR_CORRUPT, d);
            k += 15;
        } else {
            break;
        }
        k++;
    }
    d->m_mcu_block_max_zag[b] = k > 64 ? 64 : k;
}

inline void pixel(uint8_t *out, int32_t y, int32_t cb, int32_t cr, const jpeg_decoder *d)
{
    out[0] = clamp_sample(y + d->m_cr_to_r[cr]);
    out[1] = clamp_sample(y + ((d->m_cb_to_g[cb] + d->m_cr_to_g[cr]) >> 16));
    out[2] = clamp_sample(y + d->m_cb_to_b[cb]);
    out[3] = 255;
}

// The samples of an RGB file are the colours: the first component is red,
// the second green and the third blue.
inline void pixel_rgb(uint8_t *out, int32_t r, int32_t g, int32_t b, const jpeg_decoder *)
{
    out[0] = (uint8_t)r;
    out[1] = (uint8_t)g;
    out[2] = (uint8_t)b;
    out[3] = 255;
}

// Eight pixels of planar R, G and B as R, G, B, 255.
inline __attribute__((always_inline)) void rgb_to_rgba8(const uint8_t *r, const uint8_t *g,
                                                       const uint8_t *b, uint8_t *out)
{
    const __m128i rg = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(g)));
    const __m128i ba = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)),
                                         _mm_set1_epi8((char)0xFF));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(rg, ba));
}

// Converts eight pixels of planar Y, Cb and Cr into R, G, B, 255 in 16-bit
// lanes. The sums are those of the colour tables, split so that every
// factor fits 16 bits: with u = Cb - 128 and v = Cr - 128,
// 91881 v = 65536 v + 26345 v, 116130 u = 131072 u - 14942 u and
// -46802 v = -65536 v + 18734 v. A product's rounded high half is its high
// half plus the top bit of its low half, and the two products of green are
// summed in 32 bits, so every value is exactly that of the tables; the
// unsigned 8-bit packing clamps to 0..255. The conversions read the samples
// where the transforms left them, eight at a time, so that no pixel is
// copied twice.
inline __attribute__((always_inline)) void ycc_to_rgba8(const uint8_t *y, const uint8_t *cb,
                                                       const uint8_t *cr, uint8_t *out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i kr = _mm_set1_epi16(26345), kb = _mm_set1_epi16(-14942);
    const __m128i kg = _mm_set_epi16(18734, -22554, 18734, -22554, 18734, -22554, 18734, -22554);
    const __m128i round = _mm_set1_epi32(32768);
    const __m128i alpha = _mm_set1_epi8((char)0xFF);
    auto load = [&](const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    };
    const __m128i l = load(y), u = _mm_sub_epi16(load(cb), bias), v = _mm_sub_epi16(load(cr), bias);
    const __m128i r = _mm_add_epi16(
        _mm_add_epi16(l, v),
        _mm_add_epi16(_mm_mulhi_epi16(v, kr), _mm_srli_epi16(_mm_mullo_epi16(v, kr), 15)));
    const __m128i b = _mm_add_epi16(
        _mm_add_epi16(l, _mm_add_epi16(u, u)),
        _mm_add_epi16(_mm_mulhi_epi16(u, kb), _mm_srli_epi16(_mm_mullo_epi16(u, kb), 15)));
    const __m128i g_lo =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, v), kg), round), 16);
    const __m128i g_hi =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u, v), kg), round), 16);
    const __m128i g = _mm_add_epi16(_mm_sub_epi16(l, v), _mm_packs_epi32(g_lo, g_hi));
    const __m128i rg = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), _mm_packus_epi16(g, g));
    const __m128i ba = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(rg, ba));
}

void jd_convert_grey(int32_t r, jpeg_decoder *d)
{
    const uint8_t *s = d->m_samples + r * 8;
    uint8_t *out = d->m_line0;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += 64, out += 8)
        std::memcpy(out, s, 8);
}

// The line buffer covers whole MCUs, so every MCU is converted whole.
void jd_convert_h1v1(int32_t r, jpeg_decoder *d)
{
    const uint8_t *s = d->m_samples + r * 8;
    uint8_t *out = d->m_line0;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += 3 * 64, out += 32)
        ycc_to_rgba8(s, s + 64, s + 128, out);
}

// R, G and B samples are copied as they are.
void convert_rgb(int32_t r, jpeg_decoder *d)
{
    const uint8_t *s = d->m_samples + r * 8;
    uint8_t *out = d->m_line0;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += 3 * 64)
        for (int32_t x = 0; x < 8; x++, out += 4) {
            out[0] = s[x];
            out[1] = s[64 + x];
            out[2] = s[128 + x];
            out[3] = 255;
        }
}

// The two subsampled layouts below store a pixel through put: the colour
// conversion, or the copy of an RGB file's samples.
typedef void (*pixel_fn)(uint8_t *out, int32_t a, int32_t b, int32_t c, const jpeg_decoder *d);

template <pixel_fn put> void jd_convert_h2v1(int32_t r, jpeg_decoder *d)
{
    const uint8_t *s = d->m_samples + r * 8;
    uint8_t *out = d->m_line0;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += 4 * 64)
        for (int32_t x = 0; x < 16; x++, out += 4) {
            const int32_t y = x < 8 ? s[x] : s[64 + x - 8];
            put(out, y, s[128 + x / 2], s[192 + x / 2], d);
        }
}

template <pixel_fn put> void jd_convert_h1v2(int32_t r, jpeg_decoder *d)
{
    const uint8_t *s = d->m_samples;
    uint8_t *out0 = d->m_line0;
    uint8_t *out1 = d->m_line1;
    const int32_t y_off = r < 8 ? r * 8 : 64 + (r - 8) * 8;
    const int32_t c_off = (r / 2) * 8;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += 4 * 64)
        for (int32_t x = 0; x < 8; x++, out0 += 4, out1 += 4) {
            const int32_t cb = s[128 + c_off + x], cr = s[192 + c_off + x];
            put(out0, s[y_off + x], cb, cr, d);
            put(out1, s[y_off + 8 + x], cb, cr, d);
        }
}

// The expanded layout holds the first component in an MCU's first four
// blocks and the second and third upsampled into the next four each; eight
// stores eight pixels of them: the colour conversion, or the copy of an
// RGB file's samples.
typedef void (*eight_pixels_fn)(const uint8_t *a, const uint8_t *b, const uint8_t *c,
                                uint8_t *out);

template <eight_pixels_fn eight> void jd_convert_expanded(int32_t r, jpeg_decoder *d)
{
    const int32_t half = (r / 8) * 2;
    const int32_t row = (r % 8) * 8;
    const uint8_t *s = d->m_samples + half * 64 + row;
    uint8_t *out = d->m_line0;
    const int32_t step = d->m_expanded_mcu_blocks * 64;
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += step, out += 64) {
        eight(s, s + 4 * 64, s + 8 * 64, out);
        eight(s + 64, s + 5 * 64, s + 9 * 64, out + 32);
    }
}

#if defined(__x86_64__)
// The same conversion sixteen pixels at a time in 256-bit lanes, for
// processors with AVX2: the pixels of a line within an MCU come from two
// blocks of each component, eight from each.
__attribute__((target("avx2"), always_inline)) inline __m256i load_pair_avx2(const uint8_t *p)
{
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 64));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

__attribute__((target("avx2"))) void convert_expanded_avx2(int32_t r, jpeg_decoder *d)
{
    const int32_t half = (r / 8) * 2;
    const int32_t row = (r % 8) * 8;
    const uint8_t *s = d->m_samples + half * 64 + row;
    uint8_t *out = d->m_line0;
    const int32_t step = d->m_expanded_mcu_blocks * 64;
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i kr = _mm256_set1_epi16(26345), kb = _mm256_set1_epi16(-14942);
    const __m256i kg = _mm256_set1_epi32((int32_t)((uint32_t)18734 << 16 | (uint16_t)-22554));
    const __m256i round = _mm256_set1_epi32(32768);
    const __m256i alpha = _mm256_set1_epi8((char)0xFF);
    for (int32_t i = 0; i < d->m_frame_mcus_x; i++, s += step, out += 64) {
        const __m256i l = load_pair_avx2(s);
        const __m256i u = _mm256_sub_epi16(load_pair_avx2(s + 4 * 64), bias);
        const __m256i v = _mm256_sub_epi16(load_pair_avx2(s + 8 * 64), bias);
        const __m256i rr = _mm256_add_epi16(
            _mm256_add_epi16(l, v), _mm256_add_epi16(_mm256_mulhi_epi16(v, kr),
                                                     _mm256_srli_epi16(_mm256_mullo_epi16(v, kr), 15)));
        const __m256i bb = _mm256_add_epi16(
            _mm256_add_epi16(l, _mm256_add_epi16(u, u)),
            _mm256_add_epi16(_mm256_mulhi_epi16(u, kb), _mm256_srli_epi16(_mm256_mullo_epi16(u, kb), 15)));
        const __m256i g_lo = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(u, v), kg), round), 16);
        const __m256i g_hi = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(u, v), kg), round), 16);
        const __m256i gg = _mm256_add_epi16(_mm256_sub_epi16(l, v), _mm256_packs_epi32(g_lo, g_hi));
        const __m256i rg = _mm256_unpacklo_epi8(_mm256_packus_epi16(rr, rr), _mm256_packus_epi16(gg, gg));
        const __m256i ba = _mm256_unpacklo_epi8(_mm256_packus_epi16(bb, bb), alpha);
        // Pixels 0-3 and 8-11, then 4-7 and 12-15, each half in its lane.
        const __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

#endif

} // namespace

void jd_mcu_layout(jpeg_decoder *d)
{
    int32_t hmax = 1, vmax = 1;
    for (int32_t c = 0; c < d->m_frame_comps; c++) {
        if (d->m_h_samp[c] > hmax) hmax = d->m_h_samp[c];
        if (d->m_v_samp[c] > vmax) vmax = d->m_v_samp[c];
    }
    for (int32_t c = 0; c < d->m_frame_comps; c++) {
        d->m_comp_blocks_x[c] = ceil_div(ceil_div(d->m_width * d->m_h_samp[c], hmax), 8);
        d->m_comp_blocks_y[c] = ceil_div(ceil_div(d->m_height * d->m_v_samp[c], vmax), 8);
    }
    if (d->m_scan_comps == 1) {
        const int32_t c = d->m_scan_comp[0];
        d->m_scan_mcus_x = d->m_comp_blocks_x[c];
        d->m_scan_mcus_y = d->m_comp_blocks_y[c];
        d->m_scan_blocks_per_mcu = 1;
        d->m_mcu_block_comp[0] = c;
        return;
    }
    d->m_scan_mcus_x = ceil_div(ceil_div(d->m_width, 8), hmax);
    d->m_scan_mcus_y = ceil_div(ceil_div(d->m_height, 8), vmax);
    int32_t n = 0;
    for (int32_t i = 0; i < d->m_scan_comps; i++) {
        const int32_t c = d->m_scan_comp[i];
        const int32_t blocks = d->m_h_samp[c] * d->m_v_samp[c];
        for (int32_t b = 0; b < blocks && n < JD_MAX_MCU_BLOCKS; b++)
            d->m_mcu_block_comp[n++] = c;
    }
    d->m_scan_blocks_per_mcu = n;
}

bool jd_setup_scan(jpeg_decoder *d)
{
    if (!jd_seek_sos(d)) return false;
    jd_mcu_layout(d);
    // A sequential scan is decoded straight into one frame MCU row, so it
    // must hold exactly the frame's components in frame order; a colour
    // image coded one component per scan cannot be placed there.
    if (!d->m_progressive) {
        bool fits = d->m_scan_comps == d->m_frame_comps;
        for (int32_t i = 0; fits && i < d->m_scan_comps; i++)
            fits = d->m_scan_comp[i] == i;
        if (!fits) {
            jd_error_exit(JD_ERR_SCAN_LAYOUT, d);
            return false;
        }
    }
    jd_check_huff(d);
    if (d->m_status) return false;
    jd_check_quant(d);
    if (d->m_status) return false;
    for (int i = 0; i < 4; i++)
        d->m_dc_pred[i] = 0;
    d->m_eobrun = 0;
    if (d->m_restart_mcus) {
        d->m_restart_countdown = d->m_restart_mcus;
        d->m_next_rst = 0;
    }
    jd_fix_in_buffer(d);
    return d->m_status == 0;
}

// A sequential frame has its one scan set up before the first row; an EOI
// in its place is a failure.
void jd_setup_sequential(jpeg_decoder *d)
{
    if (!jd_setup_scan(d) && !d->m_status) jd_error_exit(JD_ERR_MARKER, d);
}

void jd_start(jpeg_decoder *d)
{
    jd_setup_frame(d);
    if (d->m_status) return;
    if (d->m_progressive) return jd_decode_progressive(d);
    jd_setup_sequential(d);
}

void jd_idct_mcu(int32_t mcu_index, jpeg_decoder *d)
{
    const int32_t n = d->m_scan_blocks_per_mcu;
    uint8_t *out = d->m_samples + (uint64_t)mcu_index * (uint64_t)n * 64;
    for (int32_t b = 0; b < n; b++)
        jd_idct(d->m_mcu_coeffs + b * 64, out + b * 64, d->m_mcu_block_max_zag[b]);
}

// The entropy decoding shifts by counts known only at run time, which
// processors with BMI2 do in one instruction without tying up a register.
namespace {
JPEG_CLONE_BODY void jd_decode_next_row_body(jpeg_decoder *d)
{
    const int32_t blocks = d->m_scan_blocks_per_mcu;
    jd_readers r;
    jd_readers_load(r, d);
    for (int32_t i = 0; i < d->m_scan_mcus_x; i++) {
        if (d->m_restart_mcus && d->m_restart_countdown == 0) {
            jd_readers_store(r, d);
            jd_handle_restart(d);
            if (d->m_status) return;
            jd_readers_load(r, d);
        }
        for (int32_t b = 0; b < blocks && !d->m_status; b++) {
            if (jd_readers_pick(r, d)) {
                decode_block(b, r.wide, d);
            } else {
                decode_block(b, r.bits, d);
                jd_readers_window_done(r, d);
            }
        }
        if (d->m_status) return;
        if (d->m_freq_upsample)
            jd_transform_mcu_expand(i, d);
        else
            jd_idct_mcu(i, d);
        d->m_restart_countdown--;
    }
    jd_readers_store(r, d);
}
} // namespace

JPEG_CLONED(void, jd_decode_next_row, "arch=x86-64-v3", cpu_has(CPU_X86_64_V3), (jpeg_decoder *d),
            (d))

void jd_convert_line(jpeg_decoder *d, const uint8_t **line)
{
    const int32_t r = d->m_mcu_height - d->m_row_lines_left;
    *line = d->m_line0;
    if (d->m_freq_upsample) {
        if (d->m_rgb) return jd_convert_expanded<rgb_to_rgba8>(r, d);
#if defined(__x86_64__)
        if (cpu_has(CPU_AVX2)) return convert_expanded_avx2(r, d);
#endif
        return jd_convert_expanded<ycc_to_rgba8>(r, d);
    }
    switch (d->m_colour_layout) {
    case 0:
        return jd_convert_grey(r, d);
    case 1:
        return d->m_rgb ? convert_rgb(r, d) : jd_convert_h1v1(r, d);
    case 2:
        return d->m_rgb ? jd_convert_h2v1<pixel_rgb>(r, d) : jd_convert_h2v1<pixel>(r, d);
    default:
        if (d->m_row_lines_left & 1) {
            *line = d->m_line1;
            return;
        }
        return d->m_rgb ? jd_convert_h1v2<pixel_rgb>(r, d) : jd_convert_h1v2<pixel>(r, d);
    }
}
