// Colour rows of the scaled copy four pixels at a time, picked out of two
// loads by byte shuffles. Built for processors with SSSE3 and used only
// where the processor has it.
#include "lang/ops/copy_resize_color.h"

#if defined(__SSSE3__)
#include <immintrin.h>

namespace {

struct ssse3 {
    static constexpr bool PICKS = true;
    template <typename V> static V shuffle(V v, V order)
    {
        return (V)_mm_shuffle_epi8((__m128i)v, (__m128i)order);
    }
    template <typename V> static void stream(uint32_t *d, V v)
    {
        _mm_stream_si128(reinterpret_cast<__m128i *>(d), (__m128i)v);
    }
};

using ssse3_lanes = lanes_of<16, ssse3>;

} // namespace

COPY_RESIZE_COLOR_FAMILY(copy_resize_color_ssse3, ssse3_lanes, false)
#else
COPY_RESIZE_NO_COLOR_FAMILY(copy_resize_color_ssse3)
#endif
