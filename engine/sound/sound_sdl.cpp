// The SDL driver: SDL's audio thread calls back for every buffer.
#include <SDL/SDL.h>
#include <cstring>

#include "engine/base/log.h"
#include "engine/sound/sound_device.h"

namespace {

bool g_sdl_open = false;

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
    SDL_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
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
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        log_printf("SDL AUDIO ERROR: Couldn't open audio: %s\n", SDL_GetError());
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
    if (SDL_OpenAudio(&wanted, nullptr) < 0) {
        log_printf("SDL AUDIO ERROR: Couldn't open audio: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return -1;
    }
    ss->output_type = SOUND_TYPE_INT16;
    ss->input_type = SOUND_TYPE_INT16;
    g_sdl_open = true;
    SDL_PauseAudio(0);
    return 0;
}
