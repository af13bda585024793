// The SDL driver: SDL's audio thread calls back for every buffer.
#include <SDL/SDL.h>
#include <cstring>
#include <dlfcn.h>

#include "engine/base/dl.h"
#include "engine/base/log.h"
#include "engine/sound/sound_device.h"

namespace {

bool g_sdl_open = false;

// SDL 1.2 is loaded when its driver is first chosen, not linked: its
// library (on current systems a layer over SDL 2, which loads the sound
// servers' libraries in its constructor) would otherwise cost every start of
// every program, with SDL or without. Its headers give the types.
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
    void *h = dl_open("libSDL-1.2.so.0", RTLD_NOW | RTLD_LOCAL, "SDL AUDIO ERROR");
    if (!h) return false;
    sdl_library l;
    l.handle = h;
    bool ok = true;
    const auto fetch = [h, &ok](auto *fn, const char *name) {
        ok = dl_fetch(h, fn, name, "SDL AUDIO ERROR") && ok;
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

void sdl_audio_callback(void *user, Uint8 *buffer, int len)
{
    sound_stream *ss = static_cast<sound_stream *>(user);
    const int32_t channels = ss->output_channels > 0 ? ss->output_channels : 2;
    ss->output_buffer = buffer;
    ss->output_frames = len / (2 * channels);
    ss->output_time = sound_buffer_output_time(ss, sound_buffer_frames);
    get_input_data(ss->output_frames);
    sound_stream_render(ss, 0);
}

void sdl_close()
{
    if (!g_sdl_open) return;
    g_sdl.close_audio();
    g_sdl.quit_subsystem(SDL_INIT_AUDIO);
    g_sdl_open = false;
}

bool sdl_render_alive()
{
    return g_sdl_open;
}

} // namespace

const sound_driver_ops sound_sdl_driver = {
    "sdl", "SDL", device_sound_stream_init_sdl, sdl_close, sdl_render_alive, nullptr, nullptr, 1, 1,
};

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
