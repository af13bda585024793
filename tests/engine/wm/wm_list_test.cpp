// The list: scrolling an item to the middle, keys on empty and full lists,
// the click actions, the wheel and the autoscroll at the edges.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/base/list.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_list.h"

#include <string>

namespace {

// Drives a list window with scripted input on the fixture's clock and compares the model's
// selection and scroll with worked values. Most tests call make(), queue input with key_at(),
// click_at() or at(), and let run_for() deliver it. Actions reach on_action(), which appends them
// to the record passed as its user pointer, so their order is checked too. Scroll is counted in
// pixels, and rows are list_item_ysize high.
struct seen_action {
    std::vector<std::pair<int32_t, int32_t>> calls; // action, action_code
};

int on_action(void *user, window *w, wmanager *wm)
{
    // The cast turns an action code of 0xFFFFFFFF into -1, the value the empty-list test expects
    // when nothing is selected.
    static_cast<seen_action *>(user)->calls.push_back(
        {list_get_action(w, wm), (int32_t)w->action_code});
    return 0;
}

class list_test : public widget_test {
  protected:
    seen_action seen;
    window *list = nullptr;
    int32_t ih = 0;

    // Leaves the list shown, focused and drawn once. The draw matters because a selection made
    // earlier scrolls only at the first draw. With `rows` visible rows, the furthest scroll is
    // (items - rows) * ih.
    void make(int32_t items, int32_t rows = 10)
    {
        ih = wm.list_item_ysize;
        list = new_window("list", 0, 0, 300, (int16_t)(rows * ih), 0xFFFFFF, root, list_handler,
                          &wm);
        for (int32_t i = 0; i < items; i++)
            list_add_item(("item " + std::to_string(i)).c_str(), 0, list_get_data(list));
        set_window_action_handler(list, on_action, &seen, &wm);
        show_window(list, &wm);
        recalc_regions(&wm);
        set_focus_window(list, &wm);
        draw_all();
    }
    list_data *model() { return list_get_data(list); }
};

TEST_F(list_test, selecting_an_item_scrolls_it_to_the_middle_within_the_list)
{
    make(100);
    // Wanted scroll is the item's middle minus half the height of 10 rows. Item 49 gives 49.5 - 5
    // = 44.5 rows, item 2 gives -2.5 and is held at 0, and item 99 gives 94.5 and is held at 100 -
    // 10 = 90 rows.
    const std::pair<int32_t, int32_t> rows[] = {
        {49, 49 * ih + ih / 2 - 5 * ih}, {0, 0}, {2, 0}, {99, 100 * ih - 10 * ih}};
    for (auto r : rows) {
        list_select_item(list, r.first, &wm);
        EXPECT_EQ(model()->selected, r.first);
        EXPECT_EQ(model()->scroll, r.second) << r.first;
    }
    list_select_item(list, 100, &wm);
    EXPECT_EQ(model()->selected, 99) << "an index outside the list changes nothing";
}

TEST_F(list_test, a_selection_before_the_first_draw_scrolls_at_the_first_draw)
{
    // Built by hand because make() would already draw the list.
    list = new_window("list", 0, 0, 300, (int16_t)(10 * wm.list_item_ysize), 0xFFFFFF, root,
                      list_handler, &wm);
    for (int32_t i = 0; i < 100; i++)
        list_add_item("x", 0, list_get_data(list));
    list_select_item(list, 49, &wm);
    EXPECT_EQ(model()->scroll, 0);
    show_window(list, &wm);
    recalc_regions(&wm);
    draw_all();
    const int32_t h = wm.list_item_ysize;
    EXPECT_EQ(model()->scroll, 49 * h + h / 2 - 5 * h);
}

// On an empty list the cursor keys select nothing: the selection stays -1
// and the handler hears of it as -1.
TEST_F(list_test, cursor_keys_on_an_empty_list_keep_the_selection_at_minus_1)
{
    make(0);
    key_at(0, KEY_UP);
    key_at(20, KEY_DOWN);
    key_at(40, KEY_PAGEUP);
    run_for(100);
    EXPECT_EQ(model()->selected, -1);
    ASSERT_EQ(seen.calls.size(), 3u);
    for (auto c : seen.calls)
        EXPECT_EQ(c, (std::pair<int32_t, int32_t>{LIST_ACTION_KEY_MOVE, -1}));
}

TEST_F(list_test, cursor_keys_move_the_selection_and_keep_it_in_view)
{
    make(30);
    key_at(0, KEY_DOWN);
    key_at(20, KEY_PAGEDOWN);
    key_at(40, KEY_PAGEDOWN);
    key_at(60, KEY_ENTER);
    key_at(80, KEY_ESCAPE);
    run_for(120);
    EXPECT_EQ(model()->selected, 20);
    // Down takes -1 to 0 and each page adds the 10 visible rows. Item 20 ends at row 21, so
    // scrolling 11 rows just brings it in at the bottom.
    EXPECT_EQ(model()->scroll, 21 * ih - 10 * ih);
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int32_t, int32_t>>{
                              {LIST_ACTION_KEY_MOVE, 0},
                              {LIST_ACTION_KEY_MOVE, 10},
                              {LIST_ACTION_KEY_MOVE, 20},
                              {LIST_ACTION_ENTER, 20},
                              {LIST_ACTION_ESCAPE, 20}}));
    // Selection goes from 20 to 19, then 9, then stops at 0, where the last key leaves it.
    key_at(200, KEY_UP);
    key_at(220, KEY_PAGEUP);
    key_at(240, KEY_PAGEUP);
    key_at(260, KEY_PAGEUP);
    run_for(300);
    EXPECT_EQ(model()->selected, 0);
    EXPECT_EQ(model()->scroll, 0);
}

