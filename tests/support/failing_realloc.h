// Growth failures on demand: every realloc of at least g_fail_realloc_from
// bytes fails (0: none fails). The test executable's realloc stands in front
// of the C library's for the whole process, the memory manager included, so
// exactly one source file of an executable includes this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <dlfcn.h>

namespace {
std::atomic<size_t> g_fail_realloc_from{0};
}

extern "C" void *realloc(void *p, size_t n)
{
    using realloc_fn = void *(*)(void *, size_t);
    static realloc_fn real = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    const size_t from = g_fail_realloc_from.load();
    if (from != 0 && n >= from) return nullptr;
    return real(p, n);
}
