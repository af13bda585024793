// System built-ins.
#include "lang/builtins/fn_system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/base/url.h"
#include "engine/wm/wm.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/dlcall_trampoline.h"
#include "lang/builtins/fn_text_param.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

enum : uint32_t { FN_OPEN_URL = 212, FN_SYSTEM_COPY = 221, FN_SEND_FILE_TO_GALLERY = 224 };

// How often a thread waiting for the host looks at its request.
constexpr int32_t HOST_POLL_MS = 100;
// Names from programs and from the loader stand in log lines cut to this
// many characters, so one long name cannot fill the VM's message buffer.
constexpr int LOG_NAME_MAX = 200;
constexpr size_t FIRST_SYMBOLS = 32;
// Far more argument letters than registers and stack slots can take; a
// call with more arguments than are read here fails as too many.
constexpr size_t MAX_LETTERS = 256;
// The size of the container that a returned pointer becomes: a window onto
// memory the program does not own, as large as a container may address.
constexpr int32_t POINTER_WINDOW = 0x40000000;

using text_param = fn_text_param;

// Hands a request to the host and waits until it is done. A request the
// host has not taken yet is withdrawn when the program is being stopped, so
// that a VM without a host to serve it can still end; once the host has
// taken it (state 2) the wait goes on, since the host reads the request's
// texts until it is done.
void wait_for_host(volatile int32_t *request, vel_vm_thread *th, vel_vm *vm)
{
    __atomic_store_n(request, 1, __ATOMIC_RELEASE);
    for (;;) {
        if (__atomic_load_n(request, __ATOMIC_ACQUIRE) == 0) return;
        if (!vm->running || !th->active) {
            int32_t expected = 1;
            if (__atomic_compare_exchange_n(request, &expected, 0, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return;
        }
        time_sleep(HOST_POLL_MS);
    }
}

// ---------------------------------------------------------------------------
// Libraries and symbols

vel_vm_dl_library *param_library(int32_t count, size_t first, const vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return nullptr;
    return static_cast<vel_vm_dl_library *>(vel_vm_get_container_record(
        vel_param_int(first, 0, th), VEL_RECORD_LIBRARY, sizeof(vel_vm_dl_library), vm));
}

size_t symbol_slots(const vel_vm_dl_library *lib)
{
    return lib->symbols ? bmem_get_size(lib->symbols) / sizeof(vel_vm_dl_symbol *) : 0;
}

void free_symbol(vel_vm_dl_symbol *s)
{
    if (!s) return;
    bmem_free(s->name);
    bmem_free(s->format);
    bmem_free(s->letters);
    bmem_free(s);
}

// Closes the library and frees its symbols; safe to run twice.
void library_close(vel_vm_dl_library *lib)
{
    if (lib->handle) dlclose(lib->handle);
    lib->handle = nullptr;
    const size_t n = symbol_slots(lib);
    for (size_t i = 0; i < n; i++)
        free_symbol(lib->symbols[i]);
    bmem_free(lib->symbols);
    lib->symbols = nullptr;
}

// A program that ends with libraries still open has them closed with its VM.
void library_closer(void *record, int32_t, vel_vm *)
{
    if (record) library_close(static_cast<vel_vm_dl_library *>(record));
}

char *copy_text(const char *s, const char *tag)
{
    const size_t n = std::strlen(s);
    char *c = static_cast<char *>(bmem_new(n + 1, tag));
    if (c) std::memcpy(c, s, n + 1);
    return c;
}

// The first empty entry of the symbol table, made or doubled as needed;
// -1 when the table cannot grow.
int64_t free_symbol_entry(vel_vm_dl_library *lib)
{
    size_t n = symbol_slots(lib);
    for (size_t i = 0; i < n; i++)
        if (!lib->symbols[i]) return (int64_t)i;
    const size_t grown = n ? n * 2 : FIRST_SYMBOLS;
    if (grown > (size_t)INT32_MAX) return -1;
    void *t = bmem_resize(lib->symbols, grown * sizeof(vel_vm_dl_symbol *));
    if (!t) return -1;
    lib->symbols = static_cast<vel_vm_dl_symbol **>(t);
    for (size_t i = n; i < grown; i++)
        lib->symbols[i] = nullptr;
    return (int64_t)n;
}

// ---------------------------------------------------------------------------
// Native calls

enum letter_class { LETTER_NONE, LETTER_INT, LETTER_VEC };

letter_class classify(char c)
{
    switch (c) {
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'p':
        return LETTER_INT;
    case 'f':
    case 'd':
        return LETTER_VEC;
    default:
        return LETTER_NONE;
    }
}

// The argument letters of a format: everything from its third character on
// that names a kind of argument. Other characters (the brackets a format
// is usually written with) stand for no argument.
size_t argument_letters(const char *format, char *letters, size_t room)
{
    size_t n = 0;
    if (!format || std::strlen(format) < 2) return 0;
    for (const char *p = format + 2; *p && n < room; p++)
        if (classify(*p) != LETTER_NONE) letters[n++] = *p;
    return n;
}

// Clears a part of the native call's frame with one 8-byte store per word.
// The trampoline loads every word on its own right after, and a load waits
// for the store it reads to be written to the cache unless that store had
// its size: a memset of the frame (a string store) or 16-byte stores of its
// words would make each call wait. A relaxed atomic store is one plain
// store that the compiler may neither merge nor turn into a memset.
template <size_t N> void clear_words(uint64_t (&words)[N])
{
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i++)
        __atomic_store_n(&words[i], 0, __ATOMIC_RELAXED);
}

// The value of one integer-class argument as the callee sees it in its
// 64-bit register or stack slot.
uint64_t int_argument(char letter, size_t slot, const vel_vm_thread *th, vel_vm *vm)
{
    if (letter == 'p')
        return (uint64_t)(uintptr_t)vel_vm_get_container_data(vel_param_int(slot, 0, th), vm);
    const int32_t v = vel_param_int(slot, 0, th);
    switch (letter) {
    case 'c':
    case 'C':
        return (uint8_t)v;
    case 's':
    case 'S':
        return (uint16_t)v;
    case 'l':
    case 'L':
        return (uint64_t)(int64_t)v;
    default:
        return (uint32_t)v;
    }
}

uint64_t vec_argument(char letter, size_t slot, const vel_vm_thread *th)
{
    uint64_t bits = 0;
    if (letter == 'd') {
        const vel_vm_value &v = th->stack[slot];
        const double d = th->stack_types[slot] == VEL_TYPE_INT ? (double)v.i : (double)v.f;
        std::memcpy(&bits, &d, sizeof d);
    } else {
        const float f = vel_param_float(slot, 0, th);
        std::memcpy(&bits, &f, sizeof f);
    }
    return bits;
}

void put_native_result(char letter, const dlcall_frame &f, size_t first, int32_t count,
                       vel_vm_thread *th, vel_vm *vm)
{
    const uint64_t r = f.ret_int;
    switch (letter) {
    case 'c':
        vel_put_int((int8_t)r, first, count, th);
        return;
    case 'C':
        vel_put_int((uint8_t)r, first, count, th);
        return;
    case 's':
        vel_put_int((int16_t)r, first, count, th);
        return;
    case 'S':
        vel_put_int((uint16_t)r, first, count, th);
        return;
    case 'i':
    case 'I':
    case 'l':
    case 'L':
        vel_put_int((int32_t)(uint32_t)r, first, count, th);
        return;
    case 'f': {
        float v;
        std::memcpy(&v, &f.ret_vec, sizeof v);
        vel_put_float(v, first, count, th);
        return;
    }
    case 'd': {
        double v;
        std::memcpy(&v, &f.ret_vec, sizeof v);
        vel_put_float((float)v, first, count, th);
        return;
    }
    case 'p': {
        void *p = (void *)(uintptr_t)r;
        int32_t c = -1;
        if (p) {
            c = vel_vm_new_container(-1, POINTER_WINDOW, 1, VEL_INT8, p, vm);
            if (c >= 0)
                vel_vm_set_container_flags(c, vel_vm_get_container_flags(c, vm) | CFLAG_STATIC, vm);
        }
        vel_put_int(c, first, count, th);
        return;
    }
    default:
        vel_put_int(0, first, count, th);
        return;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Host requests

void fn_file_dialog(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    text_param title(first, 0, count, th, vm);
    text_param mask(first, 1, count, th, vm);
    text_param id(first, 2, count, th, vm);
    text_param def_name(first, 3, count, th, vm);
    if (count < 3 || !title.s || !mask.s || !id.s) {
        vel_put_int(-1, first, count, th);
        return;
    }
    vm->fdialog_title = title.s;
    vm->fdialog_mask = mask.s[0] ? mask.s : nullptr;
    vm->fdialog_id = id.s;
    vm->fdialog_def_name = def_name.s;
    vm->fdialog_result = nullptr;
    wait_for_host(&vm->fdialog_request, th, vm);

    const char *chosen = vm->fdialog_result;
    const int32_t r = fn_text_container(chosen, "fn_file_dialog", vm);
    vm->fdialog_title = vm->fdialog_mask = vm->fdialog_id = vm->fdialog_def_name = nullptr;
    vel_put_int(r, first, count, th);
}

void fn_prefs_dialog(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    wait_for_host(&vm->prefs_request, th, vm);
    vel_put_int(0, first, count, th);
}

// No host offers a web server, so the request is withdrawn at once rather
// than left for a host that would never clear it.
void fn_open_webserver(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vm->webserver_request = 1;
    vm->webserver_request = 0;
    vel_put_int(-1, first, count, th);
}

// ---------------------------------------------------------------------------
// Desktop services

void fn_open_url(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    text_param text(first, 0, count, th, vm);
    if (!text.s) return;
    if (fn_num == FN_SYSTEM_COPY)
        platform_system_copy(text.s);
    else
        open_url(text.s);
}

void fn_system_paste(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    char *text = platform_system_paste();
    const int32_t r = fn_text_container(text, "fn_system_paste", vm);
    bmem_free(text);
    vel_put_int(r, first, count, th);
}

void fn_send_file_to_email(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                           vel_vm *vm)
{
    text_param name(first, 0, count, th, vm);
    int32_t r = -1;
    if (name.s)
        r = fn_num == FN_SEND_FILE_TO_GALLERY ? platform_send_file_to_gallery(name.s)
                                              : platform_send_file_to_email(name.s);
    vel_put_int(r, first, count, th);
}

void fn_system(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    text_param command(first, 0, count, th, vm);
    // What the program printed so far comes out before the command's output.
    std::fflush(stdout);
    std::fflush(stderr);
    vel_put_int(std::system(command.s), first, count, th);
}

// ---------------------------------------------------------------------------
// Command line and exit

void fn_argc(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    vel_put_int(g_wm ? g_wm->argc : 0, first, count, th);
}

void fn_argv(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    int32_t r = -1;
    if (count >= 1 && g_wm && g_wm->argv) {
        const uint32_t n = (uint32_t)vel_param_int(first, 0, th);
        if (n < (uint32_t)g_wm->argc) r = fn_text_container(g_wm->argv[n], "fn_argv", vm);
    }
    vel_put_int(r, first, count, th);
}

void fn_exit(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (g_wm && count >= 1) g_wm->exit_code = vel_param_int(first, 0, th);
    th->active = 0;
    if (g_wm) g_wm->exit_request = 1;
}

// ---------------------------------------------------------------------------
// Native libraries

void fn_dlopen(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    static const bool closer_set =
        (vel_vm_set_record_closer(VEL_RECORD_LIBRARY, library_closer), true);
    (void)closer_set;

    text_param name(first, 0, count, th, vm);
    if (!name.s) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t c =
        vel_vm_new_container(-1, (int32_t)sizeof(vel_vm_dl_library), 1, VEL_INT8, nullptr, vm);
    vel_vm_dl_library *lib = static_cast<vel_vm_dl_library *>(vel_vm_get_container_data(c, vm));
    if (!lib) {
        vel_put_int(-1, first, count, th);
        return;
    }
    lib->handle = nullptr;
    lib->symbols = nullptr;

    char *full = vel_compose_full_path(vm->base_path, name.s, vm);
    char *real = full ? bfs_make_filename(full) : nullptr;
    void *handle = real ? dlopen(real, RTLD_NOW) : nullptr;
    // A bare library name ("libm.so.6") that is not beside the program is
    // the system's: the loader searches its own directories for it.
    if (!handle && !std::strchr(name.s, '/') && !std::strchr(name.s, ':'))
        handle = dlopen(name.s, RTLD_NOW);
    bmem_free(real);
    bmem_free(full);
    if (!handle) {
        const char *why = dlerror();
        vel_vm_logf(vm, "Can't load dynamic library %.*s. %.*s\n", LOG_NAME_MAX, name.s,
                    LOG_NAME_MAX * 2, why ? why : "");
        vel_vm_remove_container(c, vm);
        vel_put_int(-1, first, count, th);
        return;
    }
    lib->handle = handle;
    vel_vm_set_container_record_kind(c, VEL_RECORD_LIBRARY, vm);
    vel_put_int(c, first, count, th);
}

void fn_dlclose(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_dl_library *lib = param_library(count, first, th, vm);
    if (!lib) return;
    library_close(lib);
    vel_vm_remove_container(vel_param_int(first, 0, th), vm);
}

void fn_dlsym(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_dl_library *lib = param_library(count, first, th, vm);
    text_param name(first, 1, count, th, vm);
    text_param format(first, 2, count, th, vm);
    if (count < 2 || !lib || !lib->handle || !name.s) {
        vel_put_int(-1, first, count, th);
        return;
    }
    void *address = dlsym(lib->handle, name.s);
    if (!address) {
        vel_vm_logf(vm, "Function/variable %.*s not found.\n", LOG_NAME_MAX, name.s);
        vel_put_int(-1, first, count, th);
        return;
    }
    const int64_t entry = free_symbol_entry(lib);
    vel_vm_dl_symbol *s =
        entry >= 0 ? static_cast<vel_vm_dl_symbol *>(bmem_new(sizeof(vel_vm_dl_symbol), "fn_dlsym"))
                   : nullptr;
    if (!s) {
        vel_put_int(-1, first, count, th);
        return;
    }
    bmem_zero(s);
    s->name = copy_text(name.s, "fn_dlsym");
    // A format shorter than three characters names no argument and is kept
    // as none.
    if (format.s && std::strlen(format.s) > 2) s->format = copy_text(format.s, "fn_dlsym");
    s->cconv = count >= 4 ? vel_param_int(first, 3, th) : CCONV_DEFAULT;
    s->address = address;
    char letters[MAX_LETTERS];
    s->letter_count = argument_letters(s->format, letters, sizeof letters);
    if (s->letter_count) {
        s->letters = static_cast<char *>(bmem_new(s->letter_count, "fn_dlsym"));
        if (s->letters) std::memcpy(s->letters, letters, s->letter_count);
    }
    if (!s->name || (format.s && std::strlen(format.s) > 2 && !s->format) ||
        (s->letter_count && !s->letters)) {
        free_symbol(s);
        vel_put_int(-1, first, count, th);
        return;
    }
    lib->symbols[entry] = s;
    vel_put_int((int32_t)entry, first, count, th);
}

void fn_dlcall(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    vel_vm_dl_library *lib = param_library(count, first, th, vm);
    if (!lib || !lib->symbols) return;
    const uint32_t index = (uint32_t)vel_param_int(first, 1, th);
    if (index >= symbol_slots(lib) || !lib->symbols[index]) return;
    vel_vm_dl_symbol *s = lib->symbols[index];

    const int32_t n = count - 2;
    if (n > 0 && !s->format) {
        vel_vm_logf(vm, "Function %.*s has no parameters.\n", LOG_NAME_MAX, s->name);
        return;
    }
    // Only letters that name a kind of argument count: more arguments than
    // that would leave some without a kind to pass them as.
    const char *letters = s->letters;
    if ((size_t)n > s->letter_count) {
        vel_vm_logf(vm, "Too many parameters for function %.*s.\n", LOG_NAME_MAX, s->name);
        return;
    }
    const char result = s->format ? s->format[0] : 0;

    if (s->cconv == CCONV_DEFAULT) s->cconv = CCONV_UNIX_AMD64;
    // What the trampoline always loads is cleared word by word.
    dlcall_frame f;
    clear_words(f.ints);
    clear_words(f.vecs);
    clear_words(f.stack);
    f.ret_int = 0;
    f.ret_vec = 0;
    bool callable = true;
    if (s->cconv != CCONV_UNIX_AMD64) {
        vel_vm_logf(vm, "Can't call function %.*s. Unsupported calling convention %d.\n",
                    LOG_NAME_MAX, s->name, (int)s->cconv);
        callable = false;
    }

    size_t ints = 0, vecs = 0, stack = 0;
    for (int32_t a = 0; callable && a < n; a++) {
        const char letter = letters[a];
        const size_t slot = first + 2 + (size_t)a;
        const bool vec = classify(letter) == LETTER_VEC;
        const uint64_t v =
            vec ? vec_argument(letter, slot, th) : int_argument(letter, slot, th, vm);
        if (vec && vecs < DLCALL_VEC_REGS) {
            f.vecs[vecs++] = v;
        } else if (!vec && ints < DLCALL_INT_REGS) {
            f.ints[ints++] = v;
        } else if (stack < DLCALL_STACK_SLOTS) {
            f.stack[stack++] = v;
        } else {
            vel_vm_logf(vm, "Not enough space in stack frame (max %d parameters). Function: %.*s\n",
                        (int)DLCALL_STACK_SLOTS, LOG_NAME_MAX, s->name);
            callable = false;
        }
    }
    if (callable) {
        f.function = s->address;
        f.vec_count = vecs;
        vel_dlcall_invoke(&f);
    } else {
        f.ret_int = 0;
        f.ret_vec = 0;
    }
    if (s->format) put_native_result(result, f, first, count, th, vm);
}
