// wm_scrollbar: the scrollbar widget and its expanded controller.
#include "engine/wm/wm_scrollbar.h"

#include <cstdio>
#include <initializer_list>

#include "engine/base/mem.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Handles the events of a bar that holds a value between 0 and a maximum, drawn either as a
// proportional thumb or as a filled slider with text. Creation takes the options below into the
// window's record and clears them, so they must be set just before the window is made. Wheel, drag
// and arrow input goes through begin_change, a new clamped value, a redraw, the action handler and
// end_change. Each draw first recomputes the lengths and text that painting and later dragging
// read. A cramped slider borrows a separate root-level window while it is dragged.
uint8_t scrollbar_next_vertical = 0;
uint8_t scrollbar_next_reversed = 0;
uint8_t scrollbar_next_compact = 0;
int32_t scrollbar_next_hex_mode = 0;
scrollbar_change_callback scrollbar_next_begin_callback = nullptr;
scrollbar_change_callback scrollbar_next_end_callback = nullptr;
void *scrollbar_next_begin_user_data = nullptr;
void *scrollbar_next_end_user_data = nullptr;

namespace {

// The triangle glyphs of the built-in fonts.
const char ARROW_UP[] = "\x11";
const char ARROW_DOWN[] = "\x12";
const char ARROW_LEFT[] = "\x13";
const char ARROW_RIGHT[] = "\x14";

enum {
    ARROW_ALPHA = 150,
    ARROW_ALPHA_FULL_THUMB = 64,
    ESCAPED_SLASH = 1,
};

scrollbar_data *record_of(window *win)
{
    return win ? static_cast<scrollbar_data *>(win->data) : nullptr;
}

int32_t clamp_value(const scrollbar_data *s, int32_t v)
{
    if (v > s->max) v = s->max;
    return v < 0 ? 0 : v;
}

int32_t bar_length(const scrollbar_data *s)
{
    return s->vertical ? s->window->ysize : s->window->xsize;
}

// A share of a length by value / max; 0 for max 0, so a bar without range
// stays empty.
int32_t share(int32_t value, int32_t max, int32_t length)
{
    if (max == 0) return 0;
    // Fixed point in 1024 parts, taken in 64 bits so that value x 1024 cannot overflow. Value 50
    // of 200 on 300 pixels gives 256 parts and so 75 pixels; a value equal to max gives exactly
    // the whole length.
    return (int32_t)((int64_t)value * 1024 / max * length / 1024);
}

// Opens a change once: during a drag or an arrow's autorepeat, later calls find in_change set and
// return. It must run before the value is touched, because the callback is given the value from
// before the change.
void begin_change(scrollbar_data *s)
{
    if (s->in_change) return;
    s->in_change = 1;
    if (s->begin_callback) s->begin_callback(s->begin_user_data, s->window, s->value);
}

// Does nothing when no change is open. in_change is cleared after the callback, so a begin_change
// made from inside the callback does not open a nested change.
void end_change(scrollbar_data *s)
{
    if (!s->in_change) return;
    if (s->end_callback) s->end_callback(s->end_user_data, s->window, s->value);
    s->in_change = 0;
}

int call_action(window *win, wmanager *wm)
{
    if (!win->action_handler) return 1;
    return win->action_handler(win->action_user_data, win, wm);
}

// The edges are tied to the bar's far end, so the arrow follows when the bar is resized. With len
// 20, from_end 1 spans 100% - 40 to 100% - 20 and from_end 0 takes the last 20 pixels. The
// button's own callback ends the change that its action handler began. The result is null when the
// window cannot be made, so users of arrow1 and arrow2 test for that.
window *make_arrow(window *bar, scrollbar_data *s, const char *glyph, int32_t from_end,
                   int32_t len, wmanager *wm)
{
    button_next_frame_style = BUTTON_NO_FRAME;
    button_next_autorepeat = 1;
    button_next_callback = scrollbar_arrow_release;
    button_next_user_data = s;
    window *a = new_window(glyph, 0, 0, 1, 1, bar->color, bar, button_handler, wm);
    if (!a) return nullptr;
    const int32_t along1 = s->vertical ? CTL_EDGE_Y1 : CTL_EDGE_X1;
    const int32_t along2 = s->vertical ? CTL_EDGE_Y2 : CTL_EDGE_X2;
    const int32_t across1 = s->vertical ? CTL_EDGE_X1 : CTL_EDGE_Y1;
    const int32_t across2 = s->vertical ? CTL_EDGE_X2 : CTL_EDGE_Y2;
    set_window_controller(a, along1, wm, CTL_PERC, 100, CTL_SUB, (from_end + 1) * len, CTL_END);
    set_window_controller(a, along2, wm, CTL_PERC, 100, CTL_SUB, from_end * len, CTL_END);
    set_window_controller(a, across1, wm, 0, CTL_END);
    set_window_controller(a, across2, wm, CTL_PERC, 100, CTL_END);
    set_window_action_handler(a, scrollbar_button_handler, s, wm);
    button_set_text_alpha(a, ARROW_ALPHA);
    button_set_text_color(a, wm->color_frame);
    a->xsize = (int16_t)(s->vertical ? bar->xsize : len);
    a->ysize = (int16_t)(s->vertical ? len : bar->ysize);
    return a;
}

void create(window *win, scrollbar_data *s, wmanager *wm)
{
    s->window = win;
    s->vertical = scrollbar_next_vertical;
    s->reversed = scrollbar_next_reversed;
    s->compact = scrollbar_next_compact;
    s->hex_mode = scrollbar_next_hex_mode;
    s->begin_callback = scrollbar_next_begin_callback;
    s->end_callback = scrollbar_next_end_callback;
    s->begin_user_data = scrollbar_next_begin_user_data;
    s->end_user_data = scrollbar_next_end_user_data;
    scrollbar_reset_options();
    // Tells which way arrow1 counts. A plain vertical bar gets 0, so up decrements and down
    // increments; a plain horizontal bar gets 1, so arrow1, which points right, increments.
    // reversed flips both cases.
    s->arrows_swapped = s->vertical ? s->reversed : !s->reversed;
    s->dragging = 0;
    s->value = s->max = s->normal = s->page = 0;
    s->step = 1;
    s->drag_x = s->drag_y = s->value_at_press = s->value_offset = 0;
    s->pointer_x = s->pointer_y = 0;
    s->thumb_pos = s->thumb_length = s->travel = 0;
    s->name = s->value_names = nullptr;
    s->value_per_pixel = 0;
    s->previous_focus = nullptr;
    s->in_change = 0;
    s->length = s->min_length = 0;
    s->controller = nullptr;
    s->text_buffer[0] = 0;
    s->shown_name = nullptr;
    s->shown_text = s->text_buffer;
    win->flags |= WIN_FLAG_DRAW_ALWAYS;
    int32_t len = wm->scrollbar_size;
    const int32_t thickness = s->vertical ? win->xsize : win->ysize;
    if (s->compact && thickness < len) len = thickness;
    if (len < 1) len = 1;
    // Both arrows sit at the far end, the second at the very end.
    s->arrow1 = make_arrow(win, s, s->vertical ? ARROW_UP : ARROW_RIGHT, 1, len, wm);
    s->arrow2 = make_arrow(win, s, s->vertical ? ARROW_DOWN : ARROW_LEFT, 0, len, wm);
    s->arrow_size = 0;
    scrollbar_take_arrow_size(win);
}

// Splits the bar into the thumb's travel and the thumb itself, in the ratio of the range to one
// page. With length 100, max 99 and page 25, r is 1.25, travel 80, the thumb 20 long and one pixel
// worth 1.25; value 99 puts the thumb at 80, or at 0 when reversed. A max or page of 0 gives a
// thumb as long as the bar, which draw_thumb leaves out. It needs s->length, so
// scrollbar_recalc_size must run first.
void thumb_geometry(scrollbar_data *s)
{
    if (s->max != 0 && s->page != 0) {
        float r = 2.0f;
        if (s->max != -1) {
            const float q = (float)s->page / (float)(s->max + 1);
            if (q != 0.0f) r = 1.0f + q;
        }
        s->travel = (int32_t)((float)s->length / r);
        if (s->travel < 1) s->travel = 1;
        s->value_per_pixel = (float)(s->max + 1) / (float)s->travel;
        s->thumb_pos = (int32_t)((float)s->value / (float)s->max * (float)s->travel);
        s->thumb_length = s->length - s->travel;
        if (s->thumb_length < 2) s->thumb_length = 2;
        if (s->reversed) s->thumb_pos = s->length - s->thumb_pos - s->thumb_length;
        // The minimum of 2 can push the thumb past the end: length 100, max 9999 and page 1 give
        // travel 99 and a thumb of 2, so at the highest value one pixel is cut off.
        if (s->thumb_pos + s->thumb_length > s->length)
            s->thumb_length = s->length - s->thumb_pos;
    } else {
        s->thumb_pos = 0;
        s->thumb_length = s->length;
    }
}

// A box along the bar's axis: from pos, len long, across the whole
// thickness.
void axis_box(const scrollbar_data *s, int32_t pos, int32_t len, uint32_t color)
{
    if (s->vertical)
        win_draw_box(0, pos, s->window->xsize, len, color);
    else
        win_draw_box(pos, 0, len, s->window->ysize, color);
}

void set_arrows_look(scrollbar_data *s, uint32_t color, int32_t alpha)
{
    for (window *a : {s->arrow1, s->arrow2}) {
        if (!a) continue;
        a->color = color;
        button_set_text_alpha(a, alpha);
    }
}

void draw_normal_marker(int32_t x, int32_t y, int32_t height, wmanager *wm)
{
    const int32_t w = wm->scrollbar_size * 3 / 4;
    const uint32_t c = blend(wm->color_text, wm->color_red, 160);
    win_draw_hgradient(x - w, y, w, height, c, 0, 48);
    win_draw_hgradient(x, y, w, height, c, 48, 0);
    wm->draw_transparency = 52;
    win_draw_line(x, y, x, y + height - 1, wm->color_text);
    wm->draw_transparency = 255;
}

// A name shown without its arrows drops a leading run of hexadecimal
// digits followed by ".".
const char *shown_caption(const scrollbar_data *s)
{
    const char *n = s->shown_name;
    if (!n || s->arrow_size != 0) return n;
    int32_t i = 0;
    while ((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'A' && n[i] <= 'F'))
        i++;
    return i > 0 && n[i] == '.' ? n + i + 1 : n;
}

void draw_compact(window *win, scrollbar_data *s, wmanager *wm)
{
    uint32_t g = win->color;
    if (s->dragging) g = blend(g, wm->color_green, 64);
    set_arrows_look(s, g, ARROW_ALPHA);
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, g);
    const int32_t end = bar_length(s) - 1;
    if (s->arrow_size == 0) {
        const uint32_t c = blend(wm->color_frame, g, 230);
        if (s->vertical) {
            win_draw_line(0, 0, win->xsize - 1, 0, c);
            win_draw_line(0, end, win->xsize - 1, end, c);
        } else {
            win_draw_line(0, 0, 0, win->ysize - 1, c);
            win_draw_line(end, 0, end, win->ysize - 1, c);
        }
    }
    axis_box(s, 0, share(s->value, s->max, s->length), blend(wm->color_frame, g, 180));
    if (s->dragging) {
        if (s->vertical)
            scrollbar_draw_vmarker(win, s->pointer_y);
        else
            scrollbar_draw_hmarker(win, s->pointer_x);
    }
    if (s->normal != 0 && s->normal < s->max)
        draw_normal_marker(share(s->normal, s->max, s->length), 0, win->ysize, wm);
    const int32_t line_h = char_y_size();
    if (const char *caption = shown_caption(s)) {
        wm->draw_color = wm->color_frame;
        win_draw_string(caption, 0, win->ysize / 2 - line_h);
    }
    wm->draw_color = s->dragging ? wm->color_text : blend(wm->color_frame, wm->color_blue, 64);
    win_draw_string(s->shown_text, 0, win->ysize / 2 + 1);
    draw_end_hook();
    win_draw_end();
}

