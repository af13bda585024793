// Screen and drawing built-ins.
#include "lang/builtins/fn_screen.h"

#include "engine/wm/wm_gl_api.h"
#include <climits>
#include <utility>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_draw.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_gl.h"
#include "lang/vm/vm_log.h"

namespace {

// Default colour when a drawing call leaves its colour out. Red sits in the low byte, then green,
// then blue, the layout gl_color and fn_get_color use.
constexpr uint32_t WHITE = 0x00FFFFFF;
// One in the fixed-point format of to_fixed: 12 fraction bits, so 1.5 becomes 6144.
constexpr int32_t FIX_ONE = 4096;
// frame() polls the host every 8 ms, vsync() every 50 ms; a frame not
// drawn at all within half a second fails.
constexpr int32_t FRAME_POLL_MS = 8;
constexpr int32_t VSYNC_POLL_MS = 50;
// Keeps a program that calls frame() in a loop from spinning when there is nothing to show.
constexpr int32_t NO_SCREEN_SLEEP_MS = 50;
// The longest single sleep in sleep_sliced, and so about how late a halt is noticed.
constexpr int32_t SLEEP_SLICE_MS = 50;
constexpr int32_t FRAME_ERROR = -1;
constexpr int32_t FRAME_NOT_DRAWN = -2;
// Elements 0 to 2 are x, y, z and 3 and 4 the texture position in pixels; the lists are read with
// this stride whatever the element type.
constexpr int32_t ELEMENTS_PER_VERTEX = 8;
// Elements 0 to 2 are vertex numbers, 3 the colour, 4 the texture container or -1, 5 the opacity.
// Element 7 belongs to the slot, not to the triangle stored there: it names the triangle to draw
// at that turn.
constexpr int32_t ELEMENTS_PER_TRIANGLE = 8;

// Sleeps ms milliseconds in slices, ending early when the thread is halted
// or the VM released.
void sleep_sliced(int32_t ms, const vel_vm_thread *th, const vel_vm *vm)
{
    // Both flags are looked at again before each slice; 120 ms is slept as 50, 50 and 20.
    while (ms > 0 && th->active && vm->running) {
        const int32_t step = ms < SLEEP_SLICE_MS ? ms : SLEEP_SLICE_MS;
        time_sleep(step);
        ms -= step;
    }
}

// The screen's pixels, checked against its container: when the container
// was resized, converted or removed since it was selected, selecting it
// again refreshes the cached pointer and size, so drawing never writes past
// the container's data. Null when there is nothing to draw on.
uint32_t *screen_pixels(vel_vm *vm)
{
    if (!vm->screen_ptr) return nullptr;
    // The OpenGL screen is not looked up as a container, so there is nothing to compare and the
    // pointer goes back as it is.
    if (vm->screen == GL_SCREEN) return vm->screen_ptr;
    const vel_vm_container *c = vel_vm_get_container(vm->screen, vm);
    // Pixels are written as 32-bit values, hence the element size of 4. The product is taken in 64
    // bits so that a large xsize and ysize cannot overflow and pass the size test.
    if (!c || c->data != vm->screen_ptr || vel_vm_element_size(c->type) != 4 ||
        c->xsize != vm->screen_xsize || c->ysize != vm->screen_ysize ||
        c->size < (int64_t)c->xsize * c->ysize)
        vel_vm_set_screen(vm->screen, vm);
    return vm->screen_ptr;
}

bool gl_screen(const vel_vm *vm)
{
    return vm->screen == GL_SCREEN;
}

// The alpha is separate because the top byte of a program colour is ignored here; callers pass
// vm->transp.
void gl_color(uint32_t c, uint8_t alpha)
{
    gl_api.glColor4ub((GLubyte)(c & 0xFF), (GLubyte)((c >> 8) & 0xFF), (GLubyte)((c >> 16) & 0xFF), alpha);
}

// Draws n float triples with OpenGL client arrays.
void gl_draw(GLenum mode, const float *xyz, int32_t n)
{
    // OpenGL reads xyz from client memory during glDrawArrays, so callers may pass a local array.
    // The vertex array stays enabled afterwards.
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glVertexPointer(3, GL_FLOAT, 0, xyz);
    gl_api.glDrawArrays(mode, 0, n);
}

const float *current_matrix(const vel_vm *vm)
{
    // The mask wraps the stack position into the array, which holds only while VEL_MATRIX_STACK is
    // a power of two.
    return vm->t_matrix[vm->t_matrix_sp & (VEL_MATRIX_STACK - 1)];
}

void transform(float *p, const vel_vm *vm)
{
    vel_vm_gfx_vertex_transform(p, current_matrix(vm));
}

// Integer pixel positions wrap like the program's integers; the drawing
// routines clip whatever they receive.
inline int32_t add_wrap(int32_t a, int32_t b)
{
    // The sum is made in unsigned arithmetic because signed overflow is undefined in C++.
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

inline int32_t to_fixed(float f)
{
    // Converted through the helper, not a bare cast, since casting a float outside the int range
    // is undefined. An input of 2.5 gives 10240.
    return float_to_int_or_min(f * (float)FIX_ONE);
}

int32_t clamp_byte(int32_t v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// A program point (x, y, z) as a pixel position and depth: transformed
// when the matrix is in use, then moved by the half screen size.
struct pixel_point {
    // The depth is in the fixed-point format of to_fixed, the same scale the z-buffer stores.
    int32_t col, row, depth;
};

// Takes x and y both as integers and as floats: without a matrix the integers are used directly,
// so large positions lose no precision in a float. The origin is the screen centre: on a 320 by
// 240 screen, (0, 0) becomes column 160, row 120.
pixel_point to_pixel(int32_t ix, int32_t iy, float x, float y, float z, vel_vm *vm)
{
    pixel_point p;
    if (vm->t_enable) {
        float v[3] = {x, y, z};
        transform(v, vm);
        p.col = float_to_int_or_min(v[0]);
        p.row = float_to_int_or_min(v[1]);
        p.depth = to_fixed(v[2]);
    } else {
        p.col = ix;
        p.row = iy;
        p.depth = to_fixed(z);
    }
    // The half size is added after the transform, so rotation and scaling work about the screen
    // centre.
    p.col = add_wrap(p.col, vm->screen_xsize / 2);
    p.row = add_wrap(p.row, vm->screen_ysize / 2);
    return p;
}

inline bool on_screen(const pixel_point &p, const vel_vm *vm)
{
    // Cast to unsigned, a negative position becomes a huge number, so one comparison per axis
    // rejects both sides.
    return (uint32_t)p.col < (uint32_t)vm->screen_xsize &&
           (uint32_t)p.row < (uint32_t)vm->screen_ysize;
}

// Shared by dot and dot3d. color_index is the place of the optional colour: 2 after x, y and 3
// after x, y, z.
void dot_at(int32_t count, size_t first, int32_t color_index, bool with_z, vel_vm_thread *th,
            vel_vm *vm)
{
    uint32_t *screen = screen_pixels(vm);
    // Leaving at transparency 0 also keeps an invisible dot from changing the z-buffer.
    if (!screen || vm->transp == 0) return;
    const uint32_t color =
        (uint32_t)vel_param_int_or(first, color_index, count, (int32_t)WHITE, th);
    const float z = with_z ? vel_param_float(first, 2, th) : 0.0f;
    // On the OpenGL screen the point goes out without the VM's own transform, half-size offset or
    // z-buffer test.
    if (gl_screen(vm)) {
        const float v[3] = {vel_param_float(first, 0, th), vel_param_float(first, 1, th), z};
        gl_color(color, vm->transp);
        gl_draw(GL_POINTS, v, 1);
        return;
    }
    const pixel_point p =
        to_pixel(vel_param_int(first, 0, th), vel_param_int(first, 1, th),
                 vel_param_float(first, 0, th), vel_param_float(first, 1, th), z, vm);
    if (!on_screen(p, vm)) return;
    // Widened before the multiplication so that the index of a large screen does not overflow 32
    // bits.
    const int64_t idx = (int64_t)p.row * vm->screen_xsize + p.col;
    int32_t *zbuf = vel_vm_gfx_get_zbuf(vm);
    if (zbuf) {
        // A larger depth is nearer. An equal depth fails, so of two dots at the same depth the
        // first stays. A dot that passes stores its depth even when it is only partly opaque.
        if (!(p.depth > zbuf[idx])) return;
        zbuf[idx] = p.depth;
    }
    // At 255 the colour is stored whole, top byte included, without reading the old pixel.
    screen[idx] = vm->transp == 255 ? color : blend(screen[idx], color, vm->transp);
}

void get_dot_at(int32_t count, size_t first, bool with_z, vel_vm_thread *th, vel_vm *vm)
{
    const uint32_t *screen = screen_pixels(vm);
    // Without a screen no result is written at all, unlike a point off the screen, which gives 0.
    if (!screen) return;
    pixel_point p;
    // The z parameter matters only here, where the matrix can mix it into x and y; without a
    // matrix it is ignored.
    if (vm->t_enable) {
        float v[3] = {vel_param_float(first, 0, th), vel_param_float(first, 1, th),
                      with_z ? vel_param_float(first, 2, th) : 0.0f};
        transform(v, vm);
        p.col = add_wrap(float_to_int_or_min(v[0]), vm->screen_xsize / 2);
        p.row = add_wrap(float_to_int_or_min(v[1]), vm->screen_ysize / 2);
    } else {
        p.col = add_wrap(vel_param_int(first, 0, th), vm->screen_xsize / 2);
        p.row = add_wrap(vel_param_int(first, 1, th), vm->screen_ysize / 2);
    }
    // A 0 can therefore mean either a pixel holding 0 or a point outside the screen.
    const uint32_t value = on_screen(p, vm) ? screen[(int64_t)p.row * vm->screen_xsize + p.col] : 0;
    vel_put_int((int32_t)value, first, count, th);
}

void line_between(int32_t count, size_t first, bool three_d, vel_vm_thread *th, vel_vm *vm)
{
    // The pointer itself is not kept. The call is needed because it refreshes the cached screen in
    // vm, which the line routines are handed below.
    if (!screen_pixels(vm) || vm->transp == 0) return;
    // With n parameters per point, the second point starts at n and the colour comes at 2 * n:
    // index 4 for line, 6 for line3d.
    const int32_t n = three_d ? 3 : 2; // parameters per end point
    const uint32_t color = (uint32_t)vel_param_int_or(first, 2 * n, count, (int32_t)WHITE, th);
    const float z1 = three_d ? vel_param_float(first, 2, th) : 0.0f;
    const float z2 = three_d ? vel_param_float(first, n + 2, th) : 0.0f;
    if (gl_screen(vm)) {
        const float v[6] = {vel_param_float(first, 0, th), vel_param_float(first, 1, th),     z1,
                            vel_param_float(first, n, th), vel_param_float(first, n + 1, th), z2};
        gl_color(color, vm->transp);
        gl_draw(GL_LINES, v, 2);
        return;
    }
    const pixel_point a =
        to_pixel(vel_param_int(first, 0, th), vel_param_int(first, 1, th),
                 vel_param_float(first, 0, th), vel_param_float(first, 1, th), z1, vm);
    const pixel_point b =
        to_pixel(vel_param_int(first, n, th), vel_param_int(first, n + 1, th),
                 vel_param_float(first, n, th), vel_param_float(first, n + 1, th), z2, vm);
    // The z-buffer is fetched after screen_pixels, which may have selected the screen again. When
    // it is null the depths of both points are dropped.
    int32_t *zbuf = vel_vm_gfx_get_zbuf(vm);
    if (zbuf)
        vel_vm_gfx_draw_line_zbuf(a.col, a.row, a.depth, b.col, b.row, b.depth, color, zbuf, vm);
    else
        vel_vm_gfx_draw_line(a.col, a.row, b.col, b.row, color, vm);
}

// Shared by box and fbox. It takes one of three ways: an axis-aligned integer box, OpenGL, or four
// transformed corners drawn as lines or triangles.
void rectangle(int32_t count, size_t first, bool filled, vel_vm_thread *th, vel_vm *vm)
{
    if (!screen_pixels(vm) || vm->transp == 0) return;
    const uint32_t color = (uint32_t)vel_param_int_or(first, 4, count, (int32_t)WHITE, th);
    // The direct way needs all three conditions: a matrix could turn the box so that its sides are
    // no longer level, and a z-buffer needs a depth for each pixel.
    if (!vm->t_enable && vm->zbuf < 0 && !gl_screen(vm)) {
        const int32_t x = add_wrap(vel_param_int(first, 0, th), vm->screen_xsize / 2);
        const int32_t y = add_wrap(vel_param_int(first, 1, th), vm->screen_ysize / 2);
        const int32_t w = vel_param_int(first, 2, th), h = vel_param_int(first, 3, th);
        if (filled)
            vel_vm_gfx_draw_fbox(x, y, w, h, color, vm);
        else
            vel_vm_gfx_draw_box(x, y, w, h, color, vm);
        return;
    }
    const float x = vel_param_float(first, 0, th), y = vel_param_float(first, 1, th);
    const float w = vel_param_float(first, 2, th), h = vel_param_float(first, 3, th);
    // The corners go in strip order, not around the edge: 0 and 1 share y, 2 and 3 share y + h.
    // The filled strip needs this order, while the outlines below have to visit them as 0, 1, 3,
    // 2.
    float p[4][3] = {{x, y, 0}, {x + w, y, 0}, {x, y + h, 0}, {x + w, y + h, 0}};
    if (gl_screen(vm)) {
        gl_color(color, vm->transp);
        if (filled) {
            gl_draw(GL_TRIANGLE_STRIP, &p[0][0], 4);
        } else {
            // Corner 0 comes again at the end to close the outline. Taking the corners as 0, 1, 2,
            // 3 would draw the diagonals instead of two of the sides.
            const int order[5] = {0, 1, 3, 2, 0};
            float strip[15];
            for (int i = 0; i < 5; i++)
                for (int k = 0; k < 3; k++)
                    strip[i * 3 + k] = p[order[i]][k];
            gl_draw(GL_LINE_STRIP, strip, 5);
        }
        return;
    }
    // Halved as integers before the conversion, so an odd size rounds as in to_pixel: 321 gives
    // 160, not 160.5.
    const float hx = (float)(vm->screen_xsize / 2), hy = (float)(vm->screen_ysize / 2);
    for (auto &c : p) {
        // The transform comes before the offset for the same reason as in to_pixel; z takes no
        // offset.
        if (vm->t_enable) transform(c, vm);
        c[0] += hx;
        c[1] += hy;
    }
    if (!filled) {
        const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
        for (const auto &e : edges)
            vel_vm_gfx_draw_line(float_to_int_or_min(p[e[0]][0]), float_to_int_or_min(p[e[0]][1]),
                                 float_to_int_or_min(p[e[1]][0]), float_to_int_or_min(p[e[1]][1]),
                                 color, vm);
        return;
    }
    // The fill is two triangles sharing the edge between corners 1 and 2. Positions as well as
    // depth are in fixed point for the triangle routines.
    vel_vm_vertex_fixed f[4];
    for (int i = 0; i < 4; i++)
        f[i] = {to_fixed(p[i][0]), to_fixed(p[i][1]), to_fixed(p[i][2])};
    if (vm->zbuf < 0) {
        vel_vm_gfx_draw_triangle(&f[0], &f[1], &f[2], color, vm);
        vel_vm_gfx_draw_triangle(&f[2], &f[1], &f[3], color, vm);
    } else {
        vel_vm_gfx_draw_triangle_zbuf(&f[0], &f[1], &f[2], color, vm);
        vel_vm_gfx_draw_triangle_zbuf(&f[2], &f[1], &f[3], color, vm);
    }
}

// A container usable as a triangle list: it exists, has data and holds at
// least min elements.
const vel_vm_container *list_container(int32_t number, int64_t min, vel_vm *vm)
{
    // A min of 0 accepts any container with data; the vertex colours use that and have their size
    // checked by the caller. The data is tested apart from the size since a container may exist
    // without it.
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data || c->size < min) return nullptr;
    return c;
}

// One triangle of a list on the OpenGL screen.
void gl_triangle(const float xyz[9], const float uv[6], int32_t texture, uint32_t color,
                 const uint8_t *rgba, vel_vm *vm)
{
    // The single colour applies when rgba is null; while the colour array is enabled, OpenGL takes
    // the colour of each vertex from it instead.
    gl_color(color, vm->transp);
    if (rgba) {
        gl_api.glEnableClientState(GL_COLOR_ARRAY);
        gl_api.glColorPointer(4, GL_UNSIGNED_BYTE, 0, rgba);
    }
    if (texture == -1) {
        gl_draw(GL_TRIANGLES, xyz, 3);
    } else {
        // The texture has to be created before it can be looked up. If there is still no usable
        // one, the triangle is left out rather than drawn plain.
        vel_vm_create_container_gl_data(texture, vm);
        const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(texture, vm);
        if (gl && gl->tex_xsize > 0 && gl->tex_ysize > 0) {
            float st[6];
            for (int i = 0; i < 3; i++) {
                // Vertices give texture positions in pixels, OpenGL wants fractions: 32 in a
                // texture 64 wide becomes 0.5.
                st[i * 2] = uv[i * 2] / (float)gl->tex_xsize;
                st[i * 2 + 1] = uv[i * 2 + 1] / (float)gl->tex_ysize;
            }
            gl_api.glEnable(GL_TEXTURE_2D);
            gl_api.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
            gl_api.glTexCoordPointer(2, GL_FLOAT, 0, st);
            gl_api.glBindTexture(GL_TEXTURE_2D, gl->texture);
            gl_draw(GL_TRIANGLES, xyz, 3);
            // The texture state is switched off again so that later untextured drawing does not
            // pick it up; the colour array below is switched off for the same reason.
            gl_api.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
            gl_api.glDisable(GL_TEXTURE_2D);
        }
    }
    if (rgba) gl_api.glDisableClientState(GL_COLOR_ARRAY);
}

} // namespace

// ---------------------------------------------------------------------------
// Presentation

void fn_frame(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Publishes the screen region, raises frame_requests and waits for frames_shown to match it.
    // The result is 0 when the frame was shown, -1 without a usable screen and -2 when the wait
    // ended early, through the time limit or a halt.
    if (!vm->running) {
        time_sleep(NO_SCREEN_SLEEP_MS);
        vel_put_int(0, first, count, th);
        return;
    }
    const int32_t delay = vel_param_int_or(first, 0, count, 0, th);
    const vel_vm_container *c = vm->screen >= 0 && vm->screen < VEL_MAX_CONTAINERS
                                    ? vel_vm_get_container(vm->screen, vm)
                                    : nullptr;
    if (!c || !vm->screen_ptr) {
        // The error path still sleeps, so a program that paces itself with frame() keeps its pace
        // without a screen.
        sleep_sliced(delay > 0 ? delay : NO_SCREEN_SLEEP_MS, th, vm);
        vel_put_int(FRAME_ERROR, first, count, th);
        return;
    }
    vm->frame_x = vel_param_int_or(first, 1, count, 0, th);
    vm->frame_y = vel_param_int_or(first, 2, count, 0, th);
    vm->frame_xsize = vel_param_int_or(first, 3, count, c->xsize, th);
    vm->frame_ysize = vel_param_int_or(first, 4, count, c->ysize, th);
    vm->frame_screen = vm->screen;
    // Taken before the request is raised, so any window draw that follows it counts as progress in
    // the wait below.
    const int32_t draws = vm->window_draws;
    // The region fields are filled in before the count goes up, since the count is what announces
    // them.
    vm->frame_requests = vm->frame_requests + 1;

    const uint32_t now = time_ticks();
    // The unsigned difference stays right when the tick counter wraps past zero.
    if (now - vm->fps_time > time_ticks_per_second()) {
        vm->fps = vm->fps_counter;
        // The program's variables may not exist yet or may be too few to hold the fps one.
        if (vm->var_values && vm->var_types && vm->vars_num > VEL_VAR_FPS) {
            vm->var_values[VEL_VAR_FPS].i = vm->fps;
            vm->var_types[VEL_VAR_FPS] = VEL_TYPE_INT;
        }
        // Starts at 1, not 0, because the present frame belongs to the new second.
        vm->fps_counter = 1;
        vm->fps_time = now;
    } else {
        vm->fps_counter++;
    }
    // The delay comes after the request, so the host can draw while the thread sleeps. The
    // half-second limit starts only after it.
    if (delay > 0) sleep_sliced(delay, th, vm);

    const uint32_t start = time_ticks();
    const uint32_t limit = time_ticks_per_second() / 2;
    int32_t result = FRAME_NOT_DRAWN;
    while (th->active && vm->running) {
        if (vm->frames_shown == vm->frame_requests) {
            result = 0;
            break;
        }
        time_sleep(FRAME_POLL_MS);
        // The limit ends the wait only if the window has not been drawn since the request. Once it
        // has, the loop goes on until the frame is shown or the thread is halted.
        if (time_ticks() - start >= limit && vm->window_draws == draws) break;
    }
    vel_put_int(result, first, count, th);
}

void fn_vsync(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    // A nonzero parameter asks with 2 and zero asks with 1; the wait ends when the field is back
    // at 0. The result is 0 even if a halt ended the wait.
    vm->vsync_request = vel_param_int(first, 0, th) ? 2 : 1;
    while (vm->vsync_request != 0 && th->active && vm->running)
        time_sleep(VSYNC_POLL_MS);
    vel_put_int(0, first, count, th);
}

// ---------------------------------------------------------------------------
// Screen and z-buffer

void fn_set_screen(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vel_vm_set_screen(vel_param_int(first, 0, th), vm);
}

void fn_get_screen(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(vm->screen, first, count, th);
}

void fn_set_zbuf(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const int32_t n = vel_param_int(first, 0, th);
    if (gl_screen(vm)) {
        // Depth testing is switched on only when the z-buffer changes to GL_ZBUF, so a repeated
        // call leaves the OpenGL state alone.
        if (n == GL_ZBUF && vm->zbuf != GL_ZBUF) {
            gl_api.glDepthFunc(GL_LESS);
            gl_api.glEnable(GL_DEPTH_TEST);
        } else if (vm->zbuf == GL_ZBUF && n == -1) {
            gl_api.glDisable(GL_DEPTH_TEST);
        }
    }
    // Stored without checking that such a container exists; fn_clear_zbuf looks the number up each
    // time it runs.
    vm->zbuf = n;
}

void fn_get_zbuf(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(vm->zbuf, first, count, th);
}

void fn_clear_zbuf(uint32_t, int32_t, size_t, vel_vm_thread *, vel_vm *vm)
{
    // INT32_MIN is the lowest depth, so after clearing, the strict comparison in dot_at lets any
    // greater depth through.
    if (vel_vm_get_container(vm->zbuf, vm))
        vel_vm_clean_container(vm->zbuf, 0, INT32_MIN, 0, -1, vm);
    if (gl_screen(vm) && vm->zbuf == GL_ZBUF) gl_api.glClear(GL_DEPTH_BUFFER_BIT);
}

// ---------------------------------------------------------------------------
// Colours and transparency

void fn_get_color(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 3) return;
    // Clamped first so that one channel cannot carry into the next: a red of 300 would otherwise
    // add 1 to green.
    const int32_t r = clamp_byte(vel_param_int(first, 0, th));
    const int32_t g = clamp_byte(vel_param_int(first, 1, th));
    const int32_t b = clamp_byte(vel_param_int(first, 2, th));
    // For example (255, 128, 0) gives 255 + 32768 + 0 = 33023, and fn_get_green takes 128 back out
    // of it.
    vel_put_int(r + (g << 8) + (b << 16), first, count, th);
}

