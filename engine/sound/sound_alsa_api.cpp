// sound_alsa_api: libasound loaded on first use, and the forwarding table.
#include "engine/sound/sound_alsa_api.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>

#include "engine/base/dl.h"
#include "engine/base/log.h"

namespace {

constexpr const char *ALSA_LIBRARY = "libasound.so.2";

// The library's own functions, filled once by load().
sound_alsa_functions g_library;

bool load()
{
    void *h = dl_open(ALSA_LIBRARY, RTLD_NOW | RTLD_LOCAL, "ALSA");
    if (!h) return false;
    bool ok = true;
#define SOUND_ALSA_FETCH(name) ok = dl_fetch(h, &g_library.name, #name, "ALSA") && ok;
    SOUND_ALSA_FUNCTIONS(SOUND_ALSA_FETCH)
#undef SOUND_ALSA_FETCH
    // A library without one of the functions is not used at all; it stays
    // loaded, as a library once opened does here.
    return ok;
}

// The library's table, loading it on the first call from any thread; null
// when it is missing.
const sound_alsa_functions *library()
{
    static const bool loaded = load();
    return loaded ? &g_library : nullptr;
}

template <typename R> R failure()
{
    if constexpr (std::is_same_v<R, const char *>)
        return "ALSA library not available";
    else if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (std::is_signed_v<R>)
        return R(-ENOENT);
    else
        return R();
}

// One table entry: forwards to the library's function M, or fails when the
// library is missing.
template <typename T> struct forward;
template <typename R, typename... A> struct forward<R (*sound_alsa_functions::*)(A...)> {
    template <R (*sound_alsa_functions::*M)(A...)> static R call(A... a)
    {
        const sound_alsa_functions *lib = library();
        if (!lib) return failure<R>();
        return (lib->*M)(a...);
    }
};

} // namespace

const sound_alsa_functions alsa_api = {
#define SOUND_ALSA_FORWARD(name)                                                                   \
    &forward<decltype(&sound_alsa_functions::name)>::template call<&sound_alsa_functions::name>,
    SOUND_ALSA_FUNCTIONS(SOUND_ALSA_FORWARD)
#undef SOUND_ALSA_FORWARD
};

bool sound_alsa_available()
{
    return library() != nullptr;
}
