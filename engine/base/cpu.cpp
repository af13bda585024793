// cpu: the instruction-set extensions, asked of the processor once.
#include "engine/base/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

std::atomic<uint32_t> g_cpu_features{0};

namespace {

// Set in every recorded answer, so that a processor without any of the
// features is not asked again.
constexpr uint32_t CPU_ASKED = 1u << 31;

#if defined(__x86_64__) || defined(__i386__)
// The register state the operating system saves on a task switch (XCR0).
uint64_t saved_state()
{
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t)hi << 32 | lo;
}

uint32_t ask_processor()
{
    uint32_t features = 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (c & bit_SSSE3) features |= CPU_SSSE3;
    // The 256-bit registers are usable when the processor has AVX, the
    // system enabled XGETBV, and it saves both the SSE and the AVX state.
    const bool ymm = (c & bit_OSXSAVE) && (c & bit_AVX) && (saved_state() & 6) == 6;
    const unsigned v2_bits =
        bit_SSE3 | bit_SSSE3 | bit_CMPXCHG16B | bit_SSE4_1 | bit_SSE4_2 | bit_POPCNT;
    const unsigned v3_bits = v2_bits | bit_FMA | bit_MOVBE | bit_F16C;
    bool v3 = ymm && (c & v3_bits) == v3_bits;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (ymm && (b & bit_AVX2)) features |= CPU_AVX2;
        if (b & bit_BMI2) features |= CPU_BMI2;
        v3 = v3 && (b & (bit_AVX2 | bit_BMI | bit_BMI2)) == (bit_AVX2 | bit_BMI | bit_BMI2);
    } else {
        v3 = false;
    }
    // LAHF in 64-bit mode and LZCNT are extended features.
    v3 = v3 && __get_cpuid(0x80000001, &a, &b, &c, &d) &&
         (c & (bit_LAHF_LM | bit_ABM)) == (bit_LAHF_LM | bit_ABM);
    if (v3) features |= CPU_X86_64_V3;
    return features;
}
#else
uint32_t ask_processor()
{
    return 0;
}
#endif

} // namespace

uint32_t cpu_detect_features()
{
    // Threads asking at once all get the same answer; storing it twice is
    // harmless.
    const uint32_t f = ask_processor() | CPU_ASKED;
    g_cpu_features.store(f, std::memory_order_relaxed);
    return f;
}
