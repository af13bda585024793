// MIDI message rings and the pure helpers of the MIDI layer.
#include "engine/midi/midi_ring.h"

#include <cstdio>
#include <cstring>

namespace {

// The ring size is a power of two, so masking with 2047 wraps an index: 2047 + 1 gives 0.
constexpr int32_t EVENT_MASK = MIDI_RING_EVENTS - 1;
constexpr int64_t NS_PER_TICK = 1000000000 / MIDI_TICKS_PER_SECOND;

} // namespace

void midi_ring_clear(midi_ring *r)
{
    r->read_offset.store(0, std::memory_order_relaxed);
    r->write_offset.store(0, std::memory_order_relaxed);
    r->read_index.store(0, std::memory_order_relaxed);
    r->write_index.store(0, std::memory_order_relaxed);
}

int32_t midi_ring_count(const midi_ring *r)
{
    const int32_t ri = r->read_index.load(std::memory_order_relaxed);
    // The mask also counts a wrapped ring: read index 2046 and write index 1 give 3.
    return (r->write_index.load(std::memory_order_acquire) - ri) & EVENT_MASK;
}

void midi_ticks_to_seq_time(int32_t t, int32_t start, uint32_t *sec, uint32_t *nsec)
{
    // Subtracting as unsigned lets the tick stamp wrap without signed overflow: a start of
    // 2147483647 and the next stamp, -2147483648, differ by 1.
    int32_t d = (int32_t)((uint32_t)t - (uint32_t)start);
    if (d < 0) d = 0;
    *sec = (uint32_t)(d / MIDI_TICKS_PER_SECOND);
    *nsec = (uint32_t)((int64_t)(d % MIDI_TICKS_PER_SECOND) * NS_PER_TICK);
}

int32_t midi_seq_time_to_ticks(uint32_t sec, uint32_t nsec, int32_t start)
{
    // A part of a tick is dropped: 2 s and 30000 ns give 100000 + 1 ticks. The sum wraps modulo
    // 2^32, as the stamps do.
    const uint32_t ticks = sec * (uint32_t)MIDI_TICKS_PER_SECOND + nsec / (uint32_t)NS_PER_TICK;
    return (int32_t)(ticks + (uint32_t)start);
}

uint64_t midi_name_length(const char *port_name)
{
    uint64_t n = std::strlen(port_name);
    while (n > 0 && port_name[n - 1] == ' ')
        n--;
    return n;
}

bool midi_name_matches(const char *name, int32_t client, int32_t port, const char *port_name)
{
    char id[32];
    std::snprintf(id, sizeof id, "%d:%d", (int)client, (int)port);
    if (std::strcmp(id, name) == 0) return true;
    if (!port_name) return false;
    const uint64_t n = midi_name_length(port_name);
    // Blanks are cut from the port's name only, so "Synth" matches "Synth  " but "Synth " does
    // not. Comparing lengths first keeps memcmp inside both strings.
    return std::strlen(name) == n && std::memcmp(name, port_name, n) == 0;
}
