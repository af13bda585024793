// The interpreter's host under a private Xvfb (Mesa's software OpenGL):
//
//   startup: from starting the velmoran process to the first frame of a
//   trivial program shown (the program prints once the host has presented
//   its window), against a plain Xlib/GLX process that opens a window of
//   the same size and shows the frame the interpreter shows first: the
//   window cleared in one colour with the line "Loading..." drawn over it
//   from a glyph texture, blended, and swapped once.
//
//   full_screen_frame: one frame of a program whose 480 x 320 screen changes
//   every frame: the frame request, the new texture of the screen, its
//   upload, the centred drawing and the swap, against a plain GLX loop that
//   uploads and draws the same pixels. The frame requests are made the way
//   frame() makes them (count up, wait for the acknowledgement), so the
//   figure is the host's own frame rate with the frame tick raised to 1000
//   per second.
//
//   prefs_first_frame: from a click on "Prefs" in the chooser of a freshly
//   started interpreter to the first frame with the preferences window on
//   the X server (its pixels read back from there), against a plain
//   Xlib/GLX process that answers a click by clearing its window in a new
//   colour and swapping. Both clicks are sent to the window as the server
//   would deliver them, so that the clock starts when the event leaves.
#include "bench/bench_support.h"
// Before the X11 headers, whose macros would clash with the test library.
#include "tests/support/xvfb.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/test_support.h"

#include "app/engine_main.h"
#include "app/host.h"
#include "engine/wm/wm.h"
#include "lang/vm/vm.h"

namespace {

constexpr int XS = 480, YS = 320;
const char *const PEER_ENV = "BENCH_HOST_GLX_PEER";

using clock_type = std::chrono::steady_clock;

// The plain peer's window: double-buffered RGBA with a GLX context.
struct glx_window {
    Display *dpy = nullptr;
    Window win = 0;
    GLXContext ctx = nullptr;
};

bool open_glx_window(glx_window *w)
{
    w->dpy = XOpenDisplay(nullptr);
    if (!w->dpy) return false;
    int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                   None};
    XVisualInfo *vi = glXChooseVisual(w->dpy, DefaultScreen(w->dpy), attrs);
    if (!vi) return false;
    XSetWindowAttributes swa{};
    swa.colormap = XCreateColormap(w->dpy, RootWindow(w->dpy, vi->screen), vi->visual, AllocNone);
    swa.event_mask = StructureNotifyMask | ExposureMask;
    w->win = XCreateWindow(w->dpy, RootWindow(w->dpy, vi->screen), 0, 0, XS, YS, 0, vi->depth,
                           InputOutput, vi->visual, CWColormap | CWEventMask, &swa);
    w->ctx = glXCreateContext(w->dpy, vi, nullptr, True);
    XFree(vi);
    glXMakeCurrent(w->dpy, w->win, w->ctx);
    XMapWindow(w->dpy, w->win);
    XEvent e;
    do {
        XNextEvent(w->dpy, &e);
    } while (e.type != MapNotify);
    glViewport(0, 0, XS, YS);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, XS, YS, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    return true;
}

void close_glx_window(glx_window *w)
{
    glXMakeCurrent(w->dpy, None, nullptr);
    glXDestroyContext(w->dpy, w->ctx);
    XDestroyWindow(w->dpy, w->win);
    XCloseDisplay(w->dpy);
}

// The start-up peer's text: the glyphs of "Loading..." as 8 x 8 bitmaps,
// the leftmost pixel in the lowest bit, in the order of GLYPH_CHARS.
const char GLYPH_CHARS[] = "Loadign.";
const uint8_t GLYPH_BITS[8][8] = {
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00},
    {0x00, 0x00, 0x1E, 0x33, 0x33, 0x33, 0x1E, 0x00},
    {0x00, 0x00, 0x1E, 0x30, 0x3E, 0x33, 0x6E, 0x00},
    {0x38, 0x30, 0x30, 0x3E, 0x33, 0x33, 0x6E, 0x00},
    {0x0C, 0x00, 0x0E, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},
    {0x00, 0x00, 0x1F, 0x33, 0x33, 0x33, 0x33, 0x00},
    {0x00, 0x00, 0x6E, 0x33, 0x33, 0x3E, 0x30, 0x1F},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00},
};

