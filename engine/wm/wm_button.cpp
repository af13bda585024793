// wm_button: the push button and the label.
#include "engine/wm/wm_button.h"

#include "engine/base/mem.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_image.h"
#include "engine/wm/wm_popup.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// The button_next_ values are one-shot creation options. Set them before creating a button; its
// EV_CREATED copies them into the new record and clears them, so the next button starts from the
// defaults.
image *button_next_image = nullptr;
// In order: drawn width and height, source x and y, then source x and y while pressed.
int32_t button_next_image_rect[6] = {0, 0, 0, 0, 0, 0};
// Only the pointer is kept, so the text must outlive the button.
const char *button_next_menu = nullptr;
uint8_t button_next_autorepeat = 0;
uint8_t button_next_frame_style = 0;
button_callback button_next_callback = nullptr;
void *button_next_user_data = nullptr;
uint8_t button_next_flags = 0;

namespace {

enum {
    FIRST_REPEAT_MS = 500,
    MENU_LINE_BYTES = 63,
};

// Null for a null window as well as for one without a data block; the setters below then do
// nothing and the getters return a fallback.
button_data *record_of(window *win)
{
    return win ? static_cast<button_data *>(win->data) : nullptr;
}

// The pointer of a mouse event within the window, widened by the margin on
// every side.
bool pointer_within(const window_event *e, const window *win, int32_t margin)
{
    // Event positions are absolute, so the window's screen position is subtracted first. With a
    // width of 100 and a margin of 4, x from -4 to 103 is accepted.
    const int32_t x = e->x - win->screen_x, y = e->y - win->screen_y;
    return x >= -margin && y >= -margin && x < win->xsize + margin && y < win->ysize + margin;
}

// The -1 mark makes repeated calls harmless, so release, loss of focus and closing can each call
// it without checking.
void stop_timer(button_data *b, wmanager *wm)
{
    if (b->timer == -1) return;
    remove_timer(b->timer, wm);
    b->timer = -1;
}

// Line n of a menu, lines ending at every CR and every LF, at most 63 bytes
// of it; empty when the menu has fewer lines.
void menu_line(const char *menu, int32_t n, char *out)
{
    out[0] = 0;
    if (!menu || n < 0) return;
    int32_t line = 0;
    const char *p = menu;
    while (line < n && *p) {
        if (*p == '\r' || *p == '\n') line++;
        p++;
    }
    if (line < n) return;
    int32_t len = 0;
    // The caller's buffer needs one byte more than the limit, for the terminator.
    while (p[len] && p[len] != '\r' && p[len] != '\n' && len < MENU_LINE_BYTES) {
        out[len] = p[len];
        len++;
    }
    out[len] = 0;
}

// Draws the background, then either the image or the text, then the frame. An image takes the
// place of the text entirely.
void draw_button(window *win, button_data *b, wmanager *wm)
{
    uint32_t back = (b->flags & BUTTON_FLAG_PARENT_COLOR) && win->parent ? win->parent->color
                                                                        : win->color;
    // The tinted colour is also the base for the text and frame colours below, so the whole button
    // changes while pressed.
    if (b->pressed) back = blend(back, wm->color_text, 40);
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, back);
    const int32_t down = b->pressed ? 1 : 0;
    if (b->image) {
        const int32_t sx = b->pressed ? b->pressed_x : b->image_x;
        const int32_t sy = b->pressed ? b->pressed_y : b->image_y;
        // The transparency belongs to the image, which other windows may share, so it is changed
        // for this one draw and put back.
        const uint8_t old = b->image->transparency;
        b->image->transparency = b->text_alpha;
        win_draw_image_ext(win, (win->xsize - b->image_xsize) / 2,
                           (win->ysize - b->image_ysize) / 2 + down, b->image_xsize,
                           b->image_ysize, sx, sy, b->image, wm);
        b->image->transparency = old;
    } else {
        const char *text = b->caption ? b->caption : win->name;
        // Text alpha is applied by mixing the text colour with the background before drawing.
        wm->draw_color = blend(back, b->text_color, b->text_alpha);
        // Menu display uses two lines: the text and a colon above the middle, the chosen menu line
        // below it.
        if (text && (b->flags & BUTTON_FLAG_MENU_DISPLAY)) {
            const int32_t line_y = char_y_size();
            win_draw_string(text, 1, win->ysize / 2 - line_y);
            win_draw_string(":", 1 + string_x_size(text), win->ysize / 2 - line_y);
            char line[MENU_LINE_BYTES + 1];
            menu_line(b->menu, b->menu_item, line);
            wm->draw_color = blend(wm->color_frame, wm->color_blue, 64);
            win_draw_string(line, 1, win->ysize / 2 + 1);
        } else if (text) {
            const int32_t w = string_x_size(text);
            int32_t x = (win->xsize - w) / 2;
            // Centring text 80 wide in a button 60 wide gives x = -10 and cuts off its start; with
            // this flag the text begins at 1 and only its end is lost.
            if ((b->flags & BUTTON_FLAG_WIDE_LEFT) && w > win->xsize) x = 1;
            win_draw_string(text, x, (win->ysize - char_y_size()) / 2 + down);
        }
    }
    const uint32_t line = blend(back, wm->color_text, 32);
    const int32_t r = win->xsize - 1, bottom = win->ysize - 1;
    switch (b->frame_style) {
    case BUTTON_FRAME:
        win_draw_frame(0, 0, r, bottom, line);
        break;
    case BUTTON_FRAME_TOP_RIGHT:
        win_draw_line(0, 0, r, 0, wm->color_panel);
        win_draw_line(r, 0, r, bottom, wm->color_panel);
        break;
    case BUTTON_FRAME_BOTTOM_RIGHT:
        win_draw_line(0, bottom, r, bottom, wm->color_panel);
        win_draw_line(r, 0, r, bottom, wm->color_panel);
        break;
    default:
        break;
    }
    draw_end_hook();
    win_draw_end();
}

