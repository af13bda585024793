// jd Huffman tables: DHT parsing, the look-up table with its tree, and
// symbol decoding on the bit window.
#include <cstring>

#include "lib_jpeg/decoder/jd_internal.h"

void jd_parse_dht(jpeg_decoder *d)
{
    const uint32_t len = jd_get_bits(16, d);
    if (len < 2) return jd_error_exit(JD_ERR_DHT_LENGTH, d);
    uint32_t left = len - 2;
    uint8_t counts[17];
    uint8_t symbols[256];
    while (left > 0 && !d->m_status) {
        const uint32_t index = jd_get_bits(8, d);
        counts[0] = 0;
        uint32_t total = 0;
        for (int i = 1; i <= 16; i++) {
            counts[i] = (uint8_t)jd_get_bits(8, d);
            total += counts[i];
        }
        if (total > 255) return jd_error_exit(JD_ERR_DHT_COUNTS, d);
        std::memset(symbols, 0, sizeof symbols);
        for (uint32_t i = 0; i < total; i++)
            symbols[i] = (uint8_t)jd_get_bits(8, d);
        if (17 + total > left) return jd_error_exit(JD_ERR_DHT_LENGTH, d);
        const uint32_t slot = ((index >> 4) & 1) * 4 + (index & 15);
        if (slot > 7) return jd_error_exit(JD_ERR_DHT_SLOT, d);
        if (!d->m_huff_counts[slot]) {
            d->m_huff_counts[slot] = static_cast<uint8_t *>(jd_alloc(17, false, d));
            d->m_huff_symbols[slot] = static_cast<uint8_t *>(jd_alloc(256, false, d));
            if (d->m_status) return;
        }
        std::memcpy(d->m_huff_counts[slot], counts, 17);
        std::memcpy(d->m_huff_symbols[slot], symbols, 256);
        left -= 17 + total;
    }
}

void jd_make_huff_table(int32_t slot, huff_tables *h, jpeg_decoder *d)
{
    const uint8_t *counts = d->m_huff_counts[slot];
    const uint8_t *symbols = d->m_huff_symbols[slot];
    uint8_t sizes[257];
    uint32_t codes[256];
    int32_t n = 0;
    for (int32_t len = 1; len <= 16; len++)
        for (int32_t i = 0; i < counts[len]; i++)
            sizes[n++] = (uint8_t)len;
    // Canonical codes; counts whose codes run out of their length would
    // index past the tables, so such a table is refused before any entry is
    // written.
    uint32_t code = 0;
    int32_t len = n ? sizes[0] : 0;
    for (int32_t p = 0; p < n; p++) {
        while (sizes[p] != len) {
            code <<= 1;
            len++;
        }
        if (code >= (1u << len)) return jd_error_exit(JD_ERR_HUFF_CODE, d);
        codes[p] = code++;
    }
    std::memset(h, 0, sizeof *h);
    bool listed[256] = {};
    for (int32_t p = 0; p < n; p++) {
        h->repeats |= listed[symbols[p]];
        listed[symbols[p]] = true;
    }
    int32_t next_node = -1;
    for (int32_t p = 0; p < n; p++) {
        const int32_t s = symbols[p];
        const int32_t l = sizes[p];
        const uint32_t c = codes[p];
        h->code_size[s] = (uint8_t)l;
        const int32_t extra = s & 15;
        // A longer code is taken in two steps, code then extra bits, and
        // so is left to them.
        if ((l <= 8 && l + extra <= 10) || (l <= 10 && extra == 0)) {
            const int32_t taken = l + extra;
            const int32_t first = (int32_t)(c << (10 - l));
            for (int32_t i = first; i < first + (1 << (10 - l)); i++) {
                const int32_t x = (i >> (10 - taken)) & ((1 << extra) - 1);
                h->fast_value[i] = s | taken << 8 | x << 16;
            }
        }
        // The wide reader takes these in one step. A code of up to 8 bits
        // with its extra bits, 16 or more in all, is one take that may empty
        // the 32-bit window, whose state the wide reader follows, so those
        // go the long way; the window takes a longer code and its extra
        // bits in two steps of fewer than 16 bits each.
        if (l <= 10 && !(l <= 8 && l + extra >= 16)) {
            const int32_t first = (int32_t)(c << (10 - l));
            for (int32_t i = first; i < first + (1 << (10 - l)); i++)
                h->fast_code[i] = (int32_t)((uint32_t)(s | l << 8) | (uint32_t)(1 - (1 << extra)) << 16);
        }
        if (l <= 8) {
            const int32_t span = 1 << (8 - l);
            const int32_t first = (int32_t)(c << (8 - l));
            const int32_t e = s & 15;
            for (int32_t i = first; i < first + span; i++) {
                h->fast_symbol[i] = s;
                if (e != 0 && l + e <= 8) {
                    const int32_t x = (i >> (8 - l - e)) & ((1 << e) - 1);
                    h->fast_entry[i] = s | 0x8000 | (l + e) << 8 | x << 16;
                } else {
                    h->fast_entry[i] = s | l << 8;
                }
            }
            continue;
        }
        const int32_t index = (int32_t)(c >> (l - 8));
        if (h->fast_symbol[index] == 0) {
            if (next_node < -511) return jd_error_exit(JD_ERR_HUFF_CODE, d);
            h->fast_symbol[index] = next_node;
            h->fast_entry[index] = next_node;
            next_node -= 2;
        }
        int32_t node = h->fast_symbol[index];
        // A prefix code never puts a longer code below a short code's entry;
        // the check keeps a corrupt table inside the arrays all the same.
        if (node >= 0) return jd_error_exit(JD_ERR_HUFF_CODE, d);
        for (int32_t bit = l - 9; bit >= 0; bit--) {
            const int32_t at = -node - (int32_t)((c >> bit) & 1);
            if (bit == 0) {
                h->nodes[at] = s;
                break;
            }
            if (h->nodes[at] == 0) {
                if (next_node < -511) return jd_error_exit(JD_ERR_HUFF_CODE, d);
                h->nodes[at] = next_node;
                next_node -= 2;
            }
            node = h->nodes[at];
            if (node >= 0) return jd_error_exit(JD_ERR_HUFF_CODE, d);
        }
    }
}

void jd_check_huff(jpeg_decoder *d)
{
    for (int32_t i = 0; i < d->m_scan_comps; i++) {
        const int32_t c = d->m_scan_comp[i];
        const int32_t dc = d->m_dc_table[c];
        const int32_t ac = d->m_ac_table[c];
        if (d->m_spectral_start == 0 && (dc > 7 || !d->m_huff_counts[dc]))
            return jd_error_exit(JD_ERR_HUFF_UNDEFINED, d);
        if (d->m_spectral_end > 0 && (ac > 7 || !d->m_huff_counts[ac]))
            return jd_error_exit(JD_ERR_HUFF_UNDEFINED, d);
    }
    for (int32_t slot = 0; slot < 8; slot++) {
        if (!d->m_huff_counts[slot]) continue;
        if (!d->m_huff[slot]) {
            d->m_huff[slot] = static_cast<huff_tables *>(jd_alloc(sizeof(huff_tables), false, d));
            if (d->m_status) return;
        }
        jd_make_huff_table(slot, d->m_huff[slot], d);
        if (d->m_status) return;
    }
}