TEST_F(list_test, left_right_and_double_clicks_give_their_actions)
{
    make(5);
    // The middle of the third row, so item 2 while the list is unscrolled.
    const int y2 = 2 * ih + ih / 2;
    at(0, [&] {
        post(EV_MOUSE_DOWN, 50, y2, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, 50, y2, EV_MOUSE_LEFT);
    });
    at(500, [&] {
        post(EV_MOUSE_DOWN, 50, ih / 2, EV_MOUSE_RIGHT);
        post(EV_MOUSE_UP, 50, ih / 2, EV_MOUSE_RIGHT);
    });
    // Two quick left presses on the same item.
    at(1000, [&] {
        post(EV_MOUSE_DOWN, 50, y2, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, 50, y2, EV_MOUSE_LEFT);
        post(EV_MOUSE_DOWN, 50, y2, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, 50, y2, EV_MOUSE_LEFT);
    });
    // A press below the last item does nothing.
    click_at(1500, 50, 8 * ih);
    run_for(1600);
    // The second quick press reports a double click in place of another click. The press at 8 rows
    // lies inside the 10-row window but past the 5 items, so it adds no entry.
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int32_t, int32_t>>{
                              {LIST_ACTION_CLICK, 2},
                              {LIST_ACTION_RIGHT_CLICK, 0},
                              {LIST_ACTION_CLICK, 2},
                              {LIST_ACTION_DOUBLE_CLICK, 2}}));
    EXPECT_EQ(model()->selected, 2);
}

// Held on the bottom row the list scrolls 8 rows a second down to its end
// and stays there.
TEST_F(list_test, holding_the_bottom_row_scrolls_down_to_the_end)
{
    make(40);
    const int y = 10 * ih - 2;
    at(0, [&] { post(EV_MOUSE_DOWN, 50, y, EV_MOUSE_LEFT); });
    run_for(1000);
    // Half a row of tolerance, since the exact scroll depends on when the steps fall. The whole
    // way of 30 rows takes 3.75 seconds.
    EXPECT_NEAR(model()->scroll, 8 * ih, ih / 2);
    run_for(4000);
    EXPECT_EQ(model()->scroll, 40 * ih - 10 * ih);
    // Script times count from t0, so this schedules the release for the present moment.
    at(dev.now_ms - t0, [&] { post(EV_MOUSE_UP, 50, y, EV_MOUSE_LEFT); });
    run_for(100);
    // Releasing the button must leave no autoscroll timer running.
    EXPECT_EQ(wm.timer_count, 0);
}

TEST_F(list_test, the_wheel_scrolls_by_one_row_inside_the_list)
{
    // 12 items in 10 rows leave 2 rows of scroll, so the third notch in either direction has no
    // effect.
    make(12);
    click_at(0, 50, 50, EV_MOUSE_SCROLL_DOWN);
    click_at(20, 50, 50, EV_MOUSE_SCROLL_DOWN);
    click_at(40, 50, 50, EV_MOUSE_SCROLL_DOWN);
    run_for(100);
    EXPECT_EQ(model()->scroll, 2 * ih);
    click_at(200, 50, 50, EV_MOUSE_SCROLL_UP);
    click_at(220, 50, 50, EV_MOUSE_SCROLL_UP);
    click_at(240, 50, 50, EV_MOUSE_SCROLL_UP);
    run_for(300);
    EXPECT_EQ(model()->scroll, 0);
}

} // namespace

namespace {

// With hidden extensions "song.wav<TAB>12KB" shows "song" at the left and
// "12KB" ending at the scrollbar; ".hidden" shows nothing.
TEST_F(list_test, names_drop_their_extension_and_the_second_column_ends_at_the_scrollbar)
{
    // make() is not used here, so the row height has to be fetched for the checks below.
    ih = wm.list_item_ysize;
    // Set before new_window(), so that the list made next hides extensions.
    list_next_hide_extensions = 1;
    list = new_window("list", 0, 0, 300, 100, 0xFFFFFF, root, list_handler, &wm);
    list_add_item("song.wav\t12KB", 0, list_get_data(list));
    list_add_item(".hidden\t1KB", 0, list_get_data(list));
    show_window(list, &wm);
    recalc_regions(&wm);
    draw_record_select(&rec);
    draw_all();
    std::vector<wm_record_image> glyphs;
    // image_count can exceed the images kept, so both limits bound the loop.
    for (int32_t i = 0; i < rec.image_count && i < WM_RECORD_KEEP; i++)
        if (rec.images[i].y < ih) glyphs.push_back(rec.images[i]);
    int32_t second_row = 0;
    for (int32_t i = 0; i < rec.image_count && i < WM_RECORD_KEEP; i++)
        if (rec.images[i].y >= ih && rec.images[i].y < 2 * ih) second_row++;
    ASSERT_EQ(glyphs.size(), 8u) << "song and 12KB";
    EXPECT_EQ(glyphs[0].x, 0);
    const wm_record_image &last = glyphs.back();
    EXPECT_EQ(last.x + last.width, 300 - wm.scrollbar_size);
    EXPECT_EQ(second_row, 0);
}

} // namespace
