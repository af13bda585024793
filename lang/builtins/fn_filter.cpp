// The filter built-ins: they unpack their parameters and call the filter
// workers, which validate the filter, the containers and the range.
#include "lang/builtins/fn_filter.h"

#include "lang/builtins/builtins.h"
#include "lang/ops/filter.h"

// The number is written also for a call without parameters.
void fn_new_filter(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // With no parameter the worker is handed 0, so the first slot is read only when count covers
    // it.
    vel_put_int(vel_vm_new_filter(vel_param_int_or(first, 0, count, 0, th), vm), first, count, th);
}

void fn_remove_filter(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // The filter number has no default, so an empty call must stop before slot 0 is read; neither
    // path writes a result.
    if (count < 1) return;
    vel_vm_remove_filter(vel_param_int(first, 0, th), vm);
}

void fn_init_filter(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Parameters 0 and 1 are read unconditionally below, so a shorter call gets its -1 here,
    // before the worker runs.
    if (count < 2) {
        vel_put_int(-1, first, count, th);
        return;
    }
    // Omitted trailing parameters become -1, 0 and 0: a call with three passes its own third
    // value, then 0, 0.
    const int32_t r = vel_vm_init_filter(vel_param_int(first, 0, th), vel_param_int(first, 1, th),
                                         vel_param_int_or(first, 2, count, -1, th),
                                         vel_param_int_or(first, 3, count, 0, th),
                                         vel_param_int_or(first, 4, count, 0, th), vm);
    vel_put_int(r, first, count, th);
}

void fn_reset_filter(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vel_vm_reset_filter(vel_param_int(first, 0, th), vm);
}

void fn_apply_filter(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) {
        vel_put_int(-1, first, count, th);
        return;
    }
    // The last default is -1, not 0, so leaving out parameter 5 differs from passing 0: four
    // parameters give p3, 0, -1.
    const int32_t r = vel_vm_apply_filter(
        vel_param_int(first, 0, th), vel_param_int(first, 1, th), vel_param_int(first, 2, th),
        vel_param_int_or(first, 3, count, 0, th), vel_param_int_or(first, 4, count, 0, th),
        vel_param_int_or(first, 5, count, -1, th), vm);
    vel_put_int(r, first, count, th);
}
