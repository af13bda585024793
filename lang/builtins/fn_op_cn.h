// The built-in op_cn: one OP_ operation with a number on a container region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 194 op_cn
void fn_op_cn(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
