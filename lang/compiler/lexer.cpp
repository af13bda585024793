// yylex: the scanner of the language. It resolves names while it scans,
// makes string literals into containers of the VM being compiled, and
// follows include files through a stack of suspended texts.
//
// There is no token buffer: a token ends at the first byte that cannot
// extend it, and that byte is scanned again by the next call. The scanner
// keeps nothing between calls but the fields of the compiler state.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/text.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"

namespace {

// Bucket count of each scope's table of "$" names.
constexpr uint64_t LOCAL_BUCKETS = 6151;

// Formats into a memory block of exactly the needed size; null when the
// block cannot be had.
char *format_alloc(const char *tag, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return nullptr;
    char *s = static_cast<char *>(bmem_new((uint64_t)n + 1, tag));
    if (s) std::vsnprintf(s, (size_t)n + 1, format, args);
    return s;
}

char *print_alloc(const char *tag, const char *format, ...) LOG_PRINTF_FMT(2, 3);
char *print_alloc(const char *tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *s = format_alloc(tag, format, args);
    va_end(args);
    return s;
}

bool is_digit(int ch)
{
    return ch >= '0' && ch <= '9';
}

// Letters, digits, "_", "#", "$", "." and the bytes of UTF-8 sequences, as
// a table over the 256 byte values.
struct name_byte_table {
    bool is[256];
};

constexpr name_byte_table make_name_bytes()
{
    name_byte_table t{};
    for (int b = 0; b < 256; b++)
        t.is[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                  b == '_' || b == '#' || b == '$' || b == '.' || (b >= 128 && b <= 254);
    return t;
}

constexpr name_byte_table NAME_BYTES = make_name_bytes();

inline bool is_name_char(int ch)
{
    return ch >= 0 && ch < 256 && NAME_BYTES.is[ch];
}

// Digit value of a byte of a hexadecimal or colour literal. Bytes are
// signed here, as the scanner reads them, so the bytes of UTF-8 sequences
// count as small negative digits; no byte is refused.
int32_t hex_digit_value(signed char b)
{
    if (b <= '9') return b - 48;
    if (b >= 'A' && b <= 'Z') return b - 55;
    return b - 87;
}

uint64_t capacity_of(const void *block, size_t element_size)
{
    return bmem_get_size(block) / element_size;
}

// Grows a zero-filled array to n elements; false when the memory is not
// there (the array is then unchanged).
template <typename T> bool grow_zeroed(T **array, uint64_t n, const char *tag)
{
    if (*array && capacity_of(*array, sizeof(T)) >= n) return true;
    if (n > UINT64_MAX / sizeof(T)) return false;
    if (!*array) {
        T *a = static_cast<T *>(bmem_new(n * sizeof(T), tag));
        if (!a) return false;
        std::memset(static_cast<void *>(a), 0, n * sizeof(T));
        *array = a;
        return true;
    }
    // bmem_resize clears the bytes it adds.
    T *a = static_cast<T *>(bmem_resize(*array, n * sizeof(T)));
    if (!a) return false;
    *array = a;
    return true;
}

void set_int(vel_compiler *c, int32_t v)
{
    c->yylval.i = v;
}

void mark_var(vel_compiler *c, int64_t v, uint8_t flags)
{
    if (v >= 0 && (uint64_t)v < c->var_flags_size && c->var_flags) c->var_flags[v] |= flags;
}

// Appends a global variable to the VM and returns its number, or -1 when
// its arrays cannot grow (nothing is changed then).
int64_t new_global_variable(vel_compiler *c, const char *name, uint8_t flags)
{
    vel_vm *vm = c->vm;
    if (!vm) return -1;
    const size_t v = vm->vars_num;
    vm->vars_num = v + 1;
    vel_vm_resize_variables(vm);
    const bool vm_room = capacity_of(vm->var_values, sizeof(vel_vm_value)) > v &&
                         capacity_of(vm->var_types, sizeof(uint8_t)) > v &&
                         capacity_of(vm->var_names, sizeof(char *)) > v;
    if (!vm_room) {
        vm->vars_num = v;
        return -1;
    }
    if (c->var_flags_size < vm->vars_num) {
        // Doubling, so that a program of many thousand globals copies its
        // flags a few times, not once per 64 new names.
        uint64_t want = (uint64_t)vm->vars_num + 64;
        if (want < c->var_flags_size * 2) want = c->var_flags_size * 2;
        if (!grow_zeroed(&c->var_flags, want, "yylex")) {
            vm->vars_num = v;
            return -1;
        }
        c->var_flags_size = want;
    }
    c->var_flags[v] |= flags;
    vm->var_names[v] = bmem_strdup(name);
    return (int64_t)v;
}

// The colour literal #RRGGBB in the system's layout 0x00BBGGRR.
int32_t scan_colour(vel_compiler *c, const char *t, int32_t n)
{
    uint32_t v = 0;
    for (int32_t i = 1; i < n; i++)
        v = v * 16 + (uint32_t)hex_digit_value((signed char)t[i]);
    set_int(c, (int32_t)(((v & 0xFF) << 16) + ((v >> 16) & 0xFF) + (v & 0xFF00)));
    return TK_NUM_I;
}

// Numbers are a few bytes long: a plain loop beats a library call.
bool has_dot(const char *t, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        if (t[i] == '.') return true;
    return false;
}

int32_t scan_number(vel_compiler *c, const char *t, int32_t n)
{
    uint32_t v = 0;
    if (n > 2 && t[1] == 'x') {
        for (int32_t i = 2; i < n; i++)
            v = v * 16 + (uint32_t)hex_digit_value((signed char)t[i]);
    } else if (n > 2 && t[1] == 'b') {
        for (int32_t i = 2; i < n; i++)
            v = v * 2 + (uint32_t)((signed char)t[i] - 48);
    } else if (has_dot(t, n)) {
        // strtod stops at the first byte that does not fit: 1.2.3 is 1.2.
        char buf[VEL_NAME_MAX + 1];
        const int32_t m = n < VEL_NAME_MAX ? n : VEL_NAME_MAX;
        std::memcpy(buf, t, (size_t)m);
        buf[m] = 0;
        c->yylval.f = (float)std::strtod(buf, nullptr);
        return TK_NUM_F;
    } else {
        // Letters are not refused: each adds its code minus 48, so 1e5 is 635.
        for (int32_t i = 0; i < n; i++)
            v = v * 10 + (uint32_t)((signed char)t[i] - 48);
    }
    set_int(c, (int32_t)v);
    return TK_NUM_I;
}

// Notes the bucket of a symbol just made; a note that finds no memory
// makes the notes unusable (num -1), and the table is then walked whole.
void bucket_note(vel_bucket_notes *n, uint32_t bucket)
{
    if (n->num < 0) return;
    if (!n->buckets || (uint64_t)n->num >= capacity_of(n->buckets, sizeof(uint32_t))) {
        const uint64_t room = (uint64_t)n->num + 16;
        uint32_t *grown = static_cast<uint32_t *>(
            n->buckets ? bmem_resize(n->buckets, room * sizeof(uint32_t))
                       : bmem_new(room * sizeof(uint32_t), "yylex"));
        if (!grown) {
            n->num = -1;
            return;
        }
        n->buckets = grown;
    }
    n->buckets[n->num++] = bucket;
}

// Forgets every note.
void bucket_notes_clear(vel_bucket_notes *n)
{
    bmem_free(n->buckets);
    n->buckets = nullptr;
    n->num = 0;
}

// Frees a table whose symbols the notes list, and the notes.
void noted_table_free(vel_bucket_notes *n, vel_symtab *t)
{
    vel_symtab_deinit_noted(n->buckets, n->num, t);
    bucket_notes_clear(n);
}

// The symbol of the current name in the global table; a new one becomes a
// new global variable with these flags (*made is then true). Null after the
// compile error with this message when neither could be made.
vel_sym *global_symbol(vel_compiler *c, int64_t bucket, uint8_t flags, const char *error,
                       bool *made)
{
    uint8_t created = 0;
    vel_sym *sym = vel_symtab_lookup(c->name, bucket, 1, SYM_VAR, 0, &created, 0.0f, &c->symtab);
    if (sym && created) {
        bucket_note(&c->symtab_used, vel_symtab_bucket(c->name, bucket, &c->symtab));
        const int64_t v = new_global_variable(c, c->name, flags);
        if (v >= 0)
            sym->value.i = (int32_t)v;
        else
            sym = nullptr;
    }
    if (!sym) vel_compile_error(error);
    *made = created != 0;
    return sym;
}

// ".name": a hidden global variable named with its dot, whose value is the
// name's hash for a container's property table.
int32_t scan_property(vel_compiler *c, int64_t bucket)
{
    // Mentioned and assigned: a property name is never warned about.
    bool made;
    const vel_sym *sym = global_symbol(c, bucket, VAR_MENTIONED | VAR_ASSIGNED,
                                       "can't create a new symbol for property", &made);
    if (!sym) return -1;
    const int32_t v = sym->value.i;
    vel_vm *vm = c->vm;
    if (vm && v >= 0 && (size_t)v < vm->vars_num) {
        vm->var_values[v].raw = 0;
        vm->var_values[v].i = (int32_t)vel_symtab_hash(c->name + 1, VEL_PROPS_BUCKETS);
        vm->var_types[v] = VEL_TYPE_INT;
    }
    set_int(c, v);
    return TK_PROP;
}

} // namespace

vel_symtab *scope_table_take(vel_compiler *c)
{
    if (c->spare_num > 0) return c->spare_tables[--c->spare_num];
    vel_symtab *t = static_cast<vel_symtab *>(bmem_new(sizeof(vel_symtab), "yylex"));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof(vel_symtab));
    vel_symtab_init(LOCAL_BUCKETS, t);
    return t;
}

