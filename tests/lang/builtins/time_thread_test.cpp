// The time, event, thread and mutex built-ins, called as the interpreter
// calls them, with hand-assembled functions for the threads they start.
#include "lang/builtins/fn_time.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

enum : uint32_t {
    START_TIMER = 148,
    GET_TIMER = 149,
    GET_TICKS = 156,
    GET_TPS = 157,
    SLEEP = 158,
    GET_EVENT = 159,
    SET_QUIT_ACTION = 160,
    THREAD_CREATE = 161,
    THREAD_DESTROY = 162,
    MUTEX_CREATE = 163,
    MUTEX_DESTROY = 164,
    MUTEX_LOCK = 165,
    MUTEX_TRYLOCK = 166,
    MUTEX_UNLOCK = 167,
};

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Program variables the hand-assembled functions use.
constexpr uint32_t V_SLOT = VEL_FIXED_VARS;
constexpr uint32_t V_USER = V_SLOT + 1;
constexpr uint32_t V_RESULT = V_SLOT + 2;
constexpr uint32_t V_MUTEX = V_SLOT + 3;
constexpr uint32_t VARS = 4;

int32_t address(size_t index)
{
    return (int32_t)(VEL_CODE_ADDR_TAG | (uint32_t)index);
}

// An engine with its log in a file, a VM with word 0 HALT, and the calling
// thread: slot 0's record, as for the main program.
class TimeThreadTest : public builtin_call_test {
  protected:
    // Functions for the threads, assembled in SetUp.
    size_t f_store_args = 0;   // V_SLOT := slot, V_USER := user value
    size_t f_spin = 0;         // loops for ever
    size_t f_self_destroy = 0; // V_RESULT := thread_destroy(own slot)
    size_t f_trylock = 0;      // V_RESULT := mutex_trylock(V_MUTEX), then unlock
    size_t f_sleep_long = 0;   // sleep(INT_MAX), then V_RESULT := 1

    TimeThreadTest()
    {
        config.vars = VEL_FIXED_VARS + VARS;
        config.thread_in_slot_0 = true;
    }

    void SetUp() override
    {
        builtin_call_test::SetUp();
        if (!HasFatalFailure()) assemble();
    }

    void op(uint32_t opcode, int32_t imm = 0) { vel_vm_put_opcode(vel_op_make(opcode, imm), vm); }
    void builtin(uint32_t opcode, uint32_t number, uint32_t count)
    {
        vel_vm_put_opcode(vel_op_make_builtin(opcode, number, count), vm);
    }

    void assemble()
    {
        op(OPCODE_HALT);
        f_store_args = vm->code_pos;
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(OPCODE_SAVE_TO_VAR_v, V_SLOT);
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 2);
        op(OPCODE_SAVE_TO_VAR_v, V_USER);
        op(OPCODE_RET_i, 0);

        f_spin = vm->code_pos;
        op(OPCODE_JMP_i, 0);

        f_self_destroy = vm->code_pos;
        op(OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        builtin(OPCODE_CALL_BUILTIN_FN, THREAD_DESTROY, 1);
        op(OPCODE_SAVE_TO_VAR_v, V_RESULT);
        op(OPCODE_RET_i, 0);

        f_trylock = vm->code_pos;
        op(OPCODE_PUSH_v, V_MUTEX);
        builtin(OPCODE_CALL_BUILTIN_FN, MUTEX_TRYLOCK, 1);
        op(OPCODE_SAVE_TO_VAR_v, V_RESULT);
        op(OPCODE_PUSH_v, V_MUTEX);
        builtin(OPCODE_CALL_BUILTIN_FN_VOID, MUTEX_UNLOCK, 1);
        op(OPCODE_RET_i, 0);

        f_sleep_long = vm->code_pos;
        op(OPCODE_PUSH_I);
        vel_vm_put_opcode_int(INT32_MAX, vm);
        builtin(OPCODE_CALL_BUILTIN_FN_VOID, SLEEP, 1);
        op(OPCODE_PUSH_i, 1);
        op(OPCODE_SAVE_TO_VAR_v, V_RESULT);
        op(OPCODE_RET_i, 0);
    }

