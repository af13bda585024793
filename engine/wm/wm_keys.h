// wm_keys: the window manager's key codes and the translation of X11 key
// symbols, buttons and pointer positions into them.
//
// The key codes, modifier flags and mouse-button bits are the numbers of the
// language's KEY_, EVT_FLAG_ and KEY_MOUSE_ constants, so the host copies
// them into program events unchanged. Everything here is a pure function of
// its arguments; the X11 device reads the events and calls it.
#pragma once

#include <stdint.h>

enum {
    KEY_BACKSPACE = 8,
    KEY_TAB = 9,
    KEY_ENTER = 13,
    KEY_ESCAPE = 27,
    KEY_SPACE = 32,
    // 33..126 are the printable ASCII characters themselves.
    KEY_F1 = 128,
    KEY_F12 = 139,
    KEY_UP = 140,
    KEY_DOWN = 141,
    KEY_LEFT = 142,
    KEY_RIGHT = 143,
    KEY_INSERT = 144,
    KEY_DELETE = 145,
    KEY_HOME = 146,
    KEY_END = 147,
    KEY_PAGEUP = 148,
    KEY_PAGEDOWN = 149,
    KEY_CAPS = 150,
    KEY_SHIFT = 151,
    KEY_CTRL = 152,
    KEY_ALT = 153,
    KEY_MENU = 154, // not produced on X11
    KEY_CMD = 155,  // not produced on X11
    KEY_FN = 156,   // not produced on X11
    // Any other key symbol s arrives as KEY_UNKNOWN + s. KEY_UNKNOWN alone is
    // never such a sum (symbol 0 is no key), so it stands for every key whose
    // sum would not fit the 16-bit key field.
    KEY_UNKNOWN = 157,
};

// Translates a key press (pressed 1) or release (0) given by the key's
// symbol without Shift. Shift, Control and Alt update the held modifier
// flags in *modifiers before they are reported; Mode_switch only updates
// them. Returns 1 with the key code in *key when an event is to be posted
// (its flags are *modifiers as left by the call), 0 when nothing is.
int wm_keys_translate(uint32_t keysym, int pressed, int32_t *modifiers, uint16_t *key);
// The key code of a symbol that is not a modifier.
uint16_t wm_keys_code(uint32_t keysym);
// The mouse-button bit of X button 1..5 for a press, or of 1..3 for a
// release; 0 when the event posts nothing (wheel releases, other buttons).
uint16_t wm_keys_button_bit(uint32_t button, int pressed);
// The mouse-button bits held in an X pointer state mask.
uint16_t wm_keys_held_buttons(uint32_t state);
// A pointer coordinate in window pixels turned into UI units by the
// projection scales.
int32_t wm_keys_pointer_units(int32_t pixel, float scale_x, float scale_y);

// The times of mouse presses. The engine reads one X event per step and
// stamps it when it reads it, so while the engine is busy (a slow redraw, a
// loaded machine) a second press can be read more than a double click's
// length after the first although the user pressed twice quickly. The X
// server stamps every press when it happens: a press that follows the last
// within a second by the server's clock is stamped the last press's time
// plus that gap, never later than now. Any other press keeps now.
struct wm_press_clock {
    bool have;       // a press was stamped before
    uint32_t ticks;  // its stamp in 1/50000 s
    uint32_t x_time; // the X server's time of it in milliseconds
};
// The stamp of a press read at now (1/50000 s) that the X server stamped
// x_time (ms); remembers it for the next.
uint32_t wm_press_clock_stamp(wm_press_clock *clock, uint32_t now, uint32_t x_time);
