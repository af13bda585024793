// A stand-in for the ALSA sequencer behind the MIDI back-end's sequencer
// interface, for a machine without a sequencer device. Received events come
// through a socket pair, so the back-end's real receive thread polls a real
// descriptor; what the back-end sends, creates and subscribes is recorded.
// Events are built and read with libasound's own MIDI event coder.
#pragma once

#include <alsa/asoundlib.h>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/midi/midi_alsa.h"

struct seq_double_port {
    int32_t client;
    int32_t port;
    std::string name;
    uint32_t capability;
};

struct seq_double_subscription {
    int sender_client, sender_port, dest_client, dest_port, queue;
};

// An event the back-end sent, with the bytes it encodes.
struct seq_double_sent {
    snd_seq_event_t ev;
    std::vector<uint8_t> bytes;
};

struct seq_double {
    // The sequencer's answers.
    int open_result = 0;
    int client_id = 128;
    int queue_id = 3;
    std::vector<seq_double_port> ports; // the other clients' ports

    // What the back-end did, under the mutex.
    std::mutex mutex;
    std::string client_name;
    int opens = 0, closes = 0, queues_freed = 0;
    int next_port = 0;
    std::vector<int> created, deleted;
    std::vector<seq_double_subscription> subscriptions;
    std::vector<seq_double_sent> sent;

    // sock[0] is polled by the receive thread, sock[1] written by the test.
    int sock[2] = {-1, -1};
    // Used on the receive thread only.
    snd_midi_event_t *encoder = nullptr;
    snd_midi_event_t *decoder = nullptr;
    snd_seq_event_t current;
};

// Makes the socket pair and the coders and installs the double as the
// sequencer of the clients opened from now on; stop puts libasound back.
bool seq_double_start(seq_double *d);
void seq_double_stop(seq_double *d);

// Delivers a message to (client, port) stamped with a sequencer real time.
bool seq_double_deliver(seq_double *d, int32_t client, int32_t port, uint32_t sec, uint32_t nsec,
                        const std::vector<uint8_t> &bytes);
