// wm_place: storing and running window placement programs.
#include "engine/wm/wm_place.h"

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm.h"

namespace {

// controllers_applied while the window's own programs run: a program that
// selects a window whose programs lead back here finds it marked and uses
// its current position instead of running it again for ever.
constexpr int16_t APPLY_RUNNING = 2;

// How the next operand is combined with the value. Each operand uses the operation up and the
// program falls back to OP_SET, so two numbers in a row leave just the second.
enum pending_op { OP_SET, OP_SUB, OP_ADD, OP_MIN, OP_MAX };

// Returns the address of the window's program pointer, so callers can replace or clear it; null
// for a number that is no edge.
int64_t **edge_program(window *win, int32_t which)
{
    switch (which) {
    case CTL_EDGE_X1:
        return &win->x1_program;
    case CTL_EDGE_Y1:
        return &win->y1_program;
    case CTL_EDGE_X2:
        return &win->x2_program;
    case CTL_EDGE_Y2:
        return &win->y2_program;
    default:
        return nullptr;
    }
}

int64_t apply_op(pending_op op, int64_t v, int64_t operand)
{
    switch (op) {
    case OP_SUB:
        return v - operand;
    case OP_ADD:
        return v + operand;
    // OP_MIN is an upper limit, 300 with operand 200 giving 200, and OP_MAX a lower one.
    case OP_MIN:
        return operand < v ? operand : v;
    case OP_MAX:
        return operand > v ? operand : v;
    default:
        return operand;
    }
}

// Runs one program of the window whose application is in progress.
void run_edge(window *win, const int64_t *program, int32_t *edge, int32_t parent_size, wmanager *wm)
{
    if (program) run_controller_program(win, program, edge, parent_size, wm);
}

} // namespace

void wm_place_set_program(window *win, int32_t which, const int64_t *words, int32_t count,
                          wmanager *wm)
{
    (void)wm;
    if (!win) return;
    int64_t **slot = edge_program(win, which);
    if (!slot) return;
    int32_t n = 0;
    while (n < count && words[n] != CTL_END)
        n++;
    const uint64_t needed = (uint64_t)n + 1; // with the end word
    // The block's own size serves as its capacity, so a program that fits overwrites the old one
    // in place. New blocks hold at least 4 words, which leaves short programs room to change.
    const uint64_t words_in_block = *slot ? bmem_get_size(*slot) / sizeof(int64_t) : 0;
    int64_t *block = *slot;
    if (words_in_block < needed) {
        const uint64_t size = (needed < 4 ? 4 : needed) * sizeof(int64_t);
        block = static_cast<int64_t *>(*slot ? bmem_resize(*slot, size)
                                             : bmem_new(size, "set_window_controller"));
        // The slot is written only after success, so a failed allocation leaves the pointer as it
        // was.
        if (!block) {
            log_printf("set_window_controller: no memory for a program of %d words\n", n + 1);
            return;
        }
        *slot = block;
    }
    for (int32_t i = 0; i < n; i++)
        block[i] = words[i];
    // The interpreter has no length and stops only at this word.
    block[n] = CTL_END;
    win->has_controllers = 1;
}

void wm_place_free_programs(window *win)
{
    if (!win) return;
    // Relies on the edge numbers running from 0 to 3 without a gap, so edge_program never returns
    // null here.
    for (int32_t which = CTL_EDGE_X1; which <= CTL_EDGE_Y2; which++) {
        int64_t **slot = edge_program(win, which);
        bmem_free(*slot);
        *slot = nullptr;
    }
}

