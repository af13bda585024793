// String, formatting and log built-ins: numbers to and from text, joining,
// comparing, searching and measuring texts held in containers, formatted
// output into a container, to standard output, to a stream or to the VM log,
// and the VM log and engine log file as containers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 23 num_to_str, num2str
void fn_num_to_str(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 24 str_to_num, str2num
void fn_str_to_num(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 25 strcat
void fn_strcat(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 26 strcmp, 28 strstr
void fn_strcmp_OR_strstr(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm);
// 27 strlen
void fn_strlen(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 29 sprintf, 30 printf, 31 fprintf, 32 logf
void fn_sprintf(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 33 get_log
void fn_get_log(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 34 get_system_log
void fn_get_system_log(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                       vel_vm *vm);
