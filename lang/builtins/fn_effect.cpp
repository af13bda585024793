// Image-effect built-ins: effector, color_gradient, and split_rgb with
// split_ycbcr.
#include "lang/builtins/fn_effect.h"

#include <cmath>
#include <cstring>

#include "engine/base/numeric.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr uint32_t RB = 0x00FF00FFu;
constexpr uint32_t G = 0x0000FF00u;

// The blur rings: running sums indexed modulo their length, long enough for
// the widest window of 2 x 255 + 1 pixels.
constexpr uint32_t RING = 512;
constexpr uint32_t RING_MASK = RING - 1;
constexpr int32_t MAX_BLUR_RADIUS = 255;

// Mixes colour a into pixel p with weight k (0..256) per channel pair; the
// top byte becomes 0.
inline uint32_t mix(uint32_t a, uint32_t p, uint32_t k)
{
    const uint32_t w = 256 - k;
    return ((((a & RB) * k + (p & RB) * w) >> 8) & RB) | ((((a & G) * k + (p & G) * w) >> 8) & G);
}

int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// Whether the cached screen pointer and size still describe the screen
// container's data.
bool screen_fits(const vel_vm *vm, const vel_vm_container *c)
{
    return c && c->data == vm->screen_ptr && vel_vm_element_size(c->type) == 4 &&
           vm->screen_xsize >= 1 && vm->screen_ysize >= 1 &&
           c->size >= (int64_t)vm->screen_xsize * vm->screen_ysize;
}

// The screen's pixels, or null when there is nothing safe to draw on. When
// the container has changed since it was selected, selecting it again
// refreshes the cached pointer and size; an effect never writes past its
// data whatever has happened to it.
uint32_t *screen_pixels(vel_vm *vm)
{
    if (!vm->screen_ptr) return nullptr;
    if (vm->screen == GL_SCREEN)
        return (vm->screen_ptr == &vm->screen_gl_pixel && vm->screen_xsize == 1 &&
                vm->screen_ysize == 1)
                   ? vm->screen_ptr
                   : nullptr;
    if (!screen_fits(vm, vel_vm_get_container(vm->screen, vm))) {
        vel_vm_set_screen(vm->screen, vm);
        if (!vm->screen_ptr || !screen_fits(vm, vel_vm_get_container(vm->screen, vm)))
            return nullptr;
    }
    return vm->screen_ptr;
}

// A rectangle of the screen after clipping: columns left..right-1 and rows
// top..bottom-1, every xstep-th column and ystep-th row from the first
// drawn one; cut_left and cut_top count the columns and rows cut off.
struct area {
    int64_t left, top, right, bottom;
    int64_t xstep, ystep;
    int64_t cut_left, cut_top;
    int64_t xsize, ysize; // the rectangle's own size, before clipping
};

// Reads x, y, xsize, ysize, x step and y step from parameter `at` on and
// clips them to the screen; false when nothing of the rectangle is left.
bool read_area(int32_t count, size_t first, int32_t at, const vel_vm_thread *th, const vel_vm *vm,
               area *a)
{
    const int64_t sx = vm->screen_xsize, sy = vm->screen_ysize;
    auto param = [&](int32_t k, int64_t fallback) {
        return count > at + k ? (int64_t)vel_param_int(first, at + k, th) : fallback;
    };
    const int64_t x = param(0, -(sx / 2)) + sx / 2;
    const int64_t y = param(1, -(sy / 2)) + sy / 2;
    a->xsize = param(2, sx);
    a->ysize = param(3, sy);
    a->xstep = max64(param(4, 1), 1);
    a->ystep = max64(param(5, 1), 1);
    if (a->xsize < 1 || a->ysize < 1) return false;
    a->left = max64(x, 0);
    a->top = max64(y, 0);
    a->right = min64(x + a->xsize, sx);
    a->bottom = min64(y + a->ysize, sy);
    a->cut_left = a->left - x;
    a->cut_top = a->top - y;
    return a->right - a->left >= 1 && a->bottom - a->top >= 1;
}

// The last selected column or row of a run from `from` (inclusive) to `to`
// (exclusive) in steps of `step`.
int64_t last_selected(int64_t from, int64_t to, int64_t step)
{
    return from + (to - 1 - from) / step * step;
}

