// wm_prefs: the preferences window with its Interface and Audio pages.
#include "engine/wm/wm_prefs.h"

#include <cstdio>
#include <cstring>

#include "engine/base/list.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_popup.h"
#include "engine/wm/wm_prefs_ui.h"
#include "engine/wm/wm_shortcuts.h"
#include "engine/wm/wm_tree.h"
#include "engine/wm/wm_widget.h"

// Shows a window with a list of sections, one page at a time and a Close button, whose controls
// edit settings kept in the profile. The section tables end at a "0" name; prefs_handler reads
// them when the window is made, so sections must be added before that. A choice in the list
// removes the page and makes a new one with that section's handler. Page controls take a menu or
// dialog choice, write or remove keys, save, set prefs_restart_needed and rebuild their captions
// from the profile. Closing hides the window and asks for a restart if that flag is set.
const char *prefs_section_names[PREFS_TABLE_SIZE] = {"0"};
// Runs parallel to the names: entry k of both describes section k. The entry beside the end marker
// is not called.
window_handler prefs_section_handlers[PREFS_TABLE_SIZE] = {};
int32_t prefs_section_count = 0;
// PREFS_HIDE_ bits, read only while the Interface page is being made, so a change shows the next
// time that page is made.
int32_t prefs_hide_flags = 0;
uint8_t prefs_restart_needed = 0;
// Left by the creation step of the page made last; prefs_section_handler reads it right after
// new_window to size the window.
int32_t prefs_page_height = 200;

