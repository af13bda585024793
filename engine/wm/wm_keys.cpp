// wm_keys: X11 key symbols, buttons and pointer positions as engine codes.
#include "engine/wm/wm_keys.h"

#include "engine/wm/wm.h"

namespace {

// The X11 key symbols that have a code of their own or change a modifier.
enum : uint32_t {
    XK_BACKSPACE = 0xFF08,
    XK_TAB = 0xFF09,
    XK_RETURN = 0xFF0D,
    XK_ESCAPE = 0xFF1B,
    XK_HOME = 0xFF50,
    XK_LEFT = 0xFF51,
    XK_UP = 0xFF52,
    XK_RIGHT = 0xFF53,
    XK_DOWN = 0xFF54,
    XK_PRIOR = 0xFF55,
    XK_NEXT = 0xFF56,
    XK_END = 0xFF57,
    XK_INSERT = 0xFF63,
    XK_MODE_SWITCH = 0xFF7E,
    XK_F1 = 0xFFBE,
    XK_F12 = 0xFFC9,
    XK_SHIFT_L = 0xFFE1,
    XK_SHIFT_R = 0xFFE2,
    XK_CONTROL_L = 0xFFE3,
    XK_CONTROL_R = 0xFFE4,
    XK_CAPS_LOCK = 0xFFE5,
    XK_ALT_L = 0xFFE9,
    XK_ALT_R = 0xFFEA,
    XK_DELETE = 0xFFFF,
};

// X pointer state bits of the first three buttons.
constexpr uint32_t X_BUTTON1_MASK = 1u << 8;
constexpr uint32_t X_BUTTON2_MASK = 1u << 9;
constexpr uint32_t X_BUTTON3_MASK = 1u << 10;

void set_flag(int32_t *modifiers, int32_t flag, int pressed)
{
    if (pressed)
        *modifiers |= flag;
    else
        *modifiers &= ~flag;
}

} // namespace

uint16_t wm_keys_code(uint32_t keysym)
{
    if (keysym >= 0x20 && keysym <= 0x7E) return (uint16_t)keysym;
    if (keysym >= XK_F1 && keysym <= XK_F12) return (uint16_t)(KEY_F1 + (keysym - XK_F1));
    switch (keysym) {
    case XK_BACKSPACE:
        return KEY_BACKSPACE;
    case XK_TAB:
        return KEY_TAB;
    case XK_RETURN:
        return KEY_ENTER;
    case XK_ESCAPE:
        return KEY_ESCAPE;
    case XK_UP:
        return KEY_UP;
    case XK_DOWN:
        return KEY_DOWN;
    case XK_LEFT:
        return KEY_LEFT;
    case XK_RIGHT:
        return KEY_RIGHT;
    case XK_INSERT:
        return KEY_INSERT;
    case XK_DELETE:
        return KEY_DELETE;
    case XK_HOME:
        return KEY_HOME;
    case XK_END:
        return KEY_END;
    case XK_PRIOR:
        return KEY_PAGEUP;
    case XK_NEXT:
        return KEY_PAGEDOWN;
    case XK_CAPS_LOCK:
        return KEY_CAPS;
    case XK_SHIFT_L:
    case XK_SHIFT_R:
        return KEY_SHIFT;
    case XK_CONTROL_L:
    case XK_CONTROL_R:
        return KEY_CTRL;
    case XK_ALT_L:
    case XK_ALT_R:
        return KEY_ALT;
    default:
        break;
    }
    // Keypad keys, Super, Meta, F13 and up, and every symbol above 16 bits
    // would wrap into the codes of other keys if cut to the key field
    // (Super_L would read as F9); they all share the one code that no
    // symbol produces otherwise.
    if (keysym > 0xFFFFu - KEY_UNKNOWN) return KEY_UNKNOWN;
    return (uint16_t)(KEY_UNKNOWN + keysym);
}

int wm_keys_translate(uint32_t keysym, int pressed, int32_t *modifiers, uint16_t *key)
{
    switch (keysym) {
    case 0:
        return 0;
    case XK_MODE_SWITCH:
        set_flag(modifiers, EV_FLAG_MODE, pressed);
        return 0;
    case XK_SHIFT_L:
    case XK_SHIFT_R:
        set_flag(modifiers, EV_FLAG_SHIFT, pressed);
        break;
    case XK_CONTROL_L:
    case XK_CONTROL_R:
        set_flag(modifiers, EV_FLAG_CTRL, pressed);
        break;
    case XK_ALT_L:
    case XK_ALT_R:
        set_flag(modifiers, EV_FLAG_ALT, pressed);
        break;
    default:
        break;
    }
    *key = wm_keys_code(keysym);
    return 1;
}

uint16_t wm_keys_button_bit(uint32_t button, int pressed)
{
    switch (button) {
    case 1:
        return EV_MOUSE_LEFT;
    case 2:
        return EV_MOUSE_MIDDLE;
    case 3:
        return EV_MOUSE_RIGHT;
    // The wheel's clicks are single presses: their releases post nothing.
    case 4:
        return pressed ? EV_MOUSE_SCROLL_UP : 0;
    case 5:
        return pressed ? EV_MOUSE_SCROLL_DOWN : 0;
    default:
        return 0;
    }
}

uint16_t wm_keys_held_buttons(uint32_t state)
{
    uint16_t held = 0;
    if (state & X_BUTTON1_MASK) held |= EV_MOUSE_LEFT;
    if (state & X_BUTTON2_MASK) held |= EV_MOUSE_MIDDLE;
    if (state & X_BUTTON3_MASK) held |= EV_MOUSE_RIGHT;
    return held;
}

int32_t wm_keys_pointer_units(int32_t pixel, float scale_x, float scale_y)
{
    // Both axes are zoomed alike, so the horizontal scale serves for both.
    // A scale that is not positive (no projection yet) leaves pixels as
    // they are instead of dividing by it.
    if (scale_x > 0.0f && scale_x != 1.0f && scale_y != 1.0f)
        return (int32_t)((float)pixel / scale_x);
    return pixel;
}

uint32_t wm_press_clock_stamp(wm_press_clock *clock, uint32_t now, uint32_t x_time)
{
    enum { RELATED_MS = 1000, TICKS_PER_MS = 50 };
    uint32_t t = now;
    if (clock->have) {
        // Unsigned differences: a server clock that went back gives a huge
        // gap and the press keeps now.
        const uint32_t gap = x_time - clock->x_time;
        if (gap < RELATED_MS) {
            const uint32_t at = clock->ticks + gap * TICKS_PER_MS;
            if ((int32_t)(now - at) > 0) t = at;
        }
    }
    clock->have = true;
    clock->ticks = t;
    clock->x_time = x_time;
    return t;
}
