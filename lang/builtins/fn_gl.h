// OpenGL built-ins: the program's OpenGL callback, client arrays drawn from
// containers, the blend function, drawing into a container's texture, and
// giving up a container's OpenGL objects.
//
// Apart from set_gl_callback and remove_gl_data they act only while the
// screen is GL_SCREEN, and OpenGL listens only on the thread that holds the
// context: inside the callback the host runs on slot 14.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 105 set_gl_callback(address or -1, user value = 0): 0, or -1 for an
// address that is no code address. The callback fields change under the
// window manager's GL lock, which the host holds while it runs them.
void fn_set_gl_callback(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 106 remove_gl_data(container): queues its texture and framebuffer for
// deletion on the OpenGL thread. No result.
void fn_remove_gl_data(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 107 gl_draw_arrays(mode, first, count, red, green, blue, alpha, texture,
// vertex array, colour array = -1, texture-coordinate array = -1). No
// result; a call that would read past an array, or has no vertex array to
// read, draws nothing.
void fn_gl_draw_arrays(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 108 gl_blend_func(source, destination); without both, the usual
// (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA). No result.
void fn_gl_blend_func(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 109 gl_bind_framebuffer(container): drawing goes to the container's
// texture; without a parameter back to the window. No result.
void fn_gl_bind_framebuffer(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                            vel_vm *vm);
