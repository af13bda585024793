// The event queue, target resolution, double clicks, dispatch, the idle
// step and the timers on the recording device with an injected clock.
#include "tests/engine/wm/wm_fixture.h"

#include <algorithm>
#include <cstdio>

namespace {

// One delivered event as a test reads it.
struct seen {
    std::string who; // "hook" or the window's name
    int type;
    int flags;
    int key;
    // EXPECT_EQ on whole logs and std::find both compare through this, so a test that expects a
    // sequence checks name, type, flags and key of each delivery at once.
    bool operator==(const seen &o) const
    {
        return who == o.who && type == o.type && flags == o.flags && key == o.key;
    }
};
// GoogleTest prints a mismatch with this; it has to sit in the same namespace as the struct to be
// found.
std::ostream &operator<<(std::ostream &os, const seen &s)
{
    return os << "{" << s.who << " " << s.type << " f" << s.flags << " k" << s.key << "}";
}

// The window system takes plain functions as hook and handlers, so the running test's log is
// reached through this global. While it is null nothing is recorded.
std::vector<seen> *g_seen = nullptr;
// What the hook returns. Nonzero keeps an event from the windows; SetUp puts it back to 0 for each
// test.
int g_hook_consumes = 0;

// Records before it answers, so an event the hook consumes still appears in the log.
int hook(window_event *e, wmanager *)
{
    if (g_seen) g_seen->push_back({"hook", e->type, e->flags, e->key});
    return g_hook_consumes;
}

// Handles every input event and records it; direct calls and focus
// changes are left alone.
int taker(window_event *e, wmanager *)
{
    // Relies on EV_MOUSE_DOWN being the lowest number among the input events; the kinds this
    // handler must leave alone lie below it.
    if (e->type < EV_MOUSE_DOWN) return 0;
    if (g_seen) g_seen->push_back({e->window->name, e->type, e->flags, e->key});
    return 1;
}

// Handles nothing, records the input events that reached it.
int passer(window_event *e, wmanager *)
{
    if (e->type < EV_MOUSE_DOWN) return 0;
    if (g_seen) g_seen->push_back({e->window->name, e->type, e->flags, e->key});
    return 0;
}

// Base of the queue, dispatch and timer tests: one shown or hidden root window of 320 by 200, a
// hook that sees the events, and a log both the hook and the window handlers write to in delivery
// order.
class event_test : public wm_record_test {
  protected:
    std::vector<seen> log;
    window *root = nullptr;

    void SetUp() override
    {
        wm_record_test::SetUp();
        start();
        g_seen = &log;
        g_hook_consumes = 0;
        wm.app_event_hook = hook;
        root = new_window("root", 0, 0, 320, 200, 0, nullptr, desktop_handler, &wm);
    }
    void TearDown() override
    {
        // Detached before the base teardown, so nothing delivered while the windows go away is
        // recorded.
        g_seen = nullptr;
        wm_record_test::TearDown();
    }
    // Runs steps until the queue is empty; the number of dispatched events.
    int drain()
    {
        int n = 0;
        window_event e;
        // The limit of 200 steps lets a queue that never empties fail a test instead of hanging
        // it; a full queue of 64 stays well below it.
        for (int i = 0; i < 200 && wm.queue_count > 0; i++)
            n += event_loop_step(&e, &wm);
        return n;
    }
    void press(int x, int y, uint32_t at_hires, uint16_t button = EV_MOUSE_LEFT)
    {
        // The clock is set before sending because the event gets its time when it is queued. Tests
        // queue several presses with different times and dispatch them all in one drain.
        dev.now_hires = at_hires;
        send_simple_event(nullptr, EV_MOUSE_DOWN, 0, (int16_t)x, (int16_t)y, button, 1024, &wm);
    }
    // Only the windows' deliveries, without the hook's.
    std::vector<seen> windows_only() const
    {
        // Order is kept, so the result still shows which window was offered an event first.
        std::vector<seen> out;
        for (const seen &s : log)
            if (s.who != "hook") out.push_back(s);
        return out;
    }
};

TEST_F(event_test, the_queue_holds_64_and_drops_the_next)
{
    // The keys 100 to 163 differ, so the log proves both that nothing was lost and that events
    // leave in the order they came.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, (uint16_t)(100 + i), 1024, &wm),
                  0);
    // The 65th event returns 1 and is itself dropped. Had it overwritten an older one, its key 1
    // would show up in the log below.
    EXPECT_EQ(send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 1, 1024, &wm), 1);
    EXPECT_EQ(wm.queue_count, 64);
    EXPECT_EQ(drain(), 64);
    ASSERT_EQ(log.size(), 64u);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(log[(size_t)i].key, 100 + i);
}