void draw_thumb(window *win, scrollbar_data *s, wmanager *wm)
{
    uint32_t p = win->parent ? win->parent->color : win->color;
    if (s->dragging) p = blend(p, wm->color_green, 64);
    const bool full = s->thumb_length >= s->length;
    set_arrows_look(s, p, full ? ARROW_ALPHA_FULL_THUMB : ARROW_ALPHA);
    win_draw_begin(win);
    axis_box(s, 0, s->length, p);
    if (!full) {
        const uint32_t t = blend(wm->color_frame, p, 220);
        axis_box(s, s->thumb_pos, s->thumb_length, t);
        const uint32_t cap = blend(t, p, 128);
        axis_box(s, s->thumb_pos, 2, cap);
        axis_box(s, s->thumb_pos + s->thumb_length - 2, 2, cap);
        const uint32_t edge = blend(t, wm->color_text, 32);
        axis_box(s, s->thumb_pos - 1, 1, edge);
        axis_box(s, s->thumb_pos + s->thumb_length, 1, edge);
    }
    if (s->dragging) {
        if (s->vertical)
            scrollbar_draw_vmarker(win, s->pointer_y);
        else
            scrollbar_draw_hmarker(win, s->pointer_x);
    }
    draw_end_hook();
    win_draw_end();
}

