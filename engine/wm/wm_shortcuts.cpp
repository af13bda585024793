// wm_shortcuts: the window that rebinds the default keymap's shortcuts.
#include "engine/wm/wm_shortcuts.h"

#include <cstdio>
#include <cstring>

#include "engine/base/list.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keymap.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

namespace {

// The decorator flags of the window: centred and kept inside the screen.
constexpr int32_t WINDOW_DECOR_FLAGS = DECOR_CENTER | DECOR_KEEP_INSIDE;
constexpr int32_t SECTION = 0;
constexpr int32_t CAPTURE_TINT = 80;
const char *const EMPTY_SLOT = "...";

// The pointer counts only while the window it points to still carries the id noted at opening, so
// a record since given to another window is not mistaken for this one.
window *g_window = nullptr;
uint16_t g_window_id = 0;

struct key_name {
    int32_t key;
    const char *name;
};

constexpr key_name KEY_NAMES[] = {
    {KEY_BACKSPACE, "Backspace"},
    {KEY_TAB, "Tab"},
    {KEY_ENTER, "Enter"},
    {KEY_ESCAPE, "Escape"},
    {KEY_SPACE, "Space"},
    {KEY_F1, "F1"},
    {KEY_F1 + 1, "F2"},
    {KEY_F1 + 2, "F3"},
    {KEY_F1 + 3, "F4"},
    {KEY_F1 + 4, "F5"},
    {KEY_F1 + 5, "F6"},
    {KEY_F1 + 6, "F7"},
    {KEY_F1 + 7, "F8"},
    {KEY_F1 + 8, "F9"},
    {KEY_F1 + 9, "F10"},
    {KEY_F1 + 10, "F11"},
    {KEY_F12, "F12"},
    {KEY_UP, "Up"},
    {KEY_DOWN, "Down"},
    {KEY_LEFT, "Left"},
    {KEY_RIGHT, "Right"},
    {KEY_INSERT, "Insert"},
    {KEY_DELETE, "Delete"},
    {KEY_HOME, "Home"},
    {KEY_END, "End"},
    {KEY_PAGEUP, "PageUp"},
    {KEY_PAGEDOWN, "PageDown"},
    {KEY_CAPS, "CapsLock"},
    {KEY_SHIFT, "Shift"},
    {KEY_CTRL, "Ctrl"},
    {KEY_ALT, "Alt"},
    {KEY_MENU, "Menu"},
    {KEY_CMD, "Cmd"},
    {KEY_FN, "Fn"},
};

// The modifier names of a binding, in the order they are shown.
constexpr key_name MODIFIER_NAMES[] = {
    {EV_FLAG_CTRL, "Ctrl"}, {EV_FLAG_ALT, "Alt"}, {EV_FLAG_SHIFT, "Shift"},
    {EV_FLAG_MODE, "Mode"}, {EV_FLAG_CMD, "Cmd"},
};

// Keys that only modify others: they never complete a capture.
bool modifier_key(int32_t key)
{
    // Rests on the modifier codes being one unbroken run from KEY_SHIFT to KEY_FN.
    return key >= KEY_SHIFT && key <= KEY_FN;
}

window *live_window()
{
    return g_window && g_window->id == g_window_id ? g_window : nullptr;
}

// g_window is cleared before the removal, so nothing that runs meanwhile can find the window
// through live_window. When the window is already gone, just the regions and the screen are
// brought up to date.
void close_window(wmanager *wm)
{
    window *w = live_window();
    g_window = nullptr;
    if (w) remove_window(w, wm);
    recalc_regions(wm);
    screen_changed();
}

// A shown child whose edges follow the parent's size, so that the layout
// holds whatever size the decorated window gives the inner one.
window *child(const char *name, place_edge x1, place_edge y1, place_edge x2, place_edge y2,
              uint32_t color, window *parent, window_handler handler, wmanager *wm)
{
    window *w = new_window(name, 0, 0, 8, 8, color, parent, handler, wm);
    if (!w) return nullptr;
    set_window_edge(w, CTL_EDGE_X1, x1, wm);
    set_window_edge(w, CTL_EDGE_Y1, y1, wm);
    set_window_edge(w, CTL_EDGE_X2, x2, wm);
    set_window_edge(w, CTL_EDGE_Y2, y2, wm);
    show_window(w, wm);
    return w;
}

void build(window *win, shortcuts_data *d, wmanager *wm)
{
    const int32_t a = font_char_y_size(win->font);
    const place_edge left = {0, 2}, half = {50, 0}, right = {100, 0};
    child("Action:", left, {0, 2}, right, {0, a + 4}, wm->color_dlg, win, label_handler, wm);
    child("Shortcuts:", half, {0, 2}, right, {0, a + 4}, wm->color_dlg, win, label_handler, wm);

    d->action_list = child("", left, {0, a + 6}, {50, -2}, {100, -(wm->button_ysize + 2)},
                           wm->color_lstback, win, list_handler, wm);
    if (d->action_list) {
        set_window_action_handler(d->action_list, shortcuts_list_handler, d, wm);
        list_data *items = list_get_data(d->action_list);
        // Items are added in action order from 0 up to the first missing name, so a row's number
        // is also the action's number; shortcuts_refresh relies on that.
        for (int32_t k = 0; items; k++) {
            const char *name = keymap_get_action_name(nullptr, SECTION, k);
            if (!name) break;
            list_add_item(name, 0, items);
        }
        list_select_item(d->action_list, 0, wm);
    }

    const int32_t sb = wm->scrollbar_size;
    // One pass more than there are slots: the last row is the reset button. With a 16 and
    // scrollbar_size 20 the rows start at 22, 44, 66 and so on. A button that cannot be made
    // leaves a null in slot_buttons, which shortcuts_refresh skips.
    for (int32_t k = 0; k <= SHORTCUT_SLOTS; k++) {
        const int32_t y = a + 6 + k * (sb + 2);
        button_next_frame_style = BUTTON_NO_FRAME;
        const bool reset = k == SHORTCUT_SLOTS;
        window *b = child(reset ? "Reset to defaults" : "Shortcut", half, {0, y}, {100, -2},
                          {0, y + sb}, wm->color_btn, win, button_handler, wm);
        if (!b) continue;
        set_window_action_handler(b, reset ? shortcuts_reset : shortcuts_capture, d, wm);
        if (reset)
            d->reset_button = b;
        else
            d->slot_buttons[k] = b;
    }
    // Clears a frame style that may be left from the rows, so that the Close button gets the
    // default frame.
    button_reset_options();
    shortcuts_refresh(d, wm);

    d->close_button =
        child("Close", left, {100, -(2 + wm->button_ysize)}, {0, wm->button_xsize + 2}, {100, -2},
              wm->color_btn, win, button_handler, wm);
    if (d->close_button) set_window_action_handler(d->close_button, shortcuts_close, d, wm);
}

// The text of a binding: modifiers joined by "+", a "+" before the key when
// there was one, then the key's name or its code in decimal.
void binding_text(const keymap_binding *b, char *out, size_t size)
{
    size_t n = 0;
    out[0] = 0;
    bool any = false;
    for (const key_name &m : MODIFIER_NAMES) {
        if (!(b->flags & m.key)) continue;
        // snprintf answers the length it wanted, so n can pass size; the test below returns before
        // size - n would wrap. The Ctrl and Shift flags with key 's' give "Ctrl+Shift+S".
        n += (size_t)snprintf(out + n, size - n, "%s%s", any ? "+" : "", m.name);
        any = true;
        if (n >= size) return;
    }
    const char *name = key_code_name(b->key);
    if (name)
        snprintf(out + n, size - n, "%s%s", any ? "+" : "", name);
    else
        snprintf(out + n, size - n, "%s%d", any ? "+" : "", (int)b->key);
}

// The binding is stored before shortcuts_refresh, which reads the selected action anew and then
// shows the slot from the keymap. It is saved at once, so closing the window has nothing left to
// write.
void end_capture(shortcuts_data *d, wmanager *wm)
{
    d->capturing = 0;
    keymap_bind(nullptr, SECTION, d->captured_key, d->captured_flags, d->selected_action,
                d->capture_slot, KEYMAP_RELEASE);
    keymap_save(nullptr, nullptr);
    shortcuts_refresh(d, wm);
}

} // namespace