void scope_table_note(vel_compiler_scope *s, const char *name)
{
    bucket_note(&s->used, vel_symtab_hash(name, (uint32_t)LOCAL_BUCKETS));
}

void global_table_free(vel_compiler *c)
{
    noted_table_free(&c->symtab_used, &c->symtab);
}

// Room for one more spare table; false when there is none.
bool spare_room(vel_compiler *c)
{
    const uint64_t room =
        c->spare_tables ? capacity_of(c->spare_tables, sizeof(vel_symtab *)) : 0;
    if ((uint64_t)c->spare_num < room) return true;
    const uint64_t want = (room + 8) * sizeof(vel_symtab *);
    vel_symtab **grown = static_cast<vel_symtab **>(
        c->spare_tables ? bmem_resize(c->spare_tables, want) : bmem_new(want, "yylex"));
    if (!grown) return false;
    c->spare_tables = grown;
    return true;
}

void scope_table_release(vel_compiler_scope *s, vel_compiler *c)
{
    vel_symtab *t = s->symtab;
    if (t && s->used.num >= 0 && t->buckets && spare_room(c)) {
        for (int32_t i = 0; i < s->used.num; i++) vel_symtab_empty_bucket(s->used.buckets[i], t);
        c->spare_tables[c->spare_num++] = t;
    } else if (t) {
        // A table whose buckets were not all noted, or that finds no room
        // among the spares, goes as a whole.
        vel_symtab_deinit_noted(s->used.buckets, s->used.num, t);
        bmem_free(t);
    }
    s->symtab = nullptr;
    bucket_notes_clear(&s->used);
}

