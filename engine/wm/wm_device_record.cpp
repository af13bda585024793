// device_record: the recording device of the unit tests.
#include "engine/wm/wm_device_record.h"

#include "engine/wm/wm.h"

namespace {

// Every device callback works on the one record this points to, without a null check, so
// device_record_select has to run before the window manager uses the device.
wm_record_device *active = nullptr;

int rec_open(const char *, int32_t, int32_t, wmanager *)
{
    active->opens++;
    return active->open_result;
}

void rec_close(wmanager *)
{
    active->closes++;
}

int rec_read_one(wmanager *wm)
{
    active->reads++;
    return active->input ? active->input(wm, active->input_user) : 0;
}

void rec_gl_init(wmanager *)
{
    active->gl_inits++;
}

void rec_setup_projection(wmanager *)
{
    active->projections++;
}

void rec_swap(wmanager *)
{
    active->swaps++;
}

int rec_set_swap_interval(int32_t interval, wmanager *)
{
    active->swap_interval_calls++;
    active->last_swap_interval = interval;
    return 0;
}

void rec_fill_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
                   wmanager *)
{
    // fill_count goes on past the array: after 300 fills it is 300 while only fills[0] to
    // fills[255] hold data, so a reader must stop at WM_RECORD_FILLS.
    if (active->fill_count < WM_RECORD_FILLS)
        active->fills[active->fill_count] = {x1, y1, x2, y2, color, alpha};
    active->fill_count++;
}

void rec_bind_screen_framebuffer(wmanager *)
{
    active->framebuffer_binds++;
}

uint32_t rec_ticks_ms(void *)
{
    return active->now_ms;
}

uint32_t rec_ticks_hires(void *)
{
    return active->now_hires;
}

void rec_sleep(int32_t ms, void *)
{
    active->sleeps++;
    active->slept_ms += ms;
    // A negative wait cast to unsigned would throw the clocks far forward, hence the test for ms >
    // 0.
    if (active->advance_on_sleep && ms > 0) device_record_advance(active, (uint32_t)ms);
}

const wm_device_ops record_ops = {
    "record",      rec_open,
    rec_close,     rec_read_one,
    rec_gl_init,   rec_setup_projection,
    rec_swap,      rec_set_swap_interval,
    rec_fill_rect, rec_bind_screen_framebuffer,
    rec_ticks_ms,  rec_ticks_hires,
    rec_sleep,     nullptr,
};

} // namespace

void device_record_select(wm_record_device *rec)
{
    *rec = wm_record_device{};
    // Only the pointer is kept, so the record must outlive its use, and clock, open_result and
    // input are set after this call because the reset wipes them.
    active = rec;
    device_select(&record_ops);
}

void device_record_advance(wm_record_device *rec, uint32_t ms)
{
    rec->now_ms += ms;
    // The fine clock runs 50 units to the millisecond: 20 ms add 1000.
    rec->now_hires += ms * 50;
}
