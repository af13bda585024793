// Operations with a number on a container region: one template over the
// element types, element-wise operations run over each row in 16-byte
// groups where they have a vector form, and one element at a time otherwise.
#include "lang/ops/op_cn.h"
#include "lang/ops/ops_arith.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "lang/ops/region.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

// Applies one operand N to a rectangle, or to a linear run, of container elements. The entry point
// at the bottom clips the region, prepares N as both an integer and a float, and uses the
// container's type to choose an instantiation of run. From there the opcode leads to a helper that
// builds a scalar lambda, often with a vector twin, and hands it to map_scalar or map_simd, which
// go through the rows with each_row. Reductions and running sums have their own loops. No state
// outlives a call: elements change in place, and a false from run becomes the refusal value.
constexpr int32_t REFUSED = -1;

// A 16-byte vector of T that may alias T itself, for the grouped loads.
template <typename T> struct vec_of {
    typedef T type __attribute__((vector_size(16), may_alias));
};
template <typename T> using vec = typename vec_of<T>::type;

// The unsigned integer of T's width: wrapping sums, products and left shifts.
template <typename T> struct bits_of {
    typedef typename std::make_unsigned<T>::type type;
};
// std::make_unsigned has no form for float, yet store<float> is still instantiated, for example by
// run_add and by the copy case of run. This specialisation lets those branches compile although
// float elements do not take them.
template <> struct bits_of<float> {
    typedef uint32_t type;
};

using namespace vel_ops_arith;

// The limits are returned as 32-bit values so that N can be compared with them before it is
// narrowed to the element type.
template <typename T> constexpr int32_t tmin()
{
    return std::numeric_limits<T>::min();
}
template <typename T> constexpr int32_t tmax()
{
    return std::numeric_limits<T>::max();
}
// The general template would be wrong here: numeric_limits<float>::min() is the smallest positive
// normal value, not the most negative one.
template <> constexpr int32_t tmin<float>()
{
    return INT32_MIN;
}
template <> constexpr int32_t tmax<float>()
{
    return INT32_MAX;
}

// The low bits of a 32-bit outcome, for integer element types.
template <typename T> inline T store(int32_t v)
{
    // Going through the unsigned type of the same width makes the cut a reduction modulo 2^width.
    // For int8_t, 300 becomes 44 and 200 becomes -56.
    return (T)(typename bits_of<T>::type)v;
}

// Takes 64 bits so that the caller's sum or product arrives whole; 300 limited to int8_t gives
// 127, where store would give 44.
template <typename T> inline T sat(int64_t v)
{
    return (T)(v < tmin<T>() ? tmin<T>() : v > tmax<T>() ? tmax<T>() : v);
}

// Saturation of a single-precision outcome, however large; not-a-number
// converts as float_to_int_or_min does, to the bottom of the range.
template <typename T> inline T satf(float f)
{
    // The limits are tested while the value is still a float, so an outcome far outside the 32-bit
    // range never reaches the conversion. Not-a-number fails both tests and falls through to it.
    if (f >= (float)tmax<T>()) return (T)tmax<T>();
    if (f <= (float)tmin<T>()) return (T)tmin<T>();
    return sat<T>(float_to_int_or_min(f));
}

// |e| with the most negative value of the type giving the largest.
template <typename T> inline T iabs(T e)
{
    if (e >= 0) return e;
    // The test has to come before the negation: -INT32_MIN would overflow, and for int8_t -(-128)
    // is 128, which would narrow back to -128.
    return (int32_t)e == tmin<T>() ? (T)tmax<T>() : (T)-e;
}

// ---------------------------------------------------------------------------
// The region and its walk

struct region {
    // Start of the container's elements, not of the region; row_at casts it to the element type
    // before it applies any offset.
    uint8_t *data;
    int64_t stride; // elements from one row to the next
    // Counted in elements, after clipping. A one-dimensional region arrives with y 0 and ysize 1,
    // and its xsize may exceed stride, because the run continues over the container's row ends.
    int32_t x, y, xsize, ysize;
};

template <typename T> inline T *row_at(const region &r, int32_t j)
{
    // The row offset is computed in 64 bits so that a large y times stride cannot wrap. With y 2,
    // j 1, stride 10 and x 3 the row starts at element 33.
    return (T *)r.data + ((int64_t)r.y + j) * r.stride + r.x;
}

template <typename T, typename F> void each_row(const region &r, F f)
{
    // Not redundant after clipping: a region that starts past the container's edge comes back with
    // a size of 0 or less without being refused, and a container without data gets xsize 0.
    if (r.xsize <= 0 || r.ysize <= 0) return;
    for (int32_t j = 0; j < r.ysize; j++)
        f(row_at<T>(r, j), (int64_t)r.xsize);
}

