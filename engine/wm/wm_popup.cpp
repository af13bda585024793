// wm_popup: the popup menu and its modal loop.
#include "engine/wm/wm_popup.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/text.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

namespace {

// The creation options, set by show_popup_menu only.
const char *next_items = nullptr;
// This and next_result point at locals of the running show_popup_menu call, so they hold only
// while new_window creates the popup; create moves them into the record and sets them back to
// null.
volatile int32_t *next_closed = nullptr;
int32_t *next_result = nullptr;

int32_t title_height(const window *win, wmanager *wm)
{
    return win->name && win->name[0] ? wm->list_item_ysize : 0;
}

// Items per column: the first column's rows; the last column takes the
// rest.
int32_t rows_per_column(const popup_data *p, const window *win, wmanager *wm)
{
    // Works back from the height parse_items gave the first column: 460 with a title row of 20 and
    // items of 20 gives (460 - 20) / 20 = 22 rows.
    const int32_t r = (p->column_ysize[0] - title_height(win, wm)) / wm->list_item_ysize;
    return r > 0 ? r : 1;
}

int32_t column_items(const popup_data *p, int32_t column, int32_t rows)
{
    const int32_t first = column * rows;
    // An item that exactly fills a column still opens the next one, so the last column can be
    // empty: with 23 items in rows of 23, column 1 starts at item 23 and gets 0.
    if (first >= p->count) return 0;
    // Once POPUP_MAX_COLUMNS is reached this can be more than rows. In the usual case 50 items at
    // 23 rows split into 23, 23 and 4.
    if (column == p->columns - 1) return p->count - first;
    return p->count - first < rows ? p->count - first : rows;
}

// Cuts the copy into items and measures the columns.
void parse_items(popup_data *p, window *win, wmanager *wm)
{
    const int32_t title_h = title_height(win, wm);
    // A column is closed by the first row that takes it over this limit. With a screen of 480 and
    // items of 20 the limit is 456, so a column without a title ends at 23 rows, 460 high, and the
    // window with its 4 pixels of border still fits.
    const int32_t limit = wm->screen_ysize - wm->list_item_ysize - 4;
    char *t = p->text;
    bool item_starts = true;
    int32_t width = 0;
    for (int32_t i = 0;; i++) {
        const char ch = t[i];
        if (ch == 0 || ch == '\n') {
            t[i] = 0;
            if (item_starts) p->item_start[p->count] = (int16_t)i;
            p->count++;
            int16_t &h = p->column_ysize[p->columns - 1];
            h = (int16_t)(h + wm->list_item_ysize);
            if (h > limit && p->columns < POPUP_MAX_COLUMNS) {
                p->column_xsize[p->columns] = 0;
                p->column_ysize[p->columns] = (int16_t)title_h;
                p->columns++;
            }
            // The end of the text is tested before the item limit, so a menu of exactly
            // POPUP_MAX_ITEMS items is complete and logs nothing.
            if (ch == 0) break;
            // The record holds POPUP_MAX_ITEMS items; a longer menu (the
            // lists of the system's devices can be) is cut with one line.
            if (p->count == POPUP_MAX_ITEMS) {
                log_printf("show_popup_menu(): only the first %d items are shown\n",
                           POPUP_MAX_ITEMS);
                break;
            }
            item_starts = true;
            width = 0;
            continue;
        }
        if (ch == '\r') {
            // What stood before the CR is no longer drawn, but its width stays in the column's
            // maximum, and a mark already set for the item stays too.
            t[i] = 0;
            item_starts = true;
            width = 0;
            continue;
        }
        if (ch == '@') {
            // The terminator cuts the label here. A leading "@" leaves item_starts set, so the
            // label then begins after the mark: "@Open" shows "Open".
            t[i] = 0;
            p->item_mark[p->count] = 1;
            if (t[i + 1] == '@') {
                t[++i] = 0;
                p->item_mark[p->count] = 2;
            }
            continue;
        }
        if (item_starts) {
            p->item_start[p->count] = (int16_t)i;
            item_starts = false;
        }
        // The bytes after a character's lead byte add nothing.
        if (((uint8_t)ch & 0xC0) == 0x80) continue;
        uint32_t code = 0;
        utf8_char_to_utf32(t + i, &code);
        width += font_char_x_size(code, win->font);
        int16_t &cw = p->column_xsize[p->columns - 1];
        if (cw < width + 1) cw = (int16_t)(width + 1);
    }
}

void create(window *win, popup_data *p, wmanager *wm)
{
    p->window = win;
    // Read before set_focus_window below moves the focus to the popup. A choice hands the focus
    // back to this window, and that loss of focus closes the menu.
    p->previous_focus = wm->focus_window;
    p->hovered = -1;
    p->count = 0;
    p->text = nullptr;
    p->closed = next_closed;
    p->result = next_result;
    win->action_code = (uint32_t)-1;
    for (int32_t i = 0; i < POPUP_MAX_ITEMS; i++) {
        p->item_mark[i] = 0;
        p->item_start[i] = 0;
    }
    const int32_t title_h = title_height(win, wm);
    const int32_t title_w = title_h ? font_string_x_size(win->name, win->font) + 1 : 0;
    p->columns = 1;
    p->column_xsize[0] = 0;
    p->column_ysize[0] = (int16_t)title_h;
    int32_t width = 4, height = 4;
    // Without items, or when the copy fails, the window stays 4 by 4 and count stays 0, so no item
    // can be hovered or chosen.
    if (next_items) p->text = widget_strdup(next_items, "popup_handler");
    if (p->text) {
        parse_items(p, win, wm);
        int32_t total = 0;
        for (int32_t c = 0; c < p->columns; c++)
            total += p->column_xsize[c];
        if (total < title_w) {
            // A title wider than the columns widens the last one by the difference: columns of 30
            // and 40 under a title of 90 become 30 and 60.
            p->column_xsize[p->columns - 1] =
                (int16_t)(p->column_xsize[p->columns - 1] + title_w - total);
            total = title_w;
        }
        // Two pixels of border at each side and one between neighbouring columns: 3 columns with a
        // total of 200 give 206.
        width = total + p->columns + 3;
        int32_t tallest = 0;
        for (int32_t c = 0; c < p->columns; c++)
            if (p->column_ysize[c] > tallest) tallest = p->column_ysize[c];
        height = tallest + 4;
        if (p->columns == 1 && width < 4 * wm->scrollbar_size) {
            width = 4 * wm->scrollbar_size;
            p->column_xsize[0] = (int16_t)width;
        }
    }
    win->xsize = (int16_t)width;
    win->ysize = (int16_t)height;
    if (win->parent) {
        // A popup that runs over the right or lower edge is moved back inside. One larger than the
        // parent gets a negative position here and is then set to 0, so its top left corner stays
        // in view.
        if (win->x + width > win->parent->xsize && win->x > 0)
            win->x = (int16_t)(win->parent->xsize - width);
        if (win->y + height > win->parent->ysize && win->y > 0)
            win->y = (int16_t)(win->parent->ysize - height);
    }
    if (win->x < 0) win->x = 0;
    if (win->y < 0) win->y = 0;
    next_items = nullptr;
    next_closed = nullptr;
    next_result = nullptr;
    set_focus_window(win, wm);
}

void draw(window *win, popup_data *p, wmanager *wm)
{
    win_draw_begin(win);
    win_draw_box(0, 0, win->xsize, win->ysize, win->color);
    const int32_t ih = wm->list_item_ysize;
    const int32_t line_h = char_y_size();
    const int32_t title_h = title_height(win, wm);
    if (title_h) {
        wm->draw_color = wm->color_header;
        win_draw_string(win->name, 2, (ih - line_h) / 2 + 2);
    }
    const int32_t top = title_h ? ih + 2 : 2;
    const int32_t rows = rows_per_column(p, win, wm);
    int32_t x = 2, item = 0;
    for (int32_t c = 0; c < p->columns && item < p->count; c++) {
        const int32_t n = column_items(p, c, rows);
        const int32_t cw = p->column_xsize[c];
        // The item index runs on across the columns, which matches the c * rows + row that hover
        // computes.
        for (int32_t r = 0; r < n; r++, item++) {
            const int32_t y = top + r * ih;
            uint32_t text_color = wm->color_text;
            if (item == p->hovered) {
                win_draw_box(x, y, cw, ih, blend(wm->color_frame, wm->color_panel, 32));
                text_color = wm->color_window;
            } else {
                uint32_t row = win->color;
                if (r & 1) row = blend(row, wm->color_text, 16);
                // Only a single "@" tints the row; an item marked 2 is drawn like a plain one.
                if (p->item_mark[item] == 1) row = blend(row, wm->color_frame, 90);
                if (row != win->color) win_draw_box(x, y, cw, ih, row);
            }
            wm->draw_color = text_color;
            win_draw_string(p->text + p->item_start[item], x, y + (ih - line_h) / 2);
        }
        x += cw + 1;
    }
    win_draw_frame(0, 0, win->xsize - 1, win->ysize - 1, blend(win->color, wm->color_text, 32));
    draw_end_hook();
    win_draw_end();
}

void hover(window_event *e, window *win, popup_data *p, wmanager *wm)
{
    const int32_t old = p->hovered;
    p->hovered = -1;
    const int32_t ih = wm->list_item_ysize;
    const int32_t top = title_height(win, wm) ? ih + 2 : 2;
    const int32_t px = e->x - win->screen_x, py = e->y - win->screen_y;
    // Integer division rounds towards zero, so without the test against top a pointer just above
    // the items, -5 / 20, would count as row 0.
    if (p->count > 0 && py >= top) {
        const int32_t rows = rows_per_column(p, win, wm);
        const int32_t row = (py - top) / ih;
        int32_t x = 2;
        for (int32_t c = 0; c < p->columns; c++) {
            const int32_t cw = p->column_xsize[c];
            if (px >= x && px < x + cw) {
                if (row < column_items(p, c, rows)) p->hovered = c * rows + row;
                break;
            }
            x += cw + 1;
        }
    }
    if (p->hovered != old) draw_window(win, wm);
}

} // namespace

