// Events through the window manager's main loop step (queue, target
// resolution, dispatch) on the recording device, against a plain locked
// ring buffer that calls one handler per event.
#include <mutex>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device_record.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_tree.h"

namespace {

constexpr int BATCH = 64;  // one full queue per round
constexpr int COLUMNS = 8; // windows side by side for the pointer search
constexpr int ROWS = 4;

int64_t g_handled = 0;

int count_handler(window_event *e, wmanager *)
{
    if (e->type < EV_MOUSE_DOWN) return 0;
    g_handled += e->key;
    return 1;
}

// A started window manager on the recording device with a grid of windows
// under the root.
struct bench_wm {
    wmanager wm{};
    wm_record_device dev{};

    bench_wm()
    {
        bmem_init();
        profile_new(nullptr);
        device_record_select(&dev);
        // The idle sleep would dominate: the step never sleeps here since
        // every step finds an event waiting.
        win_init("bench", 320, 200, 1, 0, nullptr, &wm);
        window *root = new_window("root", 0, 0, 320, 200, 0, nullptr, desktop_handler, &wm);
        for (int r = 0; r < ROWS; r++)
            for (int c = 0; c < COLUMNS; c++)
                new_window("w", (int16_t)(c * 40), (int16_t)(r * 50), 40, 50, 0, root,
                           count_handler, &wm);
        show_window(root, &wm);
        recalc_regions(&wm);
        set_focus_window(root->children[0], &wm);
    }
    ~bench_wm()
    {
        remove_window(wm.root, &wm);
        win_deinit(&wm);
        profile_close(nullptr);
        device_select(nullptr);
        bmem_free_all();
        bmem_deinit();
    }
};

void keys_ours(benchmark::State &state)
{
    bench_wm b;
    window_event e;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++)
            send_simple_event(nullptr, EV_KEY_DOWN, 0, 0, 0, (uint16_t)(97 + (i & 15)), 1024,
                              &b.wm);
        for (int i = 0; i < BATCH; i++)
            event_loop_step(&e, &b.wm);
    }
    benchmark::DoNotOptimize(g_handled);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void mouse_ours(benchmark::State &state)
{
    bench_wm b;
    window_event e;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++)
            send_simple_event(nullptr, EV_MOUSE_DOWN, 0, (int16_t)((i * 37) % 320),
                              (int16_t)((i * 23) % 200), 1, 1024, &b.wm);
        for (int i = 0; i < BATCH; i++)
            event_loop_step(&e, &b.wm);
    }
    benchmark::DoNotOptimize(g_handled);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// The peer: a fixed ring of the same records under a mutex, and for mouse
// presses a linear search of the windows' rectangles.
struct peer_rect {
    int x1, y1, x2, y2;
};

struct peer_queue {
    std::mutex m;
    window_event slots[BATCH];
    int first = 0, count = 0;

    void put(const window_event &e)
    {
        std::lock_guard<std::mutex> l(m);
        if (count == BATCH) return;
        slots[(first + count) & (BATCH - 1)] = e;
        count++;
    }
    bool take(window_event *e)
    {
        std::lock_guard<std::mutex> l(m);
        if (count == 0) return false;
        *e = slots[first];
        first = (first + 1) & (BATCH - 1);
        count--;
        return true;
    }
};

int peer_handler(window_event *e)
{
    g_handled += e->key;
    return 1;
}

void keys_peer(benchmark::State &state)
{
    peer_queue q;
    window_event e = {};
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            e.type = EV_KEY_DOWN;
            e.key = (uint16_t)(97 + (i & 15));
            q.put(e);
        }
        window_event got;
        while (q.take(&got))
            peer_handler(&got);
    }
    benchmark::DoNotOptimize(g_handled);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void mouse_peer(benchmark::State &state)
{
    std::vector<peer_rect> rects;
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < COLUMNS; c++)
            rects.push_back({c * 40, r * 50, c * 40 + 40, r * 50 + 50});
    peer_queue q;
    window_event e = {};
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            e.type = EV_MOUSE_DOWN;
            e.x = (int16_t)((i * 37) % 320);
            e.y = (int16_t)((i * 23) % 200);
            e.key = 1;
            q.put(e);
        }
        window_event got;
        while (q.take(&got)) {
            for (const peer_rect &r : rects) {
                if (got.x >= r.x1 && got.x < r.x2 && got.y >= r.y1 && got.y < r.y2) {
                    peer_handler(&got);
                    break;
                }
            }
        }
    }
    benchmark::DoNotOptimize(g_handled);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

} // namespace

BENCHMARK(keys_ours)->Name("event_step_keys/ours");
BENCHMARK(keys_peer)->Name("event_step_keys/peer");
BENCHMARK(mouse_ours)->Name("event_step_mouse/ours");
BENCHMARK(mouse_peer)->Name("event_step_mouse/peer");
