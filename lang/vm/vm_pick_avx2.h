// Eight 32-bit elements picked by lane index out of LOADS consecutive loads
// of eight, for processors with AVX2: lane k names its element's place from
// p onwards, below 8 * LOADS. Shared by the image blits and the scaled
// copies, which check the processor before calling it.
#pragma once
#if defined(__x86_64__)
#include <cstdint>
#include <immintrin.h>

template <int LOADS>
__attribute__((target("avx2"))) inline __m256i vel_pick8_avx2(const uint32_t *p, __m256i lane)
{
    const __m256i *v = reinterpret_cast<const __m256i *>(p);
    __m256i c = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(v), lane);
    // The lanes past a load's eight come from the next one.
    for (int k = 1; k < LOADS; k++) {
        const __m256i more = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(v + k), lane);
        c = _mm256_blendv_epi8(c, more, _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(8 * k - 1)));
    }
    return c;
}
#endif
