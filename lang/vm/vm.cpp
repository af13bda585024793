// vel_vm: initial state and release of the VM record, global-variable
// arrays, the program's base path and the system-information containers.
#include "lang/vm/vm.h"
#include "lang/vm/vm_translate.h"

#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_resize.h"

namespace {

// Release waits for the VM threads with one budget shared by all slots, so a
// program with many stuck threads still ends in bounded time.
enum {
    STOP_BUDGET_MS = 2000,
    STOP_STEP_MS = 25,
    STOP_SLEEP_MS = 10,
    HALT_WAIT_MS = 100,
    VARS_GROWTH = 64,
};

// One closer per record kind, registered by the device modules at start-up.
vel_vm_record_closer g_closers[VEL_RECORD_KINDS];

// The hooks of the modules above the container store, registered by each.
vel_vm_hooks g_hooks;

// Capture and receive threads of native records write into their records
// (and through them into the VM); their modules close them here, while the
// VM is still whole. The container is looked at under the table mutex, but
// the closer runs outside it: it may wait for a thread that is itself
// creating a container. The record keeps its kind, so the generic built-ins
// still refuse to write into or reshape it while program threads run on.
void close_native_records(vel_vm *vm)
{
    // One look under the mutex finds the next record to close, so that a
    // table without records costs one lock, not one per number. Program
    // threads may still make containers meanwhile, so the end of the used
    // slots is read under the mutex too.
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS;) {
        vel_vm_record_closer closer = nullptr;
        void *record = nullptr;
        int32_t found = -1;
        bmutex_lock(&vm->containers_mutex);
        const int32_t top = vm->containers_top;
        if (n >= top) {
            bmutex_unlock(&vm->containers_mutex);
            break;
        }
        for (; n < top && !closer; n++) {
            const vel_vm_container *c = vm->containers[n];
            if (c && c->record_kind > VEL_RECORD_NONE && c->record_kind < VEL_RECORD_KINDS) {
                closer = g_closers[c->record_kind];
                record = c->data;
                found = n;
            }
        }
        bmutex_unlock(&vm->containers_mutex);
        if (closer) closer(record, found, vm);
    }
}

// Waits for the slots that run on their own engine thread; what does not end
// within the shared budget is halted and, failing that, cancelled.
void stop_threads(vel_vm *vm)
{
    int32_t spent = 0;
    for (int32_t n = 0; n < VEL_THREADS; n++) {
        bmutex_lock(&vm->threads_mutex);
        vel_vm_thread *t = vm->threads[n];
        if (!t || !t->own_thread) {
            bmutex_unlock(&vm->threads_mutex);
            continue;
        }
        bool ended = false;
        while (spent <= STOP_BUDGET_MS - 1) {
            const int r = bthread_destroy(&t->th, -STOP_STEP_MS);
            // The mutex is let go while we sleep, so that the stopping thread
            // can finish work that needs the slot table. A thread that has
            // already been joined needs no such pause.
            if (r != 0) {
                bmutex_unlock(&vm->threads_mutex);
                time_sleep(STOP_SLEEP_MS);
                bmutex_lock(&vm->threads_mutex);
            }
            // Another VM thread may have destroyed this slot meanwhile.
            if (r == 0 || vm->threads[n] != t) {
                ended = true;
                break;
            }
            spent += STOP_STEP_MS;
        }
        if (!ended) {
            t->active = 0;
            if (bthread_destroy(&t->th, HALT_WAIT_MS) == 1)
                vel_vm_logf(vm, "Thread %d is not responding. Forcibly removed.\n", n);
            else
                vel_vm_logf(vm, "Thread %d is not responding. Forcibly removed (via halt).\n", n);
        }
        bmutex_unlock(&vm->threads_mutex);
    }
}

char *empty_string(const char *tag)
{
    char *s = static_cast<char *>(bmem_new(1, tag));
    if (s) s[0] = 0;
    return s;
}

// A copy of the first n bytes of text, terminated.
char *copy_prefix(const char *text, size_t n, const char *tag)
{
    char *s = static_cast<char *>(bmem_new(n + 1, tag));
    if (!s) return nullptr;
    std::memcpy(s, text, n);
    s[n] = 0;
    return s;
}

uint64_t capacity_of(const void *block, size_t element_size)
{
    return bmem_get_size(block) / element_size;
}

