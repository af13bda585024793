/*
 * Sets up and tears down what engine tests share: the memory manager and log, scratch directories,
 * small file helpers and child processes. file_layer_test ties these together: its directories
 * exist before SetUp points HOME and the working directory at them and starts the engine's layers,
 * and they are removed by their destructors after TearDown has left them. HOME and the working
 * directory belong to the whole process, so two such tests cannot run at once in one process.
 */
#include "tests/support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"

void test_base_start(const char *log_path)
{
    bmem_init();
    if (log_path) test_log_to_file(log_path);
}

std::string test_log_to_file(const std::string &path)
{
    log_init();
    log_set_file(path.c_str());
    return path;
}

int test_base_stop()
{
    // Blocks are counted while the log is still open, and the manager goes last; 0 means nothing
    // was left.
    int r = bmem_free_all();
    log_close();
    bmem_deinit();
    return r;
}

namespace {
int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    // A result other than 0 ends the walk, so the first entry that cannot be removed leaves the
    // rest in place.
    return ::remove(p);
}

// Moves a failed test's directory to the keep folder; false when there is
// none to move it to or the move failed.
bool keep_failed(const std::string &path)
{
    const char *keep = std::getenv("VELMORAN_TEST_KEEP");
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    if (!keep || !*keep || !info || !testing::Test::HasFailure()) return false;
    const std::string build = test_build_dir();
    const std::string into =
        std::string(keep) + "/" + (build.empty() ? "unknown" : build.substr(build.rfind('/') + 1));
    // Errors are ignored because the folders often exist already; a real failure shows in the
    // rename.
    mkdir(keep, 0755);
    mkdir(into.c_str(), 0755);
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would otherwise read as folders.
    for (char &c : test)
        if (c == '/') c = '_';
    // The random ending of the scratch name keeps repeated runs apart: /tmp/velm_test_Ab12Cd gives
    // Ab12Cd.
    const std::string to = into + "/" + test + "." + path.substr(path.rfind('_') + 1);
    // rename cannot cross file systems; if the keep folder is on another one, this is false and
    // the directory is deleted as usual.
    return rename(path.c_str(), to.c_str()) == 0;
}
}  // namespace

test_dir::test_dir()
{
    char tmpl[] = "/tmp/velm_test_XXXXXX";
    char *d = mkdtemp(tmpl);
    // When no directory could be made, /tmp itself stands in, and the destructor must then leave
    // it alone.
    path = d ? d : "/tmp";
}

test_dir::~test_dir()
{
    if (path == "/tmp" || keep_failed(path)) return;
    // Contents go before their directory, and symbolic links are removed, not followed.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string test_read_file(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void test_write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool test_file_exists(const std::string &path)
{
    struct stat st;
    // lstat counts a dangling link as existing, while test_file_size follows links and gives -1
    // for it.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string test_build_dir()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    self[n] = 0;
    std::string dir(self);
    // Cuts off the program and then its folder: /b/tests/x becomes /b/tests, then /b.
    for (int up = 0; up < 2; up++) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::string();
        dir.resize(slash);
    }
    return dir;
}

long long test_file_size(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

long test_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string test_find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound includes the end so that an empty last entry is seen: "/bin:" also searches the
    // current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return file;
        start = end + 1;
    }
    return std::string();
}

void test_stop_process(int pid, long grace_ms)
{
    // kill with 0 or a negative number would signal a whole group of processes.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const long deadline = test_now_ms() + grace_ms;
    for (;;) {
        const int r = waitpid(pid, nullptr, WNOHANG);
        // Also ends when there is no such child to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (test_now_ms() >= deadline) break;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void file_layer_test::SetUp()
{
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    if (const char *h = std::getenv("HOME")) {
        old_home_ = h;
        had_home_ = true;
    }
    setenv("HOME", home.path.c_str(), 1);
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    // Asked again because the system's path has symbolic links resolved.
    cwd = getcwd(buf, sizeof buf) ? buf : "";
    test_base_start();
    bfs_init();
}

void file_layer_test::TearDown()
{
    // The file layer stops first so that its own blocks do not count as left behind.
    bfs_deinit();
    EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    if (had_home_) setenv("HOME", old_home_.c_str(), 1);
}