namespace {

// Centred and kept inside the screen.
constexpr int32_t WINDOW_DECOR_FLAGS = DECOR_CENTER | DECOR_KEEP_INSIDE;
constexpr const char *END_MARKER = "0";
constexpr const char *RESTART_QUESTION = "!Some preferences changed.\nYou must restart the "
                                         "program\nto apply these changes.\nRestart now?";

const char *const DEFAULT_NAMES[] = {"Interface", "Audio"};
// Must keep the order of DEFAULT_NAMES, as both go into the tables index by index.
const window_handler DEFAULT_HANDLERS[] = {prefs_interface_handler, prefs_audio_handler};

// The menus and the values their items stand for (item 0 is "Auto").
constexpr const char *MAXFPS_MENU = "Auto\n5\n8\n10\n15\n20\n25\n30\n40\n50\n60\n120";
// The index is the menu item, so the menu and this table must keep the same length and order: item
// 3 reads "10" and stands for 10.
constexpr int32_t MAXFPS_VALUES[] = {0, 5, 8, 10, 15, 20, 25, 30, 40, 50, 60, 120};
constexpr const char *CONTROL_MENU = "Auto\nFingers\nPen or Mouse";
constexpr const char *YES_NO_MENU = "Auto\nYES\nNO";
constexpr const char *FREQUENCY_MENU = "Auto\n44100\n48000\n96000\n192000";
// Same rule as for the frame rates: item 2 reads "48000" and stands for entry 2.
constexpr int32_t FREQUENCY_VALUES[] = {0, 44100, 48000, 96000, 192000};
// The -1 ends the loop that builds the menu. There is no entry for "Auto" here, so menu item k
// stands for entry k - 1.
constexpr int32_t BUFFER_SIZES[] = {128,  256,  512,  768,  1024, 1280, 1536,
                                    1792, 2048, 2560, 3072, 4096, -1};
// Turns sample counts into milliseconds while no running stream gives a rate of its own.
constexpr int32_t DEFAULT_RATE = 44100;
constexpr int32_t MIN_WINDOW_SIZE = 64;
constexpr int32_t MAX_WINDOW_SIZE = 8000;

window *g_frame = nullptr;
uint16_t g_frame_id = 0;
// The restart question of a Close is on screen.
int32_t g_asking = 0;
// Borrowed from the caller of prefs_set_sound_ops, so it must stay valid while set. It may be
// null, and so may single functions in it; the uses below test both.
const prefs_sound_ops *g_sound = nullptr;

// The id is compared as well, so a kept pointer whose memory now holds another window does not
// pass for the preferences window.
window *live_frame()
{
    return g_frame && g_frame->id == g_frame_id ? g_frame : nullptr;
}

// Tells a missing key from a stored value of any kind, 0 included. A missing key is how "Auto" is
// kept for the settings here.
bool present(const char *key)
{
    return profile_get_str_value(key, nullptr, nullptr) != nullptr;
}

void save()
{
    profile_save(nullptr);
}

void remove_key(const char *key)
{
    profile_remove_key(key, nullptr);
}

void set_int(const char *key, int32_t value)
{
    profile_set_int_value(key, value, nullptr);
}

// A child made at its real size (so that its own creation step sees it)
// whose edges then follow the parent's size.
window *child(const char *name, place_edge x1, place_edge y1, place_edge x2, place_edge y2,
              uint32_t color, window *parent, window_handler handler, wmanager *wm)
{
    // An edge is a percentage of the parent plus an offset: {100, -2} in a parent of 300 is -2 +
    // 300 = 298.
    auto at = [](place_edge e, int32_t size) { return e.offset + size * e.percent / 100; };
    const int32_t x = at(x1, parent->xsize), y = at(y1, parent->ysize);
    const int32_t w = at(x2, parent->xsize) - x, h = at(y2, parent->ysize) - y;
    // A parent that has no size yet gives negative results, such as -2 - 84 = -86 for a page's
    // width. The child is then made 1 wide, and the edges set below give it its real size at
    // layout.
    window *c = new_window(name, (int16_t)x, (int16_t)y, (int16_t)(w > 0 ? w : 1),
                           (int16_t)(h > 0 ? h : 1), color, parent, handler, wm);
    if (!c) return nullptr;
    set_window_edge(c, CTL_EDGE_X1, x1, wm);
    set_window_edge(c, CTL_EDGE_Y1, y1, wm);
    set_window_edge(c, CTL_EDGE_X2, x2, wm);
    set_window_edge(c, CTL_EDGE_Y2, y2, wm);
    show_window(c, wm);
    return c;
}

// A page button the page's width wide and one text line high; a hidden
// one keeps hidden and leaves its place to the next.
window *page_button(const char *name, int32_t *y, bool hidden, window_action_handler action,
                    void *d, window *page, wmanager *wm)
{
    window *b = new_window(name, 0, (int16_t)*y, page->xsize, (int16_t)wm->text_ysize,
                           wm->color_btn, page, button_handler, wm);
    // Drops the button_next_ options the caller set for this button, also when it could not be
    // made, so that they do not reach the next one.
    button_reset_options();
    if (!b) return nullptr;
    // The first page is made while the window still has no size, so the
    // buttons follow the page's width once the window is laid out.
    set_window_edge(b, CTL_EDGE_X1, {0, 0}, wm);
    set_window_edge(b, CTL_EDGE_X2, {100, 0}, wm);
    set_window_action_handler(b, action, d, wm);
    if (hidden) {
        b->flags |= WIN_FLAG_KEEP_HIDDEN;
        return b;
    }
    show_window(b, wm);
    *y += wm->text_ysize + 2;
    return b;
}

void free_list(char **ids, char **infos, int32_t count)
{
    for (int32_t k = 0; k < count; k++) {
        if (ids) bmem_free(ids[k]);
        if (infos) bmem_free(infos[k]);
    }
    bmem_free(ids);
    bmem_free(infos);
}

// A driver or device list; 0 (and null arrays) when there is none.
struct sound_list {
    // Parallel arrays: ids[k] is the value stored in the profile, infos[k] the text shown for it.
    char **ids = nullptr;
    char **infos = nullptr;
    int32_t count = 0;
};

sound_list drivers()
{
    sound_list l;
    if (g_sound && g_sound->get_drivers) l.count = g_sound->get_drivers(&l.ids, &l.infos);
    // A count without both arrays is taken as none, so a caller may index ids and infos after
    // testing count alone.
    if (l.count <= 0 || !l.ids || !l.infos) l.count = 0;
    return l;
}

sound_list devices(bool input)
{
    sound_list l;
    // The list depends on the stored driver; null is passed when the setting is "Auto".
    const char *driver = profile_get_str_value("audiodriver", nullptr, nullptr);
    if (g_sound && g_sound->get_devices)
        l.count = g_sound->get_devices(driver, &l.ids, &l.infos, input);
    if (l.count <= 0 || !l.ids || !l.infos) {
        // A count of 0 comes with arrays the page does not own.
        l.ids = l.infos = nullptr;
        l.count = 0;
    }
    return l;
}

// Leaves an empty list behind, so the freed pointers cannot be reached through it afterwards.
// Strings taken from the list end with it.
void release(sound_list *l)
{
    free_list(l->ids, l->infos, l->count);
    *l = sound_list();
}

// The result is above 0 in every case, which the callers rely on when they divide by it.
int32_t stream_rate()
{
    if (g_sound && g_sound->initialised && g_sound->sample_rate && g_sound->initialised()) {
        const int32_t rate = g_sound->sample_rate();
        if (rate > 0) return rate;
    }
    return DEFAULT_RATE;
}

// "Auto" and the infos of a list, one per line, the list cut to what a
// popup shows. An engine block, or null.
char *popup_items(const sound_list &l)
{
    const int32_t n = l.count < PREFS_MAX_LISTED_DEVICES ? l.count : PREFS_MAX_LISTED_DEVICES;
    // Starts with "Auto" and the terminator; each info adds its length and one newline. For "USB"
    // and "HDMI" that is 5 + 4 + 5 = 14, the size of "Auto\nUSB\nHDMI" with its terminator.
    size_t bytes = 5;
    for (int32_t k = 0; k < n; k++)
        bytes += std::strlen(l.infos[k]) + 1;
    char *text = static_cast<char *>(bmem_new(bytes, __func__));
    if (!text) return nullptr;
    size_t at = (size_t)snprintf(text, bytes, "Auto");
    for (int32_t k = 0; k < n; k++)
        at += (size_t)snprintf(text + at, bytes - at, "\n%s", l.infos[k]);
    return text;
}

// Places the menu's top left corner on the button's, in screen coordinates. Returns the item
// index, or -1 for no choice.
int popup_at(const char *title, const char *items, window *button, wmanager *wm)
{
    return show_popup_menu(title, items, button->screen_x, button->screen_y, wm->color_menu);
}

void redraw_page(window *page)
{
    (void)page;
    screen_changed();
}

void hide_and_ask(wmanager *wm)
{
    window *frame = live_frame();
    // Hidden, not removed, so the next open_preferences_window shows the same window with the same
    // section.
    if (frame) hide_window(frame, wm);
    recalc_regions(wm);
    screen_changed();
    if (!prefs_restart_needed) return;
    // The question waits inside show_dialog with the window already hidden; the counter keeps
    // prefs_windows_shown true for that time.
    g_asking++;
    const int answer = show_dialog(RESTART_QUESTION, "Yes;No");
    g_asking--;
    // The exit request ends the question with 0 too; that is no "Yes".
    if (answer == 0 && !wm->exit_request) {
        // The restart goes through the exit, so both flags are set together. After a "No"
        // prefs_restart_needed stays set until the window is opened again.
        wm->restart_request = 1;
        wm->exit_request = 1;
    }
}

} // namespace

