// Shared main for the benchmarks: runs every registered benchmark in
// repetitions shuffled among one another (unless the command line sets
// them), then prints, for each pair named NAME/ours and NAME/peer, the ratio
// of our median time to the peer's (below 1.0 means ours is faster) with
// the lowest and highest ratio of single rounds.
#pragma once

#include <benchmark/benchmark.h>
