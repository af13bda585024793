// Operations between two containers: one template over the element types,
// the opcode chosen once per call, then a plain walk of the region pair.
#include "lang/ops/op_cc.h"
#include "lang/ops/ops_arith.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "lang/ops/region.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t REFUSED = -1;

constexpr const char *TYPE_NAMES[] = {"INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64"};

const char *type_name(int32_t type)
{
    return type >= 0 && type < (int32_t)(sizeof(TYPE_NAMES) / sizeof(TYPE_NAMES[0]))
               ? TYPE_NAMES[type]
               : "UNKNOWN";
}

// The raw 32-bit word of a 4-byte element. Colour operations, copies and
// exchanges on FLOAT32 data move bit patterns, never float values, so a
// not-a-number payload survives; the word may alias the float it stands for.
typedef uint32_t word __attribute__((may_alias));

using namespace vel_ops_arith;

template <typename T> constexpr bool is_float()
{
    return std::is_same<T, float>::value;
}

// An element as a 32-bit integer: sign-extended, or a float truncated.
template <typename T> inline int32_t ival(T v)
{
    if constexpr (is_float<T>()) {
        return float_to_int_or_min(v);
    } else {
        return (int32_t)v;
    }
}

// A 32-bit integer outcome stored back: its low bits, or converted to float.
template <typename T> inline T from_int(int32_t v)
{
    if constexpr (is_float<T>()) {
        return (float)v;
    } else {
        return (T)(typename std::make_unsigned<T>::type)(uint32_t)v;
    }
}

template <typename T> inline T sat(int64_t v)
{
    constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    return (T)(v < lo ? lo : v > hi ? hi : v);
}

// Colour words: 0x00BBGGRR; the top byte is not a channel.
constexpr uint32_t RGB_MASK = 0xFFFFFFu;

// ---------------------------------------------------------------------------
// The region pair and its walk

struct pair_walk {
    uint8_t *d;
    uint8_t *s;
    int64_t d_start, s_start;   // element index of each region's first element
    int64_t d_stride, s_stride; // elements from one row to the next
    int64_t xsize, ysize;
};

// Row by row, left to right; each source element is read just before the
// destination element paired with it is written, so a source region that
// overlaps the destination in one container sees the values already written.
template <typename T, typename F> void each_pair(const pair_walk &w, F f)
{
    for (int64_t j = 0; j < w.ysize; j++) {
        T *dp = (T *)w.d + w.d_start + j * w.d_stride;
        T *sp = (T *)w.s + w.s_start + j * w.s_stride;
        for (int64_t i = 0; i < w.xsize; i++)
            f(dp[i], sp[i]);
    }
}

template <typename T, typename F> void map_pair(const pair_walk &w, F f)
{
    each_pair<T>(w, [&](T &d, T &s) { d = f(d, s); });
}

// The lexicographic comparison stops at the first pair that differs; a
// not-a-number on either side fails both tests and reads as less.
template <typename T> int32_t compare(const pair_walk &w)
{
    for (int64_t j = 0; j < w.ysize; j++) {
        const T *dp = (const T *)w.d + w.d_start + j * w.d_stride;
        const T *sp = (const T *)w.s + w.s_start + j * w.s_stride;
        for (int64_t i = 0; i < w.xsize; i++) {
            if (dp[i] == sp[i]) continue;
            return dp[i] > sp[i] ? 1 : -1;
        }
    }
    return 0;
}

// The colour operations on 4-byte elements, taken as raw words.
void colour(uint32_t op, const pair_walk &w)
{
    switch (op) {
    case VEL_OP_COLOR_ADD:
        each_pair<word>(w, [](word &d, word &s) {
            const uint32_t c = s;
            if ((c & RGB_MASK) == 0) return;
            d = per_channel(d, c, ch_add);
        });
        break;
    case VEL_OP_COLOR_SUB:
        each_pair<word>(w, [](word &d, word &s) {
            const uint32_t c = s;
            if ((c & RGB_MASK) == 0) return;
            d = per_channel(d, c, ch_sub);
        });
        break;
    case VEL_OP_COLOR_MUL:
        each_pair<word>(w, [](word &d, word &s) {
            const uint32_t c = s & RGB_MASK;
            if (c == RGB_MASK) return;
            d = c == 0 ? 0 : per_channel(d, c, ch_mul);
        });
        break;
    default:
        each_pair<word>(w, [](word &d, word &s) {
            const uint32_t c = s & RGB_MASK;
            if (c == 0) return;
            d = c == RGB_MASK ? 0 : per_channel(d, c, ch_div);
        });
        break;
    }
}

