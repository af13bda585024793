// wmanager: the window manager's one record, its windows, events and
// timers, the process-wide pointer to it, and its start-up and shutdown.
//
// There is one record for the whole process. win_init fills it and makes it
// the current window manager (g_wm); win_deinit empties it again. Only the
// event queue (under queue_mutex), the GL lock, the exit request and code
// and the read-only command line and screen angle are touched by threads
// other than the main thread; everything else belongs to the main thread.
#pragma once

#include <stdint.h>

#include "engine/base/thread.h"
#include "engine/wm/region.h"

struct window;
struct window_event;
struct window_timer;
struct wmanager;

// Event types.
enum {
    EV_DATA_SIZE = 1,   // asks a handler for its data size (direct call)
    EV_CREATED = 2,     // direct call after creation
    EV_CLOSING = 3,     // direct call before removal
    EV_SHOWING = 4,     // direct call when a hidden window is shown
    EV_DRAW = 5,        // direct call to draw; queued for the root on expose
    EV_FRAME = 6,       // every frame tick, to the application hook only
    EV_FOCUS = 7,
    EV_UNFOCUS = 8,
    EV_MOUSE_DOWN = 9,  // key = the pressed button's bit
    EV_MOUSE_UP = 10,
    EV_MOUSE_MOVE = 11, // key = the held buttons
    EV_TOUCH_BEGIN = 12,
    EV_TOUCH_END = 13,
    EV_TOUCH_MOVE = 14,
    EV_KEY_DOWN = 15,
    EV_KEY_UP = 16,
    EV_SCREEN_RESIZE = 17,
    EV_CLOSE_REQUEST = 20,
    EV_QUIT = 21,
    EV_SHOW_CHAR = 22,
};

// Event flags; the modifier and double-click values equal the language's
// EVT_FLAG_ constants, so the host copies them into VM events unchanged.
enum {
    EV_FLAG_SHIFT = 0x1,
    EV_FLAG_CTRL = 0x2,
    EV_FLAG_ALT = 0x4,
    EV_FLAG_MODE = 0x8,
    EV_FLAG_CMD = 0x10,
    EV_FLAG_DOUBLE_CLICK = 0x20,
    EV_FLAG_NO_COALESCE = 0x80,
};

// Mouse-button bits in the key field of mouse events (the language's
// KEY_MOUSE_ values).
enum {
    EV_MOUSE_LEFT = 1,
    EV_MOUSE_MIDDLE = 2,
    EV_MOUSE_RIGHT = 4,
    EV_MOUSE_SCROLL_UP = 8,
    EV_MOUSE_SCROLL_DOWN = 16,
};

// Window flags.
enum {
    WIN_FLAG_KEEP_HIDDEN = 0x1,
    WIN_FLAG_ON_TOP = 0x2,
    WIN_FLAG_CAPTURE = 0x4,
    WIN_FLAG_REMOVED = 0x8,
    WIN_FLAG_DOUBLE_CLICK = 0x10,
    WIN_FLAG_NO_PLACEMENT = 0x20,
    WIN_FLAG_UNFOCUSING = 0x40,
    WIN_FLAG_FOCUSING = 0x80,
    WIN_FLAG_DRAW_ALWAYS = 0x100,
    // Set by the tree on a window removed during a dispatch, a draw or a
    // timer run: its data block is freed, and its record reused, only after
    // the outermost of them has returned.
    WIN_FLAG_DATA_PENDING = 0x200,
};

// Window manager flags.
enum {
    WM_FLAG_SCREEN_FOLLOWS = 0x1,
    WM_FLAG_NO_BORDER = 0x2,
    WM_FLAG_FULLSCREEN = 0x4,
    WM_FLAG_YIELD = 0x8,
    WM_FLAG_ANGLE = 0x30,
    WM_FLAG_TOUCH = 0x40,
    WM_FLAG_COALESCE = 0x80,
    WM_FLAG_NO_CURSOR = 0x800,
    WM_FLAG_VSYNC = 0x1000,
    WM_FLAG_ZOOM = 0xE000,
};

enum {
    WM_QUEUE_SIZE = 64,
    WM_MAX_TIMERS = 16,
    WM_DEFERRED_REMOVALS = 8,
};

