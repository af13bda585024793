// The ALSA driver for real, through plugins of a test home's .asoundrc: a
// "file" PCM that writes what it is given into a WAV over a "null" slave,
// and one that captures from a FIFO the test keeps fed. The WAV is checked
// with sox.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/engine/sound/sound_fixture.h"

namespace {

constexpr int64_t TONE_FRAMES = 44100; // one second of 441 Hz

class SoundAlsaTest : public sound_test {
  protected:
    std::string wav;

    void SetUp() override
    {
        sound_test::SetUp();
        wav = work.file("out.wav");
        write_asoundrc("pcm.velmoran_out {\n type file\n slave.pcm \"null\"\n file \"" + wav +
                       "\"\n format \"wav\"\n}\n");
        profile_set_str_value("audiodriver", "alsa", nullptr);
        profile_set_str_value("audiodevice", "velmoran_out", nullptr);
        profile_set_int_value("buffer", 1024, nullptr);
    }

    // The first second of sound in the file, one channel. The device runs
    // before the slot plays, so on a loaded machine the file can begin
    // with silence of any length; it is cut off first.
    double stat(int channel, const char *field)
    {
        return sox_stat(wav, "remix " + std::to_string(channel) + " silence 1 0 0.1% trim 0 1",
                        field);
    }
};

TEST_F(SoundAlsaTest, PlaysAToneIntoTheFile)
{
    // Float output reaches the device as 16-bit samples made in place.
    for (int32_t type : {SOUND_TYPE_INT16, SOUND_TYPE_FLOAT32}) {
        SCOPED_TRACE(type);
        tone_source tone;
        tone.limit = TONE_FRAMES;
        ASSERT_EQ(sound_stream_init(type, 44100, 2, 0), 0);
        EXPECT_STREQ(sound_stream_get_driver_name(), "alsa");
        EXPECT_STREQ(sound_stream_get_driver_info(), "ALSA");
        EXPECT_EQ(sound_stream_get()->sample_rate, 44100);
        EXPECT_EQ(sound_stream_get()->latency, 1024);
        sound_stream_set_callback(0, tone_callback, &tone);
        sound_stream_play(0);
        ASSERT_TRUE(wait_for([&] { return tone.made >= TONE_FRAMES; }));
        sound_stream_stop(0);
        sound_stream_deinit();
        EXPECT_EQ(tone.first_frames, 1024);
        for (int ch = 1; ch <= 2; ch++) {
            EXPECT_NEAR(stat(ch, "Rough   frequency"), 441, 5) << ch;
            EXPECT_NEAR(stat(ch, "Maximum amplitude"), 0.5, 0.01) << ch;
        }
        // Closing drops what is still on its way (a piece of 1024 frames and
        // the device's 2048), which the silence before the tone does not
        // always make up for on a loaded machine.
        EXPECT_GE(sox_stat(wav, "", "Length (seconds)"), 1.0 - (1024 + 2048) / 44100.0);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("ALSA: velmoran_out\n"), std::string::npos);
    EXPECT_NE(log.find("ALSA HW Rate: 44100 frames\n"), std::string::npos);
    EXPECT_NE(log.find("ALSA HW Buffer size: 2048 frames\n"), std::string::npos);
}

TEST_F(SoundAlsaTest, MonoStreamAndSilenceWithoutSlots)
{
    ASSERT_EQ(sound_stream_init(0, 44100, 1, 0), 0);
    // Stopped once the device has taken more than 0.02 s of 16-bit mono
    // after the file's 44-byte header, however late its thread first ran.
    // The size is asked of the file system: the null device has no clock,
    // so the file grows faster than it could be read back.
    const bool ran = wait_for([&] { return test_file_size(wav) > 44 + 882 * 2; });
    sound_stream_deinit();
    ASSERT_TRUE(ran);
    EXPECT_EQ(sox_stat(wav, "trim 0 0.02", "Maximum amplitude"), 0.0);
    EXPECT_GT(sox_stat(wav, "", "Length (seconds)"), 0.02);
}

// What the capture test's slot saw: whole input buffers that were not
// silent, as floats of full scale 1.
struct input_recorder {
    std::vector<std::vector<float>> buffers;
    std::atomic<int32_t> seen{0};
    int32_t channels = 0;
};

int32_t record_input(sound_stream *ss, int32_t slot)
{
    sound_slot *s = &ss->slots[slot];
    input_recorder *r = static_cast<input_recorder *>(s->user_data);
    if (!s->input || r->seen >= 8) return 0;
    const int64_t n = (int64_t)s->frames * ss->input_channels;
    std::vector<float> b((size_t)n);
    for (int64_t i = 0; i < n; i++) {
        b[i] = ss->input_type == SOUND_TYPE_INT16
                   ? static_cast<const int16_t *>(s->input)[i] / 32768.0f
                   : static_cast<const float *>(s->input)[i];
    }
    // The null device has no clock, so on a loaded machine the output side
    // can run ahead of the capture and get a buffer that is only partly
    // filled. Only buffers with sound in every stretch of 64 values count:
    // those lie wholly inside the tone.
    for (int64_t start = 0; start < n; start += 64) {
        bool silent = true;
        for (int64_t i = start; i < n && i < start + 64; i++) silent = silent && b[i] == 0.0f;
        if (silent) return 0;
    }
    r->channels = ss->input_channels;
    r->buffers.push_back(b);
    r->seen++;
    return 0;
}

// A tone fed into a FIFO at about its own rate for as long as the test
// runs, in place of the clock the null device does not have. From a file
// the capture reads as fast as it is let: it can use up a file of any
// length before the output side looks at the input on a loaded machine,
// and it laps the input ring meanwhile. The FIFO never runs dry, and the
// feeder never writes faster than the tone plays, so the capture runs as a
// card's would. Each time the plugin opens the FIFO again the feeder
// starts over.
struct tone_feeder {
    std::string path;
    std::atomic<bool> stop{false};
    std::thread th;
    struct sigaction old_pipe = {};

