// Audio rendering of one 1024-frame stereo buffer at 44100 Hz through a
// user-controlled sound stream:
// - render_program: a program's callback making a stereo sine, against a
//   plain loop making the same sine; the "of_buffer" counter is the render
//   time as a fraction of the buffer's 23.2 ms (printed with an SI prefix:
//   "3.8m" is 0.0038).
// - render_program_64: the same with 64-frame buffers, as a low-latency
//   JACK set-up asks for them, where what each call costs beside the
//   samples themselves weighs sixteen times more.
// - callback_64: what one 64-frame call costs besides the samples: a
//   program's callback that writes nothing and returns 1 at the device rate
//   (entering the VM, the frame, the views and the copy of the two channel
//   buffers into the stream's frames), against a plain callback called
//   through a pointer that interleaves two 64-sample buffers into the frames.
// - resample: a program rendering at half the device rate with linear
//   interpolation whose callback only returns (the cost is the renderer's
//   resampling and conversion), against libsamplerate's linear converter
//   (SRC_LINEAR) fed and read as 16-bit samples with its own conversions,
//   as a program with 16-bit sound would use it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef BENCH_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/sound/sound_stream.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_audio.h"
#include "lang/vm/vm_interp.h"

namespace {

constexpr int32_t FRAMES = 1024;
constexpr int32_t SMALL_FRAMES = 64;
constexpr int32_t RATE = 44100;

const char *const SINE_PROGRAM =
    "phase = 0\n"
    "fn cb($stream, $user, $channels, $frames, $time, $input, $latency) {\n"
    "    $l = $channels[0]\n"
    "    $r = $channels[1]\n"
    "    $i = 0\n"
    "    while $i < $frames {\n"
    "        $v = sin(phase * 2 * M_PI / 100) * 16000\n"
    "        $l[$i] = $v\n"
    "        $r[$i] = $v\n"
    "        phase = (phase + 1) % 100\n"
    "        $i + 1\n"
    "    }\n"
    "    ret(1)\n"
    "}\n"
    "set_audio_callback(cb, 0, 44100, INT16, 2)\n";

const char *const EMPTY_PROGRAM =
    "fn cb($stream, $user, $channels, $frames, $time, $input, $latency) {\n"
    "    ret(1)\n"
    "}\n"
    "set_audio_callback(cb, 0, 44100, INT16, 2)\n";

const char *const RESAMPLE_PROGRAM =
    "fn cb($stream, $user, $channels, $frames, $time, $input, $latency) {\n"
    "    ret(1)\n"
    "}\n"
    "set_audio_callback(cb, 0, 22050, INT16, 2, AUDIO_FLAG_INTERP2)\n";

struct rig {
    vel_vm *vm = nullptr;
    bmutex lock;
};

bool start(rig *r, const char *source)
{
    bmem_init();
    profile_new(nullptr);
    if (sound_stream_init(0, RATE, 2,
                          SOUND_STREAM_FLAG_USER_CONTROLLED | SOUND_STREAM_FLAG_NO_HANDSHAKE) != 0)
        return false;
    if (vel_compiler_init(&r->lock) != 0) return false;
    r->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    bmem_zero(r->vm);
    if (vel_vm_init(r->vm) != 0) return false;
    vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, r->vm);
    if (vel_compile_from_memory(source, (int32_t)std::strlen(source), "bench.velm", "", nullptr,
                                r->vm, &r->lock) != 0)
        return false;
    if (vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, r->vm) < 0) return false;
    return r->vm->audio_callback >= 0;
}

void stop(rig *r)
{
    vel_vm_deinit(r->vm);
    bmem_free(r->vm);
    vel_compiler_deinit(&r->lock);
    sound_stream_deinit();
    profile_close(nullptr);
}

BENCH_PEER_O3_BEGIN

__attribute__((noinline)) void peer_sine(int16_t *out, int32_t frames, int32_t *phase)
{
    for (int32_t j = 0; j < frames; j++) {
        const int16_t v =
            (int16_t)(std::sin((float)*phase * 2.0f * 3.14159265f / 100.0f) * 16000.0f);
        out[2 * j] = v;
        out[2 * j + 1] = v;
        *phase = (*phase + 1) % 100;
    }
}

struct peer_channels {
    int16_t left[SMALL_FRAMES];
    int16_t right[SMALL_FRAMES];
};

