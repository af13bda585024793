// wm_text: the text field.
#include "engine/wm/wm_text.h"

#include "engine/base/mem.h"
#include "engine/base/text.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keyboard.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Implements an editable field whose text is a zero-terminated array of 32-bit code points,
// converted from and to UTF-8 at the interface. Creation copies the option variables into the
// window's record and clears them, so they must be set just before. A press or focus starts
// editing, keys change the array and the cursor, and each change redraws the field. Numbers are
// not stored separately: they are parsed from the text, clamped and written back as text. Decimal
// and hex fields get minus and plus buttons, the others a clear button that drawing shows or
// hides.
int32_t text_next_no_keyboard = 0;
int32_t text_next_notify_each_edit = 0;
int32_t text_next_read_only = 0;
int32_t text_next_format = 0;
int32_t text_next_min = 0;
int32_t text_next_max = 0;
uint8_t text_next_empty_zero = 0;
int32_t text_next_scale = TEXT_SCALE_NORMAL;

namespace {

enum {
    FIRST_CAPACITY = 32, // code points
    // Least number of code points added when the buffer grows, and the headroom that insert keeps.
    GROW_STEP = 16,
    // The terminating 0 counts this wide, so a click right of the text puts
    // the cursor at its end.
    END_CELL_WIDTH = 600,
    // Opacity of the veil laid over the text while a preview character shows.
    PREVIEW_ALPHA = 160,
};

// Does not check the handler, so callers must pass a text field's window.
text_data *record_of(window *win)
{
    return win ? static_cast<text_data *>(win->data) : nullptr;
}

// Derived from the size of the allocation, so no separate count has to be kept in step. The buffer
// must exist; callers test for null first.
int32_t capacity(const text_data *t)
{
    return (int32_t)(bmem_get_size(t->text) / sizeof(uint32_t));
}

// Counts up to the terminator but stops at the capacity, so the scan cannot leave the buffer.
int32_t length(const text_data *t)
{
    if (!t->text) return 0;
    const int32_t cap = capacity(t);
    int32_t n = 0;
    while (n < cap && t->text[n])
        n++;
    return n;
}

// Shift turns the key into the character above it on a US keyboard.
uint32_t shifted(uint32_t c)
{
    // In ASCII the capitals lie 32 below the small letters: 97 for 'a' becomes 65 for 'A'.
    if (c >= 'a' && c <= 'z') return c - 32;
    // The two strings run in parallel and must stay equally long: '2' at index 7 of the first
    // gives '@' at index 7 of the second.
    static const char plain[] = "',-./0123456789;=[\\]`";
    static const char shift[] = "\"<_>?)!@#$%^&*(:+{|}~";
    for (int i = 0; plain[i]; i++)
        if ((uint32_t)(uint8_t)plain[i] == c) return (uint8_t)shift[i];
    return c;
}

// For changes made by typing or clearing. Without notify_each_edit the action handler waits for
// Enter or a number button.
void notify(window *win, const text_data *t, wmanager *wm)
{
    if (t->notify_each_edit && win->action_handler)
        win->action_handler(win->action_user_data, win, wm);
}

// Places a square-ish button inside the field, counted by from_end from the right edge. With a
// scrollbar size of 16 in a field 200 wide, 0 spans 184 to 200 and 1 spans 168 to 184. The
// percentages keep it there when the field is resized.
window *small_button(window *field, const char *caption, int32_t from_end, bool autorepeat,
                     window_action_handler action, text_data *t, wmanager *wm)
{
    const int32_t sb = wm->scrollbar_size;
    button_next_frame_style = BUTTON_NO_FRAME;
    button_next_autorepeat = autorepeat ? 1 : 0;
    window *b = new_window(caption, 0, 0, (int16_t)sb, field->ysize, field->color, field,
                           button_handler, wm);
    if (!b) return nullptr;
    set_window_controller(b, CTL_EDGE_X1, wm, CTL_PERC, 100, CTL_SUB, (from_end + 1) * sb,
                          CTL_END);
    set_window_controller(b, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, from_end * sb, CTL_END);
    set_window_controller(b, CTL_EDGE_Y1, wm, 0, CTL_END);
    set_window_controller(b, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_END);
    // The field's record is the user data, which is how the button handlers find their field.
    set_window_action_handler(b, action, t, wm);
    return b;
}

void create(window *win, text_data *t, wmanager *wm)
{
    t->window = win;
    t->text = static_cast<uint32_t *>(bmem_new(FIRST_CAPACITY * sizeof(uint32_t), "text_handler"));
    // Zeroed so that the new field reads as empty. If the allocation failed, text stays null and
    // reserve tries again later.
    if (t->text) bmem_zero(t->text);
    t->cursor = 0;
    t->editing = 0;
    t->utf8_copy = nullptr;
    t->previous_focus = nullptr;
    t->preview = 0;
    t->clear_button = nullptr;
    t->no_keyboard = text_next_no_keyboard;
    t->notify_each_edit = text_next_notify_each_edit;
    t->read_only = text_next_read_only;
    t->format = text_next_format;
    t->min = text_next_min;
    t->max = text_next_max;
    t->empty_zero = text_next_empty_zero;
    t->text_scale = text_next_scale;
    text_reset_options();
    if (t->format == TEXT_FORMAT_DECIMAL || t->format == TEXT_FORMAT_HEX) {
        small_button(win, "-", 1, true, text_minus_button_handler, t, wm);
        small_button(win, "+", 0, true, text_plus_button_handler, t, wm);
    } else {
        t->clear_button = small_button(win, "x", 0, false, text_clear_button_handler, t, wm);
        // Starts hidden; draw reveals it once there is text being edited.
        if (t->clear_button) t->clear_button->flags |= WIN_FLAG_KEEP_HIDDEN;
    }
}

// Makes room for at least n code points and the terminator.
bool reserve(text_data *t, int32_t n)
{
    // Cells gained by growing are not cleared here. On failure t->text is left as it was, so
    // callers can simply give up the change.
    if (t->text && capacity(t) >= n + 1) return true;
    const uint64_t bytes = (uint64_t)(n + 1) * sizeof(uint32_t);
    uint32_t *grown = t->text ? static_cast<uint32_t *>(bmem_resize(t->text, bytes))
                              : static_cast<uint32_t *>(bmem_new(bytes, "text_set_text"));
    if (!grown) return false;
    t->text = grown;
    return true;
}

int32_t cell_width(uint32_t code, const window *win, const text_data *t)
{
    const int32_t w = code ? font_char_x_size(code, win->font) : END_CELL_WIDTH;
    // The product is formed in 64 bits so that a large scale cannot overflow it.
    return (int32_t)((int64_t)w * t->text_scale / TEXT_SCALE_NORMAL);
}

// Finds the cell under the pointer and puts the cursor before its character. With cells 8 wide, an
// offset of 19 falls into the third cell and gives 2. Left of the text gives 0, right of it the
// end.
void place_cursor(window_event *e, window *win, text_data *t)
{
    const int32_t px = e->x - win->screen_x;
    const int32_t n = length(t);
    int32_t x = 0;
    for (int32_t i = 0; i <= n; i++) {
        const int32_t w = cell_width(i < n ? t->text[i] : 0, win, t);
        if (px < x + w) {
            t->cursor = i;
            return;
        }
        x += w;
    }
    t->cursor = n;
}

void insert(window *win, text_data *t, uint32_t c, wmanager *wm)
{
    const int32_t n = length(t);
    // Grows while at least one cell is still free for the new character. With 32 cells, a text of
    // 17 is the first to trigger it, as 32 is less than 33, and 48 cells are requested.
    if (!t->text || capacity(t) < n + GROW_STEP) {
        const int32_t old = t->text ? capacity(t) : 0;
        if (!reserve(t, old + GROW_STEP - 1)) return;
        // The added cells hold no defined values, and length relies on a zero after the text.
        for (int32_t i = old; i < capacity(t); i++)
            t->text[i] = 0;
    }
    const int32_t cap = capacity(t);
    if (t->cursor > n) t->cursor = n;
    // Runs from the end downwards, so each cell is copied before it is overwritten; the terminator
    // moves along with the tail.
    for (int32_t i = cap - 1; i > t->cursor; i--)
        t->text[i] = t->text[i - 1];
    t->text[t->cursor++] = c;
    t->text[cap - 1] = 0;
    draw_window(win, wm);
    notify(win, t, wm);
}

void remove_at(window *win, text_data *t, int32_t i, wmanager *wm)
{
    const int32_t n = length(t);
    // Also covers Delete at the end of the text: nothing changes and no action is called.
    if (i < 0 || i >= n) return;
    // The last step copies the terminator from index n to n - 1.
    for (int32_t k = i; k < n; k++)
        t->text[k] = t->text[k + 1];
    draw_window(win, wm);
    notify(win, t, wm);
}

int key_down(window_event *e, window *win, text_data *t, wmanager *wm)
{
    // Combinations with Ctrl are left unhandled, so they can serve others as shortcuts.
    if (!t->editing || t->read_only || (e->flags & EV_FLAG_CTRL)) return 0;
    const uint32_t key = e->key;
    if (key == KEY_ESCAPE || key == KEY_ENTER) {
        // Cleared before the focus moves, so an EV_UNFOCUS that follows returns early. Escape ends
        // editing too, but keeps the typed text and calls no action.
        t->editing = 0;
        set_focus_window(t->previous_focus, wm);
        draw_window(win, wm);
        if (key == KEY_ENTER && win->action_handler)
            win->action_handler(win->action_user_data, win, wm);
        return 1;
    }
    if (key >= 32 && key <= 126) {
        insert(win, t, (e->flags & EV_FLAG_SHIFT) ? shifted(key) : key, wm);
        return 1;
    }
    const int32_t n = length(t);
    switch (key) {
    case KEY_BACKSPACE:
        // Nothing lies before the first code point.
        if (t->cursor > 0) {
            // The text may have become shorter than the cursor position, so it is brought back
            // before stepping left.
            if (t->cursor > n) t->cursor = n;
            t->cursor--;
            remove_at(win, t, t->cursor, wm);
        }
        return 1;
    case KEY_DELETE:
        remove_at(win, t, t->cursor, wm);
        return 1;
    case KEY_LEFT:
        if (t->cursor > 0) t->cursor--;
        break;
    case KEY_RIGHT:
        if (t->cursor < n) t->cursor++;
        break;
    case KEY_HOME:
        t->cursor = 0;
        break;
    case KEY_END:
        t->cursor = n;
        break;
    default:
        return 0;
    }
    draw_window(win, wm);
    return 1;
}

void draw(window *win, text_data *t, wmanager *wm)
{
    const int32_t n = length(t);
    if (n > 0) {
        // Drawing also keeps the clear button in step with the text, which spares the editing
        // functions from doing so.
        if (t->editing && !t->read_only && t->clear_button &&
            (t->clear_button->flags & WIN_FLAG_KEEP_HIDDEN))
            text_show_clear_button(t);
    } else if (!t->read_only) {
        text_hide_clear_button(t);
    }
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, win->color);
    wm->draw_font_scale = t->text_scale;
    wm->draw_transparency = 256;
    wm->draw_color = wm->color_text;
    const int32_t y = (win->ysize - char_y_size()) / 2;
    int32_t x = 0;
    if (t->read_only) {
        int32_t w = 0;
        for (int32_t i = 0; i < n; i++)
            w += char_x_size(t->text[i]);
        // A read-only text that is too wide is shifted left to show its end: 140 pixels in a field
        // of 100 start at -41.
        if (w >= win->xsize - 1) x = win->xsize - 1 - w;
    }
    // One step past the text draws a space, which gives the cursor a cell when it stands at the
    // end.
    for (int32_t i = 0; i <= n; i++) {
        const uint32_t code = i < n ? t->text[i] : ' ';
        if (t->editing && i == t->cursor) {
            win_draw_box(x, y, char_x_size(code), char_y_size(),
                         blend(wm->color_text, win->color, 128));
            wm->draw_color = wm->color_text;
        }
        x += win_draw_char(code, x, y);
    }
    if (n == 0 && !t->editing) win_draw_string("...", 0, y);
    if (t->preview) {
        wm->draw_transparency = PREVIEW_ALPHA;
        win_draw_box(0, 0, win->xsize, win->ysize, wm->color_window);
        wm->draw_transparency = 255;
        wm->draw_color = wm->color_text;
        const int32_t w = char_x_size(t->preview);
        win_draw_char(t->preview, (win->xsize - w) / 2, y);
        // The preview lasts for a single drawing; the next one shows the plain field again.
        t->preview = 0;
    }
    // The scale belongs to the shared manager, so it is put back for whatever is drawn next.
    wm->draw_font_scale = TEXT_SCALE_NORMAL;
    draw_end_hook();
    win_draw_end();
}

