// wm_keyboard: the on-screen keyboard for touch screens and pens.
//
// With the window manager's show_virtual_keyboard on (profile key
// "show_virt_kbd", "hide_virt_kbd" switches it off again), releasing the
// left button in an editing text field opens a panel in the middle of the
// screen over a full-screen background: a copy of the field on top and four
// rows of keys below, with BCK, SHIFT, SP, CANCEL and ENTER. It waits in a
// modal loop; ENTER copies the edited text back into the field and calls
// the field's action handler, CANCEL drops it. One keyboard at a time; main
// thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    VIRT_KBD_NONE = 0,
    VIRT_KBD_CANCEL = 2,
    VIRT_KBD_ENTER = 3,
    VIRT_KBD_SHIFT = 4,
    VIRT_KBD_BACKSPACE = 8,
};

struct keyboard_data {
    int32_t pointer_x, pointer_y; // window coordinates, -1 none
    int32_t key;                  // the key under the pointer, found while drawing; 0 none
    int32_t shift;
};

// Opens the keyboard for the text field and returns when it closes; at once
// when the setting is off or a keyboard is open.
void virt_kbd_show(window *field, wmanager *wm);
// Hides the key window of an open keyboard, which ends its loop.
void virt_kbd_close(wmanager *wm);
// The window handler of the key window "kbd".
int virt_kbd_handler(window_event *event, wmanager *wm);
// Draws one row of keys: labels ("~" ends the row), widths in units, codes,
// the row's y and the pointer; notes the key under the pointer.
void virt_kbd_draw_row(const char *const *labels, const int32_t *widths, const int32_t *codes,
                       int32_t y, int32_t pointer_x, int32_t pointer_y, keyboard_data *k,
                       window *win, wmanager *wm);
// The open keyboard's windows, null while none is open.
window *virt_kbd_panel();
window *virt_kbd_field();
// Forgets the module state; win_init calls it.
void virt_kbd_reset();
