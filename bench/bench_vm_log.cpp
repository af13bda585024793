// The VM log ring and the event queue against the plain code a programmer
// would write for each: snprintf with a copy into a ring, and a deque under
// a std::mutex.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "bench/bench_support.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

// A started engine with the engine log switched off, so that only the
// formatting, the repeat test and the ring are measured.
struct quiet_vm {
    vel_vm vm;
    quiet_vm()
    {
        bmem_init();
        log_init();
        log_disable();
        vel_vm_init(&vm);
    }
    ~quiet_vm()
    {
        vel_vm_deinit(&vm);
        bmem_free_all();
        log_enable();
        log_close();
        bmem_deinit();
    }
};

void log_ours(benchmark::State &state)
{
    quiet_vm q;
    uint32_t i = 0;
    for (auto _ : state) {
        vel_vm_logf(&q.vm, "Error in container %d at element %u\n", 7, i++);
        benchmark::DoNotOptimize(q.vm.log_pos);
    }
    state.SetItemsProcessed(state.iterations());
}

// The peer: a time stamp and the message formatted into a buffer, then
// copied into a 4096-byte ring with its wrap.
void log_peer(benchmark::State &state)
{
    static char ring[4096];
    size_t pos = 0;
    char msg[4096];
    uint32_t i = 0;
    for (auto _ : state) {
        std::time_t now = std::time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        int n = std::snprintf(msg, sizeof msg, "%02d:%02d:%02d Error in container %d at element %u\n",
                              t.tm_hour, t.tm_min, t.tm_sec, 7, i++);
        size_t len = n < (int)sizeof msg ? (size_t)n : sizeof msg - 1;
        size_t first = len < sizeof ring - pos ? len : sizeof ring - pos;
        std::memcpy(ring + pos, msg, first);
        std::memcpy(ring, msg + first, len - first);
        pos = (pos + len) % sizeof ring;
        benchmark::DoNotOptimize(pos);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void events_ours(benchmark::State &state)
{
    quiet_vm q;
    q.vm.event_container = vel_vm_new_container(-1, EVT_PARAMS, 1, VEL_INT32, nullptr, &q.vm);
    uint16_t k = 0;
    for (auto _ : state) {
        vel_vm_send_event(2, 0, 10, -10, k++, 30, 1024, 65, &q.vm);
        benchmark::DoNotOptimize(vel_vm_get_event(&q.vm));
    }
    state.SetItemsProcessed(state.iterations());
}

// The peer: the same record, stamped with the same millisecond clock, through
// a std::deque under a std::mutex, popped into an array of nine integers.
void events_peer(benchmark::State &state)
{
    std::deque<vel_vm_event> queue;
    std::mutex m;
    int32_t out[EVT_PARAMS] = {};
    uint16_t k = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(m);
            if (queue.size() < VEL_EVENTS_MAX) {
                struct timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                const int32_t ms = (int32_t)((uint64_t)ts.tv_sec * 1000u + ts.tv_nsec / 1000000);
                vel_vm_event e{2, 0, ms, 10, -10, k++, 30, 1024, 65};
                queue.push_back(e);
            }
        }
        {
            std::lock_guard<std::mutex> g(m);
            if (!queue.empty()) {
                const vel_vm_event e = queue.front();
                queue.pop_front();
                out[0] = e.type, out[1] = e.flags, out[2] = e.time, out[3] = e.x, out[4] = e.y;
                out[5] = e.key, out[6] = e.scancode, out[7] = e.pressure, out[8] = e.unicode;
            }
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(log_ours)->Name("vm_log/ours");
BENCHMARK(log_peer)->Name("vm_log/peer");
BENCHMARK(events_ours)->Name("vm_events/ours");
BENCHMARK(events_peer)->Name("vm_events/peer");
