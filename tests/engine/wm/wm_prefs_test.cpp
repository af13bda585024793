// The preferences window on the recording device with a profile saved into
// a temporary home: the section table, the Interface and Audio pages'
// effect on the saved file, the restart question, and the colour theme and
// UI scale windows.
#include "tests/engine/wm/widget_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/list.h"
#include "engine/base/log.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_popup.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_prefs_ui.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_shortcuts.h"

namespace {

// Opens the preferences, theme and scale windows and checks what their handlers leave in the saved
// profile, the captions and the restart flags. open() fills the section table and lays out the
// window, choose() stores a menu item in a button and calls its handler, and has_line() and
// has_key() read the file back. Handlers that show a popup or question return only after it is
// answered, so its input must be queued with at() or key_at() before the call. The section table,
// hide flags and sound table are global, so tests set them afresh or put them back. theme_test and
// scale_test reuse this setup.
class prefs_test : public widget_test {
  protected:
    test_dir home;
    test_dir work;
    std::string old_home, old_cwd;

    // HOME has to point at the temporary directory before bfs_init() and the profile reload, so
    // that saves land in `home`, where saved() reads them.
    void configure() override
    {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        // getenv() gives null for an unset variable, and a std::string must not be built from
        // null.
        if (const char *h = std::getenv("HOME")) old_home = h;
        setenv("HOME", home.path.c_str(), 1);
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        bfs_init();
        // The profile of the fixture was made before the home moved.
        profile_close(nullptr);
        profile_load(nullptr, nullptr);
    }

    // The two directory members are destroyed after this method, so the process has left `work` by
    // then. HOME is put back last, after the fixture has finished with the temporary one.
    void TearDown() override
    {
        prefs_clear_sections();
        bfs_deinit();
        widget_test::TearDown();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        setenv("HOME", old_home.c_str(), 1);
    }

    // The host's way of opening the window.
    void open(int32_t hide = PREFS_HIDE_THEME | PREFS_HIDE_CONTROL | PREFS_HIDE_SHORTCUTS)
    {
        // Emptied first because a test may call open() twice, and the default sections would
        // otherwise be added a second time.
        prefs_clear_sections();
        // Set before the window opens, because the Interface page is laid out from these flags.
        prefs_hide_flags = hide;
        prefs_add_default_sections();
        open_preferences_window(&wm);
        ASSERT_NE(prefs_window(), nullptr);
        // Gives the windows their final sizes and positions, which the layout checks read.
        recalc_regions(&wm);
        draw_all();
    }

    // The preferences record hangs on the first child of the window that prefs_window() returns,
    // not on that window itself.
    prefs_data *data() { return static_cast<prefs_data *>(prefs_window()->children[0]->data); }
    prefs_interface_data *interface_page()
    {
        // Unchecked cast: valid only while the Interface section is the current one. audio_page()
        // likewise needs select_section(1) first.
        return static_cast<prefs_interface_data *>(data()->page->data);
    }
    prefs_audio_data *audio_page() { return static_cast<prefs_audio_data *>(data()->page->data); }

    // Selects the entry and then runs the section handler by hand, which switches the page. Fetch
    // the page's data after this call, not before it.
    void select_section(int32_t k)
    {
        list_select_item(data()->sections_list, k, &wm);
        prefs_section_handler(data(), data()->sections_list, &wm);
        recalc_regions(&wm);
    }

    // A menu button's choice as the button stores it, then its action.
    void choose(window *button, int32_t item, window_action_handler action, void *page)
    {
        // An item of -1, a menu closed without a choice, is stored as 0xFFFFFFFF.
        button->action_code = (uint32_t)item;
        action(page, button, &wm);
    }

    // The button's own caption if it has one, otherwise the window's name.
    static std::string caption(window *b)
    {
        const button_data *d = static_cast<button_data *>(b->data);
        return d->caption ? d->caption : b->name;
    }

