// The interpreter as a user runs it: build/velmoran started as a process on
// a private Xvfb, with programs that print what they see, xdotool's keys
// and clicks, a resize, Escape, "-c" and the process status.
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/test_support.h"

namespace {

long now_ms()
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The interpreter sits beside the tests' folder in the build tree.
std::string interpreter_path()
{
    const std::string build = test_build_dir();
    return build.empty() ? "velmoran" : build + "/velmoran";
}

const char *const LOG_FILE = "/tmp/velmoran_log.txt";


class host_run_test : public ::testing::Test {
  protected:
    test_xvfb server = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    test_dir scratch;
    const std::string dir = scratch.path;
    std::string out_path;
    long log_offset = 0;
    pid_t child = 0;
    int status = -1;
    Display *peer = nullptr;

    void SetUp() override
    {
        std::string why;
        const int r = test_xvfb_start_server(&server, &why);
        if (r == TEST_XVFB_MISSING) GTEST_SKIP() << why;
        ASSERT_EQ(r, TEST_XVFB_OK) << why;
        ASSERT_NE(dir, "/tmp");
        out_path = dir + "/stdout.txt";
        log_offset = (long)std::max(test_file_size(LOG_FILE), 0LL);
        peer = XOpenDisplay(display().c_str());
        ASSERT_NE(peer, nullptr);
    }

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (peer) XCloseDisplay(peer);
        test_xvfb_stop(&server);
    }

    std::string display() const { return ":" + std::to_string(server.display_number); }

    void write(const std::string &name, const std::string &text)
    {
        test_write_file(dir + "/" + name, text);
    }

