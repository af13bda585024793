// jd input: the buffer filled from the engine file, the byte readers, the
// bit window and the segments of the file.
#include <emmintrin.h>

#include "engine/base/fs.h"
#include "lib_jpeg/decoder/jd_internal.h"

namespace {

constexpr int32_t RESTART_SKIP_LIMIT = 1536;
constexpr int32_t SOI_SEARCH_BYTES = 4096;

int32_t jd_read_input(uint8_t *dest, int32_t count, jpeg_decoder *d)
{
    if (d->m_file == 0) return -1;
    if (d->m_in_eof) return 0;
    const uint64_t n = bfs_read(dest, 1, (uint64_t)count, d->m_file);
    if (n < (uint64_t)count) d->m_in_eof = true;
    return (int32_t)n;
}

// After the end of the input the readers deliver FF D9 for ever, so every
// parser meets an EOI marker and every scan completes.
inline uint32_t fake_byte(jpeg_decoder *d)
{
    const uint32_t b = d->m_fake_marker_toggle ? 0xD9 : 0xFF;
    d->m_fake_marker_toggle ^= 1;
    if (d->m_fill_bytes < UINT32_MAX) d->m_fill_bytes++;
    return b;
}

inline void push_back(uint8_t b, jpeg_decoder *d)
{
    d->m_clean_end = nullptr;
    d->m_in_next--;
    *d->m_in_next = b;
    d->m_in_avail++;
}

void jd_skip_segment(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    if (len < 2) return jd_error_exit(JD_ERR_SEGMENT_LENGTH, d);
    for (uint32_t i = 2; i < len && !d->m_status; i++)
        jd_get_bits(8, d);
}

// APP14: an Adobe segment carries the colour transform (0 none, 1 YCbCr,
// 2 YCCK) in its twelfth byte; any other APP14 segment is skipped.
void parse_app14(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    if (len < 2) return jd_error_exit(JD_ERR_SEGMENT_LENGTH, d);
    uint8_t b[12] = {0};
    uint32_t i = 2;
    for (; i < len && !d->m_status; i++) {
        const uint32_t v = jd_get_bits(8, d);
        if (i - 2 < sizeof b) b[i - 2] = (uint8_t)v;
    }
    if (len >= 14 && b[0] == 'A' && b[1] == 'd' && b[2] == 'o' && b[3] == 'b' && b[4] == 'e')
        d->m_adobe_transform = b[11];
}

void jd_parse_dri(jpeg_decoder *d)
{
    if (jd_get_bits(16, d) != 4) return jd_error_exit(JD_ERR_DRI_LENGTH, d);
    d->m_restart_mcus = (int32_t)jd_get_bits(16, d);
}

void jd_parse_dqt(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    if (len < 2) return jd_error_exit(JD_ERR_DQT_LENGTH, d);
    uint32_t left = len - 2;
    while (left > 0 && !d->m_status) {
        const uint32_t id_byte = jd_get_bits(8, d);
        const uint32_t id = id_byte & 15;
        if (id > 3) return jd_error_exit(JD_ERR_DQT_TABLE, d);
        if (!d->m_quant_tables[id]) {
            d->m_quant_tables[id] = static_cast<jd_block_t *>(jd_alloc(128, false, d));
            if (d->m_status) return;
        }
        jd_block_t *q = d->m_quant_tables[id];
        const bool wide = (id_byte >> 4) != 0;
        for (int i = 0; i < 64; i++)
            q[i] = (jd_block_t)(uint16_t)(wide ? jd_get_bits(16, d) : jd_get_bits(8, d));
        const uint32_t size = wide ? 129 : 65;
        if (size > left) return jd_error_exit(JD_ERR_DQT_TABLE_LENGTH, d);
        left -= size;
    }
}

void jd_parse_sof(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    if (jd_get_bits(8, d) != 8) return jd_error_exit(JD_ERR_SOF_PRECISION, d);
    const uint32_t h = jd_get_bits(16, d);
    if (h < 1 || h > JD_MAX_DIMENSION) return jd_error_exit(JD_ERR_SOF_HEIGHT, d);
    const uint32_t w = jd_get_bits(16, d);
    if (w < 1 || w > JD_MAX_DIMENSION) return jd_error_exit(JD_ERR_SOF_WIDTH, d);
    const uint32_t n = jd_get_bits(8, d);
    if (n > 4) return jd_error_exit(JD_ERR_SOF_COMPS, d);
    if (len != 8 + 3 * n) return jd_error_exit(JD_ERR_SOF_LENGTH, d);
    d->m_height = (int32_t)h;
    d->m_width = (int32_t)w;
    d->m_frame_comps = (int32_t)n;
    for (uint32_t i = 0; i < n; i++) {
        d->m_comp_id[i] = (int32_t)jd_get_bits(8, d);
        d->m_h_samp[i] = (int32_t)jd_get_bits(4, d);
        d->m_v_samp[i] = (int32_t)jd_get_bits(4, d);
        d->m_quant_sel[i] = (int32_t)jd_get_bits(8, d);
    }
}

void jd_parse_sos(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    const uint32_t n = jd_get_bits(8, d);
    if (len != 6 + 2 * n || n < 1 || n > 4) return jd_error_exit(JD_ERR_SOS_LENGTH, d);
    d->m_scan_comps = (int32_t)n;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t id = (int32_t)jd_get_bits(8, d);
        int32_t c = 0;
        while (c < d->m_frame_comps && d->m_comp_id[c] != id)
            c++;
        if (c == d->m_frame_comps) return jd_error_exit(JD_ERR_SOS_COMP, d);
        // A component listed twice would place more blocks in an MCU, and
        // blocks outside the coefficient storage, than the frame allows.
        for (uint32_t j = 0; j < i; j++)
            if (d->m_scan_comp[j] == c) return jd_error_exit(JD_ERR_SCAN_COMP_TWICE, d);
        d->m_scan_comp[i] = c;
        const uint32_t tables = jd_get_bits(8, d);
        d->m_dc_table[c] = (int32_t)(tables >> 4);
        d->m_ac_table[c] = (int32_t)(tables & 15) + 4;
    }
    d->m_spectral_start = (int32_t)jd_get_bits(8, d);
    d->m_spectral_end = (int32_t)jd_get_bits(8, d);
    d->m_approx_high = (int32_t)jd_get_bits(4, d);
    d->m_approx_low = (int32_t)jd_get_bits(4, d);
    if (!d->m_progressive) {
        d->m_spectral_start = 0;
        d->m_spectral_end = 63;
    }
}

