// The sampler built-in: plays a sound sample into a container by the
// program's info container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 199 sampler
void fn_sampler(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