// Centres a window of 10 by 2 scrollbar sizes on the bar, then pushes it back into the screen. At
// size 30 it is 300 wide; around a bar centred at 1850 on a 1920 wide screen, x goes from 1700 to
// 1620. The left and top limits come last, so they win when space is short. On failure
// s->controller stays null and the drag is measured on the bar itself.
void open_controller(window *win, scrollbar_data *s, wmanager *wm)
{
    int32_t cw = 10 * wm->scrollbar_size;
    if (cw > wm->screen_xsize) cw = wm->screen_xsize;
    const int32_t ch = 2 * wm->scrollbar_size;
    int32_t x = win->screen_x + win->xsize / 2 - cw / 2;
    int32_t y = win->screen_y + win->ysize / 2 - ch / 2;
    if (x + cw > wm->screen_xsize) x = wm->screen_xsize - cw;
    if (y + ch > wm->screen_ysize) y = wm->screen_ysize - ch;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    window *c = new_window("Expanded controller", (int16_t)x, (int16_t)y, (int16_t)cw, (int16_t)ch,
                           wm->color_window, wm->root, scrollbar_ctl_handler, wm);
    if (!c) return;
    // Linked after creation because EV_CREATED sets this field to null; without the link the
    // controller draws just its background.
    if (c->data) static_cast<expanded_controller_data *>(c->data)->scrollbar = win;
    s->controller = c;
    show_window(c, wm);
    recalc_regions(wm);
    draw_window(c, wm);
}

