// The MIDI built-ins, called as the interpreter calls them, over the ALSA
// back-end with the sequencer stand-in (and once over real libasound, where
// opening fails without a sequencer device).
#include "lang/builtins/fn_midi.h"

#include <gtest/gtest.h>

#include "engine/base/thread.h"
#include "engine/midi/midi.h"
#include "engine/sound/sound_device.h"
#include "tests/support/builtin_call.h"
#include "tests/support/midi_seq_double.h"

namespace {

enum : uint32_t {
    OPEN_CLIENT = 138,
    CLOSE_CLIENT = 139,
    GET_DEVICE = 140,
    OPEN_PORT = 141,
    REOPEN_PORT = 142,
    CLOSE_PORT = 143,
    GET_EVENT = 144,
    GET_EVENT_TIME = 145,
    NEXT_EVENT = 146,
    SEND_EVENT = 147,
};

constexpr unsigned int SOURCE_CAPS = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int SINK_CAPS = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

class MidiBuiltinsTest : public builtin_call_test {
  protected:
    seq_double seq;
    bool with_double = true;

    void SetUp() override
    {
        builtin_call_test::SetUp();
        sound_driver = SOUND_DRIVER_ALSA;
        midi_global_init();
        seq.ports = {{20, 0, "Synth   ", SINK_CAPS},
                     {24, 0, "Keyboard", SOURCE_CAPS},
                     {14, 0, "Midi Through", SOURCE_CAPS | SINK_CAPS}};
        if (with_double) {
            ASSERT_TRUE(seq_double_start(&seq));
        }
    }

    void TearDown() override
    {
        // The VM goes first: its record closer closes the clients left open.
        builtin_call_test::TearDown();
        seq_double_stop(&seq);
        midi_global_deinit();
    }

    int32_t run(uint32_t number, const std::vector<arg> &args)
    {
        return call_int(vel_vm_builtin_handlers[number], number, args);
    }

    int32_t open_client() { return run(OPEN_CLIENT, {I(text("prog"))}); }

