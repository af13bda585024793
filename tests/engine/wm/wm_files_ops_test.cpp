// The file browser's Edit menu on real files in a scratch directory: Paste's
// free names, Cut and Paste moving once, a copy that fails for real (a
// child process whose file size limit is below the file's size) keeping
// the source byte for byte, directories refused by Cut, Copy and Delete,
// Rename never replacing a file, and "Delete current directory" leaving a
// linked outside directory alone.
#include "tests/engine/wm/widget_fixture.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_files.h"
#include "engine/wm/wm_files_ops.h"
#include "engine/wm/wm_keys.h"
#include "engine/wm/wm_text.h"
#include "tests/support/test_support.h"

namespace {

std::string pattern(size_t n)
{
    std::string s(n, 0);
    uint32_t x = 12345;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class files_ops_test : public widget_test {
  protected:
    test_dir home;
    test_dir work;
    std::string cwd; // with "/"
    std::string old_cwd, old_home;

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
        files_clipboard_clear();
        bfs_deinit();
        widget_test::TearDown();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        setenv("HOME", old_home.c_str(), 1);
    }

    std::string at_work(const std::string &name) const { return cwd + name; }

    files_data *browser()
    {
        for (int32_t i = root->child_count - 1; i >= 0; i--) {
            window *f = root->children[i];
            if (f->handler == decorator_handler && f->child_count &&
                f->children[0]->handler == files_handler)
                return static_cast<files_data *>(f->children[0]->data);
        }
        return nullptr;
    }

    // The text of the dialog on top, "" when none waits.
    std::string dialog_text()
    {
        window *f = child_with(decorator_handler);
        if (!f || !f->child_count || f->children[0]->handler != dialog_handler) return "";
        const dialog_data *d = static_cast<const dialog_data *>(f->children[0]->data);
        return d->text ? d->text : "";
    }

    // Runs an Edit menu item in the open browser as the menu button does.
    void edit(int32_t op)
    {
        files_data *fd = browser();
        fd->edit_button->action_code = (uint32_t)op;
        files_ok_button_handler(fd, fd->edit_button, &wm);
    }

    void enter_at(uint32_t ms) { key_at(ms, KEY_ENTER); }
    void cancel_at(uint32_t ms)
    {
        at(ms, [=] {
            window *b = browser()->cancel_button;
            post(EV_MOUSE_DOWN, cx(b), cy(b), EV_MOUSE_LEFT);
            post(EV_MOUSE_UP, cx(b), cy(b), EV_MOUSE_LEFT);
        });
    }
    uint32_t now() const { return dev.now_ms - t0; }
};

// Paste always finds a free name: "_" before the extension, else at the end.
TEST_F(files_ops_test, paste_picks_a_free_name)
{
    const std::string bytes = pattern(70000);
    test_write_file(work.file("a.png"), bytes);
    test_write_file(work.file("noext"), "n");
    test_write_file(work.file("noext_"), "taken");
    ASSERT_EQ(mkdir(work.file("my.dir").c_str(), 0755), 0);
    test_write_file(work.file("my.dir/plain"), "p");
    const struct {
        const char *source, *into, *expected;
    } cases[] = {
        {"a.png", "", "a_.png"},
        {"a.png", "", "a__.png"},
        {"noext", "", "noext__"},
        // The "." of a directory name is no extension of the file.
        {"my.dir/plain", "my.dir/", "my.dir/plain_"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(files_clipboard_set(at_work(c.source).c_str(), nullptr, 0), FILES_DONE);
        char dest[FILES_RESULT_SIZE] = "";
        EXPECT_EQ(files_paste_into(at_work(c.into).c_str(), dest, sizeof dest), FILES_DONE);
        EXPECT_EQ(std::string(dest), at_work(c.expected)) << c.source;
        EXPECT_EQ(test_read_file(at_work(c.expected)), test_read_file(at_work(c.source)));
        EXPECT_EQ(files_clipboard_path(), nullptr);
    }
    EXPECT_EQ(test_read_file(work.file("a.png")), bytes);
}

// Cut and Paste moves the file once; a second Paste does nothing.
TEST_F(files_ops_test, cut_and_paste_moves_once)
{
    const std::string bytes = pattern(200000);
    test_write_file(work.file("m.bin"), bytes);
    ASSERT_EQ(mkdir(work.file("to").c_str(), 0755), 0);
    ASSERT_EQ(files_clipboard_set(at_work("m.bin").c_str(), "m.bin", 1), FILES_DONE);
    EXPECT_EQ(files_paste_into(at_work("to/").c_str(), nullptr, 0), FILES_DONE);
    EXPECT_FALSE(test_file_exists(work.file("m.bin")));
    EXPECT_EQ(test_read_file(work.file("to/m.bin")), bytes);
    EXPECT_EQ(files_paste_into(at_work("").c_str(), nullptr, 0), FILES_NOTHING);
    EXPECT_FALSE(test_file_exists(work.file("m.bin")));
}

// A real failing write: the paste runs in a child whose file size limit is
// below the file's size, with SIGXFSZ ignored, so the copy meets EFBIG. The
// source stays byte for byte and no partial copy is left.
TEST_F(files_ops_test, a_failed_copy_keeps_the_cut_source_whole)
{
    const std::string bytes = pattern(300000);
    test_write_file(work.file("big.bin"), bytes);
    ASSERT_EQ(mkdir(work.file("to").c_str(), 0755), 0);
    const struct {
        rlim_t limit;
    } cases[] = {{4096}, {200000}, {0}};
    for (const auto &c : cases) {
        ASSERT_EQ(files_clipboard_set(at_work("big.bin").c_str(), "big.bin", 1), FILES_DONE);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
            const int r = files_paste_into(at_work("to/").c_str(), nullptr, 0);
            _exit(r == FILES_FAILED ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.limit;
        EXPECT_EQ(test_read_file(work.file("big.bin")), bytes) << c.limit;
        EXPECT_EQ(bfs_get_kind(at_work("to/big.bin").c_str()), BFS_KIND_NONE) << c.limit;
        files_clipboard_clear();
    }
}

// Cut and Copy take files only; a directory that later stands at the cut
// file's place is not pasted, and its tree stays.
TEST_F(files_ops_test, directories_never_enter_the_clipboard)
{
    ASSERT_EQ(mkdir(work.file("tree").c_str(), 0755), 0);
    test_write_file(work.file("tree/leaf"), "leaf");
    for (int cut : {0, 1})
        EXPECT_EQ(files_clipboard_set(at_work("tree").c_str(), "tree", cut), FILES_IS_DIRECTORY);
    EXPECT_EQ(files_clipboard_path(), nullptr);
    EXPECT_EQ(files_clipboard_set(at_work("missing").c_str(), "missing", 1), FILES_FAILED);

    test_write_file(work.file("f"), "file");
    ASSERT_EQ(files_clipboard_set(at_work("f").c_str(), "f", 1), FILES_DONE);
    ASSERT_EQ(unlink(work.file("f").c_str()), 0);
    ASSERT_EQ(rename(work.file("tree").c_str(), work.file("f").c_str()), 0);
    EXPECT_EQ(files_paste_into(at_work("").c_str(), nullptr, 0), FILES_IS_DIRECTORY);
    EXPECT_EQ(test_read_file(work.file("f/leaf")), "leaf");
    EXPECT_EQ(bfs_get_kind(at_work("f_").c_str()), BFS_KIND_NONE);
}

// Delete takes files and links (as links), never a directory.
TEST_F(files_ops_test, delete_takes_files_and_links_only)
{
    test_dir outside;
    test_write_file(outside.file("keep"), "keep");
    ASSERT_EQ(mkdir(work.file("tree").c_str(), 0755), 0);
    test_write_file(work.file("tree/leaf"), "leaf");
    test_write_file(work.file("file"), "x");
    ASSERT_EQ(symlink(outside.path.c_str(), work.file("link").c_str()), 0);
    const struct {
        const char *name;
        int result;
        int kind_after;
    } cases[] = {
        {"tree", FILES_IS_DIRECTORY, BFS_KIND_DIRECTORY},
        {"file", FILES_DONE, BFS_KIND_NONE},
        {"link", FILES_DONE, BFS_KIND_NONE},
        {"missing", FILES_FAILED, BFS_KIND_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(files_delete_entry(at_work(c.name).c_str()), c.result) << c.name;
        EXPECT_EQ(bfs_get_kind(at_work(c.name).c_str()), c.kind_after) << c.name;
    }
    EXPECT_EQ(test_read_file(work.file("tree/leaf")), "leaf");
    EXPECT_EQ(test_read_file(outside.file("keep")), "keep");
}

// Rename never replaces an existing entry; the same name does nothing.
TEST_F(files_ops_test, rename_refuses_an_existing_name)
{
    test_write_file(work.file("a"), "A");
    test_write_file(work.file("b"), "B");
    const ino_t a = inode_of(work.file("a"));
    EXPECT_EQ(files_rename_entry(at_work("a").c_str(), at_work("b").c_str()), FILES_EXISTS);
    EXPECT_EQ(files_rename_entry(at_work("a").c_str(), at_work("a").c_str()), FILES_NOTHING);
    EXPECT_EQ(test_read_file(work.file("a")), "A");
    EXPECT_EQ(test_read_file(work.file("b")), "B");
    EXPECT_EQ(files_rename_entry(at_work("a").c_str(), at_work("c").c_str()), FILES_DONE);
    EXPECT_EQ(inode_of(work.file("c")), a);
    EXPECT_FALSE(test_file_exists(work.file("a")));
}

// In the browser: Delete of a typed directory name says so and removes
// nothing; Delete of a name without extension takes the name with the
// masks' extension after "Yes"; the browser's answer is never the path an
// operation built.
TEST_F(files_ops_test, the_delete_item_in_the_browser)
{
    ASSERT_EQ(mkdir(work.file("tree.txt").c_str(), 0755), 0);
    test_write_file(work.file("tree.txt/leaf"), "leaf");
    test_write_file(work.file("gone.txt"), "g");
    std::string refused, asked;
    at(50, [&] {
        text_set_text(browser()->name_field, "tree", &wm);
        edit(FILES_OP_DELETE);
    });
    at(150, [&] { refused = dialog_text(); });
    enter_at(200);
    at(400, [&] {
        text_set_text(browser()->name_field, "gone", &wm);
        edit(FILES_OP_DELETE);
    });
    at(500, [&] { asked = dialog_text(); });
    enter_at(550);
    cancel_at(800);
    EXPECT_EQ(dialog_open_file("Files", "txt", nullptr, nullptr), nullptr);
    EXPECT_NE(refused.find("tree.txt is a directory"), std::string::npos) << refused;
    EXPECT_EQ(test_read_file(work.file("tree.txt/leaf")), "leaf");
    EXPECT_EQ(asked, "Delete gone.txt?");
    EXPECT_FALSE(test_file_exists(work.file("gone.txt")));
}

// Rename onto an existing name shows a dialog naming it and changes
// nothing; Copy and Paste in the browser make a_.png beside a.png.
TEST_F(files_ops_test, rename_and_paste_in_the_browser)
{
    test_write_file(work.file("a.png"), "AAAA");
    test_write_file(work.file("b.png"), "BBBB");
    std::string told;
    at(50, [&] {
        text_set_text(browser()->name_field, "a.png", &wm);
        edit(FILES_OP_RENAME);
    });
    at(150, [&] {
        // The rename dialog's text item holds the current name; it becomes
        // the other file's name.
        window *f = child_with(decorator_handler);
        dialog_data *d = static_cast<dialog_data *>(f->children[0]->data);
        text_set_text(d->items[0].window, "b.png", &wm);
        dialog_item_handler(d, d->items[0].window, &wm);
        window *ok = d->buttons[0];
        post(EV_MOUSE_DOWN, cx(ok), cy(ok), EV_MOUSE_LEFT);
        post(EV_MOUSE_UP, cx(ok), cy(ok), EV_MOUSE_LEFT);
    });
    at(400, [&] { told = dialog_text(); });
    enter_at(450);
    at(600, [&] {
        text_set_text(browser()->name_field, "a.png", &wm);
        edit(FILES_OP_COPY);
        edit(FILES_OP_PASTE);
    });
    cancel_at(800);
    EXPECT_EQ(dialog_open_file("Files", nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(told.find("b.png exists already"), std::string::npos) << told;
    EXPECT_EQ(test_read_file(work.file("a.png")), "AAAA");
    EXPECT_EQ(test_read_file(work.file("b.png")), "BBBB");
    EXPECT_EQ(test_read_file(work.file("a_.png")), "AAAA");
}

// "Delete current directory" removes the tree shown, a link in it as a
// link (the linked outside directory stays), and goes up; at the root it
// does nothing.
TEST_F(files_ops_test, delete_current_directory_keeps_linked_outside_trees)
{
    test_dir outside;
    test_write_file(outside.file("keep"), "keep");
    ASSERT_EQ(mkdir(work.file("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.file("tree/sub").c_str(), 0755), 0);
    test_write_file(work.file("tree/sub/leaf"), "leaf");
    ASSERT_EQ(symlink(outside.path.c_str(), work.file("tree/out").c_str()), 0);
    std::string asked, path_after;
    at(50, [&] {
        files_data *fd = browser();
        bmem_free(fd->paths[fd->current_disk]);
        fd->paths[fd->current_disk] = bmem_strdup((cwd.substr(1) + "tree/").c_str());
        edit(FILES_OP_DELETE_DIR);
    });
    at(150, [&] { asked = dialog_text(); });
    enter_at(200);
    at(400, [&] {
        path_after = text_get_text(browser()->path_field, &wm);
        files_data *fd = browser();
        bmem_free(fd->paths[fd->current_disk]);
        fd->paths[fd->current_disk] = nullptr;
        edit(FILES_OP_DELETE_DIR);
        // At the root no question is asked.
        asked += "|" + dialog_text();
    });
    cancel_at(600);
    EXPECT_EQ(dialog_open_file("Files", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(asked, "Delete directory tree\nrecursively?|");
    EXPECT_EQ(bfs_get_kind(at_work("tree").c_str()), BFS_KIND_NONE);
    EXPECT_EQ(test_read_file(outside.file("keep")), "keep");
    EXPECT_EQ(path_after, cwd.substr(1));
}

} // namespace
