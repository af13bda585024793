// wm_tree: the window tree: creation with trash reuse, removal, showing and
// hiding, stacking, the keyboard focus, the visible regions and the drawing
// walk. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

// A hidden window without a region; the first window becomes the root.
window *new_window(const char *name, int16_t x, int16_t y, int16_t xsize, int16_t ysize,
                   uint32_t color, window *parent, window_handler handler, wmanager *wm);
// Removes the window and its subtree into the trash. During a dispatch, a
// draw or a timer run the data blocks of the removed windows stay until the
// outermost of them has returned, so a handler that removed its own window
// (a dialog button closing its dialog) may still read its record.
void remove_window(window *win, wmanager *wm);
// Removes the window once the drawing walk in progress has returned (at once
// when none runs), then recalculates the regions and asks for a redraw. A
// frame that finds itself empty while it draws uses it, so the walk does not
// lose its place among the siblings.
void remove_window_later(window *win, wmanager *wm);
// Brackets a dispatch, a draw or a timer run; the end of the outermost one
// frees the data blocks that removals kept.
void wm_busy_begin(wmanager *wm);
void wm_busy_end(wmanager *wm);
// Frees the data blocks of every record in the trash; win_deinit calls it.
void wm_free_trash(wmanager *wm);
void show_window(window *win, wmanager *wm);
void hide_window(window *win, wmanager *wm);
// Moves the focus, sending EV_UNFOCUS to the old and EV_FOCUS to the new
// window (a reused record with a new id counts as a new window).
void set_focus_window(window *win, wmanager *wm);
void bring_window_to_front(window *win, wmanager *wm);
int is_window_visible(const window *win);
void set_window_action_handler(window *win, window_action_handler handler, void *user_data,
                               wmanager *wm);
void add_child(window *parent, window *child);
void remove_child(window *parent, window *child);
void move_to_trash(window *win, wmanager *wm);
window *take_window_from_trash(wmanager *wm);

// Recomputes every visible window's region from the root.
void recalc_regions(wmanager *wm);
// Empties the regions of the subtree and marks its placement not applied.
void reset_window_regions(window *win, wmanager *wm);
// 1 with the first window (depth first, parent before children) whose
// region holds the pointer position, else 0.
int find_window_at_pointer(window *win, window **found, wmanager *wm);
// The window find_window_at_pointer finds from the root at the pointer
// position, or null, through the pointer index (remade first when the tree
// or a region changed since it was made).
window *wm_window_under_pointer(wmanager *wm);
// Frees the pointer index; win_deinit calls it.
void wm_free_pointer_index(wmanager *wm);
// Draws the window and its subtree now while drawing_now is set; otherwise
// only asks for a redraw of the whole tree.
void draw_window(window *win, wmanager *wm);

int desktop_handler(window_event *event, wmanager *wm);
int fullsize_window_handler(window_event *event, wmanager *wm);
int null_window_handler(window_event *event, wmanager *wm);