// Runs opcode 16-41 on elements of type T. False when the type does not
// take the opcode; nothing has been written then.
template <typename T> bool run_cc(uint32_t op, const pair_walk &w, int32_t *result)
{
    constexpr bool is_f = is_float<T>();
    constexpr bool small = sizeof(T) < 4;
    *result = 0;
    switch (op) {
    case VEL_OP_ADD:
        if constexpr (is_f) {
            map_pair<T>(w, [](T d, T s) { return d + s; });
        } else {
            map_pair<T>(w, [](T d, T s) { return from_int<T>(wadd(d, s)); });
        }
        return true;
    case VEL_OP_SUB:
        if constexpr (is_f) {
            map_pair<T>(w, [](T d, T s) { return d - s; });
        } else {
            map_pair<T>(w, [](T d, T s) { return from_int<T>(wsub(d, s)); });
        }
        return true;
    case VEL_OP_MUL:
        if constexpr (is_f) {
            map_pair<T>(w, [](T d, T s) { return d * s; });
        } else {
            map_pair<T>(w, [](T d, T s) { return from_int<T>(wmul(d, s)); });
        }
        return true;
    case VEL_OP_DIV:
        if constexpr (is_f) {
            map_pair<T>(w, [](T d, T s) { return d / s; });
        } else {
            map_pair<T>(w, [](T d, T s) { return from_int<T>(sdiv(d, s)); });
        }
        return true;
    case VEL_OP_SADD:
    case VEL_OP_SSUB:
    case VEL_OP_SMUL:
        if constexpr (small) {
            if (op == VEL_OP_SADD)
                map_pair<T>(w, [](T d, T s) { return sat<T>((int64_t)d + s); });
            else if (op == VEL_OP_SSUB)
                map_pair<T>(w, [](T d, T s) { return sat<T>((int64_t)d - s); });
            else
                map_pair<T>(w, [](T d, T s) { return sat<T>((int64_t)d * s); });
            return true;
        } else {
            return false;
        }
    case VEL_OP_COLOR_ADD:
    case VEL_OP_COLOR_SUB:
    case VEL_OP_COLOR_MUL:
    case VEL_OP_COLOR_DIV:
        if constexpr (small) {
            return false;
        } else {
            colour(op, w);
            return true;
        }
    case VEL_OP_MUL_RSHIFT15:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(wmul(ival(d), ival(s)) >> 15); });
        return true;
    case VEL_OP_AND:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(ival(d) & ival(s)); });
        return true;
    case VEL_OP_OR:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(ival(d) | ival(s)); });
        return true;
    case VEL_OP_XOR:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(ival(d) ^ ival(s)); });
        return true;
    case VEL_OP_LSHIFT:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(shl(ival(d), ival(s))); });
        return true;
    case VEL_OP_RSHIFT:
        map_pair<T>(w, [](T d, T s) { return from_int<T>(sar(ival(d), ival(s))); });
        return true;
    case VEL_OP_EQUAL:
        map_pair<T>(w, [](T d, T s) { return (T)(d == s ? 1 : 0); });
        return true;
    case VEL_OP_LESS:
        map_pair<T>(w, [](T d, T s) { return (T)(d < s ? 1 : 0); });
        return true;
    case VEL_OP_GREATER:
        map_pair<T>(w, [](T d, T s) { return (T)(d > s ? 1 : 0); });
        return true;
    case VEL_OP_COPY:
        if constexpr (is_f) {
            each_pair<word>(w, [](word &d, word &s) { d = s; });
        } else {
            each_pair<T>(w, [](T &d, T &s) { d = s; });
        }
        return true;
    case VEL_OP_COPY_LESS:
        each_pair<T>(w, [](T &d, T &s) {
            const T v = s;
            if (d < v) d = v;
        });
        return true;
    case VEL_OP_COPY_GREATER:
        each_pair<T>(w, [](T &d, T &s) {
            const T v = s;
            if (v < d) d = v;
        });
        return true;
    case VEL_OP_BMUL:
        each_pair<T>(w, [](T &d, T &s) {
            if (s == 0) d = 0;
        });
        return true;
    case VEL_OP_EXCHANGE:
        // Through a temporary, so that an element paired with itself keeps
        // its value.
        if constexpr (is_f) {
            each_pair<word>(w, [](word &d, word &s) {
                const uint32_t t = d;
                d = s;
                s = t;
            });
        } else {
            each_pair<T>(w, [](T &d, T &s) {
                const T t = d;
                d = s;
                s = t;
            });
        }
        return true;
    default:
        *result = compare<T>(w);
        return true;
    }
}

