// Time, event, thread and mutex built-ins.
#include "lang/builtins/fn_time.h"

#include <climits>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t TIMERS = 16;
constexpr int32_t TICKS_PER_SECOND = 50000;
// A long sleep is cut into slices of this length, so that a thread the VM
// halts (thread_destroy after its timeout, the VM's release) wakes within
// one slice instead of sleeping on for days.
constexpr int32_t SLEEP_SLICE_MS = 50;
// The result of a mutex built-in given a number that names no mutex: the
// engine mutex calls' own answer for a missing mutex. A program can tell it
// from success, and mutex_trylock does not report a lock it never took.
constexpr int32_t NO_MUTEX = -1;

template <int (*F)()> void put_clock(int32_t count, size_t first, vel_vm_thread *th)
{
    vel_put_int((int32_t)F(), first, count, th);
}

// Gives a claimed slot back when its thread never started: the record is
// still the one claimed for it and has no engine thread, so nothing else
// can be using it.
void release_slot(int32_t slot, vel_vm_thread *t, vel_vm *vm)
{
    bmutex_lock(&vm->threads_mutex);
    if (t && vm->threads[slot] == t && !t->own_thread) {
        vm->threads[slot] = nullptr;
        bmem_free(t);
    }
    bmutex_unlock(&vm->threads_mutex);
}

// The mutex inside the container named by parameter 0, or null when the
// call has no parameter or the container holds no mutex record.
bmutex *param_mutex(int32_t count, size_t first, const vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return nullptr;
    return static_cast<bmutex *>(vel_vm_get_container_record(vel_param_int(first, 0, th),
                                                             VEL_RECORD_MUTEX, sizeof(bmutex), vm));
}

template <int (*F)(bmutex *)>
void mutex_call(int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    bmutex *m = param_mutex(count, first, th, vm);
    vel_put_int(m ? F(m) : NO_MUTEX, first, count, th);
}

} // namespace

// ---------------------------------------------------------------------------
// Timers and clocks

void fn_start_timer(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t n = vel_param_int_or(first, 0, count, 0, th);
    if (n < 0 || n >= TIMERS) return;
    vm->timers[n] = time_ticks();
}

// Unsigned 32-bit arithmetic throughout: the product wraps, so the count
// returns to small values after about 71.6 minutes.
void fn_get_timer(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t n = vel_param_int_or(first, 0, count, 0, th);
    if (n < 0 || n >= TIMERS) return;
    const uint32_t elapsed = time_ticks() - vm->timers[n];
    vel_put_int((int32_t)(elapsed * 1000u / time_ticks_per_second()), first, count, th);
}

void fn_get_year(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_year>(count, first, th);
}

void fn_get_month(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_month>(count, first, th);
}

void fn_get_day(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_day>(count, first, th);
}

void fn_get_hours(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_hours>(count, first, th);
}

void fn_get_minutes(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_minutes>(count, first, th);
}

void fn_get_seconds(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    put_clock<time_seconds>(count, first, th);
}

void fn_get_ticks(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    vel_put_int((int32_t)time_ticks_hires(), first, count, th);
}

void fn_get_tps(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    vel_put_int(TICKS_PER_SECOND, first, count, th);
}

// A negative time (also what NaN and huge floats convert to) returns at once.
void fn_sleep(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    int32_t left = vel_param_int(first, 0, th);
    while (left > 0 && th->active && vm->running) {
        const int32_t step = left < SLEEP_SLICE_MS ? left : SLEEP_SLICE_MS;
        time_sleep(step);
        left -= step;
    }
}

// ---------------------------------------------------------------------------
// Events and the quit action

void fn_get_event(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(vel_vm_get_event(vm), first, count, th);
}

void fn_set_quit_action(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vm->quit_action = (uint8_t)vel_param_int(first, 0, th);
}

// ---------------------------------------------------------------------------
// Threads

