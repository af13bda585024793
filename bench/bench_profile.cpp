// Loading a 2000-line configuration file and looking up every key, against
// reading the same file with getline into a hash map.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"

namespace {

// Times one full cycle per iteration: parse a generated settings file, look up a fixed list of
// names, add up the integers and free the parsed data. Both benchmarks read one shared file
// object, fetched before their timing loops, so generating the file is not timed. An absent name
// adds -1 on either side.
constexpr int LINES = 2000;

// A file of the usual mix: mostly "key value" lines, a comment and a blank
// line now and then, some quoted values.
struct config_file {
    std::string path;
    std::vector<std::string> keys;
    std::vector<std::string> lookups;  // LINES names: the keys in turn, every 20th absent

    config_file()
    {
        // mkstemp overwrites the X's in place, so this must be a writable array. It also creates
        // the file, which reserves the name until fopen reopens it by path.
        char tmpl[] = "/tmp/velm_bench_profile_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
        FILE *f = std::fopen(path.c_str(), "wb");
        for (int i = 0; f && i < LINES; i++) {
            // The order of the tests decides overlaps: 70 is a multiple of 7 but becomes a
            // comment, and 126 becomes a blank line. That leaves 1720 keys, unique because each
            // name carries its i.
            if (i % 10 == 0) {
                std::fprintf(f, "// section %d of the settings\n", i / 10);
            } else if (i % 25 == 1) {
                std::fprintf(f, "\n");
            } else if (i % 7 == 0) {
                keys.push_back("device_path_" + std::to_string(i));
                std::fprintf(f, "%s \"/dev/snd/pcm%d\"\n", keys.back().c_str(), i);
            } else {
                keys.push_back("setting_" + std::to_string(i));
                std::fprintf(f, "%s %d\n", keys.back().c_str(), i * 3);
            }
        }
        if (f) std::fclose(f);
        // The index wraps after the last key: i = 1720 asks for keys[0] again, while i = 19 asks
        // for "missing_19".
        for (int i = 0; i < LINES; i++)
            lookups.push_back(i % 20 == 19 ? "missing_" + std::to_string(i)
                                           : keys[(size_t)i % keys.size()]);
    }
    ~config_file() { std::remove(path.c_str()); }
};

config_file &the_file()
{
    static config_file file;
    return file;
}

void profile_ours(benchmark::State &state)
{
    config_file &file = the_file();
    bmem_init();
    bfs_init();
    int64_t sum = 0;
    for (auto _ : state) {
        profile p;
        profile_new(&p);
        profile_load(file.path.c_str(), &p);
        // The names are built beforehand, so no string building is timed here.
        for (const std::string &k : file.lookups) sum += profile_get_int_value(k.c_str(), -1, &p);
        profile_close(&p);
    }
    benchmark::DoNotOptimize(sum);
    bfs_deinit();
    bmem_deinit();
}

// The plain way: getline, split at blanks, a hash map of strings.
void profile_peer(benchmark::State &state)
{
    config_file &file = the_file();
    int64_t sum = 0;
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> map;
        FILE *f = std::fopen(file.path.c_str(), "rb");
        // getline allocates and grows this buffer and reuses it for each line, so one free after
        // the loop is enough.
        char *line = nullptr;
        size_t cap = 0;
        ssize_t len;
        while (f && (len = getline(&line, &cap, f)) > 0) {
            // The cast keeps bytes above 127 from turning negative and passing as blanks.
            ssize_t i = 0;
            while (i < len && (unsigned char)line[i] <= ' ') i++;
            if (i + 1 < len && line[i] == '/' && line[i + 1] == '/') continue;
            const ssize_t ks = i;
            while (i < len && (unsigned char)line[i] > ' ') i++;
            // A blank line ends here: for "\n", i and ks are both 1.
            if (i == ks) continue;
            std::string key(line + ks, i - ks);
            while (i < len && (unsigned char)line[i] <= ' ') i++;
            ssize_t vs = i, ve;
            if (i < len && line[i] == '"') {
                // Steps past the opening quote: in device_path_7 "/dev/snd/pcm7" the quote is at
                // 14, so vs is 15 and the scan stops at the closing quote, 28.
                vs = ++i;
                while (i < len && line[i] != '"' && line[i] != '\n') i++;
            } else {
                while (i < len && (unsigned char)line[i] > ' ') i++;
            }
            ve = i;
            map.emplace(std::move(key), std::string(line + vs, ve - vs));
        }
        std::free(line);
        if (f) std::fclose(f);
        for (const std::string &k : file.lookups) {
            auto it = map.find(k);
            // find leaves the map unchanged for absent names, and atoi gives 0 for the path
            // values.
            sum += it == map.end() ? -1 : std::atoi(it->second.c_str());
        }
    }
    benchmark::DoNotOptimize(sum);
}

}  // namespace

BENCHMARK(profile_ours)->Name("profile_load_2000/ours");
BENCHMARK(profile_peer)->Name("profile_load_2000/peer");
