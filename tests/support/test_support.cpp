#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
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
    int r = bmem_free_all();
    log_close();
    bmem_deinit();
    return r;
}

namespace {
int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}
}  // namespace

test_dir::test_dir()
{
    char tmpl[] = "/tmp/velm_test_XXXXXX";
    char *d = mkdtemp(tmpl);
    path = d ? d : "/tmp";
}

test_dir::~test_dir()
{
    if (path != "/tmp") nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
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
    return ::lstat(path.c_str(), &st) == 0;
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
    cwd = getcwd(buf, sizeof buf) ? buf : "";
    test_base_start();
    bfs_init();
}

void file_layer_test::TearDown()
{
    bfs_deinit();
    EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    if (had_home_) setenv("HOME", old_home_.c_str(), 1);
}
