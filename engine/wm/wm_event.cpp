// wm_event: the event queue, the main loop step, dispatch and timers.
#include "engine/wm/wm_event.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_tree.h"

#include <cstdio>

namespace {

// Events enter a ring buffer in the wmanager under queue_mutex; event_loop_step takes them out one
// at a time, finds a window for each and dispatches it with the mutex released, so handlers may
// send events themselves. Dispatch tries the application hook, then the target window and its
// children, then the default window. event_loop_idle does the periodic work: reports of failed
// allocations, timers, redrawing, presenting and the thinning of queued mouse moves. Timers lie in
// a packed array, and since removal shifts its slots, they are known by id.
enum {
    // Two presses closer than this (1/50000 s, just under 0.2 s) make a
    // double click.
    DOUBLE_CLICK_TICKS = 9999,
    // Keeps ids non-negative, so none equals -1, which add_timer returns on failure.
    TIMER_ID_MASK = 0x0FFFFFFF,
};

// The free slot at the end of the queue, or null when it is full; the
// caller holds the mutex, fills the slot and commits it.
window_event *queue_end(wmanager *wm)
{
    if (wm->queue_count >= WM_QUEUE_SIZE) return nullptr;
    // The mask wraps the index and needs WM_QUEUE_SIZE to be a power of two. If the size were 256,
    // first 250 and count 10 would give slot 4.
    return &wm->queue[(wm->queue_first + wm->queue_count) & (WM_QUEUE_SIZE - 1)];
}

// The slot joins the queue only when the count goes up, so it has to be filled before this call.
// Key 65 ('A') becomes 97 ('a').
void queue_commit(window_event *slot, wmanager *wm)
{
    // Letter keys are queued in lower case whatever produced them.
    if ((slot->type == EV_KEY_DOWN || slot->type == EV_KEY_UP) && slot->key >= 65 &&
        slot->key <= 90)
        slot->key = (uint16_t)(slot->key + 32);
    wm->queue_count++;
}

// Writes one event at the end of the queue; the caller holds the mutex.
int queue_put(const window_event *e, wmanager *wm)
{
    window_event *slot = queue_end(wm);
    if (!slot) return 1;
    *slot = *e;
    queue_commit(slot, wm);
    return 0;
}

bool is_mouse(uint16_t type)
{
    // Relies on the mouse event types being consecutive numbers.
    return type >= EV_MOUSE_DOWN && type <= EV_MOUSE_MOVE;
}

// Deadlines are compared as a signed distance, so the wrap of the 32-bit
// millisecond clock (every 49.7 days) or a step of the clock cannot leave
// every timer waiting for a time that never comes.
bool timer_due(uint32_t now, uint32_t deadline)
{
    // With a deadline of 0x10 just past the wrap, now = 0xFFFFFFF0 gives -32, not due, and now =
    // 0x14 gives 4, due. This holds for distances below 2^31 ms, about 24.8 days.
    return (int32_t)(now - deadline) >= 0;
}

int timer_slot(int32_t id, wmanager *wm)
{
    if (id == -1) return -1;
    for (int32_t i = 0; i < wm->timer_count; i++)
        if (wm->timers[i].id == id && wm->timers[i].handler) return i;
    return -1;
}

} // namespace

int send_event(window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y, uint16_t key,
               uint16_t scancode, uint16_t pressure, uint32_t unicode, wmanager *wm)
{
    return send_event_at(device_ticks_hires(), win, type, flags, x, y, key, scancode, pressure,
                         unicode, wm);
}

