// Animation built-ins: unpack_frame, pack_frame, create_anim, remove_anim,
// clone_frame, remove_frame, play and stop.
#include "lang/builtins/fn_anim.h"

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"

namespace {

// A new animation plays at this rate, repeating without end.
constexpr int32_t DEFAULT_FPS = 10;
constexpr int32_t REPEAT_FOREVER = -1;

// The container named by the first parameter, or -1 when there is none, it
// names no container, or the container holds a native record: its bytes are
// a live record of the VM, never a picture.
int32_t container_param(int32_t count, size_t first, const vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return -1;
    const int32_t number = vel_param_int(first, 0, th);
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || c->record_kind != VEL_RECORD_NONE) return -1;
    return number;
}

// Whether the container's hidden data is an animation.
bool has_anim(int32_t number, vel_vm *vm)
{
    const uint8_t *h = static_cast<const uint8_t *>(vel_vm_get_container_hdata(number, vm));
    return h && bmem_get_size(h) >= sizeof(vel_vm_anim_hdata) && h[0] == VEL_HDATA_ANIM;
}

// The handlers that hand the container to one frame operation and give its
// status as their result.
template <int32_t (*OP)(int32_t, vel_vm *)>
void frame_op(int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = container_param(count, first, th, vm);
    vel_put_int(number < 0 ? -1 : OP(number, vm), first, count, th);
}

// Makes the one-frame animation of create_anim; -1 with no animation left
// behind when any step fails.
int32_t create_anim(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c->data) return -1;
    if (vel_vm_create_container_hdata(number, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm) != 0)
        return -1;
    vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(number, vm));
    a->frames = bmem_new_array<vel_vm_anim_frame>(1, "fn_velm_create_anim");
    if (!a->frames) {
        vel_vm_remove_container_hdata(number, vm);
        return -1;
    }
    bmem_zero(a->frames);
    a->frames_num = 1;
    if (vel_vm_container_hdata_pack_frame_from_buf(number, 0, c->data, c->type, c->xsize, c->ysize,
                                                   vm) != 0) {
        vel_vm_remove_container_hdata(number, vm);
        return -1;
    }
    vel_vm_set_container_int_property(number, "frame", -1, 0, vm);
    vel_vm_set_container_int_property(number, "fps", -1, DEFAULT_FPS, vm);
    vel_vm_set_container_int_property(number, "frames", -1, 1, vm);
    vel_vm_set_container_int_property(number, "repeat", -1, REPEAT_FOREVER, vm);
    return 0;
}

} // namespace

void fn_unpack_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    frame_op<vel_vm_container_hdata_unpack_frame>(count, first, th, vm);
}

void fn_pack_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    frame_op<vel_vm_container_hdata_pack_frame>(count, first, th, vm);
}

void fn_clone_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    frame_op<vel_vm_container_hdata_clone_frame>(count, first, th, vm);
}

void fn_remove_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    frame_op<vel_vm_container_hdata_remove_frame>(count, first, th, vm);
}

void fn_create_anim(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = container_param(count, first, th, vm);
    int32_t result = -1;
    if (number >= 0) {
        // An animation is never replaced; hidden data of another kind is.
        if (has_anim(number, vm))
            result = -1;
        else
            result = create_anim(number, vm);
    }
    vel_put_int(result, first, count, th);
}

void fn_remove_anim(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = container_param(count, first, th, vm);
    if (number >= 0) vel_vm_remove_container_hdata(number, vm);
    vel_put_int(number < 0 ? -1 : 0, first, count, th);
}

void fn_play(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = container_param(count, first, th, vm);
    if (number < 0 || !has_anim(number, vm)) return;
    vel_vm_set_container_int_property(number, "play", -1, 1, vm);
    vel_vm_set_container_int_property(number, "start_time", -1, (int32_t)vel_vm_anim_ticks(), vm);
    vel_vm_set_container_int_property(
        number, "start_frame", -1, vel_vm_get_container_int_property(number, "frame", -1, vm), vm);
    vel_vm_container_hdata_unpack_frame(number, vm);
}

void fn_stop(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = container_param(count, first, th, vm);
    if (number >= 0 && has_anim(number, vm))
        vel_vm_set_container_int_property(number, "play", -1, 0, vm);
}