    // Starts the interpreter in the test's folder with the test's folder as
    // HOME, standard output and errors going to stdout.txt.
    void start(const std::vector<std::string> &args)
    {
        const std::string exe = interpreter_path();
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            setenv("HOME", dir.c_str(), 1);
            setenv("DISPLAY", display().c_str(), 1);
            // In a sanitizer build the leak checker would report what
            // Mesa's unloaded driver keeps; the engine's own leak report
            // is checked instead (no "Not freed" line).
            setenv("ASAN_OPTIONS", "detect_leaks=0:use_sigaltstack=0:abort_on_error=1", 1);
            const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(exe.c_str()));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }

    // Waits for the process to end; false when it still runs after the time.
    bool finish(long budget_ms = 20000)
    {
        const long end = now_ms() + budget_ms;
        while (now_ms() < end) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) {
                child = 0;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                // Every engine block is freed by the end of a run.
                EXPECT_EQ(output().find("Not freed"), std::string::npos) << output();
                // The X server takes an ended client's windows away once it
                // reads the end of its connection, which a loaded server does
                // late: the next run's window must not be mistaken for this
                // one, still on the screen with its last picture.
                const long gone = now_ms() + 10000;
                while (peer && find_window() != 0 && now_ms() < gone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (peer) {
                    EXPECT_EQ(find_window(), 0u) << "the ended run's window stays";
                }
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs the interpreter to its end; its status.
    int run(const std::vector<std::string> &args)
    {
        start(args);
        EXPECT_TRUE(finish()) << output();
        return status;
    }

    std::string output() const { return test_read_file(out_path); }

    bool wait_for(const std::string &text, long budget_ms = 10000)
    {
        const long end = now_ms() + budget_ms;
        while (now_ms() < end) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool not_available(const char *name) const
    {
        return output().find(std::string(name) + "() is not available in this version") !=
               std::string::npos;
    }

    int xdotool(const std::string &args)
    {
        const std::string cmd = "DISPLAY=" + display() + " xdotool " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }

    // The interpreter's window, found by its title; 0 when none.
    Window find_window() { return test_x_window_by_title(peer, "Velmoran v3.5 (Oct 20 2014)"); }

    Window wait_window()
    {
        const long end = now_ms() + 10000;
        while (now_ms() < end) {
            if (Window w = find_window()) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // Where the compile error's "Close" button sits: the dialog of three
    // short lines is the normal width of 315, centred in the 480 x 320
    // window, so its frame is 329 x 87 at (75, 116), and the 70 x 31 button
    // starts 9 units in and 9 above the frame's bottom. This is its centre.
    static constexpr int CLOSE_X = 75 + 9 + 35, CLOSE_Y = 116 + 87 - 9 - 15;

    // The dialog is up once its button shows in the window: the pixel at its
    // centre differs from the window's colour at a corner.
    bool wait_for_dialog(Window w)
    {
        const long end = now_ms() + 10000;
        while (now_ms() < end) {
            if (pixel(w, CLOSE_X, CLOSE_Y) != pixel(w, 2, 2)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The pixel of the window at (x, y) as 0xRRGGBB.
    unsigned long pixel(Window w, int x, int y) { return test_x_pixel(peer, w, x, y); }

    void focus(Window w)
    {
        XSetInputFocus(peer, w, RevertToParent, CurrentTime);
        XSync(peer, False);
    }

    // The file browser in the 480 x 320 window: the decorated window of
    // the large width 462 is centred with its inner window at (9, 28); the
    // list starts at y 77 with rows of 15, the bottom row of 70 x 31
    // buttons at y 280 holds OK, Cancel, Edit and the chooser's Prefs and
    // Compile, each 1 apart. These are the centres.
    static constexpr int ROW1_X = 60, ROW1_Y = 84;
    static constexpr int BUTTON_Y = 295, OK_X = 44, CANCEL_X = 115, COMPILE_X = 328;

    // The browser is up once the Cancel button and the list show in their
    // colours (they differ from each other and from the window's).
    bool wait_for_browser(Window w, long budget_ms = 10000)
    {
        const long end = now_ms() + budget_ms;
        while (now_ms() < end) {
            const unsigned long corner = pixel(w, 2, 2), button = pixel(w, CANCEL_X, BUTTON_Y),
                                list = pixel(w, ROW1_X, 200);
            if (button != corner && list != corner && list != button) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The chooser is the browser with "Prefs" beside "Edit"; a program's
    // browser has nothing there.
    static constexpr int PREFS_X = 257;
    // A window read while a frame is copied out may mix two frames, so the
    // kind counts once it was seen on five reads in a row.
    bool wait_for_browser_kind(Window w, bool chooser, long budget_ms = 10000)
    {
        const long end = now_ms() + budget_ms;
        int seen = 0;
        while (now_ms() < end) {
            const bool kind = wait_for_browser(w, 100) &&
                              (pixel(w, PREFS_X, BUTTON_Y) == pixel(w, CANCEL_X, BUTTON_Y)) ==
                                  chooser;
            seen = kind ? seen + 1 : 0;
            if (seen == 5) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The clicks of a double click go out without a pause between them:
    // on a loaded machine a pause only stretches, and the engine pairs two
    // presses by the server's times of them.
    bool click(Window w, int x, int y, int count = 1)
    {
        return xdotool("mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click --repeat " + std::to_string(count) +
                       " --delay 0 1") == 0;
    }

    std::string log_since_start() const
    {
        // Other processes append to the same log; a file made anew
        // meanwhile is read from its start.
        const std::string all = test_read_file(LOG_FILE);
        return all.substr((long)all.size() >= log_offset ? (size_t)log_offset : 0);
    }
};

// A program that prints every event it gets, one line each ("ev TYPE X Y
// KEY FLAGS"), until its quit event.
const char *const EVENT_PRINTER = R"(printf("ready %d %d\n", WINDOW_XSIZE, WINDOW_YSIZE)
more = 1
while more {
    while get_event() {
        printf("ev %d %d %d %d %d\n", EVT[EVT_TYPE], EVT[EVT_X], EVT[EVT_Y], EVT[EVT_KEY], EVT[EVT_FLAGS])
        if EVT[EVT_TYPE] == EVT_QUIT { more = 0 }
    }
    sleep(10)
}
)";

TEST_F(host_run_test, a_program_prints_and_its_exit_code_becomes_the_status)
{
    write("prog.velm", "printf(\"hello %d\\n\", 6 * 7)\nexit(3)\nprintf(\"after exit\\n\")\n");
    const int st = run({"prog.velm"});
    EXPECT_NE(output().find("hello 42\n"), std::string::npos) << output();
    EXPECT_NE(log_since_start().find("Tavoro Engine / Oct 20 2014\n"), std::string::npos);
    // exit() is built: answering "not available" would be a regression.
    ASSERT_FALSE(not_available("exit")) << output();
    EXPECT_EQ(st, 3);
    EXPECT_EQ(output().find("after exit"), std::string::npos);
}

TEST_F(host_run_test, a_program_that_ends_gives_status_0_and_the_window_its_size)
{
    write("prog.velm", "printf(\"size %d %d\\n\", WINDOW_XSIZE, WINDOW_YSIZE)\n");
    EXPECT_EQ(run({"prog.velm"}), 0) << output();
    EXPECT_NE(output().find("size 480 320\n"), std::string::npos) << output();
}

// Failures of a program named on the command line are failures of the
// process. A compile error waits in its dialog until Enter closes it.
TEST_F(host_run_test, failures_to_start_a_program_give_status_1)
{
    write("bad.velm", "printf(\"x\"\nwhile {\n");
    const std::vector<std::vector<std::string>> cases = {
        {"bad.velm"}, {"-c", "bad.velm"}, {"missing.velm"}, {"-c", "missing.velm"}};
    for (const auto &args : cases) {
        start(args);
        if (args.back() == "bad.velm") {
            const Window w = wait_window();
            ASSERT_NE(w, 0u);
            ASSERT_TRUE(wait_for_dialog(w)) << output();
            focus(w);
            ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Return"), 0);
        }
        ASSERT_TRUE(finish()) << output();
        EXPECT_EQ(status, 1) << args.back() << "\n" << output();
        EXPECT_FALSE(test_file_exists(dir + "/bad.velmcode"));
    }
}

// The compile error's dialog: a click on its one button "Close" ends the
// interpreter with status 1, and the error is logged once.
TEST_F(host_run_test, a_compile_error_shows_a_dialog_that_close_ends)
{
    write("bad.velm", "a = 1\nwhile {\n");
    start({"bad.velm"});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_dialog(w)) << output();
    ASSERT_EQ(xdotool("mousemove --window " + std::to_string(w) + " " + std::to_string(CLOSE_X) +
                      " " + std::to_string(CLOSE_Y) + " click 1"),
              0);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 1);
    const std::string out = output();
    const size_t first = out.find("ERROR (line ");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR (line ", first + 1), std::string::npos) << out;
}

// Only regular files are programs and includes: a directory (also one
// named like a program) or a FIFO fails with the message that a file that
// cannot be read gives, and status 1; a FIFO never blocks the open.
TEST_F(host_run_test, a_directory_or_fifo_as_program_or_include_gives_status_1)
{
    ASSERT_EQ(mkdir((dir + "/d.velm").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/f.velm").c_str(), 0600), 0);
    write("inc_d.velm", "include \"d.velm\"\nprintf(\"ran\\n\")\n");
    write("inc_f.velm", "include \"f.velm\"\nprintf(\"ran\\n\")\n");
    // An include that cannot be read is a compile error, which waits in its
    // dialog until Enter closes it.
    const struct {
        std::vector<std::string> args;
        const char *unreadable;
        bool dialog;
    } cases[] = {
        {{"d.velm"}, "d.velm", false},       {{"f.velm"}, "f.velm", false},
        {{"-c", "d.velm"}, "d.velm", false}, {{"inc_d.velm"}, "d.velm", true},
        {{"inc_f.velm"}, "f.velm", true},
    };
    for (const auto &c : cases) {
        start(c.args);
        if (c.dialog) {
            const Window w = wait_window();
            ASSERT_NE(w, 0u);
            ASSERT_TRUE(wait_for_dialog(w)) << output();
            focus(w);
            ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Return"), 0);
        }
        ASSERT_TRUE(finish()) << output();
        EXPECT_EQ(status, 1) << c.args.back() << "\n" << output();
        EXPECT_NE(output().find(std::string("can't read ")), std::string::npos) << output();
        EXPECT_NE(output().find(c.unreadable), std::string::npos) << output();
        EXPECT_EQ(output().find("ran"), std::string::npos) << output();
    }
}

// Without a program on the command line the boot programs are tried, in
// their order; with none the interpreter says so and ends.
TEST_F(host_run_test, boot_programs_run_when_the_command_line_names_none)
{
    write("boot.txt", "printf(\"boot txt\\n\")\n");
    write("boot.velm", "printf(\"boot velm\\n\")\n");
    EXPECT_EQ(run({"missing.velm"}), 0) << output();
    EXPECT_NE(output().find("boot velm\n"), std::string::npos) << output();
    EXPECT_EQ(output().find("boot txt"), std::string::npos) << output();
}

// "-c" with a file that cannot be opened stays in compile-only mode, so the
// boot program found instead is compiled, not run.
TEST_F(host_run_test, compile_only_of_a_missing_file_compiles_the_boot_program)
{
    write("boot.velm", "printf(\"boot ran\\n\")\n");
    EXPECT_EQ(run({"-c", "missing.velm"}), 0) << output();
    EXPECT_TRUE(test_file_exists(dir + "/boot.velmcode")) << output();
    EXPECT_EQ(output().find("boot ran"), std::string::npos) << output();
}

TEST_F(host_run_test, no_display_gives_status_1)
{
    write("prog.velm", "printf(\"ran\\n\")\n");
    XCloseDisplay(peer);
    peer = nullptr;
    test_xvfb_stop(&server);
    server.display_number = 77; // a display no server serves
    EXPECT_EQ(run({"prog.velm"}), 1);
    EXPECT_NE(output().find("Error in device_start() 1"), std::string::npos) << output();
    EXPECT_EQ(output().find("ran"), std::string::npos);
}

// The code file's name comes from the last path component only, and the
// file runs as the source did.
TEST_F(host_run_test, compile_only_writes_a_code_file_that_then_runs)
{
    ASSERT_EQ(mkdir((dir + "/dir.v2").c_str(), 0755), 0);
    write("dir.v2/prog", "printf(\"sum %d\\n\", 40 + 2)\n");
    EXPECT_EQ(run({"-c", "dir.v2/prog"}), 0) << output();
    EXPECT_EQ(output().find("sum 42"), std::string::npos) << "compiling must not run it";
    ASSERT_TRUE(test_file_exists(dir + "/dir.v2/prog.velmcode")) << output();
    EXPECT_FALSE(test_file_exists(dir + "/dir.velmcode"));
    EXPECT_EQ(test_read_file(dir + "/dir.v2/prog.velmcode").substr(0, 8), "VELMCODE");

    EXPECT_EQ(run({"dir.v2/prog.velmcode"}), 0) << output();
    EXPECT_NE(output().find("sum 42\n"), std::string::npos) << output();
}

TEST_F(host_run_test, keys_and_the_mouse_reach_the_program_centred)
{
    write("prog.velm", EVENT_PRINTER);
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready 480 320")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    focus(w);
    const std::string id = std::to_string(w);
    ASSERT_EQ(xdotool("mousemove --window " + id + " 240 160 click 1"), 0);
    ASSERT_TRUE(wait_for("ev 2 0 0 1 0\n")) << output();
    // Far enough apart not to count as a double click.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(xdotool("mousemove --window " + id + " 0 0 click 3"), 0);
    ASSERT_TRUE(wait_for("ev 2 -240 -160 4 0\n")) << output();
    ASSERT_EQ(xdotool("key --window " + id + " a keydown shift key b keyup shift"), 0);
    ASSERT_TRUE(wait_for("ev 8 0 0 98 1\n")) << output();
    const std::string out = output();
    EXPECT_NE(out.find("ev 1 0 0 1 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ev 1 -240 -160 4 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ev 7 0 0 97 0\nev 8 0 0 97 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ev 7 0 0 98 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ev 3 -240 -160 0 0\n"), std::string::npos) << out;
}

TEST_F(host_run_test, a_resize_reaches_the_program)
{
    write("prog.velm", EVENT_PRINTER);
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready 480 320")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    XResizeWindow(peer, w, 400, 300);
    XSync(peer, False);
    ASSERT_TRUE(wait_for("ev 9 0 0 0 0\n")) << output();
}

// Escape closes the program (it never sees the key press) and a program
// from the command line then ends the interpreter normally.
TEST_F(host_run_test, escape_ends_a_command_line_program)
{
    write("prog.velm", EVENT_PRINTER);
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    focus(w);
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output().find("ev 7 0 0 27"), std::string::npos) << output();
}

TEST_F(host_run_test, a_close_request_ends_a_command_line_program)
{
    write("prog.velm", EVENT_PRINTER);
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(peer, "WM_DELETE_WINDOW", False);
    XSendEvent(peer, w, False, NoEventMask, &e);
    XSync(peer, False);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
}

// With the quit action QA_NONE the program decides: it gets EVT_QUIT and
// ends by itself.
TEST_F(host_run_test, a_program_that_keeps_its_quit_gets_the_quit_event)
{
    write("prog.velm", R"(set_quit_action(QA_NONE)
printf("ready\n")
more = 1
while more {
    while get_event() {
        if EVT[EVT_TYPE] == EVT_QUIT { printf("quit %d\n", EVT[EVT_SCANCODE]) more = 0 }
    }
    sleep(10)
}
)");
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    focus(w);
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(wait_for("quit 1\n")) << output();
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
}

// The program's screen, smaller than the window, is shown centred with the
// rest of the window in the window colour.
TEST_F(host_run_test, the_program_screen_is_drawn_centred)
{
    write("prog.velm", R"(scr = EVT - 2
resize(scr, 100, 60)
y = 0
while y < 60 {
    x = 0
    while x < 100 {
        if x < 50 { scr[x, y] = 0x0000FF } else { scr[x, y] = 0x00FF00 }
        x + 1
    }
    y + 1
}
frame()
printf("shown\n")
while 1 { sleep(20) }
)");
    start({"prog.velm"});
    // frame() is built: answering "not available" would be a regression.
    ASSERT_TRUE(wait_for("shown\n")) << output();
    ASSERT_FALSE(not_available("frame")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XImage *img = XGetImage(peer, w, 0, 0, 480, 320, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    // Red (0x0000FF as 0x00BBGGRR) on the left half, green on the right,
    // from (190, 130) to (290, 190).
    EXPECT_EQ(XGetPixel(img, 191, 131) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(XGetPixel(img, 288, 188) & 0xFFFFFF, 0x00FF00u);
    const unsigned long border = XGetPixel(img, 5, 5) & 0xFFFFFF;
    EXPECT_EQ(XGetPixel(img, 189, 131) & 0xFFFFFF, border);
    EXPECT_EQ(XGetPixel(img, 291, 188) & 0xFFFFFF, border);
    EXPECT_EQ(XGetPixel(img, 240, 129) & 0xFFFFFF, border);
    EXPECT_EQ(XGetPixel(img, 240, 191) & 0xFFFFFF, border);
    XDestroyImage(img);
}

// A program with an OpenGL callback: the host runs it on every draw of its
// window in place of showing the screen, with the origin at the window
// centre, so a box drawn around (0, 0) lands in the middle of the window.
TEST_F(host_run_test, an_opengl_callback_draws_the_window)
{
    write("prog.velm", R"(v = new(2, 4, FLOAT32)
v[0] = -40 v[1] = -30 v[2] = 40 v[3] = -30 v[4] = 40 v[5] = 30 v[6] = -40 v[7] = 30
fn paint($user) {
    set_screen(GL_SCREEN)
    clear(0x000000)
    gl_draw_arrays(GL_TRIANGLE_FAN, 0, 4, 0, 255, 0, 255, -1, v)
}
set_gl_callback(paint, 0)
frame()
printf("shown\n")
while 1 { frame() sleep(20) }
)");
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("shown\n")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XImage *img = XGetImage(peer, w, 0, 0, 480, 320, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    // Green inside the 80 x 60 quad centred at (240, 160), black outside.
    EXPECT_EQ(XGetPixel(img, 240, 160) & 0xFFFFFF, 0x00FF00u) << output();
    EXPECT_EQ(XGetPixel(img, 205, 135) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(XGetPixel(img, 275, 185) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(XGetPixel(img, 190, 160) & 0xFFFFFF, 0x000000u);
    EXPECT_EQ(XGetPixel(img, 240, 120) & 0xFFFFFF, 0x000000u);
    XDestroyImage(img);
}

} // namespace

namespace {

// What the bundled example's wave looks like in one screenshot: for every
// column, the rows below the status line that hold the wave's colour, or an
// empty set when the ball, its trail or the cross covers part of that column.
struct wave_shot {
    std::vector<std::vector<int>> rows; // per column; empty: not comparable
    std::vector<unsigned long> pixels;  // the whole window, to see a frame pass
};

wave_shot take_wave_shot(Display *d, Window w)
{
    // The first palette of examples/bounce.velm.
    const unsigned long wave = 0x60FF60, bg = 0x102030;
    wave_shot s;
    XImage *img = XGetImage(d, w, 0, 0, 480, 320, AllPlanes, ZPixmap);
    if (!img) return s;
    s.rows.resize(480);
    s.pixels.resize(480 * 320);
    for (int y = 0; y < 320; y++)
        for (int x = 0; x < 480; x++)
            s.pixels[(size_t)(y * 480 + x)] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    for (int x = 0; x < 480; x++) {
        std::vector<int> col;
        bool clean = true;
        for (int y = 24; y < 320 && clean; y++) {
            const unsigned long p = s.pixels[(size_t)(y * 480 + x)];
            if (p == wave)
                col.push_back(y);
            else if (p != bg)
                clean = false;
        }
        if (clean) s.rows[(size_t)x] = col;
    }
    return s;
}

// Columns that both shots can compare and whose wave rows differ.
int wave_columns_differing(const wave_shot &a, const wave_shot &b)
{
    int n = 0;
    for (size_t x = 0; x < a.rows.size() && x < b.rows.size(); x++)
        if (!a.rows[x].empty() && !b.rows[x].empty() && a.rows[x] != b.rows[x]) n++;
    return n;
}

// The README's example: its wave moves, and space stops it while the ball
// goes on moving.
TEST_F(host_run_test, the_bundled_example_moves_its_wave_and_space_pauses_it)
{
    const std::string source = std::string(VELMORAN_SOURCE_DIR) + "/examples/bounce.velm";
    write("bounce.velm", test_read_file(source));
    start({"bounce.velm"});
    const Window w = wait_window();
    ASSERT_NE(w, 0u) << output();
    focus(w);

    // Running: two shots some time apart show the wave in other rows.
    bool moved = false;
    wave_shot last = take_wave_shot(peer, w);
    for (long end = now_ms() + 15000; now_ms() < end && !moved;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const wave_shot next = take_wave_shot(peer, w);
        moved = wave_columns_differing(last, next) > 100;
        last = next;
    }
    ASSERT_TRUE(moved) << "the wave never moved\n" << output();

    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " space"), 0);
    // Paused: frames go on (the ball moves, so the picture changes) while
    // every column the ball leaves free shows the wave where it was.
    bool paused = false;
    last = take_wave_shot(peer, w);
    for (long end = now_ms() + 15000; now_ms() < end && !paused;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const wave_shot next = take_wave_shot(peer, w);
        paused = next.pixels != last.pixels && wave_columns_differing(last, next) == 0;
        last = next;
    }
    EXPECT_TRUE(paused) << "space did not pause the wave\n" << output();
}

} // namespace

namespace {

// A window destroyed from outside (not a close request: the window is gone
// at once) while the program draws a frame after frame: the program still
// gets its quit event and the interpreter ends in order with the program's
// status, with one line about the lost window and no X error report.
TEST_F(host_run_test, a_window_destroyed_from_outside_ends_the_program_in_order)
{
    write("prog.velm", R"(set_quit_action(QA_NONE)
scr = get_screen()
printf("ready\n")
n = 0
while 1 {
    while get_event() {
        if EVT[EVT_TYPE] == EVT_QUIT { printf("quit\n") exit(7) }
    }
    clear(n)
    n + 1
    frame()
}
)");
    start({"prog.velm"});
    ASSERT_TRUE(wait_for("ready")) << output();
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    // Frames are being shown before the window goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(xdotool("windowclose " + std::to_string(w)), 0);
    ASSERT_TRUE(finish(15000)) << output();
    EXPECT_EQ(status, 7) << output();
    const std::string out = output();
    EXPECT_NE(out.find("quit\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("X Error"), std::string::npos) << out;
    EXPECT_NE(log_since_start().find("the window is lost"), std::string::npos) << out;
}

} // namespace

// With no program and no boot program the interpreter shows the chooser. A
// double click runs the program and the chooser comes back; "Compile" then
// OK writes the code file and the chooser comes back again; Cancel ends
// with status 0. The next start shows the last directory with its item
// selected, so OK at once runs it again.
TEST_F(host_run_test, the_chooser_runs_compiles_and_cancels)
{
    write("prog.velm", "printf(\"ran prog %d\\n\", 6 * 7)\n");
    start({});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser(w)) << output();
    ASSERT_TRUE(click(w, ROW1_X, ROW1_Y, 2));
    ASSERT_TRUE(wait_for("ran prog 42\n")) << output();
    ASSERT_TRUE(wait_for_browser(w)) << output();

    ASSERT_TRUE(click(w, COMPILE_X, BUTTON_Y));
    ASSERT_TRUE(click(w, OK_X, BUTTON_Y));
    const long end = now_ms() + 10000;
    while (!test_file_exists(dir + "/prog.velmcode") && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(test_file_exists(dir + "/prog.velmcode")) << output();
    EXPECT_EQ(test_read_file(dir + "/prog.velmcode").substr(0, 8), "VELMCODE");
    ASSERT_TRUE(wait_for_browser(w)) << output();
    ASSERT_TRUE(click(w, CANCEL_X, BUTTON_Y));
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
    // Compiling did not run it: the program printed once.
    const std::string out = output();
    EXPECT_EQ(out.find("ran prog", out.find("ran prog") + 1), std::string::npos) << out;

    // The chooser's props name the directory and the item.
    const std::string props = test_read_file(dir + "/.velmoran_f");
    EXPECT_NE(props.find(dir.substr(1) + "/"), std::string::npos);

    start({});
    const Window w2 = wait_window();
    ASSERT_NE(w2, 0u);
    ASSERT_TRUE(wait_for_browser(w2)) << output();
    ASSERT_TRUE(click(w2, OK_X, BUTTON_Y));
    ASSERT_TRUE(wait_for("ran prog 42\n")) << output();
    ASSERT_TRUE(wait_for_browser(w2)) << output();
    ASSERT_TRUE(click(w2, CANCEL_X, BUTTON_Y));
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
}

// A program's file_dialog() gets the chosen path; the masks' first
// extension is added to the default name.
const char *const SAVE_DIALOG = R"(p = file_dialog("Save", "png/jpg", "t_props", "a")
if p < 0 { printf("got nothing\n") }
if p >= 0 { printf("got %s\n", p) }
more = 1
while more {
    while get_event() {
        if EVT[EVT_TYPE] == EVT_QUIT { more = 0 }
    }
    sleep(10)
}
)";

TEST_F(host_run_test, a_programs_file_dialog_gets_the_chosen_path)
{
    write("fd.velm", SAVE_DIALOG);
    start({"fd.velm"});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser(w)) << output();
    ASSERT_TRUE(click(w, OK_X, BUTTON_Y));
    ASSERT_TRUE(wait_for("got " + dir + "/a.png\n")) << output();
    EXPECT_TRUE(test_file_exists(dir + "/t_props"));
    focus(w);
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
}

// Escape while the program's browser is open belongs to the browser: it
// cancels it and the program goes on (a second Escape then closes it). A
// close request waits until the browser has returned, which still works.
TEST_F(host_run_test, escape_and_close_while_a_programs_browser_is_open)
{
    write("fd.velm", SAVE_DIALOG);
    start({"fd.velm"});
    Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser(w)) << output();
    focus(w);
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(wait_for("got nothing\n")) << output();
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);

    start({"fd.velm"});
    w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser(w)) << output();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(peer, "WM_DELETE_WINDOW", False);
    XSendEvent(peer, w, False, NoEventMask, &e);
    XSync(peer, False);
    // The browser still answers: OK gives the program its path, then the
    // close takes effect.
    ASSERT_TRUE(wait_for_browser(w)) << output();
    ASSERT_TRUE(click(w, OK_X, BUTTON_Y));
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
    EXPECT_NE(output().find("got " + dir + "/a.png\n"), std::string::npos) << output();
}

// A chosen program whose main part ends while its other thread waits in
// the file dialog: the host changes nothing while it serves the dialog, so
// after OK the thread gets its path and the chooser comes back instead of
// the interpreter ending.
TEST_F(host_run_test, a_program_ending_during_its_file_dialog_returns_to_the_chooser)
{
    // prog.velm is the first item, before stdout.txt. The main part ends
    // once the test has seen the thread's browser and written "go".
    write("prog.velm", R"(fn asker($slot, $v) {
    p = file_dialog("Save", "png/jpg", "t_props", "a")
    printf("thread got %s\n", p)
    ret(0)
}
thread_create(asker, 0)
while get_file_size("go") == 0 { sleep(10) }
printf("main ends\n")
)");
    start({});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser_kind(w, true)) << output();
    ASSERT_TRUE(click(w, ROW1_X, ROW1_Y, 2));
    ASSERT_TRUE(wait_for_browser_kind(w, false)) << output();
    write("go", "go");
    ASSERT_TRUE(wait_for("main ends\n")) << output();
    ASSERT_TRUE(click(w, OK_X, BUTTON_Y));
    ASSERT_TRUE(wait_for_browser_kind(w, true)) << output();
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, WNOHANG), 0) << "the interpreter ended\n" << output();
    ASSERT_TRUE(click(w, CANCEL_X, BUTTON_Y));
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
    // The thread's line may wait in the output buffer until the end.
    EXPECT_NE(output().find("thread got " + dir + "/a.png\n"), std::string::npos) << output();
}

// Escape while the chooser is open ends the interpreter, as Cancel does.
TEST_F(host_run_test, escape_in_the_chooser_ends_the_interpreter)
{
    write("prog.velm", "printf(\"ran\\n\")\n");
    start({});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser_kind(w, true)) << output();
    focus(w);
    ASSERT_EQ(xdotool("key --window " + std::to_string(w) + " Escape"), 0);
    ASSERT_TRUE(finish(10000)) << output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output().find("ran"), std::string::npos) << output();
}

// The preferences as a user reaches them: "Prefs" in the chooser opens the
// window, "Max Frames Per Second" and "30" write "maxfps 30" into the
// home's profile at once, Close asks to restart and "Yes" runs the whole
// start-up again, which ends in the chooser.
TEST_F(host_run_test, prefs_in_the_chooser_saves_a_choice_and_yes_restarts)
{
    // Each wait ends as soon as what it waits for shows; the budget only
    // keeps a loaded machine from failing the test.
    constexpr long BUDGET_MS = 30000;
    // Where the preferences window puts what the test clicks, in the
    // 480 x 320 window. The page of the first section starts right of the
    // sections list at (69, 28) and stacks buttons one text line (19) high,
    // 2 apart: with the theme, control and shortcuts buttons hidden, "Max
    // Frames Per Second" is the third, from y 70 to 88. Its menu opens at
    // the button's corner: a title row of 17, then items 15 high, so "30",
    // item 7, spans y 192 to 206. Close sits where the chooser's OK does.
    // The restart question's Yes spans (84, 169) to (153, 199).
    static constexpr int MAXFPS_X = 269, MAXFPS_Y = 79, MAXFPS_PROBE_X = 72, MAXFPS_PROBE_Y = 73;
    static constexpr int ITEM_30_X = 200, ITEM_30_Y = 199;
    static constexpr int YES_X = 118, YES_Y = 184, YES_PROBE_X = 90, YES_PROBE_Y = 175;
    const std::string banner = "Tavoro Engine / Oct 20 2014\n";
    auto occurrences = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    // A pixel counts once three reads in a row agree, since a read while a
    // frame is copied out may mix two frames.
    auto wait_pixel = [&](Window w, int x, int y, const std::function<bool(unsigned long)> &ok) {
        const long end = now_ms() + BUDGET_MS;
        int seen = 0;
        while (now_ms() < end && seen < 3) {
            seen = ok(pixel(w, x, y)) ? seen + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen == 3;
    };
    auto saved_has = [&](const std::string &line) {
        const std::string s = "\n" + test_read_file(dir + "/velmoran_config.ini");
        return s.find("\n" + line + "\n") != std::string::npos;
    };

    start({});
    const Window w = wait_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_for_browser_kind(w, true, BUDGET_MS)) << output();
    // The chooser's colours where the preferences will show theirs: the
    // window's at the Max FPS button (the preferences' page has it too) and
    // what lies under Yes, and a button's, inside Cancel clear of its
    // caption.
    const unsigned long back = pixel(w, MAXFPS_PROBE_X, MAXFPS_PROBE_Y);
    const unsigned long under_yes = pixel(w, YES_PROBE_X, YES_PROBE_Y);
    const unsigned long button = pixel(w, CANCEL_X - 30, BUTTON_Y - 12);
    ASSERT_NE(back, button);

    ASSERT_TRUE(click(w, PREFS_X, BUTTON_Y));
    ASSERT_TRUE(wait_pixel(w, MAXFPS_PROBE_X, MAXFPS_PROBE_Y,
                           [&](unsigned long p) { return p == button; }))
        << "no Max FPS button\n"
        << output();
    ASSERT_TRUE(click(w, MAXFPS_X, MAXFPS_Y));
    ASSERT_TRUE(wait_pixel(w, ITEM_30_X, ITEM_30_Y, [&](unsigned long p) { return p != back; }))
        << "no menu\n"
        << output();
    ASSERT_TRUE(click(w, ITEM_30_X, ITEM_30_Y));
    const long end = now_ms() + BUDGET_MS;
    while (!saved_has("maxfps 30") && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(saved_has("maxfps 30")) << test_read_file(dir + "/velmoran_config.ini");
    EXPECT_EQ(occurrences(output(), banner), 1) << output();

    // The question shows over the chooser, in neither its colour there nor
    // the preferences' page colour.
    ASSERT_TRUE(click(w, OK_X, BUTTON_Y));
    ASSERT_TRUE(wait_pixel(w, YES_PROBE_X, YES_PROBE_Y,
                           [&](unsigned long p) { return p != back && p != under_yes; }))
        << "no restart question\n"
        << output();
    ASSERT_TRUE(click(w, YES_X, YES_Y));

    // The second start-up ends in the chooser of a new window. The first
    // one may still be on the server for a moment: reading it gives X
    // errors, which only mean "not that one", and the search goes on.
    const long restarted = now_ms() + BUDGET_MS;
    while (occurrences(output(), banner) < 2 && now_ms() < restarted)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    Window w2 = 0;
    while (!w2 && now_ms() < restarted) {
        const Window found = find_window();
        if (found && wait_for_browser_kind(found, true, 500)) w2 = found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XSetErrorHandler(previous);
    ASSERT_NE(w2, 0u) << "no chooser after the restart\n" << output();
    EXPECT_EQ(occurrences(output(), banner), 2) << output();
    // Other interpreters append to the same log meanwhile, so it holds at
    // least this run's two banners.
    EXPECT_GE(occurrences(log_since_start(), banner), 2);
    EXPECT_TRUE(saved_has("maxfps 30"));

    ASSERT_TRUE(click(w2, CANCEL_X, BUTTON_Y));
    ASSERT_TRUE(finish(BUDGET_MS)) << output();
    EXPECT_EQ(status, 0);
}