// Ends a press: focus goes back, a menu is offered, then the action and the callback run. A
// release outside the widened area skips the menu and the action but still runs the callback.
int button_release(window_event *e, window *win, button_data *b, wmanager *wm)
{
    // Must come before the focus change: EV_UNFOCUS acts only on a pressed button, and would
    // otherwise run the callback a second time for the same release.
    b->pressed = 0;
    set_focus_window(b->previous_focus, wm);
    const bool within = pointer_within(e, win, b->touch_margin);
    if (within && b->menu) {
        const int32_t choice =
            show_popup_menu(win->name, b->menu, win->screen_x, win->screen_y, wm->color_menu);
        // The popup's own loop may have seen this button removed.
        if (win->flags & WIN_FLAG_REMOVED) return 1;
        // A negative choice is stored too, so -1 reaches the action handler as 0xFFFFFFFF, while
        // menu_item keeps the earlier selection. The action handler runs in both cases.
        win->action_code = (uint32_t)choice;
        if (choice >= 0) b->menu_item = choice;
    }
    stop_timer(b, wm);
    // Drawn before the handlers run, so the button already looks released during a long action and
    // is not touched by drawing after a handler has removed it.
    draw_window(win, wm);
    if (within && win->action_handler) win->action_handler(win->action_user_data, win, wm);
    // The action handler may have removed the button (a dialog button
    // closes its dialog); its record stays readable until the dispatch
    // returns.
    if (b->callback) b->callback(b->user_data, win, wm);
    return 1;
}

} // namespace

void button_reset_options()
{
    button_next_image = nullptr;
    for (int32_t &v : button_next_image_rect)
        v = 0;
    button_next_menu = nullptr;
    button_next_autorepeat = 0;
    button_next_frame_style = 0;
    button_next_callback = nullptr;
    button_next_user_data = nullptr;
    button_next_flags = 0;
}

