// JACK audio driver: a client with two input and two output ports whose
// process callback converts the ports, runs the render step and writes the
// result back.
#include "engine/sound/sound_jack.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/sound/sound_device.h"

volatile uint32_t sound_jack_cycle_frames = 0;
volatile int32_t sound_jack_cycle_time = 0;

namespace {

constexpr const char *CLIENT_NAME = "Velmoran";
constexpr const char *AUDIO_TYPE = "32 bit float mono audio";
constexpr int32_t MIN_RATE = 44100;
constexpr int32_t PORTS = 2;
const char *const IN_NAMES[PORTS] = {"Left In", "Right In"};
const char *const OUT_NAMES[PORTS] = {"Left Out", "Right Out"};

void *g_lib = nullptr;
jack_client *g_client = nullptr;
jack_port *g_in_ports[PORTS] = {nullptr, nullptr};
jack_port *g_out_ports[PORTS] = {nullptr, nullptr};
void *g_in_buf = nullptr;
void *g_out_buf = nullptr;
std::atomic<sound_jack_midi_step_fn> g_midi_step{nullptr};
// Set by the library's shutdown notice once the server has gone (it ended,
// was killed or threw the client out): from then on no call may wait for the
// server's answer, and the stream is no longer rendered.
std::atomic<bool> g_server_gone{false};

// Fetches a function on its first use; a missing one is looked up again at
// the next call.
void *fetch(void **cache, const char *name)
{
    if (!*cache && g_lib) *cache = dlsym(g_lib, name);
    if (!*cache) log_printf("JACK: Function %s() not found.\n", name);
    return *cache;
}

// Makes a conversion buffer hold at least bytes; new space is zeroed and the
// buffer never shrinks.
bool grow(void **buf, uint64_t bytes)
{
    if (bytes < 4) bytes = 4;
    if (*buf && bmem_get_size(*buf) >= bytes) return true;
    const uint64_t old = *buf ? bmem_get_size(*buf) : 0;
    void *n = *buf ? bmem_resize(*buf, bytes) : bmem_new(bytes, "jack_process_callback");
    if (!n) return false;
    std::memset(static_cast<uint8_t *>(n) + old, 0, (size_t)(bytes - old));
    *buf = n;
    return true;
}

int jack_process_callback(jack_nframes_t n, void *)
{
    sound_stream *ss = sound_stream_get();
    sound_jack_cycle_frames = n;
    const int32_t och = ss->output_channels;
    const int32_t ich = ss->input_channels;
    const int32_t osize = ss->output_type == SOUND_TYPE_INT16 ? 2 : 4;
    const int32_t isize = ss->input_type == SOUND_TYPE_INT16 ? 2 : 4;
    if (!grow(&g_in_buf, (uint64_t)n * ich * isize) ||
        !grow(&g_out_buf, (uint64_t)n * och * osize)) {
        sound_jack_cycle_frames = 0;
        return 0;
    }

    const int64_t latency = dl_jack_port_get_total_latency(g_client, g_out_ports[0]);
    ss->latency = (int32_t)latency;
    const int64_t first =
        (int64_t)dl_jack_frames_to_time(g_client, dl_jack_last_frame_time(g_client));
    const int32_t delay =
        sound_jack_output_delay(first, (int64_t)dl_jack_get_time(), latency, ss->sample_rate);
    const int32_t t = (int32_t)(time_ticks_hires() + (uint32_t)delay);
    ss->output_time = t;
    sound_jack_cycle_time = t;

    // Only the first two channels have ports; further channels stay zero.
    for (int32_t c = 0; c < ich && c < PORTS; c++) {
        const float *p = static_cast<const float *>(dl_jack_port_get_buffer(g_in_ports[c], n));
        if (!p) continue;
        if (ss->input_type == SOUND_TYPE_INT16) {
            int16_t *d = static_cast<int16_t *>(g_in_buf);
            for (jack_nframes_t k = 0; k < n; k++) {
                float v = p[k] * 32767.0f;
                if (v > 32767.0f) v = 32767.0f;
                if (v < -32767.0f) v = -32767.0f;
                d[(size_t)k * ich + c] = (int16_t)v;
            }
        } else {
            float *d = static_cast<float *>(g_in_buf);
            for (jack_nframes_t k = 0; k < n; k++)
                d[(size_t)k * ich + c] = p[k];
        }
    }

    ss->output_buffer = g_out_buf;
    ss->output_frames = (int32_t)n;
    ss->input_data = g_in_buf;
    sound_stream_render(ss, 0);

    for (int32_t c = 0; c < och && c < PORTS; c++) {
        float *p = static_cast<float *>(dl_jack_port_get_buffer(g_out_ports[c], n));
        if (!p) continue;
        if (ss->output_type == SOUND_TYPE_INT16) {
            const int16_t *s = static_cast<const int16_t *>(g_out_buf);
            for (jack_nframes_t k = 0; k < n; k++)
                p[k] = (float)s[(size_t)k * och + c] / 32768.0f;
        } else {
            const float *s = static_cast<const float *>(g_out_buf);
            for (jack_nframes_t k = 0; k < n; k++)
                p[k] = s[(size_t)k * och + c];
        }
    }
    const sound_jack_midi_step_fn midi_step = g_midi_step.load(std::memory_order_acquire);
    if (midi_step) midi_step(n);
    sound_jack_cycle_frames = 0;
    return 0;
}

// Runs on the library's own thread: it only marks the client as cut off;
// the closing reports it.
void jack_shutdown_callback(void *)
{
    g_server_gone.store(true, std::memory_order_release);
}

void close_client()
{
    // The library already knows the server has gone and closes its side of
    // the client without asking it.
    if (g_server_gone.load(std::memory_order_acquire))
        log_printf("JACK: The server has shut down; the client is closed without it.\n");
    dl_jack_client_close(g_client);
    g_server_gone.store(false, std::memory_order_release);
    g_client = nullptr;
    for (int32_t i = 0; i < PORTS; i++)
        g_in_ports[i] = g_out_ports[i] = nullptr;
}

// Connects our ports to the physical ones of one direction, one by one while
// both sides have a port.
void connect_physical(unsigned long flags, jack_port *const *ports, int32_t channels,
                      bool ours_first)
{
    const char **list = dl_jack_get_ports(g_client, nullptr, nullptr, flags);
    if (!list) return;
    for (int32_t i = 0; i < channels && i < PORTS && list[i]; i++) {
        const char *ours = dl_jack_port_name(ports[i]);
        if (!ours) continue;
        if (ours_first)
            dl_jack_connect(g_client, ours, list[i]);
        else
            dl_jack_connect(g_client, list[i], ours);
    }
    dl_jack_free(list);
}

} // namespace

