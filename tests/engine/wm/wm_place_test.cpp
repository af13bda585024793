// Window placement programs: the opcodes on single values, programs on a
// window tree that follow their parent and other windows, cycles, and the
// storage of programs.
#include "engine/wm/wm_place.h"

#include <gtest/gtest.h>
#include <vector>

#include "engine/base/mem.h"
#include "engine/wm/wm.h"
#include "tests/engine/wm/wm_fixture.h"

namespace {

class WmPlaceValueTest : public ::testing::Test {
  protected:
    wmanager wm{};
    void SetUp() override { test_base_start(); }
    void TearDown() override { EXPECT_EQ(test_base_stop(), 0); }
};

struct value_case {
    const char *name;
    std::vector<int64_t> program;
    int32_t start, parent, want;
};

TEST_F(WmPlaceValueTest, OpcodesOnOneValue)
{
    const value_case cases[] = {
        {"plain number sets", {17, CTL_END}, 5, 100, 17},
        {"per cent truncates", {CTL_PERC, 50, CTL_END}, 0, 301, 150},
        {"per cent of a negative number", {CTL_PERC, -50, CTL_END}, 0, 301, -150},
        {"far edge", {CTL_FAR, 10, CTL_END}, 0, 200, 190},
        {"far stays until near", {CTL_FAR, 10, CTL_ADD, 5, CTL_END}, 0, 200, 385},
        {"near ends far", {CTL_FAR, 10, CTL_NEAR, CTL_ADD, 5, CTL_END}, 0, 200, 195},
        {"per cent ignores far", {CTL_FAR, CTL_PERC, 25, CTL_END}, 0, 200, 50},
        {"per cent applies to one number", {CTL_PERC, 50, CTL_ADD, 7, CTL_END}, 0, 200, 107},
        {"subtract then clamp from below",
         {CTL_PERC, 100, CTL_SUB, 20, CTL_MAX, 0, CTL_END},
         0,
         10,
         0},
        {"min limits from above", {CTL_PERC, 100, CTL_MIN, 50, CTL_END}, 0, 200, 50},
        {"min keeps a smaller value", {CTL_PERC, 10, CTL_MIN, 50, CTL_END}, 0, 200, 20},
        {"the operation returns to set", {CTL_ADD, 5, 9, CTL_END}, 1, 100, 9},
        {"an empty program keeps the value", {CTL_END}, 42, 100, 42},
        {"low 32 bits of a plain number", {(int64_t)0x100000000LL + 3, CTL_END}, 0, 100, 3},
        {"save and register", {CTL_PERC, 50, CTL_SAVE, 1, CTL_ADD, CTL_REG, CTL_END}, 0, 80, 41},
        // Load replaces the value but keeps the pending addition.
        {"load keeps the pending operation",
         {6, CTL_SAVE, 100, CTL_ADD, CTL_LOAD, 3, CTL_END},
         0,
         100,
         9},
        // A window word cut off by the end leaves the value alone.
        {"a window word missing", {12, CTL_WIN, CTL_END}, 0, 100, 12},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t v = c.start;
        wm.controller_register = 0;
        run_controller_program(nullptr, c.program.data(), &v, c.parent, &wm);
        EXPECT_EQ(v, c.want);
    }
    int32_t v = 5;
    run_controller_program(nullptr, nullptr, &v, 100, &wm);
    EXPECT_EQ(v, 5);
}

TEST_F(WmPlaceValueTest, StoringPrograms)
{
    window w{};
    // A missing end word is added; words after the end are not kept.
    set_window_controller(&w, CTL_EDGE_X1, &wm, CTL_PERC, 50);
    ASSERT_NE(w.x1_program, nullptr);
    EXPECT_EQ(w.has_controllers, 1);
    // Tags keep their first 15 characters.
    EXPECT_STREQ(bmem_get_name(w.x1_program), "set_window_cont");
    EXPECT_EQ(w.x1_program[0], CTL_PERC);
    EXPECT_EQ(w.x1_program[1], 50);
    EXPECT_EQ(w.x1_program[2], CTL_END);

    // A longer program grows the same edge's block; a shorter one reuses it.
    set_window_controller(&w, CTL_EDGE_X1, &wm, 1, CTL_ADD, 2, CTL_ADD, 3, CTL_ADD, 4, CTL_END, 99);
    int32_t v = 0;
    run_controller_program(&w, w.x1_program, &v, 100, &wm);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(bmem_get_size(w.x1_program), 8 * sizeof(int64_t));
    set_window_controller(&w, CTL_EDGE_X1, &wm, 7, CTL_END);
    EXPECT_EQ(bmem_get_size(w.x1_program), 8 * sizeof(int64_t));
    EXPECT_EQ(w.x1_program[1], CTL_END);

    // Edge numbers other than 0..3 store nothing.
    window other{};
    set_window_controller(&other, 4, &wm, 1, CTL_END);
    set_window_controller(&other, -1, &wm, 1, CTL_END);
    EXPECT_EQ(other.has_controllers, 0);
    EXPECT_EQ(other.x1_program, nullptr);
    EXPECT_EQ(other.y2_program, nullptr);
    set_window_controller(nullptr, 0, &wm, 1, CTL_END);

    wm_place_free_programs(&w);
    EXPECT_EQ(w.x1_program, nullptr);
}

TEST_F(WmPlaceValueTest, EdgesInAnyOrderGiveAPositiveSize)
{
    window parent{};
    parent.xsize = 200;
    parent.ysize = 100;
    window w{};
    w.parent = &parent;
    w.x = 1;
    w.y = 2;
    w.xsize = 3;
    w.ysize = 4;
    // x1 at 150 and x2 at 50: the window runs from 50 to 150. Only y2 is
    // given, so y1 keeps its 2.
    set_window_controller(&w, CTL_EDGE_X1, &wm, CTL_PERC, 75, CTL_END);
    set_window_controller(&w, CTL_EDGE_X2, &wm, 50, CTL_END);
    set_window_controller(&w, CTL_EDGE_Y2, &wm, CTL_FAR, 10, CTL_END);
    apply_window_controllers(&w, &wm);
    EXPECT_EQ(w.x, 50);
    EXPECT_EQ(w.xsize, 100);
    EXPECT_EQ(w.y, 2);
    EXPECT_EQ(w.ysize, 88);
    EXPECT_EQ(w.controllers_applied, 1);

    // Applied once per recalculation: a second call changes nothing even
    // when the parent changed meanwhile.
    parent.xsize = 400;
    apply_window_controllers(&w, &wm);
    EXPECT_EQ(w.x, 50);

    // Placement off keeps the position but still marks the window.
    w.controllers_applied = 0;
    w.flags |= WIN_FLAG_NO_PLACEMENT;
    apply_window_controllers(&w, &wm);
    EXPECT_EQ(w.x, 50);
    EXPECT_EQ(w.xsize, 100);
    EXPECT_EQ(w.controllers_applied, 1);

    // Without a parent there is nothing to measure against.
    window orphan{};
    set_window_controller(&orphan, CTL_EDGE_X1, &wm, 5, CTL_END);
    apply_window_controllers(&orphan, &wm);
    EXPECT_EQ(orphan.x, 0);
    EXPECT_EQ(orphan.controllers_applied, 0);
    apply_window_controllers(nullptr, &wm);

    wm_place_free_programs(&w);
    wm_place_free_programs(&orphan);
}

TEST_F(WmPlaceValueTest, ACycleOfReferencesEnds)
{
    window parent{};
    parent.xsize = 200;
    window a{}, b{};
    a.name = "a";
    b.name = "b";
    a.parent = b.parent = &parent;
    b.x = 30;
    b.xsize = 10;
    // a starts where b ends and b starts where a ends: each finds the
    // other in progress and takes its present position.
    set_window_controller(&a, CTL_EDGE_X1, &wm, CTL_WIN, &b, CTL_X2, CTL_END);
    set_window_controller(&a, CTL_EDGE_X2, &wm, CTL_WIN, &b, CTL_X2, CTL_ADD, 20, CTL_END);
    set_window_controller(&b, CTL_EDGE_X1, &wm, CTL_WIN, &a, CTL_X2, CTL_END);
    set_window_controller(&b, CTL_EDGE_X2, &wm, CTL_WIN, &a, CTL_X2, CTL_ADD, 10, CTL_END);
    apply_window_controllers(&a, &wm);
    // b ran inside a's first program with a still at 0..0: b = 0..10; a
    // then reads b's new edge: a = 10..30.
    EXPECT_EQ(b.x, 0);
    EXPECT_EQ(b.xsize, 10);
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.xsize, 20);
    EXPECT_EQ(a.controllers_applied, 1);
    EXPECT_EQ(b.controllers_applied, 1);
    wm_place_free_programs(&a);
    wm_place_free_programs(&b);
}