// Drives the button's whole life. A press sets pressed, movement updates inside, and release or
// loss of focus ends it; the repeat timer reads both fields in between.
int button_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    button_data *b = record_of(win);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(button_data);
    case EV_CREATED:
        b->window = win;
        b->image = button_next_image;
        b->image_xsize = button_next_image_rect[0];
        b->image_ysize = button_next_image_rect[1];
        b->image_x = button_next_image_rect[2];
        b->image_y = button_next_image_rect[3];
        b->pressed_x = button_next_image_rect[4];
        b->pressed_y = button_next_image_rect[5];
        b->menu = button_next_menu;
        b->menu_item = 0;
        b->autorepeat = button_next_autorepeat;
        b->timer = -1;
        b->repeat_start = 0;
        b->flags = button_next_flags;
        b->pressed = 0;
        b->inside = 0;
        b->frame_style = button_next_frame_style;
        // On touch screens a finger may drift off by half a scrollbar width, for example 8 units
        // for a size of 17, and still count as inside.
        b->touch_margin = wm->touch_control == 1 ? wm->scrollbar_size / 2 : 0;
        b->caption = nullptr;
        b->text_color = wm->color_text;
        b->text_alpha = 255;
        b->callback = button_next_callback;
        b->user_data = button_next_user_data;
        b->previous_focus = nullptr;
        if (b->flags & BUTTON_FLAG_MENU_DISPLAY) {
            win->font = 0;
            b->text_color = wm->color_frame;
        }
        // Without this the next button created would inherit this one's image, menu and callback.
        button_reset_options();
        return 1;
    case EV_CLOSING:
        // The timer holds the data block as its user data, so it must be gone before the block is
        // released. The caption is the only text owned here; the menu and the image are left
        // alone.
        stop_timer(b, wm);
        bmem_free(b->caption);
        b->caption = nullptr;
        return 1;
    case EV_FOCUS:
        // Remembered so that release can hand the focus back to the window that had it before the
        // click.
        b->previous_focus = wm->previous_focus_window;
        return 1;
    case EV_UNFOCUS:
        // Losing focus during a press cancels it: the action handler is not called, but the
        // callback still hears that the press has ended.
        if (!b->pressed) return 0;
        b->pressed = 0;
        stop_timer(b, wm);
        draw_window(win, wm);
        if (b->callback) b->callback(b->user_data, win, wm);
        return 1;
    case EV_MOUSE_DOWN:
        // The press itself gets no margin; the widening applies only to movement and release.
        if (event->key != EV_MOUSE_LEFT || !pointer_within(event, win, 0)) return 0;
        b->pressed = 1;
        b->inside = 1;
        if (b->autorepeat) {
            stop_timer(b, wm);
            b->timer = add_timer(button_autorepeat_timer, b, FIRST_REPEAT_MS, wm);
            // Lies in the future, at the moment the first repeat is due, so the hold time that
            // sets the repeat rate excludes the initial 500 ms.
            b->repeat_start = device_ticks_ms() + FIRST_REPEAT_MS;
        }
        draw_window(win, wm);
        return 1;
    case EV_MOUSE_MOVE:
        // Leaving the button pauses repeating without ending the press; coming back resumes it.
        if (b->pressed) b->inside = pointer_within(event, win, b->touch_margin) ? 1 : 0;
        return 1;
    case EV_MOUSE_UP:
        if (event->key != EV_MOUSE_LEFT || !b->pressed) return 0;
        return button_release(event, win, b, wm);
    case EV_DRAW:
        draw_button(win, b, wm);
        return 1;
    default:
        return widget_default_answer(event);
    }
}

// Runs the action while the button is held with the pointer inside, then picks the delay before
// the next run. The delay is updated even when the action was skipped, so time spent outside also
// counts towards the faster rates.
int button_autorepeat_timer(void *user_data, window_timer *timer, wmanager *wm)
{
    button_data *b = static_cast<button_data *>(user_data);
    window *win = b->window;
    if (b->pressed && b->inside && win->action_handler) {
        // Set only around the call, so an action handler can tell a repeat from a final release
        // through button_get_flags.
        b->flags |= BUTTON_FLAG_REPEATING;
        win->action_handler(win->action_user_data, win, wm);
        b->flags &= (uint8_t)~BUTTON_FLAG_REPEATING;
    }
    // The rates rise the longer the button is held; the timer runs at most
    // once per frame tick, so the frame rate bounds them.
    const uint32_t held = device_ticks_ms() - b->repeat_start;
    int32_t rate = 1000;
    // The signed compare covers a timer that runs slightly early: 1 ms before repeat_start, held
    // wraps to 0xFFFFFFFF, which reads as -1 and gets the slowest rate instead of the fastest. The
    // delays come out as 50, 14, 3 and finally 1 ms.
    if ((int32_t)held < 3000)
        rate = 20;
    else if (held < 6000)
        rate = 70;
    else if (held < 9000)
        rate = 260;
    timer->delay = 1000 / rate;
    return 0;
}

