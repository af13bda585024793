// wm_keyboard: the on-screen keyboard.
#include "engine/wm/wm_keyboard.h"

#include "engine/base/mem.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_text.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

namespace {

// UNITS is the sum of WIDTHS, eleven single keys and one triple key. FIXED_ONE is the scale of the
// fractional key edges, and BIG_SCALE is twice the normal size, as font scales count in 1/256.
enum {
    ROWS = 4,
    KEYS_PER_ROW = 12,
    UNITS = 14,
    FIXED_ONE = 32768,
    BIG_SCALE = 512,
    FULL_PRESSURE = 1024,
};

// The module state of the one open keyboard.
struct keyboard_state {
    // A private copy of the edited text: the keys type into it, and the caller's field is changed
    // only on Enter.
    window *field;      // "kbd text"
    // Set before the keyboard is closed and read after the modal loop; it stays VIRT_KBD_NONE when
    // neither Enter nor Cancel closed it.
    int32_t close_code; // VIRT_KBD_NONE, _CANCEL or _ENTER
    window *background; // "KBD BG"
    // Non-null also means that a keyboard is open, which makes virt_kbd_show refuse a second one.
    window *panel;      // "KBD"
    window *keys;       // "kbd"
};
keyboard_state state = {nullptr, 0, nullptr, nullptr, nullptr};

// Indexed by shift state, row and key. The "~" ends a row for virt_kbd_draw_row, which has no
// other limit. Before the last key, any label longer than one character is typed as a blank.
const char *const LABELS[2][ROWS][KEYS_PER_ROW + 1] = {
    {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "BCK", "~"},
     {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p", "=", "SHIFT", "~"},
     {"a", "s", "d", "f", "g", "h", "j", "k", "l", ":", "|", "CANCEL", "~"},
     {"z", "x", "c", "v", "b", "n", "m", ",", ".", "/", "SP", "ENTER", "~"}},
    {{"!", "@", "#", "$", "%", "^", "&", "*", "(", ")", "_", "BCK", "~"},
     {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "+", "SHIFT", "~"},
     {"A", "S", "D", "F", "G", "H", "J", "K", "L", ";", "\"", "CANCEL", "~"},
     {"Z", "X", "C", "V", "B", "N", "M", "<", ">", "?", "SP", "ENTER", "~"}},
};
const int32_t WIDTHS[KEYS_PER_ROW] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3};
// One code per row, in the order of the last labels in LABELS.
const int32_t LAST_CODES[ROWS] = {VIRT_KBD_BACKSPACE, VIRT_KBD_SHIFT, VIRT_KBD_CANCEL,
                                  VIRT_KBD_ENTER};

// The codes of a row: each character key is its own character, SP a blank.
void row_codes(int32_t shift, int32_t row, int32_t *codes)
{
    for (int32_t i = 0; i < KEYS_PER_ROW - 1; i++) {
        const char *label = LABELS[shift][row][i];
        codes[i] = label[1] ? ' ' : (uint8_t)label[0];
    }
    codes[KEYS_PER_ROW - 1] = LAST_CODES[row];
}

// Large labels unless the keys or rows are too small for them.
bool big_text_fits(int32_t width_units, int32_t row_height, int32_t font)
{
    // The widest key spans three units and must hold six characters, the length of "CANCEL", at
    // double size. With font 0 and a text zoom of 1 the sample is 48, so a unit needs at least 32
    // pixels and a row at least 16.
    const int32_t sample = font_string_x_size("######", font);
    return !(width_units * 3 < 2 * sample || row_height < 2 * font_char_y_size(font));
}

void layout(window *keys, wmanager *wm)
{
    window *panel = keys->parent;
    if (!panel) return;
    // The panel is 14 units wide and 5 high, cut to the screen and centred. A scrollbar size of 16
    // gives u = 24 and a panel of 336 x 120: the top fifth, 24 high, goes to the text field and
    // the other 96 to the keys.
    const int32_t u = wm->scrollbar_size * 3 / 2;
    const int32_t w = wm->screen_xsize < UNITS * u ? wm->screen_xsize : UNITS * u;
    const int32_t h = wm->screen_ysize < 5 * u ? wm->screen_ysize : 5 * u;
    panel->xsize = (int16_t)w;
    panel->ysize = (int16_t)h;
    panel->x = (int16_t)((wm->screen_xsize - w) / 2);
    panel->y = (int16_t)((wm->screen_ysize - h) / 2);
    if (window *f = state.field) {
        f->x = f->y = 1;
        f->xsize = (int16_t)(w - 2);
        f->ysize = (int16_t)(h / 5 - 1);
        if (text_data *t = static_cast<text_data *>(f->data))
            t->text_scale = big_text_fits(w / UNITS, h / 5, f->font) ? (int32_t)BIG_SCALE : (int32_t)TEXT_SCALE_NORMAL;
    }
    keys->x = 0;
    keys->y = (int16_t)(h / 5);
    keys->xsize = (int16_t)w;
    // The keys take the remainder of the division, so the two parts fill the panel: a height of
    // 123 splits into 24 and 99.
    keys->ysize = (int16_t)(h - h / 5);
}

