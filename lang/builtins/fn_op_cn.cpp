// The built-in op_cn: unpacks the opcode, the container, N with its own
// type and the region, runs the worker and writes its result with its type.
#include "lang/builtins/fn_op_cn.h"

#include "lang/builtins/builtins.h"
#include "lang/ops/op_cn.h"

namespace {

// The parameter counts of the one-dimensional (offset, size) and the
// two-dimensional (x, y, xsize, ysize) forms.
constexpr int32_t SHORT_FORM = 5;
constexpr int32_t LONG_FORM = 7;

} // namespace

void fn_op_cn(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (!vel_result_slot_ok(first, count)) return;
    if (count < 2) {
        vel_result_int(0, first, count, th);
        return;
    }
    const uint32_t opcode = (uint32_t)vel_param_int(first, 0, th);
    const int32_t container = vel_param_int(first, 1, th);
    vel_vm_value n;
    n.raw = 0;
    uint8_t n_type = VEL_TYPE_INT;
    if (count >= 3) {
        n.u = th->stack[first + 2].u;
        n_type = th->stack_types[first + 2] == VEL_TYPE_INT ? VEL_TYPE_INT : VEL_TYPE_FLOAT;
    }
    int32_t x = 0, y = 0, xsize = 0, ysize = 0;
    if (count == SHORT_FORM) {
        x = vel_param_int(first, 3, th);
        xsize = vel_param_int(first, 4, th);
        if (xsize <= 0) return;
    } else if (count == LONG_FORM) {
        x = vel_param_int(first, 3, th);
        y = vel_param_int(first, 4, th);
        xsize = vel_param_int(first, 5, th);
        ysize = vel_param_int(first, 6, th);
        if (xsize <= 0 || ysize <= 0) return;
    }
    vel_vm_value result;
    uint8_t result_type = 0;
    vel_vm_op_cn(opcode, container, n, n_type, x, y, xsize, ysize, &result, &result_type, vm);
    const size_t r = vel_result_slot(first, count);
    th->stack[r] = result;
    th->stack_types[r] = result_type ? VEL_TYPE_FLOAT : VEL_TYPE_INT;
}
