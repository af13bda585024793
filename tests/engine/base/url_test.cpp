// The URL opener with fake openers on the search path, and the stubs.
#include "engine/base/url.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "engine/base/fs.h"
#include "tests/support/test_support.h"

namespace {

// Puts a directory of fake openers alone on PATH. Each fake writes its
// argument count and then each argument, ended by a zero byte, into
// <name>.log, and exits with the status it was made with.
class UrlTest : public ::testing::Test {
protected:
    test_dir bin;
    std::string old_path;

    void SetUp() override
    {
        test_base_start();
        bfs_init();
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", bin.path.c_str(), 1);
    }

    void TearDown() override
    {
        setenv("PATH", old_path.c_str(), 1);
        bfs_deinit();
        EXPECT_EQ(test_base_stop(), 0);
    }

    void make_opener(const char *name, int status)
    {
        const std::string log = bin.file(std::string(name) + ".log");
        const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$#\" > '" + log +
                                   "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log +
                                   "'; done\nexit " + std::to_string(status) + "\n";
        const std::string path = bin.file(name);
        test_write_file(path, script);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }

    // What the opener received: its count and its arguments, each ended by
    // a zero byte; empty when it never ran.
    std::string received(const char *name) const
    {
        return test_read_file(bin.file(std::string(name) + ".log"));
    }

    static std::string one_argument(const std::string &arg)
    {
        return std::string("1") + '\0' + arg + '\0';
    }
};

const char tricky[] = "http://example.test/a b?q=\"x\" 'y';rm -rf $HOME;$(id) `id` | > *";

TEST_F(UrlTest, UrlReachesXdgOpenAsOneUnchangedArgument)
{
    make_opener("xdg-open", 0);
    make_opener("sensible-browser", 0);
    open_url(tricky);
    EXPECT_EQ(received("xdg-open"), one_argument(tricky));
    EXPECT_EQ(received("sensible-browser"), "");
}

TEST_F(UrlTest, SensibleBrowserGetsTheUrlWhenXdgOpenIsMissingOrFails)
{
    for (int xdg : {-1, 1, 3}) {
        test_write_file(bin.file("sensible-browser.log"), "");
        if (xdg >= 0) make_opener("xdg-open", xdg);
        make_opener("sensible-browser", 0);
        open_url(tricky);
        EXPECT_EQ(received("sensible-browser"), one_argument(tricky)) << "xdg-open status " << xdg;
        if (xdg >= 0) {
            EXPECT_EQ(received("xdg-open"), one_argument(tricky));
        }
    }
}

TEST_F(UrlTest, LeadingDashIsNotTakenForAnOption)
{
    make_opener("xdg-open", 0);
    open_url("--help");
    EXPECT_EQ(received("xdg-open"), one_argument("./--help"));
}

TEST_F(UrlTest, NoOpenerDoesNothingAndLogsNothing)
{
    testing::internal::CaptureStdout();
    open_url("http://example.test/");
    open_url("");
    open_url(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Both openers failing is just as quiet.
    make_opener("xdg-open", 1);
    make_opener("sensible-browser", 2);
    testing::internal::CaptureStdout();
    open_url("http://example.test/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(received("sensible-browser"), one_argument("http://example.test/"));
}

TEST_F(UrlTest, StubsAnswerNotAvailable)
{
    for (const char *path : {"1:/picture.png", "3:/missing/file.txt", "", "/abs/path"}) {
        EXPECT_EQ(platform_system_copy(path), -1) << path;
        EXPECT_EQ(platform_system_paste(), nullptr);
        EXPECT_EQ(platform_send_file_to_email(path), -1) << path;
        EXPECT_EQ(platform_send_file_to_gallery(path), -1) << path;
    }
    EXPECT_EQ(platform_send_file_to_email(nullptr), -1);
}

}  // namespace
