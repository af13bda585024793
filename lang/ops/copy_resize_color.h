// Colour rows of the scaled copy, mixed several pixels at a time: the column
// tables of a strip, the record of one processor family's loops, and those
// loops written once for any vector width. Only the scaled copy's own files
// include this; each family's file is built for its processor and is chosen
// at run time, so everything defined here has internal linkage and no
// family's instructions can leak into another's code.
#pragma once

#include <cstdint>
#include <cstring>

// Destination columns worked out at once. The tables live on the stack,
// since the copy allocates nothing: a copy wider than a strip is made strip
// by strip, each strip over all rows.
constexpr int32_t COPY_RESIZE_STRIP = 2048;

// The columns of one strip of a bilinear copy: the two source columns and
// the fraction of each destination column. For colours, also the groups of
// columns mixed at once whose source columns lie within one group's width
// of the group's first, with a group's width of pixels after them still
// inside the row: both neighbours of each are then picked out of two
// overlapping loads, by the four bytes of order kept for each column (a
// byte shuffle's order, or a 32-bit lane index).
struct copy_resize_columns {
    int32_t n, last;
    int32_t xi[COPY_RESIZE_STRIP], xn[COPY_RESIZE_STRIP], f[COPY_RESIZE_STRIP];
    int32_t groups;
    bool shuffled[COPY_RESIZE_STRIP / 4];
    bool ends[COPY_RESIZE_STRIP / 4]; // a fraction of the group takes a word whole
    int32_t base[COPY_RESIZE_STRIP / 4];
    uint8_t order[COPY_RESIZE_STRIP * 4];
};

// The colour loops of one processor family. horizontal mixes one source
// row over a strip's columns and fetches the same columns of row ahead into
// the cache meanwhile; vertical mixes two such rows by a fraction
// strictly between the ends, and vertical_streamed does the same with
// stores that bypass the caches, for destinations too large to stay in
// them (a fence must follow before anyone else reads what it wrote).
struct copy_resize_color_ops {
    int32_t group;   // columns mixed at once
    bool picks;      // groups may be picked out of two loads
    bool lane_index; // a pick names 32-bit lanes rather than bytes
    void (*horizontal)(uint32_t *h, const uint32_t *s, const uint32_t *ahead,
                       const copy_resize_columns *t);
    void (*vertical)(uint32_t *d, const uint32_t *h0, const uint32_t *h1, int32_t g, int32_t n);
    void (*vertical_streamed)(uint32_t *d, const uint32_t *h0, const uint32_t *h1, int32_t g,
                              int32_t n);
};

// The families built with byte shuffles and with AVX2; null where the
// build has no such family. The caller asks the processor before using one.
const copy_resize_color_ops *copy_resize_color_ssse3();
const copy_resize_color_ops *copy_resize_color_avx2();

// The most loads of eight elements one group of a nearest pick may span.
constexpr int32_t COPY_RESIZE_PICK_LOADS = 4;

// The columns of one strip of a nearest copy of 4-byte elements, taken in
// groups of eight: the first `groups` groups have their source columns
// within `loads` consecutive loads of eight elements from the group's first
// column first[g], all inside the source row, and lane names each column's
// place among them.
struct copy_resize_picks {
    int32_t groups, loads;
    int32_t first[COPY_RESIZE_STRIP / 8];
    int32_t lane[COPY_RESIZE_STRIP];
};

// Copies the picked groups of one source row s into the destination row d;
// the columns after them are left to the caller.
typedef void (*copy_resize_pick_fn)(uint32_t *d, const uint32_t *s, const copy_resize_picks *t);

// The picks built with AVX2; null where the build has none. The caller asks
// the processor before using them.
copy_resize_pick_fn copy_resize_pick_avx2();

