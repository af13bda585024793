// Transformation built-ins: the VM's stack of 4x4 matrices and the flag that
// makes the drawing built-ins apply the current one.
//
// Every operation that changes the current matrix sets the flag and, on the
// OpenGL screen, rebuilds the model-view matrix from it. None writes a
// result; with fewer parameters than it needs a handler does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 125 t_reset(): identity, transformation off.
void fn_t_reset(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 126 t_rotate(angle, x, y, z): current = current x rotation about the axis.
void fn_t_rotate(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 127 t_translate(x, y, z): current = current x translation.
void fn_t_translate(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 128 t_scale(x, y, z): current = current x scaling.
void fn_t_scale(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 129 t_push_matrix(): the current matrix is copied one entry up.
void fn_t_push_matrix(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 130 t_pop_matrix(): the previous entry becomes current.
void fn_t_pop_matrix(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 131 t_get_matrix(m): the current matrix into the 16 floats of m.
void fn_t_get_matrix(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 132 t_set_matrix(m): the 16 floats of m become the current matrix.
void fn_t_set_matrix(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 133 t_mul_matrix(m): current = current x m.
void fn_t_mul_matrix(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 134 t_point(p, m): the point of three floats in p transformed in place by
// m, or by the current matrix.
void fn_t_point(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
