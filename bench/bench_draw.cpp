// Software drawing on a 1920 x 1080 PIXEL screen: filled boxes against
// pixman_fill, blended boxes and nearest scaled image blits (stretched and
// shrunk, opaque and without a key colour, so that SRC is the same
// operation) against pixman_image_composite32 with the same operator and
// filter, flat
// triangles against plain loops, and text in glyphs per second. Blends and
// blits are first checked against plain loops of the same arithmetic, which
// pixman's rounding does not share.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef BENCH_HAVE_PIXMAN
#include <pixman.h>
#endif

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_draw.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_image.h"
#include "lang/vm/vm_text.h"

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int32_t IMAGE = 256, PHOTO = 1024;

// One VM with a 1920 x 1080 screen, a 256 x 256 image, a 1024 x 1024
// photograph and an 8 x 8 font for the whole run.
struct scene {
    vel_vm vm;
    int32_t screen, image, photo, font;
};

void fill_pixels(int32_t container, int32_t size, vel_vm *vm)
{
    uint32_t *img = static_cast<uint32_t *>(vel_vm_get_container_data(container, vm));
    for (int i = 0; i < size * size; i++)
        img[i] = (uint32_t)i * 2654435761u >> 8;
}

scene &the_scene()
{
    static scene *s = [] {
        bmem_init();
        scene *n = new scene();
        vel_vm_init(&n->vm);
        n->screen = vel_vm_new_container(-1, W, H, VEL_INT32, nullptr, &n->vm);
        vel_vm_set_screen(n->screen, &n->vm);
        std::memset(n->vm.screen_ptr, 0, (size_t)W * H * 4);
        n->image = vel_vm_new_container(-1, IMAGE, IMAGE, VEL_INT32, nullptr, &n->vm);
        fill_pixels(n->image, IMAGE, &n->vm);
        n->photo = vel_vm_new_container(-1, PHOTO, PHOTO, VEL_INT32, nullptr, &n->vm);
        fill_pixels(n->photo, PHOTO, &n->vm);
        n->font = vel_vm_new_container(-1, 128, 48, VEL_INT32, nullptr, &n->vm);
        uint32_t *f = static_cast<uint32_t *>(vel_vm_get_container_data(n->font, &n->vm));
        for (int i = 0; i < 128 * 48; i++)
            f[i] = ((i % 128 + i / 128) % 3) ? 0x00FFFFFF : 0;
        vel_vm_set_container_key_color(n->font, 0, &n->vm);
        for (vel_vm_font &slot : n->vm.fonts)
            slot = {-1, 0, 0, 0, 0};
        n->vm.fonts[0] = {n->font, 16, 6, 32, 127};
        return n;
    }();
    return *s;
}

// Boxes of several sizes and alignments spread over the screen.
struct box {
    int32_t x, y, w, h;
};

const std::vector<box> &boxes()
{
    static const std::vector<box> b = [] {
        std::vector<box> v;
        uint32_t seed = 99;
        for (int i = 0; i < 64; i++) {
            seed = seed * 1103515245u + 12345u;
            const int32_t w = 17 + (int32_t)((seed >> 16) % 600);
            seed = seed * 1103515245u + 12345u;
            const int32_t h = 9 + (int32_t)((seed >> 16) % 400);
            seed = seed * 1103515245u + 12345u;
            const int32_t x = (int32_t)((seed >> 16) % (uint32_t)(W - w));
            seed = seed * 1103515245u + 12345u;
            const int32_t y = (int32_t)((seed >> 16) % (uint32_t)(H - h));
            v.push_back({x, y, w, h});
        }
        return v;
    }();
    return b;
}

int64_t box_pixels()
{
    int64_t n = 0;
    for (const box &b : boxes())
        n += (int64_t)b.w * b.h;
    return n;
}

// ---------------------------------------------------------------------------
// Plain peers, built at -O3 whatever the benchmark's build.

BENCH_PEER_O3_BEGIN

__attribute__((noinline)) void peer_blend_box(uint32_t *screen, int32_t stride, const box &b,
                                              uint32_t c, uint32_t t)
{
    for (int32_t y = b.y; y < b.y + b.h; y++) {
        uint32_t *p = screen + (int64_t)y * stride + b.x;
        for (int32_t x = 0; x < b.w; x++)
            p[x] = blend(p[x], c, (int32_t)t);
    }
}

