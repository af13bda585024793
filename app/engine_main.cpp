// engine_main: start-up of the engine services in their fixed order, the
// window manager and the application, the main loop, and shutdown in the
// reverse order.
#include "app/engine_main.h"

#include <csignal>

#include "app/app_info.h"
#include "app/host.h"
#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/midi/midi.h"
#include "engine/video/video.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_event.h"

namespace {

wmanager engine_wm;

void start_services()
{
    time_ticks();
    bmem_init();
    bfs_init();
    log_init();
    log_set_file(app_info.log_file);
    profile_set_file_list(app_info.config_files);
    profile_new(nullptr);
    profile_load(nullptr, nullptr);
    bvideo_global_init();
}

// The services below the window manager, closed in order; the leak report
// runs while the log is still open. Every path out of a run comes here
// after the window manager is gone, the failed starts included.
void stop_services()
{
    bvideo_global_deinit();
    profile_close(nullptr);
    bfs_deinit();
    bmem_free_all();
    log_close();
    bmem_deinit();
}

// One run from start-up to shutdown: 0 for a normal end, 1 when the
// window manager or the application could not start, 2 when a restart was
// requested.
int run_once(int argc, char **argv)
{
    wmanager *wm = &engine_wm;
    start_services();
    log_printf("%s / %s\n", "Tavoro Engine", app_build_date);

    if (win_init(app_info.title, app_info.window_width, app_info.window_height,
                 app_info.window_flags, argc, argv, wm) != 0) {
        stop_services();
        return 1;
    }
    if (wm->exit_request) {
        win_deinit(wm);
        stop_services();
        return 0;
    }
    midi_global_init();
    wm->app_event_hook = app_event_hook;
    if (app_init(wm) != 0) {
        log_printf("velmoran: the application cannot start\n");
        app_deinit(wm);
        midi_global_deinit();
        win_deinit(wm);
        stop_services();
        return 1;
    }

    window_event event;
    do {
        event_loop_step(&event, wm);
    } while (event_loop_idle(wm) == 0);

    app_deinit(wm);
    const bool restart = wm->restart_request != 0;
    wm->app_event_hook = nullptr;
    midi_global_deinit();
    win_deinit(wm);
    stop_services();
    return restart ? 2 : 0;
}

} // namespace

wmanager *engine_wmanager()
{
    return &engine_wm;
}

int engine_main(int argc, char **argv)
{
    // Writes to a pipe whose reader has gone (a sound device that is a
    // FIFO, a program's stream) fail with an error the caller handles; the
    // default action would end the process without a word.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        const int r = run_once(argc, argv);
        if (r != 2) return r;
    }
}
