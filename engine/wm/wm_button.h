// wm_button: the push button and the label.
//
// A button shows a caption (its own copy, else the window name) or a part
// of an image and calls its window's action handler when the left button is
// released over it. Options make it an autorepeat button (the action also
// runs while it is held: once after 0.5 s, every 50 ms for 3 s, then faster,
// at most once per frame tick), a menu button (the release opens a popup
// menu of the menu text and stores the choice in action_code and, when one
// was made, in the selected menu item) or an image button. Its own callback
// runs on every release and on a focus loss while it is pressed. The label
// is a passive caption drawn over its parent's colour. Both give the focus
// back to the window that had it when the left button is released.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

struct image;

// The button's own callback (user data, button window, wmanager).
typedef int (*button_callback)(void *user_data, window *win, wmanager *wm);

enum {
    BUTTON_FLAG_REPEATING = 0x1,   // set while an autorepeat step calls the action handler
    BUTTON_FLAG_PARENT_COLOR = 0x2, // draw over the parent's colour
    BUTTON_FLAG_MENU_DISPLAY = 0x4, // caption, ":" and the selected menu line
    BUTTON_FLAG_WIDE_LEFT = 0x8,   // a caption wider than the button starts at x = 1
};

enum {
    BUTTON_FRAME = 0,        // an outline of the whole button
    BUTTON_NO_FRAME = 1,     // (any value other than 0, 2 and 3)
    BUTTON_FRAME_TOP_RIGHT = 2,
    BUTTON_FRAME_BOTTOM_RIGHT = 3,
};

struct button_data {
    struct window *window;
    struct image *image;  // drawn instead of the caption when set
    int32_t image_xsize, image_ysize;
    int32_t image_x, image_y;     // the part shown while released
    int32_t pressed_x, pressed_y; // the part shown while pressed
    const char *menu;             // lines separated by "\n"; not owned
    int32_t menu_item;
    uint8_t autorepeat;
    int32_t timer;        // autorepeat timer id, -1 none
    uint32_t repeat_start; // ms from which the repeat rates count
    uint8_t flags;        // BUTTON_FLAG_
    uint8_t pressed;
    uint8_t inside;       // the pointer is within the button widened by touch_margin
    uint8_t frame_style;  // BUTTON_FRAME_...
    int32_t touch_margin; // scrollbar_size / 2 with touch control, else 0
    char *caption;        // owned; null shows the window name
    uint32_t text_color;
    uint8_t text_alpha;
    button_callback callback;
    void *user_data;
    struct window *previous_focus;
};

struct label_data {
    struct window *previous_focus;
};

// Creation options of the next button; the button resets them all.
extern image *button_next_image;
// image_xsize, image_ysize, image_x, image_y, pressed_x, pressed_y.
extern int32_t button_next_image_rect[6];
extern const char *button_next_menu;
extern uint8_t button_next_autorepeat;
extern uint8_t button_next_frame_style;
extern button_callback button_next_callback;
extern void *button_next_user_data;
extern uint8_t button_next_flags;
void button_reset_options();

int button_handler(window_event *event, wmanager *wm);
int label_handler(window_event *event, wmanager *wm);
// The autorepeat step (user data: the button's record).
int button_autorepeat_timer(void *user_data, window_timer *timer, wmanager *wm);

// Setters do nothing for a null window or a window without its record.
// The caption is copied; null shows the window name again.
void button_set_text(window *win, const char *text, wmanager *wm);
// The menu text is kept, not copied.
void button_set_menu(window *win, const char *text);
void button_set_menu_item(window *win, int32_t index);
void button_set_value(window *win, int32_t index);
// The selected menu item, -1 for no window.
int32_t button_get_menu_item(window *win);
void button_set_text_color(window *win, uint32_t color);
void button_set_text_alpha(window *win, int32_t alpha);
int32_t button_get_text_alpha(window *win);
void button_set_image(window *win, image *img, int32_t xsize, int32_t ysize, int32_t x, int32_t y,
                      int32_t pressed_x, int32_t pressed_y);
void button_set_flags(window *win, int32_t flags);
int32_t button_get_flags(window *win);
// max(text width in the window's font + 4, scrollbar_size).
int32_t button_size_for_text(const char *text, window *win);
// max(text width in the font + the width of a blank in it, scrollbar_size).
int32_t button_size_for_font(const char *text, int32_t font);
