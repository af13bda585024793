// Shared main for the benchmarks: runs every registered benchmark, then
// prints, for each pair named NAME/ours and NAME/peer, the ratio of our time
// to the peer's (below 1.0 means ours is faster).
#pragma once

#include <benchmark/benchmark.h>
