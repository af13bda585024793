// host: the interpreter's side of the window manager: the application
// hooks, the host window that shows a program's screen and forwards its
// input, and the host timer that chooses, compiles and runs programs.
//
// Everything here runs on the main thread. VM threads reach the host only
// through the request fields and frame counters of their VM record.
#pragma once

#include <stdint.h>

#include "engine/base/thread.h"
#include "engine/wm/wm.h"

struct image;
struct prefs_sound_ops;
struct vel_vm;

// The host's state for one run of the engine.
struct velmoran_host {
    bmutex *compile_mutex; // the compiler lock; made by the host window
    char *program_path;    // engine block; null lets the chooser ask
    uint8_t compile_only;  // write the next program as compiled code
    uint8_t run_once;      // command-line or boot program: end after it
    int32_t programs_started;
    window *host_window;
    uint8_t exit_after_compile; // compile-only mode ends the interpreter
    // A program named on the command line could not be opened; when no
    // other program runs instead, the interpreter ends with status 1.
    uint8_t path_missing;
    // Nested modal loops the host is running for the program (its file
    // dialog, the preferences); a quit waits in close_pending until the
    // outermost has returned.
    int32_t modal_depth;
    uint8_t close_pending;
    uint16_t close_flags;
    // A program's preferences request is being served: it stays at 2 until
    // the preferences window and what it opened are off the screen.
    uint8_t prefs_serving;
    // The last answer of a program's file dialog (engine block or null),
    // kept for the VM thread that reads it after the browser has gone.
    char *fdialog_answer;
};

extern velmoran_host g_host;

// The sound library's lists and stream state for the preferences' Audio
// page; app_init hands it to the window manager.
extern const prefs_sound_ops velmoran_sound_lists;

enum {
    HOST_CHOOSING = 0,
    HOST_LOADING = 1,
    HOST_RUNNING = 2,
};

// The host window's data block.
struct host_window_data {
    struct window *window;
    vel_vm *vm;          // current or last ended program, or null
    int32_t state;       // HOST_CHOOSING, HOST_LOADING or HOST_RUNNING
    image *screen_image; // texture borrowing the VM screen's pixels
    int32_t timer_id;    // -1 after closing
};

int app_init(wmanager *wm);
void app_deinit(wmanager *wm);
int app_event_hook(window_event *event, wmanager *wm);

int velmoran_window_handler(window_event *event, wmanager *wm);
// Draws the VM's screen (or runs its OpenGL callback) into the host window:
// partial 0 draws the whole window, partial 1 only the frame rectangle.
void velmoran_draw_screen(window *win, int32_t partial, wmanager *wm);
int send_escape_key(void *user_data, window *win, wmanager *wm);
// Carries out a close request that arrived during a modal loop of the
// program, once no such loop runs any more.
void velmoran_host_serve_pending_close(wmanager *wm);

// The host timer, run on every frame tick.
int velmoran_timer(void *user_data, window_timer *timer, wmanager *wm);
int compile_button_handler(void *user_data, window *button, wmanager *wm);
int prefs_button_handler(void *user_data, window *win, wmanager *wm);

// The compiled-code file name of a source (engine block, null when out of
// memory): everything from the last "." of the last path component is
// replaced by ".velmcode".
char *velmoran_code_file_name(const char *source);
// The host window's data, or null before it exists.
host_window_data *velmoran_host_data();
// Ends and frees the window's VM, if it has one.
void velmoran_free_vm(host_window_data *d);