// Programs on a window tree of the window manager: a panel of fixed height
// at the bottom, a button kept 8 units from the right edge, and a label
// filling the room left of the button. A resize moves them all.
class WmPlaceTreeTest : public wm_record_test {};

TEST_F(WmPlaceTreeTest, LayoutFollowsTheParentAndOtherWindows)
{
    start(320, 200);
    window *root = new_window("Desktop", 0, 0, 320, 200, 0, nullptr, desktop_handler, &wm);
    window *panel = new_window("panel", 0, 0, 10, 10, 0, root, nullptr, &wm);
    window *label = new_window("label", 0, 0, 10, 10, 0, panel, nullptr, &wm);
    window *button = new_window("button", 0, 0, 10, 10, 0, panel, nullptr, &wm);
    set_window_controller(panel, CTL_EDGE_X1, &wm, 0, CTL_END);
    set_window_controller(panel, CTL_EDGE_X2, &wm, CTL_PERC, 100, CTL_END);
    set_window_controller(panel, CTL_EDGE_Y1, &wm, CTL_FAR, 40, CTL_END);
    set_window_controller(panel, CTL_EDGE_Y2, &wm, CTL_PERC, 100, CTL_END);
    // The label comes first among the children but depends on the button.
    set_window_controller(label, CTL_EDGE_X1, &wm, 4, CTL_END);
    set_window_controller(label, CTL_EDGE_X2, &wm, CTL_WIN, button, CTL_X1, CTL_SUB, 4, CTL_END);
    set_window_controller(label, CTL_EDGE_Y1, &wm, CTL_WIN, button, CTL_Y1, CTL_END);
    set_window_controller(label, CTL_EDGE_Y2, &wm, CTL_WIN, button, CTL_Y2, CTL_END);
    set_window_controller(button, CTL_EDGE_X1, &wm, CTL_PERC, 100, CTL_SUB, 8 + 60, CTL_END);
    set_window_controller(button, CTL_EDGE_X2, &wm, CTL_PERC, 100, CTL_SUB, 8, CTL_END);
    set_window_controller(button, CTL_EDGE_Y1, &wm, 5, CTL_END);
    set_window_controller(button, CTL_EDGE_Y2, &wm, CTL_FAR, 5, CTL_END);
    show_window(root, &wm);
    recalc_regions(&wm);

    EXPECT_EQ(panel->y, 160);
    EXPECT_EQ(panel->xsize, 320);
    EXPECT_EQ(panel->ysize, 40);
    EXPECT_EQ(button->x, 252);
    EXPECT_EQ(button->xsize, 60);
    EXPECT_EQ(button->y, 5);
    EXPECT_EQ(button->ysize, 30);
    EXPECT_EQ(label->x, 4);
    EXPECT_EQ(label->xsize, 244);
    EXPECT_EQ(label->ysize, 30);
    EXPECT_EQ(button->screen_y, 165);
    EXPECT_EQ(region_point_in(label->region, 247, 170), 1);
    EXPECT_EQ(region_point_in(label->region, 248, 170), 0);

    // A larger screen and desktop: every recalculation runs the programs
    // again.
    wm.screen_xsize = root->xsize = 480;
    wm.screen_ysize = root->ysize = 300;
    recalc_regions(&wm);
    EXPECT_EQ(panel->y, 260);
    EXPECT_EQ(panel->xsize, 480);
    EXPECT_EQ(button->x, 412);
    EXPECT_EQ(label->xsize, 404);
    EXPECT_EQ(button->screen_x, 412);
}

} // namespace
