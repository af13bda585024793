// jd: the decoder's entry points, memory pool and failure path.
#include <cstring>

#include "engine/base/mem.h"
#include "lib_jpeg/decoder/jd_internal.h"

namespace {

constexpr uint64_t MIN_POOL_BLOCK = 32512;

// Ends the work of an entry point: after a failure deep inside, the memory
// goes and the file is forgotten, so that the record is in its Failed state.
bool stopped(jpeg_decoder *d)
{
    d->m_error_jump = 0;
    if (d->m_status == 0) return false;
    jd_release(d);
    return true;
}

} // namespace

void jd_release(jpeg_decoder *d)
{
    d->m_file = 0;
    jd_pool_block *b = d->m_blocks;
    while (b) {
        jd_pool_block *next = b->next;
        bmem_free(b);
        b = next;
    }
    d->m_blocks = nullptr;
    // Everything below pointed into the pool.
    for (int i = 0; i < 8; i++) {
        d->m_huff_counts[i] = nullptr;
        d->m_huff_symbols[i] = nullptr;
        d->m_huff[i] = nullptr;
    }
    for (int i = 0; i < 4; i++) {
        d->m_quant_tables[i] = nullptr;
        d->m_dc_coeff_bufs[i] = nullptr;
        d->m_ac_coeff_bufs[i] = nullptr;
    }
    d->m_mcu_coeffs = nullptr;
    d->m_samples = nullptr;
    d->m_line0 = nullptr;
    d->m_line1 = nullptr;
}

void jd_error_exit(int32_t code, jpeg_decoder *d)
{
    // The first failure is the one reported; the callers return at once,
    // and the entry point releases the memory once nothing uses it.
    if (d->m_status == 0) d->m_status = code;
    d->m_file = 0;
}

void *jd_alloc(uint64_t size, bool zero, jpeg_decoder *d)
{
    if (d->m_status) return nullptr;
    // Sizes are rounded to 8 bytes, not 4, so that records holding pointers
    // (the coefficient buffers) are aligned for them.
    size = size == 0 ? 8 : (size + 7) & ~(uint64_t)7;
    uint8_t *p = nullptr;
    for (jd_pool_block *b = d->m_blocks; b; b = b->next) {
        if (b->used + size <= b->capacity) {
            p = reinterpret_cast<uint8_t *>(b + 1) + b->used;
            b->used += size;
            break;
        }
    }
    if (!p) {
        uint64_t cap = (size + 2047) & ~(uint64_t)2047;
        if (cap < MIN_POOL_BLOCK) cap = MIN_POOL_BLOCK;
        // The header plus 8 spare bytes, so that the readers of a block may
        // look a word past its last object.
        void *mem = bmem_new(cap + 32, "jd_malloc");
        if (!mem) {
            jd_error_exit(JD_ERR_NO_MEMORY, d);
            return nullptr;
        }
        jd_pool_block *b = static_cast<jd_pool_block *>(mem);
        b->next = d->m_blocks;
        b->used = size;
        b->capacity = cap;
        d->m_blocks = b;
        p = reinterpret_cast<uint8_t *>(b + 1);
    }
    if (zero) std::memset(p, 0, size);
    return p;
}

void jd_init(int32_t file, jpeg_decoder *d)
{
    // Only the fields the decoder relies on need a defined value; clearing
    // the whole record is simplest and costs nothing against a decode.
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->m_error_jump = 1;
    d->m_file = file;
    d->m_in_next = d->m_in_data + JD_IN_PUSHBACK;
    d->m_max_pixels = JD_DEFAULT_MAX_PIXELS;
    d->m_adobe_transform = -1;
    for (int i = 0; i < JD_MAX_MCU_BLOCKS; i++)
        d->m_mcu_block_max_zag[i] = 64;
    jd_refill(d);
    if (!d->m_status) jd_prime_bits(d);
    if (!d->m_status) jd_seek_sof(d);
    stopped(d);
}

int32_t jd_begin_decoding(jpeg_decoder *d)
{
    if (d->m_started) return 0;
    if (d->m_status) return -1;
    d->m_error_jump = 1;
    jd_start(d);
    if (stopped(d)) return -1;
    d->m_started = true;
    return 0;
}

int32_t jd_decode(const void **line, uint32_t *bytes, jpeg_decoder *d)
{
    if (d->m_status || !d->m_started) return -1;
    if (d->m_lines_left == 0) return 1;
    if (d->m_row_lines_left == 0) {
        d->m_error_jump = 1;
        // A sequential frame whose data ended before this MCU row began is
        // cut short: the rest would only be fill bytes.
        if (!d->m_progressive && d->m_in_faked && d->m_lines_left < d->m_height)
            jd_error_exit(JD_ERR_TRUNCATED, d);
        else if (d->m_progressive)
            jd_progressive_row(d);
        else
            jd_decode_next_row(d);
        if (!d->m_status && d->m_lines_left <= d->m_mcu_height) jd_finish_image(d);
        if (stopped(d)) return -1;
        d->m_row_lines_left = d->m_mcu_height;
    }
    const uint8_t *out = nullptr;
    jd_convert_line(d, &out);
    *line = out;
    *bytes = (uint32_t)d->m_line_bytes;
    d->m_row_lines_left--;
    d->m_lines_left--;
    return 0;
}

void jd_deinit(jpeg_decoder *d)
{
    jd_release(d);
}
