// wm_status: the status line along the bottom of the screen and the
// draggable divider.
#include "engine/wm/wm_status.h"

#include <cstdio>
#include <cstring>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Runs two kinds of window. The status line is a single window held in module globals: a message
// stores a copy of its text, creates the window with a timer or restarts the timer, and then sizes
// the strip to its lines; timer, click and hide end in one removal routine. A divider keeps its
// state in its own window's record. The press stores the pointer and the start positions, moves
// compute new positions from these, and release or loss of focus ends the drag. Options must be
// set before a divider is created, because creation copies and then clears them.
int32_t divider_next_min = 0;
int32_t divider_next_max = 0;
uint8_t divider_next_vertical = 0;
uint8_t divider_next_clock = 0;

namespace {

// Used for zero and for negative seconds alike.
constexpr int32_t DEFAULT_SECONDS = 2;
// The pressed divider is tinted this much toward the text colour.
constexpr int32_t PRESSED_TINT = 40;
// Frame lines and the grip: 32/256 of the way from the window colour to the
// text colour.
constexpr int32_t LINE_TINT = 32;
// In 256ths of the way from the frame colour to the divider's own colour, so the time appears
// about halfway between them.
constexpr int32_t CLOCK_TINT = 130;

// Compared with g_status_id before use, since the record may hold another window after a removal.
window *g_status = nullptr;
uint16_t g_status_id = 0;
// A negative value means there is no timer to reset or remove.
int32_t g_status_timer = -1;
// Owned copy of the message, freed when a new one replaces it or when the window closes.
char *g_status_text = nullptr;

// The status window while it is the one this module made.
window *live_status()
{
    return g_status && g_status->id == g_status_id ? g_status : nullptr;
}

// Works with either part missing, as the window may have been removed elsewhere or have no timer.
// The message text is freed in the window's EV_CLOSING branch, not here.
void remove_status(wmanager *wm)
{
    if (g_status_timer >= 0) remove_timer(g_status_timer, wm);
    g_status_timer = -1;
    window *w = live_status();
    // Cleared before the removal, so that code run by remove_window already finds no status line.
    g_status = nullptr;
    if (w) remove_window(w, wm);
    recalc_regions(wm);
    screen_changed();
}

// The window of a link while it is the window that was linked.
window *linked(const divider_link &l)
{
    return l.window && l.window->id == l.id ? l.window : nullptr;
}

// Recognises a divider by its handler, because only then does data point to a divider_data.
divider_data *divider_record(window *win)
{
    return win && win->handler == divider_handler ? static_cast<divider_data *>(win->data)
                                                  : nullptr;
}

// Sets the position only; the caller runs recalc_regions and screen_changed once after all its
// moves.
void move_window_to(window *w, int32_t x, int32_t y)
{
    w->x = (int16_t)x;
    w->y = (int16_t)y;
}

void draw_divider(window *win, const divider_data *d, wmanager *wm)
{
    const uint32_t c = win->color;
    const uint32_t line = blend(c, wm->color_text, LINE_TINT);
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, c);
    if (d->clock) {
        char text[8];
        snprintf(text, sizeof text, "%02d:%02d", time_hours() % 100, time_minutes() % 100);
        wm->draw_color = blend(wm->color_frame, c, CLOCK_TINT);
        win_draw_string(text, 2, (win->ysize - font_char_y_size(win->font)) / 2);
    }
    // The grip is four 2x2 dots around the centre, one pixel apart: for a width of 21, cx is 10
    // and the dots cover columns 8 to 9 and 11 to 12.
    const int32_t cx = win->xsize / 2;
    const int32_t cy = win->ysize / 2;
    win_draw_box(cx - 2, cy - 2, 2, 2, line);
    win_draw_box(cx + 1, cy - 2, 2, 2, line);
    win_draw_box(cx - 2, cy + 1, 2, 2, line);
    win_draw_box(cx + 1, cy + 1, 2, 2, line);
    // The frame starts one pixel outside the window and reaches past it, so that two of its four
    // sides fall out of view.
    if (d->vertical)
        win_draw_frame(0, -1, win->xsize - 1, win->ysize + 1, line);
    else
        win_draw_frame(-1, 0, win->xsize + 1, win->ysize - 1, line);
    draw_end_hook();
    win_draw_end();
}

