// The window tree on the recording device: creation and trash reuse,
// removal, showing and hiding, focus, visible regions and drawing.
#include "tests/engine/wm/wm_fixture.h"

#include "engine/wm/region.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_place.h"

#include <cstring>

namespace {

// What the handlers below saw, in order.
struct handler_log {
    std::vector<std::string> lines;
};
// Handlers are plain functions that cannot reach the fixture, so they find the log through this
// pointer. It is null outside a running test, and note() then records nothing.
handler_log *g_log = nullptr;

// Adds one line made of the word, a space and the window's name. A window without a name leaves
// the trailing space, so "closing " would be its closing line.
void note(window_event *e, const char *what)
{
    if (g_log)
        g_log->lines.push_back(std::string(what) + " " + (e->window->name ? e->window->name : ""));
}

int logging_handler(window_event *e, wmanager *)
{
    switch (e->type) {
    case EV_DATA_SIZE:
        note(e, "size");
        // The answer becomes the size of the window's data block; the first test reads the same 24
        // back with bmem_get_size.
        return 24;
    case EV_CREATED:
        // The window is not yet among its parent's children.
        note(e, e->window->parent && e->window->parent->child_count > 0 &&
                        e->window->parent->children[e->window->parent->child_count - 1] == e->window
                    ? "created-listed"
                    : "created");
        return 0;
    case EV_CLOSING:
        note(e, "closing");
        return 0;
    case EV_SHOWING:
        note(e, "showing");
        return 0;
    case EV_FOCUS:
        note(e, "focus");
        return 0;
    case EV_UNFOCUS:
        note(e, "unfocus");
        return 0;
    default:
        return 0;
    }
}

class tree_test : public wm_record_test {
  protected:
    handler_log log;
    window *root = nullptr;

    // The base set-up and start() must come first, since the root takes its size from the screen
    // in wm. Being the first window and having no parent, it becomes wm.root.
    void SetUp() override
    {
        wm_record_test::SetUp();
        start();
        g_log = &log;
        root = new_window("Desktop", 0, 0, (int16_t)wm.screen_xsize, (int16_t)wm.screen_ysize,
                          0x000000, nullptr, desktop_handler, &wm);
    }
    void TearDown() override
    {
        // The log is detached before the base class tears down, so events sent while the remaining
        // windows go are not recorded.
        g_log = nullptr;
        wm_record_test::TearDown();
    }
};

// Compares the rectangles one by one in stored order, so the same area cut up differently does not
// match. A null region never matches, not even an empty list; an allocated region without
// rectangles does.
bool region_is(const region *r, std::vector<region_rect> want)
{
    if (!r || r->count != (int32_t)want.size()) return false;
    for (size_t i = 0; i < want.size(); i++) {
        const region_rect &a = r->rects[i];
        // The x2 and y2 edges lie one past the last pixel: a window at 10 that is 100 wide ends at
        // 110.
        if (a.x1 != want[i].x1 || a.y1 != want[i].y1 || a.x2 != want[i].x2 || a.y2 != want[i].y2)
            return false;
    }
    return true;
}

TEST_F(tree_test, new_window_asks_for_data_and_becomes_a_hidden_child)
{
    window *a = new_window("a", 10, 20, 30, 40, 0x123456, root, logging_handler, &wm);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(wm.root, root);
    EXPECT_EQ(a->parent, root);
    ASSERT_EQ(root->child_count, 1);
    EXPECT_EQ(root->children[0], a);
    // A new window stays hidden and has no region until show_window and recalc_regions have both
    // run.
    EXPECT_EQ(a->visible, 0u);
    EXPECT_EQ(a->region, nullptr);
    EXPECT_EQ(a->font, 1);
    ASSERT_NE(a->data, nullptr);
    EXPECT_EQ(bmem_get_size(a->data), 24u);
    EXPECT_EQ(a->id, root->id + 1);
    EXPECT_EQ(a->last_press_time, dev.now_hires - 500000);
    // The size is asked for before EV_CREATED, so the data block exists by the time the creation
    // handler runs. Plain "created" also shows that the parent did not yet list the window.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"size a", "created a"}));
}

TEST_F(tree_test, children_array_grows_past_its_first_four_entries)
{
    std::vector<window *> made;
    for (int i = 0; i < 9; i++)
        made.push_back(new_window("c", 0, 0, 1, 1, 0, root, nullptr, &wm));
    ASSERT_EQ(root->child_count, 9);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(root->children[i], made[i]);
    // Nine children leave room for twelve: growing by four entries gives 4, 8, 12, whereas
    // doubling would end at 16.
    EXPECT_EQ(bmem_get_size(root->children), 12 * sizeof(window *));
}

TEST_F(tree_test, a_removed_record_is_reused_with_a_new_id)
{
    window *a = new_window("a", 0, 0, 10, 10, 0, root, nullptr, &wm);
    // The id is copied now because b will occupy the same record, after which a->id reads b's id.
    const uint16_t id = a->id;
    remove_window(a, &wm);
    // Reading a after its removal works because the record goes to the trash instead of being
    // freed.
    EXPECT_TRUE(a->flags & WIN_FLAG_REMOVED);
    EXPECT_EQ(root->child_count, 0);
    window *b = new_window("b", 0, 0, 10, 10, 0, root, nullptr, &wm);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->id, id + 1);
    // Reuse has to wipe the old flags; a leftover WIN_FLAG_REMOVED would make the new window count
    // as already removed.
    EXPECT_EQ(b->flags, 0);
    EXPECT_EQ(b->name, std::string("b"));
}

