// wm_scrollbar: the scrollbar widget: an integer value from 0 to a maximum.
//
// The thumb form is the scroll bar of lists: a proportional thumb that is
// dragged, two arrow buttons at the far end and the wheel. The compact form
// is a named slider for settings: it shows its name and its value as text
// (or a value name, or hexadecimal) over a filled bar; when it is too short
// for its arrows a press opens a wide "Expanded controller" while the user
// drags. A change (from a press, an arrow or a wheel step) can be bracketed
// by a begin and an end callback. The scrollbar's action handler is called
// on every change; action_code is not used. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

// Called with the value when a change begins and when it ends.
typedef void (*scrollbar_change_callback)(void *user_data, window *win, int32_t value);

enum {
    SCROLLBAR_HEX_NONE = 0,
    SCROLLBAR_HEX_FRACTION = 1, // the value as a fraction of max, 0..0x8000
    SCROLLBAR_HEX_VALUE = 2,    // value + offset in hexadecimal
    SCROLLBAR_TEXT_BYTES = 64,
    SCROLLBAR_VALUE_NAME_BYTES = 31,
};

struct scrollbar_data {
    struct window *window;
    struct window *arrow1, *arrow2;
    uint8_t arrows_swapped; // the first arrow increments
    uint8_t vertical;
    uint8_t reversed;       // thumb form: the value grows towards the top or left
    uint8_t compact;
    char *name;             // owned
    char *value_names;      // owned; "/" separated, an escaped "/" stored as byte 1
    int32_t max;
    int32_t normal;         // value marked as normal, 0 none
    int32_t page;
    int32_t step;
    int32_t value;
    uint8_t dragging;
    int32_t drag_x, drag_y; // pointer at the press, window coordinates
    int32_t value_at_press;
    int32_t value_offset;   // added to the value in its text
    int32_t length;         // the bar's length along its axis less both arrows
    int32_t min_length;     // compact: below it the arrows hide
    int32_t arrow_size;     // 0 while hidden
    struct window *controller;
    char text_buffer[SCROLLBAR_TEXT_BYTES];
    const char *shown_name;
    const char *shown_text;
    int32_t pointer_x, pointer_y;
    int32_t thumb_pos, thumb_length;
    float value_per_pixel;
    int32_t travel;
    int32_t hex_mode;       // SCROLLBAR_HEX_
    uint8_t in_change;
    scrollbar_change_callback begin_callback, end_callback;
    void *begin_user_data, *end_user_data;
    struct window *previous_focus;
};

struct expanded_controller_data {
    struct window *window;
    struct window *scrollbar;
};

// Creation options of the next scrollbar; the scrollbar resets them all.
extern uint8_t scrollbar_next_vertical;
extern uint8_t scrollbar_next_reversed;
extern uint8_t scrollbar_next_compact;
extern int32_t scrollbar_next_hex_mode;
extern scrollbar_change_callback scrollbar_next_begin_callback;
extern scrollbar_change_callback scrollbar_next_end_callback;
extern void *scrollbar_next_begin_user_data;
extern void *scrollbar_next_end_user_data;
void scrollbar_reset_options();

int scrollbar_handler(window_event *event, wmanager *wm);
int scrollbar_ctl_handler(window_event *event, wmanager *wm);

// Every function below does nothing (or answers 0) for a null window or a
// window without its record.
// The value as given; max, page and step only when not negative.
void scrollbar_set(window *win, int32_t value, int32_t max, int32_t page, int32_t step,
                   wmanager *wm);
// The value limited to 0..max.
void scrollbar_set_value(window *win, int32_t value);
int32_t scrollbar_get_value(window *win, wmanager *wm);
void scrollbar_set_value_offset(window *win, int32_t offset);
void scrollbar_set_hex_mode(window *win, int32_t mode);
void scrollbar_set_normal_value(window *win, int32_t value);
// Copies the caption; null frees it.
void scrollbar_set_name(window *win, const char *name, wmanager *wm);
// Copies a "/"-separated list of value names ("//" is a "/" inside a name);
// null frees it.
void scrollbar_set_values(window *win, const char *names);

// The steps of each draw, exported for the controller and the tests.
void scrollbar_take_arrow_size(window *win);
void scrollbar_recalc_size(window *win);
void scrollbar_make_value_text(window *win);
void scrollbar_draw_vmarker(window *win, int32_t y);
void scrollbar_draw_hmarker(window *win, int32_t x);
// The arrows' action handler and their own callback (user data: the record).
int scrollbar_button_handler(void *user_data, window *arrow, wmanager *wm);
int scrollbar_arrow_release(void *user_data, window *arrow, wmanager *wm);
