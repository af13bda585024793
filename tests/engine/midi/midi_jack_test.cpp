// JACK MIDI against a real server: jackd with its dummy back-end under a
// name of its own, JACK's jack_midi_dump recording what our output ports
// send (with absolute frame times) and jack_midiseq playing into our input
// ports.
#include "engine/midi/midi_jack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "engine/sound/sound_jack.h"
#include "engine/sound/sound_stream.h"
#include "tests/engine/midi/midi_fixture.h"
#include "tests/support/jack_server.h"

namespace {

constexpr int RATE = 48000;
constexpr int PERIOD = 256;
// 384 frames, one and a half cycles, are exactly 400 ticks at 48000 Hz.
constexpr int32_t CYCLE_AND_A_HALF = 400;

using MidiJackStreamTest = midi_test;

TEST_F(MidiJackStreamTest, ClientNeedsARunningStream)
{
    sound_driver = SOUND_DRIVER_JACK;
    midi_client c;
    EXPECT_EQ(tavoro_midi_client_open(&c, "client"), -1);
    EXPECT_NE(log_text().find(
                  "JACK: MIDI client can not be opened if the audio stream is not initialized.\n"),
              std::string::npos);
    EXPECT_EQ(tavoro_midi_client_close(&c), 0);
}

class MidiJackTest : public midi_test {
  protected:
    test_jack_server server;
    midi_client c;
    bool opened = false;
    std::vector<pid_t> helpers;
    std::string tag;

    void SetUp() override
    {
        midi_test::SetUp();
        tag = std::to_string(getpid());
        std::string why;
        ASSERT_EQ(test_jack_start(&server, RATE, PERIOD, work.file("jackd.log"), &why),
                  TEST_JACK_OK)
            << why;
        profile_set_str_value("audiodriver", "jack", nullptr);
        ASSERT_EQ(sound_stream_init(0, RATE, 2, 0), 0) << log_text();
        ASSERT_EQ(sound_driver, SOUND_DRIVER_JACK);
        ASSERT_EQ(tavoro_midi_client_open(&c, "client"), 0) << log_text();
        opened = true;
    }

    // The helper clients go last: one killed while the server still runs
    // stays in its graph until the server gives up on it, and in synchronous
    // mode every cycle, and every request of ours, waits for it first (about
    // fifty seconds a test). With the server stopped first they have nobody
    // to keep waiting.
    void TearDown() override
    {
        if (opened) {
            EXPECT_EQ(tavoro_midi_client_close(&c), 0);
        }
        sound_stream_deinit();
        test_jack_stop(&server);
        for (pid_t p : helpers)
            test_jack_kill(p);
        midi_test::TearDown();
    }

    // Starts jack_midi_dump -a and connects our port to it; the output file.
    std::string dump_from(const std::string &port)
    {
        const std::string name = "dump_" + tag;
        const std::string out = work.file(name + ".txt");
        helpers.push_back(test_jack_spawn({"jack_midi_dump", "-a", name}, out));
        EXPECT_TRUE(test_jack_connect("Velmoran:" + port, name + ":input"));
        return out;
    }

    // A connection carries messages a cycle or so after it is made, and a
    // message sent before is lost: a message in the past (for the next
    // cycle's first frame) is sent again until the recorder has one. The
    // number of lines it recorded so far.
    size_t probe(int32_t port, const std::string &out)
    {
        std::vector<test_midi_dump_line> lines;
        for (int i = 0; i < 100 && lines.empty(); i++) {
            send(port, (int32_t)time_ticks_hires() - 50000, {0x80, 0x01, 0x00});
            for (int k = 0; k < 20 && lines.empty(); k++) {
                time_sleep(10);
                lines = test_jack_read_midi_dump(out);
            }
        }
        EXPECT_FALSE(lines.empty()) << test_read_file(out);
        // Probes still on their way land in the cycle after.
        time_sleep(50);
        lines = test_jack_read_midi_dump(out);
        // The recorder counts frames from the start of a cycle.
        for (const test_midi_dump_line &l : lines)
            EXPECT_EQ(l.frame % PERIOD, 0);
        return lines.size();
    }

    std::vector<test_midi_dump_line> wait_dump(const std::string &out, size_t n)
    {
        std::vector<test_midi_dump_line> lines;
        midi_wait_for([&] { return (lines = test_jack_read_midi_dump(out)).size() >= n; });
        return lines;
    }

