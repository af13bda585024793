// The on-screen keyboard: only with the setting, its layout on a 480 x 320
// screen, typing through its keys, ENTER and CANCEL.
#include "tests/engine/wm/widget_fixture.h"

#include "engine/base/profile.h"
#include "engine/wm/wm_keyboard.h"
#include "engine/wm/wm_text.h"

#include <string>

namespace {

int g_actions = 0;
int count_action(void *, window *, wmanager *)
{
    g_actions++;
    return 0;
}

class keyboard_test : public widget_test {
  protected:
    window *field = nullptr;

    void configure() override { profile_set_str_value("show_virt_kbd", "1", nullptr); }

    void make(const char *text)
    {
        g_actions = 0;
        field = new_window("field", 10, 10, 200, 20, 0xFFFFFF, root, text_handler, &wm);
        set_window_action_handler(field, count_action, nullptr, &wm);
        show_window(field, &wm);
        recalc_regions(&wm);
        text_set_text(field, text, &wm);
        text_set_cursor_pos(field, 99, &wm);
    }
    // A click at x (in 28ths of the key window's width) in a row of keys.
    void click_key_window(uint32_t at_ms, int row, int x28)
    {
        at(at_ms, [=] {
            window *keys = virt_kbd_panel()->children[1];
            const int x = keys->screen_x + x28 * keys->xsize / 28 + 1;
            const int y = keys->screen_y + row * (keys->ysize / 4) + keys->ysize / 8;
            post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
            post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
        });
    }
    // Key i of a row, one unit wide, at its centre.
    void key(uint32_t at_ms, int row, int i) { click_key_window(at_ms, row, 2 * i + 1); }
    // The last key of a row, three units wide.
    void last_key(uint32_t at_ms, int row) { click_key_window(at_ms, row, 25); }
};

TEST_F(keyboard_test, the_panel_is_centred_and_sized_from_the_scrollbar)
{
    ASSERT_EQ(wm.scrollbar_size, 26);
    make("x");
    int32_t px = -1, py = -1, pw = 0, ph = 0, fw = 0, fh = 0, ky = 0, kh = 0;
    at(50, [&] {
        window *panel = virt_kbd_panel();
        ASSERT_NE(panel, nullptr);
        px = panel->x;
        py = panel->y;
        pw = panel->xsize;
        ph = panel->ysize;
        fw = virt_kbd_field()->xsize;
        fh = virt_kbd_field()->ysize;
        ky = panel->children[1]->y;
        kh = panel->children[1]->ysize;
    });
    last_key(100, 2); // CANCEL
    virt_kbd_show(field, &wm);
    // u = 39: 14 u is wider than the screen, 5 u = 195.
    EXPECT_EQ(pw, 480);
    EXPECT_EQ(ph, 195);
    EXPECT_EQ(px, 0);
    EXPECT_EQ(py, 62);
    EXPECT_EQ(fw, 478);
    EXPECT_EQ(fh, 38);
    EXPECT_EQ(ky, 39);
    EXPECT_EQ(kh, 156);
    EXPECT_EQ(virt_kbd_panel(), nullptr);
    EXPECT_EQ(root->child_count, 1);
}

// BCK deletes before the cursor, SHIFT then the key labelled A types "A",
// ENTER copies the text back and acts once.
TEST_F(keyboard_test, keys_edit_the_copy_and_enter_copies_it_back)
{
    make("ab");
    key(50, 0, 0);       // "1"
    last_key(100, 0);    // BCK
    last_key(150, 0);    // BCK
    last_key(200, 1);    // SHIFT
    key(250, 2, 0);      // "A"
    last_key(300, 3);    // ENTER
    virt_kbd_show(field, &wm);
    EXPECT_STREQ(text_get_text(field, &wm), "aA");
    EXPECT_EQ(g_actions, 1);
}

TEST_F(keyboard_test, cancel_leaves_the_field_unchanged)
{
    make("keep");
    key(50, 1, 0);    // "q"
    last_key(100, 2); // CANCEL
    virt_kbd_show(field, &wm);
    EXPECT_STREQ(text_get_text(field, &wm), "keep");
    EXPECT_EQ(g_actions, 0);
}

// A release in an editing field opens the keyboard; removing the field
// while it is open closes it without copying.
TEST_F(keyboard_test, a_release_in_the_field_opens_it_and_removing_the_field_closes_it)
{
    make("");
    bool opened = false;
    click_at(0, 20, 20);
    at(100, [&] {
        opened = virt_kbd_panel() != nullptr;
        remove_window(field, &wm);
    });
    run_for(300);
    EXPECT_TRUE(opened);
    EXPECT_EQ(virt_kbd_panel(), nullptr);
    EXPECT_EQ(root->child_count, 0);
}

class keyboard_off_test : public keyboard_test {
  protected:
    void configure() override {}
};

TEST_F(keyboard_off_test, without_the_setting_a_release_opens_nothing)
{
    make("");
    bool opened = true;
    click_at(0, 20, 20);
    at(100, [&] { opened = virt_kbd_panel() != nullptr; });
    run_for(200);
    EXPECT_FALSE(opened);
    EXPECT_EQ(root->child_count, 1);
}

} // namespace
