// The shortcuts window and the status line on the X11/GLX device under a
// private Xvfb: a key combination typed with xdotool is bound and saved, a
// reset after a swap gives both actions their defaults back, and the status
// strip's height is read back from the window's pixels.
#include "engine/base/fs.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keymap.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_shortcuts.h"
#include "engine/wm/wm_status.h"
#include "tests/support/test_support.h"
#include "tests/support/wm_xvfb.h"

#include <X11/Xutil.h>

#include <unistd.h>

namespace {

// Counts the root window's draw events. It is a global because the root handler is a plain
// function with no user pointer, and config.drawn reads it to tell that the first picture has been
// drawn.
int g_draws = 0;

int counting_root(window_event *e, wmanager *wm)
{
    // Only the count is added here. The event still goes on to desktop_handler, whose answer is
    // returned unchanged.
    if (e->type == EV_DRAW) g_draws++;
    return desktop_handler(e, wm);
}

// Each test starts with two actions, Copy on Ctrl+C and Paste on Ctrl+V, in a temporary home and
// working directory. open() must come first, since data(), caption() and capture() read the
// shortcuts window it creates.
class shortcuts_x11_test : public wm_xvfb_test {
  protected:
    test_dir home;
    test_dir work;
    std::string old_home, old_cwd;

    // The pixel test repeats this size as the numbers 480 and 320, so the two places have to
    // change together.
    shortcuts_x11_test()
    {
        config.root_handler = counting_root;
        config.width = 480;
        config.height = 320;
        config.drawn = [] { return g_draws > 0; };
    }

    void configure() override
    {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        if (const char *h = std::getenv("HOME")) old_home = h;
        // HOME is changed before the keymap is created, and the tests then read the saved settings
        // from this directory.
        setenv("HOME", home.path.c_str(), 1);
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        bfs_init();
        ASSERT_EQ(keymap_init_default(), 0);
        keymap_set_silent(nullptr, 1);
        keymap_add_section(nullptr, "Editor", "ed", 0);
        // The last argument is the action's number, which keymap_get_action returns in the tests:
        // 0 for Copy and 1 for Paste.
        keymap_add_action(nullptr, 0, "Copy", "copy", 0);
        keymap_add_action(nullptr, 0, "Paste", "paste", 1);
        // Binding with KEYMAP_SET_DEFAULT makes these the keys that the reset button must bring
        // back.
        keymap_bind(nullptr, 0, 'c', EV_FLAG_CTRL, 0, 0, KEYMAP_SET_DEFAULT);
        keymap_bind(nullptr, 0, 'v', EV_FLAG_CTRL, 1, 0, KEYMAP_SET_DEFAULT);
    }

    void SetUp() override
    {
        // Cleared before the base class starts anything; a count left by the previous test would
        // make drawn() true too early.
        g_draws = 0;
        wm_xvfb_test::SetUp();
    }

    void TearDown() override
    {
        // The windows go before the keymap they display. The root is then set to null so that the
        // base TearDown does not find a removed window.
        if (started && wm.root) {
            remove_window(wm.root, &wm);
            wm.root = nullptr;
        }
        keymap_remove_default();
        bfs_deinit();
        wm_xvfb_test::TearDown();
        // The process leaves the working directory here, before the test_dir members are destroyed
        // after TearDown.
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        setenv("HOME", old_home.c_str(), 1);
    }

    // Returns the status of std::system, so 0 means that xdotool ran and succeeded. DISPLAY is set
    // for this one command and the test's own environment stays as it is.
    int xdotool(const std::string &args)
    {
        const std::string cmd = "DISPLAY=:" + std::to_string(server.display_number) + " xdotool " +
                                args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }

    // Draws what is pending and waits until nothing is left to draw.
    void settle()
    {
        pump(WM_XVFB_BUDGET_MS, [&] { return wm.change_counter == 0; });
        XSync(peer, False);
    }

    // Gives null while the window is closed or has no child, which open() uses as its check.
    shortcuts_data *data()
    {
        window *frame = shortcuts_window();
        return frame && frame->child_count ? static_cast<shortcuts_data *>(frame->children[0]->data)
                                           : nullptr;
    }

    std::string caption(int slot)
    {
        const button_data *b = static_cast<button_data *>(data()->slot_buttons[slot]->data);
        return b->caption ? b->caption : "";
    }

    void click(const window *w)
    {
        // The centre is given relative to the X window, which is what xdotool expects with
        // --window.
        const int x = w->screen_x + w->xsize / 2, y = w->screen_y + w->ysize / 2;
        ASSERT_EQ(xdotool("mousemove --window " + std::to_string(wm.x_window) + " " +
                          std::to_string(x) + " " + std::to_string(y) + " click 1"),
                  0);
    }

