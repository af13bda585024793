// op_cn ADD and MUL over whole INT32 and FLOAT32 containers of 16M and 64K
// elements, against an in-place loop built at -O3 doing the same arithmetic,
// with memcpy of the same bytes as the ceiling that memory bandwidth sets.
// The program-level pair runs the ADD as a program does: a fresh 16M INT32
// container and 40 calls of op_cn(OP_ADD, c, 3) through the interpreter,
// against calloc and 40 passes of the plain loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/ops/op_cn.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"

namespace {

constexpr int64_t BIG = 1 << 24;
constexpr int64_t SMALL = 1 << 16;

vel_vm *the_vm()
{
    static vel_vm *vm = [] {
        bmem_init();
        vel_vm *v = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
        if (v && vel_vm_init(v) != 0) v = nullptr;
        return v;
    }();
    return vm;
}

// N for each operation: MUL by 1.0 keeps float values steady, so that no
// run drifts into infinities.
vel_vm_value number(int32_t type, uint32_t opcode, uint8_t *n_type)
{
    vel_vm_value n;
    n.raw = 0;
    if (type == VEL_FLOAT32) {
        n.f = opcode == VEL_OP_MUL ? 1.0f : 0.5f;
        *n_type = VEL_TYPE_FLOAT;
    } else {
        n.i = opcode == VEL_OP_MUL ? 3 : 7;
        *n_type = VEL_TYPE_INT;
    }
    return n;
}

void ours(benchmark::State &state, int32_t type, uint32_t opcode)
{
    vel_vm *vm = the_vm();
    const int64_t count = state.range(0);
    const int32_t c = vel_vm_new_container(-1, (int32_t)count, 1, type, nullptr, vm);
    if (c < 0) {
        state.SkipWithError("no container");
        return;
    }
    std::memset(vel_vm_get_container_data(c, vm), 0, (size_t)count * 4);
    uint8_t n_type;
    const vel_vm_value n = number(type, opcode, &n_type);
    vel_vm_value result;
    uint8_t result_type;
    for (auto _ : state) {
        vel_vm_op_cn(opcode, c, n, n_type, 0, 0, 0, 0, &result, &result_type, vm);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * count * 4);
    vel_vm_remove_container(c, vm);
}

// The plain loops, at -O3 whatever the benchmark's own build.
BENCH_PEER_O3_BEGIN

__attribute__((noinline)) void peer_int(uint32_t *p, int64_t count, uint32_t n, bool mul)
{
    if (mul)
        for (int64_t i = 0; i < count; i++)
            p[i] *= n;
    else
        for (int64_t i = 0; i < count; i++)
            p[i] += n;
}

__attribute__((noinline)) void peer_float(float *p, int64_t count, float n, bool mul)
{
    if (mul)
        for (int64_t i = 0; i < count; i++)
            p[i] *= n;
    else
        for (int64_t i = 0; i < count; i++)
            p[i] += n;
}

BENCH_PEER_O3_END

void peer(benchmark::State &state, int32_t type, uint32_t opcode)
{
    const int64_t count = state.range(0);
    std::vector<uint32_t> data((size_t)count, 0);
    uint8_t n_type;
    const vel_vm_value n = number(type, opcode, &n_type);
    for (auto _ : state) {
        if (type == VEL_FLOAT32)
            peer_float(reinterpret_cast<float *>(data.data()), count, n.f, opcode == VEL_OP_MUL);
        else
            peer_int(data.data(), count, n.u, opcode == VEL_OP_MUL);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * count * 4);
}

constexpr int32_t PROGRAM_PASSES = 40;

const char *const ADD_PROGRAM = "c = new(16777216, 1, INT32)\n"
                                "$p = 0\n"
                                "while $p < 40 {\n"
                                "    op_cn(OP_ADD, c, 3)\n"
                                "    $p + 1\n"
                                "}\n";

// Each iteration compiles the program into a fresh VM (not timed), runs it
// (timed) and ends the VM (not timed), so that every run meets a container
// as fresh as the peer's calloc.
void program_ours(benchmark::State &state)
{
    bmem_init();
    bmutex lock;
    if (vel_compiler_init(&lock) != 0) {
        state.SkipWithError("no compiler");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        vel_vm *vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "bench"));
        bmem_zero(vm);
        const bool made = vel_vm_init(vm) == 0;
        if (made) vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
        const bool ready = made &&
                           vel_compile_from_memory(ADD_PROGRAM, (int32_t)std::strlen(ADD_PROGRAM),
                                                   "bench.velm", "", nullptr, vm, &lock) == 0;
        state.ResumeTiming();
        const bool ran = ready && vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm) >= 0;
        state.PauseTiming();
        vel_vm_deinit(vm);
        bmem_free(vm);
        state.ResumeTiming();
        if (!ran) {
            state.SkipWithError("the program did not run");
            break;
        }
    }
    vel_compiler_deinit(&lock);
    state.SetBytesProcessed((int64_t)state.iterations() * BIG * 4 * PROGRAM_PASSES);
}

void program_peer(benchmark::State &state)
{
    for (auto _ : state) {
        uint32_t *p = static_cast<uint32_t *>(std::calloc((size_t)BIG, 4));
        for (int32_t i = 0; i < PROGRAM_PASSES; i++) {
            peer_int(p, BIG, 3, false);
            benchmark::ClobberMemory();
        }
        std::free(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BIG * 4 * PROGRAM_PASSES);
}

void copy_ceiling(benchmark::State &state)
{
    const int64_t count = state.range(0);
    std::vector<uint32_t> src((size_t)count, 1), dst((size_t)count, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), (size_t)count * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * count * 4);
}

void register_all()
{
    struct which {
        const char *name;
        int32_t type;
        uint32_t opcode;
    };
    const which all[] = {
        {"op_cn_add_int32", VEL_INT32, VEL_OP_ADD},
        {"op_cn_mul_int32", VEL_INT32, VEL_OP_MUL},
        {"op_cn_add_float32", VEL_FLOAT32, VEL_OP_ADD},
        {"op_cn_mul_float32", VEL_FLOAT32, VEL_OP_MUL},
    };
    for (const which &w : all) {
        const std::string base = w.name;
        benchmark::RegisterBenchmark((base + "/ours").c_str(), ours, w.type, w.opcode)
            ->Arg(BIG)
            ->Arg(SMALL);
        benchmark::RegisterBenchmark((base + "/peer").c_str(), peer, w.type, w.opcode)
            ->Arg(BIG)
            ->Arg(SMALL);
        benchmark::RegisterBenchmark((base + "/memcpy").c_str(), copy_ceiling)
            ->Arg(BIG)
            ->Arg(SMALL);
    }
}

BENCHMARK(program_ours)->Name("op_cn_program_add_int32/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(program_peer)->Name("op_cn_program_add_int32/peer")->Unit(benchmark::kMillisecond);

const int registered = (register_all(), 0);

} // namespace
