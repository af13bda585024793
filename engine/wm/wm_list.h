// wm_list: the list widget.
//
// The list shows the items of an engine string list (list_data) one per row
// with a vertical scrollbar at its right. The user selects with the mouse
// (left and right button), the wheel and the cursor keys; holding the
// pointer near the top or bottom edge scrolls by itself at 8 rows a second.
// The owner fills and changes the model through list_get_data; the model's
// scroll field holds the widget's scroll offset in pixels. After every
// action the list stores the selected item in the window's action_code and
// calls its action handler; list_get_action tells what the action was. An
// item's text may hold TABs: the part after the last TAB is drawn as a
// right-aligned second column. Items of attribute 1 are drawn in the
// alternative colour.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

struct list_data;

enum {
    LIST_ACTION_NONE = 0,
    LIST_ACTION_KEY_MOVE = 1,
    LIST_ACTION_ENTER = 2, // Enter or Space
    LIST_ACTION_CLICK = 3,
    LIST_ACTION_RIGHT_CLICK = 4,
    LIST_ACTION_DOUBLE_CLICK = 5,
    LIST_ACTION_ESCAPE = 6,
};

struct list_widget_data {
    struct window *window;
    list_data *list; // owned
    int32_t previous_selection;
    struct window *scrollbar; // the "scroll" child, or null
    int32_t item_ysize; // 0 until the first draw
    int32_t rows;
    int32_t view_ysize;
    int32_t action; // LIST_ACTION_
    uint8_t first_draw_pending;
    uint8_t double_click_armed;
    uint8_t scroll_pending;
    int32_t pressed; // 0 none, 1 left, 2 right
    int32_t timer;   // autoscroll timer, -1 none
    int32_t speed;   // autoscroll pixels per second
    int32_t direction; // 0 up, 1 down
    int32_t start_offset;
    uint32_t start_time;
    uint8_t hide_extensions;
};

// Creation options of the next list; the list resets them all.
extern uint8_t list_next_no_scrollbar;
extern uint8_t list_next_hide_extensions;
void list_reset_options();

int list_handler(window_event *event, wmanager *wm);
// The model, null for no window.
list_data *list_get_data(window *win);
// The last action, 0 for no window.
int32_t list_get_action(window *win, wmanager *wm);
// Selects the item and scrolls it to the middle of the view (before the
// first draw the scrolling waits for it); nothing for an index outside the
// list. It does not redraw.
void list_select_item(window *win, int32_t index, wmanager *wm);
// The scrollbar's action handler and the autoscroll step (user data: the
// list's record).
int list_scrollbar_handler(void *user_data, window *scrollbar, wmanager *wm);
int list_autoscroll_timer(void *user_data, window_timer *timer, wmanager *wm);