void step_number(text_data *t, int32_t delta, wmanager *wm)
{
    window *win = t->window;
    // 64 bits let the sum pass the int32_t limits before it is clamped. With a maximum of 10, a
    // step up from 10 gives 11 and is cut back to 10.
    int64_t v = text_get_number(win, wm) + (int64_t)delta;
    if (v < t->min) v = t->min;
    if (v > t->max) v = t->max;
    text_set_value(win, (int32_t)v, wm);
    draw_window(win, wm);
    // Called on each step, whatever notify_each_edit says, and even when the range left the number
    // unchanged.
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
}

} // namespace

void text_reset_options()
{
    text_next_no_keyboard = 0;
    text_next_notify_each_edit = 0;
    text_next_read_only = 0;
    text_next_format = 0;
    text_next_min = 0;
    text_next_max = 0;
    text_next_empty_zero = 0;
    text_next_scale = TEXT_SCALE_NORMAL;
}

int text_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    text_data *t = record_of(win);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(text_data);
    case EV_CREATED:
        create(win, t, wm);
        return 1;
    case EV_CLOSING:
        // The on-screen keyboard is closed before the buffers go away.
        virt_kbd_close(wm);
        bmem_free(t->utf8_copy);
        bmem_free(t->text);
        t->utf8_copy = nullptr;
        t->text = nullptr;
        return 1;
    case EV_FOCUS:
        if (!t->read_only) t->editing = 1;
        return 1;
    case EV_UNFOCUS:
        if (t->read_only) return 1;
        // Editing already ended through Enter or Escape, which redraw the field themselves.
        if (!t->editing) return 0;
        t->editing = 0;
        draw_window(win, wm);
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        if (event->key != EV_MOUSE_LEFT || t->read_only) return 0;
        t->editing = 1;
        // Remembered so that Enter or Escape can return the focus.
        t->previous_focus = wm->previous_focus_window;
        place_cursor(event, win, t);
        draw_window(win, wm);
        return 1;
    case EV_MOUSE_UP:
        // Opened on release rather than on press, so the cursor can first be dragged into place.
        if (event->key == EV_MOUSE_LEFT && t->editing && !t->read_only && !t->no_keyboard)
            virt_kbd_show(win, wm);
        return 1;
    case EV_KEY_DOWN:
        return key_down(event, win, t, wm);
    case EV_SHOW_CHAR:
        t->preview = (uint8_t)event->key;
        draw_window(win, wm);
        return 1;
    case EV_DRAW:
        draw(win, t, wm);
        return 1;
    default:
        return widget_default_answer(event);
    }
}

