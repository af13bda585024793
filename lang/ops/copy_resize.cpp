// Scaled copy: a rectangle of one element array stretched or shrunk onto a
// rectangle of another, with nearest or bilinear sampling in 32-bit fixed point.
#include "lang/ops/copy_resize.h"

#include <cstdint>
#include <cstring>

#include "lang/vm/vm.h"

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

// Colour words 0x00BBGGRR are mixed per channel, red and blue together and
// green alone, with weights summing to 256. The end fractions take a word
// unchanged, top byte included; a mixed word has a zero top byte.
struct color_kernel {
    using elem = uint32_t;
    static constexpr int32_t W = 8;
    static constexpr bool ENDS_WHOLE = true;
    // A fraction strictly between the ends: the channels are always mixed.
    static uint32_t mix_inner(uint32_t a, uint32_t b, int32_t f)
    {
        const uint32_t k = (uint32_t)f & 0xFFu;
        const uint32_t r = 256u - k;
        const uint32_t rb = (((a & 0x00FF00FFu) * r + (b & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu;
        const uint32_t g = (((a & 0x0000FF00u) * r + (b & 0x0000FF00u) * k) >> 8) & 0x0000FF00u;
        return rb | g;
    }
    static uint32_t mix(uint32_t a, uint32_t b, int32_t f)
    {
        const uint32_t m = mix_inner(a, b, f);
        return f <= 0 ? a : (f > 254 ? b : m);
    }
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

template <typename K> void copy_bilinear(const copy_resize_params *p, const copy_plan &c)
{
    if (make_fraction(c.shift_x, K::W).left)
        copy_bilinear_rows<K, true>(p, c);
    else
        copy_bilinear_rows<K, false>(p, c);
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
            copy_nearest<uint32_t>(p, c);
        return;
    }

    const bool is_unsigned = mode == MODE_UNSIGNED;
    switch (type) {
    case VEL_INT8:
        if (!bilinear)
            copy_nearest<uint8_t>(p, c);
        else if (is_unsigned)
            copy_bilinear<uint8_kernel>(p, c);
        else
            copy_bilinear<int8_kernel>(p, c);
        break;
    case VEL_INT16:
        if (!bilinear)
            copy_nearest<uint16_t>(p, c);
        else if (is_unsigned)
            copy_bilinear<uint16_kernel>(p, c);
        else
            copy_bilinear<int16_kernel>(p, c);
        break;
    case VEL_INT32:
        if (!bilinear)
            copy_nearest<uint32_t>(p, c);
        else
            copy_bilinear<int32_kernel>(p, c);
        break;
    case VEL_FLOAT32:
        if (!bilinear)
            copy_nearest<uint32_t>(p, c);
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
