// wm_prefs_ui: the colour theme and UI scale windows.
#include "engine/wm/wm_prefs_ui.h"

#include <cstdio>
#include <cstring>

#include "engine/base/profile.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_theme.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Runs two popup windows: a grid for picking a built-in colour theme, and sliders for pixel
// density and button scale. A theme pick goes straight into wm->builtin_theme, so
// color_theme_saved keeps the value from opening time for Cancel to put back and for OK to
// compare. The scale window instead holds its values in its own record until OK writes them to the
// profile. Both windows exist at most once, found through a pointer and an id, and both leave
// through remove_frame when a button ends them.
int32_t color_theme_saved = 0;
// The grid's shape, worked out when the theme window is created and read by color_theme_cell for
// drawing, hit tests and arrow keys alike.
int32_t color_theme_columns = 1;
int32_t color_theme_rows = 1;
// Set by the sliders and the auto button and cleared on opening. While it is 0, OK leaves the
// profile alone and asks for no restart.
uint8_t ui_scale_changed = 0;

namespace {

constexpr int32_t WINDOW_DECOR_FLAGS = DECOR_CENTER | DECOR_KEEP_INSIDE;
constexpr const char *THEME_QUESTION =
    "!You must restart the program\nto see the new color theme.\nRestart now?";
// Floor that OK applies to both stored numbers: a slider left at 3 is saved as 10. It also keeps a
// manual setting from being stored as 0, which the window reads back as automatic.
constexpr int32_t MIN_STORED_SCALE = 10;

// Each frame pointer goes with the id the frame had when it was made; the pair is checked through
// live before use.
window *g_theme = nullptr;
uint16_t g_theme_id = 0;
window *g_scale = nullptr;
uint16_t g_scale_id = 0;

// Gives the window back only while it still carries the noted id, so a record that now serves
// another window counts as closed.
window *live(window *w, uint16_t id)
{
    return w && w->id == id ? w : nullptr;
}

void remove_frame(window **frame, uint16_t id, wmanager *wm)
{
    // The pointer is checked and then cleared before the removal, so a lookup made while the
    // window closes already finds none. The regions and the screen are refreshed even when the
    // window was gone before.
    window *w = live(*frame, id);
    *frame = nullptr;
    if (w) remove_window(w, wm);
    recalc_regions(wm);
    screen_changed();
}

window *open_frame(const char *title, int32_t xsize, int32_t ysize, window_handler handler,
                   uint16_t *id, wmanager *wm)
{
    window *frame = new_decorated_window(title, xsize, ysize, wm->color_dlg, wm->root, handler,
                                         WINDOW_DECOR_FLAGS, wm);
    // On failure *id keeps its old value, which does no harm because the caller stores the null
    // result as its frame.
    if (!frame) return nullptr;
    *id = frame->id;
    widget_show_in_front(frame, wm);
    return frame;
}

// "OK" and "Cancel" at the bottom left of a window.
void ok_cancel(window *win, window **ok, window **cancel, window_action_handler on_ok,
               window_action_handler on_cancel, void *d, wmanager *wm)
{
    // The row ends two pixels above the window's bottom edge; color_theme_cell ends its grid two
    // pixels above this y, so a change here must be matched there.
    const int16_t y = (int16_t)(win->ysize - 2 - wm->button_ysize);
    *ok = new_window("OK", 2, y, (int16_t)wm->button_xsize, (int16_t)wm->button_ysize,
                     wm->color_btn, win, button_handler, wm);
    *cancel = new_window("Cancel", (int16_t)(wm->button_xsize + 3), y, (int16_t)wm->button_xsize,
                         (int16_t)wm->button_ysize, wm->color_btn, win, button_handler, wm);
    if (*ok) {
        set_window_action_handler(*ok, on_ok, d, wm);
        show_window(*ok, wm);
    }
    if (*cancel) {
        set_window_action_handler(*cancel, on_cancel, d, wm);
        show_window(*cancel, wm);
    }
}

// The cell of a pointer position, or -1.
int32_t cell_at(const window *win, int32_t x, int32_t y, wmanager *wm)
{
    for (int32_t k = 0; k < WM_THEME_COUNT; k++) {
        int32_t r[4];
        if (color_theme_cell(win, k, r, wm) != 0) continue;
        // Right and bottom edges are exclusive, and neighbouring cells are a pixel apart, so a
        // pointer in a gap matches no cell and the selection stays as it is.
        if (x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3]) return k;
    }
    return -1;
}

