// tavoro_midi_client: MIDI clients and ports over the ALSA sequencer or JACK
// MIDI, serialised by one reference-counted MIDI mutex.
//
// A client is a record the caller owns (the VM keeps it in a container). The
// back-end is chosen when the client opens, from the active sound driver
// (JACK MIDI while the JACK driver runs, the ALSA sequencer otherwise), and
// every later call of that client goes to the same back-end: the records of
// the two differ, so a client is never read as the other kind.
#pragma once

#include <cstdint>

#include "engine/midi/midi_ring.h"

enum {
    // Device lists: ports that can be read (sources) and written (sinks).
    MIDI_PORT_READ = 1,
    MIDI_PORT_WRITE = 2,
    // Port flags: bit 0 makes an input port (it receives from its device);
    // MIDI_NO_DEVICE is set when the back-end port could not be opened.
    MIDI_PORT_INPUT = 1,
    MIDI_NO_DEVICE = 4,
};

struct midi_client;

// One entry of a client's ports array.
struct midi_port {
    uint8_t used;
    int32_t flags;
    char *port_name;
    char *device_name;
    void *device_port; // the back-end's port record, null when not open
};

// The functions of one back-end; the engine-level functions below check
// their arguments and hold the MIDI mutex before they call these.
struct midi_backend {
    const char *name;
    int32_t (*client_open)(midi_client *c, const char *name);
    int32_t (*client_close)(midi_client *c);
    int32_t (*get_devices)(midi_client *c, char ***list, int32_t flags);
    int32_t (*open_port)(midi_client *c, int32_t port, const char *port_name,
                         const char *device_name, int32_t flags);
    int32_t (*close_port)(midi_client *c, int32_t port);
    midi_event *(*get_event)(midi_client *c, int32_t port);
    int32_t (*next_event)(midi_client *c, int32_t port);
    int32_t (*send_event)(midi_client *c, int32_t port, const midi_event *e);
};

struct midi_client {
    midi_port *ports; // engine block; entries = block size / entry size
    char *name;
    void *device;                 // the back-end's client record, or null
    const midi_backend *backend;  // chosen at opening; null when closed
};

// The first call creates the MIDI mutex, each call adds a reference; the
// last deinit destroys it. Both return 0.
int32_t midi_global_init();
int32_t midi_global_deinit();

int32_t tavoro_midi_client_open(midi_client *c, const char *name);
int32_t tavoro_midi_client_close(midi_client *c);
// The back-end's device names; the caller frees each string and the array.
int32_t tavoro_midi_client_get_devices(midi_client *c, char ***list, int32_t flags);
int32_t tavoro_midi_client_open_port(midi_client *c, const char *port_name,
                                     const char *device_name, int32_t flags);
int32_t tavoro_midi_client_reopen_port(midi_client *c, int32_t port);
int32_t tavoro_midi_client_close_port(midi_client *c, int32_t port);
// The oldest unread event of a port, valid until the next call of
// tavoro_midi_client_next_event for that port.
midi_event *tavoro_midi_client_get_event(midi_client *c, int32_t port);
int32_t tavoro_midi_client_next_event(midi_client *c, int32_t port);
int32_t tavoro_midi_client_send_event(midi_client *c, int32_t port, const midi_event *e);

// Entries of a client's ports array.
int32_t midi_client_port_count(const midi_client *c);
// The MIDI mutex, for the back-ends' own helpers.
void midi_lock();
void midi_unlock();
