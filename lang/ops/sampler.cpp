// Sampler: resampling playback of a sound sample with 16.16 positions,
// integer or float volume ramps, forward and ping-pong loops.
#include "lang/ops/sampler.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lang/ops/ops_arith.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr uint32_t FRACTION_MASK = 0xFFFF;
constexpr uint32_t ONE = 0x10000;
constexpr int32_t INTERP_BITS = 7;       // the low three flag bits choose the interpolation
constexpr int32_t UNITY_GAIN = 1024;     // integer volumes carry 10 fraction bits
constexpr int32_t GAIN_DIVISOR = 32;     // program volumes (32768 = 1.0) to integer volumes
constexpr float GAIN_SCALE = 32768.0f;   // program volumes to float volumes
constexpr float WEIGHT_SCALE = 1.0f / 32768.0f;
constexpr int32_t WEIGHT_SUM = 32767;    // linear weights sum to this, not 32768

enum interp_mode { NEAREST, LINEAR, CUBIC };

// Everything a call needs, read once from the info container. Positions are
// kept in 64 bits: an advance or a loop fold near the int32 limits then
// cannot overflow, and every position that fits 32 bits behaves exactly as
// 32-bit arithmetic would.
struct job {
    int64_t p;         // integer part of the position
    uint32_t f;        // fraction 0-65535
    int32_t flags;
    int64_t size;      // used source elements S
    int64_t loop_start, loop_len, loop_end;
    bool looped, pingpong;
    int32_t step_int;  // arithmetic >> 16 of the step
    uint32_t step_frac;
    interp_mode mode;
};

// The destination stands for a 64-bit container, which takes no samples
// while the position still advances.
struct discard {};

template <typename S> using value_t = typename std::conditional<std::is_floating_point<S>::value,
                                                                 float, int32_t>::type;