// dragging and s->controller are cleared before the window is removed, so an event that reaches
// the bar meanwhile finds the drag over and no pointer to a window that is going away.
void end_drag(scrollbar_data *s, wmanager *wm)
{
    s->dragging = 0;
    if (s->controller) {
        window *c = s->controller;
        s->controller = nullptr;
        remove_window(c, wm);
        recalc_regions(wm);
        draw_window(wm->root, wm);
    }
}

int pointer(window_event *e, window *win, scrollbar_data *s, wmanager *wm)
{
    if (e->key & (EV_MOUSE_SCROLL_UP | EV_MOUSE_SCROLL_DOWN)) {
        const bool down = (e->key & EV_MOUSE_SCROLL_DOWN) != 0;
        // On a vertical bar, wheel down adds a step and wheel up takes one away; on a horizontal
        // bar it is the other way round.
        const int32_t direction = (down == (s->vertical != 0)) ? 1 : -1;
        begin_change(s);
        s->value = clamp_value(s, s->value + direction * s->step);
        draw_window(win, wm);
        const int r = call_action(win, wm);
        end_change(s);
        return r;
    }
    if (e->key != EV_MOUSE_LEFT) return 1;
    const int32_t px = e->x - win->screen_x, py = e->y - win->screen_y;
    s->pointer_x = px;
    s->pointer_y = py;
    const int32_t old = s->value;
    if (e->type == EV_MOUSE_DOWN) {
        begin_change(s);
        if (s->compact && s->arrow_size == 0) open_controller(win, s, wm);
        s->dragging = 1;
        // Drags are measured from the press and not from the last move, so rounding does not add
        // up and moving back to the start restores the value.
        s->drag_x = px;
        s->drag_y = py;
        s->value_at_press = s->value;
    } else if (s->dragging) {
        const int32_t dx = px - s->drag_x, dy = py - s->drag_y;
        if (s->compact) {
            if (s->length > 1) {
                int64_t v;
                if (s->controller) {
                    // The controller is at least one unit wide, so its
                    // working width is never 0 or less.
                    int32_t l = s->controller->xsize - 4;
                    if (l < 1) l = 1;
                    // With value names the working width may shrink, so that a short list needs
                    // little movement. At scrollbar_size 20 the controller gives l 196, but for
                    // max 3 l becomes 40, and 40 pixels then cross the whole range.
                    const int32_t half = wm->scrollbar_size / 2;
                    if (s->value_names && half > 0 && l / half > s->max + 1)
                        l = half * (s->max + 1);
                    // Right and up both add. With l 196 and max 255, 98 pixels to the right make
                    // 2048 parts of 4096, so 127 is added.
                    v = s->value_at_press +
                        (((int64_t)dx * 4096 / l - (int64_t)dy * 4096 / l) * s->max) / 4096;
                } else {
                    v = s->value_at_press + ((int64_t)dx * 4096 / (s->length - 1)) * s->max / 4096;
                }
                s->value = (int32_t)v;
            }
        } else {
            const int32_t d = s->vertical ? dy : dx;
            // value_per_pixel comes from thumb_geometry at the last draw; at 1.25, 8 pixels make
            // 10. A reversed thumb runs the other way, so the sign flips.
            const int32_t change = (int32_t)((float)d * s->value_per_pixel);
            s->value = s->value_at_press + (s->reversed ? -change : change);
        }
    }
    s->value = clamp_value(s, s->value);
    draw_window(win, wm);
    if (s->controller) draw_window(s->controller, wm);
    // The thumb form reports each left press and move that gets here. The compact form reports a
    // dragged move that changed the value, or any dragged move when the bar is too short to
    // measure.
    if (!s->compact) return call_action(win, wm);
    if (e->type == EV_MOUSE_MOVE && s->dragging && (s->value != old || s->length < 2))
        return call_action(win, wm);
    return 1;
}

} // namespace