// Noise and colour wash: the colour mixed into each selected pixel with
// the weight weight_of() gives it (0 leaves it, 255 and more write the
// colour).
template <typename WEIGHT>
void wash(uint32_t *screen, int64_t sx, const area &a, uint32_t colour, WEIGHT weight_of)
{
    for (int64_t r = a.top; r < a.bottom; r += a.ystep) {
        uint32_t *row = screen + r * sx;
        for (int64_t c = a.left; c < a.right; c += a.xstep) {
            const int64_t w = weight_of();
            if (w <= 0) continue;
            row[c] = w >= 255 ? colour : mix(colour, row[c], (uint32_t)w);
        }
    }
}

// A run of n pixels with the colour mixed in by one weight (1..254): the
// inner loop of the colour wash, written so that it vectorises.
void mix_run(uint32_t *px, int64_t n, uint32_t colour, uint32_t k)
{
    const uint32_t w = 256 - k;
    const uint32_t crb = (colour & RB) * k, cg = (colour & G) * k;
    for (int64_t i = 0; i < n; i++) {
        const uint32_t p = px[i];
        px[i] = (((crb + (p & RB) * w) >> 8) & RB) | (((cg + (p & G) * w) >> 8) & G);
    }
}

// The same wash with one weight for every pixel, the hot case of EFF_COLOR,
// without a call per pixel. Whole rows without steps are one run.
void wash_flat(uint32_t *screen, int64_t sx, const area &a, uint32_t colour, int64_t weight)
{
    const int64_t left = a.left, right = a.right, xstep = a.xstep;
    if (xstep == 1 && a.ystep == 1 && left == 0 && right == sx) {
        uint32_t *px = screen + a.top * sx;
        const int64_t n = (a.bottom - a.top) * sx;
        if (weight >= 255)
            for (int64_t i = 0; i < n; i++)
                px[i] = colour;
        else
            mix_run(px, n, colour, (uint32_t)weight);
        return;
    }
    for (int64_t r = a.top; r < a.bottom; r += a.ystep) {
        uint32_t *row = screen + r * sx;
        if (weight >= 255) {
            for (int64_t c = left; c < right; c += xstep)
                row[c] = colour;
        } else if (xstep == 1) {
            mix_run(row + left, right - left, colour, (uint32_t)weight);
        } else {
            for (int64_t c = left; c < right; c += xstep)
                row[c] = mix(colour, row[c], (uint32_t)weight);
        }
    }
}

// Spreads: each selected pixel takes the pixel `offset` steps away along
// its line, clamped to the screen. `along` is the stride between
// neighbours on the line (1 for rows, the screen width for columns), `dir`
// +1 to take from ahead (right or below) and -1 from behind; lines are
// visited in order and each line runs in the direction that reads only
// pixels not yet changed.
void spread(uint32_t *screen, const vel_vm *vm, const area &a, bool by_rows, int32_t dir,
            int64_t radius)
{
    const int64_t sx = vm->screen_xsize, sy = vm->screen_ysize;
    const int64_t j = radius + 1;
    const uint32_t t = vm->transp;
    // Lines and positions along them, as rows and columns or the other way.
    const int64_t line_from = by_rows ? a.top : a.left, line_to = by_rows ? a.bottom : a.right;
    const int64_t line_step = by_rows ? a.ystep : a.xstep;
    const int64_t pos_from = by_rows ? a.left : a.top, pos_to = by_rows ? a.right : a.bottom;
    const int64_t pos_step = by_rows ? a.xstep : a.ystep;
    const int64_t limit = (by_rows ? sx : sy) - 1;
    const int64_t stride = by_rows ? 1 : sx;
    for (int64_t l = line_from; l < line_to; l += line_step) {
        uint32_t *line = by_rows ? screen + l * sx : screen + l;
        const int64_t start = dir > 0 ? pos_from : last_selected(pos_from, pos_to, pos_step);
        const int64_t step = dir > 0 ? pos_step : -pos_step;
        for (int64_t p = start; p >= pos_from && p < pos_to; p += step) {
            const int64_t offset = j * (pseudo_random() & 0xFFF) / 4096;
            int64_t src = p + dir * offset;
            if (src < 0) src = 0;
            if (src > limit) src = limit;
            const uint32_t from = line[src * stride];
            uint32_t &px = line[p * stride];
            px = t == 255 ? from : mix(from, px, t);
        }
    }
}

