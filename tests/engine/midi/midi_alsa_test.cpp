// The ALSA sequencer back-end: real libasound where it works without a
// device (the failing sequencer open, the MIDI event coder), and the real
// receive thread, pipe and table rebuilds against a sequencer stand-in.
#include "engine/midi/midi_alsa.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "tests/engine/midi/midi_fixture.h"
#include "tests/support/midi_seq_double.h"

namespace {

constexpr unsigned int SOURCE_CAPS = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int SINK_CAPS = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

using MidiAlsaRealTest = midi_test;

TEST_F(MidiAlsaRealTest, SequencerOpenFailsCleanlyWithoutADevice)
{
    midi_client c;
    EXPECT_EQ(tavoro_midi_client_open(&c, "velmoran test"), -1);
    EXPECT_NE(log_text().find("snd_seq_open() error -2\n"), std::string::npos) << log_text();
    EXPECT_EQ(c.device, nullptr);
    ASSERT_NE(c.name, nullptr);
    EXPECT_STREQ(c.name, "velmoran test");
    // Without a sequencer the calls fail as they should, and closing gives
    // the name back (the fixture checks that nothing is left).
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "out", "20:0", 0), 0);
    EXPECT_EQ(c.ports[0].flags & MIDI_NO_DEVICE, MIDI_NO_DEVICE);
    EXPECT_EQ(tavoro_midi_client_next_event(&c, 0), -1);
    EXPECT_EQ(tavoro_midi_client_close(&c), -1);
    EXPECT_EQ(c.name, nullptr);
}

class MidiAlsaTest : public midi_test {
  protected:
    seq_double seq;
    midi_client c;
    bool opened = false;

    void SetUp() override
    {
        midi_test::SetUp();
        seq.ports = {{14, 0, "Midi Through Port-0", SOURCE_CAPS | SINK_CAPS},
                     {20, 0, "Synth        ", SINK_CAPS},
                     {24, 1, "Keyboard", SOURCE_CAPS}};
        ASSERT_TRUE(seq_double_start(&seq));
    }

    void TearDown() override
    {
        if (opened) {
            EXPECT_EQ(tavoro_midi_client_close(&c), 0);
        }
        seq_double_stop(&seq);
        midi_test::TearDown();
    }

    void open()
    {
        ASSERT_EQ(tavoro_midi_client_open(&c, "client"), 0) << log_text();
        opened = true;
    }

    midi_event *wait_event(int32_t port)
    {
        midi_event *e = nullptr;
        midi_wait_for([&] { return (e = tavoro_midi_client_get_event(&c, port)) != nullptr; });
        return e;
    }

    int created() const { return seq.created.empty() ? -1 : seq.created.back(); }
};

TEST_F(MidiAlsaTest, OpeningUndoesEverythingWhenThePipeCannotBeMade)
{
    // Every descriptor taken but one: the pipe needs two.
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = dup(2)) >= 0;)
        taken.push_back(fd);
    close(taken.back());
    taken.pop_back();

    const int32_t r = tavoro_midi_client_open(&c, "client");
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(r, -1);
    EXPECT_NE(log_text().find("pipe() error 24\n"), std::string::npos) << log_text();
    EXPECT_EQ(c.device, nullptr);
    EXPECT_EQ(seq.opens, 1);
    EXPECT_EQ(seq.closes, 1);
    EXPECT_EQ(seq.queues_freed, 1);
    // A later close touches no descriptor: 0 stays open.
    EXPECT_EQ(tavoro_midi_client_close(&c), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST_F(MidiAlsaTest, OpeningNamesTheClientAndClosingStopsEverything)
{
    open();
    EXPECT_EQ(seq.client_name, "client");
    EXPECT_EQ(midi_alsa_client_id(&c), 128);
    EXPECT_EQ(tavoro_midi_client_close(&c), 0);
    opened = false;
    EXPECT_EQ(c.device, nullptr);
    EXPECT_EQ(seq.closes, 1);
    EXPECT_EQ(seq.queues_freed, 1);
    // A closed client refuses further calls.
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "p", "d", 0), -1);
}

