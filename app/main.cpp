// velmoran: the interpreter's entry point.
//
//   velmoran [FILE]     runs FILE (a source or a compiled-code file), or
//                       else the first boot program found
//   velmoran -c FILE    writes FILE's compiled code to FILE with the
//                       extension of its name replaced by ".velmcode"
//
// The status is the program's exit() code after a normal run, and 1 when
// the engine could not start or the program could not be compiled.
#include <cstdio>

#include "app/engine_main.h"
#include "engine/base/thread.h"
#include "engine/wm/wm.h"

int main(int argc, char **argv)
{
    // A program's printf output reaches a pipe line by line, as it would a
    // terminal, so that a reader sees it while the program runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bthread_set_fp_mode();
    if (engine_main(argc, argv) != 0) return 1;
    return engine_wmanager()->exit_code;
}
