// Libraries loaded at run time: a driver's system library is opened when the
// driver is chosen, not when the program starts, and its functions are read
// into a table of the driver's own.
#pragma once

#include <cstring>
#include <dlfcn.h>

#include "engine/base/log.h"

// Opens a library; null, with "<who>: <file> is not available" logged, when
// it cannot be opened.
inline void *dl_open(const char *file, int flags, const char *who)
{
    void *h = dlopen(file, flags);
    if (!h) log_printf("%s: %s is not available\n", who, file);
    return h;
}

// Reads one function of a library into its table entry; false, with
// "<who>: function <name>() not found" logged, when the library lacks it.
template <typename F> bool dl_fetch(void *library, F *fn, const char *name, const char *who)
{
    void *p = dlsym(library, name);
    if (!p) log_printf("%s: function %s() not found\n", who, name);
    // POSIX guarantees that a function's address survives the trip through
    // dlsym's void pointer.
    std::memcpy(fn, &p, sizeof p);
    return p != nullptr;
}
