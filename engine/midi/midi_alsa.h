// midi_alsa: the ALSA sequencer back-end of the MIDI client API: one
// sequencer client with a queue and a receive thread per MIDI client, one
// sequencer port per MIDI port.
//
// The sequencer is reached through a small interface table, libasound's by
// default, so that the receive thread, its wake-up pipe and its rebuilds can
// run against a stand-in where no sequencer device exists. The MIDI event
// coder (snd_midi_event) is always libasound's: it needs no device.
#pragma once

#include <alsa/asoundlib.h>
#include <cstdint>

#include "engine/midi/midi.h"

// One port of the sequencer, as the device lists and the name search see it.
struct midi_seq_port_info {
    int32_t client;
    int32_t port;
    const char *name;
    uint32_t capability; // SND_SEQ_PORT_CAP_* bits
};

// Called for every port of every client in the sequencer's order; returns
// false to stop the walk.
typedef bool (*midi_seq_port_fn)(const midi_seq_port_info *info, void *user);

struct midi_seq_ops {
    // snd_seq_open of "default", duplex and non-blocking: 0 or a negative
    // error code.
    int (*open)(void **seq);
    int (*close)(void *seq);
    int (*client_id)(void *seq);
    int (*set_client_name)(void *seq, const char *name);
    // Allocates the named queue, starts it and waits until it runs: the
    // queue id, or a negative error code.
    int (*start_queue)(void *seq, const char *name);
    int (*free_queue)(void *seq, int queue);
    // A simple port: its id, or a negative error code.
    int (*create_port)(void *seq, const char *name, unsigned int caps, unsigned int type);
    int (*delete_port)(void *seq, int port);
    // Subscribes sender to destination on the queue with real-time stamps.
    int (*subscribe)(void *seq, int sender_client, int sender_port, int dest_client,
                     int dest_port, int queue);
    // One event without blocking: as snd_seq_event_input (a positive result
    // when more are buffered, 0 when this was the last, negative without one).
    int (*event_input)(void *seq, snd_seq_event_t **ev);
    // Outputs one event and drains the output at once.
    int (*event_output)(void *seq, snd_seq_event_t *ev);
    // The descriptors to poll for input: count and fill, as
    // snd_seq_poll_descriptors_count / snd_seq_poll_descriptors.
    int (*poll_count)(void *seq);
    int (*poll_fill)(void *seq, struct pollfd *fds, unsigned int space);
    void (*each_port)(void *seq, midi_seq_port_fn fn, void *user);
};

extern const midi_seq_ops midi_seq_alsa_ops;
extern const midi_backend midi_alsa_backend;

// Replaces the sequencer interface of the clients opened from now on (null
// restores libasound's). Tests use it; clients already open keep theirs.
void midi_alsa_set_seq_ops(const midi_seq_ops *ops);

// The sequencer port id of an open port, -1 when it has none (for tests).
int32_t midi_alsa_port_id(const midi_client *c, int32_t port);
// The sequencer client id and the queue start time of an open client.
int32_t midi_alsa_client_id(const midi_client *c);
int32_t midi_alsa_start_time(const midi_client *c);
