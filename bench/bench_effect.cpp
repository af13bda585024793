// The screen effects on a 1920 x 1080 PIXEL screen (box blurs along rows
// and columns, the colour wash and the opaque gradient) and the RGB split
// of the same screen, called through their built-in handlers, against plain
// loops that compute the same pixels.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_effect.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int32_t RADIUS = 8; // the blurs' power is twice this
constexpr uint32_t WASH = 0x00336699u;
constexpr uint32_t C1 = 0x000000u, C2 = 0x0000FFu, C3 = 0xFF0000u, C4 = 0x00FF00u;

enum bench_case { HBLUR, VBLUR, COLOR, GRADIENT, SPLIT };

// ---------------------------------------------------------------------------
// The plain loops, built at -O3 whatever the benchmark's build. They take
// their colours, weights and radius as arguments (BENCH_NO_IPA keeps the compiler
// from folding the benchmark's constants into them), as ours does.

BENCH_PEER_O3_BEGIN

inline uint32_t peer_mix(uint32_t a, uint32_t p, uint32_t k)
{
    const uint32_t w = 256 - k;
    return ((((a & 0xFF00FFu) * k + (p & 0xFF00FFu) * w) >> 8) & 0xFF00FFu) |
           ((((a & 0xFF00u) * k + (p & 0xFF00u) * w) >> 8) & 0xFF00u);
}

// A box blur of one line: the line copied with its end pixels repeated
// RADIUS times on each side, then a sliding window sum per channel.
BENCH_NO_IPA void peer_blur_line(uint32_t *line, int64_t len, int64_t stride, uint32_t *pad,
                                 uint32_t t, int64_t radius)
{
    for (int64_t k = 0; k < radius; k++)
        pad[k] = line[0];
    for (int64_t k = 0; k < len; k++)
        pad[radius + k] = line[k * stride];
    for (int64_t k = 0; k < radius; k++)
        pad[radius + len + k] = line[(len - 1) * stride];
    const uint32_t e = (uint32_t)(2 * radius + 1);
    uint32_t r = 0, g = 0, b = 0;
    for (int64_t k = 0; k < 2 * radius; k++) {
        r += pad[k] & 0xFF;
        g += (pad[k] >> 8) & 0xFF;
        b += (pad[k] >> 16) & 0xFF;
    }
    for (int64_t p = 0; p < len; p++) {
        const uint32_t in = pad[p + 2 * radius];
        r += in & 0xFF;
        g += (in >> 8) & 0xFF;
        b += (in >> 16) & 0xFF;
        const uint32_t avg = r / e | (g / e) << 8 | (b / e) << 16;
        line[p * stride] = peer_mix(avg, line[p * stride], t);
        const uint32_t out = pad[p];
        r -= out & 0xFF;
        g -= (out >> 8) & 0xFF;
        b -= (out >> 16) & 0xFF;
    }
}

BENCH_NO_IPA void peer_color(uint32_t *px, int64_t n, uint32_t c, uint32_t k)
{
    for (int64_t i = 0; i < n; i++)
        px[i] = peer_mix(c, px[i], k);
}

inline uint32_t peer_between(uint32_t a, uint32_t b, int64_t p)
{
    if (p < 256) return a;
    if (p > 65279) return b;
    return peer_mix(b, a, (uint32_t)((p >> 8) & 0xFF));
}

BENCH_NO_IPA void peer_gradient(uint32_t *px, int64_t w, int64_t h, const uint32_t *c)
{
    const int64_t hs = 65536 / w, vs = 65536 / h;
    for (int64_t y = 0; y < h; y++) {
        const uint32_t l = peer_between(c[0], c[2], y * vs), r = peer_between(c[1], c[3], y * vs);
        for (int64_t x = 0; x < w; x++)
            px[y * w + x] = peer_between(l, r, x * hs);
    }
}

BENCH_NO_IPA void peer_split(const uint32_t *px, uint8_t *r, uint8_t *g, uint8_t *b, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        r[i] = (uint8_t)px[i];
        g[i] = (uint8_t)(px[i] >> 8);
        b[i] = (uint8_t)(px[i] >> 16);
    }
}

BENCH_PEER_O3_END

// ---------------------------------------------------------------------------

struct rig {
    vel_vm *vm;
    vel_vm_thread *th;
    int32_t screen;
    int32_t peer_screen; // the peer's pixels, allocated like the screen's
    int32_t ch[3];
    std::vector<uint32_t> start, pad;
    std::vector<uint8_t> pr, pg, pb;
};

uint32_t *screen_px(rig *r)
{
    return static_cast<uint32_t *>(vel_vm_get_container_data(r->screen, r->vm));
}

uint32_t *peer_px(rig *r)
{
    return static_cast<uint32_t *>(vel_vm_get_container_data(r->peer_screen, r->vm));
}