void scrollbar_reset_options()
{
    scrollbar_next_vertical = 0;
    scrollbar_next_reversed = 0;
    scrollbar_next_compact = 0;
    scrollbar_next_hex_mode = 0;
    scrollbar_next_begin_callback = nullptr;
    scrollbar_next_end_callback = nullptr;
    scrollbar_next_begin_user_data = nullptr;
    scrollbar_next_end_user_data = nullptr;
}

int scrollbar_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    scrollbar_data *s = record_of(win);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(scrollbar_data);
    case EV_CREATED:
        create(win, s, wm);
        return 1;
    case EV_CLOSING:
        // The controller hangs on the root window and not on the bar, so it must be removed here;
        // otherwise it would stay behind with a pointer to the closed bar.
        if (s->controller) {
            window *c = s->controller;
            s->controller = nullptr;
            remove_window(c, wm);
        }
        bmem_free(s->name);
        bmem_free(s->value_names);
        s->name = s->value_names = nullptr;
        return 1;
    case EV_DRAW:
        // The sizes come first: thumb_geometry and both drawings work from the length and
        // arrow_size found here, so a resized bar is drawn to its new size in the same pass.
        scrollbar_recalc_size(win);
        scrollbar_make_value_text(win);
        if (s->compact) {
            draw_compact(win, s, wm);
        } else {
            thumb_geometry(s);
            draw_thumb(win, s, wm);
        }
        return 1;
    case EV_FOCUS:
        s->previous_focus = wm->previous_focus_window;
        return 1;
    case EV_UNFOCUS:
        if (!s->dragging) return 0;
        end_drag(s, wm);
        draw_window(win, wm);
        end_change(s);
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        return pointer(event, win, s, wm);
    case EV_MOUSE_UP: {
        if (event->key != EV_MOUSE_LEFT) return 1;
        // The drag is ended before the focus moves: if that sends EV_UNFOCUS to the bar, it finds
        // dragging 0 and leaves the change open, so the end callback comes after the last action
        // call.
        end_drag(s, wm);
        set_focus_window(s->previous_focus, wm);
        draw_window(win, wm);
        const int r = call_action(win, wm);
        end_change(s);
        return r;
    }
    default:
        return widget_default_answer(event);
    }
}

