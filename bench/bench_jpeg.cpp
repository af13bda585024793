// The JPEG codec against libjpeg-turbo's TurboJPEG API in the same run:
// decoding a 2048 x 2048 baseline 4:2:0 file, its progressive form and a
// greyscale file, and encoding the picture at quality 90 (one pass, 4:2:0
// and 4:4:4). Both sides read and write memory; ours delivers R, G, B, 255
// lines (grey: one byte a pixel) and the peer RGBX (grey: GRAY).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lib_jpeg/decoder/jpeg_decoder.h"
#include "lib_jpeg/jpeg_encoder.h"
#include "media/jpeg_file.h"
#if defined(BENCH_HAVE_TURBOJPEG)
#include <turbojpeg.h>
#endif

namespace {

// A multiple of 16, so the 16 x 16 pixel blocks of 4:2:0 fill the picture exactly, 128 across and
// 128 down, with no padded edge. The row counts and buffer sizes below all derive from it.
constexpr int32_t SIZE = 2048;

// A photograph-like picture: smooth gradients, edges and some noise, as
// 32-bit pixels 0x00BBGGRR.
const std::vector<uint32_t> &picture()
{
    // The lambda runs on the first call only; later calls return a reference to the same vector,
    // so both codecs encode identical pixels.
    static const std::vector<uint32_t> p = [] {
        std::vector<uint32_t> v((size_t)SIZE * SIZE);
        uint32_t seed = 99;
        for (int32_t y = 0; y < SIZE; y++)
            for (int32_t x = 0; x < SIZE; x++) {
                // Unsigned arithmetic wraps modulo 2^32, which is well defined, and the fixed seed
                // makes the picture the same in every run. The low four bits of the upper half,
                // less 8, give noise from -8 to 7.
                seed = seed * 1103515245u + 12345u;
                const int32_t n = (int32_t)((seed >> 16) & 15) - 8;
                // Clamping comes before the conversion because turning a negative double into an
                // unsigned integer is undefined, and a value above 255 would spill into the next
                // channel once shifted.
                auto c = [](double v) { return (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
                const double r = 128 + 100 * std::sin(x * 0.011) * std::cos(y * 0.007) + n;
                const double g = ((x / 64 + y / 64) & 1 ? 180 : 70) + n;
                const double b = 40 + 200.0 * y / SIZE + 10 * std::sin((x + y) * 0.05);
                // Red sits in the lowest byte, so on a little-endian machine the bytes in memory
                // run R, G, B, 0. The peer calls depend on this when they pass the same words as
                // TJPF_RGBX.
                v[(size_t)y * SIZE + x] = c(r) | c(g) << 8 | c(b) << 16;
            }
        return v;
    }();
    return p;
}

// The encoder's colour callbacks are those of the JPEG save path.
void to_ycc(uint8_t *out, const void *src, int32_t count)
{
    save_jpeg_rgb_to_ycc(out, static_cast<const uint32_t *>(src), count);
}

void to_ycc_planes(uint8_t *y, uint8_t *cb, uint8_t *cr, const void *src, int32_t count)
{
    save_jpeg_rgb_to_ycc_planes(y, cb, cr, static_cast<const uint32_t *>(src), count);
}

void to_y(uint8_t *out, const void *src, int32_t count)
{
    save_jpeg_rgb_to_y(out, static_cast<const uint32_t *>(src), count);
}

void start_engine()
{
    // The benchmark library may enter a benchmark function several times while it settles on an
    // iteration count, so the flag keeps the initialisation to one run per process.
    static bool started = false;
    if (started) return;
    started = true;
    bmem_init();
    bfs_init();
}

// Encodes the picture with our encoder into a memory block; the bytes.
std::vector<uint8_t> encode_ours(void *block, uint64_t capacity, int32_t subsampling)
{
    const bfs_handle f = bfs_open_in_memory(block, capacity);
    jpeg_encoder *e = new jpeg_encoder;
    je_params p;
    je_params_init(&p);
    p.quality = 90;
    p.subsampling = subsampling;
    p.to_ycc = to_ycc;
    p.to_ycc_planes = to_ycc_planes;
    p.to_y = to_y;
    je_clear(e);
    // Stays empty unless every step succeeds; the caller takes an empty vector as failure.
    std::vector<uint8_t> out;
    bool ok = je_init(f, SIZE, SIZE, 3, &p, e);
    const uint32_t *px = picture().data();
    for (int32_t y = 0; ok && y < SIZE; y++)
        ok = je_encode_line(px + (size_t)y * SIZE, e);
    // The null row carries no pixels: it ends the image after the last real one. The length is
    // read after this call, so that it covers whatever the call writes, and before the handle is
    // closed.
    if (ok) ok = je_encode_line(nullptr, e);
    const int64_t n = bfs_tell(f);
    je_deinit(e);
    delete e;
    bfs_close(f);
    // The result is copied out because the caller passes the same block again for the next encode.
    if (ok) out.assign(static_cast<uint8_t *>(block), static_cast<uint8_t *>(block) + n);
    return out;
}

#if defined(BENCH_HAVE_TURBOJPEG)
// The test files, made by libjpeg-turbo itself: baseline 4:2:0,
// progressive 4:2:0 and baseline greyscale.
enum { FILE_BASELINE, FILE_PROGRESSIVE, FILE_GREY };

// Each kind is compressed on first request and then kept, with an empty vector meaning not made
// yet. The kind is used directly as an index, so it must be 0, 1 or 2.
const std::vector<uint8_t> &peer_file(int64_t kind)
{
    static std::vector<uint8_t> files[3];
    std::vector<uint8_t> &f = files[kind];
    if (f.empty()) {
        tjhandle tj = tjInitCompress();
        // A null buffer tells TurboJPEG to allocate the output itself, which is why it is released
        // with tjFree. The pitch of 0 in the call means tightly packed rows, here 2048 * 4 = 8192
        // bytes.
        unsigned char *buf = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, reinterpret_cast<const unsigned char *>(picture().data()), SIZE, 0, SIZE,
                    TJPF_RGBX, &buf, &size, kind == FILE_GREY ? TJSAMP_GRAY : TJSAMP_420, 90,
                    kind == FILE_PROGRESSIVE ? TJFLAG_PROGRESSIVE : 0);
        f.assign(buf, buf + size);
        tjFree(buf);
        tjDestroy(tj);
    }
    return f;
}

void decode_ours(benchmark::State &state)
{
    start_engine();
    const std::vector<uint8_t> &file = peer_file(state.range(0));
    void *block = bmem_new(file.size(), "bench");
    std::memcpy(block, file.data(), file.size());
    // Sized for four bytes a pixel; a grey picture fills only the first quarter.
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    jpeg_decoder *d = new jpeg_decoder;
    for (auto _ : state) {
        const bfs_handle f = bfs_open_in_memory(block, file.size());
        // Opening and header parsing are inside the loop, so they count towards the time, while
        // the decoder object itself is allocated once and reused.
        jd_init(f, d);
        if (d->m_status || jd_begin_decoding(d) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        for (int32_t y = 0; y < SIZE; y++) {
            const void *line;
            uint32_t n;
            jd_decode(&line, &n, d);
            // The decoder returns a pointer to a line instead of filling our buffer. Its length n
            // also serves as the row stride: 8192 bytes for colour, 2048 for grey, so row 1 starts
            // right after row 0 in both cases.
            std::memcpy(&out[(size_t)y * n], line, n);
        }
        jd_deinit(d);
        bfs_close(f);
        benchmark::DoNotOptimize(out.data());
    }
    delete d;
    bmem_free(block);
}

void decode_peer(benchmark::State &state)
{
    const std::vector<uint8_t> &file = peer_file(state.range(0));
    const int format = state.range(0) == FILE_GREY ? TJPF_GRAY : TJPF_RGBX;
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        // A non-zero return means failure. The handle is created outside the loop, so its setup is
        // not timed.
        if (tjDecompress2(tj, file.data(), file.size(), out.data(), SIZE, 0, SIZE, format, 0)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(tj);
}

void encode_ours_bench(benchmark::State &state)
{
    start_engine();
    // As large as the raw pixels, 2048 * 2048 * 4 = 16777216 bytes.
    const uint64_t capacity = (uint64_t)SIZE * SIZE * 4;
    void *block = bmem_new(capacity, "bench");
    size_t bytes = 0;
    for (auto _ : state) {
        // The measured time includes creating the encoder and copying the result out, as both
        // happen inside encode_ours.
        const std::vector<uint8_t> out = encode_ours(block, capacity, (int32_t)state.range(0));
        if (out.empty()) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes = out.size();
    }
    state.counters["bytes"] = (double)bytes;
    bmem_free(block);
}

void encode_peer(benchmark::State &state)
{
    // Our subsampling numbers: 3 is 4:2:0, 1 is 4:4:4.
    const int samp = state.range(0) == 3 ? TJSAMP_420 : TJSAMP_444;
    tjhandle tj = tjInitCompress();
    // The worst-case size for these dimensions and this subsampling, which TJFLAG_NOREALLOC
    // requires because the library may then not grow the buffer.
    unsigned long size = tjBufSize(SIZE, SIZE, samp);
    unsigned char *buf = tjAlloc((int)size);
    for (auto _ : state) {
        // Reset on each pass: tjCompress2 replaces the value with the compressed length, while
        // size keeps the capacity.
        unsigned long n = size;
        if (tjCompress2(tj, reinterpret_cast<const unsigned char *>(picture().data()), SIZE, 0,
                        SIZE, TJPF_RGBX, &buf, &n, samp, 90, TJFLAG_NOREALLOC)) {
            state.SkipWithError("encode failed");
            break;
        }
        state.counters["bytes"] = (double)n;
    }
    tjFree(buf);
    tjDestroy(tj);
}

// The decode arguments are the FILE_ values: 0 baseline, 1 progressive, 2 grey. Our decoder also
// reads files made by the peer, so its benchmarks are registered only when TurboJPEG is available.
BENCHMARK(decode_ours)->Name("jpeg_decode_420/ours")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_peer)->Name("jpeg_decode_420/peer")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_ours)
    ->Name("jpeg_decode_420_progressive/ours")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decode_peer)
    ->Name("jpeg_decode_420_progressive/peer")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decode_ours)->Name("jpeg_decode_grey/ours")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_peer)->Name("jpeg_decode_grey/peer")->Arg(2)->Unit(benchmark::kMillisecond);
// The arguments are subsampling numbers, 4:2:0 first and then 4:4:4, in the same order as for the
// peer so that the results pair up.
BENCHMARK(encode_ours_bench)
    ->Name("jpeg_encode_q90/ours")
    ->Arg(3)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(encode_peer)->Name("jpeg_encode_q90/peer")->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

} // namespace
