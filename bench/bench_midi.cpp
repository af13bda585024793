// MIDI on a private JACK server (jackd with its dummy back-end, 256 frames
// at 48000 Hz):
// - midi_step: the MIDI step of one cycle writing 512 queued messages into
//   an output port (the step runs under the stream lock, takes the new
//   queue entries into its sorted list and places them), against a plain
//   libjack client that writes the same pre-sorted messages with
//   jack_midi_event_write in its own process callback. Both are timed inside
//   the process callback, one cycle per iteration.
// - ring: storing, getting and dropping 1024 three-byte messages in a port's
//   ring, against a plain single-producer ring of the same sizes.
// - frame_error: 64 messages a cycle and a half apart, recorded by a third
//   client; the counters give the median and the largest distance in frames
//   from where JACK's own frame clock puts them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/midi/midi.h"
#include "engine/midi/midi_jack.h"
#include "engine/sound/sound_device.h"
#include "engine/sound/sound_stream.h"
#include "tests/support/jack_server.h"

namespace {

// The JACK benchmarks share one global rig, which start_rig() sets up on first use: a private
// server, the engine's stream and MIDI client, a plain client and a recorder. JACK calls the
// process callbacks on its own threads, so the benchmark thread sets an atomic flag, and the
// callback times one cycle, stores the nanoseconds and clears the flag. The recorder instead
// collects absolute frame numbers under a mutex. The ring benchmarks need no server and run on a
// single thread. Event times are in ticks of 20 microseconds, 50000 to the second, while JACK
// counts frames.
constexpr int RATE = 48000;
constexpr int PERIOD = 256;
constexpr int MESSAGES = 512;
// This is JACK's name for its built-in MIDI port type. Only ports of the same type can be
// connected.
constexpr const char *MIDI_TYPE = "8 bit raw midi";

typedef int (*event_write_fn)(void *buffer, jack_nframes_t time, const uint8_t *data, size_t size);

// The steady clock is never set back, so the difference of two readings is a true duration.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct rig {
    // Becomes true only when the whole setup has succeeded. A partly built rig is never measured.
    bool ok = false;
    test_jack_server server;
    midi_client c;
    int32_t port = -1;

    // Our step, timed when armed.
    std::atomic<int> ours_armed{0};
    // Written before ours_armed is cleared, so it is complete once the benchmark thread sees the
    // flag at 0.
    std::atomic<int64_t> ours_ns{0};

    // The plain client.
    jack_client *peer = nullptr;
    jack_port *peer_port = nullptr;
    event_write_fn event_write = nullptr;
    std::atomic<int> peer_armed{0};
    std::atomic<int64_t> peer_ns{0};
    // These arrays need no lock: they are filled before the rig is reported ready, and the
    // callback reads them only when armed.
    uint8_t peer_bytes[MESSAGES][3];
    jack_nframes_t peer_frames[MESSAGES];

    // The recorder of frame positions.
    jack_client *rec = nullptr;
    jack_port *rec_port = nullptr;
    std::mutex rec_mutex;
    // Guarded by rec_mutex, since the recorder's callback appends while the benchmark thread
    // reads.
    std::vector<long long> rec_frames;
};

rig g_rig;

// The step runs whether armed or not, so queued messages keep flowing between measurements. Arming
// only adds the two clock readings around a single cycle.
void timed_step(jack_nframes_t n)
{
    if (g_rig.ours_armed.load(std::memory_order_acquire)) {
        const int64_t t = now_ns();
        midi_jack_step(n);
        g_rig.ours_ns = now_ns() - t;
        g_rig.ours_armed.store(0, std::memory_order_release);
    } else {
        midi_jack_step(n);
    }
}

int peer_process(jack_nframes_t n, void *)
{
    void *buf = dl_jack_port_get_buffer(g_rig.peer_port, n);
    if (!buf) return 0;
    if (g_rig.peer_armed.load(std::memory_order_acquire)) {
        const int64_t t = now_ns();
        // The buffer is fetched a second time inside the timed part, so that its cost counts for
        // the plain client too.
        void *b = dl_jack_port_get_buffer(g_rig.peer_port, n);
        dl_jack_midi_clear_buffer(b);
        for (int k = 0; k < MESSAGES; k++)
            g_rig.event_write(b, g_rig.peer_frames[k], g_rig.peer_bytes[k], 3);
        g_rig.peer_ns = now_ns() - t;
        g_rig.peer_armed.store(0, std::memory_order_release);
    } else {
        // An output MIDI buffer has to be cleared in every cycle, idle ones included, or old
        // contents could be sent again.
        dl_jack_midi_clear_buffer(buf);
    }
    return 0;
}

