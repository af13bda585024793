// Private Xvfb servers and GLX contexts for the OpenGL tests.
#include "tests/support/xvfb.h"

#include "tests/support/test_support.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

enum {
    FIRST_DISPLAY = 90,
    LAST_DISPLAY = 199,
    // For one server to become ready: a guard only, since the wait ends as
    // soon as the server answers or exits, and long enough for a start on
    // a loaded machine with nothing in the page cache.
    START_BUDGET_MS = 60000,
    MAX_FAILURES = 3,       // servers that failed on a display nobody else took
};

bool display_is_free(int n)
{
    return !test_file_exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
           !test_file_exists("/tmp/.X" + std::to_string(n) + "-lock");
}

// Ends a server we started and collects it; after a grace period it is
// killed outright.
void stop_server(int pid)
{
    test_stop_process(pid, 2000);
}

// Starts Xvfb on display n and waits until it says it accepts connections.
// The server writes its display number to the -displayfd pipe only once it
// is ready, and only when it did get the display: a server that lost the
// display to a parallel test exits without writing, and its pid can't be
// confused with the winner's.
int launch(const std::string &xvfb, int n, std::string *why)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe: " + std::string(std::strerror(errno));
        return -1;
    }
    const std::string display = ":" + std::to_string(n);
    const std::string fd_text = std::to_string(fds[1]);
    const char *argv[] = {xvfb.c_str(),    display.c_str(), "-screen", "0",
                          "640x480x24",    "-nolisten",     "tcp",     "-displayfd",
                          fd_text.c_str(), nullptr};
    const int parent = (int)getpid();
    const int pid = fork();
    if (pid < 0) {
        *why = "fork: " + std::string(std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server goes when the
        // test process goes, even when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if ((int)getppid() != parent) _exit(126);
        fcntl(fds[1], F_SETFD, 0);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(fds[1]);

    std::string answer;
    const long deadline = test_now_ms() + START_BUDGET_MS;
    bool ready = false, ended = false;
    while (!ready && !ended) {
        const long left = deadline - test_now_ms();
        if (left <= 0) break;
        pollfd p = {fds[0], POLLIN, 0};
        const int r = poll(&p, 1, (int)(left < 100 ? left : 100));
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            char buf[32];
            const ssize_t got = read(fds[0], buf, sizeof buf);
            if (got > 0) {
                answer.append(buf, (size_t)got);
                ready = answer.find('\n') != std::string::npos;
            } else if (got == 0) {
                ended = true;
            }
        }
    }
    close(fds[0]);
    if (ready && std::atoi(answer.c_str()) == n) return pid;
    *why = "Xvfb " + display + (ended ? " exited before it was ready" : " was not ready in time");
    stop_server(pid);
    return -1;
}

// Mesa's libraries are loaded with the first context and unloaded again
// when the display closes. Their globals go with them, so the blocks those
// globals held would look leaked to the leak checker at exit, and would be
// traced to no known library. Kept loaded, the blocks stay reachable. Every
// library loaded so far is kept, not only Mesa's own: the leak checker also
// reads the thread-local storage of each library at exit, and one of the
// X or driver libraries unloaded by then makes that read fault.
int keep_loaded(dl_phdr_info *info, size_t, void *)
{
    const char *name = info->dlpi_name;
    if (name && *name) dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

// X errors are reported to the test instead of ending the process.
int last_x_error = 0;
int record_x_error(Display *, XErrorEvent *e)
{
    last_x_error = e->error_code;
    return 0;
}

bool open_context(test_xvfb *x, std::string *why)
{
    const std::string name = ":" + std::to_string(x->display_number);
    Display *dpy = nullptr;
    // The server accepts connections once it has answered, but a retry
    // costs nothing should the first connection still be refused.
    for (int i = 0; i < 20 && !dpy; i++) {
        dpy = XOpenDisplay(name.c_str());
        if (!dpy) usleep(50000);
    }
    if (!dpy) {
        *why = "XOpenDisplay(" + name + ") failed";
        return false;
    }
    x->display = dpy;
    XErrorHandler previous = XSetErrorHandler(record_x_error);
    last_x_error = 0;

    int attributes[] = {
        GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8,   GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE,
        8,        GLX_DEPTH_SIZE,   16,           None};
    XVisualInfo *vi = glXChooseVisual(dpy, DefaultScreen(dpy), attributes);
    if (!vi) {
        XSetErrorHandler(previous);
        *why = "no double-buffered RGBA visual with depth";
        return false;
    }
    // A window of the GL visual needs a colormap of that visual (and a
    // border pixel): with the root window's defaults it is refused.
    const Window root = RootWindow(dpy, vi->screen);
    x->colormap = XCreateColormap(dpy, root, vi->visual, AllocNone);
    XSetWindowAttributes swa;
    std::memset(&swa, 0, sizeof swa);
    swa.colormap = x->colormap;
    swa.border_pixel = 0;
    swa.event_mask = StructureNotifyMask;
    x->window =
        XCreateWindow(dpy, root, 0, 0, (unsigned)x->width, (unsigned)x->height, 0, vi->depth,
                      InputOutput, vi->visual, CWColormap | CWBorderPixel | CWEventMask, &swa);
    XMapWindow(dpy, x->window);
    XSync(dpy, False);
    const long deadline = test_now_ms() + 2000;
    bool mapped = false;
    while (!mapped && test_now_ms() < deadline) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == MapNotify && e.xmap.window == x->window) mapped = true;
        }
        if (!mapped) usleep(5000);
    }
    GLXContext ctx = glXCreateContext(dpy, vi, nullptr, True);
    XFree(vi);
    x->context = ctx;
    const bool current = ctx && glXMakeCurrent(dpy, x->window, ctx);
    dl_iterate_phdr(keep_loaded, nullptr);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (!mapped || !current || last_x_error != 0) {
        *why = !mapped    ? "the window was not mapped"
               : !current ? "the GLX context could not be made current"
                          : "X error " + std::to_string(last_x_error);
        return false;
    }
    return true;
}

} // namespace

