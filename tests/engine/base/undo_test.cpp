// The undo manager: budget, groups, the redo tail, the ring, limits and resets.
#include "engine/base/undo.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// A document that is a stack of labels: doing an action pushes its label,
// undoing pops it, and undoing anything but the top is a fault.
struct document {
    std::vector<int64_t> labels;
    // A call refused through fail_mode is missing here, because the log is written after that
    // check; executing_seen is written before it and counts such calls too.
    std::vector<std::string> calls;
    std::vector<uint32_t> executing_seen;
    int fail_mode = -1;      // the callback fails for this mode ...
    int64_t fail_label = -1; // ... and this label
    int grow_mode = -1;      // the callback replaces the data block for this mode ...
    uint64_t grow_to = 0;    // ... with one of this size
    bool rewrite_group = false;
};

// An injected failure returns 5 before the log, the labels or the data block are touched, so a
// failed step leaves the document as it was.
int callback(int mode, undo_action *a, undo_manager *m)
{
    document *d = static_cast<document *>(m->user_data);
    d->executing_seen.push_back(m->executing);
    if (mode == d->fail_mode && a->param1 == d->fail_label) return 5;
    d->calls.push_back((mode == UNDO_MODE_DO ? "do " : "undo ") + std::to_string(a->param1));
    if (mode == UNDO_MODE_DO) {
        d->labels.push_back(a->param1);
    } else {
        // This turns a wrong undo order into an error: with labels 1, 2 an undo of 1 returns 9,
        // which the manager has to treat like any other callback failure.
        if (d->labels.empty() || d->labels.back() != a->param1) return 9;
        d->labels.pop_back();
    }
    // The old block is gone when the callback returns, so the manager's sum has to lose the old
    // size and gain the new one. A grow_to of 0 switches the replacement off.
    if (mode == d->grow_mode && d->grow_to) {
        bmem_free(a->data);
        a->data = bmem_new(d->grow_to, "test");
    }
    if (d->rewrite_group) a->group = 99;
    return 0;
}

// SetUp leaves the manager untouched, so each test has to call start() before TearDown hands m to
// undo_deinit.
class UndoTest : public ::testing::Test {
  protected:
    undo_manager m;
    document doc;

    void SetUp() override { test_base_start(); }
    void TearDown() override
    {
        // The history must be released before test_base_stop counts the leaks, or blocks still
        // held by recorded actions would be counted too. The stop's own output is captured to keep
        // it out of the test log.
        undo_deinit(&m);
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    void start(uint64_t budget) { undo_init(budget, callback, &doc, &m); }

    // The action is a local, so later checks must read the recorded copy through history(). After
    // a return of 0 the data block belongs to the manager.
    int add(int64_t label, uint64_t data_bytes = 0)
    {
        undo_action a = {};
        a.type = 1;
        a.param1 = label;
        a.data = data_bytes ? bmem_new(data_bytes, "test") : nullptr;
        const int r = undo_add_action(&a, &m);
        if (r != 0) bmem_free(a.data); // an unrecorded action's data stays ours
        return r;
    }

    // Counts k from the oldest action, not from slot 0. The mask replaces a modulo and needs a
    // power-of-two ring: with 16 slots and first at 1, k = 15 lands in slot 0. Call it only while
    // the ring exists and with k below m.count.
    undo_action *history(uint64_t k) { return &m.ring[(m.first + k) & (m.ring_size - 1)]; }

    // Empties the log as it reads it, so each expectation sees only the calls made since the
    // previous one.
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> c = doc.calls;
        doc.calls.clear();
        return c;
    }
};

// The limit is half the budget. The ring sizes fit budget / 80 rounded up to a power of two, with
// 1 as the least: 8000 gives 100 and so 128, 10240 gives exactly 128, and 10320 gives 129 and so
// 256.
TEST_F(UndoTest, BudgetGivesDataLimitAndRingSize)
{
    struct {
        uint64_t budget;
        uint64_t limit;
        uint64_t ring;
    } cases[] = {{0, 0, 1},         {159, 79, 1},       {160, 80, 2},
                 {8000, 4000, 128}, {10240, 5120, 128}, {10320, 5160, 256}};
    for (const auto &c : cases) {
        start(c.budget);
        EXPECT_EQ(m.data_limit, c.limit) << c.budget;
        EXPECT_EQ(m.ring_size, c.ring) << c.budget;
        // Initialising allocates no ring; the first added action does. That is why this loop can
        // start the same manager again without releasing anything.
        EXPECT_EQ(m.ring, nullptr);
        EXPECT_EQ(m.count, 0u);
        EXPECT_EQ(m.position, 0u);
        EXPECT_EQ(m.callback, callback);
        EXPECT_EQ(m.user_data, &doc);
    }
}

