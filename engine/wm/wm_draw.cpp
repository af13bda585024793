// wm_draw: the screen lock and the clipped window box.
#include "engine/wm/wm_draw.h"

#include "engine/wm/region.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_image.h"
#include "engine/wm/wm_tree.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"

// Draws boxes, lines, points and polygons into windows, cutting each shape against the rectangles
// of the window's region so that one call may reach the device as several pieces. Coordinates
// arrive relative to the window and are moved to the screen before clipping. win_draw_begin stores
// the target in g_wm, the win_draw_ calls fetch it through current_target, and win_draw_end clears
// it; the draw_window_ calls take their window as an argument instead. Polygons go through
// clip_polygon_to_rect and leave as triangle fans, with opacity and flat-colour flags read from
// g_wm. The software rasteriser at the end writes triangles straight into a pixel buffer, without
// region clipping.
void screen_lock(void *, wmanager *wm)
{
    // Locks nest by depth, so the outermost call alone takes the GL lock. Without a global window
    // manager the depth is still counted but the device is left alone.
    if (wm->screen_lock_depth == 0 && g_wm) device_gl_lock();
    wm->screen_lock_depth++;
    wm->screen_locked = wm->screen_lock_depth > 0 ? 1 : 0;
    // Textures removed by other threads are deleted before the redraw.
    if (wm->screen_lock_depth == 1) images_serve();
}

void screen_unlock(void *, wmanager *wm)
{
    // A surplus unlock is ignored, which keeps the depth from going below 0. After lock, lock,
    // unlock the depth is 1 and the GL lock is still held.
    if (wm->screen_lock_depth <= 0) return;
    wm->screen_lock_depth--;
    if (wm->screen_lock_depth == 0 && g_wm) device_gl_unlock();
    wm->screen_locked = wm->screen_lock_depth > 0 ? 1 : 0;
}

// Intersects the box with each region rectangle and fills every non-empty overlap. With the window
// at screen x 100, a box at x 10 of width 50 spans 110 to 160; a region rectangle ending at 130
// leaves 110 to 130. A pixel lying in two region rectangles would be blended twice, so translucent
// boxes rely on the rectangles being disjoint.
void draw_window_box(window *win, int32_t x, int32_t y, int32_t width, int32_t height,
                     uint32_t color, wmanager *wm)
{
    if (!win || !win->visible || !win->region || win->region->count == 0) return;
    // Computed in 64 bits: window coordinates are 16-bit but their sums with
    // a width need not be.
    const int64_t bx1 = (int64_t)x + win->screen_x, by1 = (int64_t)y + win->screen_y;
    const int64_t bx2 = bx1 + width, by2 = by1 + height;
    const int32_t alpha = wm->draw_transparency > 255 ? 255 : wm->draw_transparency;
    for (int32_t i = 0; i < win->region->count; i++) {
        const region_rect &r = win->region->rects[i];
        const int64_t x1 = bx1 > r.x1 ? bx1 : r.x1, y1 = by1 > r.y1 ? by1 : r.y1;
        const int64_t x2 = bx2 < r.x2 ? bx2 : r.x2, y2 = by2 < r.y2 ? by2 : r.y2;
        // Right and bottom are exclusive, so rectangles that merely touch give nothing. A zero or
        // negative width or height ends here too.
        if (x1 >= x2 || y1 >= y2) continue;
        device_fill_rect((int32_t)x1, (int32_t)y1, (int32_t)x2, (int32_t)y2, color, alpha);
        if (g_wm) g_wm->change_counter++;
    }
}

// ---- drawing primitives ----

