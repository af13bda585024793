// velmoran: the interpreter's entry point.
//
// The language and the window manager are not built yet, so for now this
// brings the engine base services up and down in start-up order (clock,
// memory, file layer, log, profile), says what it cannot do yet, and ends
// with the leak report.
#include <cstdio>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"

int main(int argc, char **argv)
{
    bthread_set_fp_mode();
    time_ticks();
    bmem_init();
    bfs_init();
    log_init();
    log_set_file("3:/velmoran_log.txt");
    profile_new(nullptr);
    profile_load(nullptr, nullptr);

    log_printf("%s / %s\n", "Tavoro Engine", __DATE__);
    if (argc > 1)
        log_printf("velmoran: cannot run %s: the language is not available in this build yet\n",
                   argv[1]);
    else
        log_printf("velmoran: no program given; the language is not available in this build yet\n");

    profile_close(nullptr);
    bfs_deinit();
    int leaked = bmem_free_all();
    log_close();
    bmem_deinit();
    return leaked ? 1 : 0;
}