TEST_F(MidiAlsaTest, SendingEncodesEachMessageAtItsQueueTime)
{
    open();
    const int32_t port = tavoro_midi_client_open_port(&c, "out", "20:0", 0);
    ASSERT_EQ(port, 0);
    const int id = midi_alsa_port_id(&c, port);
    ASSERT_EQ(seq.subscriptions.size(), 1u);
    const seq_double_subscription &s = seq.subscriptions[0];
    EXPECT_EQ(std::vector<int>({s.sender_client, s.sender_port, s.dest_client, s.dest_port, s.queue}),
              std::vector<int>({128, id, 20, 0, 3}));

    const int32_t start = midi_alsa_start_time(&c);
    struct row {
        std::vector<uint8_t> bytes;
        int32_t at; // ticks after the start
        std::vector<std::vector<uint8_t>> sent;
        uint32_t sec, nsec;
        bool none_logged;
    };
    const std::vector<row> rows = {
        {{0x90, 0x3C, 0x40}, 75000, {{0x90, 0x3C, 0x40}}, 1, 500000000, false},
        {{0x90, 0x3C}, 0, {}, 0, 0, true},
        {{0xB0, 0x07, 0x64, 0x80, 0x3C, 0x00}, 1, {{0xB0, 0x07, 0x64}, {0x80, 0x3C, 0x00}}, 0,
         20000, false},
        {{0xF0, 0x7E, 0x01, 0xF7}, 10, {{0xF0, 0x7E, 0x01, 0xF7}}, 0, 200000, false},
        // Stamped before the start: played at once.
        {{0xC0, 0x05}, -100, {{0xC0, 0x05}}, 0, 0, false},
    };
    for (const row &w : rows) {
        seq.sent.clear();
        const size_t log_before = log_text().size();
        std::vector<uint8_t> bytes = w.bytes;
        const midi_event e = {start + w.at, bytes.size(), bytes.data()};
        EXPECT_EQ(tavoro_midi_client_send_event(&c, port, &e), 0);
        ASSERT_EQ(seq.sent.size(), w.sent.size()) << (int)w.bytes[0];
        for (size_t k = 0; k < w.sent.size(); k++) {
            const snd_seq_event_t &ev = seq.sent[k].ev;
            EXPECT_EQ(seq.sent[k].bytes, w.sent[k]);
            EXPECT_EQ(ev.source.port, id);
            EXPECT_EQ(ev.dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);
            EXPECT_EQ(ev.queue, 3);
            EXPECT_EQ(ev.flags & SND_SEQ_TIME_STAMP_MASK, SND_SEQ_TIME_STAMP_REAL);
            EXPECT_EQ(ev.flags & SND_SEQ_TIME_MODE_MASK, SND_SEQ_TIME_MODE_ABS);
            EXPECT_EQ(ev.time.time.tv_sec, w.sec);
            EXPECT_EQ(ev.time.time.tv_nsec, w.nsec);
        }
        const std::string added = log_text().substr(log_before);
        EXPECT_EQ(added == "send_event: SND_SEQ_EVENT_NONE\n", w.none_logged) << added;
    }
    // No message, or none without bytes, is refused before the back-end.
    const midi_event empty = {start, 0, nullptr};
    EXPECT_EQ(tavoro_midi_client_send_event(&c, port, &empty), -1);
    EXPECT_EQ(tavoro_midi_client_send_event(&c, 5, &empty), -1);
}

