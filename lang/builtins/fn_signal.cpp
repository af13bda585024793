// The signal built-ins: they unpack their parameters and call the workers,
// which validate the containers, the ranges and the types themselves.
#include "lang/builtins/fn_signal.h"

#include "lang/builtins/builtins.h"
#include "lang/ops/envelope.h"
#include "lang/ops/generator.h"

namespace {

// The generator's parameter counts of the one-dimensional (offset, length)
// and the two-dimensional (x, y, xsize, ysize) region forms.
constexpr int32_t GEN_SHORT_FORM = 8;
constexpr int32_t GEN_LONG_FORM = 10;
// The voice mixer has no defaults: every one of its values is needed.
constexpr int32_t WAVETABLE_PARAMS = 11;
constexpr int32_t WAVETABLE_MIN = 8;

} // namespace

void fn_generator(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2 || !vel_result_slot_ok(first, count)) return;
    const uint32_t opcode = (uint32_t)vel_param_int(first, 0, th);
    const int32_t container = vel_param_int(first, 1, th);
    vel_vm_generator_params p;
    p.phase = vel_param_float_or(first, 2, count, 0.0f, th);
    p.amplitude = vel_param_float_or(first, 3, count, 1.0f, th);
    p.delta_x = vel_param_float_or(first, 4, count, 0.0f, th);
    p.delta_y = vel_param_float_or(first, 5, count, 0.0f, th);
    int32_t x = 0, y = 0, xsize = 0, ysize = 0;
    if (count == GEN_SHORT_FORM) {
        x = vel_param_int(first, 6, th);
        xsize = vel_param_int(first, 7, th);
        if (xsize <= 0) return;
    } else if (count == GEN_LONG_FORM) {
        x = vel_param_int(first, 6, th);
        y = vel_param_int(first, 7, th);
        xsize = vel_param_int(first, 8, th);
        ysize = vel_param_int(first, 9, th);
        if (xsize <= 0 || ysize <= 0) return;
    }
    vel_result_int(vel_vm_generator(opcode, container, &p, x, y, xsize, ysize, vm), first, count,
                   th);
}

void fn_wavetable_generator(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < WAVETABLE_MIN || !vel_result_slot_ok(first, count)) return;
    // Without the voice range there is no call to make; the missing values
    // have no sensible defaults, so the call fails.
    if (count < WAVETABLE_PARAMS) {
        vel_result_int(-1, first, count, th);
        return;
    }
    int32_t a[WAVETABLE_PARAMS];
    for (int32_t i = 0; i < WAVETABLE_PARAMS; i++)
        a[i] = vel_param_int(first, i, th);
    vel_result_int(vel_vm_wavetable_generator(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                                              a[9], a[10], vm),
                   first, count, th);
}

void fn_envelope2p(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3 || !vel_result_slot_ok(first, count)) return;
    const int32_t container = vel_param_int(first, 0, th);
    const int32_t vol1 = vel_param_int(first, 1, th);
    const int32_t vol2 = vel_param_int(first, 2, th);
    const int32_t offset = vel_param_int_or(first, 3, count, 0, th);
    const int32_t length = vel_param_int_or(first, 4, count, -1, th);
    // The DC offsets keep their own type: the worker converts them for the
    // container's element type.
    vel_vm_value dc[2];
    uint8_t dc_float[2];
    for (int32_t k = 0; k < 2; k++) {
        dc[k].raw = 0;
        dc_float[k] = 0;
        if (5 + k < count) {
            dc[k].u = th->stack[first + 5 + k].u;
            dc_float[k] = th->stack_types[first + 5 + k] != VEL_TYPE_INT;
        }
    }
    vel_result_int(vel_vm_envelope2p(container, vol1, vol2, offset, length, dc[0], dc_float[0],
                                     dc[1], dc_float[1], vm),
                   first, count, th);
}
