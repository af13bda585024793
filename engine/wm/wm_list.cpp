// wm_list: the list widget.
#include "engine/wm/wm_list.h"

#include "engine/base/list.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Draws a string list as rows and turns mouse, wheel and key events into a selection and a scroll
// offset, both kept in the list_data model. list_handler dispatches each event to a helper.
// Drawing caches the row height and view size in the record, and the hit tests, key moves and
// scroll limits work from those cached numbers, so they are 0 until the first draw. The scrollbar
// and the autoscroll timer get the record as user data, write the same scroll offset and redraw. A
// release or a handled key stores the selection in action_code before the owner's handler runs.
uint8_t list_next_no_scrollbar = 0;
uint8_t list_next_hide_extensions = 0;

namespace {

enum {
    // Pixels per second until the first draw replaces it with ROWS_PER_SECOND times the row
    // height, for example 8 * 20 = 160.
    FIRST_SPEED = 60,
    ROWS_PER_SECOND = 8,
    // Equals neither an item index nor the -1 of an empty list, so the first press counts as a
    // change of selection.
    NO_SELECTION_YET = -999,
    SECOND_COLUMN_ALPHA = 128,
};

list_widget_data *record_of(window *win)
{
    return win ? static_cast<list_widget_data *>(win->data) : nullptr;
}

// The largest offset: the last item's row at the bottom of the view.
int32_t max_offset(const list_widget_data *l)
{
    // With 10 rows of 20 pixels in a view of 150 this gives 200 - 150 = 50; a list that fits gives
    // a negative number and so 0.
    const int32_t m = l->item_ysize * l->list->count - l->view_ysize;
    return m > 0 ? m : 0;
}

void stop_timer(list_widget_data *l, wmanager *wm)
{
    // The -1 makes repeated calls harmless: release, closing and a pointer leaving the edge rows
    // all come here whether or not a timer runs.
    if (l->timer == -1) return;
    remove_timer(l->timer, wm);
    l->timer = -1;
}

void notify(window *win, list_widget_data *l, wmanager *wm)
{
    // The code is set before the call so that the handler can read it. With nothing selected, -1
    // is stored as 0xFFFFFFFF.
    win->action_code = (uint32_t)l->list->selected;
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
}

void create(window *win, list_widget_data *l, wmanager *wm)
{
    l->window = win;
    l->list = static_cast<list_data *>(bmem_new(sizeof(list_data), "list_handler"));
    // A model that fails to initialise is dropped and the list stays null; list_handler then
    // answers 0 to everything but the size and creation events.
    if (l->list && list_init(l->list) != 0) {
        bmem_free(l->list);
        l->list = nullptr;
    }
    l->previous_selection = NO_SELECTION_YET;
    l->scrollbar = nullptr;
    l->item_ysize = l->rows = l->view_ysize = 0;
    l->action = LIST_ACTION_NONE;
    l->first_draw_pending = 1;
    l->double_click_armed = 0;
    l->scroll_pending = 0;
    l->pressed = 0;
    l->timer = -1;
    l->speed = FIRST_SPEED;
    l->direction = 0;
    l->start_offset = 0;
    l->start_time = 0;
    l->hide_extensions = list_next_hide_extensions;
    // The options must be read before the reset, and the reset must come before the early return,
    // or they would carry over to the next list.
    const bool with_scrollbar = !list_next_no_scrollbar;
    list_reset_options();
    if (!with_scrollbar) return;
    scrollbar_next_vertical = 1;
    const int32_t sb = wm->scrollbar_size;
    window *s = new_window("scroll", (int16_t)(win->xsize - sb), 0, (int16_t)sb, win->ysize,
                           win->color, win, scrollbar_handler, wm);
    // The list works without its scrollbar: drawing tests the pointer, and the wheel and keys
    // change the offset themselves.
    if (!s) return;
    // These four programs keep the strip on the right edge when the list is resized: with a width
    // of 200 and a bar of 16, x1 is 200 - 16 = 184 and x2 is 200.
    set_window_controller(s, CTL_EDGE_X1, wm, CTL_PERC, 100, CTL_SUB, sb, CTL_END);
    set_window_controller(s, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_END);
    set_window_controller(s, CTL_EDGE_Y1, wm, 0, CTL_END);
    set_window_controller(s, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_END);
    set_window_action_handler(s, list_scrollbar_handler, l, wm);
    l->scrollbar = s;
}

void draw_item(window *win, list_widget_data *l, int32_t i, int32_t y, wmanager *wm)
{
    const char *text = list_get_item(i, l->list);
    if (!text) return;
    const int32_t ih = l->item_ysize;
    uint32_t color = wm->color_text;
    if (list_get_attr(i, l->list) == 1)
        color = wm->dialog_darkness < 64 ? blend(wm->color_alt, wm->color_text, 128)
                                         : wm->color_alt;
    // Odd rows get a faint tint by item index, not by screen position, so the stripes move with
    // the items while scrolling.
    if (i & 1) win_draw_box(0, y, win->xsize, ih, blend(win->color, wm->color_text, 16));
    // Drawn over the stripe; the text colour set here also overrides the one chosen for attribute
    // 1.
    if (i == l->list->selected) {
        win_draw_box(0, y, win->xsize, ih, blend(wm->color_frame, wm->color_panel, 32));
        color = wm->color_window;
    }
    int32_t first = 0, tab = -1, dot = -1;
    // Leaves the last TAB in tab and the length of the text in first. For "a.b.txt", a TAB and
    // "12", tab is 7 and first is 10.
    for (; text[first]; first++)
        if (text[first] == '\t') tab = first;
    const int32_t first_len = tab >= 0 ? tab : first;
    // Only the first column is searched, so a dot in the second column is not taken for an
    // extension. In "a.b.txt" the last dot is at 3, which shows "a.b".
    for (int32_t k = 0; k < first_len; k++)
        if (text[k] == '.') dot = k;
    int32_t shown = first_len;
    if (l->hide_extensions && dot >= 0) shown = dot;
    // A name that is all extension (".config") shows nothing at all.
    if (l->hide_extensions && dot == 0) return;
    const int32_t ty = y + (ih - char_y_size()) / 2;
    wm->draw_color = color;
    if (shown > 0) win_draw_string_limited(text, 0, ty, shown);
    if (tab >= 0) {
        const char *second = text + tab + 1;
        int32_t x = win->xsize - string_x_size(second);
        if (l->scrollbar) x -= wm->scrollbar_size;
        // The second column is left out when the first would run into it. The transparency belongs
        // to the window manager, so 255 is put back or later drawing would stay faint.
        if (string_x_size_limited(text, shown) < x) {
            wm->draw_transparency = SECOND_COLUMN_ALPHA;
            win_draw_string(second, x, ty);
            wm->draw_transparency = 255;
        }
    }
}

void draw(window *win, list_widget_data *l, wmanager *wm)
{
    // Refreshed at every draw, so a new window height or row height reaches the other methods only
    // after a redraw.
    l->item_ysize = wm->list_item_ysize;
    l->view_ysize = win->ysize;
    l->rows = l->item_ysize ? win->ysize / l->item_ysize : 0;
    l->speed = ROWS_PER_SECOND * l->item_ysize;
    l->first_draw_pending = 0;
    // The waiting scroll needs the row count and heights set above, and first_draw_pending already
    // cleared; otherwise list_select_item would only postpone it again.
    if (l->scroll_pending) {
        l->scroll_pending = 0;
        list_select_item(win, l->list->selected, wm);
    }
    // Comes after the waiting scroll so that the bar shows the final offset.
    if (l->scrollbar)
        scrollbar_set(l->scrollbar, l->list->scroll, max_offset(l), l->view_ysize, l->item_ysize,
                      wm);
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, win->color);
    const int32_t ih = l->item_ysize;
    if (ih > 0) {
        // Starts with the row cut by the top edge: offset 50 with rows of 20 gives item 2 at y
        // -10, then item 3 at 10.
        int32_t i = l->list->scroll / ih;
        for (int32_t y = -(l->list->scroll % ih); y < win->ysize && i < l->list->count; y += ih)
            draw_item(win, l, i++, y, wm);
    }
    draw_end_hook();
    win_draw_end();
}