// Box blur of one line of len pixels (stride apart) with radius r, output
// at every step-th position; the rings hold the running channel sums. The
// sums wrap in unsigned arithmetic, which leaves their differences exact.
void blur_line(uint32_t *line, int64_t len, int64_t stride, int64_t step, uint32_t r, uint32_t t,
               uint32_t *rs, uint32_t *gs, uint32_t *bs)
{
    const uint32_t e = 2 * r + 1;
    const uint32_t first_px = line[0], last_px = line[(len - 1) * stride];
    auto add = [&](uint32_t at, uint32_t px) {
        const uint32_t prev = (at - 1) & RING_MASK;
        rs[at] = rs[prev] + (px & 0xFF);
        gs[at] = gs[prev] + ((px >> 8) & 0xFF);
        bs[at] = bs[prev] + ((px >> 16) & 0xFF);
    };
    rs[0] = gs[0] = bs[0] = 0;
    uint32_t d = 1;
    for (uint32_t k = 0; k < r; k++)
        add(d++, first_px);
    const int64_t lead = min64(len, r);
    for (int64_t k = 0; k < lead; k++)
        add(d++, line[k * stride]);
    while (d <= 2 * r)
        add(d++, last_px);
    for (int64_t p = 0; p < len; p += step) {
        const int64_t ahead = r + p;
        add(d, ahead < len ? line[ahead * stride] : last_px);
        const uint32_t back = (d - e) & RING_MASK;
        const uint32_t avg = ((rs[d] - rs[back]) / e) | (((gs[d] - gs[back]) / e) << 8) |
                             (((bs[d] - bs[back]) / e) << 16);
        uint32_t &px = line[p * stride];
        px = mix(avg, px, t);
        d = (d + 1) & RING_MASK;
    }
}

// The rings live on the calling thread's stack rather than in the VM
// record: two VM threads blurring different parts of the screen at once
// would otherwise mix their running sums, and 6 KB needs no allocation to
// be kept between calls.
void blur(uint32_t *screen, vel_vm *vm, const area &a, bool rows, int64_t radius)
{
    if (radius > MAX_BLUR_RADIUS) radius = MAX_BLUR_RADIUS;
    if (radius < 1) return;
    uint32_t rs[RING], gs[RING], bs[RING];
    const int64_t sx = vm->screen_xsize;
    if (rows) {
        for (int64_t y = a.top; y < a.bottom; y += a.ystep)
            blur_line(screen + y * sx + a.left, a.right - a.left, 1, a.xstep, (uint32_t)radius,
                      vm->transp, rs, gs, bs);
    } else {
        for (int64_t x = a.left; x < a.right; x += a.xstep)
            blur_line(screen + a.top * sx + x, a.bottom - a.top, sx, a.ystep, (uint32_t)radius,
                      vm->transp, rs, gs, bs);
    }
}

// The colour between a and b at the 16.16 position p (0..65536).
inline uint32_t between(uint32_t a, uint32_t b, int64_t p)
{
    if (p < 256) return a;
    if (p > 65279) return b;
    return mix(b, a, (uint32_t)((p >> 8) & 0xFF));
}

// ---------------------------------------------------------------------------
// Channel split and join.

const char *split_name(uint32_t fn_num)
{
    return fn_num == 104 ? "split_ycbcr" : "split_rgb";
}

// Channel element types as the conversions read them: INT8 as unsigned
// bytes (the split stores the low byte, the same bits).
template <typename T> struct channel_io {
    static int32_t get(const void *p, int64_t i) { return static_cast<const T *>(p)[i]; }
    static void put(void *p, int64_t i, int32_t v) { static_cast<T *>(p)[i] = (T)v; }
};

inline int32_t clamp255(int64_t v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : (int32_t)v);
}

inline uint32_t pack(int32_t r, int32_t g, int32_t b)
{
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
}

struct split_job {
    bool ycbcr;
    bool join;
    uint32_t *image; // from the image offset
    void *ch[3];     // from the channel offset; null for a left-out channel
    int64_t n;
};