// The capacity the three variable arrays share: a failed resize of one of
// them must never let the others claim more room than it has.
uint64_t vars_capacity(const vel_vm *vm)
{
    uint64_t c = capacity_of(vm->var_values, sizeof(vel_vm_value));
    const uint64_t t = capacity_of(vm->var_types, sizeof(uint8_t));
    const uint64_t n = capacity_of(vm->var_names, sizeof(char *));
    if (t < c) c = t;
    if (n < c) c = n;
    return c;
}

// Grows one array to n entries, zeroing the new ones; false when it failed
// (the array is then unchanged).
template <typename T>
bool grow_array(T **array, uint64_t n, const char *tag)
{
    const uint64_t old = capacity_of(*array, sizeof(T));
    if (old >= n) return true;
    T *p = *array ? static_cast<T *>(bmem_resize(*array, n * sizeof(T)))
                  : bmem_new_array<T>(n, tag);
    if (!p) return false;
    std::memset(p + old, 0, (n - old) * sizeof(T));
    *array = p;
    return true;
}

// One system-information container: made, or resized in place, as a row
// of exactly the text's bytes. An empty text keeps its zero byte,
// since a container has at least one element.
void set_info_container(int32_t *number, const char *text, vel_vm *vm)
{
    size_t len = std::strlen(text);
    if (len == 0) len = 1;
    if (*number != -1)
        vel_vm_resize_container(*number, (int32_t)len, 1, -1, 0, vm);
    else
        *number = vel_vm_new_container(-1, (int32_t)len, 1, VEL_INT8, nullptr, vm);
    vel_vm_container *c = vel_vm_get_container(*number, vm);
    if (!c || !c->data) return;
    c->flags |= CFLAG_SYSTEM;
    std::memcpy(c->data, text, len);
}

// A real path for a system-information container; an empty or missing one
// becomes a single zero byte.
char *info_path(const char *path)
{
    char *real = bfs_make_filename(path);
    if (real && real[0]) return real;
    bmem_free(real);
    char *s = static_cast<char *>(bmem_new(1, "vel_vm_set_systeminfo_containers"));
    if (s) s[0] = 0;
    return s;
}

}  // namespace

void vel_vm_set_record_closer(int32_t kind, vel_vm_record_closer closer)
{
    if (kind <= VEL_RECORD_NONE || kind >= VEL_RECORD_KINDS) {
        log_printf("vel_vm_set_record_closer: unknown record kind %d\n", kind);
        return;
    }
    g_closers[kind] = closer;
}

void vel_vm_set_hooks(const vel_vm_hooks *hooks)
{
    if (hooks->screen_changed) g_hooks.screen_changed = hooks->screen_changed;
    if (hooks->gl_data_stale) g_hooks.gl_data_stale = hooks->gl_data_stale;
    if (hooks->stop_audio) g_hooks.stop_audio = hooks->stop_audio;
    if (hooks->release_gl) g_hooks.release_gl = hooks->release_gl;
    if (hooks->rescale) g_hooks.rescale = hooks->rescale;
}

const vel_vm_hooks *vel_vm_get_hooks()
{
    return &g_hooks;
}

void vel_vm_container_changed(int32_t number, vel_vm *vm)
{
    if (number == vm->screen && g_hooks.screen_changed) g_hooks.screen_changed(number, vm);
    if (g_hooks.gl_data_stale) g_hooks.gl_data_stale(number, vm);
}

void vel_vm_container_texture_stale(int32_t number, vel_vm *vm)
{
    if (g_hooks.gl_data_stale) g_hooks.gl_data_stale(number, vm);
}