namespace {

int32_t opacity(const wmanager *wm)
{
    return wm->draw_transparency > 255 ? 255 : wm->draw_transparency;
}

// The current window, or null when drawing into it must do nothing.
window *current_target()
{
    wmanager *wm = g_wm;
    // draw_skip holds the answer from win_draw_begin; the visibility test below is repeated on
    // each call because the window can change state in between.
    if (!wm || wm->draw_skip || wm->draw_transparency == 0 || !wm->draw_target) return nullptr;
    if (!is_window_visible(wm->draw_target)) return nullptr;
    return wm->draw_target;
}

void count_piece()
{
    if (g_wm) g_wm->change_counter++;
}

// Needs a window with a region. A line crossing several region rectangles is drawn as one piece
// per rectangle.
void window_line(window *win, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                 int32_t alpha)
{
    const int32_t sx1 = x1 + win->screen_x, sy1 = y1 + win->screen_y;
    const int32_t sx2 = x2 + win->screen_x, sy2 = y2 + win->screen_y;
    for (int32_t i = 0; i < win->region->count; i++) {
        const region_rect &r = win->region->rects[i];
        // clip_line overwrites its end points, so each rectangle starts from fresh copies of the
        // whole line.
        int32_t ax = sx1, ay = sy1, bx = sx2, by = sy2;
        if (!clip_line(&ax, &ay, &bx, &by, r.x1, r.y1, r.x2, r.y2)) continue;
        device_draw_line(ax, ay, bx, by, color, alpha);
        count_piece();
    }
}

// The clipping lists, shared by all polygon operations (main thread only).
polygon_vertex clip_output[WM_CLIP_VERTICES];
polygon_vertex clip_scratch[WM_CLIP_VERTICES];

// Clips the untouched source polygon anew for each region rectangle, reusing the two shared lists.
// The result is drawn as a fan from its first vertex, which suits convex shapes.
void draw_polygon_clipped(window *win, const polygon *poly)
{
    polygon out = {0, clip_output};
    polygon scratch = {0, clip_scratch};
    for (int32_t i = 0; i < win->region->count; i++) {
        const region_rect &r = win->region->rects[i];
        clip_polygon_to_rect(poly, &out, &scratch, win->screen_x, win->screen_y, r.x1, r.y1,
                             r.x2 - r.x1, r.y2 - r.y1);
        // Fewer than three vertices enclose no area.
        if (out.count <= 2) continue;
        // Each of the four clip edges adds at most one vertex to a convex shape, so a quad ends
        // with 8 at most. A larger count is logged and still drawn.
        if (out.count > 8) log_printf("ERROR: %d vertices!\n", out.count);
        device_draw_triangle_fan(&out, g_wm ? g_wm->draw_polygon_flags : 0);
        count_piece();
    }
}

// Tells on which sides of the rectangle a point lies: 1 below, 2 above, 4 left, 8 right, 0 inside.
// Right and bottom are exclusive: for a rectangle from 0 to 100, the point (100, -1) gives 8 | 2 =
// 10.
int32_t outcode(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    int32_t code = 0;
    if (y >= bottom)
        code |= 1;
    else if (y < top)
        code |= 2;
    if (x < left)
        code |= 4;
    else if (x >= right)
        code |= 8;
    return code;
}

// A channel pair (red and blue, or green) of two colours mixed by f / 256.
uint32_t mix_colors(uint32_t a, uint32_t b, int32_t f)
{
    // Red and blue can share one multiplication because the weights add up to 256: a channel
    // reaches at most 255 * 256 = 65280, which fits the 16 bits up to the next channel.
    const uint32_t rb =
        (((a & 0xFF00FF) * (uint32_t)(256 - f) + (b & 0xFF00FF) * (uint32_t)f) >> 8) & 0xFF00FF;
    const uint32_t g =
        (((a & 0xFF00) * (uint32_t)(256 - f) + (b & 0xFF00) * (uint32_t)f) >> 8) & 0xFF00;
    return rb | g;
}

// Side 0 keeps coordinates from the edge upwards, the other side those below it, matching the
// half-open region rectangles.
bool vertex_inside(const polygon_vertex &v, int32_t edge, int32_t side, int32_t axis)
{
    const int32_t c = axis == 0 ? v.x : v.y;
    return side == 0 ? c >= edge : c < edge;
}

// Builds the vertex where the side from prev to cur meets the edge. The caller passes two vertices
// on different sides, so they differ along the axis. From (0, 0) to (10, 5) with a vertical edge
// at 4: m is 10, d is 4, the slope is 5 * 4096 / 10 = 2048, and the y is 4 * 2048 / 4096 = 2.
polygon_vertex crossing(const polygon_vertex &prev, const polygon_vertex &cur, int32_t edge,
                        int32_t axis, int32_t flags)
{
    polygon_vertex p = prev;
    const int32_t pa = axis == 0 ? prev.x : prev.y, ca = axis == 0 ? cur.x : cur.y;
    const int32_t pb = axis == 0 ? prev.y : prev.x, cb = axis == 0 ? cur.y : cur.x;
    int32_t along = edge, across = pb;
    if (pa != ca) {
        const int32_t m = ca > pa ? ca - pa : pa - ca;
        const int32_t d = edge > pa ? edge - pa : pa - edge;
        // The slope has 12 fractional bits. As d does not exceed m, the product stays near (cb -
        // pb) * 4096, which fits 32 bits for 16-bit coordinates.
        across = pb + (d * ((cb - pb) * 4096 / m)) / 4096;
        // The share of cur in 256ths: in the example above 4 * 256 / 10 = 102, about 40 percent. A
        // channel marked flat is not mixed and keeps the value of prev.
        const int32_t f = d * 256 / m;
        const int32_t both = WM_POLYGON_FLAT_COLOR | WM_POLYGON_FLAT_ALPHA;
        if ((flags & both) != both) {
            if (!(flags & WM_POLYGON_FLAT_COLOR)) {
                if (f <= 0)
                    p.color = prev.color;
                else if (f > 254)
                    p.color = cur.color;
                else
                    p.color = mix_colors(prev.color, cur.color, f);
            }
            if (!(flags & WM_POLYGON_FLAT_ALPHA)) {
                const int32_t a = (prev.alpha * (256 - f) + cur.alpha * f) / 256;
                p.alpha = (uint8_t)(a > 255 ? 255 : a);
            }
        }
    }
    if (axis == 0) {
        p.x = (int16_t)along;
        p.y = (int16_t)across;
    } else {
        p.y = (int16_t)along;
        p.x = (int16_t)across;
    }
    return p;
}

} // namespace

