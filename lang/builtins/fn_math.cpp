// Math built-ins: the system's math library in float, rounding, mod and rand.
#include "lang/builtins/fn_math.h"

#include <cmath>

#include "engine/base/numeric.h"
#include "lang/builtins/builtins.h"

namespace {

// log2 as the log of x in double precision times 1/ln 2.
constexpr double INV_LN2 = 1.4426950408889634;

// One handler body for all functions of one float: no parameter, no result.
template <float (*F)(float)> void unary(int32_t count, size_t first, vel_vm_thread *th)
{
    if (count < 1) return;
    vel_put_float(F(vel_param_float(first, 0, th)), first, count, th);
}

template <float (*F)(float, float)> void binary(int32_t count, size_t first, vel_vm_thread *th)
{
    if (count < 2) return;
    vel_put_float(F(vel_param_float(first, 0, th), vel_param_float(first, 1, th)), first, count,
                  th);
}

float f_acos(float x)
{
    return std::acos(x);
}
float f_acosh(float x)
{
    return std::acosh(x);
}
float f_asin(float x)
{
    return std::asin(x);
}
float f_asinh(float x)
{
    return std::asinh(x);
}
float f_atan(float x)
{
    return std::atan(x);
}
float f_atanh(float x)
{
    return std::atanh(x);
}
float f_cos(float x)
{
    return std::cos(x);
}
float f_cosh(float x)
{
    return std::cosh(x);
}
float f_exp(float x)
{
    return std::exp(x);
}
float f_exp2(float x)
{
    return (float)std::pow(2.0, (double)x);
}
float f_expm1(float x)
{
    return std::expm1(x);
}
float f_log(float x)
{
    return std::log(x);
}
float f_log2(float x)
{
    return (float)(std::log((double)x) * INV_LN2);
}
float f_log10(float x)
{
    return std::log10(x);
}
float f_sin(float x)
{
    return std::sin(x);
}
float f_sinh(float x)
{
    return std::sinh(x);
}
float f_sqrt(float x)
{
    return std::sqrt(x);
}
float f_tan(float x)
{
    return std::tan(x);
}
float f_tanh(float x)
{
    return std::tanh(x);
}

// The remainder with the sign of a: exact, and NaN for b = 0.
float f_mod(float a, float b)
{
    return std::fmod(a, b);
}
float f_pow(float a, float b)
{
    return (float)std::pow((double)a, (double)b);
}

// The absolute value is taken of the truncated integer, in 32-bit
// arithmetic: the negation goes through unsigned numbers so that INT32_MIN
// (also what NaN and out-of-range floats truncate to) stays itself instead
// of overflowing.
float f_abs(float x)
{
    const int32_t i = vel_float_to_int(x);
    return (float)(i < 0 ? (int32_t)(0u - (uint32_t)i) : i);
}

// floor and ceil truncate toward zero to a 64-bit integer, correct that by
// one where it went the wrong way, and give its low 32 bits: ceil(3.0e9) is
// 3000000000 - 2^32. Only NaN, the infinities and floats beyond the int64
// range have no such integer; they give INT32_MIN. Floats of 2^23 and more
// are whole numbers, so the correction never leaves the int64 range.
bool trunc_to_int64(float x, int64_t *r)
{
    if (!(x >= -9223372036854775808.0f && x < 9223372036854775808.0f)) return false;
    *r = (int64_t)x;
    return true;
}

int32_t i_floor(float x)
{
    int64_t r;
    if (!trunc_to_int64(x, &r)) return INT32_MIN;
    if ((float)r > x) r--;
    return (int32_t)(uint32_t)(uint64_t)r;
}

int32_t i_ceil(float x)
{
    int64_t r;
    if (!trunc_to_int64(x, &r)) return INT32_MIN;
    if (x > (float)r) r++;
    return (int32_t)(uint32_t)(uint64_t)r;
}

template <int32_t (*F)(float)> void unary_int(int32_t count, size_t first, vel_vm_thread *th)
{
    if (count < 1) return;
    vel_put_int(F(vel_param_float(first, 0, th)), first, count, th);
}

} // namespace

void fn_acos(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_acos>(count, first, th);
}

void fn_acosh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_acosh>(count, first, th);
}

void fn_asin(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_asin>(count, first, th);
}

void fn_asinh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_asinh>(count, first, th);
}

void fn_atan(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_atan>(count, first, th);
}

void fn_atanh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_atanh>(count, first, th);
}

void fn_ceil(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary_int<i_ceil>(count, first, th);
}

void fn_cos(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_cos>(count, first, th);
}

void fn_cosh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_cosh>(count, first, th);
}

void fn_exp(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_exp>(count, first, th);
}

void fn_exp2(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_exp2>(count, first, th);
}

void fn_expm1(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_expm1>(count, first, th);
}

void fn_abs(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_abs>(count, first, th);
}

void fn_floor(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary_int<i_floor>(count, first, th);
}

void fn_mod(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    binary<f_mod>(count, first, th);
}

void fn_log(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_log>(count, first, th);
}

void fn_log2(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_log2>(count, first, th);
}

void fn_log10(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_log10>(count, first, th);
}

void fn_pow(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    binary<f_pow>(count, first, th);
}

void fn_sin(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_sin>(count, first, th);
}

void fn_sinh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_sinh>(count, first, th);
}

void fn_sqrt(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_sqrt>(count, first, th);
}

void fn_tan(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_tan>(count, first, th);
}

void fn_tanh(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    unary<f_tanh>(count, first, th);
}

// The seed is shared by all threads of the VM and advanced without a lock,
// as the engine generator is: two threads drawing at once may get the same
// number, which a program cannot tell from chance.
void fn_rand(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(pseudo_random_r(&vm->random_seed), first, count, th);
}

void fn_rand_seed(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vm->random_seed = (uint32_t)vel_param_int(first, 0, th);
}
