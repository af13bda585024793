// The formatted-printing built-in (sprintf) under fuzzing: the input up to
// its first zero byte is the format, and each following group of five bytes
// one argument: a type byte (integer, float, a text container, any
// container number) and four bytes of value. Any format and arguments give
// a text or -1, never a write outside the target, and leave no engine
// memory behind.
#include <cstdlib>
#include <cstring>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t MAX_ARGS = 16;
constexpr size_t FIRST = 100;

// The built-in's number, found by its name.
uint32_t sprintf_number()
{
    for (uint32_t n = 0; n < VEL_BUILTINS_NUM; n++)
        if (const char *name = vel_builtin_name(n))
            if (std::strcmp(name, "sprintf") == 0) return n;
    std::abort();
}

int32_t text_container(const char *text, size_t n, vel_vm *vm)
{
    const int32_t c = vel_vm_new_container(-1, (int32_t)n + 1, 1, VEL_INT8, nullptr, vm);
    if (c < 0) return c;
    char *d = static_cast<char *>(vel_vm_get_container_data(c, vm));
    std::memcpy(d, text, n);
    d[n] = 0;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vel_vm *vm = fuzz_shared_vm();
    static vel_vm_thread *th = nullptr;
    if (!th) {
        th = new vel_vm_thread();
        th->vm = vm;
        th->active = 1;
        th->sp = VEL_STACK_SIZE;
    }
    if (size > 1 << 16) return 0;
    const uint64_t level = fuzz_level();
    size_t fmt_len = 0;
    while (fmt_len < size && data[fmt_len] != 0)
        fmt_len++;
    const int32_t dest = vel_vm_new_container(-1, 16, 1, VEL_INT8, nullptr, vm);
    const int32_t fmt = text_container(reinterpret_cast<const char *>(data), fmt_len, vm);
    const int32_t word = text_container("word", 4, vm);
    size_t count = 2;
    th->stack[FIRST].i = dest;
    th->stack_types[FIRST] = VEL_TYPE_INT;
    th->stack[FIRST + 1].i = fmt;
    th->stack_types[FIRST + 1] = VEL_TYPE_INT;
    for (size_t at = fmt_len + 1; at + 5 <= size && count < 2 + MAX_ARGS; at += 5, count++) {
        uint32_t v;
        std::memcpy(&v, data + at + 1, 4);
        vel_vm_value value;
        value.raw = 0;
        uint8_t type = VEL_TYPE_INT;
        switch (data[at] & 3) {
        case 0:
            value.i = (int32_t)v;
            break;
        case 1:
            std::memcpy(&value.f, &v, 4);
            type = VEL_TYPE_FLOAT;
            break;
        case 2:
            value.i = word;
            break;
        default:
            value.i = (int32_t)(v % 64) - 8;
            break;
        }
        th->stack[FIRST + count] = value;
        th->stack_types[FIRST + count] = type;
    }
    static const uint32_t number = sprintf_number();
    vel_vm_builtin_handlers[number](number, (int32_t)count, FIRST, th, vm);
    vel_vm_remove_container(word, vm);
    vel_vm_remove_container(fmt, vm);
    vel_vm_remove_container(dest, vm);
    fuzz_check_level(level, "printf");
    return 0;
}
