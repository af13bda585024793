// Sound driver selection and the ALSA, OSS and SDL output drivers.
//
// ALSA and OSS get an output thread of their own that renders a buffer,
// converts it to 16 bits and writes it; SDL calls back from its own audio
// thread. Every device is driven with signed 16-bit interleaved samples.
#include "engine/sound/sound_device.h"

#include <SDL/SDL.h>
#include <alsa/asoundlib.h>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"

volatile int32_t sound_driver = SOUND_DRIVER_ALSA;
int32_t sound_buffer_frames = SOUND_BUFFER_DEFAULT;

namespace {

const char *const DRIVER_IDS[SOUND_DRIVERS] = {"alsa", "jack", "sdl", "oss"};
const char *const DRIVER_INFOS[SOUND_DRIVERS] = {"ALSA", "JACK", "SDL", "OSS"};

constexpr int32_t STOP_POLL_MS = 20;
constexpr int32_t TICKS_PER_SECOND = 50000;

void *g_device_buffer = nullptr;
snd_pcm_t *g_playback = nullptr;
int g_oss_fd = -1;
bool g_sdl_open = false;

// SDL 1.2 is loaded when its driver is first chosen, not linked: its
// library (on current systems a layer over SDL 2, which loads the sound
// servers' libraries in its constructor) would otherwise cost every start of
// every program, with SDL or without.
struct sdl_library {
    void *handle;
    int (*init_subsystem)(Uint32 flags);
    void (*quit_subsystem)(Uint32 flags);
    char *(*get_error)();
    int (*open_audio)(SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
    void (*pause_audio)(int pause_on);
    void (*close_audio)();
};
sdl_library g_sdl;

bool sdl_load()
{
    if (g_sdl.handle) return true;
    void *h = dlopen("libSDL-1.2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        log_printf("SDL AUDIO ERROR: libSDL-1.2.so.0 is not available\n");
        return false;
    }
    sdl_library l;
    l.handle = h;
    // POSIX guarantees that a function's address survives the trip through
    // dlsym's void pointer.
    bool ok = true;
    const auto fetch = [h, &ok](auto *fn, const char *name) {
        void *p = dlsym(h, name);
        if (!p) {
            log_printf("SDL AUDIO ERROR: function %s() not found\n", name);
            ok = false;
        }
        std::memcpy(fn, &p, sizeof p);
    };
    fetch(&l.init_subsystem, "SDL_InitSubSystem");
    fetch(&l.quit_subsystem, "SDL_QuitSubSystem");
    fetch(&l.get_error, "SDL_GetError");
    fetch(&l.open_audio, "SDL_OpenAudio");
    fetch(&l.pause_audio, "SDL_PauseAudio");
    fetch(&l.close_audio, "SDL_CloseAudio");
    if (!ok) {
        dlclose(h);
        return false;
    }
    // The library stays loaded: its audio thread may outlive a close.
    g_sdl = l;
    return true;
}
bthread g_output_thread;
// Set by the closer; cleared by the output thread as its last act.
volatile int32_t g_output_stop = 0;
// Set while the output thread runs, cleared when it ends for any reason
// (stop request, device gone, failed recovery), so that closing never waits
// for a thread that is no longer there.
volatile int32_t g_output_running = 0;

int32_t output_frame_size(const sound_stream *ss)
{
    return sound_frame_size(ss->output_type, ss->output_channels);
}

// Output time: the moment the buffer about to be rendered starts to sound.
int32_t buffer_output_time(const sound_stream *ss, int32_t frames)
{
    const int64_t rate = ss->sample_rate > 0 ? ss->sample_rate : 44100;
    return (int32_t)(time_ticks_hires() + (uint32_t)((int64_t)frames * TICKS_PER_SECOND / rate));
}

// Underrun and suspend recovery; messages go to standard output.
int xrun_recovery(snd_pcm_t *handle, int err)
{
    if (err == -EPIPE) {
        printf("ALSA EPIPE (underrun)\n");
        const int r = snd_pcm_prepare(handle);
        if (r < 0)
            printf("ALSA Can't recovery from underrun, prepare failed: %s\n", snd_strerror(r));
        return 0;
    }
    if (err == -ESTRPIPE) {
        printf("ALSA ESTRPIPE\n");
        int r;
        while ((r = snd_pcm_resume(handle)) == -EAGAIN)
            time_sleep(1000);
        if (r < 0) {
            r = snd_pcm_prepare(handle);
            if (r < 0)
                printf("ALSA Can't recovery from suspend, prepare failed: %s\n", snd_strerror(r));
        }
        return 0;
    }
    return err;
}

// Writes one buffer to ALSA; false when the thread must end.
bool alsa_write(sound_stream *ss)
{
    const int32_t channels = ss->output_channels;
    snd_pcm_uframes_t remaining = (snd_pcm_uframes_t)sound_buffer_frames;
    const uint8_t *pos = static_cast<const uint8_t *>(g_device_buffer);
    while (remaining > 0) {
        const snd_pcm_sframes_t n = snd_pcm_writei(g_playback, pos, remaining);
        if (n == -EAGAIN) continue;
        if (n >= 0) {
            remaining -= (snd_pcm_uframes_t)n;
            pos += (size_t)n * channels * 2;
            continue;
        }
        printf("ALSA snd_pcm_writei error: %s\n", snd_strerror((int)n));
        const int r = xrun_recovery(g_playback, (int)n);
        if (r < 0) {
            printf("ALSA xrun_recovery error: %s\n", snd_strerror(r));
            return false;
        }
        if (g_output_stop) return false;
    }
    return true;
}

void *sound_output_thread(void *user)
{
    sound_stream *ss = static_cast<sound_stream *>(user);
    for (;;) {
        ss->output_buffer = g_device_buffer;
        ss->output_frames = sound_buffer_frames;
        ss->output_time = buffer_output_time(ss, sound_buffer_frames);
        get_input_data(ss->output_frames);
        sound_stream_render(ss, 0);
        // The stop flag is looked at after the render, so one more buffer is
        // rendered after a stop request.
        const int32_t driver = sound_driver;
        if (driver == SOUND_DRIVER_ALSA) {
            if (!g_playback || g_output_stop) break;
            if (ss->output_type == SOUND_TYPE_FLOAT32)
                sound_float_to_int16(g_device_buffer, sound_buffer_frames * ss->output_channels);
            if (!alsa_write(ss)) break;
        } else if (driver == SOUND_DRIVER_OSS) {
            if (g_oss_fd < 0 || g_output_stop) break;
            if (ss->output_type == SOUND_TYPE_FLOAT32)
                sound_float_to_int16(g_device_buffer, sound_buffer_frames * ss->output_channels);
            // A device that takes less is not retried: the data are a
            // stream, and a short write only loses part of one buffer.
            const ssize_t w = write(g_oss_fd, g_device_buffer, (size_t)sound_buffer_frames * 4);
            (void)w;
        } else {
            break;
        }
    }
    g_output_stop = 0;
    g_output_running = 0;
    return nullptr;
}

bool start_output_thread(sound_stream *ss)
{
    g_output_running = 1;
    if (bthread_create(&g_output_thread, sound_output_thread, ss) != 0) {
        g_output_running = 0;
        return false;
    }
    return true;
}

// Stops the output thread when it still runs, then joins it; a thread that
// has already ended by itself is only joined.
void stop_output_thread()
{
    if (g_output_running) {
        g_output_stop = 1;
        while (g_output_running)
            time_sleep(STOP_POLL_MS);
    }
    bthread_destroy(&g_output_thread, 2147483647);
    std::memset(&g_output_thread, 0, sizeof(g_output_thread));
    g_output_stop = 0;
}

bool alloc_device_buffer(const sound_stream *ss, const char *tag)
{
    bmem_free(g_device_buffer);
    g_device_buffer =
        bmem_new((uint64_t)sound_buffer_frames * (uint64_t)output_frame_size(ss), tag);
    if (!g_device_buffer) return false;
    std::memset(g_device_buffer, 0, bmem_get_size(g_device_buffer));
    return true;
}

void sdl_audio_callback(void *user, Uint8 *buffer, int len)
{
    sound_stream *ss = static_cast<sound_stream *>(user);
    const int32_t channels = ss->output_channels > 0 ? ss->output_channels : 2;
    ss->output_buffer = buffer;
    ss->output_frames = len / (2 * channels);
    ss->output_time = buffer_output_time(ss, sound_buffer_frames);
    get_input_data(ss->output_frames);
    sound_stream_render(ss, 0);
}

int32_t open_driver(int32_t driver)
{
    switch (driver) {
    case SOUND_DRIVER_ALSA:
        return device_sound_stream_init_alsa(false);
    case SOUND_DRIVER_JACK:
        return device_sound_stream_init_jack();
    case SOUND_DRIVER_SDL:
        return device_sound_stream_init_sdl();
    case SOUND_DRIVER_OSS:
        return device_sound_stream_init_oss();
    default:
        return 1;
    }
}

char **string_array(int32_t n, const char *tag)
{
    char **a = static_cast<char **>(bmem_new(sizeof(char *) * (uint64_t)n, tag));
    if (a) std::memset(a, 0, sizeof(char *) * (size_t)n);
    return a;
}

} // namespace

int32_t sound_buffer_frames_for(int32_t driver, int32_t requested)
{
    int32_t f = requested;
    if (f < SOUND_BUFFER_MIN) f = SOUND_BUFFER_MIN;
    if (f > SOUND_BUFFER_MAX) f = SOUND_BUFFER_MAX;
    // SDL 1.2 needs a power of two; another length corrupts its heap.
    if (driver == SOUND_DRIVER_SDL) {
        int32_t p = SOUND_BUFFER_MIN;
        while (p * 2 <= f)
            p *= 2;
        f = p;
    }
    return f;
}

void sound_float_to_int16(void *buffer, int32_t samples)
{
    const float *src = static_cast<const float *>(buffer);
    int16_t *dst = static_cast<int16_t *>(buffer);
    // Forward in place is safe: sample k is read from bytes 4k..4k+3 before
    // bytes 2k and 2k+1 are written, and later writes stay behind the reads.
    for (int32_t k = 0; k < samples; k++) {
        float v = src[k] * 32767.0f;
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32767.0f) v = -32767.0f;
        if (!(v == v)) v = 0.0f;
        dst[k] = (int16_t)v;
    }
}

