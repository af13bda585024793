// Filters: coefficient set-up, history rings and the per-type filter loops.
#include "lang/ops/filter.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "engine/base/mem.h"
#include "lang/ops/ops_arith.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr const char *TYPE_NAMES[] = {"INT8", "INT16", "INT32", "INT64", "FLOAT32", "FLOAT64"};
// The largest count whose ring size (a power of two) still fits an int32.
constexpr int64_t MAX_COUNT = (int64_t)1 << 30;
constexpr const char *COEFF_TAG = "vel_vm_init_filter";
constexpr const char *RING_TAG = "vel_vm_apply_filter";

const char *type_name(int32_t type)
{
    return type >= 0 && type < (int32_t)(sizeof(TYPE_NAMES) / sizeof(TYPE_NAMES[0]))
               ? TYPE_NAMES[type]
               : "?";
}

// Truncation toward zero that never traps (INT32_MIN outside int32).
inline int32_t trunc_int(double v)
{
    return vel_ops_arith::dtoi(v);
}
inline int32_t trunc_int(float v)
{
    return vel_ops_arith::ftoi(v);
}

int32_t ring_size_for(int32_t count)
{
    int32_t size = 1;
    while (size < count)
        size <<= 1;
    return size;
}

vel_filter *get_filter(int32_t number, vel_vm *vm)
{
    return static_cast<vel_filter *>(
        vel_vm_get_container_record(number, VEL_RECORD_FILTER, sizeof(vel_filter), vm));
}

// A container whose data may be read or written as plain elements: native
// records are refused, their bytes belong to their own family.
vel_vm_container *plain_container(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || c->record_kind != VEL_RECORD_NONE || !c->data || c->size <= 0) return nullptr;
    return c;
}

// Back to the state of a new filter: nothing allocated, apply refuses.
void clear_filter(vel_filter *f)
{
    bmem_free(f->a_int);
    bmem_free(f->b_int);
    bmem_free(f->a_float);
    bmem_free(f->b_float);
    bmem_free(f->in_ring);
    bmem_free(f->out_ring);
    std::memset(f, 0, sizeof(*f));
}

// Makes an array of at least bytes, reusing the present one when it is
// large enough. False when the allocation failed.
bool ensure_block(void **block, uint64_t bytes, const char *tag)
{
    if (*block && bmem_get_size(*block) >= bytes) return true;
    bmem_free(*block);
    *block = bytes ? bmem_new(bytes, tag) : nullptr;
    return *block != nullptr || bytes == 0;
}

// Fills both copies of one coefficient set from a container of type S.
template <typename S> void load_coeffs(const S *src, int32_t n, int32_t *ints, float *floats)
{
    for (int32_t k = 0; k < n; k++) {
        if (std::is_floating_point<S>::value) {
            floats[k] = (float)src[k];
            ints[k] = trunc_int((double)src[k]);
        } else {
            // 64-bit coefficients keep their low 32 bits, as the sums wrap.
            ints[k] = (int32_t)(uint32_t)(uint64_t)(int64_t)src[k];
            floats[k] = (float)src[k];
        }
    }
}

void load_coeffs(const vel_vm_container *c, int32_t n, int32_t *ints, float *floats)
{
    switch (c->type) {
    case VEL_INT8:
        load_coeffs((const int8_t *)c->data, n, ints, floats);
        break;
    case VEL_INT16:
        load_coeffs((const int16_t *)c->data, n, ints, floats);
        break;
    case VEL_INT32:
        load_coeffs((const int32_t *)c->data, n, ints, floats);
        break;
    case VEL_INT64:
        load_coeffs((const int64_t *)c->data, n, ints, floats);
        break;
    case VEL_FLOAT32:
        load_coeffs((const float *)c->data, n, ints, floats);
        break;
    case VEL_FLOAT64:
        load_coeffs((const double *)c->data, n, ints, floats);
        break;
    default:
        break;
    }
}

bool is_integer_type(int32_t type)
{
    return type >= VEL_INT8 && type <= VEL_INT64;
}

// ---------------------------------------------------------------------------
// The filter loops: one instantiation per element type, arithmetic and
// presence of feedback. Every sum runs in the written order: x * a[0], then
// the older inputs, then the older outputs.

enum arith { INT_SUM, FLOAT_ON_INT, FLOAT_SUM };

template <typename T, arith M> struct acc {
    typedef typename std::conditional<M == FLOAT_SUM, float, int32_t>::type type;
};

