// Tagged allocation against the system allocator it wraps, and the colour
// mix of a row against the same formula written as a loop over the pixels
// and compiled at -O3, where the compiler turns it into vector code. A loop
// calling the inline blend() is only as fast as its own build: at the
// default -O2 the compiler keeps it scalar, since vectorising it would need
// a check that the rows do not overlap and a loop for the last pixels. The
// row mix is vector code in every build.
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
        blend_row(dst.data(), src.data(), (int64_t)dst.size(), 100);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * dst.size());
}

BENCH_PEER_O3_BEGIN
// The mix of two channels at once and green alone, as blend() computes it,
// over the whole row.
__attribute__((noinline)) void blend_row_plain(uint32_t *dst, const uint32_t *src, size_t n,
                                               uint32_t a)
{
    const uint32_t w = 256 - a;
    for (size_t i = 0; i < n; i++) {
        const uint32_t c1 = dst[i], c2 = src[i];
        const uint32_t rb = (((c2 & 0x00FF00FFu) * a + (c1 & 0x00FF00FFu) * w) >> 8) & 0x00FF00FFu;
        const uint32_t g = (((c1 & 0x0000FF00u) * w + (c2 & 0x0000FF00u) * a) >> 8) & 0x0000FF00u;
        dst[i] = rb | g;
    }
}
BENCH_PEER_O3_END

void blend_peer(benchmark::State &state)
{
    std::vector<uint32_t> dst = make_pixels(65536, 1), src = make_pixels(65536, 2);
    {
        std::vector<uint32_t> a = dst, b = dst;
        blend_row(a.data(), src.data(), (int64_t)a.size(), 100);
        blend_row_plain(b.data(), src.data(), b.size(), 100);
        if (a != b) {
            state.SkipWithError("ours and the peer mix to different colours");
            return;
        }
    }
    for (auto _ : state) {
        blend_row_plain(dst.data(), src.data(), dst.size(), 100);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * dst.size());
}

}  // namespace

BENCHMARK(alloc_ours)->Name("alloc_churn/ours");
BENCHMARK(alloc_peer)->Name("alloc_churn/peer");
BENCHMARK(blend_ours)->Name("blend_64k/ours");
BENCHMARK(blend_peer)->Name("blend_64k/peer");
