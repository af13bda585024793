// undo: a bounded undo and redo history of an editor's actions, in groups.
//
// The owner describes each change as an action record with a data block
// (whatever it needs to undo and redo the change) and hands it to the
// manager, which runs it through the owner's callback and keeps it in a
// ring. Actions added between two calls of undo_new_action_group form one
// user step, undone and redone as a whole. Half of the budget is for the
// ring of action records, half for their data; when the data grows past its
// half, the oldest groups are dropped.
#pragma once

#include <cstdint>

struct undo_manager;

struct undo_action {
    int64_t group;  // set by the manager
    int64_t type;   // the owner's: what the action is
    int64_t param1; // the owner's: where it applies
    int64_t param2;
    void *data; // memory-manager block or null, owned by the manager once recorded
};

enum {
    UNDO_MODE_UNDO = 0,
    UNDO_MODE_DO = 1, // do, or redo
};

// Runs an action: mode 1 does or redoes it, mode 0 undoes it; returns 0 on
// success. It may replace the action's data block (freeing the old one); the
// manager keeps count of the new size.
typedef int (*undo_callback)(int mode, undo_action *action, undo_manager *manager);

struct undo_manager {
    uint32_t executing;  // 1 while undo_add_action runs the callback
    uint64_t data_size;  // sum of the data block sizes of the actions in the ring
    uint64_t data_limit; // half of the budget
    uint64_t ring_size;  // a power of two
    int64_t group;       // stamped on each new action
    uint64_t first;      // ring slot of the oldest action
    uint64_t position;   // actions done, counted from the oldest; the rest are undone
    uint64_t count;      // actions in the ring
    undo_action *ring;   // made at the first undo_add_action
    undo_callback callback;
    void *user_data; // for the callback
};

// Clears the record and sets it up for a budget in bytes.
void undo_init(uint64_t budget, undo_callback callback, void *user_data, undo_manager *m);
// The next actions form a new user step.
void undo_new_action_group(undo_manager *m);
// Does the action through the callback and records a copy of it (the
// callback sees the caller's record, and any data it puts there is what gets
// recorded). Returns the callback's non-zero result (nothing recorded, the
// data stays the caller's), -1 when there is no callback or the ring cannot
// be made (the action is not done), else 0.
int undo_add_action(undo_action *action, undo_manager *m);
// Undo the last done group / redo the first undone group. Return the number
// of actions undone or redone (0 when there is nothing to do), or -1 when a
// callback failed or the data could not be kept under the limit; the history
// is then reset.
int execute_undo(undo_manager *m);
int execute_redo(undo_manager *m);
// Frees every action's data and the ring and empties the history.
void undo_reset(undo_manager *m);
// Frees the data of history slot k (0 is the oldest) and stops counting it.
// Returns 0, or -1 for a slot outside the history.
int undo_remove_action(uint64_t k, undo_manager *m);
// Frees every action's data and the ring.
void undo_deinit(undo_manager *m);
