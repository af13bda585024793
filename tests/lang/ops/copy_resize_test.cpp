// Scaled copy: exact results of nearest and bilinear sampling, clipping that
// rescales, the colour and unsigned modes, a randomised comparison with a
// slow reference, and hostile regions that must never leave the arrays.
#include "lang/ops/copy_resize.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

#include "lang/vm/vm.h"

namespace {

constexpr int ELEMENT_SIZES[] = {1, 2, 4, 8, 4, 8};

// An element array of exactly its size (so that the address sanitizer
// catches any access past it), filled with a recognisable pattern.
struct array {
    int32_t type = VEL_INT8, xsize = 0, ysize = 0;
    std::unique_ptr<uint8_t[]> bytes;

    array(int32_t t, int32_t xs, int32_t ys) : type(t), xsize(xs), ysize(ys)
    {
        bytes.reset(new uint8_t[byte_size()]);
        for (size_t i = 0; i < byte_size(); i++)
            bytes[i] = (uint8_t)(0xA5 ^ (i * 7));
    }
    size_t count() const { return (size_t)xsize * (size_t)ysize; }
    size_t byte_size() const { return count() * ELEMENT_SIZES[type]; }
    template <typename T> T *as() { return reinterpret_cast<T *>(bytes.get()); }
    std::vector<uint8_t> snapshot() const
    {
        return std::vector<uint8_t>(bytes.get(), bytes.get() + byte_size());
    }
};

copy_resize_params params_for(array &dest, array &src, uint32_t flags)
{
    copy_resize_params p;
    std::memset(&p, 0, sizeof(p));
    p.dest = dest.bytes.get();
    p.src = src.bytes.get();
    p.type = src.type;
    p.flags = flags;
    p.dest_xsize = dest.xsize;
    p.dest_ysize = dest.ysize;
    p.src_xsize = src.xsize;
    p.src_ysize = src.ysize;
    return p;
}

void set_dest_region(copy_resize_params &p, int32_t x, int32_t y, int32_t xs, int32_t ys)
{
    p.dest_region_x = x;
    p.dest_region_y = y;
    p.dest_region_xsize = xs;
    p.dest_region_ysize = ys;
}

void set_src_region(copy_resize_params &p, int32_t x, int32_t y, int32_t xs, int32_t ys)
{
    p.src_region_x = x;
    p.src_region_y = y;
    p.src_region_xsize = xs;
    p.src_region_ysize = ys;
}

// ---------------------------------------------------------------------------
// The reference: the clipping rules, the stepping and the mixes written out
// one element at a time in 64-bit arithmetic, with positions computed as
// products rather than sums.

struct ref_region {
    int64_t x, y, w, h;
};

bool ref_clip(const copy_resize_params &p, ref_region *d, ref_region *s)
{
    if (p.dest_xsize < 1 || p.dest_ysize < 1 || p.src_xsize < 1 || p.src_ysize < 1) return false;
    const bool dest_present = p.dest_region_xsize != 0 || p.dest_region_ysize != 0;
    if (dest_present) {
        if (p.dest_region_x >= p.dest_xsize || p.dest_region_y >= p.dest_ysize ||
            p.src_region_x >= p.src_xsize || p.src_region_y >= p.src_ysize)
            return false;
        *d = {p.dest_region_x, p.dest_region_y, p.dest_region_xsize, p.dest_region_ysize};
        if (d->x < 0) d->w += d->x, d->x = 0;
        if (d->y < 0) d->h += d->y, d->y = 0;
    } else {
        *d = {0, 0, p.dest_xsize, p.dest_ysize};
    }
    if (d->w < 1 || d->h < 1) return false;
    d->w = std::min<int64_t>(d->w, p.dest_xsize - d->x);
    d->h = std::min<int64_t>(d->h, p.dest_ysize - d->y);

    const bool src_present = p.src_region_xsize != 0 || p.src_region_ysize != 0;
    if (src_present) {
        *s = {p.src_region_x, p.src_region_y, p.src_region_xsize, p.src_region_ysize};
        if (s->x < 0) s->w += s->x, s->x = 0;
        if (s->y < 0) s->h += s->y, s->y = 0;
        if (s->x >= p.src_xsize || s->y >= p.src_ysize) return false;
    } else {
        *s = {0, 0, p.src_xsize, p.src_ysize};
    }
    if (s->w < 1 || s->h < 1) return false;
    s->w = std::min<int64_t>(s->w, p.src_xsize - s->x);
    s->h = std::min<int64_t>(s->h, p.src_ysize - s->y);
    return true;
}

int64_t ref_shift(int64_t span)
{
    if (span < 2) return 30;
    for (int64_t c = 1; c <= 30; c++)
        if ((int64_t(1) << c) >= span) return 30 - c;
    return 0;
}

int64_t ref_fraction(int64_t pos, int64_t shift, int64_t width)
{
    const int64_t bits = pos & ((int64_t(1) << shift) - 1);
    return shift >= width ? bits >> (shift - width) : bits << (width - shift);
}

enum ref_kind { K_S8, K_U8, K_S16, K_U16, K_I32, K_F32, K_COLOR, K_NONE };

int64_t ref_int(const uint8_t *base, int64_t i, ref_kind k)
{
    switch (k) {
    case K_S8:
        return (int8_t)base[i];
    case K_U8:
        return base[i];
    case K_S16: {
        int16_t v;
        std::memcpy(&v, base + 2 * i, 2);
        return v;
    }
    case K_U16: {
        uint16_t v;
        std::memcpy(&v, base + 2 * i, 2);
        return v;
    }
    case K_I32: {
        int32_t v;
        std::memcpy(&v, base + 4 * i, 4);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, base + 4 * i, 4);
        return v;
    }
    }
}

