// Benchmarks of gl_draw_arrays against the bare OpenGL calls it makes, on
// Mesa's software renderer under a private Xvfb server: the checks of every
// array before the draw, and the widening of byte arrays that OpenGL can't
// take as vertices.
#include <GL/gl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int WINDOW = 64;
constexpr int TRIANGLES = 2000;
constexpr size_t FIRST = 100;

// One VM drawing on the OpenGL screen of one server for the whole run; null
// when no server can be started.
struct gl_bench {
    test_xvfb xvfb;
    vel_vm *vm;
    vel_vm_thread *th;
    int32_t floats; // TRIANGLES small triangles, FLOAT32 and INT8
    int32_t bytes;
    std::vector<float> float_data;
    std::vector<int16_t> short_data;
};

gl_bench *g_started = nullptr;

// The server is a process of its own: it is stopped when the run ends.
void stop()
{
    if (g_started) test_xvfb_stop(&g_started->xvfb);
}

gl_bench *start()
{
    static gl_bench *b = [] {
        gl_bench *g = new gl_bench();
        g->xvfb = {0, -1, nullptr, 0, 0, nullptr, 0, 0};
        std::string why;
        if (test_xvfb_start(&g->xvfb, WINDOW, WINDOW, &why) != TEST_XVFB_OK) {
            std::printf("bench_gl: no OpenGL context (%s)\n", why.c_str());
            delete g;
            return static_cast<gl_bench *>(nullptr);
        }
        g_started = g;
        std::atexit(stop);
        bmem_init();
        g->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
        std::memset(g->vm, 0, sizeof(vel_vm));
        vel_vm_init(g->vm);
        g->th = new vel_vm_thread();
        g->th->vm = g->vm;
        g->th->active = 1;
        glViewport(0, 0, WINDOW, WINDOW);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, WINDOW, WINDOW, 0, -1, 1);
        vel_vm_set_screen(GL_SCREEN, g->vm);
        // Small triangles spread over the window, as a particle effect
        // draws them.
        const int32_t n = TRIANGLES * 3 * 2;
        g->floats = vel_vm_new_container(-1, 2, TRIANGLES * 3, VEL_FLOAT32, nullptr, g->vm);
        g->bytes = vel_vm_new_container(-1, 2, TRIANGLES * 3, VEL_INT8, nullptr, g->vm);
        for (int32_t i = 0; i < n; i++) {
            const int32_t v = (i * 37) % 60 - 30 + (i % 6 == 2 ? 2 : 0);
            vel_vm_set_container_float_value(g->floats, i, (float)v, g->vm);
            vel_vm_set_container_int_value(g->bytes, i, v, g->vm);
            g->float_data.push_back((float)v);
            g->short_data.push_back((int16_t)v);
        }
        return g;
    }();
    return b;
}

void draw_builtin(gl_bench *g, int32_t array)
{
    const int32_t args[9] = {GL_TRIANGLES, 0, TRIANGLES * 3, 255, 128, 0, 255, -1, array};
    for (int k = 0; k < 9; k++) {
        g->th->stack[FIRST + k].raw = 0;
        g->th->stack[FIRST + k].i = args[k];
        g->th->stack_types[FIRST + k] = VEL_TYPE_INT;
    }
    vel_vm_builtin_handlers[107](107, 9, FIRST, g->th, g->vm);
    glFinish();
}

void draw_plain(GLenum type, const void *data)
{
    glColor4ub(255, 128, 0, 255);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, type, 0, data);
    glDrawArrays(GL_TRIANGLES, 0, TRIANGLES * 3);
    glFinish();
}

void BM_draw_arrays_float_ours(benchmark::State &state)
{
    gl_bench *g = start();
    if (!g) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state)
        draw_builtin(g, g->floats);
}

void BM_draw_arrays_float_peer(benchmark::State &state)
{
    gl_bench *g = start();
    if (!g) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state)
        draw_plain(GL_FLOAT, g->float_data.data());
}

// Bytes are widened to shorts on every call; the peer hands OpenGL shorts
// it already has.
void BM_draw_arrays_bytes_ours(benchmark::State &state)
{
    gl_bench *g = start();
    if (!g) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state)
        draw_builtin(g, g->bytes);
}

void BM_draw_arrays_bytes_peer(benchmark::State &state)
{
    gl_bench *g = start();
    if (!g) {
        state.SkipWithError("no OpenGL context");
        return;
    }
    for (auto _ : state)
        draw_plain(GL_SHORT, g->short_data.data());
}

} // namespace

BENCHMARK(BM_draw_arrays_float_ours)->Name("gl_draw_arrays_float/ours");
BENCHMARK(BM_draw_arrays_float_peer)->Name("gl_draw_arrays_float/peer");
BENCHMARK(BM_draw_arrays_bytes_ours)->Name("gl_draw_arrays_bytes/ours");
BENCHMARK(BM_draw_arrays_bytes_peer)->Name("gl_draw_arrays_bytes/peer");