void jd_seek_soi(jpeg_decoder *d)
{
    uint32_t last = jd_get_bits(8, d);
    uint32_t cur = jd_get_bits(8, d);
    if (last == 0xFF && cur == 0xD8) return;
    for (int32_t left = SOI_SEARCH_BYTES;;) {
        if (--left == 0 || d->m_status) return jd_error_exit(JD_ERR_NO_SOI, d);
        last = cur;
        cur = jd_get_bits(8, d);
        if (last != 0xFF) continue;
        if (cur == 0xD8) {
            if ((d->m_bit_window >> 24) == 0xFF) return;
            return jd_error_exit(JD_ERR_NO_SOI, d);
        }
        if (cur == 0xD9) return jd_error_exit(JD_ERR_NO_SOI, d);
    }
}

// The next marker code, skipping everything before it. Fill bytes after the
// end of the input guarantee that an EOI comes.
int32_t jd_seek_marker(jpeg_decoder *d)
{
    for (;;) {
        uint32_t c;
        do {
            c = jd_get_bits(8, d);
        } while (c != 0xFF && !d->m_status);
        do {
            c = jd_get_bits(8, d);
        } while (c == 0xFF && !d->m_status);
        if (d->m_status) return 0xD9;
        if (c != 0) return (int32_t)c;
    }
}

} // namespace

