// Camera frames: bvideo_pixel_convert of a 640 x 480 YUYV frame to colour
// words and to grey against libyuv's YUY2ToARGB and YUY2ToY, and the
// capture layer's own cost per frame (wait, dequeue, callback, requeue)
// over the simulated camera, which fills no buffer per frame.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/video/video.h"
#include "tests/support/video_double.h"

#if BENCH_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#endif

namespace {

constexpr int W = 640, H = 480;

// A frame with every luma and chroma value, so no clamp is taken for free.
const std::vector<uint8_t> &frame()
{
    static const std::vector<uint8_t> f = [] {
        std::vector<uint8_t> v((size_t)W * H * 2);
        uint32_t x = 12345;
        for (uint8_t &b : v) {
            x = x * 1103515245u + 12345u;
            b = (uint8_t)(x >> 16);
        }
        return v;
    }();
    return f;
}

void color_ours(benchmark::State &state)
{
    std::vector<uint32_t> dst((size_t)W * H);
    for (auto _ : state) {
        bvideo_pixel_convert(frame().data(), W, H, BVIDEO_PIXEL_YUYV, dst.data(), BVIDEO_OUT_COLOR);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void grey_ours(benchmark::State &state)
{
    std::vector<uint8_t> dst((size_t)W * H);
    for (auto _ : state) {
        bvideo_pixel_convert(frame().data(), W, H, BVIDEO_PIXEL_YUYV, dst.data(), BVIDEO_OUT_GREY);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

#if BENCH_HAVE_LIBYUV
void color_peer(benchmark::State &state)
{
    std::vector<uint32_t> dst((size_t)W * H);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(frame().data(), W * 2, reinterpret_cast<uint8_t *>(dst.data()), W * 4, W,
                           H);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void grey_peer(benchmark::State &state)
{
    std::vector<uint8_t> dst((size_t)W * H);
    for (auto _ : state) {
        libyuv::YUY2ToY(frame().data(), W * 2, dst.data(), W, W, H);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
#endif

std::atomic<int64_t> g_frames{0};

void count_frame(bvideo *v)
{
    benchmark::DoNotOptimize(v->frame);
    g_frames.fetch_add(1, std::memory_order_release);
}

// Frames are put in the camera's queue in batches and the thread takes them
// one by one; the time per frame is what the layer adds to a camera's own.
void capture_layer(benchmark::State &state)
{
    constexpr int BATCH = 256;
    bmem_init();
    video_double_config cfg;
    cfg.copy_frames = false;
    cfg.frame_timeout_ms = 60000;
    video_double *d = video_double_install(cfg);
    d->frames.push_back(std::string(frame().begin(), frame().end()));
    bvideo v;
    if (bvideo_open(&v, "camera", 1, count_frame, nullptr) != 0 || bvideo_start(&v) != 0) {
        state.SkipWithError("the simulated camera did not open");
        video_double_remove();
        bmem_deinit();
        return;
    }
    int64_t want = 0;
    for (auto _ : state) {
        want += BATCH;
        video_double_push(d, BATCH);
        while (g_frames.load(std::memory_order_acquire) < want) {
        }
    }
    state.counters["s_per_frame"] =
        benchmark::Counter((double)want, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bvideo_close(&v);
    video_double_remove();
    bmem_deinit();
}

} // namespace

BENCHMARK(color_ours)->Name("video_yuyv_to_color/ours")->Unit(benchmark::kMicrosecond);
#if BENCH_HAVE_LIBYUV
BENCHMARK(color_peer)->Name("video_yuyv_to_color/peer")->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(grey_ours)->Name("video_yuyv_to_grey/ours")->Unit(benchmark::kMicrosecond);
#if BENCH_HAVE_LIBYUV
BENCHMARK(grey_peer)->Name("video_yuyv_to_grey/peer")->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(capture_layer)
    ->Name("video_capture_layer_256_frames")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