    int32_t send(int32_t port, int32_t time, std::vector<uint8_t> bytes)
    {
        const midi_event e = {time, bytes.size(), bytes.data()};
        return tavoro_midi_client_send_event(&c, port, &e);
    }
};

TEST_F(MidiJackTest, DeviceListIsJack)
{
    for (int32_t flags : {0, (int)MIDI_PORT_READ, (int)MIDI_PORT_WRITE}) {
        char **list = nullptr;
        ASSERT_EQ(tavoro_midi_client_get_devices(&c, &list, flags), 1);
        EXPECT_STREQ(list[0], "JACK");
        bmem_free(list[0]);
        bmem_free(list);
    }
}

// Messages go out on the frames their times give: one due a cycle and a
// half after another lands 384 frames after it, equal times keep the order
// in which they were sent, and a time in the past goes to the first frame of
// the next cycle.
TEST_F(MidiJackTest, OutputLandsOnTheFramesOfItsTimes)
{
    const int32_t port = tavoro_midi_client_open_port(&c, "midi_out", "JACK", 0);
    ASSERT_EQ(port, 0);
    ASSERT_TRUE(test_jack_port_exists("Velmoran:midi_out"));
    const std::string out = dump_from("midi_out");

    size_t seen = probe(port, out);
    ASSERT_GT(seen, 0u);

    // Each cycle is stamped from the system clock and JACK's estimate of its
    // frame time. On a loaded machine the dummy server's cycles run late and
    // its frames slower than the system clock, which moves a message by some
    // frames (the benchmark reports how many); it never moves one by a whole
    // cycle. So the spacing is checked against JACK's own frame rate to
    // within one cycle, and order, bytes and the frames shared within one
    // cycle, which no clock can move, exactly.
    // Half a second ahead, so that a loaded machine still queues them in
    // time; the past message is sent last but is due first.
    test_jack_measure_midi_lateness();
    const int32_t t0 = (int32_t)time_ticks_hires() + 25000;
    ASSERT_EQ(send(port, t0, {0x90, 0x3C, 0x40}), 0);
    ASSERT_EQ(send(port, t0 + CYCLE_AND_A_HALF, {0x90, 0x3E, 0x40}), 0);
    ASSERT_EQ(send(port, t0 + 2 * CYCLE_AND_A_HALF, {0x90, 0x40, 0x01}), 0);
    ASSERT_EQ(send(port, t0 + 2 * CYCLE_AND_A_HALF, {0x90, 0x40, 0x02}), 0);
    ASSERT_EQ(send(port, t0 - 50000, {0x80, 0x3C, 0x00}), 0);

    std::vector<test_midi_dump_line> lines = wait_dump(out, seen + 5);
    midi_jack_install();
    ASSERT_EQ(lines.size(), seen + 5) << test_read_file(out);
    lines.erase(lines.begin(), lines.begin() + (long)seen);
    EXPECT_EQ(lines[0].bytes, std::vector<uint8_t>({0x80, 0x3C, 0x00}));
    EXPECT_EQ(lines[0].frame % PERIOD, 0);
    EXPECT_EQ(lines[1].bytes, std::vector<uint8_t>({0x90, 0x3C, 0x40}));
    EXPECT_EQ(lines[2].bytes, std::vector<uint8_t>({0x90, 0x3E, 0x40}));
    EXPECT_EQ(lines[3].bytes, std::vector<uint8_t>({0x90, 0x40, 0x01}));
    EXPECT_EQ(lines[4].bytes, std::vector<uint8_t>({0x90, 0x40, 0x02}));
    EXPECT_EQ(lines[4].frame, lines[3].frame);
    const long long a = lines[1].frame;
    jack_client *jc = sound_jack_client();
    const jack_nframes_t f = dl_jack_last_frame_time(jc);
    const double us_per_frame =
        (double)(dl_jack_frames_to_time(jc, f) - dl_jack_frames_to_time(jc, f - 48000)) / 48000.0;
    const double want = CYCLE_AND_A_HALF * 20.0 / us_per_frame;
    // A cycle that started late was stamped late by as much, which moves
    // what it places by those frames: one cycle plus the most any cycle ran
    // late is what the clocks allow. On a machine that keeps up that is one
    // cycle.
    const double late_frames =
        (double)std::max(test_jack_midi_most_late_us(), 0LL) * RATE / 1000000.0;
    std::printf("frames after the first message: %lld %lld (want %.1f %.1f; 384 768 at the "
                "nominal rate); cycles up to %.0f frames late\n",
                lines[2].frame - a, lines[3].frame - a, want, 2 * want, late_frames);
    EXPECT_LT(std::fabs((double)(lines[2].frame - a) - want), PERIOD + late_frames)
        << test_read_file(out);
    EXPECT_LT(std::fabs((double)(lines[3].frame - a) - 2 * want), PERIOD + late_frames)
        << test_read_file(out);
    // A cycle more than a cycle late takes every message due by then, at
    // the frames their times give from its late stamp, so two of them can
    // share a frame; with cycles on time each comes after the last.
    if (late_frames < PERIOD) {
        EXPECT_GT(lines[3].frame, lines[2].frame);
        EXPECT_GT(lines[2].frame, lines[1].frame);
    }
    EXPECT_EQ(midi_jack_queued(), 0);
}

TEST_F(MidiJackTest, ClosingAPortDropsItsQueuedMessagesOnly)
{
    const int32_t gone = tavoro_midi_client_open_port(&c, "gone", "JACK", 0);
    const int32_t kept = tavoro_midi_client_open_port(&c, "kept", "JACK", 0);
    ASSERT_EQ(gone, 0);
    ASSERT_EQ(kept, 1);
    const std::string out = dump_from("kept");
    const int32_t t0 = (int32_t)time_ticks_hires() + 25000;
    ASSERT_EQ(send(gone, t0, {0x90, 0x01, 0x01}), 0);
    ASSERT_EQ(send(kept, t0 + 1, {0x90, 0x02, 0x02}), 0);
    ASSERT_EQ(send(gone, t0 + 2, {0x90, 0x03, 0x03}), 0);
    ASSERT_EQ(send(kept, t0 + 3, {0x90, 0x04, 0x04}), 0);
    ASSERT_EQ(tavoro_midi_client_close_port(&c, gone), 0);
    EXPECT_FALSE(test_jack_port_exists("Velmoran:gone"));
    const std::vector<test_midi_dump_line> lines = wait_dump(out, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].bytes, std::vector<uint8_t>({0x90, 0x02, 0x02}));
    EXPECT_EQ(lines[1].bytes, std::vector<uint8_t>({0x90, 0x04, 0x04}));
    // The queue has given every entry back, those of the closed port too.
    EXPECT_TRUE(midi_wait_for([] { return midi_jack_queued() == 0; }));
}

