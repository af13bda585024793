// Sampler rendering one 4096-element INT16 buffer from an INT16 sample, at
// unity step and volume and at an odd step with linear or cubic
// interpolation and a volume, against plain loops of the same arithmetic.
#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/ops/sampler.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr int32_t SRC_LEN = 8192, BUF_LEN = 4096;

// The measured cases: step, flags and volume.
struct bench_case {
    int32_t delta, flags, vol;
};
constexpr bench_case CASES[] = {
    {65536, 0, 32768},                 // 0: unity step and volume
    {45000, SMP_FLAG_INTERP2, 20000},  // 1: odd step, linear, volume
    {45000, SMP_FLAG_INTERP4, 20000},  // 2: odd step, cubic, volume
};

std::vector<int16_t> wave()
{
    std::vector<int16_t> w(SRC_LEN);
    uint32_t seed = 12345;
    for (int32_t i = 0; i < SRC_LEN; i++) {
        seed = seed * 1103515245u + 12345u;
        w[i] = (int16_t)((int32_t)((seed >> 16) & 0x7FFF) - 16384);
    }
    return w;
}

// ---------------------------------------------------------------------------
// The plain loops, built at -O3 whatever the benchmark's build. The position
// never leaves the sample here, so they need no loop or end handling.

BENCH_PEER_O3_BEGIN

__attribute__((noinline)) void peer_render(const int16_t *src, int16_t *dst, int32_t len,
                                           int32_t size, bench_case c)
{
    const int32_t di = c.delta >> 16;
    const uint32_t df = (uint32_t)c.delta & 0xFFFF;
    const int32_t v1 = c.vol / 32;
    const bool unity = v1 == 1024;
    int32_t acc = v1 * 1024;
    const int32_t step = 0;
    int64_t p = 0;
    uint32_t f = 0;
    for (int32_t k = 0; k < len; k++) {
        int32_t v;
        if (c.flags == SMP_FLAG_INTERP2) {
            const int64_t n = p + 1 < size ? p + 1 : size - 1;
            const uint32_t w = f >> 1;
            v = (int32_t)((uint32_t)src[p] * (32767u - w) + (uint32_t)src[n] * w) >> 15;
        } else if (c.flags == SMP_FLAG_INTERP4) {
            const int64_t i0 = p > 0 ? p - 1 : 0;
            const int64_t i2 = p + 1 < size ? p + 1 : size - 1;
            const int64_t i3 = p + 2 < size ? p + 2 : size - 1;
            const float s0 = src[i0], s1 = src[p], s2 = src[i2], s3 = src[i3];
            const float t = (float)f / 65536.0f;
            v = (int32_t)(s1 + t * (0.5f * (s2 - s0) +
                                    t * (2.0f * s2 + s0 - 0.5f * (5.0f * s1 + s3) +
                                         0.5f * t * (s3 - s0 + 3.0f * (s1 - s2)))));
        } else {
            v = src[p];
        }
        if (!unity) {
            v = (int32_t)((uint32_t)(acc / 1024) * (uint32_t)v) / 1024;
            acc += step;
        }
        dst[k] = (int16_t)v;
        f += df;
        p += di;
        if (f > 0xFFFF) {
            f -= 0x10000;
            p++;
        }
    }
}

BENCH_PEER_O3_END

// ---------------------------------------------------------------------------

struct rig {
    vel_vm *vm;
    int32_t src, dest, info;
};

bool start(rig *r, const bench_case &c)
{
    bmem_init();
    r->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!r->vm || vel_vm_init(r->vm) != 0) return false;
    const std::vector<int16_t> w = wave();
    r->src = vel_vm_new_container(-1, SRC_LEN, 1, VEL_INT16, nullptr, r->vm);
    r->dest = vel_vm_new_container(-1, BUF_LEN, 1, VEL_INT16, nullptr, r->vm);
    r->info = vel_vm_new_container(-1, SMP_INFO_SIZE, 1, VEL_INT32, nullptr, r->vm);
    if (r->src < 0 || r->dest < 0 || r->info < 0) return false;
    int16_t *s = (int16_t *)vel_vm_get_container_data(r->src, r->vm);
    for (int32_t i = 0; i < SRC_LEN; i++)
        s[i] = w[i];
    int32_t *in = (int32_t *)vel_vm_get_container_data(r->info, r->vm);
    for (int32_t i = 0; i < SMP_INFO_SIZE; i++)
        in[i] = 0;
    in[SMP_DEST] = r->dest;
    in[SMP_DEST_LEN] = BUF_LEN;
    in[SMP_SRC] = r->src;
    in[SMP_VOL1] = in[SMP_VOL2] = c.vol;
    in[SMP_DELTA] = c.delta;
    in[SMP_FLAGS] = c.flags;
    return true;
}

void stop(rig *r)
{
    vel_vm_deinit(r->vm);
    bmem_free(r->vm);
}

// One buffer from the start of the sample.
void ours(rig *r)
{
    int32_t *in = (int32_t *)vel_vm_get_container_data(r->info, r->vm);
    in[SMP_SRC_OFF_H] = 0;
    in[SMP_SRC_OFF_L] = 0;
    vel_vm_sampler(vel_vm_get_container(r->info, r->vm), r->vm);
}

void peer(rig *r, const bench_case &c, int16_t *out)
{
    bench_case k = c;
    benchmark::DoNotOptimize(k);
    peer_render((const int16_t *)vel_vm_get_container_data(r->src, r->vm), out, BUF_LEN, SRC_LEN,
                k);
}

void run(benchmark::State &state, bool is_ours)
{
    const bench_case &c = CASES[state.range(0)];
    rig r;
    if (!start(&r, c)) {
        state.SkipWithError("no VM");
        return;
    }
    // Both sides must render the same buffer, or the timing compares nothing.
    std::vector<int16_t> out(BUF_LEN);
    ours(&r);
    peer(&r, c, out.data());
    const int16_t *d = (const int16_t *)vel_vm_get_container_data(r.dest, r.vm);
    for (int32_t k = 0; k < BUF_LEN; k++)
        if (d[k] != out[k]) {
            state.SkipWithError("ours and the peer render different samples");
            stop(&r);
            return;
        }
    for (auto _ : state) {
        if (is_ours)
            ours(&r);
        else
            peer(&r, c, out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BUF_LEN);
    stop(&r);
}

void sampler_ours(benchmark::State &state)
{
    run(state, true);
}

void sampler_peer(benchmark::State &state)
{
    run(state, false);
}

}  // namespace

// Arguments: the index into CASES (unity, linear with volume, cubic with volume).
BENCHMARK(sampler_ours)->Name("sampler/ours")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(sampler_peer)->Name("sampler/peer")->Arg(0)->Arg(1)->Arg(2);
