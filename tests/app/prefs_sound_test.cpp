// The preferences' Audio page over the sound library's real lists: ALSA in
// a home whose .asoundrc defines no card, so the device list is empty, the
// device popups are not shown and the captions keep the raw values, while
// the driver list names the four drivers.
#include "app/host.h"
#include "tests/engine/wm/widget_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/sound/sound_stream.h"
#include "engine/wm/wm_button.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_prefs.h"

namespace {

class prefs_sound_test : public widget_test {
  protected:
    test_dir home;
    std::string old_home;

    void configure() override
    {
        if (const char *h = std::getenv("HOME")) old_home = h;
        setenv("HOME", home.path.c_str(), 1);
        test_write_file(home.file(".asoundrc"), "pcm.!default { type null }\n");
        bfs_init();
        profile_close(nullptr);
        profile_load(nullptr, nullptr);
    }

    void TearDown() override
    {
        prefs_set_sound_ops(nullptr);
        prefs_clear_sections();
        bfs_deinit();
        widget_test::TearDown();
        setenv("HOME", old_home.c_str(), 1);
    }

    static std::string caption(window *b)
    {
        const button_data *d = static_cast<button_data *>(b->data);
        return d->caption ? d->caption : b->name;
    }
};

TEST_F(prefs_sound_test, without_cards_the_device_captions_keep_the_raw_values)
{
    char **ids = nullptr, **infos = nullptr;
    if (sound_stream_get_devices("alsa", &ids, &infos, false) > 0)
        GTEST_SKIP() << "this machine has a sound card";
    profile_set_str_value("audiodriver", "alsa", nullptr);
    profile_set_str_value("audiodevice", "hw:5,0", nullptr);
    profile_save(nullptr);
    prefs_set_sound_ops(&velmoran_sound_lists);
    prefs_clear_sections();
    prefs_add_default_sections();
    open_preferences_window(&wm);
    recalc_regions(&wm);
    prefs_data *d = static_cast<prefs_data *>(prefs_window()->children[0]->data);
    list_select_item(d->sections_list, 1, &wm);
    prefs_section_handler(d, d->sections_list, &wm);
    prefs_audio_data *a = static_cast<prefs_audio_data *>(d->page->data);
    EXPECT_EQ(caption(a->driver_button), "Driver = ALSA");
    EXPECT_EQ(caption(a->output_button), "Output = hw:5,0");
    EXPECT_EQ(caption(a->input_button), "Input = Auto");
    // No list: no popup, no change.
    prefs_audio_device_handler(a, a->output_button, &wm);
    EXPECT_EQ(open_dialog_count(), 0);
    EXPECT_EQ(prefs_restart_needed, 0);
    EXPECT_EQ(caption(a->output_button), "Output = hw:5,0");
    char lines[3][PREFS_CAPTION_BYTES];
    EXPECT_EQ(prefs_audio_status(lines), 0);
}

} // namespace
