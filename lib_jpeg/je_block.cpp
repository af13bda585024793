// je blocks: cutting MCU rows into blocks, the forward DCT, quantisation,
// Huffman symbols, the bit writer and the building of code tables.
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>

#include "lib_jpeg/jpeg_transpose.h"
#endif

#include "engine/base/cpu.h"
#include "lib_jpeg/jpeg_clones.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "lib_jpeg/jpeg_zigzag.h"

namespace {

// The bit writer's state, held in locals while a block is coded: the
// output bytes could alias the record, so going through it would reload
// every field after each byte. The pending bits are the low count bits of
// the buffer, fewer than 32 between writes.
struct bit_state {
    uint64_t buffer;
    uint32_t count;
    uint8_t *next;
    uint32_t left;
};

inline void load_bits(bit_state *b, const jpeg_encoder *e)
{
    b->buffer = e->bit_buffer;
    b->count = e->bit_count;
    b->next = e->out_next;
    b->left = e->out_left;
}

inline void store_bits(const bit_state *b, jpeg_encoder *e)
{
    e->bit_buffer = b->buffer;
    e->bit_count = b->count;
    e->out_next = b->next;
    e->out_left = b->left;
}

// The most bytes one block can add to the output, stuffing included: a
// 16-bit code and 11 value bits for the DC, at most 26 bits for each of 63
// coefficients, 16 for the EOB and the 31 pending bits, each byte doubled.
enum { BLOCK_ROOM = 2 * (27 + 63 * 26 + 16 + 31 + 7) / 8 };

// Appends one output byte. With Room the caller made sure that the buffer
// has room for all it writes; else a full buffer is written out.
template <bool Room>
inline __attribute__((always_inline)) void emit_raw(uint8_t v, bit_state *b, jpeg_encoder *e)
{
    *b->next++ = v;
    if (Room) return;
    if (--b->left == 0) {
        store_bits(b, e);
        je_flush_output(e);
        load_bits(b, e);
    }
}

// A byte of coded data, with the stuffed 0x00 after a 0xFF.
template <bool Room>
inline __attribute__((always_inline)) void emit_byte(uint8_t v, bit_state *b, jpeg_encoder *e)
{
    emit_raw<Room>(v, b, e);
    if (v == 0xFF) emit_raw<Room>(0, b, e);
}

// Four bytes of coded data with a 0xFF among them into a buffer with room
// for them, each 0xFF followed by a stuffed 0x00; the next free byte. Kept
// out of line as the rare case, and free of the writer's state, which then
// stays in registers.
__attribute__((noinline)) uint8_t *stuff_word(uint32_t w, uint8_t *next)
{
    for (int32_t shift = 24; shift >= 0; shift -= 8) {
        const uint8_t v = (uint8_t)(w >> shift);
        *next++ = v;
        if (v == 0xFF) *next++ = 0;
    }
    return next;
}

// Four bytes of coded data: one store where none of them is 0xFF and the
// buffer has room beyond them, else byte by byte with stuffing.
template <bool Room>
inline __attribute__((always_inline)) void emit_word(uint32_t w, bit_state *b, jpeg_encoder *e)
{
    const uint32_t x = ~w; // a 0xFF byte becomes a zero byte
    if (((x - 0x01010101u) & ~x & 0x80808080u) == 0 && (Room || b->left > 4)) {
        const uint32_t be = __builtin_bswap32(w);
        std::memcpy(b->next, &be, 4);
        b->next += 4;
        if (!Room) b->left -= 4;
    } else if (Room) {
        b->next = stuff_word(w, b->next);
    } else {
        for (int32_t shift = 24; shift >= 0; shift -= 8)
            emit_byte<false>((uint8_t)(w >> shift), b, e);
    }
}

// The bit writer: count (at most 32) bits with nothing above them join the
// pending ones, and once 32 are pending they leave as four bytes.
template <bool Room>
inline __attribute__((always_inline)) void put_bits(uint32_t bits, uint32_t count, bit_state *b,
                                                    jpeg_encoder *e)
{
    b->buffer = b->buffer << count | bits;
    b->count += count;
    if (b->count >= 32) {
        b->count -= 32;
        emit_word<Room>((uint32_t)(b->buffer >> b->count), b, e);
    }
}

// Writes every whole byte that is pending, leaving fewer than 8 bits.
inline void drain_bits(bit_state *b, jpeg_encoder *e)
{
    while (b->count >= 8) {
        b->count -= 8;
        emit_byte<false>((uint8_t)(b->buffer >> b->count), b, e);
    }
}

inline int32_t bit_length(uint32_t v)
{
    return v ? 32 - __builtin_clz(v) : 0;
}

// v truncated to a signed 16-bit value, times k.
inline __attribute__((always_inline)) int32_t mul16(int32_t v, int32_t k)
{
    return (int32_t)(int16_t)v * k;
}

inline __attribute__((always_inline)) void fdct_1d(int32_t *p, int32_t stride, bool rows)
{
    const int32_t s0 = p[0], s1 = p[stride], s2 = p[2 * stride], s3 = p[3 * stride],
                  s4 = p[4 * stride], s5 = p[5 * stride], s6 = p[6 * stride], s7 = p[7 * stride];
    const int32_t t0 = s0 + s7, t7 = s0 - s7, t1 = s1 + s6, t6 = s1 - s6;
    const int32_t t2 = s2 + s5, t5 = s2 - s5, t3 = s3 + s4, t4 = s3 - s4;
    const int32_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const int32_t u = mul16(t12 + t13, 4433);
    const int32_t y2 = u + mul16(t13, 6270);
    const int32_t y6 = u + mul16(t12, -15137);
    const int32_t z5 = mul16(t4 + t5 + t6 + t7, 9633);
    const int32_t q1 = mul16(t4 + t7, -7373);
    const int32_t q2 = mul16(t5 + t6, -20995);
    const int32_t q3 = mul16(t4 + t6, -16069) + z5;
    const int32_t q4 = mul16(t5 + t7, -3196) + z5;
    const int32_t y0 = t10 + t11, y4 = t10 - t11;
    const int32_t y1 = mul16(t7, 12299) + q1 + q4;
    const int32_t y3 = mul16(t6, 25172) + q2 + q3;
    const int32_t y5 = mul16(t5, 16819) + q2 + q4;
    const int32_t y7 = mul16(t4, 2446) + q1 + q3;
    if (rows) {
        p[0] = y0 * 4;
        p[4 * stride] = y4 * 4;
        p[stride] = (y1 + 1024) >> 11;
        p[2 * stride] = (y2 + 1024) >> 11;
        p[3 * stride] = (y3 + 1024) >> 11;
        p[5 * stride] = (y5 + 1024) >> 11;
        p[6 * stride] = (y6 + 1024) >> 11;
        p[7 * stride] = (y7 + 1024) >> 11;
    } else {
        p[0] = (y0 + 16) >> 5;
        p[4 * stride] = (y4 + 16) >> 5;
        p[stride] = (y1 + 131072) >> 18;
        p[2 * stride] = (y2 + 131072) >> 18;
        p[3 * stride] = (y3 + 131072) >> 18;
        p[5 * stride] = (y5 + 131072) >> 18;
        p[6 * stride] = (y6 + 131072) >> 18;
        p[7 * stride] = (y7 + 131072) >> 18;
    }
}

#if defined(__SSE2__)
// Eight 16-bit samples, less 128, stored as one row of the block.
inline void store_row(__m128i v, int16_t *out)
{
    _mm_store_si128(reinterpret_cast<__m128i *>(out), _mm_sub_epi16(v, _mm_set1_epi16(128)));
}

// The sums of the eight neighbouring pairs of 16 bytes, in 16-bit lanes.
inline __m128i pair_sums(const uint8_t *src)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(255)), _mm_srli_epi16(v, 8));
}
#endif

