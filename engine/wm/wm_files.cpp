// wm_files: the file browser dialog, its list of the directory shown, the
// props file that remembers each caller's place and the preview switch.
#include "engine/wm/wm_files.h"

#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/list.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_files_ops.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_text.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Runs a modal window in which the user walks the disks and directories and picks or types a file
// name, and hands the chosen full path back as a string. dialog_open_file parks its arguments in
// the g_next_ variables and creates the window; build_browser takes them over while the window is
// being created, builds the children and loads the remembered place. From then on button, list and
// name events reach the handlers with the files_data record as user data, and these change the
// per-disk paths and selections, refill the list and redraw. A choice is written to g_result
// before the window is removed; an empty g_result means that nothing was chosen. Because these
// variables are shared, one browser at a time may exist.
files_button files_next_buttons[FILES_MAX_BUTTONS];
const char *files_next_preview_name = nullptr;
files_preview_handler files_next_preview_handler = nullptr;
window_action_handler files_wifi_handler = nullptr;

namespace {

const char *const PREVIEW_FLAG_FILE = "2:/.tavoro_files_preview";
const int32_t PROPS_MAX_RECORDS = 32;

// Storage of the returned path. The pointer given to the caller stays the same from call to call,
// so a later dialog_open_file overwrites the earlier answer.
char g_result[FILES_RESULT_SIZE];
uint8_t g_dialog_open = 0;
// The preview switch outlives a browser: it is read from the flag file when a browser with a
// preview button is built and written back when that browser closes.
uint8_t g_preview_enabled = 0;

// Set by dialog_open_file for the browser it creates.
const char *g_next_masks = nullptr;
// Points at memory dialog_open_file frees when it ends, so build_browser duplicates it; the masks
// are kept as a plain pointer and must stay valid while the browser is open.
const char *g_next_props_path = nullptr;
const char *g_next_default_name = nullptr;
char *g_next_result = nullptr;
// The inner width asked for; the window has its size only after its frame
// has laid it out, which follows its creation.
int32_t g_next_xsize = 0;

files_data *record_of(window *win)
{
    return win ? static_cast<files_data *>(win->data) : nullptr;
}

uint32_t selected_color(wmanager *wm)
{
    return blend(wm->color_btn, wm->color_sel, 80);
}

// Relative to the disk name, without a leading slash and, once a directory has been opened from
// the list, with a trailing one: "docs/img/". A null path stands for the root of the disk and
// reads as "". The result points into the record and dies with the next set_current_path.
const char *current_path(const files_data *fd)
{
    const char *p = fd->paths[fd->current_disk];
    return p ? p : "";
}

// Takes ownership of a bmem string, or of null for the root. The old path is freed first, so a new
// path derived from it has to be complete in its own memory before the call.
void set_current_path(files_data *fd, char *owned)
{
    bmem_free(fd->paths[fd->current_disk]);
    fd->paths[fd->current_disk] = owned;
}

// The directory shown as a path of the file layer: disk name + path.
// False when it would not fit.
bool directory_path(const files_data *fd, char *out, size_t room)
{
    // snprintf returns the length the whole text needs, so a value equal to room already means
    // that the last character was cut off.
    const int n = std::snprintf(out, room, "%s%s", bfs_get_disk_name(fd->current_disk),
                                current_path(fd));
    return n >= 0 && (size_t)n < room;
}

void show_path(files_data *fd, wmanager *wm)
{
    text_set_text(fd->path_field, current_path(fd), wm);
}

void redraw_browser(files_data *fd, wmanager *wm)
{
    draw_window(fd->window, wm);
}

// Takes the browser away; the modal loop of dialog_open_file then ends.
void close_browser(files_data *fd, wmanager *wm)
{
    remove_window(fd->window, wm);
    recalc_regions(wm);
    draw_window(wm->root, wm);
}

void call_preview(files_data *fd, wmanager *wm)
{
    if (fd->preview_handler) fd->preview_handler(&fd->preview, wm);
}

void write_preview_flag()
{
    const bfs_handle h = bfs_open(PREVIEW_FLAG_FILE, "wb");
    if (!h) return;
    const uint8_t b = g_preview_enabled;
    bfs_write(&b, 1, 1, h);
    bfs_close(h);
}

// Off unless the file holds a byte of exactly 1; a missing, empty or differently filled file
// leaves the preview off.
void read_preview_flag()
{
    g_preview_enabled = 0;
    const bfs_handle h = bfs_open(PREVIEW_FLAG_FILE, "rb");
    if (!h) return;
    uint8_t b = 0;
    if (bfs_read(&b, 1, 1, h) == 1 && b == 1) g_preview_enabled = 1;
    bfs_close(h);
}

// A child at fixed x edges and y edges that follow the preview window's
// bottom edge plus the offsets.
window *place_below_preview(window *w, window *preview, int32_t x1, int32_t y1, int32_t x2_from_far,
                            int32_t x2, int32_t y2, wmanager *wm)
{
    // Takes the result of new_window directly, so a failed creation passes through as null and the
    // caller tests just once.
    if (!w) return nullptr;
    set_window_controller(w, CTL_EDGE_X1, wm, x1, CTL_END);
    // With x2_from_far the right edge keeps x2 pixels from the parent's right side and so
    // stretches with the browser; otherwise x2 is a fixed coordinate.
    if (x2_from_far)
        set_window_controller(w, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, x2, CTL_END);
    else
        set_window_controller(w, CTL_EDGE_X2, wm, x2, CTL_END);
    // The preview window starts with no height. When it grows, its bottom edge moves and the rows
    // tied to it move down with it, without being placed again.
    set_window_controller(w, CTL_EDGE_Y1, wm, CTL_WIN, preview, CTL_Y2, CTL_ADD, y1, CTL_END);
    set_window_controller(w, CTL_EDGE_Y2, wm, CTL_WIN, preview, CTL_Y2, CTL_ADD, y2, CTL_END);
    return w;
}

window *bottom_button(const char *name, int32_t x, files_data *fd, window_action_handler action,
                      void *user, wmanager *wm)
{
    window *browser = fd->window;
    window *b = new_window(name, (int16_t)x, 0, (int16_t)wm->button_xsize,
                           (int16_t)wm->button_ysize, wm->color_btn, browser, button_handler, wm);
    if (!b) return nullptr;
    set_window_controller(b, CTL_EDGE_X1, wm, x, CTL_END);
    set_window_controller(b, CTL_EDGE_X2, wm, x + wm->button_xsize, CTL_END);
    // Top at button_ysize + 2 and bottom at 2 pixels above the parent's lower edge, which leaves
    // exactly one button height. The list ends at button_ysize + 4, two pixels above this row.
    set_window_controller(b, CTL_EDGE_Y1, wm, CTL_PERC, 100, CTL_SUB, wm->button_ysize + 2, CTL_END);
    set_window_controller(b, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
    set_window_action_handler(b, action, user, wm);
    return b;
}

// Fills the record in stages that depend on each other: options first, then the preview window the
// rows hang on, then the children, and last the props, which need the list to exist. It has to run
// inside new_decorated_window, because dialog_open_file clears the g_next_ variables as soon as
// that returns.
void build_browser(files_data *fd, window *win, wmanager *wm)
{
    bfs_refresh_disks();
    std::memset(fd, 0, sizeof(*fd));
    fd->window = win;
    // Zero from the memset would mean the first item; -1 means that nothing is selected.
    for (int32_t i = 0; i < FILES_MAX_DISKS; i++)
        fd->selected_items[i] = -1;
    fd->current_disk = bfs_get_current_disk();
    fd->props_path = g_next_props_path ? bmem_strdup(g_next_props_path) : nullptr;
    fd->masks = g_next_masks;
    fd->preview_name = files_next_preview_name;
    fd->preview_handler = files_next_preview_handler;
    fd->result = g_next_result;
    // The selection is made again at the first draw, when the frame has laid the list out and its
    // size is known.
    fd->select_on_draw = 1;

    const int32_t sb = wm->scrollbar_size;
    const int32_t font = win->font;
    window *preview = new_window("Preview win", 2, 2, (int16_t)(win->xsize - 4), 0, win->color,
                                 win, null_window_handler, wm);
    if (preview) {
        set_window_controller(preview, CTL_EDGE_X1, wm, 2, CTL_END);
        set_window_controller(preview, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
    }
    fd->preview.preview_window = preview;

    // The location row.
    int32_t x = 2;
    int32_t w = button_size_for_text("..", win);
    fd->up_button = place_below_preview(
        new_window("..", (int16_t)x, 2, (int16_t)w, (int16_t)sb, wm->color_btn, win,
                   button_handler, wm),
        preview, x, 0, 0, x + w, sb, wm);
    if (fd->up_button) set_window_action_handler(fd->up_button, files_disk_button_handler, fd, wm);
    x += w;
    // A lone disk named "/" gets no button, as there is nothing to switch between. The ".." button
    // stands in the row either way.
    if (bfs_disk_count > 1 || std::strcmp(bfs_get_disk_name(0), "/") != 0) {
        for (int32_t i = 0; i < bfs_disk_count && i < FILES_MAX_DISKS; i++) {
            const char *name = bfs_get_disk_name(i);
            x += 1;
            w = button_size_for_text(name, win);
            window *b = place_below_preview(new_window(name, (int16_t)x, 2, (int16_t)w, (int16_t)sb,
                                                       wm->color_btn, win, button_handler, wm),
                                            preview, x, 0, 0, x + w, sb, wm);
            if (b) set_window_action_handler(b, files_disk_button_handler, fd, wm);
            // Stored under the disk's own index, which is how files_disk_button_handler turns a
            // pressed button back into a disk number. Entries without a button stay null.
            fd->disk_buttons[i] = b;
            x += w;
        }
    }
    const int32_t row_end = x;

    // The path and name rows.
    const int32_t path_w = font_string_x_size("Path: ", font);
    int32_t name_y;
    // Meant for the path field, the next text window created in either branch below; the label
    // before it uses another handler. The name field, created later, is the one the user types in.
    text_next_read_only = 1;
    const int32_t width = g_next_xsize > 0 ? g_next_xsize : win->xsize;
    // The path shares the row with the disk buttons if these leave it about half the width. With a
    // width of 400 and row_end 150, 200 < 151 is false and it stays in the row; with row_end 210,
    // 200 < 211 is true and it gets a labelled row of its own, which pushes name_y down.
    if (width / 2 < row_end + 1) {
        const int32_t y = sb + 2;
        place_below_preview(new_window("Path:", 2, 0, (int16_t)path_w, (int16_t)wm->text_ysize,
                                       win->color, win, label_handler, wm),
                            preview, 2, y, 0, 2 + path_w, y + wm->text_ysize, wm);
        fd->path_field = place_below_preview(
            new_window("pathn", (int16_t)(path_w + 2), 0, 10, (int16_t)wm->text_ysize,
                       wm->color_txtback, win, text_handler, wm),
            preview, path_w + 2, y, 1, 2, y + wm->text_ysize, wm);
        name_y = sb + wm->text_ysize + 4;
    } else {
        fd->path_field =
            place_below_preview(new_window("pathn", (int16_t)(row_end + 3), 0, 10, (int16_t)sb,
                                           wm->color_txtback, win, text_handler, wm),
                                preview, row_end + 3, 0, 1, 2, sb, wm);
        name_y = sb + 2;
    }
    const int32_t name_label_w = font_string_x_size("Name:", font) + 4;
    place_below_preview(new_window("Name:", 2, 0, (int16_t)name_label_w, (int16_t)wm->text_ysize,
                                   win->color, win, label_handler, wm),
                        preview, 2, name_y, 0, 2 + name_label_w, name_y + wm->text_ysize, wm);
    fd->name_field = place_below_preview(
        new_window("namen", (int16_t)(path_w + 2), 0, 10, (int16_t)wm->text_ysize,
                   wm->color_txtback, win, text_handler, wm),
        preview, path_w + 2, name_y, 1, 2, name_y + wm->text_ysize, wm);
    if (fd->name_field) set_window_action_handler(fd->name_field, files_name_handler, fd, wm);

    // The list.
    const int32_t list_y = name_y + wm->text_ysize + 2;
    fd->list = new_window("files", 2, 0, 10, 10, wm->color_lstback, win, list_handler, wm);
    if (fd->list) {
        set_window_controller(fd->list, CTL_EDGE_X1, wm, 2, CTL_END);
        set_window_controller(fd->list, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, 2, CTL_END);
        set_window_controller(fd->list, CTL_EDGE_Y1, wm, CTL_WIN, preview, CTL_Y2, CTL_ADD, list_y,
                              CTL_END);
        set_window_controller(fd->list, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_SUB,
                              wm->button_ysize + 4, CTL_END);
        set_window_action_handler(fd->list, files_list_handler, fd, wm);
    }

    // The bottom row.
    const int32_t bx = wm->button_xsize;
    // Buttons sit one pixel apart: for a button width of 80 they start at 2, 83 and 164, and the
    // optional ones follow from 245, with x moving on by bx + 1 for each button asked for.
    fd->ok_button = bottom_button("OK", 2, fd, files_ok_button_handler, fd, wm);
    fd->cancel_button = bottom_button("Cancel", bx + 3, fd, files_cancel_button_handler, fd, wm);
    // Has to be set directly before the Edit button is created, so that this button gets the menu.
    // Edit shares the OK handler, which tells the two apart by window.
    button_next_menu = files_edit_menu;
    fd->edit_button = bottom_button("Edit", 2 * bx + 4, fd, files_ok_button_handler, fd, wm);
    x = 3 * bx + 5;
    if (fd->preview_name) {
        read_preview_flag();
        fd->preview_button =
            bottom_button(fd->preview_name, x, fd, files_preview_button_handler, fd, wm);
        fd->preview.state = g_preview_enabled ? FILES_PREVIEW_ON : 0;
        // A preview left on last time is announced to its handler at once, before the list has
        // been loaded, so there is no file path in the record yet.
        if (g_preview_enabled) {
            call_preview(fd, wm);
            if (fd->preview_button) fd->preview_button->color = selected_color(wm);
        }
        x += bx + 1;
    }
    if (files_wifi_handler) {
        bottom_button("Wi-Fi", x, fd, forward_action_handler, fd, wm);
        x += bx + 1;
    }
    for (const files_button &b : files_next_buttons) {
        if (!b.name) continue;
        bottom_button(b.name, x, fd, b.handler, b.user_data, wm);
        x += bx + 1;
    }

    recalc_regions(wm);
    // Decides the current disk and its path, so the path field, the default name and the
    // highlighted disk button have to come after it.
    files_load_props(win, wm);
    show_path(fd, wm);

    // A name given by the caller wins over the remembered selection. Otherwise the selected item
    // supplies the name, but only if it is a file (attribute 0), not a directory.
    if (g_next_default_name) {
        text_set_text(fd->name_field, g_next_default_name, wm);
    } else if (list_data *l = list_get_data(fd->list)) {
        const int32_t sel = list_get_selected(l);
        if (sel >= 0 && list_get_attr(sel, l) == 0) {
            char *name = files_fix_list_item(list_get_item(sel, l));
            if (name) text_set_text(fd->name_field, name, wm);
            bmem_free(name);
        }
    }
    if (fd->current_disk >= 0 && fd->current_disk < FILES_MAX_DISKS &&
        fd->disk_buttons[fd->current_disk])
        fd->disk_buttons[fd->current_disk]->color = selected_color(wm);
    if (fd->list) set_focus_window(fd->list, wm);
    // The options apply to this browser only (files_wifi_handler stays).
    std::memset(files_next_buttons, 0, sizeof(files_next_buttons));
    files_next_preview_name = nullptr;
    files_next_preview_handler = nullptr;
    g_next_masks = nullptr;
    g_next_props_path = nullptr;
    g_next_default_name = nullptr;
    g_next_result = nullptr;
}

// Runs on EV_CLOSING, whichever way the browser goes away. The props are saved first because that
// needs both the props path and the disk paths freed below.
void close_browser_record(files_data *fd, wmanager *wm)
{
    files_save_props(fd->window, wm);
    bmem_free(fd->props_path);
    fd->props_path = nullptr;
    for (char *&p : fd->paths) {
        bmem_free(p);
        p = nullptr;
    }
    // The handler hears FILES_PREVIEW_OFF even if the switch stays on, as its window is about to
    // go. g_preview_enabled itself is not changed, so the flag file keeps the user's setting for
    // the next browser.
    if (fd->preview_button) {
        fd->preview.state = FILES_PREVIEW_OFF;
        call_preview(fd, wm);
        write_preview_flag();
    }
}

bool masks_given(const char *masks)
{
    return masks && masks[0];
}

} // namespace

int files_dialog_is_open()
{
    return g_dialog_open;
}

// Drops the options prepared for the next browser and the open mark. It closes no window and
// leaves files_wifi_handler in place.
void files_reset()
{
    std::memset(files_next_buttons, 0, sizeof(files_next_buttons));
    files_next_preview_name = nullptr;
    files_next_preview_handler = nullptr;
    g_dialog_open = 0;
}

// Blocks in a modal loop until the browser is gone. Returns g_result, or null for a cancelled
// choice, a path that does not fit, a missing window manager, a failed creation, or when a browser
// or another dialog is already open. The caller must not free the result and should copy it if it
// is needed after the next call.
char *dialog_open_file(const char *title, const char *masks, const char *props_name,
                       const char *default_name)
{
    wmanager *wm = g_wm;
    if (!wm || !wm->initialised || !wm->root) {
        log_printf("dialog_open_file: no window manager\n");
        return nullptr;
    }
    if (g_dialog_open || open_dialog_count() != 0) return nullptr;
    g_dialog_open = 1;
    window *old_focus = wm->focus_window;
    // The id is kept beside the pointer because the old focus window may be removed while the
    // dialog runs; focus goes back only if both still agree.
    const uint16_t old_focus_id = wm->focus_id;
    g_result[0] = 0;

    // A caller without a props name keeps no props file.
    char *props_path = nullptr;
    if (props_name && props_name[0]) {
        const char *home = bfs_get_home_path();
        const size_t n = std::strlen(home) + std::strlen(props_name) + 1;
        props_path = static_cast<char *>(bmem_new(n, __func__));
        if (props_path) std::snprintf(props_path, n, "%s%s", home, props_name);
    }

    g_next_masks = masks_given(masks) ? masks : nullptr;
    g_next_props_path = props_path;
    g_next_default_name = default_name;
    g_next_result = g_result;
    g_next_xsize = wm->touch_control == 1 ? wm->root->xsize : wm->large_window_xsize;
    const int32_t height = 2 * (wm->text_ysize + wm->button_ysize + 16 * wm->list_item_ysize);
    const int32_t flags = wm->touch_control == 1 ? 79 : (DECOR_CENTER | DECOR_KEEP_INSIDE);
    window *frame = new_decorated_window(title ? title : "", wm->large_window_xsize, height,
                                         wm->color_dlg, wm->root, files_handler, flags, wm);
    // Cleared here as well as in build_browser, so that a creation that failed before reaching it
    // leaves no pointers behind for the next browser.
    g_next_masks = nullptr;
    g_next_props_path = nullptr;
    g_next_default_name = nullptr;
    g_next_result = nullptr;
    g_next_xsize = 0;
    if (frame && frame->child_count > 0) {
        // The frame's first child is the browser itself, the window whose removal by close_browser
        // ends the loop.
        window *inner = frame->children[0];
        const uint16_t frame_id = frame->id;
        show_window(frame, wm);
        recalc_regions(wm);
        draw_window(frame, wm);
        widget_modal_loop(frame, inner, nullptr, wm);
        // After the exit request the browser must not outlive this call.
        if (!(frame->flags & WIN_FLAG_REMOVED) && frame->id == frame_id) {
            remove_window(frame, wm);
            recalc_regions(wm);
            screen_changed();
        }
    } else {
        if (frame) remove_window(frame, wm);
        log_printf("dialog_open_file: the browser cannot be created\n");
        g_result[0] = 0;
    }
    // Focus returns and the open mark falls on the failure path too; leaving the mark set would
    // make later calls return null at once.
    set_focus_window(old_focus && old_focus->id == old_focus_id ? old_focus : nullptr, wm);
    bmem_free(props_path);
    g_dialog_open = 0;
    return g_result[0] ? g_result : nullptr;
}

// The size request is answered before the data check because it asks how large the record must be,
// before there is one to check. All other events need the record.
int files_handler(window_event *event, wmanager *wm)
{
    if (event->type == EV_DATA_SIZE) return (int)sizeof(files_data);
    if (window_data_check(event)) return 0;
    window *win = event->window;
    files_data *fd = record_of(win);
    switch (event->type) {
    case EV_CREATED:
        build_browser(fd, win, wm);
        return 1;
    case EV_CLOSING:
        close_browser_record(fd, wm);
        return 0;
    case EV_DRAW:
        draw_window_box(win, 0, 0, win->xsize, win->ysize, win->color, wm);
        // The flag is cleared before the selection is made, so a draw caused by list_select_item
        // does not start the selection again.
        if (fd->select_on_draw) {
            fd->select_on_draw = 0;
            list_select_item(fd->list, fd->selected_items[fd->current_disk], wm);
        }
        return 1;
    // Presses and moves on the browser's bare background count as handled and go no further.
    case EV_MOUSE_DOWN:
    case EV_MOUSE_UP:
    case EV_MOUSE_MOVE:
    case EV_TOUCH_BEGIN:
    case EV_TOUCH_END:
    case EV_TOUCH_MOVE:
        return 1;
    default:
        return 0;
    }
}

// Joins disk name, path and typed name: "/", "docs/" and "a.txt" give "/docs/a.txt". The result is
// emptied first and stays empty on failure, since a cut-off path would name a different file. The
// name field must still exist, so this comes before close_browser.
char *files_make_result_path(files_data *fd, wmanager *wm)
{
    if (!fd || !fd->result) return nullptr;
    fd->result[0] = 0;
    if (!fd->name_field) return nullptr;
    const char *name = text_get_text(fd->name_field, wm);
    const int n = std::snprintf(fd->result, FILES_RESULT_SIZE, "%s%s%s",
                                bfs_get_disk_name(fd->current_disk), current_path(fd),
                                name ? name : "");
    if (n < 0 || n >= FILES_RESULT_SIZE) {
        log_printf("dialog_open_file: a path of %d bytes does not fit the result\n", n);
        fd->result[0] = 0;
        return nullptr;
    }
    return fd->result;
}

// Whole units, rounded down, and a limit itself still belongs to the smaller unit: 1024 gives
// "1024B", 1025 gives "1K", and 1048576 gives "1024K".
void files_size_text(uint64_t size, char *out, int32_t room)
{
    if (size <= 1024)
        std::snprintf(out, (size_t)room, "%dB", (int)size);
    else if (size <= 1048576)
        std::snprintf(out, (size_t)room, "%dK", (int)(size / 1024));
    else if (size <= 1073741824)
        std::snprintf(out, (size_t)room, "%dM", (int)(size / 1048576));
    else
        std::snprintf(out, (size_t)room, "%dG", (int)(size / 1073741824));
}

// Rebuilds the list from the current disk and path, with directories as attribute 1 and files as
// attribute 0. A directory path too long for the buffer leaves the list empty. Callers that change
// directory set selected_items to -1 beforehand, because the index would otherwise pick an
// unrelated entry.
void files_refresh_list(window *browser, wmanager *wm)
{
    files_data *fd = record_of(browser);
    if (!fd) return;
    list_data *l = list_get_data(fd->list);
    if (!l) return;
    list_clear(l);
    char dir[FILES_RESULT_SIZE];
    if (directory_path(fd, dir, sizeof dir)) {
        bfs_find_record fs;
        std::memset(&fs, 0, sizeof fs);
        fs.path = dir;
        fs.mask = fd->masks;
        char item[4096 + 32];
        char full[sizeof(fs.dir_path) + sizeof(fs.name) + 1];
        for (int ok = bfs_find_first(&fs); ok; ok = bfs_find_next(&fs)) {
            // Hidden entries, "." and ".." included, are left out.
            if (fs.name[0] == '.') continue;
            if (fs.is_directory) {
                list_add_item(fs.name, 1, l);
                continue;
            }
            const size_t dl = std::strlen(fs.dir_path);
            // The separator is added only where dir_path lacks one, so both "/docs" and "/docs/"
            // lead to "/docs/a.txt".
            const bool slash = dl > 0 && fs.dir_path[dl - 1] == '/';
            std::snprintf(full, sizeof full, "%s%s%s", fs.dir_path, slash ? "" : "/", fs.name);
            char size[32];
            files_size_text(bfs_get_file_size(full), size, sizeof size);
            // The tab separates the name from the size column; files_fix_list_item cuts there to
            // get the name back.
            std::snprintf(item, sizeof item, "%s\t%s", fs.name, size);
            list_add_item(item, 0, l);
        }
        bfs_find_close(&fs);
    }
    // Remembered selections are positions in the sorted list, so sorting has to come before
    // selecting. A position beyond the end, as when files have been deleted since, becomes no
    // selection.
    list_sort(l);
    const int32_t sel = fd->selected_items[fd->current_disk];
    if (sel >= 0 && sel < l->count)
        list_select_item(fd->list, sel, wm);
    else
        list_set_selected(-1, l);
}

// Reads up to a zero byte, the end of the file or a full buffer, and always terminates the text.
// The buffer must hold FILES_RESULT_SIZE bytes. An empty string and the end of the file both
// return 0, so the caller asks bfs_eof to tell them apart.
int32_t files_read_props_string(int32_t file, char *buffer)
{
    int32_t n = 0;
    while (n < FILES_RESULT_SIZE - 1) {
        uint8_t c = 0;
        if (bfs_read(&c, 1, 1, file) != 1 || c == 0) break;
        buffer[n++] = (char)c;
    }
    buffer[n] = 0;
    return n;
}

int files_find_disk(const char *name)
{
    if (!name) return -1;
    for (int i = 0; i < bfs_disk_count; i++)
        if (std::strcmp(bfs_get_disk_name(i), name) == 0) return i;
    return -1;
}

// The file holds the current disk's name, then one record per disk: name, path, and a 4-byte
// selection, both strings ending in a zero byte. Disks are matched by name, so a changed disk
// order does not mix up their places.
void files_load_props(window *browser, wmanager *wm)
{
    files_data *fd = record_of(browser);
    if (!fd) return;
    const bfs_handle h = fd->props_path ? bfs_open(fd->props_path, "rb") : 0;
    if (!h) {
        // No props (none yet, or a caller that keeps none): the working
        // directory of the current disk.
        fd->current_disk = bfs_get_current_disk();
        const char *work = bfs_get_work_path();
        // Brings the working directory to the form of a stored path: "1:/music/" loses "1:" and
        // the slash and becomes "music/", and "/music/" becomes the same. Up to two slashes are
        // skipped after a drive prefix.
        if (work[0] && work[1] == ':') {
            work += 2;
            for (int i = 0; i < 2 && *work == '/'; i++)
                work++;
        } else if (work[0] == '/') {
            work++;
        }
        set_current_path(fd, work[0] ? bmem_strdup(work) : nullptr);
    } else if (h) {
        char *text = static_cast<char *>(bmem_new(FILES_RESULT_SIZE, __func__));
        if (text) {
            files_read_props_string(h, text);
            const int disk = files_find_disk(text);
            fd->current_disk = disk >= 0 ? disk : bfs_get_current_disk();
            // The limit bounds the work on a damaged file. Within it the loop ends at the end of
            // the file.
            for (int32_t r = 0; r < PROPS_MAX_RECORDS && !bfs_eof(h); r++) {
                if (files_read_props_string(h, text) == 0 && bfs_eof(h)) break;
                const int i = files_find_disk(text);
                files_read_props_string(h, text);
                int32_t sel = -1;
                const bool have_sel = bfs_read(&sel, 4, 1, h) == 1;
                // Skipped only after the whole record has been read, so that the next read starts
                // at the next disk name. If a disk appears twice, the later record replaces the
                // earlier one.
                if (i < 0 || i >= FILES_MAX_DISKS) continue;
                bmem_free(fd->paths[i]);
                fd->paths[i] = text[0] ? bmem_strdup(text) : nullptr;
                fd->selected_items[i] = have_sel ? sel : -1;
            }
            bmem_free(text);
        }
        bfs_close(h);
    }
    files_refresh_list(browser, wm);
}

// Rewrites the whole file in the layout files_load_props reads; the two must change together. The
// + 1 on each length writes the zero byte that ends the string there. Without a props path nothing
// is saved.
void files_save_props(window *browser, wmanager *)
{
    files_data *fd = record_of(browser);
    if (!fd || !fd->props_path) return;
    const bfs_handle h = bfs_open(fd->props_path, "wb");
    if (!h) return;
    const char *cur = bfs_get_disk_name(fd->current_disk);
    bfs_write(cur, 1, std::strlen(cur) + 1, h);
    for (int i = 0; i < bfs_disk_count && i < FILES_MAX_DISKS; i++) {
        const char *name = bfs_get_disk_name(i);
        bfs_write(name, 1, std::strlen(name) + 1, h);
        const char *p = fd->paths[i] ? fd->paths[i] : "";
        bfs_write(p, 1, std::strlen(p) + 1, h);
        bfs_write(&fd->selected_items[i], 4, 1, h);
    }
    bfs_close(h);
}

// Turns "a.txt\t12K" into "a.txt"; a directory item has no tab and is copied whole. The caller
// frees the copy with bmem_free, and null means no item or no memory.
char *files_fix_list_item(const char *item)
{
    if (!item) return nullptr;
    const char *tab = std::strchr(item, '\t');
    const size_t n = tab ? (size_t)(tab - item) : std::strlen(item);
    char *out = static_cast<char *>(bmem_new(n + 1, __func__));
    if (!out) return nullptr;
    std::memcpy(out, item, n);
    out[n] = 0;
    return out;
}

// Masks are extensions without dots, separated by slashes. For "Photo.JPG" and "bmp/jpg" the last
// dot gives "JPG"; "bmp" has the same length but differs at its first letter, then "jpg" matches.
// Only the name is lowered, so a mask with capitals would not match. Empty masks accept any name;
// with masks, a name without a dot is refused.
int files_name_matches(const char *name, const char *masks)
{
    if (!masks_given(masks)) return 1;
    if (!name) return 0;
    const char *dot = std::strrchr(name, '.');
    if (!dot) return 0;
    const char *ext = dot + 1;
    const size_t ext_len = std::strlen(ext);
    for (const char *m = masks;;) {
        const char *end = std::strchr(m, '/');
        const size_t len = end ? (size_t)(end - m) : std::strlen(m);
        if (len == ext_len) {
            size_t k = 0;
            for (; k < len; k++) {
                char c = ext[k];
                if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
                if (c != m[k]) break;
            }
            if (k == len) return 1;
        }
        if (!end) return 0;
        m = end + 1;
    }
}

// Appends the first mask to a name that fits none: with "jpg/png", "photo" becomes "photo.jpg" and
// "photo.txt" becomes "photo.txt.jpg", while "photo.png" stays. A name that would grow too long is
// left as it was.
int files_name_handler(void *user_data, window *, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd || !fd->name_field) return 0;
    const char *text = text_get_text(fd->name_field, wm);
    if (!text || !masks_given(fd->masks) || files_name_matches(text, fd->masks)) return 0;
    const char *slash = std::strchr(fd->masks, '/');
    const size_t first = slash ? (size_t)(slash - fd->masks) : std::strlen(fd->masks);
    char name[FILES_RESULT_SIZE];
    const int n = std::snprintf(name, sizeof name, "%s.%.*s", text, (int)first, fd->masks);
    if (n < 0 || n >= (int)sizeof name) return 0;
    text_set_text(fd->name_field, name, wm);
    draw_window(fd->name_field, wm);
    return 0;
}

int files_ok_button_handler(void *user_data, window *win, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd) return 0;
    // The Edit button brings its menu choice in action_code and leaves the browser open.
    if (win && win == fd->edit_button) {
        files_edit_operation(fd, (int32_t)win->action_code, wm);
        return 0;
    }
    const char *name = text_get_text(fd->name_field, wm);
    // Tested before the extension is added, which would turn an empty name into one such as ".jpg"
    // and hide that nothing was entered.
    if (!name || !name[0]) {
        show_dialog("!Please enter the file name", "OK");
        return 0;
    }
    // Extension, then result, then closing: the path is built from the completed name field, and
    // that field goes away with the browser. If the path does not fit, the result is empty and the
    // dialog returns null.
    files_name_handler(fd, fd->name_field, wm);
    files_make_result_path(fd, wm);
    close_browser(fd, wm);
    return 0;
}

