// A test with its own home, the engine log in a file and an empty default
// profile; the sound stream is shut down and the profile closed at the end.
#pragma once

#include <alsa/asoundlib.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/sound/sound_device.h"
#include "engine/sound/sound_stream.h"
#include "tests/support/jack_server.h"
#include "tests/support/test_support.h"

class sound_test : public file_layer_test {
  protected:
    std::string log_path;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("log.txt"));
        profile_new(nullptr);
        // A client must never start a JACK server of its own, nor find one
        // that runs on the machine.
        test_jack_use_no_server();
    }

    void TearDown() override
    {
        sound_stream_deinit();
        profile_close(nullptr);
        // ALSA keeps the configuration it read; the next test has another
        // home with another .asoundrc.
        snd_config_update_free_global();
        file_layer_test::TearDown();
    }

    std::string log_text() const { return test_read_file(log_path); }

    // ALSA's "default" and "pulse" made to fail, so that no test depends on
    // what the machine offers; extra holds further PCM definitions.
    void write_asoundrc(const std::string &extra) const
    {
        test_write_file(home.file(".asoundrc"), "pcm.!default { type hw card 99 }\n"
                                                "pcm.!pulse { type hw card 99 }\n" +
                                                    extra);
    }
};

// A sine of a fixed period in frames on every channel, at half scale, for
// the first `limit` frames; after them the slot returns 0 (silence).
struct tone_source {
    int32_t period = 100;
    int64_t limit = 0;
    std::atomic<int64_t> made{0};
    int64_t phase = 0;
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> first_frames{0};
};

inline int32_t tone_callback(sound_stream *ss, int32_t slot)
{
    sound_slot *s = &ss->slots[slot];
    tone_source *t = static_cast<tone_source *>(s->user_data);
    if (t->calls++ == 0) t->first_frames = s->frames;
    if (t->made >= t->limit) return 0;
    const int32_t ch = ss->output_channels;
    for (int32_t j = 0; j < s->frames; j++) {
        const double v = 0.5 * std::sin(2.0 * M_PI * (double)(t->phase % t->period) / t->period);
        t->phase++;
        for (int32_t c = 0; c < ch; c++) {
            if (ss->output_type == SOUND_TYPE_INT16)
                static_cast<int16_t *>(s->output)[j * ch + c] = (int16_t)(v * 32767.0);
            else
                static_cast<float *>(s->output)[j * ch + c] = (float)v;
        }
    }
    t->made += s->frames;
    return 1;
}

// Level and sign changes of one channel of interleaved samples.
struct tone_measure {
    double peak = 0; // of full scale
    int64_t crossings = 0;
};

template <typename S>
tone_measure measure(const S *data, int64_t frames, int32_t channels, int32_t channel, double scale)
{
    tone_measure m;
    bool neg = false;
    for (int64_t j = 0; j < frames; j++) {
        const double v = (double)data[j * channels + channel] / scale;
        if (std::fabs(v) > m.peak) m.peak = std::fabs(v);
        // A small dead band keeps noise round zero from counting.
        if (j == 0 || (neg && v > 0.01) || (!neg && v < -0.01)) {
            if (j != 0) m.crossings++;
            neg = v < 0;
        }
    }
    return m;
}

// The first frame of sound in interleaved 16-bit output: the device runs
// before the slot plays, so what it got begins with silence of any length.
inline int64_t first_sound_frame(const int16_t *s, int64_t frames, int32_t channels)
{
    int64_t start = 0;
    while (start + 1 < frames && s[start * channels] == 0 && s[(start + 1) * channels] == 0)
        start++;
    return start;
}

// Waits up to about ten seconds for a condition; true when it came.
template <typename F> bool wait_for(F done)
{
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        time_sleep(10);
    }
    return done();
}

// What sox says about a sound file after the effects: one "stat" field as a
// number, -1 when it gives none.
inline double sox_stat(const std::string &input, const std::string &effects,
                       const std::string &field)
{
    const std::string cmd = "sox " + input + " -n " + effects + " stat 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char line[256];
    double value = -1;
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        if (l.compare(0, field.size(), field) == 0) {
            const size_t colon = l.find(':');
            if (colon != std::string::npos) value = std::atof(l.c_str() + colon + 1);
        }
    }
    pclose(f);
    return value;
}
