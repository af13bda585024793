// Two-point envelope: a linear volume ramp and a linear DC-offset ramp
// applied in place to a range of a container (fades, gain ramps, offsets).
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Each element x of the range becomes x * volume + offset, the volume
// moving from vol1 (32768 = 1.0) at the first element towards vol2 one
// element past the last, the offset from dc1 towards dc2 (each an integer,
// or a float when its flag is set). A length of 0 or less means the whole
// container; a negative offset skips the elements before element 0 with the
// ramps advanced as if they had been processed. INT8 and INT16 results
// saturate when a gain above 1.0 or an offset is in play and wrap otherwise.
// Returns 0 when it ran (64-bit containers are left as they are) and -1,
// with nothing changed, for a missing container or a range whose end is not
// within 1 to the element count.
int32_t vel_vm_envelope2p(int32_t container, int32_t vol1, int32_t vol2, int32_t offset,
                          int32_t length, vel_vm_value dc1, uint8_t dc1_is_float,
                          vel_vm_value dc2, uint8_t dc2_is_float, vel_vm *vm);
