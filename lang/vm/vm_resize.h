// Container resizing: a new size or element type for a whole container.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Gives container number the size xsize x ysize and the element type type
// (-1 keeps each; 32 means INT32). flags are those of the scaled copy: a
// non-zero low byte asks for the picture to be rescaled. Without rescaling
// the data block keeps its bytes in place, so a new xsize re-wraps them and
// growth is zero-filled.
// Returns 0 when done or when there is nothing to do (also for a number that
// names no container), 1 when memory runs out or the container cannot be
// reshaped (it holds a native record, or the new
// size is beyond the element range), 2 for a bad size or type. A failure
// leaves the container as it was.
int32_t vel_vm_resize_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type,
                                int32_t flags, vel_vm *vm);
