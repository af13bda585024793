// The file browser on the recording device, in a scratch home and working
// directory of real files: the list (sizes, sorting, masks, hidden
// entries), the name's extension on OK, the props file that brings a
// caller back to its place, a corrupt props file, "..", Escape, the refused
// second browser and the result that would not fit.
#include "tests/engine/wm/widget_fixture.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/list.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_files.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_text.h"
#include "tests/support/test_support.h"

namespace {

class files_test : public widget_test {
  protected:
    test_dir home;
    test_dir work;
    std::string cwd; // the working directory as the system names it, with "/"
    std::string old_cwd;
    std::string old_home;

    void SetUp() override
    {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        const char *h = getenv("HOME");
        old_home = h ? h : "";
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        setenv("HOME", home.path.c_str(), 1);
        cwd = std::string(getcwd(buf, sizeof buf)) + "/";
        widget_test::SetUp();
        bfs_init();
        files_reset();
    }

    void TearDown() override
    {
        bfs_deinit();
        widget_test::TearDown();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        setenv("HOME", old_home.c_str(), 1);
    }

    // The open browser's record, null when none is open.
    files_data *browser()
    {
        window *frame = child_with(decorator_handler);
        if (!frame || !frame->child_count) return nullptr;
        window *inner = frame->children[0];
        return inner->handler == files_handler ? static_cast<files_data *>(inner->data) : nullptr;
    }

    std::vector<std::string> items()
    {
        std::vector<std::string> out;
        list_data *l = list_get_data(browser()->list);
        for (int32_t i = 0; l && i < l->count; i++)
            out.push_back(list_get_item(i, l));
        return out;
    }

    std::string name_text() { return text_get_text(browser()->name_field, &wm); }
    std::string path_text() { return text_get_text(browser()->path_field, &wm); }

    void click(uint32_t ms, window **which) { at(ms, [=] { press(*which); }); }
    void press(window *w)
    {
        post(EV_MOUSE_DOWN, cx(w), cy(w), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(w), cy(w), EV_MOUSE_LEFT);
    }
    // Clicks a button of the open browser, found when the step runs.
    void click_button(uint32_t ms, window *files_data::*button)
    {
        at(ms, [=] { press(browser()->*button); });
    }