TEST_F(UndoTest, GroupsAreUndoneAndRedoneAsAWhole)
{
    start(8000);
    ASSERT_EQ(add(1), 0);
    ASSERT_EQ(add(2), 0);
    ASSERT_EQ(add(3), 0);
    undo_new_action_group(&m);
    ASSERT_EQ(add(4), 0);
    ASSERT_EQ(add(5), 0);
    EXPECT_STREQ(bmem_get_name(m.ring), "undo_add_action");
    EXPECT_EQ(history(0)->group, 0);
    EXPECT_EQ(history(4)->group, 1);
    take_calls();

    EXPECT_EQ(execute_undo(&m), 2);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"undo 5", "undo 4"}));
    // position is the number of actions currently done, 5 - 2 = 3 here, while count keeps the
    // undone ones as the redo tail.
    EXPECT_EQ(m.position, 3u);
    EXPECT_EQ(execute_undo(&m), 3);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"undo 3", "undo 2", "undo 1"}));
    EXPECT_TRUE(doc.labels.empty());
    EXPECT_EQ(m.position, 0u);
    EXPECT_EQ(m.count, 5u);

    EXPECT_EQ(execute_redo(&m), 3);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"do 1", "do 2", "do 3"}));
    EXPECT_EQ(m.position, 3u);
    EXPECT_EQ(execute_redo(&m), 2);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"do 4", "do 5"}));
    EXPECT_EQ(doc.labels, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(UndoTest, NothingToUndoOrRedoDoesNothing)
{
    start(8000);
    // Both calls run before the ring exists, so they have to stop on the empty history without
    // reading a slot.
    EXPECT_EQ(execute_undo(&m), 0);
    EXPECT_EQ(execute_redo(&m), 0);
    ASSERT_EQ(add(1), 0);
    take_calls();
    EXPECT_EQ(execute_redo(&m), 0);
    EXPECT_EQ(execute_undo(&m), 1);
    EXPECT_EQ(execute_undo(&m), 0);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"undo 1"}));
    EXPECT_EQ(m.position, 0u);
    EXPECT_EQ(m.count, 1u);
}

TEST_F(UndoTest, AddingAfterAnUndoDropsTheUndoneActionsAndTheirData)
{
    start(8000);
    ASSERT_EQ(add(1, 100), 0);
    undo_new_action_group(&m);
    ASSERT_EQ(add(2, 100), 0);
    ASSERT_EQ(add(3, 100), 0);
    EXPECT_EQ(m.data_size, 300u);
    ASSERT_EQ(execute_undo(&m), 2);
    // Read once the ring is already allocated, so the difference below comes from the data blocks
    // alone: two of 100 freed, one of 50 added.
    const uint64_t usage_before = bmem_get_usage();
    ASSERT_EQ(add(4, 50), 0);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.position, 2u);
    EXPECT_EQ(m.data_size, 150u);
    EXPECT_EQ(bmem_get_usage(), usage_before - 200 + 50);
    EXPECT_EQ(history(1)->param1, 4);
    EXPECT_EQ(execute_redo(&m), 0);
}

TEST_F(UndoTest, FullRingDropsTheOldestAction)
{
    start(800); // a ring of 16
    ASSERT_EQ(m.ring_size, 16u);
    for (int64_t k = 1; k <= 17; k++) {
        // A group for each action makes every undo below take back exactly one, so sixteen calls
        // empty the history.
        undo_new_action_group(&m);
        ASSERT_EQ(add(k, 10), 0);
    }
    EXPECT_EQ(m.count, 16u);
    EXPECT_EQ(m.position, 16u);
    EXPECT_EQ(m.data_size, 160u);
    EXPECT_EQ(history(0)->param1, 2);
    EXPECT_EQ(history(15)->param1, 17);
    for (int k = 0; k < 16; k++)
        ASSERT_EQ(execute_undo(&m), 1);
    EXPECT_EQ(execute_undo(&m), 0);
    EXPECT_EQ(doc.labels, (std::vector<int64_t>{1})); // no longer undoable
}

