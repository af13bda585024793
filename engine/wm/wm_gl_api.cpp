// wm_gl_api: the OpenGL function table and its loader.
#include "engine/wm/wm_gl_api.h"

#include <cstring>
#include <dlfcn.h>

#include "engine/base/dl.h"
#include "engine/base/log.h"

namespace {

// The first entry of every function: loads the library, which replaces the
// whole table, and calls the library's function. Without the library it
// does nothing and returns 0 (or nothing), as the library does on a thread
// without a current context.
template <typename T> struct first_call;
template <typename R, typename... A> struct first_call<R (*wm_gl_api::*)(A...)> {
    template <R (*wm_gl_api::*M)(A...)> static R call(A... a)
    {
        if (!wm_gl_load()) return R();
        return (gl_api.*M)(a...);
    }
};

// The OpenGL library of the GL vendor-neutral dispatch, which also exports
// GLX. It is loaded into the global scope: the extension lookups of the VM
// and the built-ins find glXGetProcAddressARB there.
constexpr const char *GL_LIBRARY = "libGL.so.1";

void *load()
{
    void *h = dl_open(GL_LIBRARY, RTLD_NOW | RTLD_GLOBAL, "wm_gl_load");
    if (!h) return nullptr;
    // Every function is looked up before any entry changes, so that a
    // library without one of them leaves the whole table as it was.
    wm_gl_api loaded;
    bool ok = true;
#define WM_GL_API_FETCH(name) ok = dl_fetch(h, &loaded.name, #name, "wm_gl_load") && ok;
    WM_GL_FUNCTIONS(WM_GL_API_FETCH)
#undef WM_GL_API_FETCH
    if (!ok) {
        dlclose(h);
        return nullptr;
    }
    gl_api = loaded;
    return h;
}

} // namespace

wm_gl_api gl_api = {
#define WM_GL_API_FIRST_CALL(name)                                                                 \
    &first_call<decltype(&wm_gl_api::name)>::template call<&wm_gl_api::name>,
    WM_GL_FUNCTIONS(WM_GL_API_FIRST_CALL)
#undef WM_GL_API_FIRST_CALL
};

void *wm_gl_load()
{
    // The first call from any thread loads; the others wait for it. OpenGL
    // calls are made on the main thread or under the GL lock, so no call
    // reads an entry while the table is being filled.
    static void *const library = load();
    return library;
}
