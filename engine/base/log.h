// log: the engine's one log, to standard output and appended to the log file.
#pragma once

#include <cstdarg>

#if defined(__GNUC__)
#define LOG_PRINTF_FMT(a, b) __attribute__((format(printf, a, b)))
#else
#define LOG_PRINTF_FMT(a, b)
#endif

void log_init();
void log_set_file(const char *path);
void log_printf(const char *format, ...) LOG_PRINTF_FMT(1, 2);
void log_vprintf(const char *format, va_list args);
void log_disable();
void log_enable();
const char *log_get_file();
void log_remove_file();
void log_close();