void fn_get_red(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 1) return;
    vel_put_int(vel_param_int(first, 0, th) & 0xFF, first, count, th);
}

void fn_get_green(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 1) return;
    vel_put_int((vel_param_int(first, 0, th) >> 8) & 0xFF, first, count, th);
}

void fn_get_blue(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 1) return;
    // The mask drops the top byte, and with it the sign bits that the shift copies down from a
    // negative colour.
    vel_put_int((vel_param_int(first, 0, th) >> 16) & 0xFF, first, count, th);
}

void fn_get_blend(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 3) return;
    const uint32_t a = (uint32_t)vel_param_int(first, 0, th);
    const uint32_t b = (uint32_t)vel_param_int(first, 1, th);
    vel_put_int((int32_t)blend(a, b, vel_param_int(first, 2, th)), first, count, th);
}

void fn_transp(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    // Clamped before the cast, which would otherwise wrap: 256 would become 0, invisible, and -1
    // would become 255, opaque.
    vm->transp = (uint8_t)clamp_byte(vel_param_int(first, 0, th));
}

void fn_get_transp(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(vm->transp, first, count, th);
}

// ---------------------------------------------------------------------------
// Drawing

void fn_clear(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    uint32_t *screen = screen_pixels(vm);
    if (!screen || vm->transp == 0) return;
    const uint32_t color = (uint32_t)vel_param_int_or(first, 0, count, 0, th);
    if (gl_screen(vm)) {
        // glClear overwrites without blending, so it serves only full opacity; a partly
        // transparent clear draws a quad over the window instead.
        if (vm->transp == 255) {
            gl_api.glClearColor((float)(color & 0xFF) / 255.0f, (float)((color >> 8) & 0xFF) / 255.0f,
                         (float)((color >> 16) & 0xFF) / 255.0f, 1.0f);
            gl_api.glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        // The window size comes from the program's variables. If they are missing both sizes are 0
        // and the quad covers nothing.
        const int32_t w = vm->vars_num > VEL_VAR_WINDOW_YSIZE && vm->var_values
                              ? vm->var_values[VEL_VAR_WINDOW_XSIZE].i
                              : 0;
        const int32_t h = vm->vars_num > VEL_VAR_WINDOW_YSIZE && vm->var_values
                              ? vm->var_values[VEL_VAR_WINDOW_YSIZE].i
                              : 0;
        const GLshort quad[8] = {0, 0, (GLshort)w, 0, 0, (GLshort)h, (GLshort)w, (GLshort)h};
        // The quad is given in window positions, so the program's own model matrix is put aside
        // while it is drawn and restored after.
        gl_api.glMatrixMode(GL_MODELVIEW);
        gl_api.glPushMatrix();
        gl_api.glLoadIdentity();
        gl_color(color, vm->transp);
        gl_api.glEnableClientState(GL_VERTEX_ARRAY);
        gl_api.glVertexPointer(2, GL_SHORT, 0, quad);
        gl_api.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_api.glPopMatrix();
        return;
    }
    // The pixels lie row after row without gaps, so the whole screen is filled as one long row.
    // Its length is computed in 64 bits.
    vel_vm_gfx_fill_row(screen, (int64_t)vm->screen_xsize * vm->screen_ysize, color, vm);
}

void fn_dot(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    dot_at(count, first, 2, false, th, vm);
}

void fn_dot3d(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    dot_at(count, first, 3, true, th, vm);
}

void fn_get_dot(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    get_dot_at(count, first, false, th, vm);
}

void fn_get_dot3d(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    get_dot_at(count, first, true, th, vm);
}

void fn_line(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 4) return;
    line_between(count, first, false, th, vm);
}

