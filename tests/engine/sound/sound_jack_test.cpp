// The JACK driver against a real server: the test starts a private jackd
// with its dummy back-end, records the client's output with a small client
// of its own, and stops the server by its process id.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/base/mem.h"
#include "engine/sound/sound_jack.h"
#include "tests/engine/sound/sound_fixture.h"

namespace {

constexpr int32_t RECORD_FRAMES = 24000; // half a second at 48000 Hz

// The recording client: copies its two input ports from the first sample
// that is not silent on.
struct recorder {
    jack_client *client = nullptr;
    jack_port *ports[2] = {nullptr, nullptr};
    std::vector<float> data[2];
    std::atomic<int32_t> filled{0};
    bool started = false;
};

int record_process(jack_nframes_t n, void *arg)
{
    recorder *r = static_cast<recorder *>(arg);
    const float *in[2];
    for (int c = 0; c < 2; c++)
        in[c] = static_cast<const float *>(dl_jack_port_get_buffer(r->ports[c], n));
    for (jack_nframes_t k = 0; k < n && r->filled < RECORD_FRAMES; k++) {
        if (!r->started && in[0][k] == 0.0f) continue;
        r->started = true;
        const int32_t at = r->filled;
        r->data[0][at] = in[0][k];
        r->data[1][at] = in[1][k];
        r->filled = at + 1;
    }
    return 0;
}

class SoundJackTest : public sound_test {
  protected:
    test_jack_server server = {0, -1, "", "", nullptr};

    void SetUp() override
    {
        sound_test::SetUp();
        write_asoundrc("");
        profile_set_str_value("audiodriver", "jack", nullptr);
    }

    void TearDown() override
    {
        sound_test::TearDown();
        test_jack_stop(&server);
        unsetenv("SDL_AUDIODRIVER");
    }

    // Starts jackd, its output kept in the test's directory, and returns
    // once a client can connect to it.
    void start_server(int rate)
    {
        std::string why;
        const int r = test_jack_start(&server, rate, 256, work.file("jackd.log"), &why);
        if (r == TEST_JACK_MISSING) GTEST_SKIP() << why;
        ASSERT_EQ(r, TEST_JACK_OK) << why;
    }
};

TEST_F(SoundJackTest, ClientPlaysAToneThroughItsPorts)
{
    start_server(48000);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sound_stream_init(0, 44100, 2, 0), 0) << log_text();
    sound_stream *ss = sound_stream_get();
    EXPECT_STREQ(sound_stream_get_driver_name(), "jack");
    EXPECT_EQ(ss->sample_rate, 48000);
    EXPECT_EQ(ss->output_type, SOUND_TYPE_FLOAT32);
    EXPECT_EQ(ss->input_type, SOUND_TYPE_FLOAT32);
    EXPECT_EQ(bmem_get_size(ss->mix_buffer), 8192u * 2 * 4);

    // The four ports by their full names.
    const char **ports = dl_jack_get_ports(sound_jack_client(), "Velmoran:", nullptr, 0);
    ASSERT_NE(ports, nullptr);
    std::vector<std::string> names;
    for (int i = 0; ports[i]; i++)
        names.push_back(ports[i]);
    dl_jack_free(ports);
    for (const char *p :
         {"Velmoran:Left In", "Velmoran:Right In", "Velmoran:Left Out", "Velmoran:Right Out"})
        EXPECT_NE(std::find(names.begin(), names.end(), p), names.end()) << p;

    recorder rec;
    rec.data[0].resize(RECORD_FRAMES);
    rec.data[1].resize(RECORD_FRAMES);
    int status = 0;
    // A client's socket is named after the client alone: the name is this
    // process's own.
    const std::string rec_name = "velmoran_recorder_" + std::to_string(getpid());
    rec.client = dl_jack_client_open(rec_name.c_str(), 0, &status);
    ASSERT_NE(rec.client, nullptr);
    rec.ports[0] =
        dl_jack_port_register(rec.client, "left", "32 bit float mono audio", JACK_PORT_IS_INPUT, 0);
    rec.ports[1] = dl_jack_port_register(rec.client, "right", "32 bit float mono audio",
                                         JACK_PORT_IS_INPUT, 0);
    dl_jack_set_process_callback(rec.client, record_process, &rec);
    ASSERT_EQ(dl_jack_activate(rec.client), 0);
    EXPECT_EQ(dl_jack_connect(rec.client, "Velmoran:Left Out", (rec_name + ":left").c_str()), 0);
    EXPECT_EQ(dl_jack_connect(rec.client, "Velmoran:Right Out", (rec_name + ":right").c_str()), 0);

    tone_source tone;
    tone.limit = 1 << 30;
    sound_stream_set_callback(0, tone_callback, &tone);
    sound_stream_play(0);
    const bool got = wait_for([&] { return rec.filled >= RECORD_FRAMES; });
    std::printf("JACK latency reported: %d frames, cycle %d frames\n", (int)ss->latency,
                (int)tone.first_frames);
    sound_stream_remove(0);
    dl_jack_client_close(rec.client);
    sound_stream_deinit();
    ASSERT_TRUE(got);
    EXPECT_EQ(tone.first_frames, 256);
    // 480 Hz (a period of 100 frames at 48000 Hz) over half a second.
    for (int ch = 0; ch < 2; ch++) {
        const tone_measure m = measure(rec.data[ch].data(), RECORD_FRAMES, 1, 0, 1.0);
        EXPECT_NEAR(m.peak, 0.5, 0.01);
        EXPECT_NEAR((double)m.crossings, 480, 2);
    }
    EXPECT_EQ(sound_jack_client(), nullptr);
}

TEST_F(SoundJackTest, ServerBelow44100IsRefusedAndSelectionMovesOn)
{
    start_server(32000);
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(sound_stream_init(0, 44100, 2, 0), 0);
    EXPECT_STREQ(sound_stream_get_driver_name(), "sdl");
    EXPECT_EQ(sound_stream_get()->sample_rate, 44100);
    const std::string log = log_text();
    EXPECT_NE(log.find("JACK: Can't set sample rate 32000. Minimum 44100 supported.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Switching to sdl\n"), std::string::npos);
}

TEST_F(SoundJackTest, NoServerOnlyDisablesTheDriver)
{
    EXPECT_EQ(device_sound_stream_init_jack(), -1);
    EXPECT_NE(log_text().find("JACK: Server app seems not to be running!\n"), std::string::npos);
    EXPECT_EQ(sound_jack_client(), nullptr);
}

} // namespace
