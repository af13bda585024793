// A 64-tap FIR filter streaming 4096-sample buffers, FLOAT32 data with float
// coefficients and INT16 data with integer coefficients, against a plain
// loop over a linear history buffer that sums in the same order.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/ops/filter.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr int32_t TAPS = 64, BUF_LEN = 4096;

// The measured cases: the data type; coefficients of the same kind.
constexpr int32_t CASES[] = {VEL_FLOAT32, VEL_INT16};

uint32_t next(uint32_t *seed)
{
    *seed = *seed * 1103515245u + 12345u;
    return (*seed >> 16) & 0x7FFF;
}

// ---------------------------------------------------------------------------
// The plain loops, built at -O3 whatever the benchmark's build. hist holds
// the TAPS - 1 previous inputs, then the buffer; y[n] = x[n] a[0] + x[n-1]
// a[1] + ..., the order the filter sums in.

BENCH_PEER_O3_BEGIN

__attribute__((noinline)) void peer_fir(const float *a, float *hist, const float *in, float *out,
                                        int32_t n)
{
    std::memcpy(hist + TAPS - 1, in, (size_t)n * sizeof(float));
    for (int32_t k = 0; k < n; k++) {
        const float *x = hist + TAPS - 1 + k;
        float s = x[0] * a[0];
        for (int32_t i = 1; i < TAPS; i++)
            s += x[-i] * a[i];
        out[k] = s;
    }
    std::memmove(hist, hist + n, (TAPS - 1) * sizeof(float));
}

__attribute__((noinline)) void peer_fir(const int32_t *a, int16_t *hist, const int16_t *in,
                                        int16_t *out, int32_t n, int32_t shift)
{
    std::memcpy(hist + TAPS - 1, in, (size_t)n * sizeof(int16_t));
    for (int32_t k = 0; k < n; k++) {
        const int16_t *x = hist + TAPS - 1 + k;
        uint32_t s = (uint32_t)x[0] * (uint32_t)a[0];
        for (int32_t i = 1; i < TAPS; i++)
            s += (uint32_t)a[i] * (uint32_t)x[-i];
        out[k] = (int16_t)((int32_t)s >> shift);
    }
    std::memmove(hist, hist + n, (TAPS - 1) * sizeof(int16_t));
}

BENCH_PEER_O3_END

// ---------------------------------------------------------------------------

constexpr int32_t SHIFT = 15;

struct rig {
    vel_vm *vm;
    int32_t type;
    int32_t filter, coeffs, in, out;
    std::vector<float> af, hf, of;
    std::vector<int32_t> ai;
    std::vector<int16_t> hi, oi;
};

bool start(rig *r, int32_t type)
{
    bmem_init();
    r->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!r->vm) return false;
    std::memset((void *)r->vm, 0, sizeof(vel_vm));
    if (vel_vm_init(r->vm) != 0) return false;
    r->type = type;
    uint32_t seed = 12345;
    r->coeffs = vel_vm_new_container(-1, TAPS, 1, type == VEL_FLOAT32 ? VEL_FLOAT32 : VEL_INT32,
                                     nullptr, r->vm);
    r->in = vel_vm_new_container(-1, BUF_LEN, 1, type, nullptr, r->vm);
    r->out = vel_vm_new_container(-1, BUF_LEN, 1, type, nullptr, r->vm);
    r->filter = vel_vm_new_filter(0, r->vm);
    if (r->coeffs < 0 || r->in < 0 || r->out < 0 || r->filter < 0) return false;
    void *c = vel_vm_get_container_data(r->coeffs, r->vm);
    void *in = vel_vm_get_container_data(r->in, r->vm);
    for (int32_t i = 0; i < TAPS; i++) {
        const int32_t v = (int32_t)next(&seed) - 16384;
        if (type == VEL_FLOAT32) {
            r->af.push_back((float)v / 262144.0f);
            static_cast<float *>(c)[i] = r->af.back();
        } else {
            r->ai.push_back(v / 16);
            static_cast<int32_t *>(c)[i] = r->ai.back();
        }
    }
    for (int32_t k = 0; k < BUF_LEN; k++) {
        const int32_t v = (int32_t)next(&seed) - 16384;
        if (type == VEL_FLOAT32)
            static_cast<float *>(in)[k] = (float)v / 16384.0f;
        else
            static_cast<int16_t *>(in)[k] = (int16_t)v;
    }
    r->hf.assign(TAPS - 1 + BUF_LEN, 0.0f);
    r->of.assign(BUF_LEN, 0.0f);
    r->hi.assign(TAPS - 1 + BUF_LEN, 0);
    r->oi.assign(BUF_LEN, 0);
    return vel_vm_init_filter(r->filter, r->coeffs, -1, SHIFT, 0, r->vm) == 0;
}

void stop(rig *r)
{
    vel_vm_remove_filter(r->filter, r->vm);
    vel_vm_deinit(r->vm);
    bmem_free(r->vm);
}

void ours(rig *r)
{
    vel_vm_apply_filter(r->filter, r->out, r->in, 0, 0, -1, r->vm);
}

void peer(rig *r)
{
    const void *in = vel_vm_get_container_data(r->in, r->vm);
    if (r->type == VEL_FLOAT32)
        peer_fir(r->af.data(), r->hf.data(), static_cast<const float *>(in), r->of.data(), BUF_LEN);
    else
        peer_fir(r->ai.data(), r->hi.data(), static_cast<const int16_t *>(in), r->oi.data(),
                 BUF_LEN, SHIFT);
}

// Both sides must filter to the same samples, on the first buffer and on a
// second one that starts from the carried history.
bool same(rig *r)
{
    const void *o = vel_vm_get_container_data(r->out, r->vm);
    const size_t bytes = (size_t)BUF_LEN * (r->type == VEL_FLOAT32 ? 4 : 2);
    const void *p =
        r->type == VEL_FLOAT32 ? (const void *)r->of.data() : (const void *)r->oi.data();
    return std::memcmp(o, p, bytes) == 0;
}

void run(benchmark::State &state, bool is_ours)
{
    rig r;
    if (!start(&r, CASES[state.range(0)])) {
        state.SkipWithError("no VM");
        return;
    }
    for (int32_t pass = 0; pass < 2; pass++) {
        ours(&r);
        peer(&r);
        if (!same(&r)) {
            state.SkipWithError("ours and the peer filter to different samples");
            stop(&r);
            return;
        }
    }
    for (auto _ : state) {
        if (is_ours)
            ours(&r);
        else
            peer(&r);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BUF_LEN);
    stop(&r);
}

void filter_ours(benchmark::State &state)
{
    run(state, true);
}

void filter_peer(benchmark::State &state)
{
    run(state, false);
}

} // namespace

// Arguments: the index into CASES (FLOAT32, INT16 with integer coefficients).
BENCHMARK(filter_ours)->Name("fir64/ours")->Arg(0)->Arg(1);
BENCHMARK(filter_peer)->Name("fir64/peer")->Arg(0)->Arg(1);