TEST_F(UndoTest, DataOverTheLimitDropsTheOldestWholeGroups)
{
    start(1000); // data limit 500
    ASSERT_EQ(add(1, 100), 0);
    ASSERT_EQ(add(2, 100), 0);
    undo_new_action_group(&m);
    ASSERT_EQ(add(3, 200), 0);
    undo_new_action_group(&m);
    ASSERT_EQ(add(4, 150), 0); // 550: both actions of the first group go
    // Dropping action 1 alone would give 450, which fits, but groups leave whole, so action 2 goes
    // as well and 200 + 150 remain.
    EXPECT_EQ(m.data_size, 350u);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.position, 2u);
    EXPECT_EQ(history(0)->param1, 3);

    // An action larger than the whole limit is done, but not kept.
    undo_new_action_group(&m);
    // The result is still 0 because the callback did its work. The manager therefore owns the 600
    // bytes and must free them itself, which the leak check in TearDown confirms.
    ASSERT_EQ(add(5, 600), 0);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.position, 0u);
    EXPECT_EQ(m.data_size, 0u);
    EXPECT_EQ(doc.labels, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(execute_undo(&m), 0);
}

TEST_F(UndoTest, FailedAddIsNotRecorded)
{
    start(8000);
    ASSERT_EQ(add(1, 10), 0);
    doc.fail_mode = UNDO_MODE_DO;
    doc.fail_label = 2;
    // The callback's own error code comes back unchanged, and the helper then frees the 10 bytes.
    EXPECT_EQ(add(2, 10), 5);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(m.position, 1u);
    EXPECT_EQ(m.data_size, 10u);

    undo_manager none;
    undo_init(8000, nullptr, nullptr, &none);
    undo_action a = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(undo_add_action(&a, &none), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "undo_add_action: no callback\n");
}

TEST_F(UndoTest, RingThatCannotBeMadeLeavesTheActionUndone)
{
    // A budget whose ring cannot be allocated.
    start(UINT64_MAX / 2);
    testing::internal::CaptureStdout();
    // The ring is made before the callback runs; in the other order the document would hold a
    // change that no history could undo.
    EXPECT_EQ(add(1), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(doc.calls.empty());
    EXPECT_EQ(m.ring, nullptr);
    EXPECT_EQ(m.count, 0u);
}

TEST_F(UndoTest, FailingCallbackResetsTheHistory)
{
    struct {
        int mode;
        const char *log;
    } cases[] = {
        {UNDO_MODE_UNDO,
         "execute_undo(). action error. data_size: 200\nundo_reset(). data_size: 200\n"},
        {UNDO_MODE_DO,
         "execute_redo(). action error. data_size: 200\nundo_reset(). data_size: 200\n"},
    };
    for (const auto &c : cases) {
        doc = document();
        start(8000);
        ASSERT_EQ(add(1, 100), 0);
        ASSERT_EQ(add(2, 100), 0);
        // Moves the group number to 1, so that finding 0 after the reset shows it was really
        // cleared.
        undo_new_action_group(&m);
        if (c.mode == UNDO_MODE_DO) {
            ASSERT_EQ(execute_undo(&m), 2);
        }
        doc.fail_mode = c.mode;
        // Both cases fail on the second step of a group of two. Undo takes back 2 and fails on 1;
        // redo does 1 and fails on 2. Either way label 1 alone is left.
        doc.fail_label = c.mode == UNDO_MODE_DO ? 2 : 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.mode == UNDO_MODE_DO ? execute_redo(&m) : execute_undo(&m), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
        EXPECT_EQ(m.ring, nullptr);
        EXPECT_EQ(m.count, 0u);
        EXPECT_EQ(m.position, 0u);
        EXPECT_EQ(m.first, 0u);
        EXPECT_EQ(m.group, 0);
        EXPECT_EQ(m.data_size, 0u);
        // The document stays as the callbacks left it.
        EXPECT_EQ(doc.labels, (std::vector<int64_t>{1}));
        EXPECT_EQ(execute_undo(&m), 0);
    }
}

TEST_F(UndoTest, UndoThatGrowsTheDataDropsOlderGroupsButNeverItsOwn)
{
    start(1000); // data limit 500
    for (int64_t k = 1; k <= 3; k++) {
        undo_new_action_group(&m);
        ASSERT_EQ(add(k, 100), 0);
    }
    doc.grow_mode = UNDO_MODE_UNDO;
    doc.grow_to = 350; // 550: the oldest group must go
    EXPECT_EQ(execute_undo(&m), 1);
    EXPECT_EQ(m.data_size, 450u);
    EXPECT_EQ(m.count, 2u);
    // The undo moves position from 3 to 2, and dropping the oldest action then shifts count and
    // position down by one each.
    EXPECT_EQ(m.position, 1u);
    EXPECT_EQ(history(0)->param1, 2);
    EXPECT_EQ(bmem_get_size(history(1)->data), 350u);
    doc.grow_to = 0;
    EXPECT_EQ(execute_redo(&m), 1);
    EXPECT_EQ(doc.labels, (std::vector<int64_t>{1, 2, 3}));

    // Growing past the limit on its own: nothing older can make room.
    doc.grow_to = 600;
    testing::internal::CaptureStdout();
    // The sum goes from 450 to 700 as 600 replaces 350. Dropping action 2 brings it to 600, still
    // over 500 with only the undone group left, so the history is reset. The logged 600 shows that
    // the older group went first.
    EXPECT_EQ(execute_undo(&m), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "execute_undo(). mem.error. data_size: 600\nundo_reset(). data_size: 600\n");
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.data_size, 0u);
}