// Eight samples of a row, less 128.
inline void load_row(const uint8_t *src, int16_t *out)
{
#if defined(__SSE2__)
    store_row(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)),
                                _mm_setzero_si128()),
              out);
#else
    for (int c = 0; c < 8; c++)
        out[c] = (int16_t)(src[c] - 128);
#endif
}

void je_load_block_grey(int32_t mcu, int16_t *out, const jpeg_encoder *e)
{
    for (int r = 0; r < 8; r++)
        load_row(e->mcu_lines[r] + 8 * mcu, out + 8 * r);
}

// The rows of a component start at comp times the padded width.
void je_load_block(int32_t bx, int32_t by, int32_t comp, int16_t *out, const jpeg_encoder *e)
{
    const int32_t at = comp * e->padded_width + 8 * bx;
    for (int r = 0; r < 8; r++)
        load_row(e->mcu_lines[8 * by + r] + at, out + 8 * r);
}

void je_load_block_h2v1(int32_t mcu, int32_t comp, int16_t *out, const jpeg_encoder *e)
{
    const int32_t at = comp * e->padded_width + 16 * mcu;
    for (int r = 0; r < 8; r++) {
        const uint8_t *src = e->mcu_lines[r] + at;
#if defined(__SSE2__)
        store_row(_mm_srli_epi16(pair_sums(src), 1), out + 8 * r);
#else
        for (int c = 0; c < 8; c++)
            out[8 * r + c] = (int16_t)(((src[2 * c] + src[2 * c + 1]) >> 1) - 128);
#endif
    }
}

