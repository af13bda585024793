// midi_jack: the JACK MIDI back-end of the MIDI client API. Ports are JACK
// MIDI ports of the sound driver's JACK client; the process callback
// collects their input into each input port's ring and places the queued
// output sample-accurately into the cycle in which it is due.
#pragma once

#include <cstdint>

#include "engine/midi/midi.h"
#include "engine/sound/sound_jack.h"

extern const midi_backend midi_jack_backend;

// Sets and clears the MIDI step of the JACK process callback.
void midi_jack_install();
void midi_jack_uninstall();

// One cycle's MIDI work, run on JACK's process thread under the ports lock
// that opening and closing ports take:
// clears the output buffers written in the last cycle, collects input and
// writes the messages that are due.
void midi_jack_step(jack_nframes_t frames);

// Messages waiting in the send queue (for tests and the benchmark).
int32_t midi_jack_queued();
