// The message ring of the MIDI ports and the JACK send queue, and the pure
// helpers: sequencer time of a stamp and device-name matching.
#include "engine/midi/midi_ring.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<midi_ring> new_ring()
{
    std::unique_ptr<midi_ring> r(new midi_ring());
    midi_ring_clear(r.get());
    return r;
}

// A ring whose reader has caught up with a writer standing at offset.
void stand_at(midi_ring *r, int32_t offset, int32_t index)
{
    r->read_offset = r->write_offset = offset;
    r->read_index = r->write_index = index;
}

TEST(MidiRing, MessageThatWouldCrossTheEndStartsAtZero)
{
    auto r = new_ring();
    stand_at(r.get(), 32760, 5);
    std::vector<uint8_t> sysex(40, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    ASSERT_EQ(midi_ring_store(sysex.data(), sysex.size(), 1234, r.get()), 5);
    midi_event *e = midi_ring_get(r.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data, r->data);
    EXPECT_EQ(e->size, 40u);
    EXPECT_EQ(e->time, 1234);
    EXPECT_EQ(std::vector<uint8_t>(e->data, e->data + 40), sysex);
    EXPECT_EQ(r->write_offset.load(), 40);
    // Reading it gives the skipped tail and the message back.
    midi_ring_next(r.get());
    EXPECT_EQ(r->read_offset.load(), 40);
    EXPECT_EQ(midi_ring_get(r.get()), nullptr);
}

TEST(MidiRing, FullEventRingDropsTheNextMessageUntilOneIsRead)
{
    auto r = new_ring();
    const uint8_t note[3] = {0x90, 0x3C, 0x40};
    for (int32_t i = 0; i < 2047; i++)
        ASSERT_EQ(midi_ring_store(note, 3, i, r.get()), i);
    EXPECT_EQ(midi_ring_count(r.get()), 2047);
    EXPECT_EQ(midi_ring_store(note, 3, 9999, r.get()), -1);
    EXPECT_EQ(midi_ring_count(r.get()), 2047);
    EXPECT_EQ(midi_ring_get(r.get())->time, 0);
    midi_ring_next(r.get());
    EXPECT_EQ(midi_ring_store(note, 3, 2047, r.get()), 2047);
    // The oldest unread is still the one after the dropped message's turn.
    EXPECT_EQ(midi_ring_get(r.get())->time, 1);
}

// The data ring holds unread bytes the writer must not overwrite: a message
// fits only in the bytes the reader has given back, less one.
TEST(MidiRing, UnreadBytesAreNeverOverwritten)
{
    struct row {
        int32_t read, write;
        uint64_t len;
        bool fits;
    };
    const row rows[] = {
        {100, 90, 9, true},       // 9 free bytes exactly
        {100, 90, 10, false},     // one more than free
        {0, 32760, 7, true},      // fits before the end
        {0, 32760, 9, false},     // would wrap, and offset 0 is unread
        {41, 32760, 40, true},    // skips to 0 and ends one byte before the reader
        {40, 32760, 40, false},   // would end on the reader: the ring would look empty
        {0, 0, 32767, true},      // an empty ring holds 32767 bytes
        {0, 0, 32768, false},
        {5, 5, 32767, false},     // the skipped tail counts as used
    };
    for (const row &c : rows) {
        auto r = new_ring();
        r->read_offset = c.read;
        r->write_offset = c.write;
        std::vector<uint8_t> bytes(c.len, 0xF8);
        const int32_t got = midi_ring_store(bytes.data(), bytes.size(), 0, r.get());
        EXPECT_EQ(got >= 0, c.fits) << c.read << " " << c.write << " " << c.len;
        if (!c.fits) {
            EXPECT_EQ(r->write_offset.load(), c.write);
        }
    }
}

// One writer thread and one reader thread: every message arrives once, in
// order, with its own bytes, through many wraps of both rings.
TEST(MidiRing, OneWriterAndOneReaderSeeEveryMessageInOrder)
{
    auto r = new_ring();
    constexpr int32_t N = 200000;
    std::thread writer([&] {
        for (int32_t i = 0; i < N;) {
            uint8_t msg[7];
            const uint64_t len = 1 + (uint64_t)(i % 7);
            for (uint64_t k = 0; k < len; k++)
                msg[k] = (uint8_t)(i + k);
            if (midi_ring_store(msg, len, i, r.get()) >= 0)
                i++;
            else
                std::this_thread::yield();
        }
    });
    int32_t expect = 0;
    bool ok = true;
    while (expect < N && ok) {
        midi_event *e = midi_ring_get(r.get());
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        ok = e->time == expect && e->size == 1 + (uint64_t)(expect % 7);
        for (uint64_t k = 0; ok && k < e->size; k++)
            ok = e->data[k] == (uint8_t)(expect + k);
        midi_ring_next(r.get());
        expect++;
    }
    writer.join();
    EXPECT_TRUE(ok) << "message " << expect;
    EXPECT_EQ(midi_ring_get(r.get()), nullptr);
}

TEST(MidiTime, StampsBecomeQueueTimesFromTheStart)
{
    struct row {
        uint32_t start;
        uint32_t t;
        uint32_t sec, nsec;
    };
    const row rows[] = {
        {1000, 1000 + 75000, 1, 500000000},
        {1000, 1001, 0, 20000},
        {1000, 1000, 0, 0},
        // A stamp before the start plays at once, not 23.9 hours later.
        {1000, 999, 0, 0},
        {100000, 100000 - 50000, 0, 0},
        // The tick counter wraps: a stamp just after the wrap is after a
        // start just before it.
        {0xFFFFFF00u, 0x100, 0, 512 * 20000},
    };
    for (const row &c : rows) {
        uint32_t sec = 7, nsec = 7;
        midi_ticks_to_seq_time((int32_t)c.t, (int32_t)c.start, &sec, &nsec);
        EXPECT_EQ(sec, c.sec) << c.t;
        EXPECT_EQ(nsec, c.nsec) << c.t;
    }
    EXPECT_EQ(midi_seq_time_to_ticks(1, 500000000, 1000), 1000 + 75000);
    EXPECT_EQ(midi_seq_time_to_ticks(0, 19999, 1000), 1000);
}

TEST(MidiNames, DeviceNamesMatchByNumberOrByNameWithoutTrailingBlanks)
{
    struct row {
        const char *name;
        int32_t client, port;
        const char *port_name;
        bool match;
    };
    const row rows[] = {
        {"20:0", 20, 0, "Synth", true},
        {"20:0", 20, 1, "Synth", false},
        {"2:0", 20, 0, "Synth", false},
        {"Synth", 20, 0, "Synth    ", true},
        {"Synth", 20, 0, "Synth", true},
        {"Synth ", 20, 0, "Synth", false},
        {"Synth", 20, 0, "Synth 2", false},
        {"Syn", 20, 0, "Synth", false},
        {"", 20, 0, "   ", true},
    };
    for (const row &c : rows)
        EXPECT_EQ(midi_name_matches(c.name, c.client, c.port, c.port_name), c.match)
            << "'" << c.name << "' against '" << c.port_name << "'";
}

} // namespace
