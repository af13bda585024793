// A dialog on the real window device under a private Xvfb: its buttons are
// drawn in the button colour, an xdotool click on "No" answers 1, and keys
// typed with Shift held reach its text item.
#include <gtest/gtest.h>

#include "engine/base/mem.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_draw.h"
#include "tests/support/wm_xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

const auto rgb = wm_xvfb_rgb;

// Where the test's helper thread clicks, published by the main thread once
// the dialog's buttons are placed.
struct target {
    std::atomic<int> x{-1}, y{-1};
    int probe_x = 0, probe_y = 0; // a point inside the button, clear of its caption
};

class widget_x11_test : public wm_xvfb_test {
  protected:
    target where;

    widget_x11_test()
    {
        config.title = "Velmoran widget test";
        config.root_color = 0x402010;
        config.root_handler = wm_xvfb_counting_root;
        config.drawn = [] { return wm_xvfb_root_draws > 0; };
    }
    void configure() override
    {
        profile_set_int_value("width", 480, nullptr);
        profile_set_int_value("height", 320, nullptr);
    }
    void SetUp() override
    {
        wm_xvfb_root_draws = 0;
        wm_xvfb_test::SetUp();
    }

    int xdotool(const std::string &args) const
    {
        const std::string cmd = "DISPLAY=:" + std::to_string(server.display_number) + " xdotool " +
                                args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }

    // A timer on the main thread, inside the dialog's loop, publishes the
    // centre of the dialog's button k and a point near its top left.
    static int publish(void *user, window_timer *t, wmanager *wm)
    {
        auto *self = static_cast<widget_x11_test *>(user);
        window *frame = nullptr;
        for (int32_t i = 0; i < wm->root->child_count; i++)
            if (wm->root->children[i]->handler == decorator_handler) frame = wm->root->children[i];
        if (!frame || !frame->child_count) return 0;
        dialog_data *d = static_cast<dialog_data *>(frame->children[0]->data);
        window *b = d->buttons[d->button_count - 1];
        if (!b->region || b->region->count == 0) return 0;
        self->where.probe_x = b->screen_x + 3;
        self->where.probe_y = b->screen_y + 3;
        self->where.y = b->screen_y + b->ysize / 2;
        self->where.x = b->screen_x + b->xsize / 2;
        remove_timer(t->id, wm);
        return 0;
    }

    // The helper: waits for the position and for the button's pixels on the
    // server, then types and clicks.
    std::thread helper(const std::string &keys, uint32_t *probed)
    {
        return std::thread([this, keys, probed] {
            Display *d = XOpenDisplay((":" + std::to_string(server.display_number)).c_str());
            if (!d) return;
            const long end = wm_xvfb_now_ms() + 10000;
            const uint32_t want = rgb(wm.color_btn);
            while (wm_xvfb_now_ms() < end) {
                if (where.x >= 0) {
                    XImage *img = XGetImage(d, (Window)wm.x_window, where.probe_x, where.probe_y, 1,
                                            1, AllPlanes, ZPixmap);
                    const uint32_t p = img ? (uint32_t)XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
                    if (img) XDestroyImage(img);
                    if (p == want) {
                        *probed = p;
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XSetInputFocus(d, (Window)wm.x_window, RevertToParent, CurrentTime);
            XSync(d, False);
            XCloseDisplay(d);
            const std::string id = std::to_string(wm.x_window);
            if (!keys.empty()) xdotool(keys);
            xdotool("mousemove --window " + id + " " + std::to_string(where.x) + " " +
                    std::to_string(where.y) + " click 1");
        });
    }
};

TEST_F(widget_x11_test, a_click_on_no_answers_1_and_the_buttons_show_their_colour)
{
    add_timer(publish, this, 0, &wm);
    uint32_t probed = 0;
    std::thread t = helper("", &probed);
    const int r = show_dialog("Save the changes?", "Yes;No");
    t.join();
    EXPECT_EQ(probed, rgb(wm.color_btn));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(wm.root->child_count, 0);
}

// Shift held down with xdotool turns "2" into "@" in the dialog's focused
// text item; the last button ends the dialog and the item keeps the text.
TEST_F(widget_x11_test, keys_typed_with_shift_reach_the_text_item)
{
    dialog_item items[2] = {};
    items[0].type = DIALOG_ITEM_TEXT;
    items[0].flags = DIALOG_ITEM_FLAG_FOCUS;
    dialog_next_items = items;
    add_timer(publish, this, 0, &wm);
    uint32_t probed = 0;
    std::thread t = helper("key a keydown shift key 2 keyup shift key b", &probed);
    const int r = show_dialog("Name", "OK");
    t.join();
    EXPECT_EQ(r, 0);
    ASSERT_NE(items[0].text, nullptr);
    EXPECT_STREQ(items[0].text, "a@b");
    bmem_free(items[0].text);
}

} // namespace