int rec_process(jack_nframes_t n, void *)
{
    void *buf = dl_jack_port_get_buffer(g_rig.rec_port, n);
    if (!buf) return 0;
    const uint32_t count = dl_jack_midi_get_event_count(buf);
    if (count == 0) return 0;
    // Event times count from the start of the cycle. Adding the frame at which the cycle began
    // makes them comparable across cycles: 100000 + 37 gives 100037.
    const long long base = dl_jack_last_frame_time(g_rig.rec);
    std::lock_guard<std::mutex> l(g_rig.rec_mutex);
    for (uint32_t k = 0; k < count; k++) {
        jack_midi_event ev;
        if (dl_jack_midi_event_get(&ev, buf, k) == 0) g_rig.rec_frames.push_back(base + ev.time);
    }
    return 0;
}

bool start_rig()
{
    rig &r = g_rig;
    if (r.ok) return true;
    // A failed setup is not repeated. Later benchmarks get false at once and skip themselves.
    static bool tried = false;
    if (tried) return false;
    tried = true;
    bmem_init();
    log_init();
    profile_new(nullptr);
    midi_global_init();
    // The process number in the server name and the log path keeps two runs at the same time
    // apart.
    if (!test_jack_start(&r.server, "velmoran_bench_" + std::to_string(getpid()), RATE, PERIOD,
                         "/tmp/velmoran_bench_jackd_" + std::to_string(getpid()) + ".log"))
        return false;
    // The driver is chosen before the stream is opened. The test of sound_driver then catches a
    // stream that opened with some other driver.
    profile_set_str_value("audiodriver", "jack", nullptr);
    if (sound_stream_init(0, RATE, 2, 0) != 0 || sound_driver != SOUND_DRIVER_JACK) return false;
    sound_jack_set_midi_step(timed_step);
    if (tavoro_midi_client_open(&r.c, "bench") != 0) return false;
    r.port = tavoro_midi_client_open_port(&r.c, "bench_out", "JACK", 0);
    if (r.port != 0) return false;

    // The library stays open, because event_write points into it for the rest of the run.
    void *lib = dlopen("libjack.so.0", RTLD_NOW);
    r.event_write = lib ? reinterpret_cast<event_write_fn>(dlsym(lib, "jack_midi_event_write"))
                        : nullptr;
    int status = 0;
    r.peer = dl_jack_client_open("bench_peer", 0, &status);
    r.rec = dl_jack_client_open("bench_recorder", 0, &status);
    if (!r.event_write || !r.peer || !r.rec) return false;
    r.peer_port = dl_jack_port_register(r.peer, "out", MIDI_TYPE, JACK_PORT_IS_OUTPUT, 0);
    r.rec_port = dl_jack_port_register(r.rec, "in", MIDI_TYPE, JACK_PORT_IS_INPUT, 0);
    // JACK takes a process callback only while the client is inactive, and the callbacks use the
    // ports, so both are set up before activation.
    dl_jack_set_process_callback(r.peer, peer_process, nullptr);
    dl_jack_set_process_callback(r.rec, rec_process, nullptr);
    if (dl_jack_activate(r.peer) != 0 || dl_jack_activate(r.rec) != 0) return false;
    // JACK connects ports only of active clients, so this has to follow the two activations.
    if (!test_jack_connect("Velmoran:bench_out", "bench_recorder:in")) return false;
    for (int k = 0; k < MESSAGES; k++) {
        r.peer_bytes[k][0] = 0x90;
        r.peer_bytes[k][1] = (uint8_t)(k & 0x7F);
        r.peer_bytes[k][2] = 0x40;
        // The frames never decrease, as jack_midi_event_write() demands, and stay inside the
        // 256-frame cycle: messages 0 to 2 get frame 0, message 3 gets 1 and message 511 gets 199.
        r.peer_frames[k] = (jack_nframes_t)(k * 200 / MESSAGES);
    }
    r.ok = true;
    return true;
}

// Waits for the next cycle to begin, so that what is sent now is in place
// before the one after it.
void wait_cycle()
{
    // A cycle lasts about 5.3 ms. The loop gives up after 10000 sleeps of 50 microseconds, roughly
    // half a second, so a server that has stopped cannot hang the benchmark.
    const int32_t t = sound_jack_cycle_time;
    for (int i = 0; i < 10000 && sound_jack_cycle_time == t; i++)
        usleep(50);
}

