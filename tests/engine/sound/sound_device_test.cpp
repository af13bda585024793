// Driver selection and its fallback, the buffer bounds, the sample
// conversions, the input ring sizes and the driver and device lists.
#include <gtest/gtest.h>
#include <string>

#include "engine/base/mem.h"
#include "engine/sound/sound_jack.h"
#include "tests/engine/sound/sound_fixture.h"

namespace {

class SoundDeviceTest : public sound_test {
  protected:
    // Every driver made to fail: ALSA's PCMs point at a card that does not
    // exist, no JACK server runs, SDL is given a driver it does not have and
    // OSS a device path that does not exist.
    void make_all_drivers_fail()
    {
        write_asoundrc("");
        setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
        profile_set_str_value("audiodevice", work.file("no_dsp").c_str(), nullptr);
    }

    void TearDown() override
    {
        unsetenv("SDL_AUDIODRIVER");
        sound_test::TearDown();
    }
};

TEST_F(SoundDeviceTest, SelectionFallsThroughEveryDriverInOrder)
{
    struct selection_case {
        const char *audiodriver;
        const char *switches; // the "Switching to" lines in order
    };
    const selection_case cases[] = {
        {"", "Switching to jack\nSwitching to sdl\nSwitching to oss\n"},
        // Names are compared exactly: upper case selects ALSA.
        {"JACK", "Switching to jack\nSwitching to sdl\nSwitching to oss\n"},
        {"oss", "Switching to alsa\nSwitching to jack\nSwitching to sdl\n"},
        {"sdl", "Switching to alsa\nSwitching to jack\nSwitching to oss\n"},
    };
    make_all_drivers_fail();
    for (const selection_case &c : cases) {
        SCOPED_TRACE(c.audiodriver);
        profile_set_str_value("audiodriver", c.audiodriver, nullptr);
        test_write_file(log_path, "");
        EXPECT_EQ(sound_stream_init(0, 44100, 2, 0), 1);
        EXPECT_FALSE(sound_stream_initialised());
        EXPECT_EQ(sound_driver, SOUND_DRIVER_NONE);
        std::string log = log_text();
        std::string switches;
        for (size_t p = log.find("Switching to "); p != std::string::npos;
             p = log.find("Switching to ", p + 1))
            switches += log.substr(p, log.find('\n', p) - p + 1);
        EXPECT_EQ(switches, c.switches);
        EXPECT_NE(log.find("Audio buffer size: 2048 frames\n"), std::string::npos);
    }
    // A failed stream stays inert.
    EXPECT_STREQ(sound_stream_get_driver_name(), "");
    sound_stream_play(0);
}

TEST_F(SoundDeviceTest, AlsaTriesEachCandidateOnce)
{
    make_all_drivers_fail();
    profile_set_str_value("audiodevice", "pulse", nullptr);
    profile_set_str_value("audiodriver", "alsa", nullptr);
    EXPECT_EQ(sound_stream_init(0, 44100, 2, 0), 1);
    const std::string log = log_text();
    const size_t pulse = log.find("ALSA ERROR: Can't open audio device pulse: ");
    ASSERT_NE(pulse, std::string::npos);
    EXPECT_EQ(log.find("ALSA ERROR: Can't open audio device pulse: ", pulse + 1),
              std::string::npos);
    EXPECT_NE(log.find("ALSA ERROR: Can't open audio device default: "), std::string::npos);
    EXPECT_NE(log.find("JACK: Server app seems not to be running!\n"), std::string::npos);
    EXPECT_NE(log.find("SDL AUDIO ERROR: Couldn't open audio: "), std::string::npos);
}

TEST_F(SoundDeviceTest, OssNeedsTwoChannels)
{
    make_all_drivers_fail();
    profile_set_str_value("audiodriver", "oss", nullptr);
    EXPECT_EQ(sound_stream_init(0, 44100, 1, 0), 1);
    EXPECT_NE(log_text().find("OSS ERROR: channels must be 2\n"), std::string::npos);
}

TEST_F(SoundDeviceTest, BufferIsClampedAndPowerOfTwoForSdl)
{
    struct buffer_case {
        int32_t driver, requested, expect;
    };
    const buffer_case cases[] = {
        {SOUND_DRIVER_ALSA, 3000, 3000}, {SOUND_DRIVER_SDL, 3000, 2048},
        {SOUND_DRIVER_SDL, 2048, 2048},  {SOUND_DRIVER_ALSA, 10, 64},
        {SOUND_DRIVER_OSS, -5, 64},      {SOUND_DRIVER_ALSA, 100000, 16384},
        {SOUND_DRIVER_SDL, 16383, 8192}, {SOUND_DRIVER_SDL, 100000, 16384},
    };
    for (const buffer_case &c : cases)
        EXPECT_EQ(sound_buffer_frames_for(c.driver, c.requested), c.expect)
            << c.driver << " " << c.requested;
}

// The log gives the buffer length the driver is asked for, not the
// profile's word, and gives it again when a fallback driver is asked for
// another length.
TEST_F(SoundDeviceTest, TheLoggedBufferSizeIsTheOneUsed)
{
    struct logged_case {
        const char *audiodriver;
        int32_t buffer;
        const char *lines;
    };
    const logged_case cases[] = {
        {"alsa", 0, "Audio buffer size: 64 frames\n"},
        {"alsa", -5, "Audio buffer size: 64 frames\n"},
        {"oss", 100000, "Audio buffer size: 16384 frames\n"},
        {"sdl", 3000, "Audio buffer size: 2048 frames\nSDL"},
        {"sdl", 3000, "Switching to alsa\nAudio buffer size: 3000 frames\n"},
    };
    make_all_drivers_fail();
    for (const logged_case &c : cases) {
        SCOPED_TRACE(std::string(c.audiodriver) + " " + std::to_string(c.buffer));
        profile_set_str_value("audiodriver", c.audiodriver, nullptr);
        profile_set_int_value("buffer", c.buffer, nullptr);
        test_write_file(log_path, "");
        EXPECT_EQ(sound_stream_init(0, 44100, 2, 0), 1);
        const std::string log = log_text();
        EXPECT_NE(log.find(c.lines), std::string::npos) << log;
    }
}

TEST_F(SoundDeviceTest, FloatBecomesSixteenBitsInPlace)
{
    float buf[] = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.00001f, 0.99999f, 0.0f};
    const int16_t expect[] = {32767, -32767, 32767, -32767, 16383, 0, 32766, 0};
    sound_float_to_int16(buf, 8);
    const int16_t *s = reinterpret_cast<const int16_t *>(buf);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(s[i], expect[i]) << i;
}