void prefs_set_sound_ops(const prefs_sound_ops *ops)
{
    g_sound = ops;
}

// Putting the marker in entry 0 is enough, as readers of the table stop there. The hide flags are
// cleared too, so they have to be set after this call.
void prefs_clear_sections()
{
    prefs_section_count = 0;
    prefs_section_names[0] = END_MARKER;
    prefs_hide_flags = 0;
}

// Adds all the sections or none. The names are kept by pointer and must outlive the table; a count
// below 1 is accepted and changes nothing.
int prefs_add_sections(const char *const *names, const window_handler *handlers, int32_t count)
{
    if (count < 1) return 0;
    // Comparing with the room left, instead of adding the two counts, keeps a huge count from
    // overflowing.
    if (count > PREFS_MAX_SECTIONS - prefs_section_count) {
        log_printf("prefs_add_sections: no room for %d more sections (%d of %d used)\n", (int)count,
                   (int)prefs_section_count, (int)PREFS_MAX_SECTIONS);
        return -1;
    }
    for (int32_t k = 0; k < count; k++) {
        prefs_section_names[prefs_section_count] = names[k];
        prefs_section_handlers[prefs_section_count] = handlers[k];
        prefs_section_count++;
    }
    // Written after the last section, so the names table needs one entry more than
    // PREFS_MAX_SECTIONS.
    prefs_section_names[prefs_section_count] = END_MARKER;
    return 0;
}

// Appends to what is there; without prefs_clear_sections first, a second call lists both sections
// twice.
void prefs_add_default_sections()
{
    prefs_add_sections(DEFAULT_NAMES, DEFAULT_HANDLERS, 2);
}

// Only forgets what this module holds: it removes no window, and the section tables and hide flags
// stay as they are.
void prefs_reset_state()
{
    g_frame = nullptr;
    g_frame_id = 0;
    g_asking = 0;
    g_sound = nullptr;
    prefs_restart_needed = 0;
}

window *prefs_window()
{
    return live_frame();
}

// Covers the windows opened from the Interface page and the restart question as well, so it can be
// 1 while the preferences window itself is hidden.
int prefs_windows_shown()
{
    window *frame = live_frame();
    if (frame && is_window_visible(frame)) return 1;
    return g_asking > 0 || ui_scale_window() || color_theme_window() || shortcuts_window();
}

void open_preferences_window(wmanager *wm)
{
    if (!wm->root) return;
    if (!live_frame()) {
        window *frame =
            new_decorated_window("Preferences", wm->large_window_xsize, wm->large_window_ysize,
                                 wm->color_dlg, wm->root, prefs_handler, WINDOW_DECOR_FLAGS, wm);
        if (!frame) return;
        g_frame = frame;
        g_frame_id = frame->id;
    }
    widget_show_in_front(g_frame, wm);
    // Each visit starts with no change pending. The creation step clears the flag too, but it does
    // not run when an existing window is shown again.
    prefs_restart_needed = 0;
}

int prefs_close(void *, window *, wmanager *wm)
{
    hide_and_ask(wm);
    return 0;
}

int prefs_section_handler(void *user_data, window *list, wmanager *wm)
{
    prefs_data *d = static_cast<prefs_data *>(user_data);
    // Escape in the list takes the same way out as the Close button and leaves the selection
    // alone.
    if (list_get_action(list, wm) == LIST_ACTION_ESCAPE) {
        hide_and_ask(wm);
        return 0;
    }
    const int32_t k = list_get_selected(list_get_data(list));
    // Choosing the current section again changes nothing, so its page is not rebuilt. The range
    // test also covers a list without a selection.
    if (k < 0 || k >= prefs_section_count || k == d->current_section || !d->page) return 0;
    window *win = d->window;
    // Copied before remove_window, since the old page must not be read after it. The new page
    // starts at this size, which its creation step uses for the button widths.
    const int16_t x = d->page->x, y = d->page->y, xs = d->page->xsize, ys = d->page->ysize;
    remove_window(d->page, wm);
    d->current_section = k;
    d->page = new_window("Section", x, y, xs, ys, win->color, win, prefs_section_handlers[k], wm);
    if (d->page) {
        // The left edge stays fixed at x beside the list, while the right and lower edges follow
        // the window when it is resized below.
        set_window_edge(d->page, CTL_EDGE_X1, {0, x}, wm);
        set_window_edge(d->page, CTL_EDGE_Y1, {0, 2}, wm);
        set_window_edge(d->page, CTL_EDGE_X2, {100, -2}, wm);
        set_window_edge(d->page, CTL_EDGE_Y2, {100, -2}, wm);
        show_window(d->page, wm);
    }
    // The new page was made after the Close button and would lie over it.
    if (d->close_button) bring_window_to_front(d->close_button, wm);
    // Fits the window to the page just made, but not below large_window_ysize. A page of 120 and a
    // button of 20 ask for 120 + 20 + 6 = 146.
    int32_t h = prefs_page_height + wm->button_ysize + 6;
    if (h < wm->large_window_ysize) h = wm->large_window_ysize;
    resize_decorated_window(win, 0, h, wm);
    recalc_regions(wm);
    screen_changed();
    return 0;
}