// N in both forms: Ni truncated toward zero, Nf in single precision.
struct number {
    bool is_float;
    int32_t i;
    float f;
};

template <typename T> bool run_ccn(uint32_t op, const pair_walk &w, const number &n)
{
    if (op == VEL_OP_MUL_DIV) {
        if constexpr (is_float<T>()) {
            const float inv = 1.0f / n.f;
            map_pair<T>(w, [=](T d, T s) { return (s * d) * inv; });
        } else if (n.is_float) {
            const float inv = 1.0f / n.f;
            map_pair<T>(w, [=](T d, T s) {
                return from_int<T>(float_to_int_or_min((float)wmul(d, s) * inv));
            });
        } else {
            const int32_t ni = n.i;
            map_pair<T>(w, [=](T d, T s) { return from_int<T>(sdiv(wmul(d, s), ni)); });
        }
        return true;
    }
    const int32_t shift = n.i & 31;
    if constexpr (is_float<T>()) {
        map_pair<T>(w, [=](T d, T s) { return (float)(float_to_int_or_min(s * d) >> shift); });
    } else {
        map_pair<T>(w, [=](T d, T s) { return from_int<T>(wmul(d, s) >> shift); });
    }
    return true;
}

// True when every element the walk will touch lies inside the container's
// data; the clip already guarantees it, and this keeps a container whose
// size disagrees with its shape from being read past its end.
bool inside(const vel_vm_container *c, int64_t start, int64_t stride, int64_t xsize, int64_t ysize)
{
    if (xsize <= 0 || ysize <= 0) return true;
    if (!c->data || start < 0 || stride < 0) return false;
    const int64_t last = start + (ysize - 1) * stride + (xsize - 1);
    return last < c->size;
}

// The steps both workers share, up to the clip: container numbers, native
// records, element types and the region pair. Fills *w and *type; false
// when the call is refused (with the type message where the types differ).
bool take_pair(const char *worker, int32_t dest, int32_t src, int32_t dest_x, int32_t dest_y,
               int32_t src_x, int32_t src_y, int32_t xsize, int32_t ysize, pair_walk *w,
               int32_t *type, vel_vm *vm)
{
    if ((uint32_t)dest >= VEL_MAX_CONTAINERS || (uint32_t)src >= VEL_MAX_CONTAINERS) return false;
    const vel_vm_container *d = vel_vm_get_container(dest, vm);
    const vel_vm_container *s = vel_vm_get_container(src, vm);
    if (!d || !s) return false;
    // A native record (a mutex, a filter state...) is no element data; writing
    // it as numbers would corrupt the record.
    if (d->record_kind != VEL_RECORD_NONE || s->record_kind != VEL_RECORD_NONE) return false;
    if (d->type != s->type) {
        vel_vm_logf(vm,
                    "%s: dest.type(%s) != src.type(%s); source type must be equal to "
                    "destination type\n",
                    worker, type_name(d->type), type_name(s->type));
        return false;
    }
    if (vel_vm_clip_region_pair(d, s, &dest_x, &dest_y, &src_x, &src_y, &xsize, &ysize) != 0)
        return false;
    w->d = (uint8_t *)d->data;
    w->s = (uint8_t *)s->data;
    w->d_stride = d->xsize;
    w->s_stride = s->xsize;
    w->d_start = (int64_t)dest_y * d->xsize + dest_x;
    w->s_start = (int64_t)src_y * s->xsize + src_x;
    // A clipped region with a size of 0 or less is walked without touching
    // anything, and the call still counts as one that ran.
    w->xsize = xsize > 0 && ysize > 0 ? xsize : 0;
    w->ysize = xsize > 0 && ysize > 0 ? ysize : 0;
    if (!inside(d, w->d_start, w->d_stride, w->xsize, w->ysize) ||
        !inside(s, w->s_start, w->s_stride, w->xsize, w->ysize))
        return false;
    *type = d->type;
    return true;
}

} // namespace

