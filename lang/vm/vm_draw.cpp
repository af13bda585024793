// Software drawing primitives: lines, boxes, row fills and triangles.
#include "lang/vm/vm_draw.h"

#include <cwchar>
#include <emmintrin.h>
#include <immintrin.h>
#include <utility>

#include "engine/base/cpu.h"
#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t OUT_BELOW = 1;
constexpr int32_t OUT_ABOVE = 2;
constexpr int32_t OUT_LEFT = 4;
constexpr int32_t OUT_RIGHT = 8;
constexpr int32_t FIX_SHIFT = 12;
constexpr int32_t LINE_SHIFT = 10;

// The pixel rule for t in 1..255: 255 writes the word unchanged, anything
// else mixes with the weights t and 256 - t and leaves the top byte 0.
inline uint32_t put_pixel(uint32_t old, uint32_t color, uint32_t t)
{
    return t == 255 ? color : blend(old, color, (int32_t)t);
}

// Cohen-Sutherland clipping of both ends. The products are taken wide
// enough that no pair of int32 coordinates can overflow them; every new point lies
// between the two old ones, so it fits 32 bits again. With z the depth
// moves along by the same fraction. False when nothing is left to draw.
bool clip_line(int32_t &x1, int32_t &y1, int32_t &z1, int32_t &x2, int32_t &y2, int32_t &z2,
               bool with_z, int32_t xsize, int32_t ysize)
{
    int32_t c1 = vel_vm_gfx_clip_outcode(x1, y1, xsize, ysize);
    int32_t c2 = vel_vm_gfx_clip_outcode(x2, y2, xsize, ysize);
    for (;;) {
        if ((c1 | c2) == 0) return true;
        if (c1 & c2) return false;
        const int32_t c = c1 ? c1 : c2;
        // A difference and a distance each need 33 bits, so their product
        // is taken in 128.
        typedef __int128 wide;
        const wide dx = (wide)x2 - x1, dy = (wide)y2 - y1, dz = (wide)z2 - z1;
        wide nx, ny, nz = 0;
        if (c & (OUT_BELOW | OUT_ABOVE)) {
            ny = (c & OUT_BELOW) ? ysize - 1 : 0;
            nx = x1 + dx * (ny - y1) / dy;
            if (with_z) nz = z1 + dz * (ny - y1) / dy;
        } else {
            nx = (c & OUT_RIGHT) ? xsize - 1 : 0;
            ny = y1 + dy * (nx - x1) / dx;
            if (with_z) nz = z1 + dz * (nx - x1) / dx;
        }
        if (c == c1) {
            x1 = (int32_t)nx;
            y1 = (int32_t)ny;
            z1 = (int32_t)nz;
            c1 = vel_vm_gfx_clip_outcode(x1, y1, xsize, ysize);
        } else {
            x2 = (int32_t)nx;
            y2 = (int32_t)ny;
            z2 = (int32_t)nz;
            c2 = vel_vm_gfx_clip_outcode(x2, y2, xsize, ysize);
        }
    }
}

// The stepping of both line routines after clipping: the major axis moves
// one pixel per step, the minor one whenever the 1/1024 accumulator carries.
// The direction enters only as the two index moves, so one loop serves all
// four directions without branching on them; depth testing is its own
// instantiation.
template <bool ZB>
void walk(uint32_t *screen, int32_t *zbuf, int64_t index, int64_t major_step, int64_t minor_step,
          int64_t count, int64_t step, int64_t z, int64_t zstep, uint32_t color, uint32_t t)
{
    int64_t acc = 0;
    for (int64_t i = 0; i <= count; i++) {
        if (!ZB) {
            screen[index] = put_pixel(screen[index], color, t);
        } else if (zbuf[index] < z) {
            screen[index] = put_pixel(screen[index], color, t);
            zbuf[index] = (int32_t)z;
        }
        const int64_t before = acc >> LINE_SHIFT;
        acc += step;
        index += major_step;
        if ((acc >> LINE_SHIFT) != before) index += minor_step;
        if (ZB) z += zstep;
    }
}

