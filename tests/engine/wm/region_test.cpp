// Regions: the band structure of known results, random unions and
// subtractions against a pixel bitmap, and growth failures.
#include "engine/wm/region.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/failing_realloc.h"
#include "tests/support/test_support.h"

// Rectangles compare and print by their four edges; both must sit beside
// the record's own namespace for the test macros to find them.
static bool operator==(const region_rect &a, const region_rect &b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

static void PrintTo(const region_rect &r, std::ostream *os)
{
    *os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}

namespace {

using rects = std::vector<region_rect>;

class RegionTest : public ::testing::Test {
  protected:
    void SetUp() override { test_base_start(); }
    void TearDown() override
    {
        g_fail_realloc_from = 0;
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }
};

rects rects_of(const region *r)
{
    return rects(r->rects, r->rects + r->count);
}

// Checks every invariant of the band structure and the extents; merged
// asks in addition that no two rectangles of a band touch.
void expect_well_formed(const region *r, bool merged)
{
    ASSERT_GE(r->capacity, 1);
    ASSERT_LE(r->count, r->capacity);
    ASSERT_EQ((uint64_t)r->capacity * sizeof(region_rect), bmem_get_size(r->rects));
    if (r->count == 0) {
        EXPECT_EQ(r->type, REGION_EMPTY);
        EXPECT_EQ(r->extents, (region_rect{0, 0, 0, 0}));
        return;
    }
    EXPECT_NE(r->type, REGION_EMPTY);
    region_rect e = r->rects[0];
    int32_t band = 0;       // start of the current band
    int32_t prev_band = -1; // start of the band before it
    for (int32_t i = 0; i < r->count; i++) {
        const region_rect &b = r->rects[i];
        ASSERT_LT(b.x1, b.x2) << "rectangle " << i;
        ASSERT_LT(b.y1, b.y2) << "rectangle " << i;
        e.x1 = std::min(e.x1, b.x1);
        e.x2 = std::max(e.x2, b.x2);
        if (i > band && b.y1 == r->rects[band].y1) {
            ASSERT_EQ(b.y2, r->rects[band].y2) << "rectangle " << i;
            const region_rect &left = r->rects[i - 1];
            if (merged)
                ASSERT_LT(left.x2, b.x1) << "touching rectangles at " << i;
            else
                ASSERT_LE(left.x2, b.x1) << "overlapping rectangles at " << i;
            continue;
        }
        if (i > 0) {
            ASSERT_GE(b.y1, r->rects[band].y2) << "bands overlap at " << i;
            // A band that touches the one above must differ from it.
            if (b.y1 == r->rects[band].y2) {
                int32_t n = i - band;
                int32_t m = 0;
                bool same = true;
                while (i + m < r->count && r->rects[i + m].y1 == b.y1) {
                    if (m >= n || r->rects[i + m].x1 != r->rects[band + m].x1 ||
                        r->rects[i + m].x2 != r->rects[band + m].x2)
                        same = false;
                    m++;
                }
                EXPECT_FALSE(same && m == n) << "uncoalesced bands at " << i;
            }
        }
        prev_band = band;
        band = i;
    }
    (void)prev_band;
    e.y2 = r->rects[r->count - 1].y2;
    EXPECT_EQ(r->extents, e);
}

region *make_region(const rects &list)
{
    region *r = GdAllocRegion();
    region *one = GdAllocRegion();
    for (const region_rect &b : list) {
        region_set_rect(one, b.x1, b.y1, b.x2, b.y2);
        region_union(r, r, one);
    }
    region_destroy(one);
    return r;
}

TEST_F(RegionTest, NewRegionsAndSetRect)
{
    region *r = GdAllocRegion();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 1);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->type, REGION_EMPTY);
    EXPECT_STREQ(bmem_get_name(r), "GdAllocRegion");
    EXPECT_STREQ(bmem_get_name(r->rects), "GdAllocRegion");

    region_set_rect(r, 3, 4, 10, 12);
    EXPECT_EQ(r->type, REGION_SIMPLE);
    EXPECT_EQ(rects_of(r), (rects{{3, 4, 10, 12}}));
    EXPECT_EQ(r->extents, (region_rect{3, 4, 10, 12}));

    // A rectangle without width or height is no pixel at all.
    region_set_rect(r, 5, 1, 5, 9);
    EXPECT_EQ(r->type, REGION_EMPTY);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->extents, (region_rect{0, 0, 0, 0}));
    region_destroy(r);
    region_destroy(nullptr);

    region *q = region_alloc_rect(0, 0, 2, 2);
    EXPECT_EQ(q->type, REGION_SIMPLE);
    EXPECT_EQ(region_point_in(q, 1, 1), 1);
    region_destroy(q);
}