    // A call that must write no result: its value stays the last parameter.
    void expect_no_result(vel_vm_builtin_fn fn, uint32_t number, const std::vector<arg> &args)
    {
        const arg r = call(fn, number, args);
        const arg want = args.empty() ? I(SENTINEL) : args.back();
        EXPECT_EQ(r.type, want.type) << number;
        EXPECT_EQ(r.v.raw, want.v.raw) << number;
    }

    int32_t create(size_t function, const arg &user, int32_t flags = 0)
    {
        return call_int(fn_thread_create, THREAD_CREATE, {I(address(function)), user, I(flags)});
    }

    int32_t destroy(int32_t slot, int32_t timeout = INT32_MAX)
    {
        return call_int(fn_thread_destroy, THREAD_DESTROY, {I(slot), I(timeout)});
    }

    bool slot_ended(int32_t slot)
    {
        bmutex_lock(&vm->threads_mutex);
        const vel_vm_thread *t = vm->threads[slot];
        const bool ended = t && !t->active;
        bmutex_unlock(&vm->threads_mutex);
        return ended;
    }

    bool slot_free(int32_t slot)
    {
        bmutex_lock(&vm->threads_mutex);
        const bool free = vm->threads[slot] == nullptr;
        bmutex_unlock(&vm->threads_mutex);
        return free;
    }

    // Whether the engine thread of the slot's record has returned from its
    // body, waiting up to ten seconds.
    bool wait_body_ended(int32_t slot)
    {
        for (int ms = 0; ms < 10000; ms += 5) {
            bmutex_lock(&vm->threads_mutex);
            const vel_vm_thread *t = vm->threads[slot];
            const bool ended = t && __atomic_load_n(&t->th.finished, __ATOMIC_ACQUIRE);
            bmutex_unlock(&vm->threads_mutex);
            if (ended) return true;
            time_sleep(5);
        }
        return false;
    }

    bool wait_ended(int32_t slot)
    {
        for (int ms = 0; ms < 5000 && !slot_ended(slot); ms += 5)
            time_sleep(5);
        return slot_ended(slot);
    }

    vel_vm_value var(uint32_t n) const { return vm->var_values[n]; }
    uint8_t var_type(uint32_t n) const { return vm->var_types[n]; }
};

} // namespace

// ---------------------------------------------------------------------------
// Timers and clocks

TEST_F(TimeThreadTest, TimersCountMilliseconds)
{
    expect_no_result(fn_start_timer, START_TIMER, {I(3)});
    call(fn_sleep, SLEEP, {I(30)});
    const int32_t ms = call_int(fn_get_timer, GET_TIMER, {I(3)});
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 5000);

    // Timer 0 is the default of both.
    vm->timers[0] = 0;
    expect_no_result(fn_start_timer, START_TIMER, {});
    EXPECT_NE(vm->timers[0], 0u);
    vm->timers[0] -= 1234;
    const int32_t t0 = call_int(fn_get_timer, GET_TIMER, {});
    EXPECT_GE(t0, 1234);
    EXPECT_LT(t0, 1234 + 5000);
    // A float timer number is truncated.
    const int32_t t3 = call_int(fn_get_timer, GET_TIMER, {F(3.7f)});
    EXPECT_GE(t3, ms);
}

// The product of elapsed milliseconds and 1000 wraps in 32 bits: after
// 4295000 ms the timer reads 32704 / 1000.
TEST_F(TimeThreadTest, TimerWrapsAfterSeventyOneMinutes)
{
    vm->timers[2] = time_ticks() - 4295000u;
    const int32_t ms = call_int(fn_get_timer, GET_TIMER, {I(2)});
    EXPECT_GE(ms, 32);
    EXPECT_LT(ms, 32 + 2000);
}

TEST_F(TimeThreadTest, TimerNumbersOutsideTheRangeDoNothing)
{
    uint32_t before[16];
    for (int n = 0; n < 16; n++)
        vm->timers[n] = before[n] = 1000u + (uint32_t)n;
    for (const arg &n : {I(16), I(-1), I(INT32_MAX), F(NAN_F), F(1e20f)}) {
        expect_no_result(fn_start_timer, START_TIMER, {n});
        expect_no_result(fn_get_timer, GET_TIMER, {n});
    }
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(vm->timers[n], before[n]) << n;
}

