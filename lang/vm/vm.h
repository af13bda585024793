// vel_vm: the virtual machine record of one program and its life cycle.
//
// One record holds everything of a running program: code words, global
// variables, the container table, the drawing state, callbacks, the event
// queue, the VM log, 16 thread slots, the requests left for the host and the
// mutexes that guard them. Every VM function takes the record last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/thread.h"
#include "lang/compiler/symtab.h"

// ---------------------------------------------------------------------------
// Values

// One value of the language: a 32-bit integer or float in the low 4 bytes of
// 8; a separate type byte says which. Whole slots are copied with their type.
union vel_vm_value {
    int32_t i;
    uint32_t u;
    float f;
    int64_t raw;
};
static_assert(sizeof(vel_vm_value) == 8, "a value slot is 8 bytes");

enum { VEL_TYPE_INT = 0, VEL_TYPE_FLOAT = 1 };

// Code addresses carry the tag 1010 in their top four bits.
enum : uint32_t {
    VEL_CODE_ADDR_TAG = 0xA0000000u,
    VEL_CODE_ADDR_TAG_MASK = 0xF0000000u,
    VEL_CODE_ADDR_INDEX_MASK = 0x0FFFFFFFu,
};

// ---------------------------------------------------------------------------
// Containers

enum vel_vm_element_type {
    VEL_INT8 = 0,
    VEL_INT16 = 1,
    VEL_INT32 = 2,
    VEL_INT64 = 3,
    VEL_FLOAT32 = 4,
    VEL_FLOAT64 = 5,
    VEL_PIXEL_REQUEST = 32,  // accepted for new and changed containers, stored as INT32
};

enum vel_vm_container_flag {
    CFLAG_KEY = 1,
    CFLAG_STATIC = 2,
    CFLAG_SYSTEM = 4,
    GL_MIN_LINEAR = 8,
    GL_MAG_LINEAR = 16,
    GL_NO_XREPEAT = 32,
    GL_NO_YREPEAT = 64,
    CFLAG_GL_NICEST = 128,  // the language's GL_NICEST; named apart from the OpenGL hint
    GL_NO_ALPHA = 256,
    CFLAG_GL_FRAMEBUFFER = 512,
    CFLAG_INTERP = 1024,
};

enum {
    VEL_MAX_CONTAINERS = 16384,
    GL_SCREEN = -2,
    GL_ZBUF = -3,
    VEL_PROPS_BUCKETS = 53,
};

// Native records kept inside a container's data by the built-ins (mutexes,
// MIDI clients, video devices, libraries, file lists, filters). A container
// holding one is marked with its kind, so that a handler can refuse a
// container that is not what it expects, and the generic built-ins refuse
// to reshape it.
enum vel_vm_record_kind {
    VEL_RECORD_NONE = 0,
    VEL_RECORD_MUTEX = 1,
    VEL_RECORD_MIDI_CLIENT = 2,
    VEL_RECORD_VIDEO = 3,
    VEL_RECORD_LIBRARY = 4,
    VEL_RECORD_FILE_LIST = 5,
    VEL_RECORD_FILTER = 6,
    VEL_RECORD_KINDS = 7,
};

struct vel_vm_gl_data;  // OpenGL texture and framebuffer of a container

struct vel_vm_container_opt {
    vel_symtab props;      // buckets made with the first property
    void *hdata;           // hidden data: animation frames
    vel_vm_gl_data *gl;
};

struct vel_vm_container {
    int32_t type;
    int32_t flags;
    int32_t xsize;
    int32_t ysize;
    int64_t size;  // xsize * ysize elements
    void *data;    // row-major; owned unless CFLAG_STATIC
    uint32_t key;
    int32_t alpha;  // alpha container number, -1 none
    vel_vm_container_opt *opt;
    int32_t record_kind;  // vel_vm_record_kind of a native record in data
};

// ---------------------------------------------------------------------------
// Drawing state

struct vel_vm_font {
    int32_t font;  // container number, -1 free
    int32_t xchars;
    int32_t ychars;
    uint32_t first_char;
    uint32_t last_char;
};

enum { VEL_FONT_SLOTS = 8, VEL_MATRIX_STACK = 16 };

// ---------------------------------------------------------------------------
// Events

struct vel_vm_event {
    uint16_t type;
    uint16_t flags;
    int32_t time;
    int16_t x;
    int16_t y;
    uint16_t key;
    uint16_t scancode;
    uint16_t pressure;
    int32_t unicode;
};

enum { VEL_EVENTS_MAX = 64, VEL_LOG_SIZE = 4096 };

// ---------------------------------------------------------------------------
// Threads

