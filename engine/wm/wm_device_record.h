// device_record: a window device without a window, for the unit tests. It
// records what the window manager asks of the platform (opens, swaps, swap
// intervals, filled rectangles, sleeps), keeps an injected clock, and hands
// out scripted input when the loop reads events.
#pragma once

#include <stdint.h>

#include "engine/wm/wm_device.h"

struct wm_record_fill {
    int32_t x1, y1, x2, y2;
    uint32_t color;
    int32_t alpha;
};

enum { WM_RECORD_FILLS = 256 };

struct wm_record_device {
    // The injected clocks; sleeps move both forward when advance_on_sleep
    // is set.
    uint32_t now_ms;
    uint32_t now_hires;
    uint8_t advance_on_sleep;
    int32_t open_result; // what open answers (0 success)

    int32_t opens, closes, gl_inits, projections, swaps;
    int32_t swap_interval_calls;
    int32_t last_swap_interval;
    int32_t sleeps;
    int32_t slept_ms;
    int32_t reads;
    int32_t framebuffer_binds;
    // Every fill is counted; the first WM_RECORD_FILLS are kept.
    int32_t fill_count;
    wm_record_fill fills[WM_RECORD_FILLS];

    // Called on every read: posts what the platform would have delivered
    // and returns 1 when it read an event, 0 when none was pending. Null
    // means nothing is ever pending.
    int (*input)(wmanager *wm, void *user);
    void *input_user;
};

// Clears the record and makes it the device in use; device_select(nullptr)
// returns to the X11 device.
void device_record_select(wm_record_device *rec);
// Moves both injected clocks forward.
void device_record_advance(wm_record_device *rec, uint32_t ms);
