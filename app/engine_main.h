// engine_main: the engine's start-up, main loop and shutdown around the
// application, run again from the start when a restart is requested.
#pragma once

struct wmanager;

// 0 after a normal run (restarts included), 1 when the window manager or
// the application could not start.
int engine_main(int argc, char **argv);
// The process's one window manager record; its exit_code is the process
// status after a normal run.
wmanager *engine_wmanager();
