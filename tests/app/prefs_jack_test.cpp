// The preferences' Audio page while the sound stream runs on a private JACK
// server (dummy back-end at 48000 Hz): the three status lines name JACK, the
// server's rate and the latency the stream reports.
#include "app/host.h"
#include "tests/engine/wm/widget_fixture.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/sound/sound_stream.h"
#include "engine/wm/wm_prefs.h"
#include "tests/support/jack_server.h"

namespace {

std::atomic<bool> g_cycle_ran{false};

// Writes nothing; marks that the server ran a cycle of the stream.
int32_t mark_cycle(sound_stream *, int32_t)
{
    g_cycle_ran.store(true);
    return 0;
}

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
    // The stream takes its latency from JACK in each cycle; until the first
    // one it reports its buffer's.
    sound_stream_set_callback(0, mark_cycle, nullptr);
    sound_stream_play(0);
    for (int ms = 0; ms < 10000 && !g_cycle_ran.load(); ms += 5)
        usleep(5000);
    ASSERT_TRUE(g_cycle_ran.load());
    prefs_set_sound_ops(&velmoran_sound_lists);
    // The lines are compared with the latency of the moment they were made:
    // the same before and after.
    char lines[3][PREFS_CAPTION_BYTES];
    int32_t latency = -1;
    for (int tries = 0; tries < 100; tries++) {
        const int32_t before = sound_stream_get()->latency;
        ASSERT_EQ(prefs_audio_status(lines), 3);
        latency = sound_stream_get()->latency;
        if (latency == before) break;
    }
    EXPECT_STREQ(lines[0], "Current driver: JACK");
    EXPECT_STREQ(lines[1], "Current frequency: 48000 Hz");
    EXPECT_EQ(std::string(lines[2]), "Current latency: " + std::to_string(latency) + "; " +
                                         std::to_string(latency * 1000 / 48000) + " ms");
}

} // namespace