// The route for operations written without a vector twin, such as those that convert through
// float, divide, or need a product wider than the element.
template <typename T, typename S> void map_scalar(const region &r, S s)
{
    each_row<T>(r, [&](T *p, int64_t n) {
        for (int64_t i = 0; i < n; i++)
            p[i] = s(p[i]);
    });
}

// The grouped path: the elements before the row's first 16-byte boundary
// one at a time, then whole aligned groups, then the tail one at a time.
template <typename T, typename S, typename V> void map_simd(const region &r, S s_in, V v_in)
{
    // The scalar and the vector operation must agree for every value, since an element's address
    // and the row length alone decide which one handles it. Take 40 INT16 elements starting 6
    // bytes past a boundary: 8 lanes, 5 elements in the head, two double steps up to element 37,
    // then 3 in the tail.
    constexpr int64_t lanes = 16 / sizeof(T);
    each_row<T>(r, [&](T *p, int64_t n) {
        // Local copies of the operations: the grouped stores may alias
        // anything reached through a reference, and would force the
        // operands to be loaded again for every group.
        const S s = s_in;
        const V v = v_in;
        int64_t i = 0;
        // An address that is not a multiple of the element size can never reach a 16-byte boundary
        // by whole elements, so such a row goes entirely to the last loop.
        if ((uintptr_t)p % sizeof(T) == 0) {
            // Dereferencing a vec<T> assumes 16-byte alignment, so the groups may not start
            // earlier. The bound on n ends the head in a row too short to reach the boundary.
            while (i < n && ((uintptr_t)(p + i) & 15) != 0) {
                p[i] = s(p[i]);
                i++;
            }
            // Two groups per step keep two independent operations in flight.
            for (; i + 2 * lanes <= n; i += 2 * lanes) {
                vec<T> *q = (vec<T> *)(p + i);
                const vec<T> a = v(q[0]);
                const vec<T> b = v(q[1]);
                q[0] = a;
                q[1] = b;
            }
            // Fewer than two groups remain after the paired loop, so this one runs at most once.
            for (; i + lanes <= n; i += lanes) {
                vec<T> *q = (vec<T> *)(p + i);
                *q = v(*q);
            }
        }
        for (; i < n; i++)
            p[i] = s(p[i]);
    });
}

// Vector forms on the unsigned lanes, where signed vector overflow would not
// be defined.
template <typename T> using uvec = vec<typename bits_of<T>::type>;
// Reinterprets the same 16 bytes and converts no values; a lane of -1 becomes a lane of all one
// bits.
template <typename T> inline uvec<T> as_u(vec<T> v)
{
    return (uvec<T>)v;
}

template <typename T> inline vec<T> splat(T v)
{
    vec<T> r;
    for (size_t k = 0; k < 16 / sizeof(T); k++)
        r[k] = v;
    return r;
}

// ---------------------------------------------------------------------------
// The number N in its two forms

struct number {
    // Says which rules apply, not which field is valid: the entry point fills both i and f. Logic
    // and colour operations read i even for a float N, and FLOAT32 arithmetic reads f even for an
    // integer N.
    bool is_float;
    int32_t i; // Ni
    // For an integer N this is rounded to single precision, so beyond 2^24 it can differ from i;
    // 16777217 becomes 16777216.
    float f;   // Nf
};

// Clamps: where e passes N (above for the top, below for the bottom), e
// becomes N; a walk that could change nothing is skipped.
template <typename T> void clamp(const region &r, const number &n, bool top)
{
    // Not-a-number, as element or as N, makes the comparison false, so the element keeps its value
    // in the scalar and the vector form alike.
    if constexpr (std::is_same<T, float>::value) {
        const float nf = n.f;
        if (top)
            map_simd<T>(
                r, [=](T e) { return e > nf ? (T)nf : e; },
                [=](vec<T> e) { return e > splat<T>((T)nf) ? splat<T>((T)nf) : e; });
        else
            map_simd<T>(
                r, [=](T e) { return e < nf ? (T)nf : e; },
                [=](vec<T> e) { return e < splat<T>((T)nf) ? splat<T>((T)nf) : e; });
        return;
    }
    // The value written is the low bits of Ni, not the nearest value the type can hold: with N
    // -200 as the top of an INT8 region, each element becomes 56.
    const T ni = store<T>(n.i);
    if (n.is_float) {
        const float nf = n.f;
        // The comparison uses the fraction of N but the value written is the integer form: with N
        // 2.5 as the top, an element of 3 becomes 2 and an element of 2 stays.
        if (top)
            map_scalar<T>(r, [=](T e) { return (float)e > nf ? ni : e; });
        else
            map_scalar<T>(r, [=](T e) { return (float)e < nf ? ni : e; });
        return;
    }
    if (top ? n.i >= tmax<T>() : n.i <= tmin<T>()) return;
    // An N beyond the far end of the type moves every element.
    if (top ? n.i < tmin<T>() : n.i > tmax<T>()) {
        map_simd<T>(
            r, [=](T) { return ni; }, [=](vec<T>) { return splat<T>(ni); });
        return;
    }
    // N now lies inside the element range, so ni equals n.i and lanes of T can be compared with
    // it. Without the tests above, an INT8 lane would compare with 44 when N is 300.
    if (top)
        map_simd<T>(
            r, [=](T e) { return e > ni ? ni : e; },
            [=](vec<T> e) { return e > splat<T>(ni) ? splat<T>(ni) : e; });
    else
        map_simd<T>(
            r, [=](T e) { return e < ni ? ni : e; },
            [=](vec<T> e) { return e < splat<T>(ni) ? splat<T>(ni) : e; });
}

