// host: the application hooks and the host window: start-up of the
// interpreter's windows, quit handling, the program's screen and its input.
#include "app/host.h"

#include "engine/wm/wm_gl_api.h"
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/sound/sound_stream.h"
#include "engine/wm/wm_draw.h"
#include "engine/wm/wm_event.h"
#include "engine/wm/wm_font.h"
#include "engine/wm/wm_image.h"
#include "engine/wm/wm_place.h"
#include "engine/wm/wm_prefs.h"
#include "engine/wm/wm_tree.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

// Every field starts at zero or null but one: compile-only mode ends the
// interpreter after its compilation until the chooser's Compile button
// clears the flag.
velmoran_host g_host = [] {
    // app_init leaves exit_after_compile alone, so its value carries over when engine_main starts
    // the engine again after a restart.
    velmoran_host h = {};
    h.exit_after_compile = 1;
    return h;
}();

namespace {
// What the preferences' Audio page reads of the sound library.
int32_t stream_rate()
{
    return sound_stream_get()->sample_rate;
}

int32_t stream_latency()
{
    return sound_stream_get()->latency;
}

} // namespace

// The initialisers are positional and must follow the field order of prefs_sound_ops. The last two
// go through the small functions above because rate and latency are plain fields of the stream,
// read afresh at each call.
const prefs_sound_ops velmoran_sound_lists = {
    sound_stream_get_drivers,
    sound_stream_get_devices,
    sound_stream_initialised,
    sound_stream_get_driver_info,
    stream_rate,
    stream_latency,
};