bool device_sound_stream_render_alive()
{
    switch (sound_driver) {
    case SOUND_DRIVER_ALSA:
    case SOUND_DRIVER_OSS:
        return g_output_running != 0;
    case SOUND_DRIVER_SDL:
        return g_sdl_open;
    case SOUND_DRIVER_JACK:
        return true;
    default:
        return false;
    }
}

int32_t device_sound_stream_init()
{
    sound_driver = SOUND_DRIVER_ALSA;
    g_output_stop = 0;
    const char *name = profile_get_str_value("audiodriver", "", nullptr);
    for (int32_t d = 0; d < SOUND_DRIVERS; d++)
        if (std::strcmp(name, DRIVER_IDS[d]) == 0) sound_driver = d;
    const int32_t requested = profile_get_int_value("buffer", SOUND_BUFFER_DEFAULT, nullptr);
    sound_buffer_frames = requested;
    log_printf("Audio buffer size: %d frames\n", (int)sound_buffer_frames);

    bool tried[SOUND_DRIVERS] = {false, false, false, false};
    int32_t current = sound_driver;
    for (;;) {
        const int32_t before = sound_buffer_frames;
        sound_driver = current;
        sound_buffer_frames = sound_buffer_frames_for(current, requested);
        if (open_driver(current) == 0) {
            sound_driver = current;
            sound_stream_get()->latency = sound_buffer_frames;
            return 0;
        }
        sound_buffer_frames = before;
        tried[current] = true;
        int32_t next = -1;
        for (int32_t d = 0; d < SOUND_DRIVERS && next < 0; d++)
            if (!tried[d]) next = d;
        if (next < 0) {
            sound_driver = SOUND_DRIVER_NONE;
            return 1;
        }
        current = next;
        log_printf("Switching to %s\n", DRIVER_IDS[next]);
    }
}

