// The preferences' Audio page while the sound stream runs on a private JACK
// server (dummy back-end at 48000 Hz): the three status lines name JACK, the
// server's rate and the latency the stream reports.
#include "app/host.h"
#include "tests/engine/wm/widget_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/sound/sound_stream.h"
#include "engine/wm/wm_prefs.h"
#include "tests/support/jack_server.h"

namespace {

class prefs_jack_test : public widget_test {
  protected:
    test_dir home;
    std::string old_home;
    test_jack_server server;

    void configure() override
    {
        if (const char *h = std::getenv("HOME")) old_home = h;
        setenv("HOME", home.path.c_str(), 1);
        bfs_init();
        profile_close(nullptr);
        profile_load(nullptr, nullptr);
        profile_set_str_value("audiodriver", "jack", nullptr);
    }

    void TearDown() override
    {
        sound_stream_deinit();
        test_jack_stop(&server);
        prefs_set_sound_ops(nullptr);
        bfs_deinit();
        widget_test::TearDown();
        setenv("HOME", old_home.c_str(), 1);
    }
};

TEST_F(prefs_jack_test, status_lines_show_jack_its_rate_and_the_latency)
{
    std::string why;
    const int r = test_jack_start(&server, 48000, 256, home.file("jackd.log"), &why);
    if (r == TEST_JACK_MISSING) GTEST_SKIP() << why;
    ASSERT_EQ(r, TEST_JACK_OK) << why;
    ASSERT_EQ(sound_stream_init(0, 44100, 2, 0), 0);
    prefs_set_sound_ops(&velmoran_sound_lists);
    char lines[3][PREFS_CAPTION_BYTES];
    ASSERT_EQ(prefs_audio_status(lines), 3);
    const int32_t latency = sound_stream_get()->latency;
    EXPECT_STREQ(lines[0], "Current driver: JACK");
    EXPECT_STREQ(lines[1], "Current frequency: 48000 Hz");
    EXPECT_EQ(std::string(lines[2]), "Current latency: " + std::to_string(latency) + "; " +
                                         std::to_string(latency * 1000 / 48000) + " ms");
}

} // namespace
