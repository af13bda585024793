// draw_device: the OpenGL drawing of lines, points, triangle fans and
// textured quads, and the texture names and uploads of images.
//
// Everything here runs on the thread that holds the GL context; the image
// operations queue the work of other threads for it (wm_image.cpp).
#include "engine/wm/wm_draw_device.h"

#include "engine/wm/wm_gl_api.h"

#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_image.h"

namespace {

// Two tables of drawing functions stand behind one set of entry points: one issues OpenGL calls
// through gl_api, the other draws nothing but still hands out texture names. draw_device() picks
// the table on every call, a selected one first, otherwise by the window device in use, and the
// device_ functions pass the table's user pointer along with the work. The GL functions give
// client arrays on the stack or from the caller to glDrawArrays, which reads them before it
// returns. They leave texturing and the colour and texture coordinate arrays disabled for the next
// primitive, while the vertex array stays enabled.
void gl_color(uint32_t color, int32_t alpha)
{
    // Red is the lowest byte: 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF. Alpha is capped
    // because the bare cast would turn 256 into 0.
    gl_api.glColor4ub((GLubyte)(color & 0xFF), (GLubyte)((color >> 8) & 0xFF),
               (GLubyte)((color >> 16) & 0xFF), (GLubyte)(alpha > 255 ? 255 : alpha));
}

void gl_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
                  void *)
{
    const GLshort v[4] = {(GLshort)x1, (GLshort)y1, (GLshort)x2, (GLshort)y2};
    gl_color(color, alpha);
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    // Both draws below read this array; the point starts at index 1, which is (x2, y2).
    gl_api.glVertexPointer(2, GL_SHORT, 0, v);
    gl_api.glDrawArrays(GL_LINES, 0, 2);
    // The segment leaves out its last pixel; the point puts it in.
    gl_api.glDrawArrays(GL_POINTS, 1, 1);
}

void gl_draw_points(const int16_t *points, int32_t count, uint32_t color, int32_t alpha, void *)
{
    gl_color(color, alpha);
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glVertexPointer(2, GL_SHORT, 0, points);
    gl_api.glDrawArrays(GL_POINTS, 0, count);
}

void gl_draw_triangle_fan(const polygon_vertex *vertices, int32_t count, int32_t flags, void *)
{
    // The fan is sent as separate triangles in one call, with the first
    // vertex's colour or alpha copied into every vertex when flat.
    enum { MAX_TRIANGLES = 64 };
    GLshort xy[MAX_TRIANGLES * 3 * 2];
    GLubyte rgba[MAX_TRIANGLES * 3 * 4];
    int32_t n = 0;
    const polygon_vertex &first = vertices[0];
    // A fan of count vertices gives count - 2 triangles, (0, 1, 2), (0, 2, 3) and so on: 5
    // vertices make 3 triangles and 9 entries. n grows by 3 per round, so the test before each
    // triangle leaves room for all three vertices. Fans above 66 vertices are cut off after 64
    // triangles.
    for (int32_t i = 2; i < count && n < MAX_TRIANGLES * 3; i++) {
        const polygon_vertex *tri[3] = {&vertices[0], &vertices[i - 1], &vertices[i]};
        for (const polygon_vertex *v : tri) {
            const uint32_t c = (flags & WM_POLYGON_FLAT_COLOR) ? first.color : v->color;
            xy[n * 2] = v->x;
            xy[n * 2 + 1] = v->y;
            rgba[n * 4] = (GLubyte)(c & 0xFF);
            rgba[n * 4 + 1] = (GLubyte)((c >> 8) & 0xFF);
            rgba[n * 4 + 2] = (GLubyte)((c >> 16) & 0xFF);
            rgba[n * 4 + 3] = (flags & WM_POLYGON_FLAT_ALPHA) ? first.alpha : v->alpha;
            n++;
        }
    }
    gl_api.glColor4ub(255, 255, 255, 255);
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glEnableClientState(GL_COLOR_ARRAY);
    gl_api.glVertexPointer(2, GL_SHORT, 0, xy);
    gl_api.glColorPointer(4, GL_UNSIGNED_BYTE, 0, rgba);
    gl_api.glDrawArrays(GL_TRIANGLES, 0, n);
    // Left enabled, this array would override gl_color in the next primitive and point at stack
    // memory that is gone.
    gl_api.glDisableClientState(GL_COLOR_ARRAY);
}