namespace {

// The ASCII code of Escape. app_event_hook compares it with an event's key, and send_escape_key
// puts it into the key press it makes up.
constexpr uint16_t KEY_ESCAPE = 27;

// Window events become program events with their flags unchanged and the
// mouse and touch types moved by one offset.
static_assert((int)EV_FLAG_SHIFT == (int)EVT_FLAG_SHIFT &&
                  (int)EV_FLAG_CTRL == (int)EVT_FLAG_CTRL &&
                  (int)EV_FLAG_ALT == (int)EVT_FLAG_ALT &&
                  (int)EV_FLAG_MODE == (int)EVT_FLAG_MODE &&
                  (int)EV_FLAG_DOUBLE_CLICK == (int)EVT_FLAG_DOUBLECLICK,
              "window event flags are the program's");
// velmoran_window_handler shifts all six types by the distance between EV_MOUSE_DOWN and
// EVT_MOUSEBUTTONDOWN. Reordering either enumeration stops the build here instead of sending
// programs the wrong event.
static_assert(EV_MOUSE_UP - EV_MOUSE_DOWN == EVT_MOUSEBUTTONUP - EVT_MOUSEBUTTONDOWN &&
                  EV_MOUSE_MOVE - EV_MOUSE_DOWN == EVT_MOUSEMOVE - EVT_MOUSEBUTTONDOWN &&
                  EV_TOUCH_BEGIN - EV_MOUSE_DOWN == EVT_TOUCHBEGIN - EVT_MOUSEBUTTONDOWN &&
                  EV_TOUCH_END - EV_MOUSE_DOWN == EVT_TOUCHEND - EVT_MOUSEBUTTONDOWN &&
                  EV_TOUCH_MOVE - EV_MOUSE_DOWN == EVT_TOUCHMOVE - EVT_MOUSEBUTTONDOWN,
              "window mouse and touch types run in the program's order");
// Tried in this order and the first that opens wins, so compiled code is preferred to source.
constexpr const char *const boot_programs[] = {"1:/boot.velmcode", "1:/boot.velm", "1:/boot.txt"};

// A directory or a FIFO is taken without opening it (a FIFO would block the
// open): the compiler then says it cannot read it.
bool file_opens(const char *path)
{
    if (bfs_is_special_file(path)) return true;
    // The open is only a probe: the handle is closed at once, and what is kept afterwards is the
    // path.
    const bfs_handle f = bfs_open(path, "rb");
    if (!f) return false;
    bfs_close(f);
    return true;
}

void set_program_path(const char *path)
{
    // The old block is freed before the new path is copied, so the argument must not be
    // program_path itself. A null path just clears the field.
    bmem_free(g_host.program_path);
    g_host.program_path = path ? bmem_strdup(path) : nullptr;
}

// Takes the program from the command line: a file, or "-c" and a file to
// compile.
void take_command_line(wmanager *wm)
{
    if (wm->argc <= 1 || !wm->argv) return;
    const char *a = wm->argv[1];
    const char *path = nullptr;
    if (std::strcmp(a, "-c") != 0) {
        path = a;
    } else if (wm->argc == 2) {
        // With "-c" alone both compile_only and program_path stay unset, so app_init goes on to
        // the boot programs as if no argument had been given.
        log_printf("Error: no source file.\nUsage: velmoran -c source_file_name\n");
        return;
    } else {
        g_host.compile_only = 1;
        path = wm->argv[2];
    }
    if (file_opens(path)) {
        set_program_path(path);
        g_host.run_once = 1;
        return;
    }
    log_printf("velmoran: %s cannot be opened\n", path);
    // program_path is still null here, so app_init tries the boot programs next; the flag only
    // records the failure.
    g_host.path_missing = 1;
}

void take_boot_program()
{
    // When none of them opens, program_path stays null and the chooser asks for a program.
    for (const char *boot : boot_programs) {
        if (file_opens(boot)) {
            set_program_path(boot);
            g_host.run_once = 1;
            return;
        }
    }
}

host_window_data *data_of(window *win)
{
    // Null in gives null out, so velmoran_host_data() may be called before app_init has made the
    // host window and after app_deinit has dropped it.
    return win ? static_cast<host_window_data *>(win->data) : nullptr;
}

// Sets the acknowledged frame count to the requests, which lets the
// program's frame() return.
void acknowledge_frame(vel_vm *vm)
{
    // The counter is read once because a VM thread may raise it at any moment. Storing the value
    // that was compared leaves a later request pending instead of acknowledging it undrawn.
    const int32_t requests = vm->frame_requests;
    if (requests != vm->frames_shown) vm->frames_shown = requests;
}

void set_global_int(vel_vm *vm, size_t n, int32_t value)
{
    // A program may have no variable table yet, or a shorter one, so the index is checked. Only
    // the integer member is written.
    if (vm->var_values && n < vm->vars_num) vm->var_values[n].i = value;
}

// Runs the program's OpenGL callback on its own slot, with the origin at
// the window centre. False when the callback was cleared meanwhile.
bool run_gl_callback(window *win, vel_vm *vm, wmanager *wm)
{
    win_draw_lock(win, wm);
    // set_gl_callback keeps the code word index itself, not the tagged
    // address the program passed.
    const size_t index = (size_t)vm->gl_callback;
    // The sign is tested on the original field because the conversion to size_t turns -1 into a
    // huge index. An index past the code is refused as well, and the caller then draws the
    // ordinary screen.
    if (vm->gl_callback < 0 || index >= vm->code_size) {
        win_draw_unlock(win, wm);
        return false;
    }
    gl_api.glMatrixMode(GL_MODELVIEW);
    gl_api.glPushMatrix();
    gl_api.glLoadIdentity();
    // Whole-number halves: a 481 x 320 window puts the origin at (240, 160). The mouse coordinates
    // sent to the program are halved the same way, so both share one origin.
    gl_api.glTranslatef((float)(win->xsize / 2), (float)(win->ysize / 2), 0.0f);
    // The call parameters hold pointers to these two copies, which must therefore live until
    // vel_vm_run returns.
    const vel_vm_value value = vm->gl_callback_user_data;
    const uint8_t type = vm->gl_callback_user_data_type;
    const vel_vm_call_params params = {index, &value, &type, 1};
    // The 0 asks for no thread of its own: the callback runs here on the main thread, and its
    // drawing falls between the matrix push and pop.
    vel_vm_run(VEL_SLOT_GL, 0, &params, VEL_RUN_CALL, vm);
    // The callback may have left another matrix mode selected. Selecting modelview again makes the
    // pop match the push above.
    gl_api.glMatrixMode(GL_MODELVIEW);
    gl_api.glPopMatrix();
    win_draw_unlock(win, wm);
    screen_changed();
    acknowledge_frame(vm);
    return true;
}

// The quit of a key press of Escape or a close request.
void quit_program(uint16_t flags, wmanager *wm)
{
    host_window_data *d = velmoran_host_data();
    // With no program running there is nobody to ask, so the request ends the interpreter itself.
    if (!d || d->state != HOST_RUNNING || !d->vm) {
        wm->exit_request = 1;
        return;
    }
    vel_vm_send_event(EVT_QUIT, flags, 0, 0, 0, 1, 0, 0, d->vm);
    // Unless the program's quit action is to close the VM, the event is all that happens here and
    // the program keeps running.
    if (d->vm->quit_action != QA_CLOSE_VM) return;
    velmoran_free_vm(d);
    d->state = HOST_CHOOSING;
    // The image borrowed pixels from the VM just freed. It is dropped and its pointer cleared
    // before the redraw, so no later draw can reach them.
    remove_image(d->screen_image);
    d->screen_image = nullptr;
    draw_window(wm->root, wm);
}

} // namespace