int vel_vm_init(vel_vm *vm)
{
    if (!vm) return 1;
    std::memset(vm, 0, sizeof(*vm));

    // The table comes from the system already cleared; a program that uses
    // few containers never touches most of its pages.
    vm->containers = bmem_new_array_zeroed<vel_vm_container *>(VEL_MAX_CONTAINERS, "vel_vm_init");
    if (!vm->containers) {
        log_printf("Memory allocation error (containers)\n");
        return 1;
    }
    bmutex_init(&vm->containers_mutex, 0);
    vm->containers_hint = 0;
    vm->containers_top = 0;
    bmutex_init(&vm->events_mutex, 0);
    bmutex_init(&vm->threads_mutex, 0);
    bmutex_init(&vm->video_mutex, 0);

    vm->log_buffer = static_cast<char *>(bmem_new(VEL_LOG_SIZE, "vel_vm_init"));
    if (vm->log_buffer) std::memset(vm->log_buffer, 0, VEL_LOG_SIZE);
    // The previous message starts as an empty string, so an empty first
    // message is dropped like any repeat.
    vm->log_prev_msg = static_cast<char *>(bmem_new(4, "vel_vm_init"));
    if (vm->log_prev_msg) vm->log_prev_msg[0] = 0;
    bmutex_init(&vm->log_mutex, 0);

    vm->transp = 255;
    vel_vm_gfx_matrix_reset(vm);

    vm->gl_callback = -1;
    vm->audio_callback = -1;
    vm->quit_action = QA_CLOSE_VM;
    vm->zbuf = -1;
    vm->audio_channels_container = -1;
    vm->audio_input_channels_container = -1;
    vm->audio_channel_views[0] = vm->audio_channel_views[1] = -1;
    vm->audio_input_channel_views[0] = vm->audio_input_channel_views[1] = -1;
    vm->event_container = -1;
    vm->current_path_container = -1;
    vm->user_path_container = -1;
    vm->temp_path_container = -1;
    vm->os_name_container = -1;
    vm->arch_name_container = -1;

    bmutex_init(&vm->gl_objects_mutex, 0);
    bmutex_init(&vm->text_mutex, 0);
    vm->running = 1;
    return 0;
}

void vel_vm_set_builtins(const vel_vm_builtin_fn *table, uint32_t count, vel_vm *vm)
{
    vm->builtins = table;
    vm->builtins_num = table ? count : 0;
}

int vel_vm_deinit(vel_vm *vm)
{
    if (!vm) return 2;
    // A record whose initialisation failed, or that was already released,
    // owns nothing.
    if (!vm->containers) return 0;
    vm->running = 0;

    close_native_records(vm);
    stop_threads(vm);

    // The audio callback goes before the thread slots: the sound stream's
    // thread runs it on slot 15 until it is removed.
    if (g_hooks.stop_audio) g_hooks.stop_audio(vm);

    for (int32_t n = 0; n < VEL_THREADS; n++) {
        bmutex_lock(&vm->threads_mutex);
        bmem_free(vm->threads[n]);
        vm->threads[n] = nullptr;
        bmutex_unlock(&vm->threads_mutex);
    }
    bmutex_destroy(&vm->threads_mutex);
    // The closers above ended every capture thread that could take it.
    bmutex_destroy(&vm->video_mutex);

    // From here on VM messages reach the engine log only.
    bmutex_lock(&vm->log_mutex);
    bmem_free(vm->log_buffer);
    vm->log_buffer = nullptr;
    bmem_free(vm->log_prev_msg);
    vm->log_prev_msg = nullptr;
    bmutex_unlock(&vm->log_mutex);
    bmutex_destroy(&vm->events_mutex);

    if (vm->var_names) {
        const uint64_t names = capacity_of(vm->var_names, sizeof(char *));
        for (uint64_t i = 0; i < names; i++) bmem_free(vm->var_names[i]);
    }
    bmem_free(vm->var_names);
    bmem_free(vm->var_values);
    bmem_free(vm->var_types);
    vm->var_names = nullptr;
    vm->var_values = nullptr;
    vm->var_types = nullptr;
    vm->vars_num = 0;

    // No VM thread runs any more, so the table is emptied without its mutex.
    vm->containers_no_lock = 1;
    for (int32_t n = 0; n < vm->containers_top; n++)
        if (vm->containers[n]) vel_vm_remove_container(n, vm);
    bmem_free(vm->containers);
    vm->containers = nullptr;
    bmutex_destroy(&vm->containers_mutex);

    bmem_free(vm->draw_text_buf1);
    bmem_free(vm->draw_text_buf2);
    bmem_free(vm->effector_buf1);
    bmem_free(vm->effector_buf2);
    bmem_free(vm->effector_buf3);
    vm->draw_text_buf1 = vm->draw_text_buf2 = nullptr;
    vm->effector_buf1 = vm->effector_buf2 = vm->effector_buf3 = nullptr;
    bmutex_destroy(&vm->text_mutex);

    vel_vm_translation_free(vm);
    bmem_free(vm->code);
    vm->code = nullptr;
    vm->code_pos = 0;
    vm->code_size = 0;
    if (vm->disk0) bfs_close(vm->disk0);
    vm->disk0 = 0;
    bmem_free(vm->base_path);
    vm->base_path = nullptr;
    bmutex_destroy(&vm->log_mutex);

    if (g_hooks.release_gl) g_hooks.release_gl(vm);
    bmem_free(vm->gl_textures_to_delete);
    bmem_free(vm->gl_framebuffers_to_delete);
    vm->gl_textures_to_delete = nullptr;
    vm->gl_framebuffers_to_delete = nullptr;
    vm->gl_textures_to_delete_num = 0;
    vm->gl_framebuffers_to_delete_num = 0;
    bmutex_destroy(&vm->gl_objects_mutex);
    return 0;
}