TEST_F(event_test, send_events_keeps_times_and_stops_when_full)
{
    std::vector<window_event> many(70);
    for (size_t i = 0; i < many.size(); i++) {
        many[i] = window_event{};
        many[i].type = EV_KEY_UP;
        many[i].time = (uint32_t)(7 + i);
    }
    // A count of 0 succeeds and queues nothing.
    EXPECT_EQ(send_events(many.data(), 0, &wm), 0);
    // Of the 70 events the first 64 are queued; the result 1 reports that the rest found no room.
    EXPECT_EQ(send_events(many.data(), 70, &wm), 1);
    EXPECT_EQ(wm.queue_count, 64);
    // The first event still has the time its sender gave it, 7, and not the device clock's.
    EXPECT_EQ(wm.queue[wm.queue_first].time, 7u);
}

TEST_F(event_test, letter_keys_are_queued_in_lower_case_for_key_events_only)
{
    // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so a range check that is off by one
    // at either end fails here. The mouse event shows that a button value of 65 is not taken for a
    // letter.
    struct {
        uint16_t type, key, stored;
    } cases[] = {
        {EV_KEY_DOWN, 'A', 'a'}, {EV_KEY_UP, 'Z', 'z'},     {EV_KEY_DOWN, '@', '@'},
        {EV_KEY_DOWN, '[', '['}, {EV_MOUSE_DOWN, 'A', 'A'}, {EV_KEY_DOWN, 'q', 'q'},
    };
    for (auto &c : cases) {
        // Emptying the queue and rewinding it makes each event land in slot 0, where it is read
        // without being dispatched.
        wm.queue_count = wm.queue_first = 0;
        send_simple_event(nullptr, c.type, 0, 0, 0, c.key, 1024, &wm);
        EXPECT_EQ(wm.queue[0].key, c.stored) << c.type << " " << c.key;
    }
    wm.queue_count = 0;
}

TEST_F(event_test, a_key_without_focus_reaches_only_the_hook)
{
    send_simple_event(nullptr, EV_KEY_DOWN, 1, 0, 0, 'x', 1024, &wm);
    // The step counts the event as dispatched although no window received it.
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(log, (std::vector<seen>{{"hook", EV_KEY_DOWN, 1, 'x'}}));
}

// The tree is root > a > (c1 > g, c2, c3). The key goes depth first from the focused a: c1
// declines, its child g declines, c2 takes it. So c3 is never asked, and neither is root, the
// parent of a.
TEST_F(event_test, the_hook_can_consume_and_a_handler_offers_to_children_not_the_parent)
{
    window *a = new_window("a", 0, 0, 100, 100, 0, root, passer, &wm);
    window *c1 = new_window("c1", 0, 0, 10, 10, 0, a, passer, &wm);
    new_window("c2", 0, 0, 10, 10, 0, a, taker, &wm);
    new_window("c3", 0, 0, 10, 10, 0, a, taker, &wm);
    new_window("g", 0, 0, 10, 10, 0, c1, passer, &wm);
    set_focus_window(a, &wm);
    // Drops whatever creating the windows and moving the focus left in the log.
    log.clear();
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    drain();
    EXPECT_EQ(windows_only(), (std::vector<seen>{{"a", EV_KEY_DOWN, 0, 'k'},
                                                 {"c1", EV_KEY_DOWN, 0, 'k'},
                                                 {"g", EV_KEY_DOWN, 0, 'k'},
                                                 {"c2", EV_KEY_DOWN, 0, 'k'}}));
    log.clear();
    g_hook_consumes = 1;
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    drain();
    EXPECT_TRUE(windows_only().empty());
}

