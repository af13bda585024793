// vel_vm_*_filter: FIR and IIR filters whose coefficients and input and
// output history live in a native filter record, so that consecutive calls
// on consecutive buffers filter one continuous stream.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// The record inside a filter container (an INT8 container marked
// VEL_RECORD_FILTER). y[n] = sum a[i] * x[n - i] + sum b[j] * y[n - 1 - j].
struct vel_filter {
    int32_t a_count;      // feed-forward coefficients; 0 until a successful init
    int32_t b_count;      // feedback coefficients; 0 means FIR
    uint8_t integer_mode; // 1: 32-bit integer sums with a final right shift
    int32_t rshift;       // applied modulo 32 to each integer-mode sum
    int32_t *a_int;       // both copies of the coefficients are always filled
    int32_t *b_int;
    float *a_float;
    float *b_float;
    int32_t in_ring_size;  // smallest power of two >= a_count
    int32_t out_ring_size; // smallest power of two >= b_count
    int32_t in_pos;        // newest input, modulo in_ring_size
    int32_t out_pos;       // newest output, modulo out_ring_size
    // The rings hold elements of the data's type, each written twice (at
    // p and p + ring size), so a whole history window is one contiguous
    // run and the inner loops need no index masking.
    void *in_ring;
    void *out_ring;
};

// A new, uninitialised filter container; its number, or -1. The flags have
// no effect.
int32_t vel_vm_new_filter(int32_t flags, vel_vm *vm);

// Takes the coefficients from the feed-forward container a and the feedback
// container b (a number naming no container: none). Integer arithmetic when
// every coefficient container is an integer type, float otherwise. The
// history stays when both counts are unchanged. Returns 0, or -1 when the
// filter is no filter record, a is missing, empty or holds a native record,
// or memory runs out (the filter is then left uninitialised). The flags have
// no effect.
int32_t vel_vm_init_filter(int32_t filter, int32_t a, int32_t b, int32_t rshift, int32_t flags,
                           vel_vm *vm);

// Clears both histories; the positions stay. Returns 0, or -1 for a number
// that names no filter record.
int32_t vel_vm_reset_filter(int32_t filter, vel_vm *vm);

// Filters input[offset .. offset + length) into the same range of output
// (length -1: the output's element count; a negative offset shortens the
// range). INT8, INT16, INT32 and FLOAT32 data of one type for both. Returns
// 0, or -1 with nothing written when the filter is missing or
// uninitialised, a container is missing or holds a native record, the types
// differ (logged) or are 64-bit, the range is empty, or the history cannot
// be allocated (the filter is then left uninitialised). The flags have no
// effect.
int32_t vel_vm_apply_filter(int32_t filter, int32_t output, int32_t input, int32_t flags,
                            int64_t offset, int64_t length, vel_vm *vm);

// Frees the filter's arrays and removes its container. Returns 0, or -1 for
// a number that names no filter record (nothing is removed then).
int32_t vel_vm_remove_filter(int32_t filter, vel_vm *vm);
