// Tests of the processor feature questions: each answer agrees with the
// compiler's own detection, the first answer and the repeated ones alike.
#include "engine/base/cpu.h"

#include <gtest/gtest.h>

namespace {

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuFeatures, AgreeWithTheCompilersDetection)
{
    __builtin_cpu_init();
    struct feature {
        cpu_feature ours;
        bool compiler;
        const char *name;
    };
    const feature features[] = {
        {CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0, "ssse3"},
        {CPU_AVX2, __builtin_cpu_supports("avx2") != 0, "avx2"},
        {CPU_BMI2, __builtin_cpu_supports("bmi2") != 0, "bmi2"},
        {CPU_X86_64_V3, __builtin_cpu_supports("x86-64-v3") != 0, "x86-64-v3"},
    };
    // Twice: the first question asks the processor, the second reads what
    // was recorded.
    for (int round = 0; round < 2; round++)
        for (const feature &f : features)
            EXPECT_EQ(cpu_has(f.ours), f.compiler) << f.name << ", round " << round;
}
#endif

} // namespace