// e + N, e - N, e * N under the rules of each type: wrapping integers for an
// integer N, single precision converted back for a float N.
enum arith { ADD, SUB, MUL };

template <typename T> void arithmetic(const region &r, const number &n, arith a)
{
    if constexpr (std::is_same<T, float>::value) {
        const float nf = n.f;
        const vec<T> v = splat<T>((T)nf);
        switch (a) {
        case ADD:
            map_simd<T>(
                r, [=](T e) { return e + nf; }, [=](vec<T> e) { return e + v; });
            break;
        case SUB:
            map_simd<T>(
                r, [=](T e) { return e - nf; }, [=](vec<T> e) { return e - v; });
            break;
        case MUL:
            map_simd<T>(
                r, [=](T e) { return e * nf; }, [=](vec<T> e) { return e * v; });
            break;
        }
        return;
    }
    // A float N makes integer elements take the scalar route: each outcome is converted to 32 bits
    // and then cut to the element. INT8 100 plus 50.0 gives 150, stored as -106.
    if (n.is_float) {
        const float nf = n.f;
        switch (a) {
        case ADD:
            map_scalar<T>(r, [=](T e) { return store<T>(float_to_int_or_min((float)e + nf)); });
            break;
        case SUB:
            map_scalar<T>(r, [=](T e) { return store<T>(float_to_int_or_min((float)e - nf)); });
            break;
        case MUL:
            map_scalar<T>(r, [=](T e) { return store<T>(float_to_int_or_min((float)e * nf)); });
            break;
        }
        return;
    }
    const int32_t ni = n.i;
    // The low bits of a sum, difference or product depend only on the low bits of its operands, so
    // N may be cut before the lane arithmetic and still match the scalar form. For INT8, 100 times
    // 259 is 25900, stored as 44; with N cut to 3 the product 300 is stored as 44 too.
    const uvec<T> v = as_u<T>(splat<T>(store<T>(ni)));
    switch (a) {
    case ADD:
        map_simd<T>(
            r, [=](T e) { return store<T>(wadd(e, ni)); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) + v); });
        break;
    case SUB:
        map_simd<T>(
            r, [=](T e) { return store<T>(wsub(e, ni)); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) - v); });
        break;
    case MUL:
        map_simd<T>(
            r, [=](T e) { return store<T>(wmul(e, ni)); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) * v); });
        break;
    }
}

// Saturated e + N, e - N, e * N for INT8 and INT16, computed wide enough
// that the true outcome is limited.
template <typename T> void saturated(const region &r, const number &n, arith a)
{
    const float nf = n.f;
    // Widened to 64 bits because -32768 times INT32_MIN is 2^46; in 32 bits the outcome would wrap
    // before sat could limit it.
    const int64_t ni = n.i;
    if (n.is_float) {
        switch (a) {
        case ADD:
            map_scalar<T>(r, [=](T e) { return satf<T>((float)e + nf); });
            break;
        case SUB:
            map_scalar<T>(r, [=](T e) { return satf<T>((float)e - nf); });
            break;
        case MUL:
            map_scalar<T>(r, [=](T e) { return satf<T>((float)e * nf); });
            break;
        }
        return;
    }
    switch (a) {
    case ADD:
        map_scalar<T>(r, [=](T e) { return sat<T>(e + ni); });
        break;
    case SUB:
        map_scalar<T>(r, [=](T e) { return sat<T>(e - ni); });
        break;
    case MUL:
        map_scalar<T>(r, [=](T e) { return sat<T>(e * ni); });
        break;
    }
}

// Comparisons giving 1 or 0 (1.0 or 0.0 on FLOAT32).
enum compare { EQ, LT, GT };

// Serves the cases where the kind of comparison stays a run-time value. The vector walks below
// switch on it outside the loop, so that each lambda holds one fixed comparison.
template <typename C> inline bool test(C a, C b, compare c)
{
    return c == EQ ? a == b : c == LT ? a < b : a > b;
}

