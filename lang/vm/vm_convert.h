// Whole-container changes: type conversion in place, zlib packing and
// unpacking, and rotation by quarter turns.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

int32_t vel_vm_convert_container_type(int32_t number, int32_t type, vel_vm *vm);
int32_t vel_vm_zlib_pack_container(int32_t number, int32_t level, vel_vm *vm);
int32_t vel_vm_zlib_unpack_container(int32_t number, vel_vm *vm);
int32_t vel_vm_rotate_container(int32_t number, uint32_t angle, vel_vm *vm);
int32_t vel_vm_rotate_block(void **data, int32_t *xsize, int32_t *ysize, int32_t type,
                            uint8_t angle, void *dest);