// Each entry fetches its function once and calls it; the neutral result
// stands in while it is missing.
#define JACK_ENTRY(ret, name, neutral, params, args)                                               \
    ret dl_##name params                                                                           \
    {                                                                                              \
        typedef ret(*fn_t) params;                                                                 \
        static void *cache = nullptr;                                                              \
        fn_t f = reinterpret_cast<fn_t>(fetch(&cache, #name));                                     \
        if (!f) return neutral;                                                                    \
        return f args;                                                                             \
    }
#define JACK_VOID_ENTRY(name, params, args)                                                        \
    void dl_##name params                                                                          \
    {                                                                                              \
        typedef void(*fn_t) params;                                                                \
        static void *cache = nullptr;                                                              \
        fn_t f = reinterpret_cast<fn_t>(fetch(&cache, #name));                                     \
        if (f) f args;                                                                             \
    }

jack_client *dl_jack_client_open(const char *name, int options, int *status)
{
    typedef jack_client *(*fn_t)(const char *, int, int *, ...);
    static void *cache = nullptr;
    fn_t f = reinterpret_cast<fn_t>(fetch(&cache, "jack_client_open"));
    if (!f) return nullptr;
    return f(name, options, status);
}

JACK_ENTRY(int, jack_client_close, 0, (jack_client * c), (c))
JACK_ENTRY(int, jack_activate, 0, (jack_client * c), (c))
JACK_ENTRY(int, jack_set_process_callback, 0, (jack_client * c, jack_process_fn fn, void *arg),
           (c, fn, arg))
JACK_VOID_ENTRY(jack_on_shutdown, (jack_client * c, jack_shutdown_fn fn, void *arg), (c, fn, arg))
JACK_ENTRY(jack_port *, jack_port_register, nullptr,
           (jack_client * c, const char *name, const char *type, unsigned long flags,
            unsigned long size),
           (c, name, type, flags, size))
JACK_ENTRY(int, jack_port_unregister, 0, (jack_client * c, jack_port *p), (c, p))
JACK_ENTRY(const char *, jack_port_name, nullptr, (const jack_port *p), (p))
JACK_ENTRY(void *, jack_port_get_buffer, nullptr, (jack_port * p, jack_nframes_t n), (p, n))
JACK_ENTRY(jack_nframes_t, jack_port_get_total_latency, 0, (jack_client * c, jack_port *p), (c, p))
JACK_ENTRY(const char **, jack_get_ports, nullptr,
           (jack_client * c, const char *name, const char *type, unsigned long flags),
           (c, name, type, flags))
JACK_ENTRY(int, jack_connect, 0, (jack_client * c, const char *src, const char *dst), (c, src, dst))
JACK_VOID_ENTRY(jack_free, (void *p), (p))
JACK_ENTRY(jack_nframes_t, jack_get_sample_rate, 0, (jack_client * c), (c))
JACK_ENTRY(jack_time_t, jack_get_time, 0, (), ())
JACK_ENTRY(jack_nframes_t, jack_last_frame_time, 0, (const jack_client *c), (c))
JACK_ENTRY(jack_time_t, jack_frames_to_time, 0, (const jack_client *c, jack_nframes_t n), (c, n))
JACK_ENTRY(uint32_t, jack_midi_get_event_count, 0, (void *b), (b))
JACK_ENTRY(int, jack_midi_event_get, 0, (jack_midi_event * e, void *b, uint32_t i), (e, b, i))
JACK_ENTRY(uint8_t *, jack_midi_event_reserve, nullptr, (void *b, jack_nframes_t t, size_t s),
           (b, t, s))
JACK_VOID_ENTRY(jack_midi_clear_buffer, (void *b), (b))
JACK_ENTRY(const char *, jack_get_version_string, nullptr, (), ())

#undef JACK_ENTRY
#undef JACK_VOID_ENTRY

bool dl_jack_load()
{
    if (g_lib) return true;
    g_lib = dlopen("libjack.so", RTLD_NOW);
    if (!g_lib) g_lib = dlopen("libjack.so.0", RTLD_NOW);
    return g_lib != nullptr;
}

jack_client *sound_jack_client()
{
    return g_client;
}

bool sound_jack_server_gone()
{
    return g_server_gone.load(std::memory_order_acquire);
}

void sound_jack_set_midi_step(sound_jack_midi_step_fn step)
{
    g_midi_step.store(step, std::memory_order_release);
}

int32_t sound_jack_output_delay(int64_t first_frame_us, int64_t now_us, int64_t latency_frames,
                                int64_t rate)
{
    if (rate <= 0) return 0;
    // Signed 64-bit throughout: the JACK clock is an unsigned microsecond
    // count, and a cycle whose first frame lies in the past must give a
    // negative difference, not a wrapped huge one.
    const int64_t l = latency_frames * 1000000 / rate;
    const int64_t u = (first_frame_us + l - now_us) * 50000 / 1000000;
    return u < 0 ? 0 : (int32_t)u;
}

int32_t device_sound_stream_init_jack()
{
    sound_stream *ss = sound_stream_get();
    if (!dl_jack_load()) {
        log_printf("JACK: Can't open libjack.so\n");
        return -1;
    }
    int status = 0;
    g_server_gone.store(false, std::memory_order_release);
    g_client = dl_jack_client_open(CLIENT_NAME, 0, &status);
    if (!g_client) {
        log_printf("JACK: jack_client_open error %x\n", (unsigned)status);
        if (status & JACK_STATUS_VERSION_ERROR)
            log_printf("JACK: App not compatible with running JACK version!\n");
        else
            log_printf("JACK: Server app seems not to be running!\n");
        return -1;
    }
    dl_jack_set_process_callback(g_client, jack_process_callback, nullptr);
    dl_jack_on_shutdown(g_client, jack_shutdown_callback, nullptr);

    // A port that cannot be registered would be handed to the process
    // callback as null; the opening fails instead.
    for (int32_t i = 0; i < PORTS; i++) {
        g_in_ports[i] =
            dl_jack_port_register(g_client, IN_NAMES[i], AUDIO_TYPE, JACK_PORT_IS_INPUT, 0);
        g_out_ports[i] =
            dl_jack_port_register(g_client, OUT_NAMES[i], AUDIO_TYPE, JACK_PORT_IS_OUTPUT, 0);
        if (!g_in_ports[i] || !g_out_ports[i]) {
            log_printf("JACK: Can't register port %s\n",
                       !g_in_ports[i] ? IN_NAMES[i] : OUT_NAMES[i]);
            close_client();
            return -1;
        }
    }

    const int32_t rate = (int32_t)dl_jack_get_sample_rate(g_client);
    if (rate < MIN_RATE) {
        log_printf("JACK: Can't set sample rate %d. Minimum 44100 supported.\n", (int)rate);
        close_client();
        return -1;
    }
    ss->sample_rate = rate;
    ss->output_type = SOUND_TYPE_FLOAT32;
    ss->input_type = SOUND_TYPE_FLOAT32;

    if (dl_jack_activate(g_client) != 0) {
        log_printf("JACK: Cannot activate client.\n");
        close_client();
        return -1;
    }
    connect_physical(JACK_PORT_IS_PHYSICAL | JACK_PORT_IS_OUTPUT, g_in_ports, ss->input_channels,
                     false);
    connect_physical(JACK_PORT_IS_PHYSICAL | JACK_PORT_IS_INPUT, g_out_ports, ss->output_channels,
                     true);
    return 0;
}

void device_sound_stream_deinit_jack()
{
    if (g_client) close_client();
    bmem_free(g_in_buf);
    bmem_free(g_out_buf);
    g_in_buf = g_out_buf = nullptr;
}

namespace {

// The process callback runs for as long as the client is open and its
// server is there.
bool jack_render_alive()
{
    return !g_server_gone.load(std::memory_order_acquire);
}

} // namespace

const sound_driver_ops sound_jack_driver = {
    "jack",
    "JACK",
    device_sound_stream_init_jack,
    device_sound_stream_deinit_jack,
    jack_render_alive,
    nullptr,
    nullptr,
    0,
    0,
};
