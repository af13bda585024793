// Bounded reads and writes on engine files, and the raw-bytes reader and
// writer that every other format falls back on.
#include "media/media_io.h"

#include <cstdio>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

// Measures, checks and moves bytes on an engine file handle. The size helpers seek and tell,
// media_load_fits holds a claimed size against the profile limit before a loader allocates, and
// media_read and media_write turn a short transfer into false. The raw reader runs them in order:
// size, limit, rewind, one buffer, one full read, then a one-dimensional INT8 container over that
// buffer. The raw writer sends a container's bytes back out in a single write.
int64_t media_file_size(int32_t f)
{
    const int64_t here = bfs_tell(f);
    // The position is checked before the seek, so a handle that cannot tell where it stands is not
    // moved.
    if (here < 0 || bfs_seek(f, 0, SEEK_END) != 0) return -1;
    const int64_t size = bfs_tell(f);
    if (bfs_seek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

uint64_t media_bytes_left(int32_t f)
{
    const int64_t here = bfs_tell(f);
    const int64_t size = media_file_size(f);
    // This also covers a size of -1 and a position past the end, where the subtraction would wrap
    // to a huge unsigned count.
    if (here < 0 || size < here) return 0;
    return (uint64_t)(size - here);
}

uint64_t media_load_limit()
{
    const int32_t mb = profile_get_int_value("max_load_mb", MEDIA_DEFAULT_LOAD_MB, nullptr);
    // The cast comes before the shift so that large settings do not overflow 32 bits; 256 MiB
    // gives 268435456 bytes.
    return (uint64_t)(mb > 0 ? mb : MEDIA_DEFAULT_LOAD_MB) << 20;
}

bool media_load_fits(int32_t f, uint64_t bytes, const media_log *log)
{
    const uint64_t limit = media_load_limit();
    if (bytes <= limit) return true;
    const bfs_file *file = bfs_get_file(f);
    const char *name = file && file->real_path ? file->real_path : "(memory file)";
    media_logf(log,
               "Loading %s: %llu bytes is more than the load limit of %llu bytes "
               "(profile key \"max_load_mb\")\n",
               name, (unsigned long long)bytes, (unsigned long long)limit);
    return false;
}

namespace {

void write_to_vm_log(const char *text, void *user)
{
    // The text goes in as an argument, so a percent sign in it is not taken as a format.
    vel_vm_logf(static_cast<vel_vm *>(user), "%s", text);
}

} // namespace

media_log media_vm_log(vel_vm *vm)
{
    media_log log = {vm ? write_to_vm_log : nullptr, vm};
    return log;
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
    // Passing this check also means that n fits in int64_t, so the cast below keeps its value.
    if (n > media_bytes_left(f)) return false;
    return bfs_seek(f, (int64_t)n, SEEK_CUR) == 0;
}

int32_t vel_vm_load_raw(int32_t f, vel_vm *vm)
{
    const int64_t size = media_file_size(f);
    // The container's elements are counted in 32 bits.
    if (size <= 0 || size > INT32_MAX) return -1;
    const media_log log = media_vm_log(vm);
    if (!media_load_fits(f, (uint64_t)size, &log)) return -1;
    // media_file_size put the position back where the caller had it, which need not be the start.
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
    // Until a container has taken the buffer it still belongs to this function.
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
