// device_x11: the X11/GLX window device. The one window of the process with
// a direct OpenGL context, its fixed OpenGL state and projection, the buffer
// swap, the swap-control extensions, and the X events turned into engine
// events. Nothing else in the window manager core talks to X11 or GLX.
#include "engine/wm/wm_device.h"

#include "engine/base/dl.h"
#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_keys.h"

#define GL_GLEXT_PROTOTYPES 1
#include "engine/wm/wm_gl_api.h"
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

typedef void (*swap_ext_fn)(Display *, GLXDrawable, int);
typedef int (*swap_int_fn)(int);
typedef void (*bind_framebuffer_fn)(GLenum, GLuint);

enum { COLOUR_CACHE_SIZE = 32768 };

// The device's own state; one window per process.
struct x11_state {
    XVisualInfo *visual;
    GLXContext context;
    XSetWindowAttributes attributes;
    Atom delete_window_atom;
    Bool detectable_repeat;
    bind_framebuffer_fn bind_framebuffer;
    uint32_t colour_cache[COLOUR_CACHE_SIZE];
    bool cache_ready;
    // The handler that stood before ours, put back when the display closes.
    XErrorHandler previous_error_handler;
    // The window was destroyed (DestroyNotify): it must not be destroyed
    // again at close.
    bool window_destroyed;
    // The projection maps screen coordinates one to one onto the window's
    // pixels, unrotated and unscaled.
    bool plain_projection;
    wm_press_clock presses;
};
x11_state x11;

// The Xlib and GLX functions of this device. Neither library is linked: a
// process pays for loading them (and the libraries behind them) only when it
// opens a window. Xlib comes from its own library, GLX from the OpenGL
// library that wm_gl_load opens; both stay loaded once opened.
#define X11_XLIB_FUNCTIONS(X)                                                                     \
    X(XAllocColor)                                                                                \
    X(XCloseDisplay)                                                                              \
    X(XCreateBitmapFromData)                                                                      \
    X(XCreateColormap)                                                                            \
    X(XCreatePixmapCursor)                                                                        \
    X(XCreateWindow)                                                                              \
    X(XDefineCursor)                                                                              \
    X(XDestroyWindow)                                                                             \
    X(XFree)                                                                                      \
    X(XFreeColormap)                                                                              \
    X(XFreeCursor)                                                                                \
    X(XFreePixmap)                                                                                \
    X(XGetErrorText)                                                                              \
    X(XGetWindowAttributes)                                                                       \
    X(XInitThreads)                                                                               \
    X(XInternAtom)                                                                                \
    X(XMapWindow)                                                                                 \
    X(XNextEvent)                                                                                 \
    X(XOpenDisplay)                                                                               \
    X(XPending)                                                                                   \
    X(XSendEvent)                                                                                 \
    X(XSetErrorHandler)                                                                           \
    X(XSetStandardProperties)                                                                     \
    X(XSetWMProtocols)                                                                            \
    X(XSync)                                                                                      \
    X(XkbKeycodeToKeysym)                                                                         \
    X(XkbSetDetectableAutoRepeat)
#define X11_GLX_FUNCTIONS(X)                                                                      \
    X(glXChooseVisual)                                                                            \
    X(glXCreateContext)                                                                           \
    X(glXDestroyContext)                                                                          \
    X(glXGetProcAddress)                                                                          \
    X(glXMakeCurrent)                                                                             \
    X(glXQueryExtension)                                                                          \
    X(glXQueryExtensionsString)                                                                   \
    X(glXSwapBuffers)

struct x11_functions {
#define X11_FIELD(name) decltype(&::name) name;
    X11_XLIB_FUNCTIONS(X11_FIELD)
    X11_GLX_FUNCTIONS(X11_FIELD)
#undef X11_FIELD
};
x11_functions x11_api;

constexpr const char *XLIB_LIBRARY = "libX11.so.6";

