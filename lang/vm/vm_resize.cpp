// Container resizing: new size and element type, with the data kept in place.
#include "lang/vm/vm_resize.h"

#include <cstring>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

// Flag bits of the scaled copy that matter here: any bit of the low byte
// asks for rescaling, and bits 4-7 equal to 16 ask for colour mode, which
// works only on 4-byte elements.
constexpr int32_t RESCALE_BITS = 0xFF;
constexpr int32_t MODE_BITS = 0xF0;
constexpr int32_t MODE_COLOR = 16;
constexpr int PIXEL_BYTES = 4;
constexpr int WIDE_BYTES = 8;

}  // namespace

int32_t vel_vm_resize_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type,
                                int32_t flags, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return 0;

    const int32_t w = xsize == -1 ? c->xsize : xsize;
    const int32_t h = ysize == -1 ? c->ysize : ysize;
    int32_t t = type == -1 ? c->type : type;
    if (w == c->xsize && h == c->ysize && t == c->type) return 0;

    if (w < 1 || h < 1) return 2;
    if (t == VEL_PIXEL_REQUEST) t = VEL_INT32;
    // A negative code other than -1 has no element size either.
    if (t < VEL_INT8 || t > VEL_FLOAT64) return 2;

    // A native record (a mutex, a device, a file list) lives at a fixed
    // address that its owner keeps; moving or cutting it would leave the
    // owner with a dangling or short record.
    if (c->record_kind != VEL_RECORD_NONE) return 1;

    // Elements are addressed by int32 indexes throughout the VM; with the
    // count below that bound the byte size fits 64 bits with room to spare.
    const int64_t count = (int64_t)w * (int64_t)h;
    if (count > INT32_MAX) return 1;
    const uint64_t bytes = (uint64_t)count * (uint64_t)vel_vm_element_size(t);

    if (!c->data) {
        void *d = bmem_new(bytes, __func__);
        if (!d) return 1;
        // Cleared like the growth of an existing block, so that no text or
        // pixel read from it shows stale heap bytes. The block belongs to
        // the container, whatever the static flag said of the missing data.
        bmem_zero(d);
        c->data = d;
        c->flags &= ~CFLAG_STATIC;
    } else if (c->flags & CFLAG_STATIC) {
        // The data belongs to someone else: only the header changes.
    } else if ((flags & RESCALE_BITS) != 0 && t == c->type && vel_vm_get_hooks()->rescale &&
               ((flags & MODE_BITS) != MODE_COLOR ||
                vel_vm_element_size(c->type) == PIXEL_BYTES) &&
               vel_vm_element_size(c->type) != WIDE_BYTES) {
        // The whole old picture is scaled onto the whole new block. 8-byte
        // elements have no scaled copy: they keep their bytes as below
        // rather than come out as a block nobody wrote.
        void *d = bmem_new(bytes, __func__);
        if (!d) return 1;
        vel_vm_get_hooks()->rescale(d, w, h, c->data, c->xsize, c->ysize, c->type,
                                    (uint32_t)flags);
        bmem_free(c->data);
        c->data = d;
    } else {
        if ((flags & RESCALE_BITS) != 0 && t == c->type && (flags & MODE_BITS) == MODE_COLOR)
            vel_vm_logf(vm, "resize(): container must be of PIXEL type when using "
                            "RESIZE_COLOR_xxx flags\n");
        void *d = bmem_resize(c->data, bytes);
        if (!d) return 1;
        c->data = d;
    }

    c->xsize = w;
    c->ysize = h;
    c->type = t;
    c->size = count;
    // The screen's cached pointer and size must follow the new block.
    vel_vm_container_changed(number, vm);
    return 0;
}