struct op_case {
    const char *name;
    bool subtract;
    rects a, b, expected;
};

TEST_F(RegionTest, KnownResults)
{
    const op_case cases[] = {
        {"touching in a band merge", false, {{0, 0, 10, 10}}, {{10, 0, 20, 10}}, {{0, 0, 20, 10}}},
        {"touching bands coalesce", false, {{0, 0, 10, 10}}, {{0, 10, 10, 20}}, {{0, 0, 10, 20}}},
        {"overlapping union splits bands",
         false,
         {{0, 0, 10, 10}},
         {{5, 5, 15, 15}},
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
        {"disjoint union keeps both in one band",
         false,
         {{20, 0, 30, 5}},
         {{0, 0, 10, 5}},
         {{0, 0, 10, 5}, {20, 0, 30, 5}}},
        {"a hole leaves four rectangles in three bands",
         true,
         {{0, 0, 20, 20}},
         {{5, 5, 15, 15}},
         {{0, 0, 20, 5}, {0, 5, 5, 15}, {15, 5, 20, 15}, {0, 15, 20, 20}}},
        {"subtracting outside the extents keeps the minuend",
         true,
         {{0, 0, 10, 10}, {20, 0, 30, 10}},
         {{40, 40, 50, 50}},
         {{0, 0, 10, 10}, {20, 0, 30, 10}}},
        {"subtracting a cover leaves nothing", true, {{2, 2, 8, 8}}, {{0, 0, 10, 10}}, {}},
        {"subtracting a middle column",
         true,
         {{0, 0, 30, 10}},
         {{10, 0, 20, 10}},
         {{0, 0, 10, 10}, {20, 0, 30, 10}}},
        {"subtracting the right edge",
         true,
         {{0, 0, 30, 10}},
         {{20, -5, 40, 5}},
         {{0, 0, 20, 5}, {0, 5, 30, 10}}},
        {"one subtrahend spans two minuend rectangles",
         true,
         {{0, 0, 10, 4}, {20, 0, 30, 4}},
         {{5, 0, 25, 4}},
         {{0, 0, 5, 4}, {25, 0, 30, 4}}},
    };
    for (const op_case &c : cases) {
        SCOPED_TRACE(c.name);
        region *a = make_region(c.a);
        region *b = make_region(c.b);
        region *out = GdAllocRegion();
        if (c.subtract)
            region_subtract(out, a, b);
        else
            region_union(out, a, b);
        EXPECT_EQ(rects_of(out), c.expected);
        expect_well_formed(out, !c.subtract);
        region_destroy(a);
        region_destroy(b);
        region_destroy(out);
    }
}

TEST_F(RegionTest, SubtractFromItselfGivesEmpty)
{
    region *a = make_region({{0, 0, 10, 10}, {5, 5, 20, 20}});
    region_subtract(a, a, a);
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->type, REGION_EMPTY);
    EXPECT_EQ(a->extents, (region_rect{0, 0, 0, 0}));
    expect_well_formed(a, true);
    // The emptied region stays usable.
    region *b = region_alloc_rect(1, 1, 3, 3);
    region_union(a, a, b);
    EXPECT_EQ(rects_of(a), (rects{{1, 1, 3, 3}}));
    region_destroy(a);
    region_destroy(b);
}