int prefs_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *win = event->window;
    prefs_data *d = static_cast<prefs_data *>(win->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(prefs_data);
    case EV_CREATED: {
        std::memset(d, 0, sizeof(*d));
        d->window = win;
        prefs_restart_needed = 0;
        d->list_width = 16;
        int32_t count = 0;
        while (count < PREFS_TABLE_SIZE) {
            const char *name = prefs_section_names[count];
            const int32_t w = font_string_x_size(name ? name : END_MARKER, win->font) + 1;
            if (w > d->list_width) d->list_width = w;
            // Only the first character is tested, so a section name must not begin with "0": the
            // list would end there. A null name ends it too.
            if (!name || name[0] == '0') break;
            count++;
        }
        // Applies to the next list made, so it has to stand directly before the call that makes
        // it.
        list_next_no_scrollbar = 1;
        // With a list width of 60 the list runs from 2 to 62 and the page starts at 64. The lower
        // edge leaves button_ysize + 4 for the Close button.
        d->sections_list =
            child("Sections", {0, 2}, {0, 2}, {0, d->list_width + 2},
                  {100, -(wm->button_ysize + 4)}, wm->color_lstback, win, list_handler, wm);
        if (d->sections_list) {
            set_window_action_handler(d->sections_list, prefs_section_handler, d, wm);
            list_data *items = list_get_data(d->sections_list);
            // Added in table order, so the selected index in the list is also the index in the
            // section tables.
            for (int32_t k = 0; items && k < count; k++)
                list_add_item(prefs_section_names[k], 0, items);
            // The page is still null here, so if this selection reaches prefs_section_handler it
            // returns without building a page.
            list_select_item(d->sections_list, 0, wm);
        }
        d->current_section = 0;
        if (count > 0)
            d->page = child("Section", {0, d->list_width + 4}, {0, 2}, {100, -2}, {100, -2},
                            win->color, win, prefs_section_handlers[0], wm);
        d->close_button =
            child("Close", {0, 2}, {100, -(2 + wm->button_ysize)}, {0, wm->button_xsize + 2},
                  {100, -2}, wm->color_btn, win, button_handler, wm);
        if (d->close_button) set_window_action_handler(d->close_button, prefs_close, d, wm);
        return 1;
    }
    case EV_CLOSING:
        // Forgets the window, so the next open_preferences_window makes a new one.
        g_frame = nullptr;
        return 0;
    case EV_KEY_DOWN:
        if (event->key == 27) {
            hide_and_ask(wm);
            return 1;
        }
        return 0;
    default:
        return widget_pointer_answer(event);
    }
}

// ---- Interface page ----

int prefs_interface_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *page = event->window;
    prefs_interface_data *d = static_cast<prefs_interface_data *>(page->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(prefs_interface_data);
    case EV_CREATED: {
        std::memset(d, 0, sizeof(*d));
        d->window = page;
        const int32_t hide = prefs_hide_flags;
        // Moved on by page_button for each button in view; its last value is the height of the
        // page.
        int32_t y = 0;
        d->window_params_button =
            page_button("Window parameters", &y, false, prefs_window_params, d, page, wm);
        d->scale_button = page_button("Scale", &y, false, prefs_open_scale, d, page, wm);
        d->theme_button = page_button("Color theme", &y, (hide & PREFS_HIDE_THEME) != 0,
                                      prefs_open_theme, d, page, wm);
        // The menu is an option of the next button made, so each of these lines must stay directly
        // before its page_button call.
        button_next_menu = MAXFPS_MENU;
        d->maxfps_button =
            page_button("Max Frames Per Second", &y, false, prefs_maxfps_handler, d, page, wm);
        button_next_menu = CONTROL_MENU;
        d->control_button = page_button("Control", &y, (hide & PREFS_HIDE_CONTROL) != 0,
                                        prefs_control_handler, d, page, wm);
        button_next_menu = YES_NO_MENU;
        d->keyboard_button =
            page_button("Show text keyboard", &y, false, prefs_virt_kbd_handler, d, page, wm);
        d->shortcuts_button = page_button("Shortcuts", &y, (hide & PREFS_HIDE_SHORTCUTS) != 0,
                                          prefs_open_shortcuts, d, page, wm);
        // Needs the buttons made above, since it writes their captions.
        prefs_interface_refresh(d, wm);
        // Hidden buttons did not move y, so they add no height.
        prefs_page_height = y;
        return 1;
    }
    case EV_CLOSING:
        return 1;
    default:
        return widget_pointer_answer(event);
    }
}

// Reads the captions from the profile, not from the last choice, so they show what is stored even
// after a cancelled menu.
void prefs_interface_refresh(prefs_interface_data *d, wmanager *wm)
{
    char text[PREFS_CAPTION_BYTES];
    // With no "maxfps" key the caption shows the limit in wm->max_fps, not the word "Auto".
    snprintf(text, sizeof text, "Max FPS = %d",
             (int)profile_get_int_value("maxfps", wm->max_fps, nullptr));
    button_set_text(d->maxfps_button, text, wm);
    if (d->angle_button) {
        snprintf(text, sizeof text, "Angle = %d", (int)profile_get_int_value("rotate", 0, nullptr));
        button_set_text(d->angle_button, text, wm);
    }
    const char *control = "";
    // "pencontrol" is looked at first and wins if both keys exist. "Auto" needs both keys to be
    // missing.
    if (present("pencontrol") && profile_get_int_value("pencontrol", -1, nullptr) >= 0)
        control = "Pen or Mouse";
    else if (present("touchcontrol") && profile_get_int_value("touchcontrol", -1, nullptr) >= 0)
        control = "Fingers";
    else if (!present("pencontrol") && !present("touchcontrol"))
        control = "Auto";
    snprintf(text, sizeof text, "Control type = %s", control);
    button_set_text(d->control_button, text, wm);
    // The mere presence of a key counts, whatever its value; "hide_virt_kbd" wins if both are
    // stored.
    const char *keyboard = present("hide_virt_kbd")    ? "NO"
                           : !present("show_virt_kbd") ? "Auto"
                                                       : "YES";
    snprintf(text, sizeof text, "Show text keyboard = %s", keyboard);
    button_set_text(d->keyboard_button, text, wm);
}

