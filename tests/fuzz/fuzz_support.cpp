// The fuzzing harnesses' shared engine, scratch folder and memory check.
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/wm/wm.h"
#include "lang/vm/vm_log.h"

namespace {

bool g_started = false;
std::string g_scratch;
std::string g_scratch_file;
vel_vm *g_vm = nullptr;
// exit() and argc() of a fuzzed program reach the window manager record.
wmanager g_fuzz_wm;

} // namespace

void fuzz_engine_start()
{
    if (g_started) return;
    g_started = true;
    char tmpl[] = "/tmp/velmoran_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_scratch = tmpl;
    // The home disk is the scratch folder. The working directory stays:
    // libFuzzer writes what it finds there.
    setenv("HOME", tmpl, 1);
    bthread_set_fp_mode();
    time_ticks();
    bmem_init();
    bfs_init();
    log_init();
    log_disable();
    profile_new(nullptr);
    g_wm = &g_fuzz_wm;
}

vel_vm *fuzz_shared_vm()
{
    if (g_vm) return g_vm;
    fuzz_engine_start();
    g_vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), __func__));
    if (!g_vm) std::abort();
    bmem_zero(g_vm);
    if (vel_vm_init(g_vm) != 0) std::abort();
    // The VM keeps a copy of its last message in a block that only grows:
    // one message longer than any other makes it once and for all.
    static char longest[8192];
    std::memset(longest, 'f', sizeof longest - 2);
    longest[sizeof longest - 2] = '\n';
    vel_vm_log(longest, g_vm);
    return g_vm;
}

uint64_t fuzz_level()
{
    return bmem_get_usage();
}

void fuzz_check_level(uint64_t level, const char *what)
{
    const uint64_t now = bmem_get_usage();
    if (now == level) return;
    std::fprintf(stderr, "%s: engine memory in use went from %llu to %llu bytes\n", what,
                 (unsigned long long)level, (unsigned long long)now);
    std::abort();
}

fuzz_memory_file fuzz_open_memory(const uint8_t *data, size_t size)
{
    fuzz_memory_file m = {nullptr, 0};
    m.block = bmem_new(size ? size : 1, "fuzz_open_memory");
    if (!m.block) return m;
    if (size) std::memcpy(m.block, data, size);
    m.handle = bfs_open_in_memory(m.block, size);
    return m;
}

void fuzz_close_memory(fuzz_memory_file *m)
{
    if (m->handle) bfs_close(m->handle);
    bmem_free(m->block);
    m->handle = 0;
    m->block = nullptr;
}

const char *fuzz_write_scratch(const char *name, const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    g_scratch_file = g_scratch + "/" + name;
    FILE *f = std::fopen(g_scratch_file.c_str(), "wb");
    if (!f) return nullptr;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) return nullptr;
    return g_scratch_file.c_str();
}
