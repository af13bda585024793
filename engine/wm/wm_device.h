// device: the window device beneath the window manager. Every X11, GLX and
// OpenGL call of the window manager core goes through the functions here.
//
// The platform work is a record of function pointers (wm_device_ops): the
// X11/GLX device by default, or the recording device of the unit tests,
// selected at run time with device_select. The rules that do not depend on
// the platform (frame periods, the text zoom, the idle sleep and the frame
// tick, the GL lock) stand here once for both.
//
// The VM and the compiler use only the GL lock, the framebuffer rebinding
// and the message dialog; they work also without a window manager.
#pragma once

#include <stdint.h>

// The modal message dialog, show_dialog, which the VM and the compiler reach
// through this header.
#include "engine/wm/wm_dialog.h"

struct wmanager;

struct wm_device_ops {
    const char *name;
    // Opens the display and the window of default_width x default_height
    // pixels (already taken from the profile and clamped to at least 1) and
    // makes its context current. 0, or 1 with the reason logged.
    int (*open)(const char *title, int32_t width, int32_t height, wmanager *wm);
    // Restores the keyboard's auto-repeat, destroys the window and closes
    // the display.
    void (*close)(wmanager *wm);
    // Reads at most one pending platform event and posts what it means to
    // the engine queue. 1 when an event was read, 0 when none was pending.
    int (*read_one)(wmanager *wm);
    // Logs the OpenGL identification, finds the swap-control functions and
    // sets the fixed OpenGL state.
    void (*gl_init)(wmanager *wm);
    // Viewport and projection from the device size, the zoom and the angle.
    void (*setup_projection)(wmanager *wm);
    // Synchronises with the server, flushes OpenGL and swaps the buffers.
    void (*swap)(wmanager *wm);
    // The first available swap-control call; its result, 0 when none.
    int (*set_swap_interval)(int32_t interval, wmanager *wm);
    // Fills [x1, x2) x [y1, y2), UI units, with a colour and an opacity.
    void (*fill_rect)(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
                      wmanager *wm);
    void (*bind_screen_framebuffer)(wmanager *wm);
    // The clocks: milliseconds and 1/50000 s.
    uint32_t (*ticks_ms)(void *user);
    uint32_t (*ticks_hires)(void *user);
    // The idle sleep (and yield with a 0 count).
    void (*sleep_ms)(int32_t ms, void *user);
    void *user;
};

// The X11/GLX device and the device in use (the X11 one unless a test chose
// another). Selecting null goes back to the X11 device.
extern const wm_device_ops device_x11_ops;
void device_select(const wm_device_ops *ops);
const wm_device_ops *device_current();

// Device timing, shared by both devices: reset by device_start.
struct wm_device_timing {
    int32_t idle_sleep_ms;   // 1000 div max_fps
    uint32_t tick_period_ms; // 1000 div max_fps
    uint32_t last_tick_ms;
    int32_t modifiers;   // EV_FLAG_ modifier bits held now
    int32_t start_flags; // the window manager's flags at start
};
extern wm_device_timing device_timing;

// The largest window width or height: the largest texture the screen is
// drawn with, and within the 16-bit size fields of windows.
enum { DEVICE_MAX_SIZE = 16384 };

// Starts the device: frame periods, the window size from the profile keys
// "width" and "height", the text zoom, then the platform's window. 0, or 1.
int device_start(const char *title, int32_t default_width, int32_t default_height, wmanager *wm);
// Waits for the GL lock's holders, then closes the platform's window.
void device_end(wmanager *wm);
void device_gl_init(wmanager *wm);
void device_setup_projection(wmanager *wm);
// The text zoom of the bitmap fonts from the PPI, the zoom, "fixedppi" and
// the UI scale; "fixedppi" may also change the zoom (never below 1).
void recalc_text_zoom(wmanager *wm);
// Shows the back buffer when anything was drawn since the last present.
void device_present_frame();
// Marks the window as lost: destroyed from outside, or an X request on it
// failed. From then on nothing draws on it or presents it; the first reason
// is logged. device_start makes a new window that is not lost.
void device_mark_lost(const char *why);
bool device_window_lost();
void device_set_vsync(uint8_t on, wmanager *wm);
int device_set_swap_interval(uint8_t interval);
// Reads at most one platform event, sleeps the idle period when there was
// none and the queue is empty, and raises the frame tick.
void device_read_event(wmanager *wm);
void device_fill_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                      int32_t alpha);
// The X pixel value of a colour word (0x00BBGGRR), also stored in the
// given XColor record; cached by 15-bit colour. 0 without a display.
uint32_t device_alloc_x11_color(void *x_color, uint32_t color);
// The clocks of the device in use.
uint32_t device_ticks_ms();
uint32_t device_ticks_hires();

// The GL lock of the current window manager; nothing while there is none.
void device_gl_lock();
void device_gl_unlock();
void device_gl_sync();
void device_bind_screen_framebuffer();
