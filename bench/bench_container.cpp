// Container creation and removal against plain allocation with a slot search, and
// property access by precomputed hash against a standard hash map.
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"

namespace {

// Containers a running program typically holds: the system ones, the
// screen, strings and images. The loop creates and removes beside them.
constexpr int32_t LIVE = 200;
constexpr int32_t XSIZE = 64; // a 64-element INT32 container: 256 bytes

const char *const PROP_NAMES[] = {
    "frames",   "frame",       "fps", "repeat", "play",  "start_frame", "start_time", "sample_rate",
    "channels", "file_format", "x",   "y",      "speed", "direction",   "owner",      "layer"};
constexpr int PROPS = sizeof(PROP_NAMES) / sizeof(PROP_NAMES[0]);

vel_vm *start_vm()
{
    bmem_init();
    vel_vm *vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
    if (!vm || vel_vm_init(vm) != 0) return nullptr;
    return vm;
}

void stop_vm(vel_vm *vm)
{
    vel_vm_deinit(vm);
    bmem_free(vm);
}

void container_cycle_ours(benchmark::State &state)
{
    vel_vm *vm = start_vm();
    if (!vm) {
        state.SkipWithError("no VM");
        return;
    }
    for (int32_t k = 0; k < LIVE; k++)
        vel_vm_new_container(-1, XSIZE, 1, VEL_INT32, nullptr, vm);
    for (auto _ : state) {
        const int32_t n = vel_vm_new_container(-1, XSIZE, 1, VEL_INT32, nullptr, vm);
        benchmark::DoNotOptimize(n);
        vel_vm_remove_container(n, vm);
    }
    state.SetItemsProcessed(state.iterations());
    stop_vm(vm);
}

// The same work done plainly: a table of slots searched from a hint, one
// block of the same byte size allocated and freed.
void container_cycle_peer(benchmark::State &state)
{
    std::vector<void *> slots(VEL_MAX_CONTAINERS, nullptr);
    size_t hint = 0;
    auto take = [&](void *p) {
        while (slots[hint])
            hint = (hint + 1) % slots.size();
        slots[hint] = p;
        return hint;
    };
    for (int32_t k = 0; k < LIVE; k++)
        take(std::malloc(XSIZE * 4));
    for (auto _ : state) {
        const size_t n = take(std::malloc(XSIZE * 4));
        benchmark::DoNotOptimize(n);
        std::free(slots[n]);
        slots[n] = nullptr;
        hint = n;
    }
    state.SetItemsProcessed(state.iterations());
    for (void *p : slots)
        std::free(p);
}

void property_set_get_ours(benchmark::State &state)
{
    vel_vm *vm = start_vm();
    if (!vm) {
        state.SkipWithError("no VM");
        return;
    }
    const int32_t n = vel_vm_new_container(-1, 1, 1, VEL_INT32, nullptr, vm);
    // The compiler stores each property name's hash beside the code.
    int32_t hashes[PROPS];
    for (int k = 0; k < PROPS; k++)
        hashes[k] = (int32_t)vel_symtab_hash(PROP_NAMES[k], VEL_PROPS_BUCKETS);
    int32_t i = 0;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int k = 0; k < PROPS; k++) {
            vel_vm_value v;
            v.raw = 0;
            v.i = i++;
            vel_vm_set_container_property(n, PROP_NAMES[k], hashes[k], 0, v, vm);
            sum += vel_vm_get_container_int_property(n, PROP_NAMES[k], hashes[k], vm);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * PROPS);
    stop_vm(vm);
}

void property_set_get_peer(benchmark::State &state)
{
    std::unordered_map<std::string, int> props;
    const std::vector<std::string> names(PROP_NAMES, PROP_NAMES + PROPS);
    int i = 0;
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string &name : names) {
            props.insert_or_assign(name, i++);
            sum += props.find(name)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * PROPS);
}

BENCHMARK(container_cycle_ours)->Name("container_cycle/ours");
BENCHMARK(container_cycle_peer)->Name("container_cycle/peer");
BENCHMARK(property_set_get_ours)->Name("property_set_get/ours");
BENCHMARK(property_set_get_peer)->Name("property_set_get/peer");

} // namespace
