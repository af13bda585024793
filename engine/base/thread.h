// bthread, bmutex, time: engine threads, recursive mutexes and the clocks.
#pragma once

#include <cstdint>
#include <pthread.h>

struct bthread {
    pthread_t handle;
    void *user_data;
    void *(*function)(void *user_data);
    volatile uint8_t finished;  // set right after the function returns
    uint8_t started;            // 0 when the system thread could not start
    uint8_t detached;
};

struct bmutex {
    pthread_mutex_t m;
};

int bthread_create(bthread *th, void *(*function)(void *user_data), void *user_data);
int bthread_destroy(bthread *th, int32_t timeout_ms);

// Sets flush-to-zero and denormals-are-zero for the calling thread. Called at
// start-up for the main thread and by every engine thread before its body.
void bthread_set_fp_mode();

// Cancellation is held off while a thread is inside the engine's log or
// memory mutex, so a cancelled thread never leaves them locked.
void bthread_cancel_off(int *old_state);
void bthread_cancel_restore(int old_state);

int bmutex_init(bmutex *mutex, int flags);
int bmutex_lock(bmutex *mutex);
int bmutex_trylock(bmutex *mutex);
int bmutex_unlock(bmutex *mutex);
int bmutex_destroy(bmutex *mutex);

uint32_t time_ticks();
uint32_t time_ticks_hires();
uint32_t time_ticks_per_second();
void time_sleep(int32_t ms);
int time_seconds();
int time_minutes();
int time_hours();
int time_day();
int time_month();
int time_year();
const char *time_month_string();
