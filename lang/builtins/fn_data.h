// Data-processing built-ins: bilinear gradients, the FFT, table look-up and
// scaled copies on whole containers or regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 201 gradient
void fn_gradient(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 202 fft
void fn_fft(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 208 replace_values
void fn_replace_values(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 209 copy_and_resize
void fn_copy_and_resize(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