// Loads Xlib, OpenGL and GLX once. False with the reason logged.
bool x11_load()
{
    static bool loaded = false;
    if (loaded) return true;
    void *gl = wm_gl_load();
    if (!gl) return false;
    void *xlib = dl_open(XLIB_LIBRARY, RTLD_NOW | RTLD_LOCAL, "device_x11");
    if (!xlib) return false;
    x11_functions f;
    bool ok = true;
#define X11_FETCH_XLIB(name) ok = dl_fetch(xlib, &f.name, #name, "device_x11") && ok;
#define X11_FETCH_GLX(name) ok = dl_fetch(gl, &f.name, #name, "device_x11") && ok;
    X11_XLIB_FUNCTIONS(X11_FETCH_XLIB)
    X11_GLX_FUNCTIONS(X11_FETCH_GLX)
#undef X11_FETCH_XLIB
#undef X11_FETCH_GLX
    if (!ok) {
        dlclose(xlib);
        return false;
    }
    x11_api = f;
    loaded = true;
    return true;
}

// Xlib's own handler prints the error and ends the process. A failed
// request here means the window is gone (destroyed from outside while a
// frame was on its way): the device is marked lost and the engine goes on
// to an orderly shutdown.
int x11_error_handler(Display *dpy, XErrorEvent *e)
{
    char text[160];
    char name[96] = "";
    x11_api.XGetErrorText(dpy, e->error_code, name, (int)sizeof name);
    std::snprintf(text, sizeof text, "X error %d (%s), request %d.%d", (int)e->error_code, name,
                  (int)e->request_code, (int)e->minor_code);
    device_mark_lost(text);
    return 0;
}

// Every entry empty (0xFFFFFFFF): pixel values differ between displays.
void clear_colour_cache()
{
    for (int i = 0; i < COLOUR_CACHE_SIZE; i++)
        x11.colour_cache[i] = 0xFFFFFFFF;
    x11.cache_ready = true;
}

Display *display_of(wmanager *wm)
{
    return static_cast<Display *>(wm->x_display);
}

// Undoes what a failed start made so far, so that nothing is left open.
void x11_release(wmanager *wm)
{
    Display *dpy = display_of(wm);
    if (!dpy) return;
    // Rendering that was on its way when the window went still names the
    // window's buffers; releasing the context or the display would flush
    // it into buffers that are gone (Mesa's software rasterizer then
    // crashes). A lost window's context and display are left for the
    // process's end.
    const bool lost = device_window_lost();
    if (x11.context && !lost) {
        x11_api.glXMakeCurrent(dpy, None, nullptr);
        x11_api.glXDestroyContext(dpy, x11.context);
    }
    if (wm->x_window && !x11.window_destroyed) x11_api.XDestroyWindow(dpy, wm->x_window);
    if (wm->x_colormap && !lost) x11_api.XFreeColormap(dpy, wm->x_colormap);
    if (x11.visual) x11_api.XFree(x11.visual);
    if (!lost) {
        x11_api.XCloseDisplay(dpy);
        x11_api.XSetErrorHandler(x11.previous_error_handler);
        x11.previous_error_handler = nullptr;
    }
    x11.context = nullptr;
    x11.visual = nullptr;
    wm->x_window = 0;
    wm->x_colormap = 0;
    wm->x_display = nullptr;
}

