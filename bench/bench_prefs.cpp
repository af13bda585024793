// One preference change as every control of the preferences window makes
// it (a key written to a loaded profile of the usual size, then the profile
// saved), against writing the same file's bytes with fopen, fwrite and
// fclose.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"

namespace {

// A profile of the keys the preferences write, a few dozen lines.
struct prefs_file {
    std::string path;
    std::string bytes;

    prefs_file()
    {
        char tmpl[] = "/tmp/velm_bench_prefs_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
        const char *keys[] = {"audiodriver alsa", "audiodevice hw:0,0", "buffer 1024",
                              "frequency 48000", "width 1280", "height 720", "zoom 1",
                              "ppi 110", "scale 256", "builtin_theme 3", "show_virt_kbd 1"};
        bytes = "// velmoran settings\n";
        for (int round = 0; round < 4; round++)
            for (const char *k : keys) bytes += std::string(k) + "\n";
        bytes += "maxfps 60\n";
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~prefs_file()
    {
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }
};

prefs_file &the_file()
{
    static prefs_file file;
    return file;
}

void change_ours(benchmark::State &state)
{
    prefs_file &file = the_file();
    bmem_init();
    bfs_init();
    profile p;
    profile_new(&p);
    profile_load(file.path.c_str(), &p);
    int32_t v = 0;
    for (auto _ : state) {
        profile_set_int_value("maxfps", 30 + (v++ & 1) * 30, &p);
        benchmark::DoNotOptimize(profile_save(&p));
    }
    profile_close(&p);
    bfs_deinit();
    bmem_deinit();
}

// The same bytes written in one go.
void change_peer(benchmark::State &state)
{
    prefs_file &file = the_file();
    for (auto _ : state) {
        FILE *f = std::fopen(file.path.c_str(), "wb");
        if (f) {
            benchmark::DoNotOptimize(std::fwrite(file.bytes.data(), 1, file.bytes.size(), f));
            std::fclose(f);
        }
    }
}

} // namespace

BENCHMARK(change_ours)->Name("prefs_change/ours");
BENCHMARK(change_peer)->Name("prefs_change/peer");