int32_t vel_vm_op_cc(uint32_t opcode, int32_t dest, int32_t src, int32_t dest_x, int32_t dest_y,
                     int32_t src_x, int32_t src_y, int32_t xsize, int32_t ysize, vel_vm *vm)
{
    pair_walk w;
    int32_t type = 0;
    if (!take_pair("op_cc", dest, src, dest_x, dest_y, src_x, src_y, xsize, ysize, &w, &type, vm))
        return REFUSED;
    if (opcode < VEL_OP_CC_FIRST || opcode > VEL_OP_CC_LAST) {
        vel_vm_logf(vm, "op_cc: unknown opcode %d\n", (int)opcode);
        return REFUSED;
    }
    int32_t result = 0;
    bool ran = false;
    switch (type) {
    case VEL_INT8:
        ran = run_cc<int8_t>(opcode, w, &result);
        break;
    case VEL_INT16:
        ran = run_cc<int16_t>(opcode, w, &result);
        break;
    case VEL_INT32:
        ran = run_cc<int32_t>(opcode, w, &result);
        break;
    case VEL_FLOAT32:
        ran = run_cc<float>(opcode, w, &result);
        break;
    default:
        break;
    }
    return ran ? result : REFUSED;
}

int32_t vel_vm_op_ccn(uint32_t opcode, int32_t dest, int32_t src, vel_vm_value n, uint8_t n_type,
                      int32_t dest_x, int32_t dest_y, int32_t src_x, int32_t src_y, int32_t xsize,
                      int32_t ysize, vel_vm *vm)
{
    pair_walk w;
    int32_t type = 0;
    if (!take_pair("op_ccn", dest, src, dest_x, dest_y, src_x, src_y, xsize, ysize, &w, &type, vm))
        return REFUSED;
    if (opcode != VEL_OP_MUL_DIV && opcode != VEL_OP_MUL_RSHIFT) {
        vel_vm_logf(vm, "op_ccn: unknown opcode %d\n", (int)opcode);
        return REFUSED;
    }
    number num;
    num.is_float = n_type != 0;
    num.i = num.is_float ? float_to_int_or_min(n.f) : n.i;
    num.f = num.is_float ? n.f : (float)n.i;
    // A divisor of 0 changes nothing, whatever the element type.
    if (opcode == VEL_OP_MUL_DIV &&
        (num.is_float ? (num.f == 0.0f || std::isnan(num.f)) : num.i == 0))
        return 0;
    bool ran = false;
    switch (type) {
    case VEL_INT8:
        ran = run_ccn<int8_t>(opcode, w, num);
        break;
    case VEL_INT16:
        ran = run_ccn<int16_t>(opcode, w, num);
        break;
    case VEL_INT32:
        ran = run_ccn<int32_t>(opcode, w, num);
        break;
    case VEL_FLOAT32:
        ran = run_ccn<float>(opcode, w, num);
        break;
    default:
        break;
    }
    return ran ? 0 : REFUSED;
}
