// Container built-ins: creating, removing, reshaping, filling, copying,
// inspecting and annotating the program's containers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 0 new
void fn_new(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 1 remove
void fn_remove(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 2 remove_with_alpha
void fn_remove_with_alpha(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                          vel_vm *vm);
// 3 resize
void fn_resize(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 4 rotate
void fn_rotate(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 5 clean
void fn_clean(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 6 clone
void fn_clone(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 7 copy
void fn_copy(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 8 get_size, 9 get_xsize, 10 get_ysize, 11 get_esize, 12 get_type
void fn_get_size(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 13 get_flags
void fn_get_flags(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 14 set_flags
void fn_set_flags(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 15 reset_flags
void fn_reset_flags(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 16 get_prop, 17 set_prop
void fn_get_prop_OR_set_prop(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                             vel_vm *vm);
// 18 remove_props
void fn_remove_props(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 19 convert_type
void fn_convert_type(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 20 show_memory_debug_messages
void fn_show_memory_debug_messages(uint32_t fn_num, int32_t count, size_t first,
                                   vel_vm_thread *th, vel_vm *vm);
// 21 zlib_pack
void fn_zlib_pack(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 22 zlib_unpack
void fn_zlib_unpack(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