namespace {

// Colour words 0x00BBGGRR are mixed per channel, red and blue together and
// green alone, with weights summing to 256. The end fractions take a word
// unchanged, top byte included; a mixed word has a zero top byte.
inline uint32_t color_mix_inner(uint32_t a, uint32_t b, int32_t f)
{
    const uint32_t k = (uint32_t)f & 0xFFu;
    const uint32_t r = 256u - k;
    const uint32_t rb = (((a & 0x00FF00FFu) * r + (b & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu;
    const uint32_t g = (((a & 0x0000FF00u) * r + (b & 0x0000FF00u) * k) >> 8) & 0x0000FF00u;
    return rb | g;
}

inline uint32_t color_mix(uint32_t a, uint32_t b, int32_t f)
{
    const uint32_t m = color_mix_inner(a, b, f);
    return f <= 0 ? a : (f > 254 ? b : m);
}

// The lanes of a family: pixels in u32, the same register as 16-bit lanes
// in u16. ISA gives the family's own instructions: shuffle(v, order) picks
// the pixels of v that a group's order names (PICKS says whether the family
// has it) and stream(d, v) stores v past the caches.
template <int32_t BYTES, typename ISA> struct lanes_of : ISA {
    typedef uint32_t u32 __attribute__((vector_size(BYTES)));
    typedef uint16_t u16 __attribute__((vector_size(BYTES)));
};

template <typename V> inline V lanes_load(const void *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V> inline void lanes_store(void *p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// The mix of a family's lanes L: L::u32 holds pixels, L::u16 the same
// register as 16-bit lanes. Red and blue stay in their 16-bit lanes after
// masking, green and the top byte in theirs after a 16-bit shift; no
// product of a channel and a weight, nor their sum, passes 16 bits, since
// the weights w and k sum to 256, so 16-bit multiplies give exactly the
// 32-bit arithmetic of color_mix_inner. The top byte's lane is mixed too and
// then masked off.
template <typename L>
inline typename L::u32 lanes_mix(typename L::u32 a, typename L::u32 b, typename L::u16 w,
                                 typename L::u16 k)
{
    using U16 = typename L::u16;
    using U32 = typename L::u32;
    const U16 rb = (U16)(a & 0x00FF00FFu) * w + (U16)(b & 0x00FF00FFu) * k;
    const U16 g = ((U16)a >> 8) * w + ((U16)b >> 8) * k;
    return (U32)(rb >> 8) | ((U32)g & 0x0000FF00u);
}

// The horizontal mix with a fraction per pixel (0..255); with ends, the end
// fractions take a word whole.
template <typename L>
inline typename L::u32 lanes_mix_by(typename L::u32 a, typename L::u32 b, typename L::u32 f,
                                    bool ends)
{
    using U16 = typename L::u16;
    using U32 = typename L::u32;
    const U16 k = (U16)(f | f << 16);
    const U32 m = lanes_mix<L>(a, b, (U16)(256u * 0x10001u - (U32)k), k);
    if (!ends) return m;
    const U32 first = (U32)(f == 0), second = (U32)(f == 255);
    return (m & ~(first | second)) | (a & first) | (b & second);
}

template <typename U32> inline U32 lanes_gather(const uint32_t *s, const int32_t *i)
{
    U32 v = {};
    for (int32_t m = 0; m < (int32_t)(sizeof(U32) / 4); m++)
        v[m] = s[i[m]];
    return v;
}

// Each pixel of a group and its right-hand neighbour: the same order
// applied to the group's width of pixels at p and to as many after them.
template <typename L>
inline void lanes_pick(const uint32_t *p, const uint8_t *order, typename L::u32 *a,
                       typename L::u32 *b)
{
    using U32 = typename L::u32;
    if constexpr (L::PICKS) {
        const U32 o = lanes_load<U32>(order);
        *a = L::template shuffle<U32>(lanes_load<U32>(p), o);
        *b = L::template shuffle<U32>(lanes_load<U32>(p + 1), o);
    }
}

template <typename L>
void lanes_horizontal(uint32_t *h, const uint32_t *s, const uint32_t *ahead,
                      const copy_resize_columns *t)
{
    using U32 = typename L::u32;
    constexpr int32_t N = sizeof(U32) / 4;
    for (int32_t g = 0; g < t->groups; g++) {
        const int32_t k = N * g;
        __builtin_prefetch(ahead + t->xi[k]);
        U32 a, b;
        if (L::PICKS && t->shuffled[g]) {
            lanes_pick<L>(s + t->base[g], t->order + 4 * k, &a, &b);
        } else {
            a = lanes_gather<U32>(s, t->xi + k);
            b = lanes_gather<U32>(s, t->xn + k);
        }
        lanes_store(h + k, lanes_mix_by<L>(a, b, lanes_load<U32>(t->f + k), t->ends[g]));
    }
    for (int32_t k = N * t->groups; k < t->n; k++)
        h[k] = color_mix(s[t->xi[k]], s[t->xn[k]], t->f[k]);
}

// Streamed stores need an address aligned to the register's width: the
// pixels before the first such address are mixed one by one.
template <typename L, bool STREAM>
void lanes_vertical(uint32_t *d, const uint32_t *h0, const uint32_t *h1, int32_t g, int32_t n)
{
    using U16 = typename L::u16;
    using U32 = typename L::u32;
    constexpr int32_t N = sizeof(U32) / 4;
    const U16 k = (U16)(U32{} + (uint32_t)g * 0x10001u);
    const U16 w = (U16)(U32{} + (uint32_t)(256 - g) * 0x10001u);
    int32_t j = 0;
    if constexpr (STREAM) {
        for (; j < n && ((uintptr_t)(d + j) & (sizeof(U32) - 1)) != 0; j++)
            d[j] = color_mix_inner(h0[j], h1[j], g);
    }
    for (; j + N <= n; j += N) {
        const U32 m = lanes_mix<L>(lanes_load<U32>(h0 + j), lanes_load<U32>(h1 + j), w, k);
        if constexpr (STREAM)
            L::template stream<U32>(d + j, m);
        else
            lanes_store(d + j, m);
    }
    for (; j < n; j++)
        d[j] = color_mix_inner(h0[j], h1[j], g);
}

} // namespace

// The record of a family whose lanes are L, and the function that returns
// it, defined in the family's file; and that function for a build without
// the family.
#define COPY_RESIZE_COLOR_FAMILY(NAME, L, LANE_INDEX)                                              \
    const copy_resize_color_ops *NAME()                                                            \
    {                                                                                              \
        static const copy_resize_color_ops ops = {(int32_t)(sizeof(L::u32) / 4),                   \
                                                  L::PICKS,                                        \
                                                  LANE_INDEX,                                      \
                                                  lanes_horizontal<L>,                             \
                                                  lanes_vertical<L, false>,                        \
                                                  lanes_vertical<L, true>};                        \
        return &ops;                                                                               \
    }

#define COPY_RESIZE_NO_COLOR_FAMILY(NAME)                                                          \
    const copy_resize_color_ops *NAME()                                                            \
    {                                                                                              \
        return nullptr;                                                                            \
    }
