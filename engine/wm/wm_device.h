// What the VM and the compiler need of the window manager: the GL lock, the
// window framebuffer, and the modal message dialog.
#pragma once

void device_gl_lock();
void device_gl_unlock();
void device_bind_screen_framebuffer();
int show_dialog(const char *text, const char *buttons);