int scrollbar_ctl_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    expanded_controller_data *c = static_cast<expanded_controller_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(expanded_controller_data);
    case EV_CREATED:
        c->window = win;
        c->scrollbar = nullptr;
        return 1;
    case EV_DRAW: {
        scrollbar_data *s = record_of(c->scrollbar);
        win_draw_begin(win);
        win_draw_box(0, 0, win->xsize, win->ysize, win->color);
        if (s) {
            scrollbar_make_value_text(c->scrollbar);
            const int32_t inner = win->xsize - 4;
            win_draw_box(2, 2, share(s->value, s->max, inner), win->ysize - 4,
                         blend(win->color, wm->color_frame, 128));
            if (s->normal != 0 && s->normal < s->max) {
                draw_normal_marker(2 + (int32_t)((int64_t)s->normal * inner / s->max), 2,
                                   win->ysize - 4, wm);
                win_draw_box(win->xsize - 2, 0, 2, win->ysize, win->color);
            }
            const int32_t line_h = char_y_size();
            wm->draw_color = wm->color_text;
            if (s->shown_name) win_draw_string(s->shown_name, 2, win->ysize / 2 - line_h);
            win_draw_string(s->shown_text, 2, win->ysize / 2);
        }
        draw_end_hook();
        win_draw_end();
        return 1;
    }
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        // A pointer event on the controller itself hides it. It is not removed here, because the
        // bar still points to it until the drag ends or the bar closes.
        hide_window(win, wm);
        recalc_regions(wm);
        draw_window(wm->root, wm);
        return 1;
    default:
        // Touch events reach the controller's children too.
        return 0;
    }
}

void scrollbar_set(window *win, int32_t value, int32_t max, int32_t page, int32_t step,
                   wmanager *)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    s->value = value;
    if (max >= 0) s->max = max;
    if (page >= 0) s->page = page;
    if (step >= 0) s->step = step;
}

// max must be set before this: a new bar has max 0, so any value would become 0.
void scrollbar_set_value(window *win, int32_t value)
{
    if (scrollbar_data *s = record_of(win)) s->value = clamp_value(s, value);
}

int32_t scrollbar_get_value(window *win, wmanager *)
{
    scrollbar_data *s = record_of(win);
    return s ? s->value : 0;
}

void scrollbar_set_value_offset(window *win, int32_t offset)
{
    if (scrollbar_data *s = record_of(win)) s->value_offset = offset;
}

void scrollbar_set_hex_mode(window *win, int32_t mode)
{
    if (scrollbar_data *s = record_of(win)) s->hex_mode = mode;
}

