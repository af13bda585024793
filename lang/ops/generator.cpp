// Signal generators and the wavetable voice mixer: one template over the
// element types per signal, integer phases for the table sine, and voice
// state kept in the program's own INT32 containers.
#include "lang/ops/generator.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/base/numeric.h"
#include "lang/ops/ops_arith.h"
#include "lang/ops/region.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t REFUSED = -1;

// 2^24 phase units make one period of the table sine, so one radian is
// 2^24 / 2pi units; one table step is 2^15 units and 512 steps make a period.
constexpr double SIN8_UNITS_PER_RADIAN = 2670176.857720436;
constexpr int32_t SIN8_STEP = 32768;

constexpr const char *TYPE_NAMES[] = {"INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64"};

const char *type_name(int32_t type)
{
    return type >= 0 && type <= VEL_FLOAT64 ? TYPE_NAMES[type] : "UNKNOWN";
}

using vel_ops_arith::dtoi;
using vel_ops_arith::wadd;

// Integer results are stored truncated to the element width: a sine of
// amplitude 200 in an INT8 container wraps rather than saturates.
template <typename T> inline void store_int(T *e, int64_t v)
{
    *e = (T)(uint64_t)v;
}

// The region after clipping: ysize rows of xsize elements, the first at
// element start, each next row stride elements further.
struct walk {
    int64_t start;
    int64_t stride;
    int32_t xsize;
    int32_t ysize;
};

// Calls row(elements, count, row index) for every row of the walk.
template <typename T, typename F> void for_rows(T *data, const walk &w, F row)
{
    for (int32_t j = 0; j < w.ysize; j++)
        row(data + w.start + (int64_t)j * w.stride, w.xsize, j);
}

template <typename T> void gen_sin(T *data, const walk &w, const vel_vm_generator_params &p)
{
    const double amp = p.amplitude;
    float row_phase = p.phase;
    for_rows(data, w, [&](T *e, int32_t n, int32_t) {
        float angle = row_phase;
        for (int32_t i = 0; i < n; i++) {
            const double v = std::sin((double)angle) * amp;
            if (std::is_floating_point<T>::value)
                e[i] = (T)v;
            else
                store_int(e + i, dtoi(v));
            angle += p.delta_x;
        }
        row_phase += p.delta_y;
    });
}

inline int32_t sin8(int32_t phase)
{
    const int32_t q = phase / SIN8_STEP;
    const int32_t s = half_sine_table[q & 0xFF];
    return (q & 0x100) ? -s : s;
}

template <typename T> void gen_sin8(T *data, const walk &w, const vel_vm_generator_params &p)
{
    const int32_t dx = dtoi((double)p.delta_x * SIN8_UNITS_PER_RADIAN);
    const int32_t dy = dtoi((double)p.delta_y * SIN8_UNITS_PER_RADIAN);
    const int64_t a = dtoi(p.amplitude);
    const float fa = p.amplitude * (1.0f / 256.0f);
    int32_t row_phase = dtoi((double)p.phase * SIN8_UNITS_PER_RADIAN);
    for_rows(data, w, [&](T *e, int32_t n, int32_t) {
        int32_t phase = row_phase;
        for (int32_t i = 0; i < n; i++) {
            const int32_t s = sin8(phase);
            if (std::is_floating_point<T>::value)
                e[i] = (T)((float)s * fa);
            else
                store_int(e + i, a * s / 256);
            phase = wadd(phase, dx);
        }
        row_phase = wadd(row_phase, dy);
    });
}

template <typename T>
void gen_rand(T *data, const walk &w, const vel_vm_generator_params &p, uint32_t *seed)
{
    const int64_t a = dtoi(p.amplitude);
    const float fa = p.amplitude * (1.0f / 2048.0f);
    for_rows(data, w, [&](T *e, int32_t n, int32_t) {
        for (int32_t i = 0; i < n; i++) {
            const int32_t r = (pseudo_random_r(seed) & 0xFFF) - 2048;
            if (std::is_floating_point<T>::value)
                e[i] = (T)((float)r * fa);
            else
                store_int(e + i, a * r / 2048);
        }
    });
}

