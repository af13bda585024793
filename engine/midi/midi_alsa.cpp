// ALSA sequencer back-end: clients with a queue and a receive thread, ports
// connected to sequencer ports by name, sending through the MIDI event coder.
#include "engine/midi/midi_alsa.h"
#include "engine/sound/sound_alsa_api.h"

#include <atomic>
#include <cerrno>
#include <alloca.h>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"

namespace {

constexpr int32_t CODER_BYTES = 32768;
constexpr int32_t POLL_MS = 1000;
constexpr int32_t JOIN_MS = 1000;
constexpr int32_t FIRST_DEVICES = 128;
constexpr uint8_t WAKE_REBUILD = 1;
constexpr uint8_t WAKE_EXIT = 0;
constexpr unsigned int INPUT_CAPS = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned int OUTPUT_CAPS = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;

struct alsa_midi_port {
    int32_t port_id;
    midi_ring ring;
};

// The receive thread's own view of the ports: sequencer port id and ring.
// The API side builds a new table under the MIDI mutex whenever a port opens
// or closes and offers it; the thread takes it over at its next look and
// says which one it uses, and only then are the rings that the new table no
// longer holds given back. So the thread never reads the ports array, which
// open_port may move, nor a ring that close_port has freed.
struct alsa_route {
    int32_t port_id;
    midi_ring *ring;
};

struct alsa_routes {
    uint32_t serial;
    int32_t count;
    alsa_route route[1];
};

// A port record waiting until the thread uses a table without it.
struct alsa_retired {
    alsa_midi_port *port;
    uint32_t serial;
};

struct alsa_midi_client {
    void *seq;
    const midi_seq_ops *ops;
    int32_t client_id;
    int32_t queue;
    int32_t start_time;
    // One coder per direction: the thread decodes while senders encode.
    snd_midi_event_t *encoder;
    snd_midi_event_t *decoder;
    uint8_t decode_buffer[CODER_BYTES];
    bthread thread;
    int pipe_read;
    int pipe_write;
    std::atomic<uint8_t> exit;

