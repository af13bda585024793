// host_timer: the interpreter's driver on every frame tick: choosing a
// program, compiling it into a fresh VM, starting it, and serving what its
// threads ask of the main thread.
#include "app/host.h"

#include <atomic>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/wm/wm_device.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_files.h"
#include "engine/wm/wm_theme.h"
#include "engine/wm/wm_tree.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_resize.h"

namespace {

// Draws the host window now and shows it, so that what a long compilation
// shows is the state it began in.
void present(host_window_data *d, wmanager *wm)
{
    const uint8_t was_drawing = wm->drawing_now;
    wm->drawing_now = 1;
    draw_window(d->window, wm);
    wm->drawing_now = was_drawing;
    screen_changed();
    device_present_frame();
}

// A program from the command line or a boot program that did not run
// ends the interpreter with a failure status, unless exit() chose one.
void fail_run_once(wmanager *wm)
{
    if (g_host.run_once && wm->exit_code == 0) wm->exit_code = 1;
}

// Sizes the program's screen to the window, fills in the window globals
// and starts the main program on its own thread. False when it could not
// be started.
bool start_program(host_window_data *d, wmanager *wm)
{
    vel_vm *vm = d->vm;
    window *win = d->window;
    if (vm->var_values && vm->vars_num > VEL_VAR_UI_SCALE) {
        vm->var_values[VEL_VAR_WINDOW_XSIZE].i = win->xsize;
        vm->var_values[VEL_VAR_WINDOW_YSIZE].i = win->ysize;
        vm->var_values[VEL_VAR_PPI].i = wm->ppi;
        vm->var_values[VEL_VAR_UI_SCALE].f = wm->ui_scale;
    }
    vel_vm_resize_container(vm->screen, win->xsize, win->ysize, -1, 0, vm);
    vel_vm_set_screen(vm->screen, vm);
    set_focus_window(win, wm);
    vel_vm_clean_container(vm->screen, 0, 0, 0, -1, vm);
    if (vel_vm_run(0, 1, nullptr, VEL_RUN_MAIN, vm) < 0) {
        log_printf("velmoran: the main program of %s cannot be started\n", g_host.program_path);
        return false;
    }
    return true;
}

// Writes the compiled code next to the source. False when it could not
// be written.
bool write_code_file(vel_vm *vm)
{
    char *name = velmoran_code_file_name(g_host.program_path);
    const bool ok = name && vel_vm_save_code(name, vm) == VEL_CODE_FILE_OK;
    if (!ok) log_printf("velmoran: %s cannot be written\n", name ? name : g_host.program_path);
    bmem_free(name);
    return ok;
}

// The interpreter shows a compile error in the message dialog.
void show_compile_error(const char *text, void *)
{
    show_dialog(text, "Close");
}

// The program chooser: the file browser with "Prefs" and "Compile", which
// remembers its place in ".velmoran_f". Its answer becomes the program
// path; null means cancelled.
void run_chooser()
{
    files_next_buttons[0] = {"Prefs", prefs_button_handler, nullptr};
    files_next_buttons[1] = {"Compile", compile_button_handler, nullptr};
    const char *chosen = dialog_open_file("Select a program", nullptr, ".velmoran_f", nullptr);
    if (chosen) g_host.program_path = bmem_strdup(chosen);
}

void choose_and_compile(host_window_data *d, wmanager *wm)
{
    d->state = HOST_LOADING;
    if (g_host.run_once && g_host.programs_started > 0) {
        wm->exit_request = 1;
        return;
    }
    // A program named on the command line that cannot be opened ends the
    // run with a failure instead of asking: the caller wanted that program.
    if (!g_host.program_path && !g_host.path_missing) run_chooser();
    present(d, wm);
    if (!g_host.program_path) {
        if (g_host.path_missing && wm->exit_code == 0) wm->exit_code = 1;
        wm->exit_request = 1;
        return;
    }

    g_host.programs_started++;
    g_host.prefs_serving = 0;
    velmoran_free_vm(d);
    bool compiled = false;
    const vel_compile_report compile_report = {show_compile_error, nullptr};
    d->vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "velmoran_timer"));
    if (!d->vm) {
        log_printf("velmoran: no memory for the virtual machine of %s\n", g_host.program_path);
    } else {
        bmem_zero(d->vm);
        const bool made = vel_vm_init(d->vm) == 0;
        if (made) vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, d->vm);
        if (made && g_host.compile_mutex)
            compiled =
                vel_compile(g_host.program_path, &compile_report, d->vm, g_host.compile_mutex) == 0;
    }

    if (compiled && !g_host.compile_only) {
        d->state = HOST_CHOOSING;
        present(d, wm);
        if (start_program(d, wm)) {
            d->state = HOST_RUNNING;
            bmem_free(g_host.program_path);
            g_host.program_path = nullptr;
            return;
        }
        compiled = false;
    } else if (compiled) {
        if (!write_code_file(d->vm)) compiled = false;
        if (g_host.exit_after_compile) wm->exit_request = 1;
        g_host.compile_only = 0;
    }

    d->state = HOST_CHOOSING;
    present(d, wm);
    if (!compiled) fail_run_once(wm);
    if (g_host.run_once) wm->exit_request = 1;
    bmem_free(g_host.program_path);
    g_host.program_path = nullptr;
}

