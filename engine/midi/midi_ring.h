// midi_ring: the received-message queue of one MIDI port and the send queue
// of JACK MIDI: a 32 KB ring of message bytes and a ring of 2048 events, with
// one writer and one reader; and the small pure helpers of the MIDI layer
// (sequencer time of a tick stamp, device-name matching).
#pragma once

#include <atomic>
#include <cstdint>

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
