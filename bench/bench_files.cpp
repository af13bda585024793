// The file browser's list of a directory of 10,000 files read with masks
// (files_refresh_list into the list widget's model) against a plain
// opendir/readdir/stat loop with the same filter, the same item texts and
// qsort; and a paste of a 256 MB file with the checked copy against cp.
// The files live under /tmp and are removed at the end.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/list.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_device_record.h"
#include "engine/wm/wm_files.h"
#include "engine/wm/wm_files_ops.h"
#include "engine/wm/wm_list.h"
#include "engine/wm/wm_tree.h"

namespace {

// Entries made in the listed directory. 1,000 of them are directories; of the 9,000 files 2,000
// are png and 100 of the txt ones are hidden, so the peer ends with 1,000 + 6,900 = 7,900 items.
constexpr int FILES = 10000;
constexpr uint64_t BIG_BYTES = 256ull << 20;
// The peer doesn't read this string: matches() has the same two extensions written out, so both
// must change together.
const char *const MASKS = "velm/txt";

// Stands in for the browser's own handler. Its answer to EV_DATA_SIZE is what lets start() treat
// browser->data as a files_data; every other event gets 0.
int fake_browser_handler(window_event *event, wmanager *)
{
    return event->type == EV_DATA_SIZE ? (int)sizeof(files_data) : 0;
}

// The set-up that all four benchmarks share. It lives on the heap and stays put, because the
// window manager is given the addresses of wm and dev.
struct files_bench {
    std::string dir;     // with "/"
    wmanager wm{};
    wm_record_device dev{};
    window *browser = nullptr;
    std::string big;     // the 256 MB file
    std::string paste_dir;
};

// Set only when start() has succeeded, so a failed set-up is tried again by the next benchmark and
// ignored by stop().
files_bench *g_bench = nullptr;

// The path is put between single quotes for the shell, so it must not contain one; the mkdtemp
// name from start() doesn't.
void remove_tree(const std::string &dir)
{
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Builds everything on the first call and returns the same set-up afterwards. The benchmarks call
// it before their loops, so none of this is timed. Null means that the directory or the window
// manager could not be had.
files_bench *start()
{
    if (g_bench) return g_bench;
    files_bench *b = new files_bench();
    char tmpl[] = "/tmp/velmoran_bench_files_XXXXXX";
    if (!mkdtemp(tmpl)) {
        delete b;
        return nullptr;
    }
    b->dir = std::string(tmpl) + "/";
    // Three files in four match the masks; every tenth entry is a
    // directory, every hundredth hidden.
    const char *const ext[] = {"velm", "txt", "png", "TXT"};
    mkdir((b->dir + "list").c_str(), 0755);
    for (int i = 0; i < FILES; i++) {
        char name[64];
        if (i % 10 == 0) {
            std::snprintf(name, sizeof name, "%slist/dir_%05d", b->dir.c_str(), i);
            mkdir(name, 0755);
            continue;
        }
        // 7919 shares no factor with 10,000, so the numbers are scattered but never repeat, and
        // the files are not created in sorted order. Entry 1 becomes ".file_07919.txt", entry 3
        // "file_03757.TXT".
        std::snprintf(name, sizeof name, "%slist/%sfile_%05d.%s", b->dir.c_str(),
                      i % 100 == 1 ? "." : "", (i * 7919) % FILES, ext[i % 4]);
        FILE *f = std::fopen(name, "wb");
        if (f) {
            std::fwrite(name, 1, (size_t)(i % 3000), f);
            std::fclose(f);
        }
    }
    bmem_init();
    bfs_init();
    profile_new(nullptr);
    device_record_select(&b->dev);
    if (win_init("bench", 480, 320, 1, 0, nullptr, &b->wm) != 0) {
        std::printf("bench_files: the window manager did not start\n");
        delete b;
        return nullptr;
    }
    wmanager *wm = &b->wm;
    window *root = new_window("Desktop", 0, 0, (int16_t)wm->screen_xsize,
                              (int16_t)wm->screen_ysize, wm->color_window, nullptr,
                              desktop_handler, wm);
    b->browser = new_window("browser", 0, 0, 480, 320, wm->color_dlg, root, fake_browser_handler,
                            wm);
    // files_refresh_list is handed only the browser window, so the list, the masks and the path
    // are filled in here by hand.
    files_data *fd = static_cast<files_data *>(b->browser->data);
    std::memset(fd, 0, sizeof *fd);
    fd->window = b->browser;
    fd->list = new_window("files", 0, 0, 480, 320, wm->color_lstback, b->browser, list_handler, wm);
    fd->masks = MASKS;
    for (int32_t &s : fd->selected_items)
        s = -1;
    // The path is relative to the disk "/".
    fd->paths[0] = bmem_strdup((b->dir.substr(1) + "list/").c_str());
    show_window(root, wm);
    recalc_regions(wm);

    b->big = b->dir + "big.bin";
    b->paste_dir = b->dir + "paste/";
    mkdir(b->paste_dir.c_str(), 0755);
    FILE *f = std::fopen(b->big.c_str(), "wb");
    if (f) {
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); i++)
            chunk[i] = (char)(i * 131 + 7);
        // Writes the 1 MB chunk 256 times. BIG_BYTES must stay a multiple of the chunk, or the
        // file would be longer than the byte count the paste benchmarks report.
        for (uint64_t done = 0; done < BIG_BYTES; done += chunk.size())
            std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
    }
    g_bench = b;
    return b;
}

