// The sampler built-in: unpacks the info container's number and hands its
// record to the sampler, which validates everything else.
#include "lang/builtins/fn_sampler.h"

#include "lang/builtins/builtins.h"
#include "lang/ops/sampler.h"
#include "lang/vm/vm_container.h"

void fn_sampler(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Without an info container number there is nothing to answer; the call
    // keeps its last parameter as its value.
    if (count < 1 || vel_result_slot(first, count) >= VEL_STACK_SIZE) return;
    const int32_t number = vel_param_int(first, 0, th);
    if (number < 0 || number >= VEL_MAX_CONTAINERS) return;
    // A number that names no container still reaches the sampler, which
    // answers 1 for a missing info container.
    vel_vm_container *info = vel_vm_get_container(number, vm);
    vel_result_int(vel_vm_sampler(info, vm), first, count, th);
}
