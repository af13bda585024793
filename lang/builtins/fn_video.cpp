// Video capture built-ins over the engine's capture records.
#include "lang/builtins/fn_video.h"

#include <cstring>

#include "engine/base/mem.h"
#include "engine/wm/wm.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

namespace {

enum { CALLBACK_ARGS = 2, FORMAT_GREY = 1 };

// The open video named by parameter i, or null.
vel_vm_video *param_video(int32_t i, int32_t count, size_t first, const vel_vm_thread *th,
                          vel_vm *vm)
{
    if (count <= i) return nullptr;
    return static_cast<vel_vm_video *>(vel_vm_get_container_record(
        vel_param_int(first, i, th), VEL_RECORD_VIDEO, sizeof(vel_vm_video), vm));
}

int32_t screen_angle()
{
    return g_wm ? g_wm->screen_angle : 0;
}

// Quarter turns from the camera's picture to the screen's.
int32_t turn_of(const vel_vm_video *v)
{
    return (screen_angle() - v->dev.capture_angle) & 3;
}

// A program that ends with its cameras open has them closed with its VM,
// before its threads stop; the mark stays so no built-in reshapes the
// record while the program's threads run on.
void video_closer(void *record, int32_t, vel_vm *)
{
    vel_vm_video *v = static_cast<vel_vm_video *>(record);
    if (v && v->dev.is_device) bvideo_close(&v->dev);
}

// Reads the pairs of a property container into a list ended by id 0, with
// width and height exchanged when the screen stands across the camera.
// The values are read for both directions, so that an id the device does
// not answer writes back what the program put there. Null when the
// container has no pair or the list cannot be made.
bvideo_prop *read_props(int32_t number, const vel_vm_video *v, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data || c->size < 2) return nullptr;
    const int64_t pairs = c->size / 2;
    bvideo_prop *props = bmem_new_array<bvideo_prop>((uint64_t)pairs + 1, "fn_video_props");
    if (!props) return nullptr;
    std::memset(props, 0, ((size_t)pairs + 1) * sizeof(bvideo_prop));
    const bool across = (turn_of(v) & 1) != 0;
    for (int64_t k = 0; k < pairs; k++) {
        int32_t id = vel_vm_get_container_int_value(number, 2 * k, vm);
        if (across && id == BVIDEO_PROP_WIDTH)
            id = BVIDEO_PROP_HEIGHT;
        else if (across && id == BVIDEO_PROP_HEIGHT)
            id = BVIDEO_PROP_WIDTH;
        props[k].id = id;
        props[k].value = vel_vm_get_container_int_value(number, 2 * k + 1, vm);
        // An id of 0 would end the list early; it asks for nothing.
        if (id == 0) props[k].id = -1;
    }
    return props;
}

} // namespace

void video_capture_callback(bvideo *dev)
{
    vel_vm_video *v = static_cast<vel_vm_video *>(dev->user_data);
    if (v->callback == -1) return;
    vel_vm_value args[CALLBACK_ARGS];
    uint8_t types[CALLBACK_ARGS] = {VEL_TYPE_INT, v->user_type};
    args[0].raw = 0;
    args[0].i = v->container;
    args[1] = v->user;
    const vel_vm_call_params params = {(size_t)v->callback, args, types, CALLBACK_ARGS};
    v->in_callback = 1;
    vel_vm_run(VEL_SLOT_VIDEO, 0, &params, VEL_RUN_CALL, v->vm);
    v->in_callback = 0;
}

void fn_video_open(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    static const bool closer_set = (vel_vm_set_record_closer(VEL_RECORD_VIDEO, video_closer), true);
    (void)closer_set;

    if (count < 2) {
        vel_put_int(-1, first, count, th);
        return;
    }
    uint8_t made = 0;
    char *name = vel_param_text(first, 0, &made, th, vm);
    const int32_t flags = vel_param_int(first, 1, th);
    int32_t callback = -1;
    size_t index = 0;
    if (count > 2 && vel_vm_code_address((uint32_t)vel_param_int(first, 2, th), vm, &index))
        callback = (int32_t)index;
    vel_vm_value user;
    user.raw = 0;
    uint8_t user_type = VEL_TYPE_INT;
    if (count > 3) {
        user = th->stack[first + 3];
        user_type = th->stack_types[first + 3];
    }

    int32_t r = vel_vm_new_container(-1, VEL_VIDEO_CONTAINER_SIZE, 1, VEL_INT8, nullptr, vm);
    vel_vm_video *v = static_cast<vel_vm_video *>(vel_vm_get_container_data(r, vm));
    if (r >= 0 && !v) {
        vel_vm_remove_container(r, vm);
        r = -1;
    }
    if (r >= 0) {
        std::memset(static_cast<void *>(v), 0, VEL_VIDEO_CONTAINER_SIZE);
        v->container = r;
        v->vm = vm;
        v->callback = callback;
        v->user = user;
        v->user_type = user_type;
        if (bvideo_open(&v->dev, name, flags, video_capture_callback, v) == 0) {
            bvideo_set_callback_lock(&v->dev, &vm->video_mutex);
            vel_vm_set_container_record_kind(r, VEL_RECORD_VIDEO, vm);
        } else {
            vel_vm_remove_container(r, vm);
            r = -1;
        }
    }
    if (made) bmem_free(name);
    vel_put_int(r, first, count, th);
}

