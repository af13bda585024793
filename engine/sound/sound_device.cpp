// Sound driver selection, the table of driver records, the output thread of
// the drivers that write (ALSA, OSS), and the driver and device lists.
//
// Every device is driven with signed 16-bit interleaved samples, except
// JACK, which works in float.
#include "engine/sound/sound_device.h"

#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"

volatile int32_t sound_driver = SOUND_DRIVER_ALSA;
int32_t sound_buffer_frames = SOUND_BUFFER_DEFAULT;

namespace {

// In the order of the driver numbers: the profile's driver names and the
// fallback order both follow it.
const sound_driver_ops *const DRIVERS[SOUND_DRIVERS] = {&sound_alsa_driver, &sound_jack_driver,
                                                        &sound_sdl_driver, &sound_oss_driver};

constexpr int32_t STOP_POLL_MS = 20;
constexpr int32_t TICKS_PER_SECOND = 50000;

void *g_device_buffer = nullptr;
bthread g_output_thread;
const sound_driver_ops *g_output_driver = nullptr;
// Set by the closer; cleared by the output thread as its last act.
volatile int32_t g_output_stop = 0;
// Set while the output thread runs, cleared when it ends for any reason
// (stop request, device gone, failed recovery), so that closing never waits
// for a thread that is no longer there.
volatile int32_t g_output_running = 0;

const sound_driver_ops *current_driver()
{
    return sound_driver_get(sound_driver);
}

void *sound_output_thread(void *user)
{
    sound_stream *ss = static_cast<sound_stream *>(user);
    const sound_driver_ops *driver = g_output_driver;
    for (;;) {
        ss->output_buffer = g_device_buffer;
        ss->output_frames = sound_buffer_frames;
        ss->output_time = sound_buffer_output_time(ss, sound_buffer_frames);
        get_input_data(ss->output_frames);
        sound_stream_render(ss, 0);
        // The stop flag is looked at after the render, so one more buffer is
        // rendered after a stop request.
        if (g_output_stop) break;
        if (ss->output_type == SOUND_TYPE_FLOAT32)
            sound_float_to_int16(g_device_buffer, sound_buffer_frames * ss->output_channels);
        if (!driver->write(g_device_buffer, sound_buffer_frames, ss)) break;
    }
    g_output_stop = 0;
    g_output_running = 0;
    return nullptr;
}

} // namespace

char **sound_string_array(int32_t n, const char *tag)
{
    char **a = static_cast<char **>(bmem_new(sizeof(char *) * (uint64_t)n, tag));
    if (a) std::memset(a, 0, sizeof(char *) * (size_t)n);
    return a;
}

const sound_driver_ops *sound_driver_get(int32_t driver)
{
    return driver >= 0 && driver < SOUND_DRIVERS ? DRIVERS[driver] : nullptr;
}

int32_t sound_buffer_output_time(const sound_stream *ss, int32_t frames)
{
    const int64_t rate = ss->sample_rate > 0 ? ss->sample_rate : 44100;
    return (int32_t)(time_ticks_hires() + (uint32_t)((int64_t)frames * TICKS_PER_SECOND / rate));
}

bool sound_output_start(sound_stream *ss, const sound_driver_ops *driver)
{
    g_output_driver = driver;
    g_output_running = 1;
    if (bthread_create(&g_output_thread, sound_output_thread, ss) != 0) {
        g_output_running = 0;
        return false;
    }
    return true;
}

void sound_output_stop()
{
    if (g_output_running) {
        g_output_stop = 1;
        while (g_output_running)
            time_sleep(STOP_POLL_MS);
    }
    bthread_destroy(&g_output_thread, 2147483647);
    std::memset(&g_output_thread, 0, sizeof(g_output_thread));
    g_output_stop = 0;
}

bool sound_output_running()
{
    return g_output_running != 0;
}

bool sound_output_stop_requested()
{
    return g_output_stop != 0;
}

bool sound_device_buffer_alloc(const sound_stream *ss, const char *tag)
{
    bmem_free(g_device_buffer);
    g_device_buffer = bmem_new((uint64_t)sound_buffer_frames *
                                   (uint64_t)sound_frame_size(ss->output_type, ss->output_channels),
                               tag);
    if (!g_device_buffer) return false;
    std::memset(g_device_buffer, 0, bmem_get_size(g_device_buffer));
    return true;
}

int32_t sound_buffer_frames_for(int32_t driver, int32_t requested)
{
    int32_t f = requested;
    if (f < SOUND_BUFFER_MIN) f = SOUND_BUFFER_MIN;
    if (f > SOUND_BUFFER_MAX) f = SOUND_BUFFER_MAX;
    // SDL 1.2 needs a power of two; another length corrupts its heap.
    const sound_driver_ops *ops = sound_driver_get(driver);
    if (ops && ops->power_of_two_buffer) {
        int32_t p = SOUND_BUFFER_MIN;
        while (p * 2 <= f)
            p *= 2;
        f = p;
    }
    return f;
}