int test_xvfb_start(test_xvfb *x, int width, int height, std::string *why)
{
    const int r = test_xvfb_start_server(x, why);
    if (r != TEST_XVFB_OK) return r;
    x->width = width;
    x->height = height;
    if (open_context(x, why)) return TEST_XVFB_OK;
    test_xvfb_stop(x);
    return TEST_XVFB_FAILED;
}

int test_xvfb_start_server(test_xvfb *x, std::string *why)
{
    *x = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
    const std::string xvfb = test_find_program("Xvfb");
    if (xvfb.empty()) {
        *why = "Xvfb is not installed";
        return TEST_XVFB_MISSING;
    }
    // Parallel test processes start their search at different numbers, so
    // that they seldom reach for the same display.
    const int span = LAST_DISPLAY - FIRST_DISPLAY + 1;
    const int first = (int)(getpid() % span);
    int failures = 0;
    for (int i = 0; i < span && failures < MAX_FAILURES; i++) {
        const int n = FIRST_DISPLAY + (first + i) % span;
        if (!display_is_free(n)) continue;
        const int pid = launch(xvfb, n, why);
        if (pid <= 0) {
            // A server that lost its display to a parallel test costs only
            // a retry on the next number; one that failed on a display
            // still free says something is wrong with Xvfb itself.
            if (display_is_free(n)) failures++;
            continue;
        }
        x->pid = pid;
        x->display_number = n;
        return TEST_XVFB_OK;
    }
    if (why->empty()) *why = "no free display between :90 and :199";
    return TEST_XVFB_FAILED;
}

void test_xvfb_stop(test_xvfb *x)
{
    Display *dpy = static_cast<Display *>(x->display);
    if (dpy) {
        glXMakeCurrent(dpy, None, nullptr);
        if (x->context) glXDestroyContext(dpy, static_cast<GLXContext>(x->context));
        if (x->window) XDestroyWindow(dpy, x->window);
        if (x->colormap) XFreeColormap(dpy, x->colormap);
        XCloseDisplay(dpy);
    }
    stop_server(x->pid);
    *x = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
}

void test_xvfb_keep_gl_loaded()
{
    dl_iterate_phdr(keep_loaded, nullptr);
}

void *test_gl_proc(const char *name)
{
    return reinterpret_cast<void *>(glXGetProcAddressARB(reinterpret_cast<const GLubyte *>(name)));
}

unsigned long test_x_window_by_title(void *display, const char *title)
{
    Display *dpy = static_cast<Display *>(display);
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    XSync(dpy, False);
    if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; i++) {
            char *name = nullptr;
            if (XFetchName(dpy, children[i], &name) && name) {
                if (std::strcmp(name, title) == 0) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return found;
}

unsigned long test_x_pixel(void *display, unsigned long window, int x, int y)
{
    XImage *img =
        XGetImage(static_cast<Display *>(display), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
}

void xvfb_gl_test::SetUp()
{
    std::string why;
    const int r = test_xvfb_start(&xvfb, 64, 64, &why);
    if (r == TEST_XVFB_MISSING) GTEST_SKIP() << why;
    ASSERT_EQ(r, TEST_XVFB_OK) << why;
}

void xvfb_gl_test::TearDown()
{
    test_xvfb_stop(&xvfb);
}
