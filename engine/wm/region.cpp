// region: banded rectangle lists with union, subtraction and point test.
#include "engine/wm/region.h"

#include <algorithm>
#include <cstring>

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

// While a small operation runs into the stack array of try_small_sweep,
// this holds that array's size and growth only doubles the capacity the
// region would have; growing past the stack array fails and sets
// t_small_overflow, which sends the operation down the ordinary path.
thread_local int32_t t_small_limit = 0;
thread_local bool t_small_grew = false;
thread_local bool t_small_overflow = false;

// Doubles the array; false when it cannot grow.
bool grow_once(region *r)
{
    const int64_t grown = (int64_t)r->capacity * 2;
    if (t_small_limit) {
        if (grown > t_small_limit) {
            t_small_overflow = true;
            return false;
        }
        r->capacity = (int32_t)grown;
        t_small_grew = true;
        return true;
    }
    void *bigger =
        grown <= INT32_MAX ? bmem_resize(r->rects, (uint64_t)grown * sizeof(region_rect)) : nullptr;
    if (!bigger) return false;
    r->rects = static_cast<region_rect *>(bigger);
    r->capacity = (int32_t)grown;
    return true;
}

// The rare half of append_rect, out of the band loops: grows the array, or
// drops the rectangle when it cannot.
__attribute__((noinline)) void append_growing(region *r, const region_rect &q)
{
    grow_once(r);
    if (r->count >= r->capacity) {
        t_dropped = true;
        return;
    }
    r->rects[r->count++] = q;
}

// Appends one rectangle, doubling the array first while fewer than two
// places are left. When the array cannot grow and is full, the rectangle is
// dropped: the region keeps what it has so far.
inline void append_rect(region *r, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (r->count < r->capacity - 1)
        r->rects[r->count++] = region_rect{x1, y1, x2, y2};
    else
        append_growing(r, region_rect{x1, y1, x2, y2});
}

// Makes room for n rectangles appended at once, growing the array exactly
// as n calls of append_rect would: each append that finds fewer than two
// places left doubles it first. Returns how many of the n fit; as with
// single appends, those that do not are dropped.
int32_t reserve_rects_growing(region *r, int32_t n)
{
    // x is the count seen by the next append that has to grow the array.
    const int64_t last = (int64_t)r->count + n - 1;
    int64_t x = r->count;
    for (;;) {
        if (x < (int64_t)r->capacity - 1) x = r->capacity - 1;
        if (x > last || !grow_once(r)) break;
        x++;
    }
    const int64_t room = (int64_t)r->capacity - r->count;
    if (room >= n) return n;
    t_dropped = true;
    return (int32_t)room;
}

// The usual case in line: the n rectangles leave at least one place free,
// so no single append among them would have grown the array.
inline int32_t reserve_rects(region *r, int32_t n)
{
    if ((int64_t)r->count + n < (int64_t)r->capacity) return n;
    return reserve_rects_growing(r, n);
}

// The end of the band that starts at r: the first rectangle with another y1.
const region_rect *band_end(const region_rect *r, const region_rect *end)
{
    const int32_t y1 = r->y1;
    while (r != end && r->y1 == y1)
        r++;
    return r;
}

// The first rectangle at or after r that reaches below row limit. Band
// bottoms never decrease along a region's rectangles, so it is found by
// halving.
const region_rect *first_reaching_below(const region_rect *r, const region_rect *end, int32_t limit)
{
    return std::partition_point(r, end, [limit](const region_rect &q) { return q.y2 <= limit; });
}

// Appends the rectangles [r, end) of one band with the rows top..bottom:
// the non-overlap work of union and subtraction, making room once.
void copy_band(region *result, const region_rect *r, const region_rect *end, int32_t top,
               int32_t bottom)
{
    const int32_t n = reserve_rects(result, (int32_t)(end - r));
    region_rect *out = result->rects + result->count;
    for (int32_t i = 0; i < n; i++)
        out[i] = region_rect{r[i].x1, top, r[i].x2, bottom};
    result->count += n;
}

// Appends the whole bands [r, end) unchanged, as many rectangles as fit.
void copy_bands(region *result, const region_rect *r, const region_rect *end)
{
    const int32_t n = reserve_rects(result, (int32_t)(end - r));
    std::memcpy(result->rects + result->count, r, (size_t)n * sizeof(region_rect));
    result->count += n;
}

