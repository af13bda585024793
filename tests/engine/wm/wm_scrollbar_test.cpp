// The scrollbar: value texts, the compact form with hidden arrows and its
// expanded controller, a bar without range, the wheel, the arrows and the
// change callbacks.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_button.h"
#include "engine/wm/wm_scrollbar.h"

#include <string>

namespace {

// Drives one scrollbar with scripted mouse input and checks its value text, its layout numbers and
// the order of its change callbacks. The make helper creates the bar with callbacks that write
// into a change_log, so a test can read a change back as a sequence of begin, action and end
// lines. A range and value go in through scrollbar_set, and posted events then change the value
// while run_for plays the script. Tests that look at arrow or thumb sizes draw first, after the
// range or value was set.
struct change_log {
    // One entry per callback, a word and a value such as "begin 5", in the order the calls came.
    std::vector<std::string> lines;
};

void on_begin(void *user, window *, int32_t value)
{
    static_cast<change_log *>(user)->lines.push_back("begin " + std::to_string(value));
}
void on_end(void *user, window *, int32_t value)
{
    static_cast<change_log *>(user)->lines.push_back("end " + std::to_string(value));
}
// The value is read from the bar and not passed in, so the entry proves that the new value is
// already in place when the action handler runs.
int on_action(void *user, window *w, wmanager *wm)
{
    static_cast<change_log *>(user)->lines.push_back("action " +
                                                     std::to_string(scrollbar_get_value(w, wm)));
    return 1;
}

class scrollbar_test : public widget_test {
  protected:
    // A member and not a local of make, because the bar is given its address and calls back long
    // after make has returned.
    change_log log;

    // The scrollbar_next_ globals describe the bar about to be created, so they must be set before
    // new_window runs the handler. Drawing at the end leaves the bar laid out for the test.
    window *make(uint8_t compact, uint8_t vertical, int x, int y, int w, int h)
    {
        scrollbar_next_compact = compact;
        scrollbar_next_vertical = vertical;
        scrollbar_next_begin_callback = on_begin;
        scrollbar_next_end_callback = on_end;
        scrollbar_next_begin_user_data = &log;
        scrollbar_next_end_user_data = &log;
        window *s = new_window("slider", (int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h,
                               0x808080, root, scrollbar_handler, &wm);
        set_window_action_handler(s, on_action, &log, &wm);
        show_window(s, &wm);
        recalc_regions(&wm);
        draw_all();
        return s;
    }
    static scrollbar_data *data(window *w) { return static_cast<scrollbar_data *>(w->data); }
    std::string text_of(window *s)
    {
        // Builds the text on demand, so a changed value, offset or name list shows without a draw
        // in between.
        scrollbar_make_value_text(s);
        return data(s)->shown_text;
    }
};

TEST_F(scrollbar_test, the_value_text_shows_offsets_names_and_hexadecimal)
{
    window *s = make(1, 0, 10, 10, 300, 22);
    struct row {
        int32_t max, offset, hex;
        const char *names;
        int32_t value;
        const char *text;
    };
    // The text is value plus offset: 0 - 50 gives "-50". In a name list a single slash separates
    // and a double one is a literal slash, so "Off/On//Auto" holds two names and value 2 falls
    // back to its number. The hexadecimal fraction is value / max of 0x8000, rounded: 32768 / 3 =
    // 10922.67 gives 10923, or 2aab.
    const row rows[] = {
        {100, -50, 0, nullptr, 0, "-50"},
        {100, -50, 0, nullptr, 100, "50"},
        {2, 0, 0, "Off/On//Auto", 0, "Off"},
        {2, 0, 0, "Off/On//Auto", 1, "On/Auto"},
        {2, 0, 0, "Off/On//Auto", 2, "2"},
        {3, 0, SCROLLBAR_HEX_FRACTION, nullptr, 1, "1 (2aab)"},
        {3, 0, SCROLLBAR_HEX_FRACTION, nullptr, 3, "3 (8000)"},
        {3, 0, SCROLLBAR_HEX_FRACTION, "a/b", 1, "b (2aab)"},
        // A bar without range shows the plain number.
        {0, 0, SCROLLBAR_HEX_FRACTION, nullptr, 0, "0"},
        {255, 0, SCROLLBAR_HEX_VALUE, nullptr, 5, "5"},
        {255, 0, SCROLLBAR_HEX_VALUE, nullptr, 200, "200 (c8)"},
    };
    // One bar serves all the rows, so each row sets range, offset, mode and names anew; a null
    // name list also drops the names of the row before.
    for (const row &r : rows) {
        scrollbar_set(s, r.value, r.max, 1, 1, &wm);
        scrollbar_set_value_offset(s, r.offset);
        scrollbar_set_hex_mode(s, r.hex);
        scrollbar_set_values(s, r.names);
        EXPECT_EQ(text_of(s), r.text) << r.value << " of " << r.max;
    }
}

// A compact bar shorter than two arrows hides them; a press opens the
// controller and a drag right by its whole inner width adds max.
TEST_F(scrollbar_test, a_short_compact_bar_drags_through_its_expanded_controller)
{
    // Two arrows of 22 need 44 units and the bar has 40, so the arrows give way and the length is
    // the full 40.
    window *s = make(1, 0, 100, 100, 40, 22);
    scrollbar_set(s, 0, 50, 1, 1, &wm);
    draw_all();
    EXPECT_EQ(data(s)->arrow_size, 0);
    EXPECT_TRUE(data(s)->arrow1->flags & WIN_FLAG_KEEP_HIDDEN);
    EXPECT_EQ(data(s)->length, 40);
    at(0, [&] { post(EV_MOUSE_DOWN, 110, 110, EV_MOUSE_LEFT); });
    // Kept outside the steps because the release needs it too, and the controller is gone by the
    // end.
    int32_t controller_width = 0;
    at(50, [&] {
        ASSERT_NE(data(s)->controller, nullptr);
        controller_width = data(s)->controller->xsize;
        // The controller is 260 wide with 4 units outside its inner width, so this moves 256 units
        // over an inner width of 256 and adds the whole max of 50.
        post(EV_MOUSE_MOVE, 110 + controller_width - 4, 110, EV_MOUSE_LEFT);
    });
    at(100, [&] { post(EV_MOUSE_UP, 110 + controller_width - 4, 110, EV_MOUSE_LEFT); });
    run_for(200);
    EXPECT_EQ(controller_width, 260);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 50);
    EXPECT_EQ(data(s)->controller, nullptr);
    // Only the first and last lines are compared, as the drag may report actions in between.
    EXPECT_EQ(log.lines.front(), "begin 0");
    EXPECT_EQ(log.lines.back(), "end 50");
}

// A bar without range draws empty; a screen of 4 units leaves the
// controller no inner width, and a drag on it still divides by at least 1.
TEST_F(scrollbar_test, a_bar_without_range_and_a_controller_without_width_divide_by_nothing_0)
{
    window *s = make(1, 0, 0, 0, 40, 22);
    scrollbar_set(s, 3, 0, 1, 1, &wm);
    // Forgets the fills of earlier draws, so that only the draw of the bar without range is
    // searched for the colour of the filled part.
    dev.fill_count = 0;
    draw_all();
    const uint32_t filled = blend(wm.color_frame, s->color, 180);
    for (int32_t i = 0; i < dev.fill_count && i < WM_RECORD_FILLS; i++)
        EXPECT_NE(dev.fills[i].color, filled) << "fill " << i;

    scrollbar_set(s, 0, 10, 1, 1, &wm);
    // A controller of 4 units has 4 - 4 = 0 inside. With the divisor held at 1, the drag of 20
    // units asks for 20 * 10 = 200, which is cut to the max of 10.
    wm.screen_xsize = 4;
    at(0, [&] { post(EV_MOUSE_DOWN, 10, 10, EV_MOUSE_LEFT); });
    at(50, [&] {
        ASSERT_NE(data(s)->controller, nullptr);
        EXPECT_EQ(data(s)->controller->xsize, 4);
        post(EV_MOUSE_MOVE, 30, 10, EV_MOUSE_LEFT);
    });
    at(100, [&] { post(EV_MOUSE_UP, 30, 10, EV_MOUSE_LEFT); });
    run_for(200);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 10);
    wm.screen_xsize = 480;
}