TEST_F(tree_test, focusing_a_reused_record_counts_as_a_new_window)
{
    window *a = new_window("a", 0, 0, 10, 10, 0, root, logging_handler, &wm);
    set_focus_window(a, &wm);
    remove_window(a, &wm);
    window *b = new_window("b", 0, 0, 10, 10, 0, root, logging_handler, &wm);
    ASSERT_EQ(b, a);
    // The removal cleared the focus without an event; give it to the old
    // address again by hand, as a stale pointer would.
    wm.focus_window = a;
    log.lines.clear();
    // Pointer and window are equal here, but wm.focus_id still holds the id from before the reuse,
    // so the focus counts as changed. Both lines name b because the old pointer now leads to b's
    // record.
    set_focus_window(b, &wm);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"unfocus b", "focus b"}));
    EXPECT_EQ(wm.focus_id, b->id);
    log.lines.clear();
    // Now the address and the id both match, so no event is sent.
    set_focus_window(b, &wm);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(tree_test, removal_clears_every_pointer_to_the_window)
{
    window *a = new_window("a", 0, 0, 10, 10, 0, root, nullptr, &wm);
    window *b = new_window("b", 0, 0, 10, 10, 0, root, nullptr, &wm);
    set_focus_window(a, &wm);
    set_focus_window(b, &wm);
    // Moving the focus from a to b leaves a as the previous one, which gives the removal a second
    // pointer to clear beside capture_window.
    ASSERT_EQ(wm.previous_focus_window, a);
    wm.capture_window = a;
    remove_window(a, &wm);
    EXPECT_EQ(wm.previous_focus_window, nullptr);
    EXPECT_EQ(wm.capture_window, nullptr);
    EXPECT_EQ(wm.focus_window, b);
    remove_window(b, &wm);
    EXPECT_EQ(wm.focus_window, nullptr);
}

window *g_sibling = nullptr;
int removes_sibling_on_closing(window_event *e, wmanager *wm)
{
    if (e->type == EV_CLOSING && g_sibling) {
        window *s = g_sibling;
        // Cleared before the removal, so that a closing event arriving during or after it cannot
        // remove the same sibling again.
        g_sibling = nullptr;
        remove_window(s, wm);
    }
    return 0;
}

TEST_F(tree_test, a_closing_handler_that_removes_a_sibling_still_leaves_no_child)
{
    window *p = new_window("p", 0, 0, 100, 100, 0, root, nullptr, &wm);
    new_window("c0", 0, 0, 10, 10, 0, p, removes_sibling_on_closing, &wm);
    g_sibling = new_window("c1", 0, 0, 10, 10, 0, p, nullptr, &wm);
    new_window("c2", 0, 0, 10, 10, 0, p, nullptr, &wm);
    // Closing c0 takes c1 out of p's children while p's own removal is still working through them.
    // A loop that trusted an index or count taken earlier would skip c2 or touch c1 twice.
    remove_window(p, &wm);
    EXPECT_EQ(p->child_count, 0);
    EXPECT_EQ(p->children, nullptr);
    int in_trash = 0;
    // The size of the block gives the number of slots, not of records, so empty slots have to be
    // passed over.
    for (uint64_t i = 0; i < bmem_get_size(wm.trash) / sizeof(window *); i++)
        if (wm.trash[i]) in_trash++;
    // p, c0, c1 and c2 once each. A fifth entry would mean a record put in twice, which could
    // later be handed out as two windows.
    EXPECT_EQ(in_trash, 4);
}