void scrollbar_set_normal_value(window *win, int32_t value)
{
    if (scrollbar_data *s = record_of(win)) s->normal = value;
}

void scrollbar_set_name(window *win, const char *name, wmanager *)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    if (!name) {
        bmem_free(s->name);
        s->name = nullptr;
        return;
    }
    const uint64_t need = bmem_strlen(name) + 1;
    // The buffer is reused while it is large enough, and s->name stays as it was when no memory
    // can be had. Growing may move the text, so scrollbar_make_value_text must renew shown_name
    // before the caption is drawn again.
    if (!s->name || bmem_get_size(s->name) < need) {
        char *grown = s->name ? static_cast<char *>(bmem_resize(s->name, need))
                              : static_cast<char *>(bmem_new(need, "scrollbar_set_name"));
        if (!grown) return;
        s->name = grown;
    }
    bmem_copy(s->name, name, need);
}

void scrollbar_set_values(window *win, const char *names)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    bmem_free(s->value_names);
    s->value_names = nullptr;
    if (!names) return;
    char *copy = static_cast<char *>(bmem_new(bmem_strlen(names) + 1, "scrollbar_set_values"));
    if (!copy) return;
    int32_t n = 0;
    // "On//Off/Auto" is stored so that it reads as the two names "On/Off" and "Auto". Pairs are
    // taken from the left, so "a///b" gives "a/" and "b". The copy cannot grow longer than the
    // source, so the buffer is large enough.
    for (int32_t i = 0; names[i]; i++) {
        if (names[i] == '/' && names[i + 1] == '/') {
            copy[n++] = ESCAPED_SLASH;
            i++;
        } else {
            copy[n++] = names[i];
        }
    }
    copy[n] = 0;
    s->value_names = copy;
}

void scrollbar_take_arrow_size(window *win)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    s->arrow_size = 0;
    if (s->arrow1) s->arrow_size = s->vertical ? s->arrow1->ysize : s->arrow1->xsize;
}

// A compact bar hides its arrows when less than two scrollbar sizes would remain beside them. At
// size 20 with arrows of 20, a 70 pixel bar leaves 30, below 40, so both hide and the length
// becomes 70; at 80 pixels they return. The arrow's size is read from its window even while it is
// hidden, so hiding and showing use the same limit and do not alternate.
void scrollbar_recalc_size(window *win)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    wmanager *wm = g_wm;
    scrollbar_take_arrow_size(win);
    s->length = bar_length(s) - 2 * s->arrow_size;
    if (!s->compact) return;
    if (s->min_length == 0) s->min_length = 2 * wm->scrollbar_size;
    const bool hidden = s->arrow1 && (s->arrow1->flags & WIN_FLAG_KEEP_HIDDEN);
    if (s->length < s->min_length) {
        if (!hidden) {
            for (window *a : {s->arrow1, s->arrow2}) {
                if (!a) continue;
                a->flags |= WIN_FLAG_KEEP_HIDDEN;
                hide_window(a, wm);
            }
            recalc_regions(wm);
        }
        s->arrow_size = 0;
        s->length = bar_length(s);
    } else if (hidden) {
        for (window *a : {s->arrow1, s->arrow2}) {
            if (!a) continue;
            a->flags &= (uint16_t)~WIN_FLAG_KEEP_HIDDEN;
            show_window(a, wm);
        }
        recalc_regions(wm);
    }
}

