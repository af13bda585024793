// Screen and drawing built-ins.
//
// Presenting a frame to the host and switching vsync (both as requests the
// host serves on the main thread), choosing the screen and the z-buffer,
// the colour helpers, and clearing, dots, lines, boxes and triangle lists
// on the software screen, transformed or depth-tested, or with OpenGL on
// the OpenGL screen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 66 frame(delay = 0, x, y, xsize, ysize): 0 shown, -1 no screen, -2 the
// host window was not drawn within half a second.
void fn_frame(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 67 vsync(on): 0 once the host has served the request.
void fn_vsync(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 68 set_screen(container), 69 get_screen.
void fn_set_screen(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_screen(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 70 set_zbuf(container), 71 get_zbuf, 72 clear_zbuf.
void fn_set_zbuf(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_zbuf(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_clear_zbuf(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 73 get_color(r, g, b), 74..76 get_red, get_green, get_blue(colour),
// 77 get_blend(colour 1, colour 2, value).
void fn_get_color(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_red(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_green(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_blue(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_blend(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 78 transp(value), 79 get_transp.
void fn_transp(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_transp(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 80 clear(colour = 0).
void fn_clear(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 81 dot(x, y, colour), 82 dot3d(x, y, z, colour), 83 get_dot(x, y),
// 84 get_dot3d(x, y, z).
void fn_dot(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_dot3d(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_dot(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_dot3d(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 85 line(x1, y1, x2, y2, colour), 86 line3d(x1, y1, z1, x2, y2, z2, colour).
void fn_line(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_line3d(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 87 box(x, y, xsize, ysize, colour), 88 fbox(x, y, xsize, ysize, colour).
void fn_box(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_fbox(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 90 triangles3d(vertices, triangles, vertex colours = -1),
// 91 sort_triangles3d(vertices, triangles).
void fn_triangles3d(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_sort_triangles3d(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm);