void midi_step_ours(benchmark::State &state)
{
    if (!start_rig()) {
        state.SkipWithError("no JACK server");
        return;
    }
    rig &r = g_rig;
    const sound_stream *ss = sound_stream_get();
    uint8_t bytes[3] = {0x90, 0, 0x40};
    for (auto _ : state) {
        wait_cycle();
        // Due spread over the first 200 ticks of the next cycle.
        const int32_t l2 = 2 * ss->latency * 50000 / RATE;
        // One period is 256 * 50000 / 48000 = 266 ticks. Messages are stamped l2 ticks, twice the
        // stream latency, ahead of when they fall due, and their spread of 200 ticks fits in those
        // 266.
        const int32_t next = sound_jack_cycle_time + PERIOD * 50000 / RATE;
        for (int k = 0; k < MESSAGES; k++) {
            bytes[1] = (uint8_t)(k & 0x7F);
            const midi_event e = {next - l2 + k * 200 / MESSAGES, 3, bytes};
            tavoro_midi_client_send_event(&r.c, r.port, &e);
        }
        // Arming comes after the last message is sent, so the timed step does not start on a
        // half-filled queue.
        r.ours_armed.store(1, std::memory_order_release);
        while (r.ours_armed.load(std::memory_order_acquire))
            usleep(50);
        // Only the time taken inside the callback is reported. The waiting and sending around it
        // do not count.
        state.SetIterationTime((double)r.ours_ns.load() * 1e-9);
        // Messages a late cycle left for the next are written there.
        while (midi_jack_queued() != 0)
            usleep(100);
    }
}

void midi_step_peer(benchmark::State &state)
{
    if (!start_rig()) {
        state.SkipWithError("no JACK server");
        return;
    }
    rig &r = g_rig;
    for (auto _ : state) {
        // Waiting for a fresh cycle keeps the rhythm of the two sides alike, although nothing has
        // to be sent here.
        wait_cycle();
        r.peer_armed.store(1, std::memory_order_release);
        while (r.peer_armed.load(std::memory_order_acquire))
            usleep(50);
        state.SetIterationTime((double)r.peer_ns.load() * 1e-9);
    }
}

// The plain single-producer ring: a byte ring whose messages may wrap (two
// copies), an event ring, one atomic position per side.
struct plain_ring {
    struct entry {
        int32_t time;
        // Already reduced to a position in data. The message may run over the end, so a reader has
        // to reduce each further index as well.
        uint32_t offset;
        uint32_t size;
    };
    uint8_t data[MIDI_RING_DATA];
    entry events[MIDI_RING_EVENTS];
    uint8_t out[64];
    // The positions count up without being reduced, and head minus tail is the fill level even
    // after the 32-bit values wrap. store() alone writes the heads and next() alone the tails.
    std::atomic<uint32_t> byte_head{0}, byte_tail{0}, head{0}, tail{0};

    bool store(const uint8_t *p, uint32_t n, int32_t t)
    {
        const uint32_t bh = byte_head.load(std::memory_order_relaxed);
        const uint32_t h = head.load(std::memory_order_relaxed);
        // The acquire pairs with the release in next(), so bytes are overwritten only after the
        // reader has finished with them. A message that does not fit is refused whole.
        if (bh - byte_tail.load(std::memory_order_acquire) + n > MIDI_RING_DATA) return false;
        if (h - tail.load(std::memory_order_acquire) >= MIDI_RING_EVENTS) return false;
        const uint32_t at = bh % MIDI_RING_DATA;
        // With two bytes left before the end, a three-byte message puts two there and one at the
        // start. If it fits, the second copy has length 0.
        const uint32_t first = std::min(n, (uint32_t)MIDI_RING_DATA - at);
        std::memcpy(data + at, p, first);
        std::memcpy(data, p + first, n - first);
        events[h % MIDI_RING_EVENTS] = {t, at, n};
        byte_head.store(bh + n, std::memory_order_relaxed);
        // This release publishes the bytes and the entry together. byte_head can be relaxed,
        // because only the producer reads it.
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    const entry *get()
    {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) return nullptr;
        // The entry stays in the ring and is valid until next() frees its slot.
        return &events[t % MIDI_RING_EVENTS];
    }
    void next()
    {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        // Needs an entry that get() has returned. Its size is read before tail moves on, since the
        // producer may reuse the slot after that.
        byte_tail.store(byte_tail.load(std::memory_order_relaxed) + events[t % MIDI_RING_EVENTS].size,
                        std::memory_order_release);
        tail.store(t + 1, std::memory_order_release);
    }
};

// A batch is stored completely before anything is taken out, so 1024 entries and 3072 bytes have
// to fit. The loops do not look at whether a store was refused.
constexpr int RING_BATCH = 1024;

