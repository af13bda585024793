// vel_vm_run: the interpreter, its thread slots and the code buffer.
#pragma once

#include "lang/vm/vm.h"
#include "lang/vm/vm_opcodes.h"

void vel_vm_put_opcode(uint32_t word, vel_vm *vm);
void vel_vm_put_opcode_int(int32_t value, vel_vm *vm);
void vel_vm_put_opcode_float(float value, vel_vm *vm);

// Run kinds: resume, call a function, start the main program at word 1.
enum { VEL_RUN_RESUME = 0, VEL_RUN_CALL = 1, VEL_RUN_MAIN = 2 };

int32_t vel_vm_create_active_thread(int32_t slot, vel_vm *vm);
int32_t vel_vm_run(int32_t slot, uint8_t own_thread, const vel_vm_call_params *params,
                   int32_t kind, vel_vm *vm);
void *vel_vm_thread_body(void *thread_record);
int32_t vel_vm_destroy_thread(int32_t slot, int32_t timeout_ms, vel_vm *vm);
int32_t vel_vm_get_thread_retval(int32_t slot, vel_vm *vm, vel_vm_value *value, uint8_t *type);

// A code address is valid when it carries the tag and its index lies inside
// the code; the index is written to *index.
bool vel_vm_code_address(uint32_t value, const vel_vm *vm, size_t *index);

// True once the program's main thread (slot 0) has existed and ended: the
// hosts' test for the end of a program.
bool vel_vm_main_ended(vel_vm *vm);