template <typename T, arith M, bool FEEDBACK>
void run_filter(vel_filter *f, T *out, const T *in, int64_t n)
{
    typedef typename acc<T, M>::type sum_t;
    const int32_t an = f->a_count, bn = f->b_count;
    const int32_t isz = f->in_ring_size, imask = isz - 1;
    const int32_t osz = f->out_ring_size, omask = osz - 1;
    const int32_t *ai = f->a_int;
    const int32_t *bi = f->b_int;
    const float *af = f->a_float;
    const float *bf = f->b_float;
    const uint32_t shift = (uint32_t)f->rshift & 31u;
    T *iring = static_cast<T *>(f->in_ring);
    T *oring = static_cast<T *>(f->out_ring);
    int32_t ipos = f->in_pos & imask, opos = f->out_pos & omask;

    for (int64_t k = 0; k < n; k++) {
        const T x = in[k];
        ipos = (ipos + 1) & imask;
        iring[ipos] = x;
        iring[ipos + isz] = x;
        // h[-i] is x[n - i] for i up to the ring size; g[-j] is y[n - 1 - j].
        const T *h = iring + ipos + isz;
        const T *g = FEEDBACK ? oring + opos + osz : nullptr;
        sum_t sum;
        if (M == INT_SUM) {
            uint32_t s = (uint32_t)(int32_t)x * (uint32_t)ai[0];
            for (int32_t i = 1; i < an; i++)
                s += (uint32_t)ai[i] * (uint32_t)(int32_t)h[-i];
            if (FEEDBACK)
                for (int32_t j = 0; j < bn; j++)
                    s += (uint32_t)bi[j] * (uint32_t)(int32_t)g[-j];
            sum = (sum_t)((int32_t)s >> shift);
        } else if (M == FLOAT_ON_INT) {
            int32_t s = trunc_int((float)x * af[0]);
            for (int32_t i = 1; i < an; i++)
                s = trunc_int((float)s + (float)h[-i] * af[i]);
            if (FEEDBACK)
                for (int32_t j = 0; j < bn; j++)
                    s = trunc_int((float)s + (float)g[-j] * bf[j]);
            sum = (sum_t)s;
        } else {
            float s = (float)x * af[0];
            for (int32_t i = 1; i < an; i++)
                s += (float)h[-i] * af[i];
            if (FEEDBACK)
                for (int32_t j = 0; j < bn; j++)
                    s += (float)g[-j] * bf[j];
            sum = (sum_t)s;
        }
        // Integer data keeps the low bits of the sum, as the element width
        // truncates it.
        T y;
        if (std::is_floating_point<T>::value)
            y = (T)sum;
        else
            y = (T)(int32_t)sum;
        out[k] = y;
        if (FEEDBACK) {
            opos = (opos + 1) & omask;
            oring[opos] = y;
            oring[opos + osz] = y;
        }
    }
    // Positions are kept reduced, so a long stream never overflows them.
    f->in_pos = ipos;
    f->out_pos = opos;
}

// The float filter without feedback, several outputs at a time: the inputs
// go through a linear buffer that holds the older inputs before them, and
// each vector lane is one output, summed in the written order exactly as
// the loop above sums it. The ring ends as the loop leaves it. Only for
// outputs that are the inputs themselves or lie apart from them, and for
// as many taps as the buffer holds.
constexpr int32_t FIR_CHUNK = 1024, FIR_MAX_TAPS = 512;
typedef float fir_lanes __attribute__((vector_size(16)));

