// The file layer's memory files against fmemopen streams read and written in
// the same small pieces, and byte reads of a disk file against getc.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/mem.h"

namespace {

// Must be a multiple of every piece size registered below: 65536 / 256 = 256 calls per iteration,
// 4,096 with 16 bytes and 65,536 with one. A remainder would be left out of the loops but still
// counted as processed.
constexpr uint64_t FILE_BYTES = 65536;

// The engine is started once for the whole run; every benchmark frees what
// it made.
void start_engine()
{
    static bool started = false;
    if (started) return;
    bmem_init();
    bfs_init();
    started = true;
}

// A block of FILE_BYTES bytes for the caller to release with bmem_free. The pattern is i * 7 cut
// to a byte: index 37 gives 259, stored as 3.
uint8_t *filled_block()
{
    uint8_t *b = static_cast<uint8_t *>(bmem_new(FILE_BYTES, "bench"));
    for (uint64_t i = 0; i < FILE_BYTES; i++)
        b[i] = (uint8_t)(i * 7);
    return b;
}

// One iteration reads the whole file in pieces of state.range(0) bytes.
void mem_read_ours(benchmark::State &state)
{
    start_engine();
    uint8_t *block = filled_block();
    const bfs_handle h = bfs_open_in_memory(block, FILE_BYTES);
    const uint64_t piece = (uint64_t)state.range(0);
    uint8_t buf[4096];
    for (auto _ : state) {
        bfs_rewind(h);
        // Ends at the first short read, so an iteration makes one call more than there are pieces.
        // The piece must fit buf, 4,096 bytes.
        while (bfs_read(buf, 1, piece, h) == piece)
            benchmark::DoNotOptimize(buf[0]);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    // The handle is closed before its block goes; the block remains the benchmark's own to free.
    bfs_close(h);
    bmem_free(block);
}

void mem_read_peer(benchmark::State &state)
{
    start_engine();
    uint8_t *block = filled_block();
    FILE *f = fmemopen(block, FILE_BYTES, "rb");
    const size_t piece = (size_t)state.range(0);
    uint8_t buf[4096];
    for (auto _ : state) {
        // Also clears the end-of-file mark that the last short read of the previous iteration left
        // on the stream.
        std::rewind(f);
        while (std::fread(buf, 1, piece, f) == piece)
            benchmark::DoNotOptimize(buf[0]);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    std::fclose(f);
    bmem_free(block);
}

// One iteration overwrites the whole file in pieces; the block is already
// large enough, so neither side grows anything inside the loop.
void mem_write_ours(benchmark::State &state)
{
    start_engine();
    uint8_t *block = filled_block();
    const bfs_handle h = bfs_open_in_memory(block, FILE_BYTES);
    const uint64_t piece = (uint64_t)state.range(0);
    uint8_t buf[4096];
    std::memset(buf, 0x5A, sizeof buf);
    for (auto _ : state) {
        bfs_rewind(h);
        // The bound keeps the last write inside the block: with 256-byte pieces it starts at
        // 65,280 and ends exactly at 65,536.
        for (uint64_t done = 0; done + piece <= FILE_BYTES; done += piece)
            bfs_write(buf, 1, piece, h);
        // Nothing reads the written bytes back, so the compiler is told that memory is observed
        // here.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    bfs_close(h);
    bmem_free(block);
}

void mem_write_peer(benchmark::State &state)
{
    start_engine();
    uint8_t *block = filled_block();
    // "r+b" opens for writing without truncating, so the stream starts on the full block as ours
    // does.
    FILE *f = fmemopen(block, FILE_BYTES, "r+b");
    const size_t piece = (size_t)state.range(0);
    uint8_t buf[4096];
    std::memset(buf, 0x5A, sizeof buf);
    for (auto _ : state) {
        // Flushes what stdio still buffers from the previous iteration, so that cost is timed one
        // iteration late, and the last one falls to fclose.
        std::rewind(f);
        for (uint64_t done = 0; done + piece <= FILE_BYTES; done += piece)
            std::fwrite(buf, 1, piece, f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    std::fclose(f);
    bmem_free(block);
}

// Creates the input with the same byte pattern as filled_block() and returns its path; the caller
// removes it. The process id in the name keeps two runs at once apart.
std::string disk_file()
{
    const std::string path = "/tmp/bench_fs_" + std::to_string(getpid()) + ".bin";
    FILE *f = std::fopen(path.c_str(), "wb");
    for (uint64_t i = 0; i < FILE_BYTES; i++)
        std::fputc((int)(i * 7) & 0xFF, f);
    std::fclose(f);
    return path;
}

// One iteration reads the whole disk file byte by byte.
void disk_getc_ours(benchmark::State &state)
{
    start_engine();
    const std::string path = disk_file();
    const bfs_handle h = bfs_open(path.c_str(), "rb");
    for (auto _ : state) {
        bfs_rewind(h);
        uint32_t sum = 0;
        // c is an int so that the byte 255 stays distinct from the negative value that ends the
        // loop.
        for (int c; (c = bfs_getc(h)) >= 0;)
            sum += (uint32_t)c;
        // Using the sum keeps the reads from being optimised away.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    bfs_close(h);
    std::remove(path.c_str());
}

void disk_getc_peer(benchmark::State &state)
{
    start_engine();
    const std::string path = disk_file();
    FILE *f = std::fopen(path.c_str(), "rb");
    for (auto _ : state) {
        std::rewind(f);
        uint32_t sum = 0;
        for (int c; (c = std::getc(f)) >= 0;)
            sum += (uint32_t)c;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)FILE_BYTES);
    std::fclose(f);
    std::remove(path.c_str());
}

} // namespace

// The argument is the piece size in bytes. The disk benchmarks take none, as they read single
// bytes.
BENCHMARK(mem_read_ours)->Name("mem_read/ours")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(mem_read_peer)->Name("mem_read/peer")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(mem_write_ours)->Name("mem_write/ours")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(mem_write_peer)->Name("mem_write/peer")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(disk_getc_ours)->Name("disk_getc/ours");
BENCHMARK(disk_getc_peer)->Name("disk_getc/peer");
