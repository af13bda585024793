// Saving a container to a file. Raw bytes are written as they lie in memory;
// the other formats are refused.
#include "media/media.h"

#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t FORMAT_RAW = 0;
constexpr int32_t FORMAT_AIFF = 5;
constexpr int32_t FORMAT_LAST = 6;

int32_t save_raw(const vel_vm_container *c, bfs_handle f)
{
    const uint64_t bytes = (uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type);
    bfs_write(c->data, 1, bytes, f);
    return 0;
}

} // namespace

int32_t vel_vm_save(int32_t cnum, const char *name, bfs_handle f, int32_t format, uint32_t,
                    vel_vm *vm)
{
    bfs_handle h = f;
    if (!h) {
        if (!name) return -1;
        h = bfs_open(name, "wb");
        if (!h) return -1;
    }
    int32_t r = -1;
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (c && c->data && c->size > 0 && format >= FORMAT_RAW && format <= FORMAT_LAST) {
        // AIFF is a format that is read only, and says nothing.
        if (format == FORMAT_RAW)
            r = save_raw(c, h);
        else if (format != FORMAT_AIFF)
            vel_vm_logf(vm, "save(): format %d is not available in this version\n", (int)format);
    }
    if (!f) {
        bfs_close(h);
        // No partial or empty file stays behind a failed save by name.
        if (r != 0) bfs_remove(name);
    }
    return r;
}