float ref_float(const uint8_t *base, int64_t i)
{
    float v;
    std::memcpy(&v, base + 4 * i, 4);
    return v;
}

// Mixes of the integer kinds, with the result cut to the kind's width.
int64_t ref_mix_int(int64_t a, int64_t b, int64_t f, ref_kind k)
{
    switch (k) {
    case K_S8:
        return (int8_t)((a * (255 - f) + b * f) >> 8);
    case K_U8:
        return (uint8_t)((a * (255 - f) + b * f) >> 8);
    case K_S16:
        return (int16_t)((a * (32767 - f) + b * f) >> 15);
    case K_U16:
        return (uint16_t)((a * (32767 - f) + b * f) >> 15);
    case K_I32: {
        const uint32_t wrapped = (uint32_t)(a * (32767 - f) + b * f);
        return (int64_t)(int32_t)wrapped >> 15;
    }
    default: {
        const uint32_t x = (uint32_t)a, y = (uint32_t)b;
        if (f <= 0) return x;
        if (f > 254) return y;
        const uint32_t kk = (uint32_t)f & 0xFF;
        const uint32_t rb = (((x & 0xFF00FF) * (256 - kk) + (y & 0xFF00FF) * kk) >> 8) & 0xFF00FF;
        const uint32_t g = (((x & 0xFF00) * (256 - kk) + (y & 0xFF00) * kk) >> 8) & 0xFF00;
        return rb | g;
    }
    }
}

float ref_mix_float(float a, float b, int64_t f)
{
    const float w = (float)f * (1.0f / 1073741824.0f);
    return a * (1.0f - w) + b * w;
}

void ref_store(uint8_t *base, int64_t i, int64_t v, ref_kind k)
{
    if (k == K_S8 || k == K_U8)
        base[i] = (uint8_t)v;
    else if (k == K_S16 || k == K_U16) {
        uint16_t t = (uint16_t)v;
        std::memcpy(base + 2 * i, &t, 2);
    } else {
        uint32_t t = (uint32_t)v;
        std::memcpy(base + 4 * i, &t, 4);
    }
}