// Replaces the whole text without calling the action handler; callers that want it called do so
// themselves.
void text_set_text(window *win, const char *text, wmanager *wm)
{
    text_data *t = record_of(win);
    if (!t || !text) return;
    // A UTF-8 text has at most as many code points as bytes, so this is enough with the
    // terminator: a two-byte letter gets 3 units and uses 2.
    const uint64_t units = bmem_strlen(text) + 1;
    uint32_t *decoded =
        static_cast<uint32_t *>(bmem_new(units * sizeof(uint32_t), "text_set_text"));
    if (!decoded) return;
    utf8_to_utf32(decoded, units, text);
    int32_t n = 0;
    while (decoded[n])
        n++;
    // The decoded copy is complete before the field is touched, so a failed allocation keeps the
    // old text.
    if (reserve(t, n)) {
        for (int32_t i = 0; i <= n; i++)
            t->text[i] = decoded[i];
        if (t->cursor > n) t->cursor = n;
    }
    bmem_free(decoded);
    if (t->clear_button && !t->read_only && !(t->clear_button->flags & WIN_FLAG_KEEP_HIDDEN))
        text_hide_clear_button(t);
    draw_window(win, wm);
}

// The result belongs to the field. It is valid until the next call, which text_get_number also
// makes, or until the window closes.
char *text_get_text(window *win, wmanager *)
{
    text_data *t = record_of(win);
    if (!t) return nullptr;
    bmem_free(t->utf8_copy);
    t->utf8_copy = nullptr;
    if (!t->text) return nullptr;
    // The same number of bytes suffices, because a code point takes 4 bytes in the array and at
    // most 4 in UTF-8.
    const uint64_t bytes = bmem_get_size(t->text);
    t->utf8_copy = static_cast<char *>(bmem_new(bytes, "text_get_text"));
    if (t->utf8_copy) utf32_to_utf8(t->utf8_copy, bytes, t->text);
    return t->utf8_copy;
}

