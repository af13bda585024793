// velmoran_headless: runs one program without a window, for tests and benchmarks.
//
// The runner compiles a program (source or compiled-code file) into a fresh
// VM with the interpreter's own driver, starts slot 0 on its own engine
// thread (a program that calls no built-in runs on the main thread, where
// nothing can tell the difference) and then plays the smallest host that
// keeps a program moving: every frame request is acknowledged at once,
// vsync requests are taken as served, the file dialog "chooses" the default
// name it was given (nothing without one) and the preferences window closes
// at once, each with a log line that shows the request. A program
// therefore never waits for a window that is not there. Standard output
// carries exactly what the program and the engine log print.
//
// There is no window to size the program's screen to: the screen stays the
// compiler's 16 x 16 container, and WINDOW_XSIZE and WINDOW_YSIZE keep the
// 16 the compiler gave them. PPI and UI_SCALE stay 0 as compiled.
//
//   velmoran_headless FILE ARGS runs FILE; the status is the program's exit
//                               code (0 after a normal end), 1 when FILE
//                               could not be compiled or loaded. The
//                               program's argc() and argv() see the whole
//                               command line, as in the interpreter
//   velmoran_headless -c FILE   writes FILE's compiled code to FILE with its
//                               extension replaced by ".velmcode"
#include <atomic>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/thread.h"
#include "engine/midi/midi.h"
#include "engine/wm/wm.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_opcodes.h"

