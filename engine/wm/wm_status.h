// wm_status: two small engine services that applications may use, the
// status line and the divider.
//
// The status line shows a short message (lines separated by LF) in a strip
// along the bottom of the screen for a few seconds; a new message replaces
// the text and starts the time again, a click removes it.
//
// The divider is a draggable handle window: dragging it with the left
// button moves it, moves up to two attached dividers with it, keeps a
// follower window on its side of it (pushing it along, never pulling it),
// and turns the vertical movement into a value within a range, reported
// through the divider's action handler on every drag step. It can show the
// time of day. Windows attached to a divider or following it are kept with
// their ids, so one that was removed (and whose record may hold another
// window by now) is forgotten rather than moved. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

// Shows the text in the status line for seconds (0 means 2).
void show_status_message(const char *text, int32_t seconds, wmanager *wm);
// Removes the status line and its timer, if any.
void hide_status_message(wmanager *wm);
int status_message_timer(void *user_data, window_timer *timer, wmanager *wm);
int status_window_handler(window_event *event, wmanager *wm);
// The status line's window, null when none is shown.
window *status_window();
// Forgets the status line (no window, no timer); win_init calls it.
void status_reset();

enum { DIVIDER_LINKS = 2 };

// A window the divider moves or pushes, with the id it had when it was
// given, so that a removed one is recognised.
struct divider_link {
    struct window *window;
    uint16_t id;
};

struct divider_data {
    struct window *window;
    int32_t press_x, press_y;       // pointer at the press, screen units
    int32_t x_at_press, y_at_press; // the divider's position at the press
    int32_t value_at_press;
    uint32_t color;   // its own colour, restored after a drag
    int32_t min, max; // range of the value; equal: no value
    int32_t value;
    divider_link attached[DIVIDER_LINKS];
    int32_t attached_x[DIVIDER_LINKS], attached_y[DIVIDER_LINKS];
    divider_link follower;
    uint8_t follower_below; // the follower lay below it at the press
    uint8_t vertical;       // frame lines left and right
    uint8_t clock;          // shows hours and minutes
    uint8_t pressed;
    struct window *previous_focus;
};

// Creation options of the next divider; the divider resets them all.
extern int32_t divider_next_min;
extern int32_t divider_next_max;
extern uint8_t divider_next_vertical;
extern uint8_t divider_next_clock;
void divider_reset_options();

int divider_handler(window_event *event, wmanager *wm);
// These take a divider window with its record; other windows are ignored.
void divider_attach_window(window *divider, window *win, int32_t slot);
void divider_set_follower(window *divider, window *win);
void divider_set_range(window *divider, int32_t min, int32_t max);
int32_t divider_get_value(window *divider);
// follower_below = the follower's top is at or below the divider's bottom.
void divider_note_follower_side(divider_data *d, window *divider);
// Keeps the follower on the side it lay at the press; only its y changes.
void divider_keep_follower_side(divider_data *d, window *divider);
