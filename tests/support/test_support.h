// Helpers for the tests: engine start and stop, scratch directories, files.
#pragma once

#include <gtest/gtest.h>
#include <string>

// Starts the memory manager (and, with a log path, the log writing there).
void test_base_start(const char *log_path = nullptr);
// Closes the log and the memory manager; returns the leak report's result.
int test_base_stop();
// Starts the log writing to the file at path; returns the path.
std::string test_log_to_file(const std::string &path);

// A fresh directory under /tmp, removed with everything in it at the end of
// the scope. When the test has failed and VELMORAN_TEST_KEEP names a
// directory, it is moved there instead, as BUILD/SUITE.NAME.XXXXXX (BUILD
// the build tree the test executable belongs to), so that a soak run can
// keep what a failed test left.
struct test_dir {
    std::string path;  // without trailing "/"
    test_dir();
    ~test_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string test_read_file(const std::string &path);
void test_write_file(const std::string &path, const std::string &bytes);
bool test_file_exists(const std::string &path);
// A file's size in bytes without reading it, -1 when it does not exist.
long long test_file_size(const std::string &path);

// The build tree this test executable belongs to (tests live in BUILD/tests/),
// empty when it cannot be told.
std::string test_build_dir();
// Milliseconds of the monotonic clock.
long test_now_ms();
// A program's place on the search path, empty when it is not installed.
std::string test_find_program(const std::string &name);
// Ends a child process the test started and collects it: SIGTERM, and
// SIGKILL when it is still there after grace_ms. Safe with pid <= 0.
void test_stop_process(int pid, long grace_ms);

// A test with its own home directory ("2:/") and working directory ("1:/"),
// the memory manager and the file layer started, and a check at the end that
// no engine block was left behind. The previous working directory and HOME
// come back afterwards.
class file_layer_test : public ::testing::Test {
protected:
    test_dir home;
    test_dir work;
    std::string cwd;  // the working directory as the system reports it
    void SetUp() override;
    void TearDown() override;

private:
    std::string old_cwd_;
    std::string old_home_;
    bool had_home_ = false;
};