void scope_tables_free(vel_compiler *c)
{
    // The kept tables are empty.
    for (int32_t i = 0; i < c->spare_num; i++) {
        vel_symtab_deinit_noted(nullptr, 0, c->spare_tables[i]);
        bmem_free(c->spare_tables[i]);
    }
    bmem_free(c->spare_tables);
    c->spare_tables = nullptr;
    c->spare_num = 0;
}

namespace {

// "$name" or "$number" in the innermost scope.
int32_t scan_local(vel_compiler *c)
{
    if (is_digit((unsigned char)c->name[1])) {
        // $0 is the argument count, $1 the first argument... A number past
        // the stack's last slot could only address memory outside it.
        const int32_t n = string_to_int(c->name + 1);
        if (n < 0 || n >= VEL_STACK_SIZE) {
            vel_compile_error("frame slot %s is outside the stack of %d slots", c->name,
                              (int)VEL_STACK_SIZE);
            return -1;
        }
        set_int(c, n);
        return TK_LOCAL;
    }
    if (!c->scopes || c->scope < 0 ||
        (uint64_t)c->scope >= capacity_of(c->scopes, sizeof(vel_compiler_scope))) {
        vel_compile_error("can't create a new symbol for local variable");
        return -1;
    }
    vel_compiler_scope *s = &c->scopes[c->scope];
    if (!s->symtab) s->symtab = scope_table_take(c);
    uint8_t created = 0;
    vel_sym *sym =
        s->symtab ? vel_symtab_lookup(c->name + 1, -1, 1, SYM_LOCAL, 0, &created, 0.0f, s->symtab)
                  : nullptr;
    if (!sym) {
        vel_compile_error("can't create a new symbol for local variable");
        return -1;
    }
    if (created) scope_table_note(s, c->name + 1);
    if (!created) {
        if (c->in_params) {
            vel_compile_error("parameter %s is already defined", c->name);
            return -1;
        }
        set_int(c, sym->value.i);
        return TK_LOCAL;
    }
    if (c->in_params) {
        sym->value.i = s->params_num + 1;
        s->params_num++;
        set_int(c, sym->value.i);
        return TK_LOCAL;
    }
    const int32_t index = s->locals_num;
    if ((uint64_t)index + 1 > s->locals_size) {
        const uint64_t want = (uint64_t)index + 1 + 64;
        if (!grow_zeroed(&s->local_flags, want, "yylex") ||
            !grow_zeroed(&s->local_names, want, "yylex")) {
            vel_compile_error("can't create a new symbol for local variable");
            return -1;
        }
        s->locals_size = want;
    }
    s->locals_num = index + 1;
    sym->value.i = -3 - index;
    s->local_flags[index] |= VAR_MENTIONED;
    s->local_names[index] = bmem_strdup(c->name);
    set_int(c, sym->value.i);
    return TK_LOCAL;
}

// The token of a name known with this symbol kind and value.
int32_t known_name_token(vel_compiler *c, int32_t kind, vel_sym_value value)
{
    switch (kind) {
    case SYM_INT:
        set_int(c, value.i);
        return TK_NUM_I;
    case SYM_FLOAT:
        c->yylval.f = value.f;
        return TK_NUM_F;
    case SYM_WHILE:
        return TK_WHILE;
    case SYM_BREAK:
        set_int(c, 1);
        return TK_BREAK;
    case SYM_BREAK2:
        set_int(c, 2);
        return TK_BREAK;
    case SYM_BREAK3:
        set_int(c, 3);
        return TK_BREAK;
    case SYM_BREAK4:
        set_int(c, 4);
        return TK_BREAK;
    case SYM_BREAKALL:
        set_int(c, -1);
        return TK_BREAK;
    case SYM_CONTINUE:
        return TK_CONTINUE;
    case SYM_IF:
        return TK_IF;
    case SYM_ELSE:
        return TK_ELSE;
    case SYM_GO:
        return TK_GO;
    case SYM_RET:
        return TK_RET;
    case SYM_IDIV:
        return TK_IDIV;
    case SYM_BUILTIN:
        set_int(c, value.i);
        return TK_BUILTIN;
    case SYM_FN:
        return TK_FN;
    case SYM_INCLUDE:
        return TK_INCLUDE;
    case SYM_HALT:
        return TK_HALT;
    default:
        set_int(c, value.i);
        return TK_VAR;
    }
}

// hash: the name's hash before the modulo; bucket: its bucket in the
// global table.
int32_t scan_global(vel_compiler *c, uint32_t hash, int64_t bucket)
{
    // A table whose buckets could not be made knows no name at all, the
    // registered ones included: its lookup below fails.
    const vel_registered_name *r =
        c->symtab.buckets ? vel_compiler_find_name(c->name, hash) : nullptr;
    if (r) return known_name_token(c, r->kind, vel_compiler_name_value(r, c->vm));
    bool made;
    const vel_sym *sym = global_symbol(c, bucket, VAR_MENTIONED,
                                       "can't create a new symbol for global variable", &made);
    if (!sym) return -1;
    if (made) {
        set_int(c, sym->value.i);
        return TK_VAR;
    }
    return known_name_token(c, sym->kind, sym->value);
}

// A token of n bytes at start, ended by the byte the caller will scan again.
int32_t classify(vel_compiler *c, int32_t start, int32_t n)
{
    const char *t = c->text + start;
    const unsigned char first = (unsigned char)t[0];
    if (first == '#') return scan_colour(c, t, n);
    if (is_digit(first)) return scan_number(c, t, n);
    if (n == 1 && first >= 1 && first <= 126) {
        // A one-character name is the variable with that character's code,
        // so a lone "$", "_" or "." is a variable too.
        mark_var(c, first, VAR_MENTIONED);
        set_int(c, first);
        return TK_VAR;
    }
    if (first == '.' && is_digit((unsigned char)t[1])) return scan_number(c, t, n);

    // Longer names are cut: a 300-letter name is its first 256 letters.
    // The name's bucket in the global table is computed as it is copied.
    const int32_t m = n < VEL_NAME_MAX ? n : VEL_NAME_MAX;
    uint32_t h = 0;
    for (int32_t i = 0; i < m; i++) {
        c->name[i] = t[i];
        h = h * 31u + (unsigned char)t[i];
    }
    c->name[m] = 0;
    const uint32_t buckets = (uint32_t)c->symtab.size;
    const int64_t bucket = buckets ? (int64_t)(h % buckets) : -1;
    if (first == '.') return scan_property(c, bucket);
    if (first == '$') return scan_local(c);
    return scan_global(c, h, bucket);
}

// A string literal becomes an INT8 container of one row, exactly as long
// as its decoded bytes; the empty literal a container of one zero byte.
int32_t scan_string(vel_compiler *c, int32_t start, int32_t n)
{
    char *data = static_cast<char *>(bmem_new(n > 0 ? (uint64_t)n : 1, "yylex"));
    if (!data) {
        vel_compile_error("can't create a container for a string literal");
        return -1;
    }
    if (n > 0) std::memcpy(data, c->text + start, (size_t)n);
    int32_t len = decode_escapes(data, n);
    if (len == 0) {
        data[0] = 0;
        len = 1;
    }
    const int32_t number = vel_vm_new_container(-1, len, 1, VEL_INT8, data, c->vm);
    if (number < 0) {
        bmem_free(data);
        vel_compile_error("can't create a container for a string literal");
        return -1;
    }
    vel_vm_set_container_flags(number, vel_vm_get_container_flags(number, c->vm) | CFLAG_SYSTEM,
                               c->vm);
    set_int(c, number);
    c->token_is_string = 1;
    return TK_NUM_I;
}

// A character literal packs its first four decoded bytes little-endian.
// Four decoded bytes never need more than eight bytes of the literal, so a
// few more than that are copied and decoded.
int32_t scan_char(vel_compiler *c, int32_t start, int32_t n)
{
    char buf[16];
    const int32_t m = n < (int32_t)sizeof buf ? n : (int32_t)sizeof buf;
    if (m > 0) std::memcpy(buf, c->text + start, (size_t)m);
    int32_t len = decode_escapes(buf, m);
    // The empty literal '' is 0.
    uint32_t v = 0;
    if (len > 4) len = 4;
    for (int32_t i = 0; i < len; i++)
        v |= (uint32_t)(unsigned char)buf[i] << (8 * i);
    set_int(c, (int32_t)v);
    return TK_NUM_I;
}

// fast_token's answer when the next token needs the scanning loop.
constexpr int32_t NO_FAST_TOKEN = -2;

// One-byte operators that no second byte can extend.
struct single_byte_table {
    bool is[256];
};

constexpr single_byte_table make_single_bytes()
{
    single_byte_table t{};
    const char bytes[] = "%()*+,-:[]{}~";
    for (int i = 0; bytes[i]; i++)
        t.is[(unsigned char)bytes[i]] = true;
    return t;
}

constexpr single_byte_table SINGLE_BYTES = make_single_bytes();

// The common tokens without the scanning loop: blanks and line feeds are
// passed over as the loop does with no token pending, then a name or number
// that no quote follows, or a one-byte operator, or "=" and "==", is the
// token. NO_FAST_TOKEN leaves the rest to the loop, at the first byte
// after the blanks.
int32_t fast_token(vel_compiler *c)
{
    const unsigned char *t = reinterpret_cast<const unsigned char *>(c->text);
    const int32_t len = c->len;
    int32_t p = c->pos;
    if (p < 0 || p >= len) return NO_FAST_TOKEN;
    int32_t line = c->line;
    while (p < len && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) {
        if (t[p] == '\n') line++;
        p++;
    }
    c->pos = p;
    c->line = line;
    if (p >= len) return NO_FAST_TOKEN;
    const unsigned char ch = t[p];
    if (NAME_BYTES.is[ch]) {
        const bool number = is_digit(ch);
        int32_t e = p + 1;
        while (e < len && NAME_BYTES.is[t[e]] && (t[e] != '.' || number)) e++;
        // A quote after the token opens a literal and drops the token.
        if (e < len && (t[e] == '\'' || t[e] == '"')) return NO_FAST_TOKEN;
        c->pos = e;
        return classify(c, p, e - p);
    }
    if (SINGLE_BYTES.is[ch]) {
        c->pos = p + 1;
        return ch;
    }
    if (ch == '=') {
        if (p + 1 < len && t[p + 1] == '=') {
            c->pos = p + 2;
            return TK_EQ;
        }
        c->pos = p + 1;
        return '=';
    }
    return NO_FAST_TOKEN;
}

// The same file by its identity on disk, or by its name when either cannot
// be looked at (a text compiled from memory has no file).
bool same_file(const char *a, const char *b)
{
    if (!a || !b) return false;
    if (std::strcmp(a, b) == 0) return true;
    char *ra = bfs_make_filename(a);
    char *rb = bfs_make_filename(b);
    struct stat sa, sb;
    const bool same = ra && rb && stat(ra, &sa) == 0 && stat(rb, &sb) == 0 &&
                      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    bmem_free(ra);
    bmem_free(rb);
    return same;
}

bool being_included(vel_compiler *c, const char *path)
{
    if (same_file(c->file_name, path)) return true;
    for (int32_t i = 0; i < c->includes_num; i++)
        if (same_file(c->includes[i].file_name, path)) return true;
    return false;
}

// Reads an include file into a new block; null after a reported error.
char *read_include(const char *path, int32_t *len)
{
    // A directory reads as nothing, and a FIFO would block the open.
    if (bfs_is_special_file(path)) {
        vel_compile_error("can't read %s", path);
        return nullptr;
    }
    const uint64_t size = bfs_get_file_size(path);
    if (size == 0) {
        vel_compile_error("%s not found", path);
        return nullptr;
    }
    // The scanner counts positions in 32 bits and runs two past the end.
    if (size > (uint64_t)INT32_MAX - 2) {
        vel_compile_error("%s is too large", path);
        return nullptr;
    }
    char *block = static_cast<char *>(bmem_new(size, "yyparse"));
    if (!block) {
        vel_compile_error("not enough memory for %s", path);
        return nullptr;
    }
    const bfs_handle f = bfs_open(path, "rb");
    const uint64_t got = f ? bfs_read(block, 1, size, f) : 0;
    if (f) bfs_close(f);
    if (got != size) {
        bmem_free(block);
        vel_compile_error("can't read %s", path);
        return nullptr;
    }
    uint64_t n = size;
    if (n > 2 && (unsigned char)block[0] == 0xEF && (unsigned char)block[1] == 0xBB &&
        (unsigned char)block[2] == 0xBF) {
        std::memmove(block, block + 3, n - 3);
        n -= 3;
    }
    *len = (int32_t)n;
    return block;
}

} // namespace