// A server that dies under an open client (here killed outright, with no
// word to its clients) leaves the engine able to close everything without
// waiting for an answer that will never come, and the user is told.
TEST_F(MidiJackTest, ServerKilledUnderOpenPortsLeavesAPromptClose)
{
    const int32_t port = tavoro_midi_client_open_port(&c, "out", "JACK", 0);
    ASSERT_EQ(port, 0);
    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(server.pid, nullptr, 0), server.pid);
    server.pid = 0;
    ASSERT_TRUE(midi_wait_for([] { return sound_jack_server_gone(); }));

    EXPECT_EQ(send(port, (int32_t)time_ticks_hires(), {0x90, 0x01, 0x01}), -1);
    // A port opened now keeps its entry without a device, as it would on any
    // device that refuses it; the log says why.
    const int32_t late = tavoro_midi_client_open_port(&c, "late", "JACK", 0);
    EXPECT_EQ(tavoro_midi_client_close_port(&c, port), 0);
    EXPECT_EQ(tavoro_midi_client_close_port(&c, late), 0);
    opened = false;
    EXPECT_EQ(tavoro_midi_client_close(&c), 0);
    sound_stream_deinit();
    EXPECT_NE(log_text().find("JACK: The server has shut down; no MIDI port can be opened.\n"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("JACK: The server has shut down; the client is closed without it.\n"),
              std::string::npos)
        << log_text();
    // The killed server's entry stays in the machine's registry under the
    // name; a server started under it now, while the name is still ours,
    // takes the entry back before its process id can be reused by another
    // process, which would make the name look taken to every later test.
    test_jack_stop(&server);
    std::string why;
    EXPECT_EQ(test_jack_start(&server, RATE, PERIOD, work.file("jackd2.log"), &why), TEST_JACK_OK)
        << why;
}