void je_load_block_h2v2(int32_t mcu, int32_t comp, int16_t *out, const jpeg_encoder *e)
{
    const int32_t at = comp * e->padded_width + 16 * mcu;
    for (int r = 0; r < 8; r++) {
        const uint8_t *a = e->mcu_lines[2 * r] + at;
        const uint8_t *b = e->mcu_lines[2 * r + 1] + at;
        // The rounding bias alternates like a checkerboard, so that the
        // averages do not drift in one direction.
#if defined(__SSE2__)
        const __m128i bias = (r & 1) ? _mm_set_epi16(0, 2, 0, 2, 0, 2, 0, 2)
                                     : _mm_set_epi16(2, 0, 2, 0, 2, 0, 2, 0);
        store_row(_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pair_sums(a), pair_sums(b)), bias), 2),
                  out + 8 * r);
#else
        for (int c = 0; c < 8; c++) {
            const int32_t bias = ((r + c) & 1) ? 2 : 0;
            out[8 * r + c] =
                (int16_t)(((a[2 * c] + a[2 * c + 1] + b[2 * c] + b[2 * c + 1] + bias) >> 2) - 128);
        }
#endif
    }
}

#if defined(__SSE2__)
// The transform and quantisation in vector code, on two blocks at once in
// the two halves of AVX2 registers (the unpacks and multiply-adds work
// within each half). The integer results are those of je_fdct and the
// division.
#define JE_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct wide2 {
    __m256i lo, hi;
};

// a x ka + b x kb for each of the sixteen lanes, exact in 32 bits: the
// lower four lanes of each half and the upper four.
JE_AVX2 wide2 dot2_x2(__m256i a, __m256i b, int16_t ka, int16_t kb)
{
    const __m256i k =
        _mm256_set1_epi32((int32_t)((uint32_t)(uint16_t)ka | (uint32_t)(uint16_t)kb << 16));
    return {_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k),
            _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k)};
}

JE_AVX2 wide2 add_x2(wide2 a, wide2 b)
{
    return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)};
}

// (w + 2^(shift - 1)) >> shift, back in 16 bits.
template <int Shift> JE_AVX2 __m256i descale_x2(wide2 w)
{
    const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(w.lo, round), Shift),
                              _mm256_srai_epi32(_mm256_add_epi32(w.hi, round), Shift));
}

