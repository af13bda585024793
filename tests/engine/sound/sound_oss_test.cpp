// The OSS driver writing into a FIFO that the test reads, in place of a
// DSP device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/engine/sound/sound_fixture.h"

namespace {

class SoundOssTest : public sound_test {
  protected:
    // A FIFO in the test's folder as the OSS device, with buffers of 512
    // frames; its path.
    std::string fifo_device()
    {
        const std::string fifo = work.file("dsp");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        profile_set_str_value("audiodriver", "oss", nullptr);
        profile_set_str_value("audiodevice", fifo.c_str(), nullptr);
        profile_set_int_value("buffer", 512, nullptr);
        return fifo;
    }
};

TEST_F(SoundOssTest, WritesSixteenBitStereoIntoTheDevice)
{
    const std::string fifo = fifo_device();

    // The reader keeps reading until the driver closes the FIFO, so the
    // output thread is never left blocked in a write.
    std::vector<int16_t> got;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        int16_t buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n / 2);
        close(fd);
    });
    tone_source tone;
    tone.limit = 44100;
    ASSERT_EQ(sound_stream_init(SOUND_TYPE_FLOAT32, 44100, 2, 0), 0);
    EXPECT_STREQ(sound_stream_get_driver_name(), "oss");
    EXPECT_EQ(sound_stream_get()->latency, 512);
    sound_stream_set_callback(0, tone_callback, &tone);
    sound_stream_play(0);
    const bool made = wait_for([&] { return tone.made >= 44100; });
    sound_stream_stop(0);
    sound_stream_deinit();
    reader.join();
    ASSERT_TRUE(made);
    EXPECT_EQ(tone.first_frames, 512);
    // Float output arrives as 16-bit stereo: one second of 441 Hz is 882
    // sign changes per channel.
    const int64_t frames = (int64_t)got.size() / 2;
    const int64_t start = first_sound_frame(got.data(), frames, 2);
    ASSERT_GE(frames - start, 44100);
    for (int ch = 0; ch < 2; ch++) {
        const tone_measure m = measure(got.data() + start * 2, 44100, 2, ch, 32768.0);
        EXPECT_NEAR(m.peak, 0.5, 0.01);
        EXPECT_NEAR((double)m.crossings, 882, 2);
    }
}

// A FIFO whose reader goes away: the write fails (it does not end the
// process with SIGPIPE), the output thread ends with one line, and the
// stream reports that nothing renders any more; closing does not wait.
TEST_F(SoundOssTest, AReaderThatGoesAwayEndsTheOutput)
{
    const std::string fifo = fifo_device();
    // The reader takes one buffer's worth and goes.
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        int16_t buf[1024];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf && (n = read(fd, buf, sizeof buf - got)) > 0)
            got += (size_t)n;
        close(fd);
    });
    tone_source tone;
    ASSERT_EQ(sound_stream_init(SOUND_TYPE_FLOAT32, 44100, 2, 0), 0);
    sound_stream_set_callback(0, tone_callback, &tone);
    sound_stream_play(0);
    reader.join();
    EXPECT_TRUE(wait_for([] { return !device_sound_stream_render_alive(); }))
        << log_text();
    EXPECT_NE(log_text().find("OSS ERROR: write failed: Broken pipe; the sound output ends\n"),
              std::string::npos)
        << log_text();
    sound_stream_deinit();
}

TEST_F(SoundOssTest, MissingDeviceFails)
{
    profile_set_str_value("audiodevice", work.file("none").c_str(), nullptr);
    sound_stream_get()->output_channels = 2;
    EXPECT_EQ(device_sound_stream_init_oss(), 1);
    EXPECT_NE(log_text().find("OSS ERROR: Can't open sound device\n"), std::string::npos);
}

} // namespace