template <typename T> void comparison(const region &r, const number &n, compare c)
{
    if constexpr (std::is_same<T, float>::value) {
        const float nf = n.f;
        // A true lane of a vector comparison is all one bits, which reads as -1 in an integer
        // lane. Selecting between one and zero turns it into the 1 or 0 that the scalar form
        // gives.
        const vec<T> one = splat<T>((T)1), zero = splat<T>((T)0), v = splat<T>((T)nf);
        switch (c) {
        case EQ:
            map_simd<T>(
                r, [=](T e) { return (T)(e == nf); },
                [=](vec<T> e) { return e == v ? one : zero; });
            break;
        case LT:
            map_simd<T>(
                r, [=](T e) { return (T)(e < nf); }, [=](vec<T> e) { return e < v ? one : zero; });
            break;
        case GT:
            map_simd<T>(
                r, [=](T e) { return (T)(e > nf); }, [=](vec<T> e) { return e > v ? one : zero; });
            break;
        }
        return;
    }
    if (n.is_float) {
        const float nf = n.f;
        // Integer elements are compared in single precision, so large INT32 values may be rounded
        // first: 16777217 counts as equal to 16777216.0.
        map_scalar<T>(r, [=](T e) { return (T)test<float>((float)e, nf, c); });
        return;
    }
    const int32_t ni = n.i;
    // An N outside the element range gives the same answer for every element.
    if (ni < tmin<T>() || ni > tmax<T>()) {
        // 0 can stand for any element because it lies inside every integer type's range while N
        // lies outside it. For INT8 and N 300, LT gives 1 everywhere, and EQ and GT give 0.
        const T k = (T)test<int32_t>(0, ni, c);
        map_simd<T>(
            r, [=](T) { return k; }, [=](vec<T>) { return splat<T>(k); });
        return;
    }
    const vec<T> one = splat<T>((T)1), zero = splat<T>((T)0), v = splat<T>((T)ni);
    switch (c) {
    case EQ:
        map_simd<T>(
            r, [=](T e) { return (T)(e == ni); }, [=](vec<T> e) { return e == v ? one : zero; });
        break;
    case LT:
        map_simd<T>(
            r, [=](T e) { return (T)(e < ni); }, [=](vec<T> e) { return e < v ? one : zero; });
        break;
    case GT:
        map_simd<T>(
            r, [=](T e) { return (T)(e > ni); }, [=](vec<T> e) { return e > v ? one : zero; });
        break;
    }
}

// Bitwise logic and shifts with Ni; FLOAT32 elements are truncated to an
// integer first and converted back.
enum logic { AND, OR, XOR, LSHIFT, RSHIFT };

// The element-by-element form, used for FLOAT32 elements. The default case is RSHIFT, and both
// shifts mask the count, so a count of 33 shifts by 1.
inline int32_t logic_op(int32_t e, int32_t n, logic l)
{
    switch (l) {
    case AND:
        return e & n;
    case OR:
        return e | n;
    case XOR:
        return e ^ n;
    case LSHIFT:
        return shl(e, n);
    default:
        return sar(e, n);
    }
}

template <typename T> void bitwise_int(const region &r, int32_t ni, logic l);

template <typename T> void bitwise(const region &r, const number &n, logic l)
{
    const int32_t ni = n.i;
    if constexpr (std::is_same<T, float>::value) {
        // The integer outcome is converted back by value, not by bits: 5.0 AND 3 gives 1.0.
        map_scalar<T>(r, [=](T e) { return (T)logic_op(float_to_int_or_min((float)e), ni, l); });
    } else {
        bitwise_int<T>(r, ni, l);
    }
}