void jd_refill(jpeg_decoder *d)
{
    d->m_clean_end = nullptr;
    d->m_in_next = d->m_in_data + JD_IN_PUSHBACK;
    d->m_in_avail = 0;
    while (d->m_in_avail < JD_IN_BUF_SIZE && !d->m_in_eof) {
        const int32_t n =
            jd_read_input(d->m_in_next + d->m_in_avail, JD_IN_BUF_SIZE - d->m_in_avail, d);
        if (n < 0) return jd_error_exit(JD_ERR_INPUT, d);
        d->m_in_avail += n;
    }
}

uint32_t jd_read_byte(jpeg_decoder *d)
{
    if (d->m_in_avail == 0) {
        jd_refill(d);
        if (d->m_in_avail == 0) return fake_byte(d);
    }
    d->m_in_avail--;
    return *d->m_in_next++;
}

uint32_t jd_read_coded_byte(jpeg_decoder *d)
{
    if (d->m_in_avail == 0) {
        jd_refill(d);
        // Entropy-coded data that run into the end of the input: the frame
        // is cut short. (The segment reader's read-ahead past a final EOI
        // is no such sign, so only this reader notes it.)
        if (d->m_in_avail == 0) {
            d->m_in_faked = true;
            return fake_byte(d);
        }
    }
    const uint8_t b = *d->m_in_next++;
    d->m_in_avail--;
    if (b != 0xFF) return b;
    if (d->m_in_avail == 0) {
        jd_refill(d);
        if (d->m_in_avail == 0) {
            // The file ends in a lone 0xFF: keep it unread, so it comes again.
            d->m_fake_marker_toggle ^= 1;
            d->m_in_faked = true;
            push_back(0xFF, d);
            return 0xFF;
        }
    }
    const uint8_t next = *d->m_in_next++;
    d->m_in_avail--;
    if (next == 0) return 0xFF;
    // A marker ends the entropy-coded data: leave it unread and hand out
    // 1-bits until the restart handler or the segment reader takes it.
    push_back(next, d);
    push_back(0xFF, d);
    return 0xFF;
}

const uint8_t *jd_clean_end(jpeg_decoder *d)
{
    const uint8_t *q = d->m_in_next;
    // The bytes up to a known end stay as they were until the buffer is
    // refilled or bytes are put back, both of which forget the end.
    if (d->m_clean_end && d->m_clean_end >= q) return d->m_clean_end;
    const uint8_t *end = q + d->m_in_avail;
    const __m128i ff = _mm_set1_epi8((char)0xFF);
    while (q < end) {
        if (end - q >= 16) {
            const uint32_t m = (uint32_t)_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), ff));
            if (!m) {
                q += 16;
                continue;
            }
            q += __builtin_ctz(m);
        } else if (*q != 0xFF) {
            q++;
            continue;
        }
        // A 0xFF whose stuffed zero is not in the buffer counts as a marker.
        if (q + 1 < end && q[1] == 0) {
            q += 2;
            continue;
        }
        break;
    }
    d->m_clean_end = q;
    return q;
}

uint32_t jd_get_bits(int32_t n, jpeg_decoder *d)
{
    if (n == 0) return 0;
    const uint32_t result = d->m_bit_window >> (32 - n);
    const int32_t prev = d->m_bits_left;
    d->m_bits_left -= n;
    if (d->m_bits_left > 0) {
        d->m_bit_window <<= n;
        return result;
    }
    uint32_t w = prev == 0 ? d->m_bit_window : d->m_bit_window << prev;
    const uint32_t b1 = jd_read_byte(d);
    const uint32_t b2 = jd_read_byte(d);
    w = (w & 0xFFFF0000u) | b1 << 8 | b2;
    d->m_bit_window = w << -d->m_bits_left;
    d->m_bits_left += 16;
    return result;
}

void jd_prime_bits(jpeg_decoder *d)
{
    d->m_bits_left = 16;
    d->m_bit_window = 0;
    jd_get_bits(16, d);
    jd_get_bits(16, d);
}

void jd_prime_bits_no_markers(jpeg_decoder *d)
{
    d->m_bits_left = 16;
    d->m_bit_window = 0;
    jd_get_bits_no_markers(16, d);
    jd_get_bits_no_markers(16, d);
}

