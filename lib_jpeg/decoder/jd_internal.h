// jd internals: the operations the decoder's source files share.
//
// A failure calls jd_error_exit, which only records the code; every caller
// checks m_status after a call that can fail and returns at once, so control
// comes back to the entry point that armed the resume point. Until then the
// readers keep delivering harmless bytes and no buffer is written past its
// end, and the entry point releases the memory.
#pragma once

#include "lib_jpeg/decoder/jpeg_decoder.h"
#include "lib_jpeg/jpeg_zigzag.h"

// Memory and failure.
void *jd_alloc(uint64_t size, bool zero, jpeg_decoder *d);
void jd_error_exit(int32_t code, jpeg_decoder *d);
void jd_release(jpeg_decoder *d);

// Input, bit reader and segments.
void jd_refill(jpeg_decoder *d);
uint32_t jd_read_byte(jpeg_decoder *d);
uint32_t jd_read_coded_byte(jpeg_decoder *d);
uint32_t jd_get_bits(int32_t n, jpeg_decoder *d);
const uint8_t *jd_clean_end(jpeg_decoder *d);
void jd_prime_bits(jpeg_decoder *d);
void jd_prime_bits_no_markers(jpeg_decoder *d);
void jd_fix_in_buffer(jpeg_decoder *d);
int32_t jd_read_segments(jpeg_decoder *d);
void jd_seek_sof(jpeg_decoder *d);
int32_t jd_seek_sos(jpeg_decoder *d);
// Whether the segments read since the window was last primed reached past
// the end of the input: the marker just returned (an EOI) came from the
// fill bytes, not from the file.
bool jd_segments_past_end(const jpeg_decoder *d);
void jd_handle_restart(jpeg_decoder *d);
void jd_finish_image(jpeg_decoder *d);

// Huffman tables.
void jd_parse_dht(jpeg_decoder *d);
void jd_check_huff(jpeg_decoder *d);
void jd_make_huff_table(int32_t slot, huff_tables *h, jpeg_decoder *d);

// Frame, scans and output.
void jd_start(jpeg_decoder *d);
void jd_mcu_layout(jpeg_decoder *d);
bool jd_setup_scan(jpeg_decoder *d);
void jd_setup_sequential(jpeg_decoder *d);
void jd_decode_next_row(jpeg_decoder *d);
void jd_idct_mcu(int32_t mcu_index, jpeg_decoder *d);
void jd_convert_line(jpeg_decoder *d, const uint8_t **line);

// Progressive frames.
void jd_decode_progressive(jpeg_decoder *d);
void jd_progressive_row(jpeg_decoder *d);

// The bit reader and symbol decoding of the entropy-coded data run for
// every coefficient, so they are inlined into the block decoders. The block
// decoders keep the bit window in a local copy while they decode a block,
// so that it stays in registers; m_bit_window and m_bits_left are written
// back when the block is done.
struct jd_bit_state {
    uint32_t window;
    int32_t bits_left;
};

inline jd_bit_state jd_load_bits(const jpeg_decoder *d)
{
    return jd_bit_state{d->m_bit_window, d->m_bits_left};
}

inline void jd_store_bits(const jd_bit_state &b, jpeg_decoder *d)
{
    d->m_bit_window = b.window;
    d->m_bits_left = b.bits_left;
}

// The next n bits (0..16, or more while the window holds them) of
// entropy-coded data: stuffed zero bytes are removed and a marker is never
// consumed.
inline uint32_t jd_take_bits(int32_t n, jd_bit_state &b, jpeg_decoder *d)
{
    if (n == 0) return 0;
    const uint32_t result = b.window >> (32 - n);
    const int32_t prev = b.bits_left;
    b.bits_left -= n;
    if (b.bits_left > 0) {
        b.window <<= n;
        return result;
    }
    uint32_t w = prev == 0 ? b.window : b.window << prev;
    uint32_t b1, b2;
    if (d->m_in_avail >= 2 && d->m_in_next[0] != 0xFF && d->m_in_next[1] != 0xFF) {
        b1 = d->m_in_next[0];
        b2 = d->m_in_next[1];
        d->m_in_next += 2;
        d->m_in_avail -= 2;
    } else {
        b1 = jd_read_coded_byte(d) & 0xFF;
        b2 = jd_read_coded_byte(d) & 0xFF;
    }
    w = (w & 0xFFFF0000u) | b1 << 8 | b2;
    b.window = w << -b.bits_left;
    b.bits_left += 16;
    return result;
}

