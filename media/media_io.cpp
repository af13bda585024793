// Bounded reads and writes on engine files, and the raw-bytes reader and
// writer that every other format falls back on.
#include "media/media_io.h"

#include <cstdio>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

int64_t media_file_size(int32_t f)
{
    const int64_t here = bfs_tell(f);
    if (here < 0 || bfs_seek(f, 0, SEEK_END) != 0) return -1;
    const int64_t size = bfs_tell(f);
    if (bfs_seek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

uint64_t media_bytes_left(int32_t f)
{
    const int64_t here = bfs_tell(f);
    const int64_t size = media_file_size(f);
    if (here < 0 || size < here) return 0;
    return (uint64_t)(size - here);
}

bool media_read(int32_t f, void *dest, uint64_t n)
{
    if (n == 0) return true;
    return bfs_read(dest, 1, n, f) == n;
}

bool media_write(int32_t f, const void *src, uint64_t n)
{
    if (n == 0) return true;
    return bfs_write(src, 1, n, f) == n;
}

bool media_skip(int32_t f, uint64_t n)
{
    if (n == 0) return true;
    if (n > media_bytes_left(f)) return false;
    return bfs_seek(f, (int64_t)n, SEEK_CUR) == 0;
}

int32_t vel_vm_load_raw(int32_t f, vel_vm *vm)
{
    const int64_t size = media_file_size(f);
    // The container's elements are counted in 32 bits.
    if (size <= 0 || size > INT32_MAX) return -1;
    bfs_rewind(f);
    void *data = bmem_new((uint64_t)size, "vel_vm_load");
    if (!data) return -1;
    // A file that shrank or cannot be read whole gives no container rather
    // than one with bytes that were never read.
    if (!media_read(f, data, (uint64_t)size)) {
        vel_vm_logf(vm, "Raw loading: read error\n");
        bmem_free(data);
        return -1;
    }
    const int32_t n = vel_vm_new_container(-1, (int32_t)size, 1, VEL_INT8, data, vm);
    if (n < 0) bmem_free(data);
    return n;
}

int32_t vel_vm_save_raw(int32_t cnum, int32_t f, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    const uint64_t bytes = (uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type);
    if (!media_write(f, c->data, bytes)) {
        vel_vm_logf(vm, "Raw saving: write error\n");
        return -1;
    }
    return 0;
}