void fn_line3d(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 6) return;
    line_between(count, first, true, th, vm);
}

void fn_box(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 4) return;
    rectangle(count, first, false, th, vm);
}

void fn_fbox(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 4) return;
    rectangle(count, first, true, th, vm);
}

// ---------------------------------------------------------------------------
// Triangle lists

void fn_triangles3d(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Draws the list in the order held in element 7 of each slot, so fn_sort_triangles3d can run
    // before it to set that order. A missing list or too few parameters draws nothing.
    if (count < 2) return;
    const int32_t vn = vel_param_int(first, 0, th), tn = vel_param_int(first, 1, th);
    const int32_t cn = vel_param_int_or(first, 2, count, -1, th);
    const vel_vm_container *verts = list_container(vn, ELEMENTS_PER_VERTEX, vm);
    const vel_vm_container *tris = list_container(tn, ELEMENTS_PER_TRIANGLE, vm);
    if (!verts || !tris) return;
    // A rest shorter than a full record is ignored: 20 elements make 2 vertices.
    const int64_t vcount = verts->size / ELEMENTS_PER_VERTEX;
    const int64_t tcount = tris->size / ELEMENTS_PER_TRIANGLE;
    if (cn != -1) {
        const vel_vm_container *colors = list_container(cn, 0, vm);
        if (!colors) return;
        // Each vertex takes two elements here, its colour and then its alpha.
        if (colors->size < vcount * 2) {
            vel_vm_log("triangles3d: vert_colors container size must be greater or equal to ( "
                       "number of vertices * 2 )\n",
                       vm);
            return;
        }
    }
    if (!screen_pixels(vm)) return;
    const bool gl = gl_screen(vm);
    // The drawing routines take their transparency from vm, so it is replaced for each triangle
    // and must be put back on every way out of the loop body.
    const uint8_t saved = vm->transp;
    const float hx = (float)(vm->screen_xsize / 2), hy = (float)(vm->screen_ysize / 2);
    for (int64_t i = 0; i < tcount; i++) {
        // Slot i only says which triangle comes at turn i; the vertices, colour, texture and
        // opacity below are read from triangle t.
        const int64_t t =
            (int64_t)vel_vm_get_container_int_value(tn, i * ELEMENTS_PER_TRIANGLE + 7, vm);
        const int64_t base = t * ELEMENTS_PER_TRIANGLE;
        uint32_t vi[3];
        for (int k = 0; k < 3; k++)
            vi[k] = (uint32_t)vel_vm_get_container_int_value(tn, base + k, vm);
        const uint32_t color = (uint32_t)vel_vm_get_container_int_value(tn, base + 3, vm);
        const int32_t texture = vel_vm_get_container_int_value(tn, base + 4, vm);
        const int32_t opacity = vel_vm_get_container_int_value(tn, base + 5, vm);
        if (opacity < 1) continue;
        // The triangle's opacity is scaled by the current transparency: 128 with 255 gives 32640
        // >> 8 = 127. Opacity 1 with 255 gives 0, and the triangle is skipped.
        const int32_t t_draw = ((opacity > 255 ? 255 : opacity) * saved) >> 8;
        if (t_draw == 0) continue;
        // A negative vertex number turned unsigned is very large (-1 is 4294967295), so this one
        // test rejects it too.
        if (vi[0] >= vcount || vi[1] >= vcount || vi[2] >= vcount) continue;
        float xyz[9], uv[6] = {0, 0, 0, 0, 0, 0};
        uint8_t rgba[12];
        for (int k = 0; k < 3; k++) {
            const int64_t v = (int64_t)vi[k] * ELEMENTS_PER_VERTEX;
            for (int e = 0; e < 3; e++)
                xyz[k * 3 + e] = vel_vm_get_container_float_value(vn, v + e, vm);
            // Without a texture the positions stay at the zeros set above.
            if (texture >= 0) {
                uv[k * 2] = vel_vm_get_container_float_value(vn, v + 3, vm);
                uv[k * 2 + 1] = vel_vm_get_container_float_value(vn, v + 4, vm);
            }
            // Vertex colours are passed on only to gl_triangle; the software routines below get
            // the triangle's single colour.
            if (cn != -1) {
                const uint32_t c = (uint32_t)vel_vm_get_container_int_value(cn, vi[k] * 2, vm);
                rgba[k * 4] = (uint8_t)(c & 0xFF);
                rgba[k * 4 + 1] = (uint8_t)((c >> 8) & 0xFF);
                rgba[k * 4 + 2] = (uint8_t)((c >> 16) & 0xFF);
                rgba[k * 4 + 3] =
                    (uint8_t)vel_vm_get_container_int_value(cn, (int64_t)vi[k] * 2 + 1, vm);
            }
        }
        // Set only after the checks that skip a triangle, so those need no restoring.
        vm->transp = (uint8_t)t_draw;
        if (gl) {
            gl_triangle(xyz, uv, texture, color, cn != -1 ? rgba : nullptr, vm);
            vm->transp = saved;
            continue;
        }
        // Positions are changed in this local copy, so the vertex container keeps the program's
        // values and vertices shared by triangles are not transformed twice.
        for (int k = 0; k < 3; k++) {
            if (vm->t_enable) transform(&xyz[k * 3], vm);
            xyz[k * 3] += hx;
            xyz[k * 3 + 1] += hy;
        }
        if (texture == -1) {
            vel_vm_vertex_fixed f[3];
            for (int k = 0; k < 3; k++)
                f[k] = {to_fixed(xyz[k * 3]), to_fixed(xyz[k * 3 + 1]), to_fixed(xyz[k * 3 + 2])};
            if (vm->zbuf < 0)
                vel_vm_gfx_draw_triangle(&f[0], &f[1], &f[2], color, vm);
            else
                vel_vm_gfx_draw_triangle_zbuf(&f[0], &f[1], &f[2], color, vm);
        } else {
            // The textured routine takes float vertices with their texture positions, so nothing
            // is converted to fixed point here.
            vel_vm_vertex_tex v[3];
            for (int k = 0; k < 3; k++)
                v[k] = {xyz[k * 3], xyz[k * 3 + 1], xyz[k * 3 + 2], uv[k * 2], uv[k * 2 + 1]};
            vel_vm_gfx_draw_triangle_t(&v[0], &v[1], &v[2], texture, color, vm);
        }
        vm->transp = saved;
    }
    vm->transp = saved;
}