inline uint32_t jd_get_bits_no_markers(int32_t n, jpeg_decoder *d)
{
    jd_bit_state b = jd_load_bits(d);
    const uint32_t result = jd_take_bits(n, b, d);
    jd_store_bits(b, d);
    return result;
}

// EXTEND: the signed value of size extra bits.
inline int32_t jd_extend(int32_t value, int32_t size)
{
    return value < (1 << size >> 1) ? value - (1 << size) + 1 : value;
}

// Walks the tree below a look-up entry with the window's bits from bit 23
// downwards; returns the symbol and the number of bits walked.
inline int32_t jd_walk_tree(const huff_tables *h, int32_t node, int32_t *walked, uint32_t w)
{
    int32_t bit = 23;
    // Codes are at most 16 bits long, so at most eight steps are taken; the
    // bound also holds for a corrupt table.
    while (node < 0 && bit >= 16) {
        node = h->nodes[-node - (int32_t)((w >> bit) & 1)];
        bit--;
    }
    *walked = 23 - bit;
    return node < 0 ? 0 : node;
}

// A symbol with its extra bits (sequential scans). Always inlined: the
// block decoder keeps the window in registers only if it is.
inline __attribute__((always_inline)) int32_t jd_huff_decode(const huff_tables *h,
                                                             int32_t *extra, jd_bit_state &b,
                                                             jpeg_decoder *d)
{
    // The takes are those of the steps below: one for a code and extra
    // bits within 16 bits, so that the window refills where it would.
    const int32_t v = h->fast_value[b.window >> 22];
    if (v) {
        jd_take_bits((v >> 8) & 31, b, d);
        *extra = v >> 16;
        return v & 255;
    }
    const int32_t e = h->fast_entry[b.window >> 24];
    if (e < 0) {
        int32_t walked;
        const int32_t s = jd_walk_tree(h, e, &walked, b.window);
        jd_take_bits(8 + walked, b, d);
        *extra = (int32_t)jd_take_bits(s & 15, b, d);
        return s;
    }
    if (e & 0x8000) {
        jd_take_bits((e >> 8) & 31, b, d);
        *extra = e >> 16;
        return e & 255;
    }
    const int32_t s = e & 255;
    const int32_t l = (e >> 8) & 31;
    const int32_t k = s & 15;
    if (16 + b.bits_left < l + k) {
        jd_take_bits(l, b, d);
        *extra = (int32_t)jd_take_bits(k, b, d);
    } else {
        *extra = (int32_t)(jd_take_bits(l + k, b, d) & ((1u << k) - 1));
    }
    return s;
}

inline int32_t jd_huff_decode_symbol(const huff_tables *h, jd_bit_state &b, jpeg_decoder *d)
{
    const int32_t s = h->fast_symbol[b.window >> 24];
    if (s < 0) {
        int32_t walked;
        const int32_t sym = jd_walk_tree(h, s, &walked, b.window);
        jd_take_bits(8 + walked, b, d);
        return sym;
    }
    jd_take_bits(h->code_size[s], b, d);
    return s;
}

// The same on the decoder's own window, for callers outside the block
// decoders.
inline int32_t jd_huff_decode(const huff_tables *h, int32_t *extra, jpeg_decoder *d)
{
    jd_bit_state b = jd_load_bits(d);
    const int32_t s = jd_huff_decode(h, extra, b, d);
    jd_store_bits(b, d);
    return s;
}

inline int32_t jd_huff_decode_symbol(const huff_tables *h, jpeg_decoder *d)
{
    jd_bit_state b = jd_load_bits(d);
    const int32_t s = jd_huff_decode_symbol(h, b, d);
    jd_store_bits(b, d);
    return s;
}