// Whether the n rectangles of the band at prev and those of the band at cur
// hold the same intervals and the first ends where the second starts.
bool bands_join(const region_rect *prev, const region_rect *cur, int32_t n)
{
    if (n == 0 || prev->y2 != cur->y1) return false;
    for (int32_t k = 0; k < n; k++) {
        if (prev[k].x1 != cur[k].x1 || prev[k].x2 != cur[k].x2) return false;
    }
    return true;
}

// Stretches the n rectangles at prev down to row y2.
void stretch_band(region_rect *prev, int32_t n, int32_t y2)
{
    for (int32_t k = 0; k < n; k++)
        prev[k].y2 = y2;
}

// region_coalesce for the usual case where the band starting at cur is the
// region's last: its size is known without measuring, and nothing follows
// it that would have to move down.
int32_t coalesce_last(region *r, int32_t prev, int32_t cur)
{
    const int32_t n = r->count - cur;
    if (cur - prev != n || !bands_join(r->rects + prev, r->rects + cur, n)) return cur;
    stretch_band(r->rects + prev, n, r->rects[cur].y2);
    r->count = cur;
    return prev;
}

// region_coalesce for the bands appended last, at the end of the walk: of
// them only the first can join the band before it, since an operand's own
// adjacent bands always differ, and no later call needs the returned start.
void coalesce_first_of_rest(region *r, int32_t prev, int32_t cur)
{
    const int32_t n = cur - prev;
    region_rect *rects = r->rects;
    // The band at cur must have exactly n rectangles.
    if (n <= 0 || cur + n > r->count || rects[cur + n - 1].y1 != rects[cur].y1) return;
    if (cur + n < r->count && rects[cur + n].y1 == rects[cur].y1) return;
    if (!bands_join(rects + prev, rects + cur, n)) return;
    stretch_band(rects + prev, n, rects[cur].y2);
    std::memmove(rects + cur, rects + cur + n, (size_t)(r->count - cur - n) * sizeof(region_rect));
    r->count -= n;
}

// Copies the bands [r, end) of one operand, which lie above everything of
// the other operand still to come; the first may already be cut at row
// ybot. Only the first can coalesce with what the result holds: an
// operand's own adjacent bands always differ. Returns the start of the
// result's last band, for the next coalescing.
int32_t copy_run(region *result, const region_rect *r, const region_rect *end, int32_t ybot,
                 int32_t prev_band)
{
    const region_rect *first_end = band_end(r, end);
    int32_t cur = result->count;
    copy_band(result, r, first_end, max32(r->y1, ybot), r->y2);
    if (result->count != cur) prev_band = coalesce_last(result, prev_band, cur);
    if (first_end == end) return prev_band;

    const region_rect *last_band = end - 1;
    while (last_band > first_end && last_band[-1].y1 == last_band->y1)
        last_band--;
    cur = result->count;
    const int32_t rest = (int32_t)(end - first_end);
    if (reserve_rects(result, rest) == rest) {
        copy_bands(result, first_end, end);
        return cur + (int32_t)(last_band - first_end);
    }
    // Not everything fits: band by band, so that what is dropped and what
    // coalesces is what single appends give.
    for (const region_rect *p = first_end; p != end;) {
        const region_rect *e = band_end(p, end);
        cur = result->count;
        copy_band(result, p, e, p->y1, p->y2);
        if (result->count != cur) prev_band = coalesce_last(result, prev_band, cur);
        p = e;
    }
    return prev_band;
}

// The band work of an operation. COPIES says that the non-overlap work
// appends each rectangle of the band unchanged between top and bottom,
// which lets the walk copy whole runs of bands that only one operand
// covers; a null non-overlap function emits nothing for that operand.
struct callback_ops {
    static constexpr bool COPIES = false;
    region_overlap_fn overlap;
    region_nonoverlap_fn nonoverlap_a, nonoverlap_b;
    bool has_a() const { return nonoverlap_a != nullptr; }
    bool has_b() const { return nonoverlap_b != nullptr; }
};

inline void union_overlap_in(region *result, const region_rect *r1, const region_rect *r1_end,
                             const region_rect *r2, const region_rect *r2_end, int32_t top,
                             int32_t bottom);
inline void subtract_overlap_in(region *result, const region_rect *r1,
                                const region_rect *r1_end, const region_rect *r2,
                                const region_rect *r2_end, int32_t top, int32_t bottom);

