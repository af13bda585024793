// Tagged blocks, accounting, the leak report and the small helpers.
#include "engine/base/mem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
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

// Every tag length around the 15 kept characters, each read from the end
// of a page whose next page cannot be read: the copy must take no byte
// past the terminator, keep at most 15 characters and clear the rest.
TEST_F(MemTest, TagsOfEveryLengthAreCutAndClearedWithoutReadingPastThem)
{
    const long page = sysconf(_SC_PAGESIZE);
    char *pages = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    const std::string name = "abcdefghijklmnopqrstuvwxyz";
    for (size_t len : {0, 1, 7, 14, 15, 16, 20}) {
        // At the page's very end, then far from it.
        for (size_t room : {len + 1, (size_t)64}) {
            char *tag = pages + page - room;
            std::memcpy(tag, name.c_str(), len);
            tag[len] = 0;
            void *p = bmem_new(4, tag);
            ASSERT_NE(p, nullptr);
            char want[16] = {0};
            std::memcpy(want, name.c_str(), std::min(len, (size_t)15));
            const bmem_block *h = static_cast<const bmem_block *>(p) - 1;
            EXPECT_EQ(std::memcmp(h->tag, want, 16), 0) << "length " << len << ", room " << room;
            EXPECT_EQ(std::string(bmem_get_name(p)), name.substr(0, std::min(len, (size_t)15)));
            bmem_free(p);
        }
    }
    munmap(pages, 2 * page);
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

// A zeroed block is 0 throughout even where the system hands back memory
// that an earlier block filled, for sizes from one byte to more than the
// system maps on its own; it is tagged, counted and freed like any block.
TEST_F(MemTest, ZeroedBlocksAreClearEvenInReusedMemory)
{
    for (const uint64_t size : {1u, 48u, 4095u, 73880u, 140000u}) {
        for (int round = 0; round < 3; round++) {
            unsigned char *dirty = static_cast<unsigned char *>(bmem_new(size, "dirty"));
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0xA5, size);
            bmem_free(dirty);
            const uint64_t before = bmem_get_usage();
            unsigned char *p = static_cast<unsigned char *>(bmem_new_zeroed(size, "clear"));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(bmem_get_size(p), size);
            EXPECT_STREQ(bmem_get_name(p), "clear");
            EXPECT_EQ(bmem_get_usage(), before + size);
            for (uint64_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size << " at " << i;
            bmem_free(p);
            EXPECT_EQ(bmem_get_usage(), before);
        }
    }
    uint32_t *array = bmem_new_array_zeroed<uint32_t>(1000, "array");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(bmem_get_size(array), 4000u);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(array[i], 0u) << i;
    bmem_free(array);
    EXPECT_EQ(bmem_new_array_zeroed<uint64_t>(UINT64_MAX / 4, "huge"), nullptr);
}

// Growing and shrinking keep a block's first bytes and clear every byte it
// gains, wherever the block lives: a zeroed block large enough for pages of
// its own, a heap block that grows onto such pages, a small heap block. The
// block is refilled after each step, so that a shrink leaves old bytes in
// its last page for the next growth to clear. A block on its own pages that
// is never freed is listed and freed by the leak report like any other.
TEST_F(MemTest, ResizeKeepsTheDataAndClearsWhatItGains)
{
    struct {
        const char *name;
        bool zeroed;
        uint64_t first;
        std::vector<uint64_t> sizes;
    } cases[] = {
        {"zeroed on its own pages", true, 40000, {39000, 40000, 300000, 10, 50000, 62288}},
        {"heap block growing onto its own pages", false, 100000, {200000, 1000000, 5000, 140000}},
        {"small heap block", false, 100, {50, 4000}},
    };
    const auto fill = [](unsigned char *p, uint64_t n) {
        for (uint64_t i = 0; i < n; i++) p[i] = (unsigned char)(i % 251 + 1);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char *p = static_cast<unsigned char *>(c.zeroed ? bmem_new_zeroed(c.first, "resized")
                                                                 : bmem_new(c.first, "resized"));
        ASSERT_NE(p, nullptr);
        fill(p, c.first);
        uint64_t had = c.first;
        for (const uint64_t size : c.sizes) {
            SCOPED_TRACE(size);
            p = static_cast<unsigned char *>(bmem_resize(p, size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(bmem_get_size(p), size);
            EXPECT_STREQ(bmem_get_name(p), "resized");
            EXPECT_EQ(bmem_get_usage(), size);
            const uint64_t kept = std::min(had, size);
            uint64_t wrong_kept = 0, wrong_new = 0;
            for (uint64_t i = 0; i < kept; i++) wrong_kept += p[i] != (unsigned char)(i % 251 + 1);
            for (uint64_t i = kept; i < size; i++) wrong_new += p[i] != 0;
            EXPECT_EQ(wrong_kept, 0u);
            EXPECT_EQ(wrong_new, 0u);
            fill(p, size);
            had = size;
        }
        bmem_free(p);
        EXPECT_EQ(bmem_get_usage(), 0u);
    }

    ASSERT_NE(bmem_new_zeroed(65536, "left on pages"), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmem_free_all(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("FREE 65536 left on pages\n"), std::string::npos) << out;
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

// A pair is listed and counted as two allocations in a row, and freed as
// two frees; when the system refuses either block nothing stays allocated
// and the refused one is reported.
TEST_F(MemTest, PairsAreTwoBlocksListedTogether)
{
    void *older = bmem_new(7, "older");
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bmem_new_pair(100, 30, "pair", &a, &b), 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_EQ(bmem_get_size(a), 100u);
    EXPECT_EQ(bmem_get_size(b), 30u);
    EXPECT_STREQ(bmem_get_name(a), "pair");
    EXPECT_STREQ(bmem_get_name(b), "pair");
    EXPECT_EQ(bmem_get_usage(), 137u);
    EXPECT_EQ(bmem_get_peak(), 137u);
    void *newer = bmem_new(9, "newer");

    struct {
        uint64_t first, second;
        const char *line;
    } refused[] = {
        {UINT64_MAX - 8, 10, "MEM ALLOC ERROR -9 big\n"},
        {10, UINT64_MAX - 9, "MEM ALLOC ERROR -10 big\n"},
    };
    for (const auto &r : refused) {
        bmem_error_size = 0;
        void *x = &x, *y = &y;
        testing::internal::CaptureStdout();
        EXPECT_EQ(bmem_new_pair(r.first, r.second, "big", &x, &y), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(y, nullptr);
        EXPECT_EQ(bmem_error_size, r.first == 10 ? r.second : r.first);
        EXPECT_EQ(bmem_get_usage(), 146u);
        EXPECT_EQ(bmem_get_peak(), 146u);
    }
    bmem_error_size = 0;

    // Oldest first: the pair sits between the blocks made before and after it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bmem_free_all(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MEMORY CLEANUP (DYNAMIC)\nFREE 7 older\nFREE 100 pair\nFREE 30 pair\n"
              "FREE 9 newer\nMax memory used: 146\nNot freed: 146\n");
    bmem_init();

    // Freeing a pair gives back both; a null half is ignored.
    ASSERT_EQ(bmem_new_pair(40, 2, "pair", &a, &b), 0);
    void *lone = bmem_new(5, "lone");
    bmem_free_pair(a, b);
    EXPECT_EQ(bmem_get_usage(), 5u);
    bmem_free_pair(nullptr, lone);
    bmem_free_pair(nullptr, nullptr);
    EXPECT_EQ(bmem_get_usage(), 0u);
    EXPECT_EQ(bmem_get_peak(), 47u);
    (void)older;
    (void)newer;
}

// Threads that allocate, resize, duplicate and free at once, each knowing
// exactly which of its blocks live and how large they are. While they only
// allocate, the peak is the in-use count to the byte; afterwards the count
// is exact again, every kept block is listed, and the leak report lists the
// oldest blocks first and sums what was left.
namespace stress {

constexpr int THREADS = 8;
constexpr int GROWN = 40;  // blocks each thread makes while nothing is freed
constexpr int KEPT = 3;    // blocks each thread leaves for the leak report

struct worker {
    int index;
    std::atomic<int> *phase;   // 1: allocate only, 2: churn, 3: leave
    std::atomic<int> *arrived;
    std::vector<void *> grown;
    std::vector<void *> kept;
    bool contents_ok = true;
};

uint64_t grown_size(int t, int i)
{
    return 8 + (uint64_t)t * 50 + (uint64_t)i;
}

void wait_for(const std::atomic<int> &phase, int value)
{
    while (phase.load() < value)
        std::this_thread::yield();
}

void run(worker *w)
{
    char tag[16];
    std::snprintf(tag, sizeof tag, "grow%d", w->index);
    for (int i = 0; i < GROWN; i++)
        w->grown.push_back(bmem_new(grown_size(w->index, i), tag));
    w->arrived->fetch_add(1);
    wait_for(*w->phase, 2);

    // Churn with every kind of call; each block carries its thread's byte so
    // that a block handed to two threads, or moved without its contents,
    // shows.
    const unsigned char mark = (unsigned char)(0x40 + w->index);
    std::vector<void *> live;
    for (int i = 0; i < 3000; i++) {
        void *p = nullptr;
        switch (i % 4) {
        case 0: p = bmem_new(16 + i % 97, "churn"); break;
        case 1: p = bmem_strdup("churned text"); break;
        case 2: {
            void *q = nullptr;
            if (bmem_new_pair(24, 8 + i % 31, "churn", &p, &q) == 0) bmem_free_pair(q, nullptr);
            break;
        }
        default: p = bmem_resize(nullptr, 32); break;
        }
        if (!p) {
            w->contents_ok = false;
            continue;
        }
        std::memset(p, mark, bmem_get_size(p));
        if (i % 5 == 0) {
            const uint64_t old = bmem_get_size(p);
            p = bmem_resize(p, old + 40);
            const unsigned char *c = static_cast<unsigned char *>(p);
            for (uint64_t k = 0; k < old + 40; k++)
                if (c[k] != (k < old ? mark : 0)) w->contents_ok = false;
            std::memset(p, mark, old + 40);
        }
        live.push_back(p);
        if (live.size() > 16) {
            const unsigned char *c = static_cast<unsigned char *>(live.front());
            for (uint64_t k = 0; k < bmem_get_size(c); k++)
                if (c[k] != mark) w->contents_ok = false;
            bmem_free(live.front());
            live.erase(live.begin());
        }
    }
    for (void *p : live)
        bmem_free(p);
    for (void *p : w->grown)
        bmem_free(p);
    std::snprintf(tag, sizeof tag, "kept%d", w->index);
    for (int i = 0; i < KEPT; i++)
        w->kept.push_back(bmem_new(1000 + (uint64_t)w->index * 10 + i, tag));
}

} // namespace stress

TEST_F(MemTest, ThreadsKeepTheCountsThePeakAndTheLeakReportExact)
{
    using namespace stress;
    void *first = bmem_new(11, "first");
    void *second = bmem_new(12, "second");
    std::atomic<int> phase{1}, arrived{0};
    std::vector<worker> workers(THREADS);
    std::vector<std::thread> ts;
    uint64_t grown_total = 23;
    for (int t = 0; t < THREADS; t++) {
        workers[t].index = t;
        workers[t].phase = &phase;
        workers[t].arrived = &arrived;
        for (int i = 0; i < GROWN; i++)
            grown_total += grown_size(t, i);
    }
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back(run, &workers[t]);
    wait_for(arrived, THREADS);
    EXPECT_EQ(bmem_get_usage(), grown_total);
    EXPECT_EQ(bmem_get_peak(), grown_total);
    phase.store(2);
    for (auto &t : ts)
        t.join();

    uint64_t kept_total = 23;
    for (const worker &w : workers) {
        EXPECT_TRUE(w.contents_ok) << "thread " << w.index;
        for (void *p : w.kept) {
            EXPECT_EQ(bmem_is_block(p), 1);
            kept_total += bmem_get_size(p);
        }
    }
    EXPECT_EQ(bmem_get_usage(), kept_total);
    const uint64_t peak = bmem_get_peak();
    EXPECT_GE(peak, grown_total);

    testing::internal::CaptureStdout();
    EXPECT_EQ(bmem_free_all(), 1);
    std::istringstream report(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(report, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "MEMORY CLEANUP (DYNAMIC)");
    EXPECT_EQ(lines[1], "FREE 11 first");
    EXPECT_EQ(lines[2], "FREE 12 second");
    // Then the kept blocks, each thread's in the order it made them.
    int next_of[THREADS] = {0};
    for (size_t k = 3; k < 11; k++) {
        int t = -1, i = -1;
        char tag[16] = {0};
        unsigned size = 0;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "FREE %u %15s", &size, tag), 2) << lines[k];
        ASSERT_EQ(std::sscanf(tag, "kept%d", &t), 1) << lines[k];
        ASSERT_TRUE(t >= 0 && t < THREADS) << lines[k];
        i = next_of[t]++;
        EXPECT_EQ(size, 1000u + (unsigned)t * 10 + (unsigned)i) << lines[k];
    }
    EXPECT_EQ(lines[11], "Max memory used: " + std::to_string(peak));
    EXPECT_EQ(lines[12], "Not freed: " + std::to_string(kept_total));
    (void)first;
    (void)second;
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
