// Math built-ins: elementary functions, rounding, remainder and the VM's random generator.
//
// Arguments are read as 32-bit floats (integers are converted); results are
// floats except for ceil, floor and rand. With fewer parameters than a
// built-in takes, it writes no result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 168 acos ... 191 tanh: one handler per function.
void fn_acos(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_acosh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_asin(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_asinh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_atan(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_atanh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_ceil(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_cos(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_cosh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_exp(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_exp2(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_expm1(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_abs(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_floor(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_mod(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_log(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_log2(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_log10(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_pow(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_sin(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_sinh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_sqrt(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_tan(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_tanh(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 192 rand: the next value 0..32767 of the generator on the VM's seed.
void fn_rand(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 193 rand_seed: sets the VM's seed; no result.
void fn_rand_seed(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
