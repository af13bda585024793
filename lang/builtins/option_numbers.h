// The option numbers of built-ins, as the language's constants name them: the
// effects of effector (EFF_), the flags of copy and the calling conventions
// of dlsym (CCONV_). A leaf that includes nothing, so that the compiler can
// name the numbers without the built-ins.
#pragma once

// Effect numbers of effector.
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

// Flags of copy: with the OpenGL screen as the source, this one keeps its
// rows bottom first, as OpenGL gives them, instead of turning them over.
enum { COPY_NO_AUTOROTATE = 1 };

// Calling conventions a symbol may name; only the System V one is served.
enum {
    CCONV_DEFAULT = 0,
    CCONV_CDECL = 1,
    CCONV_STDCALL = 2,
    CCONV_UNIX_AMD64 = 3,
    CCONV_WIN64 = 4,
};
