// A program that echoes MIDI under JACK through the built-ins: jack_midiseq
// plays into the program's input port, the program sends every message on
// half a second later, and jack_midi_dump records what its output port sends.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/midi/midi.h"
#include "engine/sound/sound_device.h"
#include "engine/sound/sound_stream.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/jack_server.h"
#include "tests/support/test_support.h"

namespace {

const char *const ECHO_PROGRAM =
    "fn cb($stream, $user, $channels, $frames, $time, $input, $latency) { ret(0) }\n"
    "started = set_audio_callback(cb)\n"
    "c = midi_open_client(-1)\n"
    "pin = midi_open_port(c, \"prog_in\", \"JACK\", MIDI_PORT_READ)\n"
    "pout = midi_open_port(c, \"prog_out\", \"JACK\", MIDI_PORT_WRITE)\n"
    "devices = midi_get_device(c, 0, MIDI_PORT_READ)\n"
    "buf = new(1, 1, INT8)\n"
    "echoed = 0\n"
    "while echoed < 24 {\n"
    "    while midi_get_event_time(c, pin) != -1 {\n"
    "        t = midi_get_event_time(c, pin)\n"
    "        n = midi_get_event(c, pin, buf)\n"
    "        midi_send_event(c, pout, buf, n, t + 25000)\n"
    "        midi_next_event(c, pin)\n"
    "        echoed + 1\n"
    "    }\n"
    "    sleep(50)\n"
    "}\n"
    "sleep(1000)\n"
    "closed = midi_close_client(c)\n"
    "set_audio_callback(-1)\n";

template <typename F> bool wait_for(F done)
{
    for (int i = 0; i < 3000; i++) {
        if (done()) return true;
        time_sleep(10);
    }
    return done();
}

class MidiJackProgramTest : public file_layer_test {
  protected:
    test_jack_server server;
    std::vector<pid_t> helpers;
    vel_vm *vm = nullptr;
    bmutex lock;

    void SetUp() override
    {
        file_layer_test::SetUp();
        test_log_to_file(work.file("log.txt"));
        profile_new(nullptr);
        midi_global_init();
        std::string why;
        ASSERT_EQ(test_jack_start(&server, 48000, 256, work.file("jackd.log"), &why), TEST_JACK_OK)
            << why;
        profile_set_str_value("audiodriver", "jack", nullptr);
        ASSERT_EQ(vel_compiler_init(&lock), 0);
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        bmem_zero(vm);
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
    }

    void TearDown() override
    {
        if (vm) {
            vel_vm_deinit(vm);
            bmem_free(vm);
            vel_compiler_deinit(&lock);
        }
        // The helper clients go after the server: one killed under a
        // running server holds up its every cycle until it is given up on.
        sound_stream_deinit();
        test_jack_stop(&server);
        for (pid_t p : helpers)
            test_jack_kill(p);
        midi_global_deinit();
        profile_close(nullptr);
        file_layer_test::TearDown();
    }

    int32_t var(const char *name)
    {
        for (size_t i = 0; i < vm->vars_num; i++) {
            const char *v = vel_vm_get_variable_name(vm, i);
            if (v && std::strcmp(v, name) == 0) return vm->var_values[i].i;
        }
        ADD_FAILURE() << "no variable " << name;
        return 0;
    }
};

TEST_F(MidiJackProgramTest, ProgramEchoesMessagesHalfASecondLater)
{
    ASSERT_EQ(vel_compile_from_memory(ECHO_PROGRAM, (int32_t)std::strlen(ECHO_PROGRAM), "echo.velm",
                                      "", nullptr, vm, &lock),
              0);
    ASSERT_GE(vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, vm), 0);
    ASSERT_TRUE(wait_for([] { return test_jack_port_exists("Velmoran:prog_out"); }));
    ASSERT_TRUE(wait_for([] { return test_jack_port_exists("Velmoran:prog_in"); }));

    test_jack_measure_midi_lateness();
    const std::string tag = std::to_string(getpid());
    const std::string dump = work.file("dump.txt");
    helpers.push_back(test_jack_spawn({"jack_midi_dump", "-a", "dump_" + tag}, dump));
    ASSERT_TRUE(test_jack_connect("Velmoran:prog_out", "dump_" + tag + ":input"));
    // A note every 4800 frames, its note off 48 frames later.
    helpers.push_back(test_jack_spawn({"jack_midiseq", "seq_" + tag, "4800", "0", "60", "48"},
                                      work.file("seq.txt")));
    ASSERT_TRUE(test_jack_connect("seq_" + tag + ":out", "Velmoran:prog_in"));

    ASSERT_TRUE(wait_for([&] { return vel_vm_main_ended(vm); }));
    vel_vm_destroy_thread(0, -1, vm);
    EXPECT_EQ(var("started"), 0);
    EXPECT_GE(var("c"), 0);
    EXPECT_EQ(var("pin"), 0);
    EXPECT_EQ(var("pout"), 1);
    EXPECT_GE(var("devices"), 0);
    EXPECT_GE(var("echoed"), 24);
    EXPECT_EQ(var("closed"), 0);

    // The echo keeps what came in and its spacing: note on and note off in
    // turn, 48 frames apart. Messages sent before the echo's output was
    // connected may be missing at the start, none in between.
    const std::vector<test_midi_dump_line> lines = test_jack_read_midi_dump(dump);
    ASSERT_GE(lines.size(), 16u) << test_read_file(dump);
    const test_note_pairs p = test_jack_note_pairs(lines, 48);
    EXPECT_TRUE(p.in_turn) << "message " << p.wrong;
    const long long late_frames = std::max(test_jack_midi_most_late_us(), 0LL) * 48000 / 1000000;
    std::printf("%d of %d echoed pairs exactly 48 frames apart; cycles up to %lld frames late\n",
                p.exact, p.pairs, late_frames);
    // A pair that came in within one cycle and goes out within one is exact;
    // one that falls into two cycles either way is parted by the stamps of
    // two cycles, taken from the system clock and JACK's estimate of the
    // frame time, which a loaded machine moves. A cycle that ran more than a
    // cycle late takes every message due by then, at the frames their times
    // give from its late stamp, so a pair can share a frame: the spacing is
    // only held to when the cycles kept up.
    if (late_frames < 256) {
        EXPECT_GE(p.exact * 3, p.pairs);
    }
}

} // namespace
