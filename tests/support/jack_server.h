// A private JACK server (jackd with its dummy back-end) for the tests that
// need JACK, and helper processes (JACK's own example clients) run beside
// it. Each server has a name of its own, so tests never share one; every
// process is stopped by its process id.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct test_jack_server {
    pid_t pid = -1;
    std::string name;
};

// Starts "jackd --no-realtime -t 5000 -n NAME -d dummy -r RATE -p PERIOD"
// with its output in log_path, points the JACK clients of this process at it
// (JACK_DEFAULT_SERVER, and no server started by a client), and waits until
// a client can connect. False when it did not come up; nothing is left
// running then.
bool test_jack_start(test_jack_server *s, const std::string &name, int rate, int period,
                     const std::string &log_path);
// Stops the server by its process id and waits for it. Safe when none runs.
void test_jack_stop(test_jack_server *s);

// Runs a program with its standard output and error in out_path; its
// process id, or -1.
pid_t test_jack_spawn(const std::vector<std::string> &argv, const std::string &out_path);
// Stops a spawned program by its process id (SIGTERM) and waits for it.
void test_jack_kill(pid_t pid);

// Whether the JACK port of that full name exists on the running server.
bool test_jack_port_exists(const std::string &name);
// Connects two ports by their full names, waiting for a client that has
// registered its port but is not active yet; true once connected.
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
