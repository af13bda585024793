// Scaled copy of a 1024 x 1024 PIXEL picture stretched onto 1920 x 1080 and
// shrunk onto 600 x 450, nearest and colour bilinear against
// pixman_image_composite32 with the same filter, INT32 bilinear (which
// pixman does not do) against a plain loop. Every mode
// is first checked against a plain loop doing our fixed-point arithmetic,
// which pixman's sample positions and rounding do not share.
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef BENCH_HAVE_PIXMAN
#include <pixman.h>
#endif

#include "bench/bench_support.h"
#include "lang/ops/copy_resize.h"
#include "lang/vm/vm.h"

namespace {

constexpr int32_t SW = 1024, SH = 1024;

// The destination sizes, picked by the benchmarks' second argument.
struct dest_size {
    int32_t w, h;
};
constexpr dest_size DESTS[] = {{1920, 1080}, {600, 450}};

const std::vector<uint32_t> &source()
{
    static const std::vector<uint32_t> src = [] {
        std::vector<uint32_t> s((size_t)SW * SH);
        uint32_t seed = 12345;
        for (int32_t y = 0; y < SH; y++)
            for (int32_t x = 0; x < SW; x++) {
                seed = seed * 1103515245u + 12345u;
                // Gradients with a little noise, as in a photograph; values
                // below 2^16 keep the INT32 mixes exact.
                s[(size_t)y * SW + x] = ((uint32_t)(x / 4) & 0xFF) |
                                        ((uint32_t)(y / 4) & 0xFF) << 8 |
                                        ((seed >> 16) & 0x3F) << 16;
            }
        return s;
    }();
    return src;
}

// ---------------------------------------------------------------------------
// The plain loops: positions as products, the same shifts and mixes. They are
// built at -O3 like the scaled copy itself, whatever the benchmark's build.

BENCH_PEER_O3_BEGIN

int32_t shift_for(int32_t span)
{
    if (span < 2) return 30;
    int32_t c = 1;
    while ((1 << c) < span)
        c++;
    return 30 - c;
}

// The sizes arrive as arguments, as they do for the scaled copy, so the
// compiler cannot fold them into constants.
struct sizes {
    int32_t sw, sh, dw, dh;
};

__attribute__((noinline)) void peer_nearest(const uint32_t *src, uint32_t *dst, sizes z)
{
    const int32_t SW = z.sw, SH = z.sh, DW = z.dw, DH = z.dh;
    const int32_t shx = shift_for(SW), shy = shift_for(SH);
    const int32_t stx = (SW << shx) / DW, sty = (SH << shy) / DH;
    for (int32_t i = 0; i < DH; i++) {
        const uint32_t *row = src + (size_t)((i * sty) >> shy) * SW;
        uint32_t *out = dst + (size_t)i * DW;
        for (int32_t j = 0; j < DW; j++)
            out[j] = row[(j * stx) >> shx];
    }
}

inline uint32_t color_mix(uint32_t a, uint32_t b, int32_t f)
{
    if (f <= 0) return a;
    if (f > 254) return b;
    const uint32_t k = (uint32_t)f, r = 256 - k;
    return ((((a & 0xFF00FF) * r + (b & 0xFF00FF) * k) >> 8) & 0xFF00FF) |
           ((((a & 0xFF00) * r + (b & 0xFF00) * k) >> 8) & 0xFF00);
}

inline int32_t int_mix(int32_t a, int32_t b, int32_t f)
{
    return (int32_t)((uint32_t)a * (uint32_t)(32767 - f) + (uint32_t)b * (uint32_t)f) >> 15;
}

template <bool COLOR>
__attribute__((noinline)) void peer_bilinear(const uint32_t *src, uint32_t *dst, sizes z)
{
    const int32_t SW = z.sw, SH = z.sh, DW = z.dw, DH = z.dh;
    const int32_t width = COLOR ? 8 : 15;
    const int32_t shx = shift_for(SW), shy = shift_for(SH);
    const int32_t stx = ((SW - 1) << shx) / (DW - 1), sty = ((SH - 1) << shy) / (DH - 1);
    for (int32_t i = 0; i < DH; i++) {
        const int32_t Y = i * sty, yi = Y >> shy;
        const int32_t g = (Y & ((1 << shy) - 1)) >> (shy - width);
        const uint32_t *r0 = src + (size_t)yi * SW;
        const uint32_t *r1 = src + (size_t)(yi + 1 < SH ? yi + 1 : yi) * SW;
        uint32_t *out = dst + (size_t)i * DW;
        for (int32_t j = 0; j < DW; j++) {
            const int32_t X = j * stx, xi = X >> shx;
            const int32_t xn = xi + 1 < SW ? xi + 1 : xi;
            const int32_t f = (X & ((1 << shx) - 1)) >> (shx - width);
            if (COLOR)
                out[j] = color_mix(color_mix(r0[xi], r0[xn], f), color_mix(r1[xi], r1[xn], f), g);
            else
                out[j] = (uint32_t)int_mix(int_mix((int32_t)r0[xi], (int32_t)r0[xn], f),
                                           int_mix((int32_t)r1[xi], (int32_t)r1[xn], f), g);
        }
    }
}

BENCH_PEER_O3_END

// ---------------------------------------------------------------------------

void ours(uint32_t flags, dest_size d, uint32_t *dst)
{
    copy_resize_params p;
    std::memset(&p, 0, sizeof(p));
    p.dest = dst;
    p.src = source().data();
    p.type = VEL_INT32;
    p.flags = flags;
    p.dest_xsize = d.w;
    p.dest_ysize = d.h;
    p.src_xsize = SW;
    p.src_ysize = SH;
    vel_vm_copy_and_resize(&p);
}

void plain(uint32_t flags, dest_size d, uint32_t *dst)
{
    const sizes z = {SW, SH, d.w, d.h};
    benchmark::DoNotOptimize(z);
    if (flags == RESIZE_INTERP1)
        peer_nearest(source().data(), dst, z);
    else if (flags == RESIZE_COLOR_INTERP2)
        peer_bilinear<true>(source().data(), dst, z);
    else
        peer_bilinear<false>(source().data(), dst, z);
}

#ifdef BENCH_HAVE_PIXMAN
// pixman scales the picture with the filter the mode names.
void pixman_scaled(pixman_filter_t filter, dest_size d, uint32_t *dst)
{
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_x8r8g8b8, SW, SH,
                                                   const_cast<uint32_t *>(source().data()), SW * 4);
    pixman_image_t *out = pixman_image_create_bits(PIXMAN_x8r8g8b8, d.w, d.h, dst, d.w * 4);
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed((double)SW / d.w),
                                pixman_double_to_fixed((double)SH / d.h));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, filter, nullptr, 0);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, out, 0, 0, 0, 0, 0, 0, d.w, d.h);
    pixman_image_unref(out);
    pixman_image_unref(src);
}
#endif

