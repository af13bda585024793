// bvideo: the engine side of camera capture: argument checks, the record's
// life cycle, start and stop under the device mutex, and the properties.
#include "engine/video/video.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"

namespace {

// Ids asked of the device when capture starts; the last entry ends the list.
enum { START_PROPS = 5 };

// A record that is not open has no mutex and no device to talk to: every
// call but open refuses it.
bool is_open(const bvideo *v)
{
    return v && v->is_device;
}

} // namespace

int32_t bvideo_global_init()
{
    return 0;
}

int32_t bvideo_global_deinit()
{
    return 0;
}

int32_t bvideo_open(bvideo *v, const char *name, int32_t flags, bvideo_callback callback,
                    void *user_data)
{
    if (!v) {
        log_printf("bvideo_open() error %d\n", -1);
        return -1;
    }
    std::memset(v, 0, sizeof(*v));
    v->fd = -1;
    v->name = name ? bmem_strdup(name) : nullptr;
    v->flags = flags;
    v->callback = callback;
    v->user_data = user_data;
    const int32_t r = device_bvideo_open(v, v->name);
    if (r != 0) {
        log_printf("bvideo_open() error %d\n", r);
        bmem_free(v->name);
        v->name = nullptr;
        return r;
    }
    return 0;
}

int32_t bvideo_close(bvideo *v)
{
    if (!v) {
        log_printf("bvideo_close() error %d\n", -1);
        return -1;
    }
    const int32_t r = device_bvideo_close(v);
    bmem_free(v->name);
    v->name = nullptr;
    if (r != 0) {
        log_printf("bvideo_close() error %d\n", -1);
        return -1;
    }
    // A closed record is as a failed open leaves it, so a second close
    // finds nothing to release.
    std::memset(v, 0, sizeof(*v));
    v->fd = -1;
    return 0;
}

int32_t bvideo_start(bvideo *v)
{
    if (!is_open(v)) {
        log_printf("bvideo_start() error %d\n", -1);
        return -1;
    }
    device_bvideo_start(v);
    bvideo_prop props[START_PROPS] = {{BVIDEO_PROP_WIDTH, 0},
                                      {BVIDEO_PROP_HEIGHT, 0},
                                      {BVIDEO_PROP_PIXEL_FORMAT, 0},
                                      {BVIDEO_PROP_FOCUS_MODE, 0},
                                      {0, 0}};
    const int32_t r = bvideo_get_props_device(v, props);
    if (r == 0) {
        v->width = (int32_t)props[0].value;
        v->height = (int32_t)props[1].value;
        v->pixel_format = (int32_t)props[2].value;
        log_printf("bvideo_start(): %dx%d; pixel format:%d; focus mode:%d\n", v->width, v->height,
                   v->pixel_format, (int)props[3].value);
    } else {
        log_printf("bvideo_get_props() error %d\n", r);
    }
    return 0;
}

int32_t bvideo_stop(bvideo *v)
{
    if (!is_open(v)) {
        log_printf("bvideo_stop() error %d\n", -1);
        return -1;
    }
    device_bvideo_stop(v);
    return 0;
}

void bvideo_set_callback_lock(bvideo *v, bmutex *lock)
{
    if (v) __atomic_store_n(&v->callback_lock, lock, __ATOMIC_RELEASE);
}

int32_t bvideo_get_props_device(bvideo *v, bvideo_prop *props)
{
    if (!is_open(v) || !props) return -1;
    return device_bvideo_get_props(v, props);
}

int32_t bvideo_get_props(bvideo *v, bvideo_prop *props)
{
    const int32_t r = props && props[0].id != 0 ? bvideo_get_props_device(v, props) : -1;
    if (r != 0) {
        log_printf("bvideo_get_props() error %d\n", -1);
        return -1;
    }
    return 0;
}

int32_t bvideo_set_props(bvideo *v, bvideo_prop *props)
{
    // This platform's device takes no settings: a list is accepted as it is.
    if (!is_open(v) || !props) {
        log_printf("bvideo_set_props() error %d\n", -1);
        return -1;
    }
    return 0;
}