void fn_video_close(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    if (!v) {
        vel_put_int(-1, first, count, th);
        return;
    }
    // Closing waits for the capture thread, which is the thread running the
    // callback, or one waiting for the callback lock the callback holds.
    if (th->slot == VEL_SLOT_VIDEO) {
        vel_vm_logf(vm, "video_close() can't be called inside the capture callback\n");
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t r = bvideo_close(&v->dev);
    // Without the mark the container is plain bytes again, removed like any.
    vel_vm_set_container_record_kind(vel_param_int(first, 0, th), VEL_RECORD_NONE, vm);
    vel_put_int(r, first, count, th);
}

void fn_video_start(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    vel_put_int(v ? bvideo_start(&v->dev) : -1, first, count, th);
}

void fn_video_stop(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    vel_put_int(v ? bvideo_stop(&v->dev) : -1, first, count, th);
}

void fn_video_set_props(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    bvideo_prop *props = v && count >= 2 ? read_props(vel_param_int(first, 1, th), v, vm) : nullptr;
    vel_put_int(props ? bvideo_set_props(&v->dev, props) : -1, first, count, th);
    bmem_free(props);
}

void fn_video_get_props(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    const int32_t n = count >= 2 ? vel_param_int(first, 1, th) : -1;
    bvideo_prop *props = v ? read_props(n, v, vm) : nullptr;
    int32_t r = props ? bvideo_get_props(&v->dev, props) : -1;
    if (r == 0)
        for (int64_t k = 0; props[k].id != 0; k++)
            vel_vm_set_container_int_value(n, 2 * k + 1, (int32_t)props[k].value, vm);
    vel_put_int(r, first, count, th);
    bmem_free(props);
}

void fn_video_capture_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_video *v = param_video(0, count, first, th, vm);
    if (!v || count < 2) {
        vel_put_int(-1, first, count, th);
        return;
    }
    // The frame is the capture thread's until its callback returns: only
    // that callback's own run may read it, never another thread of the
    // program that happens to call while it runs.
    if (!v->in_callback || th->slot != VEL_SLOT_VIDEO) {
        vel_vm_logf(vm, "video_capture_frame() can't be called outsize of the capture callback\n");
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t dest = vel_param_int(first, 1, th);
    vel_vm_container *c = vel_vm_get_container(dest, vm);
    if (!c || !c->data || c->record_kind != VEL_RECORD_NONE) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const bool grey = vel_param_int_or(first, 2, count, 0, th) == FORMAT_GREY;
    int32_t w = v->dev.width, h = v->dev.height;
    const uint64_t need = (uint64_t)w * (uint64_t)h * (grey ? 1 : 4);
    if (vel_vm_container_data_bytes(c) < need) {
        vel_vm_logf(vm, "video_capture_frame(): wrong container size; expected: %dx%d %s\n", w, h,
                    grey ? "INT8" : "PIXEL");
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t kind = grey ? BVIDEO_OUT_GREY : BVIDEO_OUT_COLOR;
    const int32_t turn = turn_of(v);
    if (turn == 0) {
        const int32_t r =
            bvideo_pixel_convert(v->dev.frame, w, h, v->dev.pixel_format, c->data, kind);
        vel_put_int(r, first, count, th);
        return;
    }
    // The turn moves whole elements of the destination's type, so they must
    // be the size of the converted pixels.
    const int esize = vel_vm_element_size(c->type);
    if (grey ? c->type != VEL_INT8 : esize != 4) {
        vel_vm_logf(vm, "video_capture_frame(): a turned frame needs an %s container\n",
                    grey ? "INT8" : "INT32 or FLOAT32");
        vel_put_int(-1, first, count, th);
        return;
    }
    void *buf = bmem_new(need, "fn_video_capture_frame");
    int32_t r = 0;
    if (buf) {
        r = bvideo_pixel_convert(v->dev.frame, w, h, v->dev.pixel_format, buf, kind);
        if (r == 0) vel_vm_rotate_block(&buf, &w, &h, c->type, (uint8_t)turn, c->data);
        bmem_free(buf);
    }
    vel_put_int(r, first, count, th);
}