// The wide reader: a 64-bit accumulator filled several bytes at a time,
// used while the next bytes of the buffer are known to hold no marker
// (jd_clean_end), so that a fill never refills the buffer, never meets the
// end of the input and never puts bytes back. On leaving it gives back the
// bytes that the 32-bit window would not have read yet and hands over
// exactly the window's state, so that restart markers, the end of a scan
// and a cut file are met where they always were.
//
// The window's state follows from the bits consumed. It reads two bytes
// whenever its bits_left falls to 0 or below, so after any take it holds
// 17..32 bits: with n bits consumed since it last held 32 bits (n counted
// modulo 16 from a known state), it holds 17 + ((15 - n) & 15). The one
// exception is a take of all the bits it holds (only takes of 16 bits or
// more can do that): it then holds 16 until the next take.
struct jd_wide_bits {
    uint64_t acc;     // the next bits, most significant first; zero below nb
    int32_t nb;       // bits held in acc
    uint32_t total;   // bits put into acc, plus an offset: total - nb counts the bits consumed
    uint32_t drained; // total - nb right after a take that emptied the window
    const uint8_t *p; // next unread byte of the buffer
};

// Bytes of buffer one block can use at most: 64 symbols of at most 31
// bits, every byte stuffed, and a fill's read-ahead.
constexpr int32_t JD_WIDE_BLOCK_BYTES = 544;

// The bits the 32-bit window would hold now.
inline int32_t jd_wide_window_bits(const jd_wide_bits &f)
{
    const uint32_t used = f.total - (uint32_t)f.nb;
    return 17 + (int32_t)((15 - used) & 15) - (used == f.drained ? 16 : 0);
}

inline jd_wide_bits jd_wide_enter(const jd_bit_state &b, const jpeg_decoder *d)
{
    jd_wide_bits f;
    f.acc = (uint64_t)b.window << 32;
    f.nb = 16 + b.bits_left;
    // The offset makes the formula above give the window's bits_left.
    const uint32_t used = b.bits_left == 0 ? 0u : (uint32_t)(16 - b.bits_left);
    f.total = used + (uint32_t)f.nb;
    f.drained = b.bits_left == 0 ? used : used - 1;
    f.p = d->m_in_next;
    return f;
}