// Input is collected in the process callback, so a reader that looks only
// every 50 ms still gets every message once, stamped with its frame.
TEST_F(MidiJackTest, InputArrivesOnceWithTheTimeOfItsFrame)
{
    const int32_t port = tavoro_midi_client_open_port(&c, "midi_in", "JACK", MIDI_PORT_INPUT);
    ASSERT_EQ(port, 0);
    // A note on at frame 0 of every 4800 and its note off 48 frames later.
    const std::string name = "seq_" + tag;
    helpers.push_back(
        test_jack_spawn({"jack_midiseq", name, "4800", "0", "60", "48"}, work.file("midiseq.txt")));
    ASSERT_TRUE(test_jack_connect(name + ":out", "Velmoran:midi_in"));

    std::vector<test_midi_dump_line> all;
    const uint32_t t0 = time_ticks();
    while (all.size() < 60 && time_ticks() - t0 < 30000) {
        time_sleep(50);
        for (midi_event *e; (e = tavoro_midi_client_get_event(&c, port)) != nullptr;) {
            all.push_back({e->time, std::vector<uint8_t>(e->data, e->data + e->size)});
            EXPECT_EQ(tavoro_midi_client_next_event(&c, port), 0);
        }
    }
    ASSERT_GE(all.size(), 60u);
    // Note on and off take turns: none is lost or seen twice. A pair within
    // one cycle shares the cycle's stamp: the frame offsets alone part them,
    // 48 frames or exactly 50 ticks.
    const test_note_pairs p = test_jack_note_pairs(all, 50);
    EXPECT_TRUE(p.in_turn) << "message " << p.wrong;
    std::printf("%d of %d pairs exactly 50 ticks apart\n", p.exact, p.pairs);
    // A pair falls into two cycles 48 times in 256, and then the stamps of
    // two cycles, taken from the system clock and JACK's estimate of the
    // frame time, part them by what a loaded machine makes of that.
    EXPECT_GE(p.exact * 2, p.pairs);
    EXPECT_GE(p.pairs, 29);
}

// A client counts itself active before the server has taken its activation.
// Its port connected in between would be in the server's graph without the
// server running it, and our client, waiting for its input, would never
// run: the server's cycles stop for fifty seconds. So a connection waits for
// the activation: here jack_midiseq's request arrives a second late, and its
// notes still come through at once, with every cycle of the server running.
TEST_F(MidiJackTest, ClientStillBeingActivatedIsConnectedOnceActive)
{
    const int32_t port = tavoro_midi_client_open_port(&c, "midi_in", "JACK", MIDI_PORT_INPUT);
    ASSERT_EQ(port, 0);
    const std::string name = "seq_" + tag;
    helpers.push_back(test_jack_spawn({"jack_midiseq", name, "4800", "0", "60", "48"},
                                      work.file("midiseq.txt"),
                                      {"LD_PRELOAD=" TEST_JACK_SLOW_ACTIVATION}));
    ASSERT_TRUE(midi_wait_for([&] { return test_jack_port_exists(name + ":out"); }));
    ASSERT_TRUE(test_jack_connect(name + ":out", "Velmoran:midi_in"));

    size_t got = 0;
    const uint32_t t0 = time_ticks();
    while (got < 10 && time_ticks() - t0 < 10000) {
        time_sleep(20);
        for (; tavoro_midi_client_get_event(&c, port) != nullptr; got++)
            EXPECT_EQ(tavoro_midi_client_next_event(&c, port), 0);
    }
    EXPECT_GE(got, 10u);
    const std::string said = test_read_file(server.log);
    EXPECT_EQ(said.find("wait error"), std::string::npos) << said;
    EXPECT_EQ(said.find("SuspendRefNum error"), std::string::npos) << said;
}