    std::atomic<alsa_routes *> offered;
    std::atomic<uint32_t> adopted;
    alsa_routes *current; // the thread's table
    uint32_t serial;      // of the newest table offered
    alsa_retired *retired; // engine block, null when none wait
    int32_t retired_count;
};

const midi_seq_ops *g_ops = nullptr;

const midi_seq_ops *ops_in_use()
{
    return g_ops ? g_ops : &midi_seq_alsa_ops;
}

alsa_midi_client *record_of(const midi_client *c)
{
    return c ? static_cast<alsa_midi_client *>(c->device) : nullptr;
}

alsa_midi_port *port_of(const midi_client *c, int32_t port)
{
    return static_cast<alsa_midi_port *>(c->ports[port].device_port);
}

// ---------------------------------------------------------------------------
// The receive thread's table

void wake(alsa_midi_client *ac, uint8_t byte)
{
    // A full pipe already holds a wake-up, and the thread also looks for an
    // offered table before every wait.
    ssize_t r;
    do {
        r = write(ac->pipe_write, &byte, 1);
    } while (r < 0 && errno == EINTR);
}

// Offers the thread a table of the client's open ports; false when there
// was no memory for it (the thread keeps the table it has).
bool offer_routes(const midi_client *c, alsa_midi_client *ac)
{
    const int32_t n = midi_client_port_count(c);
    int32_t open = 0;
    for (int32_t i = 0; i < n; i++)
        if (c->ports[i].device_port) open++;
    alsa_routes *t = static_cast<alsa_routes *>(
        bmem_new(sizeof(alsa_routes) + (uint64_t)open * sizeof(alsa_route), "midi_client_thread"));
    if (!t) {
        log_printf("MIDI: no memory for the receive table\n");
        return false;
    }
    t->serial = ++ac->serial;
    t->count = 0;
    for (int32_t i = 0; i < n; i++) {
        alsa_midi_port *p = port_of(c, i);
        if (!p) continue;
        t->route[t->count].port_id = p->port_id;
        t->route[t->count].ring = &p->ring;
        t->count++;
    }
    // A table the thread never took is replaced, and it can be freed here:
    // the exchange hands it to exactly one side.
    bmem_free(ac->offered.exchange(t, std::memory_order_acq_rel));
    wake(ac, WAKE_REBUILD);
    return true;
}

// Frees the port records that no table in the thread's hands refers to.
void reap(alsa_midi_client *ac, bool all)
{
    const uint32_t used = ac->adopted.load(std::memory_order_acquire);
    int32_t kept = 0;
    for (int32_t i = 0; i < ac->retired_count; i++) {
        alsa_retired r = ac->retired[i];
        if (all || (int32_t)(used - r.serial) >= 0)
            bmem_free(r.port);
        else
            ac->retired[kept++] = r;
    }
    ac->retired_count = kept;
    if (kept == 0) {
        bmem_free(ac->retired);
        ac->retired = nullptr;
    }
}

// Keeps a closed port's record until the thread has moved to a table of
// that serial or a later one; when there is no room to remember it, waits
// for that here.
void retire(alsa_midi_client *ac, alsa_midi_port *p, uint32_t serial)
{
    const uint64_t want = (uint64_t)(ac->retired_count + 1) * sizeof(alsa_retired);
    alsa_retired *grown =
        ac->retired ? static_cast<alsa_retired *>(bmem_resize(ac->retired, want))
                    : static_cast<alsa_retired *>(bmem_new(want, "device_midi_client_close_port"));
    if (!grown) {
        // Without room to wait, wait for the thread here instead.
        for (int i = 0; i < 200 && (int32_t)(ac->adopted.load() - serial) < 0; i++)
            time_sleep(5);
        if ((int32_t)(ac->adopted.load() - serial) >= 0) bmem_free(p);
        return;
    }
    ac->retired = grown;
    ac->retired[ac->retired_count++] = {p, serial};
}

void adopt(alsa_midi_client *ac)
{
    alsa_routes *t = ac->offered.exchange(nullptr, std::memory_order_acq_rel);
    if (!t) return;
    bmem_free(ac->current);
    ac->current = t;
    ac->adopted.store(t->serial, std::memory_order_release);
}

// Decodes one received event and stores it in its port's ring; events for
// another client or for no open port are dropped.
void deliver(alsa_midi_client *ac, const snd_seq_event_t *ev)
{
    if (ev->dest.client != ac->client_id) return;
    const long n = alsa_api.snd_midi_event_decode(ac->decoder, ac->decode_buffer, CODER_BYTES, ev);
    if (n <= 0 || !ac->current) return;
    for (int32_t i = 0; i < ac->current->count; i++) {
        const alsa_route &r = ac->current->route[i];
        if (r.port_id != ev->dest.port) continue;
        const int32_t t =
            midi_seq_time_to_ticks(ev->time.time.tv_sec, ev->time.time.tv_nsec, ac->start_time);
        midi_ring_store(ac->decode_buffer, (uint64_t)n, t, r.ring);
        return;
    }
}

void *midi_client_thread(void *user)
{
    alsa_midi_client *ac = static_cast<alsa_midi_client *>(user);
    int n = ac->ops->poll_count(ac->seq);
    if (n < 0) n = 0;
    pollfd *fds = static_cast<pollfd *>(bmem_new((uint64_t)(n + 1) * sizeof(pollfd), __func__));
    if (!fds) {
        log_printf("MIDI: the receive thread has no memory for its poll set\n");
        return nullptr;
    }
    if (n > 0) n = ac->ops->poll_fill(ac->seq, fds, (unsigned int)n);
    if (n < 0) n = 0;
    fds[n].fd = ac->pipe_read;
    fds[n].events = POLLIN;

    bool more = false;
    while (!ac->exit.load(std::memory_order_acquire)) {
        adopt(ac);
        bool input = more;
        bool woken = false;
        if (!more) {
            for (int i = 0; i <= n; i++)
                fds[i].revents = 0;
            if (poll(fds, (nfds_t)(n + 1), POLL_MS) <= 0) continue;
            for (int i = 0; i < n; i++)
                if (fds[i].revents) input = true;
            woken = (fds[n].revents & POLLIN) != 0;
        }
        if (input && !ac->exit.load(std::memory_order_acquire)) {
            snd_seq_event_t *ev = nullptr;
            const int r = ac->ops->event_input(ac->seq, &ev);
            more = r > 0;
            // A table offered while the thread waited covers the ports
            // opened meanwhile, which the event may be for.
            adopt(ac);
            if (r >= 0 && ev) deliver(ac, ev);
        }
        if (woken) {
            // Byte 1 asks for the new table, taken at the top of the loop;
            // byte 0 comes with the exit flag.
            uint8_t byte = 0;
            if (read(ac->pipe_read, &byte, 1) < 0 && errno != EINTR && errno != EAGAIN) break;
        }
    }
    bmem_free(fds);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Clients

// Undoes an opening or a closing: everything the record holds, in reverse
// order of making it. The thread must not run.
void free_client_parts(alsa_midi_client *ac)
{
    if (ac->pipe_read >= 0) close(ac->pipe_read);
    if (ac->pipe_write >= 0) close(ac->pipe_write);
    ac->pipe_read = ac->pipe_write = -1;
    if (ac->encoder) alsa_api.snd_midi_event_free(ac->encoder);
    if (ac->decoder) alsa_api.snd_midi_event_free(ac->decoder);
    ac->encoder = ac->decoder = nullptr;
    if (ac->queue >= 0) ac->ops->free_queue(ac->seq, ac->queue);
    ac->queue = -1;
}

void free_record(midi_client *c, alsa_midi_client *ac)
{
    reap(ac, true);
    bmem_free(ac->current);
    bmem_free(ac->offered.exchange(nullptr));
    bmem_free(ac);
    c->device = nullptr;
}

int32_t alsa_client_open(midi_client *c, const char *name)
{
    alsa_midi_client *ac =
        static_cast<alsa_midi_client *>(bmem_new(sizeof(alsa_midi_client), "device_midi_client_open"));
    if (!ac) return -1;
    bmem_zero(ac);
    ac->ops = ops_in_use();
    ac->queue = -1;
    ac->pipe_read = ac->pipe_write = -1;
    c->device = ac;

    const int r = ac->ops->open(&ac->seq);
    if (r < 0) {
        log_printf("snd_seq_open() error %d\n", r);
        ac->seq = nullptr;
        free_record(c, ac);
        return -1;
    }
    ac->ops->set_client_name(ac->seq, name);
    ac->client_id = ac->ops->client_id(ac->seq);
    ac->queue = ac->ops->start_queue(ac->seq, "queue");
    bool ok = ac->queue >= 0;
    if (!ok) log_printf("snd_seq_alloc_named_queue() error %d\n", ac->queue);
    ac->start_time = (int32_t)time_ticks_hires();
    if (ok && (alsa_api.snd_midi_event_new(CODER_BYTES, &ac->encoder) < 0 ||
               alsa_api.snd_midi_event_new(CODER_BYTES, &ac->decoder) < 0)) {
        log_printf("snd_midi_event_new() error\n");
        ok = false;
    }
    // Every decoded message carries its status byte: a reader sees each one
    // on its own.
    if (ok) alsa_api.snd_midi_event_no_status(ac->decoder, 1);
    int fds[2] = {-1, -1};
    if (ok && pipe(fds) != 0) {
        log_printf("pipe() error %d\n", errno);
        ok = false;
    }
    ac->pipe_read = fds[0];
    ac->pipe_write = fds[1];
    if (ok && bthread_create(&ac->thread, midi_client_thread, ac) != 0) ok = false;
    if (!ok) {
        // Nothing of a failed opening stays: no half record whose close
        // would write to and close descriptor 0.
        free_client_parts(ac);
        ac->ops->close(ac->seq);
        free_record(c, ac);
        return -1;
    }
    return 0;
}

int32_t alsa_client_close(midi_client *c)
{
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return -1;
    if (ac->pipe_write >= 0) {
        ac->exit.store(1, std::memory_order_release);
        wake(ac, WAKE_EXIT);
        bthread_destroy(&ac->thread, JOIN_MS);
    }
    free_client_parts(ac);
    const int r = ac->ops->close(ac->seq);
    if (r < 0) {
        log_printf("snd_seq_close() error %d\n", r);
        return -1;
    }
    free_record(c, ac);
    return 0;
}

// ---------------------------------------------------------------------------
// Device lists and names

struct device_search {
    const char *name;
    int32_t client;
    int32_t port;
};

bool match_port(const midi_seq_port_info *info, void *user)
{
    device_search *s = static_cast<device_search *>(user);
    if (!midi_name_matches(s->name, info->client, info->port, info->name)) return true;
    s->client = info->client;
    s->port = info->port;
    return false;
}

bool find_midi_client(alsa_midi_client *ac, const char *name, int32_t *client, int32_t *port)
{
    device_search s = {name, -1, -1};
    ac->ops->each_port(ac->seq, match_port, &s);
    *client = s.client;
    *port = s.port;
    return s.client >= 0;
}

struct device_list {
    int32_t flags;
    char **names;
    int32_t count;
    bool failed;
};

bool list_port(const midi_seq_port_info *info, void *user)
{
    device_list *l = static_cast<device_list *>(user);
    const bool source = (l->flags & MIDI_PORT_READ) && (info->capability & SND_SEQ_PORT_CAP_READ);
    const bool sink = (l->flags & MIDI_PORT_WRITE) && (info->capability & SND_SEQ_PORT_CAP_WRITE);
    if (!source && !sink) return true;
    const uint64_t room = l->names ? bmem_get_size(l->names) / sizeof(char *) : 0;
    if ((uint64_t)l->count == room) {
        const uint64_t want = (room ? room * 2 : FIRST_DEVICES) * sizeof(char *);
        char **grown = l->names ? static_cast<char **>(bmem_resize(l->names, want))
                                : static_cast<char **>(bmem_new(want, "device_midi_client_get_devices"));
        if (!grown) {
            l->failed = true;
            return false;
        }
        l->names = grown;
    }
    const char *name = info->name ? info->name : "";
    const uint64_t n = midi_name_length(name);
    char *copy = static_cast<char *>(bmem_new(n + 1, "device_midi_client_get_devices"));
    if (!copy) {
        l->failed = true;
        return false;
    }
    std::memcpy(copy, name, n);
    copy[n] = 0;
    l->names[l->count++] = copy;
    return true;
}

int32_t alsa_get_devices(midi_client *c, char ***list, int32_t flags)
{
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return 0;
    *list = nullptr;
    device_list l = {flags, nullptr, 0, false};
    ac->ops->each_port(ac->seq, list_port, &l);
    if (l.failed) log_printf("MIDI: no memory for the device list\n");
    *list = l.names;
    return l.count;
}

// ---------------------------------------------------------------------------
// Ports

int32_t alsa_open_port(midi_client *c, int32_t port, const char *port_name,
                       const char *device_name, int32_t flags)
{
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return -1;
    reap(ac, false);
    alsa_midi_port *ap = static_cast<alsa_midi_port *>(
        bmem_new(sizeof(alsa_midi_port), "device_midi_client_open_port"));
    if (!ap) return -1;
    bmem_zero(ap);
    midi_ring_clear(&ap->ring);

    const uint64_t cn = std::strlen(c->name), pn = std::strlen(port_name);
    char *full = static_cast<char *>(bmem_new(cn + pn + 2, "device_midi_client_open_port"));
    if (!full) {
        bmem_free(ap);
        return -1;
    }
    std::memcpy(full, c->name, cn);
    full[cn] = ' ';
    std::memcpy(full + cn + 1, port_name, pn + 1);
    const bool input = (flags & MIDI_PORT_INPUT) != 0;
    const int id = ac->ops->create_port(ac->seq, full, input ? INPUT_CAPS : OUTPUT_CAPS,
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    bmem_free(full);
    if (id < 0) {
        log_printf("snd_seq_create_simple_port error %d\n", id);
        bmem_free(ap);
        return -1;
    }
    ap->port_id = id;

    int32_t dc = -1, dp = -1;
    if (find_midi_client(ac, device_name, &dc, &dp)) {
        const int r = input ? ac->ops->subscribe(ac->seq, dc, dp, ac->client_id, id, ac->queue)
                            : ac->ops->subscribe(ac->seq, ac->client_id, id, dc, dp, ac->queue);
        if (r < 0) {
            ac->ops->delete_port(ac->seq, id);
            log_printf("snd_seq_subscribe_port error %d\n", r);
            bmem_free(ap);
            return -1;
        }
    }
    // A device that is not there leaves the port open without a connection.
    c->ports[port].device_port = ap;
    offer_routes(c, ac);
    return 0;
}

int32_t alsa_close_port(midi_client *c, int32_t port)
{
    if (port < 0) return 0;
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return -1;
    alsa_midi_port *ap = port_of(c, port);
    if (!ap) return 0;
    ac->ops->delete_port(ac->seq, ap->port_id);
    c->ports[port].device_port = nullptr;
    // Without a new table the thread's table may still hold the ring: the
    // record then waits for the next table that is offered.
    const bool offered = offer_routes(c, ac);
    retire(ac, ap, offered ? ac->serial : ac->serial + 1);
    reap(ac, false);
    return 0;
}

midi_event *alsa_get_event(midi_client *c, int32_t port)
{
    if (port < 0) return nullptr;
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return nullptr;
    alsa_midi_port *ap = port_of(c, port);
    return ap ? midi_ring_get(&ap->ring) : nullptr;
}

int32_t alsa_next_event(midi_client *c, int32_t port)
{
    if (port < 0) return 0;
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return -1;
    alsa_midi_port *ap = port_of(c, port);
    if (ap) midi_ring_next(&ap->ring);
    return 0;
}

int32_t alsa_send_event(midi_client *c, int32_t port, const midi_event *e)
{
    if (port < 0) return 0;
    alsa_midi_client *ac = record_of(c);
    if (!ac || !ac->seq) return -1;
    alsa_midi_port *ap = port_of(c, port);
    if (!ap) return 0;
    uint64_t at = 0;
    while (at < e->size) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        const long used = alsa_api.snd_midi_event_encode(ac->encoder, e->data + at, (long)(e->size - at), &ev);
        if (used <= 0) {
            log_printf("snd_midi_event_encode() error %d\n", (int)used);
            return 0;
        }
        at += (uint64_t)used;
        if (ev.type == SND_SEQ_EVENT_NONE) {
            log_printf("send_event: SND_SEQ_EVENT_NONE\n");
            continue;
        }
        snd_seq_ev_set_source(&ev, ap->port_id);
        snd_seq_ev_set_subs(&ev);
        snd_seq_real_time_t rt;
        midi_ticks_to_seq_time(e->time, ac->start_time, &rt.tv_sec, &rt.tv_nsec);
        snd_seq_ev_schedule_real(&ev, ac->queue, 0, &rt);
        ac->ops->event_output(ac->seq, &ev);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// libasound's sequencer

int seq_open(void **seq)
{
    snd_seq_t *s = nullptr;
    const int r = alsa_api.snd_seq_open(&s, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    *seq = s;
    return r;
}

snd_seq_t *S(void *seq)
{
    return static_cast<snd_seq_t *>(seq);
}

int seq_close(void *seq)
{
    return alsa_api.snd_seq_close(S(seq));
}

int seq_client_id(void *seq)
{
    return alsa_api.snd_seq_client_id(S(seq));
}

int seq_set_client_name(void *seq, const char *name)
{
    return alsa_api.snd_seq_set_client_name(S(seq), name);
}

int seq_start_queue(void *seq, const char *name)
{
    const int q = alsa_api.snd_seq_alloc_named_queue(S(seq), name);
    if (q < 0) return q;
    alsa_api.snd_seq_control_queue(S(seq), q, SND_SEQ_EVENT_START, 0, nullptr);
    alsa_api.snd_seq_drain_output(S(seq));
    alsa_api.snd_seq_sync_output_queue(S(seq));
    return q;
}

int seq_free_queue(void *seq, int queue)
{
    return alsa_api.snd_seq_free_queue(S(seq), queue);
}

int seq_create_port(void *seq, const char *name, unsigned int caps, unsigned int type)
{
    return alsa_api.snd_seq_create_simple_port(S(seq), name, caps, type);
}

int seq_delete_port(void *seq, int port)
{
    return alsa_api.snd_seq_delete_simple_port(S(seq), port);
}

int seq_subscribe(void *seq, int sender_client, int sender_port, int dest_client, int dest_port,
                  int queue)
{
    // libasound's alloca macros would call the library directly: the sizes
    // come through the table here.
    const size_t sub_size = alsa_api.snd_seq_port_subscribe_sizeof();
    snd_seq_port_subscribe_t *sub = static_cast<snd_seq_port_subscribe_t *>(alloca(sub_size));
    std::memset(sub, 0, sub_size);
    snd_seq_addr_t sender, dest;
    sender.client = (unsigned char)sender_client;
    sender.port = (unsigned char)sender_port;
    dest.client = (unsigned char)dest_client;
    dest.port = (unsigned char)dest_port;
    alsa_api.snd_seq_port_subscribe_set_sender(sub, &sender);
    alsa_api.snd_seq_port_subscribe_set_dest(sub, &dest);
    alsa_api.snd_seq_port_subscribe_set_queue(sub, queue);
    alsa_api.snd_seq_port_subscribe_set_time_update(sub, 1);
    alsa_api.snd_seq_port_subscribe_set_time_real(sub, 1);
    return alsa_api.snd_seq_subscribe_port(S(seq), sub);
}

int seq_event_input(void *seq, snd_seq_event_t **ev)
{
    return alsa_api.snd_seq_event_input(S(seq), ev);
}

int seq_event_output(void *seq, snd_seq_event_t *ev)
{
    const int r = alsa_api.snd_seq_event_output(S(seq), ev);
    return r < 0 ? r : alsa_api.snd_seq_drain_output(S(seq));
}

int seq_poll_count(void *seq)
{
    return alsa_api.snd_seq_poll_descriptors_count(S(seq), POLLIN);
}

int seq_poll_fill(void *seq, struct pollfd *fds, unsigned int space)
{
    return alsa_api.snd_seq_poll_descriptors(S(seq), fds, space, POLLIN);
}

void seq_each_port(void *seq, midi_seq_port_fn fn, void *user)
{
    const size_t ci_size = alsa_api.snd_seq_client_info_sizeof();
    const size_t pi_size = alsa_api.snd_seq_port_info_sizeof();
    snd_seq_client_info_t *ci = static_cast<snd_seq_client_info_t *>(alloca(ci_size));
    snd_seq_port_info_t *pi = static_cast<snd_seq_port_info_t *>(alloca(pi_size));
    std::memset(ci, 0, ci_size);
    std::memset(pi, 0, pi_size);
    alsa_api.snd_seq_client_info_set_client(ci, -1);
    while (alsa_api.snd_seq_query_next_client(S(seq), ci) >= 0) {
        const int client = alsa_api.snd_seq_client_info_get_client(ci);
        alsa_api.snd_seq_port_info_set_client(pi, client);
        alsa_api.snd_seq_port_info_set_port(pi, -1);
        while (alsa_api.snd_seq_query_next_port(S(seq), pi) >= 0) {
            midi_seq_port_info info = {client, alsa_api.snd_seq_port_info_get_port(pi),
                                       alsa_api.snd_seq_port_info_get_name(pi),
                                       alsa_api.snd_seq_port_info_get_capability(pi)};
            if (!fn(&info, user)) return;
        }
    }
}

} // namespace

const midi_seq_ops midi_seq_alsa_ops = {
    seq_open,        seq_close,       seq_client_id,  seq_set_client_name, seq_start_queue,
    seq_free_queue,  seq_create_port, seq_delete_port, seq_subscribe,      seq_event_input,
    seq_event_output, seq_poll_count, seq_poll_fill,  seq_each_port,
};

const midi_backend midi_alsa_backend = {
    "ALSA",         alsa_client_open, alsa_client_close, alsa_get_devices, alsa_open_port,
    alsa_close_port, alsa_get_event,  alsa_next_event,   alsa_send_event,
};

void midi_alsa_set_seq_ops(const midi_seq_ops *ops)
{
    g_ops = ops;
}

int32_t midi_alsa_port_id(const midi_client *c, int32_t port)
{
    if (!record_of(c) || port < 0 || port >= midi_client_port_count(c)) return -1;
    const alsa_midi_port *p = port_of(c, port);
    return p ? p->port_id : -1;
}

int32_t midi_alsa_client_id(const midi_client *c)
{
    const alsa_midi_client *ac = record_of(c);
    return ac ? ac->client_id : -1;
}

int32_t midi_alsa_start_time(const midi_client *c)
{
    const alsa_midi_client *ac = record_of(c);
    return ac ? ac->start_time : 0;
}