TEST_F(RegionTest, PointTestExcludesRightAndBottomEdges)
{
    region *r = make_region({{0, 0, 10, 10}, {20, 0, 30, 10}});
    struct {
        int32_t x, y, inside;
    } points[] = {{0, 0, 1},  {9, 9, 1},  {10, 5, 0}, {5, 10, 0}, {15, 5, 0},
                  {20, 0, 1}, {29, 9, 1}, {30, 0, 0}, {-1, 0, 0}, {0, -1, 0}};
    for (const auto &p : points)
        EXPECT_EQ(region_point_in(r, p.x, p.y), p.inside) << p.x << "," << p.y;
    region *empty = GdAllocRegion();
    EXPECT_EQ(region_point_in(empty, 0, 0), 0);
    region_destroy(empty);
    region_destroy(r);
}

TEST_F(RegionTest, CopyGrowsToTheSourceCount)
{
    region *src = make_region({{0, 0, 2, 2}, {4, 0, 6, 2}, {8, 0, 10, 2}});
    region *dst = GdAllocRegion();
    region_copy(dst, src);
    EXPECT_EQ(dst->capacity, 3);
    EXPECT_EQ(rects_of(dst), rects_of(src));
    EXPECT_EQ(dst->type, src->type);
    EXPECT_EQ(dst->extents, src->extents);
    region_copy(dst, dst);
    EXPECT_EQ(rects_of(dst), rects_of(src));
    region_destroy(src);
    region_destroy(dst);
}

// The operations on a 64 x 64 area, checked pixel by pixel against plain
// bitmaps that undergo the same unions and subtractions.
constexpr int kSide = 64;
using bitmap = std::vector<uint8_t>;

void paint(bitmap &bm, const region_rect &b, uint8_t v)
{
    for (int y = b.y1; y < b.y2; y++)
        for (int x = b.x1; x < b.x2; x++)
            bm[(size_t)y * kSide + x] = v;
}

// The one banded form of a set of pixels: each row cut into its runs, and
// runs of touching rows with the same runs joined into one band. A region
// whose rectangles are not exactly these holds a band it should have
// coalesced, a rectangle it should have merged, or a pixel it should not.
rects canonical_rects(const bitmap &bm)
{
    auto runs_of_row = [&](int y) {
        std::vector<std::pair<int, int>> runs;
        for (int x = 0; x < kSide; x++) {
            if (!bm[(size_t)y * kSide + x]) continue;
            const int x1 = x;
            while (x < kSide && bm[(size_t)y * kSide + x])
                x++;
            runs.push_back({x1, x});
        }
        return runs;
    };
    rects out;
    for (int y = 0; y < kSide;) {
        const auto runs = runs_of_row(y);
        int y2 = y + 1;
        while (y2 < kSide && runs_of_row(y2) == runs)
            y2++;
        for (const auto &run : runs)
            out.push_back({run.first, y, run.second, y2});
        y = y2;
    }
    return out;
}

void expect_matches(const region *r, const bitmap &bm)
{
    ASSERT_EQ(rects_of(r), canonical_rects(bm));
    bitmap drawn(kSide * kSide, 0);
    for (int32_t i = 0; i < r->count; i++)
        paint(drawn, r->rects[i], 1);
    for (int y = 0; y < kSide; y++) {
        for (int x = 0; x < kSide; x++) {
            const uint8_t want = bm[(size_t)y * kSide + x];
            ASSERT_EQ(drawn[(size_t)y * kSide + x], want) << "pixel " << x << "," << y;
            ASSERT_EQ(region_point_in(r, x, y), want) << "point " << x << "," << y;
        }
    }
}

region_rect random_rect(std::mt19937 &rng, int longest)
{
    std::uniform_int_distribution<int> pos(0, kSide - 1);
    std::uniform_int_distribution<int> len(1, longest);
    region_rect b;
    b.x1 = pos(rng);
    b.y1 = pos(rng);
    b.x2 = std::min(kSide, b.x1 + len(rng));
    b.y2 = std::min(kSide, b.y1 + len(rng));
    return b;
}

