// font: glyph mapping, text measures, the font images and text drawing.
#include "engine/wm/wm_font.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/text.h"
#include "engine/wm/region.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_draw_device.h"
#include "engine/wm/wm_image.h"

namespace {

image *font_images[2] = {nullptr, nullptr};
int32_t cell_ysize[2] = {8, 16};

int32_t text_zoom()
{
    return g_wm && g_wm->text_zoom > 0 ? g_wm->text_zoom : 1;
}

int32_t glyph_width(int32_t glyph, int32_t font)
{
    if (glyph < 0) return 0;
    return font ? wm_font_data[1][1 + glyph] : 8;
}

int32_t font_height(int32_t font)
{
    return wm_font_data[font ? 1 : 0][0];
}

// The sum of the glyph widths (times the text zoom) of at most n
// characters; n < 0 means all.
int64_t sum_widths(const char *text, int64_t n, int32_t font)
{
    if (!text) return 0;
    int64_t sum = 0;
    const int32_t zoom = text_zoom();
    for (int64_t i = 0; *text && (n < 0 || i < n); i++) {
        uint32_t code = 0;
        const int32_t len = utf8_char_to_utf32(text, &code);
        if (len <= 0) break;
        text += len;
        sum += (int64_t)glyph_width(font_glyph(code), font) * zoom;
    }
    return sum;
}

const window *target()
{
    return g_wm ? g_wm->draw_target : nullptr;
}

int32_t target_font()
{
    return target()->font ? 1 : 0;
}

// A font image: 16 x 16 cells of 8 pixels by the cell height, glyph g in
// cell (g mod 16, g div 16), its rows at the top of the cell.
image *make_font_image(int32_t font)
{
    const int32_t h = font_height(font);
    const int32_t ch = h <= 8 ? 8 : 16;
    const int32_t ysize = ch * 16;
    uint8_t *pixels =
        static_cast<uint8_t *>(bmem_new((uint64_t)WM_FONT_IMAGE_XSIZE * ysize, __func__));
    if (!pixels) return nullptr;
    for (int32_t i = 0; i < WM_FONT_IMAGE_XSIZE * ysize; i++)
        pixels[i] = 0;
    const uint8_t *glyphs = wm_font_data[font] + 257;
    for (int32_t g = 0; g < 256; g++) {
        const int32_t cx = (g % 16) * 8, cy = (g / 16) * ch;
        for (int32_t r = 0; r < h; r++) {
            const uint8_t bits = glyphs[g * h + r];
            for (int32_t x = 0; x < 8; x++)
                if (bits & (0x80u >> x)) pixels[(cy + r) * WM_FONT_IMAGE_XSIZE + cx + x] = 255;
        }
    }
    image *img = new_image(WM_FONT_IMAGE_XSIZE, ysize, pixels, 0, 0, WM_FONT_IMAGE_XSIZE, ysize,
                           IMAGE_ALPHA);
    bmem_free(pixels);
    if (img && !img->pixels) {
        remove_image(img);
        return nullptr;
    }
    cell_ysize[font] = ch;
    return img;
}

int32_t measure_y(int32_t font, void *)
{
    return font_char_y_size(font);
}

int32_t measure_x(const char *text, int32_t font, void *)
{
    return font_string_x_size(text, font);
}

} // namespace

const wm_font_measure wm_font_measures = {measure_y, measure_x, nullptr};

int32_t font_glyph(uint32_t code)
{
    if (code < 16) return -1;
    if (code < 128) return (int32_t)code;
    if (code >= 0x410 && code <= 0x44F) return (int32_t)(code - 0x410 + 192);
    return '*';
}

int32_t font_char_x_size(uint32_t code, int32_t font)
{
    return glyph_width(font_glyph(code), font ? 1 : 0) * text_zoom();
}

int32_t font_char_y_size(int32_t font)
{
    return font_height(font ? 1 : 0) * text_zoom();
}

int32_t font_string_x_size(const char *text, int32_t font)
{
    return (int32_t)sum_widths(text, -1, font ? 1 : 0);
}

int32_t font_string_x_size_limited(const char *text, int32_t n, int32_t font)
{
    if (n <= 0) return 0;
    return (int32_t)sum_widths(text, n, font ? 1 : 0);
}

int32_t char_x_size(uint32_t code)
{
    if (!target()) return 0;
    const int32_t font = target_font();
    return (int32_t)((int64_t)glyph_width(font_glyph(code), font) * text_zoom() *
                     g_wm->draw_font_scale / 256);
}