// fdct_1d on eight lines at once, one per lane, their k-th values in v[k].
// Every product's 16-bit factor is a wrapping 16-bit sum, exactly the
// truncation fdct_1d makes before it multiplies; the sums that it keeps in
// 32 bits without multiplying are made in 32 bits here too (eight samples
// of a row sum to at most 1024 in magnitude, so the first pass's sums fit
// in 16 bits).
template <bool Rows> JE_AVX2 void fdct_1d_lanes_x2(__m256i *v)
{
    const __m256i t0 = _mm256_add_epi16(v[0], v[7]), t7 = _mm256_sub_epi16(v[0], v[7]);
    const __m256i t1 = _mm256_add_epi16(v[1], v[6]), t6 = _mm256_sub_epi16(v[1], v[6]);
    const __m256i t2 = _mm256_add_epi16(v[2], v[5]), t5 = _mm256_sub_epi16(v[2], v[5]);
    const __m256i t3 = _mm256_add_epi16(v[3], v[4]), t4 = _mm256_sub_epi16(v[3], v[4]);
    const __m256i t10 = _mm256_add_epi16(t0, t3), t13 = _mm256_sub_epi16(t0, t3);
    const __m256i t11 = _mm256_add_epi16(t1, t2), t12 = _mm256_sub_epi16(t1, t2);
    const __m256i t1213 = _mm256_add_epi16(t12, t13);
    const __m256i t47 = _mm256_add_epi16(t4, t7), t56 = _mm256_add_epi16(t5, t6);
    const __m256i t46 = _mm256_add_epi16(t4, t6), t57 = _mm256_add_epi16(t5, t7);
    const __m256i z = _mm256_add_epi16(t46, t57);
    const wide2 y2 = dot2_x2(t1213, t13, 4433, 6270);
    const wide2 y6 = dot2_x2(t1213, t12, 4433, -15137);
    const wide2 q57 = dot2_x2(t57, z, -3196, 9633);
    const wide2 q46 = dot2_x2(t46, z, -16069, 9633);
    const wide2 y1 = add_x2(dot2_x2(t7, t47, 12299, -7373), q57);
    const wide2 y5 = add_x2(dot2_x2(t5, t56, 16819, -20995), q57);
    const wide2 y3 = add_x2(dot2_x2(t6, t56, 25172, -20995), q46);
    const wide2 y7 = add_x2(dot2_x2(t4, t47, 2446, -7373), q46);
    constexpr int odd = Rows ? 11 : 18;
    if (Rows) {
        v[0] = _mm256_slli_epi16(_mm256_add_epi16(t10, t11), 2);
        v[4] = _mm256_slli_epi16(_mm256_sub_epi16(t10, t11), 2);
    } else {
        v[0] = descale_x2<5>(dot2_x2(t10, t11, 1, 1));
        v[4] = descale_x2<5>(dot2_x2(t10, t11, 1, -1));
    }
    v[1] = descale_x2<odd>(y1);
    v[2] = descale_x2<odd>(y2);
    v[3] = descale_x2<odd>(y3);
    v[5] = descale_x2<odd>(y5);
    v[6] = descale_x2<odd>(y6);
    v[7] = descale_x2<odd>(y7);
}

// Eight table entries in both halves.
JE_AVX2 __m256i table(const uint16_t *row)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(row)));
}

#undef JE_AVX2

__attribute__((target("avx2"))) void je_fdct_quantize_pair_avx2(const int16_t *a, const int16_t *b,
                                                                int32_t t, const jpeg_encoder *e,
                                                                int16_t *out_a, int16_t *out_b)
{
    __m256i v[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++)
        v[r] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 8 * r))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 8 * r)), 1);
    // The rows' transforms run across the lanes of the columns, and the
    // columns' across those of the rows.
    jpeg_transpose8(v, v);
    fdct_1d_lanes_x2<true>(v);
    jpeg_transpose8(v, v);
    fdct_1d_lanes_x2<false>(v);
    // |v| + q / 2 stays below 2^12, so its product with the 20-bit
    // reciprocal fits in 32 bits, and the product shifted down by 16 fits in
    // 16: the low half times the high part of the reciprocal plus the high
    // half of the product with its low part. Four more bits of shift leave
    // the quotient, which takes the sign of v again.
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) {
        const __m256i x = v[r];
        const __m256i sign = _mm256_srai_epi16(x, 15);
        const __m256i m0 = _mm256_sub_epi16(_mm256_xor_si256(x, sign), sign);
        const __m256i n = _mm256_add_epi16(m0, table(e->quant_half[t] + 8 * r));
        const __m256i m = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(n, table(e->quant_recip_hi[t] + 8 * r)),
                             _mm256_mulhi_epu16(n, table(e->quant_recip_lo[t] + 8 * r))),
            4);
        const __m256i q = _mm256_sub_epi16(_mm256_xor_si256(m, sign), sign);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out_a + 8 * r), _mm256_castsi256_si128(q));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out_b + 8 * r), _mm256_extracti128_si256(q, 1));
    }
}
#endif

// The same on one block, from je_fdct.
void fdct_quantize_plain(const int16_t *samples, int32_t t, const jpeg_encoder *e, int16_t *out)
{
    int32_t d[64];
    for (int i = 0; i < 64; i++)
        d[i] = samples[i];
    je_fdct(d);
    for (int i = 0; i < 64; i++) {
        const int32_t v = d[i];
        const uint32_t a = (uint32_t)(v < 0 ? -v : v);
        const uint32_t recip = (uint32_t)e->quant_recip_hi[t][i] << 16 | e->quant_recip_lo[t][i];
        const uint32_t m = ((a + e->quant_half[t][i]) * recip) >> 20;
        out[i] = (int16_t)(v < 0 ? -(int32_t)m : (int32_t)m);
    }
}