    void give_keyboard()
    {
        // The X server sends typed keys to the window with the input focus, so without this the
        // key combinations would not reach the window under test.
        XSetInputFocus(peer, (Window)wm.x_window, RevertToParent, CurrentTime);
        XSync(peer, False);
    }

    void open()
    {
        open_shortcuts_window(&wm);
        ASSERT_NE(data(), nullptr);
        recalc_regions(&wm);
        settle();
        give_keyboard();
    }

    // Presses the slot button, waits for the capture, types the keys and
    // waits until the capture is over.
    void capture(int slot, const std::string &keys)
    {
        click(data()->slot_buttons[slot]);
        // The keys may be typed only once the capture has begun; earlier ones would not be taken
        // as the new combination.
        ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return data()->capturing == 1; }));
        ASSERT_EQ(xdotool(keys), 0);
        ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return data()->capturing == 0; }));
        settle();
    }
};

TEST_F(shortcuts_x11_test, ctrl_a_typed_with_xdotool_is_bound_shown_and_saved)
{
    open();
    // Slot 1 is used because slot 0 already holds the default Ctrl+C of the selected action, Copy.
    capture(1, "keydown ctrl keydown a keyup a keyup ctrl");
    EXPECT_EQ(caption(1), "Ctrl+A");
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'a', EV_FLAG_CTRL), 0);
    // The lookup has to find the same action for the upper-case letter.
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'A', EV_FLAG_CTRL), 0);
    const std::string saved = test_read_file(home.file("velmoran_config.ini"));
    EXPECT_NE(saved.find("ed_copy \"1 61 2 \""), std::string::npos) << saved;
}

TEST_F(shortcuts_x11_test, reset_after_a_swap_gives_both_actions_their_defaults)
{
    open();
    // Copy takes Ctrl+V from Paste, then Paste is selected and takes Ctrl+C, which completes the
    // swap.
    capture(0, "keydown ctrl keydown v keyup v keyup ctrl");
    list_select_item(data()->action_list, 1, &wm);
    shortcuts_refresh(data(), &wm);
    settle();
    capture(0, "keydown ctrl keydown c keyup c keyup ctrl");
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'c', EV_FLAG_CTRL), 1);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'v', EV_FLAG_CTRL), 0);

    click(data()->reset_button);
    // The click is handled while the pump runs, so the test waits for the binding itself to
    // change.
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS,
                     [&] { return keymap_get_action(nullptr, 0, 'v', EV_FLAG_CTRL) == 1; }));
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'c', EV_FLAG_CTRL), 0);
    // Paste is still the selected action, so slot 0 shows its default.
    EXPECT_EQ(caption(0), "Ctrl+V");
    const std::string saved = test_read_file(home.file("velmoran_config.ini"));
    // Bindings equal to their defaults leave no entry with the section's prefix in the file.
    EXPECT_EQ(saved.find("ed_"), std::string::npos) << saved;
}

TEST_F(shortcuts_x11_test, the_status_strip_is_two_line_heights_and_one_high)
{
    show_status_message("two\nlines", 30, &wm);
    window *strip = status_window();
    ASSERT_NE(strip, nullptr);
    recalc_regions(&wm);
    settle();
    // With a font 8 pixels high, h is 17: the strip's top line is row 303, the root shows at row
    // 302 and the strip's body at row 304.
    const int h = 2 * font_char_y_size(strip->font) + 1;
    XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, 480, 320, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    // Far right, where no text reaches: the root above the strip, the top
    // line at its first row, the window colour below it.
    const unsigned long root_pixel = XGetPixel(img, 479, 320 - h - 1) & 0xFFFFFF;
    const unsigned long line_pixel = XGetPixel(img, 479, 320 - h) & 0xFFFFFF;
    const unsigned long body_pixel = XGetPixel(img, 479, 320 - h + 1) & 0xFFFFFF;
    XDestroyImage(img);
    EXPECT_EQ(root_pixel, 0xFF0000u); // the fixture's red root
    EXPECT_NE(line_pixel, root_pixel);
    EXPECT_NE(line_pixel, body_pixel);
    const uint32_t c = wm.color_window; // 0x00BBGGRR on a 0xRRGGBB visual
    // Swaps the red and blue bytes: 0x00563412 becomes 0x123456.
    const unsigned long want = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    EXPECT_EQ(body_pixel, want);
}

} // namespace
