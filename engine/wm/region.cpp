// region: banded rectangle lists with union, subtraction and point test.
#include "engine/wm/region.h"

#include "engine/base/mem.h"

namespace {

inline int32_t min32(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

inline int32_t max32(int32_t a, int32_t b)
{
    return a > b ? a : b;
}

void make_empty(region *r)
{
    r->count = 0;
    r->type = REGION_EMPTY;
    r->extents = region_rect{0, 0, 0, 0};
}

// Set when append_rect drops a rectangle, so that an operation knows
// whether its result holds everything it was given.
thread_local bool t_dropped = false;

// Appends one rectangle, doubling the array first while fewer than two
// places are left. When the array cannot grow and is full, the rectangle is
// dropped: the region keeps what it has so far.
void append_rect(region *r, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (r->count >= r->capacity - 1) {
        const int64_t grown = (int64_t)r->capacity * 2;
        void *bigger = grown <= INT32_MAX
                           ? bmem_resize(r->rects, (uint64_t)grown * sizeof(region_rect))
                           : nullptr;
        if (bigger) {
            r->rects = static_cast<region_rect *>(bigger);
            r->capacity = (int32_t)grown;
        }
        if (r->count >= r->capacity) {
            t_dropped = true;
            return;
        }
    }
    r->rects[r->count++] = region_rect{x1, y1, x2, y2};
}

// The end of the band that starts at r: the first rectangle with another y1.
const region_rect *band_end(const region_rect *r, const region_rect *end)
{
    const int32_t y1 = r->y1;
    while (r != end && r->y1 == y1)
        r++;
    return r;
}

// Adds the interval x1..x2 of the band top..bottom to a union result,
// widening the last rectangle when it is in this band and reaches x1.
void union_merge(region *result, int32_t x1, int32_t x2, int32_t top, int32_t bottom)
{
    if (result->count > 0) {
        region_rect &last = result->rects[result->count - 1];
        if (last.y1 == top && last.y2 == bottom && last.x2 >= x1) {
            if (last.x2 < x2) last.x2 = x2;
            return;
        }
    }
    append_rect(result, x1, top, x2, bottom);
}

} // namespace

region *GdAllocRegion()
{
    region *r = static_cast<region *>(bmem_new(sizeof(region), __func__));
    if (!r) return nullptr;
    r->rects = static_cast<region_rect *>(bmem_new(sizeof(region_rect), __func__));
    if (!r->rects) {
        bmem_free(r);
        return nullptr;
    }
    r->capacity = 1;
    make_empty(r);
    return r;
}

region *region_alloc_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    region *r = GdAllocRegion();
    if (r) region_set_rect(r, x1, y1, x2, y2);
    return r;
}

void region_destroy(region *r)
{
    if (!r) return;
    bmem_free(r->rects);
    bmem_free(r);
}

void region_set_rect(region *r, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (x1 == x2 || y1 == y2) {
        make_empty(r);
        return;
    }
    r->rects[0] = region_rect{x1, y1, x2, y2};
    r->count = 1;
    r->extents = r->rects[0];
    r->type = REGION_SIMPLE;
}

void region_copy(region *dest, const region *src)
{
    if (dest == src) return;
    if (dest->capacity < src->count) {
        void *bigger = bmem_resize(dest->rects, (uint64_t)src->count * sizeof(region_rect));
        if (!bigger) return;
        dest->rects = static_cast<region_rect *>(bigger);
        dest->capacity = src->count;
    }
    dest->count = src->count;
    dest->extents = src->extents;
    dest->type = src->type;
    bmem_copy(dest->rects, src->rects, (uint64_t)src->count * sizeof(region_rect));
}

void region_set_extents(region *r)
{
    if (r->count == 0) {
        r->extents = region_rect{0, 0, 0, 0};
        return;
    }
    region_rect e = r->rects[0];
    e.y2 = r->rects[r->count - 1].y2;
    for (int32_t i = 1; i < r->count; i++) {
        e.x1 = min32(e.x1, r->rects[i].x1);
        e.x2 = max32(e.x2, r->rects[i].x2);
    }
    r->extents = e;
}

int region_point_in(const region *r, int32_t x, int32_t y)
{
    if (r->count == 0) return 0;
    const region_rect &e = r->extents;
    if (x < e.x1 || x >= e.x2 || y < e.y1 || y >= e.y2) return 0;
    for (int32_t i = 0; i < r->count; i++) {
        const region_rect &b = r->rects[i];
        // Bands are sorted from the top: once a band starts below y, no
        // later rectangle can hold the point.
        if (b.y1 > y) break;
        if (y < b.y2 && x >= b.x1 && x < b.x2) return 1;
    }
    return 0;
}

