// je: the encoder's record, passes, line intake, output and file headers.
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "lib_jpeg/jpeg_zigzag.h"

namespace {

// The example quantisation tables for luminance and chrominance, row by row.
constexpr int16_t g_luma_natural[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int16_t g_chroma_natural[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The array sits in a struct because a C++ function can't return a plain array, and to_zigzag has
// to return one at compile time.
struct zigzag_table {
    int16_t v[64];
};

// Reorders a row-by-row table into the order the file stores. Entry k comes from natural position
// g_ZAG[k]: the third zig-zag entry is row 1, column 0, so the luma table gives 12 there, not 10.
constexpr zigzag_table to_zigzag(const int16_t *natural)
{
    zigzag_table t{};
    for (int k = 0; k < 64; k++)
        t.v[k] = natural[g_ZAG[k]];
    return t;
}

constexpr zigzag_table g_luma_quant = to_zigzag(g_luma_natural);
constexpr zigzag_table g_chroma_quant = to_zigzag(g_chroma_natural);

// The example Huffman tables: DC luminance, DC chrominance, AC luminance and
// AC chrominance, each as a BITS list with a leading 0 and a HUFFVAL list.
const uint8_t g_dc_luma_bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t g_dc_chroma_bits[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Both DC tables use these twelve values. The array is padded to 256 because je_jpg_open copies
// the full length of a huff_vals row.
const uint8_t g_dc_vals[256] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t g_ac_luma_bits[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t g_ac_luma_vals[256] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t g_ac_chroma_bits[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t g_ac_chroma_vals[256] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Turns quality into a percentage of the base table: 50 gives 100, 25 gives 200, 85 gives 30 and
// 100 gives 0. Quality must be at least 1, since it is a divisor; je_init checks this before any
// call gets here.
void je_scale_quant(int32_t *dest, const int16_t *base, int32_t quality)
{
    const int32_t scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int k = 0; k < 64; k++) {
        // Adding 50 rounds to the nearest: base 16 at quality 85 is (480 + 50) / 100 = 5.
        int32_t v = (base[k] * scale + 50) / 100;
        // The floor of 1 matters at quality 100, where every product is 0 and je_set_quant would
        // divide by it. The ceiling of 255 keeps each value within the single byte
        // je_write_headers gives it.
        dest[k] = v < 1 ? 1 : v > 255 ? 255 : v;
    }
}

// Goes straight to the file, bypassing out_buf, so coded data still in the buffer must be flushed
// first. After one failure writes_ok stays false and later bytes are skipped, so callers need to
// test it only at the end.
void je_write_byte(int32_t b, jpeg_encoder *e)
{
    if (e->writes_ok) e->writes_ok = bfs_putc(b & 0xFF, e->file) != -1;
}

// High byte first, as JPEG requires; je_write_byte masks each part, so 0x1234 goes out as 0x12,
// 0x34.
void je_write_word(int32_t w, jpeg_encoder *e)
{
    je_write_byte(w >> 8, e);
    je_write_byte(w, e);
}

void je_write_marker(int32_t code, jpeg_encoder *e)
{
    je_write_byte(0xFF, e);
    je_write_byte(code, e);
}

// Writes one Huffman table segment. The sum of the 16 counts tells how many entries of vals are in
// use, so nothing past them is written.
void je_write_dht(const uint8_t *bits, const uint8_t *vals, int32_t id, bool ac, jpeg_encoder *e)
{
    int32_t total = 0;
    for (int i = 1; i <= 16; i++)
        total += bits[i];
    je_write_marker(0xC4, e);
    // The length covers itself (2), the class and id byte (1), the counts (16) and the values: 31
    // for the twelve-value DC tables, 181 for the 162-value AC ones.
    je_write_word(19 + total, e);
    je_write_byte((ac ? 0x10 : 0) | id, e);
    for (int i = 1; i <= 16; i++)
        je_write_byte(bits[i], e);
    for (int i = 0; i < total; i++)
        je_write_byte(vals[i], e);
}

// Writes everything from the start of image to the scan header. The Huffman tables must be final
// by now, so with two_pass this runs only after the counting pass.
void je_write_headers(jpeg_encoder *e)
{
    const int32_t n = e->num_comps;
    je_write_marker(0xD8, e);
    // JFIF 1.01, no units, 1:1 density, no thumbnail.
    static const uint8_t app0[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                   0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    for (uint8_t b : app0)
        je_write_byte(b, e);
    // Grey images use only table 0, so the chroma table is left out.
    for (int32_t t = 0; t < (n == 3 ? 2 : 1); t++) {
        je_write_marker(0xDB, e);
        // 67 is the length field (2), the table id (1) and 64 one-byte values, which quant already
        // holds in zig-zag order.
        je_write_word(67, e);
        je_write_byte(t, e);
        for (int k = 0; k < 64; k++)
            je_write_byte(e->quant[t][k], e);
    }
    je_write_marker(0xC0, e);
    // 17 for three components, 11 for grey.
    je_write_word(8 + 3 * n, e);
    je_write_byte(8, e);
    je_write_word(e->image_height & 0xFFFF, e);
    je_write_word(e->image_width & 0xFFFF, e);
    je_write_byte(n, e);
    for (int32_t i = 0; i < n; i++) {
        je_write_byte(i + 1, e);
        // Horizontal factor in the high four bits, vertical in the low: H2V2 luma gives 0x22,
        // chroma 0x11.
        je_write_byte(e->h_samp[i] * 16 + e->v_samp[i], e);
        je_write_byte(i == 0 ? 0 : 1, e);
    }
    // Slots 0 and 1 of the Huffman arrays are DC luma and chroma, 2 and 3 AC luma and chroma. In
    // the file DC and AC have separate id ranges, so slot 2 is written as AC table 0.
    je_write_dht(e->huff_bits[0], e->huff_vals[0], 0, false, e);
    je_write_dht(e->huff_bits[2], e->huff_vals[2], 0, true, e);
    if (n == 3) {
        je_write_dht(e->huff_bits[1], e->huff_vals[1], 1, false, e);
        je_write_dht(e->huff_bits[3], e->huff_vals[3], 1, true, e);
    }
    je_write_marker(0xDA, e);
    je_write_word(6 + 2 * n, e);
    je_write_byte(n, e);
    for (int32_t i = 0; i < n; i++) {
        je_write_byte(i + 1, e);
        // The DC table id is in the high four bits and the AC id in the low, so both chroma
        // components use tables 1.
        je_write_byte(i == 0 ? 0x00 : 0x11, e);
    }
    // Coefficients 0 to 63 in one scan with no successive approximation, the only form baseline
    // JPEG allows.
    je_write_byte(0, e);
    je_write_byte(63, e);
    je_write_byte(0, e);
}

// Resets what carries over from line to line and block to block. Both passes must start from the
// same DC predictions, or the counted symbols would differ from the coded ones.
void je_start_pass(jpeg_encoder *e)
{
    e->bit_buffer = 0;
    e->bit_count = 0;
    for (int i = 0; i < 3; i++)
        e->last_dc[i] = 0;
    e->mcu_fill = 0;
    e->pass = 1;
}

void je_start_output_pass(jpeg_encoder *e)
{
    const int32_t tables = e->num_comps == 3 ? 4 : 3;
    for (int32_t t = 0; t < tables; t++) {
        // Grey needs slots 0 and 2 only. Slot 1 is skipped because the counting pass never builds
        // it for grey.
        if (t == 1 && e->num_comps != 3) continue;
        je_make_codes(e->huff_codes[t], e->huff_sizes[t], e->huff_bits[t], e->huff_vals[t]);
    }
    // This sets pass to 1, so the change to 2 has to come after it.
    je_start_pass(e);
    je_write_headers(e);
    e->pass = 2;
}

// Converts one source line into the next free MCU line and encodes the row of MCUs once mcu_height
// lines are there. Chroma is stored at full resolution here, whatever the subsampling.
void je_take_line(const void *line, jpeg_encoder *e)
{
    uint8_t *dest = e->mcu_lines[e->mcu_fill];
    if (e->num_comps == 1) {
        e->params.to_y(dest, line, e->image_width);
        for (int32_t i = e->line_bytes; i < e->mcu_line_bytes; i++)
            dest[i] = dest[e->line_bytes - 1];
    } else {
        // The components are kept in rows of their own, so that a block's
        // samples of one component lie side by side.
        const int32_t w = e->image_width, pw = e->padded_width;
        // The three rows are padded_width apart, not image_width, which leaves each room for its
        // own padding.
        uint8_t *y = dest, *cb = dest + pw, *cr = dest + 2 * pw;
        if (e->params.to_ycc_planes) {
            e->params.to_ycc_planes(y, cb, cr, line, w);
        } else {
            e->params.to_ycc(e->ycc_line, line, w);
            const uint8_t *s = e->ycc_line;
            for (int32_t i = 0; i < w; i++, s += 3) {
                y[i] = s[0];
                cb[i] = s[1];
                cr[i] = s[2];
            }
        }
        for (int32_t i = w; i < pw; i++) {
            y[i] = y[w - 1];
            cb[i] = cb[w - 1];
            cr[i] = cr[w - 1];
        }
    }
    if (++e->mcu_fill == e->mcu_height) {
        je_encode_mcu_row(e);
        e->mcu_fill = 0;
    }
}

// Ends the current pass. After the counting pass it builds the tables, writes the headers and
// leaves the encoder waiting for all the lines again; after the coding pass it completes the file.
void je_end_pass(jpeg_encoder *e)
{
    // Zero means the last MCU row was full and je_take_line has already encoded it.
    if (e->mcu_fill != 0) {
        // The bottom edge is extended by repeating the last line.
        for (int32_t i = e->mcu_fill; i < e->mcu_height; i++)
            std::memcpy(e->mcu_lines[i], e->mcu_lines[e->mcu_fill - 1], (size_t)e->mcu_line_bytes);
        je_encode_mcu_row(e);
    }
    if (e->pass == 1) {
        // DC slots have 12 possible symbols, AC slots up to 256. All must be done before
        // je_start_output_pass, which derives the codes from them.
        je_optimize_table(0, 12, e);
        je_optimize_table(2, 256, e);
        if (e->num_comps == 3) {
            je_optimize_table(1, 12, e);
            je_optimize_table(3, 256, e);
        }
        je_start_output_pass(e);
        return;
    }
    // Seven 1 bits are enough to complete any partly filled last byte; JPEG pads with ones.
    je_write_bits(0x7F, 7, e);
    // The end marker bypasses out_buf, so without this flush it would land ahead of the last coded
    // bytes.
    je_flush_output(e);
    je_write_marker(0xD9, e);
    // Pass becomes 3, which makes je_encode_line refuse further calls.
    e->pass++;
}

// Sets up the geometry, the line buffer and the tables, then starts the first pass. It relies on
// je_init having checked the arguments: subsampling indexes layouts directly.
bool je_jpg_open(int32_t width, int32_t height, jpeg_encoder *e)
{
    // Per subsampling mode: number of components, then luma's horizontal and vertical factors.
    static const uint8_t layouts[4][3] = {{1, 1, 1}, {3, 1, 1}, {3, 2, 1}, {3, 2, 2}};
    const uint8_t *l = layouts[e->params.subsampling];
    e->num_comps = l[0];
    e->h_samp[0] = l[1];
    e->v_samp[0] = l[2];
    for (int i = 1; i < 3; i++)
        e->h_samp[i] = e->v_samp[i] = 1;
    e->mcu_width = 8 * l[1];
    e->mcu_height = 8 * l[2];
    e->image_width = width;
    e->image_height = height;
    // Rounds up to whole MCUs: width 17 with H2V2 gives (17 + 15) / 16 * 16 = 32, so 2 MCUs per
    // row and 96 bytes per line.
    e->padded_width = (width + e->mcu_width - 1) / e->mcu_width * e->mcu_width;
    e->line_bytes = width * e->num_comps;
    e->mcu_line_bytes = e->padded_width * e->num_comps;
    e->mcus_per_row = e->padded_width / e->mcu_width;
    // The MCU lines, and after them the line of triples.
    uint8_t *buf = static_cast<uint8_t *>(
        bmem_new((uint64_t)e->mcu_line_bytes * (uint64_t)(e->mcu_height + 1), "je_jpg_open"));
    if (!buf) return false;
    // mcu_lines[0] is the start of the single allocation and the pointer je_deinit frees. Entries
    // past mcu_height stay null.
    for (int32_t i = 0; i < 16; i++)
        e->mcu_lines[i] = i < e->mcu_height ? buf + (size_t)i * e->mcu_line_bytes : nullptr;
    e->ycc_line = buf + (size_t)e->mcu_height * e->mcu_line_bytes;
    je_scale_quant(e->quant[0], g_luma_quant.v, e->params.quality);
    je_scale_quant(e->quant[1], e->params.chroma_uses_luma_quant ? g_luma_quant.v : g_chroma_quant.v,
                e->params.quality);
    for (int t = 0; t < 2; t++)
        je_set_quant(t, e->quant[t], e);
    e->out_next = e->out_buf;
    e->out_left = JE_OUT_BUF_SIZE;
    if (e->params.two_pass) {
        // Cleared once, before the counting pass, because the counts accumulate over the whole
        // image.
        std::memset(e->huff_counts, 0, sizeof e->huff_counts);
        je_start_pass(e);
        return e->writes_ok;
    }
    // A single pass has no counts to work from, so it uses the example tables. They are copied
    // into the slots je_optimize_table would otherwise fill, and the later steps are the same for
    // both modes.
    std::memcpy(e->huff_bits[0], g_dc_luma_bits, 17);
    std::memcpy(e->huff_bits[1], g_dc_chroma_bits, 17);
    std::memcpy(e->huff_bits[2], g_ac_luma_bits, 17);
    std::memcpy(e->huff_bits[3], g_ac_chroma_bits, 17);
    std::memcpy(e->huff_vals[0], g_dc_vals, 256);
    std::memcpy(e->huff_vals[1], g_dc_vals, 256);
    std::memcpy(e->huff_vals[2], g_ac_luma_vals, 256);
    std::memcpy(e->huff_vals[3], g_ac_chroma_vals, 256);
    je_start_output_pass(e);
    return e->writes_ok;
}

} // namespace

void je_params_init(je_params *p)
{
    p->quality = 85;
    p->subsampling = 3;
    p->chroma_uses_luma_quant = 0;
    p->two_pass = 0;
    p->to_ycc = nullptr;
    p->to_y = nullptr;
    p->to_ycc_planes = nullptr;
}

bool je_params_check(const je_params *p)
{
    // The unsigned arithmetic covers both ends in one test: quality 0 or below wraps to a huge
    // number and fails, as does a negative subsampling.
    return (uint32_t)p->quality - 1u < 100u && (uint32_t)p->subsampling <= 3u;
}

// Marks the encoder as not open and forgets its buffer without freeing it. It must run on a fresh
// record before je_init, but on an open one je_deinit is the call to use.
void je_clear(jpeg_encoder *e)
{
    e->mcu_lines[0] = nullptr;
    e->ycc_line = nullptr;
    e->pass = 0;
    e->writes_ok = true;
}

bool je_init(int32_t file, int32_t width, int32_t height, int32_t channels, const je_params *p,
             jpeg_encoder *e)
{
    // Frees the buffer of an earlier use, so a record can be reused. This reads mcu_lines[0],
    // hence the need for je_clear first.
    je_deinit(e);
    // The frame header holds 16-bit sizes; larger images would be written
    // with wrong sizes, so they are refused.
    if (file == 0 || width <= 0 || height <= 0 || width > JE_MAX_DIMENSION ||
        height > JE_MAX_DIMENSION)
        return false;
    if (channels != 1 && channels != 3 && channels != 4) return false;
    if (!je_params_check(p)) return false;
    const bool three = p->subsampling != 0;
    // Three components need either of the two colour callbacks; grey needs to_y.
    if ((three && !p->to_ycc && !p->to_ycc_planes) || (!three && !p->to_y)) return false;
    e->file = file;
    e->params = *p;
    return je_jpg_open(width, height, e);
}

// A null line ends the pass. False means the encoder is not in a pass or a write has failed, and
// the failure lasts until je_deinit or je_init.
bool je_encode_line(const void *line, jpeg_encoder *e)
{
    if ((e->pass != 1 && e->pass != 2) || !e->writes_ok) return false;
    if (line)
        je_take_line(line, e);
    else
        je_end_pass(e);
    return e->writes_ok;
}

// Frees the lines but neither flushes out_buf nor closes the file. It can be called again, since
// je_clear nulls the pointer.
void je_deinit(jpeg_encoder *e)
{
    bmem_free(e->mcu_lines[0]);
    je_clear(e);
}

// Keeps each value in zig-zag order for the file header and its derived forms in natural order for
// the block coder. Values must not be 0, as each is a divisor.
void je_set_quant(int32_t t, const int32_t *values, jpeg_encoder *e)
{
    for (int k = 0; k < 64; k++) {
        const uint32_t q = (uint32_t)values[k];
        e->quant[t][k] = (int32_t)q;
        // Rounded up: for 5 this is (1048576 + 4) / 5 = 209716, stored as high half 3 and low half
        // 13108. For 1 it is 2^20, which is why 16 bits are not enough.
        const uint32_t recip = ((1u << 20) + q - 1) / q;
        e->quant_recip_lo[t][g_ZAG[k]] = (uint16_t)recip;
        e->quant_recip_hi[t][g_ZAG[k]] = (uint16_t)(recip >> 16);
        e->quant_half[t][g_ZAG[k]] = (uint16_t)(q >> 1);
    }
}

// Writes the filled part of out_buf and empties it. The buffer is reset even after a failure, so
// there is room again for whatever is still being coded.
void je_flush_output(jpeg_encoder *e)
{
    const uint32_t n = JE_OUT_BUF_SIZE - e->out_left;
    // A short write loses part of the image as surely as a failed one.
    if (n != 0 && e->writes_ok) e->writes_ok = bfs_write(e->out_buf, 1, n, e->file) == n;
    e->out_next = e->out_buf;
    e->out_left = JE_OUT_BUF_SIZE;
}