void set_fullscreen(Display *dpy, Window win)
{
    XWindowAttributes wa;
    x11_api.XGetWindowAttributes(dpy, win, &wa);
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = x11_api.XInternAtom(dpy, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;
    ev.xclient.data.l[1] = (long)x11_api.XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    x11_api.XSendEvent(dpy, wa.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// A cursor with no visible pixel: a one-pixel bitmap with its bit clear as
// both source and mask.
void hide_cursor(Display *dpy, Window win)
{
    static char bits[1] = {0};
    XColor black;
    std::memset(&black, 0, sizeof black);
    Pixmap blank = x11_api.XCreateBitmapFromData(dpy, win, bits, 1, 1);
    Cursor cursor = x11_api.XCreatePixmapCursor(dpy, blank, blank, &black, &black, 0, 0);
    x11_api.XDefineCursor(dpy, win, cursor);
    x11_api.XFreeCursor(dpy, cursor);
    x11_api.XFreePixmap(dpy, blank);
}

int x11_open(const char *title, int32_t width, int32_t height, wmanager *wm)
{
    if (!x11_load()) return 1;
    x11_api.XInitThreads();
    x11.detectable_repeat = False;
    x11.visual = nullptr;
    x11.context = nullptr;
    x11.bind_framebuffer = nullptr;
    clear_colour_cache();
    wm->x_display = nullptr;
    wm->x_window = 0;
    wm->x_colormap = 0;

    std::memset(&x11.attributes, 0, sizeof x11.attributes);
    x11.attributes.border_pixel = 0;
    x11.attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                ButtonReleaseMask | PointerMotionMask | ExposureMask |
                                StructureNotifyMask | FocusChangeMask;

    const char *name = std::getenv("DISPLAY");
    if (!name) name = ":0";
    Display *dpy = x11_api.XOpenDisplay(name);
    if (!dpy) {
        log_printf("could not open display\n");
        return 1;
    }
    wm->x_display = dpy;
    x11.window_destroyed = false;
    x11.presses = wm_press_clock();
    x11.previous_error_handler = x11_api.XSetErrorHandler(x11_error_handler);

    int error_base = 0, event_base = 0;
    if (!x11_api.glXQueryExtension(dpy, &error_base, &event_base)) {
        log_printf("X server has no OpenGL GLX extension\n");
        x11_release(wm);
        return 1;
    }

    int double_buffered[] = {GLX_RGBA, GLX_DEPTH_SIZE, 16, GLX_DOUBLEBUFFER, None};
    int single_buffered[] = {GLX_RGBA, GLX_DEPTH_SIZE, 16, None};
    x11.visual = x11_api.glXChooseVisual(dpy, DefaultScreen(dpy), double_buffered);
    if (!x11.visual) x11.visual = x11_api.glXChooseVisual(dpy, DefaultScreen(dpy), single_buffered);
    if (!x11.visual) {
        log_printf("No RGB visual with depth buffer.\n");
        x11_release(wm);
        return 1;
    }

    x11.context = x11_api.glXCreateContext(dpy, x11.visual, nullptr, True);
    if (!x11.context) {
        log_printf("Could not create rendering context.\n");
        x11_release(wm);
        return 1;
    }

    const Window root = RootWindow(dpy, x11.visual->screen);
    wm->x_colormap = x11_api.XCreateColormap(dpy, root, x11.visual->visual, AllocNone);
    x11.attributes.colormap = wm->x_colormap;
    wm->x_window = x11_api.XCreateWindow(dpy, root, 0, 0, (unsigned)width, (unsigned)height, 0,
                                 x11.visual->depth, InputOutput, x11.visual->visual,
                                 CWBorderPixel | CWColormap | CWEventMask, &x11.attributes);

    x11_api.XSetStandardProperties(dpy, wm->x_window, title, title, None, wm->argv, wm->argc, nullptr);
    x11_api.XMapWindow(dpy, wm->x_window);

    // Without a current context every OpenGL call after this one would do
    // nothing and the window would stay black: the start fails instead.
    if (!x11_api.glXMakeCurrent(dpy, wm->x_window, x11.context)) {
        log_printf("glXMakeCurrent() ERROR %d\n", (int)gl_api.glGetError());
        x11_release(wm);
        return 1;
    }

    if (wm->flags & WM_FLAG_FULLSCREEN) set_fullscreen(dpy, wm->x_window);

    x11.delete_window_atom = x11_api.XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    x11_api.XSetWMProtocols(dpy, wm->x_window, &x11.delete_window_atom, 1);

    if (profile_get_int_value("nocursor", -1, nullptr) != -1) hide_cursor(dpy, wm->x_window);

    // Held keys then repeat their presses without releases in between.
    Bool supported = False;
    x11_api.XkbSetDetectableAutoRepeat(dpy, True, &supported);
    x11.detectable_repeat = supported;
    return 0;
}

void x11_close(wmanager *wm)
{
    Display *dpy = display_of(wm);
    if (!dpy) return;
    x11_api.XkbSetDetectableAutoRepeat(dpy, x11.detectable_repeat, nullptr);
    x11_release(wm);
}

bool has_extension(const char *list, const char *name)
{
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char *p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        // Names are separated by blanks; a longer name that starts with
        // this one does not count.
        const bool starts = p == list || p[-1] == ' ';
        const bool ends = p[n] == ' ' || p[n] == 0;
        if (starts && ends) return true;
    }
    return false;
}

void *proc(const char *name)
{
    return reinterpret_cast<void *>(x11_api.glXGetProcAddress(reinterpret_cast<const GLubyte *>(name)));
}

const char *gl_string(GLenum what)
{
    const GLubyte *s = gl_api.glGetString(what);
    return s ? reinterpret_cast<const char *>(s) : "Unknown";
}

void x11_gl_init(wmanager *wm)
{
    log_printf("OpenGL version: %s. Renderer: %s. GLSL: %s.\n", gl_string(GL_VERSION),
               gl_string(GL_RENDERER), gl_string(GL_SHADING_LANGUAGE_VERSION));
    // glGetString leaves an error behind on a context without GLSL.
    while (gl_api.glGetError() != GL_NO_ERROR) {
    }

    wm->swap_interval_ext = nullptr;
    wm->swap_interval_sgi = nullptr;
    wm->swap_interval_mesa = nullptr;
    const char *extensions = x11_api.glXQueryExtensionsString(display_of(wm), 0);
    if (has_extension(extensions, "GLX_EXT_swap_control"))
        wm->swap_interval_ext = proc("glXSwapIntervalEXT");
    if (has_extension(extensions, "GLX_SGI_swap_control"))
        wm->swap_interval_sgi = proc("glXSwapIntervalSGI");
    if (has_extension(extensions, "GLX_MESA_swap_control"))
        wm->swap_interval_mesa = proc("glXSwapIntervalMESA");
    x11.bind_framebuffer = reinterpret_cast<bind_framebuffer_fn>(proc("glBindFramebufferEXT"));

    gl_api.glClearColor(0, 0, 0, 1);
    gl_api.glClearDepth(1);
    gl_api.glClearStencil(0);
    gl_api.glDepthFunc(GL_LESS);
    gl_api.glDisable(GL_DEPTH_TEST);
    gl_api.glEnable(GL_BLEND);
    gl_api.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

void x11_setup_projection(wmanager *wm)
{
    const int32_t w = wm->device_xsize, h = wm->device_ysize;
    gl_api.glViewport(0, 0, w, h);
    gl_api.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_api.glMatrixMode(GL_PROJECTION);
    gl_api.glLoadIdentity();
    gl_api.glOrtho(0, w, h, 0, -100000, 100000);
    switch (wm->screen_angle & 3) {
    case 1:
        gl_api.glTranslatef(0, (float)h, 0);
        gl_api.glRotatef(-90, 0, 0, 1);
        break;
    case 2:
        gl_api.glTranslatef((float)w, (float)h, 0);
        gl_api.glRotatef(-180, 0, 0, 1);
        break;
    case 3:
        gl_api.glTranslatef((float)w, 0, 0);
        gl_api.glRotatef(-270, 0, 0, 1);
        break;
    default:
        break;
    }
    gl_api.glTranslatef(0.375f, 0.375f, 0);
    const bool scaled = wm->projection_scale_x != 1.0f && wm->projection_scale_y != 1.0f;
    if (scaled) gl_api.glScalef(wm->projection_scale_x, wm->projection_scale_y, 1);
    gl_api.glMatrixMode(GL_MODELVIEW);
    x11.plain_projection = (wm->screen_angle & 3) == 0 && !scaled;
}

void x11_swap(wmanager *wm)
{
    if (device_window_lost()) return;
    x11_api.XSync(display_of(wm), False);
    gl_api.glFlush();
    x11_api.glXSwapBuffers(display_of(wm), wm->x_window);
}

int x11_set_swap_interval(int32_t interval, wmanager *wm)
{
    if (wm->swap_interval_ext) {
        reinterpret_cast<swap_ext_fn>(wm->swap_interval_ext)(display_of(wm), wm->x_window,
                                                             interval);
        return 0;
    }
    if (wm->swap_interval_sgi)
        return reinterpret_cast<swap_int_fn>(wm->swap_interval_sgi)(interval);
    if (wm->swap_interval_mesa)
        return reinterpret_cast<swap_int_fn>(wm->swap_interval_mesa)(interval);
    return 0;
}

// True when an opaque box from (x1, y1) to (x2, y2) covers every pixel of
// the window under the engine's own blending into the window itself, so
// that clearing the window to its colour gives the same pixels.
bool fill_is_clear(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t alpha, wmanager *wm)
{
    if (alpha < 255 || !x11.plain_projection) return false;
    if (x1 > 0 || y1 > 0 || x2 < wm->device_xsize || y2 < wm->device_ysize) return false;
    // A program may have chosen its own blending or left a texture of its
    // own as the target; a drawn box then differs from a clear.
    GLint source = 0, destination = 0, framebuffer = 0;
    gl_api.glGetIntegerv(GL_BLEND_SRC, &source);
    gl_api.glGetIntegerv(GL_BLEND_DST, &destination);
    if (x11.bind_framebuffer) gl_api.glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &framebuffer);
    return source == GL_SRC_ALPHA && destination == GL_ONE_MINUS_SRC_ALPHA && framebuffer == 0;
}

void x11_fill_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
                   wmanager *wm)
{
    // A clear is cheaper than drawing on every OpenGL implementation, and a
    // software renderer needs no shader of its own for it, which on a first
    // frame (the whole window in its colour) is most of what the frame
    // costs. The clear colour goes back to the black that resizes clear to.
    if (fill_is_clear(x1, y1, x2, y2, alpha, wm)) {
        gl_api.glClearColor((float)(color & 0xFF) / 255.0f, (float)((color >> 8) & 0xFF) / 255.0f,
                            (float)((color >> 16) & 0xFF) / 255.0f, 1.0f);
        gl_api.glClear(GL_COLOR_BUFFER_BIT);
        gl_api.glClearColor(0, 0, 0, 1);
        return;
    }
    gl_api.glColor4ub((GLubyte)(color & 0xFF), (GLubyte)((color >> 8) & 0xFF),
               (GLubyte)((color >> 16) & 0xFF), (GLubyte)(alpha > 255 ? 255 : alpha));
    gl_api.glRecti(x1, y1, x2, y2);
}

void x11_bind_screen_framebuffer(wmanager *)
{
    if (x11.bind_framebuffer) x11.bind_framebuffer(GL_FRAMEBUFFER_EXT, 0);
}

int16_t pointer_unit(int v, wmanager *wm)
{
    return (int16_t)wm_keys_pointer_units(v, wm->projection_scale_x, wm->projection_scale_y);
}

void post_key(Display *dpy, XKeyEvent *ke, bool press, wmanager *wm)
{
    const KeySym sym = x11_api.XkbKeycodeToKeysym(dpy, (KeyCode)ke->keycode, 0, 0);
    uint16_t code = 0;
    if (!wm_keys_translate((uint32_t)sym, press ? 1 : 0, &device_timing.modifiers, &code)) return;
    send_simple_event(nullptr, press ? EV_KEY_DOWN : EV_KEY_UP, (uint16_t)device_timing.modifiers,
                      0, 0, code, 1024, wm);
}

int x11_read_one(wmanager *wm)
{
    Display *dpy = display_of(wm);
    if (!x11_api.XPending(dpy)) return 0;
    XEvent ev;
    x11_api.XNextEvent(dpy, &ev);
    const uint16_t mods = (uint16_t)device_timing.modifiers;
    switch (ev.type) {
    case KeyPress:
    case KeyRelease:
        post_key(dpy, &ev.xkey, ev.type == KeyPress, wm);
        break;
    case ButtonPress:
    case ButtonRelease: {
        if (ev.xbutton.window != wm->x_window) break;
        const bool press = ev.type == ButtonPress;
        const uint16_t key = wm_keys_button_bit(ev.xbutton.button, press ? 1 : 0);
        if (!key) break;
        // A press carries the time the user pressed, so that two quick
        // presses stay a double click however late the second is read.
        const uint32_t now = device_ticks_hires();
        const uint32_t time =
            press ? wm_press_clock_stamp(&x11.presses, now, (uint32_t)ev.xbutton.time) : now;
        send_event_at(time, nullptr, press ? EV_MOUSE_DOWN : EV_MOUSE_UP, mods,
                      pointer_unit(ev.xbutton.x, wm), pointer_unit(ev.xbutton.y, wm), key, 0, 1024,
                      0, wm);
        break;
    }
    case MotionNotify:
        if (ev.xmotion.window != wm->x_window) break;
        send_simple_event(nullptr, EV_MOUSE_MOVE, mods, pointer_unit(ev.xmotion.x, wm),
                          pointer_unit(ev.xmotion.y, wm), wm_keys_held_buttons(ev.xmotion.state),
                          1024, wm);
        break;
    case Expose:
    case MapNotify:
        send_simple_event(wm->root, EV_DRAW, 0, 0, 0, 0, 1024, wm);
        break;
    case DestroyNotify:
        // The window is gone: nothing may draw on it or present it any more,
        // and the quit event lets the program and the engine end in order.
        if (ev.xdestroywindow.window == wm->x_window) {
            x11.window_destroyed = true;
            device_mark_lost("destroyed from outside");
        }
        send_simple_event(nullptr, EV_QUIT, 0, 0, 0, 0, 1024, wm);
        break;
    case ConfigureNotify:
        if (device_timing.start_flags & WM_FLAG_SCREEN_FOLLOWS) {
            wm->device_xsize = ev.xconfigure.width;
            wm->device_ysize = ev.xconfigure.height;
            wm->screen_xsize = wm->device_xsize / wm->zoom;
            wm->screen_ysize = wm->device_ysize / wm->zoom;
            send_simple_event(wm->root, EV_SCREEN_RESIZE, 0, 0, 0, 0, 1024, wm);
        }
        device_setup_projection(wm);
        break;
    case ClientMessage:
        if ((Atom)ev.xclient.data.l[0] == x11.delete_window_atom)
            send_simple_event(nullptr, EV_QUIT, 0, 0, 0, 0, 1024, wm);
        break;
    default:
        break;
    }
    return 1;
}

uint32_t x11_ticks_ms(void *)
{
    return time_ticks();
}

uint32_t x11_ticks_hires(void *)
{
    return time_ticks_hires();
}

void x11_sleep(int32_t ms, void *)
{
    time_sleep(ms);
}

} // namespace

