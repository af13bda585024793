// wm_files: the file browser, a modal dialog that lets the user pick a file.
//
// dialog_open_file opens a decorated window with a location row (".." and
// one button per disk when there is more than the one disk "/"), a
// read-only path field, a name field, the list of the directory shown
// (directories first, files with their sizes, hidden entries left out), and
// a row of buttons: OK, Cancel, the Edit menu (wm_files_ops), an optional
// preview switch, "Wi-Fi" and up to four extra buttons of the caller. It
// waits in a nested event loop until the user chooses or cancels. Each
// caller names a props file in the home directory in which the browser
// keeps, per disk, the directory last shown and the item last selected, so
// a caller reopens where it left off. The preview switch is kept in
// "2:/.tavoro_files_preview". One browser at a time; main thread only.
#pragma once

#include <stdint.h>

#include "engine/wm/wm.h"

enum {
    FILES_RESULT_SIZE = 2048, // the result buffer, terminating zero included
    FILES_MAX_DISKS = 32,
    FILES_MAX_BUTTONS = 4,
};

// What the preview handler is asked to do.
enum {
    FILES_PREVIEW_ON = 1,   // switched on, or the browser opened with it on
    FILES_PREVIEW_OFF = 2,  // switched off, or the browser closes
    FILES_PREVIEW_SHOW = 3, // show the file named by path
};

struct files_preview_info {
    int32_t state;         // FILES_PREVIEW_
    const char *path;      // FILES_PREVIEW_SHOW: valid during the call only
    struct window *preview_window; // "Preview win" across the top of the browser
};

typedef void (*files_preview_handler)(files_preview_info *info, wmanager *wm);

// One extra button of the next browser; a null name makes no button.
struct files_button {
    const char *name;
    window_action_handler handler;
    void *user_data;
};

struct files_data {
    struct window *window;
    struct window *up_button;
    struct window *disk_buttons[FILES_MAX_DISKS];
    struct window *path_field;
    struct window *name_field;
    struct window *list;
    struct window *ok_button, *cancel_button, *edit_button;
    struct window *preview_button;
    files_preview_handler preview_handler;
    files_preview_info preview;
    const char *masks;  // not copied; null or empty lists every file
    char *props_path;   // own copy; null: nothing is remembered
    const char *preview_name;
    char *paths[FILES_MAX_DISKS]; // relative to the disk's root, ending in "/"; null is the root
    int32_t selected_items[FILES_MAX_DISKS];
    int32_t current_disk;
    char *result;       // the result buffer
    uint8_t select_on_draw;
};

// Creation options of the next browser; the browser resets them (except
// files_wifi_handler, which no browser resets).
extern files_button files_next_buttons[FILES_MAX_BUTTONS];
extern const char *files_next_preview_name;
extern files_preview_handler files_next_preview_handler;
extern window_action_handler files_wifi_handler;

// The chosen file's full path in the shared result buffer (valid until the
// next call), or null when the user cancelled, nothing was chosen, a
// browser or a show_dialog is open already, or the path would not fit the
// buffer. masks: extensions without dots, "/"-separated, lower case; null
// for all files. props_name: a file name in the home directory; null keeps
// no props file. default_name: the name field's first text, or null.
char *dialog_open_file(const char *title, const char *masks, const char *props_name,
                       const char *default_name);
// 1 while a browser is open.
int files_dialog_is_open();
// Clears the options and the open flag; win_init's widget reset calls it.
void files_reset();

int files_handler(window_event *event, wmanager *wm);
int files_cancel_button_handler(void *user_data, window *win, wmanager *wm);
// OK; for the Edit button the chosen menu operation (wm_files_ops).
int files_ok_button_handler(void *user_data, window *win, wmanager *wm);
int files_disk_button_handler(void *user_data, window *win, wmanager *wm);
int files_list_handler(void *user_data, window *win, wmanager *wm);
int files_name_handler(void *user_data, window *win, wmanager *wm);
int files_preview_button_handler(void *user_data, window *win, wmanager *wm);
// Passes its arguments on to files_wifi_handler (nothing when unset).
int forward_action_handler(void *user_data, window *win, wmanager *wm);

// Writes disk name + the current directory + the name field's text into
// the result buffer and returns it; null with the buffer emptied when there
// is no name field or the path would not fit (logged once), null without
// writing when there is no result buffer.
char *files_make_result_path(files_data *fd, wmanager *wm);
// Rereads the directory shown into the list.
void files_refresh_list(window *browser, wmanager *wm);
void files_load_props(window *browser, wmanager *wm);
void files_save_props(window *browser, wmanager *wm);

// A new block holding the item's text up to its first tab; null for null.
char *files_fix_list_item(const char *item);
// The index of the disk with that name, or -1.
int files_find_disk(const char *name);
// Reads bytes into buffer until a zero byte, the end of the file or
// FILES_RESULT_SIZE - 1 bytes, and always terminates it. Returns the number
// of bytes stored.
int32_t files_read_props_string(int32_t file, char *buffer);
// The size column's text ("1024B", "1K", "3M", "2G") for a size in bytes.
void files_size_text(uint64_t size, char *out, int32_t room);
// 1 when the name ends in "." and one of the masks' extensions (letters
// A-Z compared lowered), or when the masks are null or empty.
int files_name_matches(const char *name, const char *masks);