// A handler: non-zero means handled; 0 offers the event to the target's
// children. For EV_DATA_SIZE the result is the data size in bytes.
typedef int (*window_handler)(window_event *event, wmanager *wm);
// Called by widgets when they are activated.
typedef int (*window_action_handler)(void *user_data, window *win, wmanager *wm);
// A timer's handler; its result is ignored.
typedef int (*window_timer_handler)(void *user_data, window_timer *timer, wmanager *wm);
// The application's hook, offered every dispatched event first (and the
// frame event on every tick); non-zero consumes the event.
typedef int (*wm_event_hook)(window_event *event, wmanager *wm);

// An engine event; the same record is a queue slot.
struct window_event {
    uint16_t type;      // 0 marks a slot dropped by coalescing
    uint16_t flags;
    uint32_t time;      // 1/50000 s when posted
    struct window *window;  // target, or null to let the loop choose
    int16_t x;          // pointer position in absolute UI units
    int16_t y;
    uint16_t key;       // key code, or mouse button bits
    uint16_t scancode;
    uint16_t pressure;  // 1024 is full pressure
    uint32_t unicode;
};

struct window {
    uint32_t visible;
    uint16_t flags;
    uint16_t id;          // changes when a trash record is reused
    const char *name;     // not copied
    int16_t x, y;         // relative to the parent, UI units
    int16_t screen_x, screen_y;
    int16_t xsize, ysize;
    uint32_t color;
    int32_t font;
    struct region *region;  // visible region, absolute; null while hidden
    window *parent;
    window **children;    // engine block, bottom of the stacking order first
    int32_t child_count;
    window_handler handler;
    void *data;           // the handler's private block
    int64_t *x1_program;  // placement programs, null when not set
    int64_t *y1_program;
    int64_t *x2_program;
    int64_t *y2_program;
    int16_t has_controllers;
    int16_t controllers_applied;
    window_action_handler action_handler;
    uint32_t action_code;
    void *action_user_data;
    uint32_t last_press_time;  // 1/50000 s
};

struct window_timer {
    window_timer_handler handler;  // null marks a free slot
    void *user_data;
    uint32_t deadline;             // milliseconds
    int32_t delay;
    int32_t id;
};

// One window of the pointer index: the window and the bounding box of its
// visible region, in absolute UI units; a region of one rectangle is its
// bounding box, so only the others are asked about the point.
struct wm_pointer_entry {
    window *win;
    int32_t x1, y1, x2, y2;
    int32_t one_rect;
};

struct wmanager {
    // Life cycle and requests. The exit() built-in stores exit_code and
    // exit_request from any thread; the main loop reads them on its next
    // step.
    int32_t initialised;
    uint8_t restart_request;
    volatile uint8_t exit_request;
    volatile int32_t exit_code;

    // The command line as the process got it; read-only after start-up.
    int32_t argc;
    char **argv;
    int32_t flags;

    // Screen turn in quarter turns, 0..3; read-only after start-up.
    int32_t screen_angle;

    // The application's event hook; null consumes nothing.
    wm_event_hook app_event_hook;

    // The event queue; any thread posts under queue_mutex.
    int32_t queue_count;
    int32_t queue_first;
    window_event queue[WM_QUEUE_SIZE];
    bmutex queue_mutex;

    // The window tree.
    window **trash;  // engine block, null until the first removal
    int32_t next_window_id;
    window *root;
    int32_t controller_register;
    window *focus_window;
    window *previous_focus_window;
    uint16_t focus_id;
    uint16_t previous_focus_id;
    window *capture_window;
    window *default_window;
    int32_t pointer_x;
    int32_t pointer_y;
    // The windows a press can land on, in the order the pointer search
    // visits them, each with its region's bounding box: a press finds its
    // window in one scan of this array instead of a walk of the tree. It is
    // made again at the first press after the tree or a region changed
    // (pointer_index_version against the tree's change count).
    wm_pointer_entry *pointer_index; // engine block, null until the first press
    int32_t pointer_index_count;
    uint64_t pointer_index_version;
    window *pointer_index_root;
    // Dispatches, draws and timer runs in progress. While it is above 0 a
    // removed window keeps its data block and its record (a handler up the
    // stack may still read them); the outermost one releases them.
    int32_t busy_depth;
    // Records in the trash that still keep their data block for a handler up
    // the stack; the outermost end of a dispatch looks through the trash
    // only when there are any.
    int32_t data_pending_count;
    // Drawing walks in progress; the outermost one carries out the removals
    // asked for while it ran.
    int32_t draw_depth;
    window *deferred_removals[WM_DEFERRED_REMOVALS];
    uint16_t deferred_removal_ids[WM_DEFERRED_REMOVALS];
    int32_t deferred_removal_count;