TEST_F(MidiAlsaTest, InputPortReceivesStampedMessagesFromItsDevice)
{
    open();
    const int32_t port = tavoro_midi_client_open_port(&c, "in", "Keyboard", MIDI_PORT_INPUT);
    ASSERT_EQ(port, 0);
    const int id = midi_alsa_port_id(&c, port);
    ASSERT_EQ(seq.subscriptions.size(), 1u);
    const seq_double_subscription &s = seq.subscriptions[0];
    EXPECT_EQ(std::vector<int>({s.sender_client, s.sender_port, s.dest_client, s.dest_port, s.queue}),
              std::vector<int>({24, 1, 128, id, 3}));

    // Events for another client or for a port that is not open are dropped;
    // the marker after them is the first event the port sees.
    ASSERT_TRUE(seq_double_deliver(&seq, 129, id, 0, 0, {0x90, 1, 1}));
    ASSERT_TRUE(seq_double_deliver(&seq, 128, id + 7, 0, 0, {0x90, 2, 2}));
    ASSERT_TRUE(seq_double_deliver(&seq, 128, id, 1, 500000000, {0x90, 0x3C, 0x40}));
    std::vector<uint8_t> sysex(40, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    ASSERT_TRUE(seq_double_deliver(&seq, 128, id, 2, 0, sysex));

    const int32_t start = midi_alsa_start_time(&c);
    midi_event *e = wait_event(port);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->time, start + 75000);
    EXPECT_EQ(std::vector<uint8_t>(e->data, e->data + e->size),
              std::vector<uint8_t>({0x90, 0x3C, 0x40}));
    // The event stays until it is read.
    EXPECT_EQ(tavoro_midi_client_get_event(&c, port), e);
    EXPECT_EQ(tavoro_midi_client_next_event(&c, port), 0);
    e = wait_event(port);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->time, start + 100000);
    EXPECT_EQ(std::vector<uint8_t>(e->data, e->data + e->size), sysex);
    EXPECT_EQ(tavoro_midi_client_next_event(&c, port), 0);
    EXPECT_EQ(tavoro_midi_client_get_event(&c, port), nullptr);
    EXPECT_EQ(tavoro_midi_client_next_event(&c, port), 0);
}

TEST_F(MidiAlsaTest, DeviceListsAndPortNumbers)
{
    open();
    struct row {
        int32_t flags;
        std::vector<std::string> names;
    };
    const row rows[] = {
        {MIDI_PORT_READ, {"Midi Through Port-0", "Keyboard"}},
        {MIDI_PORT_WRITE, {"Midi Through Port-0", "Synth"}},
        {MIDI_PORT_READ | MIDI_PORT_WRITE, {"Midi Through Port-0", "Synth", "Keyboard"}},
        {0, {}},
    };
    for (const row &w : rows) {
        char **list = reinterpret_cast<char **>(1);
        const int32_t n = tavoro_midi_client_get_devices(&c, &list, w.flags);
        std::vector<std::string> got;
        for (int32_t i = 0; i < n; i++) {
            got.push_back(list[i]);
            bmem_free(list[i]);
        }
        bmem_free(list);
        EXPECT_EQ(got, w.names) << w.flags;
    }

    // A device that is not there leaves the port open without a connection.
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "a", "No Such Device", 0), 0);
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "b", "Synth", 0), 1);
    EXPECT_EQ(c.ports[0].flags & MIDI_NO_DEVICE, 0);
    EXPECT_EQ(seq.subscriptions.size(), 1u);
    EXPECT_EQ(seq.subscriptions[0].dest_client, 20);
    // Closing the first port frees number 0 for the next one.
    EXPECT_EQ(tavoro_midi_client_close_port(&c, 0), 0);
    EXPECT_EQ(tavoro_midi_client_close_port(&c, 0), -1);
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "c", "Synth", MIDI_PORT_INPUT), 0);
    EXPECT_EQ(midi_client_port_count(&c), 2);
    // Reopening closes the sequencer port and makes a new one.
    const int before = midi_alsa_port_id(&c, 1);
    EXPECT_EQ(tavoro_midi_client_reopen_port(&c, 1), 0);
    EXPECT_NE(midi_alsa_port_id(&c, 1), before);
    EXPECT_NE(std::find(seq.deleted.begin(), seq.deleted.end(), before), seq.deleted.end());
    for (int32_t bad : {-1, 2, 1000}) {
        EXPECT_EQ(tavoro_midi_client_reopen_port(&c, bad), -1);
        EXPECT_EQ(tavoro_midi_client_close_port(&c, bad), -1);
        EXPECT_EQ(tavoro_midi_client_get_event(&c, bad), nullptr);
    }
    EXPECT_EQ(tavoro_midi_client_open_port(&c, nullptr, "Synth", 0), -1);
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "d", nullptr, 0), -1);
}