template <bool ZB>
void step_line(int32_t x1, int32_t y1, int32_t z1, int32_t x2, int32_t y2, int32_t z2,
               uint32_t color, int32_t *zbuf, vel_vm *vm)
{
    const int64_t xs = vm->screen_xsize;
    const int64_t dx = (int64_t)x2 - x1, dy = (int64_t)y2 - y1;
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const int64_t xdir = dx > 0 ? 1 : -1, ydir = dy > 0 ? xs : -xs;
    const int64_t start = (int64_t)y1 * xs + x1;
    if (adx > ady) {
        const int64_t step = (ady << LINE_SHIFT) / adx;
        const int64_t zstep = ((int64_t)z2 - z1) / adx;
        walk<ZB>(vm->screen_ptr, zbuf, start, xdir, ydir, adx, step, z1, zstep, color, vm->transp);
    } else {
        const int64_t step = ady ? (adx << LINE_SHIFT) / ady : 0;
        const int64_t zstep = ady ? ((int64_t)z2 - z1) / ady : 0;
        walk<ZB>(vm->screen_ptr, zbuf, start, ydir, xdir, ady, step, z1, zstep, color, vm->transp);
    }
}

// ---------------------------------------------------------------------------
// Triangles

// An edge from an upper vertex to a lower one: its value on the start row
// and its step per row, for x and depth. Kept in 64 bits so that no vertex
// a program passes can overflow the differences or the per-row products.
struct edge {
    int64_t x, dx;
    int64_t z, dz;
};

edge make_edge(const vel_vm_vertex_fixed &p, const vel_vm_vertex_fixed &q)
{
    edge e;
    const int64_t rows = ((int64_t)q.y - p.y) >> FIX_SHIFT;
    e.x = p.x;
    e.z = p.z;
    e.dx = rows ? ((int64_t)q.x - p.x) / rows : 0;
    e.dz = rows ? ((int64_t)q.z - p.z) / rows : 0;
    return e;
}

void sort3(const vel_vm_vertex_fixed *&a, const vel_vm_vertex_fixed *&b,
           const vel_vm_vertex_fixed *&c)
{
    if (a->y > b->y) std::swap(a, b);
    if (b->y > c->y) std::swap(b, c);
    if (a->y > b->y) std::swap(a, b);
}

// The whole-triangle rejections shared by the flat triangles.
bool outside(const vel_vm_vertex_fixed *t, const vel_vm_vertex_fixed *m,
             const vel_vm_vertex_fixed *b, vel_vm *vm)
{
    if (t->y == b->y || b->y < 0) return true;
    if ((t->y >> FIX_SHIFT) >= vm->screen_ysize) return true;
    if (t->x < 0 && m->x < 0 && b->x < 0) return true;
    const int32_t xs = vm->screen_xsize;
    return (t->x >> FIX_SHIFT) >= xs && (m->x >> FIX_SHIFT) >= xs && (b->x >> FIX_SHIFT) >= xs;
}

// Calls span(row, long edge value, short edge value) for every visible
// row of both halves, the edge values taken on that row.
template <typename SPAN>
void scan_triangle(const vel_vm_vertex_fixed *t, const vel_vm_vertex_fixed *m,
                   const vel_vm_vertex_fixed *b, int32_t ysize, SPAN span)
{
    const edge lng = make_edge(*t, *b);
    const edge up = make_edge(*t, *m);
    const edge down = make_edge(*m, *b);
    const int64_t top_row = t->y >> FIX_SHIFT;
    const int64_t mid_row = m->y >> FIX_SHIFT;
    const int64_t bottom_row = b->y >> FIX_SHIFT;
    for (int64_t r = top_row < 0 ? 0 : top_row; r < mid_row; r++) {
        if (r >= ysize) return;
        const int64_t k = r - top_row;
        span((int32_t)r, lng.x + lng.dx * k, lng.z + lng.dz * k, up.x + up.dx * k,
             up.z + up.dz * k);
    }
    for (int64_t r = mid_row < 0 ? 0 : mid_row; r < bottom_row && r < ysize; r++) {
        const int64_t k = r - top_row, km = r - mid_row;
        span((int32_t)r, lng.x + lng.dx * k, lng.z + lng.dz * k, down.x + down.dx * km,
             down.z + down.dz * km);
    }
}

// Clipped span ends of a row; false when nothing of it is on the screen.
inline bool span_ends(int64_t xa, int64_t xb, int32_t xsize, int64_t &left, int64_t &right)
{
    left = (xa < xb ? xa : xb) >> FIX_SHIFT;
    right = (xa < xb ? xb : xa) >> FIX_SHIFT;
    return !(left >= xsize || right < 0 || right == left);
}

// ---------------------------------------------------------------------------
// Textured spans. Each combination of drawing mode is its own
// instantiation, so the per-pixel loop does not branch on the mode.