void reference_copy(copy_resize_params p)
{
    const uint32_t mode = p.flags & 0xF0;
    const bool bilinear = (p.flags & 0xF) == 2;
    ref_kind k;
    if (mode == 16) {
        k = p.type == VEL_INT32 || p.type == VEL_FLOAT32 ? K_COLOR : K_NONE;
    } else {
        const bool u = mode == 32;
        switch (p.type) {
        case VEL_INT8:
            k = u ? K_U8 : K_S8;
            break;
        case VEL_INT16:
            k = u ? K_U16 : K_S16;
            break;
        case VEL_INT32:
            k = K_I32;
            break;
        case VEL_FLOAT32:
            k = K_F32;
            break;
        default:
            k = K_NONE;
        }
    }
    ref_region d, s;
    if (k == K_NONE || !ref_clip(p, &d, &s)) return;
    const int64_t esize = ELEMENT_SIZES[p.type];
    const int64_t shx = ref_shift(s.w), shy = ref_shift(s.h);
    int64_t stx, sty;
    if (bilinear) {
        stx = s.w < 2 || d.w < 2 ? 0 : ((s.w - 1) << shx) / (d.w - 1);
        sty = s.h < 2 || d.h < 2 ? 0 : ((s.h - 1) << shy) / (d.h - 1);
    } else {
        stx = (s.w << shx) / d.w;
        sty = (s.h << shy) / d.h;
    }
    const int64_t width = k == K_S16 || k == K_U16 || k == K_I32 ? 15 : k == K_F32 ? 30 : 8;
    const uint8_t *src = static_cast<const uint8_t *>(p.src);
    uint8_t *dst = static_cast<uint8_t *>(p.dest);
    for (int64_t i = 0; i < d.h; i++) {
        const int64_t Y = i * sty, yi = Y >> shy;
        const int64_t r0 = s.y + yi, r1 = s.y + (yi + 1 < s.h ? yi + 1 : yi);
        const int64_t g = ref_fraction(Y, shy, width);
        for (int64_t j = 0; j < d.w; j++) {
            const int64_t X = j * stx, xi = X >> shx;
            const int64_t out = (d.y + i) * p.dest_xsize + d.x + j;
            if (!bilinear) {
                const int64_t in = (s.y + yi) * p.src_xsize + s.x + xi;
                std::memcpy(dst + out * esize, src + in * esize, esize);
                continue;
            }
            const int64_t c0 = s.x + (s.w < 2 ? 0 : xi);
            const int64_t c1 = s.x + (s.w < 2 ? 0 : (xi + 1 < s.w ? xi + 1 : xi));
            const int64_t f = ref_fraction(X, shx, width);
            const int64_t i00 = r0 * p.src_xsize + c0, i01 = r0 * p.src_xsize + c1;
            const int64_t i10 = r1 * p.src_xsize + c0, i11 = r1 * p.src_xsize + c1;
            if (k == K_F32) {
                float v;
                if (s.w < 2) {
                    v = ref_mix_float(ref_float(src, i00), ref_float(src, i10), g);
                } else {
                    const float h0 = ref_mix_float(ref_float(src, i00), ref_float(src, i01), f);
                    const float h1 = ref_mix_float(ref_float(src, i10), ref_float(src, i11), f);
                    v = ref_mix_float(h0, h1, g);
                }
                std::memcpy(dst + out * 4, &v, 4);
            } else {
                int64_t v;
                if (s.w < 2) {
                    v = ref_mix_int(ref_int(src, i00, k), ref_int(src, i10, k), g, k);
                } else {
                    const int64_t h0 =
                        ref_mix_int(ref_int(src, i00, k), ref_int(src, i01, k), f, k);
                    const int64_t h1 =
                        ref_mix_int(ref_int(src, i10, k), ref_int(src, i11, k), f, k);
                    v = ref_mix_int(h0, h1, g, k);
                }
                ref_store(dst, out, v, k);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Exact cases

TEST(CopyResize, UnscaledInt16CopiesExactlyOrLowersSlightly)
{
    array src(VEL_INT16, 4, 4);
    for (int i = 0; i < 16; i++)
        src.as<int16_t>()[i] = (int16_t)(1000 + 37 * i);

    array near(VEL_INT16, 4, 4);
    copy_resize_params p = params_for(near, src, RESIZE_INTERP1);
    vel_vm_copy_and_resize(&p);
    EXPECT_EQ(near.snapshot(), src.snapshot());

    array bil(VEL_INT16, 4, 4);
    p = params_for(bil, src, RESIZE_INTERP2);
    vel_vm_copy_and_resize(&p);
    for (int i = 0; i < 16; i++) {
        const int a = 1000 + 37 * i;
        EXPECT_EQ(bil.as<int16_t>()[i], (((a * 32767) >> 15) * 32767) >> 15) << i;
    }
    EXPECT_EQ(bil.as<int16_t>()[0], 998);
}

TEST(CopyResize, OneElementSourceFillsTheRegion)
{
    struct tcase {
        int32_t type;
        uint32_t flags;
        uint32_t value; // bits of the one source element
        uint32_t expect;
    };
    const float f15 = 1.5f;
    uint32_t f15_bits;
    std::memcpy(&f15_bits, &f15, 4);
    const tcase cases[] = {
        {VEL_INT16, RESIZE_INTERP1, 1000, 1000},
        {VEL_INT32, RESIZE_COLOR_INTERP1, 0xAB123456u, 0xAB123456u},
        {VEL_INT32, RESIZE_COLOR_INTERP2, 0xAB123456u, 0xAB123456u},
        {VEL_FLOAT32, RESIZE_INTERP1, f15_bits, f15_bits},
        {VEL_FLOAT32, RESIZE_INTERP2, f15_bits, f15_bits},
        // Integer bilinear makes only the vertical mix: 1000 becomes 999.
        {VEL_INT16, RESIZE_INTERP2, 1000, 999},
        {VEL_INT32, RESIZE_INTERP2, 1000, 999},
    };
    for (const tcase &c : cases) {
        const int e = ELEMENT_SIZES[c.type];
        array src(c.type, 3, 3);
        std::memcpy(src.bytes.get() + 4 * e, &c.value, e); // element (1, 1)
        array dest(c.type, 5, 4);
        const std::vector<uint8_t> before = dest.snapshot();
        copy_resize_params p = params_for(dest, src, c.flags);
        set_src_region(p, 1, 1, 1, 1);
        set_dest_region(p, 1, 1, 3, 2);
        vel_vm_copy_and_resize(&p);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 5; x++) {
                const size_t at = (size_t)(y * 5 + x) * e;
                uint32_t got = 0, was = 0;
                std::memcpy(&got, dest.bytes.get() + at, e);
                std::memcpy(&was, before.data() + at, e);
                const bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
                EXPECT_EQ(got, inside ? c.expect : was)
                    << "type " << c.type << " flags " << c.flags << " at " << x << "," << y;
            }
    }
}

TEST(CopyResize, OneColumnDestinationTakesColumnZero)
{
    // Source region: columns 2..5 of rows 1..3 of a 7 x 5 array.
    array src(VEL_FLOAT32, 7, 5);
    for (int i = 0; i < 35; i++)
        src.as<float>()[i] = (float)i * 0.5f;
    array dest(VEL_FLOAT32, 2, 3);
    const std::vector<uint8_t> before = dest.snapshot();
    copy_resize_params p = params_for(dest, src, RESIZE_INTERP2);
    set_src_region(p, 2, 1, 4, 3);
    set_dest_region(p, 1, 0, 1, 3);
    vel_vm_copy_and_resize(&p);
    for (int y = 0; y < 3; y++) {
        EXPECT_EQ(dest.as<float>()[y * 2 + 1], src.as<float>()[(y + 1) * 7 + 2]) << y;
        EXPECT_EQ(std::memcmp(dest.bytes.get() + y * 8, before.data() + y * 8, 4), 0);
    }

    // INT16 takes the same column, lowered by the two mixes.
    array isrc(VEL_INT16, 7, 5), idest(VEL_INT16, 1, 3);
    for (int i = 0; i < 35; i++)
        isrc.as<int16_t>()[i] = (int16_t)(100 * i);
    p = params_for(idest, isrc, RESIZE_INTERP2);
    set_src_region(p, 2, 1, 4, 3);
    vel_vm_copy_and_resize(&p);
    for (int y = 0; y < 3; y++) {
        const int a = 100 * ((y + 1) * 7 + 2);
        EXPECT_EQ(idest.as<int16_t>()[y], (((a * 32767) >> 15) * 32767) >> 15) << y;
    }
}

TEST(CopyResize, ClippedDestinationChangesTheScale)
{
    array src(VEL_INT8, 8, 1);
    for (int i = 0; i < 8; i++)
        src.as<int8_t>()[i] = (int8_t)(10 + i);
    array dest(VEL_INT8, 10, 1);
    std::memset(dest.bytes.get(), 0, 10);
    copy_resize_params p = params_for(dest, src, RESIZE_INTERP1);
    set_dest_region(p, -2, 0, 6, 1);
    vel_vm_copy_and_resize(&p);
    EXPECT_EQ(p.dest_region_x, 0);
    EXPECT_EQ(p.dest_region_xsize, 4);
    // The whole 8-element source over 4 columns: every second element.
    EXPECT_EQ(dest.snapshot(), (std::vector<uint8_t>{10, 12, 14, 16, 0, 0, 0, 0, 0, 0}));
}

TEST(CopyResize, SourceRegionBeyondTheEdgeCopiesNothing)
{
    const struct {
        int32_t sx, sy;
        bool dest_region;
    } cases[] = {
        {6, 0, true}, {6, 0, false}, {9, 0, true},        {9, 0, false},
        {0, 4, true}, {0, 4, false}, {INT_MAX, 0, false}, {0, INT_MAX, true},
    };
    for (const auto &c : cases) {
        array src(VEL_INT32, 6, 4);
        array dest(VEL_INT32, 6, 4);
        const std::vector<uint8_t> before = dest.snapshot();
        copy_resize_params p = params_for(dest, src, RESIZE_INTERP1);
        set_src_region(p, c.sx, c.sy, 2, 2);
        if (c.dest_region) set_dest_region(p, 0, 0, 3, 3);
        vel_vm_copy_and_resize(&p);
        EXPECT_EQ(dest.snapshot(), before) << c.sx << "," << c.sy << " " << c.dest_region;
    }
}

TEST(CopyResize, ColourMixClearsTheTopByteOnlyWhereItMixes)
{
    // Two equal neighbours stretched over three columns: the middle column
    // is mixed at a fraction of 128, the outer ones are taken whole.
    array src(VEL_INT32, 2, 1);
    src.as<uint32_t>()[0] = src.as<uint32_t>()[1] = 0xAA112233u;
    array dest(VEL_INT32, 3, 1);
    copy_resize_params p = params_for(dest, src, RESIZE_COLOR_INTERP2);
    vel_vm_copy_and_resize(&p);
    EXPECT_EQ(dest.as<uint32_t>()[0], 0xAA112233u);
    EXPECT_EQ(dest.as<uint32_t>()[1], 0x00112233u);
    EXPECT_EQ(dest.as<uint32_t>()[2], 0xAA112233u);

    // Channel by channel: halfway between 0x00 and 0xFF is 0x7F in each.
    src.as<uint32_t>()[0] = 0x00FF0000u;
    src.as<uint32_t>()[1] = 0x0000FFFFu;
    p = params_for(dest, src, RESIZE_COLOR_INTERP2);
    vel_vm_copy_and_resize(&p);
    EXPECT_EQ(dest.as<uint32_t>()[1], 0x007F7F7Fu);
}

TEST(CopyResize, ExactMixesPerTypeAndMode)
{
    // A 2 x 1 source stretched over 3 columns: the middle one mixes the two
    // at half weight (128 of 255, 16384 of 32767), then the vertical mix
    // with a fraction of 0 lowers it once more.
    const struct {
        int32_t type;
        uint32_t flags;
        int64_t a, b;
        int64_t middle, first;
    } cases[] = {
        {VEL_INT8, RESIZE_UNSIGNED_INTERP2, 200, 100, 148, 198},
        {VEL_INT8, RESIZE_INTERP2, -56, 100, 21, -56},
        {VEL_INT16, RESIZE_UNSIGNED_INTERP2, 60000, 10000, 34996, 59996},
        {VEL_INT16, RESIZE_INTERP2, 60000 - 65536, 10000, 2231, -5536},
        // INT32 products wrap around in 32 bits beyond magnitudes of 2^16.
        {VEL_INT32, RESIZE_INTERP2, 100000, 100000, -31076, -31076},
        {VEL_INT32, RESIZE_UNSIGNED_INTERP2, 1000, 3000, 1998, 998},
    };
    for (const auto &c : cases) {
        const int e = ELEMENT_SIZES[c.type];
        array src(c.type, 2, 1), dest(c.type, 3, 1);
        std::memcpy(src.bytes.get(), &c.a, e);
        std::memcpy(src.bytes.get() + e, &c.b, e);
        copy_resize_params p = params_for(dest, src, c.flags);
        vel_vm_copy_and_resize(&p);
        int64_t first = 0, middle = 0;
        std::memcpy(&first, dest.bytes.get(), e);
        std::memcpy(&middle, dest.bytes.get() + e, e);
        // Sign-extend what was read from a narrow element.
        const int shift = 64 - 8 * e;
        first = (int64_t)((uint64_t)first << shift) >> shift;
        middle = (int64_t)((uint64_t)middle << shift) >> shift;
        const int64_t mask = e == 8 ? -1 : (int64_t(1) << (8 * e)) - 1;
        const auto norm = [&](int64_t v) {
            return (int64_t)((uint64_t)(v & mask) << shift) >> shift;
        };
        EXPECT_EQ(middle, norm(c.middle)) << c.type << " " << c.flags;
        EXPECT_EQ(first, norm(c.first)) << c.type << " " << c.flags;
    }
}

TEST(CopyResize, WideAndUndefinedTypesLeaveTheDestinationAlone)
{
    const struct {
        int32_t type;
        uint32_t flags;
    } cases[] = {
        {VEL_INT64, RESIZE_INTERP1},
        {VEL_INT64, RESIZE_INTERP2},
        {VEL_INT64, RESIZE_UNSIGNED_INTERP2},
        {VEL_FLOAT64, RESIZE_INTERP1},
        {VEL_FLOAT64, RESIZE_INTERP2},
        {VEL_FLOAT64, 32 | 1},
        // Colour words are 4 bytes: colour mode on other widths copies
        // nothing rather than read words across element boundaries.
        {VEL_INT8, 16 | 1},
        {VEL_INT16, RESIZE_COLOR_INTERP2},
        {VEL_INT64, RESIZE_COLOR_INTERP2},
        {VEL_FLOAT64, 16 | 1},
        // Unknown type codes.
        {6, RESIZE_INTERP1},
        {-1, RESIZE_INTERP2},
    };
    for (const auto &c : cases) {
        const int32_t storage = c.type >= 0 && c.type <= 5 ? c.type : VEL_INT64;
        array src(storage, 4, 4), dest(storage, 7, 5);
        const std::vector<uint8_t> before = dest.snapshot();
        copy_resize_params p = params_for(dest, src, c.flags);
        p.type = c.type;
        vel_vm_copy_and_resize(&p);
        EXPECT_EQ(dest.snapshot(), before) << c.type << " " << c.flags;
    }
}

TEST(CopyResize, NearestCopiesFloatBitsUnchanged)
{
    // Nearest copies whole elements, NaN payloads and negative zero included.
    array src(VEL_FLOAT32, 2, 1), dest(VEL_FLOAT32, 4, 1);
    src.as<uint32_t>()[0] = 0x7FC01234u;
    src.as<uint32_t>()[1] = 0x80000000u;
    copy_resize_params p = params_for(dest, src, RESIZE_INTERP1);
    vel_vm_copy_and_resize(&p);
    EXPECT_EQ(dest.as<uint32_t>()[0], 0x7FC01234u);
    EXPECT_EQ(dest.as<uint32_t>()[1], 0x7FC01234u);
    EXPECT_EQ(dest.as<uint32_t>()[2], 0x80000000u);
    EXPECT_EQ(dest.as<uint32_t>()[3], 0x80000000u);
}

// ---------------------------------------------------------------------------
// Randomised comparison with the reference

void fill_random(array &a, std::mt19937 &rng)
{
    if (a.type == VEL_FLOAT32) {
        std::uniform_int_distribution<int> v(-100000, 100000);
        for (size_t i = 0; i < a.count(); i++)
            a.as<float>()[i] = (float)v(rng) / 7.0f;
    } else {
        for (size_t i = 0; i < a.byte_size(); i++)
            a.bytes[i] = (uint8_t)rng();
    }
}

int32_t random_coord(std::mt19937 &rng, int32_t size)
{
    switch (rng() % 8) {
    case 0:
        return 0;
    case 1:
        return -(int32_t)(rng() % 6);
    case 2:
        return size - 1 - (int32_t)(rng() % 3);
    default:
        return (int32_t)(rng() % (uint32_t)size);
    }
}

int32_t random_extent(std::mt19937 &rng, int32_t size)
{
    switch (rng() % 10) {
    case 0:
        return 0;
    case 1:
        return -(int32_t)(rng() % 4);
    case 2:
        return size + (int32_t)(rng() % 8);
    default:
        return 1 + (int32_t)(rng() % (uint32_t)(size + 2));
    }
}

TEST(CopyResize, MatchesTheReferenceOnRandomCopies)
{
    std::mt19937 rng(20260221);
    const uint32_t flag_set[] = {0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35, 48, 50, 0x102, 0x1F2};
    const int32_t types[] = {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32, VEL_INT8, VEL_INT64};
    for (int round = 0; round < 3000; round++) {
        const int32_t type = types[rng() % 6];
        const uint32_t flags = flag_set[rng() % 16];
        array src(type, 1 + rng() % 24, 1 + rng() % 24);
        array dest(type, 1 + rng() % 40, 1 + rng() % 40);
        fill_random(src, rng);
        fill_random(dest, rng);
        array expect(type, dest.xsize, dest.ysize);
        std::memcpy(expect.bytes.get(), dest.bytes.get(), dest.byte_size());

        copy_resize_params p = params_for(dest, src, flags);
        if (rng() % 4)
            set_dest_region(p, random_coord(rng, dest.xsize), random_coord(rng, dest.ysize),
                            random_extent(rng, dest.xsize), random_extent(rng, dest.ysize));
        if (rng() % 4)
            set_src_region(p, random_coord(rng, src.xsize), random_coord(rng, src.ysize),
                           random_extent(rng, src.xsize), random_extent(rng, src.ysize));
        copy_resize_params q = p;
        q.dest = expect.bytes.get();
        reference_copy(q);
        vel_vm_copy_and_resize(&p);
        ASSERT_EQ(dest.snapshot(), expect.snapshot())
            << "round " << round << " type " << type << " flags " << flags << " dest " << dest.xsize
            << "x" << dest.ysize << " src " << src.xsize << "x" << src.ysize << " dest region "
            << q.dest_region_x << "," << q.dest_region_y << " " << q.dest_region_xsize << "x"
            << q.dest_region_ysize << " src region " << q.src_region_x << "," << q.src_region_y
            << " " << q.src_region_xsize << "x" << q.src_region_ysize;
    }
}

// Runs the copy p and the reference's copy of it into ref_dest (reading
// ref_src instead of p's source when given).
void copy_with_reference(copy_resize_params p, void *ref_dest, const void *ref_src)
{
    copy_resize_params q = p;
    q.dest = ref_dest;
    if (ref_src) q.src = ref_src;
    reference_copy(q);
    vel_vm_copy_and_resize(&p);
}

TEST(CopyResize, LargeScalesMatchTheReference)
{
    // Strong shrinking and stretching, where the fixed-point steps are
    // furthest from whole numbers.
    std::mt19937 rng(7);
    const struct {
        int32_t type;
        uint32_t flags;
        int32_t sw, sh, dw, dh;
    } cases[] = {
        {VEL_INT32, RESIZE_COLOR_INTERP2, 1000, 3, 7, 700},
        {VEL_INT16, RESIZE_INTERP2, 3, 1000, 999, 5},
        {VEL_FLOAT32, RESIZE_INTERP2, 513, 2, 3, 1025},
        {VEL_INT8, RESIZE_UNSIGNED_INTERP2, 2, 2, 2000, 3},
        {VEL_INT32, RESIZE_INTERP1, 4097, 1, 3, 1},
        {VEL_INT32, RESIZE_INTERP2, 1, 4097, 1, 4000},
        // Rows wider than the copy's column tables, stretched and shrunk.
        {VEL_INT32, RESIZE_COLOR_INTERP2, 1500, 5, 4500, 7},
        {VEL_INT32, RESIZE_COLOR_INTERP2, 9000, 3, 4099, 2},
        {VEL_INT16, RESIZE_INTERP2, 700, 4, 5000, 9},
        {VEL_INT8, RESIZE_INTERP1, 3000, 6, 4444, 13},
    };
    for (const auto &c : cases) {
        array src(c.type, c.sw, c.sh), dest(c.type, c.dw, c.dh), expect(c.type, c.dw, c.dh);
        fill_random(src, rng);
        copy_with_reference(params_for(dest, src, c.flags), expect.bytes.get(), nullptr);
        EXPECT_EQ(dest.snapshot(), expect.snapshot())
            << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
}

// A copy of a whole source array, or of a region of it, onto a region of a
// destination array (all zero: the whole array).
struct copy_region {
    int32_t x, y, xs, ys;
};
struct placed_copy {
    int32_t sw, sh, dw, dh;
    copy_region src, dest;
};

// Runs the placed copy on random elements (with runs of equal ones when
// asked) and expects the reference's result.
void expect_placed_copy(int32_t type, uint32_t flags, const placed_copy &c, bool runs,
                        std::mt19937 &rng)
{
    array src(type, c.sw, c.sh), dest(type, c.dw, c.dh), expect(type, c.dw, c.dh);
    fill_random(src, rng);
    if (runs)
        for (size_t i = 1; i < src.count(); i++)
            if (rng() % 5 == 0) src.as<uint32_t>()[i] = src.as<uint32_t>()[i - 1];
    std::memcpy(expect.bytes.get(), dest.bytes.get(), dest.byte_size());
    copy_resize_params p = params_for(dest, src, flags);
    set_src_region(p, c.src.x, c.src.y, c.src.xs, c.src.ys);
    set_dest_region(p, c.dest.x, c.dest.y, c.dest.xs, c.dest.ys);
    copy_with_reference(p, expect.bytes.get(), nullptr);
    EXPECT_EQ(dest.snapshot(), expect.snapshot())
        << "type " << type << " flags " << flags << " " << c.sw << "x" << c.sh << " to " << c.dw
        << "x" << c.dh << " src region " << c.src.x << "," << c.src.y << " " << c.src.xs << "x"
        << c.src.ys << " dest region " << c.dest.x << "," << c.dest.y << " " << c.dest.xs << "x"
        << c.dest.ys;
}

// Colour bilinear copies take several pixels at once, picked out of two
// loads where a group's source columns lie close together, taken whole at
// the end fractions, and written past the caches when the destination is
// large. Every placement below must still give the reference's pixels: the
// scales put a group's columns close together, at its width's limit and
// far apart; the regions move the rows' starting addresses through every
// alignment and clip at every edge.
TEST(CopyResize, ColourBilinearMatchesTheReferenceOverScalesAndPlacements)
{
    const placed_copy cases[] = {
        // Stretched by a non-integer factor, several columns per pixel.
        {37, 23, 301, 45, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Stretched a little under twice, as a picture onto a screen.
        {103, 50, 190, 53, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // An integer factor: every eighth column and row lands on a pixel.
        {17, 9, 129, 65, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // A group of eight columns spanning seven or eight source pixels.
        {64, 12, 67, 13, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {71, 5, 80, 6, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Unscaled: every fraction is an end fraction.
        {50, 20, 50, 20, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Shrunk by two, by a non-integer factor and a little.
        {200, 100, 100, 50, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {333, 77, 140, 31, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {70, 40, 64, 37, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Source regions away from the array's corner.
        {90, 60, 211, 97, {3, 2, 41, 29}, {0, 0, 0, 0}},
        {90, 60, 211, 97, {50, 31, 40, 29}, {0, 0, 0, 0}},
        // Destination regions at every offset of a row's first pixel in a
        // 32-byte line, in rows of odd length.
        {45, 30, 307, 41, {0, 0, 0, 0}, {1, 1, 250, 30}},
        {45, 30, 307, 41, {2, 0, 251, 39}, {2, 0, 251, 39}},
        {45, 30, 307, 41, {0, 0, 0, 0}, {3, 5, 199, 33}},
        {45, 30, 307, 41, {0, 0, 0, 0}, {5, 2, 300, 20}},
        {45, 30, 307, 41, {0, 0, 0, 0}, {7, 9, 123, 31}},
        // Clipped at the left and top, and at the right and bottom: the
        // whole source lands on what is left.
        {45, 30, 307, 41, {0, 0, 0, 0}, {-9, -4, 120, 30}},
        {45, 30, 307, 41, {-2, -3, 30, 20}, {250, 30, 100, 40}},
        // Rows wider than one strip of columns.
        {900, 4, 4100, 5, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {5000, 3, 2300, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Destinations large enough to be written past the caches, one of
        // them starting off the stores' alignment.
        {600, 400, 1030, 1020, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {611, 377, 1037, 1030, {5, 3, 600, 370}, {3, 1, 1031, 1027}},
    };
    std::mt19937 rng(29);
    // Random words, top bytes included, with runs of equal pixels.
    for (const placed_copy &c : cases)
        expect_placed_copy(VEL_INT32, RESIZE_COLOR_INTERP2, c, true, rng);
}

// Nearest copies of 4-byte elements take eight columns at once, picked out
// of up to four loads that must stay inside the source row, and the columns
// past the last such group one by one. Every placement below must give the
// reference's elements: scales that stretch, keep the size and shrink to
// each number of loads and past the most, source regions ending at the
// array's last column and row, destination rows starting at every offset in
// a 32-byte line, clipping on every edge and rows wider than one strip.
TEST(CopyResize, NearestPicksMatchTheReferenceOverScalesAndPlacements)
{
    const placed_copy cases[] = {
        {120, 50, 120, 50, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 150, 61, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {37, 23, 301, 45, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 100, 41, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 70, 29, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 60, 25, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 48, 20, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 36, 15, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 28, 12, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 27, 11, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {120, 50, 20, 8, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Sources barely wider than one or two loads.
        {9, 4, 8, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {17, 4, 9, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {16, 3, 16, 3, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Source regions inside the array and reaching its last column.
        {130, 60, 77, 40, {3, 2, 101, 40}, {0, 0, 0, 0}},
        {130, 60, 77, 40, {29, 20, 101, 40}, {0, 0, 0, 0}},
        {130, 60, 77, 40, {-5, -3, 60, 30}, {0, 0, 0, 0}},
        // Destination rows at every offset in a 32-byte line.
        {130, 60, 211, 50, {0, 0, 0, 0}, {1, 1, 70, 30}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {2, 3, 71, 29}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {3, 5, 72, 31}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {4, 0, 73, 28}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {5, 2, 74, 27}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {6, 4, 75, 26}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {7, 9, 76, 25}},
        // Clipped at the left and top, and at the right and bottom.
        {130, 60, 211, 50, {0, 0, 0, 0}, {-9, -4, 90, 30}},
        {130, 60, 211, 50, {0, 0, 0, 0}, {160, 30, 100, 40}},
        // Rows wider than one strip of columns, stretched and shrunk.
        {900, 4, 4100, 5, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {5000, 3, 2300, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    std::mt19937 rng(31);
    for (int32_t type : {VEL_INT32, VEL_FLOAT32})
        for (const placed_copy &c : cases)
            expect_placed_copy(type, RESIZE_INTERP1, c, false, rng);
}

// A container copied onto itself: each row reads the source as the rows
// written before it left it, element by element in the plain order, which
// is the order the reference reads and writes in.
TEST(CopyResize, CopyOntoItselfReadsInThePlainOrder)
{
    std::mt19937 rng(3);
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32}) {
        for (uint32_t flags : {RESIZE_INTERP1, RESIZE_INTERP2, RESIZE_COLOR_INTERP2}) {
            array a(type, 24, 20), expect(type, 24, 20);
            fill_random(a, rng);
            std::memcpy(expect.bytes.get(), a.bytes.get(), a.byte_size());
            // Stretched over an area that covers the source region.
            copy_resize_params p = params_for(a, a, flags);
            set_dest_region(p, 2, 1, 20, 15);
            set_src_region(p, 3, 2, 9, 8);
            copy_with_reference(p, expect.bytes.get(), expect.bytes.get());
            EXPECT_EQ(a.snapshot(), expect.snapshot()) << "type " << type << " flags " << flags;
        }
    }
}

// ---------------------------------------------------------------------------
// Hostile regions: whatever the values, nothing outside the arrays is
// touched (the arrays are exactly their size, for the address sanitizer),
// and what is written matches the reference.

TEST(CopyResize, HostileRegionsStayInsideTheArrays)
{
    struct region {
        int32_t x, y, xs, ys;
    };
    const struct {
        region dest, src;
        bool copies;
    } cases[] = {
        {{INT_MIN, 0, INT_MAX, 3}, {0, 0, 0, 0}, false},
        {{-2, -2, INT_MAX, INT_MAX}, {0, 0, 0, 0}, true},
        {{INT_MAX, 0, 1, 1}, {0, 0, 0, 0}, false},
        {{0, INT_MAX, 1, 1}, {0, 0, 0, 0}, false},
        {{0, 0, INT_MIN, 1}, {0, 0, 0, 0}, false},
        {{0, 0, 0, -3}, {0, 0, 0, 0}, false},
        {{-3, -3, -3, -3}, {0, 0, 0, 0}, false},
        {{INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {0, 0, 0, 0}, false},
        {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {0, 0, 0, 0}, false},
        {{-1, -1, 3, 3}, {INT_MIN, 0, INT_MAX, 2}, false},
        {{0, 0, 0, 0}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
        {{0, 0, 0, 0}, {-1, -1, INT_MAX, INT_MAX}, true},
        {{0, 0, 0, 0}, {2, 2, INT_MAX, INT_MAX}, true},
        {{0, 0, 0, 0}, {INT_MAX, 0, INT_MAX, 1}, false},
        {{0, 0, 0, 0}, {0, 0, INT_MIN, INT_MIN}, false},
        {{0, 0, 0, 0}, {0, 0, 1, INT_MIN}, false},
        {{0, 0, 0, 0}, {-2000000000, 0, 2000000002, 1}, true},
        {{-2000000000, 0, 2000000005, 1}, {0, 0, 0, 0}, true},
        {{5, 3, 1, 1}, {4, 4, 1, 1}, true},
        {{6, 0, 1, 1}, {0, 0, 0, 0}, false},
        {{0, 4, 1, 1}, {0, 0, 0, 0}, false},
    };
    const uint32_t flag_set[] = {RESIZE_INTERP1, RESIZE_INTERP2, RESIZE_COLOR_INTERP2,
                                 RESIZE_UNSIGNED_INTERP2};
    const int32_t types[] = {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32};
    std::mt19937 rng(11);
    for (const auto &c : cases)
        for (int32_t type : types)
            for (uint32_t flags : flag_set) {
                array src(type, 5, 5), dest(type, 6, 4), expect(type, 6, 4);
                fill_random(src, rng);
                std::memcpy(expect.bytes.get(), dest.bytes.get(), dest.byte_size());
                const std::vector<uint8_t> before = dest.snapshot();
                copy_resize_params p = params_for(dest, src, flags);
                set_dest_region(p, c.dest.x, c.dest.y, c.dest.xs, c.dest.ys);
                set_src_region(p, c.src.x, c.src.y, c.src.xs, c.src.ys);
                copy_resize_params q = p;
                q.dest = expect.bytes.get();
                reference_copy(q);
                vel_vm_copy_and_resize(&p);
                EXPECT_EQ(dest.snapshot(), expect.snapshot())
                    << c.dest.x << "," << c.dest.y << "," << c.dest.xs << "," << c.dest.ys;
                const bool colour_skip = flags == RESIZE_COLOR_INTERP2 && type < VEL_INT32;
                if (!c.copies || colour_skip)
                    EXPECT_EQ(dest.snapshot(), before)
                        << c.dest.x << "," << c.dest.y << "," << c.dest.xs << "," << c.dest.ys;
                else
                    EXPECT_NE(dest.snapshot(), before)
                        << c.dest.x << "," << c.dest.y << "," << c.dest.xs << "," << c.dest.ys;
                // Whatever was clipped lies inside the arrays.
                if (c.copies && !colour_skip) {
                    EXPECT_GE(p.dest_region_x, 0);
                    EXPECT_LE((int64_t)p.dest_region_x + p.dest_region_xsize, 6);
                    EXPECT_LE((int64_t)p.dest_region_y + p.dest_region_ysize, 4);
                    EXPECT_LE((int64_t)p.src_region_x + p.src_region_xsize, 5);
                    EXPECT_LE((int64_t)p.src_region_y + p.src_region_ysize, 5);
                }
            }
}

TEST(CopyResize, HostileArraySizesAndPointersCopyNothing)
{
    array src(VEL_INT32, 4, 4), dest(VEL_INT32, 4, 4);
    const std::vector<uint8_t> before = dest.snapshot();
    const struct {
        int32_t dxs, dys, sxs, sys;
    } cases[] = {{0, 4, 4, 4}, {4, -1, 4, 4}, {4, 4, INT_MIN, 4}, {4, 4, 4, 0}};
    for (const auto &c : cases) {
        copy_resize_params p = params_for(dest, src, RESIZE_INTERP2);
        p.dest_xsize = c.dxs;
        p.dest_ysize = c.dys;
        p.src_xsize = c.sxs;
        p.src_ysize = c.sys;
        vel_vm_copy_and_resize(&p);
        EXPECT_EQ(dest.snapshot(), before);
    }
    copy_resize_params p = params_for(dest, src, RESIZE_INTERP1);
    p.src = nullptr;
    vel_vm_copy_and_resize(&p);
    p = params_for(dest, src, RESIZE_INTERP1);
    p.dest = nullptr;
    vel_vm_copy_and_resize(&p);
    vel_vm_copy_and_resize(nullptr);
    EXPECT_EQ(dest.snapshot(), before);
}

TEST(CopyResize, RandomHostileRegionsMatchTheReference)
{
    const int32_t values[] = {INT_MIN, INT_MIN + 1, -1000000, -7, -1,      0,
                              1,       2,           3,        6,  1000000, INT_MAX};
    std::mt19937 rng(99);
    const uint32_t flag_set[] = {1, 2, 18, 34, 17};
    const int32_t types[] = {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT32};
    for (int round = 0; round < 20000; round++) {
        const int32_t type = types[rng() % 4];
        array src(type, 1 + rng() % 7, 1 + rng() % 7), dest(type, 1 + rng() % 7, 1 + rng() % 7);
        array expect(type, dest.xsize, dest.ysize);
        fill_random(src, rng);
        std::memcpy(expect.bytes.get(), dest.bytes.get(), dest.byte_size());
        copy_resize_params p = params_for(dest, src, flag_set[rng() % 5]);
        const auto pick = [&] { return values[rng() % 12]; };
        set_dest_region(p, pick(), pick(), pick(), pick());
        set_src_region(p, pick(), pick(), pick(), pick());
        copy_resize_params q = p;
        q.dest = expect.bytes.get();
        reference_copy(q);
        vel_vm_copy_and_resize(&p);
        ASSERT_EQ(dest.snapshot(), expect.snapshot()) << "round " << round;
    }
}

} // namespace
