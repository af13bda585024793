// The built-ins op_cc and op_ccn: unpack the opcode, the two containers,
// N with its own type (op_ccn) and the region pair, run the worker and
// write its result.
#include "lang/builtins/fn_op_cc.h"

#include "lang/builtins/builtins.h"
#include "lang/ops/op_cc.h"

namespace {

// Parameters before the region: opcode, destination, source (and N).
constexpr int32_t CC_HEAD = 3;
constexpr int32_t CCN_HEAD = 4;
// The one-dimensional form adds destination offset, source offset and
// size; the two-dimensional form destination x, y, source x, y, xsize and
// ysize.
constexpr int32_t SHORT_TAIL = 3;
constexpr int32_t LONG_TAIL = 6;

struct pair_region {
    int32_t dest_x, dest_y, src_x, src_y, xsize, ysize;
};

// Reads the region that follows `head` parameters. Any count other than the
// two forms leaves zeros, the whole destination. False when a size of 0 or
// less ends the call without a result.
bool read_region(size_t first, int32_t count, int32_t head, const vel_vm_thread *th, pair_region *r)
{
    *r = pair_region{0, 0, 0, 0, 0, 0};
    if (count == head + SHORT_TAIL) {
        r->dest_x = vel_param_int(first, head, th);
        r->src_x = vel_param_int(first, head + 1, th);
        r->xsize = vel_param_int(first, head + 2, th);
        return r->xsize > 0;
    }
    if (count == head + LONG_TAIL) {
        r->dest_x = vel_param_int(first, head, th);
        r->dest_y = vel_param_int(first, head + 1, th);
        r->src_x = vel_param_int(first, head + 2, th);
        r->src_y = vel_param_int(first, head + 3, th);
        r->xsize = vel_param_int(first, head + 4, th);
        r->ysize = vel_param_int(first, head + 5, th);
        return r->xsize > 0 && r->ysize > 0;
    }
    return true;
}

} // namespace

void fn_op_cc(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < CC_HEAD || !vel_result_slot_ok(first, count)) return;
    pair_region r;
    if (!read_region(first, count, CC_HEAD, th, &r)) return;
    const uint32_t opcode = (uint32_t)vel_param_int(first, 0, th);
    const int32_t dest = vel_param_int(first, 1, th);
    const int32_t src = vel_param_int(first, 2, th);
    const int32_t result =
        vel_vm_op_cc(opcode, dest, src, r.dest_x, r.dest_y, r.src_x, r.src_y, r.xsize, r.ysize, vm);
    vel_result_int(result, first, count, th);
}

void fn_op_ccn(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < CCN_HEAD || !vel_result_slot_ok(first, count)) return;
    pair_region r;
    if (!read_region(first, count, CCN_HEAD, th, &r)) return;
    const uint32_t opcode = (uint32_t)vel_param_int(first, 0, th);
    const int32_t dest = vel_param_int(first, 1, th);
    const int32_t src = vel_param_int(first, 2, th);
    // N keeps its own type: its raw 32 bits with the flag.
    vel_vm_value n;
    n.raw = 0;
    n.u = th->stack[first + 3].u;
    const uint8_t n_type =
        th->stack_types[first + 3] == VEL_TYPE_INT ? VEL_TYPE_INT : VEL_TYPE_FLOAT;
    const int32_t result = vel_vm_op_ccn(opcode, dest, src, n, n_type, r.dest_x, r.dest_y, r.src_x,
                                         r.src_y, r.xsize, r.ysize, vm);
    vel_result_int(result, first, count, th);
}
