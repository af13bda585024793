// Tagged blocks, accounting, the leak report and the small helpers.
#include "engine/base/mem.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/thread.h"
#include "tests/support/test_support.h"

namespace {

class MemTest : public ::testing::Test {
protected:
    void SetUp() override { bmem_init(); }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        bmem_free_all();
        testing::internal::GetCapturedStdout();
        bmem_deinit();
    }
};

TEST_F(MemTest, NullArgumentsAreHarmless)
{
    bmem_free(nullptr);
    bmem_zero(nullptr);
    EXPECT_EQ(bmem_get_size(nullptr), 0u);
    EXPECT_EQ(bmem_get_name(nullptr), nullptr);
    EXPECT_EQ(bmem_strdup(nullptr), nullptr);
    EXPECT_EQ(bmem_strlen(nullptr), 0u);
    EXPECT_EQ(bmem_strlen_utf16(nullptr), 0u);
    EXPECT_EQ(bmem_strlen_utf32(nullptr), 0u);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

TEST_F(MemTest, NewCountsUsageAndPeakAndFreeGivesItBack)
{
    void *a = bmem_new(100, "a");
    void *b = bmem_new(50, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(bmem_get_size(a), 100u);
    EXPECT_EQ(bmem_get_usage(), 150u);
    bmem_free(a);
    EXPECT_EQ(bmem_get_usage(), 50u);
    EXPECT_EQ(bmem_get_peak(), 150u);
    bmem_free(b);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

TEST_F(MemTest, TagKeepsFifteenCharacters)
{
    void *p = bmem_new(1, "abcdefghijklmnopqrst");
    EXPECT_STREQ(bmem_get_name(p), "abcdefghijklmno");
    bmem_free(p);
}

TEST_F(MemTest, ResizeOfNullAllocatesWithItsOwnTag)
{
    void *p = bmem_resize(nullptr, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(bmem_get_name(p), "bmem_resize");
    EXPECT_EQ(bmem_get_size(p), 8u);
    bmem_free(p);
}

TEST_F(MemTest, ResizeToSameSizeChangesNothing)
{
    void *p = bmem_new(32, "x");
    uint64_t usage = bmem_get_usage(), peak = bmem_get_peak();
    EXPECT_EQ(bmem_resize(p, 32), p);
    EXPECT_EQ(bmem_get_usage(), usage);
    EXPECT_EQ(bmem_get_peak(), peak);
    bmem_free(p);
}

TEST_F(MemTest, GrowKeepsOldBytesAndZeroesTheNewOnes)
{
    unsigned char *p = static_cast<unsigned char *>(bmem_new(10, "grow"));
    for (int i = 0; i < 10; i++) p[i] = (unsigned char)(i + 1);
    // A second block after it, so the list has to be relinked on a move.
    void *after = bmem_new(4, "after");
    p = static_cast<unsigned char *>(bmem_resize(p, 20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], i + 1);
    for (int i = 10; i < 20; i++) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(bmem_get_usage(), 24u);
    p = static_cast<unsigned char *>(bmem_resize(p, 3));
    EXPECT_EQ(p[2], 3);
    EXPECT_EQ(bmem_get_usage(), 7u);
    bmem_free(after);
    bmem_free(p);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

TEST_F(MemTest, StrdupOfEmptyTextIsOneByte)
{
    char *s = bmem_strdup("");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bmem_get_size(s), 1u);
    EXPECT_STREQ(bmem_get_name(s), "bmem_strdup");
    bmem_free(s);
}

TEST_F(MemTest, ZeroClearsTheWholeBlock)
{
    unsigned char *p = static_cast<unsigned char *>(bmem_new(64, "z"));
    std::memset(p, 0xAB, 64);
    bmem_zero(p);
    for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
    bmem_free(p);
}

TEST_F(MemTest, ImpossibleSizesFailAndKeepTheFirstFailedSize)
{
    testing::internal::CaptureStdout();
    void *p = bmem_new(UINT64_MAX - 8, "huge");
    void *q = bmem_new(UINT64_MAX / 2, "huge2");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_NE(out.find("MEM ALLOC ERROR -9 huge\n"), std::string::npos) << out;
    EXPECT_EQ(bmem_error_size, UINT64_MAX - 8);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

TEST_F(MemTest, FailedResizeLeavesTheBlockValid)
{
    char *p = bmem_strdup("keep");
    EXPECT_EQ(bmem_resize(p, UINT64_MAX - 4), nullptr);
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(bmem_get_size(p), 5u);
    bmem_free(p);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

TEST_F(MemTest, LeakReportListsTheFirstTenAndFreesAll)
{
    uint64_t total = 0;
    for (int i = 0; i < 12; i++) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "blk%d", i);
        bmem_new(100 + i, tag);
        total += 100 + i;
    }
    testing::internal::CaptureStdout();
    int r = bmem_free_all();
    std::string out = testing::internal::GetCapturedStdout();
    std::string want = "MEMORY CLEANUP (DYNAMIC)\n";
    for (int i = 0; i < 10; i++) want += "FREE " + std::to_string(100 + i) + " blk" + std::to_string(i) + "\n";
    want += "Max memory used: " + std::to_string(total) + "\n";
    want += "Not freed: " + std::to_string(total) + "\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(r, 1);
}

TEST_F(MemTest, CleanShutdownReportsOnlyThePeak)
{
    void *p = bmem_new(500, "p");
    bmem_free(p);
    testing::internal::CaptureStdout();
    int r = bmem_free_all();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Max memory used: 500\n");
    EXPECT_EQ(r, 0);
}

// A peak beyond 2 GB is printed whole. The block is never touched, so the
// system only reserves it.
TEST_F(MemTest, APeakAbove2GBIsPrintedWhole)
{
    const uint64_t size = (uint64_t)2200 << 20;
    void *p = bmem_new(size, "big");
    if (!p) GTEST_SKIP() << "no room for a 2200 MiB reservation here";
    bmem_free(p);
    testing::internal::CaptureStdout();
    bmem_free_all();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Max memory used: " + std::to_string(size) + "\n");
}

TEST_F(MemTest, ManyThreadsKeepTheListConsistent)
{
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([] {
            std::vector<void *> live;
            for (int i = 0; i < 5000; i++) {
                live.push_back(bmem_new(16 + i % 64, "worker"));
                if (i % 3 == 0) live.back() = bmem_resize(live.back(), 200);
                if (live.size() > 20) {
                    bmem_free(live.front());
                    live.erase(live.begin());
                }
            }
            for (void *p : live) bmem_free(p);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(bmem_get_usage(), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmem_free_all(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("MEMORY CLEANUP"), std::string::npos);
}

// A thread cancelled while it allocates must never leave the list locked.
void *allocate_forever(void *arg)
{
    std::atomic<int> *rounds = static_cast<std::atomic<int> *>(arg);
    for (;;) {
        void *p = bmem_new(32, "spinner");
        bmem_free(p);
        rounds->fetch_add(1);
        pthread_testcancel();
    }
    return nullptr;
}

TEST_F(MemTest, CancelledAllocatorLeavesTheListUsable)
{
    std::atomic<int> rounds{0};
    bthread th;
    ASSERT_EQ(bthread_create(&th, allocate_forever, &rounds), 0);
    while (rounds.load() < 1000) time_sleep(1);
    EXPECT_EQ(bthread_destroy(&th, 0), 1);
    time_sleep(20);
    void *p = bmem_new(16, "after");
    ASSERT_NE(p, nullptr);
    bmem_free(p);
    EXPECT_EQ(bmem_get_usage(), 0u);
}

struct blend_case {
    uint32_t c1, c2;
    int32_t a;
    uint32_t want;
};

TEST(Blend, MixesByOpacity)
{
    const blend_case cases[] = {
        {0x000000FF, 0x00FF0000, 128, 0x007F007F},
        {0xAB0000FF, 0x00FF0000, 0, 0xAB0000FF},    // the first colour whole
        {0xAB0000FF, 0x00FF0000, -3, 0xAB0000FF},
        {0x000000FF, 0xCDFF0000, 300, 0xCDFF0000},  // the second colour whole
        {0x000000FF, 0xCDFF0000, 255, 0xCDFF0000},
        {0x00000000, 0x00FFFFFF, 254, 0x00FDFDFD},  // truncation: never quite c2
        {0xFF00FF00, 0x00000000, 128, 0x00007F00},  // top byte dropped
        {0x00102030, 0x00302010, 64, 0x00182028},
    };
    for (const blend_case &c : cases)
        EXPECT_EQ(blend(c.c1, c.c2, c.a), c.want) << std::hex << c.c1 << " " << c.c2 << " " << std::dec << c.a;
}

// The row mix must give exactly what blend gives pixel by pixel, for every
// opacity class (none, whole, the ends of the mixing range), for rows of
// every length around the vector width, starting at every alignment, with
// the pixels right after the row left alone, and in place.
TEST(Blend, RowMatchesThePixelMix)
{
    std::vector<uint32_t> dst0(80), src(80);
    uint32_t seed = 5;
    for (size_t i = 0; i < dst0.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        dst0[i] = seed;
        seed = seed * 1103515245u + 12345u;
        src[i] = seed;
    }
    // Channels at both ends of their range.
    dst0[3] = 0xFFFFFFFF;
    src[3] = 0x00000000;
    dst0[4] = 0x00000000;
    src[4] = 0xFFFFFFFF;
    for (int32_t a : {-7, 0, 1, 2, 100, 128, 253, 254, 255, 256, 1000}) {
        for (int64_t start = 0; start < 4; start++) {
            for (int64_t n = 0; n <= 37; n++) {
                std::vector<uint32_t> got = dst0, want = dst0;
                blend_row(got.data() + start, src.data() + start, n, a);
                for (int64_t i = start; i < start + n; i++)
                    want[i] = blend(want[i], src[i], a);
                ASSERT_EQ(got, want) << "opacity " << a << ", start " << start << ", " << n
                                     << " pixels";
            }
        }
        std::vector<uint32_t> same = src, want = src;
        blend_row(same.data(), same.data(), (int64_t)same.size(), a);
        for (uint32_t &p : want)
            p = blend(p, p, a);
        EXPECT_EQ(same, want) << "in place, opacity " << a;
    }
}

TEST(MemHelpers, BoundedAppend)
{
    struct {
        const char *dest;
        uint64_t size;
        const char *src;
        const char *want;
        int result;
    } cases[] = {
        {"ab", 5, "cd", "abcd", 0},
        {"ab", 5, "cde", "abcd", 1},
        {"", 1, "x", "", 1},
        {"abc", 4, "", "abc", 0},
    };
    for (auto &c : cases) {
        char buf[16] = {0};
        std::strcpy(buf, c.dest);
        EXPECT_EQ(bmem_strcat_bounded(buf, c.size, c.src), c.result) << c.dest << "+" << c.src;
        EXPECT_STREQ(buf, c.want);
    }
    // No terminator inside the given size: nothing is touched.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(bmem_strcat_bounded(full, 4, "a"), 1);
    EXPECT_EQ(std::memcmp(full, "wxyz", 4), 0);
    EXPECT_EQ(bmem_strcat_bounded(full, 0, "a"), 1);
    EXPECT_EQ(bmem_strcat_bounded(nullptr, 4, "a"), 1);
}

TEST(MemHelpers, CompareCopyAndLengths)
{
    EXPECT_EQ(bmem_cmp("abc", "abd", 3), -1);
    EXPECT_EQ(bmem_cmp("abd", "abc", 3), 1);
    EXPECT_EQ(bmem_cmp("\x80", "\x7f", 1), 1);  // bytes compare unsigned
    EXPECT_EQ(bmem_cmp("abc", "xyz", 0), 0);
    EXPECT_EQ(bmem_cmp(nullptr, "a", 1), 0);

    char buf[8] = "abcdef";
    bmem_copy(buf + 1, buf, 5);  // overlapping move
    EXPECT_STREQ(buf, "aabcde");
    bmem_copy(nullptr, buf, 3);

    char cat[16] = "ab";
    bmem_strcat(cat, "cd");
    bmem_strcat(cat, nullptr);
    EXPECT_STREQ(cat, "abcd");

    const uint16_t u16[] = {0x41, 0xD83D, 0xDE00, 0};
    const uint32_t u32[] = {0x41, 0x1F600, 0};
    EXPECT_EQ(bmem_strlen("hello"), 5u);
    EXPECT_EQ(bmem_strlen_utf16(u16), 3u);
    EXPECT_EQ(bmem_strlen_utf32(u32), 2u);
}

}  // namespace

// Only the start of a live block counts: a literal, a pointer inside a
// block and a freed block do not.
TEST_F(MemTest, IsBlockKnowsOnlyTheStartOfLiveBlocks)
{
    char *a = static_cast<char *>(bmem_new(32, "t"));
    char *b = static_cast<char *>(bmem_new(8, "t"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    static const char literal[] = "text";
    EXPECT_EQ(bmem_is_block(a), 1);
    EXPECT_EQ(bmem_is_block(b), 1);
    EXPECT_EQ(bmem_is_block(a + 1), 0);
    EXPECT_EQ(bmem_is_block(literal), 0);
    EXPECT_EQ(bmem_is_block(nullptr), 0);
    bmem_free(b);
    EXPECT_EQ(bmem_is_block(b), 0);
    bmem_free(a);
}
