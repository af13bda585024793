// wm_prefs: the "Preferences" window: a list of sections on the left, the
// page of the selected section on the right and a "Close" button. The
// engine brings two sections, "Interface" and "Audio"; an application may
// add its own (a name and a window handler that builds the page). Every
// control writes keys of the default profile and saves it at once; nothing
// is applied to the running engine. A change that needs a restart sets
// prefs_restart_needed, and closing the window then offers to restart.
// The window is made once and afterwards only hidden and shown. The Audio
// page reads the sound driver and device lists through a table of
// functions that the application gives at start-up, so that the window
// manager does not depend on the sound library. Main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    // The section table holds this many names and handlers; the name after
    // the last section is the end marker "0", so one entry fewer fits.
    PREFS_TABLE_SIZE = 32,
    PREFS_MAX_SECTIONS = PREFS_TABLE_SIZE - 1,
    // Popups show at most 128 items; "Auto" takes the first.
    PREFS_MAX_LISTED_DEVICES = 127,
    PREFS_CAPTION_BYTES = 256,
};

// Bits of prefs_hide_flags: Interface page buttons left out.
enum {
    PREFS_HIDE_THEME = 0x1,
    PREFS_HIDE_CONTROL = 0x2,
    PREFS_HIDE_SHORTCUTS = 0x4,
};

struct prefs_data {
    struct window *window;
    struct window *close_button;
    struct window *sections_list;
    int32_t list_width;
    int32_t current_section;
    struct window *page;
};

struct prefs_interface_data {
    struct window *window;
    struct window *window_params_button;
    struct window *maxfps_button;
    struct window *angle_button; // the page makes none
    struct window *control_button;
    struct window *theme_button;
    struct window *scale_button;
    struct window *keyboard_button;
    struct window *shortcuts_button;
};

struct prefs_audio_data {
    struct window *window;
    struct window *buffer_button;
    struct window *frequency_button;
    struct window *driver_button;
    struct window *output_button;
    struct window *input_button;
    struct window *options_button;
};

// What the Audio page needs of the sound library. Lists are parallel
// arrays of engine strings that the page frees; a count of 0 comes with
// null arrays or untouched outputs. Any null entry makes the page show
// "Auto" or the raw profile value and offer no popup for it.
struct prefs_sound_ops {
    int32_t (*get_drivers)(char ***ids, char ***infos);
    int32_t (*get_devices)(const char *driver, char ***ids, char ***infos, bool input);
    bool (*initialised)();
    const char *(*driver_info)();
    int32_t (*sample_rate)();
    int32_t (*latency)(); // in frames
};

// The table is kept, not copied; null forgets it.
void prefs_set_sound_ops(const prefs_sound_ops *ops);

// The section table: names (ended by a name that begins with "0") and
// their page handlers.
extern const char *prefs_section_names[PREFS_TABLE_SIZE];
extern window_handler prefs_section_handlers[PREFS_TABLE_SIZE];
extern int32_t prefs_section_count;
extern int32_t prefs_hide_flags;
extern uint8_t prefs_restart_needed;
// The height the most recently made page needs.
extern int32_t prefs_page_height;

// Empties the section table and clears the hide flags.
void prefs_clear_sections();
// Appends count sections. 0; -1 (with a log line, nothing appended) when
// they do not fit in the table; nothing happens for a count below 1.
int prefs_add_sections(const char *const *names, const window_handler *handlers, int32_t count);
// Appends "Interface" and "Audio".
void prefs_add_default_sections();

// Makes the window when there is none, shows it in front and clears
// prefs_restart_needed.
void open_preferences_window(wmanager *wm);
// The window's frame, null while none exists.
window *prefs_window();
// 1 while the preferences window, a window opened from it or its restart
// question is on screen; the host waits for 0 to end a program's request.
int prefs_windows_shown();
// Forgets the window and the sound table; win_init calls it.
void prefs_reset_state();

int prefs_handler(window_event *event, wmanager *wm);
int prefs_interface_handler(window_event *event, wmanager *wm);
int prefs_audio_handler(window_event *event, wmanager *wm);

// Action handlers (user data: the window's or the page's record).
int prefs_close(void *user_data, window *win, wmanager *wm);
int prefs_section_handler(void *user_data, window *win, wmanager *wm);
int prefs_window_params(void *user_data, window *win, wmanager *wm);
int prefs_open_scale(void *user_data, window *win, wmanager *wm);
int prefs_open_theme(void *user_data, window *win, wmanager *wm);
int prefs_open_shortcuts(void *user_data, window *win, wmanager *wm);
int prefs_maxfps_handler(void *user_data, window *win, wmanager *wm);
int prefs_control_handler(void *user_data, window *win, wmanager *wm);
int prefs_virt_kbd_handler(void *user_data, window *win, wmanager *wm);
int prefs_rotate_handler(void *user_data, window *win, wmanager *wm);
int prefs_audio_driver_handler(void *user_data, window *win, wmanager *wm);
int prefs_audio_device_handler(void *user_data, window *win, wmanager *wm);
int prefs_audio_buf_handler(void *user_data, window *win, wmanager *wm);
int prefs_audio_freq_handler(void *user_data, window *win, wmanager *wm);
int prefs_asio_options(void *user_data, window *win, wmanager *wm);

// Set the captions of a page's buttons from the profile.
void prefs_interface_refresh(prefs_interface_data *d, wmanager *wm);
void prefs_audio_refresh(prefs_audio_data *d, wmanager *wm);
// The three status lines the Audio page shows while the sound stream runs:
// the number of lines written (3), or 0 when it does not run.
int prefs_audio_status(char lines[3][PREFS_CAPTION_BYTES]);
