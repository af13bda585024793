// vel_vm_sampler: plays a stretch of a sound sample into a range of a
// container with a 16.16 step, interpolation, a volume ramp and loops,
// keeping its playing state in the program's info container.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Indexes of the INT32 info container, as the language names them.
enum {
    SMP_DEST = 0,       // destination container number
    SMP_DEST_OFF = 1,   // first destination element
    SMP_DEST_LEN = 2,   // number of destination elements
    SMP_SRC = 3,        // source container number
    SMP_SRC_OFF_H = 4,  // playing position, integer part (written back)
    SMP_SRC_OFF_L = 5,  // playing position, fraction 0-65535 (written back)
    SMP_SRC_SIZE = 6,   // source elements used; 0 means all
    SMP_LOOP = 7,       // loop start element
    SMP_LOOP_LEN = 8,   // loop length; 0 means no loop
    SMP_VOL1 = 9,       // volume at the first element, 32768 = 1.0
    SMP_VOL2 = 10,      // volume towards the end of the range
    SMP_DELTA = 11,     // step per destination element, 16.16
    SMP_FLAGS = 12,     // flags below (written back)
    SMP_INFO_SIZE = 13,
};

enum {
    SMP_FLAG_INTERP2 = 1,    // linear interpolation
    SMP_FLAG_INTERP4 = 2,    // four-point cubic interpolation
    SMP_FLAG_PINGPONG = 8,   // the loop alternates direction
    SMP_FLAG_REVERSE = 16,   // playing backwards
    SMP_FLAG_WRAPPED = 32,   // state: the cubic look-ahead has wrapped at the loop end
};

// Renders one range. Returns 0 when it ran (also for an empty range or a
// position outside the source, which give silence) and 1, with nothing
// written, for a missing, non-INT32 or short info container, a source or
// destination that does not exist, a destination offset outside the
// destination, and a source of 64-bit elements or of another kind (integer
// or float) than the destination.
int32_t vel_vm_sampler(vel_vm_container *info, vel_vm *vm);