bool has_avx2()
{
#if defined(__SSE2__)
    return cpu_has(CPU_AVX2);
#else
    return false;
#endif
}

const bool g_avx2 = has_avx2();

} // namespace

void je_fdct_quantize(const int16_t *samples, int32_t t, const jpeg_encoder *e, int16_t *out)
{
#if defined(__SSE2__)
    if (g_avx2) {
        // The second half's work costs nothing more.
        int16_t unused[64];
        je_fdct_quantize_pair_avx2(samples, samples, t, e, out, unused);
        return;
    }
#endif
    fdct_quantize_plain(samples, t, e, out);
}

void je_fdct_quantize_pair(const int16_t *a, const int16_t *b, int32_t t, const jpeg_encoder *e,
                           int16_t *out_a, int16_t *out_b)
{
#if defined(__SSE2__)
    if (g_avx2) {
        je_fdct_quantize_pair_avx2(a, b, t, e, out_a, out_b);
        return;
    }
#endif
    fdct_quantize_plain(a, t, e, out_a);
    fdct_quantize_plain(b, t, e, out_b);
}

namespace {

#if defined(__SSE2__)
// Zig-zag positions 8 i .. 8 i + 7 taken from the natural order into one
// vector, each by one insert from a fixed place; stored whole, the vectors
// are read back by the symbol loops without waiting for narrow stores.
template <int I> inline __attribute__((always_inline)) __m128i zigzag_row(const int16_t *n)
{
    __m128i v = _mm_cvtsi32_si128(n[g_ZAG[8 * I]]);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 1]], 1);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 2]], 2);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 3]], 3);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 4]], 4);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 5]], 5);
    v = _mm_insert_epi16(v, n[g_ZAG[8 * I + 6]], 6);
    return _mm_insert_epi16(v, n[g_ZAG[8 * I + 7]], 7);
}

template <int I> inline __attribute__((always_inline)) void zigzag_rows(const int16_t *n, int16_t *out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * I), zigzag_row<I>(n));
    if constexpr (I < 7) zigzag_rows<I + 1>(n, out);
}
#endif

// A block's quantised coefficients from natural into zig-zag order.
void je_zigzag(const int16_t *natural, jpeg_encoder *e)
{
#if defined(__SSE2__)
    zigzag_rows<0>(natural, e->coeffs);
#else
    for (int k = 0; k < 64; k++)
        e->coeffs[k] = natural[g_ZAG[k]];
#endif
}

// The zig-zag positions 1..63 of the block's non-zero coefficients as bits,
// so that the symbol loops jump from one to the next.
inline uint64_t nonzero_mask(const int16_t *coeffs)
{
#if defined(__SSE2__)
    // Sixteen coefficients at a time: compared with zero, packed to bytes
    // and gathered into a bit mask.
    uint64_t zero = 0;
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 4; i++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs + 16 * i + 8));
        const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, z), _mm_cmpeq_epi16(b, z));
        zero |= (uint64_t)(uint32_t)_mm_movemask_epi8(eq) << (16 * i);
    }
    return ~zero & ~(uint64_t)1;
#else
    uint64_t mask = 0;
    for (int k = 1; k < 64; k++)
        mask |= (uint64_t)(coeffs[k] != 0) << k;
    return mask;
#endif
}

inline int32_t magnitude_bits(int32_t v)
{
    return bit_length((uint32_t)(v < 0 ? -v : v));
}

// The symbols of one block, counted for the optimised tables: the DC
// category, then per non-zero coefficient one ZRL per 16 zeros before it
// and run x 16 + size, and EOB when zeros end the block.
void je_count_block(int32_t comp, jpeg_encoder *e)
{
    const int32_t dc_t = comp == 0 ? 0 : 1, ac_t = comp == 0 ? 2 : 3;
    const int32_t diff = e->coeffs[0] - e->last_dc[comp];
    e->last_dc[comp] = e->coeffs[0];
    e->huff_counts[dc_t][magnitude_bits(diff)]++;
    uint32_t *counts = e->huff_counts[ac_t];
    uint64_t mask = nonzero_mask(e->coeffs);
    int32_t last = 0;
    while (mask) {
        const int32_t k = __builtin_ctzll(mask);
        mask &= mask - 1;
        int32_t run = k - last - 1;
        for (; run >= 16; run -= 16)
            counts[0xF0]++;
        counts[run * 16 + magnitude_bits(e->coeffs[k])]++;
        last = k;
    }
    if (last != 63) counts[0]++;
}

