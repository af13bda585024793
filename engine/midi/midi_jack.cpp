// JACK MIDI back-end: ports of the sound driver's JACK client, a send queue
// shared by every client and emptied by the process callback, and input
// collected in the process callback.
#include "engine/midi/midi_jack.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/sound/sound_device.h"
#include "engine/sound/sound_stream.h"

namespace {

constexpr const char *MIDI_TYPE = "8 bit raw midi";
constexpr int32_t WRITTEN_PORTS = 128;
constexpr int32_t EVENT_MASK = MIDI_RING_EVENTS - 1;

// A JACK MIDI port. The process thread reads it only under the ports lock,
// and closing a port takes it out of every list under the same lock before
// the record is freed.
struct jack_midi_port {
    jack_port *port;     // null when registration failed
    jack_client *client; // the client it was registered with
    int32_t input;
    uint32_t stamp;   // the step in which buffer was fetched
    uint32_t listed;  // the step in which it entered the written list
    void *buffer;
    midi_ring *ring;  // received messages (input ports)
};

// The send queue: senders (under the MIDI mutex) store messages in the ring
// and name their port in the parallel array before the entry is published;
// the process thread takes new entries into its own list sorted by time,
// writes the due ones, and gives entries back in the order they were sent,
// as far as they are written, so the bytes of a message still waiting are
// never reused.
midi_ring g_queue;
jack_midi_port *g_queue_ports[MIDI_RING_EVENTS];

// Process-thread state.
uint16_t g_pending[MIDI_RING_EVENTS];
int32_t g_pending_count = 0;
int32_t g_taken = 0; // queue index up to which entries are in g_pending
uint8_t g_consumed[MIDI_RING_EVENTS];
jack_midi_port *g_written[WRITTEN_PORTS];
int32_t g_written_count = 0;
uint32_t g_step = 0;

// Every open port with a JACK port, for the input collection; changed under
// the ports lock.
jack_midi_port **g_open = nullptr;
int32_t g_open_count = 0;

// The MIDI step and the opening and closing of ports share this lock, not
// the stream lock: a program's audio callback runs under the stream lock and
// may call the MIDI functions, which take the MIDI mutex, while another
// thread holding the MIDI mutex closes a port; with the stream lock there
// the two would wait for each other. It lives for the whole process.
bmutex g_ports_lock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

jack_midi_port *port_of(const midi_client *c, int32_t port)
{
    return static_cast<jack_midi_port *>(c->ports[port].device_port);
}

bool alive(const jack_midi_port *p, jack_client *jc)
{
    return p && p->port && jc && p->client == jc;
}

void fetch_buffer(jack_midi_port *p, jack_nframes_t n, bool clear)
{
    p->stamp = g_step;
    p->buffer = dl_jack_port_get_buffer(p->port, n);
    if (clear && p->buffer) dl_jack_midi_clear_buffer(p->buffer);
}

// Inserts a queue entry into the pending list after every entry that is not
// due later (a signed difference of the times), so equal times keep the
// order in which they were sent.
void take_entry(int32_t index)
{
    const int32_t t = g_queue.events[index].time;
    int32_t j = g_pending_count;
    while (j > 0 && (int32_t)((uint32_t)g_queue.events[g_pending[j - 1]].time - (uint32_t)t) > 0) {
        g_pending[j] = g_pending[j - 1];
        j--;
    }
    g_pending[j] = (uint16_t)index;
    g_pending_count++;
}

void collect_input(jack_midi_port *p, jack_nframes_t n, int32_t cycle, int64_t rate,
                   int64_t latency)
{
    fetch_buffer(p, n, false);
    if (!p->buffer || !p->ring) return;
    const uint32_t count = dl_jack_midi_get_event_count(p->buffer);
    const int64_t back = 2 * latency * MIDI_TICKS_PER_SECOND / rate;
    for (uint32_t k = 0; k < count; k++) {
        jack_midi_event ev;
        if (dl_jack_midi_event_get(&ev, p->buffer, k) != 0 || ev.size == 0) continue;
        const int64_t t = (int64_t)cycle + (int64_t)ev.time * MIDI_TICKS_PER_SECOND / rate - back;
        // A full ring loses the message, as a slow reader must expect.
        midi_ring_store(ev.buffer, ev.size, (int32_t)(uint32_t)t, p->ring);
    }
}

void write_due(jack_nframes_t n, int32_t cycle, int64_t rate, int64_t latency, jack_client *jc)
{
    const int32_t w = g_queue.write_index.load(std::memory_order_acquire);
    while (g_taken != w) {
        take_entry(g_taken);
        g_taken = (g_taken + 1) & EVENT_MASK;
    }
    const int64_t cycle_ticks = (int64_t)n * MIDI_TICKS_PER_SECOND / rate;
    const int64_t lat_ticks = latency * MIDI_TICKS_PER_SECOND / rate;
    // Ticks to frames by a multiplication: k is rate / 50000 in 32.32 fixed
    // point, rounded up. For a tick count below 2^32 / 50000 the rounding
    // adds less than 1/50000 of a frame, less than the distance of any
    // non-integer f x rate / 50000 from the next integer, so the result is
    // the exact floor. Cycles longer than that (over 1.7 s) divide.
    const uint64_t k = (((uint64_t)rate << 32) + MIDI_TICKS_PER_SECOND - 1) / MIDI_TICKS_PER_SECOND;
    const bool multiply = cycle_ticks < ((int64_t)1 << 32) / MIDI_TICKS_PER_SECOND;
    int32_t done = 0;
    for (; done < g_pending_count; done++) {
        const int32_t idx = g_pending[done];
        const midi_event *e = &g_queue.events[idx];
        jack_midi_port *p = g_queue_ports[idx];
        if (!alive(p, jc)) {
            g_consumed[idx] = 1;
            continue;
        }
        const int64_t f =
            2 * lat_ticks + (int64_t)(int32_t)((uint32_t)e->time - (uint32_t)cycle);
        if (f - cycle_ticks >= 0) break;
        if (p->listed != g_step) {
            // A port beyond the list's room waits, with every later
            // message, for the next cycle.
            if (g_written_count == WRITTEN_PORTS) break;
            g_written[g_written_count++] = p;
            p->listed = g_step;
        }
        if (p->stamp != g_step) fetch_buffer(p, n, true);
        jack_nframes_t frame = 0;
        if (f > 0)
            frame = multiply ? (jack_nframes_t)(((uint64_t)f * k) >> 32)
                             : (jack_nframes_t)(f * rate / MIDI_TICKS_PER_SECOND);
        if (p->buffer) {
            uint8_t *dst = dl_jack_midi_event_reserve(p->buffer, frame, (size_t)e->size);
            if (dst) std::memcpy(dst, e->data, (size_t)e->size);
        }
        g_consumed[idx] = 1;
    }
    if (done > 0) {
        g_pending_count -= done;
        std::memmove(g_pending, g_pending + done, (size_t)g_pending_count * sizeof(g_pending[0]));
    }
    // Entries go back in the order they were sent, as far as all are written.
    int32_t i = g_queue.read_index.load(std::memory_order_relaxed);
    int32_t back = 0;
    while (i != g_taken && g_consumed[i]) {
        g_consumed[i] = 0;
        i = (i + 1) & EVENT_MASK;
        back++;
    }
    midi_ring_drop(back, &g_queue);
}

// ---------------------------------------------------------------------------
// Back-end functions

int32_t jm_client_open(midi_client *, const char *)
{
    if (sound_stream_initialised()) return 0;
    log_printf("JACK: MIDI client can not be opened if the audio stream is not initialized.\n");
    return -1;
}

int32_t jm_client_close(midi_client *)
{
    return 0;
}

int32_t jm_get_devices(midi_client *, char ***list, int32_t)
{
    char **names =
        static_cast<char **>(bmem_new(sizeof(char *), "device_midi_client_get_devices_jack"));
    char *name = static_cast<char *>(bmem_new(5, "device_midi_client_get_devices_jack"));
    if (!names || !name) {
        bmem_free(names);
        bmem_free(name);
        *list = nullptr;
        return 0;
    }
    std::memcpy(name, "JACK", 5);
    names[0] = name;
    *list = names;
    return 1;
}

bool add_open(jack_midi_port *p)
{
    const uint64_t want = (uint64_t)(g_open_count + 1) * sizeof(jack_midi_port *);
    if (!g_open || bmem_get_size(g_open) < want) {
        jack_midi_port **grown =
            g_open ? static_cast<jack_midi_port **>(bmem_resize(g_open, want * 2))
                   : static_cast<jack_midi_port **>(bmem_new(want * 4, "midi_jack_open_ports"));
        if (!grown) return false;
        g_open = grown;
    }
    g_open[g_open_count++] = p;
    return true;
}

// Takes a port out of every list the process thread reads; the ports lock
// is held.
void forget(jack_midi_port *p)
{
    for (int32_t i = 0; i < g_open_count; i++)
        if (g_open[i] == p) {
            g_open[i] = g_open[--g_open_count];
            break;
        }
    if (g_open_count == 0) {
        bmem_free(g_open);
        g_open = nullptr;
    }
    for (int32_t i = 0; i < g_written_count; i++)
        if (g_written[i] == p) {
            g_written[i] = g_written[--g_written_count];
            break;
        }
    const int32_t w = g_queue.write_index.load(std::memory_order_acquire);
    for (int32_t i = g_queue.read_index.load(std::memory_order_acquire); i != w;
         i = (i + 1) & EVENT_MASK)
        if (g_queue_ports[i] == p) g_queue_ports[i] = nullptr;
}

void free_port(jack_midi_port *p)
{
    bmem_free(p->ring);
    bmem_free(p);
}

int32_t jm_open_port(midi_client *c, int32_t port, const char *port_name, const char *,
                       int32_t flags)
{
    jack_client *jc = sound_jack_client();
    if (!jc) return -1;
    if (sound_jack_server_gone()) {
        log_printf("JACK: The server has shut down; no MIDI port can be opened.\n");
        return -1;
    }
    if (port < 0) return 0;
    const char *tag = "device_midi_client_open_port_jack";
    jack_midi_port *p = static_cast<jack_midi_port *>(bmem_new(sizeof(jack_midi_port), tag));
    if (!p) return -1;
    bmem_zero(p);
    p->input = (flags & MIDI_PORT_INPUT) != 0;
    // The ring is made here: the process callback, which fills it,
    // allocates nothing.
    if (p->input) {
        p->ring = static_cast<midi_ring *>(bmem_new(sizeof(midi_ring), tag));
        if (!p->ring) {
            bmem_free(p);
            return -1;
        }
        midi_ring_clear(p->ring);
    }
    p->client = jc;
    p->port = dl_jack_port_register(jc, port_name, MIDI_TYPE,
                                    p->input ? JACK_PORT_IS_INPUT : JACK_PORT_IS_OUTPUT, 0);
    p->stamp = p->listed = g_step - 1;
    if (p->port) {
        bmutex_lock(&g_ports_lock);
        const bool listed = add_open(p);
        bmutex_unlock(&g_ports_lock);
        if (!listed) {
            log_printf("JACK: no memory for the MIDI port list\n");
            dl_jack_port_unregister(jc, p->port);
            p->port = nullptr;
        }
    }
    c->ports[port].device_port = p;
    return 0;
}

int32_t jm_close_port(midi_client *c, int32_t port)
{
    if (port < 0) return 0;
    jack_midi_port *p = port_of(c, port);
    if (!p) return 0;
    jack_client *jc = sound_jack_client();
    bmutex_lock(&g_ports_lock);
    forget(p);
    bmutex_unlock(&g_ports_lock);
    // The port of a JACK client that has closed, or whose server has shut
    // down, went with it.
    const bool gone = jc && sound_jack_server_gone();
    if (p->port && p->client == jc && jc && !gone) dl_jack_port_unregister(jc, p->port);
    free_port(p);
    c->ports[port].device_port = nullptr;
    return jc ? 0 : -1;
}

midi_event *jm_get_event(midi_client *c, int32_t port)
{
    if (port < 0 || !sound_jack_client()) return nullptr;
    jack_midi_port *p = port_of(c, port);
    return p && p->ring ? midi_ring_get(p->ring) : nullptr;
}

int32_t jm_next_event(midi_client *c, int32_t port)
{
    if (port < 0 || !sound_jack_client()) return 0;
    jack_midi_port *p = port_of(c, port);
    if (p && p->ring) midi_ring_next(p->ring);
    return 0;
}

int32_t jm_send_event(midi_client *c, int32_t port, const midi_event *e)
{
    if (port < 0 || !sound_jack_client()) return 0;
    jack_midi_port *p = port_of(c, port);
    if (!p) return 0;
    // No cycle will ever take the message out of the queue.
    if (sound_jack_server_gone()) return -1;
    if (e->size > MIDI_RING_DATA) return -1;
    // The port is named before the entry is published, and the room is
    // checked before a byte is copied.
    g_queue_ports[midi_ring_next_index(&g_queue)] = p;
    return midi_ring_store(e->data, e->size, e->time, &g_queue) < 0 ? -1 : 0;
}

} // namespace

