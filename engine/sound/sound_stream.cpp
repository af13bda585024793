// Sound stream: the render slots, the mixing step, the play/stop handshake
// and the counting of input users.
#include "engine/sound/sound_stream.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/sound/sound_device.h"

namespace {

sound_stream g_stream;
volatile bool g_initialised = false;

constexpr int32_t MIN_RATE = 44100;
constexpr int32_t HANDSHAKE_POLL_MS = 5;
// How long play and stop wait for the render thread before they apply the
// command themselves under the stream lock. A live render thread answers
// within one buffer; this covers the longest buffer with room to spare.
constexpr int32_t HANDSHAKE_LIMIT_MS = 1500;

bool user_controlled()
{
    return (g_stream.flags & SOUND_STREAM_FLAG_USER_CONTROLLED) != 0;
}

// The mix buffer holds SOUND_MIX_FRAMES frames of the output format.
bool alloc_mix_buffer(const char *tag)
{
    uint64_t bytes = 8192;
    if (g_stream.output_type == SOUND_TYPE_INT16)
        bytes = (uint64_t)g_stream.output_channels * SOUND_MIX_FRAMES * 2;
    else if (g_stream.output_type == SOUND_TYPE_FLOAT32)
        bytes = (uint64_t)g_stream.output_channels * SOUND_MIX_FRAMES * 4;
    void *buf = bmem_new(bytes, tag);
    if (!buf) return false;
    bmem_free(g_stream.mix_buffer);
    g_stream.mix_buffer = buf;
    g_stream.mix_frames = SOUND_MIX_FRAMES;
    return true;
}

void apply_command(sound_slot *s)
{
    const int32_t cmd = s->command;
    s->acknowledged_command = cmd;
    const int32_t op = cmd >> 16;
    if (op == SOUND_COMMAND_PLAY) s->playing = 1;
    if (op == SOUND_COMMAND_STOP) s->playing = 0;
}

void play_stop(int32_t slot, int32_t op)
{
    if (!g_initialised || slot < 0 || slot >= SOUND_SLOTS) return;
    sound_slot *s = &g_stream.slots[slot];
    if (!s->callback) return;
    const int32_t want = op == SOUND_COMMAND_PLAY ? 1 : 0;
    if (s->playing == want) return;
    if (g_stream.flags & SOUND_STREAM_FLAG_NO_HANDSHAKE) {
        s->playing = want;
        return;
    }
    const int32_t cmd = ((s->command + 1) & 0xFFFF) + (op << 16);
    s->command = cmd;
    // The render thread applies the command before its next slot loop. When
    // no thread renders any more (a driver thread that ended after a device
    // error, or a host that stopped calling), the command is applied here
    // under the stream lock, which keeps any late render out; so after stop
    // returns the callback is never running and is not called again.
    int32_t waited = 0;
    while (s->acknowledged_command != cmd) {
        const bool alive = user_controlled() || device_sound_stream_render_alive();
        if (!alive || waited >= HANDSHAKE_LIMIT_MS) {
            bmutex_lock(&g_stream.mutex);
            if (s->acknowledged_command != cmd) apply_command(s);
            bmutex_unlock(&g_stream.mutex);
            break;
        }
        time_sleep(HANDSHAKE_POLL_MS);
        waited += HANDSHAKE_POLL_MS;
    }
}

// Adds a piece rendered into the mix buffer to the output.
void mix_piece(void *out, const void *mix, int32_t samples, int32_t type)
{
    if (type == SOUND_TYPE_INT16) {
        int16_t *o = static_cast<int16_t *>(out);
        const int16_t *m = static_cast<const int16_t *>(mix);
        for (int32_t i = 0; i < samples; i++) {
            int32_t v = (int32_t)o[i] + (int32_t)m[i];
            if (v > 32767) v = 32767;
            if (v < -32767) v = -32767;
            o[i] = (int16_t)v;
        }
    } else if (type == SOUND_TYPE_FLOAT32) {
        float *o = static_cast<float *>(out);
        const float *m = static_cast<const float *>(mix);
        for (int32_t i = 0; i < samples; i++)
            o[i] = o[i] + m[i];
    }
}

} // namespace

