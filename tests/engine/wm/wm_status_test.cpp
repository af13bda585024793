// The status line on the injected clock (a second message replaces the
// text and restarts the time, lines set the height, a click removes it) and
// the divider's drag: its value, attached dividers, the follower, and
// windows that were removed while linked.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_font.h"
#include "engine/wm/wm_status.h"

namespace {

// Adds nothing to widget_test; it only gives the status line's tests a suite name of their own.
class status_test : public widget_test {};

TEST_F(status_test, a_second_message_replaces_the_text_and_restarts_the_first_delay)
{
    show_status_message("first", 3, &wm);
    window *w = status_window();
    ASSERT_NE(w, nullptr);
    // The second message comes at 0.8 s, while the first one's 3 s are still running.
    run_for(800);
    show_status_message("second", 10, &wm);
    EXPECT_EQ(status_window(), w); // one strip
    int32_t strips = 0;
    // Counts the strips among the root's children, since a second one could exist although
    // status_window() still returns the first.
    for (int32_t i = 0; i < root->child_count; i++)
        if (root->children[i]->handler == status_window_handler) strips++;
    EXPECT_EQ(strips, 1);

    // The first call's 3 s count again from the second call; its 10 s are
    // not used.
    run_for(2900);
    // The clock is at 3.7 s: past the first call's original end at 3.0 s, but before the restarted
    // end at 3.8 s.
    EXPECT_NE(status_window(), nullptr);
    // This brings the clock to 4.0 s, past the restarted end and far from the second call's 10 s.
    run_for(300);
    EXPECT_EQ(status_window(), nullptr);
    EXPECT_EQ(child_with(status_window_handler), nullptr);
}

TEST_F(status_test, the_strip_runs_along_the_bottom_one_line_height_per_line_plus_one)
{
    struct {
        const char *text;
        int32_t lines;
    } cases[] = {{"one line", 1}, {"two\nlines", 2}, {"a\nb\nc", 3}};
    for (const auto &c : cases) {
        // The strip is not hidden between the rows, so each message also has to resize the strip
        // left by the one before.
        show_status_message(c.text, 0, &wm);
        window *w = status_window();
        ASSERT_NE(w, nullptr);
        recalc_regions(&wm);
        // With a font 8 pixels high, three lines give 3 x 8 + 1 = 25. The strip's top must then
        // lie 25 above the screen's bottom, so that it grows upwards.
        const int32_t h = c.lines * font_char_y_size(w->font) + 1;
        EXPECT_EQ(w->ysize, h) << c.text;
        EXPECT_EQ(w->y, wm.screen_ysize - h) << c.text;
        EXPECT_EQ(w->x, 0);
        EXPECT_EQ(w->xsize, wm.screen_xsize);
    }
    hide_status_message(&wm);
    EXPECT_EQ(status_window(), nullptr);
}

// Presses, moves and touches on the strip are taken without effect, so they
// reach nothing below it; keys and focus changes are left to the others.
TEST_F(status_test, the_strip_takes_presses_moves_and_touches_and_nothing_else)
{
    show_status_message("keep", 5, &wm);
    window *w = status_window();
    ASSERT_NE(w, nullptr);
    // An answer of 1 means the event was taken. The mouse release is not in the table, because a
    // full click removes the strip, as the next test shows.
    const struct {
        int32_t type;
        int answer;
    } cases[] = {{EV_MOUSE_DOWN, 1}, {EV_MOUSE_MOVE, 1}, {EV_TOUCH_BEGIN, 1},
                 {EV_TOUCH_MOVE, 1}, {EV_TOUCH_END, 1},  {EV_KEY_DOWN, 0},
                 {EV_KEY_UP, 0},     {EV_FOCUS, 0},      {EV_UNFOCUS, 0}};
    for (const auto &c : cases) {
        window_event e{};
        e.type = c.type;
        e.window = w;
        e.key = EV_MOUSE_LEFT;
        // The handler is called directly, so the answers do not depend on how events are routed to
        // windows.
        EXPECT_EQ(status_window_handler(&e, &wm), c.answer) << c.type;
    }
    EXPECT_EQ(status_window(), w) << "none of them removes the strip";
    hide_status_message(&wm);
}

TEST_F(status_test, a_click_on_the_strip_removes_it_and_its_timer)
{
    show_status_message("click me", 5, &wm);
    window *w = status_window();
    ASSERT_NE(w, nullptr);
    recalc_regions(&wm);
    click_at(10, cx(w), cy(w));
    // Far less than the message's 5 s, so it can only be the click that removed the strip.
    run_for(200);
    EXPECT_EQ(status_window(), nullptr);
    int32_t live = 0;
    // A timer left behind would later fire for a strip that is gone, so the list is searched for
    // the strip's timer handler.
    for (int32_t i = 0; i < wm.timer_count; i++)
        if (wm.timers[i].handler == status_message_timer) live++;
    EXPECT_EQ(live, 0);
}

// Keeps the values in the order of the action calls, so a test can check both how often the action
// ran and what it saw.
struct value_log {
    std::vector<int32_t> values;
};

int on_value(void *user, window *win, wmanager *)
{
    // The value is read during the call, which shows that the divider has already updated it when
    // its action runs.
    static_cast<value_log *>(user)->values.push_back(divider_get_value(win));
    return 0;
}

// Builds dividers whose action writes to log and drags them with posted mouse events. The log is a
// member, so it stays valid for as long as the test can trigger an action.
class divider_test : public widget_test {
  protected:
    value_log log;