// Splitting into RGB: one plain pass per channel, which vectorises.
template <typename T> void split_rgb_int(const split_job &j)
{
    for (int k = 0; k < 3; k++) {
        if (!j.ch[k]) continue;
        T *out = static_cast<T *>(j.ch[k]);
        const uint32_t shift = 8 * (uint32_t)k;
        for (int64_t i = 0; i < j.n; i++)
            out[i] = (T)((j.image[i] >> shift) & 0xFF);
    }
}

template <typename T> void split_ycbcr_int(const split_job &j)
{
    using io = channel_io<T>;
    for (int64_t i = 0; i < j.n; i++) {
        const uint32_t px = j.image[i];
        const int32_t r = px & 0xFF, g = (px >> 8) & 0xFF, b = (px >> 16) & 0xFF;
        const int32_t y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
        int32_t cb = ((32768 * b - 11059 * r - 21709 * g + 32768) >> 16) + 128;
        int32_t cr = ((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128;
        if (cb > 255) cb = 255;
        if (cr > 255) cr = 255;
        if (j.ch[0]) io::put(j.ch[0], i, y);
        if (j.ch[1]) io::put(j.ch[1], i, cb);
        if (j.ch[2]) io::put(j.ch[2], i, cr);
    }
}

template <typename T> void join_rgb_int(const split_job &j)
{
    using io = channel_io<T>;
    for (int64_t i = 0; i < j.n; i++) {
        const int32_t r = j.ch[0] ? clamp255(io::get(j.ch[0], i)) : 0;
        const int32_t g = j.ch[1] ? clamp255(io::get(j.ch[1], i)) : 0;
        const int32_t b = j.ch[2] ? clamp255(io::get(j.ch[2], i)) : 0;
        j.image[i] = pack(r, g, b);
    }
}

template <typename T> void join_ycbcr_int(const split_job &j)
{
    using io = channel_io<T>;
    for (int64_t i = 0; i < j.n; i++) {
        // Wide channels can hold any 32-bit value, so the products are
        // taken in 64 bits; the shifts stay arithmetic.
        const int64_t y = j.ch[0] ? io::get(j.ch[0], i) : 0;
        const int64_t c = (j.ch[1] ? (int64_t)io::get(j.ch[1], i) : 128) - 128;
        const int64_t d = (j.ch[2] ? (int64_t)io::get(j.ch[2], i) : 128) - 128;
        const int32_t r = clamp255(y + ((d * 717) >> 9));
        const int32_t g = clamp255(y - ((c * 176) >> 9) - ((d * 365) >> 9));
        const int32_t b = clamp255(y + ((c * 907) >> 9));
        j.image[i] = pack(r, g, b);
    }
}

template <typename T> void convert_int(const split_job &j)
{
    if (!j.join)
        j.ycbcr ? split_ycbcr_int<T>(j) : split_rgb_int<T>(j);
    else
        j.ycbcr ? join_ycbcr_int<T>(j) : join_rgb_int<T>(j);
}

constexpr float INV_255 = 0.003921569f;

// (int)(value x 255) clamped to 0..255; NaN gives 0.
inline int32_t unit_to_byte(float v)
{
    const float s = v * 255.0f;
    if (!(s > 0.0f)) return 0;
    return s >= 255.0f ? 255 : (int32_t)s;
}

void convert_float(const split_job &j)
{
    for (int64_t i = 0; i < j.n; i++) {
        float *ch[3] = {static_cast<float *>(j.ch[0]), static_cast<float *>(j.ch[1]),
                        static_cast<float *>(j.ch[2])};
        if (!j.join) {
            const uint32_t px = j.image[i];
            const float r = (float)(px & 0xFF) * INV_255;
            const float g = (float)((px >> 8) & 0xFF) * INV_255;
            const float b = (float)((px >> 16) & 0xFF) * INV_255;
            float v[3] = {r, g, b};
            if (j.ycbcr) {
                v[0] = (float)(0.299 * r + 0.587 * g + 0.114 * b);
                v[1] = (float)(-0.168736 * r - 0.331264 * g + 0.5 * b);
                v[2] = (float)(0.5 * r - 0.418688 * g - 0.081312 * b);
            }
            for (int k = 0; k < 3; k++)
                if (ch[k]) ch[k][i] = v[k];
            continue;
        }
        if (!j.ycbcr) {
            int32_t v[3] = {0, 0, 0};
            for (int k = 0; k < 3; k++)
                if (ch[k]) v[k] = unit_to_byte(ch[k][i]);
            j.image[i] = pack(v[0], v[1], v[2]);
            continue;
        }
        const double y = ch[0] ? ch[0][i] : 0.0;
        const double cb = ch[1] ? ch[1][i] : 0.0;
        const double cr = ch[2] ? ch[2][i] : 0.0;
        double rgb[3] = {y + 1.402 * cr, y - 0.34414 * cb - 0.71414 * cr, y + 1.772 * cb};
        int32_t v[3];
        for (int k = 0; k < 3; k++) {
            double x = rgb[k];
            if (x > 1.0) x = 1.0;
            x = std::fmax(x, 0.0);
            v[k] = (int32_t)(x * 255);
        }
        j.image[i] = pack(v[0], v[1], v[2]);
    }
}

// A container that is not a native record, or null.
vel_vm_container *plain(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    return c && c->record_kind == VEL_RECORD_NONE ? c : nullptr;
}

int32_t split_channels(uint32_t fn_num, int32_t count, size_t first, const vel_vm_thread *th,
                       vel_vm *vm)
{
    const char *name = split_name(fn_num);
    const int32_t direction = vel_param_int(first, 0, th);
    vel_vm_container *img = plain(vel_param_int(first, 1, th), vm);
    if (!img) return -1;
    if (vel_vm_element_size(img->type) != 4) {
        vel_vm_logf(vm, "%s: image container must be of PIXEL type\n", name);
        return -1;
    }
    vel_vm_container *ch[3] = {};
    int32_t type = -1;
    bool mixed = false;
    for (int k = 0; k < 3; k++) {
        if (count <= 2 + k) break;
        ch[k] = plain(vel_param_int(first, 2 + k, th), vm);
        if (!ch[k]) continue;
        if (type >= 0 && ch[k]->type != type) mixed = true;
        type = ch[k]->type;
    }
    if (mixed) vel_vm_logf(vm, "%s: all channels must have the same type\n", name);
    if (mixed || type < 0) {
        vel_vm_logf(vm, "%s: can't split the image (no channels selected)\n", name);
        return -1;
    }
    const uint64_t img_off = count > 5 ? vel_param_size(first, 5, th) : 0;
    const uint64_t ch_off = count > 6 ? vel_param_size(first, 6, th) : 0;
    const int32_t wanted = count > 7 ? vel_param_int(first, 7, th) : -1;
    if (img_off >= (uint64_t)img->size) return -1;
    int64_t n = img->size - (int64_t)img_off;
    if (wanted >= 0) n = min64(n, wanted);
    split_job job = {};
    for (int k = 0; k < 3; k++) {
        if (!ch[k] || !ch[k]->data) continue;
        if (ch_off >= (uint64_t)ch[k]->size) {
            n = 0;
            continue;
        }
        n = min64(n, ch[k]->size - (int64_t)ch_off);
        job.ch[k] = static_cast<uint8_t *>(ch[k]->data) + ch_off * vel_vm_element_size(type);
    }
    if (n == 0) return 0;
    job.ycbcr = fn_num == 104;
    job.join = direction != 0;
    job.image = static_cast<uint32_t *>(img->data) + img_off;
    job.n = n;
    switch (type) {
    case VEL_INT8:
        convert_int<uint8_t>(job);
        return 0;
    case VEL_INT16:
        convert_int<int16_t>(job);
        return 0;
    case VEL_INT32:
        convert_int<int32_t>(job);
        return 0;
    case VEL_FLOAT32:
        convert_float(job);
        return 0;
    default:
        return -1;
    }
}

} // namespace

void fn_effector(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2 || vm->transp == 0) return;
    uint32_t *screen = screen_pixels(vm);
    if (!screen) return;
    const int32_t effect = vel_param_int(first, 0, th);
    const int64_t power = vel_param_int(first, 1, th);
    const uint32_t colour = count > 2 ? (uint32_t)vel_param_int(first, 2, th) : 0xFFFFFFu;
    area a;
    if (!read_area(count, first, 3, th, vm, &a)) return;
    const int64_t strength = (int64_t)vm->transp * power / 256;
    const int64_t radius = power / 2;
    const int64_t sx = vm->screen_xsize;
    switch (effect) {
    case FN_EFF_NOISE:
        if (strength < 1) return;
        wash(screen, sx, a, colour,
             [strength]() { return ((int64_t)(pseudo_random() & 0xFF) * strength) >> 8; });
        return;
    case FN_EFF_COLOR:
        if (strength < 1) return;
        wash_flat(screen, sx, a, colour, strength);
        return;
    case FN_EFF_SPREAD_LEFT:
    case FN_EFF_SPREAD_RIGHT:
    case FN_EFF_SPREAD_UP:
    case FN_EFF_SPREAD_DOWN: {
        if (radius < 1) return;
        const bool rows = effect == FN_EFF_SPREAD_LEFT || effect == FN_EFF_SPREAD_RIGHT;
        const int32_t dir = (effect == FN_EFF_SPREAD_LEFT || effect == FN_EFF_SPREAD_UP) ? 1 : -1;
        spread(screen, vm, a, rows, dir, radius);
        return;
    }
    case FN_EFF_HBLUR:
        blur(screen, vm, a, true, radius);
        return;
    case FN_EFF_VBLUR:
        blur(screen, vm, a, false, radius);
        return;
    default:
        return;
    }
}