void end_press(window *win, divider_data *d)
{
    d->pressed = 0;
    win->color = d->color;
    screen_changed();
}

} // namespace

window *status_window()
{
    return live_status();
}

void status_reset()
{
    g_status = nullptr;
    g_status_id = 0;
    g_status_timer = -1;
    g_status_text = nullptr;
}

void show_status_message(const char *text, int32_t seconds, wmanager *wm)
{
    if (!text || !wm->root) return;
    // A trailing LF counts as a further, empty line.
    int32_t lines = 1;
    for (const char *c = text; *c; c++)
        if (*c == '\n') lines++;
    // Copied before the old text is freed, so a failed allocation leaves the previous message in
    // place.
    char *copy = widget_strdup(text, __func__);
    if (!copy) return;
    bmem_free(g_status_text);
    g_status_text = copy;

    window *w = live_status();
    if (w) {
        if (g_status_timer >= 0) reset_timer(g_status_timer, wm);
    } else {
        // The 8 by 8 size is provisional; the controllers below set the real edges.
        w = new_window("status", 0, 0, 8, 8, wm->color_window, wm->root, status_window_handler, wm);
        if (!w) return;
        g_status = w;
        g_status_id = w->id;
        // With all timers in use the line stays until it is clicked or
        // hidden.
        g_status_timer = add_timer(status_message_timer, nullptr,
                                   (seconds > 0 ? seconds : DEFAULT_SECONDS) * 1000, wm);
    }
    // The extra pixel row holds the line along the top: two lines in a 16 pixel font give 33. This
    // is computed for each message, as the number of lines may change.
    const int32_t height = lines * font_char_y_size(w->font) + 1;
    set_window_controller(w, CTL_EDGE_X1, wm, 0, CTL_END);
    set_window_controller(w, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_END);
    set_window_controller(w, CTL_EDGE_Y1, wm, CTL_PERC, 100, CTL_SUB, height, CTL_END);
    set_window_controller(w, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_END);
    widget_show_in_front(w, wm);
}

void hide_status_message(wmanager *wm)
{
    // A timer can outlast a window that was removed elsewhere, so either one is reason enough to
    // clean up.
    if (!live_status() && g_status_timer < 0) return;
    remove_status(wm);
}

int status_message_timer(void *, window_timer *, wmanager *wm)
{
    // Takes this timer away too, so it fires once per message.
    remove_status(wm);
    return 0;
}

int status_window_handler(window_event *event, wmanager *wm)
{
    window *win = event->window;
    switch (event->type) {
    case EV_DRAW:
        win_draw_begin(win);
        win_draw_box(0, 1, win->xsize, win->ysize, wm->color_window);
        wm->draw_color = wm->color_text;
        if (g_status_text) win_draw_string(g_status_text, 0, 1);
        win_draw_box(0, 0, win->xsize, 1, blend(win->color, wm->color_text, LINE_TINT));
        draw_end_hook();
        win_draw_end();
        return 1;
    case EV_CLOSING:
        bmem_free(g_status_text);
        g_status_text = nullptr;
        return 0;
    case EV_MOUSE_UP:
        remove_status(wm);
        return 1;
    default:
        return widget_pointer_answer(event);
    }
}

void divider_reset_options()
{
    divider_next_min = 0;
    divider_next_max = 0;
    divider_next_vertical = 0;
    divider_next_clock = 0;
}

void divider_attach_window(window *divider, window *win, int32_t slot)
{
    divider_data *d = divider_record(divider);
    if (!d || slot < 0 || slot >= DIVIDER_LINKS) return;
    // The window's present id is stored for the check in linked(); a null window empties the slot.
    d->attached[slot].window = win;
    d->attached[slot].id = win ? win->id : 0;
}

void divider_set_follower(window *divider, window *win)
{
    divider_data *d = divider_record(divider);
    if (!d) return;
    d->follower.window = win;
    d->follower.id = win ? win->id : 0;
}

void divider_set_range(window *divider, int32_t min, int32_t max)
{
    divider_data *d = divider_record(divider);
    if (!d) return;
    // The current value is left alone here and is brought into the new range by the next drag
    // step.
    d->min = min;
    d->max = max;
}

int32_t divider_get_value(window *divider)
{
    const divider_data *d = divider_record(divider);
    return d ? d->value : 0;
}

