// wm_event: the engine event queue, the main loop's step and idle work, the
// dispatch of events to windows, and the frame-tick timers.
//
// Any thread may post events (under queue_mutex); everything else runs on
// the main thread and is re-entrant, because modal loops call the step and
// the idle work themselves.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    // Ten seconds of 1/50000 s: a last press that far back never pairs with
    // the next press as a double click. New windows start with it, and the
    // second press of a double click is pushed back by it so that a third
    // quick press does not pair again.
    EV_PRESS_LONG_AGO = 500000,
};

// Queues an event stamped with the current time. 0, or 1 when the queue
// is full (the event is dropped).
int send_event(window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y, uint16_t key,
               uint16_t scancode, uint16_t pressure, uint32_t unicode, wmanager *wm);
// The same with the time the event happened, when the device knows it.
int send_event_at(uint32_t time, window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y,
                  uint16_t key, uint16_t scancode, uint16_t pressure, uint32_t unicode,
                  wmanager *wm);
int send_simple_event(window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y,
                      uint16_t key, uint16_t pressure, wmanager *wm);
// Queues copies of the events with their own times. 0, or 1 when the queue
// filled up first (the rest are dropped).
int send_events(const window_event *events, int32_t count, wmanager *wm);

// Lets the device read one platform event, then takes the oldest queued
// event, finds its target and dispatches it. 1 when an event was
// dispatched.
int event_loop_step(window_event *event, wmanager *wm);
// Frame-tick work (allocation-error dialog, timers, the frame hook), the
// one redraw of the tree, the swap and the coalescing of moves. 1 when the
// exit request is set.
int event_loop_idle(wmanager *wm);

// 0 when the event is to be delivered (its window may have been set), 1
// when it is dropped.
int resolve_event_window(window_event *event, wmanager *wm);
// The application hook first, then the target and its children, on a copy
// of the event.
void dispatch_event(window_event *event, wmanager *wm);
// The same on the event itself, for an event made for this one dispatch
// (the focus events): what the hook and the handlers change stays in it.
void dispatch_own_event(window_event *event, wmanager *wm);
// 1 when the target or one of its children handled the event.
int handle_event(window_event *event, wmanager *wm);

// A timer of delay milliseconds, run on frame ticks. Its id, or -1 when all
// 16 slots are in use.
int32_t add_timer(window_timer_handler handler, void *user_data, int32_t delay, wmanager *wm);
void remove_timer(int32_t id, wmanager *wm);
// Starts the timer's delay again from now.
void reset_timer(int32_t id, wmanager *wm);
// Moves the used slots down in order.
void compact_timers(wmanager *wm);

// Asks for a redraw of the whole tree at the next idle step.
void screen_changed();