bool run_fir_float(vel_filter *f, float *out, const float *in, int64_t n)
{
    const int32_t an = f->a_count;
    if (an < 1 || an > FIR_MAX_TAPS || f->in_ring_size < an) return false;
    if (out != in && out < in + n && in < out + n) return false;
    const int32_t isz = f->in_ring_size, imask = isz - 1;
    float *ring = static_cast<float *>(f->in_ring);
    const float *a = f->a_float;
    int32_t ipos = f->in_pos & imask;
    const int32_t lanes = (int32_t)(sizeof(fir_lanes) / sizeof(float));
    float buf[FIR_MAX_TAPS - 1 + FIR_CHUNK];
    const int32_t old = an - 1; // buf[old + k] is input k of the chunk
    // The newest older input stands at ipos (and ipos + isz).
    const float *after = ring + ipos + isz + 1;
    for (int32_t i = 1; i < an; i++)
        buf[old - i] = after[-i];
    for (int64_t k0 = 0; k0 < n; k0 += FIR_CHUNK) {
        const int32_t m = (int32_t)(n - k0 < FIR_CHUNK ? n - k0 : FIR_CHUNK);
        std::memcpy(buf + old, in + k0, (size_t)m * sizeof(float));
        int32_t k = 0;
        // Two vectors of outputs at a time, so that two sums are in flight.
        for (; k + 2 * lanes <= m; k += 2 * lanes) {
            const float *x = buf + old + k;
            fir_lanes v, w, s, t;
            std::memcpy(&v, x, sizeof v);
            std::memcpy(&w, x + lanes, sizeof w);
            s = v * a[0];
            t = w * a[0];
            for (int32_t i = 1; i < an; i++) {
                std::memcpy(&v, x - i, sizeof v);
                std::memcpy(&w, x + lanes - i, sizeof w);
                s += v * a[i];
                t += w * a[i];
            }
            std::memcpy(out + k0 + k, &s, sizeof s);
            std::memcpy(out + k0 + k + lanes, &t, sizeof t);
        }
        for (; k < m; k++) {
            const float *x = buf + old + k;
            float s = x[0] * a[0];
            for (int32_t i = 1; i < an; i++)
                s += x[-i] * a[i];
            out[k0 + k] = s;
        }
        for (int32_t t = 0; t < m; t++) {
            ipos = (ipos + 1) & imask;
            ring[ipos] = buf[old + t];
            ring[ipos + isz] = buf[old + t];
        }
        std::memmove(buf, buf + m, (size_t)old * sizeof(float));
    }
    f->in_pos = ipos;
    return true;
}

template <typename T, arith M> void run_mode(vel_filter *f, T *out, const T *in, int64_t n)
{
    if constexpr (std::is_same<T, float>::value && M == FLOAT_SUM) {
        if (f->b_count == 0 && run_fir_float(f, out, in, n)) return;
    }
    if (f->b_count > 0)
        run_filter<T, M, true>(f, out, in, n);
    else
        run_filter<T, M, false>(f, out, in, n);
}

template <typename T> void run_type(vel_filter *f, void *out, const void *in, int64_t n)
{
    T *o = static_cast<T *>(out);
    const T *i = static_cast<const T *>(in);
    if (std::is_floating_point<T>::value)
        run_mode<T, FLOAT_SUM>(f, o, i, n);
    else if (f->integer_mode)
        run_mode<T, INT_SUM>(f, o, i, n);
    else
        run_mode<T, FLOAT_ON_INT>(f, o, i, n);
}

// Makes a history ring (two copies of ring_size elements) again, zeroed,
// when the present one is too small for this element size.
bool ensure_ring(void **ring, int32_t *pos, int32_t ring_size, int32_t esize)
{
    const uint64_t bytes = 2 * (uint64_t)ring_size * (uint64_t)esize;
    if (*ring && bmem_get_size(*ring) >= bytes) return true;
    bmem_free(*ring);
    *ring = bmem_new(bytes, RING_TAG);
    if (!*ring) return false;
    std::memset(*ring, 0, bytes);
    *pos = 0;
    return true;
}

} // namespace

int32_t vel_vm_new_filter(int32_t, vel_vm *vm)
{
    const int32_t n =
        vel_vm_new_container(-1, (int32_t)sizeof(vel_filter), 1, VEL_INT8, nullptr, vm);
    if (n < 0) return -1;
    void *data = vel_vm_get_container_data(n, vm);
    if (!data) {
        vel_vm_remove_container(n, vm);
        return -1;
    }
    std::memset(data, 0, sizeof(vel_filter));
    // Marked only once zeroed, so no built-in sees stray pointers in it.
    vel_vm_set_container_record_kind(n, VEL_RECORD_FILTER, vm);
    return n;
}

