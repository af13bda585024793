// The GL lock of the current window manager: code outside the window
// manager (the VM's OpenGL objects, the OpenGL built-ins) takes it around
// its OpenGL calls. Without a window manager the calls do nothing.
#pragma once

void device_gl_lock();
void device_gl_unlock();
// Waits until the window manager's OpenGL work in progress is done.
void device_gl_sync();
