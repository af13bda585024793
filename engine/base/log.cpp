// log: every message goes to standard output and is appended to the log file.
#include "engine/base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"

namespace {

enum { LOG_BUF_SIZE = 4096 };

volatile bool g_initialised = false;
bmutex g_lock;
// The path is held in memory taken from the system directly: the leak
// report runs while the log is still open and must not list it.
char *g_path = nullptr;
int g_disabled = 0;
char g_buf[LOG_BUF_SIZE];

void set_path(const char *real)
{
    std::free(g_path);
    g_path = real ? ::strdup(real) : nullptr;
}

// Appends the message to the file. The file is opened for each message so
// that it is complete on disk after every line and never stays open. The
// name is fixed and lies in a shared directory, so a symbolic link planted
// there is refused instead of followed.
void append_to_file(const char *text, size_t len)
{
    int fd = ::open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (len > 0) {
        ssize_t w = ::write(fd, text, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        text += w;
        len -= (size_t)w;
    }
    ::close(fd);
}

// The log lock is taken with cancellation held off: a thread cancelled
// inside the file write would otherwise leave the log locked for good.
struct held_lock {
    int cancel_state;
    bool ok;
};

bool lock_log(held_lock *h)
{
    bthread_cancel_off(&h->cancel_state);
    h->ok = bmutex_lock(&g_lock) == 0;
    if (!h->ok) bthread_cancel_restore(h->cancel_state);
    return h->ok;
}

void unlock_log(held_lock *h)
{
    bmutex_unlock(&g_lock);
    bthread_cancel_restore(h->cancel_state);
}

}  // namespace

void log_init()
{
    bmutex_init(&g_lock, 0);
    set_path("log.txt");
    g_disabled = 0;
    g_initialised = true;
}

void log_set_file(const char *path)
{
    if (!g_initialised) return;
    // The real path is made before the log lock is taken, so the log never
    // holds its lock while it waits for the memory manager's.
    char *real = bfs_make_filename(path);
    held_lock h;
    if (lock_log(&h)) {
        set_path(real);
        unlock_log(&h);
    }
    bmem_free(real);
}

void log_vprintf(const char *format, va_list args)
{
    if (!g_initialised) {
        std::vprintf(format, args);
        std::fflush(stdout);
        return;
    }
    held_lock h;
    if (!lock_log(&h)) return;
    if (g_disabled == 0 && g_path) {
        // Longer messages are cut to the buffer; vsnprintf never runs past it.
        int n = std::vsnprintf(g_buf, LOG_BUF_SIZE, format, args);
        if (n >= 0) {
            size_t len = (size_t)n < LOG_BUF_SIZE ? (size_t)n : LOG_BUF_SIZE - 1;
            append_to_file(g_buf, len);
            std::fputs(g_buf, stdout);
            std::fflush(stdout);
        }
    }
    unlock_log(&h);
}

void log_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);
}

void log_disable()
{
    if (!g_initialised) return;
    held_lock h;
    if (!lock_log(&h)) return;
    g_disabled++;
    unlock_log(&h);
}

void log_enable()
{
    if (!g_initialised) return;
    held_lock h;
    if (!lock_log(&h)) return;
    if (g_disabled > 0) g_disabled--;
    unlock_log(&h);
}

const char *log_get_file()
{
    return g_path;
}

void log_remove_file()
{
    if (!g_initialised || !g_path) return;
    held_lock h;
    if (!lock_log(&h)) return;
    char *copy = g_path ? ::strdup(g_path) : nullptr;
    unlock_log(&h);
    if (copy) bfs_remove(copy);
    std::free(copy);
}

void log_close()
{
    if (!g_initialised) return;
    g_initialised = false;
    bmutex_destroy(&g_lock);
    set_path(nullptr);
}
