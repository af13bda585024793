// Scaled copy: a rectangle of one element array stretched or shrunk onto a
// rectangle of another, with nearest or bilinear sampling in 32-bit fixed point.
#include "lang/ops/copy_resize.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/cpu.h"
#include "lang/ops/copy_resize_color.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"

namespace {

// The mode word: the low nibble picks the sampling, bits 4-7 the arithmetic.
constexpr uint32_t SAMPLING_BITS = 0x0F;
constexpr uint32_t SAMPLING_BILINEAR = 2;
constexpr uint32_t MODE_BITS = 0xF0;
constexpr uint32_t MODE_COLOR = 16;
constexpr uint32_t MODE_UNSIGNED = 32;

// Positions are fixed point with up to 30 fraction bits, so that a whole
// source span shifted up never passes 2^30 and all sums stay in int32.
constexpr int32_t POSITION_BITS = 30;

// The clipped rectangles, the array widths and the stepping of both axes.
struct copy_plan {
    int32_t dx, dy, dw, dh; // destination region
    int32_t sx, sy, sw, sh; // source region
    int64_t dest_stride, src_stride;
    int32_t shift_x, shift_y;
    int32_t step_x, step_y;
};

// Clips both regions against their arrays. Clipping never crops the
// picture: whatever is left of the source region is mapped onto whatever is
// left of the destination region. The sums are made in 64 bits so that no
// region value, however wild, can wrap into something that looks valid.
bool clip_regions(copy_resize_params *p, copy_plan *c)
{
    if (!p->dest || !p->src) return false;
    if (p->dest_xsize < 1 || p->dest_ysize < 1 || p->src_xsize < 1 || p->src_ysize < 1)
        return false;

    int64_t dx, dy, dw, dh;
    if (p->dest_region_xsize != 0 || p->dest_region_ysize != 0) {
        if (p->dest_region_x >= p->dest_xsize || p->dest_region_y >= p->dest_ysize ||
            p->src_region_x >= p->src_xsize || p->src_region_y >= p->src_ysize)
            return false;
        dx = p->dest_region_x;
        dy = p->dest_region_y;
        dw = p->dest_region_xsize;
        dh = p->dest_region_ysize;
        if (dx < 0) {
            dw += dx;
            dx = 0;
        }
        if (dy < 0) {
            dh += dy;
            dy = 0;
        }
    } else {
        dx = 0;
        dy = 0;
        dw = p->dest_xsize;
        dh = p->dest_ysize;
    }
    if (dw < 1 || dh < 1) return false;
    if (dx + dw > p->dest_xsize) dw = p->dest_xsize - dx;
    if (dy + dh > p->dest_ysize) dh = p->dest_ysize - dy;

    int64_t sx, sy, sw, sh;
    if (p->src_region_xsize != 0 || p->src_region_ysize != 0) {
        sx = p->src_region_x;
        sy = p->src_region_y;
        sw = p->src_region_xsize;
        sh = p->src_region_ysize;
        if (sx < 0) {
            sw += sx;
            sx = 0;
        }
        if (sy < 0) {
            sh += sy;
            sy = 0;
        }
        if (sx >= p->src_xsize || sy >= p->src_ysize) return false;
    } else {
        sx = 0;
        sy = 0;
        sw = p->src_xsize;
        sh = p->src_ysize;
    }
    if (sw < 1 || sh < 1) return false;
    if (sx + sw > p->src_xsize) sw = p->src_xsize - sx;
    if (sy + sh > p->src_ysize) sh = p->src_ysize - sy;

    // Every value is now inside its array, so it fits the record's fields.
    p->dest_region_x = c->dx = (int32_t)dx;
    p->dest_region_y = c->dy = (int32_t)dy;
    p->dest_region_xsize = c->dw = (int32_t)dw;
    p->dest_region_ysize = c->dh = (int32_t)dh;
    p->src_region_x = c->sx = (int32_t)sx;
    p->src_region_y = c->sy = (int32_t)sy;
    p->src_region_xsize = c->sw = (int32_t)sw;
    p->src_region_ysize = c->sh = (int32_t)sh;
    c->dest_stride = p->dest_xsize;
    c->src_stride = p->src_xsize;
    return true;
}

// Fraction bits for a source span: as many as leave span << shift at most
// 2^30. A span beyond 2^30 gets none: positions are then whole elements,
// which still cannot overflow because every position stays below the span.
int32_t axis_shift(int32_t span)
{
    if (span < 2) return POSITION_BITS;
    int32_t c = 1;
    while (c < POSITION_BITS && (int64_t(1) << c) < span)
        c++;
    if ((int64_t(1) << c) < span) return 0;
    return POSITION_BITS - c;
}

void plan_steps(bool bilinear, copy_plan *c)
{
    c->shift_x = axis_shift(c->sw);
    c->shift_y = axis_shift(c->sh);
    if (bilinear) {
        // The last destination element lands exactly on the last source one.
        c->step_x = c->sw < 2 || c->dw < 2 ? 0 : ((c->sw - 1) << c->shift_x) / (c->dw - 1);
        c->step_y = c->sh < 2 || c->dh < 2 ? 0 : ((c->sh - 1) << c->shift_y) / (c->dh - 1);
    } else {
        c->step_x = (c->sw << c->shift_x) / c->dw;
        c->step_y = (c->sh << c->shift_y) / c->dh;
    }
}

// The fraction of a position reduced to a kernel's weight width: shifted
// down when the position has more fraction bits than the weights, up when
// it has fewer. The direction is fixed for a whole copy, so the loops are
// instantiated for each and carry no branch for it.
struct fraction {
    int32_t mask, right, left;
};

fraction make_fraction(int32_t shift, int32_t width)
{
    fraction f;
    f.mask = (int32_t)((int64_t(1) << shift) - 1);
    f.right = shift > width ? shift - width : 0;
    f.left = width > shift ? width - shift : 0;
    return f;
}

template <bool UP> inline int32_t fraction_of(int32_t pos, const fraction &f)
{
    return UP ? (pos & f.mask) << f.left : (pos & f.mask) >> f.right;
}

inline int32_t fraction_of(int32_t pos, const fraction &f)
{
    return f.left ? fraction_of<true>(pos, f) : fraction_of<false>(pos, f);
}

// Mixing kernels. Each mixes two elements a and b by a fraction f of W bits;
// the same formula serves the horizontal and the vertical pass. Integer
// weights sum to 255 or 32767, so the integer kernels lower magnitudes a
// little even at f = 0.
template <typename S, int32_t BITS, int32_t ONE> struct narrow_kernel {
    using elem = S;
    static constexpr int32_t W = BITS;
    static constexpr bool ENDS_WHOLE = false;
    // The products fit int32 for 8- and 16-bit values of either sign; the
    // result keeps the element's width and signedness.
    static S mix(S a, S b, int32_t f)
    {
        return (S)(((int32_t)a * (ONE - f) + (int32_t)b * f) >> BITS);
    }
    static S mix_inner(S a, S b, int32_t f) { return mix(a, b, f); }
};

using int8_kernel = narrow_kernel<int8_t, 8, 255>;
using uint8_kernel = narrow_kernel<uint8_t, 8, 255>;
using int16_kernel = narrow_kernel<int16_t, 15, 32767>;
using uint16_kernel = narrow_kernel<uint16_t, 15, 32767>;

struct int32_kernel {
    using elem = int32_t;
    static constexpr int32_t W = 15;
    static constexpr bool ENDS_WHOLE = false;
    // 32-bit products that wrap around, then an arithmetic shift.
    static int32_t mix(int32_t a, int32_t b, int32_t f)
    {
        const uint32_t s = (uint32_t)a * (uint32_t)(32767 - f) + (uint32_t)b * (uint32_t)f;
        return (int32_t)s >> 15;
    }
    static int32_t mix_inner(int32_t a, int32_t b, int32_t f) { return mix(a, b, f); }
};

struct float_kernel {
    using elem = float;
    static constexpr int32_t W = 30;
    static constexpr bool ENDS_WHOLE = false;
    static float mix(float a, float b, int32_t f)
    {
        const float w = (float)f * (1.0f / 1073741824.0f);
        return a * (1.0f - w) + b * w;
    }
    static float mix_inner(float a, float b, int32_t f) { return mix(a, b, f); }
};

// Colour words, mixed by the scaled copy's colour mix.
struct color_kernel {
    using elem = uint32_t;
    static constexpr int32_t W = 8;
    static constexpr bool ENDS_WHOLE = true;
    // A fraction strictly between the ends: the channels are always mixed.
    static uint32_t mix_inner(uint32_t a, uint32_t b, int32_t f)
    {
        return color_mix_inner(a, b, f);
    }
    static uint32_t mix(uint32_t a, uint32_t b, int32_t f) { return color_mix(a, b, f); }
};

// Nearest sampling moves whole elements, so only their width matters.
template <typename E> void copy_nearest(const copy_resize_params *p, const copy_plan &c)
{
    const E *src = static_cast<const E *>(p->src) + c.sy * c.src_stride + c.sx;
    E *dest = static_cast<E *>(p->dest) + c.dy * c.dest_stride + c.dx;
    const int32_t shift_x = c.shift_x;
    const int32_t step_x = c.step_x;
    const int32_t dw = c.dw;
    int32_t y = 0;
    for (int32_t i = 0; i < c.dh; i++) {
        const E *s = src + (int64_t)(y >> c.shift_y) * c.src_stride;
        E *d = dest + (int64_t)i * c.dest_stride;
        int32_t x = 0;
        for (int32_t j = 0; j < dw; j++) {
            d[j] = s[x >> shift_x];
            x += step_x;
        }
        y += c.step_y;
    }
}

// One destination row mixed horizontally from one source row; used by the
// colour kernel when the vertical fraction takes one row whole.
template <typename K, bool UP>
void mix_row(typename K::elem *d, const typename K::elem *s, const copy_plan &c, const fraction &fx)
{
    const int32_t last = c.sw - 1;
    const int32_t shift_x = c.shift_x;
    const int32_t step_x = c.step_x;
    int32_t x = 0;
    for (int32_t j = 0; j < c.dw; j++) {
        const int32_t xi = x >> shift_x;
        const int32_t xn = xi < last ? xi + 1 : last;
        d[j] = K::mix(s[xi], s[xn], fraction_of<UP>(x, fx));
        x += step_x;
    }
}

// One destination row mixed from two source rows. With the colour kernel
// the caller has taken the vertical end cases, so the vertical mix always
// mixes.
template <typename K, bool UP>
void mix_two_rows(typename K::elem *d, const typename K::elem *s0, const typename K::elem *s1,
                  int32_t g, const copy_plan &c, const fraction &fx)
{
    using E = typename K::elem;
    const int32_t last = c.sw - 1;
    const int32_t shift_x = c.shift_x;
    const int32_t step_x = c.step_x;
    int32_t x = 0;
    for (int32_t j = 0; j < c.dw; j++) {
        const int32_t xi = x >> shift_x;
        const int32_t xn = xi < last ? xi + 1 : last;
        const int32_t f = fraction_of<UP>(x, fx);
        const E h0 = K::mix(s0[xi], s0[xn], f);
        const E h1 = K::mix(s1[xi], s1[xn], f);
        d[j] = K::mix_inner(h0, h1, g);
        x += step_x;
    }
}

template <typename K, bool UP>
void copy_bilinear_rows(const copy_resize_params *p, const copy_plan &c)
{
    using E = typename K::elem;
    const E *src = static_cast<const E *>(p->src) + c.sy * c.src_stride + c.sx;
    E *dest = static_cast<E *>(p->dest) + c.dy * c.dest_stride + c.dx;
    const fraction fx = make_fraction(c.shift_x, K::W);
    const fraction fy = make_fraction(c.shift_y, K::W);
    const int32_t last_row = c.sh - 1;

    int32_t y = 0;
    for (int32_t i = 0; i < c.dh; i++, y += c.step_y) {
        const int32_t yi = y >> c.shift_y;
        const int32_t yn = yi < last_row ? yi + 1 : last_row;
        const int32_t g = fraction_of(y, fy);
        const E *s0 = src + (int64_t)yi * c.src_stride;
        const E *s1 = src + (int64_t)yn * c.src_stride;
        E *d = dest + (int64_t)i * c.dest_stride;

        // A one-column source has nothing to mix across: column 0 of the
        // two rows is mixed once and fills the row.
        if (c.sw < 2) {
            const E v = K::mix(s0[0], s1[0], g);
            for (int32_t j = 0; j < c.dw; j++)
                d[j] = v;
            continue;
        }
        if constexpr (K::ENDS_WHOLE) {
            if (g <= 0) {
                mix_row<K, UP>(d, s0, c, fx);
                continue;
            }
            if (g > 254) {
                mix_row<K, UP>(d, s1, c, fx);
                continue;
            }
        }
        mix_two_rows<K, UP>(d, s0, s1, g, c, fx);
    }
}

// ---------------------------------------------------------------------------
// The copies of arrays that do not overlap. Each destination column reads
// the same source columns and fraction in every row, so these are worked
// out once into tables; and a destination row reads the same source rows as
// many others, so its work is shared. The widest tables, those of a colour
// copy, take some 50 KB of stack; narrower strips would cost more than they
// save, since reading and writing short pieces of many rows is slow.

constexpr int32_t STRIP = COPY_RESIZE_STRIP;

// Whether the two arrays share a byte. Then each row must read the source
// as the rows written before it left it, and the copy runs in the plain
// order above.
bool arrays_overlap(const copy_resize_params *p)
{
    const uint64_t e = (uint64_t)vel_vm_element_size(p->type);
    const uintptr_t d = (uintptr_t)p->dest, s = (uintptr_t)p->src;
    const uint64_t dn = (uint64_t)p->dest_xsize * (uint64_t)p->dest_ysize * e;
    const uint64_t sn = (uint64_t)p->src_xsize * (uint64_t)p->src_ysize * e;
    return d < s + sn && s < d + dn;
}

int32_t strip_width(int32_t j0, const copy_plan &c)
{
    return c.dw - j0 < STRIP ? c.dw - j0 : STRIP;
}

// The groups of eight columns of a strip that can be picked out of a few
// loads: as many from the strip's start as keep their loads inside the sw
// source columns of a row. Columns only grow, so once a group's loads pass
// the row's end every later group's do too.
void plan_picks(copy_resize_picks *t, const int32_t *col, int32_t n, int32_t sw)
{
    const int32_t full = n / 8;
    int32_t loads = 1;
    for (int32_t g = 0; g < full; g++) {
        const int32_t need = (col[8 * g + 7] - col[8 * g]) / 8 + 1;
        if (need > loads) loads = need;
    }
    t->loads = loads;
    t->groups = 0;
    if (loads > COPY_RESIZE_PICK_LOADS) return;
    int32_t g = 0;
    for (; g < full && col[8 * g] + 8 * loads <= sw; g++) {
        t->first[g] = col[8 * g];
        for (int32_t k = 0; k < 8; k++)
            t->lane[8 * g + k] = col[8 * g + k] - col[8 * g];
    }
    t->groups = g;
}

// Nearest sampling through a column table; a row that reads the same
// source row as the one above it is a copy of that row. Elements of 4 bytes
// are picked eight at a time where the processor can.
template <typename E> void copy_nearest_strips(const copy_resize_params *p, const copy_plan &c)
{
    const E *src = static_cast<const E *>(p->src) + c.sy * c.src_stride + c.sx;
    E *dest = static_cast<E *>(p->dest) + c.dy * c.dest_stride + c.dx;
    int32_t col[STRIP];
    copy_resize_pick_fn pick = nullptr;
    if (sizeof(E) == 4 && cpu_has(CPU_AVX2)) pick = copy_resize_pick_avx2();
    copy_resize_picks picks;
    picks.groups = 0;
    for (int32_t j0 = 0; j0 < c.dw; j0 += STRIP) {
        const int32_t n = strip_width(j0, c);
        int32_t x = j0 * c.step_x;
        for (int32_t k = 0; k < n; k++, x += c.step_x)
            col[k] = x >> c.shift_x;
        if (pick) plan_picks(&picks, col, n, c.sw);
        const E *above = nullptr;
        int32_t y = 0;
        for (int32_t i = 0; i < c.dh; i++, y += c.step_y) {
            const E *s = src + (int64_t)(y >> c.shift_y) * c.src_stride;
            E *d = dest + (int64_t)i * c.dest_stride + j0;
            if (s == above) {
                std::memcpy(d, d - c.dest_stride, (size_t)n * sizeof(E));
                continue;
            }
            above = s;
            int32_t k = 0;
            if constexpr (sizeof(E) == 4) {
                if (picks.groups) {
                    pick(reinterpret_cast<uint32_t *>(d), reinterpret_cast<const uint32_t *>(s),
                         &picks);
                    k = 8 * picks.groups;
                }
            }
            for (; k + 4 <= n; k += 4) {
                const E a = s[col[k]], b = s[col[k + 1]], e = s[col[k + 2]], f = s[col[k + 3]];
                d[k] = a;
                d[k + 1] = b;
                d[k + 2] = e;
                d[k + 3] = f;
            }
            for (; k < n; k++)
                d[k] = s[col[k]];
        }
    }
}

template <bool UP>
void plan_columns(copy_resize_columns *t, int32_t j0, const copy_plan &c, const fraction &fx)
{
    const int32_t last = c.sw - 1;
    t->n = strip_width(j0, c);
    t->last = last;
    int32_t x = j0 * c.step_x;
    for (int32_t k = 0; k < t->n; k++, x += c.step_x) {
        const int32_t xi = x >> c.shift_x;
        t->xi[k] = xi;
        t->xn[k] = xi < last ? xi + 1 : last;
        t->f[k] = fraction_of<UP>(x, fx);
    }
}

// One source row mixed horizontally over the strip's columns, and two such
// rows mixed vertically: the work of the two passes of the plain loop.
template <typename K> struct bilinear_passes {
    using E = typename K::elem;
    static void plan(copy_resize_columns *) {}
    static void horizontal(E *h, const E *s, const E *, const copy_resize_columns &t)
    {
        for (int32_t k = 0; k < t.n; k++)
            h[k] = K::mix(s[t.xi[k]], s[t.xn[k]], t.f[k]);
    }
    static void vertical(E *d, const E *h0, const E *h1, int32_t g, int32_t n, bool)
    {
        for (int32_t k = 0; k < n; k++)
            d[k] = K::mix_inner(h0[k], h1[k], g);
    }
    static void finish(bool) {}
};

// The colour loops of processors without a wider family, in 16-byte lanes
// that gather their pixels one by one.
struct plain {
    static constexpr bool PICKS = false;
    template <typename V> static void stream(uint32_t *d, V v)
    {
#if defined(__SSE2__)
        _mm_stream_si128(reinterpret_cast<__m128i *>(d), (__m128i)v);
#else
        lanes_store(d, v);
#endif
    }
};

using plain_lanes = lanes_of<16, plain>;

COPY_RESIZE_COLOR_FAMILY(plain_color_family, plain_lanes, false)

// The widest family this processor runs, chosen once.
const copy_resize_color_ops &color_family()
{
    static const copy_resize_color_ops *ops = [] {
        const copy_resize_color_ops *wide = nullptr;
#if defined(__x86_64__) || defined(__i386__)
        if (cpu_has(CPU_AVX2)) wide = copy_resize_color_avx2();
        if (!wide && cpu_has(CPU_SSSE3)) wide = copy_resize_color_ssse3();
#endif
        return wide ? wide : plain_color_family();
    }();
    return *ops;
}

template <> struct bilinear_passes<color_kernel> {
    using E = uint32_t;
    static void plan(copy_resize_columns *t)
    {
        const copy_resize_color_ops &ops = color_family();
        const int32_t n = ops.group;
        t->groups = t->n / n;
        for (int32_t g = 0; g < t->groups; g++) {
            const int32_t k = n * g, base = t->xi[k];
            // The second load reads the group's width of pixels after the
            // first.
            bool fits = ops.picks && base + n <= t->last;
            t->ends[g] = false;
            for (int32_t m = 0; m < n; m++) {
                t->ends[g] = t->ends[g] || t->f[k + m] <= 0 || t->f[k + m] > 254;
                const int32_t offset = t->xi[k + m] - base;
                fits = fits && offset < n && t->xn[k + m] == t->xi[k + m] + 1;
                uint8_t *o = t->order + 4 * (k + m);
                const uint32_t lane = (uint32_t)offset & (uint32_t)(n - 1);
                for (int32_t byte = 0; byte < 4; byte++)
                    o[byte] = ops.lane_index ? (uint8_t)(byte ? 0 : lane)
                                             : (uint8_t)(4 * lane + (uint32_t)byte);
            }
            t->shuffled[g] = fits;
            t->base[g] = base;
        }
    }
    static void horizontal(uint32_t *h, const uint32_t *s, const uint32_t *ahead,
                           const copy_resize_columns &t)
    {
        color_family().horizontal(h, s, ahead, &t);
    }
    // The caller has taken the vertical end fractions: this always mixes.
    static void vertical(uint32_t *d, const uint32_t *h0, const uint32_t *h1, int32_t g, int32_t n,
                         bool stream)
    {
        const copy_resize_color_ops &ops = color_family();
        (stream ? ops.vertical_streamed : ops.vertical)(d, h0, h1, g, n);
    }
    // Streamed stores are ordered by a fence before the copy returns, so
    // that whoever the caller hands the pixels to sees them.
    static void finish(bool stream)
    {
#if defined(__SSE2__)
        if (stream) _mm_sfence();
#else
        (void)stream;
#endif
    }
};

// A destination of this many bytes or more is written past the caches
// where the processor can: it is larger than a core's share of the last
// cache level on current processors, so keeping it would evict more than
// it saves, and streamed stores do not read each line before writing it.
constexpr int64_t STREAM_BYTES = int64_t(4) << 20;

// Bilinear sampling in two passes: each source row is mixed horizontally
// once into one of two row buffers, however many destination rows read it,
// and each destination row mixes its two buffered rows vertically.
template <typename K, bool UP>
void copy_bilinear_strips(const copy_resize_params *p, const copy_plan &c)
{
    using E = typename K::elem;
    using passes = bilinear_passes<K>;
    const E *src = static_cast<const E *>(p->src) + c.sy * c.src_stride + c.sx;
    E *dest = static_cast<E *>(p->dest) + c.dy * c.dest_stride + c.dx;
    const fraction fx = make_fraction(c.shift_x, K::W);
    const fraction fy = make_fraction(c.shift_y, K::W);
    const int32_t last_row = c.sh - 1;
    const bool stream = (int64_t)c.dw * c.dh * (int64_t)sizeof(E) >= STREAM_BYTES;
    copy_resize_columns t;
    E h[2][STRIP];
    for (int32_t j0 = 0; j0 < c.dw; j0 += STRIP) {
        plan_columns<UP>(&t, j0, c, fx);
        passes::plan(&t);
        int32_t held[2] = {-1, -1};
        // The buffer holding source row r mixed, made in the buffer that
        // does not hold row keep; row ahead is fetched meanwhile.
        auto mixed = [&](int32_t r, int32_t keep, int32_t ahead) -> const E * {
            if (held[0] == r) return h[0];
            if (held[1] == r) return h[1];
            const int slot = held[0] == keep ? 1 : 0;
            passes::horizontal(h[slot], src + (int64_t)r * c.src_stride,
                               src + (int64_t)ahead * c.src_stride, t);
            held[slot] = r;
            return h[slot];
        };
        int32_t y = 0;
        for (int32_t i = 0; i < c.dh; i++, y += c.step_y) {
            const int32_t yi = y >> c.shift_y;
            const int32_t yn = yi < last_row ? yi + 1 : last_row;
            const int32_t g = fraction_of(y, fy);
            // The rows the next destination row reads: each row mixed now
            // fetches the one that takes its place there, since a row of
            // the source often spans a memory page, which the processor's
            // own fetching ahead does not cross.
            const int32_t next = i + 1 < c.dh ? (y + c.step_y) >> c.shift_y : yi;
            const int32_t next_n = next < last_row ? next + 1 : last_row;
            E *d = dest + (int64_t)i * c.dest_stride + j0;
            if constexpr (K::ENDS_WHOLE) {
                if (g <= 0 || g > 254) {
                    const E *row = g <= 0 ? mixed(yi, -1, next) : mixed(yn, -1, next_n);
                    std::memcpy(d, row, (size_t)t.n * sizeof(E));
                    continue;
                }
            }
            const E *h0 = mixed(yi, yn, next);
            const E *h1 = mixed(yn, yi, next_n);
            passes::vertical(d, h0, h1, g, t.n, stream);
        }
    }
    passes::finish(stream);
}

// A one-column source keeps the plain loop, which fills each row with one
// value; so do arrays that overlap.
template <typename K, bool UP>
void copy_bilinear_rows_or_strips(const copy_resize_params *p, const copy_plan &c)
{
    if (c.sw < 2 || arrays_overlap(p))
        copy_bilinear_rows<K, UP>(p, c);
    else
        copy_bilinear_strips<K, UP>(p, c);
}

template <typename E> void copy_nearest_or_strips(const copy_resize_params *p, const copy_plan &c)
{
    if (arrays_overlap(p))
        copy_nearest<E>(p, c);
    else
        copy_nearest_strips<E>(p, c);
}

template <typename K> void copy_bilinear(const copy_resize_params *p, const copy_plan &c)
{
    if (make_fraction(c.shift_x, K::W).left)
        copy_bilinear_rows_or_strips<K, true>(p, c);
    else
        copy_bilinear_rows_or_strips<K, false>(p, c);
}

} // namespace

