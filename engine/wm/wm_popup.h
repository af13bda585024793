// wm_popup: the popup menu.
//
// show_popup_menu shows the lines of a text as items in a window at a
// screen position, under an optional title, and waits in a modal loop until
// the user releases the left button on an item (its index is the result) or
// the menu loses the focus (-1; a press outside closes it and still reaches
// the window under the pointer). A "@" marks an item, drawn highlighted; the
// text after it is not shown. A CR starts the item's visible text again.
// Menus taller than the screen are split into columns. At most
// POPUP_MAX_ITEMS items are shown (the rest is dropped with a log line) in
// at most POPUP_MAX_COLUMNS columns (the last one takes the rest).
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    POPUP_MAX_ITEMS = 128,
    POPUP_MAX_COLUMNS = 8,
};

struct popup_data {
    struct window *window;
    char *text; // owned copy of the items, cut in place
    int16_t item_start[POPUP_MAX_ITEMS]; // offset of each item's visible text
    uint8_t item_mark[POPUP_MAX_ITEMS];  // 0 none, 1 "@", 2 "@@"
    int32_t count;
    uint8_t columns;
    int16_t column_xsize[POPUP_MAX_COLUMNS];
    int16_t column_ysize[POPUP_MAX_COLUMNS]; // the title's height included
    int32_t hovered;                         // -1 none
    struct window *previous_focus;
    volatile int32_t *closed; // the caller's end flag, or null
    int32_t *result;          // the caller's result, or null
};

// Title (kept, not copied; null or "" for none), the item text, the screen
// position in UI units and the background colour. The chosen item, or -1.
// When the exit request ends the wait the menu is removed and -1 returned.
int show_popup_menu(const char *title, const char *items, int32_t x, int32_t y, uint32_t color);

int popup_handler(window_event *event, wmanager *wm);