// The program's file dialog, on the main thread. Its nested loop runs the
// timer again; the re-entered timer leaves everything to this call (see
// serve_program), and a close request waits until the loop has returned.
void serve_file_dialog(vel_vm *vm)
{
    vm->fdialog_request = 2;
    g_host.modal_depth++;
    const char *chosen = dialog_open_file(vm->fdialog_title ? vm->fdialog_title : "",
                                          vm->fdialog_mask, vm->fdialog_id, vm->fdialog_def_name);
    g_host.modal_depth--;
    // The browser's result buffer is emptied by the next browser, which may
    // be the chooser opening before the VM thread has woken up to copy the
    // answer; the thread gets a copy of its own, kept until the next answer.
    bmem_free(g_host.fdialog_answer);
    g_host.fdialog_answer = chosen ? bmem_strdup(chosen) : nullptr;
    vm->fdialog_result = g_host.fdialog_answer;
    // The VM thread reads the result as soon as it sees the request at 0.
    std::atomic_thread_fence(std::memory_order_release);
    vm->fdialog_request = 0;
}

// The preferences window is not modal, so a program that asked for it
// waits (its request at 2) until the window and every window opened from
// it are off the screen; the first tick after that lets it go on.
void serve_prefs_request(host_window_data *d, wmanager *wm)
{
    vel_vm *vm = d->vm;
    if (vm->prefs_request == 1) {
        vm->prefs_request = 2;
        g_host.prefs_serving = 1;
        prefs_button_handler(nullptr, d->window, wm);
        return;
    }
    if (g_host.prefs_serving && vm->prefs_request == 2 && !prefs_windows_shown()) {
        g_host.prefs_serving = 0;
        vm->prefs_request = 0;
    }
}

void serve_program(host_window_data *d, wmanager *wm)
{
    vel_vm *vm = d->vm;
    if (!vm) {
        d->state = HOST_CHOOSING;
        return;
    }
    if (vel_vm_main_ended(vm)) {
        d->state = HOST_CHOOSING;
    } else if (vm->frame_requests != vm->frames_shown) {
        if (wm->drawing_now)
            velmoran_draw_screen(d->window, 1, wm);
        else
            screen_changed();
    }
    if (vm->fdialog_request == 1) serve_file_dialog(vm);
    serve_prefs_request(d, wm);
    if (vm->vsync_request > 0) {
        device_set_vsync(vm->vsync_request == 1 ? 0 : 1, wm);
        vm->vsync_request = 0;
    }
    velmoran_host_serve_pending_close(wm);
}

} // namespace

int velmoran_timer(void *user_data, window_timer *, wmanager *wm)
{
    host_window_data *d = static_cast<host_window_data *>(user_data);
    // Inside a modal loop served for the program (its file dialog, the
    // preferences) the timer changes nothing: the program may have ended
    // already (the state is then 0), and the chooser started inside the
    // loop would be refused and end the interpreter. The call that serves
    // the request goes on once the loop has returned.
    if (g_host.modal_depth > 0) return 0;
    switch (d->state) {
    case HOST_CHOOSING:
        choose_and_compile(d, wm);
        break;
    case HOST_RUNNING:
        serve_program(d, wm);
        break;
    default:
        // A nested loop of a compilation or the chooser: nothing to do.
        break;
    }
    return 0;
}

int compile_button_handler(void *, window *button, wmanager *wm)
{
    g_host.exit_after_compile = 0;
    g_host.compile_only = !g_host.compile_only;
    if (g_host.compile_only) {
        uint32_t mixed = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t b = (wm->color_btn >> shift) & 0xFF;
            const uint32_t s = (wm->color_sel >> shift) & 0xFF;
            mixed |= ((b * 176 + s * 80) / 256) << shift;
        }
        button->color = mixed;
    } else {
        button->color = wm->color_btn;
    }
    draw_window(button, wm);
    return 0;
}

int prefs_button_handler(void *, window *, wmanager *wm)
{
    // The interpreter offers neither the colour theme, nor the control
    // type, nor the shortcuts.
    prefs_clear_sections();
    prefs_hide_flags |= PREFS_HIDE_THEME | PREFS_HIDE_CONTROL | PREFS_HIDE_SHORTCUTS;
    prefs_add_default_sections();
    open_preferences_window(wm);
    return 0;
}