// Tops the accumulator up to 56..63 bits. Eight bytes without a 0xFF go
// in at once, as many whole bytes as fit; otherwise byte by byte, a 0xFF
// taking its stuffed zero with it. It runs before every symbol: a test of
// the bits held would be a branch the processor cannot predict.
inline __attribute__((always_inline)) void jd_wide_fill(jd_wide_bits &f)
{
    uint64_t w;
    __builtin_memcpy(&w, f.p, 8);
    w = __builtin_bswap64(w);
    const uint64_t x = ~w;
    if (__builtin_expect(((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0, 1)) {
        const int32_t bits = (63 - f.nb) & ~7;
        f.acc |= (w & ~(~0ull >> bits)) >> f.nb;
        f.nb += bits;
        f.total += (uint32_t)bits;
        f.p += bits >> 3;
        return;
    }
    while (f.nb <= 55) {
        const uint32_t b = *f.p;
        f.p += b == 0xFF ? 2 : 1;
        f.acc |= (uint64_t)b << (56 - f.nb);
        f.nb += 8;
        f.total += 8;
    }
}

// Leaves the wide reader: the window gets the bits the 32-bit reader would
// hold, and the bytes read beyond them go back to the buffer. All of them
// came from the clean bytes from start on, where a zero after a 0xFF is
// always its stuffing.
inline __attribute__((always_inline)) void jd_wide_leave(jd_wide_bits &f, const uint8_t *start, jd_bit_state &b,
                          jpeg_decoder *d)
{
    const int32_t v = jd_wide_window_bits(f);
    if (f.nb < v) jd_wide_fill(f);
    const uint8_t *p = f.p;
    for (int32_t e = (f.nb - v) >> 3; e > 0; e--)
        p -= (p - 2 >= start && p[-1] == 0 && p[-2] == 0xFF) ? 2 : 1;
    d->m_in_avail -= (int32_t)(p - d->m_in_next);
    d->m_in_next = const_cast<uint8_t *>(p);
    const uint32_t top = (uint32_t)(f.acc >> 32);
    b.window = v >= 32 ? top : top & ~(0xFFFFFFFFu >> v);
    b.bits_left = v - 16;
}

// The symbol and code length (<< 8) of a code that fast_code leaves out,
// from the top 32 bits: a tree walk, or the 8-bit look-up; 0 where no code
// starts.
inline __attribute__((noinline)) int32_t jd_wide_long_code(const huff_tables *h, uint32_t top)
{
    const int32_t e = h->fast_entry[top >> 24];
    if (e < 0) {
        int32_t walked;
        const int32_t s = jd_walk_tree(h, e, &walked, top);
        return s | (8 + walked) << 8 | 1 << 16;
    }
    const int32_t s = e & 255;
    int32_t l = (e >> 8) & 31;
    if (e & 0x8000) l -= s & 15;
    return s | l << 8;
}

// The takes of jd_huff_decode on the window for such a code, noting a take
// that empties it: a tree code is one take and its extra bits another, a
// code of up to 8 bits is one take with its extra bits when the window
// holds them all.
inline __attribute__((always_inline)) int32_t jd_wide_decode_slow(const huff_tables *h,
                                                                  int32_t *extra,
                                                                  jd_wide_bits &f)
{
    const int32_t v = jd_wide_window_bits(f);
    const int32_t c = jd_wide_long_code(h, (uint32_t)(f.acc >> 32));
    const int32_t s = c & 255;
    const int32_t l = (c >> 8) & 31;
    const int32_t k = s & 15;
    f.acc <<= l;
    *extra = (int32_t)((f.acc >> (63 - k)) >> 1);
    f.acc <<= k;
    f.nb -= l + k;
    if (c >> 16 ? (l == v && k == 0) : (k != 0 && l + k == v))
        f.drained = f.total - (uint32_t)f.nb;
    return s;
}

// Takes a code of the 10-bit look-up (fast_code entry c) with its extra
// bits in one step; the symbol, and the bits' value with EXTEND applied.
inline __attribute__((always_inline)) int32_t jd_wide_take_code(int32_t c, int32_t *value,
                                                                jd_wide_bits &f)
{
    const int32_t s = c & 255;
    const int32_t l = (c >> 8) & 15;
    const int32_t k = s & 15;
    f.acc <<= l;
    const int32_t x = (int32_t)((f.acc >> (63 - k)) >> 1);
    const int32_t first_clear = ~(int32_t)((int64_t)f.acc >> 63);
    *value = x + ((c >> 16) & first_clear);
    f.acc <<= k;
    f.nb -= l + k;
    return s;
}

// A symbol and the value of its extra bits (EXTEND applied), on either
// reader. The extra bits' first bit says whether EXTEND adds 1 - 2^size.
inline __attribute__((always_inline)) int32_t jd_huff_decode_value(const huff_tables *h,
                                                                   int32_t *value,
                                                                   jd_wide_bits &f,
                                                                   jpeg_decoder *)
{
    if (f.nb < 32) jd_wide_fill(f);
    const int32_t c = h->fast_code[f.acc >> 54];
    if (__builtin_expect(c == 0, 0)) {
        const int32_t s = jd_wide_decode_slow(h, value, f);
        *value = jd_extend(*value, s & 15);
        return s;
    }
    return jd_wide_take_code(c, value, f);
}

inline __attribute__((always_inline)) int32_t jd_huff_decode_value(const huff_tables *h,
                                                                   int32_t *value,
                                                                   jd_bit_state &b,
                                                                   jpeg_decoder *d)
{
    const int32_t s = jd_huff_decode(h, value, b, d);
    *value = jd_extend(*value, s & 15);
    return s;
}

// The steps of progressive scans, on either reader. A symbol with the
// value of its extra bits (0 when it has none), n bits, and a symbol
// alone; on the window each is the takes the scans always made.
inline __attribute__((always_inline)) int32_t jd_prog_decode_value(const huff_tables *h,
                                                                   int32_t *value,
                                                                   jd_bit_state &b,
                                                                   jpeg_decoder *d)
{
    const int32_t s = jd_huff_decode_symbol(h, b, d);
    const int32_t k = s & 15;
    *value = k ? jd_extend((int32_t)jd_take_bits(k, b, d), k) : 0;
    return s;
}

inline __attribute__((always_inline)) uint32_t jd_prog_take(int32_t n, jd_bit_state &b,
                                                            jpeg_decoder *d)
{
    return jd_take_bits(n, b, d);
}

inline int32_t jd_prog_decode_symbol(const huff_tables *h, jd_bit_state &b, jpeg_decoder *d)
{
    return jd_huff_decode_symbol(h, b, d);
}

// On the wide reader a take of n bits (0..16) empties the window only when
// it takes all the window holds, which is 16 bits at the least: only a take
// of 16 bits from a window holding 16 does.
inline __attribute__((always_inline)) uint32_t jd_prog_take(int32_t n, jd_wide_bits &f,
                                                            jpeg_decoder *)
{
    if (f.nb < n) jd_wide_fill(f);
    const bool empties = __builtin_expect(n == 16, 0) && jd_wide_window_bits(f) == 16;
    const uint32_t v = (uint32_t)((f.acc >> (63 - n)) >> 1);
    f.acc <<= n;
    f.nb -= n;
    if (empties) f.drained = f.total - (uint32_t)f.nb;
    return v;
}

// The symbol as the window finds it: from the 8-bit look-up with the
// symbol's code length, or from the tree. The accumulator keeps 32 bits
// for the symbol and the extra bits after it.
inline int32_t jd_prog_decode_symbol(const huff_tables *h, jd_wide_bits &f, jpeg_decoder *d)
{
    if (f.nb < 32) jd_wide_fill(f);
    const uint32_t top = (uint32_t)(f.acc >> 32);
    int32_t s = h->fast_symbol[top >> 24];
    int32_t l;
    if (s < 0) {
        int32_t walked;
        s = jd_walk_tree(h, s, &walked, top);
        l = 8 + walked;
    } else {
        l = h->code_size[s];
    }
    jd_prog_take(l, f, d);
    return s;
}

// Codes of up to 10 bits come with their extra bits from the 10-bit
// look-up in one step: both takes are shorter than 16 bits, so neither
// empties the window. The look-up gives a code's own length, which is the
// one the window takes for it unless a symbol is listed twice; scans with
// such a table stay on the window.
inline __attribute__((always_inline)) int32_t jd_prog_decode_value(const huff_tables *h,
                                                                   int32_t *value,
                                                                   jd_wide_bits &f,
                                                                   jpeg_decoder *d)
{
    if (f.nb < 32) jd_wide_fill(f);
    const int32_t c = h->fast_code[f.acc >> 54];
    if (__builtin_expect(c == 0, 0)) {
        const int32_t s = jd_prog_decode_symbol(h, f, d);
        const int32_t k = s & 15;
        *value = k ? jd_extend((int32_t)jd_prog_take(k, f, d), k) : 0;
        return s;
    }
    return jd_wide_take_code(c, value, f);
}

// The reader a scan decodes its next block with: the wide one while the
// buffer holds clean bytes enough for any block, else the window, which
// meets markers, refills and the end of the input. jd_readers_leave hands
// the wide reader's state back to the window (before a restart marker and
// at the end of a run of blocks); jd_readers_store then writes the window
// back to the decoder.
struct jd_readers {
    jd_bit_state bits;
    jd_wide_bits wide;
    const uint8_t *wide_start; // where the wide reader began, null while the window reads
    const uint8_t *clean;      // the end of the clean bytes
};

inline __attribute__((always_inline)) void jd_readers_load(jd_readers &r, jpeg_decoder *d)
{
    r.bits = jd_load_bits(d);
    r.wide = jd_wide_bits{};
    r.clean = jd_clean_end(d);
    r.wide_start = nullptr;
}

inline __attribute__((always_inline)) void jd_readers_leave(jd_readers &r, jpeg_decoder *d)
{
    if (r.wide_start) jd_wide_leave(r.wide, r.wide_start, r.bits, d);
    r.wide_start = nullptr;
}

inline __attribute__((always_inline)) void jd_readers_store(jd_readers &r, jpeg_decoder *d)
{
    jd_readers_leave(r, d);
    jd_store_bits(r.bits, d);
}

// True when the next block goes to the wide reader.
inline __attribute__((always_inline)) bool jd_readers_pick(jd_readers &r, jpeg_decoder *d)
{
    if (!r.wide_start) {
        if (r.clean - d->m_in_next >= JD_WIDE_BLOCK_BYTES) {
            r.wide = jd_wide_enter(r.bits, d);
            r.wide_start = d->m_in_next;
        }
    } else if (r.clean - r.wide.p < JD_WIDE_BLOCK_BYTES) {
        jd_wide_leave(r.wide, r.wide_start, r.bits, d);
        r.wide_start = nullptr;
    }
    return r.wide_start != nullptr;
}

// After a block on the window, which may have refilled the buffer or put
// bytes back.
inline __attribute__((always_inline)) void jd_readers_window_done(jd_readers &r, jpeg_decoder *d)
{
    r.clean = jd_clean_end(d);
}