void velmoran_free_vm(host_window_data *d)
{
    // A second call does nothing because the pointer is cleared at the end. The window's state and
    // screen_image are left to the caller, which must drop the image since it borrows the VM's
    // pixels.
    if (!d->vm) return;
    vel_vm_deinit(d->vm);
    bmem_free(d->vm);
    d->vm = nullptr;
}

host_window_data *velmoran_host_data()
{
    return data_of(g_host.host_window);
}

char *velmoran_code_file_name(const char *source)
{
    static const char extension[] = ".velmcode";
    const char *slash = std::strrchr(source, '/');
    const char *colon = std::strrchr(source, ':');
    // A colon ends the disk prefix only when there is no slash. In "1:/my.dir/prog" the base is
    // "prog", so the dot of the directory is ignored and the result is "1:/my.dir/prog.velmcode".
    const char *base = slash ? slash + 1 : (colon ? colon + 1 : source);
    const char *dot = std::strrchr(base, '.');
    const size_t keep = dot ? (size_t)(dot - source) : std::strlen(source);
    // The size of the extension array counts its terminating zero: "prog.txt" keeps 4 characters
    // and takes 4 + 10 = 14 bytes.
    char *name = static_cast<char *>(bmem_new(keep + sizeof extension, __func__));
    if (!name) return nullptr;
    std::memcpy(name, source, keep);
    std::memcpy(name + keep, extension, sizeof extension);
    return name;
}