void run_controller_program(window *win, const int64_t *program, int32_t *value,
                            int32_t parent_size, wmanager *wm)
{
    (void)win;
    if (!program) return;
    // The value starts as the edge's current position, so a program may adjust it instead of
    // setting it. For a parent of 200, the words CTL_PERC, 100, CTL_SUB, 16 first set 200 and then
    // subtract 16, giving 184.
    int64_t v = *value;
    pending_op op = OP_SET;
    bool percent = false;
    bool far = false;
    window *selected = nullptr;

    for (const int64_t *p = program; *p != CTL_END; p++) {
        const int64_t word = *p;
        int64_t operand;
        switch (word) {
        case CTL_WIN:
            // A window word must follow; a program cut short there ends.
            if (p[1] == CTL_END) {
                p++;
                goto done;
            }
            // The selected window is placed first so that its edges are current. It stays selected
            // until the next CTL_WIN; for a null window its edges and sizes read as 0.
            selected = reinterpret_cast<window *>((intptr_t) * ++p);
            apply_window_controllers(selected, wm);
            continue;
        case CTL_X1:
            operand = selected ? selected->x : 0;
            break;
        case CTL_X2:
            operand = selected ? selected->x + selected->xsize : 0;
            break;
        case CTL_Y1:
            operand = selected ? selected->y : 0;
            break;
        case CTL_Y2:
            operand = selected ? selected->y + selected->ysize : 0;
            break;
        case CTL_XSIZE:
            operand = selected ? selected->xsize : 0;
            break;
        case CTL_YSIZE:
            operand = selected ? selected->ysize : 0;
            break;
        case CTL_REG:
            // The register is shared by all programs of the window manager, so one edge can use
            // what another saved. Programs run through CTL_WIN may overwrite it.
            operand = wm->controller_register;
            break;
        case CTL_SUB:
            op = OP_SUB;
            continue;
        case CTL_ADD:
            op = OP_ADD;
            continue;
        case CTL_MIN:
            op = OP_MIN;
            continue;
        case CTL_MAX:
            op = OP_MAX;
            continue;
        case CTL_PERC:
            percent = true;
            continue;
        case CTL_NEAR:
            far = false;
            continue;
        case CTL_FAR:
            far = true;
            continue;
        case CTL_SAVE:
            wm->controller_register = (int32_t)v;
            continue;
        case CTL_LOAD:
            // Replaces the value at once and leaves a pending operation waiting for the next
            // operand.
            v = wm->controller_register;
            continue;
        default: {
            const int64_t n = (int32_t)word;
            // A per cent takes precedence over the far edge, and the 64-bit product avoids
            // overflow before the division: 50 per cent of 333 is 166. From the far edge, 10 in a
            // parent of 200 means 190.
            if (percent)
                operand = (int64_t)parent_size * n / 100;
            else if (far)
                operand = parent_size - n;
            else
                operand = n;
            break;
        }
        }
        // The operation and the per cent mark last for one operand, while CTL_FAR and the selected
        // window stay in force.
        v = (int32_t)apply_op(op, v, operand);
        op = OP_SET;
        percent = false;
    }
done:
    *value = (int32_t)v;
}

void apply_window_controllers(window *win, wmanager *wm)
{
    if (!win || !win->parent) return;
    // 0 means not placed yet, 1 done and APPLY_RUNNING in progress. If A and B select each other,
    // placing A starts B, which finds A running and uses its old position, so the recursion ends.
    if (win->controllers_applied) {
        if (win->controllers_applied == APPLY_RUNNING)
            log_printf("WM: placement of window %s depends on itself\n",
                       win->name ? win->name : "");
        return;
    }
    win->controllers_applied = APPLY_RUNNING;
    if (win->has_controllers && !(win->flags & WIN_FLAG_NO_PLACEMENT)) {
        // An edge without a program keeps its present position. The parent's size is read as it
        // stands, so the parent has to be placed before its children.
        int32_t x1 = win->x, x2 = win->x + win->xsize;
        int32_t y1 = win->y, y2 = win->y + win->ysize;
        const window *parent = win->parent;
        run_edge(win, win->x1_program, &x1, parent->xsize, wm);
        run_edge(win, win->x2_program, &x2, parent->xsize, wm);
        run_edge(win, win->y1_program, &y1, parent->ysize, wm);
        run_edge(win, win->y2_program, &y2, parent->ysize, wm);
        // Stored only after all four programs have run. Crossed edges are swapped to keep the size
        // from going negative: 120 and 80 give x 80 and xsize 40.
        win->x = (int16_t)(x1 < x2 ? x1 : x2);
        win->y = (int16_t)(y1 < y2 ? y1 : y2);
        win->xsize = (int16_t)(x1 < x2 ? x2 - x1 : x1 - x2);
        win->ysize = (int16_t)(y1 < y2 ? y2 - y1 : y1 - y2);
    }
    // Set even for a window without programs, so later calls return at once.
    win->controllers_applied = 1;
}
