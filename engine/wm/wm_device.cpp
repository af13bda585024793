// device: what the window device does the same on every platform: the
// frame periods, the window size from the profile, the text zoom, the idle
// sleep and the frame tick, presenting, vsync and the GL lock. The platform
// work goes through the selected wm_device_ops record.
#include "engine/wm/wm_device.h"

#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/wm/wm.h"

#include <sched.h>

wmanager *g_wm = nullptr;
wm_device_timing device_timing = {0, 0, 0, 0, 0};

namespace {

const wm_device_ops *selected = nullptr;
// Set while a platform window stands, so that calls made before start-up or
// after shutdown (the VM's GL lock, the framebuffer call) reach nothing.
bool device_open = false;
// Set once the window is gone; every drawing and presenting call then
// returns, so that no request names a window the server no longer has.
bool window_lost = false;

const wm_device_ops *ops()
{
    return selected ? selected : &device_x11_ops;
}

int32_t clamp_size(const char *key, int32_t v)
{
    const int32_t c = v < 1 ? 1 : v > DEVICE_MAX_SIZE ? DEVICE_MAX_SIZE : v;
    if (c != v) log_printf("MAIN: %s %d is out of range; %d is used\n", key, v, c);
    return c;
}

} // namespace

void device_select(const wm_device_ops *device)
{
    selected = device;
}

const wm_device_ops *device_current()
{
    return ops();
}

uint32_t device_ticks_ms()
{
    return ops()->ticks_ms(ops()->user);
}

uint32_t device_ticks_hires()
{
    return ops()->ticks_hires(ops()->user);
}

void recalc_text_zoom(wmanager *wm)
{
    wm->text_zoom = 1;
    if (wm->zoom < 1) wm->zoom = 1;
    const int32_t fixed = profile_get_int_value("fixedppi", 0, nullptr);
    if (fixed != 0) {
        // A fixed PPI above the real one (or a negative one) would give a
        // zoom of 0 or less, and everything divides by the zoom.
        wm->zoom = wm->ppi / fixed;
        if (wm->zoom < 1) wm->zoom = 1;
    } else {
        const int32_t t = wm->ppi / wm->zoom;
        if (t >= 200) wm->text_zoom = (t + 120) / 160;
    }
    if (wm->ui_scale > 0) {
        wm->text_zoom = (int32_t)((float)wm->text_zoom * wm->ui_scale);
        if (wm->text_zoom <= 0) wm->text_zoom = 1;
    }
}

int device_start(const char *title, int32_t default_width, int32_t default_height, wmanager *wm)
{
    device_timing.modifiers = 0;
    device_timing.last_tick_ms = 0;
    // A frame rate below 1 would divide by zero here and make no sense
    // anywhere else: it is taken as 1.
    if (wm->max_fps < 1) wm->max_fps = 1;
    device_timing.idle_sleep_ms = 1000 / wm->max_fps;
    device_timing.tick_period_ms = (uint32_t)(1000 / wm->max_fps);
    device_timing.start_flags = wm->flags;

    // X refuses a window without pixels, and the window's size must fit the
    // 16-bit window fields and the largest texture the screen is drawn with:
    // a size from the profile is taken into 1..DEVICE_MAX_SIZE.
    int32_t xsize = clamp_size("width", profile_get_int_value("width", default_width, nullptr));
    int32_t ysize = clamp_size("height", profile_get_int_value("height", default_height, nullptr));
    wm->screen_xsize = wm->device_xsize = xsize;
    wm->screen_ysize = wm->device_ysize = ysize;

    if (wm->ppi == 0) wm->ppi = 110;
    recalc_text_zoom(wm);

    window_lost = false;
    if (ops()->open(title, xsize, ysize, wm) != 0) return 1;
    device_open = true;

    wm->drawing_now = 0;
    device_gl_init(wm);
    device_setup_projection(wm);
    return 0;
}

void device_end(wmanager *wm)
{
    if (!device_open) return;
    // A thread still inside locked OpenGL work finishes before the context
    // goes away.
    device_gl_sync();
    ops()->close(wm);
    device_open = false;
}

void device_gl_init(wmanager *wm)
{
    device_gl_lock();
    ops()->gl_init(wm);
    wm->screen_xsize = wm->screen_xsize / wm->zoom;
    wm->screen_ysize = wm->screen_ysize / wm->zoom;
    device_gl_unlock();
}

void device_setup_projection(wmanager *wm)
{
    device_gl_lock();
    const float z = wm->zoom > 1 ? (float)wm->zoom : 1.0f;
    wm->projection_scale_x = z;
    wm->projection_scale_y = z;
    ops()->setup_projection(wm);
    device_gl_unlock();
}

void device_present_frame()
{
    wmanager *wm = g_wm;
    if (!wm || !device_open || wm->change_counter == 0) return;
    wm->change_counter = 0;
    if (window_lost) return;
    ops()->swap(wm);
}

void device_mark_lost(const char *why)
{
    if (window_lost) return;
    window_lost = true;
    log_printf("MAIN: the window is lost (%s); nothing more is drawn\n", why);
}

bool device_window_lost()
{
    return window_lost;
}

int device_set_swap_interval(uint8_t interval)
{
    if (!device_open) return 0;
    return ops()->set_swap_interval(interval, g_wm);
}

void device_set_vsync(uint8_t on, wmanager *wm)
{
    if (on)
        wm->flags |= WM_FLAG_VSYNC;
    else
        wm->flags &= ~WM_FLAG_VSYNC;
    device_set_swap_interval(on ? 1 : 0);
}

void device_read_event(wmanager *wm)
{
    const wm_device_ops *d = ops();
    const int got = device_open ? d->read_one(wm) : 0;
    if (!got) {
        // With events waiting the step goes on at once; otherwise the idle
        // sleep is what keeps the loop from spinning. The count is only a
        // hint here (an event posted right after the read waits one idle
        // period at most), so it is read without the queue lock.
        if (__atomic_load_n(&wm->queue_count, __ATOMIC_ACQUIRE) == 0) {
            if (wm->flags & WM_FLAG_YIELD)
                sched_yield();
            else
                d->sleep_ms(device_timing.idle_sleep_ms, d->user);
        }
    }
    const uint32_t now = d->ticks_ms(d->user);
    if (now - device_timing.last_tick_ms >= device_timing.tick_period_ms) {
        wm->frame_tick = 1;
        device_timing.last_tick_ms = now;
    }
}

void device_fill_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha)
{
    if (!g_wm || !device_open || window_lost) return;
    ops()->fill_rect(x1, y1, x2, y2, color, alpha, g_wm);
}

void device_gl_lock()
{
    wmanager *wm = g_wm;
    if (wm && wm->gl_lock_ready) bmutex_lock(&wm->gl_mutex);
}

void device_gl_unlock()
{
    wmanager *wm = g_wm;
    if (wm && wm->gl_lock_ready) bmutex_unlock(&wm->gl_mutex);
}

void device_gl_sync()
{
    device_gl_lock();
    device_gl_unlock();
}

void device_bind_screen_framebuffer()
{
    if (!g_wm || !device_open) {
        log_printf("device_bind_screen_framebuffer(): not available without a window\n");
        return;
    }
    ops()->bind_screen_framebuffer(g_wm);
}
