// bthread, bmutex, time: a thin layer over POSIX threads and the real-time clock.
#include "engine/base/thread.h"

#include <cerrno>
#include <ctime>
#include <sys/select.h>
#include <sys/time.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "engine/base/log.h"

namespace {

void *trampoline(void *arg)
{
    bthread *th = static_cast<bthread *>(arg);
    bthread_set_fp_mode();
    th->function(th->user_data);
    __atomic_store_n(&th->finished, 1, __ATOMIC_RELEASE);
    return nullptr;
}

bool has_finished(const bthread *th)
{
    return __atomic_load_n(&th->finished, __ATOMIC_ACQUIRE) != 0;
}

void local_now(struct tm *out)
{
    time_t t = std::time(nullptr);
    localtime_r(&t, out);
}

const char *const month_names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

}  // namespace

void bthread_set_fp_mode()
{
#if defined(__SSE__)
    // Flush-to-zero (bit 15) and denormals-are-zero (bit 6): denormal floats
    // in the signal code would otherwise cost a hundred cycles each.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

void bthread_cancel_off(int *old_state)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, old_state);
}

void bthread_cancel_restore(int old_state)
{
    int unused;
    pthread_setcancelstate(old_state, &unused);
}

int bthread_create(bthread *th, void *(*function)(void *user_data), void *user_data)
{
    th->function = function;
    th->user_data = user_data;
    th->finished = 0;
    th->started = 0;
    th->detached = 0;
    int err = pthread_create(&th->handle, nullptr, trampoline, th);
    if (err != 0) {
        log_printf("pthread_create error %d\n", err);
        return 1;
    }
    th->started = 1;
    return 0;
}

int bthread_destroy(bthread *th, int32_t timeout_ms)
{
    // A thread that never started (or was already joined or given up) has
    // no handle to wait for or cancel.
    if (!th->started) return 0;

    const bool never_cancel = timeout_ms < 0;
    int64_t t = never_cancel ? -(int64_t)timeout_ms : timeout_ms;

    if (t == 2147483647) {
        int err = pthread_join(th->handle, nullptr);
        if (err != 0) {
            log_printf("pthread_join() error %d\n", err);
            return 2;
        }
        th->started = 0;
        return 0;
    }

    while (t > 0) {
        if (has_finished(th)) {
            int err = pthread_join(th->handle, nullptr);
            if (err != 0) log_printf("pthread_join() error %d\n", err);
            th->started = 0;
            return 0;
        }
        time_sleep(20);
        t -= 20;
    }

    if (never_cancel) return 1;

    int err = pthread_cancel(th->handle);
    if (err != 0) log_printf("pthread_cancel() error %d\n", err);
    // The cancelled thread is detached rather than joined: a body that never
    // reaches a cancellation point would hold the caller forever, and
    // detaching still gives its resources back when it ends.
    pthread_detach(th->handle);
    th->detached = 1;
    th->started = 0;
    return 1;
}

int bmutex_init(bmutex *mutex, int /*flags*/)
{
    if (!mutex) return -1;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int r = pthread_mutex_init(&mutex->m, &attr);
    pthread_mutexattr_destroy(&attr);
    return r;
}

int bmutex_lock(bmutex *mutex)
{
    return mutex ? pthread_mutex_lock(&mutex->m) : -1;
}

int bmutex_trylock(bmutex *mutex)
{
    return mutex ? pthread_mutex_trylock(&mutex->m) : -1;
}

int bmutex_unlock(bmutex *mutex)
{
    return mutex ? pthread_mutex_unlock(&mutex->m) : -1;
}

int bmutex_destroy(bmutex *mutex)
{
    return mutex ? pthread_mutex_destroy(&mutex->m) : -1;
}

uint32_t time_ticks()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint32_t time_ticks_hires()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 50000u + (uint64_t)ts.tv_nsec / 20000u);
}

uint32_t time_ticks_per_second()
{
    return 1000;
}

void time_sleep(int32_t ms)
{
    if (ms <= 0) return;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // Linux leaves the time not yet slept in tv when a signal interrupts
    // the wait, so the sleep goes on for the rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

int time_seconds()
{
    struct tm t;
    local_now(&t);
    return t.tm_sec;
}

int time_minutes()
{
    struct tm t;
    local_now(&t);
    return t.tm_min;
}

int time_hours()
{
    struct tm t;
    local_now(&t);
    return t.tm_hour;
}

int time_day()
{
    struct tm t;
    local_now(&t);
    return t.tm_mday;
}

int time_month()
{
    struct tm t;
    local_now(&t);
    return t.tm_mon + 1;
}

int time_year()
{
    struct tm t;
    local_now(&t);
    return t.tm_year + 1900;
}

const char *time_month_string()
{
    struct tm t;
    local_now(&t);
    return month_names[t.tm_mon];
}