int popup_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    popup_data *p = static_cast<popup_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(popup_data);
    case EV_CREATED:
        create(win, p, wm);
        return 1;
    case EV_CLOSING:
        bmem_free(p->text);
        p->text = nullptr;
        return 1;
    case EV_DRAW:
        draw(win, p, wm);
        return 1;
    // A press hovers too, so that a press with no move before it still has an item under it when
    // the button is released.
    case EV_MOUSE_DOWN:
    case EV_MOUSE_MOVE:
        hover(event, win, p, wm);
        return 1;
    case EV_MOUSE_UP:
        if (event->key == EV_MOUSE_LEFT && p->hovered >= 0) {
            // The result is written before the focus goes back, because losing the focus raises
            // the end flag and removes this window.
            if (p->result) *p->result = p->hovered;
            set_focus_window(p->previous_focus, wm);
        }
        return 1;
    case EV_UNFOCUS:
        if (p->closed) *p->closed = 1;
        remove_window(win, wm);
        recalc_regions(wm);
        draw_window(wm->root, wm);
        return 1;
    case EV_FOCUS:
        return 1;
    default:
        return widget_default_answer(event);
    }
}

int show_popup_menu(const char *title, const char *items, int32_t x, int32_t y, uint32_t color)
{
    wmanager *wm = g_wm;
    if (!wm || !wm->initialised || !wm->root) {
        log_printf("show_popup_menu(): not available without a window\n");
        return -1;
    }
    // Stays -1 when the menu loses the focus without a choice.
    int32_t result = -1;
    volatile int32_t closed = 0;
    next_items = items;
    next_closed = &closed;
    next_result = &result;
    window *popup = new_window(title, (int16_t)x, (int16_t)y, 1, 1, color, wm->root,
                               popup_handler, wm);
    // Reset here as well, for the case that new_window failed before create took them; the
    // pointers must not outlast this call's locals.
    next_items = nullptr;
    next_closed = nullptr;
    next_result = nullptr;
    if (!popup) return -1;
    const uint16_t id = popup->id;
    show_window(popup, wm);
    recalc_regions(wm);
    draw_window(wm->root, wm);
    if (widget_modal_loop(popup, nullptr, &closed, wm) == WIDGET_MODAL_EXIT) {
        // The popup must not outlive this call's end flag and result: it
        // goes now, not at the shutdown.
        if (!(popup->flags & WIN_FLAG_REMOVED) && popup->id == id) {
            if (popup_data *p = static_cast<popup_data *>(popup->data)) {
                // Cleared first, so that a loss of focus during the removal writes nothing to this
                // call's locals.
                p->closed = nullptr;
                p->result = nullptr;
            }
            remove_window(popup, wm);
            recalc_regions(wm);
        }
        return -1;
    }
    return result;
}