void text_set_value(window *win, int32_t value, wmanager *wm)
{
    text_data *t = record_of(win);
    if (!t) return;
    if (value < t->min) value = t->min;
    if (value > t->max) value = t->max;
    // The longest result, -2147483648, needs 11 characters and the terminator.
    char digits[16] = "";
    // With empty_zero a zero leaves the text empty instead of showing a digit.
    if (!(value == 0 && t->empty_zero)) {
        if (t->format == TEXT_FORMAT_DECIMAL)
            int_to_string(value, digits);
        else
            hex_to_string((uint32_t)value, digits);
    }
    text_set_text(win, digits, wm);
}

void text_set_cursor_pos(window *win, int32_t index, wmanager *wm)
{
    text_data *t = record_of(win);
    if (!t) return;
    const int32_t n = length(t);
    // The range includes n, the place after the last character.
    t->cursor = index < 0 ? 0 : (index > n ? n : index);
    draw_window(win, wm);
}

int32_t text_get_cursor_pos(window *win)
{
    text_data *t = record_of(win);
    return t ? t->cursor : 0;
}

int32_t text_get_number(window *win, wmanager *wm)
{
    text_data *t = record_of(win);
    if (!t) return 0;
    const char *s = text_get_text(win, wm);
    int32_t v = t->format == TEXT_FORMAT_DECIMAL ? string_to_int(s) : hex_string_to_int(s);
    // Clamps only the result: with a maximum of 100, a typed 250 is returned as 100 while the
    // field still shows 250.
    if (v < t->min) v = t->min;
    if (v > t->max) v = t->max;
    return v;
}

