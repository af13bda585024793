// vel_compile, vel_compile_from_memory: the compiler's entry points, which
// prepare the VM every program expects, run the passes and clean up.
//
// One compilation runs at a time: its state is the one record that
// vel_compiler_state points to, and the caller's compiler lock is held for
// the whole of vel_compile_from_memory.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/font8x8.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_interp.h"

vel_compiler *vel_compiler_state = nullptr;

namespace {

// Results of vel_compile_from_memory.
enum {
    COMPILE_OK = 0,
    COMPILE_NO_LOCK = 1,
    COMPILE_NO_STATE = 2,
    COMPILE_NO_SYMTAB = 3,
    COMPILE_NO_SCOPES = 4,
    COMPILE_NO_BASE_PATH = 5,
    COMPILE_NO_FONT_PIXELS = 6,
    COMPILE_NO_ROOT = 7,
    COMPILE_PARSE_FAILED = 8,
    COMPILE_LOCAL_NOT_ASSIGNED = 9,
    // A container every program expects (screen, font, events) could not
    // be made.
    COMPILE_NO_CONTAINER = 10,
    // The program cannot be encoded: a block or jump too long for its
    // immediate (a compile error was reported).
    COMPILE_CODE_TOO_LONG = 11,
};

// Results of vel_compile.
enum {
    FILE_OK = 0,
    FILE_NO_MEMORY = 1,
    FILE_CANT_OPEN = 2,
    FILE_COMPILE_FAILED = 3,
    FILE_MISSING = 4,
    // The file is a compiled-code file and the loader refused it.
    FILE_LOAD_FAILED = 5,
};

constexpr char CODE_FILE_MAGIC[8] = {'V', 'E', 'L', 'M', 'C', 'O', 'D', 'E'};
constexpr int32_t SCOPES_FIRST = 8;
constexpr uint32_t FONT_WHITE = 0x00FFFFFFu;

// The four pixels of each 4-bit value of a font byte, its most significant
// bit leftmost: white for a set bit, black for a clear one.
struct font_nibble_table {
    uint32_t pixels[16][4];
};

constexpr font_nibble_table make_font_nibbles()
{
    font_nibble_table t{};
    for (int v = 0; v < 16; v++)
        for (int k = 0; k < 4; k++)
            t.pixels[v][k] = (v & (8 >> k)) ? FONT_WHITE : 0;
    return t;
}

constexpr font_nibble_table FONT_NIBBLES = make_font_nibbles();

const char *const FROM_MEMORY = "vel_compile_from_memory";

int32_t cant_read(const char *file_name)
{
    log_printf("ERROR in vel_compile: can't read %s\n", file_name);
    log_printf("ERROR in vel_compile: %d\n", FILE_CANT_OPEN);
    return FILE_CANT_OPEN;
}

// Frees the names and tables of every scope still open (all of them after a
// failed parse; none after the top level was closed).
void free_scopes(vel_compiler *c)
{
    if (!c->scopes) return;
    for (int32_t s = 0; s <= c->scope; s++) {
        vel_compiler_scope *sc = &c->scopes[s];
        if (sc->local_names) {
            for (uint64_t i = 0; i < sc->locals_size; i++)
                bmem_free(sc->local_names[i]);
        }
        bmem_free(sc->local_names);
        bmem_free(sc->local_flags);
        scope_table_release(sc, c);
    }
    bmem_free(c->scopes);
    c->scopes = nullptr;
}

// A failed parse can stop inside an included file: its text, name and base
// path and those of every file suspended under it belong to the compiler.
// What remains is the top level's own name and base path.
void free_includes(vel_compiler *c)
{
    while (c->includes_num > 0 && c->includes)
        include_end(c);
    bmem_free(c->includes);
    c->includes = nullptr;
    c->includes_num = 0;
}

// Frees the compiler's whole working state, the tree included, and clears
// the global pointer.
void free_state(vel_compiler *c)
{
    if (!c) return;
    if (c->root) remove_tree(c->root);
    c->root = nullptr;
    tree_pool_free(c);
    free_includes(c);
    bmem_free(c->file_name);
    bmem_free(c->base_path);
    free_scopes(c);
    scope_tables_free(c);
    global_table_free(c);
    bmem_free(c->var_flags);
    bmem_free(c->loops);
    bmem_free(c->fixups);
    code_stream_free(c);
    bmem_free(c);
    vel_compiler_state = nullptr;
}

// The failure path of vel_compile_from_memory: state freed, lock released,
// the failure line logged.
int32_t fail(vel_compiler *c, bmutex *lock, int32_t code)
{
    free_state(c);
    bmutex_unlock(lock);
    log_printf("ERROR in %s: %d\n", FROM_MEMORY, code);
    return code;
}

// A container made by the VM itself for the program.
int32_t new_system_container(int32_t xsize, int32_t ysize, int32_t type, void *data, vel_vm *vm)
{
    const int32_t n = vel_vm_new_container(-1, xsize, ysize, type, data, vm);
    if (n >= 0) vel_vm_set_container_flags(n, vel_vm_get_container_flags(n, vm) | CFLAG_SYSTEM, vm);
    return n;
}

// The screen, 16 x 16 until the host sizes it to its window. Its pixels are
// cleared: a program may read them before the host has drawn anything.
bool make_screen(vel_vm *vm)
{
    const int32_t n = new_system_container(16, 16, VEL_PIXEL_REQUEST, nullptr, vm);
    if (n < 0) return false;
    vel_vm_clean_container(n, 0, 0, 0, -1, vm);
    vm->screen = n;
    vel_vm_set_screen(n, vm);
    return true;
}

// Font slot 0: the built-in font as white glyphs on black, black being the
// key colour so that only the glyphs are drawn.
int32_t make_font(vel_vm *vm)
{
    for (int i = 0; i < VEL_FONT_SLOTS; i++)
        vm->fonts[i].font = -1;
    const uint64_t count = (uint64_t)VEL_FONT8X8_WIDTH * VEL_FONT8X8_HEIGHT;
    uint32_t *pixels = bmem_new_array<uint32_t>(count, FROM_MEMORY);
    if (!pixels) return COMPILE_NO_FONT_PIXELS;
    // Four pixels at a time, from the pixels of each half of a font byte.
    for (uint64_t b = 0; b < count / 8; b++) {
        const uint8_t byte = vel_font8x8_image.bytes[b];
        std::memcpy(pixels + 8 * b, FONT_NIBBLES.pixels[byte >> 4], sizeof FONT_NIBBLES.pixels[0]);
        std::memcpy(pixels + 8 * b + 4, FONT_NIBBLES.pixels[byte & 15],
                    sizeof FONT_NIBBLES.pixels[0]);
    }
    const int32_t n =
        new_system_container(VEL_FONT8X8_WIDTH, VEL_FONT8X8_HEIGHT, VEL_PIXEL_REQUEST, pixels, vm);
    if (n < 0) {
        bmem_free(pixels);
        return COMPILE_NO_CONTAINER;
    }
    vel_vm_set_container_key_color(n, pixels[0], vm);
    vel_vm_font *slot = &vm->fonts[0];
    slot->font = n;
    slot->xchars = VEL_FONT8X8_COLUMNS;
    slot->ychars = VEL_FONT8X8_ROWS;
    slot->first_char = VEL_FONT8X8_FIRST_CHAR;
    slot->last_char = VEL_FONT8X8_FIRST_CHAR + VEL_FONT8X8_GLYPHS - 1;
    return COMPILE_OK;
}

// The EVT container that get_event fills; cleared, so that a program that
// reads it before its first event sees zeros.
bool make_event_container(vel_vm *vm)
{
    const int32_t n = new_system_container(16, 1, VEL_INT32, nullptr, vm);
    if (n < 0) return false;
    vel_vm_clean_container(n, 0, 0, 0, -1, vm);
    vm->event_container = n;
    return true;
}

void set_int_variable(vel_vm *vm, size_t v, int32_t value)
{
    vm->var_values[v].raw = 0;
    vm->var_values[v].i = value;
    vm->var_types[v] = VEL_TYPE_INT;
}

// Variables read somewhere but assigned nowhere start as integer 0; the
// program works, but that is worth a word.
void warn_unassigned(const vel_compiler *c, vel_vm *vm)
{
    for (size_t v = 0; v < vm->vars_num && v < c->var_flags_size; v++) {
        const uint8_t f = c->var_flags[v];
        if ((f & VAR_MENTIONED) && !(f & VAR_ASSIGNED)) {
            const char *name = vel_vm_get_variable_name(vm, v);
            log_printf("Variable %s is not initialized. Default value = 0.\n", name ? name : "?");
        }
    }
}

// Everything vel_compile_from_memory does between taking and releasing the
// lock; the result is its code.
int32_t compile(vel_compiler *c, const char *base_path, vel_vm *vm)
{
    // Global variables: the one-letter and the five fixed ones.
    vm->vars_num = VEL_FIXED_VARS;
    vel_vm_resize_variables(vm);
    if (!vm->var_values || !vm->var_types) return COMPILE_NO_STATE;
    c->var_flags = bmem_new_array<uint8_t>(VEL_FIXED_VARS, FROM_MEMORY);
    if (!c->var_flags) return COMPILE_NO_STATE;
    std::memset(c->var_flags, 0, VEL_FIXED_VARS);
    c->var_flags_size = VEL_FIXED_VARS;

    char *vm_base = bmem_strdup(base_path ? base_path : "");
    if (!vm_base) return COMPILE_NO_BASE_PATH;
    bmem_free(vm->base_path);
    vm->base_path = vm_base;

    if (!make_screen(vm)) return COMPILE_NO_CONTAINER;
    const int32_t font = make_font(vm);
    if (font != COMPILE_OK) return font;
    if (!make_event_container(vm)) return COMPILE_NO_CONTAINER;
    vel_vm_set_systeminfo_containers(vm);

    set_int_variable(vm, VEL_VAR_WINDOW_XSIZE, 16);
    set_int_variable(vm, VEL_VAR_WINDOW_YSIZE, 16);
    set_int_variable(vm, VEL_VAR_FPS, 0);
    set_int_variable(vm, VEL_VAR_PPI, 0);
    vm->var_values[VEL_VAR_UI_SCALE].raw = 0;
    vm->var_values[VEL_VAR_UI_SCALE].f = 0.0f;
    vm->var_types[VEL_VAR_UI_SCALE] = VEL_TYPE_FLOAT;

    // The language's own names need no registering: the scanner finds them
    // in their table (names.cpp) before it looks in symtab.

    c->root = node(NODE_BLOCK, 0);
    if (!c->root) return COMPILE_NO_ROOT;
    // Word 0 is HALT: every top-level call of the program returns there.
    vm->halt_addr = vm->code_pos;
    vel_vm_put_opcode(OPCODE_HALT, vm);
    // Each top-level statement is generated as soon as it is parsed and its
    // tree freed: a long program never holds the tree of all its lines.
    code_stream_start(c);
    c->statement = code_stream_statement;
    // A scanner error ends the token stream; where the program could end at
    // that point the parser accepts it, but the error has been reported and
    // the rest of the text is missing, so the compilation fails all the same.
    if (yyparse() != 0 || c->failed) return COMPILE_PARSE_FAILED;
    // Closing the top-level scope checks the locals of a program that uses
    // "$" names outside any function, whose slots the code reserves ahead
    // of its first statement; on failure it has freed the tree itself.
    const int32_t top_locals = c->scopes ? c->scopes[0].locals_num : 0;
    c->root = remove_lsym_table(c->root);
    if (!c->root) return COMPILE_LOCAL_NOT_ASSIGNED;
    remove_tree(c->root);
    c->root = nullptr;
    code_stream_finish(top_locals, c);
    // The main program's last word returns to word 0.
    vel_vm_put_opcode(vel_op_make(OPCODE_RET_i, 0), vm);
    if (c->code_error) return COMPILE_CODE_TOO_LONG;

    warn_unassigned(c, vm);
    return COMPILE_OK;
}

}  // namespace