// The send queue checks its room before it copies a byte, and it reuses the
// bytes of a message only once the process callback has written it: with
// the MIDI step held back, 163 messages of 200 bytes fill the 32 KB, the
// next is refused, and all 163 then arrive intact (at our own input port).
TEST_F(MidiJackTest, SendQueueRefusesWhatDoesNotFitAndKeepsWhatWaits)
{
    const int32_t out = tavoro_midi_client_open_port(&c, "q_out", "JACK", 0);
    const int32_t in = tavoro_midi_client_open_port(&c, "q_in", "JACK", MIDI_PORT_INPUT);
    ASSERT_TRUE(test_jack_connect("Velmoran:q_out", "Velmoran:q_in"));

    auto sysex = [](int32_t k) {
        std::vector<uint8_t> b(200);
        b.front() = 0xF0;
        for (size_t i = 1; i + 1 < b.size(); i++)
            b[i] = (uint8_t)((k + i) & 0x7F);
        b.back() = 0xF7;
        return b;
    };
    midi_jack_uninstall();
    // One message a cycle, so that each fits in its cycle's port buffer.
    const int32_t t0 = (int32_t)time_ticks_hires() + 25000;
    int32_t accepted = 0;
    while (accepted < 200 && send(out, t0 + accepted * 300, sysex(accepted)) == 0)
        accepted++;
    EXPECT_EQ(accepted, 163);
    EXPECT_EQ(midi_jack_queued(), 163);
    midi_jack_install();

    std::vector<std::vector<uint8_t>> got;
    midi_wait_for([&] {
        for (midi_event *e; (e = tavoro_midi_client_get_event(&c, in)) != nullptr;) {
            got.emplace_back(e->data, e->data + e->size);
            tavoro_midi_client_next_event(&c, in);
        }
        return got.size() >= 163;
    });
    ASSERT_EQ(got.size(), 163u);
    for (int32_t k = 0; k < 163; k++)
        ASSERT_EQ(got[k], sysex(k)) << "message " << k;

    // The event ring holds 2047 waiting messages.
    midi_jack_uninstall();
    accepted = 0;
    while (accepted < 3000 && send(out, t0, {0xF8}) == 0)
        accepted++;
    EXPECT_EQ(accepted, 2047);
    midi_jack_install();
    EXPECT_TRUE(midi_wait_for([] { return midi_jack_queued() == 0; }));
}

// One cycle writes to at most 128 ports; messages for more ports wait for
// the next cycle instead of running past the list.
TEST_F(MidiJackTest, MoreThan128PortsInOneCycleWaitForTheNext)
{
    constexpr int32_t PORTS = 140;
    for (int32_t k = 0; k < PORTS; k++)
        ASSERT_EQ(tavoro_midi_client_open_port(&c, ("p" + std::to_string(k)).c_str(), "JACK", 0),
                  k);
    const std::string out = dump_from("p139");
    const size_t seen = probe(PORTS - 1, out);
    ASSERT_GT(seen, 0u);
    const int32_t past = (int32_t)time_ticks_hires() - 50000;
    for (int32_t k = 0; k < PORTS; k++)
        ASSERT_EQ(send(k, past, {0x90, (uint8_t)k, 0x40}), 0);
    EXPECT_TRUE(midi_wait_for([] { return midi_jack_queued() == 0; }));
    const std::vector<test_midi_dump_line> lines = wait_dump(out, seen + 1);
    ASSERT_EQ(lines.size(), seen + 1);
    EXPECT_EQ(lines[seen].bytes, std::vector<uint8_t>({0x90, 139, 0x40}));
}

struct audio_sender {
    midi_client *c;
    int32_t port;
    std::atomic<int32_t> calls{0};
};

// A slot callback that sends a message each time it renders, as a program's
// audio callback may.
int32_t send_from_audio(sound_stream *ss, int32_t slot)
{
    audio_sender *a = static_cast<audio_sender *>(ss->slots[slot].user_data);
    uint8_t note[3] = {0x90, 0x30, 0x01};
    const midi_event e = {(int32_t)time_ticks_hires(), 3, note};
    tavoro_midi_client_send_event(a->c, a->port, &e);
    a->calls++;
    return 0;
}

// The audio callback runs under the stream lock and takes the MIDI mutex to
// send; ports opened and closed on another thread at the same time hold the
// MIDI mutex and must not wait for the stream lock.
TEST_F(MidiJackTest, AudioCallbackSendsWhilePortsOpenAndClose)
{
    audio_sender a;
    a.c = &c;
    a.port = tavoro_midi_client_open_port(&c, "from_audio", "JACK", 0);
    ASSERT_EQ(a.port, 0);
    sound_stream_set_callback(0, send_from_audio, &a);
    sound_stream_play(0);
    ASSERT_TRUE(midi_wait_for([&] { return a.calls > 0; }));

    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; i < 100; i++) {
            const int32_t p = tavoro_midi_client_open_port(&c, "churn", "JACK", MIDI_PORT_INPUT);
            tavoro_midi_client_close_port(&c, p);
        }
        done = true;
    });
    const int32_t before = a.calls;
    if (!midi_wait_for([&] { return done.load(); })) {
        // The two threads wait for each other: nothing can end the test but
        // ending the process, after the server and the helpers.
        std::fprintf(stderr, "opening and closing ports and the audio callback deadlocked\n");
        test_jack_stop(&server);
        std::_Exit(1);
    }
    churn.join();
    std::printf("%d audio callbacks sent while ports opened and closed\n", a.calls - before);
    sound_stream_remove(0);
    EXPECT_GT(a.calls, before);
}

} // namespace