int32_t region_coalesce(region *r, int32_t prev, int32_t cur)
{
    region_rect *rects = r->rects;
    const int32_t end = r->count;
    const int32_t prev_count = cur - prev;

    // Measure the current band; when more bands follow it, the band the
    // next call must compare against is the last one of the region.
    int32_t cur_count = 0;
    const int32_t band_y1 = rects[cur].y1;
    int32_t i = cur;
    while (i < end && rects[i].y1 == band_y1) {
        i++;
        cur_count++;
    }
    int32_t last_band = cur;
    if (i < end) {
        last_band = end - 1;
        while (last_band > 0 && rects[last_band - 1].y1 == rects[end - 1].y1)
            last_band--;
    }

    if (cur_count == 0 || cur_count != prev_count) return last_band;
    if (rects[prev].y2 != rects[cur].y1) return last_band;
    for (int32_t k = 0; k < cur_count; k++) {
        if (rects[prev + k].x1 != rects[cur + k].x1 || rects[prev + k].x2 != rects[cur + k].x2)
            return last_band;
    }

    // The bands hold the same intervals and touch: stretch the previous
    // one down over the current one and close the gap.
    const int32_t new_y2 = rects[cur].y2;
    for (int32_t k = 0; k < prev_count; k++)
        rects[prev + k].y2 = new_y2;
    for (int32_t k = cur + cur_count; k < end; k++)
        rects[k - cur_count] = rects[k];
    r->count -= cur_count;
    if (i == end) return prev;
    return last_band - cur_count;
}

void REGION_RegionOp(region *result, const region *a, const region *b, region_overlap_fn overlap,
                     region_nonoverlap_fn nonoverlap_a, region_nonoverlap_fn nonoverlap_b)
{
    // The result may be one of the operands: read both through copies of
    // their fields and keep the result's old array until the walk is done.
    const region_rect *r1 = a->rects;
    const region_rect *r1_end = r1 + a->count;
    const region_rect *r2 = b->rects;
    const region_rect *r2_end = r2 + b->count;
    const int32_t a_y1 = a->extents.y1;
    const int32_t b_y1 = b->extents.y1;
    region_rect *old_rects = result->rects;
    const int32_t old_capacity = result->capacity;

    int64_t capacity = 2 * (int64_t)max32(a->count, b->count);
    if (capacity < 1) capacity = 1;
    region_rect *rects = capacity <= INT32_MAX
                             ? static_cast<region_rect *>(
                                   bmem_new((uint64_t)capacity * sizeof(region_rect), __func__))
                             : nullptr;
    result->count = 0;
    if (!rects) {
        // The old array stays so that the region remains usable later.
        result->rects = old_rects;
        result->capacity = old_capacity;
        return;
    }
    result->rects = rects;
    result->capacity = (int32_t)capacity;

    int32_t ybot = min32(a_y1, b_y1);
    int32_t prev_band = 0;
    while (r1 != r1_end && r2 != r2_end) {
        const region_rect *r1_band_end = band_end(r1, r1_end);
        const region_rect *r2_band_end = band_end(r2, r2_end);

        // First the rows where only one operand has a band, down to where
        // the other's band starts.
        int32_t ytop;
        int32_t cur_band = result->count;
        if (r1->y1 < r2->y1) {
            const int32_t top = max32(r1->y1, ybot);
            const int32_t bottom = min32(r1->y2, r2->y1);
            if (top != bottom && nonoverlap_a) nonoverlap_a(result, r1, r1_band_end, top, bottom);
            ytop = r2->y1;
        } else if (r2->y1 < r1->y1) {
            const int32_t top = max32(r2->y1, ybot);
            const int32_t bottom = min32(r2->y2, r1->y1);
            if (top != bottom && nonoverlap_b) nonoverlap_b(result, r2, r2_band_end, top, bottom);
            ytop = r1->y1;
        } else {
            ytop = r1->y1;
        }
        if (result->count != cur_band) prev_band = region_coalesce(result, prev_band, cur_band);

        // Then the rows both bands cover.
        ybot = min32(r1->y2, r2->y2);
        cur_band = result->count;
        if (ybot > ytop) overlap(result, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
        if (result->count != cur_band) prev_band = region_coalesce(result, prev_band, cur_band);

        if (r1->y2 == ybot) r1 = r1_band_end;
        if (r2->y2 == ybot) r2 = r2_band_end;
    }

    // What is left of one operand lies below everything of the other.
    const int32_t cur_band = result->count;
    if (r1 != r1_end && nonoverlap_a) {
        while (r1 != r1_end) {
            const region_rect *r1_band_end = band_end(r1, r1_end);
            nonoverlap_a(result, r1, r1_band_end, max32(r1->y1, ybot), r1->y2);
            r1 = r1_band_end;
        }
    } else if (r2 != r2_end && nonoverlap_b) {
        while (r2 != r2_end) {
            const region_rect *r2_band_end = band_end(r2, r2_end);
            nonoverlap_b(result, r2, r2_band_end, max32(r2->y1, ybot), r2->y2);
            r2 = r2_band_end;
        }
    }
    if (result->count != cur_band) region_coalesce(result, prev_band, cur_band);

    // Give back what the doubling left unused.
    if (result->count < result->capacity / 2) {
        if (result->count > 0) {
            void *smaller =
                bmem_resize(result->rects, (uint64_t)result->count * sizeof(region_rect));
            if (smaller) {
                result->rects = static_cast<region_rect *>(smaller);
                result->capacity = result->count;
            }
        } else {
            void *one = bmem_new(sizeof(region_rect), __func__);
            if (one) {
                bmem_free(result->rects);
                result->rects = static_cast<region_rect *>(one);
                result->capacity = 1;
            }
        }
    }
    bmem_free(old_rects);
}

void region_union_nonoverlap(region *result, const region_rect *r, const region_rect *r_end,
                             int32_t top, int32_t bottom)
{
    for (; r != r_end; r++)
        append_rect(result, r->x1, top, r->x2, bottom);
}

void region_subtract_nonoverlap(region *result, const region_rect *r, const region_rect *r_end,
                                int32_t top, int32_t bottom)
{
    region_union_nonoverlap(result, r, r_end, top, bottom);
}

void region_union_overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                          const region_rect *r2, const region_rect *r2_end, int32_t top,
                          int32_t bottom)
{
    // Merge the two x-sorted lists; on equal x1 the second operand goes
    // first, which gives the same intervals either way.
    while (r1 != r1_end && r2 != r2_end) {
        if (r1->x1 < r2->x1) {
            union_merge(result, r1->x1, r1->x2, top, bottom);
            r1++;
        } else {
            union_merge(result, r2->x1, r2->x2, top, bottom);
            r2++;
        }
    }
    for (; r1 != r1_end; r1++)
        union_merge(result, r1->x1, r1->x2, top, bottom);
    for (; r2 != r2_end; r2++)
        union_merge(result, r2->x1, r2->x2, top, bottom);
}

