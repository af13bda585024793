// app_info: the interpreter's identity: its title, short name, configuration
// and log files and the window it starts with.
#pragma once

#include <stdint.h>

struct app_info_table {
    const char *title;               // the window title
    const char *short_name;          // the name given to sound servers
    const char *const *config_files; // candidates in order, ended by an entry beginning with "0"
    const char *log_file;
    int32_t window_width;
    int32_t window_height;
    int32_t window_flags; // the window manager's flags at start
};

extern const app_info_table app_info;

// The date the banner names as the engine's build.
extern const char *const app_build_date;