    std::string result_of(const char *r) { return r ? r : "(null)"; }
};

// Directories first, then files by name with their size column; hidden
// entries never show; the masks keep directories and files of their
// extensions (letters compared lowered).
TEST_F(files_test, the_list_shows_sizes_sorted_without_hidden_entries)
{
    test_write_file(work.file("b.velm"), std::string(1024, 'b'));
    test_write_file(work.file("a.txt"), std::string(1025, 'a'));
    test_write_file(work.file("c.velm"), "");
    test_write_file(work.file("PROG.TXT"), "hello");
    test_write_file(work.file("x.png"), std::string(3 << 20, 'x'));
    test_write_file(work.file(".hidden"), "h");
    ASSERT_EQ(mkdir(work.file("zdir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.file(".hdir").c_str(), 0755), 0);
    const struct {
        const char *masks;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr,
         {"zdir", "PROG.TXT\t5B", "a.txt\t1K", "b.velm\t1024B", "c.velm\t0B", "x.png\t3M"}},
        {"", {"zdir", "PROG.TXT\t5B", "a.txt\t1K", "b.velm\t1024B", "c.velm\t0B", "x.png\t3M"}},
        {"velm/txt", {"zdir", "PROG.TXT\t5B", "a.txt\t1K", "b.velm\t1024B", "c.velm\t0B"}},
        {"png", {"zdir", "x.png\t3M"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> seen;
        std::string path;
        at(dev.now_ms - t0 + 50, [&] {
            seen = items();
            path = path_text();
            press(browser()->cancel_button);
        });
        EXPECT_EQ(dialog_open_file("Files", c.masks, nullptr, nullptr), nullptr);
        EXPECT_EQ(seen, c.expected) << (c.masks ? c.masks : "null");
        EXPECT_EQ("/" + path, cwd);
        EXPECT_EQ(browser(), nullptr);
        EXPECT_FALSE(files_dialog_is_open());
    }
}

TEST_F(files_test, sizes_are_written_in_their_unit)
{
    const struct {
        uint64_t size;
        const char *text;
    } cases[] = {{0, "0B"},          {1024, "1024B"},       {1025, "1K"},
                 {1048576, "1024K"}, {1048577, "1M"},       {1073741824, "1024M"},
                 {1073741825, "1G"}, {5ull << 30, "5G"}};
    for (const auto &c : cases) {
        char out[32];
        files_size_text(c.size, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.size;
    }
}

// OK gives disk + directory + name, the name carrying one of the masks'
// extensions: the first is appended when it has none of them.
TEST_F(files_test, ok_returns_the_path_with_the_masks_extension)
{
    const struct {
        const char *masks;
        const char *typed;
        const char *chosen;
    } cases[] = {
        {"velm/txt", "prog", "prog.velm"},        {"velm/txt", "PROG.TXT", "PROG.TXT"},
        {"velm/txt", "prog.bak", "prog.bak.velm"}, {"velm/txt", "a.velmx", "a.velmx.velm"},
        {"png/jpg", "a", "a.png"},                 {nullptr, "noext", "noext"},
        {"", "noext", "noext"},
    };
    for (const auto &c : cases) {
        click_button(dev.now_ms - t0 + 50, &files_data::ok_button);
        const char *r = dialog_open_file("Save", c.masks, nullptr, c.typed);
        EXPECT_EQ(result_of(r), cwd + c.chosen) << c.typed;
    }
}

// OK with an empty name asks for one and keeps the browser open; Cancel
// then returns null.
TEST_F(files_test, ok_without_a_name_asks_for_one)
{
    std::string question;
    click_button(50, &files_data::ok_button);
    at(200, [&] {
        question = open_dialog_count() ? "dialog" : "none";
        post(EV_KEY_DOWN, 0, 0, KEY_ENTER);
        post(EV_KEY_UP, 0, 0, KEY_ENTER);
    });
    click_button(400, &files_data::cancel_button);
    EXPECT_EQ(dialog_open_file("Open", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(question, "dialog");
    EXPECT_EQ(open_dialog_count(), 0);
}

// A path that would not fit the 2048-byte result is refused, not cut.
TEST_F(files_test, a_result_longer_than_the_buffer_is_refused)
{
    const std::string long_name(FILES_RESULT_SIZE, 'n');
    click_button(50, &files_data::ok_button);
    EXPECT_EQ(dialog_open_file("Save", nullptr, nullptr, long_name.c_str()), nullptr);
    // One that just fits is returned whole.
    const std::string fits(FILES_RESULT_SIZE - 1 - cwd.size(), 'f');
    click_button(dev.now_ms - t0 + 50, &files_data::ok_button);
    EXPECT_EQ(result_of(dialog_open_file("Save", nullptr, nullptr, fits.c_str())), cwd + fits);
}

// One browser at a time, and none while a dialog waits.
TEST_F(files_test, a_second_browser_returns_null)
{
    const char *inner = "not called";
    at(50, [&] {
        inner = dialog_open_file("Again", nullptr, nullptr, "x");
        press(browser()->cancel_button);
    });
    EXPECT_EQ(dialog_open_file("First", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(inner, nullptr);

    const char *during_dialog = "not called";
    at(dev.now_ms - t0 + 50, [&] {
        during_dialog = dialog_open_file("During", nullptr, nullptr, "x");
        post(EV_KEY_DOWN, 0, 0, KEY_ENTER);
    });
    show_dialog("Wait", "OK");
    EXPECT_EQ(during_dialog, nullptr);
    EXPECT_EQ(child_with(decorator_handler), nullptr);
}

// Keys move through the list; Enter opens a directory, a moved-to file
// fills the name field, and the props file brings the next browser of the
// same caller back to that directory and item.
TEST_F(files_test, the_props_file_reopens_the_last_directory_and_item)
{
    ASSERT_EQ(mkdir(work.file("sub").c_str(), 0755), 0);
    test_write_file(work.file("sub/a.txt"), "a");
    test_write_file(work.file("sub/b.txt"), "b");
    test_write_file(work.file("sub/c.txt"), "c");
    std::string name_after;
    key_at(50, KEY_DOWN);  // "sub"
    key_at(100, KEY_ENTER); // into sub
    key_at(150, KEY_DOWN);  // a.txt
    key_at(200, KEY_DOWN);  // b.txt
    at(250, [&] {
        name_after = name_text();
        press(browser()->cancel_button);
    });
    EXPECT_EQ(dialog_open_file("Open", nullptr, "t_props", nullptr), nullptr);
    EXPECT_EQ(name_after, "b.txt");

    // The file: current disk "/", then "/", the path and the item 1.
    const std::string rel = cwd.substr(1) + "sub/";
    std::string expected("/\0/\0", 4);
    expected += rel + std::string(1, '\0');
    const int32_t one = 1;
    expected.append(reinterpret_cast<const char *>(&one), 4);
    EXPECT_EQ(test_read_file(home.file("t_props")), expected);

    std::string path, name;
    int32_t selected = -2;
    at(dev.now_ms - t0 + 50, [&] {
        path = path_text();
        name = name_text();
        selected = list_get_selected(list_get_data(browser()->list));
        press(browser()->cancel_button);
    });
    EXPECT_EQ(dialog_open_file("Open", nullptr, "t_props", nullptr), nullptr);
    EXPECT_EQ(path, rel);
    EXPECT_EQ(name, "b.txt");
    EXPECT_EQ(selected, 1);

    // Another caller's props start in the working directory.
    at(dev.now_ms - t0 + 50, [&] {
        path = path_text();
        press(browser()->cancel_button);
    });
    dialog_open_file("Other", nullptr, "other_props", nullptr);
    EXPECT_EQ(path, cwd.substr(1));
    EXPECT_TRUE(test_file_exists(home.file("other_props")));
}

// A caller without a props name leaves no file in the home directory.
TEST_F(files_test, no_props_name_keeps_no_props_file)
{
    click_button(50, &files_data::cancel_button);
    dialog_open_file("Open", nullptr, nullptr, nullptr);
    std::vector<std::string> entries;
    bfs_find_record fs;
    std::memset(&fs, 0, sizeof fs);
    std::string dir = home.path + "/";
    fs.path = &dir[0];
    for (int ok = bfs_find_first(&fs); ok; ok = bfs_find_next(&fs))
        if (std::strcmp(fs.name, ".") != 0 && std::strcmp(fs.name, "..") != 0)
            entries.push_back(fs.name);
    bfs_find_close(&fs);
    EXPECT_TRUE(entries.empty());
}

// A props file of 3000 bytes without any zero: the strings stop at 2047
// bytes and the browser opens on a directory, nothing selected.
TEST_F(files_test, a_corrupt_props_file_is_read_within_bounds)
{
    test_write_file(home.file("bad_props"), std::string(3000, 'x'));
    const bfs_handle h = bfs_open(home.file("bad_props").c_str(), "rb");
    ASSERT_NE(h, 0);
    char buf[FILES_RESULT_SIZE];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(files_read_props_string(h, buf), FILES_RESULT_SIZE - 1);
    EXPECT_EQ(buf[FILES_RESULT_SIZE - 1], 0);
    EXPECT_EQ(files_read_props_string(h, buf), 3000 - (FILES_RESULT_SIZE - 1));
    EXPECT_EQ(std::string(buf), std::string(3000 - (FILES_RESULT_SIZE - 1), 'x'));
    EXPECT_EQ(files_read_props_string(h, buf), 0);
    bfs_close(h);

    int32_t selected = -2;
    at(50, [&] {
        selected = list_get_selected(list_get_data(browser()->list));
        press(browser()->cancel_button);
    });
    EXPECT_EQ(dialog_open_file("Open", nullptr, "bad_props", nullptr), nullptr);
    EXPECT_EQ(selected, -1);
}

// A record of a disk that does not exist is skipped whole; the next is read.
TEST_F(files_test, a_props_record_of_an_unknown_disk_is_skipped)
{
    ASSERT_EQ(mkdir(work.file("d").c_str(), 0755), 0);
    std::string props("/\0", 2);
    const int32_t sel = 0, none = -1;
    props += std::string("Q:\0elsewhere/\0", 14);
    props.append(reinterpret_cast<const char *>(&none), 4);
    props += std::string("/\0", 2) + cwd.substr(1) + "d/" + std::string(1, '\0');
    props.append(reinterpret_cast<const char *>(&sel), 4);
    test_write_file(home.file("p"), props);
    std::string path;
    at(50, [&] {
        path = path_text();
        press(browser()->cancel_button);
    });
    dialog_open_file("Open", nullptr, "p", nullptr);
    EXPECT_EQ(path, cwd.substr(1) + "d/");
}

// ".." cuts the last directory; at the root it stays there.
TEST_F(files_test, up_goes_to_the_parent_and_stays_at_the_root)
{
    const struct {
        const char *from;
        const char *to;
    } cases[] = {{"a/b/", "a/"}, {"a/", ""}, {"", ""}};
    for (const auto &c : cases) {
        std::string path;
        at(dev.now_ms - t0 + 50, [&] {
            files_data *fd = browser();
            bmem_free(fd->paths[fd->current_disk]);
            fd->paths[fd->current_disk] = c.from[0] ? bmem_strdup(c.from) : nullptr;
            press(fd->up_button);
        });
        at(dev.now_ms - t0 + 150, [&] {
            path = path_text();
            press(browser()->cancel_button);
        });
        dialog_open_file("Up", nullptr, nullptr, nullptr);
        EXPECT_EQ(path, c.to) << c.from;
    }
}

// Escape in the list cancels; a double click on a file chooses it.
TEST_F(files_test, escape_cancels_and_a_double_click_chooses)
{
    test_write_file(work.file("only.txt"), "x");
    key_at(50, KEY_ESCAPE);
    EXPECT_EQ(dialog_open_file("Open", nullptr, nullptr, "typed"), nullptr);

    at(dev.now_ms - t0 + 50, [&] {
        window *l = browser()->list;
        const int x = l->screen_x + 10, y = l->screen_y + wm.list_item_ysize / 2;
        post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
    });
    EXPECT_EQ(result_of(dialog_open_file("Open", nullptr, nullptr, "typed")), cwd + "only.txt");
}

// Extra buttons call their handlers with their user data.
int g_extra_calls = 0;
int extra_handler(void *user, window *, wmanager *)
{
    g_extra_calls += *static_cast<int *>(user);
    return 0;
}

TEST_F(files_test, extra_buttons_call_their_handlers)
{
    int weight = 5;
    files_next_buttons[0] = {"Extra", extra_handler, &weight};
    g_extra_calls = 0;
    window *extra = nullptr;
    at(50, [&] {
        window *inner = browser()->window;
        for (int32_t i = 0; i < inner->child_count; i++)
            if (std::strcmp(inner->children[i]->name, "Extra") == 0) extra = inner->children[i];
        if (extra) press(extra);
    });
    click_button(150, &files_data::cancel_button);
    dialog_open_file("Open", nullptr, nullptr, nullptr);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(g_extra_calls, 5);
    // The option applied to that browser only.
    EXPECT_EQ(files_next_buttons[0].name, nullptr);
}

} // namespace

namespace {

std::vector<int32_t> g_preview_states;
std::vector<std::string> g_preview_paths;
void record_preview(files_preview_info *info, wmanager *)
{
    g_preview_states.push_back(info->state);
    g_preview_paths.push_back(info->path ? info->path : "");
}

// The preview switch starts from the byte in "2:/.tavoro_files_preview",
// shows the file a click selects while it is on, and writes its state back
// when the browser closes.
TEST_F(files_test, the_preview_switch_keeps_its_state_in_the_flag_file)
{
    test_write_file(work.file("p.png"), "png");
    test_write_file(home.file(".tavoro_files_preview"), std::string(1, '\1'));
    g_preview_states.clear();
    g_preview_paths.clear();
    files_next_preview_name = "Preview";
    files_next_preview_handler = record_preview;
    at(50, [&] {
        window *l = browser()->list;
        const int x = l->screen_x + 10, y = l->screen_y + wm.list_item_ysize / 2;
        post(EV_MOUSE_DOWN, x, y, EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, x, y, EV_MOUSE_LEFT);
    });
    at(400, [&] { press(browser()->preview_button); });
    click_button(600, &files_data::cancel_button);
    // The file shown for the preview is never the dialog's answer.
    EXPECT_EQ(dialog_open_file("Open", nullptr, nullptr, nullptr), nullptr);
    const std::vector<int32_t> states = {FILES_PREVIEW_ON, FILES_PREVIEW_SHOW, FILES_PREVIEW_OFF,
                                         FILES_PREVIEW_OFF};
    EXPECT_EQ(g_preview_states, states);
    ASSERT_EQ(g_preview_paths.size(), states.size());
    EXPECT_EQ(g_preview_paths[1], cwd + "p.png");
    EXPECT_EQ(test_read_file(home.file(".tavoro_files_preview")), std::string(1, '\0'));
}

int g_wifi_calls = 0;
void *g_wifi_user = nullptr;
int wifi_handler(void *user, window *, wmanager *)
{
    g_wifi_calls++;
    g_wifi_user = user;
    return 0;
}

// A Wi-Fi handler gives every browser a "Wi-Fi" button that passes the
// browser's record on; no browser resets it.
TEST_F(files_test, the_wifi_button_forwards_to_its_handler)
{
    files_wifi_handler = wifi_handler;
    g_wifi_calls = 0;
    void *record = nullptr;
    for (int round = 0; round < 2; round++) {
        at(dev.now_ms - t0 + 50, [&] {
            window *inner = browser()->window;
            record = browser();
            for (int32_t i = 0; i < inner->child_count; i++)
                if (std::strcmp(inner->children[i]->name, "Wi-Fi") == 0) press(inner->children[i]);
        });
        click_button(dev.now_ms - t0 + 200, &files_data::cancel_button);
        dialog_open_file("Open", nullptr, nullptr, nullptr);
    }
    files_wifi_handler = nullptr;
    EXPECT_EQ(g_wifi_calls, 2);
    EXPECT_EQ(g_wifi_user, record);
}

} // namespace

namespace {

// On the one disk "/" there are no disk buttons, and in a browser of the
// large width the path field sits on the ".." row, 3 units right of it.
TEST_F(files_test, one_disk_puts_the_path_beside_up)
{
    int up_right = -1, path_x = -1, path_y = -1, up_y = -2, disk_buttons = 0;
    at(50, [&] {
        files_data *fd = browser();
        up_right = fd->up_button->x + fd->up_button->xsize;
        up_y = fd->up_button->y;
        path_x = fd->path_field->x;
        path_y = fd->path_field->y;
        for (window *b : fd->disk_buttons)
            disk_buttons += b != nullptr;
        press(fd->cancel_button);
    });
    dialog_open_file("Open", nullptr, nullptr, nullptr);
    EXPECT_EQ(disk_buttons, 0);
    EXPECT_EQ(path_x, up_right + 3);
    EXPECT_EQ(path_y, up_y);
}

} // namespace