int32_t device_sound_stream_init_alsa(bool input)
{
    sound_stream *ss = sound_stream_get();
    const char *sfx = input ? " INPUT" : "";
    snd_pcm_t **handle = input ? &sound_capture_handle : &g_playback;
    if (*handle) return 0;

    const char *name = profile_get_str_value(input ? "audiodevice_in" : "audiodevice", "", nullptr);
    const char *candidates[3];
    int n = 0;
    if (name[0]) candidates[n++] = name;
    if (std::strcmp(name, "pulse") != 0) candidates[n++] = "pulse";
    if (std::strcmp(name, "default") != 0) candidates[n++] = "default";
    snd_pcm_t *h = nullptr;
    for (int i = 0; i < n && !h; i++) {
        const int r = snd_pcm_open(&h, candidates[i],
                                   input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (r < 0) {
            log_printf("ALSA%s ERROR: Can't open audio device %s: %s\n", sfx, candidates[i],
                       snd_strerror(r));
            h = nullptr;
        } else {
            log_printf("ALSA%s: %s\n", sfx, candidates[i]);
        }
    }
    if (!h) return 1;

    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_sw_params_malloc(&sw);
    const int32_t channels = input ? ss->input_channels : ss->output_channels;
    const char *step = nullptr;
    int err = 0;
    unsigned int rate = (unsigned int)ss->sample_rate;
    snd_pcm_uframes_t buffer_size = (snd_pcm_uframes_t)sound_buffer_frames * 2;
    if (!hw || !sw) {
        step = "ALSA%s ERROR: Can't initialize hardware parameter structure: %s\n";
        err = -ENOMEM;
    } else if ((err = snd_pcm_hw_params_any(h, hw)) < 0) {
        step = "ALSA%s ERROR: Can't initialize hardware parameter structure: %s\n";
    } else if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        step = "ALSA%s ERROR: Can't set access type: %s\n";
    } else if ((err = snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        step = "ALSA%s ERROR: Can't set sample format: %s\n";
    } else if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0) {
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
            ss->sample_rate = (int32_t)rate;
        }
    }
    if (!step) {
        log_printf("ALSA%s HW Default rate: %d\n", sfx, (int)rate);
        if ((err = snd_pcm_hw_params_set_channels(h, hw, (unsigned)channels)) < 0)
            step = "ALSA%s ERROR: Can't set channel count: %s\n";
        else if ((err = snd_pcm_hw_params_set_buffer_size_near(h, hw, &buffer_size)) < 0)
            step = "ALSA%s ERROR: Can't set buffer size: %s\n";
        else if ((err = snd_pcm_hw_params(h, hw)) < 0)
            step = "ALSA%s ERROR: Can't set parameters: %s\n";
    }
    if (!step) {
        unsigned int r = 0;
        snd_pcm_uframes_t v = 0;
        unsigned int periods = 0;
        int dir = 0;
        snd_pcm_hw_params_get_rate(hw, &r, &dir);
        if (!input) ss->sample_rate = (int32_t)r;
        log_printf("ALSA%s HW Rate: %d frames\n", sfx, (int)r);
        snd_pcm_hw_params_get_buffer_size(hw, &v);
        log_printf("ALSA%s HW Buffer size: %d frames\n", sfx, (int)v);
        snd_pcm_hw_params_get_period_size(hw, &v, &dir);
        log_printf("ALSA%s HW Period size: %d\n", sfx, (int)v);
        snd_pcm_hw_params_get_periods(hw, &periods, &dir);
        log_printf("ALSA%s HW Periods: %d\n", sfx, (int)periods);
        if (snd_pcm_sw_params_current(h, sw) == 0) {
            snd_pcm_sw_params_get_avail_min(sw, &v);
            log_printf("ALSA%s SW Avail min: %d\n", sfx, (int)v);
            snd_pcm_sw_params_get_start_threshold(sw, &v);
            log_printf("ALSA%s SW Start threshold: %d\n", sfx, (int)v);
            snd_pcm_sw_params_get_stop_threshold(sw, &v);
            log_printf("ALSA%s SW Stop threshold: %d\n", sfx, (int)v);
        }
    }
    if (hw) snd_pcm_hw_params_free(hw);
    if (sw) snd_pcm_sw_params_free(sw);

    if (!step && !input && !alloc_device_buffer(ss, __func__)) {
        step = "";
    }
    if (!step && (err = snd_pcm_prepare(h)) < 0)
        step = "ALSA%s ERROR: Can't prepare audio interface for use: %s\n";
    if (step) {
        if (step[0]) log_printf(step, sfx, snd_strerror(err));
        snd_pcm_close(h);
        return 1;
    }
    *handle = h;
    if (input) {
        if (!sound_start_capture_thread(ss)) {
            log_printf("ALSA%s ERROR: Can't create sound thread!\n", sfx);
            snd_pcm_close(h);
            *handle = nullptr;
            return 1;
        }
        return 0;
    }
    if (!start_output_thread(ss)) {
        log_printf("ALSA%s ERROR: Can't create sound thread!\n", sfx);
        snd_pcm_close(h);
        *handle = nullptr;
        return 1;
    }
    sound_driver = SOUND_DRIVER_ALSA;
    return 0;
}