void wheel(window_event *e, window *win, list_widget_data *l, wmanager *wm)
{
    // A reference into the model, so the steps below change the stored offset directly. One event
    // moves one row, held between 0 and max_offset; other keys return without a redraw.
    int32_t &offset = l->list->scroll;
    if (e->key & EV_MOUSE_SCROLL_UP) {
        offset -= l->item_ysize;
        if (offset < 0) offset = 0;
    } else if (e->key & EV_MOUSE_SCROLL_DOWN) {
        offset += l->item_ysize;
        if (offset > max_offset(l)) offset = max_offset(l);
    } else {
        return;
    }
    draw_window(win, wm);
}

void select_at_pointer(window_event *e, window *win, list_widget_data *l, wmanager *wm)
{
    const int32_t py = e->y - win->screen_y;
    list_data *list = l->list;
    // A pointer 35 pixels down with offset 50 and rows of 20 is on item 85 / 20 = 4. Before the
    // first draw the height is 0 and the selection is kept.
    const int32_t d = l->item_ysize ? (py + list->scroll) / l->item_ysize : list->selected;
    const bool is_press = e->type == EV_MOUSE_DOWN;
    // A press beside the items clears pressed, so its release is not reported as a click. A drag
    // past the last item selects the last one instead.
    if (is_press && (d < 0 || d >= list->count)) {
        l->pressed = 0;
        return;
    }
    list->selected = d < list->count - 1 ? d : list->count - 1;
    if (list->selected != l->previous_selection || is_press) {
        const bool up = py < l->item_ysize;
        const bool down = py >= win->ysize - l->item_ysize;
        if (up || down) {
            l->direction = down ? 1 : 0;
            // Only one timer runs at a time; adding a second would overwrite the number needed to
            // remove the first. The offset and time stored here are the base from which the timer
            // computes.
            if (l->timer == -1) {
                l->start_offset = list->scroll;
                l->start_time = device_ticks_ms();
                l->timer = add_timer(list_autoscroll_timer, l, 0, wm);
            }
        } else {
            stop_timer(l, wm);
        }
        draw_window(win, wm);
        // Arms a double click only when the press hits the item selected before, so two quick
        // presses on different items stay single clicks. This is why previous_selection is updated
        // last.
        if (is_press && list->selected == l->previous_selection &&
            (e->flags & EV_FLAG_DOUBLE_CLICK))
            l->double_click_armed = 1;
    }
    l->previous_selection = list->selected;
}