int32_t vel_compile_from_memory(const char *text, int32_t len, const char *file_name,
                                const char *base_path, const vel_compile_report *report, vel_vm *vm,
                                bmutex *lock)
{
    if (bmutex_lock(lock) != 0) {
        log_printf("ERROR in %s: %d\n", FROM_MEMORY, COMPILE_NO_LOCK);
        return COMPILE_NO_LOCK;
    }
    if (!vm) return fail(nullptr, lock, COMPILE_NO_STATE);

    vel_compiler *c = bmem_new_array<vel_compiler>(1, FROM_MEMORY);
    if (!c) return fail(nullptr, lock, COMPILE_NO_STATE);
    std::memset(c, 0, sizeof *c);
    vel_compiler_state = c;
    // Without a pool the tree still works, one engine block per node.
    tree_pool_start(c);
    c->text = text;
    c->len = text && len > 0 ? len : 0;
    c->vm = vm;
    c->lock = lock;
    if (report) c->report = *report;
    c->jump_size = 1;
    // The top level's name and base path are copies, owned like those of
    // an included file, so that unwinding the includes treats all alike.
    c->file_name = bmem_strdup(file_name ? file_name : "");
    c->base_path = bmem_strdup(base_path ? base_path : "");
    if (!c->file_name || !c->base_path) return fail(c, lock, COMPILE_NO_STATE);
    if (vel_symtab_init(VEL_GLOBAL_BUCKETS, &c->symtab) != 0)
        return fail(c, lock, COMPILE_NO_SYMTAB);
    c->scopes = bmem_new_array<vel_compiler_scope>(SCOPES_FIRST, FROM_MEMORY);
    if (!c->scopes) return fail(c, lock, COMPILE_NO_SCOPES);
    std::memset(c->scopes, 0, SCOPES_FIRST * sizeof(vel_compiler_scope));
    c->scope = 0;

    const int32_t code = compile(c, base_path, vm);
    if (code != COMPILE_OK) return fail(c, lock, code);
    free_state(c);
    bmutex_unlock(lock);
    return COMPILE_OK;
}