int files_cancel_button_handler(void *user_data, window *, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd) return 0;
    if (fd->result) fd->result[0] = 0;
    close_browser(fd, wm);
    return 0;
}

// Serves the ".." button and the disk buttons. Each disk keeps its own path and selection, so
// switching away and back returns to the same place.
int files_disk_button_handler(void *user_data, window *win, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd) return 0;
    if (win == fd->up_button) {
        char *p = fd->paths[fd->current_disk];
        const size_t len = p ? std::strlen(p) : 0;
        size_t cut = 0;
        // Finds the last slash that is not the final character. "docs/img/" has one at index 4, so
        // cut is 5 and "docs/" remains; "docs/" has none, so cut is 0 and the path becomes null,
        // the root.
        for (size_t i = 0; i + 1 < len; i++)
            if (p[i] == '/') cut = i + 1;
        if (p) {
            p[cut] = 0;
            if (cut == 0) set_current_path(fd, nullptr);
        }
        fd->selected_items[fd->current_disk] = -1;
    } else {
        for (int i = 0; i < FILES_MAX_DISKS; i++) {
            if (!fd->disk_buttons[i]) continue;
            fd->disk_buttons[i]->color = wm->color_btn;
            if (fd->disk_buttons[i] == win) fd->current_disk = i;
        }
        if (win) win->color = selected_color(wm);
    }
    // The list and the path field both read the new disk and path, so they follow the change.
    // Saving at this point keeps the place even before the browser closes.
    files_refresh_list(fd->window, wm);
    show_path(fd, wm);
    files_save_props(fd->window, wm);
    redraw_browser(fd, wm);
    return 0;
}