int send_event_at(uint32_t time, window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y,
                  uint16_t key, uint16_t scancode, uint16_t pressure, uint32_t unicode,
                  wmanager *wm)
{
    bmutex_lock(&wm->queue_mutex);
    // The fields go straight into the slot: an event put together on the
    // stack and then copied whole would be read back before its stores
    // have settled, which costs more than the copy itself.
    window_event *slot = queue_end(wm);
    if (slot) {
        slot->type = type;
        slot->flags = flags;
        slot->time = time;
        slot->window = win;
        slot->x = x;
        slot->y = y;
        slot->key = key;
        slot->scancode = scancode;
        slot->pressure = pressure;
        slot->unicode = unicode;
        queue_commit(slot, wm);
    }
    bmutex_unlock(&wm->queue_mutex);
    // The mutex is released, so slot serves only as a flag here; its contents may already belong
    // to another event.
    return slot ? 0 : 1;
}

int send_simple_event(window *win, uint16_t type, uint16_t flags, int16_t x, int16_t y,
                      uint16_t key, uint16_t pressure, wmanager *wm)
{
    return send_event(win, type, flags, x, y, key, 0, pressure, 0, wm);
}

int send_events(const window_event *events, int32_t count, wmanager *wm)
{
    if (count <= 0 || !events) return 0;
    int r = 0;
    // One lock for the whole batch keeps events of other senders from landing in between. If the
    // queue fills up, the events already put in stay, the rest are dropped and the result is 1.
    bmutex_lock(&wm->queue_mutex);
    for (int32_t i = 0; i < count && r == 0; i++)
        r = queue_put(&events[i], wm);
    bmutex_unlock(&wm->queue_mutex);
    return r;
}

// Returns 0 when the event should be dispatched and 1 when it should be discarded. An event that
// already has a window passes through unchanged.
int resolve_event_window(window_event *event, wmanager *wm)
{
    if (!event) return 1;
    if (event->window) return 0;
    if (!wm->initialised) return 1;
    if (is_mouse(event->type)) {
        // Stored before the lookup below, which is passed no coordinates of its own.
        wm->pointer_x = event->x;
        wm->pointer_y = event->y;
        if (wm->capture_window) {
            event->window = wm->capture_window;
            // The release ends the capture but still goes to the capturing window.
            if (event->type == EV_MOUSE_UP) wm->capture_window = nullptr;
            return 0;
        }
        if (event->type == EV_MOUSE_DOWN) {
            window *under = wm_window_under_pointer(wm);
            if (!under) return 1;
            // Scrolling arrives as a press; it goes to the window under the pointer and leaves
            // focus and double-click state alone.
            if (event->key & (EV_MOUSE_SCROLL_UP | EV_MOUSE_SCROLL_DOWN)) {
                event->window = under;
                return 0;
            }
            if (under->flags & WIN_FLAG_CAPTURE) {
                wm->capture_window = under;
                event->window = under;
                return 0;
            }
            // Must come before the focus is read below, so that the press goes to the window just
            // clicked.
            set_focus_window(under, wm);
        }
    }
    window *focus = wm->focus_window;
    // The window stays null, so only the application hook and the default window get to see the
    // event.
    if (!focus) return 0;
    event->window = focus;
    if (event->type == EV_MOUSE_DOWN) {
        // Presses at 100000 and 105000 are 5000 ticks apart and set the flag. The unsigned
        // difference stays right when the tick counter wraps.
        if ((uint32_t)(event->time - focus->last_press_time) > DOUBLE_CLICK_TICKS) {
            focus->last_press_time = event->time;
            focus->flags &= (uint16_t)~WIN_FLAG_DOUBLE_CLICK;
        } else {
            // A third quick press must not pair with the second.
            focus->last_press_time = event->time - EV_PRESS_LONG_AGO;
            focus->flags |= WIN_FLAG_DOUBLE_CLICK;
        }
    }
    // The flag stays on the window until its next slow press, so the release and other events
    // resolved to this window in between carry it too.
    if (focus->flags & WIN_FLAG_DOUBLE_CLICK) event->flags |= EV_FLAG_DOUBLE_CLICK;
    return 0;
}

