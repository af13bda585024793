// The shortcuts window on the recording device, over a default keymap made
// by the test and a profile saved into a temporary home: the list of
// actions, captures of key combinations, resets, and the key names.
#include "tests/engine/wm/widget_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/list.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_keymap.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_shortcuts.h"

namespace {

// Runs the shortcuts window against a small keymap and checks what each user action does to the
// captions, the keymap and the saved profile. The fixture moves HOME and the working directory
// into temporary folders, then builds three actions with default bindings. A test opens the
// window, selects an action and lets capture click a slot button and post key events. The result
// is then read in up to three places: the slot's caption, keymap_get_action and the text of the
// profile file. The captions always belong to the selected action, so a test selects before it
// compares.
enum { CTRL = EV_FLAG_CTRL, ALT = EV_FLAG_ALT, SHIFT = EV_FLAG_SHIFT };

// Lower-case letters come back in upper case, so 97, the code of 'a', gives "A". A code without a
// name must give a null pointer, which callers have to expect.
TEST(key_names, printable_keys_named_by_their_character_others_by_the_table)
{
    struct {
        int32_t key;
        const char *name;
    } cases[] = {
        {97, "A"},
        {'z', "Z"},
        {'1', "1"},
        {'~', "~"},
        {KEY_SPACE, "Space"},
        {KEY_F12, "F12"},
        {KEY_PAGEDOWN, "PageDown"},
        {KEY_FN, "Fn"},
        {KEY_BACKSPACE, "Backspace"},
        {10, nullptr},
        {127, nullptr},
        {157, nullptr},
        {7, nullptr},
    };
    for (const auto &c : cases) {
        const char *name = key_code_name(c.key);
        if (!c.name)
            EXPECT_EQ(name, nullptr) << c.key;
        else
            EXPECT_STREQ(name, c.name) << c.key;
    }
}

class shortcuts_test : public widget_test {
  protected:
    // Both folders outlive the engine's use of them, since members are destroyed only after
    // TearDown.
    test_dir home;
    test_dir work;
    std::string old_home, old_cwd;

    // HOME and the working directory change before the file system and keymap start, so both start
    // with the temporary folders in place. A failed ASSERT leaves this function at once, and the
    // later steps do not run.
    void configure() override
    {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        if (const char *h = std::getenv("HOME")) old_home = h;
        setenv("HOME", home.path.c_str(), 1);
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        bfs_init();
        ASSERT_EQ(keymap_init_default(), 0);
        keymap_set_silent(nullptr, 1);
        // The short names form the profile's keys: section "ed" and action "copy" are saved as
        // "ed_copy". The last argument of keymap_add_action is the index that lookups return.
        keymap_add_section(nullptr, "Editor", "ed", 0);
        keymap_add_action(nullptr, 0, "Copy", "copy", 0);
        keymap_add_action(nullptr, 0, "Paste", "paste", 1);
        keymap_add_action(nullptr, 0, "Quit", "quit", 2);
        // The arguments after the modifiers are the action and its slot, so Paste gets Ctrl+V in
        // slot 0 and Shift+Insert in slot 1. KEYMAP_SET_DEFAULT makes these the bindings that a
        // reset returns to.
        keymap_bind(nullptr, 0, 'c', CTRL, 0, 0, KEYMAP_SET_DEFAULT);
        keymap_bind(nullptr, 0, 'v', CTRL, 1, 0, KEYMAP_SET_DEFAULT);
        keymap_bind(nullptr, 0, KEY_INSERT, SHIFT, 1, 1, KEYMAP_SET_DEFAULT);
        keymap_bind(nullptr, 0, 'q', CTRL | ALT, 2, 0, KEYMAP_SET_DEFAULT);
    }

    void TearDown() override
    {
        // The engine's leak check comes with the fixture's own tear-down.
        keymap_remove_default();
        // The keymap and the file system go before the fixture's tear-down, or what they still
        // hold would count in its leak check.
        bfs_deinit();
        widget_test::TearDown();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        setenv("HOME", old_home.c_str(), 1);
    }