// The text stays valid after the call: each printable key has its own two bytes in a static table,
// so the names of different keys can be held at the same time. 'a' (97) gives "A" (65). Null means
// the key has no name here, and binding_text then prints its number.
const char *key_code_name(int32_t key)
{
    // One text per printable character, letters in upper case.
    static char printable[127 - 33][2];
    if (key >= 33 && key <= 126) {
        char *t = printable[key - 33];
        t[0] = (char)(key >= 'a' && key <= 'z' ? key - ('a' - 'A') : key);
        t[1] = 0;
        return t;
    }
    for (const key_name &k : KEY_NAMES)
        if (k.key == key) return k.name;
    return nullptr;
}

window *shortcuts_window()
{
    return live_window();
}

void shortcuts_reset_state()
{
    g_window = nullptr;
    g_window_id = 0;
}

void open_shortcuts_window(wmanager *wm)
{
    if (live_window() || !wm->root) return;
    window *frame =
        new_decorated_window("Shortcuts", wm->large_window_xsize, wm->large_window_ysize,
                             wm->color_dlg, wm->root, shortcuts_handler, WINDOW_DECOR_FLAGS, wm);
    if (!frame) return;
    g_window = frame;
    g_window_id = frame->id;
    widget_show_in_front(frame, wm);
}

