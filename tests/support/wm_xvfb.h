// The window manager started on the X11/GLX device of a private Xvfb
// server, with a root window of its own colour and handler, and a second
// connection to the server through which a test sees the window as another
// client does.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_tree.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

// How long a test waits for what must come (a draw, an event): a guard
// only, since each wait ends as soon as its condition holds, and one long
// enough that a loaded machine never reaches it.
constexpr long WM_XVFB_BUDGET_MS = 30000;

// The server's pixel 0xRRGGBB of a colour word 0x00BBGGRR.
inline uint32_t wm_xvfb_rgb(uint32_t color)
{
    return (color & 0xFF) << 16 | (color & 0xFF00) | (color >> 16 & 0xFF);
}

// A root handler that counts its draws, for fixtures that see the first
// draw of the root by it.
inline int wm_xvfb_root_draws = 0;
inline int wm_xvfb_counting_root(window_event *e, wmanager *wm)
{
    if (e->type == EV_DRAW) wm_xvfb_root_draws++;
    return desktop_handler(e, wm);
}

inline long wm_xvfb_now_ms()
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SetUp starts the server (skipping without Xvfb), points DISPLAY at it,
// opens the peer connection, starts the engine with an empty profile and
// the window manager on a 200 x 150 window (unless the fixture's config
// asks for another size), and shows the root. It returns
// once the root window has been drawn for the first time. A derived fixture
// sets profile keys in configure() and changes config in its constructor.
class wm_xvfb_test : public ::testing::Test {
  protected:
    struct setup {
        const char *title = "Velmoran test window";
        int32_t width = 200; // the window's size
        int32_t height = 150;
        uint32_t root_color = 0x0000FF;
        window_handler root_handler = desktop_handler;
        // Installed before the root window is made, so it sees its events.
        wm_event_hook event_hook = nullptr;
        // True once the root has been drawn: each fixture says how it sees
        // the first draw.
        std::function<bool()> drawn;
    };
    setup config;

    test_xvfb server = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    wmanager wm{};
    std::string start_lines; // what win_init printed
    std::string old_display;
    bool had_display = false;
    bool started = false;
    bool base_started = false;
    Display *peer = nullptr;

    // Profile keys a test sets before the window manager starts.
    virtual void configure() {}

    void SetUp() override
    {
        std::string why;
        const int r = test_xvfb_start_server(&server, &why);
        if (r == TEST_XVFB_MISSING) GTEST_SKIP() << why;
        ASSERT_EQ(r, TEST_XVFB_OK) << why;
        const char *d = std::getenv("DISPLAY");
        had_display = d != nullptr;
        if (d) old_display = d;
        const std::string name = ":" + std::to_string(server.display_number);
        setenv("DISPLAY", name.c_str(), 1);

        peer = XOpenDisplay(name.c_str());
        ASSERT_NE(peer, nullptr);
        test_base_start();
        base_started = true;
        profile_set_file_list(nullptr);
        profile_new(nullptr);
        device_select(nullptr);
        configure();

        testing::internal::CaptureStdout();
        const int ok = win_init(config.title, config.width, config.height, 1, 0, nullptr, &wm);
        start_lines = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok, 0) << start_lines;
        started = true;
        test_xvfb_keep_gl_loaded();
        wm.app_event_hook = config.event_hook;
        window *root =
            new_window("Desktop", 0, 0, (int16_t)wm.screen_xsize, (int16_t)wm.screen_ysize,
                       config.root_color, nullptr, config.root_handler, &wm);
        show_window(root, &wm);
        recalc_regions(&wm);
        // The window is up once its map or first expose has been drawn.
        ASSERT_TRUE(config.drawn) << "the fixture does not say when the root is drawn";
        ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, config.drawn)) << "the root window was never drawn";
    }

    void TearDown() override
    {
        if (peer) XCloseDisplay(peer);
        if (started) {
            if (wm.root) remove_window(wm.root, &wm);
            win_deinit(&wm);
        }
        if (base_started) {
            profile_close(nullptr);
            EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
        }
        test_xvfb_stop(&server);
        if (had_display)
            setenv("DISPLAY", old_display.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

    // Runs the main loop until the condition holds or the time is up.
    bool pump(long budget_ms, const std::function<bool()> &done)
    {
        const long end = wm_xvfb_now_ms() + budget_ms;
        window_event e;
        while (wm_xvfb_now_ms() < end) {
            event_loop_step(&e, &wm);
            event_loop_idle(&wm);
            if (done()) return true;
        }
        return done();
    }
};
