// The window manager's services to the VM and the compiler, for a process
// that has no window manager record (the headless runner, the tests, and
// every build until the window manager starts one).
//
// Without a window there is no framebuffer to bind and nobody to click a
// dialog button: the framebuffer call says it is not available, and a
// dialog only reaches the log, answering with its first button. The GL lock
// is the record's mutex whenever a record with a ready mutex is current, so
// that the VM's callback fields are guarded the same way with or without a
// window.
#include "engine/wm/wm_device.h"
#include "engine/wm/wm.h"

#include "engine/base/log.h"

void device_gl_lock()
{
    wmanager *wm = g_wm;
    if (wm && wm->gl_lock_ready) bmutex_lock(&wm->gl_mutex);
}

void device_gl_unlock()
{
    wmanager *wm = g_wm;
    if (wm && wm->gl_lock_ready) bmutex_unlock(&wm->gl_mutex);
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
