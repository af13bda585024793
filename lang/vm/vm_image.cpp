// Image drawing: the software blit with its per-mode loops, the turned or
// tilted image as two textured triangles, and the textured quad of the
// OpenGL screen.
#include "lang/vm/vm_image.h"

#include <cstring>

#include "engine/wm/wm_gl_api.h"
#include <initializer_list>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/base/cpu.h"
#include "lang/vm/vm_pick_avx2.h"
#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_draw.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_gl.h"

namespace {

constexpr int32_t TEX_SHIFT = 15;
constexpr int64_t TEX_ONE = 1 << TEX_SHIFT;

// Float to int truncating toward zero; what C++ cannot convert (NaN, far
// outside the int32 range) gives INT32_MIN, which the clipping refuses.
inline int64_t trunc_int(float f)
{
    return float_to_int_or_min(f);
}

// One axis of a drawn image: the first screen pixel and the pixel count,
// the source position at that pixel and its step per pixel, both in 16.15
// fixed point. Computed in 64 bits so that no source rectangle a program
// passes can overflow the set-up products.
struct axis_span {
    int64_t start, len, tex, step;
};

// The span from screen coordinate a to b over source pixels src ..
// src + src_size; with b before a the source runs backward. What lies before
// pixel 0 and from pixel screen_size on is cut off.
axis_span clipped_span(float a, float b, int64_t src, int64_t src_size, int64_t screen_size)
{
    axis_span s;
    if (a < b) {
        s.start = trunc_int(a);
        s.len = trunc_int(b) - s.start;
        s.tex = src * TEX_ONE;
        s.step = s.len ? src_size * TEX_ONE / s.len : 0;
    } else {
        s.start = trunc_int(b);
        s.len = trunc_int(a) - s.start;
        s.tex = (src + src_size) * TEX_ONE;
        s.step = s.len ? -src_size * TEX_ONE / s.len : 0;
    }
    if (s.start < 0) {
        s.len += s.start;
        s.tex -= s.start * s.step;
        s.start = 0;
    }
    if (s.len > screen_size - s.start) s.len = screen_size - s.start;
    return s;
}

inline uint32_t tint_color(uint32_t c, uint32_t tint)
{
    const uint32_t r = ((c & 0xFF) * (tint & 0xFF)) >> 8;
    const uint32_t g = (((c >> 8) & 0xFF) * ((tint >> 8) & 0xFF)) >> 8;
    const uint32_t b = (((c >> 16) & 0xFF) * ((tint >> 16) & 0xFF)) >> 8;
    return r | (g << 8) | (b << 16);
}

inline int64_t clamp_index(int64_t p, int64_t last)
{
    const int64_t i = p < 0 ? 0 : (p >> TEX_SHIFT);
    return i > last ? last : i;
}

// The source rows of one screen row: for nearest sampling only row 0 is
// used, for bilinear the two neighbours and the vertical weight.
struct src_rows {
    const uint32_t *c0, *c1;
    const uint8_t *a0, *a1;
    int32_t fy;
    int64_t xlast;
    uint32_t key, tint, t;
    int32_t depth;
};

// One run of pixels of a screen row. CLAMP says whether the columns need
// clamping to the source; the caller splits each nearest row so that its
// middle, where every column lies inside the source, runs without.
template <bool INTERP, bool ALPHA, bool OPAQUE, bool ZB, bool KEY, bool TINT, bool CLAMP>
void blit_run(uint32_t *dst, int32_t *zb, int64_t n, int64_t u, int64_t du, const src_rows &s)
{
    for (int64_t i = 0; i < n; i++, u += du) {
        if (ZB && !(zb[i] < s.depth)) continue;
        uint32_t c;
        uint32_t a = 255;
        bool seen = true;
        if (!INTERP) {
            const int64_t x = CLAMP ? clamp_index(u, s.xlast) : (u >> TEX_SHIFT);
            if (ALPHA) {
                a = s.a0[x];
                seen = a != 0;
            }
            c = seen ? s.c0[x] : 0;
        } else {
            const int64_t x0 = clamp_index(u, s.xlast);
            int64_t x1 = u < -TEX_ONE ? 0 : (u >> TEX_SHIFT) + 1;
            if (x1 > s.xlast) x1 = s.xlast;
            const int32_t fx = (int32_t)((u >> 7) & 255);
            if (ALPHA) {
                const uint32_t top = (s.a0[x1] * fx + s.a0[x0] * (255 - fx)) >> 8;
                const uint32_t bottom = (s.a1[x1] * fx + s.a1[x0] * (255 - fx)) >> 8;
                a = (top * (255 - s.fy) + bottom * s.fy) >> 8;
                seen = a != 0;
            }
            c = seen ? blend(blend(s.c0[x0], s.c0[x1], fx), blend(s.c1[x0], s.c1[x1], fx), s.fy)
                     : 0;
        }
        // A texel of opacity 0 has no colour read, so it is never keyed
        // out: it leaves the pixel as it is and still takes the depth.
        if (KEY && seen && c == s.key) continue;
        if (seen) {
            if (TINT) c = tint_color(c, s.tint);
            if (!ALPHA) {
                dst[i] = OPAQUE ? c : blend(dst[i], c, (int32_t)s.t);
            } else if (OPAQUE) {
                dst[i] = a == 255 ? c : blend(dst[i], c, (int32_t)a);
            } else {
                const uint32_t e = (a * s.t) >> 8;
                if (e) dst[i] = blend(dst[i], c, (int32_t)e);
            }
        }
        if (ZB) zb[i] = s.depth;
    }
}

// The indices [a, b) of a row of n pixels whose source column
// (u0 + i * du) >> 15 lies in 0 .. limit / 32768 - 1 without clamping.
void inner_range(int64_t u0, int64_t du, int64_t n, int64_t limit, int64_t *a, int64_t *b)
{
    int64_t lo, hi;
    if (du == 0) {
        lo = 0;
        hi = (u0 >= 0 && u0 < limit) ? n : 0;
    } else if (du > 0) {
        lo = u0 >= 0 ? 0 : (-u0 + du - 1) / du;
        hi = u0 < limit ? (limit - u0 + du - 1) / du : 0;
    } else {
        lo = u0 < limit ? 0 : (u0 - limit) / -du + 1;
        hi = u0 >= 0 ? u0 / -du + 1 : 0;
    }
    if (lo > n) lo = n;
    if (hi > n) hi = n;
    if (hi < lo) hi = lo;
    *a = lo;
    *b = hi;
}

template <bool INTERP, bool ALPHA, bool OPAQUE, bool ZB, bool KEY, bool TINT>
void blit_row(uint32_t *dst, int32_t *zb, int64_t n, int64_t u, int64_t du, const src_rows &s)
{
    if (INTERP) {
        blit_run<INTERP, ALPHA, OPAQUE, ZB, KEY, TINT, true>(dst, zb, n, u, du, s);
        return;
    }
    int64_t a, b;
    inner_range(u, du, n, (s.xlast + 1) * TEX_ONE, &a, &b);
    blit_run<INTERP, ALPHA, OPAQUE, ZB, KEY, TINT, true>(dst, zb, a, u, du, s);
    blit_run<INTERP, ALPHA, OPAQUE, ZB, KEY, TINT, false>(dst + a, ZB ? zb + a : zb, b - a,
                                                          u + a * du, du, s);
    blit_run<INTERP, ALPHA, OPAQUE, ZB, KEY, TINT, true>(dst + b, ZB ? zb + b : zb, n - b,
                                                         u + b * du, du, s);
}

typedef void (*blit_row_fn)(uint32_t *, int32_t *, int64_t, int64_t, int64_t, const src_rows &);

#if defined(__x86_64__)
// The most eight-texel loads a group of eight copied pixels may span; a
// wider step is copied one pixel at a time.
constexpr int32_t COPY_LOADS_MAX = 4;

// The middle of an opaque nearest row, eight pixels at a time on processors
// with AVX2: the columns of a group lie within LOADS consecutive loads of
// eight texels from its first column, and each pixel is picked out of them
// by its lane index. du is positive and at most what LOADS loads cover.
// With KEY, texels of the key colour leave their pixels as they were: the
// group writes back what it read there. Returns the pixels done; a group
// whose loads would pass the row's end is left to the caller, and so is
// every group after it.
template <int LOADS, bool KEY>
__attribute__((target("avx2"))) int64_t copy_run_avx2(uint32_t *dst, int64_t n, int64_t u,
                                                      int64_t du, const uint32_t *row,
                                                      int64_t row_len, uint32_t key)
{
    int64_t i = 0;
    // Single pixels up to a 32-byte boundary, so that no store of a group
    // straddles two cache lines.
    for (; i < n && ((uintptr_t)(dst + i) & 31) != 0; i++, u += du) {
        const uint32_t c = row[u >> TEX_SHIFT];
        if (!KEY || c != key) dst[i] = c;
    }
    const __m256i keys = _mm256_set1_epi32((int32_t)key);
    const __m256i steps = _mm256_mullo_epi32(_mm256_set1_epi32((int32_t)du),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (; i + 8 <= n; i += 8, u += 8 * du) {
        const int64_t first = u >> TEX_SHIFT;
        if (first + 8 * LOADS > row_len) break;
        const __m256i frac = _mm256_set1_epi32((int32_t)(u & (TEX_ONE - 1)));
        const __m256i lane = _mm256_srli_epi32(_mm256_add_epi32(frac, steps), TEX_SHIFT);
        __m256i c = vel_pick8_avx2<LOADS>(row + first, lane);
        __m256i *out = reinterpret_cast<__m256i *>(dst + i);
        if (KEY) c = _mm256_blendv_epi8(c, _mm256_load_si256(out), _mm256_cmpeq_epi32(c, keys));
        _mm256_store_si256(out, c);
    }
    return i;
}

// An opaque nearest row without alpha, depth or tint, with or without a key
// colour: the clamped ends as in blit_row, the middle by groups of eight.
template <int LOADS, bool KEY>
void copy_row_avx2(uint32_t *dst, int32_t *zb, int64_t n, int64_t u, int64_t du, const src_rows &s)
{
    int64_t a, b;
    inner_range(u, du, n, (s.xlast + 1) * TEX_ONE, &a, &b);
    blit_run<false, false, true, false, KEY, false, true>(dst, zb, a, u, du, s);
    const int64_t m =
        copy_run_avx2<LOADS, KEY>(dst + a, b - a, u + a * du, du, s.c0, s.xlast + 1, s.key);
    blit_run<false, false, true, false, KEY, false, false>(dst + a + m, zb, b - a - m,
                                                           u + (a + m) * du, du, s);
    blit_run<false, false, true, false, KEY, false, true>(dst + b, zb, n - b, u + b * du, du, s);
}
#endif

// The row function of an opaque nearest copy with step du, keyed or not,
// where the processor has a faster one than the general loop; null
// otherwise.
blit_row_fn copy_row_for(int64_t du, bool key)
{
#if defined(__x86_64__)
    if (du <= 0 || !cpu_has(CPU_AVX2)) return nullptr;
    // The last lane of a group lies at most (32767 + 7 du) >> 15 columns
    // after the group's first.
    const int64_t span = ((TEX_ONE - 1 + 7 * du) >> TEX_SHIFT) + 1;
    if (span > 8 * COPY_LOADS_MAX) return nullptr;
    static constexpr blit_row_fn plain[COPY_LOADS_MAX] = {
        copy_row_avx2<1, false>, copy_row_avx2<2, false>, copy_row_avx2<3, false>,
        copy_row_avx2<4, false>};
    static constexpr blit_row_fn keyed[COPY_LOADS_MAX] = {
        copy_row_avx2<1, true>, copy_row_avx2<2, true>, copy_row_avx2<3, true>,
        copy_row_avx2<4, true>};
    return (key ? keyed : plain)[(span + 7) / 8 - 1];
#else
    (void)du;
    (void)key;
    return nullptr;
#endif
}

template <bool INTERP, int MODE> constexpr blit_row_fn row_entry()
{
    return blit_row<INTERP, (MODE & 1) != 0, (MODE & 2) != 0, (MODE & 4) != 0, (MODE & 8) != 0,
                    (MODE & 16) != 0>;
}

template <bool INTERP, int... M> struct row_table {
    static constexpr blit_row_fn fns[sizeof...(M)] = {row_entry<INTERP, M>()...};
};

#define VEL_BLIT_MODES                                                                             \
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,  \
        26, 27, 28, 29, 30, 31

struct corner {
    float x, y, z, u, v;
};

void draw_gl(int32_t container, int32_t src_x, int32_t src_y, int32_t src_xsize, int32_t src_ysize,
             uint32_t tint, float x, float y, float z, float xsize, float ysize, vel_vm *vm)
{
    vel_vm_create_container_gl_data(container, vm);
    const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(container, vm);
    if (!gl || gl->tex_xsize < 1 || gl->tex_ysize < 1) return;
    const float tw = (float)gl->tex_xsize, th = (float)gl->tex_ysize;
    const float vertices[12] = {x, y, z, x + xsize, y, z, x, y + ysize, z, x + xsize, y + ysize, z};
    const float u0 = (float)src_x / tw, u1 = (float)(src_x + src_xsize) / tw;
    const float v0 = (float)src_y / th, v1 = (float)(src_y + src_ysize) / th;
    const float coords[8] = {u0, v0, u1, v0, u0, v1, u1, v1};
    gl_api.glEnable(GL_TEXTURE_2D);
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl_api.glVertexPointer(3, GL_FLOAT, 0, vertices);
    gl_api.glTexCoordPointer(2, GL_FLOAT, 0, coords);
    gl_api.glColor4ub((GLubyte)(tint & 0xFF), (GLubyte)((tint >> 8) & 0xFF),
               (GLubyte)((tint >> 16) & 0xFF), vm->transp);
    gl_api.glBindTexture(GL_TEXTURE_2D, gl->texture);
    gl_api.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl_api.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl_api.glDisable(GL_TEXTURE_2D);
}

} // namespace

void vel_vm_gfx_draw_container(int32_t container, int32_t src_x, int32_t src_y, int32_t src_xsize,
                               int32_t src_ysize, uint32_t tint, float x, float y, float z,
                               float xsize, float ysize, vel_vm *vm)
{
    if (!vm || vm->transp == 0) return;
    if (vm->screen == GL_SCREEN) {
        draw_gl(container, src_x, src_y, src_xsize, src_ysize, tint, x, y, z, xsize, ysize, vm);
        return;
    }
    if (!vm->screen_ptr) return;
    const float hx = (float)(vm->screen_xsize / 2), hy = (float)(vm->screen_ysize / 2);
    const float sx = (float)src_x, sy = (float)src_y;
    const float sx2 = (float)((int64_t)src_x + src_xsize),
                sy2 = (float)((int64_t)src_y + src_ysize);
    corner tl = {x, y, 0, sx, sy}, tr = {x + xsize, y, 0, sx2, sy};
    corner br = {x + xsize, y + ysize, 0, sx2, sy2}, bl = {x, y + ysize, 0, sx, sy2};
    if (vm->t_enable) {
        const float *m = vm->t_matrix[vm->t_matrix_sp & (VEL_MATRIX_STACK - 1)];
        for (corner *c : {&tl, &tr, &br, &bl}) {
            float p[3] = {c->x, c->y, 0.0f};
            vel_vm_gfx_vertex_transform(p, m);
            c->x = p[0] + hx;
            c->y = p[1] + hy;
            c->z = p[2];
        }
        const bool upright = tl.z == tr.z && tl.z == br.z && tl.z == bl.z && tl.y == tr.y &&
                             br.y == bl.y && tl.x == bl.x && tr.x == br.x;
        if (!upright) {
            const vel_vm_vertex_tex vbl = {bl.x, bl.y, bl.z, bl.u, bl.v};
            const vel_vm_vertex_tex vtr = {tr.x, tr.y, tr.z, tr.u, tr.v};
            const vel_vm_vertex_tex vtl = {tl.x, tl.y, tl.z, tl.u, tl.v};
            const vel_vm_vertex_tex vbr = {br.x, br.y, br.z, br.u, br.v};
            vel_vm_gfx_draw_triangle_t(&vbl, &vtr, &vtl, container, tint, vm);
            vel_vm_gfx_draw_triangle_t(&vbl, &vtr, &vbr, container, tint, vm);
            return;
        }
    } else {
        tl.x += hx;
        tl.y += hy;
        br.x += hx;
        br.y += hy;
    }

    const axis_span ax = clipped_span(tl.x, br.x, src_x, src_xsize, vm->screen_xsize);
    const axis_span ay = clipped_span(tl.y, br.y, src_y, src_ysize, vm->screen_ysize);
    const int64_t left = ax.start, width = ax.len, du = ax.step;
    const int64_t top = ay.start, height = ay.len, dv = ay.step;
    int64_t ustart = ax.tex, vstart = ay.tex;
    if (width < 1 || height < 1) return;
    vel_vm_container *c = vel_vm_get_container(container, vm);
    if (!c || !c->data || vel_vm_element_size(c->type) != 4 || c->xsize < 1 || c->ysize < 1) return;
    const bool interp = (c->flags & CFLAG_INTERP) != 0;
    if (interp) {
        ustart += du / 2 - TEX_ONE / 2;
        vstart += dv / 2 - TEX_ONE / 2;
    }
    int32_t *zbuf = vel_vm_gfx_get_zbuf(vm);
    const uint32_t *data = static_cast<const uint32_t *>(c->data);
    // The alpha bytes are read with the image's row length; a container too
    // small for the whole image is treated as none.
    const uint8_t *alpha =
        static_cast<const uint8_t *>(vel_vm_get_container_alpha_data(container, vm));
    if (alpha) {
        vel_vm_container *ac = vel_vm_get_container(c->alpha, vm);
        if (!ac || ac->size * vel_vm_element_size(ac->type) < c->size) alpha = nullptr;
    }
    src_rows s;
    s.xlast = c->xsize - 1;
    s.key = c->key;
    s.tint = tint;
    s.t = vm->transp;
    s.depth = (int32_t)trunc_int(tl.z * 4096.0f);
    s.a0 = s.a1 = nullptr;
    const int mode = (alpha ? 1 : 0) | (vm->transp == 255 ? 2 : 0) | (zbuf ? 4 : 0) |
                     ((c->flags & CFLAG_KEY) ? 8 : 0) | (tint != 0x00FFFFFFu ? 16 : 0);
    blit_row_fn fn = interp ? row_table<true, VEL_BLIT_MODES>::fns[mode]
                            : row_table<false, VEL_BLIT_MODES>::fns[mode];
    const int64_t xs = vm->screen_xsize, ylast = c->ysize - 1;
    // Opaque pixels without alpha, depth or key colour depend on the source
    // alone, so a row that samples the same source rows as the row above it
    // is a copy of that row; unless the image is the screen itself, whose
    // rows the blit is changing.
    const uint32_t *screen_end = vm->screen_ptr + xs * vm->screen_ysize;
    const bool is_screen = data < screen_end && vm->screen_ptr < data + c->xsize * c->ysize;
    // A plain or keyed copy may read a group of texels before writing the
    // pixels before them, which only an image that is not the screen allows.
    if (!interp && (mode == 2 || mode == 10) && !is_screen) {
        const blit_row_fn copy = copy_row_for(du, mode == 10);
        if (copy) fn = copy;
    }
    const bool rows_repeat =
        !alpha && vm->transp == 255 && !zbuf && !(c->flags & CFLAG_KEY) && !is_screen;
    const uint32_t *above0 = nullptr, *above1 = nullptr;
    int32_t above_fy = -1;
    for (int64_t j = 0; j < height; j++) {
        const int64_t v = vstart + j * dv;
        const int64_t y0 = clamp_index(v, ylast);
        int64_t y1 = v < -TEX_ONE ? 0 : (v >> TEX_SHIFT) + 1;
        if (y1 > ylast) y1 = ylast;
        s.c0 = data + y0 * c->xsize;
        s.c1 = data + y1 * c->xsize;
        if (alpha) {
            s.a0 = alpha + y0 * c->xsize;
            s.a1 = alpha + y1 * c->xsize;
        }
        s.fy = (int32_t)((v >> 7) & 255);
        const int64_t base = (top + j) * xs + left;
        if (rows_repeat && s.c0 == above0 && (!interp || (s.c1 == above1 && s.fy == above_fy))) {
            std::memcpy(vm->screen_ptr + base, vm->screen_ptr + base - xs,
                        (size_t)width * sizeof(uint32_t));
            continue;
        }
        above0 = s.c0;
        above1 = s.c1;
        above_fy = s.fy;
        fn(vm->screen_ptr + base, zbuf ? zbuf + base : nullptr, width, ustart, du, s);
    }
}
