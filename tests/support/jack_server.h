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

struct jack_client;

struct test_jack_server {
    int pid;             // jackd's process id, 0 when none runs
    int lock_fd;         // the lock on the server's name, -1 when none is held
    std::string name;    // the server's name, also set as JACK_DEFAULT_SERVER
    std::string log;     // jackd's output, kept for the test's report
    jack_client *probe;  // the client that found the server ready, open until the stop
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
// with its dummy back-end at the sample rate with 256-frame periods (waiting
// while the registry is full), its output going to log_path, and returns
// once a client can connect. The
// clients of this process then connect to it. TEST_JACK_OK, or another
// result with the reason and jackd's output in *why; on failure nothing is
// left running and the name is given back.
int test_jack_start(test_jack_server *s, int rate, const std::string &log_path,
                    std::string *why);
// Stops the server by its process id and gives its name back. Safe on a
// record that never started.
void test_jack_stop(test_jack_server *s);
