// Shared main for the benchmarks: runs every registered benchmark in
// repetitions shuffled among one another (unless the command line sets
// them), then prints, for each pair named NAME/ours and NAME/peer, the ratio
// of our median time to the peer's (below 1.0 means ours is faster) with
// the lowest and highest ratio of single rounds.
#pragma once

#include <benchmark/benchmark.h>

// The peers are plain loops built at -O3 whatever the benchmark's build:
// they stand between these two lines. Clang has no optimisation level per
// function and builds them at the file's level.
#if defined(__clang__)
#define BENCH_PEER_O3_BEGIN
#define BENCH_PEER_O3_END
#else
#define BENCH_PEER_O3_BEGIN _Pragma("GCC push_options") _Pragma("GCC optimize(\"O3\")")
#define BENCH_PEER_O3_END _Pragma("GCC pop_options")
#endif

// Keeps the compiler from folding a benchmark's constants into a peer it
// calls; clang, without that attribute, at least keeps the call.
#if defined(__clang__)
#define BENCH_NO_IPA __attribute__((noinline))
#else
#define BENCH_NO_IPA __attribute__((noipa))
#endif
