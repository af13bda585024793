// The button and the label: activation by release, the touch margin, the
// autorepeat rates on the injected clock, menu buttons and focus return.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_button.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_popup.h"

namespace {

struct activity {
    std::vector<uint32_t> actions; // ms since the start of each action call
    int callbacks = 0;
    uint32_t start = 0;
    wm_record_device *dev = nullptr;
};

int on_action(void *user, window *, wmanager *)
{
    activity *a = static_cast<activity *>(user);
    a->actions.push_back(a->dev->now_ms - a->start);
    return 0;
}

int on_callback(void *user, window *, wmanager *)
{
    static_cast<activity *>(user)->callbacks++;
    return 0;
}

class button_test : public widget_test {
  protected:
    activity act;
    window *button = nullptr;
    window *before = nullptr; // had the focus before the button

    void make(uint8_t autorepeat = 0, const char *menu = nullptr)
    {
        act.dev = &dev;
        act.start = dev.now_ms;
        before = new_window("before", 300, 200, 50, 50, 0, root, null_window_handler, &wm);
        show_window(before, &wm);
        set_focus_window(before, &wm);
        button_next_autorepeat = autorepeat;
        button_next_callback = on_callback;
        button_next_user_data = &act;
        button_next_menu = menu;
        button = new_window("Press", 100, 100, 60, 24, 0x808080, root, button_handler, &wm);
        set_window_action_handler(button, on_action, &act, &wm);
        show_window(button, &wm);
        recalc_regions(&wm);
    }
};

// Released where it was pressed, or within the touch margin with touch
// control, the button acts; released farther out it only gives the focus
// back and calls its own callback.
TEST_F(button_test, a_release_acts_inside_the_button_and_its_touch_margin)
{
    struct row {
        int32_t touch;
        int dx; // release this far right of the button's right edge
        size_t actions;
    };
    const row rows[] = {{0, -1, 1}, {0, 1, 0}, {1, 13, 1}, {1, 14, 0}};
    for (const row &r : rows) {
        wm.touch_control = r.touch;
        make();
        ASSERT_EQ(static_cast<button_data *>(button->data)->touch_margin, r.touch ? 13 : 0);
        at(dev.now_ms - t0, [&] {
            post(EV_MOUSE_DOWN, 130, 110, EV_MOUSE_LEFT);
            post(EV_MOUSE_MOVE, 160 + r.dx - 1, 110, EV_MOUSE_LEFT);
            post(EV_MOUSE_UP, 160 + r.dx - 1, 110, EV_MOUSE_LEFT);
        });
        run_for(100);
        EXPECT_EQ(act.actions.size(), r.actions) << "touch " << r.touch << " dx " << r.dx;
        EXPECT_EQ(act.callbacks, 1);
        EXPECT_EQ(wm.focus_window, before);
        remove_window(button, &wm);
        remove_window(before, &wm);
        act = activity{};
        device_record_advance(&dev, 1000);
    }
}

// Held for 10 s at 60 frames a second: once at 0.5 s, then about every
// 50 ms until 3.5 s, then on every frame tick; the release inside adds one.
TEST_F(button_test, an_autorepeat_button_speeds_up_the_longer_it_is_held)
{
    make(1);
    at(0, [&] { post(EV_MOUSE_DOWN, 130, 110, EV_MOUSE_LEFT); });
    at(10000, [&] { post(EV_MOUSE_UP, 130, 110, EV_MOUSE_LEFT); });
    run_for(10100);
    const std::vector<uint32_t> &t = act.actions;
    ASSERT_GT(t.size(), 100u);
    EXPECT_GE(t[0], 500u);
    EXPECT_LT(t[0], 520u);
    const uint32_t frame = 1000 / 60;
    size_t i = 1;
    for (; i < t.size() && t[i] < 3500; i++) {
        EXPECT_GE(t[i] - t[i - 1], 50u) << i;
        EXPECT_LE(t[i] - t[i - 1], 50u + frame + 1) << i;
    }
    EXPECT_GT(i, 40u);
    for (i++; i + 1 < t.size() && t[i] < 9990; i++)
        EXPECT_LE(t[i] - t[i - 1], frame + 1) << "every frame tick from 3.5 s, at " << t[i];
    EXPECT_GE(t.back(), 10000u) << "the release runs it once more";
    EXPECT_EQ(static_cast<button_data *>(button->data)->timer, -1);
    EXPECT_EQ(wm.timer_count, 0);
}

// A popup closed without a choice: action_code -1, the menu item stays,
// and the release inside still calls the action handler.
TEST_F(button_test, a_menu_button_closed_without_a_choice_keeps_its_item)
{
    make(0, "Small\nMedium\nLarge");
    button_set_menu_item(button, 1);
    click_at(0, 130, 110);
    // The popup opens at the button; a press far from it closes it.
    click_at(200, 400, 300);
    run_for(400);
    EXPECT_EQ((int32_t)button->action_code, -1);
    EXPECT_EQ(button_get_menu_item(button), 1);
    EXPECT_EQ(act.actions.size(), 1u);
    EXPECT_EQ(child_with(popup_handler), nullptr);
}

TEST_F(button_test, a_menu_choice_becomes_the_menu_item_and_the_action_code)
{
    make(0, "Small\nMedium\nLarge");
    click_at(0, 130, 110);
    // The third row of the popup, which opens at the button's position
    // under the button's name as its title.
    const int row_y = 100 + 2 + 3 * wm.list_item_ysize + wm.list_item_ysize / 2;
    click_at(200, 110, row_y);
    run_for(400);
    EXPECT_EQ((int32_t)button->action_code, 2);
    EXPECT_EQ(button_get_menu_item(button), 2);
    EXPECT_EQ(act.actions.size(), 1u);
}

// Frame style 0 outlines the button; style 1 draws no line at all.
TEST_F(button_test, frame_styles_draw_their_lines)
{
    struct row {
        uint8_t style;
        int32_t lines;
    };
    for (const row &r : {row{0, 4}, row{1, 0}, row{2, 2}, row{3, 2}}) {
        button_next_frame_style = r.style;
        window *b = new_window("", 10, 10, 40, 20, 0, root, button_handler, &wm);
        show_window(b, &wm);
        recalc_regions(&wm);
        draw_record_select(&rec);
        wm.drawing_now = 1;
        draw_window(b, &wm);
        wm.drawing_now = 0;
        EXPECT_EQ(rec.line_count, r.lines) << "style " << (int)r.style;
        remove_window(b, &wm);
    }
}

TEST_F(button_test, the_caption_copy_replaces_the_name_and_goes_with_the_button)
{
    make();
    EXPECT_EQ(button_size_for_text("", button), wm.scrollbar_size);
    button_set_text(button, "A much longer caption", &wm);
    EXPECT_STREQ(static_cast<button_data *>(button->data)->caption, "A much longer caption");
    EXPECT_EQ(button_size_for_text("A much longer caption", button),
              font_string_x_size("A much longer caption", button->font) + 4);
    button_set_text(button, nullptr, &wm);
    EXPECT_EQ(static_cast<button_data *>(button->data)->caption, nullptr);
    button_set_text(button, "kept", &wm);
    // Removing the button frees the copy: the fixture checks no block is
    // left.
}

int g_focused = 0;
TEST_F(button_test, a_label_gives_the_focus_back_on_release)
{
    window *field = new_window("field", 0, 0, 50, 20, 0, root, null_window_handler, &wm);
    window *label = new_window("Label", 100, 100, 80, 20, 0, root, label_handler, &wm);
    show_window(field, &wm);
    show_window(label, &wm);
    recalc_regions(&wm);
    set_focus_window(field, &wm);
    at(0, [&] { post(EV_MOUSE_DOWN, 110, 110, EV_MOUSE_LEFT); });
    at(50, [&] { g_focused = wm.focus_window == label; });
    at(100, [&] { post(EV_MOUSE_UP, 110, 110, EV_MOUSE_LEFT); });
    run_for(200);
    EXPECT_EQ(g_focused, 1);
    EXPECT_EQ(wm.focus_window, field);
}

} // namespace