// Union and subtraction: both copy the bands only the first operand covers;
// union also copies those only the second covers, subtraction drops them.
// Their band merging is compiled into the walk rather than called.
template <bool UNION> struct copying_ops {
    static constexpr bool KEEP_B = UNION;
    static constexpr bool COPIES = true;
    static void overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                        const region_rect *r2, const region_rect *r2_end, int32_t top,
                        int32_t bottom)
    {
        if (UNION)
            union_overlap_in(result, r1, r1_end, r2, r2_end, top, bottom);
        else
            subtract_overlap_in(result, r1, r1_end, r2, r2_end, top, bottom);
    }
    static constexpr region_nonoverlap_fn nonoverlap_a = region_union_nonoverlap;
    static constexpr region_nonoverlap_fn nonoverlap_b = KEEP_B ? region_union_nonoverlap : nullptr;
    static constexpr bool has_a() { return true; }
    static constexpr bool has_b() { return KEEP_B; }
};

using union_ops = copying_ops<true>;
using subtract_ops = copying_ops<false>;

// The intervals of one band of a union result, taken in order of x1 and
// merged: the open interval grows while the next one reaches it, and is
// appended once the next one starts beyond it.
struct union_band {
    region *result;
    int32_t top, bottom;
    int32_t x1, x2;
    bool open;

    void take(const region_rect &r)
    {
        if (open && x2 >= r.x1) {
            if (x2 < r.x2) x2 = r.x2;
            return;
        }
        if (open) append_rect(result, x1, top, x2, bottom);
        x1 = r.x1;
        x2 = r.x2;
        open = true;
    }

    void finish()
    {
        if (open) append_rect(result, x1, top, x2, bottom);
    }
};

inline __attribute__((always_inline)) void union_overlap_in(
    region *result, const region_rect *r1, const region_rect *r1_end, const region_rect *r2,
    const region_rect *r2_end, int32_t top, int32_t bottom)
{
    // Merge the two x-sorted lists; on equal x1 the second operand goes
    // first, which gives the same intervals either way.
    union_band band = {result, top, bottom, 0, 0, false};
    while (r1 != r1_end && r2 != r2_end) {
        if (r1->x1 < r2->x1)
            band.take(*r1++);
        else
            band.take(*r2++);
    }
    for (; r1 != r1_end; r1++)
        band.take(*r1);
    for (; r2 != r2_end; r2++)
        band.take(*r2);
    band.finish();
}

inline __attribute__((always_inline)) void subtract_overlap_in(
    region *result, const region_rect *r1, const region_rect *r1_end, const region_rect *r2,
    const region_rect *r2_end, int32_t top, int32_t bottom)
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

} // namespace

region *GdAllocRegion()
{
    // The record and its first array in one step of the allocator; when
    // either cannot be had, neither is kept.
    void *record = nullptr, *rects = nullptr;
    if (bmem_new_pair(sizeof(region), sizeof(region_rect), __func__, &record, &rects) != 0)
        return nullptr;
    region *r = static_cast<region *>(record);
    r->rects = static_cast<region_rect *>(rects);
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
    bmem_free_pair(r->rects, r);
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

    if (cur_count != prev_count || !bands_join(rects + prev, rects + cur, cur_count))
        return last_band;

    // The bands hold the same intervals and touch: stretch the previous
    // one down over the current one and close the gap.
    stretch_band(rects + prev, prev_count, rects[cur].y2);
    for (int32_t k = cur + cur_count; k < end; k++)
        rects[k - cur_count] = rects[k];
    r->count -= cur_count;
    if (i == end) return prev;
    return last_band - cur_count;
}

