// wm_prefs_ui: two small windows opened from the preferences window's
// Interface page. "Select a color theme" shows the built-in colour themes
// as a grid of swatches, stores the chosen one in the profile key
// "builtin_theme" and asks at once whether to restart; "Set UI scale" sets
// the screen's pixels per inch and the button scale, shown on a one-inch
// ruler, stores them in "ppi" and "scale" and leaves the restart question
// to the preferences window. Each exists at most once. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

struct color_theme_data {
    struct window *ok_button;
    struct window *cancel_button;
};

struct ui_scale_data {
    struct window *window;
    struct window *ok_button;
    struct window *cancel_button;
    struct window *auto_button;
    struct window *ppi_slider;
    struct window *scale_slider;
    int32_t ruler_y;
    uint8_t auto_scale;
    int32_t ppi_value;   // pixels per inch of the display
    int32_t scale_value; // 256 = normal size
};

// The theme selection saved when the window opened, and the grid.
extern int32_t color_theme_saved;
extern int32_t color_theme_columns;
extern int32_t color_theme_rows;
// A slider or the Auto switch of the UI scale window was used.
extern uint8_t ui_scale_changed;

// Open the windows; nothing when one is open already.
void open_color_theme_window(wmanager *wm);
void open_ui_scale_window(wmanager *wm);
// Their frames, null while none is open.
window *color_theme_window();
window *ui_scale_window();
// Forgets both windows; win_init calls it.
void prefs_ui_reset_state();

// The swatch of a theme in the theme window's inner window: x, y, width
// and height. 0, or -1 for an index outside the themes.
int color_theme_cell(const window *win, int32_t index, int32_t rect[4], wmanager *wm);
// A built-in theme's colour 0..3 as a 0x00BBGGRR word.
uint32_t color_theme_color(int32_t theme, int32_t k);

int color_theme_handler(window_event *event, wmanager *wm);
int ui_scale_handler(window_event *event, wmanager *wm);
int color_theme_ok(void *user_data, window *win, wmanager *wm);
int color_theme_cancel(void *user_data, window *win, wmanager *wm);
int ui_scale_ok(void *user_data, window *win, wmanager *wm);
int ui_scale_cancel(void *user_data, window *win, wmanager *wm);
int ui_scale_auto_handler(void *user_data, window *win, wmanager *wm);
int ui_scale_ppi_handler(void *user_data, window *win, wmanager *wm);
int ui_scale_scale_handler(void *user_data, window *win, wmanager *wm);
void ui_scale_refresh(ui_scale_data *d, wmanager *wm);
