// The modal dialog: its keys by button count, clicks, the titled form with
// items that write back, the refused text item, the blink, the dialog
// without windows, and the memory dialog after a failed allocation.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

class dialog_test : public widget_test {
  protected:
    // The body of the open dialog.
    window *body()
    {
        window *frame = child_with(decorator_handler);
        return frame && frame->child_count ? frame->children[0] : nullptr;
    }
    dialog_data *data() { return static_cast<dialog_data *>(body()->data); }
};

TEST_F(dialog_test, keys_press_buttons_by_their_count)
{
    struct row {
        const char *buttons;
        std::vector<uint16_t> keys;
        int result;
    };
    const row rows[] = {
        {"Yes;No", {KEY_ENTER}, 0},
        {"Yes;No", {'y'}, 0},
        {"Yes;No", {'n'}, 1},
        {"Yes;No", {KEY_ESCAPE}, -1},
        // One button ignores "n"; three ignore Enter, "y" and "n".
        {"Close", {'n', KEY_ENTER}, 0},
        {"A;B;C", {KEY_ENTER, 'y', 'n', KEY_ESCAPE}, -1},
    };
    for (const row &r : rows) {
        uint32_t t = dev.now_ms - t0 + 50;
        for (uint16_t k : r.keys)
            key_at(t += 50, k);
        EXPECT_EQ(show_dialog("Question?", r.buttons), r.result) << r.buttons;
        EXPECT_EQ(root->child_count, 0);
        EXPECT_EQ(open_dialog_count(), 0);
    }
}

// Clicking a button returns its index; three buttons share the width.
TEST_F(dialog_test, a_click_returns_the_buttons_index)
{
    int32_t x1[3] = {0, 0, 0}, x2[3] = {0, 0, 0}, width = 0;
    at(50, [&] {
        dialog_data *d = data();
        ASSERT_EQ(d->button_count, 3);
        width = body()->xsize;
        for (int k = 0; k < 3; k++) {
            x1[k] = d->buttons[k]->x;
            x2[k] = d->buttons[k]->x + d->buttons[k]->xsize;
        }
        window *second = d->buttons[1];
        post(EV_MOUSE_DOWN, cx(second), cy(second), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(second), cy(second), EV_MOUSE_LEFT);
    });
    EXPECT_EQ(show_dialog("Pick one", "One;Two;Three"), 1);
    EXPECT_EQ(x1[0], 2);
    EXPECT_EQ(x2[0], width * 33 / 100);
    EXPECT_EQ(x1[1], width * 33 / 100 + 1);
    EXPECT_EQ(x2[1], width * 66 / 100);
    EXPECT_EQ(x1[2], width * 66 / 100 + 1);
    EXPECT_EQ(x2[2], width - 2);
}

// The untitled form sizes itself to the text: widest line, one line
// height per line, the buttons below.
TEST_F(dialog_test, the_untitled_dialog_is_sized_to_its_text)
{
    int32_t w = 0, h = 0;
    const char *text = "ERROR (line 3)\nin a_rather_long_file_name_for_the_test.velm:\nmissing }";
    at(50, [&] {
        w = body()->xsize;
        h = body()->ysize;
    });
    key_at(100, KEY_ENTER);
    show_dialog(text, "Close");
    int32_t widest = 0;
    for (const char *line : {"ERROR (line 3)", "in a_rather_long_file_name_for_the_test.velm:",
                             "missing }"})
        widest = std::max(widest, 4 + font_string_x_size(line, 1));
    EXPECT_EQ(w, std::max(widest, wm.normal_window_xsize));
    EXPECT_EQ(h, 3 * font_char_y_size(1) + wm.button_ysize + 6);
}