struct tex_source {
    const uint32_t *data;
    int32_t xsize, ysize;
    const uint8_t *alpha;
    uint32_t key;
    uint32_t tint;
};

inline uint32_t tint_color(uint32_t c, uint32_t tint)
{
    const uint32_t r = ((c & 0xFF) * (tint & 0xFF)) >> 8;
    const uint32_t g = (((c >> 8) & 0xFF) * ((tint >> 8) & 0xFF)) >> 8;
    const uint32_t b = (((c >> 16) & 0xFF) * ((tint >> 16) & 0xFF)) >> 8;
    return r | (g << 8) | (b << 16);
}

inline int64_t clamp_texel(int64_t p, int32_t last)
{
    const int64_t i = p < 0 ? 0 : (p >> 15);
    return i > last ? last : i;
}

// Nearest or bilinear sample of texel position (u, v) in 1/32768; the
// opacity goes to *a when there are alpha bytes. With alpha and an opacity
// of 0 the colour is not read and *read is left false.
template <bool INTERP, bool ALPHA>
inline uint32_t sample(const tex_source &s, int64_t u, int64_t v, uint32_t *a, bool *read)
{
    if (!INTERP) {
        const int64_t idx = clamp_texel(v, s.ysize - 1) * s.xsize + clamp_texel(u, s.xsize - 1);
        if (ALPHA) {
            *a = s.alpha[idx];
            if (*a == 0) {
                *read = false;
                return 0;
            }
        }
        *read = true;
        return s.data[idx];
    }
    const int64_t x0 = clamp_texel(u, s.xsize - 1);
    const int64_t x1 = u < -32768 ? 0 : ((u >> 15) + 1 > s.xsize - 1 ? s.xsize - 1 : (u >> 15) + 1);
    const int64_t y0 = clamp_texel(v, s.ysize - 1);
    const int64_t y1 = v < -32768 ? 0 : ((v >> 15) + 1 > s.ysize - 1 ? s.ysize - 1 : (v >> 15) + 1);
    const int32_t fx = (int32_t)((u >> 7) & 255), fy = (int32_t)((v >> 7) & 255);
    const int64_t r0 = y0 * s.xsize, r1 = y1 * s.xsize;
    if (ALPHA) {
        const uint32_t top = (s.alpha[r0 + x1] * fx + s.alpha[r0 + x0] * (255 - fx)) >> 8;
        const uint32_t bottom = (s.alpha[r1 + x1] * fx + s.alpha[r1 + x0] * (255 - fx)) >> 8;
        *a = (top * (255 - fy) + bottom * fy) >> 8;
        if (*a == 0) {
            *read = false;
            return 0;
        }
    }
    *read = true;
    return blend(blend(s.data[r0 + x0], s.data[r0 + x1], fx),
                 blend(s.data[r1 + x0], s.data[r1 + x1], fx), fy);
}

// Writes one sampled texel: the transparency and alpha rules of the image
// routine. Returns nothing; the caller stores the depth.
template <bool ALPHA, bool OPAQUE>
inline void write_texel(uint32_t *p, uint32_t c, uint32_t a, uint32_t t)
{
    if (!ALPHA) {
        *p = OPAQUE ? c : blend(*p, c, (int32_t)t);
    } else if (OPAQUE) {
        *p = a == 255 ? c : blend(*p, c, (int32_t)a);
    } else {
        const uint32_t e = (a * t) >> 8;
        if (e) *p = blend(*p, c, (int32_t)e);
    }
}

template <bool INTERP, bool ALPHA, bool OPAQUE, bool ZB, bool KEY, bool TINT>
void tex_span(uint32_t *dst, int32_t *zb, int64_t n, int64_t u, int64_t v, int64_t z, int64_t du,
              int64_t dv, int64_t dz, const tex_source &s, uint32_t t)
{
    for (int64_t i = 0; i < n; i++, u += du, v += dv, z += dz) {
        if (ZB && !(zb[i] < z)) continue;
        uint32_t a = 255;
        bool read;
        const uint32_t c = sample<INTERP, ALPHA>(s, u, v, &a, &read);
        if (ALPHA && !read) continue;
        if (KEY && c == s.key) continue;
        write_texel<ALPHA, OPAQUE>(dst + i, TINT ? tint_color(c, s.tint) : c, a, t);
        if (ZB) zb[i] = (int32_t)z;
    }
}