TEST_F(SoundDeviceTest, JackOutputDelayInSigned64Bits)
{
    // 512 frames of latency at 48000 Hz: about 10.7 ms, 533 ticks.
    EXPECT_EQ(sound_jack_output_delay(1000000, 1000000, 512, 48000), 533);
    // A first frame far in the past gives no negative stamp.
    EXPECT_EQ(sound_jack_output_delay(1000, 5000000000LL, 512, 48000), 0);
    // Clocks past 2^32 microseconds still give the same difference.
    EXPECT_EQ(sound_jack_output_delay(5000000000LL, 5000000000LL, 512, 48000), 533);
    EXPECT_EQ(sound_jack_output_delay(0, 0, 512, 0), 0);
}

TEST_F(SoundDeviceTest, InputRingSizes)
{
    struct ring_case {
        int32_t frames, ring;
    };
    const ring_case cases[] = {{2048, 16384}, {3000, 32768}, {64, 512}};
    sound_stream *ss = sound_stream_get();
    for (const ring_case &c : cases) {
        ss->output_type = SOUND_TYPE_INT16;
        ss->output_channels = 6;
        sound_stream_input_defaults();
        // Six output channels capture two.
        EXPECT_EQ(ss->input_channels, 2);
        create_input_buffers(c.frames);
        EXPECT_EQ(sound_input_ring_frames(), c.ring) << c.frames;
        remove_input_buffers();
    }
}

