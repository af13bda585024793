// jpeg clones: functions with a copy for wider processors and one for any
// processor, the copy chosen when the function is called.
//
// The choice is made by asking the processor the first time (engine/base/
// cpu.h) rather than by the compiler's target_clones, whose resolvers run
// when the program is loaded and ask the processor then, a cost every start
// of every program paid, also of those that never touch a JPEG file.
#pragma once

#include "engine/base/cpu.h"

// Defines RET NAME PARAMS, which calls NAME##_body ARGS compiled for the
// features TARGET names when WIDE holds and compiled for any processor
// otherwise. NAME##_body is an always_inline function written before it, so
// that each copy gets the body built for its own processor. Inside an
// unnamed namespace the function stays local to its file.
#if defined(__x86_64__) || defined(__i386__)
#define JPEG_CLONED(RET, NAME, TARGET, WIDE, PARAMS, ARGS)                                         \
    __attribute__((target(TARGET))) static RET NAME##_wide PARAMS                                  \
    {                                                                                              \
        return NAME##_body ARGS;                                                                   \
    }                                                                                              \
    static RET NAME##_plain PARAMS                                                                 \
    {                                                                                              \
        return NAME##_body ARGS;                                                                   \
    }                                                                                              \
    RET NAME PARAMS                                                                                \
    {                                                                                              \
        return (WIDE) ? NAME##_wide ARGS : NAME##_plain ARGS;                                      \
    }
#else
#define JPEG_CLONED(RET, NAME, TARGET, WIDE, PARAMS, ARGS)                                         \
    RET NAME PARAMS                                                                                \
    {                                                                                              \
        return NAME##_body ARGS;                                                                   \
    }
#endif

// The body of a cloned function.
#define JPEG_CLONE_BODY inline __attribute__((always_inline))