bool start(rig *r)
{
    bmem_init();
    r->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!r->vm) return false;
    std::memset((void *)r->vm, 0, sizeof(vel_vm));
    if (vel_vm_init(r->vm) != 0) return false;
    r->th = new vel_vm_thread();
    r->th->vm = r->vm;
    r->screen = vel_vm_new_container(-1, W, H, VEL_INT32, nullptr, r->vm);
    for (int k = 0; k < 3; k++)
        r->ch[k] = vel_vm_new_container(-1, W, H, VEL_INT8, nullptr, r->vm);
    if (r->screen < 0 || r->ch[2] < 0) return false;
    vel_vm_set_screen(r->screen, r->vm);
    uint32_t seed = 12345;
    r->start.resize((size_t)W * H);
    for (uint32_t &p : r->start) {
        seed = seed * 1103515245u + 12345u;
        p = seed & 0xFFFFFFu;
    }
    r->peer_screen = vel_vm_new_container(-1, W, H, VEL_INT32, nullptr, r->vm);
    if (r->peer_screen < 0) return false;
    std::memcpy(screen_px(r), r->start.data(), r->start.size() * 4);
    std::memcpy(peer_px(r), r->start.data(), r->start.size() * 4);
    r->pad.resize(W + H + 2 * RADIUS);
    r->pr.resize((size_t)W * H);
    r->pg.resize((size_t)W * H);
    r->pb.resize((size_t)W * H);
    return true;
}

void call(uint32_t number, const std::vector<int32_t> &params, rig *r)
{
    for (size_t k = 0; k < params.size(); k++) {
        r->th->stack[k + 1].raw = 0;
        r->th->stack[k + 1].i = params[k];
        r->th->stack_types[k + 1] = VEL_TYPE_INT;
    }
    vel_vm_builtin_handlers[number](number, (int32_t)params.size(), 1, r->th, r->vm);
}

void ours(rig *r, bench_case c)
{
    switch (c) {
    case HBLUR:
        call(101, {FN_EFF_HBLUR, 2 * RADIUS}, r);
        break;
    case VBLUR:
        call(101, {FN_EFF_VBLUR, 2 * RADIUS}, r);
        break;
    case COLOR:
        call(101, {FN_EFF_COLOR, 128, (int32_t)WASH}, r);
        break;
    case GRADIENT:
        call(102, {(int32_t)C1, 255, (int32_t)C2, 255, (int32_t)C3, 255, (int32_t)C4, 255}, r);
        break;
    case SPLIT:
        call(103, {0, r->screen, r->ch[0], r->ch[1], r->ch[2]}, r);
        break;
    }
}

void peer(rig *r, bench_case c)
{
    uint32_t *px = peer_px(r);
    switch (c) {
    case HBLUR:
        for (int64_t y = 0; y < H; y++)
            peer_blur_line(px + y * W, W, 1, r->pad.data(), 255, RADIUS);
        break;
    case VBLUR:
        for (int64_t x = 0; x < W; x++)
            peer_blur_line(px + x, H, W, r->pad.data(), 255, RADIUS);
        break;
    case COLOR:
        peer_color(px, (int64_t)W * H, WASH, 127);
        break;
    case GRADIENT: {
        const uint32_t corners[4] = {C1, C2, C3, C4};
        peer_gradient(px, W, H, corners);
        break;
    }
    case SPLIT:
        peer_split(px, r->pr.data(), r->pg.data(), r->pb.data(), (int64_t)W * H);
        break;
    }
}

bool same(rig *r, bench_case c)
{
    if (c == SPLIT) {
        return std::memcmp(vel_vm_get_container_data(r->ch[0], r->vm), r->pr.data(),
                           r->pr.size()) == 0 &&
               std::memcmp(vel_vm_get_container_data(r->ch[1], r->vm), r->pg.data(),
                           r->pg.size()) == 0 &&
               std::memcmp(vel_vm_get_container_data(r->ch[2], r->vm), r->pb.data(),
                           r->pb.size()) == 0;
    }
    return std::memcmp(screen_px(r), peer_px(r), (size_t)W * H * 4) == 0;
}

// One rig for every case and both sides, so that ours and the peer work on
// buffers allocated and first touched together.
rig *shared_rig()
{
    static rig r;
    static bool ready = start(&r);
    return ready ? &r : nullptr;
}

void run(benchmark::State &state, bool is_ours)
{
    const bench_case c = (bench_case)state.range(0);
    rig *r = shared_rig();
    if (!r) {
        state.SkipWithError("no VM");
        return;
    }
    // Both sides must give the same pixels from the same screen.
    std::memcpy(screen_px(r), r->start.data(), r->start.size() * 4);
    std::memcpy(peer_px(r), r->start.data(), r->start.size() * 4);
    ours(r, c);
    peer(r, c);
    if (!same(r, c)) {
        state.SkipWithError("ours and the peer give different pixels");
        return;
    }
    for (auto _ : state) {
        if (is_ours)
            ours(r, c);
        else
            peer(r, c);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)W * H);
}

void effect_ours(benchmark::State &state)
{
    run(state, true);
}

void effect_peer(benchmark::State &state)
{
    run(state, false);
}

} // namespace

// Arguments: 0 row blur, 1 column blur, 2 colour wash, 3 gradient, 4 RGB split.
BENCHMARK(effect_ours)->Name("effect/ours")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(effect_peer)->Name("effect/peer")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