void divider_note_follower_side(divider_data *d, window *divider)
{
    const window *f = linked(d->follower);
    if (!f) return;
    // For a divider at y 100 with height 8, a follower at y 108 counts as below and one at 107 as
    // above.
    d->follower_below = f->y >= divider->y + divider->ysize ? 1 : 0;
}

void divider_keep_follower_side(divider_data *d, window *divider)
{
    window *f = linked(d->follower);
    if (!f) return;
    // Example: a divider of height 8 dragged to y 120 has its bottom at 128, so a follower below
    // it at 108 moves to 128. When the divider goes up again the follower stays there.
    if (d->follower_below) {
        const int32_t bottom = divider->y + divider->ysize;
        if (f->y < bottom) f->y = (int16_t)bottom;
    } else if (f->y + f->ysize > divider->y) {
        f->y = (int16_t)(divider->y - f->ysize);
    }
}

int divider_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    divider_data *d = static_cast<divider_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(divider_data);
    case EV_CREATED:
        std::memset(d, 0, sizeof(*d));
        d->window = win;
        d->color = win->color;
        d->min = divider_next_min;
        d->max = divider_next_max;
        d->vertical = divider_next_vertical;
        d->clock = divider_next_clock;
        // Cleared after the copy, so the next divider does not inherit these options.
        divider_reset_options();
        return 1;
    case EV_FOCUS:
        // Kept so that the release can hand the focus back.
        d->previous_focus = wm->previous_focus_window;
        return 1;
    case EV_MOUSE_DOWN:
        if (event->key != EV_MOUSE_LEFT) return 0;
        d->press_x = event->x;
        d->press_y = event->y;
        d->x_at_press = win->x;
        d->y_at_press = win->y;
        d->value_at_press = d->value;
        // Attached dividers get no press of their own, so their start positions and the sides of
        // their followers are recorded here.
        for (int32_t k = 0; k < DIVIDER_LINKS; k++) {
            window *a = linked(d->attached[k]);
            if (!a) continue;
            d->attached_x[k] = a->x;
            d->attached_y[k] = a->y;
            if (divider_data *ad = divider_record(a)) divider_note_follower_side(ad, a);
        }
        divider_note_follower_side(d, win);
        d->pressed = 1;
        win->color = blend(d->color, wm->color_text, PRESSED_TINT);
        screen_changed();
        return 1;
    case EV_MOUSE_MOVE: {
        if (!(event->key & EV_MOUSE_LEFT) || !d->pressed) return 0;
        // Distances are measured from the press, not from the last move, so skipped events or a
        // clamped value cause no drift.
        const int32_t dx = event->x - d->press_x;
        const int32_t dy = event->y - d->press_y;
        move_window_to(win, d->x_at_press + dx, d->y_at_press + dy);
        for (int32_t k = 0; k < DIVIDER_LINKS; k++) {
            window *a = linked(d->attached[k]);
            if (!a) continue;
            move_window_to(a, d->attached_x[k] + dx, d->attached_y[k] + dy);
            if (divider_data *ad = divider_record(a)) divider_keep_follower_side(ad, a);
        }
        divider_keep_follower_side(d, win);
        if (d->min != d->max) {
            // Only the value is clamped, not the position. With 50 at the press and a range of 0
            // to 64, dy 30 gives 64, and moving back to dy 10 gives 60.
            int32_t v = d->value_at_press + dy;
            if (v < d->min) v = d->min;
            if (v > d->max) v = d->max;
            d->value = v;
            // Called after the value is stored, so the action handler can read it with
            // divider_get_value.
            widget_call_action(win, wm);
        }
        recalc_regions(wm);
        screen_changed();
        return 1;
    }
    case EV_MOUSE_UP:
        if (event->key != EV_MOUSE_LEFT || !d->pressed) return 0;
        // Ends the press before the focus moves, so an EV_UNFOCUS caused by the next call finds
        // nothing left to do.
        end_press(win, d);
        set_focus_window(d->previous_focus, wm);
        return 1;
    case EV_UNFOCUS:
        if (!d->pressed) return 0;
        end_press(win, d);
        return 1;
    case EV_DRAW:
        draw_divider(win, d, wm);
        return 1;
    default:
        return 0;
    }
}
