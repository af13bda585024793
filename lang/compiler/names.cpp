// Registration of the keywords, built-in names, constants and fixed variables of the language.
//
// The language reserves no words in its grammar. Every name below is a symbol
// of the compiler's global table, entered before each compilation, and the
// scanner turns a name into a token by its symbol's kind. Registering anew for
// every compilation lets the container-number constants carry the numbers of
// the VM being compiled.
#include <cstddef>
#include <cstdint>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "lang/builtins/builtin_list.h"
#include "lang/builtins/option_numbers.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/symtab.h"
#include "lang/ops/copy_resize.h"
#include "lang/vm/vm.h"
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

constexpr int_constant compression_levels[] = {
    {"Z_NO_COMPRESSION", 0},
    {"Z_BEST_SPEED", 1},
    {"Z_BEST_COMPRESSION", 9},
    {"Z_DEFAULT_COMPRESSION", -1},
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

constexpr int_constant video_capture[] = {
    {"VIDEO_PROP_FRAME_WIDTH", 1}, {"VIDEO_PROP_FRAME_HEIGHT", 2},
    {"VIDEO_PROP_FPS", 4},         {"VIDEO_PROP_FOCUS_MODE", 5},
    {"VIDEO_FOCUS_MODE_AUTO", 0},  {"VIDEO_FOCUS_MODE_CONTINUOUS", 1},
    {"VIDEO_FOCUS_MODE_FIXED", 2}, {"VIDEO_FOCUS_MODE_INFINITY", 3},
    {"VIDEO_OPEN_FLAG_READ", 1},   {"VIDEO_OPEN_FLAG_WRITE", 2},
};

// The numbers of the OpenGL standard, so that programs pass them through.
constexpr int_constant opengl[] = {
    {"GL_POINTS", 0},
    {"GL_LINE_STRIP", 3},
    {"GL_LINE_LOOP", 2},
    {"GL_LINES", 1},
    {"GL_TRIANGLE_STRIP", 5},
    {"GL_TRIANGLE_FAN", 6},
    {"GL_TRIANGLES", 4},
    {"GL_ZERO", 0},
    {"GL_ONE", 1},
    {"GL_SRC_COLOR", 768},
    {"GL_ONE_MINUS_SRC_COLOR", 769},
    {"GL_DST_COLOR", 774},
    {"GL_ONE_MINUS_DST_COLOR", 775},
    {"GL_SRC_ALPHA", 770},
    {"GL_ONE_MINUS_SRC_ALPHA", 771},
    {"GL_DST_ALPHA", 772},
    {"GL_ONE_MINUS_DST_ALPHA", 773},
    {"GL_SRC_ALPHA_SATURATE", 776},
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
    {"AUDIO_FLAG_INTERP2", 1},
    {"MIDI_PORT_READ", 1},
    {"MIDI_PORT_WRITE", 2},
    {"MIDI_NO_DEVICE", 4},
    NAMED(QA_NONE),
    NAMED(QA_CLOSE_VM),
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

// Mouse buttons are bits; key codes below 128 are the characters they type.
constexpr int_constant keys[] = {
    {"KEY_MOUSE_LEFT", 1},
    {"KEY_MOUSE_MIDDLE", 2},
    {"KEY_MOUSE_RIGHT", 4},
    {"KEY_MOUSE_SCROLLUP", 8},
    {"KEY_MOUSE_SCROLLDOWN", 16},
    {"KEY_BACKSPACE", 8},
    {"KEY_TAB", 9},
    {"KEY_ENTER", 13},
    {"KEY_ESCAPE", 27},
    {"KEY_SPACE", 32},
    {"KEY_F1", 128},
    {"KEY_F2", 129},
    {"KEY_F3", 130},
    {"KEY_F4", 131},
    {"KEY_F5", 132},
    {"KEY_F6", 133},
    {"KEY_F7", 134},
    {"KEY_F8", 135},
    {"KEY_F9", 136},
    {"KEY_F10", 137},
    {"KEY_F11", 138},
    {"KEY_F12", 139},
    {"KEY_UP", 140},
    {"KEY_DOWN", 141},
    {"KEY_LEFT", 142},
    {"KEY_RIGHT", 143},
    {"KEY_INSERT", 144},
    {"KEY_DELETE", 145},
    {"KEY_HOME", 146},
    {"KEY_END", 147},
    {"KEY_PAGEUP", 148},
    {"KEY_PAGEDOWN", 149},
    {"KEY_CAPS", 150},
    {"KEY_SHIFT", 151},
    {"KEY_CTRL", 152},
    {"KEY_ALT", 153},
    {"KEY_MENU", 154},
    {"KEY_UNKNOWN", 157},
};

// Indices into the sampler's parameter container, then its flags.
constexpr int_constant sampler[] = {
    {"SMP_DEST", 0},         {"SMP_DEST_OFF", 1},      {"SMP_DEST_LEN", 2},
    {"SMP_SRC", 3},          {"SMP_SRC_OFF_H", 4},     {"SMP_SRC_OFF_L", 5},
    {"SMP_SRC_SIZE", 6},     {"SMP_LOOP", 7},          {"SMP_LOOP_LEN", 8},
    {"SMP_VOL1", 9},         {"SMP_VOL2", 10},         {"SMP_DELTA", 11},
    {"SMP_FLAGS", 12},       {"SMP_INFO_SIZE", 13},    {"SMP_FLAG_INTERP2", 1},
    {"SMP_FLAG_INTERP4", 2}, {"SMP_FLAG_PINGPONG", 8}, {"SMP_FLAG_REVERSE", 16},
};

constexpr int_constant native_calls[] = {
    {"CCONV_DEFAULT", 0},    {"CCONV_CDECL", 1}, {"CCONV_STDCALL", 2},
    {"CCONV_UNIX_AMD64", 3}, {"CCONV_WIN64", 4},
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
    {"OP_MIN", 0},           {"OP_MAX", 1},           {"OP_MAXMOD", 2},
    {"OP_MAXABS", 2},        {"OP_SUM", 3},           {"OP_LIMIT_TOP", 4},
    {"OP_LIMIT_BOTTOM", 5},  {"OP_ABS", 6},           {"OP_SUB2", 7},
    {"OP_COLOR_SUB2", 8},    {"OP_DIV2", 9},          {"OP_H_INTEGRAL", 10},
    {"OP_V_INTEGRAL", 11},   {"OP_H_DERIVATIVE", 12}, {"OP_V_DERIVATIVE", 13},
    {"OP_H_FLIP", 14},       {"OP_V_FLIP", 15},       {"OP_ADD", 16},
    {"OP_SADD", 17},         {"OP_COLOR_ADD", 18},    {"OP_SUB", 19},
    {"OP_SSUB", 20},         {"OP_COLOR_SUB", 21},    {"OP_MUL", 22},
    {"OP_SMUL", 23},         {"OP_MUL_RSHIFT15", 24}, {"OP_COLOR_MUL", 25},
    {"OP_DIV", 26},          {"OP_COLOR_DIV", 27},    {"OP_AND", 28},
    {"OP_OR", 29},           {"OP_XOR", 30},          {"OP_LSHIFT", 31},
    {"OP_RSHIFT", 32},       {"OP_EQUAL", 33},        {"OP_LESS", 34},
    {"OP_GREATER", 35},      {"OP_COPY", 36},         {"OP_COPY_LESS", 37},
    {"OP_COPY_GREATER", 38}, {"OP_BMUL", 39},         {"OP_EXCHANGE", 40},
    {"OP_COMPARE", 41},      {"OP_MUL_DIV", 42},      {"OP_MUL_RSHIFT", 43},
    {"OP_SIN", 44},          {"OP_SIN8", 45},         {"OP_RAND", 46},
};

#undef NAMED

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

// Enters one name. A name already in the table keeps its first kind and
// value; the lists are meant to hold each name once, so a repeat is logged
// as the defect it is. A table without buckets yields no symbol at all,
// which the scanner reports when it cannot find or make a name.
void add(const char *name, int32_t kind, int32_t int_value, float float_value, vel_symtab *symtab)
{
    uint8_t created = 0;
    const vel_sym *sym =
        vel_symtab_lookup(name, -1, 1, kind, int_value, &created, float_value, symtab);
    if (sym && !created)
        log_printf("vel_compiler_register_names: %s is registered twice; the first stays\n", name);
}

} // namespace

void vel_compiler_register_names(vel_symtab *symtab, vel_vm *vm)
{
    for (const keyword &k : keywords)
        add(k.name, k.kind, 0, 0.0f, symtab);

    for (const builtin_name &b : builtins) {
        add(b.name, SYM_BUILTIN, b.number, 0.0f, symtab);
        for (const builtin_name &a : builtin_aliases)
            if (a.number == b.number) add(a.name, SYM_BUILTIN, a.number, 0.0f, symtab);
    }

    // Without a VM there are no containers, so their constants name none.
    for (const int_family &f : int_families) {
        for (size_t i = 0; i < f.count; i++) {
            const int_constant &c = f.items[i];
            const int32_t value = !c.vm_field ? c.value : vm ? vm->*c.vm_field : -1;
            add(c.name, SYM_INT, value, 0.0f, symtab);
        }
    }

    for (const float_constant &c : float_constants)
        add(c.name, SYM_FLOAT, 0, c.value, symtab);

    for (const fixed_variable &v : fixed_variables)
        add(v.name, SYM_VAR, v.number, 0.0f, symtab);
}
