// The window manager on the X11/GLX device under a private Xvfb: the window
// and its title, the start-up lines, xdotool's keys and clicks as engine
// events, a resize reaching the handlers, the close request, and the
// drawn pixels read back.
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_gl_api.h"
#include "engine/wm/wm_tree.h"
#include "tests/support/test_support.h"
#include "tests/support/wm_xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct seen {
    int type;
    int flags;
    int key;
    int x, y;
};

std::vector<seen> *g_events = nullptr;
int g_resizes = 0;

int record_hook(window_event *e, wmanager *)
{
    if (g_events && e->type != EV_FRAME)
        g_events->push_back({e->type, e->flags, e->key, e->x, e->y});
    return 0;
}

int root_handler(window_event *e, wmanager *wm)
{
    if (e->type == EV_SCREEN_RESIZE) g_resizes++;
    return desktop_handler(e, wm);
}

class x11_test : public wm_xvfb_test {
  protected:
    std::vector<seen> events;

    x11_test()
    {
        config.root_handler = root_handler;
        config.event_hook = record_hook;
        config.drawn = [this] { return count(EV_DRAW) > 0; };
    }

    void SetUp() override
    {
        g_events = &events;
        g_resizes = 0;
        wm_xvfb_test::SetUp();
        events.clear();
    }

    void TearDown() override
    {
        g_events = nullptr;
        wm_xvfb_test::TearDown();
    }

    int count(int type) const
    {
        int n = 0;
        for (const seen &s : events)
            n += s.type == type;
        return n;
    }

    // Runs xdotool on the test's display; its exit status.
    int xdotool(const std::string &args)
    {
        const std::string cmd = "DISPLAY=:" + std::to_string(server.display_number) + " xdotool " +
                                args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }

    std::string window_id() const { return std::to_string(wm.x_window); }

    // Gives the window the keyboard (no window manager runs on the server
    // to do it) and waits until the server has done it.
    void focus_window()
    {
        XSetInputFocus(peer, (Window)wm.x_window, RevertToParent, CurrentTime);
        XSync(peer, False);
    }
};

TEST_F(x11_test, the_window_opens_with_its_size_and_title_and_logs_its_start)
{
    char *name = nullptr;
    ASSERT_NE(XFetchName(peer, (Window)wm.x_window, &name), 0);
    EXPECT_STREQ(name, "Velmoran test window");
    XFree(name);
    XWindowAttributes wa;
    ASSERT_NE(XGetWindowAttributes(peer, (Window)wm.x_window, &wa), 0);
    EXPECT_EQ(wa.width, 200);
    EXPECT_EQ(wa.height, 150);
    EXPECT_EQ(wa.map_state, IsViewable);
    EXPECT_EQ(wm.screen_xsize, 200);
    EXPECT_EQ(wm.screen_ysize, 150);

    const char *lines[] = {"MAIN: device start\n",        "OpenGL version: ",
                           "MAIN: screen_angle = 0\n",    "MAIN: screen_zoom = 1\n",
                           "MAIN: screen_ppi = 110\n",    "MAIN: screen_scale = 256 / 256\n",
                           "MAIN: screen_xsize = 200\n",  "MAIN: screen_ysize = 150\n",
                           "MAIN: wmanager initialized\n"};
    size_t at = 0;
    for (const char *l : lines) {
        const size_t found = start_lines.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << " in\n" << start_lines;
        at = found;
    }
    // The close request is the window's one WM protocol.
    Atom *protocols = nullptr;
    int n = 0;
    ASSERT_NE(XGetWMProtocols(peer, (Window)wm.x_window, &protocols, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(protocols[0], XInternAtom(peer, "WM_DELETE_WINDOW", False));
    XFree(protocols);
}

TEST_F(x11_test, x_colours_are_allocated_once_per_15_bit_colour)
{
    XColor c = {};
    // 0x00BBGGRR: red in the low byte; the server's pixels are 0xRRGGBB.
    EXPECT_EQ(device_alloc_x11_color(&c, 0x0000FF), 0xFF0000u);
    EXPECT_EQ(c.pixel, 0xFF0000u);
    EXPECT_EQ(device_alloc_x11_color(&c, 0x804020), 0x204080u);
    // Colours that differ only below the top five bits of each channel
    // share the cached entry of the first one.
    XColor d = {};
    EXPECT_EQ(device_alloc_x11_color(&d, 0x804727), 0x204080u);
    EXPECT_EQ(d.pixel, 0x204080u);
}

TEST_F(x11_test, the_drawn_tree_reaches_the_window)
{
    draw_window(wm.root, &wm);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return wm.change_counter == 0; }));
    XSync(peer, False);
    XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, 200, 150, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    // The root's colour is red (0x00BBGGRR 0x0000FF); the server's visual
    // is 24-bit TrueColor with red in the high byte.
    EXPECT_EQ(XGetPixel(img, 10, 10) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(XGetPixel(img, 199, 149) & 0xFFFFFF, 0xFF0000u);
    XDestroyImage(img);
}