namespace {

// The end of every Interface control: the captions again and a redraw.
int interface_done(void *user_data, wmanager *wm)
{
    prefs_interface_data *d = static_cast<prefs_interface_data *>(user_data);
    prefs_interface_refresh(d, wm);
    redraw_page(d->window);
    return 0;
}

// A menu choice of an Interface button: the key to set (null: none) and
// the keys to remove.
struct choice_keys {
    const char *set;
    const char *remove1;
    const char *remove2;
};

// The menu of such a button: the chosen item's keys (nothing for a closed
// menu), then the captions again.
template <size_t N>
int apply_choice(const choice_keys (&choices)[N], void *user_data, const window *button,
                 wmanager *wm)
{
    // The cast turns an action code of (uint32_t)-1 into -1, which fails the range test, so the
    // keys, the restart flag and the file stay as they were.
    const int32_t k = (int32_t)button->action_code;
    if (k >= 0 && k < (int32_t)N) {
        const choice_keys &c = choices[k];
        // Setting one key and removing its opposite keeps the two from being stored together;
        // "Auto" has no key to set and removes both.
        if (c.set) set_int(c.set, 1);
        if (c.remove1) remove_key(c.remove1);
        if (c.remove2) remove_key(c.remove2);
        // These settings always ask for the restart, also when unchanged.
        prefs_restart_needed = 1;
        save();
    }
    return interface_done(user_data, wm);
}

} // namespace

int prefs_maxfps_handler(void *user_data, window *button, wmanager *wm)
{
    const int32_t k = (int32_t)button->action_code;
    if (k >= 0 && k < (int32_t)(sizeof MAXFPS_VALUES / sizeof MAXFPS_VALUES[0])) {
        // "Auto" is kept as a missing key, not as a 0. Item 3 stores 10.
        if (k == 0)
            remove_key("maxfps");
        else
            set_int("maxfps", MAXFPS_VALUES[k]);
        prefs_restart_needed = 1;
        save();
    }
    return interface_done(user_data, wm);
}

int prefs_control_handler(void *user_data, window *button, wmanager *wm)
{
    // One row for each item of CONTROL_MENU, in the same order: item 1, "Fingers", sets
    // "touchcontrol" and removes "pencontrol".
    static const choice_keys CHOICES[] = {
        {nullptr, "touchcontrol", "pencontrol"},
        {"touchcontrol", "pencontrol", nullptr},
        {"pencontrol", "touchcontrol", nullptr},
    };
    return apply_choice(CHOICES, user_data, button, wm);
}

int prefs_virt_kbd_handler(void *user_data, window *button, wmanager *wm)
{
    // Rows in the order of YES_NO_MENU: item 2, "NO", sets "hide_virt_kbd" and removes
    // "show_virt_kbd".
    static const choice_keys CHOICES[] = {
        {nullptr, "show_virt_kbd", "hide_virt_kbd"},
        {"show_virt_kbd", "hide_virt_kbd", nullptr},
        {"hide_virt_kbd", "show_virt_kbd", nullptr},
    };
    return apply_choice(CHOICES, user_data, button, wm);
}

int prefs_rotate_handler(void *user_data, window *button, wmanager *wm)
{
    const int32_t k = (int32_t)button->action_code;
    if (k >= 0 && k < 4) {
        // Read before the key is changed, to compare with the new angle. Items 0 to 3 stand for 0,
        // 90, 180 and 270, and only a different angle asks for the restart.
        const int32_t old_angle = profile_get_int_value("rotate", 0, nullptr);
        if (k == 0)
            remove_key("rotate");
        else
            set_int("rotate", k * 90);
        if (old_angle != k * 90) prefs_restart_needed = 1;
        save();
    }
    return interface_done(user_data, wm);
}