void draw(window *win, keyboard_data *k, wmanager *wm)
{
    win_draw_begin(win);
    const int32_t W = win->xsize, H = win->ysize;
    // Set before the rows are drawn, because their labels are measured and drawn with it, and put
    // back to normal at the end.
    wm->draw_font_scale = big_text_fits(W / UNITS, H / 4, win->font) ? (int32_t)BIG_SCALE : (int32_t)TEXT_SCALE_NORMAL;
    win_draw_box(0, 0, W, H, win->color);
    const int32_t before = k->key;
    // Finding the key under the pointer is part of drawing: the key is forgotten here and
    // virt_kbd_draw_row stores the one it draws under the pointer, if there is one.
    k->key = 0;
    for (int32_t row = 0; row < ROWS; row++) {
        int32_t codes[KEYS_PER_ROW];
        row_codes(k->shift, row, codes);
        virt_kbd_draw_row(LABELS[k->shift][row], WIDTHS, codes, row * (H / 4), k->pointer_x,
                          k->pointer_y, k, win, wm);
    }
    wm->draw_transparency = 32;
    win_draw_line(0, 0, 0, H - 1, wm->color_text);
    win_draw_line(W - 1, 0, W - 1, H - 1, wm->color_text);
    win_draw_line(0, H - 1, W - 1, H - 1, wm->color_text);
    wm->draw_transparency = 255;
    wm->draw_font_scale = TEXT_SCALE_NORMAL;
    draw_end_hook();
    win_draw_end();
    // The field hears of the key only when it changes, not on each redraw. Codes outside 33 to 126
    // are shown as 0, the blank included.
    if (k->key != before && state.field) {
        const uint16_t shown = k->key >= 33 && k->key <= 126 ? (uint16_t)k->key : 0;
        send_simple_event(state.field, EV_SHOW_CHAR, 0, 0, 0, shown, FULL_PRESSURE, wm);
    }
}

void release(keyboard_data *k, window *win, wmanager *wm)
{
    const int32_t key = k->key;
    if (key == VIRT_KBD_CANCEL || key == VIRT_KBD_ENTER) {
        // Recorded before closing, as virt_kbd_show decides by it whether the text is taken over.
        state.close_code = key;
        virt_kbd_close(wm);
    } else if (key == VIRT_KBD_SHIFT) {
        // Shift is a toggle: it stays on over later keys until it is pressed again.
        k->shift = !k->shift;
        // The pointer is moved off the keys before the redraw; otherwise the key just used would
        // be drawn as pressed and stored again.
        k->pointer_x = k->pointer_y = -1;
        draw_window(win, wm);
    } else if (key != 0 && state.field) {
        set_focus_window(state.field, wm);
        // Only capital letters carry the shift flag; a key such as "!" is sent as its own
        // character without it.
        const uint16_t flags =
            (key >= 'A' && key <= 'Z' && k->shift) ? (uint16_t)EV_FLAG_SHIFT : (uint16_t)0;
        send_simple_event(state.field, EV_KEY_DOWN, flags, 0, 0, (uint16_t)key, FULL_PRESSURE, wm);
        send_simple_event(state.field, EV_KEY_UP, flags, 0, 0, (uint16_t)key, FULL_PRESSURE, wm);
        k->pointer_x = k->pointer_y = -1;
        draw_window(win, wm);
    }
    k->pointer_x = k->pointer_y = -1;
    k->key = 0;
}

} // namespace

void virt_kbd_reset()
{
    // Only forgets the windows; removing them is left to the caller.
    state = keyboard_state{nullptr, 0, nullptr, nullptr, nullptr};
}

window *virt_kbd_panel()
{
    return state.panel;
}

window *virt_kbd_field()
{
    return state.field;
}

