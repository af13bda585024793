// Registration of the keywords, built-in names, constants and fixed variables of the language.
//
// The language reserves no words in its grammar. Every name below has a
// symbol kind and value, and the scanner turns a name into a token by its
// kind. The names and their hash index form one table made when the compiler
// is built, so no compilation enters them one by one; the scanner looks a
// name up here before it looks in the compiler's table of the program's own
// names, so a program can never take a registered name for a variable. The
// container-number constants read their numbers from the VM being compiled
// at each lookup.
#include <GL/gl.h>
#include <cstddef>
#include <cstdint>
#include <zlib.h>

#include "engine/base/fs.h"
#include "engine/midi/midi.h"
#include "engine/video/video.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_keys.h"
#include "lang/builtins/builtin_list.h"
#include "lang/builtins/option_numbers.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/symtab.h"
#include "lang/ops/copy_resize.h"
#include "lang/ops/generator.h"
#include "lang/ops/op_cc.h"
#include "lang/ops/op_cn.h"
#include "lang/ops/sampler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_audio.h"
#include "lang/vm/vm_log.h"
#include "media/media.h"

namespace {

struct keyword {
    const char *name;
    int32_t kind;
};

struct builtin_name {
    const char *name;
    int32_t number;
};

// A constant named as its module names it: the language's name is the
// enum's own.
// clang-format off
#define NAMED(constant) {#constant, constant}
// A container operation: the VM's opcode enum names it with its VEL_ prefix.
#define OPERATION(name) {#name, VEL_##name}
// clang-format on

// An integer constant. Most carry their value; the few that name a
// container made while the VM is set up point at the VM field that holds
// its number instead, and then the value is read from that field.
struct int_constant {
    const char *name;
    int32_t value;
    int32_t vel_vm::*vm_field = nullptr;
};

struct float_constant {
    const char *name;
    float value;
};

struct fixed_variable {
    const char *name;
    int32_t number;
};

// ---------------------------------------------------------------------------
// Keywords. The value stays 0: the break level is implied by the kind.

constexpr keyword keywords[] = {
    {"while", SYM_WHILE},
    {"break", SYM_BREAK},
    {"break2", SYM_BREAK2},
    {"break3", SYM_BREAK3},
    {"break4", SYM_BREAK4},
    {"breakall", SYM_BREAKALL},
    {"continue", SYM_CONTINUE},
    {"if", SYM_IF},
    {"else", SYM_ELSE},
    {"go", SYM_GO},
    {"goto", SYM_GO},
    {"ret", SYM_RET},
    {"div", SYM_IDIV},
    {"halt", SYM_HALT},
    {"fn", SYM_FN},
    {"include", SYM_INCLUDE},
};

// ---------------------------------------------------------------------------
// Built-in functions, taken from the one list of built-ins so that the
// compiler and the handler table can never disagree about a number.

#define VEL_NAMES_BUILTIN(number, name, failure, handler) {#name, number},
constexpr builtin_name builtins[] = {VEL_BUILTIN_LIST(VEL_NAMES_BUILTIN)};
#undef VEL_NAMES_BUILTIN

#define VEL_NAMES_ALIAS(number, name) {#name, number},
constexpr builtin_name builtin_aliases[] = {VEL_BUILTIN_ALIAS_LIST(VEL_NAMES_ALIAS)};
#undef VEL_NAMES_ALIAS

// Every alias is registered right after the first name of its number, so an
// alias would be lost if the list lacked that number: it holds every number
// once, in order.
constexpr bool builtins_in_number_order()
{
    for (size_t i = 0; i < sizeof builtins / sizeof builtins[0]; i++)
        if (builtins[i].number != (int32_t)i) return false;
    return true;
}
static_assert(sizeof builtins / sizeof builtins[0] == VEL_BUILTINS_NUM,
              "one registered name per built-in number");
static_assert(builtins_in_number_order(), "built-ins are listed by number");

// ---------------------------------------------------------------------------
// Integer constants, one table per family, in registration order.

constexpr int_constant files_and_streams[] = {
    {"FOPEN_MAX", 253}, {"SEEK_CUR", 1},      {"SEEK_END", 2},        {"SEEK_SET", 0},
    {"EOF", -1},        {"STDIN", BFS_STDIN}, {"STDOUT", BFS_STDOUT}, {"STDERR", BFS_STDERR},
};

// The levels go to zlib as they are, so they are zlib's own numbers.
constexpr int_constant compression_levels[] = {
    NAMED(Z_NO_COMPRESSION),
    NAMED(Z_BEST_SPEED),
    NAMED(Z_BEST_COMPRESSION),
    NAMED(Z_DEFAULT_COMPRESSION),
};

// The container flags a program may set are the VM's own flag bits.
constexpr int_constant container_flags[] = {
    NAMED(GL_MIN_LINEAR), NAMED(GL_MAG_LINEAR),           NAMED(GL_NO_XREPEAT),
    NAMED(GL_NO_YREPEAT), {"GL_NICEST", CFLAG_GL_NICEST}, NAMED(GL_NO_ALPHA),
    NAMED(CFLAG_INTERP),
};

constexpr int_constant copy_and_resize[] = {
    NAMED(COPY_NO_AUTOROTATE),      NAMED(RESIZE_INTERP1),       NAMED(RESIZE_INTERP2),
    NAMED(RESIZE_UNSIGNED_INTERP2), NAMED(RESIZE_COLOR_INTERP1), NAMED(RESIZE_COLOR_INTERP2),
};

// Colours are 0x00BBGGRR: red sits in the low byte.
constexpr int_constant colours[] = {
    {"ORANGE", 0x1080FF}, {"ORANJ", 0x1080FF},  {"BLACK", 0x000000}, {"WHITE", 0xFFFFFF},
    {"SNEG", 0xFFFFFF},   {"YELLOW", 0x00FFFF}, {"SUN", 0x00FFFF},   {"RED", 0x0000FF},
    {"GREEN", 0x00FF00},  {"ZELEN", 0x00FF00},  {"BLUE", 0xFF0000},
};

constexpr int_constant alignment[] = {
    {"TOP", 1},
    {"BOTTOM", 2},
    {"LEFT", 4},
    {"RIGHT", 8},
};

constexpr int_constant effector_effects[] = {
    {"EFF_NOISE", FN_EFF_NOISE},
    {"EFF_SPREAD_LEFT", FN_EFF_SPREAD_LEFT},
    {"EFF_SPREAD_RIGHT", FN_EFF_SPREAD_RIGHT},
    {"EFF_SPREAD_UP", FN_EFF_SPREAD_UP},
    {"EFF_SPREAD_DOWN", FN_EFF_SPREAD_DOWN},
    {"EFF_VBLUR", FN_EFF_VBLUR},
    {"EFF_HBLUR", FN_EFF_HBLUR},
    {"EFF_COLOR", FN_EFF_COLOR},
};

// The properties are the capture layer's; the focus modes and open flags
// are handed to it as they are and have no other name.
constexpr int_constant video_capture[] = {
    {"VIDEO_PROP_FRAME_WIDTH", BVIDEO_PROP_WIDTH},
    {"VIDEO_PROP_FRAME_HEIGHT", BVIDEO_PROP_HEIGHT},
    {"VIDEO_PROP_FPS", BVIDEO_PROP_FPS},
    {"VIDEO_PROP_FOCUS_MODE", BVIDEO_PROP_FOCUS_MODE},
    {"VIDEO_FOCUS_MODE_AUTO", 0},
    {"VIDEO_FOCUS_MODE_CONTINUOUS", 1},
    {"VIDEO_FOCUS_MODE_FIXED", 2},
    {"VIDEO_FOCUS_MODE_INFINITY", 3},
    {"VIDEO_OPEN_FLAG_READ", 1},
    {"VIDEO_OPEN_FLAG_WRITE", 2},
};

// The numbers of the OpenGL standard, so that programs pass them through.
constexpr int_constant opengl[] = {
    NAMED(GL_POINTS),
    NAMED(GL_LINE_STRIP),
    NAMED(GL_LINE_LOOP),
    NAMED(GL_LINES),
    NAMED(GL_TRIANGLE_STRIP),
    NAMED(GL_TRIANGLE_FAN),
    NAMED(GL_TRIANGLES),
    NAMED(GL_ZERO),
    NAMED(GL_ONE),
    NAMED(GL_SRC_COLOR),
    NAMED(GL_ONE_MINUS_SRC_COLOR),
    NAMED(GL_DST_COLOR),
    NAMED(GL_ONE_MINUS_DST_COLOR),
    NAMED(GL_SRC_ALPHA),
    NAMED(GL_ONE_MINUS_SRC_ALPHA),
    NAMED(GL_DST_ALPHA),
    NAMED(GL_ONE_MINUS_DST_ALPHA),
    NAMED(GL_SRC_ALPHA_SATURATE),
};

constexpr int_constant file_formats[] = {
    NAMED(FORMAT_RAW),
    NAMED(FORMAT_JPEG),
    NAMED(FORMAT_PNG),
    NAMED(FORMAT_GIF),
    NAMED(FORMAT_WAVE),
    NAMED(FORMAT_AIFF),
    NAMED(FORMAT_VELMCONTAINER),
    NAMED(GIF_GRAYSCALE),
    NAMED(GIF_DITHER),
    NAMED(JPEG_H1V1),
    NAMED(JPEG_H2V1),
    NAMED(JPEG_H2V2),
    NAMED(JPEG_TWOPASS),
    NAMED(LOAD_FIRST_FRAME),
};

constexpr int_constant audio_midi_threads[] = {
    NAMED(AUDIO_FLAG_INTERP2),       NAMED(MIDI_PORT_READ), NAMED(MIDI_PORT_WRITE),
    NAMED(MIDI_NO_DEVICE),           NAMED(QA_NONE),        NAMED(QA_CLOSE_VM),
    NAMED(THREAD_FLAG_AUTO_DESTROY),
};

// EVT names the VM's event container; the rest index its fields and give
// the event types and modifier flags.
constexpr int_constant events[] = {
    {"EVT", -1, &vel_vm::event_container},
    NAMED(EVT_TYPE),
    NAMED(EVT_FLAGS),
    NAMED(EVT_TIME),
    NAMED(EVT_X),
    NAMED(EVT_Y),
    NAMED(EVT_KEY),
    NAMED(EVT_SCANCODE),
    NAMED(EVT_PRESSURE),
    NAMED(EVT_UNICODE),
    NAMED(EVT_MOUSEBUTTONDOWN),
    NAMED(EVT_MOUSEBUTTONUP),
    NAMED(EVT_MOUSEMOVE),
    NAMED(EVT_TOUCHBEGIN),
    NAMED(EVT_TOUCHEND),
    NAMED(EVT_TOUCHMOVE),
    NAMED(EVT_BUTTONDOWN),
    NAMED(EVT_BUTTONUP),
    NAMED(EVT_SCREENRESIZE),
    NAMED(EVT_QUIT),
    NAMED(EVT_FLAG_SHIFT),
    NAMED(EVT_FLAG_CTRL),
    NAMED(EVT_FLAG_ALT),
    NAMED(EVT_FLAG_MODE),
    NAMED(EVT_FLAG_MODS),
    NAMED(EVT_FLAG_DOUBLECLICK),
    NAMED(EVT_FLAGS_NUM),
};

// Mouse buttons are the window manager's bits and keys its key codes; key
// codes below 128 are the characters they type, and F2 to F11 lie between
// F1 and F12.
constexpr int_constant keys[] = {
    {"KEY_MOUSE_LEFT", EV_MOUSE_LEFT},
    {"KEY_MOUSE_MIDDLE", EV_MOUSE_MIDDLE},
    {"KEY_MOUSE_RIGHT", EV_MOUSE_RIGHT},
    {"KEY_MOUSE_SCROLLUP", EV_MOUSE_SCROLL_UP},
    {"KEY_MOUSE_SCROLLDOWN", EV_MOUSE_SCROLL_DOWN},
    NAMED(KEY_BACKSPACE),
    NAMED(KEY_TAB),
    NAMED(KEY_ENTER),
    NAMED(KEY_ESCAPE),
    NAMED(KEY_SPACE),
    NAMED(KEY_F1),
    {"KEY_F2", KEY_F1 + 1},
    {"KEY_F3", KEY_F1 + 2},
    {"KEY_F4", KEY_F1 + 3},
    {"KEY_F5", KEY_F1 + 4},
    {"KEY_F6", KEY_F1 + 5},
    {"KEY_F7", KEY_F1 + 6},
    {"KEY_F8", KEY_F1 + 7},
    {"KEY_F9", KEY_F1 + 8},
    {"KEY_F10", KEY_F1 + 9},
    {"KEY_F11", KEY_F1 + 10},
    NAMED(KEY_F12),
    NAMED(KEY_UP),
    NAMED(KEY_DOWN),
    NAMED(KEY_LEFT),
    NAMED(KEY_RIGHT),
    NAMED(KEY_INSERT),
    NAMED(KEY_DELETE),
    NAMED(KEY_HOME),
    NAMED(KEY_END),
    NAMED(KEY_PAGEUP),
    NAMED(KEY_PAGEDOWN),
    NAMED(KEY_CAPS),
    NAMED(KEY_SHIFT),
    NAMED(KEY_CTRL),
    NAMED(KEY_ALT),
    NAMED(KEY_MENU),
    NAMED(KEY_UNKNOWN),
};

// Indices into the sampler's parameter container, then its flags.
constexpr int_constant sampler[] = {
    NAMED(SMP_DEST),         NAMED(SMP_DEST_OFF),      NAMED(SMP_DEST_LEN),
    NAMED(SMP_SRC),          NAMED(SMP_SRC_OFF_H),     NAMED(SMP_SRC_OFF_L),
    NAMED(SMP_SRC_SIZE),     NAMED(SMP_LOOP),          NAMED(SMP_LOOP_LEN),
    NAMED(SMP_VOL1),         NAMED(SMP_VOL2),          NAMED(SMP_DELTA),
    NAMED(SMP_FLAGS),        NAMED(SMP_INFO_SIZE),     NAMED(SMP_FLAG_INTERP2),
    NAMED(SMP_FLAG_INTERP4), NAMED(SMP_FLAG_PINGPONG), NAMED(SMP_FLAG_REVERSE),
};

constexpr int_constant native_calls[] = {
    NAMED(CCONV_DEFAULT),    NAMED(CCONV_CDECL), NAMED(CCONV_STDCALL),
    NAMED(CCONV_UNIX_AMD64), NAMED(CCONV_WIN64),
};

// Element types are the VM's type codes; a pixel is stored as INT32.
constexpr int_constant types_and_sizes[] = {
    {"INT_SIZE", 4},          {"INT_MAX", 2147483647},  {"FLOAT_SIZE", 4},    {"COLORBITS", 32},
    {"INT8", VEL_INT8},       {"INT16", VEL_INT16},     {"INT32", VEL_INT32}, {"INT64", VEL_INT64},
    {"FLOAT32", VEL_FLOAT32}, {"FLOAT64", VEL_FLOAT64}, {"PIXEL", VEL_INT32}, {"INT", VEL_INT32},
    {"FLOAT", VEL_FLOAT32},
};

// The system-information texts are containers of the VM being compiled.
constexpr int_constant system_info[] = {
    {"VELMORAN_VERSION", 0x03050000},
    {"OS_NAME", -1, &vel_vm::os_name_container},
    {"ARCH_NAME", -1, &vel_vm::arch_name_container},
    {"CURRENT_PATH", -1, &vel_vm::current_path_container},
    {"USER_PATH", -1, &vel_vm::user_path_container},
    {"TEMP_PATH", -1, &vel_vm::temp_path_container},
    {"OPENGL", 1},
    NAMED(GL_SCREEN),
    NAMED(GL_ZBUF),
};

// Opcodes of the container operations; OP_MAXABS is another name for
// OP_MAXMOD, so the names after it run one value behind their position.
constexpr int_constant container_operations[] = {
    OPERATION(OP_MIN),          OPERATION(OP_MAX),          OPERATION(OP_MAXMOD),
    OPERATION(OP_MAXABS),       OPERATION(OP_SUM),          OPERATION(OP_LIMIT_TOP),
    OPERATION(OP_LIMIT_BOTTOM), OPERATION(OP_ABS),          OPERATION(OP_SUB2),
    OPERATION(OP_COLOR_SUB2),   OPERATION(OP_DIV2),         OPERATION(OP_H_INTEGRAL),
    OPERATION(OP_V_INTEGRAL),   OPERATION(OP_H_DERIVATIVE), OPERATION(OP_V_DERIVATIVE),
    OPERATION(OP_H_FLIP),       OPERATION(OP_V_FLIP),       OPERATION(OP_ADD),
    OPERATION(OP_SADD),         OPERATION(OP_COLOR_ADD),    OPERATION(OP_SUB),
    OPERATION(OP_SSUB),         OPERATION(OP_COLOR_SUB),    OPERATION(OP_MUL),
    OPERATION(OP_SMUL),         OPERATION(OP_MUL_RSHIFT15), OPERATION(OP_COLOR_MUL),
    OPERATION(OP_DIV),          OPERATION(OP_COLOR_DIV),    OPERATION(OP_AND),
    OPERATION(OP_OR),           OPERATION(OP_XOR),          OPERATION(OP_LSHIFT),
    OPERATION(OP_RSHIFT),       OPERATION(OP_EQUAL),        OPERATION(OP_LESS),
    OPERATION(OP_GREATER),      OPERATION(OP_COPY),         OPERATION(OP_COPY_LESS),
    OPERATION(OP_COPY_GREATER), OPERATION(OP_BMUL),         OPERATION(OP_EXCHANGE),
    OPERATION(OP_COMPARE),      OPERATION(OP_MUL_DIV),      OPERATION(OP_MUL_RSHIFT),
    OPERATION(OP_SIN),          OPERATION(OP_SIN8),         OPERATION(OP_RAND),
};

#undef NAMED
#undef OPERATION

struct int_family {
    const int_constant *items;
    size_t count;
};

template <size_t N> constexpr int_family family(const int_constant (&items)[N])
{
    return {items, N};
}

constexpr int_family int_families[] = {
    family(files_and_streams),
    family(compression_levels),
    family(container_flags),
    family(copy_and_resize),
    family(colours),
    family(alignment),
    family(effector_effects),
    family(video_capture),
    family(opengl),
    family(file_formats),
    family(audio_midi_threads),
    family(events),
    family(keys),
    family(sampler),
    family(native_calls),
    family(types_and_sizes),
    family(system_info),
    family(container_operations),
};

// ---------------------------------------------------------------------------
// Float constants: the decimal expansions are rounded once, straight to the
// nearest 32-bit float.

constexpr float_constant float_constants[] = {
    {"M_E", 2.71828182845904523536f},        {"M_LOG2E", 1.44269504088896340736f},
    {"M_LOG10E", 0.434294481903251827651f},  {"M_LN2", 0.693147180559945309417f},
    {"M_LN10", 2.30258509299404568402f},     {"M_PI", 3.14159265358979323846f},
    {"M_2_SQRTPI", 1.12837916709551257390f}, {"M_SQRT2", 1.41421356237309504880f},
    {"M_SQRT1_2", 0.707106781186547524401f},
};

// ---------------------------------------------------------------------------
// Fixed variables: the VM's globals past the one-letter ones, which the host
// and frame() write and programs read like their own.

constexpr fixed_variable fixed_variables[] = {
    {"WINDOW_XSIZE", VEL_VAR_WINDOW_XSIZE},
    {"WINDOW_YSIZE", VEL_VAR_WINDOW_YSIZE},
    {"FPS", VEL_VAR_FPS},
    {"PPI", VEL_VAR_PPI},
    {"UI_SCALE", VEL_VAR_UI_SCALE},
};

// ---------------------------------------------------------------------------
// The table of all registered names and its hash index, made at build time.

constexpr size_t int_constants_count()
{
    size_t n = 0;
    for (const int_family &f : int_families)
        n += f.count;
    return n;
}

constexpr size_t NAMES_COUNT =
    sizeof keywords / sizeof keywords[0] + sizeof builtins / sizeof builtins[0] +
    sizeof builtin_aliases / sizeof builtin_aliases[0] + int_constants_count() +
    sizeof float_constants / sizeof float_constants[0] +
    sizeof fixed_variables / sizeof fixed_variables[0];

// The index keeps at least half its slots free, so a lookup probes one or
// two slots; the count is a power of two for the probing step.
constexpr uint32_t NAME_SLOTS = 2048;
static_assert(NAMES_COUNT * 2 <= NAME_SLOTS, "the name index needs more slots");

constexpr uint32_t name_hash(const char *name)
{
    uint32_t h = 0;
    for (; *name; name++)
        h = h * 31u + (unsigned char)*name;
    return h;
}

constexpr bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

struct name_table {
    vel_registered_name names[NAMES_COUNT];
    // Entry number + 1 of the name in each slot, 0 for a free slot.
    uint16_t slots[NAME_SLOTS];
    size_t count;
    // A name listed twice, which the build refuses.
    bool repeated;
};

constexpr void enter(name_table &t, const char *name, int32_t kind, int32_t int_value,
                     float float_value, int32_t vel_vm::*vm_field)
{
    for (uint32_t s = name_hash(name) & (NAME_SLOTS - 1);; s = (s + 1) & (NAME_SLOTS - 1)) {
        if (t.slots[s] == 0) {
            t.names[t.count] = {name, kind, int_value, float_value, vm_field};
            t.count++;
            t.slots[s] = (uint16_t)t.count;
            return;
        }
        if (same_name(t.names[t.slots[s] - 1].name, name)) {
            t.repeated = true;
            return;
        }
    }
}

// Keywords first, then the built-ins (each alias right after the first name
// of its number), the integer and float constants and the fixed variables.
constexpr name_table make_name_table()
{
    name_table t{};
    for (const keyword &k : keywords)
        enter(t, k.name, k.kind, 0, 0.0f, nullptr);
    for (const builtin_name &b : builtins) {
        enter(t, b.name, SYM_BUILTIN, b.number, 0.0f, nullptr);
        for (const builtin_name &a : builtin_aliases)
            if (a.number == b.number) enter(t, a.name, SYM_BUILTIN, a.number, 0.0f, nullptr);
    }
    for (const int_family &f : int_families)
        for (size_t i = 0; i < f.count; i++)
            enter(t, f.items[i].name, SYM_INT, f.items[i].value, 0.0f, f.items[i].vm_field);
    for (const float_constant &c : float_constants)
        enter(t, c.name, SYM_FLOAT, 0, c.value, nullptr);
    for (const fixed_variable &v : fixed_variables)
        enter(t, v.name, SYM_VAR, v.number, 0.0f, nullptr);
    return t;
}

constexpr name_table names_table = make_name_table();
static_assert(!names_table.repeated, "a registered name is listed twice");
static_assert(names_table.count == NAMES_COUNT, "every listed name is registered");

} // namespace

const vel_registered_name *vel_compiler_names(int32_t *count)
{
    if (count) *count = (int32_t)names_table.count;
    return names_table.names;
}

const vel_registered_name *vel_compiler_find_name(const char *name, uint32_t hash)
{
    if (!name) return nullptr;
    for (uint32_t s = hash & (NAME_SLOTS - 1);; s = (s + 1) & (NAME_SLOTS - 1)) {
        const uint16_t e = names_table.slots[s];
        if (e == 0) return nullptr;
        if (same_name(names_table.names[e - 1].name, name)) return &names_table.names[e - 1];
    }
}

vel_sym_value vel_compiler_name_value(const vel_registered_name *n, const vel_vm *vm)
{
    vel_sym_value v;
    v.raw = 0;
    if (n->kind == SYM_FLOAT)
        v.f = n->float_value;
    else if (n->vm_field)
        // Without a VM there are no containers, so their constants name none.
        v.i = vm ? vm->*n->vm_field : -1;
    else
        v.i = n->int_value;
    return v;
}