// A symbol's code followed by the n value bits of v, in one write.
inline __attribute__((always_inline)) void put_symbol(uint32_t code, uint32_t size, int32_t v,
                                                      int32_t n, bit_state *b, jpeg_encoder *e)
{
    const uint32_t value = (uint32_t)(v < 0 ? v - 1 : v) & ((1u << n) - 1);
    put_bits<true>(code << n | value, size + (uint32_t)n, b, e);
}

// The same symbols, written with their codes and value bits. The buffer is
// made to have room for the whole block first, so no byte checks for it.
inline __attribute__((always_inline)) void huff_code_block(int32_t comp, jpeg_encoder *e)
{
    if (e->out_left < BLOCK_ROOM) je_flush_output(e);
    const int32_t dc_t = comp == 0 ? 0 : 1, ac_t = comp == 0 ? 2 : 3;
    const int16_t *coeffs = e->coeffs;
    const int32_t diff = coeffs[0] - e->last_dc[comp];
    e->last_dc[comp] = coeffs[0];
    const int32_t cat = magnitude_bits(diff);
    bit_state bs;
    load_bits(&bs, e);
    uint8_t *const start = bs.next;
    put_symbol(e->huff_codes[dc_t][cat], e->huff_sizes[dc_t][cat], diff, cat, &bs, e);
    const uint32_t *codes = e->huff_codes[ac_t];
    const uint8_t *sizes = e->huff_sizes[ac_t];
    // Bit 0 of the mask stands for the position after the last coded one,
    // so the count of trailing zeros is the run of zeros before the next.
    uint64_t mask = nonzero_mask(coeffs) >> 1;
    const int16_t *at = coeffs;
    while (mask) {
        uint32_t run = (uint32_t)__builtin_ctzll(mask);
        at += run + 1;
        mask = mask >> run >> 1;
        for (; run >= 16; run -= 16)
            put_bits<true>(codes[0xF0], sizes[0xF0], &bs, e);
        const int32_t v = *at;
        const int32_t n = 32 - __builtin_clz((uint32_t)(v < 0 ? -v : v));
        const uint32_t sym = run * 16 + (uint32_t)n;
        put_symbol(codes[sym], sizes[sym], v, n, &bs, e);
    }
    if (at != coeffs + 63) put_bits<true>(codes[0], sizes[0], &bs, e);
    bs.left -= (uint32_t)(bs.next - start);
    store_bits(&bs, e);
}

void je_huff_code_block(int32_t comp, jpeg_encoder *e)
{
    huff_code_block(comp, e);
}

#if defined(__x86_64__) || defined(__i386__)
// The same code where the processor shifts and masks by a count in any
// register.
__attribute__((target("bmi,bmi2"))) void je_huff_code_block_bmi2(int32_t comp, jpeg_encoder *e)
{
    huff_code_block(comp, e);
}
#endif

typedef void (*code_block_fn)(int32_t comp, jpeg_encoder *e);

// The block coder, chosen once for the processor the program runs on.
code_block_fn pick_code_block()
{
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has(CPU_BMI2)) return je_huff_code_block_bmi2;
#endif
    return je_huff_code_block;
}

const code_block_fn g_code_block = pick_code_block();

void je_code_natural(int32_t comp, const int16_t *natural, jpeg_encoder *e)
{
    je_zigzag(natural, e);
    if (e->pass == 1)
        je_count_block(comp, e);
    else
        g_code_block(comp, e);
}

// The one or two blocks in e->samples, with table t, into out_a and out_b.
void je_transform_blocks(int32_t count, int32_t t, int16_t *out_a, int16_t *out_b, jpeg_encoder *e)
{
    if (count == 2)
        je_fdct_quantize_pair(e->samples[0], e->samples[1], t, e, out_a, out_b);
    else
        je_fdct_quantize(e->samples[0], t, e, out_a);
}

