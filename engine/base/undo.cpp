// undo: a ring of action records with a memory budget, undone and redone by groups.
#include "engine/base/undo.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"

namespace {

inline undo_action *slot(undo_manager *m, uint64_t k)
{
    return &m->ring[(m->first + k) & (m->ring_size - 1)];
}

inline void count_out(undo_manager *m, uint64_t size)
{
    // A callback or the owner may have changed a block behind the manager's
    // back; the sum must then stop at 0 rather than wrap.
    m->data_size = size > m->data_size ? 0 : m->data_size - size;
}

void free_data(undo_action *a, undo_manager *m)
{
    if (!a->data) return;
    count_out(m, bmem_get_size(a->data));
    bmem_free(a->data);
    a->data = nullptr;
}

// A callback may replace an action's data block; the sum follows the new size.
void recount(undo_manager *m, uint64_t old_size, const undo_action *a)
{
    count_out(m, old_size);
    m->data_size += bmem_get_size(a->data);
}

// The oldest action is a done one whenever the position is above 0. At
// position 0 it belongs to the redo tail: it then leaves the tail and the
// position stays 0, so that it still counts the actions done.
void drop_oldest(undo_manager *m)
{
    if (m->count == 0) return;
    free_data(slot(m, 0), m);
    m->first = (m->first + 1) & (m->ring_size - 1);
    m->count--;
    if (m->position > 0) m->position--;
}

// Drops the oldest action with every following action of its group.
void drop_oldest_group(undo_manager *m)
{
    const int64_t g = slot(m, 0)->group;
    do
        drop_oldest(m);
    while (m->count > 0 && slot(m, 0)->group == g);
}

// Drops whole groups from the oldest end while the data is over the limit,
// stopping at the protected group when there is one.
void check_limit(undo_manager *m, bool protect, int64_t protected_group)
{
    while (m->data_size > m->data_limit && m->count > 0) {
        if (protect && slot(m, 0)->group == protected_group) return;
        drop_oldest_group(m);
    }
}

// Runs the callback on a recorded action. The group stays the manager's: the
// ring relies on groups rising from the oldest action to the newest.
int run(int mode, undo_action *a, undo_manager *m)
{
    const int64_t g = a->group;
    const uint64_t old_size = bmem_get_size(a->data);
    const int r = m->callback(mode, a, m);
    a->group = g;
    if (r == 0) recount(m, old_size, a);
    return r;
}

void fail_and_reset(const char *message, undo_manager *m)
{
    log_printf(message, (int32_t)m->data_size);
    undo_reset(m);
}

void free_all(undo_manager *m)
{
    if (m->ring)
        for (uint64_t k = 0; k < m->count; k++)
            free_data(slot(m, k), m);
    bmem_free(m->ring);
    m->ring = nullptr;
}

} // namespace

void undo_init(uint64_t budget, undo_callback callback, void *user_data, undo_manager *m)
{
    if (!m) return;
    std::memset(m, 0, sizeof(*m));
    m->data_limit = budget / 2;
    // Half the budget is for action records; a record is 40 bytes.
    const uint64_t want = budget / 80;
    uint64_t ring_size = 1;
    while (ring_size < want)
        ring_size <<= 1;
    m->ring_size = ring_size;
    m->callback = callback;
    m->user_data = user_data;
}

void undo_new_action_group(undo_manager *m)
{
    if (m) m->group++;
}

int undo_add_action(undo_action *action, undo_manager *m)
{
    if (!m || !action) return -1;
    if (!m->callback) {
        log_printf("undo_add_action: no callback\n");
        return -1;
    }
    // The ring is made before the action is done, so that a failure leaves
    // the document unchanged rather than changed and unrecorded.
    if (!m->ring) {
        m->ring = bmem_new_array<undo_action>(m->ring_size, "undo_add_action");
        if (!m->ring) return -1;
        bmem_zero(m->ring);
    }

    action->group = m->group;
    m->executing = 1;
    const int r = m->callback(UNDO_MODE_DO, action, m);
    m->executing = 0;
    if (r != 0) return r;
    action->group = m->group;

    if (m->position >= m->ring_size) drop_oldest(m);
    for (uint64_t k = m->position; k < m->count; k++)
        free_data(slot(m, k), m);
    m->count = m->position;

    *slot(m, m->position) = *action;
    m->position++;
    m->count = m->position;
    m->data_size += bmem_get_size(action->data);
    check_limit(m, false, 0);
    return 0;
}

int execute_undo(undo_manager *m)
{
    if (!m || !m->ring || !m->callback) return 0;
    int undone = 0;
    int64_t g = 0;
    // The limit check may drop old actions and move the ring's start, so the
    // next action is found afresh from the position each time.
    while (m->position > 0) {
        undo_action *a = slot(m, m->position - 1);
        if (undone == 0)
            g = a->group;
        else if (a->group != g)
            break;
        m->position--;
        if (run(UNDO_MODE_UNDO, a, m) != 0) {
            fail_and_reset("execute_undo(). action error. data_size: %d\n", m);
            return -1;
        }
        undone++;
        check_limit(m, true, g);
        if (m->data_size > m->data_limit) {
            fail_and_reset("execute_undo(). mem.error. data_size: %d\n", m);
            return -1;
        }
    }
    return undone;
}

int execute_redo(undo_manager *m)
{
    if (!m || !m->ring || !m->callback) return 0;
    int redone = 0;
    int64_t g = 0;
    while (m->position < m->count) {
        undo_action *a = slot(m, m->position);
        if (redone == 0)
            g = a->group;
        else if (a->group != g)
            break;
        if (run(UNDO_MODE_DO, a, m) != 0) {
            fail_and_reset("execute_redo(). action error. data_size: %d\n", m);
            return -1;
        }
        // Older groups make room for the redone data; the group being redone
        // is never cut in half.
        while (m->data_size > m->data_limit) {
            if (m->count == 0 || slot(m, 0)->group == g) {
                fail_and_reset("execute_redo(). mem.error. data_size: %d\n", m);
                return -1;
            }
            drop_oldest_group(m);
        }
        m->position++;
        redone++;
    }
    return redone;
}

void undo_reset(undo_manager *m)
{
    if (!m) return;
    log_printf("undo_reset(). data_size: %d\n", (int32_t)m->data_size);
    free_all(m);
    m->executing = 0;
    m->data_size = 0;
    m->group = 0;
    m->first = 0;
    m->position = 0;
    m->count = 0;
}

int undo_remove_action(uint64_t k, undo_manager *m)
{
    if (!m || !m->ring || k >= m->count) return -1;
    free_data(slot(m, k), m);
    return 0;
}

void undo_deinit(undo_manager *m)
{
    if (!m) return;
    free_all(m);
    m->data_size = 0;
    m->first = 0;
    m->position = 0;
    m->count = 0;
}