TEST_F(TimeThreadTest, DateAndTimeOfDay)
{
    const struct {
        vel_vm_builtin_fn fn;
        uint32_t number;
        int32_t low, high;
    } cases[] = {
        {fn_get_year, 150, 2000, 9999}, {fn_get_month, 151, 1, 12},   {fn_get_day, 152, 1, 31},
        {fn_get_hours, 153, 0, 23},     {fn_get_minutes, 154, 0, 59}, {fn_get_seconds, 155, 0, 60},
    };
    for (const auto &c : cases) {
        // Without parameters the result goes below them; with one, into it.
        const int32_t v = call_int(c.fn, c.number, {});
        EXPECT_GE(v, c.low) << c.number;
        EXPECT_LE(v, c.high) << c.number;
        const int32_t w = call_int(c.fn, c.number, {F(0.5f)});
        EXPECT_GE(w, c.low) << c.number;
        EXPECT_LE(w, c.high) << c.number;
    }
    const int32_t year = call_int(fn_get_year, 150, {});
    EXPECT_TRUE(year == time_year() || year + 1 == time_year());
}

TEST_F(TimeThreadTest, TicksRunAtFiftyThousandPerSecond)
{
    EXPECT_EQ(call_int(fn_get_tps, GET_TPS, {}), 50000);
    const int32_t t1 = call_int(fn_get_ticks, GET_TICKS, {});
    time_sleep(200);
    const int32_t t2 = call_int(fn_get_ticks, GET_TICKS, {});
    const uint32_t d = (uint32_t)t2 - (uint32_t)t1;
    EXPECT_GE(d, 9000u);
    EXPECT_LT(d, 250000u);
}

// ---------------------------------------------------------------------------
// Sleeping

TEST_F(TimeThreadTest, SleepWaitsAndIsBounded)
{
    uint32_t t = time_ticks();
    expect_no_result(fn_sleep, SLEEP, {I(150)});
    EXPECT_GE(time_ticks() - t, 140u);
    EXPECT_LT(time_ticks() - t, 5000u);

    // Negative times, and floats without an int32 value, return at once;
    // so does a call without a parameter.
    t = time_ticks();
    for (const arg &ms : {I(-5), I(INT32_MIN), F(-1.5f), F(NAN_F), F(3.0e9f), F(1e30f)})
        expect_no_result(fn_sleep, SLEEP, {ms});
    expect_no_result(fn_sleep, SLEEP, {});
    EXPECT_LT(time_ticks() - t, 1000u);

    // A halted thread does not go to sleep at all.
    th->active = 0;
    t = time_ticks();
    call(fn_sleep, SLEEP, {I(INT32_MAX)});
    EXPECT_LT(time_ticks() - t, 1000u);
    th->active = 1;
}

// A thread sleeping for 24 days is halted by thread_destroy once its
// timeout is over: it wakes within one slice and ends on its own, before
// the wait for it would cancel it.
TEST_F(TimeThreadTest, HugeSleepEndsWhenTheThreadIsHalted)
{
    const int32_t s = create(f_sleep_long, I(0));
    ASSERT_EQ(s, 1);
    time_sleep(20);
    const uint32_t t = time_ticks();
    EXPECT_EQ(destroy(s, 50), 1);
    EXPECT_LT(time_ticks() - t, 3000u);
    EXPECT_EQ(vm->threads[s], nullptr);
    // Halted before the instruction after the sleep.
    EXPECT_EQ(var(V_RESULT).i, 0);
}

// Releasing the VM does not wait out a sleeping thread: the sleep ends
// within one slice and the function runs to its end, well inside the time
// the release gives a thread before it forces it.
TEST_F(TimeThreadTest, HugeSleepDoesNotHoldUpTheVmRelease)
{
    ASSERT_EQ(create(f_sleep_long, I(0)), 1);
    time_sleep(20);
    vel_vm_deinit(vm);
    EXPECT_EQ(log_text().find("not responding"), std::string::npos) << log_text();
    delete vm;
    vm = nullptr;
}

// ---------------------------------------------------------------------------
// Events and the quit action