typedef void (*tex_span_fn)(uint32_t *, int32_t *, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t, int64_t, const tex_source &, uint32_t);

template <bool INTERP, int MODE> constexpr tex_span_fn span_entry()
{
    return tex_span<INTERP, (MODE & 1) != 0, (MODE & 2) != 0, (MODE & 4) != 0, (MODE & 8) != 0,
                    (MODE & 16) != 0>;
}

template <bool INTERP, int... M> struct span_table {
    static constexpr tex_span_fn fns[sizeof...(M)] = {span_entry<INTERP, M>()...};
};

#define VEL_MODES_32                                                                               \
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,  \
        26, 27, 28, 29, 30, 31

template <bool INTERP>
void triangle_span(int32_t row, int32_t xa, int32_t za, int32_t ua, int32_t va, int32_t xb,
                   int32_t zb, int32_t ub, int32_t vb, uint32_t tint, const uint32_t *tex,
                   int32_t tex_xsize, int32_t tex_ysize, const uint8_t *alpha, int32_t key_flag,
                   uint32_t key, uint32_t *screen, int32_t *zbuf, vel_vm *vm)
{
    if (xb < xa) {
        std::swap(xa, xb);
        std::swap(za, zb);
        std::swap(ua, ub);
        std::swap(va, vb);
    }
    int64_t left, right;
    if (!span_ends(xa, xb, vm->screen_xsize, left, right)) return;
    if (!tex || tex_xsize < 1 || tex_ysize < 1 || vm->transp == 0) return;
    const int64_t w = right - left;
    const int64_t du = ((int64_t)ub - ua) / w, dv = ((int64_t)vb - va) / w;
    const int64_t dz = zbuf ? ((int64_t)zb - za) / w : 0;
    int64_t u = ua, v = va, z = za;
    if (left < 0) {
        u += du * -left;
        v += dv * -left;
        z += dz * -left;
        left = 0;
    }
    if (right > vm->screen_xsize) right = vm->screen_xsize;
    if (INTERP) {
        u += du / 2 - 16384;
        v += dv / 2 - 16384;
    }
    const tex_source s = {tex, tex_xsize, tex_ysize, alpha, key, tint};
    const int mode = (alpha ? 1 : 0) | (vm->transp == 255 ? 2 : 0) | (zbuf ? 4 : 0) |
                     (key_flag ? 8 : 0) | (tint != 0x00FFFFFFu ? 16 : 0);
    const int64_t base = (int64_t)row * vm->screen_xsize + left;
    span_table<INTERP, VEL_MODES_32>::fns[mode](screen + base, zbuf ? zbuf + base : nullptr,
                                                right - left, u, v, z, du, dv, dz, s, vm->transp);
}

// The z-buffer a depth-tested flat triangle uses: null (and nothing drawn)
// when there is none; a container of another type is reported. One smaller
// than the screen is treated as none, so no pixel is read past its end.
int32_t *triangle_zbuf(vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(vm->zbuf, vm);
    if (!c || !c->data) return nullptr;
    if (c->type != VEL_INT32) {
        vel_vm_log("ZBuffer must be INT32.\n", vm);
        return nullptr;
    }
    if (c->size < (int64_t)vm->screen_xsize * vm->screen_ysize) return nullptr;
    return static_cast<int32_t *>(c->data);
}

} // namespace

// ---------------------------------------------------------------------------
// Row fills

void vel_vm_gfx_fill_row_opaque_scalar(uint32_t *dst, int64_t count, uint32_t color)
{
    for (int64_t i = 0; i < count; i++)
        dst[i] = color;
}

void vel_vm_gfx_fill_row_blend_scalar(uint32_t *dst, int64_t count, uint32_t color, uint32_t t)
{
    for (int64_t i = 0; i < count; i++)
        dst[i] = blend(dst[i], color, (int32_t)t);
}

// Long rows go to the C library's wide-character fill, which stores with the
// widest vectors the processor has (chosen when the program starts); short
// ones, where its call would cost more than the stores, are filled here.
static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wmemset must store 32-bit pixels");

void vel_vm_gfx_fill_row_opaque(uint32_t *dst, int64_t count, uint32_t color)
{
    if (count >= 32) {
        std::wmemset(reinterpret_cast<wchar_t *>(dst), (wchar_t)color, (size_t)count);
        return;
    }
    int64_t i = 0;
    const __m128i c = _mm_set1_epi32((int32_t)color);
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), c);
    for (; i < count; i++)
        dst[i] = color;
}

