// The complex FFT from 1024 to 1048576 points: the double transform against
// FFTW3 on the same split real and imaginary arrays, and the float
// transform against KissFFT. Prints the largest difference of both from
// FFTW's double result before the timings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lang/ops/fft.h"

#if BENCH_HAVE_FFTW
#include <fftw3.h>
#endif
#if BENCH_HAVE_KISSFFT
#include <kiss_fft.h>
#endif

namespace {

constexpr int64_t SIZES[] = {1024, 4096, 16384, 65536, 1048576};

// A reproducible signal in [-1, 1) from the engine's random recurrence.
std::vector<double> noise(int64_t n, uint32_t seed)
{
    std::vector<double> v((size_t)n);
    for (double &x : v) {
        seed = seed * 1103515245u + 12345u;
        x = (double)((int32_t)((seed >> 16) & 0x7FFF) - 16384) / 16384.0;
    }
    return v;
}

// Every run copies the input back before transforming, the peers the same
// way, so repeated forward transforms never grow the values without bound.
template <typename T> struct split_signal {
    std::vector<T> re0, im0, re, im;
    explicit split_signal(int64_t n)
    {
        const std::vector<double> r = noise(n, 1), i = noise(n, 2);
        re0.assign(r.begin(), r.end());
        im0.assign(i.begin(), i.end());
        re = re0;
        im = im0;
    }
    void reset()
    {
        std::memcpy(re.data(), re0.data(), re.size() * sizeof(T));
        std::memcpy(im.data(), im0.data(), im.size() * sizeof(T));
    }
};

void ours_double(benchmark::State &state, int64_t n)
{
    split_signal<double> s(n);
    for (auto _ : state) {
        s.reset();
        vel_fft(0, s.im.data(), s.re.data(), n, n, n);
        benchmark::DoNotOptimize(s.re.data());
        benchmark::ClobberMemory();
    }
}

void ours_float(benchmark::State &state, int64_t n)
{
    split_signal<float> s(n);
    for (auto _ : state) {
        s.reset();
        vel_fft_float(0, s.im.data(), s.re.data(), n, n, n);
        benchmark::DoNotOptimize(s.re.data());
        benchmark::ClobberMemory();
    }
}

#if BENCH_HAVE_FFTW
// FFTW's guru interface on split arrays, in place, as ours works.
fftw_plan split_plan(int64_t n, double *re, double *im, unsigned flags)
{
    fftw_iodim dim;
    dim.n = (int)n;
    dim.is = 1;
    dim.os = 1;
    return fftw_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, flags);
}

void peer_fftw(benchmark::State &state, int64_t n)
{
    split_signal<double> s(n);
    fftw_plan p = split_plan(n, s.re.data(), s.im.data(), FFTW_MEASURE);
    for (auto _ : state) {
        s.reset();
        fftw_execute(p);
        benchmark::DoNotOptimize(s.re.data());
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(p);
}
#endif

#if BENCH_HAVE_KISSFFT
void peer_kiss(benchmark::State &state, int64_t n)
{
    split_signal<float> s(n);
    std::vector<kiss_fft_cpx> in((size_t)n), out((size_t)n);
    kiss_fft_cfg cfg = kiss_fft_alloc((int)n, 0, nullptr, nullptr);
    for (auto _ : state) {
        // KissFFT takes interleaved pairs: filling them is its copy of the
        // input, as the reset is ours.
        for (int64_t i = 0; i < n; i++) {
            in[(size_t)i].r = s.re0[(size_t)i];
            in[(size_t)i].i = s.im0[(size_t)i];
        }
        kiss_fft(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    kiss_fft_free(cfg);
}
#endif

// The largest difference of our double and float results from FFTW's
// double result, relative to FFTW's largest magnitude.
void print_errors()
{
#if BENCH_HAVE_FFTW
    std::printf("%-12s %22s %22s\n", "size", "max error double", "max error float");
    for (int64_t n : SIZES) {
        split_signal<double> ref(n), d(n);
        split_signal<float> f(n);
        fftw_plan p = split_plan(n, ref.re.data(), ref.im.data(), FFTW_ESTIMATE);
        ref.reset();
        fftw_execute(p);
        fftw_destroy_plan(p);
        vel_fft(0, d.im.data(), d.re.data(), n, n, n);
        vel_fft_float(0, f.im.data(), f.re.data(), n, n, n);
        double peak = 0, ed = 0, ef = 0;
        for (size_t i = 0; i < (size_t)n; i++) {
            peak = std::fmax(peak, std::fmax(std::fabs(ref.re[i]), std::fabs(ref.im[i])));
            ed = std::fmax(
                ed, std::fmax(std::fabs(d.re[i] - ref.re[i]), std::fabs(d.im[i] - ref.im[i])));
            ef = std::fmax(
                ef, std::fmax(std::fabs(f.re[i] - ref.re[i]), std::fabs(f.im[i] - ref.im[i])));
        }
        std::printf("%-12lld %12.3g (%.2g rel) %12.3g (%.2g rel)\n", (long long)n, ed, ed / peak,
                    ef, ef / peak);
    }
#else
    std::printf("FFTW3 is missing: no FFTW timings and no error figures\n");
#endif
#if !BENCH_HAVE_KISSFFT
    std::printf("KissFFT is missing: no KissFFT timings\n");
#endif
    std::fflush(stdout);
}

// Registered before the shared main runs, one pair per size.
const bool registered = [] {
    print_errors();
    for (int64_t n : SIZES) {
        const std::string s = std::to_string(n);
        benchmark::RegisterBenchmark(("fft_" + s + "/ours").c_str(), ours_double, n)
            ->Unit(benchmark::kMicrosecond);
#if BENCH_HAVE_FFTW
        benchmark::RegisterBenchmark(("fft_" + s + "/peer").c_str(), peer_fftw, n)
            ->Unit(benchmark::kMicrosecond);
#endif
        benchmark::RegisterBenchmark(("fft_kiss_" + s + "/ours").c_str(), ours_float, n)
            ->Unit(benchmark::kMicrosecond);
#if BENCH_HAVE_KISSFFT
        benchmark::RegisterBenchmark(("fft_kiss_" + s + "/peer").c_str(), peer_kiss, n)
            ->Unit(benchmark::kMicrosecond);
#endif
    }
    return true;
}();

} // namespace