void virt_kbd_show(window *field, wmanager *wm)
{
    if (!wm->show_virtual_keyboard || state.panel || !field || !wm->root) return;
    state.close_code = VIRT_KBD_NONE;
    window *bg = new_window("KBD BG", 0, 0, 1, 1, wm->color_panel, wm->root,
                            fullsize_window_handler, wm);
    window *panel = new_window("KBD", 0, 0, 1, 1, blend(wm->color_panel, wm->color_text, 32),
                               wm->root, null_window_handler, wm);
    // When either window could not be made, both are given up and the state is left untouched, so
    // a later call can try again.
    if (!bg || !panel) {
        remove_window(bg, wm);
        remove_window(panel, wm);
        return;
    }
    state.background = bg;
    state.panel = panel;
    show_window(bg, wm);
    text_next_no_keyboard = 1;
    window *copy = new_window("kbd text", 1, 1, 1, 1, wm->color_txtback, panel, text_handler, wm);
    // Stored before the panel is shown, because layout positions the field through the state.
    state.field = copy;
    if (copy) {
        text_set_text(copy, text_get_text(field, wm), wm);
        text_set_cursor_pos(copy, text_get_cursor_pos(field), wm);
    }
    window *keys = new_window("kbd", 0, 0, 1, 1, wm->color_dlg, panel, virt_kbd_handler, wm);
    state.keys = keys;
    if (keys) keys->flags |= WIN_FLAG_CAPTURE;
    show_window(panel, wm);
    if (copy) set_focus_window(copy, wm);
    recalc_regions(wm);
    draw_window(wm->root, wm);

    // Blocks here while the keyboard is in use. The state may change meanwhile, so the code after
    // it reads the windows from the state again and checks that the caller's field has not been
    // removed.
    widget_modal_loop(keys, field, nullptr, wm);

    if (state.close_code == VIRT_KBD_ENTER && state.field && !(field->flags & WIN_FLAG_REMOVED)) {
        text_set_text(field, text_get_text(state.field, wm), wm);
        widget_call_action(field, wm);
    }
    // Forgotten first, so the closing copy's own close call finds none.
    window *p = state.panel, *b = state.background;
    virt_kbd_reset();
    // The text copy and the keys are children of the panel, so only the two top windows are named
    // here.
    remove_window(p, wm);
    remove_window(b, wm);
    recalc_regions(wm);
    draw_window(wm->root, wm);
}

void virt_kbd_close(wmanager *wm)
{
    // Closing only hides the keys; virt_kbd_show removes the windows after its loop. Once the
    // state is reset the call does nothing.
    if (state.keys && !(state.keys->flags & WIN_FLAG_REMOVED)) hide_window(state.keys, wm);
}

int virt_kbd_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    keyboard_data *k = static_cast<keyboard_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(keyboard_data);
    case EV_CREATED:
        // Minus one lies outside every key, so nothing is drawn as pressed.
        k->pointer_x = k->pointer_y = -1;
        k->key = 0;
        k->shift = 0;
        return 1;
    case EV_SHOWING:
    case EV_SCREEN_RESIZE:
        layout(win, wm);
        return 1;
    case EV_DRAW:
        draw(win, k, wm);
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        // The position is made relative to the window and the redraw finds the key, so dragging
        // moves the highlight from key to key.
        k->pointer_x = event->x - win->screen_x;
        k->pointer_y = event->y - win->screen_y;
        draw_window(win, wm);
        return 1;
    case EV_MOUSE_UP:
        // Acts on the key found by the last redraw; a release away from the keys does nothing.
        if (k->key) release(k, win, wm);
        return 1;
    default:
        return widget_default_answer(event);
    }
}

void virt_kbd_draw_row(const char *const *labels, const int32_t *widths, const int32_t *codes,
                       int32_t y, int32_t pointer_x, int32_t pointer_y, keyboard_data *k,
                       window *win, wmanager *wm)
{
    const int32_t W = win->xsize, H = win->ysize;
    const int32_t rh = H / 4;
    // The pixels lost in dividing by 4 are split above and below the rows: H = 99 gives rows of 24
    // and an offset of 1.
    const int32_t y0 = y + (H - 4 * rh) / 2;
    // A row ending within 3 pixels of the bottom is stretched to the edge. With H = 99 the last
    // row starts at 73 and gets a height of 27 instead of 24.
    const int32_t kh = y0 + 3 + rh >= H ? H - y0 + 1 : rh;
    // Edges are summed with their fractions so that rounding does not build up. At W = 100 a unit
    // is about 7.14 pixels and the ninth key starts at 57, where whole units of 7 would put it at
    // 56.
    const int64_t U = (int64_t)W * FIXED_ONE / UNITS;
    int64_t a = 0;
    for (int32_t i = 0; labels[i][0] != '~'; i++) {
        const int64_t next = a + widths[i] * U;
        const int32_t left = (int32_t)(a / FIXED_ONE);
        int32_t right = (int32_t)(next / FIXED_ONE);
        // When no further unit fits, this is the last key, and it is extended to the window's
        // right edge.
        if (right + U / FIXED_ONE > W) right = W + 1;
        const int32_t code = codes[i];
        // The right and bottom limits are excluded, so a pointer on the border between two
        // neighbouring keys matches only one.
        const bool under = pointer_x >= left && pointer_x < right && pointer_y >= y0 &&
                           pointer_y < y0 + kh;
        uint8_t top = 100, bottom = 64;
        if (under) {
            top = 255;
            bottom = 150;
            k->key = code;
        } else if (code == VIRT_KBD_SHIFT && k->shift) {
            top = 255;
            bottom = 150;
        } else if (code == VIRT_KBD_CANCEL || code == VIRT_KBD_ENTER) {
            top = 150;
            bottom = 100;
        }
        // One pixel less in each direction leaves a gap between the keys.
        win_draw_vgradient(left, y0, right - left - 1, kh - 1, wm->color_frame, top, bottom);
        wm->draw_color = wm->color_text;
        const int32_t tw = string_x_size(labels[i]);
        win_draw_string(labels[i], left + (right - left - tw) / 2, y0 + (kh - char_y_size()) / 2);
        a = next;
    }
}
