// Animation built-ins: a container's frames (its hidden data) moved to and
// from its data, added, removed, and played by the clock.
//
// Each takes the container number as its only parameter. A container that
// holds a native record is never an animation: every one of them refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 110 unpack_frame(c): 0 or -1.
void fn_unpack_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 111 pack_frame(c): 0 or -1.
void fn_pack_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 112 create_anim(c): a one-frame animation of the data; 0 or -1.
void fn_create_anim(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 113 remove_anim(c): 0 or -1.
void fn_remove_anim(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 114 clone_frame(c): 0 or -1.
void fn_clone_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 115 remove_frame(c): 0 or -1.
void fn_remove_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 116 play(c): no result.
void fn_play(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 117 stop(c): no result.
void fn_stop(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