TEST_F(TimeThreadTest, GetEventFillsTheEventContainer)
{
    const int32_t evt = vel_vm_new_container(-1, EVT_PARAMS, 1, VEL_INT32, nullptr, vm);
    ASSERT_GE(evt, 0);
    vm->event_container = evt;
    int32_t *e = static_cast<int32_t *>(vel_vm_get_container_data(evt, vm));
    for (int k = 0; k < EVT_PARAMS; k++)
        e[k] = 77;

    // An empty queue: 0, and the container keeps what it held.
    EXPECT_EQ(call_int(fn_get_event, GET_EVENT, {}), 0);
    for (int k = 0; k < EVT_PARAMS; k++)
        EXPECT_EQ(e[k], 77) << k;

    ASSERT_EQ(vel_vm_send_event(2, 3, 10, -5, 40000, 7, 1024, 0x263A, vm), 0);
    ASSERT_EQ(vel_vm_send_event(1, 0, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(call_int(fn_get_event, GET_EVENT, {}), 1);
    EXPECT_EQ(e[EVT_TYPE], 2);
    EXPECT_EQ(e[EVT_FLAGS], 3);
    EXPECT_EQ(e[EVT_X], 10);
    EXPECT_EQ(e[EVT_Y], -5);
    EXPECT_EQ(e[EVT_KEY], 40000);
    EXPECT_EQ(e[EVT_SCANCODE], 7);
    EXPECT_EQ(e[EVT_PRESSURE], 1024);
    EXPECT_EQ(e[EVT_UNICODE], 0x263A);
    EXPECT_EQ(e[9], 77);

    // The next event comes next; then the queue is empty again.
    EXPECT_EQ(call_int(fn_get_event, GET_EVENT, {I(5)}), 1);
    EXPECT_EQ(e[EVT_TYPE], 1);
    EXPECT_EQ(call_int(fn_get_event, GET_EVENT, {}), 0);
    EXPECT_EQ(vm->events_count, 0);

    // Without an event container the event is still taken, and lost.
    vm->event_container = -1;
    ASSERT_EQ(vel_vm_send_event(4, 0, 0, 0, 0, 0, 0, 0, vm), 0);
    EXPECT_EQ(call_int(fn_get_event, GET_EVENT, {}), 1);
    EXPECT_EQ(vm->events_count, 0);
    EXPECT_EQ(e[EVT_TYPE], 1);
}

TEST_F(TimeThreadTest, SetQuitActionKeepsTheLowByte)
{
    EXPECT_EQ(vm->quit_action, QA_CLOSE_VM);
    expect_no_result(fn_set_quit_action, SET_QUIT_ACTION, {});
    EXPECT_EQ(vm->quit_action, QA_CLOSE_VM);
    const struct {
        arg action;
        uint8_t want;
    } cases[] = {{I(0), QA_NONE}, {I(257), 1}, {F(2.9f), 2}, {I(-1), 255}, {I(QA_CLOSE_VM), 1}};
    for (const auto &c : cases) {
        expect_no_result(fn_set_quit_action, SET_QUIT_ACTION, {c.action});
        EXPECT_EQ(vm->quit_action, c.want);
    }
}

// ---------------------------------------------------------------------------
// Threads

// The function gets its slot number and the user value with its type byte.
TEST_F(TimeThreadTest, ThreadGetsItsSlotAndUserValue)
{
    for (const arg &user : {I(0), F(2.5f), I(-7)}) {
        vm->var_values[V_SLOT].i = -100;
        const int32_t s = create(f_store_args, user);
        ASSERT_EQ(s, 1);
        EXPECT_EQ(destroy(s), 0);
        EXPECT_EQ(vm->threads[s], nullptr);
        EXPECT_EQ(var(V_SLOT).i, s);
        EXPECT_EQ(var_type(V_SLOT), VEL_TYPE_INT);
        EXPECT_EQ(var_type(V_USER), user.type);
        EXPECT_EQ(var(V_USER).u, user.v.u);
    }
}

TEST_F(TimeThreadTest, ThreadFlagsAreKeptInTheSlot)
{
    const int32_t a = call_int(fn_thread_create, THREAD_CREATE, {I(address(f_spin)), I(0)});
    const int32_t b = create(f_spin, I(0), THREAD_FLAG_AUTO_DESTROY);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    EXPECT_EQ(vm->threads[a]->flags, 0);
    EXPECT_EQ(vm->threads[b]->flags, THREAD_FLAG_AUTO_DESTROY);
    EXPECT_EQ(destroy(a, 20), 1);
    EXPECT_EQ(destroy(b, 20), 1);
}

// A finished thread with the auto-destroy flag gives its slot to the next
// thread_create; one without it keeps the slot until thread_destroy.
TEST_F(TimeThreadTest, AutoDestroyedThreadsGiveTheirSlotBack)
{
    const int32_t a = create(f_store_args, I(1), THREAD_FLAG_AUTO_DESTROY);
    ASSERT_EQ(a, 1);
    ASSERT_TRUE(wait_ended(a));
    const int32_t b = create(f_store_args, I(2), THREAD_FLAG_AUTO_DESTROY);
    EXPECT_EQ(b, 1);
    ASSERT_TRUE(wait_ended(b));
    EXPECT_EQ(var(V_USER).i, 2);

    const int32_t c = create(f_store_args, I(3));
    EXPECT_EQ(c, 1);
    ASSERT_TRUE(wait_ended(c));
    const int32_t d = create(f_store_args, I(4));
    EXPECT_EQ(d, 2);
    EXPECT_EQ(destroy(c), 0);
    EXPECT_EQ(destroy(d), 0);
    EXPECT_EQ(var(V_USER).i, 4);
}

TEST_F(TimeThreadTest, WrongThreadAddressKeepsTheSlotFree)
{
    EXPECT_EQ(call_int(fn_thread_create, THREAD_CREATE, {I(5), I(0)}), -1);
    EXPECT_NE(log_text().find("thread_create() error: wrong thread address 5\n"),
              std::string::npos);
    EXPECT_EQ(vm->threads[1], nullptr);
    // A tagged address past the code is no function either.
    EXPECT_EQ(call_int(fn_thread_create, THREAD_CREATE, {I(address(100000)), I(0)}), -1);
    EXPECT_EQ(vm->threads[1], nullptr);
    EXPECT_EQ(create(f_store_args, I(0)), 1);
    EXPECT_EQ(destroy(1), 0);
}

TEST_F(TimeThreadTest, ThreadCreateNeedsTwoParameters)
{
    EXPECT_EQ(call_int(fn_thread_create, THREAD_CREATE, {}), -1);
    EXPECT_EQ(call_int(fn_thread_create, THREAD_CREATE, {I(address(f_store_args))}), -1);
    for (int n = 1; n < VEL_THREADS; n++)
        EXPECT_EQ(vm->threads[n], nullptr) << n;
}

// With slots 0 to 12 all running, thread_create fails and the claim says why.
TEST_F(TimeThreadTest, AllSlotsBusy)
{
    for (int32_t n = 1; n <= 12; n++)
        ASSERT_EQ(create(f_spin, I(n)), n);
    EXPECT_EQ(create(f_store_args, I(0)), -1);
    EXPECT_NE(log_text().find("Can't create a new thread. All 13 slots busy.\n"),
              std::string::npos);
    // A negative timeout waits without stopping the thread: the slot stays.
    EXPECT_EQ(destroy(12, -30), 1);
    ASSERT_NE(vm->threads[12], nullptr);
    EXPECT_TRUE(vm->threads[12]->active);
    // A positive one stops it and frees the slot. The thread halts before
    // its next instruction; one that a loaded machine does not run within
    // the 100 ms a halted thread is given is cancelled instead, and its
    // record stays in the slot until its body has ended: a second destroy
    // then frees the slot.
    for (int32_t n = 1; n <= 12; n++) {
        EXPECT_EQ(destroy(n, 20), 1) << n;
        if (!slot_free(n)) {
            EXPECT_TRUE(wait_body_ended(n)) << n;
            EXPECT_EQ(destroy(n, 20), 0) << n;
        }
        EXPECT_EQ(vm->threads[n], nullptr) << n;
    }
    EXPECT_EQ(create(f_store_args, I(0)), 1);
    EXPECT_EQ(destroy(1), 0);
}

TEST_F(TimeThreadTest, ThreadDestroyRefusesWhatIsNoThread)
{
    EXPECT_EQ(call_int(fn_thread_destroy, THREAD_DESTROY, {}), -1);
    // Slot numbers outside 0..15, an empty slot, and a slot that has no
    // engine thread of its own.
    ASSERT_EQ(vel_vm_create_active_thread(VEL_SLOT_AUDIO, vm), VEL_SLOT_AUDIO);
    for (const arg &slot : {I(16), I(-1), I(INT32_MIN), F(NAN_F), I(5), I(VEL_SLOT_AUDIO)}) {
        EXPECT_EQ(call_int(fn_thread_destroy, THREAD_DESTROY, {slot}), -1);
    }
    EXPECT_NE(vm->threads[VEL_SLOT_AUDIO], nullptr);
    // A destroyed thread is gone.
    const int32_t s = create(f_store_args, I(0));
    EXPECT_EQ(destroy(s), 0);
    EXPECT_EQ(destroy(s), -1);
}

// A thread that destroys its own slot would wait for itself for ever; it is
// refused with a message, and the thread runs on to its end.
TEST_F(TimeThreadTest, ThreadCannotDestroyItself)
{
    vm->var_values[V_RESULT].i = 99;
    const int32_t s = create(f_self_destroy, I(0));
    ASSERT_EQ(s, 1);
    ASSERT_TRUE(wait_ended(s));
    EXPECT_EQ(var(V_RESULT).i, -1);
    EXPECT_NE(log_text().find("thread_destroy() error: thread 1 can't destroy itself\n"),
              std::string::npos);
    EXPECT_EQ(destroy(s), 0);

    // The same for the main program's slot, the caller here.
    EXPECT_EQ(destroy(0), -1);
    EXPECT_NE(vm->threads[0], nullptr);
}

// ---------------------------------------------------------------------------
// Mutexes

TEST_F(TimeThreadTest, MutexContainerHoldsARecursiveMutex)
{
    const int32_t m = call_int(fn_mutex_create, MUTEX_CREATE, {});
    ASSERT_GE(m, 0);
    const vel_vm_container *c = vel_vm_get_container(m, vm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, VEL_INT8);
    EXPECT_EQ(c->xsize, (int32_t)sizeof(bmutex));
    EXPECT_EQ(c->ysize, 1);
    EXPECT_EQ(c->record_kind, VEL_RECORD_MUTEX);

    // Locked twice and unlocked twice by one thread, then free for another.
    EXPECT_EQ(call_int(fn_mutex_lock, MUTEX_LOCK, {I(m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_lock, MUTEX_LOCK, {F((float)m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_trylock, MUTEX_TRYLOCK, {I(m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_unlock, MUTEX_UNLOCK, {I(m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_unlock, MUTEX_UNLOCK, {I(m)}), 0);

    // Still held once: another thread's trylock fails at once.
    vm->var_values[V_MUTEX].i = m;
    vm->var_values[V_RESULT].i = 99;
    int32_t s = create(f_trylock, I(0));
    ASSERT_GE(s, 1);
    EXPECT_EQ(destroy(s), 0);
    EXPECT_EQ(var(V_RESULT).i, EBUSY);

    // Free after the last unlock: the other thread takes it (and lets go).
    EXPECT_EQ(call_int(fn_mutex_unlock, MUTEX_UNLOCK, {I(m)}), 0);
    EXPECT_NE(call_int(fn_mutex_unlock, MUTEX_UNLOCK, {I(m)}), 0) << "unlocked once too often";
    s = create(f_trylock, I(0));
    EXPECT_EQ(destroy(s), 0);
    EXPECT_EQ(var(V_RESULT).i, 0);

    EXPECT_EQ(call_int(fn_mutex_destroy, MUTEX_DESTROY, {I(m)}), 0);
    EXPECT_EQ(vel_vm_get_container(m, vm), nullptr);
}

// Anything but a mutex container is refused with -1 and left untouched: a
// missing parameter, a number naming nothing, a plain container of the same
// size, a record of another kind, and a destroyed mutex.
TEST_F(TimeThreadTest, MutexBuiltinsRefuseWhatIsNoMutex)
{
    const int32_t plain =
        vel_vm_new_container(-1, (int32_t)sizeof(bmutex), 1, VEL_INT8, nullptr, vm);
    const int32_t other = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, vm);
    ASSERT_GE(plain, 0);
    ASSERT_GE(other, 0);
    std::memset(vel_vm_get_container_data(plain, vm), 0x5A, sizeof(bmutex));
    std::memset(vel_vm_get_container_data(other, vm), 0x5A, 64);
    vel_vm_set_container_record_kind(other, VEL_RECORD_FILTER, vm);
    const int32_t gone = call_int(fn_mutex_create, MUTEX_CREATE, {});
    ASSERT_EQ(call_int(fn_mutex_destroy, MUTEX_DESTROY, {I(gone)}), 0);

    const struct {
        vel_vm_builtin_fn fn;
        uint32_t number;
    } builtins[] = {{fn_mutex_destroy, MUTEX_DESTROY},
                    {fn_mutex_lock, MUTEX_LOCK},
                    {fn_mutex_trylock, MUTEX_TRYLOCK},
                    {fn_mutex_unlock, MUTEX_UNLOCK}};
    for (const auto &b : builtins) {
        EXPECT_EQ(call_int(b.fn, b.number, {}), -1) << b.number;
        for (const arg &n : {I(-1), I(VEL_MAX_CONTAINERS), I(plain), I(other), I(gone)})
            EXPECT_EQ(call_int(b.fn, b.number, {n}), -1) << b.number << " " << n.v.i;
    }
    for (size_t k = 0; k < sizeof(bmutex); k++)
        ASSERT_EQ(static_cast<uint8_t *>(vel_vm_get_container_data(plain, vm))[k], 0x5A);
    ASSERT_NE(vel_vm_get_container(plain, vm), nullptr);
    ASSERT_NE(vel_vm_get_container(other, vm), nullptr);
}

// A mutex that is held is not destroyed: the holder would unlock freed
// memory. It stays usable and can be destroyed once free.
TEST_F(TimeThreadTest, HeldMutexIsNotDestroyed)
{
    const int32_t m = call_int(fn_mutex_create, MUTEX_CREATE, {});
    ASSERT_EQ(call_int(fn_mutex_lock, MUTEX_LOCK, {I(m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_destroy, MUTEX_DESTROY, {I(m)}), EBUSY);
    EXPECT_NE(log_text().find("mutex_destroy() error: mutex " + std::to_string(m) + " is in use"),
              std::string::npos);
    ASSERT_NE(vel_vm_get_container(m, vm), nullptr);
    EXPECT_EQ(call_int(fn_mutex_unlock, MUTEX_UNLOCK, {I(m)}), 0);
    EXPECT_EQ(call_int(fn_mutex_destroy, MUTEX_DESTROY, {I(m)}), 0);
    EXPECT_EQ(vel_vm_get_container(m, vm), nullptr);
}

TEST_F(TimeThreadTest, MutexCreateFailsWhenNoContainerIsFree)
{
    std::vector<int32_t> taken;
    for (;;) {
        const int32_t n = vel_vm_new_container(-1, 1, 1, VEL_INT8, nullptr, vm);
        if (n < 0) break;
        taken.push_back(n);
    }
    EXPECT_EQ(taken.size(), (size_t)VEL_MAX_CONTAINERS);
    EXPECT_EQ(call_int(fn_mutex_create, MUTEX_CREATE, {}), -1);
    vel_vm_remove_container(taken.back(), vm);
    const int32_t m = call_int(fn_mutex_create, MUTEX_CREATE, {I(0)});
    EXPECT_EQ(m, taken.back());
    EXPECT_EQ(call_int(fn_mutex_destroy, MUTEX_DESTROY, {I(m)}), 0);
}

// The interpreter finds each handler at its built-in's number.
TEST_F(TimeThreadTest, HandlersStandAtTheirNumbers)
{
    const vel_vm_builtin_fn want[] = {
        fn_start_timer,  fn_get_timer,     fn_get_year,        fn_get_month,     fn_get_day,
        fn_get_hours,    fn_get_minutes,   fn_get_seconds,     fn_get_ticks,     fn_get_tps,
        fn_sleep,        fn_get_event,     fn_set_quit_action, fn_thread_create, fn_thread_destroy,
        fn_mutex_create, fn_mutex_destroy, fn_mutex_lock,      fn_mutex_trylock, fn_mutex_unlock,
    };
    for (uint32_t k = 0; k < sizeof want / sizeof want[0]; k++)
        EXPECT_EQ(vel_vm_builtin_handlers[START_TIMER + k], want[k]) << START_TIMER + k;
}
