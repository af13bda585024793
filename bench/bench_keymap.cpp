// Keymap lookups of a 500-action section against a hash map of the packed
// combinations, and saving a keymap with 100 changed actions against setting
// the same 100 profile values directly.
#include <cstdint>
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
#include "engine/wm/wm_keymap.h"

namespace {

constexpr int ACTIONS = 500;
constexpr int CHANGED = 100;

struct combo {
    int32_t key, flags;
};

// Four distinct combinations per action: the printable keys that are not
// upper-case letters (those are the lower-case keys), and the function and
// cursor keys, under many mixes of the modifiers.
combo combo_of(int action, int slot)
{
    const int n = action * 4 + slot;
    const int k = n % 99;
    return {k < 32 ? 33 + k : 91 + (k - 32), n / 99};
}

// The key presses looked up: every bound combination, and one in eight that
// selects nothing.
std::vector<combo> presses()
{
    std::vector<combo> out;
    for (int a = 0; a < ACTIONS; a++)
        for (int s = 0; s < 4; s++) {
            out.push_back(combo_of(a, s));
            if ((a + s) % 8 == 0) out.push_back({157, 0x1F});
        }
    return out;
}

std::vector<std::string> &action_ids()
{
    static std::vector<std::string> ids;
    if (ids.empty())
        for (int a = 0; a < ACTIONS; a++)
            ids.push_back("action" + std::to_string(a));
    return ids;
}

keymap *make_keymap()
{
    keymap *km = keymap_new();
    keymap_set_silent(km, 1);
    keymap_add_section(km, "Editor", "ed", 0);
    for (int a = 0; a < ACTIONS; a++) {
        keymap_add_action(km, 0, action_ids()[a].c_str(), action_ids()[a].c_str(), a);
        for (int s = 0; s < 4; s++) {
            const combo c = combo_of(a, s);
            keymap_bind(km, 0, c.key, c.flags, a, s, KEYMAP_SET_DEFAULT);
        }
    }
    return km;
}

void lookup_ours(benchmark::State &state)
{
    bmem_init();
    keymap *km = make_keymap();
    const std::vector<combo> keys = presses();
    for (auto _ : state) {
        int64_t sum = 0;
        for (const combo &c : keys)
            sum += keymap_get_action(km, 0, c.key, c.flags);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size());
    keymap_remove(km);
    bmem_deinit();
}

void lookup_peer(benchmark::State &state)
{
    std::unordered_map<uint32_t, int32_t> map;
    for (int a = 0; a < ACTIONS; a++)
        for (int s = 0; s < 4; s++) {
            const combo c = combo_of(a, s);
            map[(uint32_t)c.key << 8 | (uint32_t)c.flags] = a;
        }
    const std::vector<combo> keys = presses();
    for (auto _ : state) {
        int64_t sum = 0;
        for (const combo &c : keys) {
            auto it = map.find((uint32_t)c.key << 8 | (uint32_t)(c.flags & 0x1F));
            sum += it == map.end() ? -1 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size());
}

// A profile file of its own, kept for the run.
struct profile_file {
    std::string path;
    profile_file()
    {
        char tmpl[] = "/tmp/velm_bench_keymap_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    ~profile_file()
    {
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }
};

void save_ours(benchmark::State &state)
{
    profile_file file;
    bmem_init();
    bfs_init();
    keymap *km = make_keymap();
    for (int a = 0; a < CHANGED; a++)
        keymap_bind(km, 0, 140, 2, a * 5, 3, KEYMAP_RELEASE);
    profile p;
    profile_new(&p);
    profile_load(file.path.c_str(), &p);
    for (auto _ : state)
        keymap_save(km, &p);
    profile_close(&p);
    keymap_remove(km);
    bfs_deinit();
    bmem_deinit();
}

void save_peer(benchmark::State &state)
{
    profile_file file;
    bmem_init();
    bfs_init();
    std::vector<std::string> keys;
    for (int a = 0; a < CHANGED; a++)
        keys.push_back("ed_" + action_ids()[a * 5]);
    profile p;
    profile_new(&p);
    profile_load(file.path.c_str(), &p);
    for (auto _ : state) {
        for (const std::string &k : keys)
            profile_set_str_value(k.c_str(), "3 8C 2 ", &p);
        profile_save(&p);
    }
    profile_close(&p);
    bfs_deinit();
    bmem_deinit();
}

} // namespace

BENCHMARK(lookup_ours)->Name("keymap_get_action_500/ours");
BENCHMARK(lookup_peer)->Name("keymap_get_action_500/peer");
BENCHMARK(save_ours)->Name("keymap_save_100_of_500/ours");
BENCHMARK(save_peer)->Name("keymap_save_100_of_500/peer");
