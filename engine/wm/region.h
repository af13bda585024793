// region: sets of pixels as lists of non-overlapping rectangles in y-x bands,
// with union, subtraction and point test.
//
// A non-empty region keeps these invariants, which every operation relies on
// and restores:
// - Rectangles are grouped in bands of equal y1 and y2, stored from top to
//   bottom; bands do not overlap vertically.
// - Within a band the rectangles are ordered by x1 and do not overlap; after
//   a union they do not touch either.
// - Two vertically adjacent bands never hold the same x-intervals: such bands
//   are coalesced into one as they are produced.
// - The extents are the bounding box of all rectangles (all 0 when empty).
//
// x2 and y2 are exclusive: the first column and row outside the rectangle.
// Regions are used on the main thread only and take no lock.
#pragma once

#include <stdint.h>

struct region_rect {
    int32_t x1, y1, x2, y2;
};

enum {
    REGION_EMPTY = 1,   // no rectangles
    REGION_SIMPLE = 2,  // one rectangle set by region_set_rect or region_alloc_rect
    REGION_COMPLEX = 3, // any non-empty result of union or subtraction
};

struct region {
    int32_t capacity;    // rectangles the array can hold
    int32_t count;       // rectangles in use
    int32_t type;        // REGION_EMPTY, REGION_SIMPLE or REGION_COMPLEX
    region_rect *rects;  // an engine memory block
    region_rect extents; // bounding box; all 0 when the region is empty
};

// A band callback: works on the rectangles [r1, r1_end) of one band of the
// first operand and [r2, r2_end) of one band of the second, for the rows
// top..bottom, appending its output to the region.
typedef void (*region_overlap_fn)(region *result, const region_rect *r1, const region_rect *r1_end,
                                  const region_rect *r2, const region_rect *r2_end, int32_t top,
                                  int32_t bottom);
// A callback for a band that only one operand covers.
typedef void (*region_nonoverlap_fn)(region *result, const region_rect *r, const region_rect *r_end,
                                     int32_t top, int32_t bottom);

// An empty region with room for one rectangle; null when out of memory.
region *GdAllocRegion();
// A region of one rectangle (empty when x1 = x2 or y1 = y2); null when out
// of memory.
region *region_alloc_rect(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Frees the rectangles and the record; null is ignored.
void region_destroy(region *r);

// Makes the region this one rectangle, or empty when x1 = x2 or y1 = y2.
// The caller passes x1 <= x2 and y1 <= y2.
void region_set_rect(region *r, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// dest = src. When dest cannot grow it is left unchanged.
void region_copy(region *dest, const region *src);
// result = a + b; result may be a or b.
void region_union(region *result, const region *a, const region *b);
// result = a - b; result may be a or b.
void region_subtract(region *result, const region *a, const region *b);
// 1 when (x, y) lies in one of the rectangles, else 0.
int region_point_in(const region *r, int32_t x, int32_t y);
// Recomputes the extents from the rectangles.
void region_set_extents(region *r);

// The band walk behind union and subtraction: calls overlap for every band
// both operands cover and the non-overlap callbacks (either may be null)
// for bands only one covers, coalescing bands as they are produced. The
// caller sets the result's extents and type afterwards. When the new
// rectangle array cannot be allocated the result is left empty but keeps an
// array of at least one rectangle.
void REGION_RegionOp(region *result, const region *a, const region *b, region_overlap_fn overlap,
                     region_nonoverlap_fn nonoverlap_a, region_nonoverlap_fn nonoverlap_b);
// Merges the band starting at cur into the one starting at prev when they
// touch vertically and hold the same x-intervals. Returns where the band
// that the next call must treat as the previous one starts.
int32_t region_coalesce(region *r, int32_t prev, int32_t cur);

// The band callbacks of union and subtraction.
void region_union_overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                          const region_rect *r2, const region_rect *r2_end, int32_t top,
                          int32_t bottom);
void region_union_nonoverlap(region *result, const region_rect *r, const region_rect *r_end,
                             int32_t top, int32_t bottom);
void region_subtract_overlap(region *result, const region_rect *r1, const region_rect *r1_end,
                             const region_rect *r2, const region_rect *r2_end, int32_t top,
                             int32_t bottom);
void region_subtract_nonoverlap(region *result, const region_rect *r, const region_rect *r_end,
                                int32_t top, int32_t bottom);