int32_t char_y_size()
{
    if (!target()) return 0;
    return (int32_t)((int64_t)font_height(target_font()) * text_zoom() * g_wm->draw_font_scale /
                     256);
}

int32_t string_x_size(const char *text)
{
    if (!target()) return 0;
    return (int32_t)(sum_widths(text, -1, target_font()) * g_wm->draw_font_scale / 256);
}

int32_t string_x_size_limited(const char *text, int32_t n)
{
    if (!target() || n <= 0) return 0;
    return (int32_t)(sum_widths(text, n, target_font()) * g_wm->draw_font_scale / 256);
}

namespace {

// What drawing glyphs into the current window needs, taken once per string.
struct glyph_pen {
    wmanager *wm;
    window *win;
    int32_t font;
    const uint8_t *widths; // font 1's widths, null for font 0
    int64_t zoom_scale;    // text zoom times the font scale (1/256)
    int32_t height;        // glyph rows
    int32_t drawn_height;
    int32_t cell_height;
    image *img; // null when nothing can be drawn
    const wm_draw_ops *ops;
    int32_t advances[9]; // the advance of each glyph width 0 to 8
    int32_t screen_x, screen_y;
    const region_rect *rects; // the window's visible region
    int32_t rect_count;
    int32_t pieces; // quads drawn, added to the change counter at the end
};

bool pen_start(glyph_pen *p)
{
    wmanager *wm = g_wm;
    if (!wm || !wm->draw_target) return false;
    p->wm = wm;
    p->win = wm->draw_target;
    p->font = p->win->font ? 1 : 0;
    p->widths = p->font ? wm_font_data[1] + 1 : nullptr;
    p->zoom_scale = (int64_t)text_zoom() * wm->draw_font_scale;
    p->height = font_height(p->font);
    p->drawn_height = (int32_t)(p->zoom_scale * p->height / 256);
    p->cell_height = cell_ysize[p->font];
    p->img = font_images[p->font];
    p->ops = draw_device();
    for (int32_t w = 0; w <= 8; w++)
        p->advances[w] = (int32_t)(w * p->zoom_scale / 256);
    p->screen_x = p->win->screen_x;
    p->screen_y = p->win->screen_y;
    p->rects = p->win->region ? p->win->region->rects : nullptr;
    p->rect_count = p->win->region ? p->win->region->count : 0;
    p->pieces = 0;
    if (wm->draw_skip || !p->win->region || p->drawn_height <= 0) p->img = nullptr;
    if (p->img) {
        p->img->color = wm->draw_color;
        p->img->transparency = (uint8_t)(wm->draw_transparency > 255 ? 255 : wm->draw_transparency);
        if (!image_ready(p->img)) p->img = nullptr;
    }
    return true;
}

inline int32_t pen_advance(const glyph_pen &p, int32_t g)
{
    return p.advances[g < 0 ? 0 : (p.widths ? p.widths[g] : 8)];
}

// A glyph cut by a region rectangle: every unit cut from the destination
// removes w / advance (across) or h / drawn_h (down) glyph pixels on that
// side. Kept out of line: most glyphs are not cut.
__attribute__((noinline)) void draw_cut_glyph(const glyph_pen &p, int32_t X, int32_t Y,
                                              int32_t advance, int32_t x1, int32_t y1, int32_t x2,
                                              int32_t y2, float sx, float sy, int32_t w)
{
    const int32_t h = p.height, drawn_h = p.drawn_height;
    const float kx = (float)w / (float)advance, ky = (float)h / (float)drawn_h;
    const float cut_l = (float)(x1 - X), cut_t = (float)(y1 - Y);
    const float cut_r = (float)(X + advance - x2), cut_b = (float)(Y + drawn_h - y2);
    p.ops->draw_image(x1, y1, x2 - x1, y2 - y1, p.img, sx + cut_l * kx, sy + cut_t * ky,
                      (float)w - (cut_l + cut_r) * kx, (float)h - (cut_t + cut_b) * ky,
                      p.ops->user);
}

// Draws glyph g with its top-left corner at window (x, y), one textured
// quad per region rectangle it meets; returns the advance.
inline int32_t pen_draw(glyph_pen &p, int32_t g, int32_t x, int32_t y)
{
    const int32_t w = p.widths ? p.widths[g] : 8, h = p.height;
    const int32_t advance = p.advances[w];
    const int32_t drawn_h = p.drawn_height;
    if (g == ' ' || !p.img || advance <= 0) return advance;
    const int32_t X = x + p.screen_x, Y = y + p.screen_y;
    const float sx = (float)(8 * (g % 16)), sy = (float)(p.cell_height * (g / 16));
    for (int32_t i = 0; i < p.rect_count; i++) {
        const region_rect &r = p.rects[i];
        const int32_t x1 = X > r.x1 ? X : r.x1, y1 = Y > r.y1 ? Y : r.y1;
        const int32_t x2 = X + advance < r.x2 ? X + advance : r.x2;
        const int32_t y2 = Y + drawn_h < r.y2 ? Y + drawn_h : r.y2;
        if (x1 >= x2 || y1 >= y2) continue;
        p.pieces++;
        if (x1 == X && y1 == Y && x2 == X + advance && y2 == Y + drawn_h) {
            // Most glyphs lie wholly inside one rectangle: no cut to scale.
            p.ops->draw_image(X, Y, advance, drawn_h, p.img, sx, sy, (float)w, (float)h,
                              p.ops->user);
            continue;
        }
        draw_cut_glyph(p, X, Y, advance, x1, y1, x2, y2, sx, sy, w);
    }
    return advance;
}

// The next character of a string: ASCII at once, the rest through the
// engine's decoder.
inline int32_t next_char(const char *text, uint32_t *code)
{
    const uint8_t b = (uint8_t)text[0];
    if (b != 0 && b < 0x80) {
        *code = b;
        return 1;
    }
    return utf8_char_to_utf32(text, code);
}

} // namespace