// Keeps its own copy; null drops the caption and shows the window's name again. Like the other
// setters here it does not redraw, so the change appears at the next draw.
void button_set_text(window *win, const char *text, wmanager *)
{
    button_data *b = record_of(win);
    if (!b) return;
    bmem_free(b->caption);
    b->caption = text ? widget_strdup(text, "button_set_text") : nullptr;
}

// The text is not copied and must stay valid while the button uses it. The selected index is kept,
// even if the new menu is shorter.
void button_set_menu(window *win, const char *text)
{
    if (button_data *b = record_of(win)) b->menu = text;
}

// The index is not range-checked; a negative one, or one beyond the last line, is displayed as an
// empty line.
void button_set_menu_item(window *win, int32_t index)
{
    if (button_data *b = record_of(win)) b->menu_item = index;
}

void button_set_value(window *win, int32_t index)
{
    button_set_menu_item(win, index);
}

int32_t button_get_menu_item(window *win)
{
    button_data *b = record_of(win);
    return b ? b->menu_item : -1;
}

void button_set_text_color(window *win, uint32_t color)
{
    if (button_data *b = record_of(win)) b->text_color = color;
}

void button_set_text_alpha(window *win, int32_t alpha)
{
    // Clamped before narrowing to a byte: 300 becomes 255, where a bare cast would give 44.
    if (button_data *b = record_of(win))
        b->text_alpha = (uint8_t)(alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha));
}

int32_t button_get_text_alpha(window *win)
{
    button_data *b = record_of(win);
    return b ? b->text_alpha : 0;
}

// The image stays the caller's and must outlive its use here. A null image switches the button
// back to text.
void button_set_image(window *win, image *img, int32_t xsize, int32_t ysize, int32_t x, int32_t y,
                      int32_t pressed_x, int32_t pressed_y)
{
    button_data *b = record_of(win);
    if (!b) return;
    b->image = img;
    b->image_xsize = xsize;
    b->image_ysize = ysize;
    b->image_x = x;
    b->image_y = y;
    b->pressed_x = pressed_x;
    b->pressed_y = pressed_y;
}

// Replaces the whole set, keeping the low 8 bits. Turning on menu display this way does not apply
// the font and text colour that creation gives such a button.
void button_set_flags(window *win, int32_t flags)
{
    if (button_data *b = record_of(win)) b->flags = (uint8_t)flags;
}

int32_t button_get_flags(window *win)
{
    button_data *b = record_of(win);
    return b ? b->flags : 0;
}

// Adds 4 units of padding and never goes below the scrollbar size: text 30 wide needs 34, but gets
// 40 if that is the minimum. Without a window font 1 is measured, and without a window manager the
// minimum is 0.
int32_t button_size_for_text(const char *text, window *win)
{
    const int32_t min = g_wm ? g_wm->scrollbar_size : 0;
    const int32_t w = font_string_x_size(text ? text : "", win ? win->font : 1) + 4;
    return w > min ? w : min;
}

int32_t button_size_for_font(const char *text, int32_t font)
{
    const int32_t min = g_wm ? g_wm->scrollbar_size : 0;
    // Padding is one space of the same font, so it grows with the font.
    const int32_t w = font_string_x_size(text ? text : "", font) + font_char_x_size(' ', font);
    return w > min ? w : min;
}

int label_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    label_data *l = static_cast<label_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(label_data);
    case EV_CREATED:
        l->previous_focus = nullptr;
        return 1;
    case EV_FOCUS:
        l->previous_focus = wm->previous_focus_window;
        return 1;
    case EV_MOUSE_UP:
        // A click on a label hands the focus straight back, so the window that was in use before
        // keeps it.
        set_focus_window(l->previous_focus, wm);
        return 1;
    case EV_DRAW: {
        // The label paints itself in its parent's colour to blend in; a window without a parent
        // uses its own.
        const uint32_t parent = win->parent ? win->parent->color : win->color;
        win_draw_begin(win);
        win_draw_box(0, 0, win->xsize, win->ysize, parent);
        wm->draw_color = blend(wm->color_frame, parent, 128);
        if (win->name) win_draw_string(win->name, 0, (win->ysize - char_y_size()) / 2);
        draw_end_hook();
        win_draw_end();
        return 1;
    }
    default:
        return widget_default_answer(event);
    }
}