sound_stream *sound_stream_get()
{
    return &g_stream;
}

bool sound_stream_initialised()
{
    return g_initialised;
}

int32_t sound_stream_init(int32_t sample_type, int32_t rate, int32_t channels, int32_t flags)
{
    if (g_initialised) return 0;
    if (sample_type == 0) sample_type = SOUND_TYPE_INT16;
    if (rate < 0) rate = profile_get_int_value("frequency", MIN_RATE, nullptr);
    if (channels < 0) channels = 2;
    if (rate < MIN_RATE) {
        log_printf("WARNING. Wrong sampling frequency %d (must be >= 44100). Using 44100.\n",
                   (int)rate);
        rate = MIN_RATE;
    }

    // The slots are cleared here and not at shutdown: a caller may still
    // read them between the two.
    std::memset(&g_stream, 0, sizeof(g_stream));
    g_stream.sample_rate = rate;
    g_stream.flags = flags;
    g_stream.output_type = g_stream.input_type = sample_type;
    g_stream.output_channels = g_stream.input_channels = channels;
    bmutex_init(&g_stream.mutex, 0);

    if (!user_controlled()) {
        const int32_t r = device_sound_stream_init();
        if (r != 0) {
            bmutex_destroy(&g_stream.mutex);
            return r;
        }
    }
    // The driver may have changed the output type (JACK works in float).
    if (!alloc_mix_buffer(__func__)) {
        if (!user_controlled()) device_sound_stream_deinit();
        bmutex_destroy(&g_stream.mutex);
        return 1;
    }
    g_initialised = true;
    return 0;
}

void sound_stream_deinit()
{
    if (!g_initialised) return;
    log_printf("SOUND: sound_stream_deinit() begin\n");
    if (!user_controlled()) device_sound_stream_deinit();
    bmem_free(g_stream.mix_buffer);
    g_stream.mix_buffer = nullptr;
    bmutex_destroy(&g_stream.mutex);
    log_printf("SOUND: sound_stream_deinit() end\n");
    g_initialised = false;
}

void sound_stream_set_callback(int32_t slot, sound_stream_callback callback, void *user_data)
{
    if (slot < 0 || slot >= SOUND_SLOTS) return;
    g_stream.slots[slot].callback = callback;
    g_stream.slots[slot].user_data = user_data;
}

void sound_stream_play(int32_t slot)
{
    play_stop(slot, SOUND_COMMAND_PLAY);
}

void sound_stream_stop(int32_t slot)
{
    play_stop(slot, SOUND_COMMAND_STOP);
}

void sound_stream_remove(int32_t slot)
{
    if (!g_initialised || slot < 0 || slot >= SOUND_SLOTS) return;
    sound_stream_stop(slot);
    g_stream.slots[slot].callback = nullptr;
}

void sound_stream_lock()
{
    if (g_initialised) bmutex_lock(&g_stream.mutex);
}

void sound_stream_unlock()
{
    if (g_initialised) bmutex_unlock(&g_stream.mutex);
}