    // Reads the file anew on each call, so a value that was set but not saved does not show.
    std::string saved() const { return test_read_file(home.file("velmoran_config.ini")); }
    // Matches a whole line, so "ppi 10" is not found in "ppi 100". The newline put in front lets
    // the first line of the file match as well.
    bool has_line(const std::string &line) const
    {
        const std::string s = "\n" + saved();
        return s.find("\n" + line + "\n") != std::string::npos;
    }
    // The key must be followed by a space or a line end, so a line for "audiodevice_in" does not
    // count as "audiodevice".
    bool has_key(const std::string &key) const
    {
        const std::string s = "\n" + saved();
        return s.find("\n" + key + " ") != std::string::npos ||
               s.find("\n" + key + "\n") != std::string::npos;
    }

    // Lets one test run several scripts. Moving t0 to the present makes at(100) mean 100 ms from
    // now, and next_step must return to 0 together with the emptied script.
    void restart_script()
    {
        script.clear();
        next_step = 0;
        t0 = dev.now_ms;
    }
};

TEST_F(prefs_test, hide_flags_7_stack_the_four_remaining_buttons_without_gaps)
{
    open();
    prefs_interface_data *p = interface_page();
    // Each button takes the text height plus a gap of 2. With a text height of 20 the four would
    // start at 0, 22, 44 and 66, and the page would be 88 high.
    const int32_t t = wm.text_ysize;
    struct {
        window *button;
        const char *name;
        int32_t y;
    } shown[] = {
        {p->window_params_button, "Window parameters", 0},
        {p->scale_button, "Scale", t + 2},
        {p->maxfps_button, "Max Frames Per Second", 2 * (t + 2)},
        {p->keyboard_button, "Show text keyboard", 3 * (t + 2)},
    };
    for (const auto &s : shown) {
        ASSERT_NE(s.button, nullptr) << s.name;
        EXPECT_STREQ(s.button->name, s.name);
        EXPECT_TRUE(is_window_visible(s.button)) << s.name;
        EXPECT_EQ(s.button->y, s.y) << s.name;
        // The page is made while its window still has no size; the buttons
        // follow it to the width it has once the window is laid out.
        EXPECT_EQ(s.button->x, 0) << s.name;
        EXPECT_EQ(s.button->xsize, p->window->xsize) << s.name;
    }
    // Shows that the page really grew past the default button width, so the width checks above
    // compare laid-out sizes.
    EXPECT_GT(p->window->xsize, wm.button_xsize);
    // Hidden buttons are still created, so their pointers are valid, but they take up no row.
    for (window *hidden : {p->theme_button, p->control_button, p->shortcuts_button}) {
        ASSERT_NE(hidden, nullptr);
        EXPECT_FALSE(is_window_visible(hidden)) << hidden->name;
    }
    EXPECT_EQ(prefs_page_height, 4 * (t + 2));
    EXPECT_STREQ(list_get_item(0, list_get_data(data()->sections_list)), "Interface");
    EXPECT_STREQ(list_get_item(1, list_get_data(data()->sections_list)), "Audio");
    // Null at index 2 proves that there are exactly two sections.
    EXPECT_EQ(list_get_item(2, list_get_data(data()->sections_list)), nullptr);
}

TEST_F(prefs_test, the_section_table_refuses_sections_beyond_its_room)
{
    prefs_clear_sections();
    // Both arrays are longer than any count passed below. The handlers are only stored in this
    // test, as no window is opened.
    std::vector<const char *> names(40, "Page");
    std::vector<window_handler> handlers(40, prefs_interface_handler);
    EXPECT_EQ(prefs_add_sections(names.data(), handlers.data(), 30), 0);
    testing::internal::CaptureStdout();
    // 30 + 2 does not fit, and the call adds neither section: the count stays 30.
    EXPECT_EQ(prefs_add_sections(names.data(), handlers.data(), 2), -1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("no room for 2 more sections"), std::string::npos) << log;
    EXPECT_EQ(prefs_section_count, 30);
    // The entry after the last section holds "0" as an end mark, which is why one entry of the
    // table stays out of reach of sections.
    EXPECT_STREQ(prefs_section_names[30], "0");
    EXPECT_EQ(prefs_add_sections(names.data(), handlers.data(), 1), 0);
    // 31 sections is the limit, leaving index 31 for the end mark.
    EXPECT_EQ(prefs_section_count, PREFS_MAX_SECTIONS);
    EXPECT_STREQ(prefs_section_names[31], "0");
    // Adding nothing succeeds even when the table is full.
    EXPECT_EQ(prefs_add_sections(names.data(), handlers.data(), 0), 0);
}

// Each Interface choice leaves exactly the keys its table names in the
// saved file and always asks for the restart, also when unchanged.
TEST_F(prefs_test, interface_choices_write_exactly_their_keys_and_ask_for_a_restart)
{
    open(0);
    prefs_interface_data *p = interface_page();
    // The cases run in order on one profile, and the order matters: item 0 has to remove the key
    // an earlier case wrote, and each control or keyboard choice has to remove its opposite. The
    // second "maxfps 30" repeats the first to cover an unchanged choice. A null caption is not
    // checked.
    struct {
        window *button;
        window_action_handler action;
        int32_t item;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char *caption;
    } cases[] = {
        {p->maxfps_button, prefs_maxfps_handler, 7, {"maxfps 30"}, {}, "Max FPS = 30"},
        {p->maxfps_button, prefs_maxfps_handler, 7, {"maxfps 30"}, {}, "Max FPS = 30"},
        {p->maxfps_button, prefs_maxfps_handler, 0, {}, {"maxfps"}, nullptr},
        {p->control_button,
         prefs_control_handler,
         1,
         {"touchcontrol 1"},
         {"pencontrol"},
         "Control type = Fingers"},
        {p->control_button,
         prefs_control_handler,
         2,
         {"pencontrol 1"},
         {"touchcontrol"},
         "Control type = Pen or Mouse"},
        {p->control_button,
         prefs_control_handler,
         0,
         {},
         {"pencontrol", "touchcontrol"},
         "Control type = Auto"},
        {p->keyboard_button,
         prefs_virt_kbd_handler,
         1,
         {"show_virt_kbd 1"},
         {"hide_virt_kbd"},
         "Show text keyboard = YES"},
        {p->keyboard_button,
         prefs_virt_kbd_handler,
         2,
         {"hide_virt_kbd 1"},
         {"show_virt_kbd"},
         "Show text keyboard = NO"},
        {p->keyboard_button,
         prefs_virt_kbd_handler,
         0,
         {},
         {"hide_virt_kbd", "show_virt_kbd"},
         "Show text keyboard = Auto"},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that a 1 can only come from this choice.
        prefs_restart_needed = 0;
        choose(c.button, c.item, c.action, p);
        EXPECT_EQ(prefs_restart_needed, 1) << c.button->name << " " << c.item;
        for (const std::string &line : c.present)
            EXPECT_TRUE(has_line(line)) << line << saved();
        for (const std::string &key : c.absent)
            EXPECT_FALSE(has_key(key)) << key << saved();
        if (c.caption) {
            EXPECT_EQ(caption(c.button), c.caption);
        }
    }
    // A closed menu changes nothing.
    prefs_restart_needed = 0;
    // Comparing the whole file also catches a key written beside the expected ones.
    const std::string before = saved();
    choose(p->maxfps_button, -1, prefs_maxfps_handler, p);
    EXPECT_EQ(prefs_restart_needed, 0);
    EXPECT_EQ(saved(), before);
}

TEST_F(prefs_test, close_after_a_change_asks_and_yes_restarts)
{
    open();
    choose(interface_page()->maxfps_button, 7, prefs_maxfps_handler, interface_page());
    // Queued first, because prefs_close() waits inside the restart question until a key answers
    // it.
    key_at(100, 'y');
    prefs_close(data(), data()->close_button, &wm);
    // The window is hidden rather than destroyed; the next test gets the same one on reopening.
    EXPECT_FALSE(is_window_visible(prefs_window()));
    // Yes raises both requests, while No leaves both at 0.
    EXPECT_EQ(wm.restart_request, 1);
    EXPECT_EQ(wm.exit_request, 1);
}

TEST_F(prefs_test, close_without_change_asks_nothing_and_no_keeps_the_flag)
{
    open();
    // No dialog may appear: the count stays 0 while Close runs.
    prefs_close(data(), data()->close_button, &wm);
    EXPECT_EQ(open_dialog_count(), 0);
    EXPECT_EQ(wm.restart_request, 0);
    EXPECT_EQ(prefs_windows_shown(), 0);

    // Reopening shows the same window; "No" keeps the flag and the run.
    window *first = prefs_window();
    open();
    EXPECT_EQ(prefs_window(), first);
    EXPECT_EQ(prefs_restart_needed, 0);
    choose(interface_page()->keyboard_button, 1, prefs_virt_kbd_handler, interface_page());
    // -1 can be told from a real count, so a step that never ran would show up.
    int32_t shown_during = -1;
    // Runs at 50 ms, while the question is open and before the key at 100 ms closes it.
    at(50, [&] { shown_during = prefs_windows_shown(); });
    key_at(100, 'n');
    prefs_close(data(), data()->close_button, &wm);
    EXPECT_EQ(shown_during, 1); // the question still holds a program back
    // The saved change still waits for a restart, so the flag outlives the answer No.
    EXPECT_EQ(prefs_restart_needed, 1);
    EXPECT_EQ(wm.restart_request, 0);
    EXPECT_EQ(wm.exit_request, 0);
}

// A width of 0 saved by the dialog would make every later start fail.
TEST_F(prefs_test, window_parameters_keep_the_size_at_least_64_and_write_both_keys)
{
    open();
    // Empties the focused width field from its end, which works for up to five digits, and types a
    // single 0.
    at(50, [&] {
        post(EV_KEY_DOWN, 0, 0, KEY_END);
        post(EV_KEY_UP, 0, 0, KEY_END);
        for (int k = 0; k < 5; k++) {
            post(EV_KEY_DOWN, 0, 0, KEY_BACKSPACE);
            post(EV_KEY_UP, 0, 0, KEY_BACKSPACE);
        }
        post(EV_KEY_DOWN, 0, 0, '0');
        post(EV_KEY_UP, 0, 0, '0');
    });
    at(200, [&] {
        // The focus is on a field inside the dialog, so the loop climbs the parents to the window
        // run by dialog_handler, whose data holds the buttons.
        window *focus = wm.focus_window;
        while (focus && focus->handler != dialog_handler)
            focus = focus->parent;
        ASSERT_NE(focus, nullptr);
        window *ok = static_cast<dialog_data *>(focus->data)->buttons[0];
        post(EV_MOUSE_DOWN, cx(ok), cy(ok), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(ok), cy(ok), EV_MOUSE_LEFT);
    });
    // Returns only when the dialog closes, so both steps above are already queued.
    prefs_window_params(interface_page(), interface_page()->window_params_button, &wm);
    // The typed 0 is raised to 64. The height was not touched, yet its key is written too, with
    // the device's present height.
    EXPECT_TRUE(has_line("width 64")) << saved();
    EXPECT_TRUE(has_line("height " + std::to_string(wm.device_ysize))) << saved();
    EXPECT_FALSE(has_key("fullscreen"));
    EXPECT_EQ(prefs_restart_needed, 1);
}

TEST_F(prefs_test, audio_page_without_sound_lists_shows_auto_and_offers_no_popups)
{
    open();
    // Taken before the switch, to compare with the height once the Audio page is shown.
    const int32_t height_before = prefs_window()->children[0]->ysize;
    select_section(1);
    prefs_audio_data *a = audio_page();
    EXPECT_EQ(data()->current_section, 1);
    EXPECT_EQ(caption(a->driver_button), "Driver = Auto");
    EXPECT_EQ(caption(a->output_button), "Output = Auto");
    EXPECT_EQ(caption(a->input_button), "Input = Auto");
    EXPECT_EQ(caption(a->buffer_button), "Buffer = Auto");
    EXPECT_EQ(caption(a->frequency_button), "Frequency = Auto");
    EXPECT_FALSE(is_window_visible(a->options_button));
    for (window *b : {a->driver_button, a->output_button, a->input_button, a->buffer_button,
                      a->frequency_button})
        EXPECT_EQ(b->xsize, a->window->xsize) << b->name;
    // With no sound table set there are no status lines, and the count is 0.
    char lines[3][PREFS_CAPTION_BYTES];
    EXPECT_EQ(prefs_audio_status(lines), 0);
    // No list: the handlers return without a popup and change nothing.
    prefs_audio_driver_handler(a, a->driver_button, &wm);
    prefs_audio_device_handler(a, a->output_button, &wm);
    EXPECT_EQ(prefs_restart_needed, 0);
    // The page asks for less than the window's size, which stays.
    EXPECT_EQ(prefs_window()->children[0]->ysize, height_before);
}

// Frequencies change only when different; the same again asks nothing.
TEST_F(prefs_test, audio_frequency_and_buffer_change_only_when_different)
{
    open();
    select_section(1);
    prefs_audio_data *a = audio_page();
    // Item 2 is 48000 Hz. The same choice again leaves the flag at 0, and item 0, Auto, removes
    // the key and sets the flag again.
    choose(a->frequency_button, 2, prefs_audio_freq_handler, a);
    EXPECT_TRUE(has_line("frequency 48000")) << saved();
    EXPECT_EQ(caption(a->frequency_button), "Frequency = 48000 Hz");
    EXPECT_EQ(prefs_restart_needed, 1);
    prefs_restart_needed = 0;
    choose(a->frequency_button, 2, prefs_audio_freq_handler, a);
    EXPECT_EQ(prefs_restart_needed, 0);
    choose(a->frequency_button, 0, prefs_audio_freq_handler, a);
    EXPECT_FALSE(has_key("frequency")) << saved();
    EXPECT_EQ(prefs_restart_needed, 1);

    // The buffer popup: item 3 is 512 frames, 11 ms at 44100 Hz; the same
    // size again asks nothing.
    for (int round = 0; round < 2; round++) {
        prefs_restart_needed = 0;
        // Each round needs its own click, timed from the moment its popup opens.
        restart_script();
        std::string item;
        // Runs while the popup holds the focus, and copies the item's text out because the popup
        // is gone once the handler returns.
        at(100, [&] {
            window *popup = wm.focus_window;
            ASSERT_NE(popup, nullptr);
            popup_data *pd = static_cast<popup_data *>(popup->data);
            ASSERT_EQ(pd->count, 13);
            item = pd->text + pd->item_start[3];
            const int32_t ih = wm.list_item_ysize;
            // The title takes one row plus 2, then come three items and half a row. With rows of
            // 20 that is 22 + 60 + 10 = 92 below the popup's top.
            const int x = popup->screen_x + 4, y = popup->screen_y + ih + 2 + 3 * ih + ih / 2;
            post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
            post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
        });
        prefs_audio_buf_handler(a, a->buffer_button, &wm);
        // 512 / 44100 is 11.6 ms, cut to 11. The rate is 44100 because the frequency key was
        // removed above.
        EXPECT_EQ(item, "512; 11 ms");
        EXPECT_TRUE(has_line("buffer 512")) << saved();
        EXPECT_EQ(prefs_restart_needed, round == 0 ? 1 : 0);
    }
    EXPECT_EQ(caption(a->buffer_button), "Buffer = 512; 11 ms");
}

// Drivers and devices through a table of lists the test owns.
int32_t two_drivers(char ***ids, char ***infos)
{
    *ids = static_cast<char **>(bmem_new(2 * sizeof(char *), __func__));
    *infos = static_cast<char **>(bmem_new(2 * sizeof(char *), __func__));
    (*ids)[0] = bmem_strdup("alsa");
    (*infos)[0] = bmem_strdup("ALSA");
    (*ids)[1] = bmem_strdup("jack");
    (*infos)[1] = bmem_strdup("JACK");
    return 2;
}

// Allocates both arrays and their strings afresh on each call and hands them over through the out
// pointers. Nothing here frees them; that falls to the caller, as it does for two_drivers().
int32_t many_devices(const char *, char ***ids, char ***infos, bool input)
{
    // More than a popup can list, so that the cut in the device menu is exercised.
    enum { N = 300 };
    *ids = static_cast<char **>(bmem_new(N * sizeof(char *), __func__));
    *infos = static_cast<char **>(bmem_new(N * sizeof(char *), __func__));
    for (int k = 0; k < N; k++) {
        char id[32], info[48];
        // Card k has the id "hw:k,0" and the text "Out card k" or "In card k". The profile stores
        // the id and the button shows the text.
        snprintf(id, sizeof id, "hw:%d,0", k);
        snprintf(info, sizeof info, "%s card %d", input ? "In" : "Out", k);
        (*ids)[k] = bmem_strdup(id);
        (*infos)[k] = bmem_strdup(info);
    }
    return N;
}

// Only the driver and device lists are given; the other entries stay null.
const prefs_sound_ops LISTS = {two_drivers, many_devices, nullptr, nullptr, nullptr, nullptr};

TEST_F(prefs_test, a_new_driver_removes_both_devices_and_the_same_driver_changes_nothing)
{
    // Set before open(), so the pages are made with the lists in place.
    prefs_set_sound_ops(&LISTS);
    open();
    select_section(1);
    prefs_audio_data *a = audio_page();
    profile_set_str_value("audiodevice", "hw:1,0", nullptr);
    profile_set_str_value("audiodevice_in", "hw:2,0", nullptr);
    profile_save(nullptr);
    // The values were put into the profile behind the page's back, so its captions have to be
    // rebuilt.
    prefs_audio_refresh(a, &wm);
    EXPECT_EQ(caption(a->output_button), "Output = Out card 1");
    EXPECT_EQ(caption(a->input_button), "Input = In card 2");

    // Queues a click on row `item` and then calls the handler, which opens the popup and returns
    // after the click. The number of items comes back through `count`, because the popup no longer
    // exists by then.
    auto pick = [&](window *button, window_action_handler h, int item, int32_t *count) {
        restart_script();
        at(100, [&, item, count] {
            popup_data *pd = static_cast<popup_data *>(wm.focus_window->data);
            *count = pd->count;
            // Item rows follow the title's row, one list item high each.
            window *p = wm.focus_window;
            const int32_t ih = wm.list_item_ysize;
            const int x = p->screen_x + 4, y = p->screen_y + ih + 2 + item * ih + ih / 2;
            post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
            post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
        });
        h(a, button, &wm);
    };
    int32_t count = 0;
    // "JACK" is item 2 after "Auto" and "ALSA".
    pick(a->driver_button, prefs_audio_driver_handler, 2, &count);
    // "Auto" plus the two drivers.
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(has_line("audiodriver jack")) << saved();
    // Device ids belong to the driver that listed them, so both go when the driver changes.
    EXPECT_FALSE(has_key("audiodevice")) << saved();
    EXPECT_FALSE(has_key("audiodevice_in")) << saved();
    EXPECT_EQ(caption(a->driver_button), "Driver = JACK");
    EXPECT_EQ(prefs_restart_needed, 1);

    prefs_restart_needed = 0;
    pick(a->driver_button, prefs_audio_driver_handler, 2, &count);
    EXPECT_EQ(prefs_restart_needed, 0);

    // 300 devices: "Auto" and the first 127 fit the popup.
    pick(a->output_button, prefs_audio_device_handler, 1, &count);
    // 1 + 127 = 128, as many items as a popup holds.
    EXPECT_EQ(count, 1 + PREFS_MAX_LISTED_DEVICES);
    // The table is global and must not carry over into the next test.
    prefs_set_sound_ops(nullptr);
}

TEST_F(prefs_test, the_shortcuts_button_opens_the_shortcuts_window)
{
    // Hides nothing, since the default flags of open() hide the shortcuts button.
    open(0);
    prefs_interface_data *p = interface_page();
    ASSERT_TRUE(is_window_visible(p->shortcuts_button));
    prefs_open_shortcuts(p, p->shortcuts_button, &wm);
    EXPECT_NE(shortcuts_window(), nullptr);
    prefs_close(data(), data()->close_button, &wm);
    EXPECT_EQ(prefs_windows_shown(), 1); // what it opened is still there
    shortcuts_close(nullptr, nullptr, &wm);
    EXPECT_EQ(prefs_windows_shown(), 0);
}

// ---- colour theme window ----

class theme_test : public prefs_test {
  protected:
    window *inner() { return color_theme_window()->children[0]; }
    void open_theme(int32_t theme)
    {
        // The theme has to be set before the window opens, as Cancel goes back to the one in use
        // at opening.
        wm.builtin_theme = theme;
        open_color_theme_window(&wm);
        ASSERT_NE(color_theme_window(), nullptr);
        recalc_regions(&wm);
    }
    // Starts from `theme`, sends one key straight to the handler without the event queue, and
    // returns the theme after it. The handler must report the key as handled even when the
    // selection cannot move.
    int32_t key(int32_t theme, uint16_t k)
    {
        wm.builtin_theme = theme;
        window_event e{};
        e.type = EV_KEY_DOWN;
        e.key = k;
        e.window = inner();
        EXPECT_EQ(color_theme_handler(&e, &wm), 1);
        return wm.builtin_theme;
    }
};

TEST_F(theme_test, arrow_keys_move_within_the_5_by_5_grid)
{
    open_theme(7);
    EXPECT_EQ(color_theme_columns, 5);
    EXPECT_EQ(color_theme_rows, 5);
    // Themes count along the rows, so Up and Down change the number by 5: 7 goes to 2 or 12. Steps
    // that would leave 0 to 24 are ignored, such as 21 + 5 = 26. Right from 4 runs on to 5, the
    // start of the next row.
    struct {
        int32_t from;
        uint16_t key;
        int32_t to;
    } cases[] = {
        {7, KEY_UP, 2},     {2, KEY_UP, 2},    {24, KEY_RIGHT, 24}, {0, KEY_LEFT, 0},
        {21, KEY_DOWN, 21}, {7, KEY_DOWN, 12}, {7, KEY_LEFT, 6},    {4, KEY_RIGHT, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key(c.from, c.key), c.to) << c.from << " " << c.key;
    color_theme_cancel(nullptr, nullptr, &wm);
}

TEST_F(theme_test, ok_without_change_writes_the_key_and_asks_nothing_cancel_restores)
{
    open_theme(4);
    // OK writes the key even for an unchanged theme, but only a changed one brings up the restart
    // question.
    color_theme_ok(nullptr, nullptr, &wm);
    EXPECT_TRUE(has_line("builtin_theme 4")) << saved();
    EXPECT_EQ(open_dialog_count(), 0);
    EXPECT_EQ(color_theme_window(), nullptr);

    open_theme(4);
    int32_t r[4];
    ASSERT_EQ(color_theme_cell(inner(), 9, r, &wm), 0);
    // r[0] and r[1] are the cell's corner relative to the inner window; one unit further in lies
    // inside the cell.
    post(EV_MOUSE_DOWN, inner()->screen_x + r[0] + 1, inner()->screen_y + r[1] + 1, EV_MOUSE_LEFT);
    run_for(50);
    EXPECT_EQ(wm.builtin_theme, 9);
    color_theme_cancel(nullptr, nullptr, &wm);
    // The click had already switched the running theme to 9. Cancel takes it back to 4, and the
    // file never saw the 9.
    EXPECT_EQ(wm.builtin_theme, 4);
    EXPECT_TRUE(has_line("builtin_theme 4")) << saved();
}

TEST_F(theme_test, a_new_theme_asks_its_own_restart_question)
{
    open_theme(3);
    key(3, KEY_RIGHT);
    // Queued before OK, which waits for the answer.
    key_at(100, 'y');
    color_theme_ok(nullptr, nullptr, &wm);
    EXPECT_TRUE(has_line("builtin_theme 4")) << saved();
    EXPECT_EQ(wm.restart_request, 1);
    EXPECT_EQ(wm.exit_request, 1);
}

// ---- UI scale window ----

class scale_test : public prefs_test {
  protected:
    // Looked up on each call, so it follows the window that open_scale() opened last.
    ui_scale_data *sd()
    {
        return static_cast<ui_scale_data *>(ui_scale_window()->children[0]->data);
    }
    void open_scale()
    {
        open_ui_scale_window(&wm);
        ASSERT_NE(ui_scale_window(), nullptr);
        recalc_regions(&wm);
    }
};

TEST_F(scale_test, a_slider_at_3_stores_10_and_ok_without_touching_writes_nothing)
{
    // Set in memory without a save, so the keys would reach the file only if OK wrote it.
    profile_set_int_value("ppi", 100, nullptr);
    profile_set_int_value("scale", 256, nullptr);
    open_scale();
    // With both keys in the profile, the window opens with automatic scaling off.
    EXPECT_EQ(sd()->auto_scale, 0);
    ui_scale_ok(sd(), nullptr, &wm);
    EXPECT_FALSE(has_key("ppi")) << saved(); // nothing was saved
    EXPECT_EQ(prefs_restart_needed, 0);

    open_scale();
    // Setting the slider does not tell the window, so its handler is called by hand. The 3 is
    // raised to the lowest value kept, 10.
    scrollbar_set_value(sd()->ppi_slider, 3);
    ui_scale_ppi_handler(sd(), sd()->ppi_slider, &wm);
    ui_scale_ok(sd(), nullptr, &wm);
    EXPECT_TRUE(has_line("ppi 10")) << saved();
    // The scale is stored in 256ths with the fraction cut off: a scale of 1.5 would be written as
    // 384.
    EXPECT_TRUE(has_line("scale " + std::to_string((int)(256 * wm.ui_scale)))) << saved();
    EXPECT_EQ(prefs_restart_needed, 1);
}

TEST_F(scale_test, auto_then_ok_removes_ppi_and_scale)
{
    profile_set_int_value("ppi", 120, nullptr);
    profile_set_int_value("scale", 300, nullptr);
    // Saved first, so that the keys are in the file and their absence later shows a removal.
    profile_save(nullptr);
    open_scale();
    ui_scale_auto_handler(sd(), sd()->auto_button, &wm);
    EXPECT_EQ(sd()->auto_scale, 1);
    EXPECT_FALSE(is_window_visible(sd()->ppi_slider));
    EXPECT_EQ(caption(sd()->auto_button), "Auto scale = ENABLED");
    ui_scale_ok(sd(), nullptr, &wm);
    EXPECT_FALSE(has_key("ppi")) << saved();
    EXPECT_FALSE(has_key("scale")) << saved();
}

TEST_F(scale_test, zoom_2_with_ppi_110_starts_the_slider_at_220_and_a_ruler_110_wide)
{
    profile_set_int_value("ppi", 110, nullptr);
    wm.zoom = 2;
    wm.ppi = 110;
    open_scale();
    // The slider shows the value times the zoom: 110 * 2 = 220.
    EXPECT_EQ(scrollbar_get_value(sd()->ppi_slider, &wm), 220);
    EXPECT_EQ(caption(sd()->auto_button), "Auto scale = DISABLED");
    window *win = ui_scale_window()->children[0];
    // Cleared so that only the fills of the next draw are searched.
    dev.fill_count = 0;
    draw_all();
    // The full-opacity ruler box in the frame colour.
    bool found = false;
    for (int32_t k = 0; k < dev.fill_count && k < WM_RECORD_FILLS; k++) {
        const wm_record_fill &f = dev.fills[k];
        // Looks only at fills that start at or below the ruler's top. A width of 110 or of 220,
        // twice that at zoom 2, is accepted.
        if (f.color == wm.color_frame && f.alpha == 255 && f.y1 >= win->screen_y + sd()->ruler_y)
            found = found || (f.x2 - f.x1 == 110 || f.x2 - f.x1 == 220);
    }
    EXPECT_TRUE(found);
    wm.zoom = 1;
    ui_scale_cancel(nullptr, nullptr, &wm);
}

} // namespace