int app_init(wmanager *wm)
{
    // g_host outlives a run, since a restart comes back here in the same process, so the state of
    // the previous run is cleared first. On a failure below, engine_main calls app_deinit, which
    // relies on these pointers being null or valid.
    g_host.compile_mutex = nullptr;
    g_host.program_path = nullptr;
    g_host.run_once = 0;
    g_host.programs_started = 0;
    g_host.host_window = nullptr;
    g_host.path_missing = 0;
    g_host.modal_depth = 0;
    g_host.close_pending = 0;
    g_host.prefs_serving = 0;
    prefs_set_sound_ops(&velmoran_sound_lists);

    window *root = new_window("Desktop", 0, 0, (int16_t)wm->screen_xsize, (int16_t)wm->screen_ysize,
                              wm->color_window, nullptr, desktop_handler, wm);
    if (!root) return 1;
    show_window(root, wm);
    recalc_regions(wm);
    draw_window(root, wm);

    // The program is settled before the host window exists, because creating that window starts
    // the timer that acts on the choice. A boot program is looked for only when the command line
    // gave no usable path.
    take_command_line(wm);
    if (!g_host.program_path) take_boot_program();

    window *host =
        new_window("Velmoran window", 0, 0, (int16_t)wm->screen_xsize, (int16_t)wm->screen_ysize,
                   wm->color_window, root, velmoran_window_handler, wm);
    // The window handler uses the data block without checking it, so a host window that has none
    // counts as a failed start.
    if (!host || !host->data) return 1;
    g_host.host_window = host;
    set_window_controller(host, CTL_EDGE_X1, wm, 0, CTL_END);
    set_window_controller(host, CTL_EDGE_Y1, wm, 0, CTL_END);
    set_window_controller(host, CTL_EDGE_X2, wm, CTL_PERC, 100, CTL_END);
    set_window_controller(host, CTL_EDGE_Y2, wm, CTL_PERC, 100, CTL_END);
    host->font = 1;
    show_window(host, wm);
    recalc_regions(wm);
    draw_window(host, wm);
    return 0;
}

void app_deinit(wmanager *wm)
{
    // The windows go first: closing the host window frees its VM and stops its timer, and only
    // then are the compiler lock and the path released. Each step also copes with a start that
    // failed halfway.
    if (wm->root) remove_window(wm->root, wm);
    g_host.host_window = nullptr;
    if (g_host.compile_mutex) {
        vel_compiler_deinit(g_host.compile_mutex);
        bmem_free(g_host.compile_mutex);
        g_host.compile_mutex = nullptr;
    }
    set_program_path(nullptr);
    bmem_free(g_host.fdialog_answer);
    g_host.fdialog_answer = nullptr;
}

int app_event_hook(window_event *event, wmanager *wm)
{
    const bool escape = event->type == EV_KEY_DOWN && event->key == KEY_ESCAPE;
    if (!escape && event->type != EV_QUIT) return 0;
    // While the host runs a modal loop for the program, freeing the VM
    // would pull it from under the loop: Escape belongs to the dialog, and
    // a close request waits until the loop has returned.
    if (g_host.modal_depth > 0) {
        // Returning 0 lets the key travel on to the dialog, while 1 marks the event as taken.
        if (escape) return 0;
        // One slot is enough: further close requests during the loop merge into this one, and the
        // last flags win.
        g_host.close_pending = 1;
        g_host.close_flags = event->flags;
        return 1;
    }
    quit_program(event->flags, wm);
    return 1;
}

void velmoran_host_serve_pending_close(wmanager *wm)
{
    if (g_host.modal_depth > 0 || !g_host.close_pending) return;
    // Cleared before the quit is carried out, so that one request is served once.
    g_host.close_pending = 0;
    quit_program(g_host.close_flags, wm);
}

int send_escape_key(void *, window *win, wmanager *wm)
{
    if (win && win->action_code != 0) return 0;
    // The key press goes in as an ordinary event, so app_event_hook treats it like the real key,
    // modal loops included.
    send_event(nullptr, EV_KEY_DOWN, 0, 0, 0, KEY_ESCAPE, 0, 1024, 0, wm);
    return 0;
}

