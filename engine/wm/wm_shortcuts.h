// wm_shortcuts: the "Shortcuts" window, which shows the actions of section 0
// of the default keymap in a list and the four key bindings of the chosen
// action as four buttons. A binding button followed by a key combination
// binds it (modifier keys alone never complete a capture); "Reset to
// defaults" gives the action its default bindings back. Every change is
// saved to the default profile at once. One window at most; main thread
// only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum { SHORTCUT_SLOTS = 4, SHORTCUT_CAPTION_BYTES = 128 };

struct shortcuts_data {
    struct window *window;
    struct window *action_list;
    struct window *slot_buttons[SHORTCUT_SLOTS];
    char captions[SHORTCUT_SLOTS][SHORTCUT_CAPTION_BYTES];
    struct window *reset_button;
    struct window *close_button;
    int32_t selected_action;
    uint8_t capturing;
    int32_t capture_slot;
    int32_t held_keys;
    int32_t captured_key;
    int32_t captured_flags;
};

// Opens the window; nothing when it is open already.
void open_shortcuts_window(wmanager *wm);
// The window's frame, null while none is open.
window *shortcuts_window();

int shortcuts_handler(window_event *event, wmanager *wm);
// Action handlers (user data: the window's record).
int shortcuts_capture(void *user_data, window *win, wmanager *wm);
int shortcuts_reset(void *user_data, window *win, wmanager *wm);
int shortcuts_close(void *user_data, window *win, wmanager *wm);
int shortcuts_list_handler(void *user_data, window *win, wmanager *wm);
// Rebuilds the four binding texts of the selected action.
void shortcuts_refresh(shortcuts_data *d, wmanager *wm);

// The name of a key: for 33 to 126 the character itself (letters in upper
// case), for other codes from 8 to 156 the name of the key where it has
// one ("Backspace", "F1", "PageUp" ...); null otherwise.
const char *key_code_name(int32_t key);
// Forgets the window (none open); win_init calls it.
void shortcuts_reset_state();