void ring_ours(benchmark::State &state)
{
    midi_ring *r = new midi_ring();
    midi_ring_clear(r);
    const uint8_t msg[3] = {0x90, 0x3C, 0x40};
    int64_t sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < RING_BATCH; k++)
            midi_ring_store(msg, 3, k, r);
        for (midi_event *e; (e = midi_ring_get(r)) != nullptr;) {
            // Using the time and a data byte makes the loop really read each message, and the sum
            // keeps the compiler from dropping the work.
            sum += e->time + e->data[1];
            midi_ring_next(r);
        }
    }
    benchmark::DoNotOptimize(sum);
    delete r;
}

void ring_peer(benchmark::State &state)
{
    plain_ring *r = new plain_ring();
    const uint8_t msg[3] = {0x90, 0x3C, 0x40};
    int64_t sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < RING_BATCH; k++)
            r->store(msg, 3, k);
        for (const plain_ring::entry *e; (e = r->get()) != nullptr;) {
            // The second byte may lie past the wrap, so its index is reduced again.
            sum += e->time + r->data[(e->offset + 1) % MIDI_RING_DATA];
            r->next();
        }
    }
    benchmark::DoNotOptimize(sum);
    delete r;
}

void frame_error(benchmark::State &state)
{
    if (!start_rig()) {
        state.SkipWithError("no JACK server");
        return;
    }
    rig &r = g_rig;
    double median = 0, largest = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> l(r.rec_mutex);
            // Drops what the recorder picked up earlier, such as the messages of the midi_step
            // benchmark, which arrive over the same connection.
            r.rec_frames.clear();
        }
        constexpr int N = 64;
        // 25000 ticks put the first message half a second ahead, so all are queued well before
        // they are due.
        const int32_t t0 = (int32_t)time_ticks_hires() + 25000;
        uint8_t bytes[3] = {0x80, 0, 0};
        for (int k = 0; k < N; k++) {
            bytes[1] = (uint8_t)k;
            // 400 ticks are 8 ms or 384 frames, one and a half cycles, so successive messages fall
            // at different places within a cycle.
            const midi_event e = {t0 + 400 * k, 3, bytes};
            tavoro_midi_client_send_event(&r.c, r.port, &e);
        }
        for (int i = 0; i < 2000; i++) {
            std::lock_guard<std::mutex> l(r.rec_mutex);
            if ((int)r.rec_frames.size() >= N) break;
            // The mutex is opened during the sleep so that the recorder can append, and locked
            // again because the guard will unlock it at the end of the scope. The wait ends after
            // about 10 seconds even if messages are missing.
            r.rec_mutex.unlock();
            usleep(5000);
            r.rec_mutex.lock();
        }
        // Where JACK's own frame clock puts a cycle and a half.
        jack_client *jc = sound_jack_client();
        const jack_nframes_t f = dl_jack_last_frame_time(jc);
        // The real length of a frame is measured over the last 48000 frames rather than taken as
        // the nominal 20.83 microseconds, because JACK's clock may run slightly differently.
        const double us_per_frame =
            (double)(dl_jack_frames_to_time(jc, f) - dl_jack_frames_to_time(jc, f - 48000)) /
            48000.0;
        std::vector<double> err;
        std::lock_guard<std::mutex> l(r.rec_mutex);
        // Distances are taken from the first message, which cancels any constant delay. At the
        // nominal rate message 2 belongs at 2 * 8000 / 20.83 = 768 frames, so 769 counts as an
        // error of 1.
        for (size_t k = 1; k < r.rec_frames.size(); k++)
            err.push_back(std::fabs((double)(r.rec_frames[k] - r.rec_frames[0]) -
                                    (double)k * 400 * 20 / us_per_frame));
        std::sort(err.begin(), err.end());
        if (!err.empty()) {
            median = err[err.size() / 2];
            largest = err.back();
        }
        // Should be read with the errors: below 64, a lost message has shifted the index of those
        // after it.
        state.counters["received"] = (double)r.rec_frames.size();
    }
    state.counters["median_frames"] = median;
    state.counters["largest_frames"] = largest;
}

} // namespace

// The count is fixed, because the reported time is tiny next to the real wait for cycles, and the
// library would otherwise choose far too many iterations.
BENCHMARK(midi_step_ours)->Name("midi_step/ours")->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(midi_step_peer)->Name("midi_step/peer")->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(ring_ours)->Name("ring/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ring_peer)->Name("ring/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(frame_error)->Iterations(1)->Unit(benchmark::kMillisecond);
