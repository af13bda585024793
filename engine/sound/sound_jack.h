// dl_jack_*: the JACK library, loaded at run time, and its functions
// fetched by name on first use.
//
// No JACK header is used: the few types the engine needs are declared here.
// A function missing from the library logs "JACK: Function %s() not
// found." at every use and gives a neutral result (null, 0 or nothing).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t jack_nframes_t;
typedef uint64_t jack_time_t;
struct jack_client;
struct jack_port;

// A MIDI event of a port buffer, as the library fills it.
struct jack_midi_event {
    jack_nframes_t time;
    size_t size;
    uint8_t *buffer;
};

typedef int (*jack_process_fn)(jack_nframes_t frames, void *arg);
typedef void (*jack_shutdown_fn)(void *arg);

enum {
    JACK_PORT_IS_INPUT = 1,
    JACK_PORT_IS_OUTPUT = 2,
    JACK_PORT_IS_PHYSICAL = 4,
    JACK_STATUS_VERSION_ERROR = 0x400,
};

// Loads "libjack.so", else "libjack.so.0"; the library then stays loaded.
bool dl_jack_load();

jack_client *dl_jack_client_open(const char *name, int options, int *status);
int dl_jack_client_close(jack_client *client);
int dl_jack_activate(jack_client *client);
int dl_jack_set_process_callback(jack_client *client, jack_process_fn fn, void *arg);
void dl_jack_on_shutdown(jack_client *client, jack_shutdown_fn fn, void *arg);
jack_port *dl_jack_port_register(jack_client *client, const char *name, const char *type,
                                 unsigned long flags, unsigned long buffer_size);
int dl_jack_port_unregister(jack_client *client, jack_port *port);
const char *dl_jack_port_name(const jack_port *port);
void *dl_jack_port_get_buffer(jack_port *port, jack_nframes_t frames);
jack_nframes_t dl_jack_port_get_total_latency(jack_client *client, jack_port *port);
const char **dl_jack_get_ports(jack_client *client, const char *name_pattern,
                               const char *type_pattern, unsigned long flags);
int dl_jack_connect(jack_client *client, const char *source, const char *destination);
void dl_jack_free(void *ptr);
jack_nframes_t dl_jack_get_sample_rate(jack_client *client);
jack_time_t dl_jack_get_time();
jack_nframes_t dl_jack_last_frame_time(const jack_client *client);
jack_time_t dl_jack_frames_to_time(const jack_client *client, jack_nframes_t frames);
uint32_t dl_jack_midi_get_event_count(void *port_buffer);
int dl_jack_midi_event_get(jack_midi_event *event, void *port_buffer, uint32_t index);
uint8_t *dl_jack_midi_event_reserve(void *port_buffer, jack_nframes_t frame, size_t size);
void dl_jack_midi_clear_buffer(void *port_buffer);
const char *dl_jack_get_version_string();

// The running client (null when closed), for the MIDI back-end.
jack_client *sound_jack_client();
// Whether the running client's server has shut down under it: its ports are
// gone with it and no request may be sent to it any more.
bool sound_jack_server_gone();

// The MIDI step of a cycle, run by the process callback after the render
// step. The MIDI layer sets it, so that the sound driver does not depend on
// MIDI; null runs none.
typedef void (*sound_jack_midi_step_fn)(jack_nframes_t frames);
void sound_jack_set_midi_step(sound_jack_midi_step_fn step);

// Output time stamp of a cycle: the cycle's first frame time f and the
// current time now in microseconds, the latency in frames; the result is
// time_ticks_hires units after the present moment, 0 when negative.
int32_t sound_jack_output_delay(int64_t first_frame_us, int64_t now_us, int64_t latency_frames,
                                int64_t rate);