const wm_device_ops device_x11_ops = {
    "x11",         x11_open,
    x11_close,     x11_read_one,
    x11_gl_init,   x11_setup_projection,
    x11_swap,      x11_set_swap_interval,
    x11_fill_rect, x11_bind_screen_framebuffer,
    x11_ticks_ms,  x11_ticks_hires,
    x11_sleep,     nullptr,
};

uint32_t device_alloc_x11_color(void *x_color, uint32_t color)
{
    XColor *c = static_cast<XColor *>(x_color);
    const uint32_t r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
    const uint32_t index = (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3);
    if (!x11.cache_ready) clear_colour_cache();
    if (x11.colour_cache[index] != 0xFFFFFFFF) {
        if (c) c->pixel = x11.colour_cache[index];
        return x11.colour_cache[index];
    }
    wmanager *wm = g_wm;
    if (!c || !wm || !wm->x_display) return 0;
    c->red = (unsigned short)(r * 256);
    c->green = (unsigned short)(g * 256);
    c->blue = (unsigned short)(b * 256);
    c->flags = DoRed | DoGreen | DoBlue;
    x11_api.XAllocColor(display_of(wm), wm->x_colormap, c);
    x11.colour_cache[index] = (uint32_t)c->pixel;
    return (uint32_t)c->pixel;
}