int handle_event(window_event *event, wmanager *wm)
{
    window *target = event->window;
    if (!target) return 0;
    if (target->flags & WIN_FLAG_REMOVED) {
        log_printf("ERROR: can't handle event %d by removed window (%s)\n", event->type,
                   target->name ? target->name : "");
        // Counts as handled, so that dispatch_own_event doesn't pass the event on to the default
        // window.
        return 1;
    }
    if (event->type == EV_DRAW) {
        draw_window(target, wm);
        return 1;
    }
    int result = 0;
    if (target->handler) {
        // Non-zero from a handler ends the search. Otherwise the children are tried in order, each
        // with its own subtree, and event->window names the window being asked. A window without a
        // handler doesn't pass events to its children.
        if (target->handler(event, wm)) {
            result = 1;
        } else {
            // The count is read on every pass: a handler may change the
            // children.
            for (int32_t i = 0; i < target->child_count; i++) {
                event->window = target->children[i];
                if (handle_event(event, wm)) {
                    result = 1;
                    break;
                }
            }
            event->window = target;
        }
    }
    if (target == wm->root && event->type == EV_SCREEN_RESIZE) {
        // Regions come first because drawing is clipped to them. The handlers have run by now and
        // may have moved windows to suit the new size.
        recalc_regions(wm);
        draw_window(wm->root, wm);
    }
    return result;
}

void dispatch_own_event(window_event *event, wmanager *wm)
{
    wm_busy_begin(wm);
    if (!(wm->app_event_hook && wm->app_event_hook(event, wm)) && !handle_event(event, wm)) {
        event->window = wm->default_window;
        handle_event(event, wm);
    }
    wm_busy_end(wm);
}

void dispatch_event(window_event *event, wmanager *wm)
{
    // Dispatch rewrites event->window, and handlers may change other fields; the copy keeps the
    // caller's event as it was.
    window_event copy = *event;
    dispatch_own_event(&copy, wm);
}

// Returns 1 only when an event was dispatched; 0 covers an empty queue, an exit request and a
// discarded event.
int event_loop_step(window_event *event, wmanager *wm)
{
    device_read_event(wm);
    if (wm->exit_request) return 0;
    bmutex_lock(&wm->queue_mutex);
    if (wm->queue_count == 0) {
        bmutex_unlock(&wm->queue_mutex);
        return 0;
    }
    // Slots that coalescing dropped (type 0) are skipped.
    do {
        *event = wm->queue[wm->queue_first];
        wm->queue_first = (wm->queue_first + 1) & (WM_QUEUE_SIZE - 1);
        wm->queue_count--;
    } while (event->type == 0 && wm->queue_count > 0);
    bmutex_unlock(&wm->queue_mutex);
    // The loop also ends when the last slot in the queue was a dropped one.
    if (event->type == 0) return 0;
    if (resolve_event_window(event, wm)) return 0;
    dispatch_event(event, wm);
    return 1;
}