TEST_F(event_test, an_event_naming_a_window_keeps_it_and_a_removed_one_is_logged)
{
    window *a = new_window("a", 0, 0, 100, 100, 0, root, taker, &wm);
    window *b = new_window("gone", 0, 0, 100, 100, 0, root, taker, &wm);
    set_focus_window(a, &wm);
    // The focus is on a, yet the key goes to the window named in the event.
    send_simple_event(b, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    drain();
    EXPECT_EQ(windows_only(), (std::vector<seen>{{"gone", EV_KEY_DOWN, 0, 'k'}}));
    // The window is removed while its event is still queued. Dispatch must notice this, deliver
    // nothing and print the event's type and the window's name.
    send_simple_event(b, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    remove_window(b, &wm);
    testing::internal::CaptureStdout();
    drain();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: can't handle event 15 by removed window (gone)\n");
}

// The presses are a million ticks apart, far beyond the double click span, so every expected flag
// is 0. Key 8 in the expected list is the wheel press, key 1 the left button.
TEST_F(event_test, mouse_presses_focus_capture_or_scroll)
{
    window *a = new_window("a", 0, 0, 100, 100, 0, root, taker, &wm);
    window *cap = new_window("cap", 100, 0, 100, 100, 0, root, taker, &wm);
    cap->flags |= WIN_FLAG_CAPTURE;
    show_window(root, &wm);
    recalc_regions(&wm);

    // A wheel press goes to the window under the pointer; the focus stays.
    press(150, 50, 6000000, EV_MOUSE_SCROLL_UP);
    drain();
    EXPECT_EQ(wm.focus_window, nullptr);
    // A press on the capturing window takes the capture: the moves and the
    // release go there even outside it, then the capture ends.
    press(150, 50, 7000000);
    // The point 10,10 lies inside a, so only the capture explains that cap gets this move and the
    // release after it.
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 10, 10, 1, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_UP, 0, 10, 10, 1, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 12, 12, 0, 1024, &wm);
    // A press on a plain window focuses it first.
    press(20, 20, 8000000);
    // Outside every window: dropped.
    press(400, 20, 9000000);
    drain();
    EXPECT_EQ(windows_only(), (std::vector<seen>{{"cap", EV_MOUSE_DOWN, 0, 8},
                                                 {"cap", EV_MOUSE_DOWN, 0, 1},
                                                 {"cap", EV_MOUSE_MOVE, 0, 1},
                                                 {"cap", EV_MOUSE_UP, 0, 1},
                                                 {"a", EV_MOUSE_DOWN, 0, 1}}));
    EXPECT_EQ(wm.focus_window, a);
    EXPECT_EQ(wm.capture_window, nullptr);
    // Even the dropped press moved the pointer, while the focus stayed on a.
    EXPECT_EQ(wm.pointer_x, 400);
    // The move after the release had no focus window to go to: the hook
    // saw it and no window did.
    int moves_to_hook = 0;
    for (const seen &s : log)
        if (s.who == "hook" && s.type == EV_MOUSE_MOVE) moves_to_hook++;
    // The captured move and the one after the release.
    EXPECT_EQ(moves_to_hook, 2);
}

// Only the second press is flagged, and the flag stays on for the key that follows until the next
// press clears it. The third press comes 2001 ticks after the second but does not pair again, as
// the second already closed a pair.
TEST_F(event_test, double_clicks_pair_presses_within_9999_ticks)
{
    window *a = new_window("a", 0, 0, 100, 100, 0, root, taker, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    const uint32_t t0 = 9000000;
    press(5, 5, t0);
    press(5, 5, t0 + 9999);                                           // second of a pair
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm); // still flagged
    press(5, 5, t0 + 12000); // a third quick press is not a new pair
    press(5, 5, t0 + 30000); // 18000 later: no pair
    press(5, 5, t0 + 40000); // exactly 10000 later: no pair
    drain();
    const int D = EV_FLAG_DOUBLE_CLICK;
    EXPECT_EQ(windows_only(), (std::vector<seen>{{"a", EV_MOUSE_DOWN, 0, 1},
                                                 {"a", EV_MOUSE_DOWN, D, 1},
                                                 {"a", EV_KEY_DOWN, D, 'k'},
                                                 {"a", EV_MOUSE_DOWN, 0, 1},
                                                 {"a", EV_MOUSE_DOWN, 0, 1},
                                                 {"a", EV_MOUSE_DOWN, 0, 1}}));
    (void)a;
}

// The focus is set by hand so that the moves have a window to go to. Of the five queued events M1
// and M3 are dropped; the press between M2 and M3 separates the runs, so M2 survives although
// newer moves follow.
TEST_F(event_test, the_idle_step_keeps_the_newest_move_of_each_run)
{
    window *a = new_window("a", 0, 0, 100, 100, 0, root, taker, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    set_focus_window(a, &wm);
    // M1 M2 P M3 M4, and M5 which asks not to be coalesced before M6.
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 1, 1, 0, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 2, 2, 0, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_DOWN, 0, 2, 2, 1, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 3, 3, 1, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 4, 4, 1, 1024, &wm);
    EXPECT_EQ(event_loop_idle(&wm), 0);
    // A dropped move is blanked in its slot with type 0 and the others do not shift; this is why
    // M2 is still in slot 1. Blanked slots do not count as dispatched, hence the 3 below.
    EXPECT_EQ(wm.queue[0].type, 0);
    EXPECT_EQ(wm.queue[1].type, EV_MOUSE_MOVE);
    EXPECT_EQ(wm.queue[3].type, 0);
    EXPECT_EQ(drain(), 3);
    std::vector<int> xs;
    for (const seen &s : windows_only())
        xs.push_back(s.type);
    EXPECT_EQ(xs, (std::vector<int>{EV_MOUSE_MOVE, EV_MOUSE_DOWN, EV_MOUSE_MOVE}));

    // The flag sits on the older move, the one that would be dropped, so both are delivered.
    send_simple_event(nullptr, EV_MOUSE_MOVE, EV_FLAG_NO_COALESCE, 5, 5, 0, 1024, &wm);
    send_simple_event(nullptr, EV_MOUSE_MOVE, 0, 6, 6, 0, 1024, &wm);
    event_loop_idle(&wm);
    EXPECT_EQ(drain(), 2);
}

TEST_F(event_test, the_step_sleeps_only_when_nothing_is_queued_and_ticks_by_period)
{
    window_event e;
    // maxfps 60 by default: 16 ms idle sleep and tick period.
    const int before = dev.sleeps;
    event_loop_step(&e, &wm);
    EXPECT_EQ(dev.sleeps, before + 1);
    EXPECT_EQ(dev.slept_ms, 16);
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    event_loop_step(&e, &wm);
    EXPECT_EQ(dev.sleeps, before + 1);

    // An event read from the platform ends the step without a sleep, and
    // what it posted is dispatched in the same step.
    dev.input = [](wmanager *w, void *) {
        send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'p', 1024, w);
        return 1;
    };
    log.clear();
    EXPECT_EQ(event_loop_step(&e, &wm), 1);
    EXPECT_EQ(dev.sleeps, before + 1);
    EXPECT_EQ(log, (std::vector<seen>{{"hook", EV_KEY_DOWN, 0, 'p'}}));
    // Left in place, it would post another key in each of the steps below.
    dev.input = nullptr;

    wm.frame_tick = 0;
    device_record_advance(&dev, 15);
    event_loop_step(&e, &wm);
    const uint8_t after_15 = wm.frame_tick;
    device_record_advance(&dev, 16);
    event_loop_step(&e, &wm);
    // The first step ticked; 15 ms later no tick; 31 ms later one.
    EXPECT_EQ(after_15, 0);
    // The tick is still raised when the step returns; an idle step does the frame's work and
    // clears it.
    EXPECT_EQ(wm.frame_tick, 1);
}