namespace {

// Arrays made by the band walk carry the name of the operation it serves,
// whichever instance of it runs.
constexpr const char BAND_OP_TAG[] = "REGION_RegionOp";

// One operand of the band walk, read through copies of its fields because
// the result may be that operand and get a new array before the walk.
struct operand {
    const region_rect *rects, *end;
    int32_t y1;
};

operand operand_of(const region *r)
{
    return operand{r->rects, r->rects + r->count, r->extents.y1};
}

// The walk itself: appends the result's bands to result, whose array is
// already made and empty.
template <typename OPS>
void band_walk(region *result, const operand &oa, const operand &ob, const OPS &ops)
{
    const region_rect *r1 = oa.rects;
    const region_rect *r1_end = oa.end;
    const region_rect *r2 = ob.rects;
    const region_rect *r2_end = ob.end;
    int32_t ybot = min32(oa.y1, ob.y1);
    int32_t prev_band = 0;
    // Bands of one operand that end above row limit, where the other's
    // current band starts, are taken as one run: copied when that operand's
    // non-overlap work copies, passed over when it has none.
    auto take_run = [&](const region_rect *&r, const region_rect *r_end, int32_t limit, bool keep) {
        const region_rect *run_end = first_reaching_below(r, r_end, limit);
        if (keep) prev_band = copy_run(result, r, run_end, ybot, prev_band);
        ybot = run_end[-1].y2;
        r = run_end;
    };
    while (r1 != r1_end && r2 != r2_end) {
        if (OPS::COPIES && r1->y2 <= r2->y1) {
            take_run(r1, r1_end, r2->y1, ops.has_a());
            continue;
        }
        if (OPS::COPIES && r2->y2 <= r1->y1) {
            take_run(r2, r2_end, r1->y1, ops.has_b());
            continue;
        }
        const region_rect *r1_band_end = band_end(r1, r1_end);
        const region_rect *r2_band_end = band_end(r2, r2_end);

        // First the rows where only one operand has a band, down to where
        // the other's band starts.
        int32_t ytop;
        int32_t cur_band = result->count;
        if (r1->y1 < r2->y1) {
            const int32_t top = max32(r1->y1, ybot);
            const int32_t bottom = min32(r1->y2, r2->y1);
            if (top != bottom && ops.has_a())
                ops.nonoverlap_a(result, r1, r1_band_end, top, bottom);
            ytop = r2->y1;
        } else if (r2->y1 < r1->y1) {
            const int32_t top = max32(r2->y1, ybot);
            const int32_t bottom = min32(r2->y2, r1->y1);
            if (top != bottom && ops.has_b())
                ops.nonoverlap_b(result, r2, r2_band_end, top, bottom);
            ytop = r1->y1;
        } else {
            ytop = r1->y1;
        }
        if (result->count != cur_band) prev_band = coalesce_last(result, prev_band, cur_band);

        // Then the rows both bands cover.
        ybot = min32(r1->y2, r2->y2);
        cur_band = result->count;
        if (ybot > ytop) ops.overlap(result, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
        if (result->count != cur_band) prev_band = coalesce_last(result, prev_band, cur_band);

        if (r1->y2 == ybot) r1 = r1_band_end;
        if (r2->y2 == ybot) r2 = r2_band_end;
    }

    // What is left of one operand lies below everything of the other. Its
    // bands are appended before the one coalescing of the first with what
    // precedes it; copied whole, only the first can start below its top.
    const int32_t cur_band = result->count;
    const region_rect *rest = r1, *rest_end = r1_end;
    region_nonoverlap_fn rest_fn = ops.nonoverlap_a;
    bool rest_kept = ops.has_a();
    if (r1 == r1_end || !rest_kept) {
        rest = r2;
        rest_end = r2_end;
        rest_fn = ops.nonoverlap_b;
        rest_kept = ops.has_b();
    }
    if (rest != rest_end && rest_kept) {
        if (OPS::COPIES) {
            const region_rect *first_end = band_end(rest, rest_end);
            copy_band(result, rest, first_end, max32(rest->y1, ybot), rest->y2);
            copy_bands(result, first_end, rest_end);
        } else {
            while (rest != rest_end) {
                const region_rect *e = band_end(rest, rest_end);
                rest_fn(result, rest, e, max32(rest->y1, ybot), rest->y2);
                rest = e;
            }
        }
    }
    if (result->count != cur_band) coalesce_first_of_rest(result, prev_band, cur_band);
}

// The walk of a union or subtraction whose second operand is one
// rectangle q, the usual case of adding a window to what is covered or
// taking it from what is visible. It takes the same steps as band_walk, in
// the same order and with the same appends and coalescing, so that the
// rectangles and the array's growth are the same; only the second operand's
// bands need no searching. A union also keeps the rows only q covers.
template <bool UNION> void rect_walk(region *result, const operand &oa, const region_rect &q)
{
    const region_rect *r = oa.rects;
    const region_rect *const end = oa.end;
    int32_t ybot = min32(oa.y1, q.y1);
    int32_t prev_band = 0;
    bool q_left = true;
    while (r != end && q_left) {
        if (r->y2 <= q.y1) {
            // Bands of the first operand above q, copied as one run.
            const region_rect *run_end = first_reaching_below(r, end, q.y1);
            prev_band = copy_run(result, r, run_end, ybot, prev_band);
            ybot = run_end[-1].y2;
            r = run_end;
            continue;
        }
        if (q.y2 <= r->y1) {
            if (UNION) {
                const int32_t cur = result->count;
                append_rect(result, q.x1, max32(q.y1, ybot), q.x2, q.y2);
                if (result->count != cur) prev_band = coalesce_last(result, prev_band, cur);
            }
            ybot = q.y2;
            q_left = false;
            continue;
        }
        const region_rect *band_stop = band_end(r, end);
        int32_t ytop;
        int32_t cur_band = result->count;
        if (r->y1 < q.y1) {
            const int32_t top = max32(r->y1, ybot);
            const int32_t bottom = min32(r->y2, q.y1);
            if (top != bottom) copy_band(result, r, band_stop, top, bottom);
            ytop = q.y1;
        } else if (q.y1 < r->y1) {
            const int32_t top = max32(q.y1, ybot);
            const int32_t bottom = min32(q.y2, r->y1);
            if (UNION && top != bottom) append_rect(result, q.x1, top, q.x2, bottom);
            ytop = r->y1;
        } else {
            ytop = r->y1;
        }
        if (result->count != cur_band) prev_band = coalesce_last(result, prev_band, cur_band);

        ybot = min32(r->y2, q.y2);
        cur_band = result->count;
        if (ybot > ytop) {
            if (UNION) {
                // q's interval joins the band where its x1 puts it.
                union_band band = {result, ytop, ybot, 0, 0, false};
                const region_rect *p = r;
                for (; p != band_stop && p->x1 < q.x1; p++)
                    band.take(*p);
                band.take(q);
                for (; p != band_stop; p++)
                    band.take(*p);
                band.finish();
            } else {
                subtract_overlap_in(result, r, band_stop, &q, &q + 1, ytop, ybot);
            }
        }
        if (result->count != cur_band) prev_band = coalesce_last(result, prev_band, cur_band);

        if (q.y2 == ybot) q_left = false;
        if (r->y2 == ybot) r = band_stop;
    }

    const int32_t cur_band = result->count;
    if (r != end) {
        const region_rect *first_end = band_end(r, end);
        copy_band(result, r, first_end, max32(r->y1, ybot), r->y2);
        copy_bands(result, first_end, end);
    } else if (UNION && q_left) {
        append_rect(result, q.x1, max32(q.y1, ybot), q.x2, q.y2);
    }
    if (result->count != cur_band) coalesce_first_of_rest(result, prev_band, cur_band);
}

// The capacity the band walk starts with.
int64_t first_capacity(const region *a, const region *b)
{
    const int64_t capacity = 2 * (int64_t)max32(a->count, b->count);
    return capacity < 1 ? 1 : capacity;
}

// The band walk of REGION_RegionOp, instantiated for each kind of band work
// so that union and subtraction call their band functions directly.
template <typename OPS>
void band_sweep(region *result, const region *a, const region *b, const OPS &ops)
{
    // The result may be one of the operands: read both through copies of
    // their fields and keep the result's old array until the walk is done.
    const operand oa = operand_of(a), ob = operand_of(b);
    region_rect *old_rects = result->rects;
    const int32_t old_capacity = result->capacity;

    const int64_t capacity = first_capacity(a, b);
    region_rect *rects = capacity <= INT32_MAX
                             ? static_cast<region_rect *>(
                                   bmem_new((uint64_t)capacity * sizeof(region_rect), BAND_OP_TAG))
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

    band_walk(result, oa, ob, ops);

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
            void *one = bmem_new(sizeof(region_rect), BAND_OP_TAG);
            if (one) {
                bmem_free(result->rects);
                result->rects = static_cast<region_rect *>(one);
                result->capacity = 1;
            }
        }
    }
    bmem_free(old_rects);
}

