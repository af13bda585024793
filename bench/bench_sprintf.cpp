// The sprintf built-in formatting into a container, against libc's snprintf
// of the same directives into a char buffer.
#include <cstdio>
#include <cstring>

#include "bench/bench_support.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/fn_string.h"
#include "lang/vm/vm_container.h"

namespace {

constexpr const char FORMAT[] = "x=%d y=%f s=%s\n";
constexpr uint32_t FN_SPRINTF = 29;

// A started engine with the log switched off, a VM and a thread record to
// call the handler with.
struct quiet_vm {
    vel_vm vm;
    vel_vm_thread *th;
    quiet_vm()
    {
        bmem_init();
        log_init();
        log_disable();
        vel_vm_init(&vm);
        th = new vel_vm_thread();
        th->vm = &vm;
        th->sp = VEL_STACK_SIZE;
    }
    ~quiet_vm()
    {
        delete th;
        vel_vm_deinit(&vm);
        bmem_free_all();
        log_enable();
        log_close();
        bmem_deinit();
    }
    // A container holding exactly the bytes of s, as a string literal is.
    int32_t text(const char *s)
    {
        const int32_t len = (int32_t)std::strlen(s);
        const int32_t n = vel_vm_new_container(-1, len, 1, VEL_INT8, nullptr, &vm);
        std::memcpy(vel_vm_get_container_data(n, &vm), s, (size_t)len);
        return n;
    }
    void set_int(size_t slot, int32_t v)
    {
        th->stack[slot].raw = 0;
        th->stack[slot].i = v;
        th->stack_types[slot] = VEL_TYPE_INT;
    }
};

void sprintf_ours(benchmark::State &state)
{
    quiet_vm q;
    const int32_t dest = vel_vm_new_container(-1, 64, 1, VEL_INT8, nullptr, &q.vm);
    const int32_t fmt = q.text(FORMAT);
    const int32_t word = q.text("hello");
    constexpr size_t first = 100;
    int32_t i = 0;
    for (auto _ : state) {
        q.set_int(first, dest);
        q.set_int(first + 1, fmt);
        q.set_int(first + 2, i++);
        q.th->stack[first + 3].f = 3.25f;
        q.th->stack_types[first + 3] = VEL_TYPE_FLOAT;
        // The result overwrites the last parameter on every call.
        q.set_int(first + 4, word);
        fn_sprintf(FN_SPRINTF, 5, first, q.th, &q.vm);
        benchmark::DoNotOptimize(q.th->stack[first + 4].i);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void sprintf_peer(benchmark::State &state)
{
    char buf[64];
    const char *word = "hello";
    int32_t i = 0;
    for (auto _ : state) {
        float y = 3.25f;
        benchmark::DoNotOptimize(y);
        const int n = std::snprintf(buf, sizeof buf, FORMAT, i++, (double)y, word);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(sprintf_ours)->Name("sprintf/ours");
BENCHMARK(sprintf_peer)->Name("sprintf/peer");