void fn_sort_triangles3d(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // Orders the triangles by average depth without moving their records: only element 7 of each
    // slot is written, for fn_triangles3d to follow.
    if (count < 2) return;
    const int32_t vn = vel_param_int(first, 0, th), tn = vel_param_int(first, 1, th);
    const vel_vm_container *verts = list_container(vn, ELEMENTS_PER_VERTEX, vm);
    const vel_vm_container *tris = list_container(tn, ELEMENTS_PER_TRIANGLE, vm);
    if (!verts || !tris) return;
    const int64_t vcount = verts->size / ELEMENTS_PER_VERTEX;
    const int64_t tcount = tris->size / ELEMENTS_PER_TRIANGLE;
    float *depth = bmem_new_array<float>((uint64_t)tcount, __func__);
    int32_t *index = bmem_new_array<int32_t>((uint64_t)tcount, __func__);
    // One array may have been obtained when the other failed, so both are given back.
    if (!depth || !index) {
        bmem_free(depth);
        bmem_free(index);
        return;
    }
    for (int64_t i = 0; i < tcount; i++) {
        index[i] = (int32_t)i;
        // A triangle with a bad vertex number keeps depth 0 but still takes part, so the order
        // written at the end names each triangle exactly once.
        depth[i] = 0.0f;
        uint32_t vi[3];
        for (int k = 0; k < 3; k++)
            vi[k] = (uint32_t)vel_vm_get_container_int_value(tn, i * ELEMENTS_PER_TRIANGLE + k, vm);
        if (vi[0] >= vcount || vi[1] >= vcount || vi[2] >= vcount) continue;
        float z[3];
        for (int k = 0; k < 3; k++) {
            const int64_t v = (int64_t)vi[k] * ELEMENTS_PER_VERTEX;
            float p[3] = {vel_vm_get_container_float_value(vn, v, vm),
                          vel_vm_get_container_float_value(vn, v + 1, vm),
                          vel_vm_get_container_float_value(vn, v + 2, vm)};
            // Depth is measured after the matrix, as the software drawing sees it, so the list
            // needs sorting again when the matrix changes.
            if (vm->t_enable) transform(p, vm);
            z[k] = p[2];
        }
        depth[i] = (z[1] + z[0] + z[2]) * 0.33333334f;
    }
    // A bubble sort keeps triangles of equal depth in their order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int64_t i = 0; i + 1 < tcount; i++) {
            // The smallest depth goes first and the largest, nearest, is drawn last over the
            // others: depths 3, 1, 2 give the order 1, 2, 0. The comparison must stay strict,
            // since swapping equal depths would keep the outer loop running forever.
            if (depth[i] > depth[i + 1]) {
                std::swap(depth[i], depth[i + 1]);
                std::swap(index[i], index[i + 1]);
                swapped = true;
            }
        }
    }
    // Written only once sorting is done, from a separate array, so the vertex numbers read above
    // were never disturbed.
    for (int64_t k = 0; k < tcount; k++)
        vel_vm_set_container_int_value(tn, k * ELEMENTS_PER_TRIANGLE + 7, index[k], vm);
    bmem_free(depth);
    bmem_free(index);
}