// A titled dialog with one text item: what is typed ends in the item as a
// new engine block, the caller's to free.
TEST_F(dialog_test, a_text_item_holds_what_was_typed_after_ok)
{
    char *initial = static_cast<char *>(bmem_new(3, "test"));
    std::memcpy(initial, "ab", 3);
    dialog_item items[2] = {};
    items[0].type = DIALOG_ITEM_TEXT;
    items[0].text = initial;
    items[0].flags = DIALOG_ITEM_FLAG_FOCUS;
    dialog_next_items = items;
    std::string title;
    at(50, [&] {
        window *frame = child_with(decorator_handler);
        title = frame->children[0]->name;
        EXPECT_EQ(wm.focus_window, items[0].window);
    });
    key_at(100, KEY_END);
    key_at(120, 'c');
    at(200, [&] {
        window *ok = data()->buttons[0];
        post(EV_MOUSE_DOWN, cx(ok), cy(ok), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(ok), cy(ok), EV_MOUSE_LEFT);
    });
    EXPECT_EQ(show_dialog("Name of the file", "OK;Cancel"), 0);
    EXPECT_EQ(title, "Name of the file");
    ASSERT_NE(items[0].text, nullptr);
    EXPECT_STREQ(items[0].text, "abc");
    EXPECT_EQ(bmem_is_block(items[0].text), 1);
    bmem_free(items[0].text);
}