// Nearest scaling of a whole image in 16.15 fixed point, no clipping.
__attribute__((noinline)) void peer_blit(uint32_t *screen, int32_t stride, const uint32_t *src,
                                         int32_t sw, int32_t sh, int32_t x0, int32_t y0, int32_t dw,
                                         int32_t dh)
{
    const int32_t du = (sw << 15) / dw, dv = (sh << 15) / dh;
    for (int32_t j = 0; j < dh; j++) {
        const uint32_t *row = src + (int64_t)((j * dv) >> 15) * sw;
        uint32_t *out = screen + (int64_t)(y0 + j) * stride + x0;
        int32_t u = 0;
        for (int32_t i = 0; i < dw; i++, u += du)
            out[i] = row[u >> 15];
    }
}

// A flat triangle in 20.12 fixed point by plain scanlines: the same edges
// and spans as the rasteriser, with no clipping and a plain fill loop.
__attribute__((noinline)) void peer_triangle(uint32_t *screen, int32_t stride,
                                             const vel_vm_vertex_fixed *t,
                                             const vel_vm_vertex_fixed *m,
                                             const vel_vm_vertex_fixed *b, uint32_t c)
{
    auto step = [](const vel_vm_vertex_fixed *p, const vel_vm_vertex_fixed *q) {
        const int32_t rows = (q->y - p->y) >> 12;
        return rows ? (q->x - p->x) / rows : 0;
    };
    const int32_t sl = step(t, b), su = step(t, m), sd = step(m, b);
    const int32_t top = t->y >> 12, mid = m->y >> 12, bottom = b->y >> 12;
    for (int32_t r = top; r < bottom; r++) {
        const int32_t xa = t->x + sl * (r - top);
        const int32_t xb = r < mid ? t->x + su * (r - top) : m->x + sd * (r - mid);
        const int32_t l = (xa < xb ? xa : xb) >> 12, rr = (xa < xb ? xb : xa) >> 12;
        uint32_t *p = screen + (int64_t)r * stride;
        for (int32_t x = l; x < rr; x++)
            p[x] = c;
    }
}

BENCH_PEER_O3_END

#ifdef BENCH_HAVE_PIXMAN
// The screen and the image as pixman sees them, sharing their pixels.
struct pixman_scene {
    pixman_image_t *screen, *image, *photo, *wash;
};

pixman_scene &the_pixman_scene()
{
    static pixman_scene *p = [] {
        scene &s = the_scene();
        pixman_scene *n = new pixman_scene();
        n->screen = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, s.vm.screen_ptr, W * 4);
        uint32_t *img = static_cast<uint32_t *>(vel_vm_get_container_data(s.image, &s.vm));
        n->image = pixman_image_create_bits(PIXMAN_x8r8g8b8, IMAGE, IMAGE, img, IMAGE * 4);
        uint32_t *photo = static_cast<uint32_t *>(vel_vm_get_container_data(s.photo, &s.vm));
        n->photo = pixman_image_create_bits(PIXMAN_x8r8g8b8, PHOTO, PHOTO, photo, PHOTO * 4);
        // 0x336699 at opacity 100 of 255, premultiplied as OVER wants it.
        const uint16_t a = 100 * 257;
        const pixman_color_t wash = {(uint16_t)(0x99 * 100 * 257 / 255),
                                     (uint16_t)(0x66 * 100 * 257 / 255),
                                     (uint16_t)(0x33 * 100 * 257 / 255), a};
        n->wash = pixman_image_create_solid_fill(&wash);
        return n;
    }();
    return *p;
}
#endif

// Ours and the peer must draw the same pixels, or the timing compares
// nothing: both draw into a cleared screen and the pictures are compared.
template <typename OURS, typename PEER> bool pictures_agree(OURS ours, PEER peer)
{
    scene &s = the_scene();
    const size_t n = (size_t)W * H;
    std::memset(s.vm.screen_ptr, 0, n * 4);
    ours();
    std::vector<uint32_t> a(s.vm.screen_ptr, s.vm.screen_ptr + n);
    std::memset(s.vm.screen_ptr, 0, n * 4);
    peer();
    return std::memcmp(a.data(), s.vm.screen_ptr, n * 4) == 0;
}

// ---------------------------------------------------------------------------
// Filled boxes, opaque

void fill_ours(benchmark::State &state)
{
    scene &s = the_scene();
    s.vm.transp = 255;
    uint32_t c = 0;
    for (auto _ : state) {
        for (const box &b : boxes())
            vel_vm_gfx_draw_fbox(b.x, b.y, b.w, b.h, c++, &s.vm);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * box_pixels());
}

