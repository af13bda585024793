// The host inside the test process: the whole engine run by engine_main on
// this thread while a watcher thread plays the parts that need a program's
// frame() or the preferences' restart, and the quit rules of the
// application hook on a host window of its own.
#include "app/engine_main.h"
#include "app/host.h"
#include "engine/base/mem.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_popup.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_tree.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

long now_ms()
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <typename F> bool wait_until(F done, long budget_ms = 30000)
{
    const long end = now_ms() + budget_ms;
    while (now_ms() < end) {
        if (done()) return true;
        sleep_ms(2);
    }
    return false;
}

// The VM of the running program, or null. Once one runs, Mesa's libraries
// are kept loaded, so that what they hold stays reachable for the leak
// checker after the display closes.
vel_vm *running_vm()
{
    wmanager *wm = g_wm;
    if (!wm || !wm->initialised) return nullptr;
    host_window_data *d = velmoran_host_data();
    vel_vm *vm = d && d->state == HOST_RUNNING ? d->vm : nullptr;
    if (vm) test_xvfb_keep_gl_loaded();
    return vm;
}

// The engine on a private server, in a folder of its own that is also HOME.
class host_engine_test : public ::testing::Test {
  protected:
    test_xvfb server = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    std::string old_cwd;
    std::string dir;
    std::string old_home;
    std::string old_display;
    // Held for the whole test: a server whose last client leaves resets
    // itself and refuses connections meanwhile, which a restart would meet.
    Display *keeper = nullptr;

    void SetUp() override
    {
        std::string why;
        const int r = test_xvfb_start_server(&server, &why);
        if (r == TEST_XVFB_MISSING) GTEST_SKIP() << why;
        ASSERT_EQ(r, TEST_XVFB_OK) << why;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        char tmpl[] = "/tmp/velmoran_engine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        if (const char *h = std::getenv("HOME")) old_home = h;
        if (const char *d = std::getenv("DISPLAY")) old_display = d;
        setenv("HOME", dir.c_str(), 1);
        setenv("DISPLAY", display().c_str(), 1);
        keeper = XOpenDisplay(display().c_str());
        ASSERT_NE(keeper, nullptr);
    }

    void TearDown() override
    {
        if (keeper) XCloseDisplay(keeper);
        if (!old_cwd.empty()) {
            EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        }
        setenv("HOME", old_home.c_str(), 1);
        setenv("DISPLAY", old_display.c_str(), 1);
        test_xvfb_stop(&server);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    std::string display() const { return ":" + std::to_string(server.display_number); }

    // Runs engine_main on the program; its result. The engine's output is
    // returned in *out.
    int run_engine(const std::string &program, std::string *out)
    {
        test_write_file(dir + "/prog.velm", program);
        char arg0[] = "velmoran";
        char arg1[] = "prog.velm";
        char *argv[] = {arg0, arg1, nullptr};
        testing::internal::CaptureStdout();
        const int r = engine_main(2, argv);
        *out = testing::internal::GetCapturedStdout();
        return r;
    }
};

const char *const PATTERN_PROGRAM = R"(scr = EVT - 2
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
more = 1
while more {
    while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { more = 0 } }
    sleep(10)
}
)";