int32_t device_sound_stream_init_oss()
{
    sound_stream *ss = sound_stream_get();
    if (ss->output_channels != 2) {
        log_printf("OSS ERROR: channels must be 2\n");
        return 1;
    }
    const char *path = profile_get_str_value("audiodevice", "/dev/dsp", nullptr);
    int fd = open(path, O_WRONLY);
    if (fd < 0) fd = open("/dev/.static/dev/dsp", O_WRONLY);
    if (fd < 0) {
        log_printf("OSS ERROR: Can't open sound device\n");
        return 1;
    }
    // The answers are not used: a device that refuses still gets 16-bit
    // stereo data.
    int v = 1;
    ioctl(fd, SNDCTL_DSP_STEREO, &v);
    v = AFMT_S16_LE;
    ioctl(fd, SNDCTL_DSP_SETFMT, &v);
    v = ss->sample_rate;
    ioctl(fd, SNDCTL_DSP_SPEED, &v);
    v = 0x100008;
    ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &v);
    v = 0;
    ioctl(fd, SNDCTL_DSP_GETBLKSIZE, &v);
    if (!alloc_device_buffer(ss, __func__)) {
        close(fd);
        return 1;
    }
    g_oss_fd = fd;
    sound_driver = SOUND_DRIVER_OSS;
    if (!start_output_thread(ss)) {
        log_printf("OSS ERROR: Can't create sound thread!\n");
        close(fd);
        g_oss_fd = -1;
        return 1;
    }
    return 0;
}

