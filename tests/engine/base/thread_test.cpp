// Engine threads, recursive mutexes, the clocks and local time.
#include "engine/base/thread.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

void *return_at_once(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(1);
    return nullptr;
}

struct spinner {
    std::atomic<int> stop{0};
    std::atomic<int> beats{0};
};

// Sleeps in short steps until asked to stop; time_sleep is a cancellation
// point, as the system's thread bodies have.
void *spin_until_stopped(void *arg)
{
    spinner *s = static_cast<spinner *>(arg);
    while (!s->stop.load()) {
        s->beats.fetch_add(1);
        time_sleep(2);
    }
    return nullptr;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { bmem_init(); }
    void TearDown() override { bmem_deinit(); }
};

TEST_F(ThreadTest, DestroyJoinsAFinishedThreadAtOnce)
{
    std::atomic<int> ran{0};
    bthread th;
    ASSERT_EQ(bthread_create(&th, return_at_once, &ran), 0);
    while (!th.finished) time_sleep(1);
    // "At once" is told from "after the timeout" by a timeout far longer
    // than any delay a loaded machine adds.
    uint32_t t0 = time_ticks();
    EXPECT_EQ(bthread_destroy(&th, 20000), 0);
    EXPECT_LT(time_ticks() - t0, 10000u);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(ThreadTest, UnboundedTimeoutJoins)
{
    std::atomic<int> ran{0};
    bthread th;
    ASSERT_EQ(bthread_create(&th, return_at_once, &ran), 0);
    EXPECT_EQ(bthread_destroy(&th, 2147483647), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(th.finished, 1);
}

TEST_F(ThreadTest, HangingThreadIsCancelledAfterTheTimeout)
{
    spinner s;
    bthread th;
    ASSERT_EQ(bthread_create(&th, spin_until_stopped, &s), 0);
    uint32_t t0 = time_ticks();
    EXPECT_EQ(bthread_destroy(&th, 100), 1);
    uint32_t waited = time_ticks() - t0;
    EXPECT_GE(waited, 90u);
    EXPECT_LT(waited, 2000u);
    // Cancelled: the heart stops beating.
    time_sleep(30);
    int beats = s.beats.load();
    time_sleep(50);
    EXPECT_EQ(s.beats.load(), beats);
}

TEST_F(ThreadTest, NegativeTimeoutWaitsButNeverCancels)
{
    spinner s;
    bthread th;
    ASSERT_EQ(bthread_create(&th, spin_until_stopped, &s), 0);
    uint32_t t0 = time_ticks();
    EXPECT_EQ(bthread_destroy(&th, -100), 1);
    EXPECT_GE(time_ticks() - t0, 90u);
    // Still running: it beats again, however long a loaded machine keeps
    // it from its next beat.
    const int beats = s.beats.load();
    const uint32_t t1 = time_ticks();
    while (s.beats.load() == beats && time_ticks() - t1 < 30000)
        time_sleep(1);
    EXPECT_GT(s.beats.load(), beats);
    s.stop.store(1);
    EXPECT_EQ(bthread_destroy(&th, 2147483647), 0);
}

TEST_F(ThreadTest, ZeroTimeoutCancelsEvenAFinishedThread)
{
    std::atomic<int> ran{0};
    bthread th;
    ASSERT_EQ(bthread_create(&th, return_at_once, &ran), 0);
    while (!th.finished) time_sleep(1);
    EXPECT_EQ(bthread_destroy(&th, 0), 1);
}

TEST_F(ThreadTest, RecordThatNeverStartedReturnsAtOnce)
{
    bthread th;
    std::memset(&th, 0, sizeof th);
    uint32_t t0 = time_ticks();
    EXPECT_EQ(bthread_destroy(&th, 20000), 0);
    EXPECT_LT(time_ticks() - t0, 10000u);
    // A record already joined is no longer waited for either.
    std::atomic<int> ran{0};
    ASSERT_EQ(bthread_create(&th, return_at_once, &ran), 0);
    EXPECT_EQ(bthread_destroy(&th, 2147483647), 0);
    t0 = time_ticks();
    EXPECT_EQ(bthread_destroy(&th, 20000), 0);
    EXPECT_LT(time_ticks() - t0, 10000u);
}

void *denormal_probe(void *arg)
{
    volatile float tiny = 1e-38f;
    volatile float r = tiny / 1000.0f;
    *static_cast<float *>(arg) = r;
    return nullptr;
}

TEST_F(ThreadTest, EngineThreadsFlushDenormalsToZero)
{
    float r = -1;
    bthread th;
    ASSERT_EQ(bthread_create(&th, denormal_probe, &r), 0);
    ASSERT_EQ(bthread_destroy(&th, 2147483647), 0);
    EXPECT_EQ(r, 0.0f);
}

struct mutex_probe {
    bmutex *m;
    int result;
};

void *try_from_other_thread(void *arg)
{
    mutex_probe *p = static_cast<mutex_probe *>(arg);
    p->result = bmutex_trylock(p->m);
    if (p->result == 0) bmutex_unlock(p->m);
    return nullptr;
}

int try_elsewhere(bmutex *m)
{
    mutex_probe p = {m, -99};
    bthread th;
    bthread_create(&th, try_from_other_thread, &p);
    bthread_destroy(&th, 2147483647);
    return p.result;
}

TEST_F(ThreadTest, MutexIsRecursive)
{
    bmutex m;
    ASSERT_EQ(bmutex_init(&m, 0), 0);
    EXPECT_EQ(bmutex_lock(&m), 0);
    EXPECT_EQ(bmutex_lock(&m), 0);
    EXPECT_EQ(bmutex_trylock(&m), 0);  // held by this thread: succeeds
    EXPECT_NE(try_elsewhere(&m), 0);
    EXPECT_EQ(bmutex_unlock(&m), 0);
    EXPECT_EQ(bmutex_unlock(&m), 0);
    EXPECT_NE(try_elsewhere(&m), 0);
    EXPECT_EQ(bmutex_unlock(&m), 0);
    EXPECT_EQ(try_elsewhere(&m), 0);
    EXPECT_EQ(bmutex_destroy(&m), 0);
}

TEST_F(ThreadTest, NullMutexIsRefused)
{
    EXPECT_EQ(bmutex_init(nullptr, 0), -1);
    EXPECT_EQ(bmutex_lock(nullptr), -1);
    EXPECT_EQ(bmutex_trylock(nullptr), -1);
    EXPECT_EQ(bmutex_unlock(nullptr), -1);
    EXPECT_EQ(bmutex_destroy(nullptr), -1);
}

TEST(Time, SleepWaitsAndTheClocksKeepTheirRates)
{
    // Each hires reading is taken between two millisecond readings, so the
    // comparison holds however long the process is kept off the processor
    // between two of them.
    const uint32_t t0 = time_ticks(), h0 = time_ticks_hires(), t0_after = time_ticks();
    time_sleep(1500);
    const uint32_t t1 = time_ticks(), h1 = time_ticks_hires(), t1_after = time_ticks();
    EXPECT_GE(t1 - t0_after, 1495u);
    EXPECT_LT(t1 - t0_after, 4000u);
    // 50 hires ticks per millisecond, within a tick or two of rounding.
    const double dh = (double)(h1 - h0);
    EXPECT_GE(dh, (t1 - t0_after) * 50.0 - 150.0);
    EXPECT_LE(dh, (t1_after - t0) * 50.0 + 150.0);
    EXPECT_EQ(time_ticks_per_second(), 1000u);
    // Zero and negative times return at once rather than sleeping for a
    // huge unsigned time.
    const uint32_t t2 = time_ticks();
    time_sleep(0);
    time_sleep(-5);
    EXPECT_LT(time_ticks() - t2, 10000u);
}

TEST(Time, LocalTimeFieldsAreInRange)
{
    static const char *months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    int month = time_month();
    ASSERT_GE(month, 1);
    ASSERT_LE(month, 12);
    EXPECT_STREQ(time_month_string(), months[month - 1]);
    EXPECT_GE(time_year(), 2024);
    EXPECT_GE(time_day(), 1);
    EXPECT_LE(time_day(), 31);
    EXPECT_LE(time_hours(), 23);
    EXPECT_LE(time_minutes(), 59);
    EXPECT_LE(time_seconds(), 60);
}

}  // namespace
