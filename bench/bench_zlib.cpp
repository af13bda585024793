// Packing a 1024 x 1024 PIXEL container into a zlib stream and back, against
// calling zlib directly on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"

namespace {

// Measures zlib packing and unpacking of one generated picture, through VM containers and through
// direct zlib calls. picture() builds the pixels once and both sides start from them; start()
// copies them into a container of a fresh VM, and stop() releases that VM. The level comes in as
// the benchmark argument. Both directions report throughput in unpacked bytes, so their rates can
// be compared, and the pack runs also report the packed size.
constexpr int32_t XSIZE = 1024, YSIZE = 1024;
constexpr size_t BYTES = (size_t)XSIZE * YSIZE * 4;

// A picture that compresses like a real one: gradients with some noise.
void fill_picture(uint32_t *p)
{
    uint32_t seed = 777;
    for (int32_t y = 0; y < YSIZE; y++)
        for (int32_t x = 0; x < XSIZE; x++) {
            // The fixed seed and the wrapping unsigned arithmetic give the same noise in each run,
            // which keeps packed sizes comparable. The noise is taken from bit 16 upwards because
            // the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            // Each gradient steps once per four pixels and spans 0 to 255 over 1024. At x = 10, y
            // = 20 the low two bytes are 0x0502, with four noise bits in the third byte and zero
            // in the top one.
            p[(size_t)y * XSIZE + x] = ((uint32_t)(x / 4) & 0xFF) |
                                       ((uint32_t)(y / 4) & 0xFF) << 8 |
                                       ((seed >> 16) & 0x0F) << 16;
        }
}

const std::vector<uint32_t> &picture()
{
    // Built on the first call and kept; the benchmarks make that call before their timed loops.
    static const std::vector<uint32_t> p = [] {
        std::vector<uint32_t> v((size_t)XSIZE * YSIZE);
        fill_picture(v.data());
        return v;
    }();
    return p;
}

struct vm_with_picture {
    vel_vm *vm = nullptr;
    int32_t picture = -1;
};

// Returns true when both the VM and the picture container exist, which is what stop() relies on.
// The VM structure itself comes from bmem, so bmem_init has to run first.
bool start(vm_with_picture *w)
{
    bmem_init();
    w->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!w->vm || vel_vm_init(w->vm) != 0) return false;
    w->picture = vel_vm_new_container(-1, XSIZE, YSIZE, VEL_INT32, nullptr, w->vm);
    if (w->picture < 0) return false;
    // 1024 x 1024 elements of four bytes fill exactly BYTES.
    std::memcpy(vel_vm_get_container_data(w->picture, w->vm), picture().data(), BYTES);
    return true;
}

void stop(vm_with_picture *w)
{
    // The VM is shut down before the memory that holds it is freed.
    vel_vm_deinit(w->vm);
    bmem_free(w->vm);
}

void zlib_pack_ours(benchmark::State &state)
{
    const int32_t level = (int32_t)state.range(0);
    vm_with_picture w;
    if (!start(&w)) {
        state.SkipWithError("no VM");
        return;
    }
    int64_t packed = 0;
    for (auto _ : state) {
        const int32_t n = vel_vm_zlib_pack_container(w.picture, level, w.vm);
        if (n < 0) {
            state.SkipWithError("pack failed");
            break;
        }
        // The size has to be read before the container is removed. Removing it in each pass keeps
        // packed containers from piling up, and the peer likewise pays for its malloc and free
        // inside the timing.
        packed = vel_vm_get_container(n, w.vm)->size;
        vel_vm_remove_container(n, w.vm);
    }
    state.counters["packed_bytes"] = (double)packed;
    state.SetBytesProcessed(state.iterations() * (int64_t)BYTES);
    stop(&w);
}

// zlib called directly: one output block of the worst-case size, one call.
void zlib_pack_peer(benchmark::State &state)
{
    const int level = (int)state.range(0);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(picture().data());
    uLongf packed = 0;
    for (auto _ : state) {
        // compress2 takes the buffer's capacity in len and writes the packed size back to it, so
        // len is set anew in each pass.
        uLongf len = compressBound(BYTES);
        uint8_t *out = static_cast<uint8_t *>(std::malloc(len));
        if (compress2(out, &len, in, BYTES, level) != Z_OK) {
            std::free(out);
            state.SkipWithError("compress2 failed");
            break;
        }
        packed = len;
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["packed_bytes"] = (double)packed;
    state.SetBytesProcessed(state.iterations() * (int64_t)BYTES);
}

void zlib_unpack_ours(benchmark::State &state)
{
    const int32_t level = (int32_t)state.range(0);
    vm_with_picture w;
    if (!start(&w)) {
        state.SkipWithError("no VM");
        return;
    }
    // Packed once outside the loop; the passes then unpack the same container again and again.
    const int32_t packed = vel_vm_zlib_pack_container(w.picture, level, w.vm);
    for (auto _ : state) {
        const int32_t n = vel_vm_zlib_unpack_container(packed, w.vm);
        if (n < 0) {
            state.SkipWithError("unpack failed");
            break;
        }
        benchmark::DoNotOptimize(vel_vm_get_container_data(n, w.vm));
        vel_vm_remove_container(n, w.vm);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)BYTES);
    stop(&w);
}

void zlib_unpack_peer(benchmark::State &state)
{
    const int level = (int)state.range(0);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(picture().data());
    uLongf len = compressBound(BYTES);
    std::vector<uint8_t> stream(len);
    // Afterwards len holds the real stream length, while the vector keeps its worst-case size;
    // uncompress is therefore given len and not stream.size().
    compress2(stream.data(), &len, in, BYTES, level);
    for (auto _ : state) {
        uLongf out_len = BYTES;
        uint8_t *out = static_cast<uint8_t *>(std::malloc(BYTES));
        // Z_OK alone does not prove a full picture, since a shorter stream also ends well, so the
        // length must match too. out_len is reset to the capacity in each pass because uncompress
        // overwrites it.
        if (uncompress(out, &out_len, stream.data(), len) != Z_OK || out_len != BYTES) {
            std::free(out);
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)BYTES);
}

} // namespace

// Argument: the compression level (Z_BEST_SPEED, Z_DEFAULT_COMPRESSION).
BENCHMARK(zlib_pack_ours)->Name("zlib_pack/ours")->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_pack_peer)->Name("zlib_pack/peer")->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_unpack_ours)
    ->Name("zlib_unpack/ours")
    ->Arg(1)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_unpack_peer)
    ->Name("zlib_unpack/peer")
    ->Arg(1)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond);
