// System built-ins.
//
// The command line, ending the interpreter with an exit code, the file
// dialog and the preferences window (requests the host serves on the main
// thread), opening URLs, shell commands, the platform's clipboard and
// sharing services, and calls of native functions in shared libraries with
// arguments described by a format string.
//
// Libraries live in containers as native records of the library kind: the
// library built-ins refuse a container that is not one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/builtins/option_numbers.h"
#include "lang/vm/vm.h"

struct vel_vm_dl_symbol {
    char *name;
    char *format; // null: the function takes nothing and its result is not used
    int32_t cconv;
    void *address;
    // The format's argument letters, found once when the symbol is fetched
    // rather than at every call: letter_count of them (null when none).
    char *letters;
    size_t letter_count;
};

// The record in a library container: 16 bytes.
struct vel_vm_dl_library {
    void *handle;
    vel_vm_dl_symbol **symbols; // engine block; entry count from its size
};
static_assert(sizeof(vel_vm_dl_library) == 16, "a library record is 16 bytes");

// 210 file_dialog(title, mask, id, default name = none): a new text
// container with the chosen path, -1.
void fn_file_dialog(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 211 prefs_dialog: 0 once the preferences window has closed.
void fn_prefs_dialog(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 212 open_url(url) and 221 system_copy(name): no result.
void fn_open_url(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 213 dlopen(name): a new library container, -1.
void fn_dlopen(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 214 dlclose(library): no result.
void fn_dlclose(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 215 dlsym(library, name, format = none, convention = CCONV_DEFAULT): the
// symbol's index, -1.
void fn_dlsym(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 216 dlcall(library, symbol, arguments...): the result by the format.
void fn_dlcall(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 217 system(command): the status of the system's system().
void fn_system(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 218 argc and 219 argv(n): the command line.
void fn_argc(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_argv(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 220 exit(code = none): no result.
void fn_exit(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 222 system_paste: a new text container with the clipboard text, -1.
void fn_system_paste(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 223 send_file_to_email(name) and 224 send_file_to_gallery(name): -1 here.
void fn_send_file_to_email(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                           vel_vm *vm);
// 225 open_webserver: -1, at once.
void fn_open_webserver(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
