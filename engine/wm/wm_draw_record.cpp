// draw_record: the recording drawing device of the unit tests.
#include "engine/wm/wm_draw_record.h"

#include <string.h>

#include "engine/wm/wm_image.h"

namespace {

// Records drawing calls for the unit tests: the functions of the table note their arguments in the
// wm_draw_record that arrives as the user pointer. draw_record_select clears that record, stores
// it in the one shared table and selects the table, so a second selection moves the recording to
// the new record. Counters go on rising once their arrays are full, so a reader must bound an
// index by the array size as well as by the count.
wm_draw_record *rec_of(void *user)
{
    return static_cast<wm_draw_record *>(user);
}

void rec_line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color, int32_t alpha,
              void *user)
{
    wm_draw_record *r = rec_of(user);
    if (r->line_count < WM_RECORD_KEEP) r->lines[r->line_count] = {x1, y1, x2, y2, color, alpha};
    r->line_count++;
}

void rec_points(const int16_t *points, int32_t count, uint32_t, int32_t, void *user)
{
    wm_draw_record *r = rec_of(user);
    r->point_calls++;
    r->point_total += count;
    // A point is 4 bytes. Of 300 points the first 256 are kept, which fills the array; after a
    // shorter call the entries past its count are left from earlier ones.
    const int32_t keep = count < WM_RECORD_KEEP ? count : WM_RECORD_KEEP;
    memcpy(r->points, points, (size_t)keep * 4);
}

void rec_fan(const polygon_vertex *vertices, int32_t count, int32_t flags, void *user)
{
    wm_draw_record *r = rec_of(user);
    if (r->fan_count < 16) {
        wm_record_fan &f = r->fans[r->fan_count];
        f.count = count;
        f.flags = flags;
        // f.count keeps the full number even when only the first 64 vertices are stored.
        for (int32_t i = 0; i < count && i < 64; i++)
            f.vertices[i] = vertices[i];
    }
    r->fan_count++;
}

void rec_image(int32_t x, int32_t y, int32_t width, int32_t height, const image *img,
               float source_x, float source_y, float source_width, float source_height, void *user)
{
    wm_draw_record *r = rec_of(user);
    // Texture, colour and transparency are copied so that the record shows their values at the
    // time of the call, even if the image changes later.
    if (r->image_count < WM_RECORD_KEEP)
        r->images[r->image_count] = {x,
                                     y,
                                     width,
                                     height,
                                     img,
                                     img->texture,
                                     img->color,
                                     img->transparency,
                                     source_x,
                                     source_y,
                                     source_width,
                                     source_height};
    r->image_count++;
}

uint32_t rec_texture_new(void *user)
{
    return (uint32_t)++rec_of(user)->textures_made;
}

void rec_upload(uint32_t texture, int32_t texture_xsize, int32_t texture_ysize, int32_t flags,
                const void *pixels, void *user)
{
    wm_draw_record *r = rec_of(user);
    if (r->upload_count < 16) {
        wm_record_upload &u = r->uploads[r->upload_count];
        u.texture = texture;
        u.texture_xsize = texture_xsize;
        u.texture_ysize = texture_ysize;
        u.flags = flags;
        const int32_t bpp = (flags & IMAGE_RGBA) ? 4 : 1;
        // The size limits the copy to the pixels there are: a 1 x 1 alpha image gives one byte and
        // the other seven stay 0. The product is 64-bit so that large sizes don't overflow.
        const int64_t have = (int64_t)texture_xsize * texture_ysize * bpp;
        memset(u.first_bytes, 0, sizeof(u.first_bytes));
        memcpy(u.first_bytes, pixels, (size_t)(have < 8 ? have : 8));
    }
    r->upload_count++;
}

void rec_delete(uint32_t texture, void *user)
{
    wm_draw_record *r = rec_of(user);
    if (r->delete_count < 16) r->deleted[r->delete_count] = texture;
    r->delete_count++;
}

wm_draw_ops record_ops = {
    "record",        rec_line,   rec_points, rec_fan, rec_image,
    rec_texture_new, rec_upload, rec_delete, nullptr,
};

} // namespace

void draw_record_select(wm_draw_record *rec)
{
    // This also sets textures_made to 0, so texture names start again at 1.
    memset(rec, 0, sizeof(*rec));
    record_ops.user = rec;
    draw_device_select(&record_ops);
}
