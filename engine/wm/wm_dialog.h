// wm_dialog: the modal dialog and its input items.
//
// show_dialog shows a message with a row of buttons, optionally with input
// items (number fields, sliders, text fields, labels, menu buttons), and
// waits in a modal loop until the user presses a button (or, with the body
// focused, a key: Enter or "y" press the first of one or two buttons, "n"
// the second of two, Escape closes with -1). A leading "!" makes an
// attention dialog whose body and buttons pulse towards the frame colour.
// The items write their state back into the caller's array on every change,
// so it is current whichever button ends the dialog. Without a started
// window manager (the headless runner, the compiler's tests) the text goes
// to the log and the answer is 0. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    DIALOG_ITEM_END = 0,
    DIALOG_ITEM_DECIMAL = 1,
    DIALOG_ITEM_HEX = 2,
    DIALOG_ITEM_SLIDER = 3,
    DIALOG_ITEM_TEXT = 4,
    DIALOG_ITEM_LABEL = 5,
    DIALOG_ITEM_MENU = 6,
    // Any other type makes no window and is never updated.
};

enum {
    DIALOG_ITEM_FLAG_FOCUS = 0x1, // this item has the focus when the dialog opens
};

// One input item, in a caller-owned array ended by an item of type 0.
struct dialog_item {
    int32_t type;   // DIALOG_ITEM_
    int32_t min;    // types 1, 2, 3
    int32_t max;
    int32_t value;  // in: the initial value; out: the value at the end (type 6: the menu item)
    int32_t normal; // slider: the value marked as normal
    // Type 3: the slider's name (copied). Type 4: the text, an engine block
    // or null, replaced by a new block on every edit and the caller's to
    // free afterwards; a text that is not an engine block is refused with a
    // log line and the item starts empty. Types 5 and 6: the window name
    // (kept, not copied).
    char *text;
    const char *menu; // type 6: the menu text (kept, not copied)
    uint8_t flags;    // DIALOG_ITEM_FLAG_
    struct window *window;   // set by the dialog: the item's window
};

struct dialog_data {
    struct window *window;     // the body
    const char *text;   // after a leading "!"
    int32_t *result;    // null once the call that owns it has returned
    char **button_names; // copies
    struct window **buttons;
    int32_t button_count;
    dialog_item *items; // null once the call that owns them has returned
    int32_t blink_timer; // -1 none
    uint32_t blink_start;
    uint32_t saved_color;
};

// The items of the next show_dialog; it resets the option.
extern dialog_item *dialog_next_items;

// The index of the pressed button (0-based), -1 for Escape, 0 when the exit
// request ended the wait (the dialog is then removed). text is UTF-8, lines
// separated by "\n"; buttons is a ";"-separated list of captions.
int show_dialog(const char *text, const char *buttons);
// The number of show_dialog calls waiting now; the file browser refuses to
// open while it is not 0.
int32_t open_dialog_count();
// Clears the option and the open-dialog count; win_init calls it.
void dialog_reset();

int dialog_handler(window_event *event, wmanager *wm);
int dialog_button_handler(void *user_data, window *button, wmanager *wm);
int dialog_item_handler(void *user_data, window *item, wmanager *wm);
// The number field's value limited to its range; 0 for no window.
int32_t dialog_num_item_value(window *field, wmanager *wm);
int dialog_blink_timer(void *user_data, window_timer *timer, wmanager *wm);