    std::string bytes_of(int32_t n)
    {
        const vel_vm_container *c = get(n);
        if (!c) return "<none>";
        return std::string(static_cast<const char *>(c->data), (size_t)c->size);
    }
};

TEST_F(MidiBuiltinsTest, OpenClientKeepsTheRecordInAMarkedContainer)
{
    EXPECT_EQ(run(OPEN_CLIENT, {}), -1);
    const int32_t c = run(OPEN_CLIENT, {I(-1)});
    ASSERT_GE(c, 0);
    EXPECT_EQ(seq.client_name, "Velmoran MIDI Client");
    EXPECT_EQ(get(c)->record_kind, VEL_RECORD_MIDI_CLIENT);
    EXPECT_EQ(get(c)->type, VEL_INT8);
    EXPECT_EQ(get(c)->size, (int64_t)sizeof(midi_client));
    const int32_t d = open_client();
    ASSERT_GE(d, 0);
    EXPECT_EQ(seq.client_name, "prog");
    EXPECT_EQ(run(CLOSE_CLIENT, {I(d)}), 0);
    EXPECT_EQ(get(d), nullptr);
    EXPECT_EQ(run(CLOSE_CLIENT, {I(d)}), -1);
    // A plain container is no client.
    EXPECT_EQ(run(CLOSE_CLIENT, {I(text("abc"))}), -1);
}

TEST_F(MidiBuiltinsTest, DevicesByNumber)
{
    const int32_t c = open_client();
    ASSERT_GE(c, 0);
    struct row {
        int32_t number, flags;
        const char *name; // null: -1
    };
    const row rows[] = {
        {0, MIDI_PORT_READ, "Keyboard"},
        {1, MIDI_PORT_READ, "Midi Through"},
        {0, MIDI_PORT_WRITE, "Synth"},
        {2, MIDI_PORT_READ | MIDI_PORT_WRITE, "Midi Through"},
        {5, MIDI_PORT_READ | MIDI_PORT_WRITE, nullptr},
        {3, MIDI_PORT_READ | MIDI_PORT_WRITE, nullptr},
        {-1, MIDI_PORT_READ, nullptr},
        {0, 0, nullptr},
    };
    for (const row &w : rows) {
        const int32_t n = run(GET_DEVICE, {I(c), I(w.number), I(w.flags)});
        if (!w.name) {
            EXPECT_EQ(n, -1) << w.number << " " << w.flags;
            continue;
        }
        ASSERT_GE(n, 0) << w.number;
        EXPECT_EQ(bytes_of(n), w.name);
    }
    EXPECT_EQ(run(GET_DEVICE, {I(c), I(0)}), -1);
}

// The size of a message is 1 to the data container's bytes: a negative size
// would be read as a huge count of bytes after the container.
TEST_F(MidiBuiltinsTest, SendChecksTheContainerAndTheSize)
{
    const int32_t c = open_client();
    const int32_t port = run(OPEN_PORT, {I(c), I(text("out")), I(text("Synth")), I(0)});
    ASSERT_EQ(port, 0);
    const int32_t data = text(std::string("\x90\x3C\x40", 3));
    const int32_t start = (int32_t)time_ticks_hires();
    struct row {
        arg container, size;
        int32_t result;
        size_t sent;
    };
    const row rows[] = {
        {I(data), I(3), 0, 1},
        {I(data), I(-1), -1, 0},
        {I(data), I(0), -1, 0},
        {I(data), I(4), -1, 0},
        {I(data), F(-2.0f), -1, 0},
        {I(9999), I(3), -1, 0},
        {I(c), I(3), -1, 0},
        {I(data), F(3.5f), 0, 1},
    };
    for (const row &w : rows) {
        seq.sent.clear();
        EXPECT_EQ(run(SEND_EVENT, {I(c), I(port), w.container, w.size, I(start)}), w.result)
            << w.size.v.i;
        EXPECT_EQ(seq.sent.size(), w.sent);
    }
    EXPECT_EQ(run(SEND_EVENT, {I(c), I(port), I(data), I(3)}), -1);
    EXPECT_EQ(run(SEND_EVENT, {I(data), I(port), I(data), I(3), I(0)}), -1);
    // Ports by number.
    EXPECT_EQ(run(OPEN_PORT, {I(c), I(text("x")), I(9999), I(0)}), -1);
    EXPECT_EQ(run(OPEN_PORT, {I(c), I(text("x")), I(text("Synth"))}), -1);
    EXPECT_EQ(run(REOPEN_PORT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(REOPEN_PORT, {I(c), I(7)}), -1);
    EXPECT_EQ(run(CLOSE_PORT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(CLOSE_PORT, {I(c), I(port)}), -1);
    EXPECT_EQ(run(CLOSE_PORT, {I(c)}), -1);
}

TEST_F(MidiBuiltinsTest, ReceivedMessagesAreReadOneByOne)
{
    const int32_t c = open_client();
    const int32_t port = run(OPEN_PORT, {I(c), I(text("in")), I(text("Keyboard")), I(MIDI_PORT_READ)});
    ASSERT_EQ(port, 0);
    EXPECT_EQ(run(GET_EVENT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(GET_EVENT_TIME, {I(c), I(port)}), -1);

    const int id = midi_alsa_port_id(static_cast<midi_client *>(get(c)->data), port);
    ASSERT_TRUE(seq_double_deliver(&seq, seq.client_id, id, 0, 1000000, {0xF0, 1, 2, 3, 0xF7}));
    ASSERT_TRUE(seq_double_deliver(&seq, seq.client_id, id, 0, 2000000, {0x90, 0x3C, 0x40}));
    const int32_t start = midi_alsa_start_time(static_cast<midi_client *>(get(c)->data));
    int32_t t = -1;
    for (int i = 0; i < 2000 && (t = run(GET_EVENT_TIME, {I(c), I(port)})) == -1; i++)
        time_sleep(5);
    EXPECT_EQ(t, start + 50);
    // Without a container only the size comes back; a small container grows
    // to the message's size.
    EXPECT_EQ(run(GET_EVENT, {I(c), I(port)}), 5);
    const int32_t small = make(1, 1, VEL_INT32);
    EXPECT_EQ(run(GET_EVENT, {I(c), I(port), I(small)}), 5);
    EXPECT_EQ(get(small)->type, VEL_INT8);
    EXPECT_EQ(bytes_of(small), std::string("\xF0\x01\x02\x03\xF7", 5));
    EXPECT_EQ(run(NEXT_EVENT, {I(c), I(port)}), 0);
    for (int i = 0; i < 2000 && run(GET_EVENT_TIME, {I(c), I(port)}) == -1; i++)
        time_sleep(5);
    // A larger container keeps its size; the bytes go to its start.
    const int32_t big = text("abcdefgh");
    EXPECT_EQ(run(GET_EVENT, {I(c), I(port), I(big)}), 3);
    EXPECT_EQ(bytes_of(big), std::string("\x90\x3C\x40" "defgh", 8));
    EXPECT_EQ(run(GET_EVENT_TIME, {I(c), I(port)}), start + 100);
    EXPECT_EQ(run(NEXT_EVENT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(GET_EVENT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(NEXT_EVENT, {I(c), I(port)}), 0);
    EXPECT_EQ(run(NEXT_EVENT, {I(text("x")), I(port)}), -1);
}

// A client the program leaves open is closed with the VM: its receive thread
// ends, the sequencer client is closed and nothing is left behind.
TEST_F(MidiBuiltinsTest, ClientLeftOpenIsClosedWithTheVm)
{
    const int32_t c = open_client();
    ASSERT_GE(c, 0);
    ASSERT_EQ(run(OPEN_PORT, {I(c), I(text("in")), I(text("Keyboard")), I(MIDI_PORT_READ)}), 0);
    EXPECT_EQ(seq.closes, 0);
    delete th;
    th = nullptr;
    EXPECT_EQ(vel_vm_deinit(vm), 0);
    delete vm;
    vm = nullptr;
    EXPECT_EQ(seq.closes, 1);
    EXPECT_EQ(seq.deleted.size(), 1u);
}

class MidiBuiltinsAlsaTest : public MidiBuiltinsTest {
  protected:
    MidiBuiltinsAlsaTest() { with_double = false; }
};

// Without a sequencer device the client cannot open; the container and the
// name copy are given back (the fixture checks that nothing is left).
TEST_F(MidiBuiltinsAlsaTest, OpenFailsWithoutASequencer)
{
    EXPECT_EQ(run(OPEN_CLIENT, {I(-1)}), -1);
    EXPECT_NE(test_read_file(log_path).find("snd_seq_open() error -2\n"), std::string::npos);
    for (int32_t n = 0; n < 64; n++)
        if (get(n)) {
            EXPECT_NE(get(n)->record_kind, VEL_RECORD_MIDI_CLIENT);
        }
}

} // namespace
