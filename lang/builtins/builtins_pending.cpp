// The interim handler of the built-ins whose own handlers are not written
// yet: it says so in the VM log and gives the built-in's failure result.
#include "lang/builtins/builtin_list.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_log.h"

namespace {

#define FAILURE(number, name, failure, handler) failure,
constexpr vel_builtin_failure builtin_failures[] = {VEL_BUILTIN_LIST(FAILURE)};
#undef FAILURE

static_assert(sizeof(builtin_failures) / sizeof(builtin_failures[0]) == VEL_BUILTINS_NUM,
              "one failure result per built-in");

}  // namespace

void fn_not_available(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (fn_num >= VEL_BUILTINS_NUM) {
        vel_vm_logf(vm, "Built-in %u is not available in this version\n", fn_num);
        return;
    }
    // The VM log drops a message equal to the one before it, so a program
    // that calls the same missing built-in in a loop is told once.
    vel_vm_logf(vm, "%s() is not available in this version\n", vel_builtin_name(fn_num));

    const vel_builtin_failure failure = builtin_failures[fn_num];
    if (failure == VEL_FAIL_NONE) return;

    // The result goes to the last parameter's slot, or just below the stack
    // top when there are none; a call made with the stack full has no such
    // slot, and the guarded writer then writes nothing.
    const int32_t value = failure == VEL_FAIL_NEG1 ? -1 : failure == VEL_FAIL_0 ? 0 : 1;
    vel_put_int(value, first, count, th);
}
