// Region union and subtraction over many rectangles against a plain pixel
// bitmap that paints or clears the same rectangles row by row.
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/wm/region.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// Window-like rectangles: sizes between a button and half the screen.
std::vector<region_rect> make_rects(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> w(16, kWidth / 2), h(12, kHeight / 2);
    std::vector<region_rect> out;
    for (int i = 0; i < n; i++) {
        const int rw = w(rng), rh = h(rng);
        const int x = (int)(rng() % (uint32_t)(kWidth - rw));
        const int y = (int)(rng() % (uint32_t)(kHeight - rh));
        out.push_back({x, y, x + rw, y + rh});
    }
    return out;
}

void paint(std::vector<uint8_t> &bm, const region_rect &r, uint8_t v)
{
    for (int y = r.y1; y < r.y2; y++)
        memset(&bm[(size_t)y * kWidth + r.x1], v, r.x2 - r.x1);
}

void union_ours(benchmark::State &state)
{
    bmem_init();
    const std::vector<region_rect> rects = make_rects((int)state.range(0), 7);
    region *one = GdAllocRegion();
    for (auto _ : state) {
        region *acc = GdAllocRegion();
        for (const region_rect &r : rects) {
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            region_union(acc, acc, one);
        }
        benchmark::DoNotOptimize(acc->count);
        region_destroy(acc);
    }
    region_destroy(one);
}

void union_peer(benchmark::State &state)
{
    const std::vector<region_rect> rects = make_rects((int)state.range(0), 7);
    std::vector<uint8_t> bm((size_t)kWidth * kHeight);
    for (auto _ : state) {
        memset(bm.data(), 0, bm.size());
        for (const region_rect &r : rects)
            paint(bm, r, 1);
        benchmark::ClobberMemory();
    }
}

// The visible-region pattern: the screen minus every window above.
void subtract_ours(benchmark::State &state)
{
    bmem_init();
    const std::vector<region_rect> rects = make_rects((int)state.range(0), 11);
    region *one = GdAllocRegion();
    for (auto _ : state) {
        region *acc = region_alloc_rect(0, 0, kWidth, kHeight);
        for (const region_rect &r : rects) {
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            region_subtract(acc, acc, one);
        }
        benchmark::DoNotOptimize(acc->count);
        region_destroy(acc);
    }
    region_destroy(one);
}

void subtract_peer(benchmark::State &state)
{
    const std::vector<region_rect> rects = make_rects((int)state.range(0), 11);
    std::vector<uint8_t> bm((size_t)kWidth * kHeight);
    for (auto _ : state) {
        memset(bm.data(), 1, bm.size());
        for (const region_rect &r : rects)
            paint(bm, r, 0);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(union_ours)->Name("region_union/ours")->Arg(16)->Arg(256);
BENCHMARK(union_peer)->Name("region_union/peer")->Arg(16)->Arg(256);
BENCHMARK(subtract_ours)->Name("region_subtract/ours")->Arg(16)->Arg(256);
BENCHMARK(subtract_peer)->Name("region_subtract/peer")->Arg(16)->Arg(256);