// A box over the whole window may be shown as the window cleared to its
// colour, but only where that gives the pixels the drawn box gives: a
// see-through box and a box under a program's own blending still mix with
// what is under them (red here), at the corners as in the middle.
TEST_F(x11_test, boxes_over_the_whole_window_mix_with_what_is_under_them)
{
    struct box_case {
        const char *what;
        uint32_t color; // 0x00BBGGRR
        int32_t alpha;
        GLenum source, destination;
        uint32_t want; // the server's 0xRRGGBB
    };
    const box_case cases[] = {
        {"opaque", 0x563412, 255, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 0x123456},
        {"half see-through white", 0xFFFFFF, 128, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 0xFF8080},
        {"opaque green added", 0x00FF00, 255, GL_ONE, GL_ONE, 0xFFFF00},
    };
    const int32_t w = wm.device_xsize, h = wm.device_ysize;
    const int points[3][2] = {{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}};
    for (const box_case &c : cases) {
        device_fill_rect(0, 0, w, h, 0x0000FF, 255);
        gl_api.glBlendFunc(c.source, c.destination);
        device_fill_rect(0, 0, w, h, c.color, c.alpha);
        gl_api.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        // The device shows a frame only when something was drawn through
        // the window manager, which counts its pieces.
        wm.change_counter++;
        device_present_frame();
        XSync(static_cast<Display *>(wm.x_display), False);
        XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, w, h, AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        for (const auto &p : points) {
            const uint32_t got = (uint32_t)XGetPixel(img, p[0], p[1]) & 0xFFFFFF;
            // Blending may round either way by one step a channel.
            for (int shift = 0; shift < 24; shift += 8) {
                const int d = (int)((got >> shift) & 0xFF) - (int)((c.want >> shift) & 0xFF);
                EXPECT_LE(d < 0 ? -d : d, 1) << c.what << " at " << p[0] << "," << p[1] << ": "
                                             << std::hex << got;
            }
        }
        XDestroyImage(img);
    }
}

TEST_F(x11_test, keys_from_xdotool_become_key_codes_with_modifiers)
{
    focus_window();
    ASSERT_EQ(xdotool("keydown shift key a keyup shift key Escape F1 Return Up BackSpace Delete"),
              0);
    auto keys = [&] {
        std::vector<seen> k;
        for (const seen &s : events)
            if (s.type == EV_KEY_DOWN || s.type == EV_KEY_UP) k.push_back(s);
        return k;
    };
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return keys().size() >= 16; })) << keys().size();
    struct {
        int type, flags, key;
    } want[] = {
        {EV_KEY_DOWN, 1, 151}, {EV_KEY_DOWN, 1, 'a'}, {EV_KEY_UP, 1, 'a'},   {EV_KEY_UP, 0, 151},
        {EV_KEY_DOWN, 0, 27},  {EV_KEY_UP, 0, 27},    {EV_KEY_DOWN, 0, 128}, {EV_KEY_UP, 0, 128},
        {EV_KEY_DOWN, 0, 13},  {EV_KEY_UP, 0, 13},    {EV_KEY_DOWN, 0, 140}, {EV_KEY_UP, 0, 140},
        {EV_KEY_DOWN, 0, 8},   {EV_KEY_UP, 0, 8},     {EV_KEY_DOWN, 0, 145}, {EV_KEY_UP, 0, 145},
    };
    const std::vector<seen> got = keys();
    ASSERT_EQ(got.size(), 16u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].flags, want[i].flags) << i;
        EXPECT_EQ(got[i].key, want[i].key) << i;
    }
}

TEST_F(x11_test, clicks_and_the_wheel_from_xdotool_become_mouse_events)
{
    const std::string id = window_id();
    ASSERT_EQ(xdotool("mousemove --window " + id + " 50 40 click 1 click 3 click 4"), 0);
    auto buttons = [&] {
        std::vector<seen> b;
        for (const seen &s : events)
            if (s.type == EV_MOUSE_DOWN || s.type == EV_MOUSE_UP) b.push_back(s);
        return b;
    };
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return buttons().size() >= 5; }));
    // A little longer: no release may follow the wheel.
    pump(200, [] { return false; });
    const std::vector<seen> got = buttons();
    ASSERT_EQ(got.size(), 5u);
    struct {
        int type, key;
    } want[] = {{EV_MOUSE_DOWN, 1},
                {EV_MOUSE_UP, 1},
                {EV_MOUSE_DOWN, 4},
                {EV_MOUSE_UP, 4},
                {EV_MOUSE_DOWN, 8}};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].key, want[i].key) << i;
        EXPECT_EQ(got[i].x, 50) << i;
        EXPECT_EQ(got[i].y, 40) << i;
    }
    EXPECT_GE(count(EV_MOUSE_MOVE), 1);
    EXPECT_EQ(wm.pointer_x, 50);
}