    window *make_divider(int x, int y, int xsize, int ysize, int32_t min = 0, int32_t max = 0)
    {
        // The range goes through these globals, so it must be set before new_window. Both are
        // written each time, so a divider made without a range does not take over the one before.
        divider_next_min = min;
        divider_next_max = max;
        window *d = new_window("divider", (int16_t)x, (int16_t)y, (int16_t)xsize, (int16_t)ysize,
                               0x808080, root, divider_handler, &wm);
        set_window_action_handler(d, on_value, &log, &wm);
        show_window(d, &wm);
        recalc_regions(&wm);
        return d;
    }

    void drag(window *d, int dy, int dx = 0)
    {
        // The centre is taken once, before the press. The divider moves during the drag, and
        // reading it again would shift the later points.
        const int x = cx(d), y = cy(d);
        post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_MOVE, x + dx, y + dy, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, x + dx, y + dy, EV_MOUSE_LEFT);
        run_for(100);
    }
};

TEST_F(divider_test, the_value_follows_the_vertical_drag_within_its_range)
{
    window *d = make_divider(0, 100, 480, 6, 0, 100);
    // Starting at 50 leaves room both ways: the drag by 30 gives 80, and the one by -80 ends
    // exactly at the minimum, 0.
    static_cast<divider_data *>(d->data)->value = 50;
    drag(d, 30);
    EXPECT_EQ(divider_get_value(d), 80);
    EXPECT_EQ(d->y, 130);
    drag(d, -80);
    EXPECT_EQ(divider_get_value(d), 0);
    // One entry for each drag, so the action ran once per drag.
    ASSERT_EQ(log.values.size(), 2u);
    EXPECT_EQ(log.values[0], 80);
    EXPECT_EQ(log.values[1], 0);

    // Without a range there is no value and no action.
    window *plain = make_divider(0, 250, 480, 6);
    drag(plain, 10);
    EXPECT_EQ(plain->y, 260);
    EXPECT_EQ(log.values.size(), 2u);
}

TEST_F(divider_test, a_follower_below_is_pushed_down_and_never_pulled_back)
{
    window *d = make_divider(0, 100, 480, 6);
    window *below = new_window("below", 0, 150, 480, 40, 0x404040, root, null_window_handler, &wm);
    show_window(below, &wm);
    divider_set_follower(d, below);
    drag(d, 60); // the divider's bottom moves to 166
    EXPECT_EQ(d->y, 160);
    EXPECT_EQ(below->y, 166);
    // The divider's bottom goes back to 66, but the follower stays where it was pushed.
    drag(d, -100);
    EXPECT_EQ(d->y, 60);
    EXPECT_EQ(below->y, 166);
}

TEST_F(divider_test, attached_dividers_move_along_and_keep_their_own_followers)
{
    window *d = make_divider(0, 100, 240, 6);
    window *other = make_divider(240, 100, 240, 6);
    window *above = new_window("above", 240, 40, 240, 50, 0x404040, root, null_window_handler, &wm);
    show_window(above, &wm);
    // The follower belongs to the attached divider and not to the dragged one, so it moves only if
    // the attached one handles its own followers.
    divider_set_follower(other, above);
    divider_attach_window(d, other, 0);
    drag(d, -30, 4);
    EXPECT_EQ(d->y, 70);
    EXPECT_EQ(d->x, 4);
    EXPECT_EQ(other->y, 70);
    EXPECT_EQ(other->x, 244);
    // The attached divider goes from 100 to 70, and the window above is 50 high: 70 - 50 = 20.
    EXPECT_EQ(above->y, 20); // its bottom is the attached divider's top
}

TEST_F(divider_test, a_linked_window_that_was_removed_is_forgotten)
{
    window *d = make_divider(0, 100, 480, 6);
    window *gone = new_window("gone", 0, 200, 480, 20, 0x404040, root, null_window_handler, &wm);
    show_window(gone, &wm);
    // The window is linked in both ways, as attached window and as follower, so both links have to
    // be dropped.
    divider_attach_window(d, gone, 1);
    divider_set_follower(d, gone);
    remove_window(gone, &wm);
    // A new window may take the removed one's record.
    window *fresh = new_window("fresh", 0, 200, 480, 20, 0x404040, root, null_window_handler, &wm);
    // Without the reuse the test would prove nothing, since a stale link would then not point at
    // the new window.
    ASSERT_EQ(fresh, gone); // the record is reused
    show_window(fresh, &wm);
    recalc_regions(&wm);
    // The divider's bottom ends at 256, past the new window's top at 200. A remaining follower
    // link would push that window to 256, and a remaining attachment would move it by 150.
    drag(d, 150);
    EXPECT_EQ(d->y, 250);
    EXPECT_EQ(fresh->x, 0);
    EXPECT_EQ(fresh->y, 200);
}

TEST_F(divider_test, the_press_tints_the_divider_and_the_release_restores_it)
{
    window *d = make_divider(0, 100, 480, 6);
    // Saved before the press, as the tint replaces the window's colour until the release.
    const uint32_t own = d->color;
    post(EV_MOUSE_DOWN, cx(d), cy(d), EV_MOUSE_LEFT);
    run_for(50);
    EXPECT_EQ(d->color, blend(own, wm.color_text, 40));
    EXPECT_EQ(static_cast<divider_data *>(d->data)->pressed, 1);
    post(EV_MOUSE_UP, cx(d), cy(d), EV_MOUSE_LEFT);
    run_for(50);
    EXPECT_EQ(d->color, own);
    EXPECT_EQ(static_cast<divider_data *>(d->data)->pressed, 0);
}

} // namespace
