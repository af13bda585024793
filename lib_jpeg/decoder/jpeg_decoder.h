// jd: the system's own JPEG decoder (baseline, extended sequential and
// progressive Huffman images), reading from an engine file handle and
// handing out one output line at a time.
//
// Caller's order: jd_init, check m_status, read m_width, m_height and
// m_frame_comps; jd_begin_decoding; jd_decode once per line; jd_deinit.
// A failure anywhere stores a negative code in m_status, releases all of the
// decoder's memory and makes every later call but jd_deinit return -1.
#pragma once

#include <cstdint>

// One DCT coefficient; a block is 64 of them.
typedef int16_t jd_block_t;

// Error codes stored in m_status.
enum {
    JD_ERR_DHT_COUNTS = -256,
    JD_ERR_DHT_SLOT = -255,
    JD_ERR_DHT_LENGTH = -254,
    JD_ERR_DQT_LENGTH = -253,
    JD_ERR_DQT_TABLE = -252,
    JD_ERR_SOF_PRECISION = -251,
    JD_ERR_SOF_HEIGHT = -250,
    JD_ERR_SOF_WIDTH = -249,
    JD_ERR_SOF_COMPS = -248,
    JD_ERR_SOF_LENGTH = -247,
    JD_ERR_SEGMENT_LENGTH = -246,
    JD_ERR_DRI_LENGTH = -245,
    JD_ERR_SOS_LENGTH = -244,
    JD_ERR_SOS_COMP = -243,
    JD_ERR_HUFF_CODE = -242, // Huffman counts that do not form a prefix code
    JD_ERR_ARITHMETIC = -241,
    JD_ERR_MARKER = -240,
    JD_ERR_NO_SOI = -239,
    JD_ERR_FRAME_TYPE = -238,
    JD_ERR_DQT_TABLE_LENGTH = -237,
    JD_ERR_SCAN_LAYOUT = -236, // a scan whose blocks do not fit the frame layout
    JD_ERR_QUANT_UNDEFINED = -235,
    JD_ERR_HUFF_UNDEFINED = -234,
    JD_ERR_SCAN_COMP_TWICE = -233, // a scan that lists one component twice
    JD_ERR_FRAME_COMPS = -232,
    JD_ERR_SAMPLING = -231,
    JD_ERR_CORRUPT = -230,
    JD_ERR_RESTART = -229,
    JD_ERR_ROW_BLOCKS = -228,
    JD_ERR_PROG_SPECTRAL = -227,
    JD_ERR_PROG_APPROX = -226,
    JD_ERR_INPUT = -225,
    JD_ERR_NO_MEMORY = -224,
    JD_ERR_TRUNCATED = -223, // the data end before the frame is complete
    JD_ERR_TOO_LARGE = -222, // more pixels than m_max_pixels allows
};

enum {
    JD_IN_BUF_SIZE = 8192, // bytes of one input buffer fill
    JD_IN_PUSHBACK = 128,  // room in front of it for bytes put back
    JD_MAX_DIMENSION = 16384,
    JD_MAX_ROW_BLOCKS = 8192,
    JD_MAX_MCU_BLOCKS = 10,
};

// The largest frame, in pixels, that jd_begin_decoding accepts unless the
// caller sets m_max_pixels otherwise after jd_init: the frame header alone
// decides how much is allocated, long before any scan data arrive.
constexpr int64_t JD_DEFAULT_MAX_PIXELS = (int64_t)64 << 20;

// Header of one block of the decoder's memory pool, followed by its data.
struct jd_pool_block {
    jd_pool_block *next;
    uint64_t used;
    uint64_t capacity;
};

// The built decoding structure of one Huffman slot: an 8-bit look-up for
// short codes (with their extra bits when both fit) and a tree for the rest.
struct huff_tables {
    int32_t fast_symbol[256];
    int32_t fast_entry[256];
    // By the next 10 bits: symbol | bits taken << 8 | extra bits << 16 for
    // a code of up to 8 bits whose extra bits end within the 10, or one of
    // 9 or 10 bits without extra bits; 0 for the others.
    int32_t fast_value[1024];
    // By the next 10 bits: symbol | code length << 8 | (1 - 2^extra bits)
    // << 16 for a code of up to 10 bits, but for codes of up to 8 bits
    // whose code and extra bits are 16 or more; 0 for the others and for
    // bits no code starts. The top half is what EXTEND adds to extra bits
    // whose first bit is 0.
    int32_t fast_code[1024];
    uint8_t code_size[256];
    int32_t nodes[512];
    // Set when a symbol is listed twice: a short code of it is then taken
    // with the length of its last listing, which only the 32-bit reader
    // of progressive scans follows.
    bool repeats;
};