inline int64_t clamp_index(int64_t i, int64_t size)
{
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// Truncation toward zero for the cubic value (INT32_MIN outside int32).
using vel_ops_arith::ftoi;

// Linear mix with 15-bit weights. The integer form wraps in 32 bits rather
// than overflowing a signed product, so INT32 data gives defined values.
inline int32_t mix_linear(int32_t a, int32_t b, uint32_t f)
{
    const uint32_t w = f >> 1;
    const uint32_t sum = (uint32_t)a * ((uint32_t)WEIGHT_SUM - w) + (uint32_t)b * w;
    return (int32_t)sum >> 15;
}

inline float mix_linear(float a, float b, uint32_t f)
{
    const uint32_t w = f >> 1;
    return a * WEIGHT_SCALE * (float)(WEIGHT_SUM - (int32_t)w) + (float)w * WEIGHT_SCALE * b;
}

inline float catmull_rom(float s0, float s1, float s2, float s3, uint32_t f)
{
    const float t = (float)f / 65536.0f;
    return s1 + t * (0.5f * (s2 - s0) +
                     t * (2.0f * s2 + s0 - 0.5f * (5.0f * s1 + s3) +
                          0.5f * t * (s3 - s0 + 3.0f * (s1 - s2))));
}

inline int32_t from_cubic(float v, int32_t) { return ftoi(v); }
inline float from_cubic(float v, float) { return v; }

// The index after p for linear interpolation.
inline int64_t next_index(const job &j)
{
    const int64_t p = j.p;
    int64_t n = p + 1;
    if (!j.looped) {
        if (n > j.size - 1) n = j.size - 1;
    } else if (n >= j.loop_end) {
        n = j.pingpong ? p : j.loop_start;
    }
    return clamp_index(n, j.size);
}

// The three neighbours of cubic interpolation; the look-ahead past the loop
// end marks the state bit that lets the look-behind wrap too. Every index is
// finally held inside the source, which also covers a one-element loop whose
// wrapped look-ahead would reach the source end.
inline void cubic_indexes(job &j, int64_t *i0, int64_t *i2, int64_t *i3)
{
    const int64_t p = j.p, e = j.loop_end;
    int64_t a = p - 1, c = p + 1, d = p + 2;
    if (!j.looped) {
        if (c > j.size - 1) c = j.size - 1;
        if (d > j.size - 1) d = j.size - 1;
    } else if (!j.pingpong) {
        if (c >= e) c -= j.loop_len;
        if (d >= e) {
            d -= j.loop_len;
            j.flags |= SMP_FLAG_WRAPPED;
        }
        if (a < j.loop_start && (j.flags & SMP_FLAG_WRAPPED)) a = e - 1;
    } else {
        if (c >= e) c = 2 * e - 1 - c;
        if (d >= e) {
            d = 2 * e - 1 - d;
            if (d < 0) d = 0;
            j.flags |= SMP_FLAG_WRAPPED;
        }
        if (a < j.loop_start && (j.flags & SMP_FLAG_WRAPPED)) a = j.loop_start;
    }
    *i0 = clamp_index(a, j.size);
    *i2 = clamp_index(c, j.size);
    *i3 = clamp_index(d, j.size);
}

inline void advance(job &j)
{
    if (j.flags & SMP_FLAG_REVERSE) {
        if (j.f < j.step_frac) {
            j.f += ONE;
            j.p--;
        }
        j.f -= j.step_frac;
        j.p -= j.step_int;
    } else {
        j.f += j.step_frac;
        j.p += j.step_int;
        if (j.f > FRACTION_MASK) {
            j.f -= ONE;
            j.p++;
        }
    }
}

// Sets the position to the loop end minus the distance r (integer part ri,
// fraction rf), as a ping-pong turn does; the loop end itself lies outside
// the loop, so it becomes the last fraction before it.
inline void mirror_at_end(job &j, int64_t ri, uint32_t rf)
{
    if (rf == 0) {
        j.p = j.loop_end - ri;
        j.f = 0;
    } else {
        j.p = j.loop_end - ri - 1;
        j.f = ONE - rf;
    }
    if (j.p == j.loop_end && j.f == 0) {
        j.p = j.loop_end - 1;
        j.f = FRACTION_MASK;
    }
}

// Folds a position that has left the loop back into it. Only the edge the
// sound plays towards folds, so an introduction before the loop start plays
// forwards untouched.
inline void fold_loop(job &j)
{
    const int64_t l = j.loop_start, n = j.loop_len;
    if (!(j.flags & SMP_FLAG_REVERSE)) {
        if (j.p < j.loop_end) return;
        const int64_t u = j.p - l;
        const int64_t q = u / n;
        const int64_t r = u - q * n;
        if (!j.pingpong || (q & 1) == 0) {
            j.p = l + r;
        } else {
            mirror_at_end(j, r, j.f);
            j.flags |= SMP_FLAG_REVERSE;
        }
    } else {
        if (j.p >= l) return;
        if (!j.pingpong) {
            j.p += n * ((l - 1 - j.p) / n + 1);
            return;
        }
        int64_t ui;
        uint32_t uf;
        if (j.f == 0) {
            ui = l - j.p;
            uf = 0;
        } else {
            ui = l - j.p - 1;
            uf = ONE - j.f;
        }
        const int64_t q = ui / n;
        const int64_t r = ui - q * n;
        if ((q & 1) == 0) {
            j.p = l + r;
            j.f = uf;
            j.flags &= ~SMP_FLAG_REVERSE;
        } else {
            mirror_at_end(j, r, uf);
        }
    }
}

// Integer volume: a 10-bit fraction accumulator. The products wrap in 32
// bits, as the fixed-point arithmetic is defined, instead of overflowing.
struct int_gain {
    int32_t acc, step;
    int32_t apply(int32_t v)
    {
        const int32_t g = acc / UNITY_GAIN;
        const int32_t out = (int32_t)((uint32_t)g * (uint32_t)v) / UNITY_GAIN;
        acc = (int32_t)((uint32_t)acc + (uint32_t)step);
        return out;
    }
};

struct float_gain {
    float vol, step;
    float apply(float v)
    {
        const float out = v * vol;
        vol += step;
        return out;
    }
};

template <typename V> using gain_t =
    typename std::conditional<std::is_same<V, float>::value, float_gain, int_gain>::type;

// Integer stores keep the low bits of the value; there is no rescaling
// between widths and no saturation.
template <typename D, typename V> inline void store(D *dst, int64_t k, V v)
{
    if constexpr (std::is_floating_point<D>::value)
        dst[k] = (D)v;
    else
        dst[k] = (D)(uint32_t)v;
}
template <typename V> inline void store(discard *, int64_t, V) {}

template <typename D> inline void silence(D *dst, int64_t from, int64_t count)
{
    std::memset(dst + from, 0, (size_t)count * sizeof(D));
}
inline void silence(discard *, int64_t, int64_t) {}

// One sample at the position, by the interpolation mode.
template <interp_mode M, typename S> inline value_t<S> sample_at(const S *src, job &j)
{
    using V = value_t<S>;
    if constexpr (M == LINEAR) {
        return mix_linear((V)src[j.p], (V)src[next_index(j)], j.f);
    } else if constexpr (M == CUBIC) {
        int64_t i0, i2, i3;
        cubic_indexes(j, &i0, &i2, &i3);
        return from_cubic(
            catmull_rom((float)src[i0], (float)src[j.p], (float)src[i2], (float)src[i3], j.f), V());
    } else {
        return (V)src[j.p];
    }
}

// How many of the next elements (at most n) play forwards without reaching
// the loop end or the source end: for those neither the fold nor the end
// test can trigger, so they run in a loop without either.
inline int64_t safe_run(const job &j, int64_t n)
{
    if ((j.flags & SMP_FLAG_REVERSE) || j.step_int < 0) return 0;
    const int64_t limit = j.looped ? j.loop_end : j.size;
    if (j.p >= limit) return 0;
    const int64_t step = (int64_t)j.step_int * ONE + j.step_frac;
    if (step == 0) return n;
    const int64_t room = limit * ONE - (j.p * ONE + j.f);
    const int64_t m = (room - 1) / step;
    return m < n ? m : n;
}

// How many of the next elements (at most n) play forwards with the
// neighbours after the position, up to ahead of them, plainly inside the
// loop or the source: for those they are p + 1 (and p + 2), which
// next_index and cubic_indexes would neither wrap nor clamp, and no state
// bit changes. The one before, for cubic, is p - 1 unless it falls below
// the loop or the source.
inline int64_t interior_run(const job &j, int64_t n, int64_t ahead)
{
    if ((j.flags & SMP_FLAG_REVERSE) || j.step_int < 0) return 0;
    int64_t limit = (j.looped ? j.loop_end : j.size) - ahead;
    if (limit > j.size - ahead) limit = j.size - ahead;
    if (j.p < 0 || j.p >= limit) return 0;
    const int64_t step = (int64_t)j.step_int * ONE + j.step_frac;
    if (step == 0) return n;
    const int64_t room = limit * ONE - (j.p * ONE + j.f);
    const int64_t m = (room - 1) / step;
    return m < n ? m : n;
}

template <interp_mode M, bool UNITY, typename S, typename D>
void render_mode(const S *src, D *dst, int64_t len, gain_t<value_t<S>> gain, job &j)
{
    using V = value_t<S>;
    int64_t k = 0;
    while (k < len) {
        if constexpr (M == CUBIC) {
            const int64_t lower = j.looped ? j.loop_start : 0;
            for (const int64_t end = k + interior_run(j, len - k, 2); k < end; k++) {
                int64_t i0 = j.p - 1, i2 = j.p + 1, i3 = j.p + 2;
                if (i0 < lower) cubic_indexes(j, &i0, &i2, &i3);
                V v = from_cubic(catmull_rom((float)src[i0], (float)src[j.p], (float)src[i2],
                                             (float)src[i3], j.f),
                                 V());
                if constexpr (!UNITY) v = gain.apply(v);
                store(dst, k, v);
                advance(j);
            }
        } else if constexpr (M == LINEAR) {
            for (const int64_t end = k + interior_run(j, len - k, 1); k < end; k++) {
                V v = mix_linear((V)src[j.p], (V)src[j.p + 1], j.f);
                if constexpr (!UNITY) v = gain.apply(v);
                store(dst, k, v);
                advance(j);
            }
        }
        for (const int64_t end = k + safe_run(j, len - k); k < end; k++) {
            V v = sample_at<M>(src, j);
            if constexpr (!UNITY) v = gain.apply(v);
            store(dst, k, v);
            advance(j);
        }
        if (k >= len) break;
        V v = sample_at<M>(src, j);
        if constexpr (!UNITY) v = gain.apply(v);
        store(dst, k, v);
        advance(j);
        if (j.looped) fold_loop(j);
        k++;
        if (k < len && (j.p < 0 || j.p >= j.size)) {
            silence(dst, k, len - k);
            break;
        }
    }
}

template <typename S, typename D>
void render(const S *src, D *dst, int64_t len, bool unity, gain_t<value_t<S>> gain, job &j)
{
    switch (j.mode) {
    case LINEAR:
        unity ? render_mode<LINEAR, true>(src, dst, len, gain, j)
              : render_mode<LINEAR, false>(src, dst, len, gain, j);
        break;
    case CUBIC:
        unity ? render_mode<CUBIC, true>(src, dst, len, gain, j)
              : render_mode<CUBIC, false>(src, dst, len, gain, j);
        break;
    default:
        unity ? render_mode<NEAREST, true>(src, dst, len, gain, j)
              : render_mode<NEAREST, false>(src, dst, len, gain, j);
        break;
    }
}

// The destination pointer typed by the destination's element type; INT64
// and FLOAT64 destinations take nothing.
template <typename S>
void render_into(const vel_vm_container *d, int64_t off, int64_t len, const S *src, bool unity,
                 gain_t<value_t<S>> gain, job &j)
{
    if constexpr (std::is_floating_point<S>::value) {
        if (d->type == VEL_FLOAT32)
            render(src, (float *)d->data + off, len, unity, gain, j);
        else
            render(src, (discard *)nullptr, len, unity, gain, j);
    } else {
        switch (d->type) {
        case VEL_INT8: render(src, (int8_t *)d->data + off, len, unity, gain, j); break;
        case VEL_INT16: render(src, (int16_t *)d->data + off, len, unity, gain, j); break;
        case VEL_INT32: render(src, (int32_t *)d->data + off, len, unity, gain, j); break;
        default: render(src, (discard *)nullptr, len, unity, gain, j); break;
        }
    }
}

bool is_float_type(int32_t t) { return t == VEL_FLOAT32 || t == VEL_FLOAT64; }

vel_vm_container *existing(int32_t number, vel_vm *vm)
{
    if (number < 0 || number >= VEL_MAX_CONTAINERS) return nullptr;
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || (c->size > 0 && !c->data) || c->size < 0) return nullptr;
    return c;
}

