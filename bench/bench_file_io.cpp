// Stream input and output through the VM against plain stdio, and native
// calls through dlcall against a direct call.
//
// The stream twins copy a file byte by byte (fgetc/fputc) and read it line
// by line (fgets): ours as a compiled program run on the VM, which pays the
// interpreter and the built-in call for every byte, the peer as the same
// loop over libc's stdio. The native-call twins call hypot(3, 4) from libm:
// ours through the dlcall handler with its argument marshalling and the
// trampoline, the peer through a function pointer the compiler cannot see
// through.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "bench/bench_support.h"
#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_system.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"

namespace {

constexpr size_t FILE_BYTES = 1 << 20;
constexpr size_t LINE_BYTES = 64;

// A started engine with the log switched off and a scratch directory with
// the input file: FILE_BYTES bytes in lines of LINE_BYTES.
struct io_engine {
    std::string dir;
    std::string in;
    std::string out;
    bmutex lock;
    io_engine()
    {
        bmem_init();
        bfs_init();
        log_init();
        log_disable();
        vel_compiler_init(&lock);
        char tmpl[] = "/tmp/velmoran_bench_io.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        in = dir + "/in.txt";
        out = dir + "/out.txt";
        FILE *f = std::fopen(in.c_str(), "wb");
        for (size_t i = 0; f && i < FILE_BYTES; i++)
            std::fputc(i % LINE_BYTES == LINE_BYTES - 1 ? '\n' : 'a' + (int)(i % 26), f);
        if (f) std::fclose(f);
    }
    ~io_engine()
    {
        std::remove(in.c_str());
        std::remove(out.c_str());
        std::remove(dir.c_str());
        vel_compiler_deinit(&lock);
        bfs_deinit();
        bmem_free_all();
        log_enable();
        log_close();
        bmem_deinit();
    }
};

// A VM holding one compiled program, run again on every iteration.
struct program_vm {
    vel_vm vm;
    bool ok = false;
    program_vm(io_engine &e, const std::string &text)
    {
        vel_vm_init(&vm);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, &vm);
        ok = vel_compile_from_memory(text.c_str(), (int32_t)text.size(), "bench.velm", "", nullptr,
                                     &vm, &e.lock) == 0;
    }
    ~program_vm() { vel_vm_deinit(&vm); }
    bool run() { return vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, &vm) == 0; }
};

std::string copy_program(const io_engine &e)
{
    return "f = fopen(\"" + e.in + "\", \"rb\")\n" + "o = fopen(\"" + e.out + "\", \"wb\")\n" +
           "c = fgetc(f)\n"
           "while c >= 0 { fputc(c, o) c = fgetc(f) }\n"
           "fclose(f)\nfclose(o)\n";
}

std::string lines_program(const io_engine &e)
{
    return "f = fopen(\"" + e.in + "\", \"rb\")\n" +
           "s = new(256, 1, INT8)\n"
           "n = 0\n"
           "while feof(f) == 0 { fgets(s, 256, f) n + 1 }\n"
           "fclose(f)\n";
}

// Runs the program made for the engine's files once per iteration; each run
// reads the whole input file.
void program_ours(benchmark::State &state, std::string (*program)(const io_engine &))
{
    io_engine e;
    program_vm p(e, program(e));
    if (!p.ok) {
        state.SkipWithError("the program does not compile");
        return;
    }
    for (auto _ : state)
        if (!p.run()) state.SkipWithError("the program does not run");
    state.SetBytesProcessed((int64_t)(state.iterations() * FILE_BYTES));
}

void bytes_ours(benchmark::State &state)
{
    program_ours(state, copy_program);
}

void bytes_peer(benchmark::State &state)
{
    io_engine e;
    for (auto _ : state) {
        FILE *f = std::fopen(e.in.c_str(), "rb");
        FILE *o = std::fopen(e.out.c_str(), "wb");
        for (int c = std::getc(f); c >= 0; c = std::getc(f))
            std::fputc(c, o);
        std::fclose(f);
        std::fclose(o);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * FILE_BYTES));
}

void lines_ours(benchmark::State &state)
{
    program_ours(state, lines_program);
}

void lines_peer(benchmark::State &state)
{
    io_engine e;
    char line[256];
    for (auto _ : state) {
        FILE *f = std::fopen(e.in.c_str(), "rb");
        int64_t n = 0;
        while (std::fgets(line, sizeof line, f))
            n++;
        benchmark::DoNotOptimize(n);
        std::fclose(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * FILE_BYTES));
}

// The dlcall handler called as the interpreter calls it: library, symbol
// and two integer arguments that the format turns into doubles.
void dlcall_ours(benchmark::State &state)
{
    io_engine e;
    vel_vm vm;
    vel_vm_init(&vm);
    vel_vm_thread *th = new vel_vm_thread();
    th->vm = &vm;
    th->active = 1;
    th->sp = VEL_STACK_SIZE;
    auto text = [&](const char *s) {
        const int32_t n =
            vel_vm_new_container(-1, (int32_t)std::strlen(s) + 1, 1, VEL_INT8, nullptr, &vm);
        std::memcpy(vel_vm_get_container_data(n, &vm), s, std::strlen(s) + 1);
        return n;
    };
    auto set = [&](size_t slot, int32_t v) {
        th->stack[slot].raw = 0;
        th->stack[slot].i = v;
        th->stack_types[slot] = VEL_TYPE_INT;
    };
    set(100, text("libm.so.6"));
    fn_dlopen(213, 1, 100, th, &vm);
    const int32_t lib = th->stack[100].i;
    set(100, lib);
    set(101, text("hypot"));
    set(102, text("d(dd)"));
    fn_dlsym(215, 3, 100, th, &vm);
    const int32_t sym = th->stack[102].i;
    if (lib < 0 || sym < 0) state.SkipWithError("hypot cannot be found");
    for (auto _ : state) {
        set(100, lib);
        set(101, sym);
        set(102, 3);
        set(103, 4);
        fn_dlcall(216, 4, 100, th, &vm);
        benchmark::ClobberMemory();
    }
    if (th->stack_types[103] != VEL_TYPE_FLOAT || th->stack[103].f != 5.0f)
        state.SkipWithError("wrong result");
    delete th;
    vel_vm_deinit(&vm);
}

void dlcall_peer(benchmark::State &state)
{
    double (*volatile fn)(double, double) = hypot;
    float r = 0;
    for (auto _ : state) {
        // The same conversions the handler makes: integers in, float out.
        volatile int32_t a = 3, b = 4;
        r = (float)fn((double)a, (double)b);
        benchmark::DoNotOptimize(r);
    }
    if (r != 5.0f) state.SkipWithError("wrong result");
}

} // namespace

BENCHMARK(bytes_ours)->Name("stream_bytes/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(bytes_peer)->Name("stream_bytes/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(lines_ours)->Name("stream_lines/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(lines_peer)->Name("stream_lines/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(dlcall_ours)->Name("dlcall/ours");
BENCHMARK(dlcall_peer)->Name("dlcall/peer");