TEST_F(tree_test, removing_twice_logs_and_changes_nothing)
{
    window *a = new_window("twice", 0, 0, 10, 10, 0, root, nullptr, &wm);
    remove_window(a, &wm);
    // Capturing starts after the first removal, so only the output of the second is compared.
    testing::internal::CaptureStdout();
    remove_window(a, &wm);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: can't remove already removed window (twice)\n");
}

TEST_F(tree_test, show_skips_kept_hidden_subtrees_and_hide_reaches_all)
{
    window *a = new_window("a", 0, 0, 10, 10, 0, root, logging_handler, &wm);
    window *b = new_window("b", 0, 0, 10, 10, 0, a, logging_handler, &wm);
    window *c = new_window("c", 0, 0, 10, 10, 0, b, logging_handler, &wm);
    // The flag is on b alone, yet c stays hidden too, because showing does not descend past a
    // window that carries it.
    b->flags |= WIN_FLAG_KEEP_HIDDEN;
    log.lines.clear();
    show_window(root, &wm);
    EXPECT_EQ(root->visible, 1u);
    EXPECT_EQ(a->visible, 1u);
    EXPECT_EQ(b->visible, 0u);
    EXPECT_EQ(c->visible, 0u);
    // The root is shown as well but leaves no line, since its handler is desktop_handler and does
    // not log.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"showing a"}));
    // Shown again: no second EV_SHOWING.
    show_window(a, &wm);
    EXPECT_EQ(log.lines.size(), 1u);

    b->flags &= (uint16_t)~WIN_FLAG_KEEP_HIDDEN;
    show_window(root, &wm);
    set_focus_window(c, &wm);
    hide_window(a, &wm);
    EXPECT_EQ(a->visible + b->visible + c->visible, 0u);
    // The focus was on c, two levels below the hidden window, so hiding has to drop the focus of
    // any descendant.
    EXPECT_EQ(wm.focus_window, nullptr);
}

