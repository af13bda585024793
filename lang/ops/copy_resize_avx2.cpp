// Colour rows of the scaled copy eight pixels at a time, picked out of two
// loads by lane index. Built for processors with AVX2 and used only where
// the processor has it.
#include "lang/ops/copy_resize_color.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace {

struct avx2 {
    static constexpr bool PICKS = true;
    template <typename V> static V shuffle(V v, V order)
    {
        return (V)_mm256_permutevar8x32_epi32((__m256i)v, (__m256i)order);
    }
    template <typename V> static void stream(uint32_t *d, V v)
    {
        _mm256_stream_si256(reinterpret_cast<__m256i *>(d), (__m256i)v);
    }
};

using avx2_lanes = lanes_of<32, avx2>;

} // namespace

COPY_RESIZE_COLOR_FAMILY(copy_resize_color_avx2, avx2_lanes, true)
#else
COPY_RESIZE_NO_COLOR_FAMILY(copy_resize_color_avx2)
#endif