int files_list_handler(void *user_data, window *win, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd || !win) return 0;
    const int32_t code = list_get_action(win, wm);
    if (code == LIST_ACTION_NONE) return 0;
    if (code == LIST_ACTION_ESCAPE) {
        if (fd->result) fd->result[0] = 0;
        close_browser(fd, wm);
        return 0;
    }
    list_data *l = list_get_data(win);
    const int32_t sel = l ? list_get_selected(l) : -1;
    if (sel >= 0) {
        char *name = files_fix_list_item(list_get_item(sel, l));
        const int32_t attr = list_get_attr(sel, l);
        if (!name) return 0;
        if (attr == 0) {
            // Moving onto a file or clicking it only proposes its name; Enter and a double click
            // accept it.
            if (code == LIST_ACTION_KEY_MOVE || code == LIST_ACTION_CLICK) {
                text_set_text(fd->name_field, name, wm);
                draw_window(fd->name_field, wm);
                if (fd->preview_button && g_preview_enabled && files_make_result_path(fd, wm)) {
                    // The preview borrows the result buffer for the length of the call. It is
                    // emptied afterwards because any text left there would be returned as a choice
                    // if the browser were closed some other way.
                    fd->preview.path = fd->result;
                    fd->preview.state = FILES_PREVIEW_SHOW;
                    call_preview(fd, wm);
                    fd->preview.path = nullptr;
                    fd->result[0] = 0;
                }
            } else if (code == LIST_ACTION_ENTER || code == LIST_ACTION_DOUBLE_CLICK) {
                // Enter keeps what the name field holds, while a double click first sets it from
                // the item.
                if (code == LIST_ACTION_DOUBLE_CLICK) text_set_text(fd->name_field, name, wm);
                bmem_free(name);
                files_ok_button_handler(fd, fd->ok_button, wm);
                // Leaves at once, because the OK handler may have removed the browser and the last
                // lines of this function write to the record.
                return 0;
            }
        } else if (code == LIST_ACTION_ENTER || code == LIST_ACTION_CLICK ||
                   code == LIST_ACTION_DOUBLE_CLICK) {
            char path[FILES_RESULT_SIZE];
            // "docs/" and "img" give "docs/img/"; the trailing slash lets names be appended
            // directly. The text is built in a local buffer since set_current_path frees the old
            // path it is made from.
            const int n = std::snprintf(path, sizeof path, "%s%s/", current_path(fd), name);
            if (n > 0 && n < (int)sizeof path) {
                set_current_path(fd, bmem_strdup(path));
                fd->selected_items[fd->current_disk] = -1;
                show_path(fd, wm);
                files_refresh_list(fd->window, wm);
                redraw_browser(fd, wm);
            } else {
                log_printf("dialog_open_file: a directory path of %d bytes is refused\n", n);
            }
            bmem_free(name);
            return 0;
        }
        bmem_free(name);
    }
    // Remembers the position for the props file and for the next refresh of this directory.
    if (l) fd->selected_items[fd->current_disk] = list_get_selected(l);
    return 0;
}

// Flips the shared switch and tells the preview handler the new state. The flag file is not
// touched here; it is written when the browser closes.
int files_preview_button_handler(void *user_data, window *win, wmanager *wm)
{
    files_data *fd = static_cast<files_data *>(user_data);
    if (!fd) return 0;
    g_preview_enabled = !g_preview_enabled;
    if (!g_preview_enabled) {
        if (win) win->color = wm->color_btn;
        fd->preview.state = FILES_PREVIEW_OFF;
    } else {
        fd->preview.state = FILES_PREVIEW_ON;
        if (win) win->color = selected_color(wm);
    }
    call_preview(fd, wm);
    draw_window(wm->root, wm);
    return 0;
}

// Looks the handler up when the button is pressed rather than when it is built, so a handler
// replaced or cleared while the browser is open takes effect. It receives the browser's record as
// user data.
int forward_action_handler(void *user_data, window *win, wmanager *wm)
{
    if (files_wifi_handler) files_wifi_handler(user_data, win, wm);
    return 0;
}
