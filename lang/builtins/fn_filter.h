// The filter built-ins: make, initialise, reset, apply and remove FIR and
// IIR filters held in native filter records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 203 new_filter
void fn_new_filter(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 204 remove_filter
void fn_remove_filter(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 205 init_filter
void fn_init_filter(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 206 reset_filter
void fn_reset_filter(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 207 apply_filter
void fn_apply_filter(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
