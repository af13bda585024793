// The window manager on the recording window device with the recording
// drawing device: a root window filling a 320 x 200 screen and one window
// whose visible region a test sets to the rectangles it needs.
#pragma once

#include "tests/engine/wm/wm_fixture.h"

#include <initializer_list>

#include "engine/wm/region.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_draw_record.h"

class draw_test : public wm_record_test {
  protected:
    wm_draw_record rec{};
    window *root = nullptr;
    window *win = nullptr;

    void SetUp() override
    {
        wm_record_test::SetUp();
        draw_record_select(&rec);
        start();
        ASSERT_TRUE(started);
        root = new_window("Desktop", 0, 0, 320, 200, 0x000000, nullptr, nullptr, &wm);
        win = new_window("target", 10, 20, 100, 50, 0x808080, root, nullptr, &wm);
        show_window(root, &wm);
        recalc_regions(&wm);
        ASSERT_NE(win->region, nullptr);
        // The font images made at start-up are not part of what a test
        // draws.
        forget();
    }

    void TearDown() override
    {
        wm_record_test::TearDown();
        draw_device_select(nullptr);
    }

    // Clears what was recorded so far, the change counter included.
    void forget()
    {
        const int32_t textures = rec.textures_made;
        draw_record_select(&rec);
        rec.textures_made = textures;
        dev.fill_count = 0;
        wm.change_counter = 0;
    }

    // Makes the window's visible region exactly these screen rectangles
    // (x1, y1, x2, y2).
    void set_region(window *w, std::initializer_list<region_rect> rects)
    {
        region_set_rect(w->region, 0, 0, 0, 0);
        region *one = region_alloc_rect(0, 0, 0, 0);
        for (const region_rect &r : rects) {
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            region_union(w->region, w->region, one);
        }
        region_destroy(one);
    }
};