int key_down(window_event *e, window *win, list_widget_data *l, wmanager *wm)
{
    list_data *list = l->list;
    l->action = LIST_ACTION_NONE;
    int32_t move = 0;
    switch (e->key) {
    case KEY_ESCAPE:
        l->action = LIST_ACTION_ESCAPE;
        break;
    case KEY_ENTER:
    case KEY_SPACE:
        l->action = LIST_ACTION_ENTER;
        break;
    case KEY_UP:
        move = -1;
        break;
    case KEY_PAGEUP:
        move = -l->rows;
        break;
    case KEY_DOWN:
        move = 1;
        break;
    case KEY_PAGEDOWN:
        move = l->rows;
        break;
    default:
        return 0;
    }
    if (move != 0 || e->key == KEY_UP || e->key == KEY_DOWN) {
        l->action = LIST_ACTION_KEY_MOVE;
        // An empty list has nothing to select: the selection stays -1.
        if (list->count > 0) {
            int32_t s = list->selected + move;
            // Page moves may overshoot: from item 3 of 5 with 10 rows the sum 13 becomes 4. From
            // no selection, -1, a move up ends at item 0.
            if (s > list->count - 1) s = list->count - 1;
            if (s < 0) s = 0;
            list->selected = s;
            const int32_t ih = l->item_ysize;
            // Scrolls just enough to show the row, at the top when moving up and at the bottom
            // when moving down. Item 9 with rows of 20 in a view of 150 needs offset 200 - 150 =
            // 50.
            if (move < 0 && s * ih < list->scroll) list->scroll = s * ih;
            if (move > 0 && ih != 0 && l->view_ysize < (s + 1) * ih - list->scroll) {
                list->scroll = (s + 1) * ih - l->view_ysize;
                if (list->scroll < 0) list->scroll = 0;
            }
        }
        draw_window(win, wm);
    }
    // Escape, Enter and Space report too, with the selection unchanged; the handler tells them
    // apart through list_get_action.
    notify(win, l, wm);
    return 1;
}

} // namespace

void list_reset_options()
{
    list_next_no_scrollbar = 0;
    list_next_hide_extensions = 0;
}