template <typename T> void bitwise_int(const region &r, int32_t ni, logic l)
{
    constexpr int32_t width = 8 * sizeof(T);
    // The same masking as shl and sar, done here so that the comparison with width sees the
    // effective count; N -1 shifts by 31.
    const int32_t s = ni & 31;
    // Used by the three logic operations, where a result bit depends only on the same bit of e and
    // N, so cutting N to the element width loses nothing that is stored.
    const uvec<T> v = as_u<T>(splat<T>(store<T>(ni)));
    switch (l) {
    case AND:
        map_simd<T>(
            r, [=](T e) { return (T)(e & ni); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) & v); });
        break;
    case OR:
        map_simd<T>(
            r, [=](T e) { return store<T>(e | ni); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) | v); });
        break;
    case XOR:
        map_simd<T>(
            r, [=](T e) { return store<T>(e ^ ni); },
            [=](vec<T> e) { return (vec<T>)(as_u<T>(e) ^ v); });
        break;
    // A lane shift by the lane's width or more is not defined, while the 32-bit scalar shift is,
    // hence the split. INT8 shifted left by 9 has no bits left in its low byte.
    case LSHIFT:
        // Shifting the whole width out leaves only zeros in the low bits.
        if (s >= width)
            map_simd<T>(
                r, [=](T) { return (T)0; }, [=](vec<T>) { return splat<T>((T)0); });
        else
            map_simd<T>(
                r, [=](T e) { return store<T>(shl(e, s)); },
                [=](vec<T> e) { return (vec<T>)(as_u<T>(e) << s); });
        break;
    case RSHIFT: {
        // Beyond width - 1 an arithmetic right shift yields only copies of the sign, so capping
        // the lane count keeps the outcome: INT8 -100 shifted by 12 is -1 in 32 bits, and -1 when
        // the lane shifts by 7. The lanes stay signed here, because unsigned ones would shift in
        // zeros.
        const int32_t k = s < width ? s : width - 1;
        map_simd<T>(
            r, [=](T e) { return store<T>(sar(e, s)); }, [=](vec<T> e) { return e >> k; });
        break;
    }
    }
}

// Colour arithmetic on the raw 32-bit words of INT32 and FLOAT32 elements.
template <typename F> void colour(const region &r, F f)
{
    // Walks the elements as uint32_t whatever their type, so the bits of a FLOAT32 element are
    // taken as they are. This needs 4-byte elements, which run ensures by refusing the smaller
    // types first.
    map_scalar<uint32_t>(r, f);
}

// ---------------------------------------------------------------------------
// Reductions