template <typename T>
void generate(uint32_t opcode, void *data, const walk &w, const vel_vm_generator_params &p,
              vel_vm *vm)
{
    T *d = (T *)data;
    switch (opcode) {
    case VEL_OP_SIN:
        gen_sin(d, w, p);
        break;
    case VEL_OP_SIN8:
        gen_sin8(d, w, p);
        break;
    default:
        gen_rand(d, w, p, &vm->random_seed);
        break;
    }
}

// The voice state: the four INT32 containers, walked with one stride.
struct voices {
    int32_t *amp;
    const int32_t *amp_delta;
    int32_t *pos;
    const int32_t *pos_delta;
    int64_t first;
    int64_t step;
    int64_t count;
};

// Advances voice v after its sample, whether or not it was heard.
inline void advance(const voices &vs, int64_t v)
{
    vs.amp[v] = wadd(vs.amp[v], vs.amp_delta[v]);
    vs.pos[v] = wadd(vs.pos[v], vs.pos_delta[v]);
}

inline int32_t table_index(const int8_t *, int32_t p)
{
    return (p >> 23) & 0xFF;
}
inline int32_t table_index(const int16_t *, int32_t p)
{
    return (p >> 16) & 0x7FFF;
}
inline int32_t table_index(const float *, int32_t p)
{
    return (p >> 16) & 0x7FFF;
}

// One voice's contribution of gain a at its current table entry.
inline int32_t voice_term(int32_t a, const int8_t *table, int32_t p)
{
    return (a * table[table_index(table, p)]) >> 7;
}
inline int32_t voice_term(int32_t a, const int16_t *table, int32_t p)
{
    return (a * table[table_index(table, p)]) >> 15;
}