int velmoran_window_handler(window_event *event, wmanager *wm)
{
    window *win = event->window;
    host_window_data *d = data_of(win);
    switch (event->type) {
    case EV_DATA_SIZE:
        // The window manager asks for the size of the data block it is to provide; the later cases
        // find that block in d.
        return (int)sizeof(host_window_data);
    case EV_CREATED:
        d->window = win;
        d->vm = nullptr;
        d->state = HOST_CHOOSING;
        d->screen_image = nullptr;
        // The lock belongs to g_host and not to the window: EV_CLOSING leaves it in place and
        // app_deinit frees it.
        if (!g_host.compile_mutex) {
            g_host.compile_mutex = static_cast<bmutex *>(bmem_new(sizeof(bmutex), __func__));
            if (g_host.compile_mutex) {
                bmem_zero(g_host.compile_mutex);
                vel_compiler_init(g_host.compile_mutex);
            }
        }
        d->timer_id = add_timer(velmoran_timer, d, 0, wm);
        return 1;
    case EV_CLOSING:
        if (d->vm) {
            // A running program is told, but its answer is not looked at: the VM is freed right
            // after, whatever its quit action says.
            if (d->state == HOST_RUNNING) vel_vm_send_event(EVT_QUIT, 0, 0, 0, 0, 0, 0, 0, d->vm);
            velmoran_free_vm(d);
        }
        remove_image(d->screen_image);
        d->screen_image = nullptr;
        remove_timer(d->timer_id, wm);
        d->timer_id = -1;
        return 1;
    case EV_DRAW:
        if (d->state == HOST_RUNNING) {
            velmoran_draw_screen(win, 0, wm);
        } else if (d->state == HOST_LOADING) {
            win_draw_begin(win);
            wm->draw_color = wm->color_text;
            win_draw_box(0, 0, win->xsize, win->ysize, win->color);
            win_draw_string("Loading...", 0, 0);
            win_draw_end();
        } else {
            draw_window_box(win, 0, 0, win->xsize, win->ysize, win->color, wm);
        }
        return 1;
    case EV_MOUSE_DOWN:
    case EV_MOUSE_UP:
    case EV_MOUSE_MOVE:
    case EV_TOUCH_BEGIN:
    case EV_TOUCH_END:
    case EV_TOUCH_MOVE:
        if (d->vm) {
            // The window's mouse and touch types are in the same order as
            // the program's.
            const uint16_t type = (uint16_t)(event->type - EV_MOUSE_DOWN + EVT_MOUSEBUTTONDOWN);
            // Programs count from the window centre: in a 480 x 320 window the point (100, 300)
            // arrives as (-140, 140).
            const int16_t x = (int16_t)(event->x - win->xsize / 2);
            const int16_t y = (int16_t)(event->y - win->ysize / 2);
            vel_vm_send_event(type, event->flags, x, y, event->key, event->scancode,
                              event->pressure, (int32_t)event->unicode, d->vm);
        }
        return 1;
    case EV_KEY_DOWN:
    case EV_KEY_UP:
        if (d->vm) {
            const uint16_t type = event->type == EV_KEY_DOWN ? EVT_BUTTONDOWN : EVT_BUTTONUP;
            vel_vm_send_event(type, event->flags, 0, 0, event->key, event->scancode,
                              event->pressure, (int32_t)event->unicode, d->vm);
        }
        return 1;
    case EV_SCREEN_RESIZE:
        win->x = win->y = 0;
        win->xsize = (int16_t)wm->screen_xsize;
        win->ysize = (int16_t)wm->screen_ysize;
        // The event carries no size. WINDOW_XSIZE and WINDOW_YSIZE get the new values when
        // velmoran_draw_screen next draws the program's screen.
        if (d->vm) vel_vm_send_event(EVT_SCREENRESIZE, 0, 0, 0, 0, 0, 0, 0, d->vm);
        return 0;
    default:
        return 0;
    }
}