    // Timers, run on frame ticks.
    window_timer timers[WM_MAX_TIMERS];
    int32_t timer_count;
    int32_t last_timer_id;

    // Screen geometry in UI units (window pixels divided by the zoom).
    int32_t screen_xsize;
    int32_t screen_ysize;
    int32_t zoom;
    int32_t ppi;
    float ui_scale;
    int32_t max_fps;
    volatile uint8_t frame_tick;

    // Drawing.
    uint8_t drawing_now;
    int32_t screen_lock_depth;
    int32_t screen_locked;
    int32_t change_counter;
    window *draw_target;
    uint8_t draw_skip;
    uint32_t draw_color;
    int32_t draw_transparency;
    int32_t draw_font_scale;     // text scale in 1/256
    int32_t draw_polygon_flags;  // WM_POLYGON_FLAT_COLOR, WM_POLYGON_FLAT_ALPHA
    uint32_t *soft_buffer;       // target of soft_draw_triangle; never allocated here
    void *points_buffer;
    void *polygon_buffer;
    bmutex gl_mutex;
    uint8_t gl_lock_ready;  // 1 while gl_mutex exists

    // Interface.
    uint8_t show_virtual_keyboard;
    int32_t default_font;
    int32_t builtin_theme;
    int32_t touch_control;

    // ---- colour theme and UI metrics (wm_theme) ----
    // The theme, 0x00BBGGRR each: four base colours from the built-in
    // theme, four fixed signal colours, then the colours derived from them.
    uint32_t color_window;  // desktop and host window
    uint32_t color_panel;
    uint32_t color_frame;
    uint32_t color_text;
    uint32_t color_yellow;
    uint32_t color_green;
    uint32_t color_red;
    uint32_t color_blue;
    uint32_t color_header;
    uint32_t color_alt;
    uint32_t color_dlg;
    uint32_t color_dec;      // decorator frames
    uint32_t color_decbord;
    uint32_t color_btn;
    uint32_t color_menu;
    uint32_t color_sel;
    uint32_t color_txtback;
    uint32_t color_lstback;
    uint32_t color_scroll;
    uint32_t color_scrollback;
    int32_t dialog_darkness;  // 0 for a white panel, 255 for a black one
    // UI metrics in UI units, computed once by win_init.
    int32_t normal_window_xsize;
    int32_t normal_window_ysize;
    int32_t large_window_xsize;
    int32_t large_window_ysize;
    int32_t decor_border_size;
    int32_t decor_header_size;
    int32_t scrollbar_size;
    int32_t button_xsize;
    int32_t button_ysize;
    int32_t item_button_ysize;
    int32_t item_slider_ysize;
    int32_t list_item_ysize;
    int32_t text_ysize;
    int32_t corner_line_size;
    int32_t corner_length;
    // ---- end of colour theme and UI metrics ----

    // The window device: sizes in pixels, the projection and the X11/GLX
    // handles (kept as plain integers and pointers so that this header
    // needs no X11 include).
    int32_t device_xsize;
    int32_t device_ysize;
    float projection_scale_x;
    float projection_scale_y;
    int32_t text_zoom;  // multiplier of every glyph size, at least 1
    void *x_display;    // Display *
    unsigned long x_window;
    unsigned long x_colormap;
    void *swap_interval_ext;   // glXSwapIntervalEXT, or null
    void *swap_interval_sgi;   // glXSwapIntervalSGI, or null
    void *swap_interval_mesa;  // glXSwapIntervalMESA, or null
};

// The current window manager: the record while it is initialised, null
// before and after. A host without windows (the headless runner) points it
// at a record of its own so that the command line and the exit request
// still reach the built-ins.
extern wmanager *g_wm;

// Starts the window manager and its window. 0, or 1 when the window device
// fails to start (logged).
int win_init(const char *title, int32_t width, int32_t height, int32_t flags, int32_t argc,
             char **argv, wmanager *wm);
// Frees the trash, ends the device and clears g_wm. The live tree must have
// been removed before.
void win_deinit(wmanager *wm);
// Reloads the colour theme, empties the timers and clears the requests.
void wm_soft_reset(wmanager *wm);
// The frame event (type EV_FRAME, every other field 0) that the idle step
// passes to the application hook on every frame tick.
window_event *wm_frame_event();