void include_end(vel_compiler *c)
{
    if (c->includes_num <= 0) return;
    bmem_free(const_cast<char *>(c->text));
    bmem_free(c->file_name);
    bmem_free(c->base_path);
    const vel_compiler_include &inc = c->includes[--c->includes_num];
    c->text = inc.text;
    c->pos = inc.pos;
    c->line = inc.line;
    c->len = inc.len;
    c->file_name = inc.file_name;
    c->base_path = inc.base_path;
}

void vel_compile_error(const char *format, ...)
{
    vel_compiler *c = vel_compiler_state;
    const int32_t line = c ? c->line + 1 : 0;
    const char *file = c && c->file_name ? c->file_name : "";

    va_list args;
    va_start(args, format);
    char *message = format_alloc("vel_compile_error", format, args);
    va_end(args);
    const char *text = message ? message : "(no memory for the message)";

    log_printf("ERROR (line %d) in %s: %s\n", line, file, text);
    // The user's text is sized from the message, however long the file
    // name or the message is.
    if (c && c->report.error) {
        char *shown =
            print_alloc("vel_compile_error", "ERROR (line %d)\nin %s:\n%s", line, file, text);
        c->report.error(shown ? shown : text, c->report.user);
        bmem_free(shown);
    }
    bmem_free(message);
    if (c) c->failed = 1;
}

