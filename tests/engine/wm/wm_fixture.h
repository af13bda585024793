// A window manager on the recording device for the unit tests: the memory
// manager, the default profile, an injected clock, and a check at the end
// that no engine block was left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device_record.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_tree.h"
#include "tests/support/test_support.h"

class wm_record_test : public ::testing::Test {
  protected:
    wmanager wm{};
    wm_record_device dev{};
    bool started = false;

    void SetUp() override
    {
        test_base_start();
        profile_set_file_list(nullptr);
        profile_new(nullptr);
        device_record_select(&dev);
        // Start the clocks away from 0 so that differences are not hidden
        // by a zero start.
        dev.now_ms = 100000;
        dev.now_hires = 5000000;
    }

    void TearDown() override
    {
        if (started) {
            if (wm.root) remove_window(wm.root, &wm);
            win_deinit(&wm);
        }
        profile_close(nullptr);
        device_select(nullptr);
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    // Starts the window manager with the profile as the test left it; the
    // start-up lines are returned.
    std::string start(int32_t width = 320, int32_t height = 200)
    {
        testing::internal::CaptureStdout();
        const int r = win_init("Test", width, height, 1, 0, nullptr, &wm);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0) << out;
        started = r == 0;
        return out;
    }
};