// A text that is no engine block would be freed on the first edit: it is
// refused and the item starts empty.
TEST_F(dialog_test, a_text_item_that_is_not_an_engine_block_starts_empty)
{
    char literal[] = "literal";
    dialog_item items[2] = {};
    items[0].type = DIALOG_ITEM_TEXT;
    items[0].text = literal;
    items[0].flags = DIALOG_ITEM_FLAG_FOCUS;
    dialog_next_items = items;
    std::string shown = "?";
    at(50, [&] { shown = text_get_text(items[0].window, &wm); });
    key_at(100, 'z');
    at(150, [&] { wm.exit_request = 1; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(show_dialog("Title", "OK"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "show_dialog(): the text of item 0 is not an engine block; the item starts "
              "empty\n");
    wm.exit_request = 0;
    EXPECT_EQ(shown, "");
    EXPECT_STREQ(literal, "literal");
    ASSERT_NE(items[0].text, nullptr);
    EXPECT_STREQ(items[0].text, "z");
    bmem_free(items[0].text);
}

// Number fields, sliders and menu buttons write their state back on every
// change, whichever button ends the dialog.
TEST_F(dialog_test, items_write_their_values_back)
{
    dialog_item items[4] = {};
    items[0].type = DIALOG_ITEM_DECIMAL;
    items[0].min = 0;
    items[0].max = 100;
    items[0].value = 42;
    items[0].flags = DIALOG_ITEM_FLAG_FOCUS;
    items[1].type = DIALOG_ITEM_SLIDER;
    items[1].min = -10;
    items[1].max = 10;
    items[1].value = 5;
    items[1].text = const_cast<char *>("Level");
    items[2].type = DIALOG_ITEM_LABEL;
    items[2].text = const_cast<char *>("A label");
    dialog_next_items = items;
    int32_t slider_value = 0, slider_max = 0;
    std::string shown;
    at(50, [&] {
        shown = text_get_text(items[0].window, &wm);
        slider_value = scrollbar_get_value(items[1].window, &wm);
        slider_max = static_cast<scrollbar_data *>(items[1].window->data)->max;
    });
    key_at(90, KEY_END);
    key_at(100, KEY_BACKSPACE);
    key_at(120, '7');
    at(150, [&] {
        window *plus = items[0].window->children[1];
        post(EV_MOUSE_DOWN, cx(plus), cy(plus), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(plus), cy(plus), EV_MOUSE_LEFT);
    });
    at(300, [&] {
        window *cancel = data()->buttons[1];
        post(EV_MOUSE_DOWN, cx(cancel), cy(cancel), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(cancel), cy(cancel), EV_MOUSE_LEFT);
    });
    EXPECT_EQ(show_dialog("Settings", "OK;Cancel"), 1);
    EXPECT_EQ(shown, "42");
    EXPECT_EQ(slider_value, 15);
    EXPECT_EQ(slider_max, 20);
    EXPECT_EQ(items[0].value, 48);
    EXPECT_EQ(items[1].value, 5);
}

// A menu item opens its popup on a click; the choice is the item's value.
TEST_F(dialog_test, a_menu_item_keeps_the_chosen_line)
{
    dialog_item items[2] = {};
    items[0].type = DIALOG_ITEM_MENU;
    items[0].text = const_cast<char *>("Size");
    items[0].menu = "Small\nMedium\nLarge";
    items[0].value = 1;
    dialog_next_items = items;
    const int ih = wm.list_item_ysize;
    int32_t shown_item = -1;
    at(50, [&] {
        shown_item = button_get_menu_item(items[0].window);
        window *b = items[0].window;
        post(EV_MOUSE_DOWN, cx(b), cy(b), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(b), cy(b), EV_MOUSE_LEFT);
    });
    // The popup opens at the button under its name as the title: the third
    // line is three rows down.
    at(150, [&] {
        window *b = items[0].window;
        const int y = b->screen_y + 2 + 3 * ih + ih / 2;
        post(EV_MOUSE_DOWN, b->screen_x + 10, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, b->screen_x + 10, y, EV_MOUSE_LEFT);
    });
    key_at(300, KEY_ENTER);
    EXPECT_EQ(show_dialog("Options", "OK"), 0);
    EXPECT_EQ(shown_item, 1);
    EXPECT_EQ(items[0].value, 2);
}

// "!" blinks: the weight follows a sine of period 2 s from 0, the text
// is shown without the "!".
TEST_F(dialog_test, an_attention_dialog_pulses_towards_the_frame_colour)
{
    std::vector<std::pair<uint32_t, uint32_t>> colours; // body, button
    std::string text;
    for (uint32_t ms : {0u, 500u, 1000u, 2000u}) {
        at(ms + 8, [&, ms] {
            (void)ms;
            colours.push_back({body()->color, data()->buttons[0]->color});
            text = data()->text;
        });
    }
    key_at(2100, KEY_ENTER);
    show_dialog("!Please enter the file name", "OK");
    ASSERT_EQ(colours.size(), 4u);
    EXPECT_EQ(text, "Please enter the file name");
    const auto weight_of = [&](uint32_t c) {
        // The red channel of blend(dlg, frame, w).
        const int32_t a = wm.color_dlg & 0xFF, b = wm.color_frame & 0xFF;
        return a == b ? -1 : (int32_t)(((int32_t)(c & 0xFF) - a) * 256 / (b - a));
    };
    EXPECT_EQ(colours[0].first, wm.color_dlg);
    EXPECT_EQ(colours[0].second, wm.color_btn);
    EXPECT_NEAR(weight_of(colours[1].first), 64, 3);
    EXPECT_NEAR(weight_of(colours[2].first), 127, 3);
    EXPECT_NEAR(weight_of(colours[3].first), 0, 3);
    EXPECT_EQ(wm.timer_count, 0) << "the blink timer goes with the dialog";
}

TEST_F(dialog_test, without_a_started_window_manager_the_text_is_logged_and_0_returned)
{
    wmanager *saved = g_wm;
    wmanager headless{};
    g_wm = &headless;
    testing::internal::CaptureStdout();
    EXPECT_EQ(show_dialog("ERROR (line 1)\nin x:\nbad", "Close"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR (line 1)\nin x:\nbad\n");
    g_wm = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(show_dialog("no manager", "Close"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no manager\n");
    g_wm = saved;
}

// A failed allocation is reported by a real dialog on the next frame tick.
// The request is far beyond any memory; its size as the dialog prints it
// (32 bits) is 12345.
TEST_F(dialog_test, a_failed_allocation_shows_the_memory_dialog_on_the_next_frame_tick)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmem_new((1ull << 46) + 12345, "test"), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(bmem_error_size, 0u);
    std::string shown;
    at(20, [&] {
        if (window *b = body()) shown = static_cast<dialog_data *>(b->data)->text;
    });
    key_at(40, KEY_ENTER);
    run_for(100);
    EXPECT_EQ(shown, "Memory allocation error\nCan't allocate 12345 bytes");
    EXPECT_EQ(bmem_error_size, 0u);
    EXPECT_EQ(root->child_count, 0);
}

} // namespace