    // Null when no window is open. The helpers below use the result unchecked, so they need an
    // open window.
    shortcuts_data *data()
    {
        window *frame = shortcuts_window();
        if (!frame || frame->child_count == 0) return nullptr;
        return static_cast<shortcuts_data *>(frame->children[0]->data);
    }

    std::string caption(int slot)
    {
        const button_data *b = static_cast<button_data *>(data()->slot_buttons[slot]->data);
        return b->caption ? b->caption : "(none)";
    }

    void open()
    {
        open_shortcuts_window(&wm);
        ASSERT_NE(shortcuts_window(), nullptr);
        recalc_regions(&wm);
        draw_all();
    }

    // Presses the slot button of the selected action, then runs the keys.
    void capture(int slot, std::function<void()> keys)
    {
        window *b = data()->slot_buttons[slot];
        // The click comes first and the keys 30 ms later, when the button has already put the
        // window into capture.
        click_at(10, cx(b), cy(b));
        at(40, keys);
        run_for(200);
        // Clears the steps already played and restarts the clock, so that a test can capture again
        // with the same small times.
        script.clear();
        next_step = 0;
        t0 = dev.now_ms;
    }

    void select_action(int32_t index)
    {
        // The refresh after the selection brings the slot captions in line with the newly selected
        // action.
        list_select_item(data()->action_list, index, &wm);
        shortcuts_refresh(data(), &wm);
    }

    std::string saved() const { return test_read_file(home.file("velmoran_config.ini")); }
};

TEST_F(shortcuts_test, the_window_lists_the_actions_and_shows_the_first_ones_bindings)
{
    open();
    window *first = shortcuts_window();
    open_shortcuts_window(&wm);
    EXPECT_EQ(shortcuts_window(), first); // one window at most

    list_data *items = list_get_data(data()->action_list);
    ASSERT_NE(items, nullptr);
    EXPECT_STREQ(list_get_item(0, items), "Copy");
    EXPECT_STREQ(list_get_item(2, items), "Quit");
    EXPECT_EQ(list_get_item(3, items), nullptr);
    EXPECT_EQ(data()->selected_action, 0);
    EXPECT_EQ(caption(0), "Ctrl+C");
    EXPECT_EQ(caption(1), "...");

    select_action(1);
    EXPECT_EQ(caption(0), "Ctrl+V");
    EXPECT_EQ(caption(1), "Shift+Insert");
    select_action(2);
    EXPECT_EQ(caption(0), "Ctrl+Alt+Q");
}

TEST_F(shortcuts_test, ctrl_and_a_bind_ctrl_a_and_the_profile_keeps_it)
{
    open();
    // Ctrl alone leaves the capture waiting; the press of 'a' supplies the key and its release
    // completes the binding. Slot 1 was empty, so Copy keeps Ctrl+C in slot 0.
    capture(1, [this] {
        post(EV_KEY_DOWN, 0, 0, KEY_CTRL, CTRL);
        post(EV_KEY_DOWN, 0, 0, 'a', CTRL);
        post(EV_KEY_UP, 0, 0, 'a', CTRL);
        post(EV_KEY_UP, 0, 0, KEY_CTRL, 0);
    });
    EXPECT_EQ(data()->capturing, 0);
    EXPECT_EQ(caption(1), "Ctrl+A");
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'a', CTRL), 0);
    // The saved text starts with slot 1 and then 61, the hexadecimal code of 'a'.
    EXPECT_NE(saved().find("ed_copy \"1 61 2 \""), std::string::npos) << saved();
}