void jd_fix_in_buffer(jpeg_decoder *d)
{
    // The window holds bytes read ahead through the segment reader; they
    // belong to the entropy-coded data and go back in file order.
    const uint32_t w = d->m_bit_window;
    if (d->m_bits_left == 16) push_back((uint8_t)w, d);
    if (d->m_bits_left >= 8) push_back((uint8_t)(w >> 8), d);
    push_back((uint8_t)(w >> 16), d);
    push_back((uint8_t)(w >> 24), d);
    jd_prime_bits_no_markers(d);
}

int32_t jd_read_segments(jpeg_decoder *d)
{
    for (;;) {
        if (d->m_status) return 0xD9;
        const int32_t c = jd_seek_marker(d);
        if (d->m_status) return 0xD9;
        switch (c) {
        case 0xC4:
            jd_parse_dht(d);
            break;
        case 0xDB:
            jd_parse_dqt(d);
            break;
        case 0xDD:
            jd_parse_dri(d);
            break;
        case 0xCC:
            jd_error_exit(JD_ERR_ARITHMETIC, d);
            return 0xD9;
        case 0x01:
        case 0xC8:
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3:
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
            jd_error_exit(JD_ERR_MARKER, d);
            return 0xD9;
        case 0xC0:
        case 0xC1:
        case 0xC2:
        case 0xC3:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCD:
        case 0xCE:
        case 0xCF:
        case 0xD8:
        case 0xD9:
        case 0xDA:
            return c;
        case 0xEE:
            parse_app14(d);
            break;
        default:
            jd_skip_segment(d);
            break;
        }
    }
}

void jd_seek_sof(jpeg_decoder *d)
{
    jd_seek_soi(d);
    if (d->m_status) return;
    const int32_t c = jd_read_segments(d);
    if (d->m_status) return;
    if (c == 0xC0 || c == 0xC1) {
        jd_parse_sof(d);
    } else if (c == 0xC2) {
        d->m_progressive = 1;
        jd_parse_sof(d);
    } else if (c == 0xC9) {
        jd_error_exit(JD_ERR_ARITHMETIC, d);
    } else {
        jd_error_exit(JD_ERR_FRAME_TYPE, d);
    }
}

bool jd_segments_past_end(const jpeg_decoder *d)
{
    // The segment reader reads whole bytes, so the window holds
    // (16 + m_bits_left) / 8 bytes read ahead; fill bytes beyond those have
    // been parsed as if they were the file's.
    return d->m_fill_bytes > (uint32_t)(16 + d->m_bits_left) / 8;
}

int32_t jd_seek_sos(jpeg_decoder *d)
{
    const int32_t c = jd_read_segments(d);
    if (d->m_status) return 0;
    if (c == 0xD9) return 0;
    if (c != 0xDA) {
        jd_error_exit(JD_ERR_MARKER, d);
        return 0;
    }
    jd_parse_sos(d);
    return d->m_status ? 0 : 1;
}

void jd_handle_restart(jpeg_decoder *d)
{
    int32_t skipped = 0;
    uint32_t c;
    do {
        c = jd_read_byte(d);
        if (c != 0xFF && ++skipped >= RESTART_SKIP_LIMIT) return jd_error_exit(JD_ERR_RESTART, d);
    } while (c != 0xFF);
    do {
        c = jd_read_byte(d);
        if (c == 0xFF && ++skipped >= RESTART_SKIP_LIMIT) return jd_error_exit(JD_ERR_RESTART, d);
    } while (c == 0xFF);
    if (c != 0xD0u + (uint32_t)d->m_next_rst) return jd_error_exit(JD_ERR_RESTART, d);
    for (int i = 0; i < 4; i++)
        d->m_dc_pred[i] = 0;
    d->m_eobrun = 0;
    d->m_restart_countdown = d->m_restart_mcus;
    d->m_next_rst = (d->m_next_rst + 1) & 7;
    jd_prime_bits_no_markers(d);
}

void jd_finish_image(jpeg_decoder *d)
{
    if (d->m_progressive) return;
    // The bits left from the entropy-coded data are dropped; the segments
    // after the scan are parsed so that their failures are reported.
    jd_prime_bits(d);
    jd_read_segments(d);
}
