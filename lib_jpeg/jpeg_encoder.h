// je: the system's own baseline JPEG encoder (JFIF, one or three
// components, H1V1, H2V1 or H2V2), writing to an engine file handle from
// source lines that a callback converts to Y or Y, Cb, Cr.
//
// Caller's order: je_params_init and set the parameters; je_clear; je_init;
// for each pass (two with two_pass) je_encode_line with every line top to
// bottom, then with null; je_deinit. Stop at the first false result.
#pragma once

#include <cstdint>

typedef void (*je_convert_fn)(uint8_t *dest, const void *src, int32_t count);
typedef void (*je_planes_fn)(uint8_t *y, uint8_t *cb, uint8_t *cr, const void *src, int32_t count);

struct je_params {
    int32_t quality;                // 1..100
    int32_t subsampling;            // 0 grey, 1 H1V1, 2 H2V1, 3 H2V2
    uint8_t chroma_uses_luma_quant; // scale the chroma table from the luma base table
    uint8_t two_pass;               // optimised Huffman tables from a counting pass
    je_convert_fn to_ycc;           // source pixels to Y, Cb, Cr bytes
    je_convert_fn to_y;             // source pixels to Y bytes
    // Optional, used in place of to_ycc: source pixels to a row of Y, one of
    // Cb and one of Cr, which the encoder keeps apart.
    je_planes_fn to_ycc_planes;
};

enum { JE_OUT_BUF_SIZE = 2048, JE_MAX_DIMENSION = 65535 };

struct jpeg_encoder {
    je_params params;
    uint8_t num_comps;
    uint8_t h_samp[3];
    uint8_t v_samp[3];
    int32_t image_width;
    int32_t image_height;
    int32_t padded_width;
    int32_t line_bytes;
    int32_t mcu_line_bytes;
    int32_t mcus_per_row;
    int32_t mcu_width;
    int32_t mcu_height;
    // Each line holds the padded row of Y, then those of Cb and Cr.
    uint8_t *mcu_lines[16];
    uint8_t *ycc_line; // to_ycc's triples of one line, before they are parted
    uint8_t mcu_fill;
    // The blocks being coded, two at a time where they share a table: their
    // samples less 128, row by row.
    alignas(16) int16_t samples[2][64];
    int16_t coeffs[64];
    int32_t quant[2][64];
    uint32_t huff_codes[4][256];
    uint8_t huff_sizes[4][256];
    uint8_t huff_bits[4][17];
    uint8_t huff_vals[4][256];
    uint32_t huff_counts[4][256];
    int32_t last_dc[3];
    uint8_t out_buf[JE_OUT_BUF_SIZE];
    uint8_t *out_next;
    uint32_t out_left;
    uint64_t bit_buffer; // pending bits at the bottom, bit_count of them
    uint32_t bit_count;
    uint8_t pass; // 0 not open, 1 counting, 2 coding, 3 finished
    bool writes_ok;
    int32_t file;
    // Per quantisation table, in natural order: ceil(2^20 / value) in two
    // 16-bit halves, so that quantising multiplies instead of dividing. For
    // the numerators of 8-bit samples (below 2^12) the results are the same.
    alignas(16) uint16_t quant_recip_lo[2][64];
    alignas(16) uint16_t quant_recip_hi[2][64];
    alignas(16) uint16_t quant_half[2][64]; // the table values, halved, in natural order
};

void je_params_init(je_params *p);
bool je_params_check(const je_params *p);
void je_clear(jpeg_encoder *e);
bool je_init(int32_t file, int32_t width, int32_t height, int32_t channels, const je_params *p,
             jpeg_encoder *e);
bool je_encode_line(const void *line, jpeg_encoder *e);
void je_deinit(jpeg_encoder *e);

// Block-level work, shared by the encoder's two source files and the tests.
void je_encode_mcu_row(jpeg_encoder *e);
void je_fdct(int32_t *data);
// Quantisation table t (0 luma, 1 chroma) from 64 values 1..255 in zig-zag
// order, with the forms the block coder multiplies by.
void je_set_quant(int32_t t, const int32_t *values, jpeg_encoder *e);
// The forward DCT and quantisation of one block of samples less 128, row by
// row, with table t (0 luma, 1 chroma); the results in natural order. The
// same numbers as je_fdct, then rounding each to the nearest multiple of the
// table's value (halves away from zero), divided by it.
void je_fdct_quantize(const int16_t *samples, int32_t t, const jpeg_encoder *e, int16_t *out);
// The same for two blocks with the same table, side by side where the
// processor has wide enough vector units.
void je_fdct_quantize_pair(const int16_t *a, const int16_t *b, int32_t t, const jpeg_encoder *e,
                           int16_t *out_a, int16_t *out_b);
void je_write_bits(uint32_t bits, uint32_t count, jpeg_encoder *e);
void je_flush_output(jpeg_encoder *e);
void je_make_codes(uint32_t *codes, uint8_t *sizes, const uint8_t *bits, const uint8_t *vals);
void je_optimize_table(int32_t table, int32_t symbols, jpeg_encoder *e);