TEST_F(RegionTest, RandomOperationsMatchABitmap)
{
    std::mt19937 rng(20261221);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        // Two regions built from random rectangles, one of them by unions
        // only, the other mixing unions and subtractions.
        region *a = GdAllocRegion();
        region *b = GdAllocRegion();
        region *one = GdAllocRegion();
        bitmap bma(kSide * kSide, 0), bmb(kSide * kSide, 0);
        // The later rounds use many more and smaller rectangles, so that long runs of
        // bands lie above, between and below the other operand's.
        const int most = round < 200 ? 12 : 60;
        const int longest = round < 200 ? kSide / 3 : 8;
        const int na = 1 + (int)(rng() % most);
        for (int i = 0; i < na; i++) {
            const region_rect r = random_rect(rng, longest);
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            region_union(a, a, one);
            paint(bma, r, 1);
        }
        ASSERT_NO_FATAL_FAILURE(expect_well_formed(a, true));
        ASSERT_NO_FATAL_FAILURE(expect_matches(a, bma));
        const int nb = 1 + (int)(rng() % most);
        for (int i = 0; i < nb; i++) {
            const region_rect r = random_rect(rng, longest);
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            const bool sub = rng() % 3 == 0;
            if (sub)
                region_subtract(b, b, one);
            else
                region_union(b, one, b);
            paint(bmb, r, sub ? 0 : 1);
        }
        ASSERT_NO_FATAL_FAILURE(expect_well_formed(b, false));
        ASSERT_NO_FATAL_FAILURE(expect_matches(b, bmb));

        // a - b and a + b into a third region, then in place into a.
        region *out = GdAllocRegion();
        bitmap diff(kSide * kSide), sum(kSide * kSide);
        for (size_t i = 0; i < diff.size(); i++) {
            diff[i] = bma[i] && !bmb[i];
            sum[i] = bma[i] || bmb[i];
        }
        region_subtract(out, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_well_formed(out, false));
        ASSERT_NO_FATAL_FAILURE(expect_matches(out, diff));
        const int32_t diff_capacity = out->capacity;
        region_union(out, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_well_formed(out, false));
        ASSERT_NO_FATAL_FAILURE(expect_matches(out, sum));
        // The band walk called with the band functions as callbacks gives
        // the same rectangles as the operations that call them directly.
        region *walked = GdAllocRegion();
        REGION_RegionOp(walked, a, b, region_union_overlap, region_union_nonoverlap,
                        region_union_nonoverlap);
        EXPECT_EQ(rects_of(walked), rects_of(out));
        // Without a short cut (two regions of several rectangles with
        // overlapping extents) the operations also end with the array the
        // band walk leaves, however they build it.
        const region_rect ea = a->extents, eb = b->extents;
        const bool walks = a->count > 1 && b->count > 1 && eb.x1 < ea.x2 && ea.x1 < eb.x2 &&
                           eb.y1 < ea.y2 && ea.y1 < eb.y2;
        if (walks) {
            EXPECT_EQ(walked->capacity, out->capacity);
        }
        REGION_RegionOp(walked, a, b, region_subtract_overlap, region_subtract_nonoverlap, nullptr);
        EXPECT_EQ(rects_of(walked), canonical_rects(diff));
        if (walks) {
            EXPECT_EQ(walked->capacity, diff_capacity);
        }
        region_destroy(walked);
        region *b_copy = GdAllocRegion();
        region_copy(b_copy, b);
        region_subtract(b_copy, a, b_copy);
        ASSERT_NO_FATAL_FAILURE(expect_matches(b_copy, diff));
        region_destroy(b_copy);
        region_subtract(a, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_matches(a, diff));
        region_union(b, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_matches(b, sum));

        region_destroy(a);
        region_destroy(b);
        region_destroy(one);
        region_destroy(out);
    }
}