int32_t win_draw_char(uint32_t code, int32_t x, int32_t y)
{
    glyph_pen p;
    if (code < 16 || !pen_start(&p)) return 0;
    const int32_t advance = pen_draw(p, font_glyph(code), x, y);
    p.wm->change_counter += p.pieces;
    return advance;
}

namespace {

// The common start test of the string drawing.
bool string_drawable(const char *text, int32_t x, int32_t y)
{
    wmanager *wm = g_wm;
    if (!text || !wm || !wm->draw_target) return false;
    if (wm->draw_transparency == 0 || wm->draw_skip) return false;
    return y >= -char_y_size() && x < wm->draw_target->xsize;
}

} // namespace

void win_draw_string(const char *text, int32_t x, int32_t y)
{
    win_draw_string_limited(text, x, y, -(int32_t)0x7FFFFFFF);
}

void win_draw_string_limited(const char *text, int32_t x, int32_t y, int32_t limit)
{
    glyph_pen p;
    if (!string_drawable(text, x, y) || !pen_start(&p)) return;
    const int32_t line_height = char_y_size();
    const int64_t right = (int64_t)x - limit;
    // The plain string has no right edge.
    const bool unlimited = limit == -(int32_t)0x7FFFFFFF;
    int64_t used = 0;
    int32_t pen_x = x, pen_y = y;
    while (text[used] != 0) {
        if (limit >= 0 && used >= limit) break;
        if (text[used] == '\n') {
            pen_x = x;
            pen_y += line_height;
            used++;
            continue;
        }
        uint32_t code = 0;
        // A character that begins before the limit is drawn whole.
        const int32_t len = next_char(text + used, &code);
        if (len <= 0) break;
        used += len;
        if (code < 16) continue;
        const int32_t g = font_glyph(code);
        if (limit < 0 && !unlimited && (int64_t)pen_x + pen_advance(p, g) > right) break;
        pen_x += pen_draw(p, g, pen_x, pen_y);
    }
    p.wm->change_counter += p.pieces;
}

int fonts_start(wmanager *wm)
{
    images_start(wm);
    for (int32_t f = 0; f < 2; f++) {
        font_images[f] = make_font_image(f);
        if (!font_images[f]) {
            log_printf("fonts_start: the image of font %d cannot be made\n", f);
            fonts_stop(wm);
            return 1;
        }
    }
    return 0;
}

void fonts_stop(wmanager *wm)
{
    for (image *&img : font_images) {
        remove_image(img);
        img = nullptr;
    }
    images_stop(wm);
}

image *font_image(int32_t font)
{
    return font_images[font ? 1 : 0];
}

int32_t font_cell_ysize(int32_t font)
{
    return cell_ysize[font ? 1 : 0];
}