__attribute__((noinline)) int32_t peer_interleave(int16_t *out, int32_t frames, void *user)
{
    const peer_channels *c = static_cast<const peer_channels *>(user);
    for (int32_t j = 0; j < frames; j++) {
        out[2 * j] = c->left[j];
        out[2 * j + 1] = c->right[j];
    }
    return 1;
}

BENCH_PEER_O3_END

void fraction_counter(benchmark::State &state, int32_t frames)
{
    state.counters["of_buffer"] =
        benchmark::Counter((double)frames / RATE, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Renders one buffer of the given length per iteration through the
// program's callback, with the fraction-of-buffer counter where asked.
void render_ours(benchmark::State &state, const char *program, int32_t frames, bool with_fraction)
{
    rig r;
    if (!start(&r, program)) {
        state.SkipWithError("the program did not start");
        return;
    }
    std::vector<int16_t> out((size_t)frames * 2);
    for (auto _ : state) {
        user_controlled_sound_callback(out.data(), frames, 0, 0);
        benchmark::ClobberMemory();
    }
    if (with_fraction) fraction_counter(state, frames);
    stop(&r);
}

void render_peer(benchmark::State &state, int32_t frames)
{
    std::vector<int16_t> out((size_t)frames * 2);
    int32_t phase = 0;
    for (auto _ : state) {
        peer_sine(out.data(), frames, &phase);
        benchmark::ClobberMemory();
    }
    fraction_counter(state, frames);
}

void render_program_ours(benchmark::State &state)
{
    render_ours(state, SINE_PROGRAM, FRAMES, true);
}

void render_program_peer(benchmark::State &state)
{
    render_peer(state, FRAMES);
}

void render_program_64_ours(benchmark::State &state)
{
    render_ours(state, SINE_PROGRAM, SMALL_FRAMES, true);
}

void render_program_64_peer(benchmark::State &state)
{
    render_peer(state, SMALL_FRAMES);
}

void callback_64_ours(benchmark::State &state)
{
    render_ours(state, EMPTY_PROGRAM, SMALL_FRAMES, false);
}

void callback_64_peer(benchmark::State &state)
{
    peer_channels channels = {};
    std::vector<int16_t> out(SMALL_FRAMES * 2);
    int32_t (*volatile callback)(int16_t *, int32_t, void *) = peer_interleave;
    for (auto _ : state) {
        benchmark::DoNotOptimize(callback(out.data(), SMALL_FRAMES, &channels));
        benchmark::ClobberMemory();
    }
}

void resample_ours(benchmark::State &state)
{
    render_ours(state, RESAMPLE_PROGRAM, FRAMES, false);
}

void resample_peer(benchmark::State &state)
{
#ifdef BENCH_HAVE_SAMPLERATE
    int err = 0;
    SRC_STATE *src = src_new(SRC_LINEAR, 2, &err);
    if (!src) {
        state.SkipWithError(src_strerror(err));
        return;
    }
    std::vector<int16_t> in(FRAMES, 1000), out(FRAMES * 2);
    std::vector<float> fin(FRAMES), fout(FRAMES * 2);
    SRC_DATA d;
    std::memset(&d, 0, sizeof d);
    d.src_ratio = 2.0;
    for (auto _ : state) {
        src_short_to_float_array(in.data(), fin.data(), FRAMES);
        d.data_in = fin.data();
        d.input_frames = FRAMES / 2;
        d.data_out = fout.data();
        d.output_frames = FRAMES;
        src_process(src, &d);
        src_float_to_short_array(fout.data(), out.data(), (int)d.output_frames_gen * 2);
        benchmark::ClobberMemory();
    }
    src_delete(src);
#else
    state.SkipWithError("built without libsamplerate (libsamplerate0-dev)");
#endif
}

} // namespace

BENCHMARK(render_program_ours)->Name("render_program/ours");
BENCHMARK(render_program_peer)->Name("render_program/peer");
BENCHMARK(render_program_64_ours)->Name("render_program_64/ours");
BENCHMARK(render_program_64_peer)->Name("render_program_64/peer");
BENCHMARK(callback_64_ours)->Name("callback_64/ours");
BENCHMARK(callback_64_peer)->Name("callback_64/peer");
BENCHMARK(resample_ours)->Name("resample/ours");
BENCHMARK(resample_peer)->Name("resample/peer");
