// url: opening URLs with the desktop's opener; the missing platform services.
#include "engine/base/url.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"

extern char **environ;

namespace {

// Starts the program with the one argument through the search path and
// waits for it. True when it ran and exited with status 0.
bool run_opener(const char *program, char *arg)
{
    char *argv[] = {const_cast<char *>(program), arg, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        // Someone else reaped the child (SIGCHLD ignored): it did run, and a
        // second opener would show the URL twice.
        return true;
    }
    // A shell that cannot exec the program exits with 127, which counts as
    // a failure like any other non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Logs once per run and per service that the service is missing, so a
// program polling it does not flood the log.
void report_missing(std::atomic<bool> *reported, const char *service)
{
    if (!reported->exchange(true))
        log_printf("%s: not available on this platform\n", service);
}

// Converts and frees the path as a working service would, so that the same
// paths are accepted everywhere.
void touch_path(const char *path)
{
    if (path) bmem_free(bfs_make_filename(path));
}

std::atomic<bool> copy_reported{false};
std::atomic<bool> paste_reported{false};
std::atomic<bool> email_reported{false};
std::atomic<bool> gallery_reported{false};

}  // namespace

void open_url(const char *url)
{
    if (!url || !url[0]) return;
    const uint64_t len = std::strlen(url);
    char *arg = static_cast<char *>(bmem_new(len + 3, "open_url"));
    if (!arg) return;
    // A leading "-" would make the opener, or the browser behind
    // sensible-browser, read the text as an option.
    const uint64_t skip = url[0] == '-' ? 2 : 0;
    if (skip) std::memcpy(arg, "./", 2);
    std::memcpy(arg + skip, url, len + 1);
    if (!run_opener("xdg-open", arg)) run_opener("sensible-browser", arg);
    bmem_free(arg);
}

int32_t platform_system_copy(const char *path)
{
    touch_path(path);
    report_missing(&copy_reported, "platform_system_copy");
    return -1;
}

char *platform_system_paste()
{
    report_missing(&paste_reported, "platform_system_paste");
    return nullptr;
}

int32_t platform_send_file_to_email(const char *path)
{
    touch_path(path);
    report_missing(&email_reported, "platform_send_file_to_email");
    return -1;
}

int32_t platform_send_file_to_gallery(const char *path)
{
    touch_path(path);
    report_missing(&gallery_reported, "platform_send_file_to_gallery");
    return -1;
}