void win_draw_lock(window *, wmanager *wm)
{
    // Drawing under the lock starts opaque, whatever opacity was left behind; the earlier value is
    // not restored on unlock.
    wm->draw_transparency = 255;
    screen_lock(nullptr, wm);
}

void win_draw_unlock(window *, wmanager *wm)
{
    screen_unlock(nullptr, wm);
}

// Makes win the target and resets colour, font scale and opacity to their defaults.
// draw_polygon_flags is not reset, and the screen lock is not taken here. A null window leaves the
// earlier target in place.
void win_draw_begin(window *win)
{
    wmanager *wm = g_wm;
    if (!win || !wm) return;
    wm->draw_target = win;
    wm->draw_skip = (win->xsize != 0 && win->ysize != 0 && is_window_visible(win)) ? 0 : 1;
    wm->draw_color = 0xFFFFFF;
    wm->draw_font_scale = 256;
    wm->draw_transparency = 255;
}

// Turns later win_draw_ calls into no-ops until the next begin. Pairs do not nest: an outer target
// is not brought back.
void win_draw_end()
{
    wmanager *wm = g_wm;
    if (!wm) return;
    wm->draw_transparency = 255;
    wm->draw_target = nullptr;
    wm->draw_skip = 1;
}

void draw_end_hook() {}

void win_draw_box(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color)
{
    window *win = current_target();
    if (win) draw_window_box(win, x, y, width, height, color, g_wm);
}

void win_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color)
{
    window *win = current_target();
    if (win) window_line(win, x1, y1, x2, y2, color, opacity(g_wm));
}

// The far sides lie on x + w and y + h, one pixel further out than in draw_window_frame: with x 0
// and w 10 the right side is column 10 here and column 9 there.
void win_draw_frame(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color)
{
    window *win = current_target();
    if (!win) return;
    const int32_t a = opacity(g_wm);
    window_line(win, x, y, x + w, y, color, a);
    window_line(win, x + w, y, x + w, y + h, color, a);
    window_line(win, x + w, y + h, x, y + h, color, a);
    window_line(win, x, y + h, x, y, color, a);
}

