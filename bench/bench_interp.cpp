// The interpreter against Lua 5.4 on the same two programs: a counting loop
// with arithmetic on a global variable, and a recursive fib(25). The Lua twin
// runs as a subprocess on a script file and reports the time of its own work,
// so its start-up and compilation are not counted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench/bench_support.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_interp.h"

namespace {

constexpr int32_t LOOP_COUNT = 10000000;
constexpr int32_t LOOP_MODULUS = 1000003;
constexpr int32_t FIB_N = 25;
constexpr int32_t FIB_RESULT = 75025;
constexpr uint32_t VAR_S = VEL_FIXED_VARS;       // the loop's global
constexpr uint32_t VAR_FIB = VEL_FIXED_VARS + 1; // fib's code address

int32_t loop_checksum()
{
    int64_t s = 0;
    for (int64_t i = 0; i < LOOP_COUNT; i++)
        s = (s + i * 3) % LOOP_MODULUS;
    return (int32_t)s;
}

void op(vel_vm *vm, uint32_t opcode, int32_t imm = 0)
{
    vel_vm_put_opcode(vel_op_make(opcode, imm), vm);
}

// Word 0 HALT; word 1 the main program, which jumps over fib:
//
//   local i = 0; S = 0
//   while i < N: S = (S + i * 3) % M; i = i + 1
//
//   fib(n): if n < 2 return n; return fib(n - 1) + fib(n - 2)
struct bench_vm {
    vel_vm vm;
    size_t fib;

    bool init()
    {
        if (vel_vm_init(&vm) != 0) return false;
        vm.vars_num = VEL_FIXED_VARS + 2;
        vel_vm_resize_variables(&vm);
        op(&vm, OPCODE_HALT);
        const size_t over_fib = vm.code_pos;
        op(&vm, OPCODE_JMP_i, 0);

        fib = vm.code_pos;
        vm.var_values[VAR_FIB].u = VEL_CODE_ADDR_TAG | (uint32_t)fib;
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(&vm, OPCODE_PUSH_i, 2);
        op(&vm, OPCODE_LESS);
        op(&vm, OPCODE_JMP_IF_FALSE_i, 3);
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(&vm, OPCODE_RET);
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(&vm, OPCODE_PUSH_i, 1);
        op(&vm, OPCODE_SUB);
        op(&vm, OPCODE_PUSH_v, VAR_FIB);
        op(&vm, OPCODE_CALL_i, 1);
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, 1);
        op(&vm, OPCODE_PUSH_i, 2);
        op(&vm, OPCODE_SUB);
        op(&vm, OPCODE_PUSH_v, VAR_FIB);
        op(&vm, OPCODE_CALL_i, 1);
        op(&vm, OPCODE_ADD);
        op(&vm, OPCODE_RET);

        vm.code[over_fib] = vel_op_make(OPCODE_JMP_i, (int32_t)(vm.code_pos - over_fib));
        op(&vm, OPCODE_INC_SP_i, -1); // the local i at fp - 3
        op(&vm, OPCODE_PUSH_i, 0);
        op(&vm, OPCODE_SAVE_TO_STACKFRAME_i, -3);
        op(&vm, OPCODE_PUSH_i, 0);
        op(&vm, OPCODE_SAVE_TO_VAR_v, VAR_S);
        const size_t loop = vm.code_pos;
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(&vm, OPCODE_PUSH_i, LOOP_COUNT);
        op(&vm, OPCODE_LESS);
        const size_t exit_jump = vm.code_pos;
        op(&vm, OPCODE_JMP_IF_FALSE_i, 0);
        op(&vm, OPCODE_PUSH_v, VAR_S);
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(&vm, OPCODE_PUSH_i, 3);
        op(&vm, OPCODE_MUL);
        op(&vm, OPCODE_ADD);
        op(&vm, OPCODE_PUSH_i, LOOP_MODULUS);
        op(&vm, OPCODE_MOD);
        op(&vm, OPCODE_SAVE_TO_VAR_v, VAR_S);
        op(&vm, OPCODE_LOAD_FROM_STACKFRAME_i, -3);
        op(&vm, OPCODE_PUSH_i, 1);
        op(&vm, OPCODE_ADD);
        op(&vm, OPCODE_SAVE_TO_STACKFRAME_i, -3);
        op(&vm, OPCODE_JMP_i, (int32_t)loop - (int32_t)vm.code_pos);
        vm.code[exit_jump] = vel_op_make(OPCODE_JMP_IF_FALSE_i, (int32_t)(vm.code_pos - exit_jump));
        op(&vm, OPCODE_RET_i, 0);
        return true;
    }