void gl_draw_image(int32_t x, int32_t y, int32_t width, int32_t height, const image *img,
                   float source_x, float source_y, float source_width, float source_height, void *)
{
    // Source pixels are divided by the size of the texture to give texture coordinates: in a
    // texture 128 wide, a source from 0 to 32 spans 0 to 0.25. Both sizes must be non-zero.
    const float tx = (float)img->texture_xsize, ty = (float)img->texture_ysize;
    const float s0 = source_x / tx, t0 = source_y / ty;
    const float s1 = (source_x + source_width) / tx, t1 = (source_y + source_height) / ty;
    const GLshort v[8] = {(GLshort)x,           (GLshort)y,           (GLshort)(x + width),
                          (GLshort)y,           (GLshort)x,           (GLshort)(y + height),
                          (GLshort)(x + width), (GLshort)(y + height)};
    // Same corner order as v: top left, top right, bottom left, bottom right, as the triangle
    // strip needs.
    const GLfloat st[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
    gl_api.glEnable(GL_TEXTURE_2D);
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl_color(img->color, img->transparency);
    gl_api.glBindTexture(GL_TEXTURE_2D, img->texture);
    gl_api.glVertexPointer(2, GL_SHORT, 0, v);
    gl_api.glTexCoordPointer(2, GL_FLOAT, 0, st);
    gl_api.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl_api.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    gl_api.glDisable(GL_TEXTURE_2D);
}

uint32_t gl_texture_new(void *)
{
    GLuint name = 0;
    gl_api.glGenTextures(1, &name);
    return name;
}

void gl_texture_upload(uint32_t texture, int32_t texture_xsize, int32_t texture_ysize,
                       int32_t flags, const void *pixels, void *)
{
    gl_api.glEnable(GL_TEXTURE_2D);
    gl_api.glBindTexture(GL_TEXTURE_2D, texture);
    const GLint filter = (flags & IMAGE_LINEAR) ? GL_LINEAR : GL_NEAREST;
    // Only level 0 is uploaded, so the minifying filter has to be one without mipmaps; with GL's
    // default the texture would be incomplete and not be sampled.
    gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // Without the flag the wrap mode is not touched, which means GL_REPEAT on a new texture.
    if (flags & IMAGE_CLAMP) {
        gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Rows of alpha images are single bytes: no row padding.
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (flags & IMAGE_RGBA)
        // The fourth byte is dropped: the texture is opaque whatever it holds.
        gl_api.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, texture_xsize, texture_ysize, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
    else
        gl_api.glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, texture_xsize, texture_ysize, 0, GL_ALPHA,
                     GL_UNSIGNED_BYTE, pixels);
    gl_api.glDisable(GL_TEXTURE_2D);
}

void gl_texture_delete(uint32_t texture, void *)
{
    const GLuint name = texture;
    gl_api.glDeleteTextures(1, &name);
}

// Without a platform window there is nothing to draw into; texture names
// are still handed out so that images behave alike on every device.
void none_line(int32_t, int32_t, int32_t, int32_t, uint32_t, int32_t, void *) {}
void none_points(const int16_t *, int32_t, uint32_t, int32_t, void *) {}
void none_fan(const polygon_vertex *, int32_t, int32_t, void *) {}
void none_image(int32_t, int32_t, int32_t, int32_t, const image *, float, float, float, float,
                void *)
{
}
uint32_t none_texture_new(void *)
{
    // Counting starts at 1 because 0 means that no texture could be made.
    static uint32_t last = 0;
    return ++last;
}
void none_upload(uint32_t, int32_t, int32_t, int32_t, const void *, void *) {}
void none_delete(uint32_t, void *) {}

// Entries match the fields of wm_draw_ops by position, so a field added there needs its place in
// this table and in the other ones.
const wm_draw_ops draw_device_none_ops = {
    "none",           none_line,   none_points, none_fan, none_image,
    none_texture_new, none_upload, none_delete, nullptr,
};

const wm_draw_ops *selected = nullptr;

} // namespace

const wm_draw_ops draw_device_gl_ops = {
    "gl",          gl_draw_line,   gl_draw_points,    gl_draw_triangle_fan,
    gl_draw_image, gl_texture_new, gl_texture_upload, gl_texture_delete,
    nullptr,
};

// Only the pointer is kept: the table must stay alive until another one, or null, is selected.
void draw_device_select(const wm_draw_ops *ops)
{
    selected = ops;
}

const wm_draw_ops *draw_device()
{
    // Decided afresh on each call, so a change of table or window device takes effect with the
    // next primitive.
    if (selected) return selected;
    return device_current() == &device_x11_ops ? &draw_device_gl_ops : &draw_device_none_ops;
}

void device_draw_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha)
{
    const wm_draw_ops *d = draw_device();
    d->draw_line(x1, y1, x2, y2, color, alpha, d->user);
}

void device_draw_points(const int16_t *points, int32_t count, uint32_t color, int32_t alpha)
{
    // The table functions don't check their arguments, so null and empty lists stop here.
    if (!points || count <= 0) return;
    const wm_draw_ops *d = draw_device();
    d->draw_points(points, count, color, alpha, d->user);
}

void device_draw_triangle_fan(const polygon *poly, int32_t flags)
{
    // Fewer than three vertices hold no triangle, and the GL version reads vertices[0] without
    // looking at count.
    if (!poly || poly->count < 3) return;
    const wm_draw_ops *d = draw_device();
    d->draw_triangle_fan(poly->vertices, poly->count, flags, d->user);
}