// Undoes start() from the inside out: the path is freed while the browser window that holds the
// pointer still exists, then the windows go, then the window manager, and the files last.
void stop()
{
    if (!g_bench) return;
    files_data *fd = static_cast<files_data *>(g_bench->browser->data);
    bmem_free(fd->paths[0]);
    fd->paths[0] = nullptr;
    remove_window(g_bench->wm.root, &g_bench->wm);
    win_deinit(&g_bench->wm);
    remove_tree(g_bench->dir);
}

void BM_refresh_ours(benchmark::State &state)
{
    files_bench *b = start();
    if (!b) {
        state.SkipWithError("no set-up");
        return;
    }
    for (auto _ : state)
        files_refresh_list(b->browser, &b->wm);
    files_data *fd = static_cast<files_data *>(b->browser->data);
    // Read after the last refresh, to be held against the peer's count: a difference would mean
    // that the two sides don't list the same entries.
    state.counters["items"] = (double)list_get_data(fd->list)->count;
}

// The same work done plainly.
struct peer_item {
    int dir;
    char *text;
};

// Directories come first: with x a directory and y a file the result is 0 - 1 = -1. Within a kind
// the order is strcmp's, by byte value, over the whole item text.
int compare_items(const void *a, const void *b)
{
    const peer_item *x = static_cast<const peer_item *>(a);
    const peer_item *y = static_cast<const peer_item *>(b);
    if (x->dir != y->dir) return y->dir - x->dir;
    return std::strcmp(x->text, y->text);
}

// Looks at what follows the last dot, in lower case, so "file_03757.TXT" matches as "txt". A name
// without a dot never matches. An extension is cut at 15 characters, which can't turn a longer one
// into a match.
bool matches(const char *name)
{
    const char *dot = std::strrchr(name, '.');
    if (!dot) return false;
    char ext[16];
    size_t n = 0;
    for (const char *p = dot + 1; *p && n + 1 < sizeof ext; p++)
        ext[n++] = (*p >= 'A' && *p <= 'Z') ? (char)(*p - 'A' + 'a') : *p;
    ext[n] = 0;
    return std::strcmp(ext, "velm") == 0 || std::strcmp(ext, "txt") == 0;
}

void BM_refresh_peer(benchmark::State &state)
{
    files_bench *b = start();
    if (!b) {
        state.SkipWithError("no set-up");
        return;
    }
    const std::string dir = b->dir + "list/";
    std::vector<peer_item> items;
    std::string full;
    for (auto _ : state) {
        // Frees the previous round's texts here and not at the end of the round, so that the last
        // list survives the loop for the counter; its texts are freed after that.
        for (peer_item &it : items)
            std::free(it.text);
        items.clear();
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            // Drops hidden files and also "." and "..".
            if (e->d_name[0] == '.') continue;
            full = dir + e->d_name;
            struct stat st;
            if (stat(full.c_str(), &st) != 0) continue;
            const bool is_dir = S_ISDIR(st.st_mode);
            // The masks apply to files only; directories are listed whatever their name.
            if (!is_dir && !matches(e->d_name)) continue;
            char text[4200];
            if (is_dir) {
                std::snprintf(text, sizeof text, "%s", e->d_name);
            } else {
                char size[32];
                // The engine's own formatter, so that the size texts are the same on both sides
                // and cost the same.
                files_size_text((uint64_t)st.st_size, size, sizeof size);
                std::snprintf(text, sizeof text, "%s\t%s", e->d_name, size);
            }
            items.push_back({is_dir ? 1 : 0, strdup(text)});
        }
        if (d) closedir(d);
        std::qsort(items.data(), items.size(), sizeof(peer_item), compare_items);
        benchmark::DoNotOptimize(items.data());
    }
    state.counters["items"] = (double)items.size();
    for (peer_item &it : items)
        std::free(it.text);
}

void BM_paste_ours(benchmark::State &state)
{
    files_bench *b = start();
    if (!b) {
        state.SkipWithError("no set-up");
        return;
    }
    const std::string dest = b->paste_dir + "big.bin";
    for (auto _ : state) {
        files_clipboard_set(b->big.c_str(), "big.bin", 0);
        if (files_paste_into(b->paste_dir.c_str(), nullptr, 0) != FILES_DONE)
            state.SkipWithError("paste failed");
        // The copy is deleted off the clock, so each round creates the file anew instead of
        // meeting an existing one.
        state.PauseTiming();
        unlink(dest.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)BIG_BYTES);
}

// The time includes starting a shell and the cp process, which is small beside copying 256 MB.
void BM_paste_peer(benchmark::State &state)
{
    files_bench *b = start();
    if (!b) {
        state.SkipWithError("no set-up");
        return;
    }
    const std::string dest = b->paste_dir + "big.bin";
    const std::string cmd = "cp '" + b->big + "' '" + dest + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        unlink(dest.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)BIG_BYTES);
}

// Its destructor runs at normal program exit, after the last benchmark, since the set-up is shared
// and no single benchmark may tear it down.
struct stop_at_exit {
    ~stop_at_exit() { stop(); }
} g_stop;

} // namespace

BENCHMARK(BM_refresh_ours)->Name("files_refresh_10000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refresh_peer)->Name("files_refresh_10000/peer")->Unit(benchmark::kMillisecond);
// The count is fixed at four, so each side copies 1 GB in its timed loop.
BENCHMARK(BM_paste_ours)->Name("paste_256mb/ours")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_paste_peer)->Name("paste_256mb/peer")->Unit(benchmark::kMillisecond)->Iterations(4);