TEST_F(tree_test, regions_exclude_children_and_windows_above)
{
    // Root 320 x 200; a (10,10)-(110,110); b above it at (60,60)-(160,160);
    // c inside a at its (0,0)-(20,20).
    window *a = new_window("a", 10, 10, 100, 100, 0, root, nullptr, &wm);
    window *b = new_window("b", 60, 60, 100, 100, 0, root, nullptr, &wm);
    window *c = new_window("c", 0, 0, 20, 20, 0, a, nullptr, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    EXPECT_EQ(c->screen_x, 10);
    EXPECT_EQ(c->screen_y, 10);
    EXPECT_TRUE(region_is(c->region, {{10, 10, 30, 30}}));
    EXPECT_TRUE(region_is(b->region, {{60, 60, 160, 160}}));
    // The square of a loses c at its top left and b at its bottom right. That leaves three bands
    // from top to bottom: right of c, the full width from y 30 to 60, and left of b. Their areas
    // 1600 + 3000 + 2500 equal 10000 - 400 - 2500.
    EXPECT_TRUE(region_is(a->region, {{30, 10, 110, 30}, {10, 30, 110, 60}, {10, 60, 60, 110}}));
    // No pixel belongs to two windows, and the root holds the rest.
    for (int y = 0; y < 200; y += 5)
        for (int x = 0; x < 320; x += 5) {
            // The four answers are added as 0 or 1: a sum of 0 would be a hole and 2 an overlap.
            const int owners = region_point_in(root->region, x, y) +
                               region_point_in(a->region, x, y) + region_point_in(b->region, x, y) +
                               region_point_in(c->region, x, y);
            EXPECT_EQ(owners, 1) << x << "," << y;
        }
    window *found = nullptr;
    // (70,70) lies within the bounds of both a and b; b wins as the later child of the root. At
    // (15,15) below, the child c wins over its parent a.
    wm.pointer_x = 70;
    wm.pointer_y = 70;
    ASSERT_EQ(find_window_at_pointer(root, &found, &wm), 1);
    EXPECT_EQ(found, b);
    wm.pointer_x = 15;
    wm.pointer_y = 15;
    ASSERT_EQ(find_window_at_pointer(root, &found, &wm), 1);
    EXPECT_EQ(found, c);
    // 400 is beyond the root's width of 320, so no window is found and the result is 0.
    wm.pointer_x = 400;
    EXPECT_EQ(find_window_at_pointer(root, &found, &wm), 0);

    hide_window(b, &wm);
    recalc_regions(&wm);
    EXPECT_EQ(b->region, nullptr);
    EXPECT_EQ(is_window_visible(b), 0);
    EXPECT_EQ(is_window_visible(a), 1);
}

// The pointer index answers as the walk of the tree does, also after each
// kind of change made once it has been filled: a window moved, added,
// removed, hidden, raised, or a record reused from the trash elsewhere.
// Each change also names a point whose owner it changed.
struct index_change {
    const char *what;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the
    // windows and the manager as arguments.
    void (*apply)(window *root, window *a, window *b, wmanager *wm);
    int32_t x, y;
    const char *owner; // name of the window expected there, or null
};

TEST_F(tree_test, the_pointer_index_follows_every_change_of_the_tree)
{
    const index_change changes[] = {
        {"move",
         [](window *, window *a, window *, wmanager *wm) {
             // a now spans x 200 to 300, so (250,50) passes from the root to a. Setting x takes
             // effect on the regions only with the recalculation after it.
             a->x = 200;
             recalc_regions(wm);
         },
         250, 50, "a"},
        {"add on top",
         [](window *root, window *, window *, wmanager *wm) {
             window *n = new_window("n", 0, 0, 30, 30, 0, root, nullptr, wm);
             show_window(n, wm);
             recalc_regions(wm);
         },
         15, 15, "n"},
        {"remove",
         [](window *, window *, window *b, wmanager *wm) { remove_window(b, wm); }, 70, 70,
         nullptr},
        {"hide",
         [](window *, window *, window *b, wmanager *wm) {
             // With b hidden, the recalculation gives (70,70) back to a, which lay beneath it.
             hide_window(b, wm);
             recalc_regions(wm);
         },
         70, 70, "a"},
        {"raise",
         [](window *, window *a, window *, wmanager *wm) {
             bring_window_to_front(a, wm);
             recalc_regions(wm);
         },
         70, 70, "a"},
        {"reuse",
         [](window *root, window *, window *b, wmanager *wm) {
             // r covers (250,150)-(290,190), away from where b was. An index that recognised
             // windows by address alone could mistake a reused record for its former window.
             remove_window(b, wm);
             window *r = new_window("r", 250, 150, 40, 40, 0, root, nullptr, wm);
             show_window(r, wm);
             recalc_regions(wm);
         },
         260, 160, "r"},
    };
    for (const index_change &c : changes) {
        SCOPED_TRACE(c.what);
        // a (10,10)-(110,110) with its child c at (10,10)-(30,30); b above a
        // at (60,60)-(160,160); the root holds the rest of 320 x 200.
        window *a = new_window("a", 10, 10, 100, 100, 0, root, nullptr, &wm);
        window *b = new_window("b", 60, 60, 100, 100, 0, root, nullptr, &wm);
        new_window("c", 0, 0, 20, 20, 0, a, nullptr, &wm);
        show_window(root, &wm);
        recalc_regions(&wm);
        // Filled before the change, so that the change has to replace it.
        wm.pointer_x = wm.pointer_y = 70;
        // This lookup is what fills the index; without it the change would meet an empty index and
        // the case would prove nothing.
        ASSERT_EQ(wm_window_under_pointer(&wm), b);

        c.apply(root, a, b, &wm);
        wm.pointer_x = c.x;
        wm.pointer_y = c.y;
        window *at = wm_window_under_pointer(&wm);
        if (c.owner) {
            ASSERT_NE(at, nullptr);
            EXPECT_STREQ(at->name, c.owner);
        } else {
            // The "remove" case does not recalculate. The regions of a and the root still leave
            // out the place b held, so nobody owns (70,70) yet.
            EXPECT_EQ(at, nullptr);
        }
        // The sweep starts at -5 and runs past 320 x 200, so points off the screen are compared
        // too; there walked stays null and the index must also answer null.
        for (int32_t y = -5; y < 210; y += 5)
            for (int32_t x = -5; x < 330; x += 5) {
                wm.pointer_x = x;
                wm.pointer_y = y;
                window *walked = nullptr;
                find_window_at_pointer(root, &walked, &wm);
                ASSERT_EQ(wm_window_under_pointer(&wm), walked) << x << "," << y;
            }
        // Each removal shortens the array, so taking entry 0 empties it. The next case then starts
        // from a bare root.
        while (root->child_count > 0)
            remove_window(root->children[0], &wm);
        recalc_regions(&wm);
    }
}

TEST_F(tree_test, placement_programs_run_before_the_region_is_computed)
{
    // The host window's layout: it fills its parent whatever its size.
    window *host = new_window("host", 5, 5, 1, 1, 0, root, nullptr, &wm);
    set_window_controller(host, CTL_EDGE_X1, &wm, (int64_t)0, CTL_END);
    set_window_controller(host, CTL_EDGE_Y1, &wm, (int64_t)0, CTL_END);
    // The right edge is 100 percent of the parent's 320, and the bottom edge below is 50 percent
    // of 200, hence the 320 x 100 expected. The starting values 5, 5, 1, 1 are overwritten.
    set_window_controller(host, CTL_EDGE_X2, &wm, CTL_PERC, (int64_t)100, CTL_END);
    set_window_controller(host, CTL_EDGE_Y2, &wm, CTL_PERC, (int64_t)50, CTL_END);
    show_window(root, &wm);
    recalc_regions(&wm);
    EXPECT_EQ(host->xsize, 320);
    EXPECT_EQ(host->ysize, 100);
    EXPECT_TRUE(region_is(host->region, {{0, 0, 320, 100}}));
    EXPECT_TRUE(region_is(root->region, {{0, 100, 320, 200}}));
    // Removal frees the programs (the leak check at the end sees them).
    remove_window(host, &wm);
    EXPECT_EQ(host->x2_program, nullptr);
}

TEST_F(tree_test, on_top_children_move_to_the_end_one_per_pass)
{
    window *t1 = new_window("t1", 0, 0, 10, 10, 0, root, nullptr, &wm);
    window *t2 = new_window("t2", 0, 0, 10, 10, 0, root, nullptr, &wm);
    window *n = new_window("n", 0, 0, 10, 10, 0, root, nullptr, &wm);
    t1->flags |= WIN_FLAG_ON_TOP;
    t2->flags |= WIN_FLAG_ON_TOP;
    // The order t1, t2, n becomes t2, n, t1. Moving t1 to the end slides t2 into the place just
    // visited, so this pass steps over t2.
    recalc_regions(&wm);
    EXPECT_EQ(root->children[0], t2);
    EXPECT_EQ(root->children[1], n);
    EXPECT_EQ(root->children[2], t1);
    // Now both move: t2 first, then t1, which it passed.
    recalc_regions(&wm);
    EXPECT_EQ(root->children[0], n);
    EXPECT_EQ(root->children[1], t2);
    EXPECT_EQ(root->children[2], t1);
    // Raising ignores the on-top flag: n goes behind t1 in the array, giving t2, t1, n.
    bring_window_to_front(n, &wm);
    EXPECT_EQ(root->children[2], n);
}

TEST_F(tree_test, deferred_drawing_only_counts_and_the_walk_fills_clipped)
{
    window *a = new_window("a", 10, 10, 100, 100, 0x0000FF, root, nullptr, &wm);
    window *b = new_window("b", 60, 60, 100, 100, 0x00FF00, root, nullptr, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    ASSERT_EQ(wm.drawing_now, 0);
    wm.change_counter = 0;
    // While drawing_now is 0 a call adds one to the counter, however many children the window has:
    // one for the root and one for a.
    draw_window(root, &wm);
    draw_window(a, &wm);
    EXPECT_EQ(wm.change_counter, 2);
    EXPECT_EQ(dev.fill_count, 0);

    wm.change_counter = 0;
    wm.drawing_now = 1;
    draw_window(a, &wm);
    wm.drawing_now = 0;
    // a's region has two rectangles left beside b: two fills in a's colour.
    ASSERT_EQ(dev.fill_count, 2);
    // When drawing for real the counter rises with each fill, here once per rectangle.
    EXPECT_EQ(wm.change_counter, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(dev.fills[i].color, 0x0000FFu);
        EXPECT_EQ(dev.fills[i].alpha, 255);
    }
    // b cuts the lower right corner off a, so the first band is the full width from y 10 to 60;
    // the second would be (10,60)-(60,110).
    EXPECT_EQ(dev.fills[0].x1, 10);
    EXPECT_EQ(dev.fills[0].y1, 10);
    EXPECT_EQ(dev.fills[0].x2, 110);
    EXPECT_EQ(dev.fills[0].y2, 60);
    EXPECT_EQ(wm.screen_lock_depth, 0);
    (void)b;
}

// Removes the parent, and with it every sibling and the parent's children
// array, while the parent's drawing walk is still going over that array.
int removes_its_parent(window_event *e, wmanager *wm)
{
    if (e->type != EV_DRAW) return 0;
    // The check on the flag keeps a further draw event from removing the parent a second time,
    // which would only log an error.
    if (e->window->parent && !(e->window->parent->flags & WIN_FLAG_REMOVED))
        remove_window(e->window->parent, wm);
    return 1;
}

TEST_F(tree_test, a_drawing_handler_that_removes_windows_ends_the_walk_safely)
{
    window *p = new_window("p", 0, 0, 100, 100, 0, root, nullptr, &wm);
    new_window("k0", 0, 0, 10, 10, 0, p, removes_its_parent, &wm);
    // A step of 12 with a width of 10 leaves gaps of two pixels, which split the top band of p's
    // region.
    for (int i = 1; i < 6; i++)
        new_window("k", (int16_t)(i * 12), 0, 10, 10, 0, p, nullptr, &wm);
    show_window(root, &wm);
    recalc_regions(&wm);
    wm.drawing_now = 1;
    dev.fill_count = 0;
    draw_window(p, &wm);
    wm.drawing_now = 0;
    EXPECT_TRUE(p->flags & WIN_FLAG_REMOVED);
    EXPECT_EQ(p->child_count, 0);
    EXPECT_EQ(root->child_count, 0);
    // p filled the seven rectangles of its region around its children
    // before its first child removed it; no sibling drew.
    EXPECT_EQ(dev.fill_count, 7);
    // The screen lock must be released even though the walk ended early.
    EXPECT_EQ(wm.screen_lock_depth, 0);
}

TEST_F(tree_test, standard_handlers_follow_the_screen_and_the_parent)
{
    window *full = new_window("full", 5, 5, 1, 1, 0, root, fullsize_window_handler, &wm);
    show_window(root, &wm);
    wm.screen_xsize = 400;
    wm.screen_ysize = 300;
    window_event e = {};
    e.type = EV_SCREEN_RESIZE;
    e.window = root;
    // Changing the screen size in wm moves nothing by itself; the root and its child follow when
    // this event is handled.
    EXPECT_EQ(handle_event(&e, &wm), 1);
    EXPECT_EQ(root->xsize, 400);
    EXPECT_EQ(root->ysize, 300);
    EXPECT_EQ(full->x, 0);
    EXPECT_EQ(full->xsize, 400);
    EXPECT_EQ(full->ysize, 300);
    // The resize of the root also recalculated the regions: the full-size
    // child covers all of the new screen.
    EXPECT_TRUE(region_is(full->region, {{0, 0, 400, 300}}));
    // The root keeps an allocated region with no rectangles, as region_is would reject a null one.
    EXPECT_TRUE(region_is(root->region, {}));
    e.type = EV_MOUSE_DOWN;
    // Called directly, so the answer is the handler's own and not a child's: the desktop takes a
    // press but leaves a key unhandled.
    EXPECT_EQ(desktop_handler(&e, &wm), 1);
    e.type = EV_KEY_DOWN;
    EXPECT_EQ(desktop_handler(&e, &wm), 0);
}

} // namespace
