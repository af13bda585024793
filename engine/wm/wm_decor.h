// wm_decor: decorated windows. The inner window, which does the real work,
// sits inside a frame window named "decorator" that draws a border and a
// header with the inner window's name, moves the window by its header,
// resizes it by its edges, maximises it to the parent's size on a double
// click and may carry a close button "x" and a minimise button "_". The
// inner window is the frame's first child; removing the frame removes it,
// and a frame whose inner window was removed removes itself at its next
// draw. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    DECOR_CENTER = 0x1,       // centre the frame in its parent
    DECOR_KEEP_INSIDE = 0x2,  // position and size are cut to the parent
    DECOR_FIXED = 0x4,        // the mouse neither moves, resizes nor maximises it
    DECOR_NO_BORDER = 0x8,    // border 0; no resizing and no maximising
    DECOR_NO_HEADER = 0x10,
    DECOR_NO_RESIZE = 0x20,   // moving only
    DECOR_FULL_PARENT = 0x40, // the inner window takes the parent's whole size
    DECOR_CLOSE_BUTTON = 0x80,
    DECOR_MINIMIZE_BUTTON = 0x100,
};

enum {
    DECOR_DRAG = 16,       // dragging; alone it moves the frame
    DECOR_DRAG_LEFT = 1,   // plus: the left edge follows
    DECOR_DRAG_RIGHT = 2,  // the right edge follows
    DECOR_DRAG_BOTTOM = 8, // the bottom edge follows
    DECOR_MIN_SIZE = 16,   // no edge drag makes the frame smaller
};

struct decorator_data {
    struct window *window; // the frame
    int32_t drag_x, drag_y, drag_xsize, drag_ysize; // frame geometry at the press
    int32_t press_x, press_y;
    int32_t drag_mode; // 0, or DECOR_DRAG plus DECOR_DRAG_ edge bits
    uint8_t maximized;
    uint8_t minimized;
    int32_t saved_x, saved_y, saved_xsize, saved_ysize;
    int32_t flags; // DECOR_
    int32_t border;
    int32_t header;
    struct window *close_button;
    struct window *minimize_button;
    int32_t request_x, request_y, request_xsize, request_ysize; // the inner rectangle asked for
};

// Creates the frame (a child of parent) and the inner window (name, colour
// and handler as given, a child of the frame) for an inner window of
// xsize x ysize at 0, 0, with the buttons the flags ask for. The caller
// shows the frame and recalculates the regions. Returns the frame, or null.
window *new_decorated_window(const char *name, int32_t xsize, int32_t ysize, uint32_t color,
                             window *parent, window_handler handler, int32_t flags,
                             wmanager *wm);
// The same with a position asked for the inner window.
window *new_decorated_window_at(const char *name, int32_t x, int32_t y, int32_t xsize,
                                int32_t ysize, uint32_t color, window *parent,
                                window_handler handler, int32_t flags, wmanager *wm);
// Places the frame and its inner window for the inner rectangle asked for.
void layout_decorated_window(window *frame, int32_t x, int32_t y, int32_t xsize, int32_t ysize,
                             int32_t flags);
// Gives the inner window a new size (0 or less keeps that dimension) and
// grows or shrinks the frame with it; the caller recalculates and redraws.
void resize_decorated_window(window *inner, int32_t xsize, int32_t ysize, wmanager *wm);

int decorator_handler(window_event *event, wmanager *wm);
// The action handlers of "x" and "_" (user data: the frame's record).
int decorator_close_action(void *user_data, window *win, wmanager *wm);
int decorator_minimize_action(void *user_data, window *win, wmanager *wm);
