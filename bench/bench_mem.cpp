// Tagged allocation against the system allocator it wraps, and the colour
// mix against the plain per-channel formula.
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"

namespace {

// A mixed pattern: allocate a window of blocks of varied size, free the
// oldest, as string lists and containers do.
template <typename Alloc, typename Free>
void churn(benchmark::State &state, Alloc alloc, Free release)
{
    std::vector<void *> live(64, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        size_t slot = i & 63;
        if (live[slot]) release(live[slot]);
        live[slot] = alloc(16 + (i * 37) % 480);
        benchmark::DoNotOptimize(live[slot]);
        i++;
    }
    for (void *p : live)
        if (p) release(p);
}

void alloc_ours(benchmark::State &state)
{
    bmem_init();
    churn(state, [](size_t n) { return bmem_new(n, "bench"); }, [](void *p) { bmem_free(p); });
}

void alloc_peer(benchmark::State &state)
{
    churn(state, [](size_t n) { return std::malloc(n); }, [](void *p) { std::free(p); });
}

std::vector<uint32_t> make_pixels(size_t n, uint32_t seed)
{
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = seed & 0x00FFFFFF;
    }
    return v;
}

void blend_ours(benchmark::State &state)
{
    std::vector<uint32_t> dst = make_pixels(65536, 1), src = make_pixels(65536, 2);
    for (auto _ : state) {
        for (size_t i = 0; i < dst.size(); i++) dst[i] = blend(dst[i], src[i], 100);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * dst.size());
}

// The straightforward formula, one channel at a time.
inline uint32_t blend_plain(uint32_t c1, uint32_t c2, int a)
{
    uint32_t r = (((c1 & 0xFF) * (256 - a)) + ((c2 & 0xFF) * a)) >> 8;
    uint32_t g = ((((c1 >> 8) & 0xFF) * (256 - a)) + (((c2 >> 8) & 0xFF) * a)) >> 8;
    uint32_t b = ((((c1 >> 16) & 0xFF) * (256 - a)) + (((c2 >> 16) & 0xFF) * a)) >> 8;
    return r | (g << 8) | (b << 16);
}

void blend_peer(benchmark::State &state)
{
    std::vector<uint32_t> dst = make_pixels(65536, 1), src = make_pixels(65536, 2);
    for (auto _ : state) {
        for (size_t i = 0; i < dst.size(); i++) dst[i] = blend_plain(dst[i], src[i], 100);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * dst.size());
}

}  // namespace

BENCHMARK(alloc_ours)->Name("alloc_churn/ours");
BENCHMARK(alloc_peer)->Name("alloc_churn/peer");
BENCHMARK(blend_ours)->Name("blend_64k/ours");
BENCHMARK(blend_peer)->Name("blend_64k/peer");