int list_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    list_widget_data *l = record_of(win);
    // The event type is tested first because the size request may come before there is a record,
    // when l is null.
    if (event->type != EV_DATA_SIZE && event->type != EV_CREATED && !l->list) return 0;
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(list_widget_data);
    case EV_CREATED:
        create(win, l, wm);
        return 1;
    case EV_CLOSING:
        // The timer holds the record as user data, so it is removed before the model it scrolls is
        // freed.
        stop_timer(l, wm);
        list_close(l->list);
        bmem_free(l->list);
        l->list = nullptr;
        return 1;
    case EV_DRAW:
        draw(win, l, wm);
        return 1;
    case EV_MOUSE_DOWN:
        if (event->key == EV_MOUSE_LEFT || event->key == EV_MOUSE_RIGHT) {
            l->double_click_armed = 0;
            l->pressed = event->key == EV_MOUSE_LEFT ? 1 : 2;
            select_at_pointer(event, win, l, wm);
        } else {
            wheel(event, win, l, wm);
        }
        return 1;
    case EV_MOUSE_MOVE:
        if (l->pressed)
            select_at_pointer(event, win, l, wm);
        else
            wheel(event, win, l, wm);
        return 1;
    case EV_MOUSE_UP: {
        // A release counts only for the button that began the press; others are consumed without a
        // report.
        const bool left = l->pressed == 1 && event->key == EV_MOUSE_LEFT;
        const bool right = l->pressed == 2 && event->key == EV_MOUSE_RIGHT;
        if (!left && !right) return 1;
        l->pressed = 0;
        stop_timer(l, wm);
        if (l->double_click_armed && (event->flags & EV_FLAG_DOUBLE_CLICK))
            l->action = LIST_ACTION_DOUBLE_CLICK;
        else
            l->action = left ? LIST_ACTION_CLICK : LIST_ACTION_RIGHT_CLICK;
        // The press state is cleared before the handler runs, so a handler that calls back into
        // the list finds the click finished.
        l->double_click_armed = 0;
        win->action_code = (uint32_t)l->list->selected;
        // A drag above the first row can leave a negative selection, which is not reported.
        if (l->list->selected >= 0 && l->list->selected < l->list->count && win->action_handler)
            win->action_handler(win->action_user_data, win, wm);
        return 1;
    }
    case EV_UNFOCUS:
        l->pressed = 0;
        return 1;
    case EV_KEY_DOWN:
        return key_down(event, win, l, wm);
    default:
        return widget_default_answer(event);
    }
}

list_data *list_get_data(window *win)
{
    list_widget_data *l = record_of(win);
    return l ? l->list : nullptr;
}

int32_t list_get_action(window *win, wmanager *)
{
    list_widget_data *l = record_of(win);
    return l ? l->action : 0;
}

void list_select_item(window *win, int32_t index, wmanager *)
{
    list_widget_data *l = record_of(win);
    if (!l || !l->list || index < 0 || index >= l->list->count) return;
    l->list->selected = index;
    // The row height is still unknown, so only the selection is stored and draw finishes the
    // scroll.
    if (l->first_draw_pending) {
        l->scroll_pending = 1;
        return;
    }
    const int32_t ih = l->item_ysize;
    // Puts the row's middle at half the height of the full rows: item 10 with rows of 20 and 7
    // rows gives 200 + 10 - 70 = 140. With 12 items and a view of 150 that passes the end, so the
    // offset becomes 240 - 150 = 90.
    int32_t offset = index * ih + ih / 2 - (ih * l->rows) / 2;
    if (ih > 0 && (offset + l->view_ysize) / ih >= l->list->count)
        offset = ih * l->list->count - l->view_ysize;
    l->list->scroll = offset > 0 ? offset : 0;
}

int list_scrollbar_handler(void *user_data, window *scrollbar, wmanager *wm)
{
    list_widget_data *l = static_cast<list_widget_data *>(user_data);
    if (!l || !l->list) return 0;
    const int32_t v = scrollbar_get_value(scrollbar, wm);
    l->list->scroll = v > 0 ? v : 0;
    draw_window(l->window, wm);
    return 0;
}

int list_autoscroll_timer(void *user_data, window_timer *, wmanager *wm)
{
    list_widget_data *l = static_cast<list_widget_data *>(user_data);
    if (!l || !l->list) return 0;
    const uint32_t now = device_ticks_ms();
    // Unsigned subtraction stays right when the tick counter wraps. The offset is computed from
    // the starting point rather than added up, so late ticks do not slow the scroll: 160 pixels
    // per second for 250 ms is 40.
    const uint32_t t = now - l->start_time;
    const int32_t moved = (int32_t)((uint32_t)l->speed * t / 1000u);
    int32_t offset = l->direction ? l->start_offset + moved : l->start_offset - moved;
    const int32_t total = l->item_ysize * l->list->count;
    // Reaching an end moves the starting point there, so time spent waiting at the edge does not
    // count when the direction changes.
    if (offset < 0) {
        offset = 0;
        l->start_offset = 0;
        l->start_time = now;
    } else if (offset > 0) {
        if (total < l->view_ysize) {
            offset = 0;
            l->start_offset = 0;
            l->start_time = now;
        } else if (total - offset < l->view_ysize) {
            offset = total - l->view_ysize;
            l->start_offset = offset;
            l->start_time = now;
        }
    }
    l->list->scroll = offset;
    draw_window(l->window, wm);
    return 0;
}