int prefs_window_params(void *user_data, window *, wmanager *wm)
{
    // With no stored size the fields start at the device's size. The starting values are kept to
    // find out afterwards what the user changed.
    const int32_t width = profile_get_int_value("width", wm->device_xsize, nullptr);
    const int32_t height = profile_get_int_value("height", wm->device_ysize, nullptr);
    const int32_t fullscreen = present("fullscreen") ? 1 : 0;
    // A window of 0 pixels would make every later start fail, so the
    // fields do not go below a small usable size.
    dialog_item items[] = {
        {DIALOG_ITEM_LABEL, 0, 0, 0, 0, const_cast<char *>("Default window width:"), nullptr, 0,
         nullptr},
        {DIALOG_ITEM_DECIMAL, MIN_WINDOW_SIZE, MAX_WINDOW_SIZE, width, 0, nullptr, nullptr,
         DIALOG_ITEM_FLAG_FOCUS, nullptr},
        {DIALOG_ITEM_LABEL, 0, 0, 0, 0, const_cast<char *>("Default window height:"), nullptr, 0,
         nullptr},
        {DIALOG_ITEM_DECIMAL, MIN_WINDOW_SIZE, MAX_WINDOW_SIZE, height, 0, nullptr, nullptr, 0,
         nullptr},
        {DIALOG_ITEM_MENU, 0, 0, fullscreen, 0, const_cast<char *>("Fullscreen"),
         "Disabled\nEnabled", 0, nullptr},
        {DIALOG_ITEM_END, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr},
    };
    // The dialog edits this local array in place. The results are read back by position: 1 is the
    // width, 3 the height and 4 the fullscreen menu, so a new item in between moves these indices.
    dialog_next_items = items;
    // 0 is the first button, "OK". With an exit request pending the values are dropped.
    if (show_dialog("Window parameters", "OK;Cancel") == 0 && !wm->exit_request) {
        bool changed = false;
        // The two are stored as a pair, even if only one was edited, so that a set width does not
        // go with a height taken from the device.
        if (items[1].value != width || items[3].value != height) {
            set_int("width", items[1].value);
            set_int("height", items[3].value);
            changed = true;
        }
        if (items[4].value != fullscreen) {
            // Fullscreen is read by the key's presence alone, so turning it off has to remove the
            // key; a stored 0 would still count as on.
            if (items[4].value == 1)
                set_int("fullscreen", 1);
            else
                remove_key("fullscreen");
            changed = true;
        }
        if (changed) {
            prefs_restart_needed = 1;
            save();
        }
    }
    return interface_done(user_data, wm);
}

// Scale, theme and shortcuts open windows of their own, which do their own saving; nothing is
// marked as changed here.
int prefs_open_scale(void *, window *, wmanager *wm)
{
    open_ui_scale_window(wm);
    return 0;
}

int prefs_open_theme(void *, window *, wmanager *wm)
{
    open_color_theme_window(wm);
    return 0;
}

int prefs_open_shortcuts(void *, window *, wmanager *wm)
{
    open_shortcuts_window(wm);
    return 0;
}

// ---- Audio page ----

int prefs_audio_handler(window_event *event, wmanager *wm)
{
    if (window_data_check(event)) return 0;
    window *page = event->window;
    prefs_audio_data *d = static_cast<prefs_audio_data *>(page->data);
    switch (event->type) {
    case EV_DATA_SIZE:
        return (int)sizeof(prefs_audio_data);
    case EV_CREATED: {
        std::memset(d, 0, sizeof(*d));
        d->window = page;
        int32_t y = 0;
        // Like the menus, this flag goes to the next button only, so it is set again before each
        // of the three.
        button_next_flags = BUTTON_FLAG_WIDE_LEFT;
        d->driver_button =
            page_button("Driver", &y, false, prefs_audio_driver_handler, d, page, wm);
        button_next_flags = BUTTON_FLAG_WIDE_LEFT;
        d->output_button =
            page_button("Output device", &y, false, prefs_audio_device_handler, d, page, wm);
        button_next_flags = BUTTON_FLAG_WIDE_LEFT;
        d->input_button =
            page_button("Input device", &y, false, prefs_audio_device_handler, d, page, wm);
        d->buffer_button =
            page_button("Audio buffer size", &y, false, prefs_audio_buf_handler, d, page, wm);
        button_next_menu = FREQUENCY_MENU;
        d->frequency_button =
            page_button("Sampling frequency", &y, false, prefs_audio_freq_handler, d, page, wm);
        // Made hidden; prefs_audio_refresh shows it when the stored driver calls for it, without
        // making the page again.
        d->options_button = page_button("More options", &y, true, prefs_asio_options, d, page, wm);
        prefs_audio_refresh(d, wm);
        // Counts six buttons, the hidden one included, so there is room when it appears later.
        // With a text height of 18 this is 6 * 20 = 120.
        prefs_page_height = 6 * (wm->text_ysize + 2);
        return 1;
    }
    case EV_DRAW: {
        win_draw_begin(page);
        win_draw_box(0, 0, page->xsize, page->ysize, page->color);
        char lines[3][PREFS_CAPTION_BYTES];
        if (prefs_audio_status(lines) == 3) {
            // The status text goes below the lowest button in view: the options button when it is
            // shown, else the frequency button above it.
            window *last =
                is_window_visible(d->options_button) ? d->options_button : d->frequency_button;
            int32_t y = last ? last->y + last->ysize + 2 : 0;
            const int32_t a = char_y_size();
            wm->draw_color = wm->color_frame;
            for (int k = 0; k < 3; k++, y += a)
                win_draw_string(lines[k], 0, y);
        }
        draw_end_hook();
        win_draw_end();
        return 1;
    }
    case EV_CLOSING:
        return 1;
    default:
        return widget_pointer_answer(event);
    }
}

// Fills all three lines and returns 3, or returns 0 and leaves them untouched while the sound side
// is not set or not initialised. The draw step shows the lines only for 3.
int prefs_audio_status(char lines[3][PREFS_CAPTION_BYTES])
{
    if (!g_sound || !g_sound->initialised || !g_sound->initialised()) return 0;
    const char *info = g_sound->driver_info ? g_sound->driver_info() : nullptr;
    const int32_t rate = g_sound->sample_rate ? g_sound->sample_rate() : 0;
    const int32_t latency = g_sound->latency ? g_sound->latency() : 0;
    snprintf(lines[0], PREFS_CAPTION_BYTES, "Current driver: %s", info ? info : "");
    snprintf(lines[1], PREFS_CAPTION_BYTES, "Current frequency: %d Hz", (int)rate);
    // Samples to milliseconds, rounded down: 1024 at 48000 gives 1024000 / 48000 = 21. The product
    // is made in 64 bits so that a large latency does not overflow, and a rate of 0 gives 0
    // instead of a division by zero.
    snprintf(lines[2], PREFS_CAPTION_BYTES, "Current latency: %d; %d ms", (int)latency,
             rate > 0 ? (int)((int64_t)latency * 1000 / rate) : 0);
    return 3;
}

