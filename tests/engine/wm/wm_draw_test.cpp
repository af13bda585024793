// Drawing primitives on the recording devices: clipping of boxes, lines,
// points and polygons to the visible region, the change counter, the
// drawing state and the locks, and the software triangle.
#include "tests/engine/wm/draw_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

namespace {

// One row of the table for clip_line: the end points passed in, the expected return value and, for
// a result of 1, the expected clipped ends. Rows with result 0 leave the last four fields at 0,
// and the test does not compare them.
struct line_case {
    int32_t x1, y1, x2, y2;
    int result;
    int32_t cx1, cy1, cx2, cy2; // the clipped end points when result is 1
};

// Against [0, 20) x [0, 10).
TEST(clip_line, moves_the_end_points_onto_the_rectangle)
{
    // The rectangle is half-open, so the largest clipped values are x 19 and y 9, not 20 and 10.
    // In the diagonal row y reaches 9 first, which ends the line at (9, 9). In the last row one
    // end is left of the rectangle and the other above it, so no single side rejects both. The
    // line has x + y = -5 and still misses.
    const line_case cases[] = {
        {-10, 5, 30, 5, 1, 0, 5, 19, 5},   // across both sides
        {3, 4, 8, 6, 1, 3, 4, 8, 6},       // inside: unchanged
        {5, -5, 5, 15, 1, 5, 0, 5, 9},     // vertical across top and bottom
        {-10, -10, 30, 30, 1, 0, 0, 9, 9}, // diagonal through the corner
        {-5, 0, -1, 9, 0, 0, 0, 0, 0},     // all left of the rectangle
        {0, 10, 19, 10, 0, 0, 0, 0, 0},    // on the bottom line, which is outside
        {25, -5, 35, 20, 0, 0, 0, 0, 0},   // right of it
        {-10, 5, 5, -10, 0, 0, 0, 0, 0},   // passes the corner outside
    };
    for (const line_case &c : cases) {
        // clip_line moves the ends through its pointers, so it works on copies. The failure
        // messages can then still print the row's original input.
        int32_t x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
        const int r = clip_line(&x1, &y1, &x2, &y2, 0, 0, 20, 10);
        EXPECT_EQ(r, c.result) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
        // End points are compared only when the call and the table both say 1. A wrong result has
        // already been reported by the line above and needs no second message.
        if (r == 1 && c.result == 1) {
            EXPECT_EQ(std::make_tuple(x1, y1, x2, y2), std::make_tuple(c.cx1, c.cy1, c.cx2, c.cy2))
                << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
        }
    }
}

TEST(clip_line, long_lines_far_outside_do_not_overflow)
{
    // The x distance is 4000000000, more than a signed 32-bit integer holds (2147483647), so the
    // slope arithmetic needs a wider type.
    int32_t x1 = -2000000000, y1 = 5, x2 = 2000000000, y2 = 6;
    ASSERT_EQ(clip_line(&x1, &y1, &x2, &y2, 0, 0, 20, 10), 1);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(x2, 19);
    // At x 0 the line is half-way between y 5 and y 6, so rounding either way is accepted.
    EXPECT_TRUE(y1 == 5 || y1 == 6);
}

// Polygons that zigzag across the clip rectangle produce the most vertices
// clipping can make; the lists must hold them, with guard entries after
// them that stay untouched.
TEST(clip_polygon, zigzag_polygons_stay_within_the_lists)
{
    // The guard entries sit directly behind the list in the same struct, so a write past
    // v[WM_CLIP_VERTICES - 1] changes a guard instead of unrelated stack memory.
    struct guarded {
        polygon_vertex v[WM_CLIP_VERTICES];
        polygon_vertex guard[4];
    };
    guarded out{}, scratch{};
    polygon_vertex marker{0x7777, 0x7777, 0xDEADBEEF, 0x55};
    for (auto &g : out.guard)
        g = marker;
    for (auto &g : scratch.guard)
        g = marker;
    // The clipper gets two lists, the result and a scratch list. Both have WM_CLIP_VERTICES
    // entries and both are guarded, since either could overrun.
    polygon po = {0, out.v}, ps = {0, scratch.v};
    // A star whose points reach out of every side of the rectangle.
    polygon_vertex star[WM_POLYGON_MAX_INPUT];
    // Outer and inner points alternate. The outer ones lie at -40 or 140, beyond the clip range of
    // 10 to 90, so each point of the star can be cut off and replaced by two crossing points.
    const int16_t pts[WM_POLYGON_MAX_INPUT][2] = {{50, -40}, {60, 50}, {140, 50}, {60, 60},
                                                  {50, 140}, {40, 60}, {-40, 50}, {40, 40}};
    for (int i = 0; i < WM_POLYGON_MAX_INPUT; i++)
        star[i] = {pts[i][0], pts[i][1], 0xFFFFFF, 255};
    // Keeps the largest count of the whole sweep. Without the check on it below, the limit could
    // pass merely because no position produced many vertices.
    int32_t most = 0;
    // The offset runs from -20 to 19 in steps of 3, which changes which edges cross the sides and
    // where.
    for (int shift = 0; shift < 40; shift += 3) {
        const polygon in = {WM_POLYGON_MAX_INPUT, star};
        clip_polygon_to_rect(&in, &po, &ps, shift - 20, shift - 20, 10, 10, 80, 80);
        most = std::max(most, po.count);
        ASSERT_LE(po.count, WM_CLIP_VERTICES);
        for (int32_t i = 0; i < po.count; i++) {
            // The last four arguments are x, y, width and height, so 10 and 80 give the range 10
            // to 90. Here 90 itself is allowed: vertices lie on the boundary line, unlike the
            // pixel ends that clip_line returns.
            EXPECT_GE(po.vertices[i].x, 10);
            EXPECT_LE(po.vertices[i].x, 90);
            EXPECT_GE(po.vertices[i].y, 10);
            EXPECT_LE(po.vertices[i].y, 90);
        }
    }
    // The star goes in with 8 vertices, so a count above 8 shows that clipping added some.
    EXPECT_GT(most, 8) << "the star should clip to more vertices than the old lists held";
    for (const auto &g : out.guard)
        EXPECT_EQ(std::memcmp(&g, &marker, sizeof g), 0);
    for (const auto &g : scratch.guard)
        EXPECT_EQ(std::memcmp(&g, &marker, sizeof g), 0);
}

TEST(clip_polygon, more_vertices_than_allowed_are_refused)
{
    // One vertex more than the limit of 8, which makes the 9 that the message must name.
    polygon_vertex many[WM_POLYGON_MAX_INPUT + 1] = {};
    for (int i = 0; i <= WM_POLYGON_MAX_INPUT; i++)
        many[i] = {(int16_t)(i * 3), (int16_t)(i * i), 0, 255};
    polygon_vertex out[WM_CLIP_VERTICES], scratch[WM_CLIP_VERTICES];
    // The count starts at 5 so that the 0 expected below must have been written by the call. A
    // refusal that left the old count would make the caller draw stale vertices.
    polygon po = {5, out}, ps = {0, scratch};
    const polygon in = {WM_POLYGON_MAX_INPUT + 1, many};
    // The refusal is reported on standard output, so capturing has to start before the call.
    // GetCapturedStdout ends it again.
    testing::internal::CaptureStdout();
    clip_polygon_to_rect(&in, &po, &ps, 0, 0, 0, 0, 100, 100);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(po.count, 0);
    EXPECT_NE(said.find("clip_polygon_to_rect: 9 vertices"), std::string::npos) << said;
}

// The crossing point of an edge takes the colour and alpha of its place on
// the edge: a quarter of the way from black to white is 0x40 per channel.
TEST(clip_polygon, crossing_points_interpolate_colour_and_alpha)
{
    polygon_vertex quad[4] = {{0, 0, 0x000000, 0},
                              {256, 0, 0xFFFFFF, 255},
                              {256, 10, 0xFFFFFF, 255},
                              {0, 10, 0x000000, 0}};
    polygon_vertex out[WM_CLIP_VERTICES], scratch[WM_CLIP_VERTICES];
    polygon po = {0, out}, ps = {0, scratch};
    const polygon in = {4, quad};
    // The clip range is x 64 to 164, and y 0 to 10 lies fully inside it. Both long edges are cut
    // twice, which leaves four vertices: two at x 64 and two at x 164.
    clip_polygon_to_rect(&in, &po, &ps, 0, 0, 64, 0, 100, 100);
    ASSERT_EQ(po.count, 4);
    int found = 0;
    for (int32_t i = 0; i < po.count; i++) {
        if (po.vertices[i].x != 64) continue;
        found++;
        // 255 * 64 / 256 is 63.75, and the expected value is the truncated 63, or 0x3F. The upper
        // edge runs from black to white and the lower one from white to black, so the result must
        // not depend on the direction of the edge.
        EXPECT_EQ(po.vertices[i].color, 0x3F3F3Fu);
        EXPECT_EQ(po.vertices[i].alpha, 63);
    }
    EXPECT_EQ(found, 2);
}

// Tests that draw into win, which lies at screen (10, 20). Box fills are read back from dev, while
// lines, points and polygon fans come from rec. wm.change_counter tells how many drawing steps
// were counted.
class primitives_test : public draw_test {};

TEST_F(primitives_test, a_box_across_two_rectangles_is_drawn_as_two_pieces)
{
    // Region rectangles are screen coordinates x1, y1, x2, y2 with the right and bottom ends
    // excluded. The box covers screen x 50 to 100, so the gap from 60 to 80 splits it into 50 to
    // 60 and 80 to 100.
    set_region(win, {{10, 20, 60, 70}, {80, 20, 110, 70}});
    win_draw_begin(win);
    win_draw_box(40, 10, 50, 20, 0x123456);
    win_draw_end();
    ASSERT_EQ(dev.fill_count, 2);
    // The counter rises once per piece that reaches the device, not once per call.
    EXPECT_EQ(wm.change_counter, 2);
    // Window (40, 10) is screen (50, 30).
    EXPECT_EQ(std::make_tuple(dev.fills[0].x1, dev.fills[0].y1, dev.fills[0].x2, dev.fills[0].y2),
              std::make_tuple(50, 30, 60, 50));
    EXPECT_EQ(std::make_tuple(dev.fills[1].x1, dev.fills[1].y1, dev.fills[1].x2, dev.fills[1].y2),
              std::make_tuple(80, 30, 100, 50));
    EXPECT_EQ(dev.fills[0].color, 0x123456u);
    EXPECT_EQ(dev.fills[0].alpha, 255);
}

TEST_F(primitives_test, a_box_outside_the_region_draws_nothing)
{
    set_region(win, {{10, 20, 60, 70}, {80, 20, 110, 70}});
    win_draw_begin(win);
    // Window x 52 to 70 is screen x 62 to 80. The box ends exactly where the second rectangle
    // begins, and touching without overlap must not produce an empty fill.
    win_draw_box(52, 0, 18, 50, 0xFF);    // the gap between the rectangles
    win_draw_box(-30, -30, 20, 20, 0xFF); // above and left of the window
    win_draw_end();
    EXPECT_EQ(dev.fill_count, 0);
    // A box that is clipped away completely must not count as a change either.
    EXPECT_EQ(wm.change_counter, 0);
}

TEST_F(primitives_test, with_transparency_0_or_skipped_drawing_nothing_is_drawn)
{
    polygon_vertex v[3] = {{0, 0, 0xFF, 255}, {20, 0, 0xFF, 255}, {0, 20, 0xFF, 255}};
    const polygon p = {3, v};
    const int16_t pts[2] = {5, 5};
    // Round 0 tests the transparency and round 1 the skip flag. win_draw_begin puts the
    // transparency back to 255 and the flag back to 0, so each round tests one switch alone, and
    // the switch has to be set after it.
    for (int round = 0; round < 2; round++) {
        win_draw_begin(win);
        if (round == 0)
            wm.draw_transparency = 0;
        else
            wm.draw_skip = 1;
        win_draw_box(0, 0, 10, 10, 0xFF);
        win_draw_line(0, 0, 10, 10, 0xFF);
        win_draw_frame(0, 0, 10, 10, 0xFF);
        draw_points(pts, 0xFF, 1);
        win_draw_polygon(&p);
        win_draw_vgradient(0, 0, 10, 10, 0xFF, 0, 255);
        win_draw_hgradient(0, 0, 10, 10, 0xFF, 0, 255);
        win_draw_corners(5, 5, 10, 10, 2, 4, 0xFF);
        win_draw_end();
    }
    // The sum covers both rounds, as nothing is reset between them. One call that ignores either
    // switch makes it non-zero.
    EXPECT_EQ(dev.fill_count + rec.line_count + rec.point_calls + rec.fan_count, 0);
    EXPECT_EQ(wm.change_counter, 0);
}

TEST_F(primitives_test, begin_is_skipped_for_hidden_or_empty_windows_and_resets_the_state)
{
    win_draw_begin(win);
    EXPECT_EQ(wm.draw_skip, 0);
    EXPECT_EQ(wm.draw_target, win);
    // Values that differ from the defaults, so that the second begin has something to reset.
    // Colour, font scale and transparency must go back to white, 256 and 255, or one window's
    // settings would leak into the next.
    wm.draw_color = 1;
    wm.draw_font_scale = 77;
    wm.draw_transparency = 3;
    win_draw_begin(win);
    EXPECT_EQ(wm.draw_color, 0xFFFFFFu);
    EXPECT_EQ(wm.draw_font_scale, 256);
    EXPECT_EQ(wm.draw_transparency, 255);
    // The same window gave a skip flag of 0 above, so the empty region alone is what turns it to 1
    // here.
    set_region(win, {});
    win_draw_begin(win);
    EXPECT_EQ(wm.draw_skip, 1);
    win_draw_end();
    // After the end there is no target and the skip flag is set, so a stray drawing call has no
    // window to draw into and is skipped.
    EXPECT_EQ(wm.draw_target, nullptr);
    EXPECT_EQ(wm.draw_skip, 1);
}

// (0, 0, 9, 9) and the given-window frame of outer size 10 outline the same
// 10 x 10 square: the same four sides.
TEST_F(primitives_test, both_frames_outline_the_same_square)
{
    // Collects the recorded lines with their smaller coordinates first, so neither the direction
    // nor the order of the sides matters. A set drops duplicates, which is why line_count is
    // checked separately.
    auto sides = [&] {
        std::set<std::tuple<int, int, int, int>> s;
        for (int i = 0; i < rec.line_count; i++) {
            const wm_record_line &l = rec.lines[i];
            s.insert(std::make_tuple(std::min(l.x1, l.x2), std::min(l.y1, l.y2),
                                     std::max(l.x1, l.x2), std::max(l.y1, l.y2)));
        }
        return s;
    };
    win_draw_begin(win);
    // Here 9 is the distance to the last pixel, while draw_window_frame below takes the outer size
    // 10. Both end at screen x 10 + 9 = 19.
    win_draw_frame(0, 0, 9, 9, 0xFF);
    win_draw_end();
    EXPECT_EQ(rec.line_count, 4);
    const auto current = sides();
    // Clears the records, so that the next count and set hold the second frame alone.
    forget();
    draw_window_frame(win, 0, 0, 10, 10, 0xFF, &wm);
    EXPECT_EQ(rec.line_count, 4);
    EXPECT_EQ(sides(), current);
    const std::set<std::tuple<int, int, int, int>> square = {
        {10, 20, 19, 20}, {19, 20, 19, 29}, {10, 29, 19, 29}, {10, 20, 10, 29}};
    EXPECT_EQ(current, square);
}

TEST_F(primitives_test, a_line_is_cut_at_each_rectangle)
{
    set_region(win, {{10, 20, 60, 70}, {80, 20, 110, 70}});
    // In screen coordinates the line runs from x -10 to 210 at y 30. Line ends are inclusive, so
    // the pieces stop at 59 and 109, one less than the right ends 60 and 110 of the rectangles.
    draw_window_line(win, -20, 10, 200, 10, 0xFF00, &wm);
    ASSERT_EQ(rec.line_count, 2);
    EXPECT_EQ(std::make_tuple(rec.lines[0].x1, rec.lines[0].x2), std::make_tuple(10, 59));
    EXPECT_EQ(std::make_tuple(rec.lines[1].x1, rec.lines[1].x2), std::make_tuple(80, 109));
    EXPECT_EQ(rec.lines[0].y1, 30);
    EXPECT_EQ(wm.change_counter, 2);
}

TEST_F(primitives_test, points_outside_the_region_are_dropped_and_the_rest_drawn_at_once)
{
    set_region(win, {{10, 20, 60, 70}, {80, 20, 110, 70}});
    // Six x, y pairs in window coordinates. (60, 5) falls into the gap, and (100, 0) becomes
    // screen x 110, just past the excluded right end. (99, 49) is the last pixel of the window and
    // stays.
    const int16_t pts[] = {0, 0, 45, 5, 60, 5, 99, 49, 100, 0, 75, 10};
    win_draw_begin(win);
    draw_points(pts, 0xFF, 6);
    win_draw_end();
    EXPECT_EQ(rec.point_calls, 1);
    ASSERT_EQ(rec.point_total, 4);
    const int16_t kept[] = {10, 20, 55, 25, 109, 69, 85, 30};
    // The kept points are compared in their input order, moved by the window's (10, 20).
    EXPECT_EQ(std::memcmp(rec.points, kept, sizeof kept), 0);
    EXPECT_EQ(wm.change_counter, 1);
    // The buffer is sized for the input, not for what survives: 6 points of two 16-bit values are
    // 24 bytes, though the 4 kept points need 16.
    EXPECT_EQ(bmem_get_size(wm.points_buffer), 24u);
}

TEST_F(primitives_test, polygon_alphas_are_scaled_by_the_transparency)
{
    polygon_vertex v[3] = {{0, 0, 0xFF, 255}, {20, 0, 0xFF00, 255}, {0, 20, 0xFF0000, 100}};
    const polygon p = {3, v};
    win_draw_begin(win);
    // Set after win_draw_begin, which would otherwise put it back to 255.
    wm.draw_transparency = 128;
    wm.draw_polygon_flags = 0;
    win_draw_polygon(&p);
    win_draw_end();
    ASSERT_EQ(rec.fan_count, 1);
    const wm_record_fan &f = rec.fans[0];
    ASSERT_EQ(f.count, 3);
    // The fan's vertex order is left open for the alphas. A multiset, unlike a set, still shows
    // that 127 occurs twice.
    std::multiset<int> alphas;
    for (int i = 0; i < 3; i++)
        alphas.insert(f.vertices[i].alpha);
    // Alphas are multiplied by 128 and divided by 256, rounding down: 255 gives 127 and 100 gives
    // 50.
    EXPECT_EQ(alphas, (std::multiset<int>{127, 127, 50}));
    EXPECT_EQ(f.vertices[0].x, 10);
    EXPECT_EQ(f.vertices[0].y, 20);
}

TEST_F(primitives_test, a_vertical_gradient_is_one_fan_per_rectangle_with_flat_colour)
{
    // The lower rectangle is narrower, so the region changes shape at screen y 45 and the gradient
    // has to be split there.
    set_region(win, {{10, 20, 110, 45}, {10, 45, 60, 70}});
    win_draw_begin(win);
    win_draw_vgradient(0, 0, 100, 50, 0x00FF00, 0, 200);
    win_draw_end();
    ASSERT_EQ(rec.fan_count, 2);
    // The gradient sets this flag itself, and it is still set after win_draw_end. Code that draws
    // a polygon with its own vertex colours has to set the flags first.
    EXPECT_EQ(wm.draw_polygon_flags, WM_POLYGON_FLAT_COLOR);
    EXPECT_EQ(wm.change_counter, 2);
    // The cut at screen y 45 is half-way down: alpha 100 on both pieces.
    for (int k = 0; k < 2; k++) {
        const wm_record_fan &f = rec.fans[k];
        EXPECT_EQ(f.flags, WM_POLYGON_FLAT_COLOR);
        for (int i = 0; i < f.count; i++)
            if (f.vertices[i].y == 45) {
                // Row 45 is 25 of 50 rows down, so the alpha is 200 * 25 / 50 = 100. The upper
                // piece ends and the lower one starts on this line, and unequal values would show
                // as a seam.
                EXPECT_EQ(f.vertices[i].alpha, 100);
            }
        EXPECT_EQ(f.vertices[0].color, 0x00FF00u);
    }
}

TEST_F(primitives_test, a_horizontal_gradient_shades_from_left_to_right_at_every_height)
{
    // Two rectangles with a gap at screen x 60 to 85 cut the window across.
    set_region(win, {{10, 20, 60, 70}, {85, 20, 110, 70}});
    win_draw_begin(win);
    win_draw_hgradient(0, 0, 100, 50, 0x0000FF, 0, 200);
    win_draw_end();
    ASSERT_EQ(rec.fan_count, 2);
    EXPECT_EQ(wm.change_counter, 2);
    // Screen x 10 is the left edge and 110 the right one: the alpha grows
    // by 2 a column and must not change from top to bottom.
    const int16_t edges[2][2] = {{10, 60}, {85, 110}};
    for (int k = 0; k < 2; k++) {
        const wm_record_fan &f = rec.fans[k];
        EXPECT_EQ(f.flags, WM_POLYGON_FLAT_COLOR);
        // Counts the vertices on the left and right side of the piece. Two on each means that the
        // top and the bottom were both checked, so the alpha is known to be constant down the
        // column.
        int at_edge[2] = {0, 0};
        for (int i = 0; i < f.count; i++) {
            const polygon_vertex &v = f.vertices[i];
            EXPECT_EQ(v.color, 0x0000FFu);
            // The alpha runs from 0 to 200 over 100 columns. At the cuts this gives 100 for x 60
            // and 150 for x 85, so the second piece continues the ramp across the gap instead of
            // starting again.
            EXPECT_EQ(v.alpha, (v.x - 10) * 2) << v.x << "," << v.y;
            for (int e = 0; e < 2; e++)
                if (v.x == edges[k][e]) at_edge[e]++;
        }
        EXPECT_EQ(at_edge[0], 2) << k;
        EXPECT_EQ(at_edge[1], 2) << k;
    }
}

TEST_F(primitives_test, corners_are_eight_boxes_just_outside_the_rectangle)
{
    win_draw_begin(win);
    // The arguments are x, y, width, height, thickness t = 2 and length l = 5. On screen the
    // rectangle is x 30 to 60 and y 30 to 50. The horizontal box is t + l long because it also
    // fills the corner square that the vertical one leaves out.
    win_draw_corners(20, 10, 30, 20, 2, 5, 0xFF);
    win_draw_end();
    ASSERT_EQ(dev.fill_count, 8);
    // Top-left, as screen rectangles (x1, y1, x2, y2): (x - t, y, t, l) and
    // (x - t, y - t, t + l, t) with the window at (10, 20).
    EXPECT_EQ(std::make_tuple(dev.fills[0].x1, dev.fills[0].y1, dev.fills[0].x2, dev.fills[0].y2),
              std::make_tuple(28, 30, 30, 35));
    EXPECT_EQ(std::make_tuple(dev.fills[1].x1, dev.fills[1].y1, dev.fills[1].x2, dev.fills[1].y2),
              std::make_tuple(28, 28, 35, 30));
    // Bottom-right: (x + w, y + h - l, t, l) and (x + w - l, y + h, t + l, t).
    EXPECT_EQ(std::make_tuple(dev.fills[6].x1, dev.fills[6].y1, dev.fills[6].x2, dev.fills[6].y2),
              std::make_tuple(60, 45, 62, 50));
    EXPECT_EQ(std::make_tuple(dev.fills[7].x1, dev.fills[7].y1, dev.fills[7].x2, dev.fills[7].y2),
              std::make_tuple(55, 50, 62, 52));
}

TEST_F(primitives_test, locks_nest_on_the_gl_lock)
{
    // A value other than the default, to show that win_draw_lock resets the drawing state as well
    // as taking the lock.
    wm.draw_transparency = 10;
    win_draw_lock(win, &wm);
    EXPECT_EQ(wm.draw_transparency, 255);
    screen_lock(nullptr, &wm);
    EXPECT_EQ(wm.screen_lock_depth, 2);
    EXPECT_EQ(wm.screen_locked, 1);
    // Asks from a second thread, because the owner of a nestable lock could take it again and
    // learn nothing. A successful try is released at once, and the join comes before got is read.
    auto other_thread_gets_the_lock = [&] {
        int got = 0;
        std::thread t([&] {
            got = bmutex_trylock(&wm.gl_mutex) == 0;
            if (got) bmutex_unlock(&wm.gl_mutex);
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(other_thread_gets_the_lock());
    // The depth drops from 2 to 1, and the mutex must stay held until the outer unlock brings it
    // to 0.
    screen_unlock(nullptr, &wm);
    EXPECT_FALSE(other_thread_gets_the_lock());
    win_draw_unlock(win, &wm);
    EXPECT_EQ(wm.screen_locked, 0);
    EXPECT_TRUE(other_thread_gets_the_lock());
    // One unlock too many has to leave the depth at 0. At -1 the next lock would bring it to 0 and
    // the count would no longer match.
    screen_unlock(nullptr, &wm);
    EXPECT_EQ(wm.screen_lock_depth, 0);
}

// Gives soft_draw_triangle a black screen in memory, one 32-bit value per pixel in rows of
// wm.screen_xsize. The vector owns the pixels and wm.soft_buffer merely points into it, so the
// vector must not be resized during a test.
class soft_triangle_test : public draw_test {
  protected:
    std::vector<uint32_t> pixels;
    void SetUp() override
    {
        // The base set-up comes first because the buffer's size is taken from wm.
        draw_test::SetUp();
        pixels.assign((size_t)wm.screen_xsize * wm.screen_ysize, 0x000000);
        wm.soft_buffer = pixels.data();
        wm.draw_polygon_flags = 0;
    }
    void TearDown() override
    {
        // Cleared before the base tear-down, so wm does not keep a pointer to pixels that go away
        // with the fixture.
        wm.soft_buffer = nullptr;
        draw_test::TearDown();
    }
    // Counts exact matches in the whole buffer, so pixels drawn in a wrong place are counted too.
    int count(uint32_t color) const { return (int)std::count(pixels.begin(), pixels.end(), color); }
};

TEST_F(soft_triangle_test, fills_rows_from_top_inclusive_to_bottom_exclusive)
{
    // A right triangle with legs of 10: rows 0..9, each span ending before
    // the long edge.
    const polygon_vertex a{0, 0, 0xFFFFFF, 255}, b{10, 10, 0xFFFFFF, 255}, c{0, 10, 0xFFFFFF, 255};
    soft_draw_triangle(&a, &b, &c);
    // Row y gets the y pixels from x 0 to y - 1, so row 0 is empty and row 9 ends at x 8. Leaving
    // out the bottom row and the right end keeps triangles with a common edge from painting its
    // pixels twice.
    EXPECT_EQ(count(0xFFFFFF), 45); // 0 + 1 + ... + 9
    EXPECT_EQ(pixels[(size_t)9 * wm.screen_xsize + 8], 0xFFFFFFu);
    EXPECT_EQ(pixels[(size_t)10 * wm.screen_xsize + 0], 0u);
    EXPECT_EQ(wm.change_counter, 1);
}

TEST_F(soft_triangle_test, half_alpha_blends_and_triangles_off_screen_are_cut)
{
    // The corners lie left of and above the screen, so rows and spans have to be cut before
    // anything is written. Otherwise the writes would land outside the vector.
    const polygon_vertex a{-50, -50, 0xFFFFFF, 128}, b{400, -50, 0xFFFFFF, 128},
        c{-50, 400, 0xFFFFFF, 128};
    soft_draw_triangle(&a, &b, &c);
    // (255 * 128 + 0 * 128) >> 8 = 127 per channel.
    EXPECT_EQ(pixels[0], 0x7F7F7Fu);
    const polygon_vertex d{0, 5, 0xFF, 255}, e{30, 5, 0xFF, 255}, f{10, 5, 0xFF, 255};
    // The count is taken after the large triangle, so the comparison shows just what the flat one
    // adds. Its corners all have y 5, and with the bottom row excluded no row is left.
    const int before = count(0xFF);
    soft_draw_triangle(&d, &e, &f); // no height: nothing
    EXPECT_EQ(count(0xFF), before);
}

} // namespace