TEST_F(UndoTest, RedoThatGrowsTheDataDropsOlderGroupsButNeverItsOwn)
{
    start(1000); // data limit 500
    for (int64_t k = 1; k <= 3; k++) {
        undo_new_action_group(&m);
        ASSERT_EQ(add(k, 100), 0);
    }
    ASSERT_EQ(execute_undo(&m), 1);
    doc.grow_mode = UNDO_MODE_DO;
    doc.grow_to = 350;
    // The sum is 300 - 100 + 350 = 550, so action 1 is dropped, and position falls from 3 to 2
    // with it.
    EXPECT_EQ(execute_redo(&m), 1);
    EXPECT_EQ(m.data_size, 450u);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.position, 2u);
    EXPECT_EQ(history(0)->param1, 2);

    ASSERT_EQ(execute_undo(&m), 1);
    doc.grow_to = 600;
    testing::internal::CaptureStdout();
    EXPECT_EQ(execute_redo(&m), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "execute_redo(). mem.error. data_size: 600\nundo_reset(). data_size: 600\n");
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.data_size, 0u);
}

TEST_F(UndoTest, RemovedDataIsFreedOnceAndTheSumNeverWraps)
{
    start(8000);
    ASSERT_EQ(add(1, 100), 0);
    ASSERT_EQ(add(2, 100), 0);
    ASSERT_EQ(add(3, 100), 0);
    EXPECT_EQ(undo_remove_action(1, &m), 0);
    EXPECT_EQ(history(1)->data, nullptr);
    EXPECT_EQ(m.data_size, 200u);
    EXPECT_EQ(undo_remove_action(1, &m), 0); // nothing left to free
    EXPECT_EQ(m.data_size, 200u);
    // Index 3 is the first one past the three recorded actions.
    EXPECT_EQ(undo_remove_action(3, &m), -1);

    // The owner swaps a larger block in behind the manager's back; taking
    // it out again must stop the sum at 0.
    bmem_free(history(0)->data);
    history(0)->data = bmem_new(1000, "test");
    EXPECT_EQ(undo_remove_action(0, &m), 0);
    // The sum was 200 and the block holds 1000; a plain unsigned subtraction would wrap to a huge
    // value that looks over the limit.
    EXPECT_EQ(m.data_size, 0u);

    testing::internal::CaptureStdout();
    // Action 3 still holds 100 bytes although the sum is 0, so the reset has to free by entry and
    // not trust the sum.
    undo_reset(&m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "undo_reset(). data_size: 0\n");
    EXPECT_EQ(m.ring, nullptr);
}

TEST_F(UndoTest, ExecutingIsSetOnlyWhileAnActionIsAdded)
{
    start(8000);
    ASSERT_EQ(add(1), 0);
    EXPECT_EQ(m.executing, 0u);
    ASSERT_EQ(execute_undo(&m), 1);
    ASSERT_EQ(execute_redo(&m), 1);
    // One value per callback: the add sees 1, the undo and the redo see 0.
    EXPECT_EQ(doc.executing_seen, (std::vector<uint32_t>{1, 0, 0}));
}

TEST_F(UndoTest, CallbackCannotMoveAnActionToAnotherGroup)
{
    // The ring relies on groups rising from the oldest action; a callback
    // that rewrote them could make the limit check drop actions still to be
    // redone.
    start(8000);
    ASSERT_EQ(add(1), 0);
    undo_new_action_group(&m);
    ASSERT_EQ(add(2), 0);
    ASSERT_EQ(add(3), 0);
    doc.rewrite_group = true;
    ASSERT_EQ(add(4), 0);
    EXPECT_EQ(history(3)->group, 1);
    // Had the 99 stayed in the record, this undo would take back action 4 alone instead of the
    // three actions of group 1.
    EXPECT_EQ(execute_undo(&m), 3);
    EXPECT_EQ(history(1)->group, 1);
    EXPECT_EQ(execute_redo(&m), 3);
    EXPECT_EQ(history(3)->group, 1);
    EXPECT_EQ(doc.labels, (std::vector<int64_t>{1, 2, 3, 4}));
}

} // namespace