#if defined(__x86_64__)
// The four-pixel lanes below, eight pixels at a time where the processor has
// AVX2. Returns how many pixels it blended: a multiple of 8, the rest is
// left to the caller.
__attribute__((target("avx2"))) int64_t fill_row_blend_avx2(uint32_t *dst, int64_t count,
                                                            uint32_t color, uint32_t t)
{
    const __m256i mask_rb = _mm256_set1_epi32(0x00FF00FF);
    const __m256i mask_g = _mm256_set1_epi32(0x0000FF00);
    const __m256i mask_low = _mm256_set1_epi32(0x000000FF);
    const __m256i w = _mm256_set1_epi16((int16_t)(256 - t));
    const __m256i c_rb = _mm256_set1_epi32((int32_t)((color & 0x00FF00FFu) * t));
    const __m256i c_g = _mm256_set1_epi32((int32_t)(((color >> 8) & 0xFFu) * t));
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i *p = reinterpret_cast<__m256i *>(dst + i);
        const __m256i old = _mm256_loadu_si256(p);
        __m256i rb =
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(old, mask_rb), w), c_rb);
        __m256i g = _mm256_add_epi16(
            _mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi32(old, 8), mask_low), w), c_g);
        rb = _mm256_and_si256(_mm256_srli_epi32(rb, 8), mask_rb);
        g = _mm256_and_si256(g, mask_g);
        _mm256_storeu_si256(p, _mm256_or_si256(rb, g));
    }
    return i;
}
#endif

// Four pixels at a time: each channel sits in a 16-bit lane after masking
// (red and blue of the 0x00FF00FF mask, green shifted down), and no product
// or sum of the weights t and 256 - t exceeds 16 bits, so 16-bit lane
// multiplies give exactly the 32-bit arithmetic of the one-pixel rule.
void vel_vm_gfx_fill_row_blend(uint32_t *dst, int64_t count, uint32_t color, uint32_t t)
{
    int64_t i = 0;
    while (i < count && ((uintptr_t)(dst + i) & 15)) {
        dst[i] = blend(dst[i], color, (int32_t)t);
        i++;
    }
#if defined(__x86_64__)
    if (count - i >= 8 && cpu_has(CPU_AVX2))
        i += fill_row_blend_avx2(dst + i, count - i, color, t);
#endif
    const __m128i mask_rb = _mm_set1_epi32(0x00FF00FF);
    const __m128i mask_g = _mm_set1_epi32(0x0000FF00);
    const __m128i mask_low = _mm_set1_epi32(0x000000FF);
    const __m128i w = _mm_set1_epi16((int16_t)(256 - t));
    const __m128i c_rb = _mm_set1_epi32((int32_t)((color & 0x00FF00FFu) * t));
    const __m128i c_g = _mm_set1_epi32((int32_t)(((color >> 8) & 0xFFu) * t));
    for (; i + 4 <= count; i += 4) {
        __m128i *p = reinterpret_cast<__m128i *>(dst + i);
        const __m128i old = _mm_load_si128(p);
        __m128i rb = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(old, mask_rb), w), c_rb);
        __m128i g =
            _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(old, 8), mask_low), w), c_g);
        rb = _mm_and_si128(_mm_srli_epi32(rb, 8), mask_rb);
        g = _mm_and_si128(g, mask_g);
        _mm_store_si128(p, _mm_or_si128(rb, g));
    }
    for (; i < count; i++)
        dst[i] = blend(dst[i], color, (int32_t)t);
}

void vel_vm_gfx_fill_row(uint32_t *dst, int64_t count, uint32_t color, vel_vm *vm)
{
    const uint32_t t = vm->transp;
    if (t == 0 || count <= 0) return;
    if (t == 255)
        vel_vm_gfx_fill_row_opaque(dst, count, color);
    else
        vel_vm_gfx_fill_row_blend(dst, count, color, t);
}

// ---------------------------------------------------------------------------
// Lines and boxes

int32_t vel_vm_gfx_clip_outcode(int32_t x, int32_t y, int32_t xsize, int32_t ysize)
{
    int32_t c = 0;
    if (y >= ysize) c |= OUT_BELOW;
    if (y < 0) c |= OUT_ABOVE;
    if (x < 0) c |= OUT_LEFT;
    if (x >= xsize) c |= OUT_RIGHT;
    return c;
}

