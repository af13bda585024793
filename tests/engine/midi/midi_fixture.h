// A MIDI test: its own home, the engine log in a file, the MIDI layer
// started, and the sound driver set to ALSA; everything is stopped again and
// checked for leftover engine blocks at the end.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/midi/midi.h"
#include "engine/sound/sound_device.h"
#include "tests/support/test_support.h"

class midi_test : public file_layer_test {
  protected:
    std::string log_path;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("log.txt"));
        profile_new(nullptr);
        sound_driver = SOUND_DRIVER_ALSA;
        midi_global_init();
    }

    void TearDown() override
    {
        midi_global_deinit();
        sound_driver = SOUND_DRIVER_ALSA;
        profile_close(nullptr);
        file_layer_test::TearDown();
    }

    std::string log_text() const { return test_read_file(log_path); }
};

// Waits up to about ten seconds for a condition; true when it came.
template <typename F> bool midi_wait_for(F done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) return true;
        time_sleep(5);
    }
    return done();
}
