// The signal built-ins: the generator, the wavetable voice mixer and the
// two-point envelope.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 197 generator
void fn_generator(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 198 wavetable_generator
void fn_wavetable_generator(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                            vel_vm *vm);
// 200 envelope2p
void fn_envelope2p(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