void draw_themes(window *win, wmanager *wm)
{
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, win->color);
    for (int32_t k = 0; k < WM_THEME_COUNT; k++) {
        int32_t r[4];
        if (color_theme_cell(win, k, r, wm) != 0) continue;
        const int32_t x = r[0], y = r[1], w = r[2], h = r[3];
        // Four stripes of the theme's colours, the last taking the rest.
        const int32_t q = w / 4;
        // A cell 50 pixels wide gets stripes of 12, 12, 12 and 14.
        for (int32_t c = 0; c < 4; c++)
            win_draw_box(x + c * q, y, c == 3 ? w - 3 * q : q, h, color_theme_color(k, c));
        win_draw_vgradient(x, y, w, h / 2, wm->color_text, 180, 0);
        // The lower half takes h - h / 2 so that an odd height leaves no bare row: 21 splits into
        // 10 and 11.
        win_draw_vgradient(x, y + h / 2, w, h - h / 2, win->color, 0, 180);
        wm->draw_transparency = 128;
        win_draw_frame(x, y, w - 1, h - 1, win->color);
        // Marks the selected theme with two sets of corners. The inner set, one pixel further in,
        // is drawn while the transparency is still 128; the opaque set follows on top.
        if (k == wm->builtin_theme) {
            const int32_t l = wm->corner_line_size, len = wm->corner_length;
            win_draw_corners(x + l + 1, y + l + 1, w - 2 * l - 2, h - 2 * l - 2, l, len,
                             wm->color_window);
            wm->draw_transparency = 255;
            win_draw_corners(x + l, y + l, w - 2 * l, h - 2 * l, l, len, wm->color_text);
        }
        // The transparency is shared state of the window manager, so it goes back to 255 for the
        // next cell and for whatever is drawn afterwards.
        wm->draw_transparency = 255;
    }
    draw_end_hook();
    win_draw_end();
}

// Changes the choice in memory and asks for a redraw; the profile waits for OK. k is not checked
// here, so callers must pass 0 to WM_THEME_COUNT - 1.
void select_theme(window *win, int32_t k, wmanager *wm)
{
    wm->builtin_theme = k;
    (void)win;
    screen_changed();
}

void draw_scale(window *win, ui_scale_data *d, wmanager *wm)
{
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, win->color);
    // With automatic scaling the sliders are hidden and the ruler is left out too, since the
    // manual values do not apply.
    if (!d->auto_scale) {
        const int32_t a = char_y_size();
        // ppi_value includes the zoom factor, which is divided out to get window pixels. With zoom
        // 2 and a value of 192 an inch is 96 pixels; a scale of 384 then makes the second bar 96 *
        // 384 / 256 = 144.
        const int32_t inch = wm->zoom > 1 ? d->ppi_value / wm->zoom : d->ppi_value;
        const int32_t scaled = inch * d->scale_value / 256;
        wm->draw_transparency = 100;
        // The translucent scaled bar is drawn first and is taller, so it stays visible below the
        // opaque inch bar even when it is the narrower of the two.
        win_draw_box((win->xsize - scaled) / 2, d->ruler_y, scaled, 2 * a + 4, wm->color_frame);
        wm->draw_transparency = 255;
        win_draw_box((win->xsize - inch) / 2, d->ruler_y, inch, a + 2, wm->color_frame);
        wm->draw_color = win->color;
        win_draw_string("Inch", (win->xsize - string_x_size("Inch")) / 2, d->ruler_y + 1);
    }
    draw_end_hook();
    win_draw_end();
}

window *slider(const char *name, int32_t y, window_action_handler action, ui_scale_data *d,
               window *win, wmanager *wm)
{
    // A global option read by scrollbar creation, so it must be set before new_window and reset
    // straight after. The reset comes before the null check, so a failed creation does not leave
    // it set for some other scrollbar.
    scrollbar_next_compact = 1;
    window *s =
        new_window(name, 2, (int16_t)y, (int16_t)(win->xsize - 4), (int16_t)wm->item_slider_ysize,
                   wm->color_btn, win, scrollbar_handler, wm);
    scrollbar_reset_options();
    if (!s) return nullptr;
    s->font = 0;
    set_window_action_handler(s, action, d, wm);
    show_window(s, wm);
    return s;
}

} // namespace