    void deinit() { vel_vm_deinit(&vm); }
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The Lua twins print their result and the seconds their work took.
const char *const LUA_LOOP = "local N, M = 10000000, 1000003\n"
                             "S = 0\n"
                             "local t0 = os.clock()\n"
                             "local i = 0\n"
                             "while i < N do\n"
                             "  S = (S + i * 3) % M\n"
                             "  i = i + 1\n"
                             "end\n"
                             "print(S, os.clock() - t0)\n";

const char *const LUA_FIB = "local function fib(n)\n"
                            "  if n < 2 then return n end\n"
                            "  return fib(n - 1) + fib(n - 2)\n"
                            "end\n"
                            "local t0 = os.clock()\n"
                            "local r = fib(25)\n"
                            "print(r, os.clock() - t0)\n";

// The first Lua interpreter on the PATH, or an empty string.
std::string find_lua()
{
    static const char *const names[] = {"lua5.4", "luajit", "lua"};
    for (const char *n : names) {
        const std::string cmd = std::string("command -v ") + n + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return n;
    }
    return "";
}

// Writes the script into a fresh directory, runs it, and reads back the
// result and the time; false when anything fails.
bool run_lua(const std::string &lua, const char *script, long *result, double *seconds)
{
    char dir[] = "/tmp/bench_interp_XXXXXX";
    if (!mkdtemp(dir)) return false;
    const std::string path = std::string(dir) + "/twin.lua";
    bool ok = false;
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fputs(script, f);
        std::fclose(f);
        const std::string cmd = lua + " " + path;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            ok = std::fscanf(p, "%ld %lf", result, seconds) == 2;
            ok = pclose(p) == 0 && ok;
        }
    }
    std::remove(path.c_str());
    rmdir(dir);
    return ok;
}

void peer(benchmark::State &state, const char *script, long expected)
{
    const std::string lua = find_lua();
    if (lua.empty()) {
        state.SkipWithError("no Lua interpreter installed (scripts/install-deps.sh adds lua5.4)");
        return;
    }
    for (auto _ : state) {
        long result = 0;
        double seconds = 0;
        if (!run_lua(lua, script, &result, &seconds) || result != expected) {
            state.SkipWithError("the Lua twin failed or gave a wrong result");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetLabel(lua);
}

void loop_ours(benchmark::State &state)
{
    bmem_init();
    bench_vm b;
    if (!b.init()) {
        state.SkipWithError("vel_vm_init failed");
        return;
    }
    const int32_t want = loop_checksum();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, &b.vm);
        state.SetIterationTime(seconds_since(t0));
        if (b.vm.var_values[VAR_S].i != want) {
            state.SkipWithError("wrong checksum");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)LOOP_COUNT);
    b.deinit();
    bmem_free_all();
}

void loop_peer(benchmark::State &state)
{
    peer(state, LUA_LOOP, loop_checksum());
    state.SetItemsProcessed(state.iterations() * (int64_t)LOOP_COUNT);
}

void fib_ours(benchmark::State &state)
{
    bmem_init();
    bench_vm b;
    if (!b.init()) {
        state.SkipWithError("vel_vm_init failed");
        return;
    }
    vel_vm_value arg;
    arg.raw = 0;
    arg.i = FIB_N;
    const uint8_t type = VEL_TYPE_INT;
    const vel_vm_call_params p{b.fib, &arg, &type, 1};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vel_vm_run(VEL_SLOT_AUDIO, 0, &p, VEL_RUN_CALL, &b.vm);
        state.SetIterationTime(seconds_since(t0));
        vel_vm_value r;
        uint8_t rt;
        if (vel_vm_get_thread_retval(VEL_SLOT_AUDIO, &b.vm, &r, &rt) != 0 || r.i != FIB_RESULT) {
            state.SkipWithError("wrong fib result");
            break;
        }
    }
    b.deinit();
    bmem_free_all();
}

void fib_peer(benchmark::State &state)
{
    peer(state, LUA_FIB, FIB_RESULT);
}

} // namespace

// Both sides report manual times (ours around vel_vm_run, the peer's from its
// own clock), so each pair is timed the same way.
BENCHMARK(loop_ours)->Name("loop/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loop_peer)->Name("loop/peer")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fib_ours)->Name("fib/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fib_peer)->Name("fib/peer")->UseManualTime()->Unit(benchmark::kMillisecond);