// INT16 destination: 32-bit integer sums, saturated when stored.
template <typename W> void mix_int16(int16_t *out, int32_t n, const W *table, const voices &vs)
{
    for (int32_t i = 0; i < n; i++) {
        int32_t sum = 0;
        for (int64_t k = 0, v = vs.first; k < vs.count; k++, v += vs.step) {
            const int32_t a = vs.amp[v] >> 16;
            if (a != 0) sum = wadd(sum, voice_term(a, table, vs.pos[v]));
            advance(vs, v);
        }
        out[i] = (int16_t)(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
}

// FLOAT32 destination: float sums in voice order, stored without limiting.
void mix_float(float *out, int32_t n, const float *table, const voices &vs)
{
    for (int32_t i = 0; i < n; i++) {
        float sum = 0.0f;
        for (int64_t k = 0, v = vs.first; k < vs.count; k++, v += vs.step) {
            const int32_t a = vs.amp[v] >> 16;
            if (a != 0) sum += (float)a * (1.0f / 32768.0f) * table[table_index(table, vs.pos[v])];
            advance(vs, v);
        }
        out[i] = sum;
    }
}

} // namespace

int32_t vel_vm_generator(uint32_t opcode, int32_t container, const vel_vm_generator_params *p,
                         int32_t x, int32_t y, int32_t xsize, int32_t ysize, vel_vm *vm)
{
    if (container < 0 || container >= VEL_MAX_CONTAINERS || !p) return REFUSED;
    vel_vm_container *c = vel_vm_get_container(container, vm);
    if (!c) return REFUSED;
    if (vel_vm_clip_region(c, &x, &y, &xsize, &ysize) != 0) return REFUSED;
    if (opcode != VEL_OP_SIN && opcode != VEL_OP_SIN8 && opcode != VEL_OP_RAND) {
        vel_vm_logf(vm, "generator: unknown opcode %d\n", (int)opcode);
        return REFUSED;
    }
    walk w = {(int64_t)y * c->xsize + x, c->xsize, xsize, ysize};
    // A region the clip leaves without rows or columns touches nothing. The
    // one-dimensional form keeps y as given, so the walk is checked against
    // the container once more before anything is written.
    if (w.xsize <= 0 || w.ysize <= 0) {
        w.xsize = 0;
        w.ysize = 0;
    } else if (w.start < 0 || w.start + (int64_t)(w.ysize - 1) * w.stride + w.xsize > c->size) {
        return REFUSED;
    }
    switch (c->type) {
    case VEL_INT8:
        generate<int8_t>(opcode, c->data, w, *p, vm);
        return 0;
    case VEL_INT16:
        generate<int16_t>(opcode, c->data, w, *p, vm);
        return 0;
    case VEL_INT32:
        generate<int32_t>(opcode, c->data, w, *p, vm);
        return 0;
    case VEL_FLOAT32:
        generate<float>(opcode, c->data, w, *p, vm);
        return 0;
    default:
        return REFUSED;
    }
}

int32_t vel_vm_wavetable_generator(int32_t dest, int32_t dest_offset, int32_t dest_length,
                                   int32_t wavetable, int32_t amp, int32_t amp_delta, int32_t pos,
                                   int32_t pos_delta, int32_t first_voice, int32_t voice_step,
                                   int32_t voice_count, vel_vm *vm)
{
    const int32_t numbers[6] = {dest, wavetable, amp, amp_delta, pos, pos_delta};
    vel_vm_container *c[6];
    for (int k = 0; k < 6; k++) {
        if (numbers[k] < 0 || numbers[k] >= VEL_MAX_CONTAINERS) return REFUSED;
        c[k] = vel_vm_get_container(numbers[k], vm);
        if (!c[k] || (!c[k]->data && c[k]->size > 0)) return REFUSED;
    }
    const vel_vm_container *d = c[0], *table = c[1];
    if (dest_offset < 0 || dest_length <= 0 || dest_offset >= d->size ||
        (int64_t)dest_offset + dest_length > d->size)
        return REFUSED;

    static constexpr const char *STATE_NAMES[4] = {"amplitude", "amplitude delta", "position",
                                                   "position delta"};
    for (int k = 0; k < 4; k++) {
        if (c[2 + k]->type != VEL_INT32) {
            vel_vm_logf(vm, "wavetable_generator: %s container must be of type INT32\n",
                        STATE_NAMES[k]);
            return REFUSED;
        }
    }
    // Voice numbers index all four state containers, so a negative first
    // voice cannot be rendered at all.
    if (first_voice < 0) return REFUSED;

    if (d->type == VEL_INT16) {
        if (table->type == VEL_INT8) {
            if (table->size < 256) {
                vel_vm_logf(vm, "wavetable_generator: wavetable container of type %s must have "
                                "the size 256\n", type_name(table->type));
                return REFUSED;
            }
        } else if (table->type == VEL_INT16) {
            if (table->size < 32768) {
                vel_vm_logf(vm, "wavetable_generator: wavetable container of type %s must have "
                                "the size 32768\n", type_name(table->type));
                return REFUSED;
            }
        } else {
            vel_vm_logf(vm, "wavetable_generator: wavetable container of type %s is not "
                            "supported yet for INT16 destination\n", type_name(table->type));
            return REFUSED;
        }
    } else if (d->type == VEL_FLOAT32) {
        if (table->type != VEL_FLOAT32) {
            vel_vm_logf(vm, "wavetable_generator: wavetable container of type %s is not "
                            "supported yet for FLOAT32 destination\n", type_name(table->type));
            return REFUSED;
        }
        if (table->size < 32768) {
            vel_vm_logf(vm, "wavetable_generator: wavetable container of type %s must have "
                            "the size at least 32768\n", type_name(table->type));
            return REFUSED;
        }
    } else {
        return REFUSED;
    }

    // The voice range is cut to the shortest of the four state containers,
    // in 64-bit so that no product of step and count can wrap; a range that
    // starts past the end, or a step below 1, holds no voices.
    int64_t limit = c[2]->size;
    for (int k = 3; k < 6; k++)
        if (c[k]->size < limit) limit = c[k]->size;
    voices vs = {(int32_t *)c[2]->data, (const int32_t *)c[3]->data, (int32_t *)c[4]->data,
                 (const int32_t *)c[5]->data, first_voice, voice_step, voice_count};
    if (vs.step < 1 || vs.count < 0 || vs.first >= limit) {
        vs.count = 0;
    } else if (vs.first + vs.step * vs.count > limit) {
        vs.count = (limit - vs.first) / vs.step;
    }

    if (d->type == VEL_INT16) {
        int16_t *out = (int16_t *)d->data + dest_offset;
        if (table->type == VEL_INT8)
            mix_int16(out, dest_length, (const int8_t *)table->data, vs);
        else
            mix_int16(out, dest_length, (const int16_t *)table->data, vs);
    } else {
        mix_float((float *)d->data + dest_offset, dest_length, (const float *)table->data, vs);
    }
    return 0;
}
