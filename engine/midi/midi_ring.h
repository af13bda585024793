// midi_ring: the received-message queue of one MIDI port and the send queue
// of JACK MIDI: a 32 KB ring of message bytes and a ring of 2048 events, with
// one writer and one reader; and the small pure helpers of the MIDI layer
// (sequencer time of a tick stamp, device-name matching).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

enum {
    MIDI_RING_DATA = 32768,
    MIDI_RING_EVENTS = 2048,
    MIDI_TICKS_PER_SECOND = 50000,
};

// One MIDI message: its time in time_ticks_hires units (1/50000 s), its size
// in bytes and a pointer to its raw bytes.
struct midi_event {
    int32_t time;
    uint64_t size;
    uint8_t *data;
};

// A message never wraps round the data ring: one that does not fit before
// the end starts at offset 0. The writer alone moves the write offset and
// index, the reader alone the read offset and index; each side publishes
// its positions with release stores, so the other sees the bytes and the
// event entry before it sees the position that covers them.
struct midi_ring {
    uint8_t data[MIDI_RING_DATA];
    midi_event events[MIDI_RING_EVENTS];
    std::atomic<int32_t> read_offset;
    std::atomic<int32_t> write_offset;
    std::atomic<int32_t> read_index;
    std::atomic<int32_t> write_index;
};

// Empties the ring (both sides must be idle).
void midi_ring_clear(midi_ring *r);

// The writer's side: stores len bytes with time t. The event index used, or
// -1 when the message does not fit in the free bytes or the event ring is
// full (the message is then dropped and nothing changes).
int32_t midi_ring_store(const uint8_t *bytes, uint64_t len, int32_t t, midi_ring *r);
// The index the next stored message will take (the writer's own position).
int32_t midi_ring_next_index(const midi_ring *r);

// The reader's side: the oldest unread event, or null when there is none;
// it stays valid until midi_ring_next.
midi_event *midi_ring_get(midi_ring *r);
// Drops the oldest unread event and gives its bytes back; nothing when the
// ring is empty.
void midi_ring_next(midi_ring *r);
// Drops the n oldest unread events (n at most the unread count).
void midi_ring_drop(int32_t n, midi_ring *r);
// Unread events, from the reader's side.
int32_t midi_ring_count(const midi_ring *r);

// The sequencer's real time (seconds, nanoseconds) of an event stamped t,
// for a queue started at start: the signed difference, so that a stamp
// before the start is played at once instead of a day later.
void midi_ticks_to_seq_time(int32_t t, int32_t start, uint32_t *sec, uint32_t *nsec);
// The inverse, for received events: the stamp of a sequencer time.
int32_t midi_seq_time_to_ticks(uint32_t sec, uint32_t nsec, int32_t start);

// Whether a device name given by a program names the sequencer port
// (client, port) called port_name: either "client:port" in decimal, or the
// port's name with its trailing blanks removed.
bool midi_name_matches(const char *name, int32_t client, int32_t port, const char *port_name);
// Length of a name without its trailing blanks.
uint64_t midi_name_length(const char *port_name);

// The ring's operations run once per message on the receive and process
// threads; they are defined here so that callers inline them.
inline int32_t midi_ring_store(const uint8_t *bytes, uint64_t len, int32_t t, midi_ring *r)
{
    constexpr int32_t DATA_MASK = MIDI_RING_DATA - 1;
    constexpr int32_t EVENT_MASK = MIDI_RING_EVENTS - 1;
    if (len == 0 || len > (uint64_t)MIDI_RING_DATA - 1) return -1;
    const int32_t w = r->write_offset.load(std::memory_order_relaxed);
    const int32_t rd = r->read_offset.load(std::memory_order_acquire);
    const int32_t n = (int32_t)len;
    // A message that would cross the end starts again at 0; the bytes
    // skipped count as used until the reader passes them.
    const int32_t skip = w + n > MIDI_RING_DATA ? MIDI_RING_DATA - w : 0;
    const int32_t free_bytes = (rd - w - 1) & DATA_MASK;
    if (skip + n > free_bytes) return -1;
    const int32_t wi = r->write_index.load(std::memory_order_relaxed);
    const int32_t ri = r->read_index.load(std::memory_order_acquire);
    if (((ri - wi) & EVENT_MASK) == 1) return -1;

    const int32_t at = (w + skip) & DATA_MASK;
    std::memcpy(r->data + at, bytes, (size_t)n);
    midi_event *e = &r->events[wi];
    e->time = t;
    e->size = len;
    e->data = r->data + at;
    r->write_offset.store((w + skip + n) & DATA_MASK, std::memory_order_relaxed);
    r->write_index.store((wi + 1) & EVENT_MASK, std::memory_order_release);
    return wi;
}

inline int32_t midi_ring_next_index(const midi_ring *r)
{
    return r->write_index.load(std::memory_order_relaxed);
}

inline midi_event *midi_ring_get(midi_ring *r)
{
    const int32_t ri = r->read_index.load(std::memory_order_relaxed);
    if (ri == r->write_index.load(std::memory_order_acquire)) return nullptr;
    return &r->events[ri];
}

inline void midi_ring_drop(int32_t n, midi_ring *r)
{
    if (n <= 0) return;
    constexpr int32_t EVENT_MASK = MIDI_RING_EVENTS - 1;
    const int32_t ri = r->read_index.load(std::memory_order_relaxed);
    const midi_event *e = &r->events[(ri + n - 1) & EVENT_MASK];
    const int32_t end = (int32_t)((e->data - r->data) + (int64_t)e->size) & (MIDI_RING_DATA - 1);
    // The bytes are given back before the entries, so a writer that sees a
    // free entry also sees the free bytes.
    r->read_offset.store(end, std::memory_order_release);
    r->read_index.store((ri + n) & EVENT_MASK, std::memory_order_release);
}

inline void midi_ring_next(midi_ring *r)
{
    const int32_t ri = r->read_index.load(std::memory_order_relaxed);
    if (ri != r->write_index.load(std::memory_order_acquire)) midi_ring_drop(1, r);
}