namespace {

// "<prefix><info>" when the list has the value as an id, else
// "<prefix><value>".
void device_caption(char *out, const char *prefix, const char *value, const sound_list &l)
{
    for (int32_t k = 0; k < l.count; k++) {
        if (l.ids[k] && std::strcmp(l.ids[k], value) == 0) {
            snprintf(out, PREFS_CAPTION_BYTES, "%s%s", prefix, l.infos[k] ? l.infos[k] : "");
            return;
        }
    }
    // Reached when the stored device or driver is not in the list at present, or the list is
    // empty; the stored id is then shown as it is.
    snprintf(out, PREFS_CAPTION_BYTES, "%s%s", prefix, value);
}

void device_button_caption(window *b, const char *key, const char *prefix, bool input, wmanager *wm)
{
    char text[PREFS_CAPTION_BYTES];
    const char *value = profile_get_str_value(key, nullptr, nullptr);
    if (!value) {
        snprintf(text, sizeof text, "%sAuto", prefix);
    } else {
        // The list is fetched anew for each caption, and only if a device is stored, as "Auto"
        // needs no name looked up.
        sound_list l = devices(input);
        device_caption(text, prefix, value, l);
        // The caption is a copy in text by now, so the list can go before the button is set.
        release(&l);
    }
    button_set_text(b, text, wm);
}

// The audio handlers come here after a cancelled menu too, so the captions are rebuilt whether or
// not a key changed.
int audio_done(void *user_data, wmanager *wm)
{
    prefs_audio_data *d = static_cast<prefs_audio_data *>(user_data);
    prefs_audio_refresh(d, wm);
    redraw_page(d->window);
    return 0;
}

// Called only where a stored value really differs, unlike the Interface menus, so choosing the
// current value asks for no restart.
void changed()
{
    prefs_restart_needed = 1;
    save();
}

} // namespace

void prefs_audio_refresh(prefs_audio_data *d, wmanager *wm)
{
    const char *driver = profile_get_str_value("audiodriver", nullptr, nullptr);
    if (d->options_button) {
        // Matches "asio" anywhere in the driver's id, in lower case only.
        const bool asio = driver && std::strstr(driver, "asio");
        // Takes the state from the button's own flag and acts only on a difference, so an ordinary
        // refresh does not recalculate the regions.
        const bool shown = (d->options_button->flags & WIN_FLAG_KEEP_HIDDEN) == 0;
        if (asio != shown) {
            if (asio) {
                d->options_button->flags &= (uint16_t)~WIN_FLAG_KEEP_HIDDEN;
                show_window(d->options_button, wm);
            } else {
                d->options_button->flags |= WIN_FLAG_KEEP_HIDDEN;
                hide_window(d->options_button, wm);
            }
            recalc_regions(wm);
        }
    }

    char text[PREFS_CAPTION_BYTES];
    if (!driver) {
        snprintf(text, sizeof text, "Driver = Auto");
    } else {
        sound_list l = drivers();
        device_caption(text, "Driver = ", driver, l);
        release(&l);
    }
    button_set_text(d->driver_button, text, wm);
    device_button_caption(d->output_button, "audiodevice", "Output = ", false, wm);
    device_button_caption(d->input_button, "audiodevice_in", "Input = ", true, wm);

    // A stored 0 reads the same as a missing key. Other sizes are shown with their time at the
    // current rate: 1024 at 44100 gives 1024000 / 44100 = 23 ms.
    const int32_t buffer = profile_get_int_value("buffer", 0, nullptr);
    if (buffer == 0)
        snprintf(text, sizeof text, "Buffer = Auto");
    else
        snprintf(text, sizeof text, "Buffer = %d; %d ms", (int)buffer,
                 (int)((int64_t)buffer * 1000 / stream_rate()));
    button_set_text(d->buffer_button, text, wm);

    const int32_t frequency = profile_get_int_value("frequency", 0, nullptr);
    if (frequency == 0)
        snprintf(text, sizeof text, "Frequency = Auto");
    else
        snprintf(text, sizeof text, "Frequency = %d Hz", (int)frequency);
    button_set_text(d->frequency_button, text, wm);
}

int prefs_audio_driver_handler(void *user_data, window *button, wmanager *wm)
{
    sound_list l = drivers();
    if (l.count == 0) return audio_done(user_data, wm);
    char *items = popup_items(l);
    // The menu is built on each press, so it shows the drivers present now. Without memory for the
    // text the choice is -1 and nothing changes.
    const int choice = items ? popup_at("Driver", items, button, wm) : -1;
    bmem_free(items);
    if (choice == 0) {
        // The device keys go together with the driver key, since they were chosen from that
        // driver's list.
        if (present("audiodriver")) {
            remove_key("audiodriver");
            remove_key("audiodevice");
            remove_key("audiodevice_in");
            changed();
        }
    } else if (choice > 0 && choice <= l.count) {
        // Item 0 is "Auto", so item k is entry k - 1 of the list.
        const char *id = l.ids[choice - 1];
        if (std::strcmp(id, profile_get_str_value("audiodriver", "", nullptr)) != 0) {
            profile_set_str_value("audiodriver", id, nullptr);
            // The devices of one driver mean nothing to another.
            remove_key("audiodevice");
            remove_key("audiodevice_in");
            changed();
        }
    }
    // Freed only here, because id points into the list until the key has been written.
    release(&l);
    return audio_done(user_data, wm);
}

