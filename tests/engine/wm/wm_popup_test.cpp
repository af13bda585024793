// The popup menu: columns for long menus and their limits, marks, choosing
// by release, closing by a press outside.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_font.h"
#include "engine/wm/wm_popup.h"

#include <algorithm>

#include <string>

namespace {

std::string lines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "\n" : "") + std::string("item ") + std::to_string(i);
    return s;
}

class popup_test : public widget_test {
  protected:
    popup_data *opened = nullptr;
    window *popup = nullptr;

    // Notes the popup while it is open.
    void catch_popup(uint32_t at_ms)
    {
        at(at_ms, [&] {
            popup = child_with(popup_handler);
            ASSERT_NE(popup, nullptr);
            opened = static_cast<popup_data *>(popup->data);
        });
    }
    struct shape {
        int columns;
        std::vector<int> per_column;
        int count;
    };
    shape shape_of(const popup_data *p)
    {
        shape s{p->columns, {}, p->count};
        const int rows = (p->column_ysize[0] - 0) / wm.list_item_ysize;
        int left = p->count;
        for (int c = 0; c < p->columns; c++) {
            const int n = c == p->columns - 1 ? left : std::min(rows, left);
            s.per_column.push_back(n);
            left -= n;
        }
        return s;
    }
};

// 320 high with rows of 20: a column holds 15 items, so 40 items take
// three columns of 15, 15 and 10.
TEST_F(popup_test, a_long_menu_is_split_into_columns)
{
    wm.list_item_ysize = 20;
    catch_popup(50);
    std::vector<int> per_column;
    int columns = 0;
    at(60, [&] {
        shape s = shape_of(opened);
        per_column = s.per_column;
        columns = s.columns;
        EXPECT_EQ(popup->ysize, 15 * 20 + 4);
    });
    click_at(100, 470, 5);
    EXPECT_EQ(show_popup_menu("", lines(40).c_str(), 0, 0, 0xEEEEEE), -1);
    EXPECT_EQ(columns, 3);
    EXPECT_EQ(per_column, (std::vector<int>{15, 15, 10}));
}

// The record holds 128 items in 8 columns: more items are dropped with one
// log line, and the eighth column takes what the screen height leaves.
TEST_F(popup_test, menus_beyond_128_items_or_8_columns_are_cut)
{
    wm.list_item_ysize = 20;
    catch_popup(50);
    popup_test::shape got{};
    at(60, [&] { got = shape_of(opened); });
    // The menu covers the screen: the exit request ends it.
    at(100, [&] { wm.exit_request = 1; });
    testing::internal::CaptureStdout();
    show_popup_menu("", lines(200).c_str(), 0, 0, 0xEEEEEE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "show_popup_menu(): only the first 128 items are shown\n");
    EXPECT_EQ(got.count, 128);
    EXPECT_EQ(got.columns, 8);
    EXPECT_EQ(got.per_column, (std::vector<int>{15, 15, 15, 15, 15, 15, 15, 23}));
    wm.exit_request = 0;
}

// Small, Medium@ and Large: the second item is marked; releasing on the
// third returns 2, and the focus goes back.
TEST_F(popup_test, a_release_on_an_item_chooses_it)
{
    window *field = new_window("field", 400, 300, 20, 20, 0, root, null_window_handler, &wm);
    show_window(field, &wm);
    set_focus_window(field, &wm);
    const int ih = wm.list_item_ysize;
    catch_popup(50);
    at(60, [&] {
        EXPECT_EQ(opened->count, 3);
        EXPECT_EQ(opened->item_mark[1], 1);
        EXPECT_STREQ(opened->text + opened->item_start[1], "Medium");
    });
    at(100, [&] {
        post(EV_MOUSE_MOVE, 110, 100 + 2 + ih + ih / 2, 0);
        post(EV_MOUSE_DOWN, 110, 100 + 2 + 2 * ih + ih / 2, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, 110, 100 + 2 + 2 * ih + ih / 2, EV_MOUSE_LEFT);
    });
    EXPECT_EQ(show_popup_menu("", "Small\nMedium@\nLarge", 100, 100, 0xEEEEEE), 2);
    EXPECT_EQ(wm.focus_window, field);
    EXPECT_EQ(child_with(popup_handler), nullptr);
}

// A title wider than the items widens the last column to it.
TEST_F(popup_test, a_wide_title_widens_the_menu_and_items_start_below_it)
{
    catch_popup(50);
    int32_t width = 0, column = 0;
    at(60, [&] {
        width = popup->xsize;
        column = opened->column_xsize[0];
    });
    click_at(100, 470, 310);
    const char *title = "A rather long title for two items";
    show_popup_menu(title, "a\nb", 10, 10, 0xEEEEEE);
    const int32_t title_w = font_string_x_size(title, 1) + 1;
    EXPECT_EQ(column, title_w);
    EXPECT_EQ(width, title_w + 1 + 3);
}

// A press outside closes the menu with -1 and still reaches its window.
int g_presses = 0;
int counting(window_event *e, wmanager *)
{
    if (e->type == EV_MOUSE_DOWN) g_presses++;
    return e->type >= EV_MOUSE_DOWN;
}

TEST_F(popup_test, a_press_outside_closes_with_minus_1_and_reaches_its_window)
{
    window *other = new_window("other", 300, 200, 100, 100, 0, root, counting, &wm);
    show_window(other, &wm);
    recalc_regions(&wm);
    g_presses = 0;
    click_at(100, 350, 250);
    EXPECT_EQ(show_popup_menu("Title", "one\ntwo", 10, 10, 0xEEEEEE), -1);
    EXPECT_EQ(g_presses, 1);
    EXPECT_EQ(child_with(popup_handler), nullptr);
}

// Near the screen's right and bottom edges the menu moves back onto it.
TEST_F(popup_test, a_menu_at_the_screen_edge_moves_onto_the_screen)
{
    catch_popup(50);
    int32_t x = 0, y = 0, w = 0, h = 0;
    at(60, [&] {
        x = popup->x;
        y = popup->y;
        w = popup->xsize;
        h = popup->ysize;
    });
    click_at(100, 5, 5);
    show_popup_menu("", "one\ntwo\nthree", 470, 310, 0xEEEEEE);
    EXPECT_EQ(x + w, 480);
    EXPECT_EQ(y + h, 320);
}

} // namespace
