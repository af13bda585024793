// The source compiler under fuzzing: any text compiles or fails with its
// messages, into a fresh VM each time, never reading outside its blocks,
// and leaves no engine memory behind once the VM is gone.
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/compiler/compiler.h"
#include "tests/fuzz/fuzz_support.h"

#include <climits>
#include <cstdlib>

namespace {

bmutex g_lock;
bool g_ready = false;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    if (!g_ready) {
        if (vel_compiler_init(&g_lock) != 0) std::abort();
        g_ready = true;
    }
    if (size > INT_MAX / 2) return 0;
    const uint64_t level = fuzz_level();
    vel_vm *vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "fuzz"));
    if (!vm) return 0;
    bmem_zero(vm);
    if (vel_vm_init(vm) == 0) {
        // Includes are looked for beside the program, in the scratch folder.
        vel_compile_from_memory(reinterpret_cast<const char *>(data), (int32_t)size, "fuzz.velm",
                                "", vm, &g_lock);
    }
    vel_vm_deinit(vm);
    bmem_free(vm);
    fuzz_check_level(level, "compile");
    return 0;
}
