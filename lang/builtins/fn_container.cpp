// Container built-ins: thin handlers over the container store and its
// reshaping workers, plus copy and the size queries, which carry logic of
// their own (the OpenGL screen among it).
#include "lang/builtins/fn_container.h"

#include "engine/wm/wm_gl_api.h"
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/option_numbers.h"
#include "lang/ops/copy_resize.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"
#include "lang/vm/vm_resize.h"

namespace {

enum : uint32_t {
    FN_GET_SIZE = 8,
    FN_GET_XSIZE = 9,
    FN_GET_YSIZE = 10,
    FN_GET_ESIZE = 11,
    FN_GET_TYPE = 12,
    FN_GET_PROP = 16,
    FN_SET_PROP = 17,
};

// What resize, rotate and convert_type give when they leave a container as
// it was for want of memory or data; the handlers give it too when they
// refuse a container themselves.
constexpr int32_t NOT_DONE = 1;
constexpr int32_t COPY_DONE = 0;
constexpr int32_t COPY_FAILED = -1;
constexpr int32_t SIZE_UNKNOWN = 1;

// These two say where a container's data and the container came from, not
// how it is drawn, so programs can neither set nor clear them: clearing the
// static flag of borrowed data would make removal free memory the container
// does not own, and setting it would let a resize grow the header past the
// data; the system flag marks what the VM made itself.
constexpr int32_t ORIGIN_FLAGS = CFLAG_STATIC | CFLAG_SYSTEM;

// The element size that the OpenGL screen's pixels have in a container.
constexpr int SCREEN_PIXEL_BYTES = 4;

// ---------------------------------------------------------------------------
// Parameters and results

// A whole 8-byte value with its kind, as properties keep them.
void put_value(vel_vm_value value, uint8_t type, size_t first, int32_t count, vel_vm_thread *th)
{
    if (!vel_result_slot_ok(first, count)) return;
    const size_t r = vel_result_slot(first, count);
    th->stack[r] = value;
    th->stack_types[r] = type ? VEL_TYPE_FLOAT : VEL_TYPE_INT;
}

// ---------------------------------------------------------------------------
// Containers

// A container holding a native record (a mutex, a device, a library, a file
// list, a filter): its bytes belong to the family that made it, which keeps
// pointers into them and may have threads writing them. The generic
// built-ins never reshape, overwrite or free such a container; the family's
// own built-in closes and removes it.
bool holds_record(const vel_vm_container *c)
{
    return c->record_kind != VEL_RECORD_NONE;
}

// The container that a built-in may change the data of, or null.
vel_vm_container *writable(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    return c && !holds_record(c) ? c : nullptr;
}

void remove_unless_record(int32_t number, vel_vm *vm)
{
    if (writable(number, vm)) vel_vm_remove_container(number, vm);
}

// A static container's data was given to it with a fixed size, so a resize
// may keep or shrink its byte size but never grow it: the header would
// promise elements past the end of the block. Sizes the resize itself
// refuses are left to it.
bool static_growth(const vel_vm_container *c, int32_t xsize, int32_t ysize, int32_t type)
{
    if (!(c->flags & CFLAG_STATIC) || !c->data) return false;
    const int64_t w = xsize == -1 ? c->xsize : xsize;
    const int64_t h = ysize == -1 ? c->ysize : ysize;
    const int e = vel_vm_element_size(type == -1 ? c->type : type);
    if (w < 1 || h < 1 || e == 0) return false;
    return (uint64_t)(w * h) * (uint64_t)e > vel_vm_container_data_bytes(c);
}

// The integer value of a fixed global variable, 0 when the VM has none.
int32_t fixed_var(size_t n, const vel_vm *vm)
{
    if (!vm->var_values || !vm->var_types || n >= vm->vars_num) return 0;
    return vm->var_types[n] == VEL_TYPE_INT ? vm->var_values[n].i
                                            : float_to_int_saturated(vm->var_values[n].f);
}

// ---------------------------------------------------------------------------
// copy

// The count that keeps the last index offset + step * (count - 1) below
// size. A last index that does not fit 64 bits lies past every container,
// so an overflow cuts the count like any other index past the end. Needs
// offset < size and count >= 1; a step of 0 never runs past the end.
uint64_t fit_count(uint64_t offset, uint64_t step, uint64_t count, uint64_t size)
{
    uint64_t span = 0, last = 0;
    if (!__builtin_mul_overflow(step, count - 1, &span) &&
        !__builtin_add_overflow(offset, span, &last) && last < size)
        return count;
    return (size - offset) / step;
}

// Calls f with a null pointer of the element type, for the four types that
// copy converts between; false for the 64-bit types.
template <typename F> bool with_copy_type(int32_t type, F &&f)
{
    switch (type) {
    case VEL_INT8:
        f(static_cast<int8_t *>(nullptr));
        return true;
    case VEL_INT16:
        f(static_cast<int16_t *>(nullptr));
        return true;
    case VEL_INT32:
        f(static_cast<int32_t *>(nullptr));
        return true;
    case VEL_FLOAT32:
        f(static_cast<float *>(nullptr));
        return true;
    default:
        return false;
    }
}

template <typename P> using pointee = std::remove_pointer_t<P>;

// A source element as the destination type: integers keep their value and
// are narrowed to the element width (low bits), floats are truncated toward
// zero for integer elements, integers become floats by conversion.
template <typename D, typename S> D convert_element(S v)
{
    if constexpr (std::is_floating_point_v<D>) {
        if constexpr (std::is_floating_point_v<S>)
            return v;
        else
            return static_cast<D>(static_cast<int32_t>(v));
    } else {
        if constexpr (std::is_floating_point_v<S>)
            return static_cast<D>(float_to_int_saturated(v));
        else
            return static_cast<D>(static_cast<int32_t>(v));
    }
}

struct stepped_range {
    uint64_t offset;
    uint64_t step;
};

template <typename D, typename S>
void copy_stepped(D *dst, stepped_range dr, const S *src, stepped_range sr, uint64_t n)
{
    uint64_t di = dr.offset, si = sr.offset;
    for (uint64_t k = 0; k < n; k++, di += dr.step, si += sr.step)
        dst[di] = convert_element<D>(src[si]);
}

template <typename D> void fill_stepped(D *dst, stepped_range dr, D value, uint64_t n)
{
    uint64_t di = dr.offset;
    for (uint64_t k = 0; k < n; k++, di += dr.step)
        dst[di] = value;
}

// Element by element between any two types. 64-bit sources read as the
// integer 0; 64-bit destinations keep their elements.
void copy_converted(vel_vm_container *d, stepped_range dr, const vel_vm_container *s,
                    stepped_range sr, uint64_t n)
{
    with_copy_type(d->type, [&](auto *dtag) {
        using D = pointee<decltype(dtag)>;
        D *dst = static_cast<D *>(d->data);
        const bool read = with_copy_type(s->type, [&](auto *stag) {
            using S = pointee<decltype(stag)>;
            copy_stepped(dst, dr, static_cast<const S *>(s->data), sr, n);
        });
        if (!read) fill_stepped(dst, dr, convert_element<D>(int32_t{0}), n);
    });
}

// The pixels of the OpenGL framebuffer current on this thread, which is
// the OpenGL callback's. Outside it no context is current, the query below
// leaves its value as it was, and nothing is read.
int32_t copy_from_gl_screen(vel_vm_container *d, int32_t flags)
{
    if (vel_vm_element_size(d->type) != SCREEN_PIXEL_BYTES) return COPY_FAILED;
    GLint max_size = 0;
    gl_api.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (max_size <= 0) return COPY_FAILED;

    // Rows are packed tightly, as the destination holds them; other packing
    // settings would write past its end.
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_api.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl_api.glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    gl_api.glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    gl_api.glReadPixels(0, 0, d->xsize, d->ysize, GL_RGBA, GL_UNSIGNED_BYTE, d->data);

    // OpenGL counts rows from the bottom; containers from the top.
    if (!(flags & COPY_NO_AUTOROTATE)) {
        uint32_t *p = static_cast<uint32_t *>(d->data);
        const int64_t xs = d->xsize, ys = d->ysize;
        for (int64_t y = 0; y < ys / 2; y++)
            std::swap_ranges(p + y * xs, p + (y + 1) * xs, p + (ys - 1 - y) * xs);
    }
    return COPY_DONE;
}

int32_t copy_containers(size_t first, int32_t count, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return COPY_FAILED;
    vel_vm_container *d = writable(vel_param_int_clamped(first, 0, th), vm);
    if (!d || !vel_vm_container_data_bytes(d)) return COPY_FAILED;
    const int32_t sn = vel_param_int_clamped(first, 1, th);
    if (sn == GL_SCREEN)
        return copy_from_gl_screen(d, vel_param_int_clamped_or(first, 2, count, 0, th));
    const vel_vm_container *s = vel_vm_get_container(sn, vm);
    if (!s || !vel_vm_container_data_bytes(s)) return COPY_FAILED;

    const uint64_t dsize = (uint64_t)d->size, ssize = (uint64_t)s->size;
    const stepped_range dr = {vel_param_size_or(first, 2, count, 0, th),
                              vel_param_size_or(first, 5, count, 1, th)};
    const stepped_range sr = {vel_param_size_or(first, 3, count, 0, th),
                              vel_param_size_or(first, 6, count, 1, th)};
    uint64_t n = vel_param_size_or(first, 4, count, dsize, th);
    if (dr.offset >= dsize || sr.offset >= ssize || n == 0) return COPY_FAILED;

    n = fit_count(dr.offset, dr.step, n, dsize);
    if (n == 0) return COPY_DONE;
    n = fit_count(sr.offset, sr.step, n, ssize);
    if (n == 0) return COPY_DONE;

    if (dr.step == 1 && sr.step == 1 && d->type == s->type) {
        // The two ranges may lie in one container.
        const uint64_t e = (uint64_t)vel_vm_element_size(d->type);
        std::memmove(static_cast<char *>(d->data) + dr.offset * e,
                     static_cast<const char *>(s->data) + sr.offset * e, n * e);
    } else {
        copy_converted(d, dr, s, sr, n);
    }
    return COPY_DONE;
}

int32_t size_query(uint32_t fn_num, size_t first, int32_t count, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return SIZE_UNKNOWN;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    if (n == GL_SCREEN) {
        const int32_t xs = fixed_var(VEL_VAR_WINDOW_XSIZE, vm);
        const int32_t ys = fixed_var(VEL_VAR_WINDOW_YSIZE, vm);
        switch (fn_num) {
        case FN_GET_SIZE:
            return (int32_t)(uint32_t)((int64_t)xs * ys);
        case FN_GET_XSIZE:
            return xs;
        case FN_GET_YSIZE:
            return ys;
        case FN_GET_ESIZE:
            return SCREEN_PIXEL_BYTES;
        case FN_GET_TYPE:
            return VEL_INT32;
        default:
            return SIZE_UNKNOWN;
        }
    }
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    if (!c) return SIZE_UNKNOWN;
    switch (fn_num) {
    case FN_GET_SIZE:
        return (int32_t)c->size;
    case FN_GET_XSIZE:
        return c->xsize;
    case FN_GET_YSIZE:
        return c->ysize;
    case FN_GET_ESIZE:
        return vel_vm_element_size(c->type);
    case FN_GET_TYPE:
        return c->type;
    default:
        return SIZE_UNKNOWN;
    }
}

// set_flags and reset_flags: the given bits are set or cleared, all but the
// origin flags.
void change_flags(bool set, size_t first, int32_t count, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    if (!c) return;
    const int32_t given = vel_param_int_clamped(first, 1, th) & ~ORIGIN_FLAGS;
    vel_vm_set_container_flags(n, set ? (c->flags | given) : (c->flags & ~given), vm);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and removal

void fn_new(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // The store refuses sizes below 1, unknown types and element counts
    // beyond the int32 range (their byte sizes are computed in 64 bits) and
    // gives -1 for each.
    const int32_t xsize = vel_param_int_clamped_or(first, 0, count, 1, th);
    const int32_t ysize = vel_param_int_clamped_or(first, 1, count, 1, th);
    const int32_t type = vel_param_int_clamped_or(first, 2, count, VEL_PIXEL_REQUEST, th);
    vel_put_int(vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm), first, count, th);
}

void fn_remove(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    remove_unless_record(vel_param_int_clamped(first, 0, th), vm);
}

void fn_remove_with_alpha(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    const vel_vm_container *c = writable(n, vm);
    if (!c) return;
    // The alpha container may be shared with clones; it goes all the same,
    // as asked. When it is the container itself, the second removal finds
    // the slot empty.
    remove_unless_record(c->alpha, vm);
    remove_unless_record(n, vm);
}

void fn_clone(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    vel_put_int(vel_vm_clone_container(vel_param_int_clamped(first, 0, th), vm), first, count, th);
}

// ---------------------------------------------------------------------------
// Reshaping and filling

void fn_resize(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // The VM rescales a picture with the container operations' scaled copy,
    // handed to it as a hook.
    static const bool hooked = [] {
        vel_vm_hooks hooks = {};
        hooks.rescale = vel_vm_copy_and_resize_whole;
        vel_vm_set_hooks(&hooks);
        return true;
    }();
    (void)hooked;
    if (count < 2) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    const int32_t xsize = vel_param_int_clamped(first, 1, th);
    const int32_t ysize = vel_param_int_clamped_or(first, 2, count, -1, th);
    const int32_t type = vel_param_int_clamped_or(first, 3, count, -1, th);
    const int32_t flags = vel_param_int_clamped_or(first, 4, count, 0, th);
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    if (c && (holds_record(c) || static_growth(c, xsize, ysize, type))) {
        vel_put_int(NOT_DONE, first, count, th);
        return;
    }
    vel_put_int(vel_vm_resize_container(n, xsize, ysize, type, flags, vm), first, count, th);
}

void fn_rotate(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    // The angle code is taken modulo 4 as an unsigned number: -1 is a
    // quarter turn counter-clockwise.
    const uint32_t angle = (uint32_t)vel_param_int_clamped(first, 1, th);
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    if (c && holds_record(c)) {
        vel_put_int(NOT_DONE, first, count, th);
        return;
    }
    vel_put_int(vel_vm_rotate_container(n, angle, vm), first, count, th);
}

void fn_clean(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    if (!writable(n, vm)) return;
    // The value keeps its own kind: a float is stored as a float into a
    // FLOAT32 container and truncated into an integer one.
    const uint8_t is_float = count >= 2 && th->stack_types[first + 1] != VEL_TYPE_INT;
    const int32_t bits = count >= 2 ? th->stack[first + 1].i : 0;
    const int32_t offset = vel_param_int_clamped_or(first, 2, count, 0, th);
    const int32_t n_elements = vel_param_int_clamped_or(first, 3, count, -1, th);
    vel_vm_clean_container(n, is_float, bits, offset, n_elements, vm);
}

void fn_copy(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(copy_containers(first, count, th, vm), first, count, th);
}

void fn_convert_type(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) {
        vel_put_int(NOT_DONE, first, count, th);
        return;
    }
    const int32_t n = vel_param_int_clamped(first, 0, th);
    const int32_t type = vel_param_int_clamped(first, 1, th);
    const vel_vm_container *c = vel_vm_get_container(n, vm);
    if (c && holds_record(c)) {
        vel_put_int(NOT_DONE, first, count, th);
        return;
    }
    vel_put_int(vel_vm_convert_container_type(n, type, vm), first, count, th);
}

