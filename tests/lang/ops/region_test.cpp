// Region clipping against one container and against a destination and a
// source: the three forms, the cuts at the near and far edges, and values
// at the ends of the 32-bit range that must not wrap past the tests.
#include "lang/ops/region.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

vel_vm_container shape(int32_t xsize, int32_t ysize)
{
    vel_vm_container c = {};
    c.type = VEL_INT8;
    c.xsize = xsize;
    c.ysize = ysize;
    c.size = (int64_t)xsize * ysize;
    return c;
}

struct rect {
    int32_t x, y, xsize, ysize;
};

bool operator==(const rect &a, const rect &b)
{
    return a.x == b.x && a.y == b.y && a.xsize == b.xsize && a.ysize == b.ysize;
}

std::ostream &operator<<(std::ostream &o, const rect &r)
{
    return o << "{" << r.x << ", " << r.y << ", " << r.xsize << ", " << r.ysize << "}";
}

struct one_case {
    const char *name;
    int32_t cx, cy;
    rect in;
    int result;
    rect out; // checked when result is 0
};

const one_case ONE_CASES[] = {
    {"whole", 320, 200, {0, 0, 0, 0}, 0, {0, 0, 320, 200}},
    {"1d cut at the start", 10, 10, {-3, 0, 10, 0}, 0, {0, 0, 7, 1}},
    {"1d cut at the end", 10, 10, {95, 0, 10, 0}, 0, {95, 0, 5, 1}},
    {"1d inside", 10, 10, {20, 0, 30, 0}, 0, {20, 0, 30, 1}},
    {"2d cut at the left", 10, 10, {-2, 1, 5, 2}, 0, {0, 1, 3, 2}},
    {"2d cut at the top", 10, 10, {1, -3, 2, 5}, 0, {1, 0, 2, 2}},
    {"2d cut right and bottom", 10, 10, {8, 7, 5, 5}, 0, {8, 7, 2, 3}},
    {"width 0 with height", 10, 10, {0, 0, 0, 5}, 1, {}},
    {"2d nothing left at the left", 10, 10, {-5, 0, 5, 1}, 1, {}},
    {"2d nothing left at the top", 10, 10, {0, -1, 3, 1}, 1, {}},
    {"1d nothing left", 10, 10, {-4, 0, 4, 0}, 1, {}},
    {"1d negative count", 10, 10, {3, 0, -1, 0}, 1, {}},
    {"2d negative height", 10, 10, {3, 0, 1, -2}, 1, {}},
    // Regions starting at or past the far edges pass with nothing to walk.
    {"x at the right edge", 10, 10, {10, 0, 3, 1}, 0, {10, 0, 0, 1}},
    {"y past the bottom", 10, 10, {0, 12, 3, 1}, 0, {0, 12, 3, -2}},
    {"1d at the last element", 10, 10, {100, 0, 3, 0}, 0, {100, 0, 0, 1}},
    // x + xsize past INT32_MAX must still be cut, not wrap negative.
    {"2d x and xsize huge",
     10,
     10,
     {INT32_MAX, 0, INT32_MAX, 1},
     0,
     {INT32_MAX, 0, 10 - INT32_MAX, 1}},
    {"2d y and ysize huge",
     10,
     10,
     {0, INT32_MAX, 1, INT32_MAX},
     0,
     {0, INT32_MAX, 1, 10 - INT32_MAX}},
    {"1d x and count huge",
     10,
     10,
     {INT32_MAX, 0, INT32_MAX, 0},
     0,
     {INT32_MAX, 0, 100 - INT32_MAX, 1}},
    {"2d most negative x and width", 10, 10, {INT32_MIN, 0, INT32_MIN, 1}, 1, {}},
    {"2d near cut then far cut", 10, 10, {-1, 0, INT32_MAX, 1}, 0, {0, 0, 10, 1}},
    // A one-dimensional run starts at element x whatever y says.
    {"1d row ignored", 10, 10, {95, 7, 10, 0}, 0, {95, 0, 5, 1}},
};

class ClipRegion : public ::testing::TestWithParam<one_case> {};

