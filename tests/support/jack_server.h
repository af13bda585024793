// A private JACK server (jackd with its dummy back-end) for tests that play
// or record through JACK.
//
// Every JACK server of a user on the machine registers in one shared memory
// registry (in /dev/shm) that has room for eight servers. A test suite beside
// other suites (other checkouts, other builds) could fill it, and a server
// that was killed keeps its entry until a server of the same name starts
// again; a client's socket there is named after the client alone, so two
// clients of one name clash even on two servers. So the tests never make up
// server names: the server runs under a fixed name, taken with a file lock
// for as long as its test process or its server lives (one JACK test at a
// time on the machine, since the engine's client always has one name), and
// a server started under that name after its last one was killed takes the
// registry entry back.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct jack_client;

struct test_jack_server {
    int pid = 0;      // jackd's process id, 0 when none runs
    int lock_fd = -1; // the lock on the server's name, -1 when none is held
    std::string name; // the server's name, also set as JACK_DEFAULT_SERVER
    std::string log;  // jackd's output, kept for the test's report
    // The client that found the server ready and hears of its ports; open
    // until the stop.
    jack_client *probe = nullptr;
    int nice_before = 0; // the starting thread's priority, given back at the stop
    bool raised = false; // whether the start raised that thread's priority
};

enum {
    TEST_JACK_OK = 0,
    TEST_JACK_MISSING = 1, // jackd or libjack is not installed: the test should skip
    TEST_JACK_FAILED = -1,
};

// Makes every JACK client of this process find no server: no server is
// started for it and the default name is one no server uses. For tests that
// must see JACK fail whatever runs on the machine.
void test_jack_use_no_server();
// Takes a server name (waiting while every name is in use), starts jackd
// with its dummy back-end at the sample rate with periods of that many frames
// (waiting while the registry is full), its output going to log_path, and
// returns once a client can connect. The
// clients of this process then connect to it. TEST_JACK_OK, or another
// result with the reason and jackd's output in *why; on failure nothing is
// left running and the name is given back. The server is bound to the
// thread that calls this (it is stopped when that thread ends, so that a
// killed test leaves no server behind): call it from the thread that lives
// until test_jack_stop, the test's own. Where the account may, that thread
// runs at the highest ordinary priority until the stop, and so does
// everything it starts meanwhile: the server, the helper programs and the
// JACK threads of the engine's client.
int test_jack_start(test_jack_server *s, int rate, int period, const std::string &log_path,
                    std::string *why);
// Stops the server by its process id and gives its name back. Safe on a
// record that never started.
void test_jack_stop(test_jack_server *s);

// Runs a program with its standard output and error in out_path and with
// this process's environment plus env ("NAME=value"); its process id, or -1.
pid_t test_jack_spawn(const std::vector<std::string> &argv, const std::string &out_path,
                      const std::vector<std::string> &env = {});
// Stops a spawned program by its process id (SIGTERM) and waits for it.
void test_jack_kill(pid_t pid);

// Whether the JACK port of that full name exists on the running server.
bool test_jack_port_exists(const std::string &name);
// Connects two ports by their full names once the server has announced both
// (their clients' activation has taken effect: a port of a client still
// being activated must not be connected, or the server stops), waiting for
// up to ten seconds; true once connected. Needs a server started by
// test_jack_start in this process.
bool test_jack_connect(const std::string &source, const std::string &destination);

// One line of "jack_midi_dump -a": the absolute frame and the bytes.
struct test_midi_dump_line {
    long long frame;
    std::vector<unsigned char> bytes;
};
// The messages jack_midi_dump wrote to its output file so far.
std::vector<test_midi_dump_line> test_jack_read_midi_dump(const std::string &path);

// jack_midiseq's note 60 recorded as a sequence of messages at positions
// (frames or ticks): counted in pairs of note on and note off from the first
// note on. in_turn is false, with the index of the first wrong message, when
// a message is not the one whose turn it is (one lost or seen twice).
struct test_note_pairs {
    int pairs = 0;
    int exact = 0; // pairs whose note off lies exactly gap after the note on
    bool in_turn = true;
    size_t wrong = 0;
};
test_note_pairs test_jack_note_pairs(const std::vector<test_midi_dump_line> &lines, long long gap);

// How late, in microseconds, the cycles that wrote queued MIDI messages ran
// past the moment their first frame was due to be heard: the engine stamps
// such a cycle with the time it ran instead, which moves what it places.
// test_jack_measure_midi_lateness puts a step that measures this (on the
// process thread) around the engine's MIDI step and starts from zero;
// midi_jack_install puts the engine's own back.
void test_jack_measure_midi_lateness();
long long test_jack_midi_most_late_us();