void vel_vm_resize_variables(vel_vm *vm)
{
    if (!vm || vm->vars_num == 0) return;
    uint64_t want;
    if (!vm->var_values && !vm->var_types && !vm->var_names)
        want = vm->vars_num;  // the first sizing is exact
    else if (vars_capacity(vm) < vm->vars_num)
        want = (uint64_t)vm->vars_num + VARS_GROWTH;
    else
        return;
    const char *tag = "vel_vm_resize_variables";
    if (!grow_array(&vm->var_values, want, tag) || !grow_array(&vm->var_types, want, tag) ||
        !grow_array(&vm->var_names, want, tag))
        log_printf("vel_vm_resize_variables: can't make room for %d variables\n",
                   (int32_t)vm->vars_num);
}

const char *vel_vm_get_variable_name(vel_vm *vm, size_t n)
{
    if (!vm || !vm->var_names || n >= vm->vars_num) return nullptr;
    if (n >= capacity_of(vm->var_names, sizeof(char *))) return nullptr;
    if (!vm->var_names[n] && n <= 127) {
        char *name = static_cast<char *>(bmem_new(2, "vel_vm_get_variable_name"));
        if (name) {
            name[0] = (char)n;
            name[1] = 0;
        }
        vm->var_names[n] = name;
    }
    return vm->var_names[n];
}

char *vel_get_base_path(const char *path)
{
    const char *tag = "vel_get_base_path";
    if (!path) return empty_string(tag);
    const size_t n = std::strlen(path);
    for (size_t i = n; i > 0; i--) {
        if (path[i - 1] != '/') continue;
        // A slash at index 0 alone names the root, which is no base path.
        if (i - 1 == 0) break;
        return copy_prefix(path, i, tag);
    }
    return empty_string(tag);
}

char *vel_compose_full_path(const char *base_path, const char *name, vel_vm *vm)
{
    const char *tag = "vel_compose_full_path";
    if (!name) return nullptr;
    const size_t n = std::strlen(name);

    // A name on disk 0 is a member of the archive open as disk0.
    if (vm && n > 3 && vm->disk0 != 0 && name[0] == '0' && name[1] == ':' && name[2] == '/') {
        const char *member = name + 3;
        const int len = std::snprintf(nullptr, 0, "vfs%d:/%s", vm->disk0, member);
        if (len < 0) return nullptr;
        char *s = static_cast<char *>(bmem_new((uint64_t)len + 1, tag));
        if (s) std::snprintf(s, (size_t)len + 1, "vfs%d:/%s", vm->disk0, member);
        return s;
    }
    // Absolute names and virtual-disk names stand on their own.
    if (n >= 2 && (name[0] == '/' || (n > 2 && name[1] == ':'))) return copy_prefix(name, n, tag);

    if (base_path && base_path[0]) {
        const size_t b = std::strlen(base_path);
        const bool slash = base_path[b - 1] != '/';
        char *s = static_cast<char *>(bmem_new(b + (slash ? 1 : 0) + n + 1, tag));
        if (!s) return nullptr;
        std::memcpy(s, base_path, b);
        if (slash) s[b] = '/';
        std::memcpy(s + b + (slash ? 1 : 0), name, n + 1);
        return s;
    }
    return copy_prefix(name, n, tag);
}

void vel_vm_set_systeminfo_containers(vel_vm *vm)
{
    if (!vm || !vm->containers) return;
    set_info_container(&vm->os_name_container, "linux", vm);
    set_info_container(&vm->arch_name_container, "x86_64", vm);

    const char *paths[3] = {vm->base_path, bfs_get_home_path(), bfs_get_temp_path()};
    int32_t *numbers[3] = {&vm->current_path_container, &vm->user_path_container,
                           &vm->temp_path_container};
    for (int i = 0; i < 3; i++) {
        char *text = info_path(paths[i]);
        if (text) set_info_container(numbers[i], text, vm);
        bmem_free(text);
    }
}
