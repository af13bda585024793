// Two-point envelope: fixed-point ramps with 10 fraction bits for integer
// data, float ramps for FLOAT32, and the saturation choice made once per call.
#include "lang/ops/envelope.h"

#include <type_traits>

#include "lang/ops/ops_arith.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr int32_t REFUSED = -1;
constexpr int32_t RAMP_BITS = 10;
constexpr int64_t RAMP_ONE = 1 << RAMP_BITS;
constexpr int32_t UNITY = 32768;

inline int32_t as_int(vel_vm_value v, uint8_t is_float)
{
    return is_float ? float_to_int_or_min(v.f) : v.i;
}

inline float as_float(vel_vm_value v, uint8_t is_float)
{
    return is_float ? v.f : (float)v.i;
}

// The integer ramps: volume and offset accumulators with their steps. They
// are 64-bit so that large volumes and offsets, scaled by 1024, cannot wrap.
struct int_ramp {
    int64_t vol;
    int64_t vol_step;
    int64_t dc;
    int64_t dc_step;
};

// Products are 64-bit, so no gain, however large, overflows for any element
// width; the result is then limited or truncated to the element width.
template <typename T, bool SATURATE> void apply_int(T *e, int64_t n, int_ramp r)
{
    constexpr int64_t lo = std::is_same<T, int8_t>::value ? -128 : -32768;
    constexpr int64_t hi = std::is_same<T, int8_t>::value ? 127 : 32767;
    for (int64_t i = 0; i < n; i++) {
        const int64_t g = r.vol / RAMP_ONE;
        const int64_t o = r.dc / RAMP_ONE;
        int64_t v = (int64_t)e[i] * g / UNITY + o;
        if (SATURATE) v = v < lo ? lo : v > hi ? hi : v;
        e[i] = (T)(uint64_t)v;
        r.vol += r.vol_step;
        r.dc += r.dc_step;
    }
}

template <typename T> void apply_int_type(void *data, int64_t n, const int_ramp &r, bool saturate)
{
    T *e = (T *)data;
    if (saturate && !std::is_same<T, int32_t>::value)
        apply_int<T, true>(e, n, r);
    else
        apply_int<T, false>(e, n, r);
}

} // namespace

int32_t vel_vm_envelope2p(int32_t container, int32_t vol1, int32_t vol2, int32_t offset,
                          int32_t length, vel_vm_value dc1, uint8_t dc1_is_float,
                          vel_vm_value dc2, uint8_t dc2_is_float, vel_vm *vm)
{
    if (container < 0 || container >= VEL_MAX_CONTAINERS) return REFUSED;
    vel_vm_container *c = vel_vm_get_container(container, vm);
    if (!c) return REFUSED;
    const int64_t len = length <= 0 ? c->size : length;
    const int64_t end = (int64_t)offset + len;
    if (end <= 0 || end > c->size || !c->data) return REFUSED;
    // The elements before element 0 are skipped, the ramps moving on by as
    // many steps as if they had been processed.
    const int64_t skip = offset < 0 ? -(int64_t)offset : 0;
    const int64_t start = offset < 0 ? 0 : offset;
    const int64_t n = end - start;

    if (c->type == VEL_FLOAT32) {
        const float v1 = (float)vol1 * (1.0f / UNITY);
        const float v2 = (float)vol2 * (1.0f / UNITY);
        const float vol_step = (v2 - v1) / (float)len;
        const float o1 = as_float(dc1, dc1_is_float);
        const float dc_step = (as_float(dc2, dc2_is_float) - o1) / (float)len;
        float vol = v1, dc = o1;
        // Repeated sums rather than a product, so that the skipped steps
        // leave the ramps exactly where processing them would have.
        for (int64_t i = 0; i < skip; i++) {
            vol += vol_step;
            dc += dc_step;
        }
        float *e = (float *)c->data + start;
        for (int64_t i = 0; i < n; i++) {
            e[i] = e[i] * vol + dc;
            vol += vol_step;
            dc += dc_step;
        }
        return 0;
    }
    if (c->type != VEL_INT8 && c->type != VEL_INT16 && c->type != VEL_INT32) return 0;

    const int32_t o1 = as_int(dc1, dc1_is_float);
    const int32_t o2 = as_int(dc2, dc2_is_float);
    int_ramp r;
    r.vol_step = ((int64_t)vol2 - vol1) * RAMP_ONE / len;
    r.dc_step = ((int64_t)o2 - o1) * RAMP_ONE / len;
    r.vol = (int64_t)vol1 * RAMP_ONE + r.vol_step * skip;
    r.dc = (int64_t)o1 * RAMP_ONE + r.dc_step * skip;
    // Plain gains below 1.0 without an offset cannot leave the element
    // range, so those keep the cheaper wrapping loop.
    const bool saturate =
        vol1 > UNITY || vol2 > UNITY || (o1 != 0 && vol1 != 0) || (o2 != 0 && vol2 != 0);
    const int64_t esize = vel_vm_element_size(c->type);
    void *data = (uint8_t *)c->data + start * esize;
    switch (c->type) {
    case VEL_INT8:
        apply_int_type<int8_t>(data, n, r, saturate);
        break;
    case VEL_INT16:
        apply_int_type<int16_t>(data, n, r, saturate);
        break;
    default:
        apply_int_type<int32_t>(data, n, r, saturate);
        break;
    }
    return 0;
}
