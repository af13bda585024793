// sound_stream: the engine's one audio stream, its four render slots and
// the mixing of their output into the device buffer.
//
// A driver opens the device and calls sound_stream_render for every device
// buffer on its own thread; the render step runs the callbacks of the
// playing slots under the stream mutex. A user-controlled stream opens no
// device: its host hands buffers to user_controlled_sound_callback.
#pragma once

#include <cstdint>

#include "engine/base/thread.h"

enum { SOUND_TYPE_INT16 = 1, SOUND_TYPE_FLOAT32 = 2 };

enum {
    SOUND_STREAM_FLAG_USER_CONTROLLED = 1,
    // Play and stop set the playing flag directly instead of handing a
    // command to the render thread.
    SOUND_STREAM_FLAG_NO_HANDSHAKE = 2,
};

enum { SOUND_SLOTS = 4, SOUND_MIX_FRAMES = 8192 };

// Play/stop commands: low 16 bits a counter, the operation above them.
enum { SOUND_COMMAND_PLAY = 1, SOUND_COMMAND_STOP = 2 };

struct sound_stream;

// A slot's render callback; runs on the driver's thread with the stream
// mutex held. It writes slot.frames interleaved frames of the output type
// and channel count to slot.output and returns 0 when it wrote nothing, 1
// when it wrote sound, and any other value for a buffer that counts as
// silent (it is still mixed).
typedef int32_t (*sound_stream_callback)(sound_stream *ss, int32_t slot);

struct sound_slot {
    sound_stream_callback callback;
    void *user_data;
    volatile int32_t playing;
    volatile int32_t command;
    volatile int32_t acknowledged_command;
    void *input;  // input frames of this call, or null
    void *output; // where this call writes
    int32_t frames;
    int32_t output_time; // time_ticks_hires when the buffer is heard
};

struct sound_stream {
    int32_t flags;
    int32_t sample_rate;
    sound_slot slots[SOUND_SLOTS];
    void *mix_buffer;
    int32_t mix_frames;
    int32_t input_type;
    int32_t input_channels;
    void *input_data; // set by the driver before each render
    int32_t input_users;
    int32_t input_requests;
    int32_t applied_input_requests;
    int32_t output_type;
    int32_t output_channels;
    int32_t latency; // device latency in frames
    void *output_buffer;
    int32_t output_frames;
    int32_t output_time;
    bmutex mutex;
};

// The one stream record; its fields are read directly by the VM and the
// preferences page. Valid (all zero) also before the first initialisation.
sound_stream *sound_stream_get();
bool sound_stream_initialised();

// 0 on success or when already initialised, else the driver's non-zero
// result. Type 0 means SOUND_TYPE_INT16, a negative rate the profile key
// "frequency" (default 44100), negative channels 2.
int32_t sound_stream_init(int32_t sample_type, int32_t rate, int32_t channels, int32_t flags);
void sound_stream_deinit();

// Stores callback and user data without locking; the slot is stopped first.
void sound_stream_set_callback(int32_t slot, sound_stream_callback callback, void *user_data);
void sound_stream_play(int32_t slot);
void sound_stream_stop(int32_t slot);
void sound_stream_remove(int32_t slot);
void sound_stream_lock();
void sound_stream_unlock();

// The render step; called by drivers only. Returns 1 when some callback
// returned 1, else 0.
int32_t sound_stream_render(sound_stream *ss, int32_t unused);
// Entry for a host that drives a user-controlled stream.
int32_t user_controlled_sound_callback(void *buffer, int32_t frames, int32_t latency,
                                       int32_t output_time);

void sound_stream_input(bool on);
void sound_stream_input_request(bool on);
void sound_stream_handle_input_requests();

const char *sound_stream_get_driver_name();
const char *sound_stream_get_driver_info();
int32_t sound_stream_reinit_device();
void sound_stream_close_device();

// Driver and device lists for the preferences page: parallel arrays of
// engine-allocated strings that the caller frees. A count of 0 comes with
// null arrays or untouched outputs.
int32_t sound_stream_get_drivers(char ***ids, char ***infos);
int32_t sound_stream_get_devices(const char *driver, char ***ids, char ***infos, bool input);

// Bytes per interleaved frame of a sample type; 0 for an unknown type.
inline int32_t sound_frame_size(int32_t type, int32_t channels)
{
    if (type == SOUND_TYPE_INT16) return channels * 2;
    if (type == SOUND_TYPE_FLOAT32) return channels * 4;
    return 0;
}
