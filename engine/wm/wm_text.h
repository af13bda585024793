// wm_text: the one-line text field.
//
// The field keeps its text as 32-bit code points and hands it out as UTF-8.
// As a number field (decimal or hexadecimal, with a minimum and a maximum)
// it has "-" and "+" autorepeat buttons at its right end; as a text field an
// "x" button that clears it, shown while it edits a text that is not empty.
// A read-only field shows the end of a long text. Editing starts with the
// focus or a click and ends with Enter (which calls the action handler),
// Escape or the loss of the focus; with notify_each_edit the action handler
// runs after every edit. Releasing the left button in an editing field
// opens the on-screen keyboard when the window manager has it switched on.
// Ctrl keys are not handled, so they reach the field's children.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    TEXT_FORMAT_TEXT = 0,
    TEXT_FORMAT_DECIMAL = 1,
    TEXT_FORMAT_HEX = 2,
    TEXT_SCALE_NORMAL = 256,
};

struct text_data {
    struct window *window;
    struct window *clear_button; // null for number fields
    uint32_t *text;       // code points ended by 0; capacity = block size / 4
    char *utf8_copy;      // the last result of text_get_text
    int32_t cursor;       // typing inserts before this code point
    int32_t editing;
    int32_t notify_each_edit;
    int32_t no_keyboard;
    int32_t text_scale;   // font scale in 1/256
    int32_t format;       // TEXT_FORMAT_
    int32_t min, max;     // range of a number field
    uint8_t empty_zero;   // a number field shows 0 as an empty text
    int32_t read_only;
    struct window *previous_focus;
    uint8_t preview;      // a character shown once over the field, 0 none
};

// Creation options of the next field; the field resets them all
// (text_next_scale back to TEXT_SCALE_NORMAL).
extern int32_t text_next_no_keyboard;
extern int32_t text_next_notify_each_edit;
extern int32_t text_next_read_only;
extern int32_t text_next_format;
extern int32_t text_next_min;
extern int32_t text_next_max;
extern uint8_t text_next_empty_zero;
extern int32_t text_next_scale;
void text_reset_options();

int text_handler(window_event *event, wmanager *wm);

// Nothing for a null window or text. The cursor moves back to the end when
// it lay beyond it.
void text_set_text(window *win, const char *text, wmanager *wm);
// The text as UTF-8, owned by the field and valid until the next call or
// the field's removal; null for no window.
char *text_get_text(window *win, wmanager *wm);
// The value limited to min..max, in decimal (format 1) or upper-case
// hexadecimal, empty for 0 when empty_zero is set.
void text_set_value(window *win, int32_t value, wmanager *wm);
// The cursor, limited to 0..length of the text.
void text_set_cursor_pos(window *win, int32_t index, wmanager *wm);
int32_t text_get_cursor_pos(window *win);
// The field's text read as a number (decimal for format 1, else
// hexadecimal) and limited to min..max; 0 for no window.
int32_t text_get_number(window *win, wmanager *wm);

void text_show_clear_button(text_data *t);
void text_hide_clear_button(text_data *t);
// The small buttons' action handlers (user data: the field's record).
int text_clear_button_handler(void *user_data, window *button, wmanager *wm);
int text_minus_button_handler(void *user_data, window *button, wmanager *wm);
int text_plus_button_handler(void *user_data, window *button, wmanager *wm);