const midi_backend midi_jack_backend = {
    "JACK",       jm_client_open, jm_client_close, jm_get_devices, jm_open_port,
    jm_close_port, jm_get_event,  jm_next_event,   jm_send_event,
};

void midi_jack_install()
{
    sound_jack_set_midi_step(midi_jack_step);
}

void midi_jack_uninstall()
{
    sound_jack_set_midi_step(nullptr);
}

void midi_jack_step(jack_nframes_t n)
{
    const sound_stream *ss = sound_stream_get();
    if (bmutex_lock(&g_ports_lock) != 0) return;
    const int64_t rate = ss->sample_rate;
    if (rate > 0) {
        g_step++;
        const int32_t cycle = sound_jack_cycle_time;
        const int64_t latency = ss->latency;
        jack_client *jc = sound_jack_client();
        // Input first: an input connected to one of our own outputs reads
        // what that output held from the last cycle before it is cleared.
        for (int32_t i = 0; i < g_open_count; i++)
            if (g_open[i]->input && alive(g_open[i], jc))
                collect_input(g_open[i], n, cycle, rate, latency);
        // Buffers written in the last cycle would send their messages again.
        for (int32_t i = 0; i < g_written_count; i++)
            if (alive(g_written[i], jc) && g_written[i]->stamp != g_step)
                fetch_buffer(g_written[i], n, true);
        g_written_count = 0;
        write_due(n, cycle, rate, latency, jc);
    }
    bmutex_unlock(&g_ports_lock);
}

int32_t midi_jack_queued()
{
    return midi_ring_count(&g_queue);
}
