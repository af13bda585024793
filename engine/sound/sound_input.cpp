// Audio input: ALSA capture into a lock-free ring, read by the output side
// one buffer at a time before each render.
//
// The capture thread is the ring's only writer and the output side (the
// ALSA or OSS output thread, or SDL's callback) its only reader; each owns
// one position, so no lock is taken.
#include "engine/sound/sound_alsa_api.h"
#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/sound/sound_device.h"

snd_pcm_t *sound_capture_handle = nullptr;

namespace {

constexpr int32_t CAPTURE_PIECE = 128;
constexpr int32_t STOP_POLL_MS = 20;

int32_t g_ring_frames = 0;
int32_t g_ring_frame_size = 0;
volatile int32_t g_write_pos = 0;
volatile int32_t g_read_pos = 0;
void *g_ring = nullptr;
void *g_input_buffer = nullptr;
int32_t g_input_buffer_frames = 0;
volatile bool g_input_active = false;
bool g_input_cleared = true;
volatile int32_t g_input_stop = 0;
volatile int32_t g_capture_running = 0;
bthread g_capture_thread;

int32_t input_frame_size()
{
    const sound_stream *ss = sound_stream_get();
    return sound_frame_size(ss->input_type, ss->input_channels);
}

bool capture_driver()
{
    const sound_driver_ops *ops = sound_driver_get(sound_driver);
    return ops && ops->capture_through_alsa;
}

// 16-bit samples read into a float ring become floats in place, from the
// last sample backwards so that the wider floats overwrite only samples
// already converted.
void widen_to_float(void *data, int32_t samples)
{
    const int16_t *src = static_cast<const int16_t *>(data);
    float *dst = static_cast<float *>(data);
    for (int32_t k = samples - 1; k >= 0; k--)
        dst[k] = (float)src[k] * (1.0f / 32768.0f);
}

void *alsa_input_thread(void *user)
{
    sound_stream *ss = static_cast<sound_stream *>(user);
    const int32_t n_frames = g_ring_frames;
    for (;;) {
        if (!capture_driver()) {
            while (!g_input_stop)
                time_sleep(STOP_POLL_MS);
            break;
        }
        if (g_input_stop) break;
        const int32_t fsize = input_frame_size();
        const int32_t channels = ss->input_channels;
        int32_t wp = g_write_pos & (n_frames - 1);
        g_write_pos = wp;
        int32_t piece = CAPTURE_PIECE;
        if (n_frames - wp < piece) piece = n_frames - wp;
        if (piece <= 0) continue;
        uint8_t *dest = static_cast<uint8_t *>(g_ring) + (int64_t)wp * fsize;
        while (piece > 0 && !g_input_stop) {
            const snd_pcm_sframes_t n =
                alsa_api.snd_pcm_readi(sound_capture_handle, dest, (snd_pcm_uframes_t)piece);
            if (n == -EAGAIN) continue;
            if (n < 0) {
                printf("ALSA INPUT overrun\n");
                alsa_api.snd_pcm_prepare(sound_capture_handle);
                continue;
            }
            if (ss->input_type == SOUND_TYPE_FLOAT32) widen_to_float(dest, (int32_t)n * channels);
            g_write_pos = (g_write_pos + (int32_t)n) & (n_frames - 1);
            piece -= (int32_t)n;
            dest += (int64_t)n * fsize;
        }
    }
    g_input_stop = 0;
    g_capture_running = 0;
    return nullptr;
}

} // namespace

bool sound_ring_read(const void *ring, int32_t n, int32_t frame_size, int32_t *read_pos,
                     int32_t write_pos, void *dst, int32_t frames)
{
    const int32_t rp = *read_pos;
    const int32_t avail = (write_pos - rp) & (n - 1);
    if (frames > avail) return false;
    const int32_t first = n - rp < frames ? n - rp : frames;
    const uint8_t *r = static_cast<const uint8_t *>(ring);
    uint8_t *d = static_cast<uint8_t *>(dst);
    std::memcpy(d, r + (int64_t)rp * frame_size, (size_t)first * frame_size);
    if (first < frames)
        std::memcpy(d + (int64_t)first * frame_size, r, (size_t)(frames - first) * frame_size);
    *read_pos = (rp + frames) & (n - 1);
    return true;
}

