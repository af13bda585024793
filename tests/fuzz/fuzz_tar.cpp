// TAR archive members under fuzzing: the input is an archive open as a
// memory file, and members are opened through "vfs<handle>:/name" paths
// and read whole. Any archive gives the member or no file, never a read
// outside its blocks, and leaves no engine memory behind.
#include <cstdio>

#include "engine/base/fs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The names in the seed archives, a name in a folder, and one that no
// archive holds.
const char *const MEMBERS[] = {"hello.txt", "sub/data.bin", "empty", "missing"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    const uint64_t level = fuzz_level();
    fuzz_memory_file archive = fuzz_open_memory(data, size);
    if (archive.handle) {
        for (const char *name : MEMBERS) {
            char path[64];
            std::snprintf(path, sizeof path, "vfs%d:/%s", (int)archive.handle, name);
            const bfs_handle f = bfs_open(path, "rb");
            if (!f) continue;
            uint8_t buf[4096];
            while (bfs_read(buf, 1, sizeof buf, f) > 0) {
            }
            bfs_close(f);
        }
    }
    fuzz_close_memory(&archive);
    fuzz_check_level(level, "tar");
    return 0;
}
