// The text field: typing with Shift, cursor keys, Backspace at the start,
// the cursor setter's range, number fields and their buttons, Enter and
// the focus.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_text.h"

#include <algorithm>
#include <string>

namespace {

int g_actions = 0;
int count_action(void *, window *, wmanager *)
{
    g_actions++;
    return 0;
}

class text_test : public widget_test {
  protected:
    window *before = nullptr;
    window *field = nullptr;

    void make(int32_t format = TEXT_FORMAT_TEXT, int32_t min = 0, int32_t max = 0)
    {
        g_actions = 0;
        before = new_window("before", 0, 250, 50, 50, 0, root, null_window_handler, &wm);
        text_next_format = format;
        text_next_min = min;
        text_next_max = max;
        field = new_window("field", 100, 100, 200, 20, 0xFFFFFF, root, text_handler, &wm);
        set_window_action_handler(field, count_action, nullptr, &wm);
        show_window(before, &wm);
        show_window(field, &wm);
        recalc_regions(&wm);
        set_focus_window(before, &wm);
        // A click starts editing and remembers who had the focus.
        click_at(0, 104, 110);
        run_for(30);
    }
    text_data *data() { return static_cast<text_data *>(field->data); }
    std::string text() { return text_get_text(field, &wm); }
    void type(std::initializer_list<std::pair<uint16_t, uint16_t>> keys)
    {
        uint32_t t = dev.now_ms - t0;
        for (auto k : keys)
            key_at(t += 20, k.first, k.second);
        run_for(t + 50 - (dev.now_ms - t0));
    }
};

TEST_F(text_test, typing_inserts_at_the_cursor_and_shift_gives_the_upper_signs)
{
    make();
    type({{'a', 0}, {'b', 0}, {KEY_LEFT, 0}, {'x', EV_FLAG_SHIFT}});
    EXPECT_EQ(text(), "aXb");
    EXPECT_EQ(text_get_cursor_pos(field), 2);
    type({{KEY_END, 0}, {'2', EV_FLAG_SHIFT}, {'/', EV_FLAG_SHIFT}, {'`', EV_FLAG_SHIFT}});
    EXPECT_EQ(text(), "aXb@?~");
    // Ctrl keys are not the field's.
    type({{'c', EV_FLAG_CTRL}});
    EXPECT_EQ(text(), "aXb@?~");
}

// Backspace at the very start deletes nothing, Delete takes the code point
// at the cursor, and the cursor keys stay inside the text.
TEST_F(text_test, backspace_at_the_start_and_the_cursor_keys_stay_in_the_text)
{
    make();
    text_set_text(field, "abc", &wm);
    type({{KEY_HOME, 0}, {KEY_BACKSPACE, 0}, {KEY_LEFT, 0}});
    EXPECT_EQ(text(), "abc");
    EXPECT_EQ(text_get_cursor_pos(field), 0);
    type({{KEY_DELETE, 0}, {KEY_RIGHT, 0}, {KEY_RIGHT, 0}, {KEY_RIGHT, 0}, {KEY_BACKSPACE, 0}});
    EXPECT_EQ(text(), "b");
    EXPECT_EQ(text_get_cursor_pos(field), 1);
}

TEST_F(text_test, the_cursor_setter_keeps_the_cursor_inside_the_text)
{
    make();
    text_set_text(field, "hello", &wm);
    const std::pair<int32_t, int32_t> rows[] = {{-5, 0}, {3, 3}, {5, 5}, {99, 5}};
    for (auto r : rows) {
        text_set_cursor_pos(field, r.first, &wm);
        EXPECT_EQ(text_get_cursor_pos(field), r.second) << r.first;
    }
    text_set_cursor_pos(field, 99, &wm);
    type({{'!', 0}});
    EXPECT_EQ(text(), "hello!");
}

// Enter ends editing, gives the focus back and acts; a text longer than
// the first buffer grows it.
TEST_F(text_test, enter_gives_the_focus_back_and_calls_the_action)
{
    make();
    std::string typed;
    for (int i = 0; i < 40; i++) {
        key_at(50 + 10 * i, (uint16_t)('a' + i % 26));
        typed += (char)('a' + i % 26);
    }
    key_at(500, KEY_ENTER);
    run_for(600);
    EXPECT_EQ(text(), typed);
    EXPECT_EQ(g_actions, 1);
    EXPECT_EQ(wm.focus_window, before);
    EXPECT_EQ(data()->editing, 0);
}

TEST_F(text_test, the_number_buttons_step_within_the_range)
{
    make(TEXT_FORMAT_DECIMAL, 0, 10);
    text_set_value(field, 10, &wm);
    window *minus = field->children[0];
    window *plus = field->children[1];
    EXPECT_STREQ(minus->name, "-");
    EXPECT_STREQ(plus->name, "+");
    click_at(100, cx(plus), cy(plus));
    run_for(150);
    EXPECT_EQ(text(), "10");
    EXPECT_EQ(g_actions, 1);
    click_at(200, cx(minus), cy(minus));
    run_for(150);
    EXPECT_EQ(text(), "9");
    EXPECT_EQ(g_actions, 2);
    text_set_value(field, 50, &wm);
    EXPECT_EQ(text(), "10");
    EXPECT_EQ(text_get_number(field, &wm), 10);
}

TEST_F(text_test, a_hexadecimal_field_writes_upper_case_and_empty_zero_is_empty)
{
    text_next_format = TEXT_FORMAT_HEX;
    text_next_max = 0xFFFF;
    text_next_empty_zero = 1;
    window *hex = new_window("hex", 0, 0, 100, 20, 0, root, text_handler, &wm);
    text_set_value(hex, 0xBEEF, &wm);
    EXPECT_STREQ(text_get_text(hex, &wm), "BEEF");
    text_set_value(hex, 0, &wm);
    EXPECT_STREQ(text_get_text(hex, &wm), "");
}

// The clear button shows while a non-empty text is edited and clears it.
TEST_F(text_test, the_clear_button_shows_while_editing_and_clears)
{
    make();
    type({{'q', 0}});
    draw_all();
    window *clear = field->children[0];
    EXPECT_FALSE(clear->flags & WIN_FLAG_KEEP_HIDDEN);
    click_at(dev.now_ms - t0, cx(clear), cy(clear));
    run_for(100);
    EXPECT_EQ(text(), "");
    draw_all();
    EXPECT_TRUE(clear->flags & WIN_FLAG_KEEP_HIDDEN);
}

} // namespace