int32_t sound_input_ring_frames()
{
    return g_ring_frames;
}

bool sound_start_capture_thread(sound_stream *ss)
{
    g_write_pos = g_read_pos = 0;
    g_input_stop = 0;
    g_capture_running = 1;
    if (bthread_create(&g_capture_thread, alsa_input_thread, ss) != 0) {
        g_capture_running = 0;
        return false;
    }
    return true;
}

void sound_stream_input_defaults()
{
    sound_stream *ss = sound_stream_get();
    g_write_pos = g_read_pos = 0;
    g_input_active = false;
    ss->input_channels = ss->output_channels < 2 ? ss->output_channels : 2;
    ss->input_type = ss->output_type;
}

void create_input_buffers(int32_t frames)
{
    // A ring made for narrower frames (16-bit before a switch to float)
    // cannot hold the new ones; it is made again.
    if (g_ring && g_ring_frame_size >= input_frame_size()) return;
    remove_input_buffers();
    const int32_t fsize = input_frame_size();
    if (fsize <= 0 || frames <= 0) return;
    int32_t n = 1;
    while (n < frames * 8)
        n *= 2;
    g_ring = bmem_new((uint64_t)n * fsize, __func__);
    g_input_buffer = bmem_new((uint64_t)frames * fsize, __func__);
    if (!g_ring || !g_input_buffer) {
        remove_input_buffers();
        return;
    }
    std::memset(g_ring, 0, (size_t)n * fsize);
    std::memset(g_input_buffer, 0, (size_t)frames * fsize);
    g_ring_frames = n;
    g_ring_frame_size = fsize;
    g_input_buffer_frames = frames;
    g_input_cleared = true;
}

void remove_input_buffers()
{
    bmem_free(g_ring);
    bmem_free(g_input_buffer);
    g_ring = g_input_buffer = nullptr;
    g_ring_frames = g_ring_frame_size = g_input_buffer_frames = 0;
}

void get_input_data(int32_t frames)
{
    sound_stream *ss = sound_stream_get();
    // A driver buffer longer than the input buffer gets no input rather
    // than a read past its end.
    if (!g_input_buffer || frames > g_input_buffer_frames) {
        ss->input_data = nullptr;
        return;
    }
    const int32_t fsize = input_frame_size();
    if (g_input_active && fsize > 0 && fsize <= g_ring_frame_size) {
        g_input_cleared = false;
        ss->input_data = g_input_buffer;
        // With less than a buffer in the ring the previous input is handed
        // again: no zeros and no partial copy.
        int32_t rp = g_read_pos;
        if (sound_ring_read(g_ring, g_ring_frames, fsize, &rp, g_write_pos, g_input_buffer, frames))
            g_read_pos = rp;
        return;
    }
    if (!g_input_cleared) {
        std::memset(g_input_buffer, 0, bmem_get_size(g_input_buffer));
        g_input_cleared = true;
    }
    ss->input_data = g_input_buffer;
}

void device_sound_stream_input_stop()
{
    if (!g_input_active || !sound_capture_handle) return;
    if (g_capture_running) {
        g_input_stop = 1;
        while (g_capture_running)
            time_sleep(STOP_POLL_MS);
    }
    bthread_destroy(&g_capture_thread, 2147483647);
    std::memset(&g_capture_thread, 0, sizeof(g_capture_thread));
    g_input_stop = 0;
    alsa_api.snd_pcm_close(sound_capture_handle);
    sound_capture_handle = nullptr;
    g_input_active = false;
}

void device_sound_stream_input(bool on)
{
    // A driver with input of its own (JACK) needs no ring.
    const sound_driver_ops *ops = sound_driver_get(sound_driver);
    if (ops && !ops->capture_through_alsa) return;
    if (on) {
        sound_stream_input_defaults();
        create_input_buffers(sound_buffer_frames);
        if (capture_driver() && device_sound_stream_init_alsa(true) == 0) g_input_active = true;
        return;
    }
    if (capture_driver()) device_sound_stream_input_stop();
}