int32_t decode_escapes(char *buf, int32_t len)
{
    if (!buf || len <= 0) return 0;
    int32_t out = 0;
    for (int32_t i = 0; i < len; i++) {
        char ch = buf[i];
        // A backslash as the last byte stays as it is.
        if (ch == '\\' && i + 1 < len) {
            ch = buf[++i];
            switch (ch) {
            case '0':
                ch = 0;
                break;
            case 'a':
                ch = 7;
                break;
            case 'b':
                ch = 8;
                break;
            case 'f':
                ch = 12;
                break;
            case 'n':
                ch = 10;
                break;
            case 'r':
                ch = 13;
                break;
            case 't':
                ch = 9;
                break;
            case 'v':
                ch = 11;
                break;
            default:
                break;
            }
        }
        buf[out++] = ch;
    }
    return out;
}

int32_t yylex()
{
    vel_compiler *c = vel_compiler_state;
    if (!c) return -1;
    c->token_is_string = 0;
    // Positions run two past the end of the text (a closing blank, then the
    // end marker), which must still fit the 32-bit fields.
    if (c->len < 0 || c->len > INT32_MAX - 2 || (!c->text && c->len > 0)) {
        if (!c->failed) vel_compile_error("the text is too long to be compiled");
        return -1;
    }

    // Most tokens are a name, a number or a one-byte operator after a few
    // blanks and line feeds: those are taken here at once. Anything else
    // (literals, comments, the two-byte operators, the end of the text)
    // goes to the scanning loop below, which would give the same tokens.
    const int32_t fast = fast_token(c);
    if (fast != NO_FAST_TOKEN) return fast;

    int32_t start = -1; // first byte of the pending token, -1 none
    bool number = false;
    int quote = 0;
    int32_t quote_start = 0;
    for (;;) {
        if (c->pos > c->len + 1) return -1;
        int ch;
        if (c->pos == c->len) {
            // A blank after the last byte ends a pending token.
            ch = ' ';
            c->pos = c->len + 1;
        } else if (c->pos == c->len + 1) {
            if (c->includes_num > 0) {
                include_end(c);
                start = -1;
                number = false;
                quote = 0;
                continue;
            }
            ch = -1;
            c->pos = c->len + 2;
        } else {
            ch = (unsigned char)c->text[c->pos++];
        }

        if (quote) {
            if (ch == '\\') {
                // The next byte is content whatever it is, the quote too.
                if (c->pos < c->len) c->pos++;
                continue;
            }
            if (ch != quote) continue;
            const int32_t n = c->pos - 1 - quote_start;
            return quote == '"' ? scan_string(c, quote_start, n) : scan_char(c, quote_start, n);
        }

        if (ch == '\'' || ch == '"') {
            // A name or number standing right before the quote is dropped.
            quote = ch;
            quote_start = c->pos;
            start = -1;
            continue;
        }

        if (start >= 0) {
            if (is_name_char(ch) && (ch != '.' || number)) continue;
            c->pos--;
            return classify(c, start, c->pos - start);
        }

        if (is_name_char(ch)) {
            start = c->pos - 1;
            number = is_digit(ch);
            // The rest of the token at once; the byte that ends it is then
            // scanned as above, so the result is the same as byte by byte.
            int32_t p = c->pos;
            const int32_t len = c->len;
            const unsigned char *t = reinterpret_cast<const unsigned char *>(c->text);
            while (p < len && NAME_BYTES.is[t[p]] && (t[p] != '.' || number)) p++;
            c->pos = p;
            // The token is complete unless a quote follows, which opens a
            // literal and drops it: the byte that ended it, or the end of
            // the text, would only end it on the next turn of the loop.
            if (p == len || (t[p] != '\'' && t[p] != '"')) return classify(c, start, p - start);
            continue;
        }

        if (ch == ' ' || ch == '\t' || ch == '\r') {
            // A run of blanks at once: they are skipped one by one below.
            int32_t p = c->pos;
            while (p < c->len && (c->text[p] == ' ' || c->text[p] == '\t' || c->text[p] == '\r')) p++;
            c->pos = p;
            continue;
        }
        const bool more = c->pos < c->len;
        const char next = more ? c->text[c->pos] : 0;
        switch (ch) {
        case '/':
            if (more && next == '/') {
                // The line feed or carriage return is scanned normally.
                while (c->pos < c->len && c->text[c->pos] != '\n' && c->text[c->pos] != '\r')
                    c->pos++;
                continue;
            }
            if (more && next == '*') {
                c->pos++;
                while (c->pos < c->len) {
                    const char b = c->text[c->pos++];
                    if (b == '\n') c->line++;
                    if (b == '*' && c->pos < c->len && c->text[c->pos] == '/') {
                        c->pos++;
                        break;
                    }
                }
                continue;
            }
            return '/';
        case '\n':
            c->line++;
            continue;
        case '!':
            if (more && next == '=') {
                c->pos++;
                return TK_NEQ;
            }
            continue;
        case '&':
            if (more && next == '&') {
                c->pos++;
                return TK_ANDAND;
            }
            return TK_AND;
        case '|':
            if (more && next == '|') {
                c->pos++;
                return TK_OROR;
            }
            return TK_OR;
        case '^':
            return TK_XOR;
        case '=':
            if (more && next == '=') {
                c->pos++;
                return TK_EQ;
            }
            return '=';
        case '<':
            if (more && next == '=') {
                c->pos++;
                return TK_LEQ;
            }
            if (more && next == '<') {
                c->pos++;
                return TK_LSHIFT;
            }
            return '<';
        case '>':
            if (more && next == '=') {
                c->pos++;
                return TK_GEQ;
            }
            if (more && next == '>') {
                c->pos++;
                return TK_RSHIFT;
            }
            return '>';
        case '%':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case '-':
        case ':':
        case '[':
        case ']':
        case '{':
        case '}':
        case '~':
            return ch;
        default:
            // Blanks, control characters, ";", "?", "@", "`", "\\", a lone
            // "!" and the byte 255 are skipped without a message.
            continue;
        }
    }
}

