// wm_widget: what every standard widget shares: the check for a window
// without its record, the call of a widget's action handler, and the nested
// event loop through which the modal operations (show_dialog,
// show_popup_menu, the on-screen keyboard) wait for the user.
//
// A widget is an ordinary window whose handler implements a control. Its
// record is the window's data block, sized by the handler's EV_DATA_SIZE
// answer and filled by its EV_CREATED step; most records begin with the
// widget's own window. Creation options are module variables named after
// the widget kind (button_next_menu, text_next_read_only, ...): a creator
// sets them right before new_window, and the widget's EV_CREATED step reads
// them and resets every option of its kind, so they apply to one widget.
// A widget reports a user action by calling its window's action handler
// (action user data, window, wmanager). Buttons, labels and scrollbars
// remember the window that had the focus before them and give the focus
// back when the left button is released. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

// 1 (with the log line "ERROR: Event to window (%s) without data") for an
// event other than EV_DATA_SIZE whose window has no record; then the
// handler answers 0. Otherwise 0.
int window_data_check(window_event *event);
// Calls the action handler of the window stored first in the window's
// record with that window's action user data, the given window and the
// wmanager; nothing when the record, its window or the handler is missing.
void widget_call_action(window *win, wmanager *wm);

// What a widget answers for an event it has no step for: 1 for the touch
// events, which widgets take without effect, 0 for the rest (offered to
// the children).
int widget_default_answer(const window_event *event);
// What a window that keeps the pointer to itself answers for an event it has
// no step for: 1 for mouse presses, mouse moves and the touch events, taken
// without effect so that they reach no window below it; 0 for the rest.
int widget_pointer_answer(const window_event *event);

// Shows a window in front of its siblings, recalculates the regions and
// redraws the root: how the standard windows come on screen.
void widget_show_in_front(window *win, wmanager *wm);

// A copy of the text in an engine block tagged with the caller's name (the
// widgets' memory tags), or null when it cannot be allocated.
char *widget_strdup(const char *text, const char *tag);

// Why a modal loop ended.
enum {
    WIDGET_MODAL_DONE = 0, // the end flag was set or the watched window went
    WIDGET_MODAL_EXIT = 1, // the exit request ended it
};

// The nested event loop of the modal operations: event_loop_step and
// event_loop_idle with an event buffer of its own until the exit request,
// until *end_flag (when given) is not 0, or until the watched window (when
// given) is hidden, removed or its record reused for another window. A
// second watched window may be given (the keyboard also watches the field
// it edits). Other windows and timers go on working and loops nest.
int widget_modal_loop(window *watched, window *also_watched, const volatile int32_t *end_flag,
                      wmanager *wm);

// Resets the creation options of every widget kind and the module state of
// the modal operations; win_init calls it.
void widgets_reset(wmanager *wm);