uint32_t color_theme_color(int32_t theme, int32_t k)
{
    // A theme is a run of three-byte colours, packed with the first byte lowest: bytes 0x10, 0x20,
    // 0x30 give 0x302010. Neither index is checked.
    const uint8_t *c = wm_builtin_themes[theme] + 3 * k;
    return (uint32_t)c[0] | ((uint32_t)c[1] << 8) | ((uint32_t)c[2] << 16);
}

window *color_theme_window()
{
    return live(g_theme, g_theme_id);
}

window *ui_scale_window()
{
    return live(g_scale, g_scale_id);
}

void prefs_ui_reset_state()
{
    // Only forgets the windows; it does not remove them.
    g_theme = g_scale = nullptr;
    g_theme_id = g_scale_id = 0;
    ui_scale_changed = 0;
}

void open_color_theme_window(wmanager *wm)
{
    // A second call while the window is open must stop here, or color_theme_saved would be
    // overwritten with a theme that is merely being tried out.
    if (color_theme_window() || !wm->root) return;
    color_theme_saved = wm->builtin_theme;
    g_theme = open_frame("Select a color theme", wm->large_window_xsize, wm->large_window_ysize,
                         color_theme_handler, &g_theme_id, wm);
}

void open_ui_scale_window(wmanager *wm)
{
    if (ui_scale_window() || !wm->root) return;
    // Slider moves dropped by an earlier Cancel must not count as changes this time.
    ui_scale_changed = 0;
    g_scale = open_frame("Set UI scale", wm->normal_window_xsize, wm->normal_window_ysize,
                         ui_scale_handler, &g_scale_id, wm);
}

// Gives a cell as x, y, width and height in window pixels, or -1 with rect untouched when the
// index lies outside the themes or the grid. Positions are computed in doubles so that rounding
// does not add up: a window 517 wide with five columns has a pitch of 102.6, so column 1 starts at
// 104 and is 102 wide, and column 2 starts at 207 after one blank pixel.
int color_theme_cell(const window *win, int32_t index, int32_t rect[4], wmanager *wm)
{
    if (index < 0 || index >= WM_THEME_COUNT || color_theme_columns < 1 || color_theme_rows < 1)
        return -1;
    const int32_t r = index / color_theme_columns, c = index % color_theme_columns;
    if (r >= color_theme_rows) return -1;
    const double cw = (double)(win->xsize - 4) / color_theme_columns;
    const double ch = (double)(win->ysize - wm->button_ysize - 6) / color_theme_rows;
    const double fx = c * cw + 2, fy = r * ch + 2;
    const int32_t x = (int32_t)fx, y = (int32_t)fy;
    int32_t w = (int32_t)((fx - x) + cw) - 1;
    int32_t h = (int32_t)((fy - y) + ch) - 1;
    // The last column and row run up to the margin and take what rounding left over; in the
    // 517-pixel example the last column starts at 412 and is 103 wide.
    if (c == color_theme_columns - 1) w = win->xsize - x - 2;
    if (r == color_theme_rows - 1) h = win->ysize - wm->button_ysize - y - 4;
    rect[0] = x;
    rect[1] = y;
    rect[2] = w;
    rect[3] = h;
    return 0;
}

