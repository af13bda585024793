// wmanager: the window manager's one record and the process-wide pointer to
// it. Only the fields other threads may touch stand here so far; the window
// tree, the queue, the timers and the device add theirs below.
#pragma once

#include <stdint.h>

#include "engine/base/thread.h"

struct wmanager {
    // Life cycle and requests. The exit() built-in stores exit_code and
    // exit_request from any thread; the main loop reads them on its next
    // step.
    int32_t initialised;
    uint8_t restart_request;
    volatile uint8_t exit_request;
    volatile int32_t exit_code;

    // The command line as the process got it; read-only after start-up.
    int32_t argc;
    char **argv;
    int32_t flags;

    // Screen turn in quarter turns, 0..3; read-only after start-up.
    int32_t screen_angle;

    // The GL mutex: all OpenGL work and the OpenGL callback fields of a VM
    // nest on it. device_gl_lock takes it only while gl_lock_ready is 1.
    bmutex gl_mutex;
    uint8_t gl_lock_ready;
};

// The current window manager: the record while it is initialised, null
// before and after. A host without windows (the headless runner) points it
// at a record of its own so that the command line and the exit request
// still reach the built-ins.
extern wmanager *g_wm;