// Saturation keeps a position outside int32 outside the source on the
// next call too, which is all such a position can mean.
int32_t position_out(int64_t p)
{
    return p > INT32_MAX ? INT32_MAX : (p < INT32_MIN ? INT32_MIN : (int32_t)p);
}

}  // namespace

int32_t vel_vm_sampler(vel_vm_container *info, vel_vm *vm)
{
    if (!info || info->type != VEL_INT32 || info->size < SMP_INFO_SIZE || !info->data) return 1;
    int32_t *in = (int32_t *)info->data;
    const vel_vm_container *d = existing(in[SMP_DEST], vm);
    const vel_vm_container *s = existing(in[SMP_SRC], vm);
    if (!d || !s) return 1;
    const int64_t off = in[SMP_DEST_OFF];
    if (off < 0 || off >= d->size) return 1;
    // Samples are only defined between data of the same kind, and 64-bit
    // sources are not sound data at all.
    if (s->type != VEL_INT8 && s->type != VEL_INT16 && s->type != VEL_INT32 &&
        s->type != VEL_FLOAT32)
        return 1;
    if (d->type != VEL_INT64 && d->type != VEL_FLOAT64 &&
        is_float_type(d->type) != is_float_type(s->type))
        return 1;

    // A negative length renders nothing, as an empty one does.
    int64_t len = in[SMP_DEST_LEN];
    if (len < 0) len = 0;
    if (len > d->size - off) len = d->size - off;

    job j;
    j.p = in[SMP_SRC_OFF_H];
    j.f = (uint32_t)in[SMP_SRC_OFF_L] & FRACTION_MASK;
    j.flags = in[SMP_FLAGS];
    j.size = in[SMP_SRC_SIZE];
    if (j.size <= 0 || j.size > s->size) j.size = s->size;
    j.loop_start = in[SMP_LOOP];
    j.loop_len = in[SMP_LOOP_LEN];
    j.loop_end = j.loop_start + j.loop_len;
    if (j.loop_end > j.size) j.loop_end = j.size;
    // A loop that starts outside the source or runs backwards cannot be
    // folded into; it is played as no loop.
    j.looped = j.loop_len > 0 && j.loop_start >= 0 && j.loop_start < j.size;
    j.pingpong = (j.flags & SMP_FLAG_PINGPONG) != 0;
    j.step_int = in[SMP_DELTA] >> 16;
    j.step_frac = (uint32_t)in[SMP_DELTA] & FRACTION_MASK;
    // Bit combinations of the interpolation bits other than one flag alone
    // take the nearest sample.
    const int32_t interp = j.flags & INTERP_BITS;
    j.mode = interp == SMP_FLAG_INTERP2 ? LINEAR : (interp == SMP_FLAG_INTERP4 ? CUBIC : NEAREST);

    if (len > 0) {
        const int32_t v1 = in[SMP_VOL1] / GAIN_DIVISOR, v2 = in[SMP_VOL2] / GAIN_DIVISOR;
        const bool unity = v1 == UNITY_GAIN && v2 == UNITY_GAIN;
        const bool silent = j.p < 0 || j.p >= j.size;
        if (s->type == VEL_FLOAT32) {
            float_gain g;
            g.vol = (float)in[SMP_VOL1] / GAIN_SCALE;
            g.step = ((float)((int64_t)in[SMP_VOL2] - in[SMP_VOL1]) / GAIN_SCALE) / (float)len;
            if (!silent)
                render_into(d, off, len, (const float *)s->data, unity, g, j);
            else if (d->type == VEL_FLOAT32)
                silence((float *)d->data + off, 0, len);
        } else {
            int_gain g;
            g.acc = (int32_t)((uint32_t)v1 * (uint32_t)UNITY_GAIN);
            g.step = (int32_t)((int32_t)(((uint32_t)v2 - (uint32_t)v1) * (uint32_t)UNITY_GAIN) / len);
            if (silent) {
                switch (d->type) {
                case VEL_INT8: silence((int8_t *)d->data + off, 0, len); break;
                case VEL_INT16: silence((int16_t *)d->data + off, 0, len); break;
                case VEL_INT32: silence((int32_t *)d->data + off, 0, len); break;
                default: break;
                }
            } else if (s->type == VEL_INT8) {
                render_into(d, off, len, (const int8_t *)s->data, unity, g, j);
            } else if (s->type == VEL_INT16) {
                render_into(d, off, len, (const int16_t *)s->data, unity, g, j);
            } else {
                render_into(d, off, len, (const int32_t *)s->data, unity, g, j);
            }
        }
    }

    in[SMP_SRC_OFF_H] = position_out(j.p);
    in[SMP_SRC_OFF_L] = (int32_t)j.f;
    in[SMP_FLAGS] = j.flags;
    return 0;
}