int32_t vel_vm_init_filter(int32_t filter, int32_t a, int32_t b, int32_t rshift, int32_t,
                           vel_vm *vm)
{
    vel_filter *f = get_filter(filter, vm);
    const vel_vm_container *ac = plain_container(a, vm);
    if (!f || !ac) return -1;
    // A feedback number that names no container means FIR; so does a native
    // record, whose bytes are no coefficients. An empty container still
    // takes part in choosing the arithmetic.
    const vel_vm_container *bc = vel_vm_get_container(b, vm);
    if (bc && (bc->record_kind != VEL_RECORD_NONE || (bc->size > 0 && !bc->data))) bc = nullptr;
    if (ac->size > MAX_COUNT || (bc && bc->size > MAX_COUNT)) return -1;
    const int32_t an = (int32_t)ac->size;
    const int32_t bn = bc && bc->size > 0 ? (int32_t)bc->size : 0;

    if (an != f->a_count || bn != f->b_count) {
        // New counts: the old history means nothing; the next apply makes
        // the rings again and starts from silence.
        bmem_free(f->in_ring);
        bmem_free(f->out_ring);
        f->in_ring = f->out_ring = nullptr;
        f->a_count = an;
        f->b_count = bn;
        f->in_ring_size = ring_size_for(an);
        f->out_ring_size = bn > 0 ? ring_size_for(bn) : 0;
        f->in_pos = f->out_pos = 0;
    }
    f->integer_mode = is_integer_type(ac->type) && (!bc || is_integer_type(bc->type)) ? 1 : 0;
    f->rshift = rshift;

    const uint64_t abytes = (uint64_t)an * 4, bbytes = (uint64_t)bn * 4;
    if (!ensure_block((void **)&f->a_int, abytes, COEFF_TAG) ||
        !ensure_block((void **)&f->a_float, abytes, COEFF_TAG) ||
        (bn > 0 && (!ensure_block((void **)&f->b_int, bbytes, COEFF_TAG) ||
                    !ensure_block((void **)&f->b_float, bbytes, COEFF_TAG)))) {
        // Never half built: without all its arrays the filter is unusable.
        clear_filter(f);
        return -1;
    }
    load_coeffs(ac, an, f->a_int, f->a_float);
    if (bn > 0) load_coeffs(bc, bn, f->b_int, f->b_float);
    return 0;
}

int32_t vel_vm_reset_filter(int32_t filter, vel_vm *vm)
{
    vel_filter *f = get_filter(filter, vm);
    if (!f) return -1;
    if (f->in_ring) std::memset(f->in_ring, 0, bmem_get_size(f->in_ring));
    if (f->out_ring) std::memset(f->out_ring, 0, bmem_get_size(f->out_ring));
    return 0;
}

int32_t vel_vm_apply_filter(int32_t filter, int32_t output, int32_t input, int32_t, int64_t offset,
                            int64_t length, vel_vm *vm)
{
    vel_filter *f = get_filter(filter, vm);
    if (!f || f->a_count == 0 || !f->a_int) return -1;
    vel_vm_container *out = plain_container(output, vm);
    const vel_vm_container *in = plain_container(input, vm);
    if (!out || !in) return -1;
    if (out->type != in->type) {
        vel_vm_logf(vm,
                    "filter: output.type(%s) != input.type(%s); output type must be equal to "
                    "input type\n",
                    type_name(out->type), type_name(in->type));
        return -1;
    }
    // 64-bit data has no filter loop; the call is refused rather than
    // reported as done with the output untouched.
    if (out->type != VEL_INT8 && out->type != VEL_INT16 && out->type != VEL_INT32 &&
        out->type != VEL_FLOAT32)
        return -1;

    if (offset >= out->size || offset >= in->size) return -1;
    if (length == -1) length = out->size;
    if (offset + length > out->size) length = out->size - offset;
    if (offset + length > in->size) length = in->size - offset;
    if (offset < 0) {
        length += offset;
        offset = 0;
    }
    if (length <= 0) return -1;

    const int32_t esize = vel_vm_element_size(out->type);
    if (!ensure_ring(&f->in_ring, &f->in_pos, f->in_ring_size, esize) ||
        (f->b_count > 0 && !ensure_ring(&f->out_ring, &f->out_pos, f->out_ring_size, esize))) {
        clear_filter(f);
        return -1;
    }

    char *o = static_cast<char *>(out->data) + offset * esize;
    const char *i = static_cast<const char *>(in->data) + offset * esize;
    switch (out->type) {
    case VEL_INT8:
        run_type<int8_t>(f, o, i, length);
        break;
    case VEL_INT16:
        run_type<int16_t>(f, o, i, length);
        break;
    case VEL_INT32:
        run_type<int32_t>(f, o, i, length);
        break;
    default:
        run_type<float>(f, o, i, length);
        break;
    }
    return 0;
}

int32_t vel_vm_remove_filter(int32_t filter, vel_vm *vm)
{
    vel_filter *f = get_filter(filter, vm);
    if (!f) return -1;
    clear_filter(f);
    vel_vm_remove_container(filter, vm);
    return 0;
}
