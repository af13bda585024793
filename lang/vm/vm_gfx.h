// The VM's drawing state: screen, z-buffer, transformation stack, font slots.
#pragma once

#include "lang/vm/vm.h"

void vel_vm_set_screen(int32_t number, vel_vm *vm);
int32_t *vel_vm_gfx_get_zbuf(vel_vm *vm);
void vel_vm_gfx_matrix_reset(vel_vm *vm);
// Matrices are column-major, so the product a * b applies b to a point first, then a.
void vel_vm_gfx_matrix_mul(float *result, const float *a, const float *b);
void vel_vm_gfx_vertex_transform(float *point, const float *m);
void vel_vm_gfx_gl_reset_modelview(vel_vm *vm);
void vel_vm_gfx_gl_mult_matrix(vel_vm *vm);

// Where the code ranges of two fonts overlap, the lowest usable slot wins.
vel_vm_font *vel_vm_get_font(uint32_t code, vel_vm *vm);
// Returns 1 when no slot can be taken; a grid side of 0 or less keeps the slot's current one, 16
// in a newly taken slot.
int32_t vel_vm_set_font(uint32_t first_char, int32_t font, int32_t xchars, int32_t ychars,
                        vel_vm *vm);