int color_theme_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    color_theme_data *d = static_cast<color_theme_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(color_theme_data);
    case EV_CREATED:
        std::memset(d, 0, sizeof(*d));
        // Columns and rows grow in turn, columns first, until they hold
        // every theme: 5 by 5 for 25.
        color_theme_columns = color_theme_rows = 1;
        while (color_theme_columns * color_theme_rows < WM_THEME_COUNT) {
            if (color_theme_columns <= color_theme_rows)
                color_theme_columns++;
            else
                color_theme_rows++;
        }
        ok_cancel(win, &d->ok_button, &d->cancel_button, color_theme_ok, color_theme_cancel, d, wm);
        return 1;
    case EV_CLOSING:
        // Covers a close that did not come through remove_frame, so the window can be opened
        // again.
        g_theme = nullptr;
        return 1;
    case EV_DRAW:
        draw_themes(win, wm);
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        // Moves count too while the left button is held, so dragging across the grid keeps
        // selecting. Event positions are relative to the screen and are shifted to the window's
        // origin first.
        if (event->key & EV_MOUSE_LEFT) {
            const int32_t k = cell_at(win, event->x - win->screen_x, event->y - win->screen_y, wm);
            if (k >= 0) select_theme(win, k, wm);
        }
        return 1;
    case EV_TOUCH_BEGIN:
    case EV_TOUCH_MOVE:
    case EV_TOUCH_END:
        return 1;
    case EV_KEY_DOWN: {
        // Arrow keys stop at the ends of the list but run across row ends: with five columns, Up
        // on theme 3 does nothing, while Left on theme 5 goes to 4, the end of the row above.
        const int32_t t = wm->builtin_theme;
        switch (event->key) {
        case KEY_ENTER:
            color_theme_ok(d, win, wm);
            return 1;
        case KEY_UP:
            if (t - color_theme_columns >= 0) select_theme(win, t - color_theme_columns, wm);
            return 1;
        case KEY_LEFT:
            if (t - 1 >= 0) select_theme(win, t - 1, wm);
            return 1;
        case KEY_DOWN:
            if (t + color_theme_columns < WM_THEME_COUNT)
                select_theme(win, t + color_theme_columns, wm);
            return 1;
        case KEY_RIGHT:
            if (t + 1 < WM_THEME_COUNT) select_theme(win, t + 1, wm);
            return 1;
        default:
            return 0;
        }
    }
    default:
        return 0;
    }
}

int color_theme_ok(void *, window *, wmanager *wm)
{
    // The window goes away before the question appears, and nothing below uses it or its record.
    remove_frame(&g_theme, g_theme_id, wm);
    profile_set_int_value("builtin_theme", wm->builtin_theme, nullptr);
    profile_save(nullptr);
    // Compares with the theme at opening, so trying others and coming back asks nothing.
    if (wm->builtin_theme == color_theme_saved) return 0;
    // The exit request ends the question with 0 too; that is no "Yes".
    if (show_dialog(THEME_QUESTION, "Yes;No") == 0 && !wm->exit_request) {
        wm->restart_request = 1;
        wm->exit_request = 1;
    }
    return 0;
}

int color_theme_cancel(void *, window *, wmanager *wm)
{
    remove_frame(&g_theme, g_theme_id, wm);
    // The profile needs no undoing, as only OK writes to it.
    wm->builtin_theme = color_theme_saved;
    return 0;
}

int ui_scale_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    ui_scale_data *d = static_cast<ui_scale_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(ui_scale_data);
    case EV_CREATED: {
        std::memset(d, 0, sizeof(*d));
        d->window = win;
        const int32_t t = wm->text_ysize, s = wm->item_slider_ysize;
        d->auto_button = new_window("Auto scale", 2, 2, (int16_t)(win->xsize - 4), (int16_t)t,
                                    wm->color_btn, win, button_handler, wm);
        if (d->auto_button) {
            set_window_action_handler(d->auto_button, ui_scale_auto_handler, d, wm);
            show_window(d->auto_button, wm);
        }
        d->ppi_slider = slider("PPI", t + 4, ui_scale_ppi_handler, d, win, wm);
        scrollbar_set_name(d->ppi_slider, "PPI (Pixels Per Inch)", wm);
        d->scale_slider = slider("Scale", t + s + 6, ui_scale_scale_handler, d, win, wm);
        scrollbar_set_name(d->scale_slider, "Button scale (normal=256)", wm);
        // Every row sits two pixels below the previous one: with a text height of 30 and sliders
        // of 40 the sliders start at 34 and 76 and the ruler at 118.
        d->ruler_y = t + 2 * s + 8;
        d->ppi_value = wm->zoom * wm->ppi;
        // The slider works in 256ths, so a ui_scale of 1.5 becomes 384.
        d->scale_value = (int32_t)(256 * wm->ui_scale);
        // Automatic means that both keys are missing or 0; one manual value is enough to show the
        // sliders.
        d->auto_scale = profile_get_int_value("ppi", 0, nullptr) == 0 &&
                        profile_get_int_value("scale", 0, nullptr) == 0;
        // Must come after the values and the mode are filled in, because it copies them into the
        // controls.
        ui_scale_refresh(d, wm);
        ok_cancel(win, &d->ok_button, &d->cancel_button, ui_scale_ok, ui_scale_cancel, d, wm);
        return 1;
    }
    case EV_CLOSING:
        g_scale = nullptr;
        return 0;
    case EV_DRAW:
        draw_scale(win, d, wm);
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_UP:
    case EV_MOUSE_MOVE:
    case EV_TOUCH_BEGIN:
    case EV_TOUCH_MOVE:
    case EV_TOUCH_END:
    case EV_KEY_DOWN:
        return 1;
    default:
        return 0;
    }
}