void velmoran_draw_screen(window *win, int32_t partial, wmanager *wm)
{
    host_window_data *d = data_of(win);
    vel_vm *vm = d ? d->vm : nullptr;
    if (!vm) return;
    // Counts every call that finds a VM, including those that return early below.
    vm->window_draws++;

    // While the program waits for the file dialog or the web server, its
    // screen is not shown.
    if (vm->fdialog_request != 0 || vm->webserver_request != 0) {
        // Returns without acknowledging, so a frame requested meanwhile stays pending until a
        // later draw.
        draw_window_box(win, 0, 0, win->xsize, win->ysize, win->color, wm);
        return;
    }
    set_global_int(vm, VEL_VAR_WINDOW_XSIZE, win->xsize);
    set_global_int(vm, VEL_VAR_WINDOW_YSIZE, win->ysize);

    // When the callback has run, it has drawn the window and acknowledged the frame, so nothing is
    // left to do. When it was cleared meanwhile, the ordinary screen is drawn instead.
    if (vm->gl_callback != -1 && run_gl_callback(win, vm, wm)) return;

    bool acknowledge = false;
    vel_vm_container *screen = nullptr;
    if (vm->frame_requests != vm->frames_shown) {
        // The screen number is range-checked before it is used to look up a container.
        if (vm->screen >= 0 && vm->screen < VEL_MAX_CONTAINERS)
            screen = vel_vm_get_container(vm->screen, vm);
        // Only a screen of 32-bit pixels can be shown as a texture; its
        // pixels are borrowed, never copied.
        if (screen && screen->data && vel_vm_element_size(screen->type) == 4) {
            // The texture is made anew for each newly requested frame, because the program may
            // have changed the screen's container, size or pixels since the last one.
            remove_image(d->screen_image);
            d->screen_image = new_image(screen->xsize, screen->ysize, screen->data, 0, 0,
                                        screen->xsize, screen->ysize, IMAGE_RGBA | IMAGE_BORROWED);
        } else {
            screen = nullptr;
        }
        // Set even when the screen cannot be shown, so that a full draw still releases the program
        // from frame().
        acknowledge = true;
    }

    image *img = d->screen_image;
    if (partial) {
        // A partial draw needs a screen picked up in this very call; without a new frame the
        // window already shows the last one.
        if (!screen || !img) return;
        win_draw_lock(win, wm);
        // The same offset is applied in window and image: with a 200-pixel image in a 480-pixel
        // window, frame_x 10 is read at column 10 and drawn at 140 + 10 = 150.
        const int32_t x = (win->xsize - img->xsize) / 2 + vm->frame_x;
        const int32_t y = (win->ysize - img->ysize) / 2 + vm->frame_y;
        win_draw_image_ext(win, x, y, vm->frame_xsize, vm->frame_ysize, vm->frame_x, vm->frame_y,
                           img, wm);
        win_draw_unlock(win, wm);
        // Acknowledged only after drawing: the pixels are borrowed, and the program may change
        // them once its frame() returns.
        acknowledge_frame(vm);
        return;
    }

    win_draw_lock(win, wm);
    if (!img) {
        draw_window_box(win, 0, 0, win->xsize, win->ysize, win->color, wm);
    } else {
        const int32_t xs = win->xsize, ys = win->ysize;
        const int32_t d_x = (xs - img->xsize) / 2;
        const int32_t f_y = (ys - img->ysize) / 2;
        // Four bars fill what the centred image leaves free, without painting under it. For 200 x
        // 100 in 481 x 320, d_x is 140 and f_y is 110: the left bar is 140 wide, the right one
        // starts at 340 and is 141 wide, so an odd pixel goes to the right or bottom.
        draw_window_box(win, 0, 0, d_x, ys, win->color, wm);
        draw_window_box(win, d_x + img->xsize, 0, xs - d_x - img->xsize, ys, win->color, wm);
        draw_window_box(win, d_x, 0, img->xsize, f_y, win->color, wm);
        draw_window_box(win, d_x, f_y + img->ysize, img->xsize, ys - f_y - img->ysize, win->color,
                        wm);
        if (image_is_valid(img)) win_draw_image(win, d_x, f_y, img, wm);
    }
    win_draw_unlock(win, wm);
    // A redraw without a new frame request, such as one after the window was uncovered, shows the
    // kept image and leaves the counters alone.
    if (acknowledge) acknowledge_frame(vm);
}