int32_t sound_stream_render(sound_stream *ss, int32_t)
{
    if (!ss) ss = &g_stream;
    bool sound = false;
    bool nothing_yet = true;
    if (bmutex_lock(&ss->mutex) == 0) {
        const int32_t in_frame = sound_frame_size(ss->input_type, ss->input_channels);
        const int32_t out_frame = sound_frame_size(ss->output_type, ss->output_channels);
        void *input = ss->input_users ? ss->input_data : nullptr;
        for (int32_t n = 0; n < SOUND_SLOTS; n++) {
            sound_slot *s = &ss->slots[n];
            if (s->acknowledged_command != s->command) apply_command(s);
            if (!s->callback || !s->playing) continue;
            if (nothing_yet) {
                // The first slot that renders writes straight into the
                // device buffer.
                s->input = input;
                s->output = ss->output_buffer;
                s->frames = ss->output_frames;
                s->output_time = ss->output_time;
                const int32_t r = s->callback(ss, n);
                if (r != 0) nothing_yet = false;
                if (r == 1) sound = true;
                continue;
            }
            // Later slots render piece by piece into the mix buffer, so
            // buffers of any length need no larger mix buffer.
            if (!ss->mix_buffer || !ss->output_buffer) continue;
            for (int32_t off = 0; off < ss->output_frames; off += ss->mix_frames) {
                int32_t len = ss->output_frames - off;
                if (len > ss->mix_frames) len = ss->mix_frames;
                s->input =
                    input ? static_cast<uint8_t *>(input) + (int64_t)off * in_frame : nullptr;
                s->output = ss->mix_buffer;
                s->frames = len;
                s->output_time = ss->output_time;
                const int32_t r = s->callback(ss, n);
                if (r == 0) continue;
                if (r == 1) sound = true;
                mix_piece(static_cast<uint8_t *>(ss->output_buffer) + (int64_t)off * out_frame,
                          ss->mix_buffer, len * ss->output_channels, ss->output_type);
            }
        }
        bmutex_unlock(&ss->mutex);
    }
    if (nothing_yet && ss->output_buffer) {
        const int32_t bytes = sound_frame_size(ss->output_type, ss->output_channels);
        if (bytes > 0) std::memset(ss->output_buffer, 0, (size_t)ss->output_frames * bytes);
    }
    return sound ? 1 : 0;
}

int32_t user_controlled_sound_callback(void *buffer, int32_t frames, int32_t latency,
                                       int32_t output_time)
{
    if (!g_initialised) return 0;
    g_stream.output_buffer = buffer;
    g_stream.output_frames = frames;
    g_stream.latency = latency;
    g_stream.output_time = output_time;
    return sound_stream_render(&g_stream, 0);
}

void sound_stream_input(bool on)
{
    if (!g_initialised) return;
    g_stream.input_users += on ? 1 : -1;
    if (user_controlled()) return;
    if (g_stream.input_users == 0) device_sound_stream_input(false);
    if (on && g_stream.input_users == 1) device_sound_stream_input(true);
}

void sound_stream_input_request(bool on)
{
    if (!g_initialised) return;
    g_stream.input_requests += on ? 1 : -1;
}

void sound_stream_handle_input_requests()
{
    if (!g_initialised) return;
    const int32_t r = g_stream.input_requests;
    const int32_t a = g_stream.applied_input_requests;
    if (a < r) {
        if (a != 0) {
            g_stream.applied_input_requests = r;
            return;
        }
        sound_stream_input(true);
    }
    if (a > r && a > 0 && r <= 0) sound_stream_input(false);
    g_stream.applied_input_requests = r;
}

const char *sound_stream_get_driver_name()
{
    if (!g_initialised) return "";
    if (user_controlled()) return "unknown";
    return device_sound_stream_get_driver_name();
}

const char *sound_stream_get_driver_info()
{
    if (!g_initialised) return "";
    if (user_controlled()) return "Unknown (User Controlled)";
    return device_sound_stream_get_driver_info();
}

int32_t sound_stream_reinit_device()
{
    if (!g_initialised || user_controlled()) return 0;
    const int32_t r = device_sound_stream_init();
    if (r != 0) return r;
    // The new driver may work in another sample type (JACK in float), and
    // the mix buffer must hold 8192 frames of it; the lock keeps the render
    // step away from the buffer while it is replaced.
    bmutex_lock(&g_stream.mutex);
    const bool ok = alloc_mix_buffer(__func__);
    bmutex_unlock(&g_stream.mutex);
    return ok ? 0 : 1;
}

void sound_stream_close_device()
{
    if (!g_initialised || user_controlled()) return;
    device_sound_stream_deinit();
}

int32_t sound_stream_get_drivers(char ***ids, char ***infos)
{
    return device_sound_stream_get_drivers(ids, infos);
}

int32_t sound_stream_get_devices(const char *driver, char ***ids, char ***infos, bool input)
{
    return device_sound_stream_get_devices(driver, ids, infos, input);
}
