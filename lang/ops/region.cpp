// Container regions: clipping of a region against one container, or of a
// destination and a source region against their two containers at once.
//
// Every sum and comparison runs in 64-bit, so that no offset, size or moved
// start can wrap past a test; the values written back are limited to the
// 32-bit range, and whenever one of them had to be limited the region is
// empty (its xsize or ysize is 0 or less), so the walk touches nothing.
#include "lang/ops/region.h"

namespace {

int32_t narrow(int64_t v)
{
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

} // namespace

int vel_vm_clip_region(const vel_vm_container *c, int32_t *x, int32_t *y, int32_t *xsize,
                       int32_t *ysize)
{
    int64_t rx = *x, ry = *y, rw = *xsize, rh = *ysize;
    int result = 0;
    if (rw == 0 && rh == 0) {
        rx = 0;
        ry = 0;
        rw = c->xsize;
        rh = c->ysize;
    }
    if (rh != 0) {
        if (rx < 0) {
            rw += rx;
            rx = 0;
        }
        if (ry < 0) {
            rh += ry;
            ry = 0;
        }
        if (rw <= 0 || rh <= 0) {
            result = 1;
        } else {
            if (rx + rw > c->xsize) rw = (int64_t)c->xsize - rx;
            if (ry + rh > c->ysize) rh = (int64_t)c->ysize - ry;
        }
    } else {
        if (rx < 0) {
            rw += rx;
            rx = 0;
        }
        if (rw <= 0) {
            result = 1;
        } else {
            if (rx + rw > c->size) rw = c->size - rx;
            rh = 1;
            // A one-dimensional region is one run from element x; a row
            // left in y would move the walk past the range checked here.
            ry = 0;
        }
    }
    *x = narrow(rx);
    *y = narrow(ry);
    *xsize = narrow(rw);
    *ysize = narrow(rh);
    return result;
}

int vel_vm_clip_region_pair(const vel_vm_container *dest, const vel_vm_container *src,
                            int32_t *dest_x, int32_t *dest_y, int32_t *src_x, int32_t *src_y,
                            int32_t *xsize, int32_t *ysize)
{
    int64_t dx = *dest_x, dy = *dest_y, sx = *src_x, sy = *src_y, w = *xsize, h = *ysize;
    int result = 0;
    if (w == 0 && h == 0) {
        dx = 0;
        dy = 0;
        w = dest->xsize;
        h = dest->ysize;
    }
    if (h != 0) {
        if (dx < 0) {
            w += dx;
            sx -= dx;
            dx = 0;
        }
        if (dy < 0) {
            h += dy;
            sy -= dy;
            dy = 0;
        }
        if (sx < 0) {
            w += sx;
            dx -= sx;
            sx = 0;
        }
        if (sy < 0) {
            h += sy;
            dy -= sy;
            sy = 0;
        }
        if (w <= 0 || h <= 0) {
            result = 1;
        } else {
            if (dx + w > dest->xsize) w = (int64_t)dest->xsize - dx;
            if (dy + h > dest->ysize) h = (int64_t)dest->ysize - dy;
            if (sx + w > src->xsize) w = (int64_t)src->xsize - sx;
            if (sy + h > src->ysize) h = (int64_t)src->ysize - sy;
        }
    } else {
        if (dx < 0) {
            w += dx;
            sx -= dx;
            dx = 0;
        }
        if (sx < 0) {
            w += sx;
            dx -= sx;
            sx = 0;
        }
        if (w <= 0) {
            result = 1;
        } else {
            if (dx + w > dest->size) w = dest->size - dx;
            if (sx + w > src->size) w = src->size - sx;
            h = 1;
            // Both runs start at their element offsets; rows left in the
            // y values would move the walks past the ranges checked here.
            dy = 0;
            sy = 0;
        }
    }
    *dest_x = narrow(dx);
    *dest_y = narrow(dy);
    *src_x = narrow(sx);
    *src_y = narrow(sy);
    *xsize = narrow(w);
    *ysize = narrow(h);
    return result;
}
