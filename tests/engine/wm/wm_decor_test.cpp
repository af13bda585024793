// Decorated windows: layout by the flags, minimising, dragging, maximising
// and the close button.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_decor.h"

namespace {

class decor_test : public widget_test {
  public:
    struct rect {
        int x, y, w, h;
        bool operator==(const rect &o) const
        {
            return x == o.x && y == o.y && w == o.w && h == o.h;
        }
    };

  protected:
    window *frame = nullptr;
    window *inner = nullptr;
    decorator_data *d = nullptr;

    void make(int32_t flags, int32_t w = 200, int32_t h = 100, int32_t x = 40, int32_t y = 50)
    {
        frame = new_decorated_window_at("Inner", x, y, w, h, 0x445566, root, null_window_handler,
                                        flags, &wm);
        ASSERT_NE(frame, nullptr);
        inner = frame->children[0];
        d = static_cast<decorator_data *>(frame->data);
        show_window(frame, &wm);
        recalc_regions(&wm);
    }
    static rect of(const window *w) { return {w->x, w->y, w->xsize, w->ysize}; }
    void drag(int x1, int y1, int x2, int y2, uint16_t flags = 0)
    {
        post(EV_MOUSE_DOWN, x1, y1, EV_MOUSE_LEFT, flags);
        post(EV_MOUSE_MOVE, x2, y2, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, x2, y2, EV_MOUSE_LEFT, flags);
        window_event e;
        for (int i = 0; i < 3; i++)
            event_loop_step(&e, &wm);
        // Far apart enough not to make the next press a double click.
        device_record_advance(&dev, 1000);
    }
};

std::ostream &operator<<(std::ostream &os, const decor_test::rect &r)
{
    return os << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

// b 7, h 19 at this screen's metrics.
TEST_F(decor_test, layout_follows_the_flags)
{
    ASSERT_EQ(wm.decor_border_size, 7);
    ASSERT_EQ(wm.decor_header_size, 19);
    struct row {
        int32_t flags, x, y, w, h;
        rect frame, inner;
    };
    const row rows[] = {
        // The inner window lands on the position asked for.
        {0, 40, 50, 200, 100, {33, 24, 214, 133}, {7, 26, 200, 100}},
        {DECOR_NO_BORDER, 40, 50, 200, 100, {40, 31, 200, 119}, {0, 19, 200, 100}},
        {DECOR_NO_HEADER, 40, 50, 200, 100, {33, 43, 214, 114}, {7, 7, 200, 100}},
        {DECOR_CENTER, 40, 50, 200, 100, {133, 93, 214, 133}, {7, 26, 200, 100}},
        // Larger than the screen, centred and kept inside: cut to it at 0.
        {DECOR_CENTER | DECOR_KEEP_INSIDE, 0, 0, 600, 400, {0, 0, 480, 320}, {7, 26, 466, 287}},
        {DECOR_FULL_PARENT, 5, 5, 10, 10, {-7, -26, 494, 353}, {7, 26, 480, 320}},
    };
    for (const row &r : rows) {
        make(r.flags, r.w, r.h, r.x, r.y);
        EXPECT_EQ(of(frame), r.frame) << "flags " << r.flags;
        EXPECT_EQ(of(inner), r.inner) << "flags " << r.flags;
        remove_window(frame, &wm);
    }
}

// With both buttons the header alone is 2b + 3 sb wide; the inner window
// becomes empty, never of a negative size, and comes back on restore.
TEST_F(decor_test, minimising_with_both_buttons_leaves_the_header_and_an_empty_inner_window)
{
    ASSERT_EQ(wm.scrollbar_size, 26);
    make(DECOR_CLOSE_BUTTON | DECOR_MINIMIZE_BUTTON);
    ASSERT_NE(d->close_button, nullptr);
    ASSERT_NE(d->minimize_button, nullptr);
    decorator_minimize_action(d, d->minimize_button, &wm);
    EXPECT_EQ(frame->xsize, 92);
    EXPECT_EQ(frame->ysize, 26);
    EXPECT_EQ(inner->xsize, 78);
    EXPECT_EQ(inner->ysize, 0);
    decorator_minimize_action(d, d->minimize_button, &wm);
    EXPECT_EQ(of(frame), (rect{33, 24, 214, 133}));
    EXPECT_EQ(of(inner), (rect{7, 26, 200, 100}));
}

TEST_F(decor_test, the_buttons_sit_at_the_right_end_of_the_header)
{
    make(DECOR_CLOSE_BUTTON | DECOR_MINIMIZE_BUTTON);
    EXPECT_EQ(of(d->close_button), (rect{214 - 9 - 26, 0, 26, 26}));
    EXPECT_EQ(of(d->minimize_button), (rect{214 - 36 - 26, 0, 26, 26}));
}

TEST_F(decor_test, dragging_the_right_edge_stops_at_16)
{
    make(0);
    // The right edge, below the top border.
    drag(33 + 210, 24 + 60, 0, 24 + 60);
    EXPECT_EQ(frame->xsize, 16);
    EXPECT_EQ(frame->x, 33);
    EXPECT_EQ(inner->xsize, 2);
}

// A press in the top border moves the frame even right at its side edge;
// the same press below the border takes the edge.
TEST_F(decor_test, a_press_in_the_top_border_moves_even_near_the_sides)
{
    make(0);
    drag(33 + 2, 24 + 3, 33 + 2 + 20, 24 + 3 + 10);
    EXPECT_EQ(of(frame), (rect{53, 34, 214, 133}));
    drag(53 + 2, 34 + 50, 53 + 2 + 20, 34 + 50);
    EXPECT_EQ(of(frame), (rect{73, 34, 194, 133}));
}

TEST_F(decor_test, double_clicks_maximise_and_restore_and_dragging_restores_the_size)
{
    make(0);
    const rect before = of(frame);
    drag(100, 30, 100, 30, EV_FLAG_DOUBLE_CLICK);
    EXPECT_EQ(of(frame), (rect{0, 0, 480, 320}));
    EXPECT_EQ(of(inner), (rect{7, 26, 466, 287}));
    drag(100, 10, 100, 10, EV_FLAG_DOUBLE_CLICK);
    EXPECT_EQ(of(frame), before);
    drag(100, 30, 100, 30, EV_FLAG_DOUBLE_CLICK);
    drag(100, 10, 130, 20);
    EXPECT_EQ(d->maximized, 0);
    EXPECT_EQ(of(frame), (rect{30, 10, 214, 133}));
}

// "x" asks the inner window to close; the fixed flag keeps the frame still.
int g_close_requests = 0;
int closing_handler(window_event *e, wmanager *)
{
    if (e->type == EV_CLOSE_REQUEST) g_close_requests++;
    return 0;
}

TEST_F(decor_test, the_close_button_posts_a_close_request_and_fixed_frames_stay)
{
    frame = new_decorated_window("c", 100, 60, 0, root, closing_handler,
                                 DECOR_CLOSE_BUTTON | DECOR_FIXED | DECOR_CENTER, &wm);
    show_window(frame, &wm);
    recalc_regions(&wm);
    d = static_cast<decorator_data *>(frame->data);
    g_close_requests = 0;
    click_at(0, cx(d->close_button), cy(d->close_button));
    run_for(100);
    EXPECT_EQ(g_close_requests, 1);
    const rect before = of(frame);
    drag(frame->screen_x + 40, frame->screen_y + 3, frame->screen_x + 90, frame->screen_y + 40);
    EXPECT_EQ(of(frame), before);
}

} // namespace