int32_t vel_compile(const char *file_name, const vel_compile_report *report, vel_vm *vm,
                    bmutex *lock)
{
    const char *const self = "vel_compile";
    // Only regular files are programs: a directory reads as nothing and a
    // FIFO would block the open until a writer comes.
    if (file_name && bfs_is_special_file(file_name)) return cant_read(file_name);
    const uint64_t size = file_name ? bfs_get_file_size(file_name) : 0;
    if (size == 0) {
        log_printf("ERROR in %s: %s not found (or it's empty)\n", self, file_name ? file_name : "");
        log_printf("ERROR in %s: %d\n", self, FILE_MISSING);
        return FILE_MISSING;
    }

    // A compiled-code file is handed to the VM's loader.
    if (size > 7) {
        if (bfs_handle f = bfs_open(file_name, "rb")) {
            char magic[8];
            const uint64_t got = bfs_read(magic, 1, sizeof magic, f);
            bfs_close(f);
            if (got == sizeof magic && std::memcmp(magic, CODE_FILE_MAGIC, sizeof magic) == 0) {
                char *base = vel_get_base_path(file_name);
                const int32_t r = vel_vm_load_code(file_name, base, vm);
                bmem_free(base);
                if (r == 0) return FILE_OK;
                log_printf("ERROR in %s: %d\n", self, FILE_LOAD_FAILED);
                return FILE_LOAD_FAILED;
            }
        }
    }

    // The source text is passed on with an int32 length.
    if (size > (uint64_t)INT32_MAX) {
        log_printf("ERROR in %s: %s is too large\n", self, file_name);
        log_printf("ERROR in %s: %d\n", self, FILE_NO_MEMORY);
        return FILE_NO_MEMORY;
    }
    char *text = (char *)bmem_new(size, self);
    if (!text) {
        log_printf("ERROR in %s: %d\n", self, FILE_NO_MEMORY);
        return FILE_NO_MEMORY;
    }
    bfs_handle f = bfs_open(file_name, "rb");
    if (!f) {
        bmem_free(text);
        log_printf("ERROR in %s: can't open file %s\n", self, file_name);
        log_printf("ERROR in %s: %d\n", self, FILE_CANT_OPEN);
        return FILE_CANT_OPEN;
    }
    uint64_t want = size;
    if (size > 2) {
        unsigned char bom[3];
        if (bfs_read(bom, 1, 3, f) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
            want -= 3;
        else
            bfs_seek(f, 0, SEEK_SET);
    }
    // A short read (the file shrank, or is no file to read) is a failure,
    // never a shorter program.
    const uint64_t got = bfs_read(text, 1, want, f);
    bfs_close(f);
    if (got != want) {
        bmem_free(text);
        return cant_read(file_name);
    }

    char *base = vel_get_base_path(file_name);
    const int32_t r =
        vel_compile_from_memory(text, (int32_t)got, file_name, base, report, vm, lock);
    bmem_free(text);
    bmem_free(base);
    if (r != 0) {
        log_printf("ERROR in %s: %d\n", self, FILE_COMPILE_FAILED);
        return FILE_COMPILE_FAILED;
    }
    return FILE_OK;
}

int32_t vel_compiler_init(bmutex *lock)
{
    if (!lock) return -1;
    std::memset(lock, 0, sizeof *lock);
    return bmutex_init(lock, 0) == 0 ? 0 : -1;
}

int32_t vel_compiler_deinit(bmutex *lock)
{
    if (!lock) return -1;
    bmutex_destroy(lock);
    return 0;
}