int include_push(int32_t container)
{
    vel_compiler *c = vel_compiler_state;
    if (!c) return -1;
    const vel_vm_container *k = vel_vm_get_container(container, c->vm);
    if (!k || !k->data || k->type != VEL_INT8) {
        vel_compile_error("include needs a file name in double quotes");
        return -1;
    }
    // The name is the container's bytes, up to its first zero byte.
    const size_t bytes = (size_t)k->size;
    char *name = static_cast<char *>(bmem_new(bytes + 1, "include_push"));
    if (!name) {
        vel_compile_error("not enough memory for an include file name");
        return -1;
    }
    std::memcpy(name, k->data, bytes);
    name[bytes] = 0;
    char *path = vel_compose_full_path(c->base_path, name, nullptr);
    bmem_free(name);
    vel_vm_remove_container(container, c->vm);
    if (!path) {
        vel_compile_error("not enough memory for an include file name");
        return -1;
    }

    // An include of a file that is already open would never end: refuse
    // it, and refuse nesting too deep to be meant either.
    if (c->includes_num >= VEL_INCLUDE_DEPTH_MAX) {
        vel_compile_error("%s: include files nested deeper than %d", path,
                          (int)VEL_INCLUDE_DEPTH_MAX);
        bmem_free(path);
        return -1;
    }
    if (being_included(c, path)) {
        vel_compile_error("%s includes itself", path);
        bmem_free(path);
        return -1;
    }

    int32_t len = 0;
    char *text = read_include(path, &len);
    char *base = text ? vel_get_base_path(path) : nullptr;
    if (text && !base) vel_compile_error("not enough memory for %s", path);
    const uint64_t room = capacity_of(c->includes, sizeof(vel_compiler_include));
    if (base && room <= (uint64_t)c->includes_num) {
        const uint64_t want = (uint64_t)c->includes_num + 2;
        if (!grow_zeroed(&c->includes, want, "include_push")) {
            vel_compile_error("not enough memory for %s", path);
            bmem_free(base);
            base = nullptr;
        }
    }
    if (!base) {
        bmem_free(text);
        bmem_free(path);
        return -1;
    }

    vel_compiler_include &inc = c->includes[c->includes_num++];
    inc.text = c->text;
    inc.pos = c->pos;
    inc.line = c->line;
    inc.len = c->len;
    inc.file_name = c->file_name;
    inc.base_path = c->base_path;
    c->text = text;
    c->pos = 0;
    c->line = 0;
    c->len = len;
    c->file_name = path;
    c->base_path = base;
    return 0;
}

void include_pop_all()
{
    vel_compiler *c = vel_compiler_state;
    if (!c) return;
    while (c->includes_num > 0)
        include_end(c);
}
