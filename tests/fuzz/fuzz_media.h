// One input through one media reader: the bytes as a memory file, the
// reader, the container it made removed again, and the memory check.
#pragma once

#include "lang/vm/vm_container.h"
#include "tests/fuzz/fuzz_support.h"

typedef int32_t (*fuzz_reader_fn)(int32_t f, vel_vm *vm);

inline int fuzz_media_reader(const uint8_t *data, size_t size, fuzz_reader_fn reader,
                             const char *what)
{
    vel_vm *vm = fuzz_shared_vm();
    const uint64_t level = fuzz_level();
    fuzz_memory_file m = fuzz_open_memory(data, size);
    if (m.handle) {
        const int32_t n = reader(m.handle, vm);
        // An image with an alpha channel comes with a second container.
        const int32_t alpha = n >= 0 ? vel_vm_get_container_alpha(n, vm) : -1;
        if (alpha >= 0) vel_vm_remove_container(alpha, vm);
        if (n >= 0) vel_vm_remove_container(n, vm);
    }
    fuzz_close_memory(&m);
    fuzz_check_level(level, what);
    return 0;
}
