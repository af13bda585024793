// What the widgets share: the missing-record check, one-shot creation
// options, the action call, the freeing of records removed during a
// dispatch or a draw, and the modal loops (nesting, the exit request).
#include "tests/engine/wm/widget_fixture.h"

#include "engine/wm/wm_button.h"
#include "engine/wm/wm_decor.h"
#include "engine/wm/wm_dialog.h"
#include "engine/wm/wm_keyboard.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_popup.h"
#include "engine/wm/wm_scrollbar.h"
#include "engine/wm/wm_text.h"

namespace {

// Every widget handler refuses an event to a window without its record,
// with the log line, and leaves the event to the children.
TEST_F(widget_test, an_event_to_a_widget_without_its_record_is_logged_and_not_handled)
{
    const window_handler handlers[] = {button_handler,  label_handler,  scrollbar_handler,
                                       scrollbar_ctl_handler, text_handler, list_handler,
                                       popup_handler,   dialog_handler, decorator_handler,
                                       virt_kbd_handler};
    window *w = new_window("bare", 0, 0, 10, 10, 0, root, nullptr, &wm);
    for (window_handler h : handlers) {
        w->handler = h;
        window_event e{};
        e.type = EV_MOUSE_DOWN;
        e.window = w;
        testing::internal::CaptureStdout();
        EXPECT_EQ(h(&e, &wm), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ERROR: Event to window (bare) without data\n");
        e.type = EV_DATA_SIZE;
        EXPECT_GT(h(&e, &wm), 0) << "the size is always answered";
    }
    w->handler = nullptr;
}

// The answers of a widget for events it has no step for: touches are taken
// by every widget; a window that keeps the pointer takes presses and moves
// too, but not releases, keys or focus changes.
TEST_F(widget_test, default_answers_take_touches_and_pointer_answers_presses_and_moves_too)
{
    const struct {
        int32_t type;
        int default_answer;
        int pointer_answer;
    } cases[] = {
        {EV_CREATED, 0, 0},    {EV_DRAW, 0, 0},       {EV_FOCUS, 0, 0},      {EV_UNFOCUS, 0, 0},
        {EV_MOUSE_DOWN, 0, 1}, {EV_MOUSE_UP, 0, 0},   {EV_MOUSE_MOVE, 0, 1}, {EV_TOUCH_BEGIN, 1, 1},
        {EV_TOUCH_END, 1, 1},  {EV_TOUCH_MOVE, 1, 1}, {EV_KEY_DOWN, 0, 0},   {EV_KEY_UP, 0, 0},
    };
    for (const auto &c : cases) {
        window_event e{};
        e.type = c.type;
        EXPECT_EQ(widget_default_answer(&e), c.default_answer) << c.type;
        EXPECT_EQ(widget_pointer_answer(&e), c.pointer_answer) << c.type;
    }
}

TEST_F(widget_test, creation_options_apply_to_the_next_widget_only)
{
    button_next_autorepeat = 1;
    button_next_frame_style = BUTTON_NO_FRAME;
    text_next_read_only = 1;
    text_next_scale = 512;
    window *b1 = new_window("b1", 0, 0, 40, 20, 0, root, button_handler, &wm);
    window *b2 = new_window("b2", 0, 0, 40, 20, 0, root, button_handler, &wm);
    window *t1 = new_window("t1", 0, 0, 40, 20, 0, root, text_handler, &wm);
    window *t2 = new_window("t2", 0, 0, 40, 20, 0, root, text_handler, &wm);
    auto *r1 = static_cast<button_data *>(b1->data);
    auto *r2 = static_cast<button_data *>(b2->data);
    EXPECT_EQ(r1->autorepeat, 1);
    EXPECT_EQ(r1->frame_style, BUTTON_NO_FRAME);
    EXPECT_EQ(r2->autorepeat, 0);
    EXPECT_EQ(r2->frame_style, BUTTON_FRAME);
    EXPECT_EQ(static_cast<text_data *>(t1->data)->read_only, 1);
    EXPECT_EQ(static_cast<text_data *>(t1->data)->text_scale, 512);
    EXPECT_EQ(static_cast<text_data *>(t2->data)->read_only, 0);
    EXPECT_EQ(static_cast<text_data *>(t2->data)->text_scale, TEXT_SCALE_NORMAL);
}

struct action_seen {
    void *user = nullptr;
    window *win = nullptr;
    int calls = 0;
};

int record_action(void *user, window *win, wmanager *)
{
    action_seen *s = static_cast<action_seen *>(user);
    s->user = user;
    s->win = win;
    s->calls++;
    return 0;
}

// The handler of the record's own window runs, with that window's user
// data and the window given.
TEST_F(widget_test, widget_call_action_calls_the_handler_of_the_records_window)
{
    window *field = new_window("field", 0, 0, 60, 20, 0, root, text_handler, &wm);
    window *other = new_window("other", 0, 0, 60, 20, 0, root, nullptr, &wm);
    action_seen seen;
    set_window_action_handler(field, record_action, &seen, &wm);
    // A window that borrows the field's record reports as itself.
    other->data = field->data;
    widget_call_action(other, &wm);
    other->data = nullptr;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.user, &seen);
    EXPECT_EQ(seen.win, other);
    widget_call_action(nullptr, &wm);
    widget_call_action(root, &wm);
    EXPECT_EQ(seen.calls, 1);
}

// A button whose action removes its own parent, as a dialog button closes
// its dialog: the release goes on to read the button's record, which must
// still be there; it is freed, and its trash record reused, only after the
// dispatch.
struct removal_probe {
    window *parent = nullptr;
    window *button = nullptr;
    int callbacks = 0;
    bool record_alive_in_callback = false;
    window *made_during = nullptr;
    window *made_next = nullptr;
};
removal_probe *g_probe = nullptr;

int remove_parent(void *, window *, wmanager *wm)
{
    remove_window(g_probe->parent, wm);
    g_probe->made_during = new_window("during", 0, 0, 1, 1, 0, wm->root, nullptr, wm);
    g_probe->made_next = new_window("next", 0, 0, 1, 1, 0, wm->root, nullptr, wm);
    return 0;
}

int note_callback(void *user, window *win, wmanager *)
{
    removal_probe *p = static_cast<removal_probe *>(user);
    p->callbacks++;
    p->record_alive_in_callback = win->data != nullptr;
    return 0;
}

TEST_F(widget_test, a_window_removed_during_its_own_dispatch_keeps_its_record_until_it_returns)
{
    removal_probe probe;
    g_probe = &probe;
    probe.parent = new_window("panel", 0, 0, 200, 100, 0, root, null_window_handler, &wm);
    button_next_callback = note_callback;
    button_next_user_data = &probe;
    probe.button = new_window("ok", 10, 10, 60, 20, 0, probe.parent, button_handler, &wm);
    set_window_action_handler(probe.button, remove_parent, nullptr, &wm);
    show_window(probe.parent, &wm);
    recalc_regions(&wm);
    // A record removed before the dispatch may be reused during it.
    window *spare = new_window("spare", 0, 0, 1, 1, 0, root, nullptr, &wm);
    remove_window(spare, &wm);
    post(EV_MOUSE_DOWN, 20, 20, EV_MOUSE_LEFT);
    post(EV_MOUSE_UP, 20, 20, EV_MOUSE_LEFT);
    window_event e;
    event_loop_step(&e, &wm);
    event_loop_step(&e, &wm);
    EXPECT_EQ(probe.callbacks, 1);
    EXPECT_TRUE(probe.record_alive_in_callback);
    ASSERT_NE(probe.made_during, nullptr);
    EXPECT_EQ(probe.made_during, spare) << "a record removed before is reused";
    EXPECT_NE(probe.made_next, probe.button) << "a record in use was reused";
    EXPECT_NE(probe.made_next, probe.parent) << "a record in use was reused";
    EXPECT_TRUE(probe.button->flags & WIN_FLAG_REMOVED);
    EXPECT_EQ(probe.button->data, nullptr) << "freed once the dispatch returned";
    window *after = new_window("after", 0, 0, 1, 1, 0, root, nullptr, &wm);
    EXPECT_TRUE(after == probe.button || after == probe.parent) << "reused once it returned";
    g_probe = nullptr;
}

// A frame whose inner window is gone removes itself after the drawing walk,
// so the walk still reaches the window drawn after it.
int g_sibling_draws = 0;
int counting_draw(window_event *e, wmanager *)
{
    if (e->type == EV_DRAW) g_sibling_draws++;
    return e->type == EV_DRAW ? 1 : 0;
}

TEST_F(widget_test, an_empty_frame_goes_after_the_drawing_walk_that_found_it)
{
    window *frame = new_decorated_window("inner", 100, 50, 0, root, null_window_handler, 0, &wm);
    window *sibling = new_window("sibling", 300, 10, 50, 50, 0, root, counting_draw, &wm);
    show_window(frame, &wm);
    show_window(sibling, &wm);
    recalc_regions(&wm);
    remove_window(frame->children[0], &wm);
    g_sibling_draws = 0;
    draw_all();
    EXPECT_TRUE(frame->flags & WIN_FLAG_REMOVED);
    EXPECT_GE(g_sibling_draws, 1);
    ASSERT_EQ(root->child_count, 1);
    EXPECT_EQ(root->children[0], sibling);
}

// A dialog opened while another waits ends first; the outer one goes on
// waiting for its own answer.
TEST_F(widget_test, modal_dialogs_nest_and_the_inner_one_returns_first)
{
    struct nested {
        std::vector<std::string> order;
        int32_t count_inside = -1;
    } ctx;
    // A timer opens the inner dialog from inside the outer one's loop.
    add_timer(
        [](void *u, window_timer *t, wmanager *wm) {
            nested *c = static_cast<nested *>(u);
            remove_timer(t->id, wm);
            const int r = show_dialog("inner", "A;B");
            c->order.push_back("inner " + std::to_string(r));
            return 0;
        },
        &ctx, 100, &wm);
    at(200, [&] { ctx.count_inside = open_dialog_count(); });
    key_at(300, 'n');
    key_at(600, 'y');
    const int outer = show_dialog("outer", "Yes;No");
    ctx.order.push_back("outer " + std::to_string(outer));
    EXPECT_EQ(ctx.count_inside, 2);
    EXPECT_EQ(ctx.order, (std::vector<std::string>{"inner 1", "outer 0"}));
    EXPECT_EQ(open_dialog_count(), 0);
    EXPECT_EQ(root->child_count, 0);
}

// The exit request ends every waiting loop at once: the dialog answers 0,
// the popup -1, and neither leaves a window behind that still points at
// the returned calls.
TEST_F(widget_test, the_exit_request_ends_every_nested_loop_and_removes_their_windows)
{
    struct nested {
        int popup = 99;
    } ctx;
    add_timer(
        [](void *u, window_timer *t, wmanager *wm) {
            nested *c = static_cast<nested *>(u);
            remove_timer(t->id, wm);
            c->popup = show_popup_menu("", "one\ntwo", 10, 10, 0);
            return 0;
        },
        &ctx, 100, &wm);
    at(400, [&] { wm.exit_request = 1; });
    const int r = show_dialog("waiting", "OK");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ctx.popup, -1);
    EXPECT_EQ(open_dialog_count(), 0);
    EXPECT_EQ(root->child_count, 0);
    // A focus change afterwards reaches nothing of the ended calls.
    wm.exit_request = 0;
    set_focus_window(root, &wm);
    set_focus_window(nullptr, &wm);
}

} // namespace
