// Linked into the decode tool by run.sh when DEFAULT_PATHS=1: the processor
// then looks as if it had none of the optional features (AVX2, BMI2), so
// every per-processor choice of the codec takes its default path on any
// machine. It stands in for engine/base/cpu.cpp, whose two symbols it
// defines, so that the library's copy is never linked.
#include "engine/base/cpu.h"

std::atomic<uint32_t> g_cpu_features{0};

uint32_t cpu_detect_features()
{
    // Any answer but 0 counts as asked; this one names no feature.
    const uint32_t none = 1u << 31;
    g_cpu_features.store(none, std::memory_order_relaxed);
    return none;
}