// Adding or taking one rectangle has a walk of its own; it must end exactly
// as the band walk does, rectangles and array size alike, whether the
// result is the first operand itself or a region of its own.
TEST_F(RegionTest, OneRectangleOperationsEndLikeTheBandWalk)
{
    struct {
        const char *name;
        void (*op)(region *, const region *, const region *);
        region_overlap_fn overlap;
        region_nonoverlap_fn only_b;
    } ops[] = {
        {"union", region_union, region_union_overlap, region_union_nonoverlap},
        {"subtract", region_subtract, region_subtract_overlap, nullptr},
    };
    std::mt19937 rng(20261227);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE(round);
        region *a = GdAllocRegion();
        region *one = GdAllocRegion();
        const int steps = 1 + (int)(rng() % (round < 200 ? 12 : 50));
        for (int i = 0; i < steps; i++) {
            const region_rect r = random_rect(rng, round < 200 ? kSide / 3 : 8);
            region_set_rect(one, r.x1, r.y1, r.x2, r.y2);
            if (rng() % 4 == 0)
                region_subtract(a, a, one);
            else
                region_union(a, a, one);
        }
        const region_rect q = random_rect(rng, kSide / 2);
        region_set_rect(one, q.x1, q.y1, q.x2, q.y2);
        const region_rect e = a->extents;
        // When neither operation takes a short cut.
        const bool overlap = a->count > 0 && q.x1 < e.x2 && e.x1 < q.x2 && q.y1 < e.y2 &&
                             e.y1 < q.y2;
        const bool union_walks =
            a->count > 0 &&
            !(a->count == 1 && e.x1 <= q.x1 && e.y1 <= q.y1 && e.x2 >= q.x2 && e.y2 >= q.y2) &&
            !(q.x1 <= e.x1 && q.y1 <= e.y1 && q.x2 >= e.x2 && q.y2 >= e.y2);
        for (const auto &o : ops) {
            SCOPED_TRACE(o.name);
            const bool walks = o.only_b ? union_walks : overlap;
            region *walked = GdAllocRegion();
            REGION_RegionOp(walked, a, one, o.overlap, region_union_nonoverlap, o.only_b);
            region *apart = GdAllocRegion();
            o.op(apart, a, one);
            region *in_place = GdAllocRegion();
            region_copy(in_place, a);
            o.op(in_place, in_place, one);
            if (walks) {
                EXPECT_EQ(rects_of(apart), rects_of(walked));
                EXPECT_EQ(apart->capacity, walked->capacity);
                EXPECT_EQ(rects_of(in_place), rects_of(walked));
                EXPECT_EQ(in_place->capacity, walked->capacity);
            }
            EXPECT_EQ(rects_of(in_place), rects_of(apart));
            ASSERT_NO_FATAL_FAILURE(expect_well_formed(in_place, false));
            region_destroy(walked);
            region_destroy(apart);
            region_destroy(in_place);
        }
        region_destroy(a);
        region_destroy(one);
    }
}

TEST_F(RegionTest, FailedGrowthDropsRectanglesButKeepsAValidRegion)
{
    // Eight columns crossed by eight rows give about eighty rectangles, far
    // more than the band walk's first array of sixteen; growth beyond 32 is
    // refused, so the union keeps what fitted and must still be sound.
    rects columns, rows;
    for (int i = 0; i < 8; i++) {
        columns.push_back({i * 8, 0, i * 8 + 2, 64});
        rows.push_back({0, i * 8 + 4, 64, i * 8 + 6});
    }
    region *a = make_region(columns);
    region *b = make_region(rows);
    ASSERT_EQ(a->count, 8);
    ASSERT_EQ(b->count, 8);
    g_fail_realloc_from = 33 * sizeof(region_rect) + sizeof(bmem_block);
    region *out = GdAllocRegion();
    region_union(out, a, b);
    g_fail_realloc_from = 0;
    EXPECT_GT(out->count, 8);
    EXPECT_LE(out->count, 32);
    expect_well_formed(out, true);
    bitmap truth(kSide * kSide, 0), drawn(kSide * kSide, 0);
    for (const region_rect &r : columns)
        paint(truth, r, 1);
    for (const region_rect &r : rows)
        paint(truth, r, 1);
    for (int32_t i = 0; i < out->count; i++)
        paint(drawn, out->rects[i], 1);
    for (size_t i = 0; i < truth.size(); i++)
        ASSERT_LE(drawn[i], truth[i]) << "pixel " << i % kSide << "," << i / kSide;

    // Without the limit the same union is complete.
    region_union(out, a, b);
    expect_matches(out, truth);

    // A copy that cannot grow leaves its destination as it was.
    region *small = region_alloc_rect(0, 0, 1, 1);
    g_fail_realloc_from = 1;
    region_copy(small, b);
    g_fail_realloc_from = 0;
    EXPECT_EQ(rects_of(small), (rects{{0, 0, 1, 1}}));
    EXPECT_EQ(small->type, REGION_SIMPLE);

    region_destroy(a);
    region_destroy(b);
    region_destroy(out);
    region_destroy(small);
}

} // namespace
