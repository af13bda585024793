// Symbol table lookups and string list sorting against the standard containers.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/list.h"
#include "engine/base/symtab.h"

namespace {

// Times two pairs: finding 10000 names in a filled symbol table against std::unordered_map, and
// building and sorting a string list against a vector sorted with std::stable_sort. The lookup
// pair fills its tables before the timed loop, so only the searches count. The sort pair rebuilds
// its list in every iteration, because sorting in place would leave later iterations with sorted
// input. same_order_check sorts one listing both ways during static initialisation, and
// list_sort_ours refuses to run if the results differ.
constexpr int NAMES = 10000;

// Keymap-like names: modifier flags and a key code in hexadecimal.
std::vector<std::string> key_names()
{
    std::vector<std::string> out;
    char buf[32];
    for (int k = 0; k < NAMES; k++) {
        // Gives five characters for every k here: 10 becomes "2000A" and 9999 becomes "7270F". The
        // last four digits are k itself, so no two names are equal.
        std::snprintf(buf, sizeof buf, "%X%04X", k % 8, k);
        out.push_back(buf);
    }
    return out;
}

void symtab_lookup_ours(benchmark::State &state)
{
    const std::vector<std::string> names = key_names();
    bsymtab table;
    bsymtab_init(NAMES, &table);
    for (int k = 0; k < NAMES; k++)
        bsymtab_lookup(names[k].c_str(), -1, 1, k, k, nullptr, &table);
    for (auto _ : state) {
        int64_t sum = 0;
        // Each name was entered by the loop above, so the result is dereferenced without a test.
        for (const std::string &n : names)
            sum += bsymtab_lookup(n.c_str(), -1, 0, 0, 0, nullptr, &table)->int_value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NAMES);
    bsymtab_deinit(&table);
}

void symtab_lookup_peer(benchmark::State &state)
{
    const std::vector<std::string> names = key_names();
    std::unordered_map<std::string, std::pair<int32_t, int64_t>> table;
    table.reserve(NAMES);
    for (int k = 0; k < NAMES; k++)
        table.emplace(names[k], std::make_pair(k, (int64_t)k));
    for (auto _ : state) {
        // The values 0 to 9999 add up to 49995000; handing the sum to DoNotOptimize keeps the
        // searches from being dropped as unused.
        int64_t sum = 0;
        for (const std::string &n : names)
            sum += table.find(n)->second.first;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NAMES);
}

struct file_name {
    std::string text;
    int32_t attr;
};

// A directory listing in the order the system hands it out: a tenth
// directories, the rest files, some of them the start of others ("notes"
// and "notes.txt").
std::vector<file_name> listing(int count)
{
    static const char *const stems[] = {"IMG_", "report_", "song-", "Notes", "data", "a_"};
    static const char *const exts[] = {".png", ".txt", ".wav", ".c", ".tar.gz"};
    std::vector<file_name> out;
    char buf[64];
    for (int k = 0; k < count; k++) {
        if (k % 10 == 0) {
            std::snprintf(buf, sizeof buf, "Dir%05d", k);
            out.push_back({buf, 1});
        } else {
            std::snprintf(buf, sizeof buf, "%s%05d%s", stems[k % 6], k, exts[k % 5]);
            out.push_back({buf, 0});
            // For k = 7 this adds "report_00007" beside "report_00007.wav", which exercises the
            // rule for a name that starts another. A count of 3000 therefore gives 3386 entries.
            if (k % 7 == 0) {
                std::snprintf(buf, sizeof buf, "%s%05d", stems[k % 6], k);
                out.push_back({buf, 0});
            }
        }
    }
    // The fixed seed yields the same shuffle on every call, so the check and both benchmarks sort
    // the same sequence.
    std::mt19937 rng(2024);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// The list's order: attribute 1 first, then signed bytes, and a name that
// is the start of another first.
bool peer_before(const std::string &x, const std::string &y)
{
    // Byte 0 of a peer string is the attribute with the top bit set, so the mask gives back 0 or
    // 1.
    const int32_t ax = (unsigned char)x[0] & 0x7F;
    const int32_t ay = (unsigned char)y[0] & 0x7F;
    if (ax != ay) return ax == 1;
    const size_t n = std::min(x.size(), y.size());
    for (size_t k = 1; k < n; k++)
        if (x[k] != y[k]) return (signed char)x[k] < (signed char)y[k];
    // Equal strings give false, as the strict ordering std::stable_sort requires.
    return x.size() < y.size();
}

bool same_order_check();
// Initialised before main runs, so the answer is ready when the benchmarks start.
const bool g_same_order = same_order_check();

void list_sort_ours(benchmark::State &state)
{
    // A skipped run is left out of the reporter's times, so no ratio is printed for the pair.
    if (!g_same_order) {
        state.SkipWithError("list_sort and the peer disagree on the order");
        return;
    }
    const std::vector<file_name> names = listing((int)state.range(0));
    for (auto _ : state) {
        list_data list;
        list_init(&list);
        for (const file_name &f : names)
            list_add_item(f.text.c_str(), f.attr, &list);
        list_sort(&list);
        benchmark::DoNotOptimize(list_get_item(0, &list));
        list_close(&list);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)names.size());
}

void list_sort_peer(benchmark::State &state)
{
    const std::vector<file_name> names = listing((int)state.range(0));
    for (auto _ : state) {
        std::vector<std::string> list;
        for (const file_name &f : names)
            list.push_back(char(f.attr | 0x80) + f.text);
        std::stable_sort(list.begin(), list.end(), peer_before);
        benchmark::DoNotOptimize(list.front().data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)names.size());
}

// Both sides must end in the same order where the order is a ranking, or
// the comparison means nothing.
bool same_order_check()
{
    // The same count as the benchmarks' argument, so the check covers exactly the list they time.
    const std::vector<file_name> names = listing(3000);
    list_data list;
    list_init(&list);
    std::vector<std::string> peer;
    for (const file_name &f : names) {
        list_add_item(f.text.c_str(), f.attr, &list);
        peer.push_back(char(f.attr | 0x80) + f.text);
    }
    list_sort(&list);
    std::stable_sort(peer.begin(), peer.end(), peer_before);
    bool same = true;
    // substr(1) drops the attribute byte before comparing. All names are distinct, so no ties can
    // make two correct sorts differ.
    for (int32_t k = 0; k < list.count; k++)
        same = same && peer[k].substr(1) == list_get_item(k, &list);
    list_close(&list);
    if (!same) std::fprintf(stderr, "list_sort and the peer disagree on the order\n");
    return same;
}

BENCHMARK(symtab_lookup_ours)->Name("symtab_lookup/ours");
BENCHMARK(symtab_lookup_peer)->Name("symtab_lookup/peer");
// Both sides use the same unit because the reporter divides times already scaled to it.
BENCHMARK(list_sort_ours)->Name("list_sort/ours")->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(list_sort_peer)->Name("list_sort/peer")->Arg(3000)->Unit(benchmark::kMicrosecond);

} // namespace