// The back-end is the one of the client's opening: an ALSA client stays one
// when the JACK driver becomes active, and is never read as a JACK client.
TEST_F(MidiAlsaTest, ClientKeepsTheBackEndOfItsOpening)
{
    open();
    sound_driver = SOUND_DRIVER_JACK;
    EXPECT_EQ(tavoro_midi_client_open_port(&c, "out", "Synth", 0), 0);
    EXPECT_EQ(seq.created.size(), 1u);
    EXPECT_EQ(c.ports[0].flags & MIDI_NO_DEVICE, 0);
    char **list = nullptr;
    const int32_t n = tavoro_midi_client_get_devices(&c, &list, MIDI_PORT_WRITE);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[1], "Synth");
    for (int32_t i = 0; i < n; i++)
        bmem_free(list[i]);
    bmem_free(list);
    uint8_t note[3] = {0x90, 0x40, 0x7F};
    const midi_event e = {midi_alsa_start_time(&c), 3, note};
    EXPECT_EQ(tavoro_midi_client_send_event(&c, 0, &e), 0);
    EXPECT_EQ(seq.sent.size(), 1u);
}

// Ports open and close while messages flow to them and to a port that stays:
// the receive thread works from its own table, and a closed port's ring is
// given back only after the thread has moved to a table without it. The
// stable port gets every message once and in order.
TEST_F(MidiAlsaTest, PortsOpenAndCloseWhileMessagesFlow)
{
    open();
    const int32_t stable = tavoro_midi_client_open_port(&c, "stable", "Keyboard", MIDI_PORT_INPUT);
    ASSERT_EQ(stable, 0);
    const int stable_id = midi_alsa_port_id(&c, stable);
    constexpr int32_t CHURNS = 300;
    std::atomic<int32_t> read{0};
    std::atomic<int32_t> delivered{0};
    std::atomic<int> churn_id{-1};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};

    // The feeder sends numbered messages to the stable port, and others to
    // the port last opened (which may be closed by now), until told to stop.
    std::thread feeder([&] {
        for (int32_t k = 0; !stop && !failed; k++) {
            // Keep well below the ring's 2048 events.
            while (k - read.load() > 1000 && !stop)
                std::this_thread::yield();
            const uint8_t hi = (uint8_t)((k >> 7) & 0x7F), lo = (uint8_t)(k & 0x7F);
            if (!seq_double_deliver(&seq, 128, stable_id, 0, (uint32_t)(k % 16384) * 20000,
                                    {0xB0, hi, lo}))
                failed = true;
            else
                delivered = k + 1;
            // An event carries its port in a byte: a port number that wraps
            // onto the stable port's is left out, so that the stable port's
            // ring holds only what the reader counts.
            const int other = churn_id.load();
            if (other >= 0 && (other & 0xFF) != stable_id)
                seq_double_deliver(&seq, 128, other, 0, 0, {0x90, 0x3C, 0x40});
        }
    });

    std::vector<int32_t> got;
    const int32_t start = midi_alsa_start_time(&c);
    auto drain = [&] {
        for (midi_event *e; (e = tavoro_midi_client_get_event(&c, stable)) != nullptr;) {
            if (e->size == 3 && e->data[0] == 0xB0) {
                got.push_back(e->data[1] << 7 | e->data[2]);
                EXPECT_EQ(e->time - start, got.back()) << "message " << got.back();
            }
            tavoro_midi_client_next_event(&c, stable);
            read = (int32_t)got.size();
        }
    };
    for (int32_t churned = 0; churned < CHURNS; churned++) {
        const int32_t p = tavoro_midi_client_open_port(&c, "churn", "Keyboard", MIDI_PORT_INPUT);
        churn_id = midi_alsa_port_id(&c, p);
        if (churned % 3 != 0) tavoro_midi_client_next_event(&c, p);
        EXPECT_EQ(tavoro_midi_client_close_port(&c, p), 0);
        drain();
    }
    stop = true;
    feeder.join();
    const int32_t total = delivered;
    ASSERT_FALSE(failed);
    midi_wait_for([&] {
        drain();
        return (int32_t)got.size() >= total;
    });
    for (int32_t k = 0; k < (int32_t)got.size(); k++)
        ASSERT_EQ(got[k], k % 16384) << "of " << total;
    ASSERT_EQ((int32_t)got.size(), total);
}

} // namespace