int event_loop_idle(wmanager *wm)
{
    if (wm->exit_request) return 1;
    // Memory reports, timers and the frame event run once per tick, since the flag is cleared at
    // the end; a timer therefore fires on the first tick at or after its deadline.
    if (wm->frame_tick) {
        const uint64_t failed = bmem_error_size;
        if (failed) {
            // Cleared before the dialog is built, so a failure during that is reported on a later
            // tick.
            bmem_error_size = 0;
            char text[96];
            std::snprintf(text, sizeof text, "Memory allocation error\nCan't allocate %d bytes",
                          (int)failed);
            show_dialog(text, "Close");
        }
        if (wm->timer_count > 0) {
            const uint32_t now = device_ticks_ms();
            for (int32_t i = 0; i < wm->timer_count; i++) {
                window_timer *t = &wm->timers[i];
                if (!t->handler || !timer_due(now, t->deadline)) continue;
                // The handler may remove its own timer, and compact_timers then moves another one
                // into this slot. Comparing the id afterwards keeps that timer's deadline from
                // being overwritten.
                const int32_t id = t->id;
                wm_busy_begin(wm);
                t->handler(t->user_data, t, wm);
                wm_busy_end(wm);
                // The delay counts from the end of the handler: started at 1000 ms with a delay of
                // 100 and a run of 30, it is next due at 1130.
                if (t->handler && t->id == id) t->deadline = device_ticks_ms() + (uint32_t)t->delay;
            }
        }
        if (wm->app_event_hook) {
            window_event *frame = wm_frame_event();
            wm->app_event_hook(frame, wm);
        }
        wm->frame_tick = 0;
    }
    // drawing_now stops a nested call made during the redraw from starting another.
    if (!wm->drawing_now && wm->change_counter != 0) {
        wm->drawing_now = 1;
        draw_window(wm->root, wm);
        wm->drawing_now = 0;
    }
    device_present_frame();
    if ((wm->flags & WM_FLAG_COALESCE) && wm->queue_count > 0) {
        bmutex_lock(&wm->queue_mutex);
        bool newest = true;
        // Going from newest to oldest, this keeps the last move of each run between button events.
        // Move A, move B, press, move C, move D becomes B, press, D, so the pointer position
        // before each press survives. Moves with EV_FLAG_NO_COALESCE are kept as well.
        for (int32_t n = wm->queue_count - 1; n >= 0; n--) {
            window_event &e = wm->queue[(wm->queue_first + n) & (WM_QUEUE_SIZE - 1)];
            if (e.type == EV_MOUSE_DOWN || e.type == EV_MOUSE_UP) {
                newest = true;
            } else if (e.type == EV_MOUSE_MOVE) {
                if (newest)
                    newest = false;
                else if (!(e.flags & EV_FLAG_NO_COALESCE))
                    e.type = 0;
            }
        }
        bmutex_unlock(&wm->queue_mutex);
    }
    return 0;
}

int32_t add_timer(window_timer_handler handler, void *user_data, int32_t delay, wmanager *wm)
{
    if (wm->timer_count >= WM_MAX_TIMERS) return -1;
    window_timer *t = &wm->timers[wm->timer_count];
    t->handler = handler;
    t->user_data = user_data;
    t->deadline = device_ticks_ms() + (uint32_t)delay;
    t->delay = delay;
    wm->last_timer_id = (wm->last_timer_id + 1) & TIMER_ID_MASK;
    t->id = wm->last_timer_id;
    wm->timer_count++;
    return t->id;
}

// Closes the gaps in order and clears the freed tail. Timers change slots here, so a window_timer
// pointer held across a removal may point at a different timer.
void compact_timers(wmanager *wm)
{
    int32_t n = 0;
    for (int32_t i = 0; i < wm->timer_count; i++) {
        if (!wm->timers[i].handler) continue;
        if (i != n) wm->timers[n] = wm->timers[i];
        n++;
    }
    for (int32_t i = n; i < wm->timer_count; i++)
        wm->timers[i] = window_timer{};
    wm->timer_count = n;
}

void remove_timer(int32_t id, wmanager *wm)
{
    // An unknown id, or the -1 of a failed add_timer, gives no slot and is ignored.
    const int slot = timer_slot(id, wm);
    if (slot < 0) return;
    wm->timers[slot].handler = nullptr;
    compact_timers(wm);
}

void reset_timer(int32_t id, wmanager *wm)
{
    const int slot = timer_slot(id, wm);
    if (slot < 0) return;
    // Starts the full delay again from now, whatever was left of the old one.
    wm->timers[slot].deadline = device_ticks_ms() + (uint32_t)wm->timers[slot].delay;
    compact_timers(wm);
}

void screen_changed()
{
    // A non-zero counter makes event_loop_idle redraw from the root window. Before there is a
    // window manager the call does nothing.
    if (g_wm) g_wm->change_counter++;
}