namespace {

// How long the main thread sleeps between two looks at the running program.
// The interpreter's frame() polls every 8 ms, so 1 ms keeps frame-bound
// programs close to their own speed. The first looks come sooner, growing
// by a quarter up to that, so that the end of a short program is seen
// within a quarter of its run time (doubling waited up to as long again).
constexpr long POLL_NS = 1000000;
constexpr long FIRST_POLL_NS = 20000;
// The main thread's sleeps end within a microsecond of their time instead
// of the default 50 us of timer slack, which is more than the first looks
// themselves. Only the main thread takes it.
constexpr unsigned long POLL_SLACK_NS = 1000;

constexpr const char *CODE_EXTENSION = ".velmcode";

// The window manager record's shared fields, for the built-ins that read the
// command line and for exit(), whose request the main loop below polls.
wmanager g_headless_wm;

// The file dialog's answer stays valid until the next dialog, as a real
// file browser's would.
char g_dialog_result[4096];

void start_engine()
{
    bthread_set_fp_mode();
    time_ticks();
    bmem_init();
    bfs_init();
    log_init();
    log_set_file("3:/velmoran_log.txt");
    profile_new(nullptr);
    profile_load(nullptr, nullptr);
    midi_global_init();
}

// Shutdown in the engine's order; the leak report runs while the log is
// still open, so its lines reach standard output and the log file.
void stop_engine()
{
    midi_global_deinit();
    profile_close(nullptr);
    bfs_deinit();
    bmem_free_all();
    log_close();
    bmem_deinit();
}

// The compiled-code file's name: the source name with everything from the
// last "." replaced by the code extension. Only a "." inside the last path
// component counts, so "../prog" becomes "../prog.velmcode" and never a
// file named after the parent directory.
char *code_file_name(const char *source)
{
    const char *slash = std::strrchr(source, '/');
    const char *base = slash ? slash + 1 : source;
    const char *dot = std::strrchr(base, '.');
    const size_t keep = dot ? (size_t)(dot - source) : std::strlen(source);
    const size_t ext = std::strlen(CODE_EXTENSION);
    char *name = static_cast<char *>(bmem_new(keep + ext + 1, __func__));
    if (!name) return nullptr;
    std::memcpy(name, source, keep);
    std::memcpy(name + keep, CODE_EXTENSION, ext + 1);
    return name;
}

void sleep_poll(long *ns)
{
    struct timespec ts = {0, *ns};
    nanosleep(&ts, nullptr);
    *ns = *ns + *ns / 4 < POLL_NS ? *ns + *ns / 4 : POLL_NS;
}

// One round of the host's service: the requests a VM thread leaves for the
// main thread, each answered the way a host without windows can.
void serve_requests(vel_vm *vm)
{
    if (vm->frame_requests != vm->frames_shown) {
        vm->window_draws++;
        vm->frames_shown = vm->frame_requests;
    }
    // There is nothing to choose a file with: the dialog "chooses" the
    // default name it was offered, or nothing. The result is written before
    // the request is cleared, since the VM thread reads it as soon as it
    // sees 0.
    if (vm->fdialog_request == 1) {
        vm->fdialog_request = 2;
        const char *def = vm->fdialog_def_name;
        const char *mask = vm->fdialog_mask;
        log_printf("headless: file dialog \"%s\", mask %s, id %s, default %s\n",
                   vm->fdialog_title ? vm->fdialog_title : "", mask ? mask : "(all)",
                   vm->fdialog_id ? vm->fdialog_id : "", def ? def : "(none)");
        vm->fdialog_result = nullptr;
        if (def && std::strlen(def) < sizeof(g_dialog_result)) {
            std::memcpy(g_dialog_result, def, std::strlen(def) + 1);
            vm->fdialog_result = g_dialog_result;
        }
        std::atomic_thread_fence(std::memory_order_release);
        vm->fdialog_request = 0;
    }
    if (vm->prefs_request == 1) {
        vm->prefs_request = 2;
        log_printf("headless: preferences window\n");
        vm->prefs_request = 0;
    }
    // There is no display to synchronise with, so switching vsync on or off
    // is served by doing nothing.
    if (vm->vsync_request > 0) vm->vsync_request = 0;
}

// True when no word of the code could be a built-in call. Operand words
// are looked at too: one that merely looks like a call only costs the
// program the thread it would have had anyway.
bool code_calls_no_builtin(const vel_vm *vm)
{
    for (size_t i = 0; i < vm->code_size; i++) {
        const uint32_t op = vel_op_code(vm->code[i]);
        if (op == OPCODE_CALL_BUILTIN_FN || op == OPCODE_CALL_BUILTIN_FN_VOID) return false;
    }
    return true;
}

// Runs the compiled program on slot 0's own thread and serves it until the
// slot halts. Returns the process status for a normal end.
int run_program(vel_vm *vm)
{
    // The host clears the screen it has just sized; without a window the
    // size stays as compiled, but the program still starts on a clear one.
    // Selecting it again fills in the cached pointer and size, which a
    // compiled-code file leaves to the host.
    vel_vm_set_screen(vm->screen, vm);
    vel_vm_clean_container(vm->screen, 0, 0, 0, -1, vm);
    // A program that calls no built-in can make no request of the host,
    // start no other thread and call no exit(): nothing could tell which
    // thread runs it, so it runs here. On a loaded machine a thread of its
    // own costs more than such a program's whole run: the new thread and
    // the polling main thread each wait for a processor.
    const uint8_t own_thread = code_calls_no_builtin(vm) ? 0 : 1;
    const int32_t slot = vel_vm_run(0, own_thread, nullptr, VEL_RUN_MAIN, vm);
    if (slot < 0) {
        log_printf("velmoran_headless: the main program cannot be started (%d)\n", (int)slot);
        return 1;
    }
    if (!own_thread) return g_wm->exit_code;
    // Set after the program's thread started, which therefore keeps the
    // default slack (a thread inherits its maker's).
    prctl(PR_SET_TIMERSLACK, POLL_SLACK_NS);
    // exit() from any of the program's threads ends the run as it ends the
    // interpreter: after the current step, whatever else still runs.
    long poll_ns = FIRST_POLL_NS;
    while (!vel_vm_main_ended(vm) && !g_wm->exit_request) {
        serve_requests(vm);
        sleep_poll(&poll_ns);
    }
    return g_wm->exit_code;
}

// With no window, a compile error's message for the user goes to the log,
// after the error's own line.
void log_compile_error(const char *text, void *)
{
    log_printf("%s\n", text);
}

int compile_and_go(const char *file, bool compile_only)
{
    bmutex lock;
    vel_compiler_init(&lock);

    vel_vm *vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), __func__));
    if (!vm) {
        vel_compiler_deinit(&lock);
        return 1;
    }
    bmem_zero(vm);

    int status = 1;
    const bool made = vel_vm_init(vm) == 0;
    if (made) vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
    const vel_compile_report report = {log_compile_error, nullptr};
    if (made && vel_compile(file, &report, vm, &lock) == 0) {
        if (compile_only) {
            char *name = code_file_name(file);
            // A file that could not be written is a failure of the command,
            // not a quiet success.
            if (name && vel_vm_save_code(name, vm) == VEL_CODE_FILE_OK)
                status = 0;
            else
                log_printf("velmoran_headless: %s cannot be written\n", name ? name : file);
            bmem_free(name);
        } else {
            status = run_program(vm);
        }
    }

    vel_vm_deinit(vm);
    bmem_free(vm);
    vel_compiler_deinit(&lock);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    start_engine();
    g_headless_wm.argc = argc;
    g_headless_wm.argv = argv;
    g_wm = &g_headless_wm;

    int status = 1;
    if (argc >= 2 && std::strcmp(argv[1], "-c") == 0) {
        if (argc >= 3)
            status = compile_and_go(argv[2], true);
        else
            log_printf("Error: no source file.\nUsage: velmoran -c source_file_name\n");
    } else if (argc >= 2) {
        status = compile_and_go(argv[1], false);
    } else {
        log_printf("Usage: velmoran_headless [-c] FILE\n");
    }

    g_wm = nullptr;
    stop_engine();
    return status;
}