TEST_F(x11_test, a_resize_reaches_the_root_and_its_handler)
{
    XResizeWindow(peer, (Window)wm.x_window, 300, 220);
    XSync(peer, False);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return g_resizes > 0; }));
    EXPECT_EQ(wm.device_xsize, 300);
    EXPECT_EQ(wm.device_ysize, 220);
    EXPECT_EQ(wm.screen_xsize, 300);
    EXPECT_EQ(wm.screen_ysize, 220);
    EXPECT_EQ(wm.root->xsize, 300);
    EXPECT_EQ(wm.root->ysize, 220);
    ASSERT_NE(wm.root->region, nullptr);
    EXPECT_EQ(wm.root->region->extents.x2, 300);
    EXPECT_EQ(wm.root->region->extents.y2, 220);
}

TEST_F(x11_test, a_close_request_becomes_one_quit_event)
{
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = (Window)wm.x_window;
    ev.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(peer, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    ASSERT_NE(XSendEvent(peer, (Window)wm.x_window, False, NoEventMask, &ev), 0);
    XSync(peer, False);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return count(EV_QUIT) > 0; }));
    pump(200, [] { return false; });
    EXPECT_EQ(count(EV_QUIT), 1);
}

} // namespace

namespace {

class x11_zoom_test : public x11_test {
  protected:
    void configure() override { profile_set_str_value("zoom", "2", nullptr); }
};

TEST_F(x11_zoom_test, with_zoom_2_the_screen_and_the_pointer_are_in_ui_units)
{
    EXPECT_EQ(wm.zoom, 2);
    EXPECT_EQ(wm.screen_xsize, 100);
    EXPECT_EQ(wm.screen_ysize, 75);
    ASSERT_EQ(xdotool("mousemove --window " + window_id() + " 101 41 click 1"), 0);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return count(EV_MOUSE_UP) > 0; }));
    for (const seen &s : events) {
        if (s.type != EV_MOUSE_DOWN) continue;
        EXPECT_EQ(s.x, 50);
        EXPECT_EQ(s.y, 20);
    }
    EXPECT_EQ(count(EV_MOUSE_DOWN), 1);
    // A UI unit is two pixels: the root's 100 x 75 units fill the window.
    draw_window(wm.root, &wm);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return wm.change_counter == 0; }));
    XSync(peer, False);
    XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, 200, 150, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(XGetPixel(img, 199, 149) & 0xFFFFFF, 0xFF0000u);
    XDestroyImage(img);
}

class x11_rotated_test : public x11_test {
  protected:
    void configure() override { profile_set_str_value("rotate", "180", nullptr); }
};

TEST_F(x11_rotated_test, turned_by_180_degrees_the_top_left_box_is_shown_bottom_right)
{
    EXPECT_EQ(wm.screen_angle, 2);
    new_window("corner", 0, 0, 10, 10, 0x00FF00, wm.root, nullptr, &wm);
    show_window(wm.root, &wm);
    recalc_regions(&wm);
    draw_window(wm.root, &wm);
    ASSERT_TRUE(pump(WM_XVFB_BUDGET_MS, [&] { return wm.change_counter == 0; }));
    XSync(peer, False);
    XImage *img = XGetImage(peer, (Window)wm.x_window, 0, 0, 200, 150, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(XGetPixel(img, 195, 145) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(XGetPixel(img, 5, 5) & 0xFFFFFF, 0xFF0000u);
    XDestroyImage(img);
}

} // namespace

namespace {

// The profile names the window and asks for full screen; the peer watches
// the root window as a window manager would.
class x11_fullscreen_test : public x11_test {
  protected:
    void configure() override
    {
        profile_set_str_value("windowname", "Named by the profile", nullptr);
        profile_set_str_value("fullscreen", "1", nullptr);
        XSelectInput(peer, DefaultRootWindow(peer), SubstructureNotifyMask);
        XSync(peer, False);
    }
};

TEST_F(x11_fullscreen_test, full_screen_is_asked_of_the_window_manager)
{
    char *name = nullptr;
    ASSERT_NE(XFetchName(peer, (Window)wm.x_window, &name), 0);
    EXPECT_STREQ(name, "Named by the profile");
    XFree(name);
    const Atom state = XInternAtom(peer, "_NET_WM_STATE", False);
    const Atom full = XInternAtom(peer, "_NET_WM_STATE_FULLSCREEN", False);
    bool asked = false;
    const long end = wm_xvfb_now_ms() + WM_XVFB_BUDGET_MS;
    while (!asked && wm_xvfb_now_ms() < end) {
        while (XPending(peer)) {
            XEvent ev;
            XNextEvent(peer, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == state) {
                EXPECT_EQ(ev.xclient.window, (Window)wm.x_window);
                EXPECT_EQ(ev.xclient.format, 32);
                EXPECT_EQ(ev.xclient.data.l[0], 1);
                EXPECT_EQ((Atom)ev.xclient.data.l[1], full);
                asked = true;
            }
        }
        if (!asked) usleep(5000);
    }
    EXPECT_TRUE(asked);
}

} // namespace