TEST_F(SoundDeviceTest, RingReadsWholeBuffersAcrossTheEnd)
{
    int32_t ring[8];
    for (int i = 0; i < 8; i++)
        ring[i] = 100 + i;
    struct ring_case {
        int32_t read, write, frames;
        bool copied;
        int32_t first, read_after;
    };
    const ring_case cases[] = {
        {4, 6, 4, false, -1, 4}, // two frames ahead: the previous buffer stays
        {5, 1, 4, true, 105, 1}, // wraps: frames 5, 6, 7, 0
        {0, 0, 1, false, -1, 0}, // empty
        {3, 2, 7, true, 103, 2}, // all but one frame
    };
    for (const ring_case &c : cases) {
        int32_t dst[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        int32_t rp = c.read;
        EXPECT_EQ(sound_ring_read(ring, 8, 4, &rp, c.write, dst, c.frames), c.copied);
        EXPECT_EQ(rp, c.read_after);
        EXPECT_EQ(dst[0], c.first);
        if (c.copied) {
            for (int i = 0; i < c.frames; i++)
                EXPECT_EQ(dst[i], 100 + (c.read + i) % 8);
            EXPECT_EQ(dst[c.frames], -1);
        }
    }
}

TEST_F(SoundDeviceTest, LongerDriverBufferGetsNoInputInsteadOfAnOverrun)
{
    sound_stream *ss = sound_stream_get();
    ss->output_type = SOUND_TYPE_FLOAT32;
    ss->output_channels = 2;
    sound_stream_input_defaults();
    create_input_buffers(64);
    get_input_data(64);
    ASSERT_NE(ss->input_data, nullptr);
    // Without capture the buffer is handed zeroed.
    const float *in = static_cast<const float *>(ss->input_data);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(in[i], 0.0f);
    get_input_data(65);
    EXPECT_EQ(ss->input_data, nullptr);
    remove_input_buffers();
    get_input_data(64);
    EXPECT_EQ(ss->input_data, nullptr);
}

TEST_F(SoundDeviceTest, DriverList)
{
    char **ids = nullptr;
    char **infos = nullptr;
    ASSERT_EQ(sound_stream_get_drivers(&ids, &infos), 4);
    const char *expect_ids[] = {"alsa", "jack", "sdl", "oss"};
    const char *expect_infos[] = {"ALSA", "JACK", "SDL", "OSS"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(ids[i], expect_ids[i]);
        EXPECT_STREQ(infos[i], expect_infos[i]);
        bmem_free(ids[i]);
        bmem_free(infos[i]);
    }
    bmem_free(ids);
    bmem_free(infos);
}

TEST_F(SoundDeviceTest, DeviceListEdgeCases)
{
    char *keep = reinterpret_cast<char *>(0x10);
    char **ids = &keep;
    char **infos = &keep;
    sound_driver = SOUND_DRIVER_ALSA;
    // Not a driver: the outputs stay as they were.
    EXPECT_EQ(sound_stream_get_devices("pulse", &ids, &infos, false), 0);
    EXPECT_EQ(ids, &keep);
    EXPECT_EQ(infos, &keep);
    // OSS has no output device list.
    EXPECT_EQ(sound_stream_get_devices("oss", &ids, &infos, false), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(infos, nullptr);
    // Under JACK every query gives 0 and touches nothing.
    ids = infos = &keep;
    sound_driver = SOUND_DRIVER_JACK;
    EXPECT_EQ(sound_stream_get_devices("alsa", &ids, &infos, true), 0);
    EXPECT_EQ(ids, &keep);
    sound_driver = SOUND_DRIVER_ALSA;
    EXPECT_STREQ(device_sound_stream_get_driver_name(), "alsa");
    EXPECT_STREQ(device_sound_stream_get_driver_info(), "ALSA");
    sound_driver = SOUND_DRIVER_NONE;
    EXPECT_EQ(device_sound_stream_get_driver_name(), nullptr);
}

TEST_F(SoundDeviceTest, DeviceListsTheCardsThereAre)
{
    // Whatever cards the machine has, every entry has both texts and the
    // id is the start of the info; "oss" input lists the ALSA capture
    // devices, the same as "alsa" input.
    char **ids = nullptr;
    char **infos = nullptr;
    const int32_t n = sound_stream_get_devices("alsa", &ids, &infos, true);
    char **ids2 = nullptr;
    char **infos2 = nullptr;
    EXPECT_EQ(sound_stream_get_devices("oss", &ids2, &infos2, true), n);
    for (int32_t i = 0; i < n; i++) {
        EXPECT_EQ(std::string(infos[i]).find(ids[i]), 0u);
        EXPECT_STREQ(ids[i], ids2[i]);
        bmem_free(ids[i]);
        bmem_free(infos[i]);
        bmem_free(ids2[i]);
        bmem_free(infos2[i]);
    }
    if (n == 0) {
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(infos, nullptr);
    }
    bmem_free(ids);
    bmem_free(infos);
    bmem_free(ids2);
    bmem_free(infos2);
}

} // namespace