// The watcher asks for a frame as frame() does once the pattern is in the
// screen, waits for the host's acknowledgement and reads the window back.
TEST_F(host_engine_test, a_frame_shows_the_screen_centred_with_the_border_in_the_window_colour)
{
    std::atomic<bool> shown{false};
    unsigned long pixels[6] = {0, 0, 0, 0, 0, 0};
    std::thread watcher([&] {
        Display *peer = XOpenDisplay(display().c_str());
        vel_vm *vm = nullptr;
        const bool filled = wait_until([&] {
            vm = running_vm();
            vel_vm_container *c = vm ? vel_vm_get_container(vm->screen, vm) : nullptr;
            return c && c->xsize == 100 && c->ysize == 60 &&
                   static_cast<uint32_t *>(c->data)[100 * 60 - 1] == 0x00FF00;
        });
        if (filled && peer) {
            vm->frame_requests++;
            if (wait_until([&] { return vm->frames_shown == vm->frame_requests; })) {
                sleep_ms(300);
                XImage *img =
                    XGetImage(peer, (Window)g_wm->x_window, 0, 0, 480, 320, AllPlanes, ZPixmap);
                if (img) {
                    const int at[6][2] = {{191, 131}, {288, 188}, {189, 131},
                                          {291, 188}, {240, 129}, {240, 191}};
                    for (int i = 0; i < 6; i++)
                        pixels[i] = XGetPixel(img, at[i][0], at[i][1]) & 0xFFFFFF;
                    XDestroyImage(img);
                    shown = true;
                }
            }
        }
        if (peer) XCloseDisplay(peer);
        if (g_wm) g_wm->exit_request = 1;
    });
    std::string out;
    const int r = run_engine(PATTERN_PROGRAM, &out);
    watcher.join();
    EXPECT_EQ(r, 0) << out;
    ASSERT_TRUE(shown) << out;
    // Red (0x0000FF as 0x00BBGGRR) on the left half of (190, 130) to
    // (290, 190), green on the right, the window colour around it.
    EXPECT_EQ(pixels[0], 0xFF0000u);
    EXPECT_EQ(pixels[1], 0x00FF00u);
    const uint32_t c = engine_wmanager()->color_window;
    const unsigned long border = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    for (int i = 2; i < 6; i++)
        EXPECT_EQ(pixels[i], border) << i;
}

// A restart request, as the preferences set it with the exit request,
// runs the whole start-up again.
TEST_F(host_engine_test, a_restart_runs_start_up_twice)
{
    const long log_offset = (long)test_read_file("/tmp/velmoran_log.txt").size();
    std::atomic<int> runs{0};
    std::thread watcher([&] {
        if (!wait_until([] { return running_vm() != nullptr; })) return;
        runs++;
        g_wm->restart_request = 1;
        g_wm->exit_request = 1;
        // The next start clears the restart request.
        if (!wait_until([] {
                wmanager *wm = engine_wmanager();
                return wm->restart_request == 0;
            }))
            return;
        if (!wait_until([] { return running_vm() != nullptr; })) return;
        runs++;
        g_wm->exit_request = 1;
    });
    std::string out;
    const int r = run_engine(R"(printf("program started\n")
more = 1
while more {
    while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { more = 0 } }
    sleep(10)
}
)",
                             &out);
    watcher.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(runs, 2);
    const std::string banner = "Tavoro Engine / Oct 20 2014\n";
    auto count = [&](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(out, banner), 2) << out;
    EXPECT_EQ(count(out, "program started\n"), 2) << out;
    const std::string log = test_read_file("/tmp/velmoran_log.txt");
    // Other processes append to the same log; a file made anew meanwhile is
    // read from its start.
    const size_t from = (long)log.size() >= log_offset ? (size_t)log_offset : 0;
    EXPECT_GE(count(log.substr(from), banner), 2);
}

// The quit rules of the application hook on a host window made by hand,
// with a VM that runs no thread.
class host_quit_test : public ::testing::Test {
  protected:
    wmanager wm{};
    window root{};
    window host{};
    host_window_data data{};

    void SetUp() override
    {
        test_base_start();
        host.data = &data;
        data.window = &host;
        wm.root = &root;
        g_host.host_window = &host;
        g_host.modal_depth = 0;
        g_host.close_pending = 0;
        start_program();
    }

    void start_program()
    {
        data.vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "host_quit_test"));
        ASSERT_NE(data.vm, nullptr);
        bmem_zero(data.vm);
        ASSERT_EQ(vel_vm_init(data.vm), 0);
        data.state = HOST_RUNNING;
    }

    void TearDown() override
    {
        if (data.vm) {
            vel_vm_deinit(data.vm);
            bmem_free(data.vm);
        }
        g_host.host_window = nullptr;
        EXPECT_EQ(test_base_stop(), 0);
    }

    int offer(uint16_t type, uint16_t key)
    {
        window_event e{};
        e.type = type;
        e.key = key;
        return app_event_hook(&e, &wm);
    }
};

