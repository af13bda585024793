// The window manager's services to the VM and the compiler, for a process
// that has no window manager record (the headless runner, the tests, and
// every build until the window manager starts one).
//
// Without a window there is no OpenGL context to guard, no framebuffer to
// bind and nobody to click a dialog button: the lock does nothing, the
// framebuffer call says it is not available, and a dialog only reaches the
// log, answering with its first button.
#include "engine/wm/wm_device.h"
#include "engine/wm/wm.h"

#include "engine/base/log.h"

void device_gl_lock()
{
}

void device_gl_unlock()
{
}

void device_bind_screen_framebuffer()
{
    log_printf("device_bind_screen_framebuffer(): not available without a window\n");
}

int show_dialog(const char *text, const char *buttons)
{
    log_printf("%s\n", text ? text : "");
    (void)buttons;
    return 0;
}

wmanager *g_wm = nullptr;
