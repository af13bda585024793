// The compiled-code loader under fuzzing, and a short run of what it
// accepts: any file loads or is refused with its message, a loaded program
// runs for a few milliseconds on its own thread and is stopped, and the VM
// leaves no engine memory behind. Programs that call built-ins reaching
// outside the process (files, devices, the system, libraries, threads,
// sleeps and frames that wait for a window) are loaded but not run.
#include <cstring>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_opcodes.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int32_t RUN_MS = 5;

const char *const OUTSIDE[] = {
    "load",        "fload",         "save",          "fsave",          "get_real_path",
    "new_flist",   "remove_flist",  "get_flist_name", "get_flist_type", "flist_next",
    "get_file_size", "remove_file", "rename_file",   "copy_file",      "create_directory",
    "set_disk0",   "get_disk0",     "fopen",         "fopen_mem",      "fclose",
    "fputc",       "fputs",         "fwrite",        "fgetc",          "fgets",
    "fread",       "feof",          "fflush",        "fseek",          "ftell",
    "setxattr",    "fprintf",       "frame",         "vsync",          "set_gl_callback",
    "remove_gl_data", "gl_draw_arrays", "gl_blend_func", "gl_bind_framebuffer", "video_open",
    "video_close", "video_start",   "video_stop",    "video_set_props", "video_get_props",
    "video_capture_frame", "set_audio_callback", "enable_audio_input", "midi_open_client",
    "midi_close_client", "midi_get_device", "midi_open_port", "midi_reopen_port",
    "midi_close_port", "midi_get_event", "midi_get_event_time", "midi_next_event",
    "midi_send_event", "sleep",     "thread_create", "thread_destroy", "file_dialog",
    "prefs_dialog", "open_url",     "dlopen",        "dlclose",        "dlsym",
    "dlcall",      "system",        "exit",          "system_copy",    "system_paste",
    "send_file_to_email", "send_file_to_gallery", "open_webserver", "set_audio_play_status",
    "get_audio_event",
};

bool reaches_outside(uint32_t number)
{
    const char *name = vel_builtin_name(number);
    if (!name) return false;
    for (const char *o : OUTSIDE)
        if (std::strcmp(name, o) == 0) return true;
    return false;
}

// Every word that reads as a built-in call is looked at, operand words
// too: a program is run only when none of them names such a built-in.
bool safe_to_run(const vel_vm *vm)
{
    for (size_t i = 0; i < vm->code_size; i++) {
        const uint32_t w = vm->code[i];
        const uint32_t op = vel_op_code(w);
        if ((op == OPCODE_CALL_BUILTIN_FN || op == OPCODE_CALL_BUILTIN_FN_VOID) &&
            reaches_outside(vel_op_builtin(w)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    const char *path = fuzz_write_scratch("fuzz.velmcode", data, size);
    if (!path) return 0;
    const uint64_t level = fuzz_level();
    vel_vm *vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "fuzz"));
    if (!vm) return 0;
    bmem_zero(vm);
    if (vel_vm_init(vm) == 0 && vel_vm_load_code(path, "", vm) == VEL_CODE_FILE_OK &&
        vm->code && safe_to_run(vm)) {
        // As a host starts a program: its screen selected and cleared.
        vel_vm_set_screen(vm->screen, vm);
        if (vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, vm) >= 0) vel_vm_destroy_thread(0, RUN_MS, vm);
    }
    vel_vm_deinit(vm);
    bmem_free(vm);
    fuzz_check_level(level, "code");
    return 0;
}
