// wmanager: start-up, shutdown and soft reset of the window manager.
#include "engine/wm/wm.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/region.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_theme.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_prefs_ui.h"
#include "engine/wm/wm_shortcuts.h"
#include "engine/wm/wm_status.h"
#include "engine/wm/wm_widget.h"

namespace {

// The event passed to the application hook on every frame tick.
window_event frame_event;

// A key counts as present when reading it with the default -1 gives
// anything else.
bool present(const char *key)
{
    // A stored 0 still counts as present, so a key such as noborder takes effect through being
    // there, whatever its value; only a stored -1 looks absent.
    return profile_get_int_value(key, -1, nullptr) != -1;
}

// A value-initialised slot has a null handler, which is the mark of a free slot. Timer ids held
// from before this call mean nothing afterwards.
void clear_timers(wmanager *wm)
{
    for (int i = 0; i < WM_MAX_TIMERS; i++)
        wm->timers[i] = window_timer{};
    wm->timer_count = 0;
    wm->last_timer_id = 0;
}

} // namespace

window_event *wm_frame_event()
{
    return &frame_event;
}

// Profile values are merged over the caller's flags before the device starts, and defaults that
// the device may fill in are settled after it. The result is 1 when either the device or the fonts
// fail; initialised becomes 1 only at the very end.
int win_init(const char *title, int32_t width, int32_t height, int32_t flags, int32_t argc,
             char **argv, wmanager *wm)
{
    wm->argc = argc;
    wm->argv = argv;
    wm->initialised = 0;
    wm->queue_count = 0;
    wm->queue_first = 0;
    frame_event = window_event{};
    frame_event.type = EV_FRAME;
    g_wm = wm;

    bmutex_init(&wm->queue_mutex, 0);
    bmutex_init(&wm->gl_mutex, 0);
    wm->gl_lock_ready = 1;

    const char *name = profile_get_str_value("windowname", title, nullptr);
    if (present("noborder")) flags |= WM_FLAG_NO_BORDER;
    const int32_t rotate = profile_get_int_value("rotate", -1, nullptr);
    // Quarter turns go into the two WM_FLAG_ANGLE bits: 270 gives 3, stored as 0x30, and 450 gives
    // 5, which the mask wraps to 1. The bits are ORed in, so an angle already in the caller's
    // flags is combined with this one, not replaced.
    if (rotate > 0) flags |= ((rotate / 90) & 3) << 4;
    const int32_t zoom = profile_get_int_value("zoom", -1, nullptr);
    // Three bits hold the zoom: 2 becomes 0x4000, while 8 is shifted out by the mask and reads
    // back as 0, which then turns into 1.
    if (zoom > 0) flags |= (zoom << 13) & 0xFFFF;
    if (present("nocursor")) flags |= WM_FLAG_NO_CURSOR;
    if (present("fullscreen")) flags |= WM_FLAG_FULLSCREEN;
    if (present("vsync")) flags |= WM_FLAG_VSYNC;
    flags |= WM_FLAG_COALESCE;
    wm->flags = flags;

    wm->exit_request = 0;
    wm->restart_request = 0;
    wm->exit_code = 0;
    wm->root = nullptr;
    wm->trash = nullptr;
    wm->busy_depth = 0;
    wm->data_pending_count = 0;
    wm->draw_depth = 0;
    wm->deferred_removal_count = 0;
    widgets_reset(wm);
    status_reset();
    shortcuts_reset_state();
    prefs_reset_state();
    prefs_ui_reset_state();
    divider_reset_options();
    clear_timers(wm);
    wm->next_window_id = 0;
    wm->screen_angle = (flags >> 4) & 3;
    wm->drawing_now = 1;
    wm->zoom = (flags >> 13) & 7;
    // The zoom is a divisor further down, so 0, meaning none was given, must become 1.
    if (wm->zoom == 0) wm->zoom = 1;

    wm->ppi = profile_get_int_value("ppi", 0, nullptr);
    // The profile holds the scale in 1/256 steps, so 512 gives 2.0; 0 stands for not set until the
    // device has started.
    wm->ui_scale = (float)profile_get_int_value("scale", 0, nullptr) / 256.0f;
    wm->screen_lock_depth = 0;
    wm->screen_locked = 0;
    wm->change_counter = 0;
    wm->show_virtual_keyboard = 0;
    if (present("show_virt_kbd")) wm->show_virtual_keyboard = 1;
    // Tested last, so hiding wins when both keys are present.
    if (present("hide_virt_kbd")) wm->show_virtual_keyboard = 0;

    wm->pointer_x = wm->pointer_y = -1;
    wm->pointer_index = nullptr;
    wm->pointer_index_count = 0;
    wm->pointer_index_version = 0;
    wm->pointer_index_root = nullptr;
    wm->focus_window = nullptr;
    wm->previous_focus_window = nullptr;
    wm->capture_window = nullptr;
    wm->default_window = nullptr;
    wm->focus_id = wm->previous_focus_id = 0;
    wm->draw_target = nullptr;
    wm->draw_skip = 1;
    wm->draw_transparency = 255;

    log_printf("MAIN: device start\n");
    wm->max_fps = profile_get_int_value("maxfps", 60, nullptr);
    const int r = device_start(name, width, height, wm);
    if (r != 0) {
        log_printf("Error in device_start() %d\n", r);
        return 1;
    }

    // These defaults wait until after device_start so that values it stores in the record are
    // kept. The zoom division comes after the default: 110 at zoom 2 becomes 55.
    if (wm->ppi == 0) wm->ppi = 110;
    if (wm->zoom > 1) wm->ppi = wm->ppi / wm->zoom;
    if (wm->ui_scale == 0) wm->ui_scale = 1.0f;

    if (present("touchcontrol")) wm->flags |= WM_FLAG_TOUCH;
    // Pen control overrides both the touchcontrol key and a touch flag that was already set.
    // touch_control is derived afterwards and must agree with the flag.
    if (present("pencontrol")) wm->flags &= ~WM_FLAG_TOUCH;
    wm->touch_control = (wm->flags & WM_FLAG_TOUCH) ? 1 : 0;

    device_set_swap_interval((wm->flags & WM_FLAG_VSYNC) ? 1 : 0);

    log_printf("MAIN: screen_angle = %d\n", wm->screen_angle * 90);
    log_printf("MAIN: screen_zoom = %d\n", wm->zoom);
    log_printf("MAIN: screen_ppi = %d\n", wm->ppi);
    log_printf("MAIN: screen_scale = %d / 256\n", (int)(wm->ui_scale * 256));
    log_printf("MAIN: screen_xsize = %d\n", wm->screen_xsize);
    log_printf("MAIN: screen_ysize = %d\n", wm->screen_ysize);

    wm->points_buffer = nullptr;
    wm->polygon_buffer = nullptr;
    wm->draw_font_scale = 256;
    wm->draw_polygon_flags = 0;
    wm->soft_buffer = nullptr;
    if (fonts_start(wm) != 0) {
        // The device is already running here, so a font failure has to end it before returning.
        device_end(wm);
        return 1;
    }
    wm_theme_compute_metrics(&wm_font_measures, wm);
    wm->default_font = 1;

    wm->builtin_theme = profile_get_int_value("builtin_theme", 3, nullptr);
    load_color_theme(wm);

    log_printf("MAIN: wmanager initialized\n");
    wm->initialised = 1;
    return 0;
}

