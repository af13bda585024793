// Image, text and font built-ins: velm, set_key_color, get_key_color,
// set_alpha, get_alpha, print, get_text_xsize, get_text_ysize, set_font and
// get_font.
#include "lang/builtins/fn_image.h"

#include <cmath>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_image.h"
#include "lang/vm/vm_text.h"

namespace {

// Handlers that let a VM program draw containers as images or text, measure text, and set or read
// key colours, alpha containers and fonts. Each one takes its parameters from the thread's stack
// at first, checks count before reading them, and passes the work on to the vel_vm_ functions;
// those with a result write it back through vel_result_int. Printing and measuring share
// text_container and the same text drawing call, so both lay text out by one piece of code.
constexpr uint32_t WHITE = 0xFFFFFFu;
// fn_get_text_size serves two built-ins and compares its fn_num with this number: a match gives
// the height, anything else the width.
constexpr uint32_t GET_TEXT_YSIZE = 98;

// The container named by parameter 0 when it holds text: data and at least
// one element. Its length in bytes counts every element whatever the type.
const vel_vm_container *text_container(size_t first, const vel_vm_thread *th, vel_vm *vm,
                                       int64_t *bytes)
{
    const vel_vm_container *c = vel_vm_get_container(vel_param_int(first, 0, th), vm);
    // On a null return *bytes is left unwritten, so callers test the pointer first. Otherwise 10
    // elements of a 2-byte type give 20 bytes.
    if (!c || !c->data || c->size < 1) return nullptr;
    *bytes = c->size * (int64_t)vel_vm_element_size(c->type);
    return c;
}

// Plays an animation container forward to the frame the clock asks for.
void show_current_frame(int32_t number, vel_vm *vm)
{
    const uint8_t *h = static_cast<const uint8_t *>(vel_vm_get_container_hdata(number, vm));
    // The order matters: the block must be large enough for the animation header before its first
    // byte is read as the tag. Containers with other hdata or none are left alone.
    if (!h || bmem_get_size(h) < sizeof(vel_vm_anim_hdata) || h[0] != VEL_HDATA_ANIM) return;
    // A negative result from autoplay leaves the present pixels in place; zero or more unpacks a
    // frame.
    if (vel_vm_container_hdata_autoplay(number, vm) >= 0)
        vel_vm_container_hdata_unpack_frame(number, vm);
}

} // namespace

// Missing parameters fall back to defaults, so a call with the container alone draws all of it,
// unscaled and with a white tint, centred on (0, 0).
void fn_velm(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Without a screen the call ends before show_current_frame, so it doesn't advance an animation
    // either.
    if (!vm->screen_ptr || count < 1) return;
    const int32_t number = vel_param_int(first, 0, th);
    if (!vel_vm_get_container(number, vm)) return;
    show_current_frame(number, vm);
    // The frame may have reshaped the container, so it is looked up again.
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return;
    const float x = vel_param_float_or(first, 1, count, 0.0f, th);
    const float y = vel_param_float_or(first, 2, count, 0.0f, th);
    const uint32_t tint = (uint32_t)vel_param_int_or(first, 3, count, (int32_t)WHITE, th);
    const float xscale = vel_param_float_or(first, 4, count, 1.0f, th);
    const float yscale = vel_param_float_or(first, 5, count, 1.0f, th);
    // NaN is unequal to everything, itself included, so the comparisons with zero would let it
    // through; it needs its own tests.
    const bool no_scale =
        xscale == 0.0f || yscale == 0.0f || std::isnan(xscale) || std::isnan(yscale);
    if (count >= 6 && no_scale) return;
    const int32_t src_x = vel_param_int_or(first, 6, count, 0, th);
    const int32_t src_y = vel_param_int_or(first, 7, count, 0, th);
    // The default source size comes from the second lookup, so it matches the frame just unpacked.
    const int32_t src_xsize = vel_param_int_or(first, 8, count, c->xsize, th);
    const int32_t src_ysize = vel_param_int_or(first, 9, count, c->ysize, th);
    const float xsize = (float)src_xsize * xscale;
    const float ysize = (float)src_ysize * yscale;
    // The centre becomes a corner by taking off half the scaled size: a 64 by 32 source at scales
    // 2 and 0.5, placed at (10, 20), is 128 by 16 with its corner at (-54, 12).
    vel_vm_gfx_draw_container(number, src_x, src_y, src_xsize, src_ysize, tint, x - xsize / 2,
                              y - ysize / 2, 0.0f, xsize, ysize, vm);
}