int prefs_audio_device_handler(void *user_data, window *button, wmanager *wm)
{
    prefs_audio_data *d = static_cast<prefs_audio_data *>(user_data);
    // One handler serves both device buttons; the pressed button decides the key, the list and the
    // title.
    const bool input = button == d->input_button;
    const char *key = input ? "audiodevice_in" : "audiodevice";
    sound_list l = devices(input);
    if (l.count == 0) return audio_done(user_data, wm);
    char *items = popup_items(l);
    const int choice = items ? popup_at(input ? "Input device" : "Device", items, button, wm) : -1;
    bmem_free(items);
    if (choice == 0) {
        if (present(key)) {
            remove_key(key);
            changed();
        }
    } else if (choice > 0 && choice <= l.count && choice <= PREFS_MAX_LISTED_DEVICES) {
        const char *id = l.ids[choice - 1];
        const char *old = profile_get_str_value(key, nullptr, nullptr);
        // A missing key counts as a change even if the chosen device is the one "Auto" would use.
        if (!old || std::strcmp(old, id) != 0) {
            profile_set_str_value(key, id, nullptr);
            changed();
        }
    }
    release(&l);
    return audio_done(user_data, wm);
}

int prefs_audio_buf_handler(void *user_data, window *button, wmanager *wm)
{
    const int32_t rate = stream_rate();
    // Large enough for the twelve sizes: even at a rate of 1 the longest line, "4096; 4096000 ms"
    // with its newline, takes 17 bytes.
    char items[512];
    size_t at = (size_t)snprintf(items, sizeof items, "Auto");
    int32_t sizes = 0;
    for (; BUFFER_SIZES[sizes] >= 0; sizes++)
        at += (size_t)snprintf(items + at, sizeof items - at, "\n%d; %d ms",
                               (int)BUFFER_SIZES[sizes], (int)(BUFFER_SIZES[sizes] * 1000 / rate));
    const int choice = popup_at("Audio buffer size", items, button, wm);
    if (choice == 0) {
        if (present("buffer")) {
            remove_key("buffer");
            changed();
        }
    } else if (choice > 0 && choice <= sizes) {
        // Item 1 is the first size, 128; item 0 was handled above as "Auto".
        const int32_t size = BUFFER_SIZES[choice - 1];
        if (!present("buffer") || profile_get_int_value("buffer", -1, nullptr) != size) {
            set_int("buffer", size);
            changed();
        }
    }
    return audio_done(user_data, wm);
}

int prefs_audio_freq_handler(void *user_data, window *button, wmanager *wm)
{
    // This button carries its own menu, so the choice arrives as the action code. Item 4 stores
    // 192000, and a negative code changes nothing.
    const int32_t k = (int32_t)button->action_code;
    if (k == 0) {
        if (present("frequency")) {
            remove_key("frequency");
            changed();
        }
    } else if (k > 0 && k < (int32_t)(sizeof FREQUENCY_VALUES / sizeof FREQUENCY_VALUES[0])) {
        const int32_t f = FREQUENCY_VALUES[k];
        if (!present("frequency") || profile_get_int_value("frequency", -1, nullptr) != f) {
            set_int("frequency", f);
            changed();
        }
    }
    return audio_done(user_data, wm);
}

int prefs_asio_options(void *user_data, window *, wmanager *wm)
{
    const char *driver = profile_get_str_value("audiodriver", nullptr, nullptr);
    // Tests the stored driver again and not the button's state, so the channels are offered only
    // for a driver that uses them.
    if (!driver || !std::strstr(driver, "asio")) return 0;
    const int32_t out_ch = profile_get_int_value("audio_ch", 0, nullptr);
    const int32_t in_ch = profile_get_int_value("audio_ch_in", 0, nullptr);
    dialog_item items[] = {
        {DIALOG_ITEM_LABEL, 0, 0, 0, 0, const_cast<char *>("First output channel:"), nullptr, 0,
         nullptr},
        {DIALOG_ITEM_DECIMAL, 0, 64, out_ch, 0, nullptr, nullptr, 0, nullptr},
        {DIALOG_ITEM_LABEL, 0, 0, 0, 0, const_cast<char *>("First input channel:"), nullptr, 0,
         nullptr},
        {DIALOG_ITEM_DECIMAL, 0, 64, in_ch, 0, nullptr, nullptr, 0, nullptr},
        {DIALOG_ITEM_END, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr},
    };
    // Read back by position after the dialog: item 1 is the output channel, item 3 the input
    // channel, each kept from 0 to 64.
    dialog_next_items = items;
    if (show_dialog("ASIO options", "OK;Cancel") == 0 && !wm->exit_request) {
        bool any = false;
        // Each channel is stored on its own, so one left alone keeps its missing key; the save
        // follows once for both.
        if (items[1].value != out_ch) {
            set_int("audio_ch", items[1].value);
            any = true;
        }
        if (items[3].value != in_ch) {
            set_int("audio_ch_in", items[3].value);
            any = true;
        }
        if (any) changed();
    }
    return audio_done(user_data, wm);
}
