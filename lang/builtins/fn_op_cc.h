// The built-ins op_cc and op_ccn: one OP_ operation between two container
// regions, without or with a number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 195 op_cc
void fn_op_cc(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 196 op_ccn
void fn_op_ccn(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