void fn_set_key_color(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const int32_t number = vel_param_int(first, 0, th);
    // The number of parameters decides, not the value: an explicit colour of 0 is still passed on
    // as a key.
    if (count >= 2)
        vel_vm_set_container_key_color(number, (uint32_t)vel_param_int(first, 1, th), vm);
    else
        vel_vm_remove_container_key_color(number, vm);
}

void fn_get_key_color(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const uint32_t key = vel_vm_get_container_key_color(vel_param_int(first, 0, th), vm);
    // The word keeps its bits but becomes signed, so 0xFF0000FF reaches the program as -16776961.
    vel_result_int((int32_t)key, first, count, th);
}

void fn_set_alpha(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vel_vm_set_container_alpha(vel_param_int(first, 0, th),
                               vel_param_int_or(first, 1, count, -1, th), vm);
}

void fn_get_alpha(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const vel_vm_container *c = vel_vm_get_container(vel_param_int(first, 0, th), vm);
    vel_result_int(c ? c->alpha : 0, first, count, th);
}

void fn_print(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    int64_t bytes = 0;
    const vel_vm_container *c = text_container(first, th, vm, &bytes);
    if (!c) return;
    const float x = vel_param_float_or(first, 1, count, 0.0f, th);
    const float y = vel_param_float_or(first, 2, count, 0.0f, th);
    const uint32_t colour = (uint32_t)vel_param_int_or(first, 3, count, (int32_t)WHITE, th);
    const int32_t flags = vel_param_int_or(first, 4, count, 0, th);
    const int32_t max_width = vel_param_int_or(first, 5, count, 0, th);
    // Both size pointers are null and the last argument is 0; fn_get_text_size passes one pointer
    // and 1 to measure instead.
    vel_vm_gfx_draw_text(static_cast<const uint8_t *>(c->data), bytes, flags, colour, max_width,
                         nullptr, x, y, 0.0f, nullptr, 0, vm);
}

void fn_get_text_size(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    int64_t bytes = 0;
    const vel_vm_container *c = text_container(first, th, vm, &bytes);
    // Stays 0 when there is no text, and is still written as the result.
    int32_t size = 0;
    if (c) {
        const int32_t flags = vel_param_int_or(first, 1, count, 0, th);
        const int32_t max_width = vel_param_int_or(first, 2, count, 0, th);
        int32_t xsize = 0, ysize = 0;
        const bool height = fn_num == GET_TEXT_YSIZE;
        // Only the wanted dimension gets a pointer. Flags and width limit must equal those given
        // to print for the measurement to fit the printed text.
        vel_vm_gfx_draw_text(static_cast<const uint8_t *>(c->data), bytes, flags, 1, max_width,
                             height ? nullptr : &xsize, 0.0f, 0.0f, 0.0f, height ? &ysize : nullptr,
                             1, vm);
        size = height ? ysize : xsize;
    }
    vel_result_int(size, first, count, th);
}

void fn_set_font(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    const uint32_t code = (uint32_t)vel_param_int(first, 0, th);
    const int32_t font = vel_param_int(first, 1, th);
    const int32_t result = vel_vm_set_font(code, font, vel_param_int_or(first, 2, count, 0, th),
                                           vel_param_int_or(first, 3, count, 0, th), vm);
    vel_result_int(result, first, count, th);
}

void fn_get_font(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const vel_vm_font *slot = vel_vm_get_font((uint32_t)vel_param_int(first, 0, th), vm);
    // -1 marks a code that no font covers, since 0 can be a container number.
    vel_result_int(slot ? slot->font : -1, first, count, th);
}