void fn_color_gradient(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 8 || vm->transp == 0) return;
    uint32_t *screen = screen_pixels(vm);
    if (!screen) return;
    uint32_t c[4];
    int64_t t[4];
    for (int k = 0; k < 4; k++) {
        c[k] = (uint32_t)vel_param_int(first, 2 * k, th);
        t[k] = (int64_t)vm->transp * vel_param_int(first, 2 * k + 1, th) / 255;
        if (t[k] < 0) t[k] = 0;
        if (t[k] > 255) t[k] = 255;
    }
    if (t[0] == 0 && t[1] == 0 && t[2] == 0 && t[3] == 0) return;
    const bool opaque = t[0] == 255 && t[1] == 255 && t[2] == 255 && t[3] == 255;
    area a;
    if (!read_area(count, first, 8, th, vm, &a)) return;
    const int64_t hstep = 65536 / a.xsize, vstep = 65536 / a.ysize;
    const int64_t sx = vm->screen_xsize;
    int64_t vpos = a.cut_top * vstep;
    for (int64_t r = a.top; r < a.bottom; r += a.ystep, vpos += a.ystep * vstep) {
        uint32_t *row = screen + r * sx;
        const uint32_t left = between(c[0], c[2], vpos), right = between(c[1], c[3], vpos);
        const int64_t hpos0 = a.cut_left * hstep, hadvance = a.xstep * hstep;
        if (opaque && a.xstep == 1) {
            uint32_t *run = row + a.left;
            const int64_t n = a.right - a.left;
            for (int64_t i = 0; i < n; i++)
                run[i] = between(left, right, hpos0 + i * hstep);
            continue;
        }
        if (opaque) {
            int64_t hpos = hpos0;
            for (int64_t col = a.left; col < a.right; col += a.xstep, hpos += hadvance)
                row[col] = between(left, right, hpos);
            continue;
        }
        const int64_t v = vpos >> 8;
        const int64_t tl = (t[0] * (256 - v) + t[2] * v) >> 8;
        const int64_t tr = (t[1] * (256 - v) + t[3] * v) >> 8;
        int64_t hpos = hpos0;
        for (int64_t col = a.left; col < a.right; col += a.xstep, hpos += hadvance) {
            const int64_t h = hpos >> 8;
            const int64_t op = tl * (256 - h) + tr * h;
            if (op <= 255) continue;
            const uint32_t colour = between(left, right, hpos);
            row[col] = op >= 65280 ? colour : mix(colour, row[col], (uint32_t)((op >> 8) & 0xFF));
        }
    }
}

void fn_split_channels(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    vel_result_int(split_channels(fn_num, count, first, th, vm), first, count, th);
}
