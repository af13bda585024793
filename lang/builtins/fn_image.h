// Image, text and font built-ins: drawing containers as images and strings
// as text, measuring text, the font slots, and a container's key colour and
// alpha container.
//
// With fewer parameters than a built-in needs it does nothing and writes no
// result. Positions are program coordinates (origin at the screen centre).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 89 velm(c, x, y, colour, x scale, y scale, src x, src y, src xsize,
// src ysize): draws a rectangle of c centred on (x, y); no result.
void fn_velm(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 92 set_key_color(c, colour): sets the key colour, or with one parameter
// switches it off; no result.
void fn_set_key_color(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 93 get_key_color(c): the key colour word, 0 for no container.
void fn_get_key_color(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 94 set_alpha(c, alpha): the alpha container, -1 for none; no result.
void fn_set_alpha(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 95 get_alpha(c): the alpha container number, 0 for no container.
void fn_get_alpha(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 96 print(text, x, y, colour, flags, max width): no result.
void fn_print(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 97 get_text_xsize and 98 get_text_ysize(text, flags, max width): the
// width of the widest line or the sum of the line heights; 0 for no text.
void fn_get_text_size(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 99 set_font(first code, font, columns, rows): 0, or 1 when every slot is
// in use.
void fn_set_font(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 100 get_font(code): the font container covering the code, or -1.
void fn_get_font(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