// ---------------------------------------------------------------------------
// Queries and flags

void fn_get_size(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(size_query(fn_num, first, count, th, vm), first, count, th);
}

void fn_get_flags(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t flags =
        count >= 1 ? vel_vm_get_container_flags(vel_param_int_clamped(first, 0, th), vm) : 0;
    vel_put_int(flags, first, count, th);
}

void fn_set_flags(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    change_flags(true, first, count, th, vm);
}

void fn_reset_flags(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    change_flags(false, first, count, th, vm);
}

// ---------------------------------------------------------------------------
// Properties

void fn_get_prop_OR_set_prop(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                             vel_vm *vm)
{
    if (count < 2) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    // Without a value set_prop stores the integer 0, the value that
    // get_prop gives for a property never set.
    vel_vm_value value;
    value.raw = 0;
    uint8_t type = VEL_TYPE_INT;
    if (count >= 3) {
        value = th->stack[first + 2];
        type = th->stack_types[first + 2] != VEL_TYPE_INT ? VEL_TYPE_FLOAT : VEL_TYPE_INT;
    }
    // The name is bounded by its container's data (a copy ends the bytes of
    // a text without a zero). A float beyond every container number, or NaN,
    // reads as INT32_MIN and so names no container.
    uint8_t made = 0;
    char *name = vel_param_text(first, 1, &made, th, vm);
    if (fn_num == FN_SET_PROP) {
        if (name) vel_vm_set_container_property(n, name, -1, type, value, vm);
    } else {
        const vel_sym *s = name ? vel_vm_get_container_property(n, name, -1, vm) : nullptr;
        if (s) {
            value.raw = s->value.raw;
            type = s->kind == VEL_SYM_KIND_FLOAT ? VEL_TYPE_FLOAT : VEL_TYPE_INT;
        }
        put_value(value, type, first, count, th);
    }
    if (made) bmem_free(name);
}

void fn_remove_props(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vel_vm_container *c = vel_vm_get_container(vel_param_int_clamped(first, 0, th), vm);
    // The table goes with its buckets; the next set_prop makes it again.
    if (c && c->opt) vel_symtab_deinit(&c->opt->props);
}

// ---------------------------------------------------------------------------
// Memory debugging and packing

void fn_show_memory_debug_messages(uint32_t, int32_t count, size_t first, vel_vm_thread *th,
                                   vel_vm *vm)
{
    if (count < 1) return;
    const vel_vm_value &v = th->stack[first];
    vm->mem_debug = th->stack_types[first] == VEL_TYPE_INT ? v.i != 0 : v.f != 0.0f;
}

void fn_zlib_pack(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t n = vel_param_int_clamped(first, 0, th);
    const int32_t level = vel_param_int_clamped_or(first, 1, count, -1, th);
    vel_put_int(vel_vm_zlib_pack_container(n, level, vm), first, count, th);
}

void fn_zlib_unpack(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    vel_put_int(vel_vm_zlib_unpack_container(vel_param_int_clamped(first, 0, th), vm), first, count,
                th);
}
