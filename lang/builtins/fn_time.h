// Time, event, thread and mutex built-ins.
//
// Timers, clocks and the local date, sleeping, the input events queued for
// the VM, the quit action, VM threads on engine threads of their own, and
// recursive mutexes.
//
// Mutexes live in containers as native records of the mutex kind: every
// mutex built-in refuses a container that is not one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 148 start_timer(timer = 0): no result.
void fn_start_timer(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 149 get_timer(timer = 0): milliseconds since start_timer.
void fn_get_timer(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 150..155 the local date and time.
void fn_get_year(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_month(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_day(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_hours(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_minutes(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_seconds(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 156 get_ticks: 1/50000 s; 157 get_tps: 50000.
void fn_get_ticks(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_tps(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 158 sleep(milliseconds): no result.
void fn_sleep(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 159 get_event: 1 when an event went into the EVT container, 0 when none was queued.
void fn_get_event(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 160 set_quit_action(action): no result.
void fn_set_quit_action(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 161 thread_create(function, user data, flags = 0): the slot number, -1.
void fn_thread_create(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 162 thread_destroy(thread, timeout = INT_MAX): 0 ended, 1 timed out, -1 no such thread.
void fn_thread_destroy(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 163 mutex_create: a new mutex container, -1.
void fn_mutex_create(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 164..167 mutex_destroy, mutex_lock, mutex_trylock, mutex_unlock(mutex): the
// engine mutex call's result (0 done); -1 when the number names no mutex.
void fn_mutex_destroy(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_mutex_lock(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_mutex_trylock(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_mutex_unlock(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
