// vel_vm_audio: the program's audio callback on the engine's sound stream,
// with resampling between the program's rate and the device's.
#pragma once

#include <cstdint>

#include "engine/sound/sound_stream.h"
#include "lang/vm/vm.h"

enum { AUDIO_FLAG_INTERP2 = 1 };

// Installs (callback = code word index) or removes (-1) the program's audio
// callback. Starts the sound stream on the first install and shuts it down
// on removal. 0, or -1 when the stream cannot start or the rate is not
// above 0. Channels are kept within 1..2 and the type among INT8, INT16,
// INT32 and FLOAT32 (INT16 otherwise).
int32_t vel_vm_set_audio_callback(int32_t callback, vel_vm_value user_data, uint8_t user_type,
                                  int32_t rate, int32_t type, int32_t channels, int32_t flags,
                                  vel_vm *vm);

// The sound stream slot callback: runs the program's callback for one device
// buffer and converts its output. The slot's user data is the VM.
int32_t vel_vm_render_piece_of_sound(sound_stream *ss, int32_t slot);

// Copies input channel ch of the slot's input into the VM's input buffer,
// resampled to count samples of the program's type.
void vel_vm_copy_audio_input(sound_stream *ss, int32_t slot, vel_vm *vm, int32_t ch, int32_t count);
