// wm_theme: the colour theme of the engine's user interface and the UI
// metrics that size its controls.
//
// The theme starts from one of 25 built-in four-colour themes; with the
// profile key "theme" present, colour keys of the profile ("c_0" ... "c_3",
// "c_yellow", "c_header", ...) replace single colours. The metrics follow
// the UI's pixels per inch, its scale and the bitmap fonts' sizes, so that
// controls keep their physical size on screens of any density. Both are
// main-thread state of the wmanager.
#pragma once

#include <stdint.h>

struct wmanager;

enum {
    WM_THEME_COUNT = 25,
    WM_THEME_DEFAULT = 3,
};

// The built-in themes: colours 0 (window) to 3 (text) of each, as red,
// green and blue bytes.
extern const uint8_t wm_builtin_themes[WM_THEME_COUNT][12];

// The measures of the bitmap fonts at the current text zoom, as the metrics
// need them. Any null function falls back to the fonts' fixed sizes: font 0
// 8 high, font 1 12 high, both times the text zoom.
struct wm_font_measure {
    int32_t (*char_y_size)(int32_t font, void *user);
    int32_t (*string_x_size)(const char *text, int32_t font, void *user);
    void *user;
};

// Builds the theme from wm->builtin_theme (a value outside 0..24 is taken
// as the default theme 3 and stored back) and, when the profile has
// "theme", from the profile's colour keys.
void load_color_theme(wmanager *wm);
// A profile colour value: "#RRGGBB" (the first character is not checked)
// as 0x00BBGGRR; a value of any other length gives white.
uint32_t wm_theme_parse_color(const char *value);
// Computes the UI metrics from ppi, ui_scale, text_zoom and the screen size.
// When the controls would not fit the screen, ui_scale is reduced (and the
// text zoom halved) for this run, at most twice, with a log line.
void wm_theme_compute_metrics(const wm_font_measure *fonts, wmanager *wm);