void sound_float_to_int16(void *buffer, int32_t samples)
{
    const float *src = static_cast<const float *>(buffer);
    int16_t *dst = static_cast<int16_t *>(buffer);
    // Forward in place is safe: sample k is read from bytes 4k..4k+3 before
    // bytes 2k and 2k+1 are written, and later writes stay behind the reads.
    for (int32_t k = 0; k < samples; k++) {
        float v = src[k] * 32767.0f;
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32767.0f) v = -32767.0f;
        if (!(v == v)) v = 0.0f;
        dst[k] = (int16_t)v;
    }
}

bool device_sound_stream_render_alive()
{
    const sound_driver_ops *ops = current_driver();
    return ops && ops->render_alive();
}

int32_t device_sound_stream_init()
{
    sound_driver = SOUND_DRIVER_ALSA;
    g_output_stop = 0;
    const char *name = profile_get_str_value("audiodriver", "", nullptr);
    for (int32_t d = 0; d < SOUND_DRIVERS; d++)
        if (std::strcmp(name, DRIVERS[d]->id) == 0) sound_driver = d;
    const int32_t requested = profile_get_int_value("buffer", SOUND_BUFFER_DEFAULT, nullptr);
    // The length the driver is given, not the profile's word for it.
    sound_buffer_frames = sound_buffer_frames_for(sound_driver, requested);
    int32_t logged = sound_buffer_frames;
    log_printf("Audio buffer size: %d frames\n", (int)logged);

    bool tried[SOUND_DRIVERS] = {false, false, false, false};
    int32_t current = sound_driver;
    for (;;) {
        const int32_t before = sound_buffer_frames;
        sound_driver = current;
        sound_buffer_frames = sound_buffer_frames_for(current, requested);
        if (DRIVERS[current]->open() == 0) {
            sound_driver = current;
            sound_stream_get()->latency = sound_buffer_frames;
            return 0;
        }
        sound_buffer_frames = before;
        tried[current] = true;
        int32_t next = -1;
        for (int32_t d = 0; d < SOUND_DRIVERS && next < 0; d++)
            if (!tried[d]) next = d;
        if (next < 0) {
            sound_driver = SOUND_DRIVER_NONE;
            return 1;
        }
        current = next;
        log_printf("Switching to %s\n", DRIVERS[next]->id);
        if (sound_buffer_frames_for(current, requested) != logged) {
            logged = sound_buffer_frames_for(current, requested);
            log_printf("Audio buffer size: %d frames\n", (int)logged);
        }
    }
}

void device_sound_stream_deinit()
{
    const sound_driver_ops *ops = current_driver();
    if (ops) {
        if (ops->capture_through_alsa) device_sound_stream_input_stop();
        ops->close();
    }
    bmem_free(g_device_buffer);
    g_device_buffer = nullptr;
    remove_input_buffers();
}

const char *device_sound_stream_get_driver_name()
{
    const sound_driver_ops *ops = current_driver();
    return ops ? ops->id : nullptr;
}

const char *device_sound_stream_get_driver_info()
{
    const sound_driver_ops *ops = current_driver();
    return ops ? ops->info : nullptr;
}

int32_t device_sound_stream_get_drivers(char ***ids, char ***infos)
{
    char **a = sound_string_array(SOUND_DRIVERS, __func__);
    char **b = sound_string_array(SOUND_DRIVERS, __func__);
    for (int32_t d = 0; d < SOUND_DRIVERS && a && b; d++) {
        a[d] = bmem_strdup(DRIVERS[d]->id);
        b[d] = bmem_strdup(DRIVERS[d]->info);
    }
    if (ids) *ids = a;
    if (infos) *infos = b;
    return SOUND_DRIVERS;
}

int32_t device_sound_stream_get_devices(const char *driver, char ***ids, char ***infos, bool input)
{
    if (sound_driver == SOUND_DRIVER_JACK) return 0;
    if (!driver) {
        const sound_driver_ops *ops = current_driver();
        driver = ops ? ops->id : DRIVERS[SOUND_DRIVER_ALSA]->id;
    }
    const sound_driver_ops *ops = nullptr;
    for (const sound_driver_ops *d : DRIVERS)
        if (std::strcmp(driver, d->id) == 0 || std::strcmp(driver, d->info) == 0) ops = d;
    if (!ops) return 0;
    // Input runs through ALSA capture under the drivers that capture so.
    if (input && ops->capture_through_alsa) ops = DRIVERS[SOUND_DRIVER_ALSA];
    if (ids) *ids = nullptr;
    if (infos) *infos = nullptr;
    return ops->list_devices ? ops->list_devices(ids, infos, input) : 0;
}