// Takes count pairs of x and y relative to the window, collects those inside the region in a
// reusable buffer, and sends them to the device in one call. The change counter therefore rises
// once per batch, not per point.
void draw_points(const int16_t *points, uint32_t color, int32_t count)
{
    window *win = current_target();
    if (!win || !points || count <= 0) return;
    wmanager *wm = g_wm;
    // Four bytes per point, two 16-bit coordinates. The buffer is sized for the case that no point
    // is clipped away, and it is kept in the window manager for later calls.
    const uint64_t need = (uint64_t)count * 4;
    if (!wm->points_buffer || bmem_get_size(wm->points_buffer) < need) {
        void *grown = wm->points_buffer ? bmem_resize(wm->points_buffer, need)
                                        : bmem_new(need, "draw_points");
        if (!grown) return;
        wm->points_buffer = grown;
    }
    int16_t *out = static_cast<int16_t *>(wm->points_buffer);
    int32_t taken = 0;
    const region *reg = win->region;
    for (int32_t i = 0; i < count; i++) {
        const int32_t x = points[i * 2] + win->screen_x, y = points[i * 2 + 1] + win->screen_y;
        for (int32_t k = 0; k < reg->count; k++) {
            const region_rect &r = reg->rects[k];
            if (x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2) {
                out[taken * 2] = (int16_t)x;
                out[taken * 2 + 1] = (int16_t)y;
                taken++;
                // Stopping at the first match writes a point at most once, so taken cannot exceed
                // count and overrun the buffer.
                break;
            }
        }
    }
    if (taken == 0) return;
    device_draw_points(out, taken, color, opacity(wm));
    count_piece();
}

// Uses the draw_polygon_flags in force at the call. A gradient drawn before leaves
// WM_POLYGON_FLAT_COLOR set, so a caller that wants shaded colours sets the flags itself.
void win_draw_polygon(const polygon *poly)
{
    window *win = current_target();
    if (win && poly && poly->vertices && poly->count > 0) draw_polygon_clipped(win, poly);
}

namespace {

// A flat-coloured rectangle whose alpha is given at its four corners,
// clockwise from the top left; the fan shades between them.
void draw_gradient_quad(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color,
                        uint8_t top_left, uint8_t top_right, uint8_t bottom_right,
                        uint8_t bottom_left)
{
    window *win = current_target();
    if (!win) return;
    polygon_vertex v[4] = {
        {(int16_t)x, (int16_t)y, color, top_left},
        {(int16_t)(x + width), (int16_t)y, color, top_right},
        {(int16_t)(x + width), (int16_t)(y + height), color, bottom_right},
        {(int16_t)x, (int16_t)(y + height), color, bottom_left},
    };
    const polygon p = {4, v};
    // The colour is the same at all corners, so just the alpha is interpolated during clipping.
    // Because alpha is not flat, the current opacity is multiplied into each corner.
    g_wm->draw_polygon_flags = WM_POLYGON_FLAT_COLOR;
    draw_polygon_clipped(win, &p);
}

} // namespace

void win_draw_vgradient(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color,
                        uint8_t top_alpha, uint8_t bottom_alpha)
{
    draw_gradient_quad(x, y, width, height, color, top_alpha, top_alpha, bottom_alpha,
                       bottom_alpha);
}

void win_draw_hgradient(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t color,
                        uint8_t left_alpha, uint8_t right_alpha)
{
    draw_gradient_quad(x, y, width, height, color, left_alpha, right_alpha, right_alpha,
                       left_alpha);
}

// Draws four L-shaped marks just outside the rectangle, with thickness t and legs reaching l along
// its sides. The horizontal bars are t + l long and fill the corner squares, while the vertical
// bars start at the rectangle's own edge; the two do not overlap, so a translucent mark is even.
void win_draw_corners(int32_t x, int32_t y, int32_t w, int32_t h, int32_t t, int32_t l,
                      uint32_t color)
{
    window *win = current_target();
    if (!win) return;
    const int32_t boxes[8][4] = {
        {x - t, y, t, l},         {x - t, y - t, t + l, t},
        {x + w, y, t, l},         {x + w - l, y - t, t + l, t},
        {x - t, y + h - l, t, l}, {x - t, y + h, t + l, t},
        {x + w, y + h - l, t, l}, {x + w - l, y + h, t + l, t},
    };
    for (const auto &b : boxes)
        draw_window_box(win, b[0], b[1], b[2], b[3], color, g_wm);
}

// Works without win_draw_begin: neither draw_skip nor the current target is looked at, and the
// opacity comes from the wm passed in.
void draw_window_line(window *win, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                      wmanager *wm)
{
    if (!is_window_visible(win)) return;
    window_line(win, x1, y1, x2, y2, color, opacity(wm));
}