// Rectangles a small operation builds on the stack before it knows the
// size of its result.
constexpr int32_t SMALL_RECTS = 512;

// Union and subtraction of small regions: the walk runs into a stack array
// while counting the capacity the ordinary path would reach, so that the
// result's array is made once at its final size, or the old one kept when
// it already has that size, instead of being made, grown, trimmed and the
// old one freed. The result is the same as band_sweep's. False when the
// operands are too large or the result outgrew the stack array; the caller
// then takes the ordinary path.
template <typename OPS> bool try_small_sweep(region *result, const region *a, const region *b)
{
    const int64_t first = first_capacity(a, b);
    if (first > SMALL_RECTS) return false;
    region_rect stack[SMALL_RECTS];
    region scratch = {(int32_t)first, 0, REGION_EMPTY, stack, region_rect{0, 0, 0, 0}};
    t_small_limit = SMALL_RECTS;
    t_small_grew = false;
    t_small_overflow = false;
    if (b->count == 1)
        rect_walk<OPS::KEEP_B>(&scratch, operand_of(a), b->rects[0]);
    else
        band_walk(&scratch, operand_of(a), operand_of(b), OPS{});
    t_small_limit = 0;
    if (t_small_overflow) {
        t_dropped = false;
        return false;
    }

    // The capacity after the ordinary path's trimming.
    const int32_t n = scratch.count;
    int32_t capacity = scratch.capacity;
    if (n < capacity / 2) capacity = n > 0 ? n : 1;

    region_rect *rects = nullptr;
    if (t_small_grew) {
        // The ordinary path grows its first array by resizing; do the same
        // in one step, so that a refused growth still ends in that path's
        // dropping of rectangles.
        rects = static_cast<region_rect *>(
            bmem_new((uint64_t)first * sizeof(region_rect), BAND_OP_TAG));
        if (!rects) return false;
        void *grown = bmem_resize(rects, (uint64_t)scratch.capacity * sizeof(region_rect));
        if (!grown) {
            bmem_free(rects);
            return false;
        }
        rects = static_cast<region_rect *>(grown);
        if (capacity != scratch.capacity) {
            void *trimmed = bmem_resize(rects, (uint64_t)capacity * sizeof(region_rect));
            if (trimmed)
                rects = static_cast<region_rect *>(trimmed);
            else
                capacity = scratch.capacity;
        }
    } else if (result->capacity == capacity &&
               std::memcmp(bmem_get_name(result->rects), BAND_OP_TAG, sizeof BAND_OP_TAG) == 0) {
        // The old array has the size and name of the one the walk would
        // make, and the operands have been read: it takes the rectangles.
        rects = result->rects;
    } else {
        rects = static_cast<region_rect *>(
            bmem_new((uint64_t)capacity * sizeof(region_rect), BAND_OP_TAG));
        if (!rects) {
            // As when the ordinary path cannot make its array.
            result->count = 0;
            return true;
        }
    }
    std::memcpy(rects, stack, (size_t)n * sizeof(region_rect));
    if (rects != result->rects) bmem_free(result->rects);
    result->rects = rects;
    result->capacity = capacity;
    result->count = n;
    return true;
}

} // namespace