// The blocks in e->samples, of component comp_a and, with two, comp_b
// (whose table is the same).
void je_encode_blocks(int32_t count, int32_t comp_a, int32_t comp_b, jpeg_encoder *e)
{
    int16_t natural[2][64];
    je_transform_blocks(count, comp_a == 0 ? 0 : 1, natural[0], natural[1], e);
    je_code_natural(comp_a, natural[0], e);
    if (count == 2) je_code_natural(comp_b, natural[1], e);
}

// Two MCUs of H1V1 (one at the end of the row): the luma blocks of both go
// through the transform together, and each MCU's Cb with its Cr.
void je_encode_h1v1_pair(int32_t i, bool two, jpeg_encoder *e)
{
    int16_t natural[6][64];
    int16_t *a = e->samples[0], *b = e->samples[1];
    je_load_block(i, 0, 0, a, e);
    if (two) je_load_block(i + 1, 0, 0, b, e);
    je_transform_blocks(two ? 2 : 1, 0, natural[0], natural[3], e);
    for (int32_t m = 0; m < (two ? 2 : 1); m++) {
        je_load_block(i + m, 0, 1, a, e);
        je_load_block(i + m, 0, 2, b, e);
        je_transform_blocks(2, 1, natural[3 * m + 1], natural[3 * m + 2], e);
    }
    for (int32_t k = 0; k < (two ? 6 : 3); k++)
        je_code_natural(k % 3, natural[k], e);
}

struct weight_entry {
    uint32_t weight;
    int32_t id;
};

// Stable LSD radix sort on the weights, skipping the high bytes that are 0
// in every weight.
void sort_entries(weight_entry *a, int32_t n)
{
    weight_entry tmp[257];
    uint32_t all = 0;
    for (int32_t i = 0; i < n; i++)
        all |= a[i].weight;
    for (int32_t shift = 0; shift < 32; shift += 8) {
        if (shift > 0 && (all >> shift) == 0) break;
        int32_t count[257] = {};
        for (int32_t i = 0; i < n; i++)
            count[((a[i].weight >> shift) & 255) + 1]++;
        for (int32_t i = 0; i < 256; i++)
            count[i + 1] += count[i];
        for (int32_t i = 0; i < n; i++)
            tmp[count[(a[i].weight >> shift) & 255]++] = a[i];
        std::memcpy(a, tmp, sizeof(weight_entry) * (size_t)n);
    }
}

// Minimum-redundancy code lengths in place over weights sorted ascending.
void je_code_lengths(weight_entry *a, int32_t n)
{
    if (n == 0) return;
    if (n == 1) {
        a[0].weight = 1;
        return;
    }
    a[0].weight += a[1].weight;
    int32_t root = 0, leaf = 2;
    for (int32_t next = 1; next < n - 1; next++) {
        if (leaf >= n || a[root].weight < a[leaf].weight) {
            a[next].weight = a[root].weight;
            a[root].weight = (uint32_t)next;
            root++;
        } else {
            a[next].weight = a[leaf++].weight;
        }
        if (leaf >= n || (root < next && a[root].weight < a[leaf].weight)) {
            a[next].weight += a[root].weight;
            a[root].weight = (uint32_t)next;
            root++;
        } else {
            a[next].weight += a[leaf++].weight;
        }
    }
    a[n - 2].weight = 0;
    for (int32_t next = n - 3; next >= 0; next--)
        a[next].weight = a[a[next].weight].weight + 1;
    int32_t avail = 1, used = 0, depth = 0;
    root = n - 2;
    int32_t next = n - 1;
    while (avail > 0) {
        while (root >= 0 && (int32_t)a[root].weight == depth) {
            used++;
            root--;
        }
        while (avail > used) {
            a[next--].weight = (uint32_t)depth;
            avail--;
        }
        avail = 2 * used;
        depth++;
        used = 0;
    }
}

void je_limit_code_lengths(int32_t *num, int32_t max_len, int32_t limit)
{
    for (int32_t i = limit + 1; i <= max_len; i++) {
        num[limit] += num[i];
        num[i] = 0;
    }
    uint32_t total = 0;
    for (int32_t i = 1; i <= limit; i++)
        total += (uint32_t)num[i] << (limit - i);
    while (total != (1u << limit)) {
        num[limit]--;
        for (int32_t i = limit - 1; i > 0; i--) {
            if (num[i]) {
                num[i]--;
                num[i + 1] += 2;
                break;
            }
        }
        total--;
    }
}

} // namespace