void vel_vm_copy_and_resize(copy_resize_params *p)
{
    if (!p) return;
    const uint32_t mode = p->flags & MODE_BITS;
    const bool bilinear = (p->flags & SAMPLING_BITS) == SAMPLING_BILINEAR;
    const int32_t type = p->type;

    copy_plan c;
    if (!clip_regions(p, &c)) return;
    plan_steps(bilinear, &c);

    // Colour words are 32 bits wide: arrays of narrower or wider elements
    // cannot be read as colours without leaving them or misreading them,
    // so colour mode copies only 4-byte elements.
    if (mode == MODE_COLOR) {
        if (type != VEL_INT32 && type != VEL_FLOAT32) return;
        if (bilinear)
            copy_bilinear<color_kernel>(p, c);
        else
            copy_nearest_or_strips<uint32_t>(p, c);
        return;
    }

    const bool is_unsigned = mode == MODE_UNSIGNED;
    switch (type) {
    case VEL_INT8:
        if (!bilinear)
            copy_nearest_or_strips<uint8_t>(p, c);
        else if (is_unsigned)
            copy_bilinear<uint8_kernel>(p, c);
        else
            copy_bilinear<int8_kernel>(p, c);
        break;
    case VEL_INT16:
        if (!bilinear)
            copy_nearest_or_strips<uint16_t>(p, c);
        else if (is_unsigned)
            copy_bilinear<uint16_kernel>(p, c);
        else
            copy_bilinear<int16_kernel>(p, c);
        break;
    case VEL_INT32:
        if (!bilinear)
            copy_nearest_or_strips<uint32_t>(p, c);
        else
            copy_bilinear<int32_kernel>(p, c);
        break;
    case VEL_FLOAT32:
        if (!bilinear)
            copy_nearest_or_strips<uint32_t>(p, c);
        else
            copy_bilinear<float_kernel>(p, c);
        break;
    default:
        // INT64 and FLOAT64 have no arithmetic here; they are left alone.
        break;
    }
}

void vel_vm_copy_and_resize_whole(void *dest, int32_t dest_xsize, int32_t dest_ysize,
                                  const void *src, int32_t src_xsize, int32_t src_ysize,
                                  int32_t type, uint32_t flags)
{
    copy_resize_params p;
    std::memset(&p, 0, sizeof(p));
    p.dest = dest;
    p.src = src;
    p.type = type;
    p.flags = flags;
    p.dest_xsize = p.dest_region_xsize = dest_xsize;
    p.dest_ysize = p.dest_region_ysize = dest_ysize;
    p.src_xsize = p.src_region_xsize = src_xsize;
    p.src_ysize = p.src_region_ysize = src_ysize;
    vel_vm_copy_and_resize(&p);
}