void scrollbar_make_value_text(window *win)
{
    scrollbar_data *s = record_of(win);
    if (!s) return;
    s->shown_name = s->name;
    s->shown_text = s->text_buffer;
    s->text_buffer[0] = 0;
    if (!s->compact) return;
    char value_name[SCROLLBAR_VALUE_NAME_BYTES + 1];
    value_name[0] = 0;
    if (s->value_names) {
        // Skip one "/" per value; a value beyond the list has no name.
        const char *p = s->value_names;
        int32_t k = 0;
        // In "Low/Mid/High" value 2 passes two slashes and stops at "High"; for value 5 the list
        // ends with k at 2 and the number is shown instead.
        while (k < s->value && *p)
            if (*p++ == '/') k++;
        if (k == s->value) {
            int32_t n = 0;
            while (p[n] && p[n] != '/' && n < SCROLLBAR_VALUE_NAME_BYTES) {
                value_name[n] = p[n] == ESCAPED_SLASH ? '/' : p[n];
                n++;
            }
            value_name[n] = 0;
        }
    }
    char *out = s->text_buffer;
    const size_t size = sizeof s->text_buffer;
    const int32_t shown = s->value + s->value_offset;
    // Unknown modes fall back to plain text, and so does a fraction with max 0, which would
    // otherwise divide by zero below.
    if (s->hex_mode == SCROLLBAR_HEX_NONE || (s->hex_mode == SCROLLBAR_HEX_FRACTION && s->max == 0) ||
        (s->hex_mode != SCROLLBAR_HEX_FRACTION && s->hex_mode != SCROLLBAR_HEX_VALUE)) {
        if (value_name[0])
            std::snprintf(out, size, "%s", value_name);
        else
            std::snprintf(out, size, "%d", shown);
        return;
    }
    int64_t f;
    if (s->hex_mode == SCROLLBAR_HEX_FRACTION) {
        // value x 32768 is taken in 32 bits, as the range of the mode says.
        const int32_t scaled = (int32_t)((uint32_t)s->value * 32768u);
        // Rounded up: value 1 of 3 gives (32768 + 2) / 3 = 10923, shown as "1 (2aab)". The limits
        // below hold the result to 0..0x8000 when the product wraps or the value lies above max.
        f = ((int64_t)scaled + s->max - 1) / s->max;
        if (f > 0x8000) f = 0x8000;
        if (f < 0) f = 0;
    } else {
        f = shown;
    }
    // In SCROLLBAR_HEX_VALUE mode the digits up to 9 read the same in both notations, so the
    // bracket is left out: 9 gives "9" and 26 gives "26 (1a)".
    if (value_name[0])
        std::snprintf(out, size, "%s (%x)", value_name, (unsigned)f);
    else if (f <= 9)
        std::snprintf(out, size, "%d", shown);
    else
        std::snprintf(out, size, "%d (%x)", shown, (unsigned)f);
}

void scrollbar_draw_vmarker(window *win, int32_t y)
{
    wmanager *wm = g_wm;
    if (!wm || !win) return;
    const int32_t half = wm->scrollbar_size / 2;
    win_draw_vgradient(0, y - half, win->xsize, half, wm->color_text, 0, 64);
    win_draw_vgradient(0, y, win->xsize, half, wm->color_text, 64, 0);
}

void scrollbar_draw_hmarker(window *win, int32_t x)
{
    wmanager *wm = g_wm;
    if (!wm || !win) return;
    const int32_t half = wm->scrollbar_size / 2;
    win_draw_hgradient(x - half, 0, half, win->ysize, wm->color_text, 0, 64);
    win_draw_hgradient(x, 0, half, win->ysize, wm->color_text, 64, 0);
}

// The first call opens the change and scrollbar_arrow_release closes it, so the repeated steps of
// a held arrow form one change. arrow1 increments when arrows_swapped is set, arrow2 when it is
// not. The answer of the bar's action handler is dropped.
int scrollbar_button_handler(void *user_data, window *arrow, wmanager *wm)
{
    scrollbar_data *s = static_cast<scrollbar_data *>(user_data);
    if (!s) return 0;
    begin_change(s);
    const bool increments = (arrow == s->arrow1) == (s->arrows_swapped != 0);
    s->value = clamp_value(s, s->value + (increments ? s->step : -s->step));
    draw_window(s->window, wm);
    call_action(s->window, wm);
    return 0;
}

int scrollbar_arrow_release(void *user_data, window *, wmanager *)
{
    if (scrollbar_data *s = static_cast<scrollbar_data *>(user_data)) end_change(s);
    return 0;
}