TEST_F(shortcuts_test, modifiers_alone_never_complete_a_capture)
{
    open();
    capture(0, [this] {
        post(EV_KEY_DOWN, 0, 0, KEY_SHIFT, SHIFT);
        post(EV_KEY_UP, 0, 0, KEY_SHIFT, 0);
        post(EV_KEY_DOWN, 0, 0, KEY_ALT, ALT);
        post(EV_KEY_UP, 0, 0, KEY_ALT, 0);
    });
    // Releasing a modifier does not end a capture, so the window still waits and the button shows
    // its prompt.
    EXPECT_EQ(data()->capturing, 1);
    EXPECT_EQ(caption(0), "Enter the shortcut");
    // The same button again stops the capture and binds nothing.
    capture(0, [] {});
    EXPECT_EQ(data()->capturing, 0);
    EXPECT_EQ(caption(0), "Ctrl+C");
}

TEST_F(shortcuts_test, holding_two_keys_binds_the_last_pressed_with_every_modifier_seen)
{
    open();
    // The press of 'b' replaces 'a' as the key and brings in Alt. The final release carries no
    // modifier, yet Alt stays in the result because it was seen earlier.
    capture(2, [this] {
        post(EV_KEY_DOWN, 0, 0, 'a', 0);
        post(EV_KEY_DOWN, 0, 0, 'b', ALT);
        post(EV_KEY_UP, 0, 0, 'a', ALT);
        post(EV_KEY_UP, 0, 0, 'b', 0);
    });
    EXPECT_EQ(caption(2), "Alt+B");
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'b', ALT), 0);
}

TEST_F(shortcuts_test, a_release_of_a_key_held_before_the_capture_empties_the_slot)
{
    open();
    // A release with no press before it completes the capture with no key at all. That is stored
    // as an empty slot, so Ctrl+C then finds no action and gives -1.
    capture(0, [this] { post(EV_KEY_UP, 0, 0, 'x', 0); });
    EXPECT_EQ(data()->capturing, 0);
    EXPECT_EQ(caption(0), "...");
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'c', CTRL), -1);
    EXPECT_NE(saved().find("ed_copy \"0 0 0 \""), std::string::npos) << saved();
}

TEST_F(shortcuts_test, reset_after_a_swap_returns_both_actions_to_their_defaults)
{
    open();
    // Copy takes Ctrl+V, Paste takes Ctrl+C.
    capture(0, [this] {
        post(EV_KEY_DOWN, 0, 0, 'v', CTRL);
        post(EV_KEY_UP, 0, 0, 'v', CTRL);
    });
    select_action(1);
    capture(0, [this] {
        post(EV_KEY_DOWN, 0, 0, 'c', CTRL);
        post(EV_KEY_UP, 0, 0, 'c', CTRL);
    });
    // Each combination now leads to the other action, so a reset has to undo both bindings without
    // one displacing the other.
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'c', CTRL), 1);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'v', CTRL), 0);

    // Paste is still selected here, but the reset covers Copy as well.
    window *reset = data()->reset_button;
    click_at(10, cx(reset), cy(reset));
    run_for(100);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'c', CTRL), 0);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'v', CTRL), 1);
    EXPECT_EQ(caption(0), "Ctrl+V");
    select_action(0);
    EXPECT_EQ(caption(0), "Ctrl+C");
    // The profile holds only what differs from the defaults, so after a reset no entry of the
    // section is left.
    EXPECT_EQ(saved().find("ed_"), std::string::npos) << saved();
}

TEST_F(shortcuts_test, escape_in_the_list_and_close_remove_the_window)
{
    open();
    // Escape is handled by the window with the focus, so the list must have it before the key
    // arrives.
    set_focus_window(data()->action_list, &wm);
    key_at(10, KEY_ESCAPE);
    run_for(100);
    EXPECT_EQ(shortcuts_window(), nullptr);

    open();
    // Taken from the window just opened, as the buttons of the first one went away with it.
    window *close = data()->close_button;
    click_at(10, cx(close), cy(close));
    run_for(100);
    EXPECT_EQ(shortcuts_window(), nullptr);
}

} // namespace
