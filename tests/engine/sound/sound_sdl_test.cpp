// The SDL driver with SDL's own disk and dummy audio drivers.
#include <gtest/gtest.h>
#include <vector>

#include "tests/engine/sound/sound_fixture.h"

namespace {

// Plays a tone through SDL back-ends that need no sound card: one writes the raw samples to a file
// that is measured afterwards, the other is used only to see that rendering goes on. SDL takes its
// back-end from the environment, so a test sets the variables before it opens the stream. They are
// removed only after the base class has shut the stream down.
class SoundSdlTest : public sound_test {
  protected:
    void TearDown() override
    {
        sound_test::TearDown();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }
};

TEST_F(SoundSdlTest, DiskDriverReceivesTheTone)
{
    const std::string raw = work.file("sdl.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    profile_set_str_value("audiodriver", "sdl", nullptr);
    // 3000 frames would corrupt SDL's heap; SDL gets 2048.
    profile_set_int_value("buffer", 3000, nullptr);
    tone_source tone;
    tone.limit = 22050;
    // SDL always runs in 16 bits, whatever was asked.
    ASSERT_EQ(sound_stream_init(SOUND_TYPE_FLOAT32, 44100, 2, 0), 0);
    EXPECT_STREQ(sound_stream_get_driver_name(), "sdl");
    EXPECT_EQ(sound_stream_get()->output_type, SOUND_TYPE_INT16);
    EXPECT_EQ(sound_stream_get()->latency, 2048);
    sound_stream_set_callback(0, tone_callback, &tone);
    sound_stream_play(0);
    ASSERT_TRUE(wait_for([&] { return tone.made >= 22050; }));
    sound_stream_stop(0);
    sound_stream_deinit();
    EXPECT_EQ(tone.first_frames, 2048);
    const std::string bytes = test_read_file(raw);
    // A frame is two 16-bit samples, 4 bytes, so half a second of tone needs at least 88200 bytes.
    ASSERT_GE(bytes.size(), 22050u * 4);
    const int16_t *s = reinterpret_cast<const int16_t *>(bytes.data());
    const int64_t frames = (int64_t)bytes.size() / 4;
    const int64_t start = first_sound_frame(s, frames, 2);
    ASSERT_GE(frames - start, 22050);
    for (int ch = 0; ch < 2; ch++) {
        const tone_measure m = measure(s + start * 2, 22050, 2, ch, 32768.0);
        EXPECT_NEAR(m.peak, 0.5, 0.01);
        // A period of 100 frames fits 220.5 times into 22050 frames, with two sign changes in
        // each: 441.
        EXPECT_NEAR((double)m.crossings, 441, 2);
    }
}

TEST_F(SoundSdlTest, DummyDriverRendersAndBadDriverFails)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    profile_set_str_value("audiodriver", "sdl", nullptr);
    tone_source tone;
    tone.limit = 1 << 30;
    ASSERT_EQ(sound_stream_init(0, 44100, 2, 0), 0);
    sound_stream_set_callback(0, tone_callback, &tone);
    sound_stream_play(0);
    EXPECT_TRUE(wait_for([&] { return tone.calls >= 3; }));
    sound_stream_remove(0);
    sound_stream_deinit();

    // Calls the driver's own init, past the driver selection, so that the failure comes back as -1
    // instead of moving on to another driver.
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    EXPECT_EQ(device_sound_stream_init_sdl(), -1);
    EXPECT_NE(log_text().find("SDL AUDIO ERROR: Couldn't open audio: "), std::string::npos);
}

} // namespace