template <typename T>
bool reduce(const region &r, const number &n, uint32_t op, vel_vm_value *res, uint8_t *res_type)
{
    constexpr bool is_f = std::is_same<T, float>::value;
    typedef typename std::conditional<is_f, float, int32_t>::type acc_t;
    // Also the value reported when the region is empty and the walk visits nothing.
    acc_t acc = 0;
    // Lets the first element replace the initial 0; otherwise the minimum of 5 and 7 would come
    // out as 0.
    bool first = true;
    // Enters into MAXMOD alone; the other reductions ignore N.
    const acc_t nadd = is_f ? (acc_t)n.f : (acc_t)n.i;
    each_row<T>(r, [&](T *p, int64_t count) {
        for (int64_t i = 0; i < count; i++) {
            const T e = p[i];
            acc_t v;
            switch (op) {
            case VEL_OP_MIN:
                // With float elements a not-a-number in first place stays the result, since no
                // later comparison with it is true; a later one is passed over. MAX behaves the
                // same way.
                if (first || (acc_t)e < acc) acc = e;
                break;
            case VEL_OP_MAX:
                if (first || (acc_t)e > acc) acc = e;
                break;
            case VEL_OP_MAXMOD:
                if constexpr (is_f) {
                    v = (acc_t)e + nadd;
                    v = v < 0 ? -v : v;
                } else {
                    // The sum stays in 32 bits and is not narrowed to the element type, so INT8
                    // 100 with N 100 counts as 200.
                    const int32_t s = wadd((int32_t)e, (int32_t)nadd);
                    // The type's most negative sum counts as its largest
                    // value; INT32_MIN, whose magnitude has no int32, as
                    // INT32_MAX.
                    v = s == tmin<T>()   ? (acc_t)tmax<T>()
                        : s == INT32_MIN ? (acc_t)INT32_MAX
                                         : (acc_t)(s < 0 ? -s : s);
                }
                if (first || v > acc) acc = v;
                break;
            default:
                // Float additions run strictly in row order, and summing in lanes would round
                // differently. Integer sums wrap at 32 bits whatever the element width.
                if constexpr (is_f)
                    acc = acc + (acc_t)e;
                else
                    acc = (acc_t)wadd((int32_t)acc, (int32_t)e);
                break;
            }
            first = false;
        }
    });
    res->raw = 0;
    if constexpr (is_f) {
        res->f = (float)acc;
        *res_type = 1;
    } else {
        res->i = (int32_t)acc;
        *res_type = 0;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Running sums and differences, mirrors

template <typename T> inline T run_add(T a, T b)
{
    if constexpr (std::is_same<T, float>::value) return a + b;
    return store<T>(wadd((int32_t)a, (int32_t)b));
}

template <typename T> inline T run_sub(T a, T b)
{
    if constexpr (std::is_same<T, float>::value) return a - b;
    return store<T>(wsub((int32_t)a, (int32_t)b));
}

template <typename T> void running(const region &r, uint32_t op)
{
    // The vertical cases form row pointers themselves instead of going through each_row, so an
    // empty region, including one with null data, has to stop here.
    if (r.xsize <= 0 || r.ysize <= 0) return;
    switch (op) {
    case VEL_OP_H_INTEGRAL:
        each_row<T>(r, [](T *p, int64_t n) {
            // Left to right, so p[i - 1] already holds the running sum: 1 2 3 becomes 1 3 6. The
            // first element stays as it is.
            for (int64_t i = 1; i < n; i++)
                p[i] = run_add<T>(p[i - 1], p[i]);
        });
        break;
    case VEL_OP_H_DERIVATIVE:
        // Right to left, so that every element still sees its left
        // neighbour's old value.
        each_row<T>(r, [](T *p, int64_t n) {
            for (int64_t i = n - 1; i >= 1; i--)
                p[i] = run_sub<T>(p[i], p[i - 1]);
        });
        break;
    case VEL_OP_V_INTEGRAL:
        // Top to bottom, so the row above already holds its column sums; the first row is left
        // alone.
        for (int32_t j = 1; j < r.ysize; j++) {
            const T *above = row_at<T>(r, j - 1);
            T *p = row_at<T>(r, j);
            for (int32_t i = 0; i < r.xsize; i++)
                p[i] = run_add<T>(above[i], p[i]);
        }
        break;
    default:
        // Bottom to top, so the row above still holds its old values: a column of 1 3 6 becomes 1
        // 2 3. Going downwards would subtract differences already taken.
        for (int32_t j = r.ysize - 1; j >= 1; j--) {
            const T *above = row_at<T>(r, j - 1);
            T *p = row_at<T>(r, j);
            for (int32_t i = 0; i < r.xsize; i++)
                p[i] = run_sub<T>(p[i], above[i]);
        }
        break;
    }
}

template <typename T> void mirror(const region &r, bool horizontal)
{
    if (r.xsize <= 0 || r.ysize <= 0) return;
    if (horizontal) {
        each_row<T>(r, [](T *p, int64_t n) {
            // Stops at half the row, since going on would swap the pairs back; the middle element
            // of an odd row stays in place.
            for (int64_t i = 0; i < n / 2; i++) {
                const T t = p[i];
                p[i] = p[n - 1 - i];
                p[n - 1 - i] = t;
            }
        });
        return;
    }
    // j stays below half the height, so a and b are always different rows, and the middle row of
    // an odd height is not touched.
    for (int32_t j = 0; j < r.ysize / 2; j++) {
        T *a = row_at<T>(r, j);
        T *b = row_at<T>(r, r.ysize - 1 - j);
        for (int32_t i = 0; i < r.xsize; i++) {
            const T t = a[i];
            a[i] = b[i];
            b[i] = t;
        }
    }
}

// ---------------------------------------------------------------------------
// One operation on one element type; false when the type is refused.

template <typename T>
bool run(uint32_t op, const region &r, const number &n, vel_vm_value *res, uint8_t *res_type)
{
    constexpr bool is_f = std::is_same<T, float>::value;
    constexpr bool small = sizeof(T) < 4;
    const float nf = n.f;
    const int32_t ni = n.i;
    // The colour word of N without its top byte, so the tests for a neutral colour below depend on
    // the three channels alone.
    const uint32_t nc = (uint32_t)ni & 0xFFFFFFu;
    switch (op) {
    case VEL_OP_MIN:
    case VEL_OP_MAX:
    case VEL_OP_MAXMOD:
    case VEL_OP_SUM:
        return reduce<T>(r, n, op, res, res_type);
    case VEL_OP_LIMIT_TOP:
    case VEL_OP_COPY_GREATER:
        clamp<T>(r, n, true);
        return true;
    case VEL_OP_LIMIT_BOTTOM:
    case VEL_OP_COPY_LESS:
        clamp<T>(r, n, false);
        return true;
    case VEL_OP_ABS:
        if constexpr (is_f)
            map_simd<T>(
                r, [](T e) { return e < 0 ? -e : e; },
                [](vec<T> e) { return e < splat<T>((T)0) ? -e : e; });
        else
            map_simd<T>(
                r, [](T e) { return iabs<T>(e); },
                [](vec<T> e) {
                    const vec<T> z = splat<T>((T)0);
                    // Negating on unsigned lanes wraps instead of overflowing: -5 becomes 5, while
                    // INT8 -128 stays -128. That value is thus the one still negative in a, and
                    // the last select replaces it with 127, as iabs does.
                    const vec<T> m = (vec<T>)(as_u<T>(z) - as_u<T>(e));
                    const vec<T> a = e < z ? m : e;
                    return a < z ? splat<T>((T)tmax<T>()) : a;
                });
        // N is added in a second pass, after the absolute value, and wraps for integers: INT8 -128
        // becomes 127, and with N 1 it ends as -128.
        arithmetic<T>(r, n, ADD);
        return true;
    case VEL_OP_SUB2:
        if constexpr (is_f)
            map_simd<T>(
                r, [=](T e) { return nf - e; }, [=](vec<T> e) { return splat<T>((T)nf) - e; });
        else
            map_simd<T>(
                r, [=](T e) { return store<T>(wsub(ni, e)); },
                [=](vec<T> e) { return (vec<T>)(as_u<T>(splat<T>(store<T>(ni))) - as_u<T>(e)); });
        return true;
    case VEL_OP_DIV2:
        // For FLOAT32 the type of N decides what a zero element does: a float N divides by it
        // under the usual floating-point rules, an integer N leaves the zero alone. Integer
        // elements with an integer N get 0 from sdiv.
        if constexpr (is_f) {
            if (n.is_float)
                map_scalar<T>(r, [=](T e) { return nf / e; });
            else
                map_scalar<T>(r, [=](T e) { return e == 0 ? e : nf / e; });
        } else if (n.is_float) {
            map_scalar<T>(r, [=](T e) { return store<T>(float_to_int_or_min(nf / (float)e)); });
        } else {
            map_scalar<T>(r, [=](T e) { return store<T>(sdiv(ni, e)); });
        }
        return true;
    case VEL_OP_H_INTEGRAL:
    case VEL_OP_V_INTEGRAL:
    case VEL_OP_H_DERIVATIVE:
    case VEL_OP_V_DERIVATIVE:
        running<T>(r, op);
        return true;
    case VEL_OP_H_FLIP:
    case VEL_OP_V_FLIP:
        mirror<T>(r, op == VEL_OP_H_FLIP);
        return true;
    case VEL_OP_ADD:
        arithmetic<T>(r, n, ADD);
        return true;
    case VEL_OP_SUB:
        arithmetic<T>(r, n, SUB);
        return true;
    case VEL_OP_MUL:
        arithmetic<T>(r, n, MUL);
        return true;
    case VEL_OP_SADD:
    case VEL_OP_SSUB:
        // Refused before any element is touched. SMUL differs: on 4-byte elements it falls back to
        // plain multiplication.
        if (!small) return false;
        saturated<T>(r, n, op == VEL_OP_SADD ? ADD : SUB);
        return true;
    case VEL_OP_SMUL:
        if (small)
            saturated<T>(r, n, MUL);
        else
            arithmetic<T>(r, n, MUL);
        return true;
    // Multiplies by N as a fraction of 32768: 1000 with N 16384 gives 500. With an integer N the
    // product wraps at 32 bits before the shift, and narrowing to the element comes last.
    case VEL_OP_MUL_RSHIFT15:
        if constexpr (is_f) {
            if (n.is_float)
                map_scalar<T>(r, [=](T e) { return (T)(float_to_int_or_min(e * nf) >> 15); });
            else
                map_scalar<T>(r, [=](T e) { return (T)(wmul(float_to_int_or_min(e), ni) >> 15); });
        } else if (n.is_float) {
            map_scalar<T>(r,
                          [=](T e) { return store<T>(float_to_int_or_min((float)e * nf) >> 15); });
        } else {
            map_scalar<T>(r, [=](T e) { return store<T>(wmul(e, ni) >> 15); });
        }
        return true;
    case VEL_OP_DIV:
        // An integer N of 0 leaves the region unchanged and still counts as having run. It has to
        // be tested before the reciprocal is formed.
        if (!n.is_float && ni == 0) return true;
        if constexpr (is_f) {
            // One reciprocal is shared by the scalar and the vector form. Dividing in just one of
            // them could round differently and make the outcome depend on an element's position.
            const float inv = 1.0f / nf;
            map_simd<T>(
                r, [=](T e) { return e * inv; }, [=](vec<T> e) { return e * splat<T>((T)inv); });
        } else if (n.is_float) {
            const float inv = 1.0f / nf;
            map_scalar<T>(r, [=](T e) { return store<T>(float_to_int_or_min((float)e * inv)); });
        } else {
            map_scalar<T>(r, [=](T e) { return store<T>(sdiv(e, ni)); });
        }
        return true;
    case VEL_OP_COLOR_SUB2:
    case VEL_OP_COLOR_ADD:
    case VEL_OP_COLOR_SUB:
    case VEL_OP_COLOR_MUL:
    case VEL_OP_COLOR_DIV:
        if (small) return false;
        switch (op) {
        // N minus the element, channel by channel. There is no early exit here, because an N of 0
        // turns each channel into 0.
        case VEL_OP_COLOR_SUB2:
            colour(r, [=](uint32_t e) {
                return per_channel(e, nc, [](int32_t a, int32_t b) { return b > a ? b - a : 0; });
            });
            break;
        case VEL_OP_COLOR_ADD:
            // Leaving early keeps the elements whole, whereas a walk through per_channel would
            // also clear their top byte.
            if (nc == 0) break;
            colour(r, [=](uint32_t e) {
                return per_channel(e, nc, ch_add);
            });
            break;
        case VEL_OP_COLOR_SUB:
            if (nc == 0) break;
            colour(r, [=](uint32_t e) {
                return per_channel(e, nc, ch_sub);
            });
            break;
        case VEL_OP_COLOR_MUL:
            // More than a shortcut: ch_mul with 255 would lower a channel of 200 to 51000 >> 8 =
            // 199, whereas leaving here keeps 200.
            if (nc == 0xFFFFFFu) break;
            colour(r, [=](uint32_t e) {
                return per_channel(e, nc, ch_mul);
            });
            break;
        default:
            // As with multiplication, a walk with N 0 would scale by 255 / 256 and darken the
            // channels.
            if (nc == 0) break;
            colour(r, [=](uint32_t e) {
                return per_channel(e, nc, ch_div);
            });
            break;
        }
        return true;
    case VEL_OP_AND:
        bitwise<T>(r, n, AND);
        return true;
    case VEL_OP_OR:
        bitwise<T>(r, n, OR);
        return true;
    case VEL_OP_XOR:
        bitwise<T>(r, n, XOR);
        return true;
    case VEL_OP_LSHIFT:
        bitwise<T>(r, n, LSHIFT);
        return true;
    case VEL_OP_RSHIFT:
        bitwise<T>(r, n, RSHIFT);
        return true;
    case VEL_OP_EQUAL:
        comparison<T>(r, n, EQ);
        return true;
    case VEL_OP_LESS:
        comparison<T>(r, n, LT);
        return true;
    case VEL_OP_GREATER:
        comparison<T>(r, n, GT);
        return true;
    default: {
        // VEL_OP_COPY is the one opcode that gets here, since the entry point has turned away
        // numbers above the last one. Any opcode added without a case of its own would fill the
        // region with N.
        const T k = is_f ? (T)nf : store<T>(ni);
        map_simd<T>(
            r, [=](T) { return k; }, [=](vec<T>) { return splat<T>(k); });
        return true;
    }
    }
}

} // namespace

void vel_vm_op_cn(uint32_t opcode, int32_t container, vel_vm_value n, uint8_t n_type, int32_t x,
                  int32_t y, int32_t xsize, int32_t ysize, vel_vm_value *result,
                  uint8_t *result_type, vel_vm *vm)
{
    result->raw = 0;
    *result_type = 0;
    // The unsigned comparison also rejects negative numbers: -1 becomes 4294967295, so the lookup
    // is skipped.
    const vel_vm_container *c =
        (uint32_t)container < VEL_MAX_CONTAINERS ? vel_vm_get_container(container, vm) : nullptr;
    if (!c) {
        result->i = REFUSED;
        return;
    }
    // Rewrites the four values in place. Two sizes of 0 select the whole container, and a ysize of
    // 0 alone selects a linear run, returned with y 0 and ysize 1.
    if (vel_vm_clip_region(c, &x, &y, &xsize, &ysize) != 0) {
        result->i = REFUSED;
        return;
    }
    // Must precede run, whose default case would treat an unknown opcode as a copy and overwrite
    // the region.
    if (opcode > VEL_OP_CN_LAST) {
        vel_vm_logf(vm, "op_cn: unknown opcode %d\n", (int)opcode);
        result->i = REFUSED;
        return;
    }
    number num;
    num.is_float = n_type != 0;
    num.i = num.is_float ? float_to_int_or_min(n.f) : n.i;
    num.f = num.is_float ? n.f : (float)n.i;
    region r;
    r.data = (uint8_t *)c->data;
    // The container's width, not the region's: stepping down one row skips the elements outside
    // the region.
    r.stride = c->xsize;
    r.x = x;
    r.y = y;
    r.xsize = xsize;
    r.ysize = ysize;
    // A container without data has nothing to walk.
    if (!r.data) r.xsize = 0;
    bool ran = false;
    switch (c->type) {
    case VEL_INT8:
        ran = run<int8_t>(opcode, r, num, result, result_type);
        break;
    case VEL_INT16:
        ran = run<int16_t>(opcode, r, num, result, result_type);
        break;
    case VEL_INT32:
        ran = run<int32_t>(opcode, r, num, result, result_type);
        break;
    case VEL_FLOAT32:
        ran = run<float>(opcode, r, num, result, result_type);
        break;
    default:
        break;
    }
    // Covers container types not listed above as well as opcodes that run refuses for the element
    // size, such as a saturated sum on INT32 or a colour operation on INT8.
    if (!ran) {
        result->raw = 0;
        result->i = REFUSED;
        *result_type = 0;
    }
}
