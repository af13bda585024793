// app_info: the interpreter's identity table.
#include "app/app_info.h"

#include "engine/wm/wm.h"

namespace {

const char *const config_files[] = {"1:/velmoran_config.ini", "2:/velmoran_config.ini", "0"};

} // namespace

const app_info_table app_info = {
    "Velmoran v3.5 (Oct 20 2014)",
    "Velmoran",
    config_files,
    "3:/velmoran_log.txt",
    480,
    320,
    // The screen follows the window when the desktop resizes it.
    WM_FLAG_SCREEN_FOLLOWS,
};

const char *const app_build_date = "Oct 20 2014";
