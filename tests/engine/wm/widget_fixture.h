// The widgets on the recording devices: a started window manager on a
// 480 x 320 screen with a shown root window, a clock that the idle sleeps
// move forward, and a script of input posted when the clock reaches its
// time, so that modal operations, which wait inside the call, see input
// arrive while they wait.
#pragma once

#include "tests/engine/wm/wm_fixture.h"

#include <functional>

#include "engine/wm/wm_draw_record.h"
#include "engine/wm/wm_widget.h"

class widget_test : public wm_record_test {
  protected:
    wm_draw_record rec{};
    window *root = nullptr;
    uint32_t t0 = 0;

    struct step {
        uint32_t at_ms; // since t0
        std::function<void()> action;
    };
    std::vector<step> script;
    size_t next_step = 0;

    enum { WAIT_BUDGET_MS = 120000 };

    virtual void configure() {}

    void SetUp() override
    {
        wm_record_test::SetUp();
        draw_record_select(&rec);
        configure();
        start(480, 320);
        ASSERT_TRUE(started);
        dev.advance_on_sleep = 1;
        dev.input = input;
        dev.input_user = this;
        root = new_window("Desktop", 0, 0, (int16_t)wm.screen_xsize, (int16_t)wm.screen_ysize,
                          0x102030, nullptr, desktop_handler, &wm);
        show_window(root, &wm);
        recalc_regions(&wm);
        t0 = dev.now_ms;
    }

    void TearDown() override
    {
        dev.input = nullptr;
        wm_record_test::TearDown();
        draw_device_select(nullptr);
    }

    static int input(wmanager *, void *user)
    {
        widget_test *t = static_cast<widget_test *>(user);
        // A modal loop that never ends fails its test instead of hanging it.
        if (t->dev.now_ms - t->t0 > WAIT_BUDGET_MS && !t->wm.exit_request) {
            ADD_FAILURE() << "still waiting after " << WAIT_BUDGET_MS << " ms";
            t->wm.exit_request = 1;
        }
        int ran = 0;
        while (t->next_step < t->script.size() &&
               t->dev.now_ms - t->t0 >= t->script[t->next_step].at_ms) {
            // The action may add steps, so it is taken out first.
            std::function<void()> action = t->script[t->next_step++].action;
            action();
            ran = 1;
        }
        return ran;
    }

    // Runs an action when the clock reaches t0 + ms.
    void at(uint32_t ms, std::function<void()> action) { script.push_back({ms, action}); }

    void post(uint16_t type, int x, int y, uint16_t key, uint16_t flags = 0)
    {
        send_simple_event(nullptr, type, flags, (int16_t)x, (int16_t)y, key, 1024, &wm);
    }
    void key_at(uint32_t ms, uint16_t key, uint16_t flags = 0)
    {
        at(ms, [=] {
            post(EV_KEY_DOWN, 0, 0, key, flags);
            post(EV_KEY_UP, 0, 0, key, flags);
        });
    }
    void click_at(uint32_t ms, int x, int y, uint16_t button = EV_MOUSE_LEFT)
    {
        at(ms, [=] {
            post(EV_MOUSE_DOWN, x, y, button);
            post(EV_MOUSE_UP, x, y, button);
        });
    }
    // The centre of a window on the screen.
    static int cx(const window *w) { return w->screen_x + w->xsize / 2; }
    static int cy(const window *w) { return w->screen_y + w->ysize / 2; }

    // Runs the main loop for ms of the injected clock.
    void run_for(uint32_t ms)
    {
        const uint32_t end = dev.now_ms + ms;
        window_event e;
        while ((int32_t)(dev.now_ms - end) < 0) {
            event_loop_step(&e, &wm);
            event_loop_idle(&wm);
        }
    }

    // Draws the whole tree as the idle step does.
    void draw_all()
    {
        wm.drawing_now = 1;
        draw_window(wm.root, &wm);
        wm.drawing_now = 0;
    }

    // The root's child of that handler, last first; null when none.
    window *child_with(window_handler h, window *parent = nullptr)
    {
        window *p = parent ? parent : root;
        for (int32_t i = p->child_count - 1; i >= 0; i--)
            if (p->children[i]->handler == h) return p->children[i];
        return nullptr;
    }
};
