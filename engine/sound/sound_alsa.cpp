// The ALSA driver: playback on the engine's output thread, capture for the
// input ring, and the list of the cards' PCM devices.
#include "engine/sound/sound_alsa_api.h"
#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/sound/sound_device.h"

namespace {

// Null while playback is closed. device_sound_stream_init_alsa sets it once the device is
// configured and before it starts the output, because alsa_write gives up on a null handle;
// alsa_close resets it.
snd_pcm_t *g_playback = nullptr;

// Underrun and suspend recovery; messages go to standard output.
int xrun_recovery(snd_pcm_t *handle, int err)
{
    // A result of 0 tells alsa_write to try the write again, a negative one to give up. An
    // underrun leaves the PCM stopped until it is prepared again, so writing on without this step
    // would only repeat the error.
    if (err == -EPIPE) {
        printf("ALSA EPIPE (underrun)\n");
        const int r = alsa_api.snd_pcm_prepare(handle);
        if (r < 0)
            printf("ALSA Can't recovery from underrun, prepare failed: %s\n", alsa_api.snd_strerror(r));
        return 0;
    }
    if (err == -ESTRPIPE) {
        printf("ALSA ESTRPIPE\n");
        int r;
        // While the hardware is still waking up, resume answers -EAGAIN, so it is polled with a
        // pause between tries.
        while ((r = alsa_api.snd_pcm_resume(handle)) == -EAGAIN)
            time_sleep(1000);
        // Hardware that cannot resume where it stopped is started afresh through prepare.
        if (r < 0) {
            r = alsa_api.snd_pcm_prepare(handle);
            if (r < 0)
                printf("ALSA Can't recovery from suspend, prepare failed: %s\n", alsa_api.snd_strerror(r));
        }
        return 0;
    }
    // Any other error goes back unchanged; being negative, it makes alsa_write return false.
    return err;
}

// Writes one buffer to ALSA; false when the thread must end.
bool alsa_write(const void *buffer, int32_t frames, sound_stream *ss)
{
    if (!g_playback) return false;
    const int32_t channels = ss->output_channels;
    snd_pcm_uframes_t remaining = (snd_pcm_uframes_t)frames;
    const uint8_t *pos = static_cast<const uint8_t *>(buffer);
    // ALSA may accept fewer frames than offered, so the loop goes on with the rest until the whole
    // buffer is taken.
    while (remaining > 0) {
        const snd_pcm_sframes_t n = alsa_api.snd_pcm_writei(g_playback, pos, remaining);
        if (n == -EAGAIN) continue;
        if (n >= 0) {
            remaining -= (snd_pcm_uframes_t)n;
            // The format is 16-bit interleaved, hence 2 bytes per sample: 100 frames accepted in
            // stereo move the position by 400 bytes.
            pos += (size_t)n * channels * 2;
            continue;
        }
        printf("ALSA snd_pcm_writei error: %s\n", alsa_api.snd_strerror((int)n));
        // Neither the position nor the remaining count has changed at this point, so after a
        // recovery the same frames are offered again and none are skipped.
        const int r = xrun_recovery(g_playback, (int)n);
        if (r < 0) {
            printf("ALSA xrun_recovery error: %s\n", alsa_api.snd_strerror(r));
            return false;
        }
        // Checked after a recovered error, so that a device that fails over and over cannot hold
        // the thread in this loop once a stop is requested.
        if (sound_output_stop_requested()) return false;
    }
    return true;
}

void alsa_close()
{
    if (!g_playback) return;
    // The output is stopped before the handle is closed, because alsa_write uses the handle on the
    // output thread.
    sound_output_stop();
    alsa_api.snd_pcm_close(g_playback);
    g_playback = nullptr;
}

int32_t alsa_open()
{
    return device_sound_stream_init_alsa(false);
}

// Walks every card and, on each, every PCM device, keeping those that support the wanted
// direction. The two arrays run in parallel: entry i of ids is the name to open, entry i of infos
// the text to show. Returns the number of entries.
int32_t alsa_list_devices(char ***ids, char ***infos, bool input)
{
    constexpr int32_t MAX_DEVICES = 512;
    char **a = nullptr;
    char **b = nullptr;
    int32_t count = 0;
    int card = -1;
    // Starting from -1 asks for the first card; ALSA sets card back to -1 after the last one,
    // which ends the loop.
    while (alsa_api.snd_card_next(&card) == 0 && card >= 0) {
        char hwname[32];
        snprintf(hwname, sizeof(hwname), "hw:%d", card);
        snd_ctl_t *ctl = nullptr;
        int err = alsa_api.snd_ctl_open(&ctl, hwname, 0);
        if (err < 0) {
            log_printf("ALSA ERROR: control open (%d): %s\n", card, alsa_api.snd_strerror(err));
            // A card that cannot be opened is left out, and the search goes on with the next one.
            continue;
        }
        snd_ctl_card_info_t *info = nullptr;
        snd_pcm_info_t *pcm = nullptr;
        alsa_api.snd_ctl_card_info_malloc(&info);
        alsa_api.snd_pcm_info_malloc(&pcm);
        if (!info || !pcm || (err = alsa_api.snd_ctl_card_info(ctl, info)) < 0) {
            log_printf("ALSA ERROR: control hardware info (%d): %s\n", card, alsa_api.snd_strerror(err));
        } else {
            int dev = -1;
            for (;;) {
                if (alsa_api.snd_ctl_pcm_next_device(ctl, &dev) < 0) {
                    log_printf("ALSA ERROR: snd_ctl_pcm_next_device\n");
                    break;
                }
                // As with the cards, -1 means that there are no more devices on this card.
                if (dev < 0) break;
                alsa_api.snd_pcm_info_set_device(pcm, (unsigned)dev);
                alsa_api.snd_pcm_info_set_subdevice(pcm, 0);
                // The query below is answered for one direction only, so the stream has to be set
                // before it.
                alsa_api.snd_pcm_info_set_stream(pcm,
                                        input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
                err = alsa_api.snd_ctl_pcm_info(ctl, pcm);
                // The device exists but has no stream in this direction, such as a playback-only
                // device when listing inputs; that is normal and not logged.
                if (err == -ENOENT) continue;
                if (err < 0) {
                    log_printf("ALSA ERROR: control digital audio info (%d): %s\n", card,
                               alsa_api.snd_strerror(err));
                    continue;
                }
                // The arrays are made when the first device is found, so a system without devices
                // needs none.
                if (!a) {
                    a = sound_string_array(MAX_DEVICES, __func__);
                    b = sound_string_array(MAX_DEVICES, __func__);
                }
                // Once 512 entries are stored, further devices are passed over so that the arrays
                // are not overrun.
                if (!a || !b || count >= MAX_DEVICES) continue;
                char text[512];
                snprintf(text, sizeof(text), "hw:%d,%d", card, dev);
                // Device 3 of card 0 gets the id "hw:0,3", a name snd_pcm_open accepts, and an
                // info text that begins with the same id, followed by the card's and the device's
                // names.
                a[count] = bmem_strdup(text);
                snprintf(text, sizeof(text), "hw:%d,%d %s, %s", card, dev,
                         alsa_api.snd_ctl_card_info_get_name(info), alsa_api.snd_pcm_info_get_name(pcm));
                b[count] = bmem_strdup(text);
                count++;
            }
        }
        if (info) alsa_api.snd_ctl_card_info_free(info);
        if (pcm) alsa_api.snd_pcm_info_free(pcm);
        alsa_api.snd_ctl_close(ctl);
    }
    // With no entries the caller receives null for both arrays, not empty ones.
    if (count == 0) {
        bmem_free(a);
        bmem_free(b);
        a = b = nullptr;
    }
    if (ids) *ids = a;
    if (infos) *infos = b;
    return count;
}

} // namespace

const sound_driver_ops sound_alsa_driver = {
    "alsa", "ALSA", alsa_open, alsa_close, sound_output_running, alsa_write, alsa_list_devices,
    1,      0,
};

// Opens and configures the playback or the capture device, then starts the thread that serves it.
// Returns 0 on success, also when the device is already open, and 1 on failure, with the device
// closed and its handle null.
int32_t device_sound_stream_init_alsa(bool input)
{
    sound_stream *ss = sound_stream_get();
    const char *sfx = input ? " INPUT" : "";
    // Each direction has its own handle, so capture and playback can be open at the same time.
    snd_pcm_t **handle = input ? &sound_capture_handle : &g_playback;
    if (*handle) return 0;

    const char *name = profile_get_str_value(input ? "audiodevice_in" : "audiodevice", "", nullptr);
    const char *candidates[3];
    int n = 0;
    // The configured device is tried first, then "pulse", then "default", without trying a name
    // twice: "hw:1,0" gives three candidates, while "pulse" or an empty setting gives "pulse" and
    // "default".
    if (name[0]) candidates[n++] = name;
    if (std::strcmp(name, "pulse") != 0) candidates[n++] = "pulse";
    if (std::strcmp(name, "default") != 0) candidates[n++] = "default";
    snd_pcm_t *h = nullptr;
    // Stops at the first device that opens; each failure is logged and leads to the next
    // candidate.
    for (int i = 0; i < n && !h; i++) {
        const int r = alsa_api.snd_pcm_open(&h, candidates[i],
                                   input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (r < 0) {
            log_printf("ALSA%s ERROR: Can't open audio device %s: %s\n", sfx, candidates[i],
                       alsa_api.snd_strerror(r));
            h = nullptr;
        } else {
            log_printf("ALSA%s: %s\n", sfx, candidates[i]);
        }
    }
    if (!h) return 1;

    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    alsa_api.snd_pcm_hw_params_malloc(&hw);
    alsa_api.snd_pcm_sw_params_malloc(&sw);
    const int32_t channels = input ? ss->input_channels : ss->output_channels;
    // Records the first failure and makes the later stages be skipped. Null means that all went
    // well so far, a text is the log format for the failed step, and an empty string is a failure
    // for which nothing more is logged below.
    const char *step = nullptr;
    int err = 0;
    unsigned int rate = (unsigned int)ss->sample_rate;
    // Asks for room for two engine buffers, for instance 1024 frames when sound_buffer_frames is
    // 512. The device may settle on a nearby size.
    snd_pcm_uframes_t buffer_size = (snd_pcm_uframes_t)sound_buffer_frames * 2;
    if (!hw || !sw) {
        step = "ALSA%s ERROR: Can't initialize hardware parameter structure: %s\n";
        err = -ENOMEM;
    } else if ((err = alsa_api.snd_pcm_hw_params_any(h, hw)) < 0) {
        step = "ALSA%s ERROR: Can't initialize hardware parameter structure: %s\n";
    } else if ((err = alsa_api.snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        step = "ALSA%s ERROR: Can't set access type: %s\n";
    } else if ((err = alsa_api.snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        // alsa_write advances by 2 bytes per sample, so another format here would need a change
        // there too.
        step = "ALSA%s ERROR: Can't set sample format: %s\n";
    } else if ((err = alsa_api.snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0) {
        step = "ALSA%s ERROR: Can't set rate: %s\n";
    }
    if (!step) {
        if (input) {
            // Capture runs beside playback, whose rate the callbacks and the
            // stream already use: a capture device that cannot take it is
            // refused rather than changing the rate under the running stream.
            if ((int32_t)rate != ss->sample_rate) {
                log_printf("ALSA%s ERROR: Can't set rate %d (device offers %d)\n", sfx,
                           (int)ss->sample_rate, (int)rate);
                step = "";
            }
        } else {
            // Playback follows the device: if 44100 is wanted and 48000 is the nearest rate
            // offered, the stream runs at 48000.
            ss->sample_rate = (int32_t)rate;
        }
    }
    if (!step) {
        log_printf("ALSA%s HW Default rate: %d\n", sfx, (int)rate);
        if ((err = alsa_api.snd_pcm_hw_params_set_channels(h, hw, (unsigned)channels)) < 0)
            step = "ALSA%s ERROR: Can't set channel count: %s\n";
        else if ((err = alsa_api.snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer_size)) < 0)
            step = "ALSA%s ERROR: Can't set buffer size: %s\n";
        else if ((err = alsa_api.snd_pcm_hw_params(h, hw)) < 0)
            step = "ALSA%s ERROR: Can't set parameters: %s\n";
    }
    if (!step) {
        unsigned int r = 0;
        snd_pcm_uframes_t v = 0;
        unsigned int periods = 0;
        int dir = 0;
        alsa_api.snd_pcm_hw_params_get_rate(hw, &r, &dir);
        // Read back from the installed configuration, so the stream carries the rate actually in
        // use before its buffer is allocated and the output starts.
        if (!input) ss->sample_rate = (int32_t)r;
        log_printf("ALSA%s HW Rate: %d frames\n", sfx, (int)r);
        alsa_api.snd_pcm_hw_params_get_buffer_size(hw, &v);
        log_printf("ALSA%s HW Buffer size: %d frames\n", sfx, (int)v);
        alsa_api.snd_pcm_hw_params_get_period_size(hw, &v, &dir);
        log_printf("ALSA%s HW Period size: %d\n", sfx, (int)v);
        alsa_api.snd_pcm_hw_params_get_periods(hw, &periods, &dir);
        log_printf("ALSA%s HW Periods: %d\n", sfx, (int)periods);
        // The software parameters are only read for the log; none are changed.
        if (alsa_api.snd_pcm_sw_params_current(h, sw) == 0) {
            alsa_api.snd_pcm_sw_params_get_avail_min(sw, &v);
            log_printf("ALSA%s SW Avail min: %d\n", sfx, (int)v);
            alsa_api.snd_pcm_sw_params_get_start_threshold(sw, &v);
            log_printf("ALSA%s SW Start threshold: %d\n", sfx, (int)v);
            alsa_api.snd_pcm_sw_params_get_stop_threshold(sw, &v);
            log_printf("ALSA%s SW Stop threshold: %d\n", sfx, (int)v);
        }
    }
    // Released here, before the failure exit below, so that both outcomes pass through it.
    if (hw) alsa_api.snd_pcm_hw_params_free(hw);
    if (sw) alsa_api.snd_pcm_sw_params_free(sw);

    if (!step && !input && !sound_device_buffer_alloc(ss, __func__)) {
        step = "";
    }
    if (!step && (err = alsa_api.snd_pcm_prepare(h)) < 0)
        step = "ALSA%s ERROR: Can't prepare audio interface for use: %s\n";
    if (step) {
        // Each non-empty text takes two strings, the direction suffix and the error text, in that
        // order.
        if (step[0]) log_printf(step, sfx, alsa_api.snd_strerror(err));
        alsa_api.snd_pcm_close(h);
        return 1;
    }
    *handle = h;
    // The handle is already stored at this point, since the thread started next may use it at
    // once. If the thread cannot start, the handle is closed and reset to null, so that a later
    // call can try again instead of returning 0 for a dead device.
    if (input) {
        if (!sound_start_capture_thread(ss)) {
            log_printf("ALSA%s ERROR: Can't create sound thread!\n", sfx);
            alsa_api.snd_pcm_close(h);
            *handle = nullptr;
            return 1;
        }
        return 0;
    }
    if (!sound_output_start(ss, &sound_alsa_driver)) {
        log_printf("ALSA%s ERROR: Can't create sound thread!\n", sfx);
        alsa_api.snd_pcm_close(h);
        *handle = nullptr;
        return 1;
    }
    return 0;
}