// Coefficient storage of one component of a progressive image.
struct coeff_buf {
    uint8_t *data;
    int32_t block_num_x;
    int32_t block_num_y;
    int32_t block_w;
    int32_t block_h;
    int32_t block_bytes;
};

struct jpeg_decoder {
    // Set to 1 by the entry point that is running; failures deep inside
    // return through every caller to that entry point, which then stops the
    // decoder. No context is saved and no destructor is skipped.
    int32_t m_error_jump;
    jd_pool_block *m_blocks;
    int32_t m_width;
    int32_t m_height;
    int32_t m_file;
    int32_t m_progressive;
    uint8_t *m_huff_counts[8];
    uint8_t *m_huff_symbols[8];
    jd_block_t *m_quant_tables[4];
    int32_t m_colour_layout;
    int32_t m_frame_comps;
    int32_t m_h_samp[4];
    int32_t m_v_samp[4];
    int32_t m_quant_sel[4];
    int32_t m_comp_id[4];
    int32_t m_comp_blocks_x[4];
    int32_t m_comp_blocks_y[4];
    int32_t m_scan_comps;
    int32_t m_scan_comp[4];
    int32_t m_dc_table[4];
    int32_t m_ac_table[4];
    int32_t m_spectral_start;
    int32_t m_spectral_end;
    int32_t m_approx_low;
    int32_t m_approx_high;
    int32_t m_mcu_width;
    int32_t m_mcu_height;
    int32_t m_scan_blocks_per_mcu;
    int32_t m_row_blocks;
    int32_t m_scan_mcus_x;
    int32_t m_scan_mcus_y;
    int32_t m_mcu_block_comp[JD_MAX_MCU_BLOCKS];
    int32_t m_lines_left;
    int32_t m_row_lines_left;
    int32_t m_line_bytes;
    int32_t m_line_buffer_bytes;
    int32_t m_pixel_bytes;
    huff_tables *m_huff[8];
    coeff_buf *m_dc_coeff_bufs[4];
    coeff_buf *m_ac_coeff_bufs[4];
    int32_t m_eobrun;
    int32_t m_comp_block_row[4];
    uint8_t *m_in_next;
    int32_t m_in_avail;
    int32_t m_fake_marker_toggle;
    bool m_in_eof;
    alignas(16) uint8_t m_in_data[JD_IN_PUSHBACK + JD_IN_BUF_SIZE];
    int32_t m_bits_left;
    uint32_t m_bit_window;
    int32_t m_restart_mcus;
    int32_t m_restart_countdown;
    int32_t m_next_rst;
    int32_t m_frame_mcus_x;
    int32_t m_frame_blocks_per_mcu;
    int32_t m_expanded_mcu_blocks;
    int32_t m_expanded_row_blocks;
    int32_t m_expanded_comp_blocks;
    bool m_freq_upsample;
    int32_t m_frame_mcus_y;
    int32_t m_dc_pred[4];
    jd_block_t *m_mcu_coeffs;
    int32_t m_mcu_block_max_zag[JD_MAX_MCU_BLOCKS];
    uint8_t *m_samples;
    int32_t m_cr_to_r[256];
    int32_t m_cb_to_b[256];
    int32_t m_cr_to_g[256];
    int32_t m_cb_to_g[256];
    uint8_t *m_line0;
    uint8_t *m_line1;
    int32_t m_status;
    bool m_started;
    // The largest width x height that jd_begin_decoding accepts (-222).
    int64_t m_max_pixels;
    // Set once the entropy-coded data ran into the end of the input.
    bool m_in_faked;
    // Fill bytes (FF D9 ...) the readers have delivered after the end of
    // the input, read ahead into the window or consumed.
    uint32_t m_fill_bytes;
    // The colour transform of an Adobe APP14 segment, -1 when none came.
    int32_t m_adobe_transform;
    // Three components that are R, G and B, converted without a transform.
    bool m_rgb;
    // Where the input bytes from m_in_next on stop being free of markers
    // (every 0xFF among them followed by a stuffed zero): the first marker
    // or the end of the buffer; null until looked for, and again whenever
    // the buffer's bytes change.
    const uint8_t *m_clean_end;
};

void jd_init(int32_t file, jpeg_decoder *d);
int32_t jd_begin_decoding(jpeg_decoder *d);
int32_t jd_decode(const void **line, uint32_t *bytes, jpeg_decoder *d);
void jd_deinit(jpeg_decoder *d);

// Transforms, exposed for the tests: one 8x8 block with max_zag 1..64, and
// the H2V2 MCU with its chroma expanded in the frequency domain.
void jd_idct(const jd_block_t *coeffs, uint8_t *out, int32_t max_zag);
void jd_transform_mcu_expand(int32_t mcu_index, jpeg_decoder *d);