namespace {

// What a field draws, as glyph quads: an empty field that does not edit
// shows "..."; a read-only field with a text wider than itself shows its
// end against the right edge.
TEST_F(text_test, an_idle_empty_field_shows_dots_and_a_long_read_only_text_its_end)
{
    window *empty = new_window("empty", 10, 10, 100, 20, 0xFFFFFF, root, text_handler, &wm);
    text_next_read_only = 1;
    window *shown = new_window("shown", 10, 50, 50, 20, 0xFFFFFF, root, text_handler, &wm);
    show_window(empty, &wm);
    show_window(shown, &wm);
    recalc_regions(&wm);
    text_set_text(shown, "a text far wider than the field", &wm);
    for (window *w : {empty, shown}) {
        draw_record_select(&rec);
        wm.drawing_now = 1;
        draw_window(w, &wm);
        wm.drawing_now = 0;
        // Blanks draw no quad, so the quads are the visible characters.
        int32_t right = 0;
        for (int32_t i = 0; i < rec.image_count && i < WM_RECORD_KEEP; i++)
            right = std::max(right, rec.images[i].x + rec.images[i].width);
        if (w == empty)
            EXPECT_EQ(rec.image_count, 3) << "...";
        else
            EXPECT_EQ(right, w->screen_x + w->xsize - 1) << "the last character at the edge";
    }
}

} // namespace