void fn_thread_create(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t function = vel_param_int(first, 0, th);
    const int32_t flags = vel_param_int_or(first, 2, count, 0, th);

    // The slot is claimed first (the claim reports a full table itself),
    // then its flags are set before its thread can end.
    const int32_t slot = vel_vm_create_active_thread(-1, vm);
    if (slot < 0) {
        vel_put_int(-1, first, count, th);
        return;
    }
    bmutex_lock(&vm->threads_mutex);
    vel_vm_thread *t = vm->threads[slot];
    if (t) t->flags = flags;
    bmutex_unlock(&vm->threads_mutex);

    size_t index = 0;
    if (!vel_vm_code_address((uint32_t)function, vm, &index)) {
        vel_vm_logf(vm, "thread_create() error: wrong thread address %d\n", (int)function);
        release_slot(slot, t, vm);
        vel_put_int(-1, first, count, th);
        return;
    }

    // The function gets its slot number and the user value as given, type
    // byte included. The frame is built before vel_vm_run returns, so the
    // arguments may live here.
    vel_vm_value values[2];
    uint8_t types[2];
    values[0].raw = 0;
    values[0].i = slot;
    types[0] = VEL_TYPE_INT;
    values[1] = th->stack[first + 1];
    types[1] = th->stack_types[first + 1];
    const vel_vm_call_params params = {index, values, types, 2};
    if (vel_vm_run(slot, 1, &params, VEL_RUN_CALL, vm) < 0) {
        release_slot(slot, t, vm);
        vel_put_int(-1, first, count, th);
        return;
    }
    vel_put_int(slot, first, count, th);
}

void fn_thread_destroy(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t slot = vel_param_int(first, 0, th);
    const int32_t timeout = vel_param_int_or(first, 1, count, INT32_MAX, th);
    if (slot < 0 || slot >= VEL_THREADS) {
        vel_put_int(-1, first, count, th);
        return;
    }
    // Waiting for its own end would block the thread for good.
    if (slot == th->slot) {
        vel_vm_logf(vm, "thread_destroy() error: thread %d can't destroy itself\n", (int)slot);
        vel_put_int(-1, first, count, th);
        return;
    }
    vel_put_int(vel_vm_destroy_thread(slot, timeout, vm), first, count, th);
}

// ---------------------------------------------------------------------------
// Mutexes

void fn_mutex_create(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t n = vel_vm_new_container(-1, (int32_t)sizeof(bmutex), 1, VEL_INT8, nullptr, vm);
    if (n < 0) {
        vel_put_int(-1, first, count, th);
        return;
    }
    void *data = vel_vm_get_container_data(n, vm);
    if (!data || bmutex_init(static_cast<bmutex *>(data), 0) != 0) {
        vel_vm_remove_container(n, vm);
        vel_put_int(-1, first, count, th);
        return;
    }
    // Marked only once the mutex is whole, so no built-in finds it half made.
    vel_vm_set_container_record_kind(n, VEL_RECORD_MUTEX, vm);
    vel_put_int(n, first, count, th);
}

// A mutex that some thread still holds is not destroyed: freeing it would
// leave that thread unlocking freed memory. The container stays, the mutex
// keeps working, and the result is the engine's refusal.
void fn_mutex_destroy(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    bmutex *m = param_mutex(count, first, th, vm);
    if (!m) {
        vel_put_int(NO_MUTEX, first, count, th);
        return;
    }
    const int32_t n = vel_param_int(first, 0, th);
    const int r = bmutex_destroy(m);
    if (r == 0)
        vel_vm_remove_container(n, vm);
    else
        vel_vm_logf(vm, "mutex_destroy() error: mutex %d is in use (%d)\n", (int)n, r);
    vel_put_int(r, first, count, th);
}

void fn_mutex_lock(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    mutex_call<bmutex_lock>(count, first, th, vm);
}

void fn_mutex_trylock(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    mutex_call<bmutex_trylock>(count, first, th, vm);
}

void fn_mutex_unlock(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    mutex_call<bmutex_unlock>(count, first, th, vm);
}
