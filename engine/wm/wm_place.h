// wm_place: window placement programs. Each edge of a window can be computed
// from its parent's size and from other windows by a short program of
// 64-bit words, run once per region recalculation, so that layouts follow
// resizes without code in the handlers.
//
// A program is a list of opcodes (CTL_WIN .. CTL_END) and plain numbers,
// whose low 32 bits count as a signed value; a plain number must not be one
// of the opcodes. Programs work on one value: an operand (a plain number, an
// edge or size of the selected window, or the shared register) is combined
// with it by the pending operation, which then returns to "set".
#pragma once

#include <stdint.h>

struct window;
struct wmanager;

enum : int64_t {
    CTL_WIN = 30000, // next word: a window, selected (its programs run first)
    CTL_X1,          // operand: the selected window's x
    CTL_X2,          // operand: its x + xsize
    CTL_Y1,          // operand: its y
    CTL_Y2,          // operand: its y + ysize
    CTL_XSIZE,       // operand: its xsize
    CTL_YSIZE,       // operand: its ysize
    CTL_SUB,         // the next operand is subtracted
    CTL_ADD,         // the next operand is added
    CTL_PERC,        // the next plain number is a per cent of the parent's size
    CTL_NEAR,        // plain numbers count from the near edge (the default)
    CTL_FAR,         // plain numbers count from the far edge until CTL_NEAR
    CTL_MIN,         // the next operand limits the value from above
    CTL_MAX,         // the next operand limits the value from below
    CTL_SAVE,        // register = value
    CTL_LOAD,        // value = register
    CTL_REG,         // operand: the register
    CTL_END,         // end of the program
};

// Which edge a program computes.
enum {
    CTL_EDGE_X1 = 0,
    CTL_EDGE_Y1 = 1,
    CTL_EDGE_X2 = 2,
    CTL_EDGE_Y2 = 3,
};

// Stores count words as the program of one edge (CTL_EDGE_), reusing the
// edge's block; a missing CTL_END is added, words after the first CTL_END
// are not kept. Any other edge number stores nothing.
void wm_place_set_program(window *win, int32_t which, const int64_t *words, int32_t count,
                          wmanager *wm);
// Frees the window's four programs.
void wm_place_free_programs(window *win);

// Runs the window's programs once per recalculation (nothing when they ran
// already, the window has no parent or its placement is off) and sets its
// position and size from the four edges.
void apply_window_controllers(window *win, wmanager *wm);
// Runs one program, ended by CTL_END, on *value; parent_size is the
// parent's size along the program's axis. A null program does nothing.
void run_controller_program(window *win, const int64_t *program, int32_t *value,
                            int32_t parent_size, wmanager *wm);

// A program word from a number, an opcode or a window.
inline int64_t wm_place_word(int64_t word)
{
    return word;
}
inline int64_t wm_place_word(const window *win)
{
    return (int64_t)(intptr_t)win;
}

// Stores a program given word by word, for example
//   set_window_controller(w, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_SUB, 4, CTL_END);
// Every argument becomes a 64-bit word here, so plain int literals and
// window pointers can be mixed safely.
template <typename... W>
void set_window_controller(window *win, int32_t which, wmanager *wm, W... words)
{
    const int64_t list[] = {wm_place_word(words)...};
    wm_place_set_program(win, which, list, (int32_t)sizeof...(W), wm);
}

// An edge of a child window that follows its parent's size: a distance
// from the parent's near edge (percent 0), or a percentage of the parent's
// size plus the offset.
struct place_edge {
    int32_t percent;
    int32_t offset;
};

// Sets the placement program of one edge (CTL_EDGE_X1 ... CTL_EDGE_Y2).
inline void set_window_edge(window *win, int32_t which, place_edge e, wmanager *wm)
{
    if (e.percent == 0)
        set_window_controller(win, which, wm, e.offset, CTL_END);
    else
        set_window_controller(win, which, wm, CTL_PERC, e.percent, CTL_SUB, -e.offset, CTL_END);
}