void vel_vm_gfx_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                          vel_vm *vm)
{
    const uint32_t t = vm->transp;
    if (t == 0 || !vm->screen_ptr) return;
    const int32_t xs = vm->screen_xsize, ys = vm->screen_ysize;
    uint32_t *screen = vm->screen_ptr;
    if (x1 == x2) {
        if (x1 < 0 || x1 >= xs) return;
        if (y1 > y2) std::swap(y1, y2);
        if (y1 >= ys || y2 < 0) return;
        if (y1 < 0) y1 = 0;
        if (y2 > ys - 1) y2 = ys - 1;
        uint32_t *p = screen + (int64_t)y1 * xs + x1;
        for (int32_t y = y1; y <= y2; y++, p += xs)
            *p = put_pixel(*p, color, t);
        return;
    }
    if (y1 == y2) {
        if (y1 < 0 || y1 >= ys) return;
        if (x1 > x2) std::swap(x1, x2);
        if (x1 >= xs || x2 < 0) return;
        if (x1 < 0) x1 = 0;
        if (x2 > xs - 1) x2 = xs - 1;
        vel_vm_gfx_fill_row(screen + (int64_t)y1 * xs + x1, (int64_t)x2 - x1 + 1, color, vm);
        return;
    }
    int32_t z1 = 0, z2 = 0;
    if (!clip_line(x1, y1, z1, x2, y2, z2, false, xs, ys)) return;
    step_line<false>(x1, y1, 0, x2, y2, 0, color, nullptr, vm);
}

void vel_vm_gfx_draw_line_zbuf(int32_t x1, int32_t y1, int32_t z1, int32_t x2, int32_t y2,
                               int32_t z2, uint32_t color, int32_t *zbuf, vel_vm *vm)
{
    if (vm->transp == 0 || !vm->screen_ptr || !zbuf) return;
    if (!clip_line(x1, y1, z1, x2, y2, z2, true, vm->screen_xsize, vm->screen_ysize)) return;
    step_line<true>(x1, y1, z1, x2, y2, z2, color, zbuf, vm);
}

void vel_vm_gfx_draw_box(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color,
                         vel_vm *vm)
{
    // The far corner wraps like the program's own integer arithmetic would.
    const int32_t x2 = (int32_t)((uint32_t)x + (uint32_t)xsize);
    const int32_t y2 = (int32_t)((uint32_t)y + (uint32_t)ysize);
    vel_vm_gfx_draw_line(x, y, x2, y, color, vm);
    vel_vm_gfx_draw_line(x2, y, x2, y2, color, vm);
    vel_vm_gfx_draw_line(x2, y2, x, y2, color, vm);
    vel_vm_gfx_draw_line(x, y2, x, y, color, vm);
}

void vel_vm_gfx_draw_fbox(int32_t x, int32_t y, int32_t xsize, int32_t ysize, uint32_t color,
                          vel_vm *vm)
{
    if (vm->transp == 0 || !vm->screen_ptr) return;
    // 64-bit arithmetic: a far corner beyond the int32 range must clip, not wrap.
    int64_t px = x, py = y, w = xsize, h = ysize;
    if (px < 0) {
        w += px;
        px = 0;
    }
    if (py < 0) {
        h += py;
        py = 0;
    }
    if (px + w <= 0 || py + h <= 0) return;
    const int64_t xs = vm->screen_xsize, ys = vm->screen_ysize;
    if (px + w > xs) w = xs - px;
    if (py + h > ys) h = ys - py;
    if (px >= xs || py >= ys || w < 0 || h <= 0) return;
    uint32_t *row = vm->screen_ptr + py * xs + px;
    for (int64_t j = 0; j < h; j++, row += xs)
        vel_vm_gfx_fill_row(row, w, color, vm);
}

// ---------------------------------------------------------------------------
// Triangles

void vel_vm_gfx_draw_triangle(const vel_vm_vertex_fixed *v1, const vel_vm_vertex_fixed *v2,
                              const vel_vm_vertex_fixed *v3, uint32_t color, vel_vm *vm)
{
    if (vm->transp == 0 || !vm->screen_ptr) return;
    sort3(v1, v2, v3);
    if (outside(v1, v2, v3, vm)) return;
    uint32_t *screen = vm->screen_ptr;
    const int32_t xs = vm->screen_xsize;
    scan_triangle(
        v1, v2, v3, vm->screen_ysize, [&](int32_t row, int64_t xa, int64_t, int64_t xb, int64_t) {
            int64_t left, right;
            if (!span_ends(xa, xb, xs, left, right)) return;
            if (left < 0) left = 0;
            if (right > xs) right = xs;
            vel_vm_gfx_fill_row(screen + (int64_t)row * xs + left, right - left, color, vm);
        });
}