void draw_window_frame(window *win, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color,
                       wmanager *wm)
{
    draw_window_line(win, x, y, x + w - 1, y, color, wm);
    draw_window_line(win, x + w - 1, y, x + w - 1, y + h - 1, color, wm);
    draw_window_line(win, x + w - 1, y + h - 1, x, y + h - 1, color, wm);
    draw_window_line(win, x, y + h - 1, x, y, color, wm);
}

// Moves the end points onto the rectangle one side at a time (Cohen-Sutherland) and returns 1 if a
// part remains. On 0 the end points may already have been changed. The rectangle must contain at
// least one pixel, or a moved end could not come to lie inside.
int clip_line(int32_t *x1, int32_t *y1, int32_t *x2, int32_t *y2, int32_t left, int32_t top,
              int32_t right, int32_t bottom)
{
    int32_t c1 = outcode(*x1, *y1, left, top, right, bottom);
    int32_t c2 = outcode(*x2, *y2, left, top, right, bottom);
    while (c1 | c2) {
        // Both ends lie beyond the same side, so no part of the line can be inside.
        if (c1 & c2) return 0;
        const int32_t c = c1 ? c1 : c2;
        // The products are taken in 64 bits: a long line across a far edge
        // would overflow 32 bits, and the quotient always fits.
        const int64_t dx = (int64_t)*x2 - *x1, dy = (int64_t)*y2 - *y1;
        int32_t x = 0, y = 0;
        // The divisor cannot be 0: one end is beyond this side and the other is not, so they
        // differ on that axis. The far sides use bottom - 1 and right - 1, the last pixels inside;
        // a line from (0, 50) to (200, 50) in a rectangle of 100 by 100 ends at (99, 50).
        if (c & 1) {
            y = bottom - 1;
            x = (int32_t)(*x1 + dx * (bottom - 1 - *y1) / dy);
        } else if (c & 2) {
            y = top;
            x = (int32_t)(*x1 + dx * (top - *y1) / dy);
        } else if (c & 8) {
            x = right - 1;
            y = (int32_t)(*y1 + dy * (right - 1 - *x1) / dx);
        } else {
            x = left;
            y = (int32_t)(*y1 + dy * (left - *x1) / dx);
        }
        // This identifies the end that was moved: equal non-zero codes would have returned above,
        // so c matches c1 just when the first end was chosen.
        if (c == c1) {
            *x1 = x;
            *y1 = y;
            c1 = outcode(x, y, left, top, right, bottom);
        } else {
            *x2 = x;
            *y2 = y;
            c2 = outcode(x, y, left, top, right, bottom);
        }
    }
    return 1;
}

// Cuts the polygon by one edge in place (a Sutherland-Hodgman step), reading from a copy in
// scratch while poly is refilled. The triangle (0, 0), (10, 0), (0, 10) kept below x = 5 becomes
// (0, 0), (5, 0), (5, 5), (0, 10).
void clip_polygon_edge(polygon *poly, polygon *scratch, int32_t edge, int32_t side, int32_t axis)
{
    const int32_t n = poly->count;
    for (int32_t i = 0; i < n; i++)
        scratch->vertices[i] = poly->vertices[i];
    scratch->count = n;
    poly->count = 0;
    if (n == 0) return;
    const int32_t flags = g_wm ? g_wm->draw_polygon_flags : 0;
    // Starting from the last vertex includes the side that closes the polygon.
    const polygon_vertex *prev = &scratch->vertices[n - 1];
    bool prev_in = vertex_inside(*prev, edge, side, axis);
    for (int32_t i = 0; i < n; i++) {
        const polygon_vertex *cur = &scratch->vertices[i];
        const bool cur_in = vertex_inside(*cur, edge, side, axis);
        // The bound of WM_CLIP_VERTICES holds for every input the clipping
        // accepts; the tests are kept so that no input can write past the
        // lists.
        if (prev_in != cur_in && poly->count < WM_CLIP_VERTICES)
            poly->vertices[poly->count++] = crossing(*prev, *cur, edge, axis, flags);
        // The crossing is stored before the vertex it leads to, which preserves the order around
        // the outline.
        if (cur_in && poly->count < WM_CLIP_VERTICES) poly->vertices[poly->count++] = *cur;
        prev = cur;
        prev_in = cur_in;
    }
}