void region_subtract_overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                             const region_rect *r2, const region_rect *r2_end, int32_t top,
                             int32_t bottom)
{
    int32_t x = r1->x1;
    // Moves to the next minuend rectangle, starting x at its left edge.
    auto next_minuend = [&]() {
        r1++;
        if (r1 != r1_end) x = r1->x1;
    };
    while (r1 != r1_end && r2 != r2_end) {
        if (r2->x2 <= x) {
            // The subtrahend lies left of what is left of the minuend.
            r2++;
        } else if (r2->x1 <= x) {
            // The subtrahend covers the minuend's left part.
            x = r2->x2;
            if (x >= r1->x2)
                next_minuend();
            else
                r2++;
        } else if (r2->x1 < r1->x2) {
            // The part left of the subtrahend survives.
            append_rect(result, x, top, r2->x1, bottom);
            x = r2->x2;
            if (x >= r1->x2)
                next_minuend();
            else
                r2++;
        } else {
            // The subtrahend starts right of the minuend.
            if (r1->x2 > x) append_rect(result, x, top, r1->x2, bottom);
            next_minuend();
        }
    }
    while (r1 != r1_end) {
        if (x < r1->x2) append_rect(result, x, top, r1->x2, bottom);
        next_minuend();
    }
}

void region_union(region *result, const region *a, const region *b)
{
    if (a == b || a->count == 0) {
        if (result != b) region_copy(result, b);
        return;
    }
    if (b->count == 0) {
        if (result != a) region_copy(result, a);
        return;
    }
    const region_rect ea = a->extents;
    const region_rect eb = b->extents;
    if (a->count == 1 && ea.x1 <= eb.x1 && ea.y1 <= eb.y1 && ea.x2 >= eb.x2 && ea.y2 >= eb.y2) {
        if (result != a) region_copy(result, a);
        return;
    }
    if (b->count == 1 && eb.x1 <= ea.x1 && eb.y1 <= ea.y1 && eb.x2 >= ea.x2 && eb.y2 >= ea.y2) {
        if (result != b) region_copy(result, b);
        return;
    }
    t_dropped = false;
    REGION_RegionOp(result, a, b, region_union_overlap, region_union_nonoverlap,
                    region_union_nonoverlap);
    // The bounding box is the union of both extents whenever every
    // rectangle fitted; it is measured when some were dropped for want of
    // memory.
    if (t_dropped || result->count == 0)
        region_set_extents(result);
    else
        result->extents = region_rect{min32(ea.x1, eb.x1), min32(ea.y1, eb.y1),
                                      max32(ea.x2, eb.x2), max32(ea.y2, eb.y2)};
    result->type = result->count ? REGION_COMPLEX : REGION_EMPTY;
}

void region_subtract(region *result, const region *a, const region *b)
{
    const region_rect ea = a->extents;
    const region_rect eb = b->extents;
    if (a->count == 0 || b->count == 0 || eb.x1 >= ea.x2 || ea.x1 >= eb.x2 || eb.y1 >= ea.y2 ||
        ea.y1 >= eb.y2) {
        if (result != a) region_copy(result, a);
        return;
    }
    REGION_RegionOp(result, a, b, region_subtract_overlap, region_subtract_nonoverlap, nullptr);
    region_set_extents(result);
    result->type = result->count ? REGION_COMPLEX : REGION_EMPTY;
}