void peer(uint32_t flags, dest_size d, uint32_t *dst)
{
#ifdef BENCH_HAVE_PIXMAN
    if (flags == RESIZE_INTERP1) return pixman_scaled(PIXMAN_FILTER_NEAREST, d, dst);
    if (flags == RESIZE_COLOR_INTERP2) return pixman_scaled(PIXMAN_FILTER_BILINEAR, d, dst);
#endif
    plain(flags, d, dst);
}

// Ours must compute the plain loop's picture, or the timing compares
// nothing.
bool outputs_agree(uint32_t flags, dest_size d)
{
    std::vector<uint32_t> a((size_t)d.w * d.h, 1), b((size_t)d.w * d.h, 2);
    ours(flags, d, a.data());
    plain(flags, d, b.data());
    return a == b;
}

void run(benchmark::State &state, bool is_ours)
{
    const uint32_t flags = (uint32_t)state.range(0);
    const dest_size d = DESTS[state.range(1)];
    if (!outputs_agree(flags, d)) {
        state.SkipWithError("ours and the peer give different pictures");
        return;
    }
    std::vector<uint32_t> dst((size_t)d.w * d.h);
    for (auto _ : state) {
        if (is_ours)
            ours(flags, d, dst.data());
        else
            peer(flags, d, dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * d.w * d.h);
}

void copy_resize_ours(benchmark::State &state)
{
    run(state, true);
}

void copy_resize_peer(benchmark::State &state)
{
    run(state, false);
}

} // namespace

// Arguments: RESIZE_INTERP1 (nearest), RESIZE_INTERP2 (INT32 bilinear) or
// RESIZE_COLOR_INTERP2 (colour bilinear); then 0 to stretch, 1 to shrink.
BENCHMARK(copy_resize_ours)
    ->Name("copy_resize/ours")
    ->ArgsProduct({{1, 2, 18}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_resize_peer)
    ->Name("copy_resize/peer")
    ->ArgsProduct({{1, 2, 18}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