TEST_P(ClipRegion, Clips)
{
    const one_case &k = GetParam();
    const vel_vm_container c = shape(k.cx, k.cy);
    rect r = k.in;
    ASSERT_EQ(vel_vm_clip_region(&c, &r.x, &r.y, &r.xsize, &r.ysize), k.result);
    if (k.result == 0) {
        EXPECT_EQ(r, k.out);
        // Whatever is left to walk lies inside the container.
        if (r.xsize > 0 && r.ysize > 0) {
            EXPECT_LE((int64_t)r.y * c.xsize + r.x + (int64_t)(r.ysize - 1) * c.xsize + r.xsize,
                      c.size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipRegion, ::testing::ValuesIn(ONE_CASES),
                         [](const ::testing::TestParamInfo<one_case> &i) {
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return s;
                         });

struct pair_rect {
    int32_t dx, dy, sx, sy, xsize, ysize;
};

bool operator==(const pair_rect &a, const pair_rect &b)
{
    return a.dx == b.dx && a.dy == b.dy && a.sx == b.sx && a.sy == b.sy && a.xsize == b.xsize &&
           a.ysize == b.ysize;
}

std::ostream &operator<<(std::ostream &o, const pair_rect &r)
{
    return o << "{" << r.dx << ", " << r.dy << ", " << r.sx << ", " << r.sy << ", " << r.xsize
             << ", " << r.ysize << "}";
}

struct pair_case {
    const char *name;
    int32_t dcx, dcy, scx, scy;
    pair_rect in;
    int result;
    pair_rect out;
};

const pair_case PAIR_CASES[] = {
    {"dest left cut moves the source", 10, 10, 10, 10, {-2, 0, 4, 0, 5, 1}, 0, {0, 0, 6, 0, 3, 1}},
    {"source left cut moves the dest", 10, 10, 10, 10, {3, 0, -1, 0, 5, 1}, 0, {4, 0, 0, 0, 4, 1}},
    {"dest top cut moves the source", 10, 10, 10, 10, {0, -2, 0, 1, 1, 4}, 0, {0, 0, 0, 3, 1, 2}},
    {"source top cut moves the dest", 10, 10, 10, 10, {0, 1, 0, -3, 1, 4}, 0, {0, 4, 0, 0, 1, 1}},
    {"whole from the dest, narrow source",
     10,
     10,
     6,
     10,
     {5, 5, 2, 0, 0, 0},
     0,
     {0, 0, 2, 0, 4, 10}},
    {"whole, short source", 10, 10, 10, 4, {0, 0, 0, 1, 0, 0}, 0, {0, 0, 0, 1, 10, 3}},
    {"1d by running index", 10, 10, 7, 3, {5, 0, -2, 0, 30, 0}, 0, {7, 0, 0, 0, 21, 1}},
    {"1d dest end", 10, 10, 7, 3, {90, 0, 0, 0, 15, 0}, 0, {90, 0, 0, 0, 10, 1}},
    {"1d rows ignored", 10, 10, 10, 10, {1, 4, 2, 6, 3, 0}, 0, {1, 0, 2, 0, 3, 1}},
    {"width 0 with height", 10, 10, 10, 10, {0, 0, 0, 0, 0, 5}, 1, {}},
    {"nothing left after both cuts", 10, 10, 10, 10, {-1, 0, -5, 0, 5, 1}, 1, {}},
    {"1d nothing left", 10, 10, 10, 10, {-3, 0, 0, 0, 3, 0}, 1, {}},
    {"dest past the right edge", 10, 10, 10, 10, {10, 0, 0, 0, 4, 1}, 0, {10, 0, 0, 0, 0, 1}},
    // Moving a source start near INT32_MAX must not wrap it negative.
    {"moved source start huge",
     10,
     10,
     10,
     10,
     {-10, 0, INT32_MAX, 0, 20, 1},
     0,
     {0, 0, INT32_MAX, 0, INT32_MIN + 1, 1}},
    {"moved dest start huge 1d",
     10,
     10,
     10,
     10,
     {INT32_MAX, 0, -10, 0, 20, 0},
     0,
     {INT32_MAX, 0, 0, 0, 100 - INT32_MAX - 10, 1}},
    {"huge width both sides", 10, 10, 10, 10, {5, 0, 5, 0, INT32_MAX, 1}, 0, {5, 0, 5, 0, 5, 1}},
};

class ClipRegionPair : public ::testing::TestWithParam<pair_case> {};

TEST_P(ClipRegionPair, Clips)
{
    const pair_case &k = GetParam();
    const vel_vm_container d = shape(k.dcx, k.dcy), s = shape(k.scx, k.scy);
    pair_rect r = k.in;
    ASSERT_EQ(vel_vm_clip_region_pair(&d, &s, &r.dx, &r.dy, &r.sx, &r.sy, &r.xsize, &r.ysize),
              k.result);
    if (k.result == 0) {
        EXPECT_EQ(r, k.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClipRegionPair, ::testing::ValuesIn(PAIR_CASES),
                         [](const ::testing::TestParamInfo<pair_case> &i) {
                             std::string s = i.param.name;
                             for (char &ch : s)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return s;
                         });

// Every region that clipping lets through with something to walk lies inside
// both containers, over a grid of awkward values.
TEST(ClipRegionPair, WalkStaysInside)
{
    const int32_t vals[] = {INT32_MIN, INT32_MIN + 1, -1000,         -7,       -1, 0, 1, 3, 6, 7,
                            9,         1000,          INT32_MAX - 1, INT32_MAX};
    const vel_vm_container d = shape(7, 5), s = shape(4, 9);
    for (int32_t a : vals)
        for (int32_t b : vals)
            for (int32_t w : vals)
                for (int32_t h : {0, 1, 3, -1, INT32_MAX}) {
                    pair_rect r = {a, 0, b, 0, w, h};
                    if (h != 0) {
                        r.dy = a / 2;
                        r.sy = b / 3;
                    }
                    if (vel_vm_clip_region_pair(&d, &s, &r.dx, &r.dy, &r.sx, &r.sy, &r.xsize,
                                                &r.ysize) != 0)
                        continue;
                    if (r.xsize <= 0 || r.ysize <= 0) continue;
                    ASSERT_GE(r.dx, 0);
                    ASSERT_GE(r.sx, 0);
                    if (h == 0) {
                        EXPECT_LE((int64_t)r.dx + r.xsize, d.size);
                        EXPECT_LE((int64_t)r.sx + r.xsize, s.size);
                    } else {
                        EXPECT_LE((int64_t)r.dx + r.xsize, d.xsize);
                        EXPECT_LE((int64_t)r.dy + r.ysize, d.ysize);
                        EXPECT_LE((int64_t)r.sx + r.xsize, s.xsize);
                        EXPECT_LE((int64_t)r.sy + r.ysize, s.ysize);
                    }
                }
}

} // namespace
