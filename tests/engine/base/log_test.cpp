// The log: standard output, the appended log file, the disable counter.
#include "engine/base/log.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "tests/support/test_support.h"

namespace {

// Checks what the log writes to standard output and to its file by capturing the one and reading
// back the other. The log is a single state for the whole process, reached through free functions,
// so TearDown closes it after each test, even one that never opened it. Each test gets its own
// directory and path, and open_log switches the log to that path before anything is printed.
class LogTest : public ::testing::Test {
protected:
    test_dir dir;
    std::string path;
    void SetUp() override
    {
        bmem_init();
        path = dir.file("log.txt");
    }
    void TearDown() override
    {
        log_close();
        bmem_deinit();
    }
    void open_log()
    {
        // log_init sets the name to log.txt in the current directory, so the test's own path has
        // to be set after it.
        log_init();
        log_set_file(path.c_str());
    }
};

TEST_F(LogTest, BeforeInitMessagesGoToStandardOutputOnly)
{
    testing::internal::CaptureStdout();
    log_printf("early %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early 1\n");
    EXPECT_FALSE(test_file_exists(path));
    EXPECT_EQ(log_get_file(), nullptr);
}

TEST_F(LogTest, MessagesReachFileAndStandardOutput)
{
    open_log();
    EXPECT_EQ(std::string(log_get_file()), path);
    testing::internal::CaptureStdout();
    log_printf("hello %s %d\n", "log", 42);
    log_printf("second\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello log 42\nsecond\n");
    EXPECT_EQ(test_read_file(path), "hello log 42\nsecond\n");
}

TEST_F(LogTest, InitNamesLogTxtInTheCurrentDirectory)
{
    log_init();
    EXPECT_STREQ(log_get_file(), "log.txt");
}

TEST_F(LogTest, DisableCounterNests)
{
    open_log();
    testing::internal::CaptureStdout();
    log_disable();
    log_disable();
    log_enable();
    log_printf("silent\n");
    log_enable();
    log_printf("heard\n");
    // If the count fell to -1 here, the next log_disable would only bring it back to 0 and "silent
    // again" would be heard.
    log_enable();  // at 0 it stays 0
    log_printf("still heard\n");
    log_disable();
    log_printf("silent again\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "heard\nstill heard\n");
    EXPECT_EQ(test_read_file(path), "heard\nstill heard\n");
}

TEST_F(LogTest, RunsAppendOlderFirst)
{
    testing::internal::CaptureStdout();
    open_log();
    log_printf("run one\n");
    log_close();
    open_log();
    log_printf("run two\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(test_read_file(path), "run one\nrun two\n");
}

TEST_F(LogTest, AfterCloseOnlyStandardOutput)
{
    open_log();
    log_close();
    testing::internal::CaptureStdout();
    // After closing, neither a new file name nor log_disable has an effect: the message is still
    // printed and no file appears. The first path is missing too, because opening the log without
    // a message creates no file.
    log_set_file(dir.file("other.txt").c_str());
    log_disable();
    log_printf("after close\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after close\n");
    EXPECT_FALSE(test_file_exists(path));
    EXPECT_FALSE(test_file_exists(dir.file("other.txt")));
}

TEST_F(LogTest, LongMessagesAreCutNotOverrun)
{
    open_log();
    std::string big(10000, 'x');
    testing::internal::CaptureStdout();
    log_printf("%s", big.c_str());
    log_printf("next\n");
    std::string out = testing::internal::GetCapturedStdout();
    // The cut leaves 4095 characters and adds no newline, so the next message continues on the
    // same line.
    EXPECT_EQ(out, std::string(4095, 'x') + "next\n");
    EXPECT_EQ(test_read_file(path), std::string(4095, 'x') + "next\n");
}

TEST_F(LogTest, SymbolicLinkAtTheLogPathIsNotFollowed)
{
    std::string victim = dir.file("victim.txt");
    test_write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    open_log();
    testing::internal::CaptureStdout();
    // Appending through the link would add this line to victim.txt. The file is refused, yet
    // standard output still gets the message.
    log_printf("attack\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "attack\n");
    EXPECT_EQ(test_read_file(victim), "precious\n");
}

TEST_F(LogTest, RemoveFileDeletesIt)
{
    open_log();
    testing::internal::CaptureStdout();
    log_printf("x\n");
    testing::internal::GetCapturedStdout();
    // Without this check the test would also pass if the file had never been written.
    ASSERT_TRUE(test_file_exists(path));
    log_remove_file();
    EXPECT_FALSE(test_file_exists(path));
}

TEST_F(LogTest, ConcurrentMessagesNeverInterleave)
{
    open_log();
    testing::internal::CaptureStdout();
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; i++) log_printf("thread %d line %03d %s\n", t, i, "abcdefghij");
        });
    for (auto &t : ts) t.join();
    testing::internal::GetCapturedStdout();
    std::string text = test_read_file(path);
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Also keeps the loop finite: npos + 1 wraps to 0 and the scan would start over.
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos);
        int t, i;
        char tail[32];
        // A message broken into by another thread fails to parse or has a wrong tail. The limit of
        // 31 characters leaves room for the terminator in tail.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %31s", &t, &i, tail), 3) << line;
        EXPECT_STREQ(tail, "abcdefghij");
        lines++;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

// A thread cancelled while it logs must never leave the log locked.
void *log_forever(void *arg)
{
    std::atomic<int> *count = static_cast<std::atomic<int> *>(arg);
    for (;;) {
        log_printf("spinning %d\n", count->load());
        count->fetch_add(1);
        // Gives a cancel request a point to act on in each round, outside log_printf.
        pthread_testcancel();
    }
    return nullptr;
}

TEST_F(LogTest, CancelledLoggerLeavesTheLogUsable)
{
    open_log();
    testing::internal::CaptureStdout();
    // Raised after each message, so 50 means that the thread has finished at least that many and
    // is well into its loop when it is cancelled.
    std::atomic<int> count{0};
    bthread th;
    ASSERT_EQ(bthread_create(&th, log_forever, &count), 0);
    while (count.load() < 50) time_sleep(1);
    EXPECT_EQ(bthread_destroy(&th, 0), 1);
    // Lets the cancelled thread come to its end before the main thread logs. A lock it had kept
    // would make the next log_printf hang, not fail.
    time_sleep(50);
    // The main thread can still take the lock and write.
    log_printf("main after cancel\n");
    testing::internal::GetCapturedStdout();
    std::string text = test_read_file(path);
    EXPECT_NE(text.find("main after cancel\n"), std::string::npos);
}

}  // namespace
