// The sequencer stand-in: a socket pair carries received events, and the
// rest of the interface records what it is asked.
#include "tests/support/midi_seq_double.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Handed out by d_open as the handle of the next client. It is null unless a double is installed,
// and it has no lock, so one double is installed at a time, before any client opens.
seq_double *g_next = nullptr;

// One received event on the wire: its address, its time and its bytes.
struct wire_head {
    // Four 32-bit fields with no padding, copied whole on both sides, so the message bytes begin
    // at offset 16.
    int32_t client;
    int32_t port;
    uint32_t sec;
    uint32_t nsec;
};
// Room for one packet with its head, which leaves 39984 bytes for the message; recv cuts off the
// rest of a longer packet.
constexpr size_t WIRE_MAX = 40000;

seq_double *D(void *seq)
{
    return static_cast<seq_double *>(seq);
}

int d_open(void **seq)
{
    // The handle is the double itself, stored before the check so that a failed open leaves the
    // caller a null handle.
    seq_double *d = g_next;
    *seq = d;
    if (!d) return -ENOENT;
    std::lock_guard<std::mutex> l(d->mutex);
    d->opens++;
    // A test sets a negative open_result to see a refused open; the attempt is counted all the
    // same.
    return d->open_result;
}

int d_close(void *seq)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    D(seq)->closes++;
    return 0;
}

int d_client_id(void *seq)
{
    // The answers are read without the mutex, so a test sets them before a client uses them.
    return D(seq)->client_id;
}

int d_set_client_name(void *seq, const char *name)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    D(seq)->client_name = name;
    return 0;
}

int d_start_queue(void *seq, const char *)
{
    return D(seq)->queue_id;
}

int d_free_queue(void *seq, int)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    D(seq)->queues_freed++;
    return 0;
}

int d_create_port(void *seq, const char *, unsigned int, unsigned int)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    // Numbers count up and are not reused after a deletion, so created and deleted can be matched
    // by number.
    const int id = D(seq)->next_port++;
    D(seq)->created.push_back(id);
    return id;
}

int d_delete_port(void *seq, int port)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    D(seq)->deleted.push_back(port);
    return 0;
}

int d_subscribe(void *seq, int sc, int sp, int dc, int dp, int queue)
{
    std::lock_guard<std::mutex> l(D(seq)->mutex);
    D(seq)->subscriptions.push_back({sc, sp, dc, dp, queue});
    return 0;
}

// Reads one message without blocking and encodes it as the sequencer would
// hand it over; positive when another message waits.
int d_event_input(void *seq, snd_seq_event_t **ev)
{
    seq_double *d = D(seq);
    static thread_local uint8_t buf[WIRE_MAX];
    // The packet socket keeps message boundaries, so one recv takes exactly one delivery. An empty
    // queue, an error or a packet shorter than the head all come out as -EAGAIN.
    const ssize_t n = recv(d->sock[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n < (ssize_t)sizeof(wire_head)) return -EAGAIN;
    wire_head h;
    std::memcpy(&h, buf, sizeof h);
    // Drops a half-read message or running status from the delivery before, so that each one is
    // parsed by itself.
    snd_midi_event_reset_encode(d->encoder);
    snd_seq_ev_clear(&d->current);
    snd_midi_event_encode(d->encoder, buf + sizeof h, (long)(n - sizeof h), &d->current);
    // MIDI bytes carry no address or time, so both come from the head; the casts keep the low
    // eight bits.
    d->current.dest.client = (unsigned char)h.client;
    d->current.dest.port = (unsigned char)h.port;
    d->current.flags |= SND_SEQ_TIME_STAMP_REAL;
    d->current.time.time.tv_sec = h.sec;
    d->current.time.time.tv_nsec = h.nsec;
    *ev = &d->current;
    pollfd p = {d->sock[0], POLLIN, 0};
    // A poll with zero timeout looks for a further packet without taking it, which tells the
    // caller whether to call again.
    return poll(&p, 1, 0) > 0 ? 1 : 0;
}

int d_event_output(void *seq, snd_seq_event_t *ev)
{
    seq_double *d = D(seq);
    std::lock_guard<std::mutex> l(d->mutex);
    seq_double_sent s;
    // A shallow copy: for an event with variable-length data the pointer inside still leads to the
    // sender's memory, so tests should compare bytes, which is a copy of its own.
    s.ev = *ev;
    uint8_t bytes[256];
    snd_midi_event_reset_decode(d->decoder);
    const long n = snd_midi_event_decode(d->decoder, bytes, sizeof bytes, ev);
    // An event that gives no MIDI bytes is still recorded, with bytes left empty.
    if (n > 0) s.bytes.assign(bytes, bytes + n);
    d->sent.push_back(s);
    return 0;
}

int d_poll_count(void *)
{
    return 1;
}

int d_poll_fill(void *seq, struct pollfd *fds, unsigned int space)
{
    if (space < 1) return 0;
    fds[0].fd = D(seq)->sock[0];
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    return 1;
}

void d_each_port(void *seq, midi_seq_port_fn fn, void *user)
{
    for (const seq_double_port &p : D(seq)->ports) {
        // The name is borrowed from the port's string, so the callback must copy it to keep it;
        // returning false ends the walk.
        const midi_seq_port_info info = {p.client, p.port, p.name.c_str(), p.capability};
        if (!fn(&info, user)) return;
    }
}

// Filled by position, so the order here must follow the members of midi_seq_ops.
const midi_seq_ops double_ops = {
    d_open,         d_close,        d_client_id,     d_set_client_name, d_start_queue,
    d_free_queue,   d_create_port,  d_delete_port,   d_subscribe,       d_event_input,
    d_event_output, d_poll_count,   d_poll_fill,     d_each_port,
};

} // namespace

// On false nothing is installed, but the sockets or a coder may exist already; seq_double_stop
// copes with such a half-made double.
bool seq_double_start(seq_double *d)
{
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, d->sock) != 0) return false;
    if (snd_midi_event_new(WIRE_MAX, &d->encoder) < 0) return false;
    if (snd_midi_event_new(WIRE_MAX, &d->decoder) < 0) return false;
    // Without running status each recorded event has its status byte: two notes in a row give 90
    // 3C 40 and 90 3E 40, not 3E 40 for the second.
    snd_midi_event_no_status(d->decoder, 1);
    g_next = d;
    midi_alsa_set_seq_ops(&double_ops);
    return true;
}

void seq_double_stop(seq_double *d)
{
    // Clients must be closed before this, since a receive thread still running would use the
    // descriptors and the encoder released below.
    midi_alsa_set_seq_ops(nullptr);
    g_next = nullptr;
    for (int &s : d->sock)
        if (s >= 0) {
            close(s);
            s = -1;
        }
    if (d->encoder) snd_midi_event_free(d->encoder);
    if (d->decoder) snd_midi_event_free(d->decoder);
    d->encoder = d->decoder = nullptr;
}

bool seq_double_deliver(seq_double *d, int32_t client, int32_t port, uint32_t sec, uint32_t nsec,
                        const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> buf(sizeof(wire_head) + bytes.size());
    const wire_head h = {client, port, sec, nsec};
    std::memcpy(buf.data(), &h, sizeof h);
    if (!bytes.empty()) std::memcpy(buf.data() + sizeof h, bytes.data(), bytes.size());
    for (;;) {
        // A packet is sent whole or not at all, so only an interrupted call is worth repeating.
        // The call blocks while the socket's buffer is full.
        const ssize_t n = send(d->sock[1], buf.data(), buf.size(), 0);
        if (n == (ssize_t)buf.size()) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}