// Writes the part of poly inside the rectangle to output, in screen coordinates, and leaves poly
// unchanged. Both lists must have room for WM_CLIP_VERTICES. An output count of 0 means there is
// nothing to draw.
void clip_polygon_to_rect(const polygon *poly, polygon *output, polygon *scratch, int32_t dx,
                          int32_t dy, int32_t rx, int32_t ry, int32_t rw, int32_t rh)
{
    output->count = 0;
    if (!poly || !poly->vertices || poly->count <= 0) return;
    // A polygon with too many vertices is dropped whole rather than cut short.
    if (poly->count > WM_POLYGON_MAX_INPUT) {
        log_printf("clip_polygon_to_rect: %d vertices, at most %d are drawn\n", poly->count,
                   (int)WM_POLYGON_MAX_INPUT);
        return;
    }
    const int32_t transparency = g_wm ? g_wm->draw_transparency : 255;
    const int32_t flags = g_wm ? g_wm->draw_polygon_flags : 0;
    for (int32_t i = 0; i < poly->count; i++) {
        polygon_vertex v = poly->vertices[i];
        v.x = (int16_t)(v.x + dx);
        v.y = (int16_t)(v.y + dy);
        // Full opacity is left out because 255 * 255 / 256 would turn an opaque vertex into 254.
        // Otherwise alpha 200 at opacity 128 becomes 100. Flat alpha is scaled once, after
        // clipping.
        if (transparency <= 254 && !(flags & WM_POLYGON_FLAT_ALPHA))
            v.alpha = (uint8_t)(v.alpha * transparency / 256);
        output->vertices[i] = v;
    }
    output->count = poly->count;
    clip_polygon_edge(output, scratch, rx, 0, 0);
    if (output->count) clip_polygon_edge(output, scratch, ry, 0, 1);
    if (output->count) clip_polygon_edge(output, scratch, rx + rw, 1, 0);
    if (output->count) clip_polygon_edge(output, scratch, ry + rh, 1, 1);
    if (output->count == 0) return;
    // Flat drawing takes its values from the first vertex, but clipping may have put another
    // vertex or a crossing there, so the source's first colour and alpha are put back.
    if (flags & WM_POLYGON_FLAT_COLOR) output->vertices[0].color = poly->vertices[0].color;
    if (flags & WM_POLYGON_FLAT_ALPHA) {
        const int32_t t = transparency > 255 ? 255 : transparency;
        output->vertices[0].alpha = (uint8_t)(poly->vertices[0].alpha * t / 256);
    }
}

