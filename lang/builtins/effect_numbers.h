// The effect numbers of effector, the language's EFF_ constants. A leaf that
// includes nothing, so that the compiler can name the numbers without the
// built-ins.
#pragma once

enum {
    FN_EFF_NOISE = 0,
    FN_EFF_SPREAD_LEFT = 1,
    FN_EFF_SPREAD_RIGHT = 2,
    FN_EFF_SPREAD_UP = 3,
    FN_EFF_SPREAD_DOWN = 4,
    FN_EFF_HBLUR = 5,
    FN_EFF_VBLUR = 6,
    FN_EFF_COLOR = 7,
};
