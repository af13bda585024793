// Audio built-ins: the program's audio callback, audio input, note
// frequencies, and the audio play status and events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 135 set_audio_callback(callback, user data = 0, sample rate = the stream's,
// sample type = INT16, channels = 1, flags = 0): 0 done, -1 failed.
void fn_set_audio_callback(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                           vel_vm *vm);
// 136 enable_audio_input(on): no result.
void fn_enable_audio_input(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                           vel_vm *vm);
// 137 get_note_freq(note, finetune = 0): the frequency as an integer.
void fn_get_note_freq(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 226 set_audio_play_status(status): no result.
void fn_set_audio_play_status(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                              vel_vm *vm);
// 227 get_audio_event(): 1, 2 or 3 for a pending audio event, else 0.
void fn_get_audio_event(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);

// The frequency of a note (in 1/64 of a semitone with the finetune), as
// get_note_freq gives it.
uint32_t fn_note_freq(int32_t note, int32_t finetune);

// The process-wide audio events (1..3) and play status; nothing in this
// system raises the events, so they are the place where a platform that
// reports audio interruptions records them.
void fn_audio_raise_event(int32_t event);
uint8_t fn_audio_play_status();