namespace {

// An edge of the software rasteriser: x and the colour channels in 12.20
// fixed point, advanced once per row.
struct soft_edge {
    int64_t x, r, g, b, a;
    int64_t dx, dr, dg, db, da;
};

// p must not be below q. The steps are the differences divided by the rows between them: x from 0
// to 10 over 4 rows advances by 2.5. An edge without height keeps steps of 0.
soft_edge soft_edge_from(const polygon_vertex &p, const polygon_vertex &q)
{
    soft_edge e{};
    const int64_t rows = q.y - p.y;
    // Multiplied rather than shifted because x may be negative, and shifting a negative value left
    // is undefined before C++20.
    e.x = (int64_t)p.x * (1 << 20);
    e.r = (int64_t)(p.color & 0xFF) << 20;
    e.g = (int64_t)((p.color >> 8) & 0xFF) << 20;
    e.b = (int64_t)((p.color >> 16) & 0xFF) << 20;
    e.a = (int64_t)p.alpha << 20;
    if (rows > 0) {
        e.dx = ((int64_t)q.x * (1 << 20) - e.x) / rows;
        e.dr = (((int64_t)(q.color & 0xFF) << 20) - e.r) / rows;
        e.dg = (((int64_t)((q.color >> 8) & 0xFF) << 20) - e.g) / rows;
        e.db = (((int64_t)((q.color >> 16) & 0xFF) << 20) - e.b) / rows;
        e.da = (((int64_t)q.alpha << 20) - e.a) / rows;
    }
    return e;
}

void soft_edge_step(soft_edge *e)
{
    e->x += e->dx;
    e->r += e->dr;
    e->g += e->dg;
    e->b += e->db;
    e->a += e->da;
}

void soft_span(uint32_t *row, int32_t xsize, const soft_edge &p, const soft_edge &q,
               const polygon_vertex &first, int32_t flags)
{
    // The edges may come in either order, as the middle vertex can lie on either side of the long
    // edge.
    const soft_edge &l = p.x <= q.x ? p : q;
    const soft_edge &r = p.x <= q.x ? q : p;
    const int32_t x1 = (int32_t)(l.x >> 20), x2 = (int32_t)(r.x >> 20);
    // The right column is exclusive. Leaving on an empty span also keeps the width w from being 0
    // in the divisions below.
    if (x2 <= x1) return;
    const int64_t w = x2 - x1;
    const int64_t dr = (r.r - l.r) / w, dg = (r.g - l.g) / w, db = (r.b - l.b) / w;
    const int64_t da = (r.a - l.a) / w;
    int64_t cr = l.r, cg = l.g, cb = l.b, ca = l.a;
    for (int32_t x = x1; x < x2; x++, cr += dr, cg += dg, cb += db, ca += da) {
        // Columns outside the buffer are still stepped through, so the colour is correct at the
        // first visible one.
        if (x < 0 || x >= xsize) continue;
        uint32_t color = (uint32_t)((cr >> 20) & 0xFF) | (uint32_t)((cg >> 20) & 0xFF) << 8 |
                         (uint32_t)((cb >> 20) & 0xFF) << 16;
        int32_t alpha = (int32_t)(ca >> 20);
        if (flags & WM_POLYGON_FLAT_COLOR) color = first.color;
        if (flags & WM_POLYGON_FLAT_ALPHA) alpha = first.alpha;
        if (alpha < 1) continue;
        // Opaque pixels are stored directly; blending with 255 would let 1/256 of the old pixel
        // through.
        if (alpha >= 255) {
            row[x] = color;
            continue;
        }
        const uint32_t old = row[x];
        uint32_t out = 0;
        for (int s = 0; s < 24; s += 8) {
            const uint32_t c = (color >> s) & 0xFF, o = (old >> s) & 0xFF;
            // The weights add up to 256: a channel of 200 at alpha 128 over 100 gives (25600 +
            // 12800) >> 8 = 150.
            out |= ((c * (uint32_t)alpha + o * (uint32_t)(256 - alpha)) >> 8) << s;
        }
        row[x] = out;
    }
}

} // namespace

// Fills a triangle given in screen coordinates, row by row between its long edge and the two short
// ones. soft_buffer is addressed as screen_xsize by screen_ysize pixels.
void soft_draw_triangle(const polygon_vertex *a, const polygon_vertex *b, const polygon_vertex *c)
{
    wmanager *wm = g_wm;
    if (!wm || !wm->soft_buffer || !a || !b || !c) return;
    const polygon_vertex *v[3] = {a, b, c};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 2 - i; k++)
            if (v[k]->y > v[k + 1]->y) {
                // Sorting by y swaps just the pointers, so a still names the first vertex passed
                // in, which supplies the flat colour and alpha.
                const polygon_vertex *t = v[k];
                v[k] = v[k + 1];
                v[k + 1] = t;
            }
    const polygon_vertex &top = *v[0], &mid = *v[1], &bot = *v[2];
    // A triangle without height covers no row.
    if (top.y == bot.y) return;
    wm->change_counter++;
    const int32_t flags = wm->draw_polygon_flags;
    soft_edge longer = soft_edge_from(top, bot);
    soft_edge shorter = soft_edge_from(top, mid);
    bool lower_half = false;
    for (int32_t y = top.y; y < bot.y; y++) {
        // Changes to the second short edge at the middle vertex: with y at 0, 4 and 10, rows 0 to
        // 3 use top to mid and rows 4 to 9 use mid to bot. With a flat top the change comes on the
        // first row, before the edge without height is used.
        if (!lower_half && y >= mid.y) {
            shorter = soft_edge_from(mid, bot);
            lower_half = true;
        }
        if (y >= 0 && y < wm->screen_ysize)
            soft_span(wm->soft_buffer + (int64_t)y * wm->screen_xsize, wm->screen_xsize, longer,
                      shorter, *a, flags);
        // Both edges advance on rows off the screen too, so they are in the right place when the
        // triangle enters it.
        soft_edge_step(&longer);
        soft_edge_step(&shorter);
    }
}