// The columns are independent of each other, so their loop runs on all
// eight at once where the processor has wide enough vector units.
namespace {
JPEG_CLONE_BODY void je_fdct_body(int32_t *data)
{
    for (int r = 0; r < 8; r++)
        fdct_1d(data + 8 * r, 1, true);
    for (int c = 0; c < 8; c++)
        fdct_1d(data + c, 8, false);
}
} // namespace

JPEG_CLONED(void, je_fdct, "avx2", cpu_has(CPU_AVX2), (int32_t *data), (data))

// Blocks go through the transform two at a time where both use the same
// table: neighbouring luma blocks, Cb with Cr, and pairs of grey MCUs. They
// are coded in the order of the MCUs all the same.
void je_encode_mcu_row(jpeg_encoder *e)
{
    int16_t *a = e->samples[0], *b = e->samples[1];
    for (int32_t i = 0; i < e->mcus_per_row; i++) {
        if (e->num_comps == 1) {
            je_load_block_grey(i, a, e);
            const bool two = i + 1 < e->mcus_per_row;
            if (two) je_load_block_grey(++i, b, e);
            je_encode_blocks(two ? 2 : 1, 0, 0, e);
            continue;
        }
        if (e->h_samp[0] == 1) {
            const bool two = i + 1 < e->mcus_per_row;
            je_encode_h1v1_pair(i, two, e);
            i += two ? 1 : 0;
            continue;
        }
        for (int32_t by = 0; by < e->v_samp[0]; by++) {
            je_load_block(2 * i, by, 0, a, e);
            je_load_block(2 * i + 1, by, 0, b, e);
            je_encode_blocks(2, 0, 0, e);
        }
        for (int32_t c = 1; c < 3; c++) {
            int16_t *out = c == 1 ? a : b;
            if (e->v_samp[0] == 1)
                je_load_block_h2v1(i, c, out, e);
            else
                je_load_block_h2v2(i, c, out, e);
        }
        je_encode_blocks(2, 1, 2, e);
    }
}

void je_write_bits(uint32_t bits, uint32_t count, jpeg_encoder *e)
{
    bit_state b;
    load_bits(&b, e);
    put_bits<false>(bits, count, &b, e);
    drain_bits(&b, e);
    store_bits(&b, e);
}

void je_make_codes(uint32_t *codes, uint8_t *sizes, const uint8_t *bits, const uint8_t *vals)
{
    std::memset(codes, 0, 256 * sizeof(uint32_t));
    std::memset(sizes, 0, 256);
    uint32_t code = 0;
    int32_t p = 0;
    for (int32_t len = 1; len <= 16; len++) {
        for (int32_t i = 0; i < bits[len] && p < 256; i++, p++) {
            codes[vals[p]] = code++;
            sizes[vals[p]] = (uint8_t)len;
        }
        code <<= 1;
    }
}

void je_optimize_table(int32_t table, int32_t symbols, jpeg_encoder *e)
{
    weight_entry a[257];
    int32_t n = 0;
    // The placeholder keeps the all-ones code of the longest length free.
    a[n++] = {1, 0};
    for (int32_t x = 0; x < symbols; x++)
        if (e->huff_counts[table][x]) a[n++] = {e->huff_counts[table][x], x + 1};
    sort_entries(a, n);
    // Equal weights keep symbol order, and the placeholder has the smallest
    // weight of all, so it sorts first.
    je_code_lengths(a, n);
    int32_t num[258] = {};
    int32_t max_len = 0;
    for (int32_t i = 0; i < n; i++) {
        num[a[i].weight]++;
        if ((int32_t)a[i].weight > max_len) max_len = (int32_t)a[i].weight;
    }
    if (n > 1) je_limit_code_lengths(num, max_len < 16 ? 16 : max_len, 16);
    std::memset(e->huff_bits[table], 0, 17);
    for (int32_t i = 1; i <= 16; i++)
        e->huff_bits[table][i] = (uint8_t)num[i];
    for (int32_t i = 16; i >= 1; i--)
        if (e->huff_bits[table][i]) {
            e->huff_bits[table][i]--;
            break;
        }
    std::memset(e->huff_vals[table], 0, 256);
    for (int32_t k = 0; k <= n - 2; k++)
        e->huff_vals[table][k] = (uint8_t)(a[n - 1 - k].id - 1);
}