int32_t device_sound_stream_init_sdl()
{
    sound_stream *ss = sound_stream_get();
    if (!sdl_load()) return -1;
    if (g_sdl.init_subsystem(SDL_INIT_AUDIO) != 0) {
        log_printf("SDL AUDIO ERROR: Couldn't open audio: %s\n", g_sdl.get_error());
        return -1;
    }
    SDL_AudioSpec wanted;
    std::memset(&wanted, 0, sizeof(wanted));
    wanted.freq = ss->sample_rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = (Uint8)ss->output_channels;
    wanted.samples = (Uint16)sound_buffer_frames;
    wanted.callback = sdl_audio_callback;
    wanted.userdata = ss;
    // The format SDL obtains is not asked for: SDL converts to the
    // device as needed and the callback always sees this format.
    if (g_sdl.open_audio(&wanted, nullptr) < 0) {
        log_printf("SDL AUDIO ERROR: Couldn't open audio: %s\n", g_sdl.get_error());
        g_sdl.quit_subsystem(SDL_INIT_AUDIO);
        return -1;
    }
    ss->output_type = SOUND_TYPE_INT16;
    ss->input_type = SOUND_TYPE_INT16;
    g_sdl_open = true;
    g_sdl.pause_audio(0);
    return 0;
}

void device_sound_stream_deinit()
{
    const int32_t driver = sound_driver;
    if (driver == SOUND_DRIVER_ALSA || driver == SOUND_DRIVER_SDL || driver == SOUND_DRIVER_OSS)
        device_sound_stream_input_stop();
    if (driver == SOUND_DRIVER_JACK) device_sound_stream_deinit_jack();
    if (driver == SOUND_DRIVER_ALSA && g_playback) {
        stop_output_thread();
        snd_pcm_close(g_playback);
        g_playback = nullptr;
    }
    if (driver == SOUND_DRIVER_SDL && g_sdl_open) {
        g_sdl.close_audio();
        g_sdl.quit_subsystem(SDL_INIT_AUDIO);
        g_sdl_open = false;
    }
    if (driver == SOUND_DRIVER_OSS && g_oss_fd >= 0) {
        stop_output_thread();
        close(g_oss_fd);
        g_oss_fd = -1;
    }
    bmem_free(g_device_buffer);
    g_device_buffer = nullptr;
    remove_input_buffers();
}

const char *device_sound_stream_get_driver_name()
{
    const int32_t d = sound_driver;
    return d >= 0 && d < SOUND_DRIVERS ? DRIVER_IDS[d] : nullptr;
}

