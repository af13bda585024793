// device_sound_stream: the platform side of the sound stream: the driver
// records, driver selection, the output thread of the writing drivers, audio
// input and the lists.
#pragma once

#include <cstdint>

#include "engine/sound/sound_stream.h"

enum {
    SOUND_DRIVER_ALSA = 0,
    SOUND_DRIVER_JACK = 1,
    SOUND_DRIVER_SDL = 2,
    SOUND_DRIVER_OSS = 3,
    SOUND_DRIVER_NONE = 4,
    SOUND_DRIVERS = 4,
};

// "buffer" is kept within these bounds: smaller buffers cannot be fed in
// time, larger ones overflow the drivers' fixed sizes.
enum { SOUND_BUFFER_MIN = 64, SOUND_BUFFER_MAX = 16384, SOUND_BUFFER_DEFAULT = 2048 };

// A sound driver: its names and the functions the engine calls, one record
// per driver in sound_alsa.cpp, sound_jack.cpp, sound_sdl.cpp and
// sound_oss.cpp. The driver number indexes the table of these records.
struct sound_driver_ops {
    const char *id;   // the profile's "audiodriver" value
    const char *info; // the name shown to the user
    // Opens the device and starts rendering: 0 when it plays.
    int32_t (*open)();
    // Stops rendering and closes the device; nothing when it is closed.
    void (*close)();
    // Whether a thread of the driver is still there to render.
    bool (*render_alive)();
    // Hands one rendered buffer of 16-bit frames to the device, for the
    // drivers driven by the engine's output thread (null for the drivers
    // that call back from a thread of their own). False ends the thread.
    bool (*write)(const void *buffer, int32_t frames, sound_stream *ss);
    // The device list (parallel arrays the caller frees), or null when the
    // driver names no devices.
    int32_t (*list_devices)(char ***ids, char ***infos, bool input);
    uint8_t capture_through_alsa; // audio input is ALSA capture
    uint8_t power_of_two_buffer;  // the buffer length must be a power of two
};

extern const sound_driver_ops sound_alsa_driver;
extern const sound_driver_ops sound_jack_driver;
extern const sound_driver_ops sound_sdl_driver;
extern const sound_driver_ops sound_oss_driver;

// The record of a driver number; null for SOUND_DRIVER_NONE and others.
const sound_driver_ops *sound_driver_get(int32_t driver);

// The active driver's number; it also selects the MIDI back-end.
extern volatile int32_t sound_driver;
// Frames per device buffer, from the profile key "buffer".
extern int32_t sound_buffer_frames;

// 0 when a driver is open, 1 when every driver failed.
int32_t device_sound_stream_init();
void device_sound_stream_deinit();
// Whether a thread is still there to render: play and stop wait for an
// acknowledgement only while one is.
bool device_sound_stream_render_alive();

// The drivers' openings, also called directly by the tests.
int32_t device_sound_stream_init_alsa(bool input);
int32_t device_sound_stream_init_oss();
int32_t device_sound_stream_init_sdl();
int32_t device_sound_stream_init_jack();
void device_sound_stream_deinit_jack();

// The output thread of the writing drivers (ALSA, OSS): it renders a device
// buffer of sound_buffer_frames frames, converts float output to 16 bits and
// hands it to the driver's write, until stopped or the write fails.
bool sound_output_start(sound_stream *ss, const sound_driver_ops *driver);
// Stops the thread when it still runs, then joins it.
void sound_output_stop();
bool sound_output_running();
// Whether the closer has asked the output thread to end.
bool sound_output_stop_requested();
// The writing drivers' device buffer of sound_buffer_frames output frames,
// zeroed; false when memory is short.
bool sound_device_buffer_alloc(const sound_stream *ss, const char *tag);
// The moment a buffer of frames about to be rendered starts to sound, in
// time_ticks_hires units.
int32_t sound_buffer_output_time(const sound_stream *ss, int32_t frames);
// An engine array of n null string pointers, for the lists.
char **sound_string_array(int32_t n, const char *tag);

// Audio input (capture through ALSA under ALSA, SDL and OSS).
void device_sound_stream_input(bool on);
void sound_stream_input_defaults();
void create_input_buffers(int32_t frames);
void remove_input_buffers();
void get_input_data(int32_t frames);
void device_sound_stream_input_stop();
int32_t sound_input_ring_frames();
// The reader's side of the input ring of n frames (a power of two): copies
// frames frames from *read_pos into dst and advances it, when the writer at
// write_pos is at least that far ahead; otherwise copies nothing and gives
// false.
bool sound_ring_read(const void *ring, int32_t n, int32_t frame_size, int32_t *read_pos,
                     int32_t write_pos, void *dst, int32_t frames);
// The ALSA capture handle (null when closed) and the start of its thread,
// shared by the ALSA opening and the input code.
struct _snd_pcm;
extern _snd_pcm *sound_capture_handle;
bool sound_start_capture_thread(sound_stream *ss);

int32_t device_sound_stream_get_drivers(char ***ids, char ***infos);
int32_t device_sound_stream_get_devices(const char *driver, char ***ids, char ***infos, bool input);
const char *device_sound_stream_get_driver_name();
const char *device_sound_stream_get_driver_info();

// The buffer length asked of a driver: clamped to the sane range, and for
// SDL rounded down to a power of two.
int32_t sound_buffer_frames_for(int32_t driver, int32_t requested);

// Float to 16 bits in place: truncate(clamp(f x 32767)) toward zero.
void sound_float_to_int16(void *buffer, int32_t samples);

// JACK cycle state read by the MIDI back-end: frames of the running cycle
// (0 outside the process callback) and its output time stamp.
extern volatile uint32_t sound_jack_cycle_frames;
extern volatile int32_t sound_jack_cycle_time;