TEST_F(event_test, one_redraw_and_one_swap_per_idle_step_only_when_asked)
{
    window *a = new_window("a", 0, 0, 100, 100, 0x0000FF, root, nullptr, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    // Forgets the changes that showing the windows counted, so the first idle step has no reason
    // to swap.
    wm.change_counter = 0;
    event_loop_idle(&wm);
    EXPECT_EQ(dev.swaps, 0);
    EXPECT_EQ(dev.fill_count, 0);
    // Both windows ask before one idle step, and a's area is still filled just once, because
    // root's region leaves it out.
    draw_window(a, &wm);
    draw_window(root, &wm);
    screen_changed();
    event_loop_idle(&wm);
    // root's region (the screen less a, two rectangles) and a.
    EXPECT_EQ(dev.fill_count, 3);
    EXPECT_EQ(dev.swaps, 1);
    EXPECT_EQ(wm.change_counter, 0);
    // The swap cleared the counter, so without a new change there is no second one.
    event_loop_idle(&wm);
    EXPECT_EQ(dev.swaps, 1);
}

TEST_F(event_test, frame_ticks_run_the_hook_and_show_a_failed_allocation)
{
    log.clear();
    wm.frame_tick = 1;
    // Stands for a failed allocation of 4096 bytes. The idle step shows it in a dialog and resets
    // it to 0, so one failure is shown once.
    bmem_error_size = 4096;
    // The dialog waits for its key; the frame hook runs once it is closed.
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 13, 1024, &wm);
    event_loop_idle(&wm);
    EXPECT_EQ(bmem_error_size, 0u);
    EXPECT_EQ(wm.frame_tick, 0);
    EXPECT_EQ(root->child_count, 0) << "the dialog is gone";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (seen{"hook", EV_FRAME, 0, 0}));
    // The dialog's key passed the same hook, so events handled while the dialog waits inside the
    // idle step take the usual path.
    EXPECT_NE(std::find(log.begin(), log.end(), seen{"hook", EV_KEY_DOWN, 0, 13}), log.end());
    log.clear();
    event_loop_idle(&wm);
    EXPECT_TRUE(log.empty()) << "no frame tick, no frame event";
    wm.exit_request = 1;
    EXPECT_EQ(event_loop_idle(&wm), 1);
    window_event e;
    send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, 'k', 1024, &wm);
    // With an exit requested the step returns 0 and leaves the waiting key undelivered.
    EXPECT_EQ(event_loop_step(&e, &wm), 0);
    wm.exit_request = 0;
    wm.queue_count = 0;
}

