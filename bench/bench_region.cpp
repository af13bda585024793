// Region union and subtraction over many rectangles against pixman's
// regions, which X servers and cairo use for the same work.
#include <cstring>
#include <random>
#include <vector>

#ifdef BENCH_HAVE_PIXMAN
#include <pixman.h>
#endif

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/wm/region.h"

namespace {

// Each timed iteration builds a fresh accumulator region, applies a fixed list of rectangles to it
// one at a time and destroys it, so creating and releasing the accumulator count in the
// measurement. Union starts from an empty accumulator, subtraction from the full screen. Our side
// and pixman draw their rectangles from make_rects with the same seed, 7 for union and 11 for
// subtraction, so both meet identical input in identical order. The list and the operand region
// are created before timing starts.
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
        // The width is at most 512, so the modulus is at least 512 and never zero. With rw = 100,
        // x falls in 0 to 923 and the right edge is at most 1023, which keeps the rectangle on the
        // screen.
        const int x = (int)(rng() % (uint32_t)(kWidth - rw));
        const int y = (int)(rng() % (uint32_t)(kHeight - rh));
        out.push_back({x, y, x + rw, y + rh});
    }
    return out;
}

void union_ours(benchmark::State &state)
{
    bmem_init();
    const std::vector<region_rect> rects = make_rects((int)state.range(0), 7);
    region *one = GdAllocRegion();
    for (auto _ : state) {
        region *acc = GdAllocRegion();
        for (const region_rect &r : rects) {
            // The operand is refilled in place, and acc is both source and destination, so each
            // union works on the result of those before it.
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            region_union(acc, acc, one);
        }
        benchmark::DoNotOptimize(acc->count);
        region_destroy(acc);
    }
    region_destroy(one);
}

#ifdef BENCH_HAVE_PIXMAN
// pixman's regions doing the same: each rectangle set into one region and
// merged into the accumulator, which starts empty or as the whole screen.
using pixman_op = pixman_bool_t (*)(pixman_region32_t *, const pixman_region32_t *,
                                    const pixman_region32_t *);

void pixman_run(benchmark::State &state, uint32_t seed, bool whole_screen, pixman_op op)
{
    const std::vector<region_rect> rects = make_rects((int)state.range(0), seed);
    pixman_region32_t one;
    pixman_region32_init(&one);
    for (auto _ : state) {
        pixman_region32_t acc;
        if (whole_screen)
            pixman_region32_init_rect(&acc, 0, 0, kWidth, kHeight);
        else
            pixman_region32_init(&acc);
        for (const region_rect &r : rects) {
            pixman_box32_t b = {r.x1, r.y1, r.x2, r.y2};
            // Replaces whatever the operand held with the single box, the counterpart of
            // region_set_rect on our side.
            pixman_region32_reset(&one, &b);
            op(&acc, &acc, &one);
        }
        benchmark::DoNotOptimize(pixman_region32_n_rects(&acc));
        pixman_region32_fini(&acc);
    }
    pixman_region32_fini(&one);
}

void union_peer(benchmark::State &state)
{
    pixman_run(state, 7, false, pixman_region32_union);
}

void subtract_peer(benchmark::State &state)
{
    pixman_run(state, 11, true, pixman_region32_subtract);
}
#endif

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

} // namespace

// The reporter pairs results by name without the middle part: region_union/ours/16 and
// region_union/peer/16 both count under region_union/16, so both sides need the same arguments.
BENCHMARK(union_ours)->Name("region_union/ours")->Arg(16)->Arg(256);
#ifdef BENCH_HAVE_PIXMAN
BENCHMARK(union_peer)->Name("region_union/peer")->Arg(16)->Arg(256);
#endif
BENCHMARK(subtract_ours)->Name("region_subtract/ours")->Arg(16)->Arg(256);
#ifdef BENCH_HAVE_PIXMAN
BENCHMARK(subtract_peer)->Name("region_subtract/peer")->Arg(16)->Arg(256);
#endif