void vel_vm_gfx_draw_triangle_zbuf(const vel_vm_vertex_fixed *v1, const vel_vm_vertex_fixed *v2,
                                   const vel_vm_vertex_fixed *v3, uint32_t color, vel_vm *vm)
{
    if (vm->transp == 0) return;
    sort3(v1, v2, v3);
    if (outside(v1, v2, v3, vm)) return;
    if (!vm->screen_ptr) return;
    int32_t *zbuf = triangle_zbuf(vm);
    if (!zbuf) return;
    uint32_t *screen = vm->screen_ptr;
    const int32_t xs = vm->screen_xsize;
    const uint32_t t = vm->transp;
    scan_triangle(v1, v2, v3, vm->screen_ysize,
                  [&](int32_t row, int64_t xa, int64_t za, int64_t xb, int64_t zb) {
                      int64_t left, right;
                      if (!span_ends(xa, xb, xs, left, right)) return;
                      const int64_t zl = xa <= xb ? za : zb, zr = xa <= xb ? zb : za;
                      const int64_t dz = (zr - zl) / (right - left);
                      int64_t z = zl;
                      if (left < 0) {
                          z += dz * -left;
                          left = 0;
                      }
                      if (right > xs) right = xs;
                      const int64_t base = (int64_t)row * xs;
                      for (int64_t c = left; c < right; c++, z += dz) {
                          if (zbuf[base + c] < z) {
                              screen[base + c] = put_pixel(screen[base + c], color, t);
                              zbuf[base + c] = (int32_t)z;
                          }
                      }
                  });
}

void vel_vm_gfx_triangle_t_span(int32_t row, int32_t xa, int32_t za, int32_t ua, int32_t va,
                                int32_t xb, int32_t zb, int32_t ub, int32_t vb, uint32_t tint,
                                const uint32_t *tex, int32_t tex_xsize, int32_t tex_ysize,
                                const uint8_t *alpha, int32_t key_flag, uint32_t key,
                                uint32_t *screen, int32_t *zbuf, vel_vm *vm)
{
    triangle_span<false>(row, xa, za, ua, va, xb, zb, ub, vb, tint, tex, tex_xsize, tex_ysize,
                         alpha, key_flag, key, screen, zbuf, vm);
}

void vel_vm_gfx_triangle_t_span_interp(int32_t row, int32_t xa, int32_t za, int32_t ua, int32_t va,
                                       int32_t xb, int32_t zb, int32_t ub, int32_t vb,
                                       uint32_t tint, const uint32_t *tex, int32_t tex_xsize,
                                       int32_t tex_ysize, const uint8_t *alpha, int32_t key_flag,
                                       uint32_t key, uint32_t *screen, int32_t *zbuf, vel_vm *vm)
{
    triangle_span<true>(row, xa, za, ua, va, xb, zb, ub, vb, tint, tex, tex_xsize, tex_ysize, alpha,
                        key_flag, key, screen, zbuf, vm);
}