// Brings the controls in line with the record: slider positions, their visibility and the button's
// caption. Sliders that could not be made are skipped when visibility is set.
void ui_scale_refresh(ui_scale_data *d, wmanager *wm)
{
    scrollbar_set(d->ppi_slider, d->ppi_value, 500, 10, 1, wm);
    scrollbar_set(d->scale_slider, d->scale_value, 1024, 10, 1, wm);
    window *sliders[] = {d->ppi_slider, d->scale_slider};
    for (window *s : sliders) {
        if (!s) continue;
        if (d->auto_scale) {
            s->flags |= WIN_FLAG_KEEP_HIDDEN;
            hide_window(s, wm);
        } else {
            // The flag has to be cleared before show_window, or the slider would still be marked
            // as one to keep hidden.
            s->flags &= (uint16_t)~WIN_FLAG_KEEP_HIDDEN;
            show_window(s, wm);
        }
    }
    button_set_text(d->auto_button,
                    d->auto_scale ? "Auto scale = ENABLED" : "Auto scale = DISABLED", wm);
}

int ui_scale_ppi_handler(void *user_data, window *s, wmanager *wm)
{
    ui_scale_data *d = static_cast<ui_scale_data *>(user_data);
    // Kept without the lower limit, which OK applies; the redraw lets the ruler follow the slider.
    d->ppi_value = scrollbar_get_value(s, wm);
    screen_changed();
    ui_scale_changed = 1;
    return 0;
}

int ui_scale_scale_handler(void *user_data, window *s, wmanager *wm)
{
    ui_scale_data *d = static_cast<ui_scale_data *>(user_data);
    d->scale_value = scrollbar_get_value(s, wm);
    screen_changed();
    ui_scale_changed = 1;
    return 0;
}

int ui_scale_auto_handler(void *user_data, window *, wmanager *wm)
{
    ui_scale_data *d = static_cast<ui_scale_data *>(user_data);
    // The manual values stay in the record, so switching automatic scaling on and off again brings
    // back the same slider positions.
    d->auto_scale = !d->auto_scale;
    ui_scale_refresh(d, wm);
    recalc_regions(wm);
    screen_changed();
    ui_scale_changed = 1;
    return 0;
}

int ui_scale_ok(void *user_data, window *, wmanager *wm)
{
    ui_scale_data *d = static_cast<ui_scale_data *>(user_data);
    if (ui_scale_changed) {
        if (d->auto_scale) {
            // With both keys gone the next opening reads 0 for each and comes up as automatic.
            profile_remove_key("ppi", nullptr);
            profile_remove_key("scale", nullptr);
        } else {
            profile_set_int_value(
                "ppi", d->ppi_value > MIN_STORED_SCALE ? d->ppi_value : MIN_STORED_SCALE, nullptr);
            profile_set_int_value(
                "scale", d->scale_value > MIN_STORED_SCALE ? d->scale_value : MIN_STORED_SCALE,
                nullptr);
        }
        profile_save(nullptr);
        // Asks nothing here, unlike the theme window; the flag leaves the restart question to the
        // closing of the preferences window.
        prefs_restart_needed = 1;
    }
    // Comes last because d is this window's own record and is read above.
    remove_frame(&g_scale, g_scale_id, wm);
    return 0;
}

int ui_scale_cancel(void *, window *, wmanager *wm)
{
    // The edited values lived only in the window's record, so there is nothing to restore.
    remove_frame(&g_scale, g_scale_id, wm);
    return 0;
}