enum {
    VEL_THREADS = 16,
    VEL_AUTO_THREADS = 13,  // automatic claiming uses slots 0..12
    VEL_SLOT_VIDEO = 13,
    VEL_SLOT_GL = 14,
    VEL_SLOT_AUDIO = 15,
    VEL_STACK_SIZE = 8192,
    // Slots past the stack's end that the interpreter may read (never write)
    // while it checks an underflow; they keep such reads inside the record.
    VEL_STACK_PAD = 8,
};

enum { THREAD_FLAG_AUTO_DESTROY = 1 };
enum { QA_NONE = 0, QA_CLOSE_VM = 1 };

struct vel_vm;
struct vel_xcode;  // the interpreter's pre-decoded code (vm_translate.h)

struct vel_vm_thread {
    volatile uint8_t active;
    int32_t flags;
    bthread th;
    uint8_t own_thread;
    int32_t slot;
    vel_vm *vm;
    size_t pc;
    size_t sp;  // VEL_STACK_SIZE means empty
    size_t fp;
    vel_vm_value stack[VEL_STACK_SIZE + VEL_STACK_PAD];
    uint8_t stack_types[VEL_STACK_SIZE + VEL_STACK_PAD];
};

struct vel_vm_call_params {
    size_t addr;  // code word index, without the tag
    const vel_vm_value *values;
    const uint8_t *types;
    int32_t count;
};

// ---------------------------------------------------------------------------
// Built-in calls

// The function a built-in call runs: the built-in's number, the count of its
// parameters, the stack index of the first one, the calling thread. The VM
// knows no built-in itself; whoever makes a VM hands it the table of handlers
// by number (vel_vm_set_builtins), as a C host registers its functions with
// the interpreter it embeds.
typedef void (*vel_vm_builtin_fn)(uint32_t fn_num, int32_t count, size_t first,
                                  vel_vm_thread *th, vel_vm *vm);

// ---------------------------------------------------------------------------
// The record

struct vel_vm {
    volatile uint8_t running;

    uint32_t *code;
    size_t code_pos;
    size_t code_size;
    size_t halt_addr;
    // Counts the changes of the code words, so that the interpreter knows
    // when its pre-decoded form of them is out of date.
    uint64_t code_generation;
    vel_xcode *translation;

    vel_vm_value *var_values;
    uint8_t *var_types;
    char **var_names;
    size_t vars_num;

    vel_vm_container **containers;
    bmutex containers_mutex;
    int32_t containers_hint;
    // One past the highest slot that ever held a container: every slot from
    // here on is empty, so walks over the whole table stop here.
    int32_t containers_top;
    uint8_t mem_debug;
    uint8_t containers_no_lock;

    int32_t frame_screen;
    int32_t fps;
    int32_t fps_counter;
    uint32_t fps_time;

    int32_t screen;
    uint32_t *screen_ptr;
    volatile int32_t frame_requests;
    volatile int32_t frames_shown;
    volatile int32_t window_draws;
    int32_t frame_x, frame_y, frame_xsize, frame_ysize;
    int32_t screen_xsize, screen_ysize;
    int32_t zbuf;
    uint8_t transp;
    vel_vm_font fonts[VEL_FONT_SLOTS];
    void *draw_text_buf1;
    void *draw_text_buf2;
    bmutex text_mutex;  // guards the two text buffers between threads
    void *effector_buf1;
    void *effector_buf2;
    void *effector_buf3;
    uint8_t t_enable;
    float t_matrix[VEL_MATRIX_STACK][16];
    int32_t t_matrix_sp;

    int32_t gl_callback;
    vel_vm_value gl_callback_user_data;
    uint8_t gl_callback_user_data_type;
    uint32_t screen_gl_pixel;

    // Audio callback state.
    int32_t audio_callback;
    vel_vm_value audio_user_data;
    uint8_t audio_user_data_type;
    int32_t audio_freq;
    int32_t audio_type;
    int32_t audio_channels;
    int32_t audio_flags;
    int32_t audio_input_requests;
    uint32_t audio_src_pos;
    uint32_t audio_src_rendered;
    void *audio_buffers[2];
    uint32_t audio_buffer_len;
    uint32_t audio_buffer_pos;
    void *audio_input_buffers[2];
    int32_t audio_channels_container;
    int32_t audio_input_channels_container;
    int32_t audio_channel_views[2];
    int32_t audio_input_channel_views[2];

    // Capture callbacks of all the program's video objects run on the one
    // slot 13, so their capture threads take this lock around each call.
    bmutex video_mutex;

    uint32_t timers[16];

    volatile int16_t events_count;
    uint16_t events_read;
    vel_vm_event events[VEL_EVENTS_MAX];
    bmutex events_mutex;
    int32_t event_container;
    uint8_t quit_action;