void vel_vm_gfx_draw_triangle_t(const vel_vm_vertex_tex *v1, const vel_vm_vertex_tex *v2,
                                const vel_vm_vertex_tex *v3, int32_t texture, uint32_t tint,
                                vel_vm *vm)
{
    if (vm->transp == 0) return;
    if (v1->y > v2->y) std::swap(v1, v2);
    if (v2->y > v3->y) std::swap(v2, v3);
    if (v1->y > v2->y) std::swap(v1, v2);
    if (v1->y == v3->y || v3->y < 0) return;
    if (v1->x < 0 && v2->x < 0 && v3->x < 0) return;
    const vel_vm_vertex_tex *src[3] = {v1, v2, v3};
    for (const vel_vm_vertex_tex *v : src) {
        if (!(v->x > -524288.0f && v->x < 524288.0f && v->y > -524288.0f && v->y < 524288.0f))
            return;
    }
    // Fixed point: x, y, z in 1/4096, u, v in 1/32768 texel; the u and v
    // of the span routines are 32-bit, so larger texel positions saturate.
    vel_vm_vertex_fixed f[3];
    int32_t tu[3], tv[3];
    for (int i = 0; i < 3; i++) {
        f[i].x = (int32_t)(src[i]->x * 4096.0f);
        f[i].y = (int32_t)(src[i]->y * 4096.0f);
        f[i].z = float_to_int_or_min(src[i]->z * 4096.0f);
        tu[i] = float_to_int_or_min(src[i]->u * 32768.0f);
        tv[i] = float_to_int_or_min(src[i]->v * 32768.0f);
    }
    if ((f[0].y >> FIX_SHIFT) >= vm->screen_ysize) return;
    const int32_t xs = vm->screen_xsize;
    if ((f[0].x >> FIX_SHIFT) >= xs && (f[1].x >> FIX_SHIFT) >= xs && (f[2].x >> FIX_SHIFT) >= xs)
        return;
    vel_vm_container *c = vel_vm_get_container(texture, vm);
    if (!c || !c->data || vel_vm_element_size(c->type) != 4 || c->xsize < 1 || c->ysize < 1) return;
    if (!vm->screen_ptr) return;
    const uint32_t *tex = static_cast<const uint32_t *>(c->data);
    // Alpha bytes are read with the texture's row length; a container too
    // small for that is treated as none.
    const uint8_t *alpha =
        static_cast<const uint8_t *>(vel_vm_get_container_alpha_data(texture, vm));
    if (alpha) {
        vel_vm_container *ac = vel_vm_get_container(c->alpha, vm);
        if (!ac || (int64_t)ac->size * vel_vm_element_size(ac->type) < c->size) alpha = nullptr;
    }
    const int32_t key_flag = c->flags & CFLAG_KEY;
    const uint32_t key = c->key;
    const bool interp = (c->flags & CFLAG_INTERP) != 0;
    int32_t *zbuf = vel_vm_gfx_get_zbuf(vm);
    const int32_t tx = c->xsize, ty = c->ysize;
    uint32_t *screen = vm->screen_ptr;

    // Long edge top to bottom; short edges top to middle and middle to
    // bottom. u and v step like x and z.
    struct tedge {
        int64_t x, z, u, v, dx, dz, du, dv;
    };
    auto make = [&](int p, int q) {
        tedge e;
        const int64_t rows = ((int64_t)f[q].y - f[p].y) >> FIX_SHIFT;
        e.x = f[p].x;
        e.z = f[p].z;
        e.u = tu[p];
        e.v = tv[p];
        e.dx = rows ? ((int64_t)f[q].x - f[p].x) / rows : 0;
        e.dz = rows ? ((int64_t)f[q].z - f[p].z) / rows : 0;
        e.du = rows ? ((int64_t)tu[q] - tu[p]) / rows : 0;
        e.dv = rows ? ((int64_t)tv[q] - tv[p]) / rows : 0;
        return e;
    };
    const tedge lng = make(0, 2), up = make(0, 1), down = make(1, 2);
    const int64_t top_row = f[0].y >> FIX_SHIFT, mid_row = f[1].y >> FIX_SHIFT;
    const int64_t bottom_row = f[2].y >> FIX_SHIFT;
    const int64_t ys = vm->screen_ysize;
    auto at = [](const tedge &e, int64_t k, int32_t *x, int32_t *z, int32_t *u, int32_t *v) {
        *x = (int32_t)(e.x + e.dx * k);
        *z = (int32_t)(e.z + e.dz * k);
        *u = (int32_t)(e.u + e.du * k);
        *v = (int32_t)(e.v + e.dv * k);
    };
    auto row = [&](int64_t r, const tedge &shrt, int64_t ks) {
        int32_t xa, za, ua, va, xb, zb, ub, vb;
        at(lng, r - top_row, &xa, &za, &ua, &va);
        at(shrt, ks, &xb, &zb, &ub, &vb);
        if (interp)
            vel_vm_gfx_triangle_t_span_interp((int32_t)r, xa, za, ua, va, xb, zb, ub, vb, tint, tex,
                                              tx, ty, alpha, key_flag, key, screen, zbuf, vm);
        else
            vel_vm_gfx_triangle_t_span((int32_t)r, xa, za, ua, va, xb, zb, ub, vb, tint, tex, tx,
                                       ty, alpha, key_flag, key, screen, zbuf, vm);
    };
    for (int64_t r = top_row < 0 ? 0 : top_row; r < mid_row; r++) {
        if (r >= ys) return;
        row(r, up, r - top_row);
    }
    for (int64_t r = mid_row < 0 ? 0 : mid_row; r < bottom_row && r < ys; r++)
        row(r, down, r - mid_row);
}
