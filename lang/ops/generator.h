// Signal generators: a sine (computed or from the half-sine byte table) or
// white noise written into a container region, and the wavetable voice mixer
// that renders many voices into a sound buffer, continuing across calls.
#pragma once

#include <cstdint>

#include "engine/base/numeric.h"
#include "lang/vm/vm.h"

// The generator's opcodes, as the language's OP_ constants number them.
enum {
    VEL_OP_SIN = 44,
    VEL_OP_SIN8 = 45,
    VEL_OP_RAND = 46,
};

// The generator's four parameters: the start phase and the phase steps per
// element and per row are in radians.
struct vel_vm_generator_params {
    float phase;
    float amplitude;
    float delta_x;
    float delta_y;
};

// Fills the region (x, y, xsize, ysize: whole, one- or two-dimensional,
// clipped to the container) of an INT8, INT16, INT32 or FLOAT32 container
// with the signal of opcode. Integer results wrap to the element width.
// OP_RAND advances the VM's random seed. Returns 0 when it ran and -1, with
// nothing written, for a missing container, an empty region, an unknown
// opcode (logged) or a 64-bit element type.
int32_t vel_vm_generator(uint32_t opcode, int32_t container, const vel_vm_generator_params *p,
                         int32_t x, int32_t y, int32_t xsize, int32_t ysize, vel_vm *vm);

// Mixes the voices first, first + step, ... (count of them) into elements
// offset ... offset + length - 1 of an INT16 or FLOAT32 destination. Each
// voice's 16.16 amplitude, amplitude delta, position and position delta are
// elements of four INT32 containers; amplitudes and positions are advanced
// in place after every sample. Returns 0 when the range was rendered (a
// voice step below 1 or a range without voices renders silence) and -1,
// with nothing written, for a missing container, a range outside the
// destination, a negative first voice, or a wrong state, wavetable or
// destination type (logged, except for the destination).
int32_t vel_vm_wavetable_generator(int32_t dest, int32_t dest_offset, int32_t dest_length,
                                   int32_t wavetable, int32_t amp, int32_t amp_delta, int32_t pos,
                                   int32_t pos_delta, int32_t first_voice, int32_t voice_step,
                                   int32_t voice_count, vel_vm *vm);