    uint32_t random_seed;

    char *log_buffer;
    size_t log_filled;
    size_t log_pos;
    char *log_prev_msg;
    char log_msg[VEL_LOG_SIZE];
    bmutex log_mutex;

    int32_t disk0;
    char *base_path;

    int32_t current_path_container;
    int32_t user_path_container;
    int32_t temp_path_container;
    int32_t os_name_container;
    int32_t arch_name_container;

    vel_vm_thread *threads[VEL_THREADS];
    bmutex threads_mutex;

    const char *fdialog_title;
    const char *fdialog_mask;
    const char *fdialog_id;
    const char *fdialog_def_name;
    const char *fdialog_result;
    volatile int32_t fdialog_request;
    volatile int32_t prefs_request;
    volatile int32_t vsync_request;
    volatile int32_t webserver_request;

    bmutex gl_objects_mutex;
    uint32_t *gl_textures_to_delete;
    int32_t gl_textures_to_delete_num;
    uint32_t *gl_framebuffers_to_delete;
    int32_t gl_framebuffers_to_delete_num;

    // The built-in handlers by number; a number at or past builtins_num, or
    // one without a handler, is a call of a built-in that does not exist.
    // Kept last, away from the fields the interpreter reads on every word.
    const vel_vm_builtin_fn *builtins;
    uint32_t builtins_num;
};

// Fixed global variables.
enum {
    VEL_VAR_WINDOW_XSIZE = 128,
    VEL_VAR_WINDOW_YSIZE = 129,
    VEL_VAR_FPS = 130,
    VEL_VAR_PPI = 131,
    VEL_VAR_UI_SCALE = 132,
    VEL_FIXED_VARS = 133,
};

int vel_vm_init(vel_vm *vm);
// Gives a made VM its built-in handlers: count entries from table, which
// must outlive the VM (null for none).
void vel_vm_set_builtins(const vel_vm_builtin_fn *table, uint32_t count, vel_vm *vm);
int vel_vm_deinit(vel_vm *vm);
void vel_vm_resize_variables(vel_vm *vm);
const char *vel_vm_get_variable_name(vel_vm *vm, size_t n);
char *vel_get_base_path(const char *path);
char *vel_compose_full_path(const char *base_path, const char *name, vel_vm *vm);
void vel_vm_set_systeminfo_containers(vel_vm *vm);

// Closing native records at release: a device module registers, for its
// record kind, the function that stops and closes one record; vel_vm_deinit
// calls it for every container of that kind before it stops the threads
// and frees the containers, so no capture or receive thread outlives them.
typedef void (*vel_vm_record_closer)(void *record, int32_t container, vel_vm *vm);
void vel_vm_set_record_closer(int32_t kind, vel_vm_record_closer closer);

// The modules that keep state beside a container (the screen, OpenGL) or
// beside the VM (the audio callback), and the scaled copy of the container
// operations, are reached through hooks: the container store, resizing,
// conversion, animation and the release name none of them. Each module
// registers its own hooks once; a hook that is not registered does nothing,
// which is right, since its module then holds no state to keep up to date.
struct vel_vm_hooks {
    // Container number is the screen, and its block, size or type changed:
    // the screen's cached pointer and size follow it.
    void (*screen_changed)(int32_t number, vel_vm *vm);
    // The container's OpenGL data no longer shows it (its data changed, or
    // it is being removed): the texture and framebuffer go.
    void (*gl_data_stale)(int32_t number, vel_vm *vm);
    // At release, before the thread slots go: the audio callback stops.
    void (*stop_audio)(vel_vm *vm);
    // At release, last: OpenGL objects queued for deletion are deleted.
    void (*release_gl)(vel_vm *vm);
    // The whole src picture scaled onto the whole dest block, both of
    // element type type, with the scaled copy's flags. Without it a resize
    // keeps the bytes in place even when rescaling is asked for.
    void (*rescale)(void *dest, int32_t dest_xsize, int32_t dest_ysize, const void *src,
                    int32_t src_xsize, int32_t src_ysize, int32_t type, uint32_t flags);
};

// Takes the non-null hooks of *hooks; the others stay as they were.
void vel_vm_set_hooks(const vel_vm_hooks *hooks);
const vel_vm_hooks *vel_vm_get_hooks();

// Container number's block, size or type changed: the screen follows it and
// its OpenGL data goes.
void vel_vm_container_changed(int32_t number, vel_vm *vm);
// Container number's texture no longer shows it (its bytes changed, or it is
// being removed): its OpenGL data goes.
void vel_vm_container_texture_stale(int32_t number, vel_vm *vm);