    // The feeder writes on after the plugin has closed the FIFO: while it
    // runs, that write fails with EPIPE instead of ending the process.
    void start()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe);
        th = std::thread([this] {
            // Twenty whole periods of 882 Hz (50 frames each) of 16-bit
            // stereo: 4000 bytes, written at once into the FIFO.
            std::vector<int16_t> block(20 * 50 * 2);
            for (size_t f = 0; f < block.size() / 2; f++) {
                const double v = 0.5 * std::sin(2.0 * M_PI * (double)(f % 50) / 50.0);
                block[2 * f] = block[2 * f + 1] = (int16_t)std::lround(v * 32767.0);
            }
            const ssize_t bytes = (ssize_t)(block.size() * sizeof(int16_t));
            while (!stop) {
                const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return;
                // 1000 frames play in 22.7 ms; a feeder that was held up
                // does not make up for it with a burst.
                while (!stop && write(fd, block.data(), (size_t)bytes) == bytes)
                    time_sleep(23);
                close(fd);
            }
        });
    }

    // A feeder waiting for the plugin to open the FIFO is let through by a
    // reader of our own.
    ~tone_feeder()
    {
        if (!th.joinable()) return;
        stop = true;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        th.join();
        if (fd >= 0) close(fd);
        sigaction(SIGPIPE, &old_pipe, nullptr);
    }
};

TEST_F(SoundAlsaTest, CapturesFromTheInputFile)
{
    tone_feeder feeder;
    feeder.path = work.file("in.fifo");
    ASSERT_EQ(mkfifo(feeder.path.c_str(), 0600), 0);
    feeder.start();
    // The output goes nowhere: with no clock, a file would take whatever
    // it is given for as long as the test waits.
    write_asoundrc("pcm.velmoran_out {\n type null\n}\n"
                   "pcm.velmoran_in {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                   " infile \"" +
                   feeder.path + "\"\n format \"raw\"\n}\n");
    profile_set_str_value("audiodevice_in", "velmoran_in", nullptr);
    // Float streams get the 16-bit capture widened in place.
    for (int32_t type : {SOUND_TYPE_INT16, SOUND_TYPE_FLOAT32}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(sound_stream_init(type, 44100, 2, 0), 0);
        input_recorder rec;
        sound_stream_set_callback(0, record_input, &rec);
        sound_stream_play(0);
        sound_stream_input(true);
        EXPECT_EQ(sound_stream_get()->input_channels, 2);
        EXPECT_EQ(sound_stream_get()->input_type, type);
        const bool got = wait_for([&] { return rec.seen >= 8; });
        sound_stream_stop(0);
        sound_stream_input(false);
        sound_stream_deinit();
        ASSERT_TRUE(got) << log_text();
        // Every buffer of 1024 frames holds about 20.5 periods: 41 sign
        // changes.
        for (const std::vector<float> &b : rec.buffers) {
            for (int ch = 0; ch < 2; ch++) {
                const tone_measure m = measure(b.data(), 1024, rec.channels, ch, 1.0);
                EXPECT_NEAR(m.peak, 0.5, 0.02);
                EXPECT_NEAR((double)m.crossings, 41, 3);
            }
        }
    }
    EXPECT_NE(log_text().find("ALSA INPUT: velmoran_in\n"), std::string::npos);
}

} // namespace
