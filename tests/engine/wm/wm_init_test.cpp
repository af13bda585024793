// Start-up and shutdown of the window manager on the recording device: the
// profile keys, the device start, the text zoom, the start-up lines and the
// GL lock.
#include "tests/engine/wm/wm_fixture.h"

#include "engine/wm/wm_device.h"
#include "engine/wm/wm_draw.h"

#include <atomic>
#include <thread>

namespace {

using init_test = wm_record_test;

// One profile entry as text. Values stay strings so that a case can also hold a negative number or
// an empty value, as "noborder" does.
struct key_value {
    const char *key;
    const char *value;
};

TEST_F(init_test, the_start_up_lines_come_in_order_with_the_defaults)
{
    // The seven lines are searched as one string, so a line printed between them or a change of
    // order fails the test. The "initialized" line is searched on its own, so its place in the
    // output is not checked.
    const std::string out = start(320, 200);
    EXPECT_NE(out.find("MAIN: device start\n"
                       "MAIN: screen_angle = 0\n"
                       "MAIN: screen_zoom = 1\n"
                       "MAIN: screen_ppi = 110\n"
                       "MAIN: screen_scale = 256 / 256\n"
                       "MAIN: screen_xsize = 320\n"
                       "MAIN: screen_ysize = 200\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("MAIN: wmanager initialized\n"), std::string::npos);
    EXPECT_EQ(wm.initialised, 1);
    EXPECT_EQ(g_wm, &wm);
    // The whole flag word is compared here, not a mask, so a further flag set by default at
    // start-up breaks this line.
    EXPECT_EQ(wm.flags, 0x81);
    EXPECT_EQ(wm.max_fps, 60);
    // 1000 ms / 60 frames in whole numbers is 16.
    EXPECT_EQ(device_timing.idle_sleep_ms, 16);
    EXPECT_EQ(wm.drawing_now, 0);
    EXPECT_EQ(wm.default_font, 1);
    EXPECT_EQ(wm.builtin_theme, 3);
    EXPECT_EQ(wm.pointer_x, -1);
    EXPECT_EQ(dev.opens, 1);
    EXPECT_EQ(dev.gl_inits, 1);
    EXPECT_EQ(dev.projections, 1);
    EXPECT_EQ(dev.last_swap_interval, 0);
}

// A row of the table below, filled by position. The numeric fields share one type, so a field
// inserted in the middle shifts the later values without a compile error. The name becomes the end
// of the test's name, so it must be unique and hold just letters, digits and underscores.
// flags_set lists bits that must be set, and a negative scale256 means the scale is not compared.
struct profile_case {
    const char *name;
    std::vector<key_value> keys;
    int32_t angle, zoom, ppi, xsize, flags_set, touch, keyboard, max_fps, scale256;
};

class init_profile_test : public wm_record_test,
                          public ::testing::WithParamInterface<profile_case> {};

TEST_P(init_profile_test, profile_keys_set_the_record)
{
    const profile_case &c = GetParam();
    // The keys have to be in the profile before start(), which takes its settings from there. The
    // 320 x 200 passed to it is what applies when the width and height keys are absent:
    // "width_given" ends at 640.
    for (const key_value &kv : c.keys)
        profile_set_str_value(kv.key, kv.value, nullptr);
    start(320, 200);
    // Angles count quarter turns after whole turns are dropped: 450 - 360 = 90 gives 1, and 270
    // gives 3. The negative -90 gives 0, not 3.
    EXPECT_EQ(wm.screen_angle, c.angle);
    EXPECT_EQ(wm.zoom, c.zoom);
    // The PPI is divided by the zoom in whole numbers: 110 / 3 = 36 for "zoom_3". With a fixed PPI
    // of 55 the zoom comes from 110 / 55 = 2. The width shrinks the same way, 320 / 3 = 106 and
    // 320 / 2 = 160.
    EXPECT_EQ(wm.ppi, c.ppi);
    EXPECT_EQ(wm.screen_xsize, c.xsize);
    // Bits outside flags_set are not looked at, so a case with 0 here says nothing about the
    // flags.
    EXPECT_EQ(wm.flags & c.flags_set, c.flags_set);
    // The presence of the key counts, not its value: touchcontrol "0" still gives 1. Adding
    // pencontrol brings it back to 0.
    EXPECT_EQ(wm.touch_control, c.touch);
    // hide_virt_kbd wins when both keyboard keys are present.
    EXPECT_EQ(wm.show_virtual_keyboard, c.keyboard);
    EXPECT_EQ(wm.max_fps, c.max_fps);
    if (c.scale256 >= 0) {
        // ui_scale is a factor and the profile's scale is in 256ths, so "512" is 2.0 here and is
        // multiplied back to 512.
        EXPECT_EQ((int)(wm.ui_scale * 256), c.scale256);
    }
}

INSTANTIATE_TEST_SUITE_P(
    keys, init_profile_test,
    ::testing::Values(
        profile_case{"rotate_450", {{"rotate", "450"}}, 1, 1, 110, 320, 0x10, 0, 0, 60, 256},
        profile_case{"rotate_270", {{"rotate", "270"}}, 3, 1, 110, 320, 0x30, 0, 0, 60, 256},
        profile_case{"rotate_negative", {{"rotate", "-90"}}, 0, 1, 110, 320, 0, 0, 0, 60, 256},
        profile_case{"zoom_8_is_1", {{"zoom", "8"}}, 0, 1, 110, 320, 0, 0, 0, 60, 256},
        // The metrics refit the scale to the small screen of 106 x 66 units.
        profile_case{"zoom_3", {{"zoom", "3"}}, 0, 3, 36, 106, 0x6000, 0, 0, 60, -1},
        profile_case{"ppi_and_scale",
                     {{"ppi", "200"}, {"scale", "512"}, {"width", "1280"}, {"height", "1024"}},
                     0,
                     1,
                     200,
                     1280,
                     0,
                     0,
                     0,
                     60,
                     512},
        profile_case{"keyboard_shown", {{"show_virt_kbd", "1"}}, 0, 1, 110, 320, 0, 0, 1, 60, 256},
        profile_case{"keyboard_both",
                     {{"show_virt_kbd", "1"}, {"hide_virt_kbd", "1"}},
                     0,
                     1,
                     110,
                     320,
                     0,
                     0,
                     0,
                     60,
                     256},
        profile_case{"touch", {{"touchcontrol", "0"}}, 0, 1, 110, 320, 0x40, 1, 0, 60, 256},
        profile_case{"touch_and_pen",
                     {{"touchcontrol", "1"}, {"pencontrol", "1"}},
                     0,
                     1,
                     110,
                     320,
                     0,
                     0,
                     0,
                     60,
                     256},
        profile_case{"flags",
                     {{"noborder", ""}, {"nocursor", "0"}, {"fullscreen", "1"}},
                     0,
                     1,
                     110,
                     320,
                     0x806,
                     0,
                     0,
                     60,
                     256},
        // A fixed PPI of half the real one doubles the zoom.
        profile_case{"fixedppi_55", {{"fixedppi", "55"}}, 0, 2, 55, 160, 0, 0, 0, 60, -1},
        // One larger than the real PPI would make the zoom 0.
        profile_case{"fixedppi_too_large", {{"fixedppi", "500"}}, 0, 1, 110, 320, 0, 0, 0, 60, 256},
        profile_case{"fixedppi_negative", {{"fixedppi", "-5"}}, 0, 1, 110, 320, 0, 0, 0, 60, 256},
        // A frame rate of 0 or below would divide by zero.
        profile_case{"maxfps_0", {{"maxfps", "0"}}, 0, 1, 110, 320, 0, 0, 0, 1, 256},
        profile_case{"maxfps_negative", {{"maxfps", "-30"}}, 0, 1, 110, 320, 0, 0, 0, 1, 256},
        // A width below 1 is taken as 1 (the metrics then shrink the scale).
        profile_case{"width_0", {{"width", "0"}}, 0, 1, 110, 1, 0, 0, 0, 60, -1},
        profile_case{"width_given", {{"width", "640"}}, 0, 1, 110, 640, 0, 0, 0, 60, 256}),
    [](const ::testing::TestParamInfo<profile_case> &i) { return std::string(i.param.name); });

// A width or height from the profile outside 1..16384 is brought into it
// with one line naming the key, so the window, the screen and the program's
// WINDOW_XSIZE all agree on a size the 16-bit window fields hold.
TEST_F(init_test, window_sizes_from_the_profile_are_clamped_with_a_line)
{
    struct {
        const char *width, *height;
        int32_t xsize, ysize;
        const char *line; // expected, or null for none
    } cases[] = {
        {"100000", "200", 16384, 200, "MAIN: width 100000 is out of range; 16384 is used\n"},
        {"320", "-5", 320, 1, "MAIN: height -5 is out of range; 1 is used\n"},
        {"0", "200", 1, 200, "MAIN: width 0 is out of range; 1 is used\n"},
        {"16384", "16384", 16384, 16384, nullptr},
    };
    // Profile values outlast a shutdown, so both keys are rewritten in each round and no size is
    // left over from the case before.
    for (auto &c : cases) {
        profile_set_str_value("width", c.width, nullptr);
        profile_set_str_value("height", c.height, nullptr);
        const std::string out = start();
        EXPECT_EQ(wm.screen_xsize, c.xsize) << c.width;
        EXPECT_EQ(wm.screen_ysize, c.ysize) << c.height;
        EXPECT_EQ(wm.device_xsize, c.xsize) << c.width;
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("out of range"), std::string::npos) << out;
        // The window manager is shut down by hand so that the next round makes a fresh start, and
        // the fixture's started flag is cleared along with it.
        win_deinit(&wm);
        started = false;
    }
}

TEST_F(init_test, frame_periods_follow_maxfps)
{
    struct {
        const char *fps;
        int32_t period;
    } cases[] = {{"60", 16}, {"1000", 1}, {"2000", 0}, {"0", 1000}};
    for (auto &c : cases) {
        profile_set_str_value("maxfps", c.fps, nullptr);
        start();
        // The period is 1000 / maxfps in whole numbers: 60 gives 16, and 2000 gives 0, which is
        // accepted. A rate of 0 is raised to 1 first and gives 1000.
        EXPECT_EQ(device_timing.idle_sleep_ms, c.period) << c.fps;
        EXPECT_EQ(device_timing.tick_period_ms, (uint32_t)c.period) << c.fps;
        win_deinit(&wm);
        started = false;
    }
}

TEST_F(init_test, the_text_zoom_follows_the_ppi_and_the_scale)
{
    struct {
        int32_t ppi, zoom;
        float scale;
        int32_t text_zoom;
    } cases[] = {{110, 1, 0, 1}, {200, 1, 0, 2},    {360, 1, 0, 3},   {440, 1, 0, 3},
                 {440, 2, 0, 2}, {200, 1, 1.5f, 3}, {110, 1, 0.5f, 1}};
    for (auto &c : cases) {
        // recalc_text_zoom needs no started window manager, just a zeroed record with these three
        // inputs. A scale of 0 leaves the zoom unscaled: 200 PPI gives 2 with it and 3 with 1.5.
        // At 110 PPI a scale of 0.5 still gives 1, not 0.
        wmanager w{};
        w.ppi = c.ppi;
        w.zoom = c.zoom;
        w.ui_scale = c.scale;
        recalc_text_zoom(&w);
        EXPECT_EQ(w.text_zoom, c.text_zoom) << c.ppi << " " << c.zoom << " " << c.scale;
    }
}

TEST_F(init_test, vsync_from_the_profile_and_by_call)
{
    profile_set_str_value("vsync", "1", nullptr);
    start();
    EXPECT_EQ(dev.last_swap_interval, 1);
    EXPECT_TRUE(wm.flags & WM_FLAG_VSYNC);
    // The call has to change the device's swap interval and the flag together, or the record would
    // disagree with the device.
    device_set_vsync(0, &wm);
    EXPECT_EQ(dev.last_swap_interval, 0);
    EXPECT_FALSE(wm.flags & WM_FLAG_VSYNC);
}

TEST_F(init_test, a_failed_device_start_fails_the_start)
{
    dev.open_result = 1;
    testing::internal::CaptureStdout();
    // win_init is called directly because its return value is under test; it passes on the
    // device's 1.
    EXPECT_EQ(win_init("T", 320, 200, 1, 0, nullptr, &wm), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in device_start() 1\n"), std::string::npos) << out;
    EXPECT_EQ(wm.initialised, 0);
    // The failure must end the start before GL is set up.
    EXPECT_EQ(dev.gl_inits, 0);
    // The pointer is global, so it is cleared here to keep a later test from finding this test's
    // record in it.
    g_wm = nullptr;
}

TEST_F(init_test, present_swaps_only_after_drawing)
{
    start();
    // Changes counted during start-up would make the first present swap, so the count is set to
    // zero first.
    wm.change_counter = 0;
    device_present_frame();
    EXPECT_EQ(dev.swaps, 0);
    screen_changed();
    // The first present uses up the one change, so the second finds nothing new and the swap count
    // stays at 1.
    device_present_frame();
    device_present_frame();
    EXPECT_EQ(dev.swaps, 1);
}

TEST_F(init_test, deinit_releases_a_screen_lock_left_held_and_clears_the_pointer)
{
    start();
    // Two locks without an unlock give the depth of 2 that the warning prints in brackets.
    screen_lock(nullptr, &wm);
    screen_lock(nullptr, &wm);
    testing::internal::CaptureStdout();
    win_deinit(&wm);
    started = false;
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("MAIN: WARNING. Screen is still locked (2)\n"),
        std::string::npos);
    EXPECT_EQ(wm.screen_lock_depth, 0);
    EXPECT_EQ(g_wm, nullptr);
    EXPECT_EQ(dev.closes, 1);
    // Without a window manager the GL lock does nothing.
    device_gl_lock();
    device_gl_unlock();
}

TEST_F(init_test, the_gl_lock_keeps_other_threads_out)
{
    start();
    device_gl_lock();
    // 0 means the thread has not run yet, 1 that it is about to take the lock, and 2 that it got
    // it.
    std::atomic<int> stage{0};
    std::thread other([&] {
        stage = 1;
        device_gl_lock();
        stage = 2;
        device_gl_unlock();
    });
    // Without this wait a thread that is slow to start would leave the stage at 0, and the check
    // for 1 would fail.
    while (stage.load() == 0)
        std::this_thread::yield();
    // This gives the other thread time to get past the lock if it were not held; the stage must
    // still be 1 afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 1);
    // The lock is recursive on its own thread.
    device_gl_lock();
    // This undoes the nested lock and the other thread stays out; the next unlock matches the
    // first lock and lets it in.
    device_gl_unlock();
    device_gl_unlock();
    // The thread uses stage by reference, so it must end before the test returns. After the join
    // the stage is final.
    other.join();
    EXPECT_EQ(stage.load(), 2);
}

TEST_F(init_test, soft_reset_empties_timers_and_requests)
{
    start();
    add_timer([](void *, window_timer *, wmanager *) { return 0; }, nullptr, 5, &wm);
    wm.exit_request = 1;
    wm.restart_request = 1;
    wm.exit_code = 3;
    testing::internal::CaptureStdout();
    wm_soft_reset(&wm);
    // The output is captured to keep it out of the test log and is not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(wm.timer_count, 0);
    EXPECT_EQ(wm.timers[0].handler, nullptr);
    EXPECT_EQ(wm.exit_request + wm.restart_request + wm.exit_code, 0);
    // The emptied list must still accept a timer after the reset, with 1 as the expected return.
    EXPECT_EQ(add_timer([](void *, window_timer *, wmanager *) { return 0; }, nullptr, 5, &wm), 1);
}

} // namespace