// Draws "Loading..." at the window's top left the way a plain OpenGL
// program draws text: one alpha texture of its glyphs, one blended quad a
// letter in the current colour.
void draw_loading_text()
{
    uint8_t alpha[8 * 64] = {};
    for (int g = 0; g < 8; g++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                if (GLYPH_BITS[g][y] & (1 << x)) alpha[y * 64 + g * 8 + x] = 255;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, 64, 8, 0, GL_ALPHA, GL_UNSIGNED_BYTE, alpha);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4ub(230, 230, 230, 255);
    glBegin(GL_QUADS);
    const char *text = "Loading...";
    for (int i = 0; text[i]; i++) {
        const float s0 = (float)(std::strchr(GLYPH_CHARS, text[i]) - GLYPH_CHARS) / 8;
        const float s1 = s0 + 0.125f;
        const float x0 = (float)i * 8, x1 = x0 + 8;
        glTexCoord2f(s0, 0);
        glVertex2f(x0, 0);
        glTexCoord2f(s1, 0);
        glVertex2f(x1, 0);
        glTexCoord2f(s1, 1);
        glVertex2f(x1, 8);
        glTexCoord2f(s0, 1);
        glVertex2f(x0, 8);
    }
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glDeleteTextures(1, &tex);
}

// The start-up peer, run as a child process of this benchmark: a window,
// one frame with a line of text shown, a line that says so.
struct peer_child_entry {
    peer_child_entry()
    {
        if (!std::getenv(PEER_ENV)) return;
        glx_window w;
        if (!open_glx_window(&w)) _exit(1);
        glClearColor(0.2f, 0.2f, 0.2f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        draw_loading_text();
        glXSwapBuffers(w.dpy, w.win);
        glFinish();
        std::printf("ready\n");
        std::fflush(stdout);
        close_glx_window(&w);
        _exit(0);
    }
} peer_child_entry_instance;

// The click peer, run as a child process of this benchmark: a window
// cleared in one colour, its id on standard output, and on each button
// press a frame in the other colour.
const char *const CLICK_PEER_ENV = "BENCH_HOST_CLICK_PEER";
constexpr float CLICK_PEER_BEFORE = 0.2f, CLICK_PEER_AFTER = 0.6f;

struct click_peer_entry {
    click_peer_entry()
    {
        if (!std::getenv(CLICK_PEER_ENV)) return;
        glx_window w;
        if (!open_glx_window(&w)) _exit(1);
        XSelectInput(w.dpy, w.win, StructureNotifyMask | ButtonPressMask);
        float level = CLICK_PEER_BEFORE;
        for (;;) {
            glClearColor(level, level, level, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glXSwapBuffers(w.dpy, w.win);
            glFinish();
            if (level == CLICK_PEER_BEFORE) {
                std::printf("window %lu\n", (unsigned long)w.win);
                std::fflush(stdout);
            }
            XEvent e;
            do {
                XNextEvent(w.dpy, &e);
            } while (e.type != ButtonPress);
            level = level == CLICK_PEER_BEFORE ? CLICK_PEER_AFTER : CLICK_PEER_BEFORE;
        }
    }
} click_peer_entry_instance;

struct bench_server {
    test_xvfb x = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    std::string dir;
    bool ok = false;
    // Held while the benchmarks run: a server whose last client leaves
    // resets itself and refuses connections meanwhile.
    Display *keeper = nullptr;
    bench_server()
    {
        std::string why;
        if (test_xvfb_start_server(&x, &why) != TEST_XVFB_OK) {
            std::fprintf(stderr, "bench_host: no Xvfb: %s\n", why.c_str());
            return;
        }
        setenv("DISPLAY", (":" + std::to_string(x.display_number)).c_str(), 1);
        keeper = XOpenDisplay(nullptr);
        char tmpl[] = "/tmp/velmoran_bench_host_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        setenv("HOME", dir.c_str(), 1);
        if (chdir(dir.c_str()) != 0) return;
        FILE *f = std::fopen("trivial.velm", "w");
        if (!f) return;
        std::fputs("printf(\"ready\\n\")\n", f);
        std::fclose(f);
        ok = true;
    }
    ~bench_server()
    {
        if (keeper) XCloseDisplay(keeper);
        test_xvfb_stop(&x);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

bench_server &server()
{
    static bench_server s;
    return s;
}

// This benchmark's own executable, which also runs the peers.
std::string self_path()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, (size_t)n) : std::string();
}

std::string interpreter_path()
{
    std::string d = self_path();
    if (d.empty()) return "velmoran";
    d = d.substr(0, d.rfind('/'));
    return d.substr(0, d.rfind('/')) + "/velmoran";
}

// False, with the benchmark skipped, when no server could be started.
bool have_server(benchmark::State &state)
{
    if (!server().ok) state.SkipWithError("no Xvfb");
    return server().ok;
}

// Starts a child with the given environment entry set (null: none) in
// the folder, which is also its HOME; its standard output into *out_fd,
// or to /dev/null without one. Its pid, or -1.
pid_t start_child(const std::vector<std::string> &argv, const std::string &folder,
                  const char *env, int *out_fd)
{
    int fds[2] = {-1, -1};
    if (out_fd && pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        setenv("HOME", folder.c_str(), 1);
        if (env) setenv(env, "1", 1);
        if (out_fd) {
            dup2(fds[1], 1);
            close(fds[0]);
        } else {
            dup2(open("/dev/null", O_WRONLY), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (out_fd) {
        close(fds[1]);
        *out_fd = fds[0];
    }
    return pid;
}

// Seconds from fork to the child's "ready" line; -1 on failure. The child
// is waited for after the clock has stopped.
double time_to_ready(const std::vector<std::string> &argv, bool peer)
{
    int out = -1;
    const auto t0 = clock_type::now();
    const pid_t pid = start_child(argv, server().dir, peer ? PEER_ENV : nullptr, &out);
    if (pid < 0) return -1;
    std::string seen;
    char buf[4096];
    double t = -1;
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) {
        seen.append(buf, (size_t)n);
        if (t < 0 && seen.find("ready\n") != std::string::npos)
            t = std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    close(out);
    waitpid(pid, nullptr, 0);
    return t;
}

void startup(benchmark::State &state, bool peer)
{
    if (!have_server(state)) return;
    const std::vector<std::string> argv =
        peer ? std::vector<std::string>{self_path()}
             : std::vector<std::string>{interpreter_path(), "trivial.velm"};
    for (auto _ : state) {
        const double t = time_to_ready(argv, peer);
        if (t < 0) {
            state.SkipWithError("the process did not get ready");
            return;
        }
        state.SetIterationTime(t);
    }
}

void BM_startup_ours(benchmark::State &state)
{
    startup(state, false);
}
void BM_startup_peer(benchmark::State &state)
{
    startup(state, true);
}

// The host's frames: engine_main runs on its own thread with a program
// that keeps changing its whole screen; each iteration asks for a frame
// and waits for the host to show it.
void BM_full_screen_frame_ours(benchmark::State &state)
{
    if (!have_server(state)) return;
    FILE *f = std::fopen("velmoran_config.ini", "w");
    if (f) {
        std::fputs("maxfps 1000\n", f);
        std::fclose(f);
    }
    f = std::fopen("busy.velm", "w");
    if (f) {
        std::fputs("scr = EVT - 2\nc = 0\nwhile 1 { clean(scr, c) c + 0x010203 }\n", f);
        std::fclose(f);
    }
    std::thread engine([] {
        char a0[] = "velmoran", a1[] = "busy.velm";
        char *argv[] = {a0, a1, nullptr};
        engine_main(2, argv);
    });
    auto running = [] {
        wmanager *wm = g_wm;
        host_window_data *d = wm && wm->initialised ? velmoran_host_data() : nullptr;
        return d && d->state == HOST_RUNNING ? d->vm : nullptr;
    };
    vel_vm *vm = nullptr;
    const auto give_up = clock_type::now() + std::chrono::seconds(10);
    while (!(vm = running()) && clock_type::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!vm) {
        if (g_wm) g_wm->exit_request = 1;
        engine.join();
        state.SkipWithError("the program did not start");
        return;
    }
    for (auto _ : state) {
        const int32_t want = ++vm->frame_requests;
        while (vm->frames_shown != want)
            std::this_thread::yield();
    }
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    g_wm->exit_request = 1;
    engine.join();
}

void BM_full_screen_frame_peer(benchmark::State &state)
{
    if (!have_server(state)) return;
    glx_window w;
    if (!open_glx_window(&w)) {
        state.SkipWithError("no GLX window");
        return;
    }
    std::vector<uint32_t> pixels((size_t)XS * YS);
    std::vector<uint32_t> padded(512 * 512);
    GLuint tex = 0;
    uint32_t c = 0;
    glEnable(GL_TEXTURE_2D);
    for (auto _ : state) {
        // What the program and the host do for one frame: new pixels, a
        // new texture of them, the quad and the swap.
        for (uint32_t &p : pixels)
            p = c;
        c += 0x010203;
        for (int y = 0; y < YS; y++)
            std::memcpy(&padded[(size_t)y * 512], &pixels[(size_t)y * XS], XS * 4);
        if (tex) glDeleteTextures(1, &tex);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 512, 512, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     padded.data());
        const float u = XS / 512.0f, v = YS / 512.0f;
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(0, 0);
        glTexCoord2f(u, 0);
        glVertex2f(XS, 0);
        glTexCoord2f(u, v);
        glVertex2f(XS, YS);
        glTexCoord2f(0, v);
        glVertex2f(0, YS);
        glEnd();
        glXSwapBuffers(w.dpy, w.win);
        glFinish();
    }
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    if (tex) glDeleteTextures(1, &tex);
    close_glx_window(&w);
}

// The click benchmarks' side of the server: windows found by title,
// pixels read back, clicks sent.
struct click_bench {
    Display *dpy = nullptr;
    static constexpr long BUDGET_MS = 30000;

    click_bench() { dpy = XOpenDisplay(nullptr); }
    ~click_bench()
    {
        if (dpy) XCloseDisplay(dpy);
    }

    unsigned long pixel(Window w, int x, int y) { return test_x_pixel(dpy, w, x, y); }
    Window find_by_title(const char *title) { return test_x_window_by_title(dpy, title); }

    // Waits until the condition holds on three reads in a row (a read
    // while a frame is copied out may mix two frames); false after the
    // budget.
    template <typename F> bool wait(F done)
    {
        const long end = test_now_ms() + BUDGET_MS;
        int seen = 0;
        while (seen < 3 && test_now_ms() < end) {
            seen = done() ? seen + 1 : 0;
            if (seen < 3) usleep(2000);
        }
        return seen == 3;
    }

    // A left click at (x, y) as the server delivers one, flushed.
    void click(Window w, int x, int y)
    {
        XEvent e{};
        e.xbutton.window = w;
        e.xbutton.root = DefaultRootWindow(dpy);
        e.xbutton.x = x;
        e.xbutton.y = y;
        e.xbutton.button = Button1;
        e.xbutton.same_screen = True;
        for (int type : {ButtonPress, ButtonRelease}) {
            e.type = type;
            e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            XSendEvent(dpy, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                       &e);
        }
        XFlush(dpy);
    }

    // Seconds from the click to the first read in which the pixel at
    // (px, py) is want; -1 when it never is. Reads a millisecond apart.
    double click_to_pixel(Window w, int x, int y, int px, int py, unsigned long want)
    {
        click(w, x, y);
        const auto t0 = clock_type::now();
        const long end = test_now_ms() + BUDGET_MS;
        while (test_now_ms() < end) {
            if (pixel(w, px, py) == want)
                return std::chrono::duration<double>(clock_type::now() - t0).count();
            usleep(1000);
        }
        return -1;
    }
};

// The chooser's layout in the 480 x 320 window: "Prefs" in the bottom row
// of buttons, Cancel's inside clear of its caption, and a point that the
// preferences window's "Max Frames Per Second" button covers and the
// chooser leaves in the window's colour.
constexpr int PREFS_X = 257, PREFS_Y = 295, BUTTON_PROBE_X = 85, BUTTON_PROBE_Y = 283;
constexpr int PAGE_PROBE_X = 72, PAGE_PROBE_Y = 73;

void BM_prefs_first_frame_ours(benchmark::State &state)
{
    if (!have_server(state)) return;
    // A home of its own with no profile: the default frame rate, and a
    // chooser with nothing to list.
    const std::string home = server().dir + "/prefs_home";
    mkdir(home.c_str(), 0755);
    click_bench b;
    for (auto _ : state) {
        const pid_t pid = start_child({interpreter_path()}, home, nullptr, nullptr);
        Window w = 0;
        unsigned long button = 0;
        const bool up = pid > 0 && b.wait([&] {
            if (!w) w = b.find_by_title("Velmoran v3.5 (Oct 20 2014)");
            if (!w) return false;
            button = b.pixel(w, BUTTON_PROBE_X, BUTTON_PROBE_Y);
            return button != ~0ul && button != b.pixel(w, PAGE_PROBE_X, PAGE_PROBE_Y);
        });
        const double t = up ? b.click_to_pixel(w, PREFS_X, PREFS_Y, PAGE_PROBE_X, PAGE_PROBE_Y,
                                               button)
                            : -1;
        test_stop_process(pid, 2000);
        if (t < 0) {
            state.SkipWithError(up ? "the preferences window never showed"
                                   : "the chooser never showed");
            return;
        }
        state.SetIterationTime(t);
    }
}

void BM_prefs_first_frame_peer(benchmark::State &state)
{
    if (!have_server(state)) return;
    const std::string self = self_path();
    click_bench b;
    // The grey levels as the server stores them.
    auto grey = [](float level) { return (unsigned long)(level * 255 + 0.5f) * 0x010101; };
    const unsigned long before = grey(CLICK_PEER_BEFORE), after = grey(CLICK_PEER_AFTER);
    for (auto _ : state) {
        int out = -1;
        const pid_t pid = start_child({self}, server().dir, CLICK_PEER_ENV, &out);
        // The peer says its window once the first frame is swapped.
        std::string line;
        char c = 0;
        while (pid > 0 && read(out, &c, 1) == 1 && c != '\n')
            line += c;
        if (out >= 0) close(out);
        unsigned long id = 0;
        const Window w = std::sscanf(line.c_str(), "window %lu", &id) == 1 ? id : 0;
        const bool up = w && b.wait([&] { return b.pixel(w, 10, 10) == before; });
        const double t = up ? b.click_to_pixel(w, 10, 10, 10, 10, after) : -1;
        test_stop_process(pid, 2000);
        if (t < 0) {
            state.SkipWithError("the peer's window never changed");
            return;
        }
        state.SetIterationTime(t);
    }
}

} // namespace

BENCHMARK(BM_startup_ours)
    ->Name("startup/ours")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_startup_peer)
    ->Name("startup/peer")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_full_screen_frame_ours)
    ->Name("full_screen_frame/ours")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_full_screen_frame_peer)
    ->Name("full_screen_frame/peer")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prefs_first_frame_ours)
    ->Name("prefs_first_frame/ours")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prefs_first_frame_peer)
    ->Name("prefs_first_frame/peer")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