const char *device_sound_stream_get_driver_info()
{
    const int32_t d = sound_driver;
    return d >= 0 && d < SOUND_DRIVERS ? DRIVER_INFOS[d] : nullptr;
}

int32_t device_sound_stream_get_drivers(char ***ids, char ***infos)
{
    char **a = string_array(SOUND_DRIVERS, __func__);
    char **b = string_array(SOUND_DRIVERS, __func__);
    for (int32_t d = 0; d < SOUND_DRIVERS && a && b; d++) {
        a[d] = bmem_strdup(DRIVER_IDS[d]);
        b[d] = bmem_strdup(DRIVER_INFOS[d]);
    }
    if (ids) *ids = a;
    if (infos) *infos = b;
    return SOUND_DRIVERS;
}

int32_t device_sound_stream_get_devices(const char *driver, char ***ids, char ***infos, bool input)
{
    constexpr int32_t MAX_DEVICES = 512;
    if (sound_driver == SOUND_DRIVER_JACK) return 0;
    if (!driver) {
        const int32_t d = sound_driver;
        driver = d >= 0 && d < SOUND_DRIVERS ? DRIVER_IDS[d] : "alsa";
    }
    int32_t d = -1;
    for (int32_t i = 0; i < SOUND_DRIVERS; i++)
        if (std::strcmp(driver, DRIVER_IDS[i]) == 0 || std::strcmp(driver, DRIVER_INFOS[i]) == 0)
            d = i;
    if (d < 0) return 0;
    // Input always runs through ALSA capture.
    if (input && (d == SOUND_DRIVER_SDL || d == SOUND_DRIVER_OSS)) d = SOUND_DRIVER_ALSA;
    if (ids) *ids = nullptr;
    if (infos) *infos = nullptr;
    if (d != SOUND_DRIVER_ALSA) return 0;

    char **a = nullptr;
    char **b = nullptr;
    int32_t count = 0;
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char hwname[32];
        snprintf(hwname, sizeof(hwname), "hw:%d", card);
        snd_ctl_t *ctl = nullptr;
        int err = snd_ctl_open(&ctl, hwname, 0);
        if (err < 0) {
            log_printf("ALSA ERROR: control open (%d): %s\n", card, snd_strerror(err));
            continue;
        }
        snd_ctl_card_info_t *info = nullptr;
        snd_pcm_info_t *pcm = nullptr;
        snd_ctl_card_info_malloc(&info);
        snd_pcm_info_malloc(&pcm);
        if (!info || !pcm || (err = snd_ctl_card_info(ctl, info)) < 0) {
            log_printf("ALSA ERROR: control hardware info (%d): %s\n", card, snd_strerror(err));
        } else {
            int dev = -1;
            for (;;) {
                if (snd_ctl_pcm_next_device(ctl, &dev) < 0) {
                    log_printf("ALSA ERROR: snd_ctl_pcm_next_device\n");
                    break;
                }
                if (dev < 0) break;
                snd_pcm_info_set_device(pcm, (unsigned)dev);
                snd_pcm_info_set_subdevice(pcm, 0);
                snd_pcm_info_set_stream(pcm,
                                        input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
                err = snd_ctl_pcm_info(ctl, pcm);
                if (err == -ENOENT) continue;
                if (err < 0) {
                    log_printf("ALSA ERROR: control digital audio info (%d): %s\n", card,
                               snd_strerror(err));
                    continue;
                }
                if (!a) {
                    a = string_array(MAX_DEVICES, __func__);
                    b = string_array(MAX_DEVICES, __func__);
                }
                if (!a || !b || count >= MAX_DEVICES) continue;
                char text[512];
                snprintf(text, sizeof(text), "hw:%d,%d", card, dev);
                a[count] = bmem_strdup(text);
                snprintf(text, sizeof(text), "hw:%d,%d %s, %s", card, dev,
                         snd_ctl_card_info_get_name(info), snd_pcm_info_get_name(pcm));
                b[count] = bmem_strdup(text);
                count++;
            }
        }
        if (info) snd_ctl_card_info_free(info);
        if (pcm) snd_pcm_info_free(pcm);
        snd_ctl_close(ctl);
    }
    if (count == 0) {
        bmem_free(a);
        bmem_free(b);
        a = b = nullptr;
    }
    if (ids) *ids = a;
    if (infos) *infos = b;
    return count;
}