void text_show_clear_button(text_data *t)
{
    window *b = t->clear_button;
    if (!b) return;
    // The flag is cleared before the button is shown, and draw tests it to avoid showing the
    // button again each time.
    b->flags &= (uint16_t)~WIN_FLAG_KEEP_HIDDEN;
    show_window(b, g_wm);
    recalc_regions(g_wm);
}

void text_hide_clear_button(text_data *t)
{
    window *b = t->clear_button;
    // Returns early when already hidden, so drawing an empty field does not recompute the regions
    // every time.
    if (!b || (b->flags & WIN_FLAG_KEEP_HIDDEN)) return;
    b->flags |= WIN_FLAG_KEEP_HIDDEN;
    hide_window(b, g_wm);
    recalc_regions(g_wm);
}

int text_clear_button_handler(void *user_data, window *, wmanager *wm)
{
    text_data *t = static_cast<text_data *>(user_data);
    if (!t) return 0;
    text_set_text(t->window, "", wm);
    draw_window(t->window, wm);
    // Needed because text_set_text reports no edit.
    notify(t->window, t, wm);
    return 0;
}

int text_minus_button_handler(void *user_data, window *, wmanager *wm)
{
    if (text_data *t = static_cast<text_data *>(user_data)) step_number(t, -1, wm);
    return 0;
}

int text_plus_button_handler(void *user_data, window *, wmanager *wm)
{
    if (text_data *t = static_cast<text_data *>(user_data)) step_number(t, 1, wm);
    return 0;
}