// Brings the slot buttons in step with the keymap for the selected row, which also undoes the
// caption and tint of a capture, so cancelling one needs no other cleanup. Without a selection the
// buttons stay as they are. The captions are kept in the record, so their text lasts as long as
// the window's data.
void shortcuts_refresh(shortcuts_data *d, wmanager *wm)
{
    d->selected_action = d->action_list ? list_get_selected(list_get_data(d->action_list)) : -1;
    if (d->selected_action < 0) return;
    for (int32_t k = 0; k < SHORTCUT_SLOTS; k++) {
        window *b = d->slot_buttons[k];
        if (!b) continue;
        b->color = wm->color_btn;
        const keymap_binding *binding = keymap_get_binding(nullptr, SECTION, d->selected_action, k);
        if (binding) {
            binding_text(binding, d->captions[k], sizeof d->captions[k]);
            button_set_text(b, d->captions[k], wm);
        } else {
            button_set_text(b, EMPTY_SLOT, wm);
        }
    }
    screen_changed();
}

// A press while a capture is running cancels it, whichever slot was pressed. Otherwise the slot is
// found by comparing buttons, the capture state is cleared and the focus goes to the window, so
// that the keys reach shortcuts_handler, which finishes through end_capture.
int shortcuts_capture(void *user_data, window *win, wmanager *wm)
{
    shortcuts_data *d = static_cast<shortcuts_data *>(user_data);
    if (d->capturing) {
        d->capturing = 0;
        shortcuts_refresh(d, wm);
        return 0;
    }
    int32_t slot = -1;
    for (int32_t k = 0; k < SHORTCUT_SLOTS; k++)
        if (d->slot_buttons[k] == win) slot = k;
    if (slot < 0) return 0;
    d->capturing = 1;
    d->held_keys = 0;
    d->captured_key = 0;
    d->captured_flags = 0;
    d->capture_slot = slot;
    set_focus_window(d->window, wm);
    button_set_text(win, "Enter the shortcut", wm);
    win->color = blend(wm->color_btn, wm->color_sel, CAPTURE_TINT);
    screen_changed();
    return 0;
}

int shortcuts_reset(void *user_data, window *, wmanager *wm)
{
    shortcuts_data *d = static_cast<shortcuts_data *>(user_data);
    // Each slot of the selected action is reset before the keymap is saved once.
    for (int32_t k = 0; k < SHORTCUT_SLOTS; k++)
        keymap_bind(nullptr, SECTION, 0, 0, d->selected_action, k, KEYMAP_RESET);
    keymap_save(nullptr, nullptr);
    shortcuts_refresh(d, wm);
    return 0;
}

int shortcuts_close(void *, window *, wmanager *wm)
{
    close_window(wm);
    return 0;
}

int shortcuts_list_handler(void *user_data, window *win, wmanager *wm)
{
    shortcuts_data *d = static_cast<shortcuts_data *>(user_data);
    // Returns at once after closing, because d belongs to the window just removed.
    if (list_get_action(win, wm) == LIST_ACTION_ESCAPE) {
        close_window(wm);
        return 0;
    }
    shortcuts_refresh(d, wm);
    return 0;
}

int shortcuts_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    shortcuts_data *d = static_cast<shortcuts_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(shortcuts_data);
    case EV_CREATED:
        // The record is cleared before build, which fills it and hands it to the buttons as user
        // data.
        std::memset(d, 0, sizeof(*d));
        d->window = win;
        d->selected_action = -1;
        build(win, d, wm);
        return 1;
    case EV_CLOSING:
        // Lets open_shortcuts_window open a new window however this one was closed.
        g_window = nullptr;
        return 0;
    case EV_KEY_DOWN:
        // A capture lasts until the pressed keys are released. For Ctrl+S, Ctrl down is skipped, S
        // down makes held_keys 1 and brings Ctrl in through the flags, and S up makes it 0, so
        // end_capture binds the pair. With several keys the last one pressed is kept, while the
        // flags add up.
        if (d->capturing && !modifier_key(event->key)) {
            d->held_keys++;
            d->captured_key = event->key;
            d->captured_flags |= event->flags;
        }
        return 1;
    case EV_KEY_UP:
        if (d->capturing && !modifier_key(event->key)) {
            // Flags are added at the release too, so a modifier pressed after the key still
            // counts.
            d->captured_flags |= event->flags;
            d->held_keys--;
            if (d->held_keys <= 0) end_capture(d, wm);
        }
        return 1;
    case EV_MOUSE_UP:
        return 1;
    default:
        return widget_pointer_answer(event);
    }
}
