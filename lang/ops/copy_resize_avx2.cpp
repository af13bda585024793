// Colour rows of the scaled copy eight pixels at a time, picked out of two
// loads by lane index, and nearest copies of 4-byte elements picked the
// same way. Built for processors with AVX2 and used only where
// the processor has it.
#include "lang/ops/copy_resize_color.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "lang/vm/vm_pick_avx2.h"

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

// Each group's eight lanes picked out of each of its loads by lane index,
// the lanes past a load's eight taken from the next one.
template <int LOADS> void pick_groups(uint32_t *d, const uint32_t *s, const copy_resize_picks *t)
{
    for (int32_t g = 0; g < t->groups; g++) {
        const __m256i lane = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t->lane + 8 * g));
        const __m256i c = vel_pick8_avx2<LOADS>(s + t->first[g], lane);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + 8 * g), c);
    }
}

void pick_avx2(uint32_t *d, const uint32_t *s, const copy_resize_picks *t)
{
    static_assert(COPY_RESIZE_PICK_LOADS == 4, "one loop for each number of loads");
    switch (t->loads) {
    case 1:
        pick_groups<1>(d, s, t);
        break;
    case 2:
        pick_groups<2>(d, s, t);
        break;
    case 3:
        pick_groups<3>(d, s, t);
        break;
    default:
        pick_groups<4>(d, s, t);
        break;
    }
}

} // namespace

COPY_RESIZE_COLOR_FAMILY(copy_resize_color_avx2, avx2_lanes, true)

copy_resize_pick_fn copy_resize_pick_avx2()
{
    return pick_avx2;
}
#else
COPY_RESIZE_NO_COLOR_FAMILY(copy_resize_color_avx2)

copy_resize_pick_fn copy_resize_pick_avx2()
{
    return nullptr;
}
#endif