// Timers: what ran, in order.
std::vector<int> *g_ran = nullptr;
// Tag of the timer that removes itself while it runs; -1 matches none of the tags in use.
int g_remove_self = -1;
// Milliseconds the clock moves on during each timer call, to imitate a slow callback.
uint32_t g_delay_inside = 0;
wm_record_device *g_dev = nullptr;

// The user pointer carries a small number, the timer's tag, and is never dereferenced. After
// remove_timer the record behind t may hold another timer, so t is not touched again.
int timer_fn(void *user, window_timer *t, wmanager *wm)
{
    const int tag = (int)(intptr_t)user;
    if (g_ran) g_ran->push_back(tag);
    if (tag == g_remove_self) remove_timer(t->id, wm);
    if (g_delay_inside && g_dev) device_record_advance(g_dev, g_delay_inside);
    return 0;
}

class timer_test : public event_test {
  protected:
    std::vector<int> ran;
    void SetUp() override
    {
        event_test::SetUp();
        g_ran = &ran;
        g_remove_self = -1;
        g_delay_inside = 0;
        g_dev = &dev;
    }
    void TearDown() override
    {
        g_ran = nullptr;
        g_dev = nullptr;
        event_test::TearDown();
    }
    void tick()
    {
        // Raises the tick by hand, so a test decides when timers are looked at without waiting for
        // the 16 ms period.
        wm.frame_tick = 1;
        event_loop_idle(&wm);
    }
};

TEST_F(timer_test, ids_count_up_and_the_seventeenth_is_refused)
{
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(add_timer(timer_fn, nullptr, 10, &wm), i + 1);
    EXPECT_EQ(add_timer(timer_fn, nullptr, 10, &wm), -1);
    remove_timer(5, &wm);
    EXPECT_EQ(wm.timer_count, 15);
    // Removal closes the gap: timer 6 moved from slot 5 to slot 4, where 5 had been.
    EXPECT_EQ(wm.timers[4].id, 6);
    // An id no longer in use and -1 are both ignored.
    remove_timer(5, &wm);
    remove_timer(-1, &wm);
    EXPECT_EQ(wm.timer_count, 15);
    // The refused timer used up no id, and the freed id 5 is not given out again.
    EXPECT_EQ(add_timer(timer_fn, nullptr, 10, &wm), 17);
}