void REGION_RegionOp(region *result, const region *a, const region *b, region_overlap_fn overlap,
                     region_nonoverlap_fn nonoverlap_a, region_nonoverlap_fn nonoverlap_b)
{
    band_sweep(result, a, b, callback_ops{overlap, nonoverlap_a, nonoverlap_b});
}

void region_union_nonoverlap(region *result, const region_rect *r, const region_rect *r_end,
                             int32_t top, int32_t bottom)
{
    copy_band(result, r, r_end, top, bottom);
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
    union_overlap_in(result, r1, r1_end, r2, r2_end, top, bottom);
}

void region_subtract_overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                             const region_rect *r2, const region_rect *r2_end, int32_t top,
                             int32_t bottom)
{
    subtract_overlap_in(result, r1, r1_end, r2, r2_end, top, bottom);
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
    if (!try_small_sweep<union_ops>(result, a, b)) band_sweep(result, a, b, union_ops{});
    // The bounding box is the union of both extents whenever every
    // rectangle fitted; it is measured when some were dropped for want of
    // memory.
    if (t_dropped || result->count == 0)
        region_set_extents(result);
    else
        result->extents = region_rect{min32(ea.x1, eb.x1), min32(ea.y1, eb.y1), max32(ea.x2, eb.x2),
                                      max32(ea.y2, eb.y2)};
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
    if (!try_small_sweep<subtract_ops>(result, a, b)) band_sweep(result, a, b, subtract_ops{});
    region_set_extents(result);
    result->type = result->count ? REGION_COMPLEX : REGION_EMPTY;
}