TEST_F(host_quit_test, escape_and_close_free_the_vm_of_a_running_program)
{
    for (uint16_t type : {(uint16_t)EV_KEY_DOWN, (uint16_t)EV_QUIT}) {
        if (!data.vm) start_program();
        EXPECT_EQ(offer(type, type == EV_KEY_DOWN ? 27 : 0), 1);
        EXPECT_EQ(data.vm, nullptr);
        EXPECT_EQ(data.state, HOST_CHOOSING);
        EXPECT_EQ(wm.exit_request, 0);
    }
}

TEST_F(host_quit_test, other_keys_and_escape_releases_pass_to_the_windows)
{
    EXPECT_EQ(offer(EV_KEY_DOWN, 'a'), 0);
    EXPECT_EQ(offer(EV_KEY_UP, 27), 0);
    EXPECT_NE(data.vm, nullptr);
}

TEST_F(host_quit_test, a_program_with_its_own_quit_action_gets_the_quit_event)
{
    data.vm->quit_action = QA_NONE;
    EXPECT_EQ(offer(EV_KEY_DOWN, 27), 1);
    ASSERT_NE(data.vm, nullptr);
    EXPECT_EQ(data.state, HOST_RUNNING);
    ASSERT_EQ(data.vm->events_count, 1);
    const vel_vm_event &e = data.vm->events[data.vm->events_read];
    EXPECT_EQ(e.type, 10);
    EXPECT_EQ(e.scancode, 1);
}

TEST_F(host_quit_test, without_a_running_program_a_quit_ends_the_interpreter)
{
    data.state = HOST_CHOOSING;
    EXPECT_EQ(offer(EV_QUIT, 0), 1);
    EXPECT_EQ(wm.exit_request, 1);
    EXPECT_NE(data.vm, nullptr) << "the ended program's VM stays until the next start";
}

// During a modal loop the host runs for the program, Escape belongs to the
// dialog and a close request waits until the loop has returned.
TEST_F(host_quit_test, a_quit_during_a_modal_request_waits_for_the_loop)
{
    g_host.modal_depth = 1;
    EXPECT_EQ(offer(EV_KEY_DOWN, 27), 0);
    EXPECT_EQ(offer(EV_QUIT, 0), 1);
    EXPECT_NE(data.vm, nullptr);
    velmoran_host_serve_pending_close(&wm);
    EXPECT_NE(data.vm, nullptr);
    g_host.modal_depth = 0;
    velmoran_host_serve_pending_close(&wm);
    EXPECT_EQ(data.vm, nullptr);
    EXPECT_EQ(data.state, HOST_CHOOSING);
    EXPECT_EQ(g_host.close_pending, 0);
}

TEST(host_code_file_name, replaces_the_extension_of_the_last_component_only)
{
    test_base_start();
    const char *const cases[][2] = {
        {"prog.txt", "prog.velmcode"},
        {"prog", "prog.velmcode"},
        {"dir.v2/prog", "dir.v2/prog.velmcode"},
        {"1:/my.dir/prog", "1:/my.dir/prog.velmcode"},
        {"1:/my.dir/prog.velm", "1:/my.dir/prog.velmcode"},
        {"a.b.c", "a.b.velmcode"},
        {"../prog", "../prog.velmcode"},
    };
    for (const auto &c : cases) {
        char *name = velmoran_code_file_name(c[0]);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c[1]) << c[0];
        bmem_free(name);
    }
    EXPECT_EQ(test_base_stop(), 0);
}

} // namespace

