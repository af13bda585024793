// cpu: which instruction-set extensions the processor offers, for the code
// that picks a faster kernel where they exist.
//
// The processor is asked the first time a caller wants to know, not when
// the process starts: on a virtual machine every question traps to the
// hypervisor, and most runs never reach a kernel that cares.
#pragma once

#include <atomic>
#include <cstdint>

enum cpu_feature : uint32_t {
    CPU_SSSE3 = 1u << 0,
    // Only when the operating system also saves the 256-bit registers.
    CPU_AVX2 = 1u << 1,
    CPU_BMI2 = 1u << 2,
    // Everything of the x86-64-v3 level: AVX2, BMI1 and BMI2, FMA, F16C,
    // LZCNT, MOVBE and the v2 level's SSE4.2, POPCNT and CMPXCHG16B.
    CPU_X86_64_V3 = 1u << 3,
};

// The features found so far; 0 before the first question.
extern std::atomic<uint32_t> g_cpu_features;

// Asks the processor, records the answer and returns it (with a bit of its
// own set, so that the answer is never 0).
uint32_t cpu_detect_features();

// True when the processor offers the feature. After the first call this is
// one load.
inline bool cpu_has(cpu_feature feature)
{
    uint32_t f = g_cpu_features.load(std::memory_order_relaxed);
    if (f == 0) f = cpu_detect_features();
    return (f & feature) != 0;
}