void fill_peer(benchmark::State &state)
{
#ifdef BENCH_HAVE_PIXMAN
    scene &s = the_scene();
    uint32_t c = 0;
    for (auto _ : state) {
        for (const box &b : boxes())
            pixman_fill(s.vm.screen_ptr, W, 32, b.x, b.y, b.w, b.h, c++);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * box_pixels());
#else
    state.SkipWithError("built without pixman (libpixman-1-dev)");
#endif
}

BENCHMARK(fill_ours)->Name("fill_box/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(fill_peer)->Name("fill_box/peer")->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Filled boxes, blended

void blend_ours(benchmark::State &state)
{
    scene &s = the_scene();
    s.vm.transp = 100;
    const bool agree = pictures_agree(
        [&] {
            for (const box &b : boxes())
                vel_vm_gfx_draw_fbox(b.x, b.y, b.w, b.h, 0x00336699, &s.vm);
        },
        [&] {
            for (const box &b : boxes())
                peer_blend_box(s.vm.screen_ptr, W, b, 0x00336699, 100);
        });
    if (!agree) {
        state.SkipWithError("ours and the peer give different pictures");
        return;
    }
    for (auto _ : state) {
        for (const box &b : boxes())
            vel_vm_gfx_draw_fbox(b.x, b.y, b.w, b.h, 0x00336699, &s.vm);
        benchmark::ClobberMemory();
    }
    s.vm.transp = 255;
    state.SetItemsProcessed(state.iterations() * box_pixels());
}

void blend_peer(benchmark::State &state)
{
#ifdef BENCH_HAVE_PIXMAN
    pixman_scene &p = the_pixman_scene();
    for (auto _ : state) {
        for (const box &b : boxes())
            pixman_image_composite32(PIXMAN_OP_OVER, p.wash, nullptr, p.screen, 0, 0, 0, 0, b.x,
                                     b.y, b.w, b.h);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * box_pixels());
#else
    state.SkipWithError("built without pixman (libpixman-1-dev)");
#endif
}

BENCHMARK(blend_ours)->Name("fill_box_blend/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(blend_peer)->Name("fill_box_blend/peer")->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Nearest scaled blits inside the screen: the 256 x 256 image stretched to
// 3.5 times its size, and the 1024 x 1024 photograph shrunk to 600 x 600.

struct blit_case {
    int32_t image, size, blit;
};

blit_case blit_of(int64_t which)
{
    scene &s = the_scene();
    return which ? blit_case{s.photo, PHOTO, 600} : blit_case{s.image, IMAGE, 896};
}

void blit_once(const blit_case &b)
{
    scene &s = the_scene();
    // Opaque, as pixman's SRC: the blended boxes leave the screen's opacity
    // at 255 when they end, but nothing else here depends on that.
    s.vm.transp = 255;
    vel_vm_gfx_draw_container(b.image, 0, 0, b.size, b.size, 0x00FFFFFF, (float)(-b.blit / 2),
                              (float)(-b.blit / 2), 0, (float)b.blit, (float)b.blit, &s.vm);
}

void blit_peer_once(const blit_case &b)
{
    scene &s = the_scene();
    const uint32_t *img = static_cast<const uint32_t *>(vel_vm_get_container_data(b.image, &s.vm));
    peer_blit(s.vm.screen_ptr, W, img, b.size, b.size, W / 2 - b.blit / 2, H / 2 - b.blit / 2,
              b.blit, b.blit);
}

void blit_ours(benchmark::State &state)
{
    const blit_case b = blit_of(state.range(0));
    if (!pictures_agree([&] { blit_once(b); }, [&] { blit_peer_once(b); })) {
        state.SkipWithError("ours and the peer give different pictures");
        return;
    }
    for (auto _ : state) {
        blit_once(b);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * b.blit * b.blit);
}

void blit_peer(benchmark::State &state)
{
#ifdef BENCH_HAVE_PIXMAN
    const blit_case b = blit_of(state.range(0));
    pixman_scene &p = the_pixman_scene();
    pixman_image_t *image = state.range(0) ? p.photo : p.image;
    // pixman samples at pixel centres, (i + 0.5) times the step, and takes
    // the texel below a position just short of it. A step of exactly twice
    // ours in 16.16 and an offset that cancels the half step less one unit
    // make it pick texel (i * step) >> 15, the texel ours picks: both copy
    // the same pixels, which is checked before timing.
    const pixman_fixed_t step = (pixman_fixed_t)(2 * ((int64_t)b.size * 32768 / b.blit));
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = t.matrix[1][1] = step;
    t.matrix[0][2] = t.matrix[1][2] = pixman_fixed_e - step / 2;
    pixman_image_set_transform(image, &t);
    pixman_image_set_filter(image, PIXMAN_FILTER_NEAREST, nullptr, 0);
    auto composite = [&] {
        pixman_image_composite32(PIXMAN_OP_SRC, image, nullptr, p.screen, 0, 0, 0, 0,
                                 W / 2 - b.blit / 2, H / 2 - b.blit / 2, b.blit, b.blit);
    };
    if (!pictures_agree([&] { blit_once(b); }, composite)) {
        pixman_image_set_transform(image, nullptr);
        state.SkipWithError("ours and pixman give different pictures");
        return;
    }
    for (auto _ : state) {
        composite();
        benchmark::ClobberMemory();
    }
    pixman_image_set_transform(image, nullptr);
    state.SetItemsProcessed(state.iterations() * b.blit * b.blit);
#else
    state.SkipWithError("built without pixman (libpixman-1-dev)");
#endif
}

// Argument: 0 stretches, 1 shrinks.
BENCHMARK(blit_ours)->Name("blit_nearest/ours")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(blit_peer)->Name("blit_nearest/peer")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Flat triangles inside the screen.

struct tri {
    vel_vm_vertex_fixed t, m, b; // sorted by y
};

const std::vector<tri> &triangles()
{
    static const std::vector<tri> v = [] {
        std::vector<tri> r;
        uint32_t seed = 7;
        auto next = [&](uint32_t range) {
            seed = seed * 1103515245u + 12345u;
            return (int32_t)((seed >> 16) % range);
        };
        for (int i = 0; i < 64; i++) {
            vel_vm_vertex_fixed p[3];
            for (auto &q : p)
                q = {next(W - 1) << 12 | next(4096), next(H - 1) << 12, 0};
            if (p[0].y > p[1].y) std::swap(p[0], p[1]);
            if (p[1].y > p[2].y) std::swap(p[1], p[2]);
            if (p[0].y > p[1].y) std::swap(p[0], p[1]);
            r.push_back({p[0], p[1], p[2]});
        }
        return r;
    }();
    return v;
}

void triangle_ours(benchmark::State &state)
{
    scene &s = the_scene();
    const bool agree = pictures_agree(
        [&] {
            for (const tri &t : triangles())
                vel_vm_gfx_draw_triangle(&t.t, &t.m, &t.b, 7, &s.vm);
        },
        [&] {
            for (const tri &t : triangles())
                peer_triangle(s.vm.screen_ptr, W, &t.t, &t.m, &t.b, 7);
        });
    if (!agree) {
        state.SkipWithError("ours and the peer give different pictures");
        return;
    }
    uint32_t c = 0;
    for (auto _ : state) {
        for (const tri &t : triangles())
            vel_vm_gfx_draw_triangle(&t.t, &t.m, &t.b, c++, &s.vm);
        benchmark::ClobberMemory();
    }
}

void triangle_peer(benchmark::State &state)
{
    scene &s = the_scene();
    uint32_t c = 0;
    for (auto _ : state) {
        for (const tri &t : triangles())
            peer_triangle(s.vm.screen_ptr, W, &t.t, &t.m, &t.b, c++);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(triangle_ours)->Name("triangle_flat/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(triangle_peer)->Name("triangle_flat/peer")->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Text: 20 lines of 60 keyed glyphs a call.

void text_ours(benchmark::State &state)
{
    scene &s = the_scene();
    std::string text;
    for (int l = 0; l < 20; l++) {
        for (int i = 0; i < 60; i++)
            text += (char)(33 + (l * 60 + i) % 94);
        text += '\n';
    }
    for (auto _ : state) {
        vel_vm_gfx_draw_text(reinterpret_cast<const uint8_t *>(text.data()), (int64_t)text.size(),
                             0, 0x0080FF80, 0, nullptr, 0, 0, 0, nullptr, 0, &s.vm);
        benchmark::ClobberMemory();
    }
    state.counters["glyphs/s"] =
        benchmark::Counter((double)state.iterations() * 20 * 60, benchmark::Counter::kIsRate);
}

BENCHMARK(text_ours)->Name("text/ours")->Unit(benchmark::kMicrosecond);

} // namespace