TEST_F(scrollbar_test, the_wheel_steps_a_vertical_bar_down_and_up)
{
    window *s = make(0, 1, 400, 0, 26, 300);
    // Value 30, max 300, page 100 and step 15: one notch down gives 45.
    scrollbar_set(s, 30, 300, 100, 15, &wm);
    click_at(0, 410, 100, EV_MOUSE_SCROLL_DOWN);
    run_for(50);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 45);
    // Three notches up go 45, 30, 15, 0; the fourth would reach -15 and must stay at 0.
    click_at(100, 410, 100, EV_MOUSE_SCROLL_UP);
    click_at(150, 410, 100, EV_MOUSE_SCROLL_UP);
    click_at(200, 410, 100, EV_MOUSE_SCROLL_UP);
    click_at(250, 410, 100, EV_MOUSE_SCROLL_UP);
    run_for(300);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 0);
    EXPECT_EQ(log.lines[0], "begin 30");
    EXPECT_EQ(log.lines[1], "action 45");
    EXPECT_EQ(log.lines[2], "end 45");
}

// The arrows step the value; the change begins with the press and ends
// with the release.
TEST_F(scrollbar_test, the_arrows_step_the_value_inside_one_change)
{
    window *s = make(0, 1, 400, 0, 26, 300);
    scrollbar_set(s, 5, 10, 2, 1, &wm);
    draw_all();
    window *down = data(s)->arrow2;
    window *up = data(s)->arrow1;
    click_at(0, cx(down), cy(down));
    run_for(50);
    // After the step down to 6, two clicks on the other arrow give 5 and then 4, each a change of
    // its own in the log.
    click_at(100, cx(up), cy(up));
    click_at(700, cx(up), cy(up));
    run_for(800);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 4);
    // A click acts once, on its release.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"begin 5", "action 6", "end 6", "begin 6",
                                                   "action 5", "end 5", "begin 5", "action 4",
                                                   "end 4"}));
}

TEST_F(scrollbar_test, the_thumb_follows_page_and_value)
{
    window *s = make(0, 1, 400, 0, 26, 252);
    scrollbar_set(s, 0, 199, 100, 1, &wm);
    draw_all();
    // 252 less two arrows of 26; r = 1 + 100 / 200.
    EXPECT_EQ(data(s)->length, 200);
    // The travel is 200 / 1.5 = 133 after cutting the fraction, and the thumb takes the remaining
    // 67.
    EXPECT_EQ(data(s)->travel, 133);
    EXPECT_EQ(data(s)->thumb_length, 67);
    EXPECT_EQ(data(s)->thumb_pos, 0);
    // A value above max is cut to 199, which puts the thumb at the end of its travel, 133.
    scrollbar_set_value(s, 500);
    EXPECT_EQ(scrollbar_get_value(s, &wm), 199);
    draw_all();
    EXPECT_EQ(data(s)->thumb_pos, 133);
    scrollbar_set(s, 0, 0, 0, -1, &wm);
    draw_all();
    EXPECT_EQ(data(s)->thumb_length, 200) << "no range: the thumb fills the bar";
}

} // namespace