// Timer 1 waits 50 ms, timer 2 has delay 0 and so runs on each tick. At 49 ms only 2 runs; at
// exactly 50 ms both do, in the order they were added.
TEST_F(timer_test, timers_run_on_ticks_when_due_and_wait_their_delay_again)
{
    add_timer(timer_fn, (void *)1, 50, &wm);
    add_timer(timer_fn, (void *)2, 0, &wm);
    tick();
    EXPECT_EQ(ran, (std::vector<int>{2}));
    device_record_advance(&dev, 49);
    tick();
    EXPECT_EQ(ran, (std::vector<int>{2, 2}));
    device_record_advance(&dev, 1);
    tick();
    EXPECT_EQ(ran, (std::vector<int>{2, 2, 1, 2}));
    // The next deadline counts from the end of the call.
    g_delay_inside = 7;
    device_record_advance(&dev, 50);
    tick();
    g_delay_inside = 0;
    // Say the tick starts at T. Timer 1 runs until T + 7 and is next due at T + 57; timer 2 then
    // moves the clock to T + 14, and 14 + 50 - 7 is 57.
    EXPECT_EQ(wm.timers[0].deadline, dev.now_ms + 50 - 7);
    // No tick, no timers.
    ran.clear();
    device_record_advance(&dev, 1000);
    event_loop_idle(&wm);
    EXPECT_TRUE(ran.empty());
    // reset_timer starts the delay again.
    reset_timer(1, &wm);
    // Timer 1 was long overdue after the 1000 ms, but its reset moved the deadline 50 ms ahead, so
    // only timer 2 runs.
    tick();
    EXPECT_EQ(ran, (std::vector<int>{2}));
}

TEST_F(timer_test, a_timer_removing_itself_skips_the_one_moving_into_its_slot)
{
    add_timer(timer_fn, (void *)1, 0, &wm);
    add_timer(timer_fn, (void *)2, 0, &wm);
    add_timer(timer_fn, (void *)3, 0, &wm);
    g_remove_self = 1;
    // Timer 1 leaves slot 0, so 2 moves into slot 0 and 3 into slot 1. The loop goes on with slot
    // 1 and runs 3; timer 2 gets its turn on the next tick.
    tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(wm.timer_count, 2);
    tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 2, 3}));
}

// Deadlines are 32-bit sums that may wrap: 0xFFFFFFF0 + 100 gives 0x54. A plain now >= deadline
// would call that due at once, and would call 0xFFFFFF10 not due at 0x100. The signed difference
// of the two gives -100 and 496, which is the right answer in both cases.
TEST_F(timer_test, deadlines_past_the_clock_wrap_still_come_due)
{
    struct {
        uint32_t start;
        int32_t delay;
        uint32_t wait;
        bool due;
    } cases[] = {
        {0xFFFFFFF0u, 100, 0, false}, // the deadline lies past the wrap
        {0xFFFFFFF0u, 100, 99, false},
        {0xFFFFFF00u, 16, 0x200, true}, // the clock wrapped after the deadline
        {0xFFFFFFF0u, 100, 100, true},
        {0xFFFFFFF0u, 100, 5000, true},
        {0x7FFFFFF0u, 100, 100, true}, // across the signed midpoint
        {1000, 100, 50, false},
    };
    for (auto &c : cases) {
        ran.clear();
        // Set before the timer is added, since the deadline is counted from the clock at that
        // moment.
        dev.now_ms = c.start;
        const int32_t id = add_timer(timer_fn, (void *)9, c.delay, &wm);
        dev.now_ms = c.start + c.wait;
        tick();
        EXPECT_EQ(!ran.empty(), c.due) << std::hex << c.start << " +" << std::dec << c.wait;
        // A timer left over from a case that was not due could run in a later one and spoil its
        // result.
        remove_timer(id, &wm);
    }
}

} // namespace