// The preferences through a program's request, with input from xdotool: the
// request stays at 2 (the program waits) while the window is shown; "Max
// Frames Per Second" and "30" write "maxfps 30" into the home's profile;
// Close asks to restart, "y" answers Yes and the engine starts again.
class host_prefs_test : public host_engine_test {
  protected:
    int xdotool(const std::string &args)
    {
        const std::string cmd = "DISPLAY=" + display() + " xdotool " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
    // A click at the centre of an engine window (zoom 1: UI units are the
    // X window's pixels).
    bool click(const window *w)
    {
        return click_at(w->screen_x + w->xsize / 2, w->screen_y + w->ysize / 2);
    }
    bool click_at(int x, int y)
    {
        const std::string id = std::to_string(g_wm->x_window);
        return xdotool("mousemove --window " + id + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1") == 0;
    }
};

TEST_F(host_prefs_test, a_programs_request_waits_for_close_and_yes_restarts)
{
    std::atomic<int> waited{0}, released{0}, starts{0};
    std::atomic<int> frame_ms{-1};
    auto steps = [&] {
        if (!wait_until([] { return running_vm() != nullptr; })) return;
        starts++;
        vel_vm *vm = running_vm();
        const long asked = now_ms();
        if (!wait_until([&] { return prefs_window() && is_window_visible(prefs_window()); }))
            return;
        frame_ms = (int)(now_ms() - asked);
        // The window is not modal; the program waits all the same.
        sleep_ms(300);
        if (vm->prefs_request == 2) waited = 1;
        prefs_data *pd = static_cast<prefs_data *>(prefs_window()->children[0]->data);
        prefs_interface_data *page = static_cast<prefs_interface_data *>(pd->page->data);
        if (!click(page->maxfps_button)) return;
        // The menu opens with the focus; its item 7 is "30".
        if (!wait_until(
                [] { return g_wm->focus_window && g_wm->focus_window->handler == popup_handler; }))
            return;
        window *popup = g_wm->focus_window;
        const int32_t ih = g_wm->list_item_ysize;
        const int top = popup->name && popup->name[0] ? ih + 2 : 2;
        if (!click_at(popup->screen_x + 6, popup->screen_y + top + 7 * ih + ih / 2)) return;
        if (!wait_until([&] {
                return test_read_file(dir + "/velmoran_config.ini").find("maxfps 30") !=
                       std::string::npos;
            }))
            return;
        if (!click(pd->close_button)) return;
        if (!wait_until([] { return open_dialog_count() > 0; })) return;
        // The key counts once the question has the focus; until it is
        // answered it is pressed again.
        if (!wait_until(
                [&] {
                    if (open_dialog_count() == 0) return true;
                    xdotool("key --window " + std::to_string(g_wm->x_window) + " y");
                    sleep_ms(200);
                    return false;
                },
                20000))
            return;
        // The second run asks again (its window shown means its VM runs);
        // Close without a change lets it go on on the first tick after the
        // window is hidden.
        if (!wait_until([&] { return prefs_window() && is_window_visible(prefs_window()); }))
            return;
        starts++;
        vm = running_vm();
        if (!vm) return;
        pd = static_cast<prefs_data *>(prefs_window()->children[0]->data);
        if (!click(pd->close_button)) return;
        if (!wait_until([&] { return vm->prefs_request == 0; })) return;
        released = 1;
        sleep_ms(200);
    };
    // Whatever step fails, the engine is ended so that the test reports.
    std::thread watcher([&] {
        steps();
        engine_wmanager()->exit_request = 1;
    });
    std::string out;
    const int r = run_engine(R"(printf("asking\n")
prefs_dialog()
printf("after prefs\n")
more = 1
while more {
    while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { more = 0 } }
    sleep(10)
}
)",
                             &out);
    watcher.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(waited, 1) << out;
    EXPECT_EQ(released, 1) << out;
    EXPECT_EQ(starts, 2) << out;
    EXPECT_NE(test_read_file(dir + "/velmoran_config.ini").find("maxfps 30"), std::string::npos);
    EXPECT_NE(out.find("after prefs\n"), std::string::npos) << out;
    printf("request to shown window: %d ms\n", frame_ms.load());
}
