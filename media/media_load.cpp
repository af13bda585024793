// Loading a file into a container. Every file is taken as raw bytes: an INT8
// container of the bytes from the read position to the end, "file_format" 0.
#include "media/media.h"

#include <algorithm>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr int32_t FORMAT_RAW = 0;

int32_t load_raw(bfs_handle f, vel_vm *vm)
{
    const int64_t start = bfs_tell(f);
    if (start < 0 || bfs_seek(f, 0, 2) != 0) return -1;
    const int64_t end = bfs_tell(f);
    bfs_seek(f, start, 0);
    // An empty rest gives no container, and containers are addressed with
    // int32 element counts.
    if (end <= start || end - start > INT32_MAX) return -1;
    const uint64_t size = (uint64_t)(end - start);

    void *data = bmem_new(size, "vel_vm_load");
    if (!data) return -1;
    const uint64_t got = bfs_read(data, 1, size, f);
    if (got == 0) {
        bmem_free(data);
        return -1;
    }
    // A file that shrank while it was read keeps what was there; the rest
    // of the block is cleared so that no stale bytes reach the program.
    if (got < size) std::fill_n(static_cast<uint8_t *>(data) + got, size - got, 0);
    const int32_t n = vel_vm_new_container(-1, (int32_t)size, 1, VEL_INT8, data, vm);
    if (n < 0) bmem_free(data);
    return n;
}

} // namespace

int32_t vel_vm_load(const char *name, bfs_handle f, uint32_t, vel_vm *vm)
{
    bfs_handle h = f;
    if (!h) {
        if (!name) return -1;
        h = bfs_open(name, "rb");
        if (!h) return -1;
    }
    const int32_t n = load_raw(h, vm);
    if (n >= 0) {
        vel_vm_value v;
        v.raw = 0;
        v.i = FORMAT_RAW;
        vel_vm_set_container_property(n, "file_format", -1, VEL_TYPE_INT, v, vm);
    }
    if (!f) bfs_close(h);
    return n;
}