void win_deinit(wmanager *wm)
{
    // Teardown runs in reverse dependency order: window records and screen locks go first, then
    // buffers and fonts, then the device, and last the mutexes.
    wm_free_trash(wm);
    wm_free_pointer_index(wm);
    if (wm->screen_lock_depth > 0) {
        log_printf("MAIN: WARNING. Screen is still locked (%d)\n", wm->screen_lock_depth);
        while (wm->screen_lock_depth > 0)
            screen_unlock(nullptr, wm);
    }
    bmem_free(wm->points_buffer);
    bmem_free(wm->polygon_buffer);
    wm->points_buffer = nullptr;
    wm->polygon_buffer = nullptr;
    fonts_stop(wm);
    // The device restores the keyboard's auto-repeat, waits for every
    // holder of the GL lock and closes the window.
    device_end(wm);
    // Cleared before gl_mutex is destroyed, because the flag promises that the mutex exists.
    wm->gl_lock_ready = 0;
    bmutex_destroy(&wm->queue_mutex);
    bmutex_destroy(&wm->gl_mutex);
    wm->initialised = 0;
    g_wm = nullptr;
}

// Leaves the device, the fonts, the window tree and the queued events as they are.
void wm_soft_reset(wmanager *wm)
{
    load_color_theme(wm);
    clear_timers(wm);
    wm->default_window = nullptr;
    wm->exit_request = 0;
    wm->restart_request = 0;
    wm->exit_code = 0;
}
