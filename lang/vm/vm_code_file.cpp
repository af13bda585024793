// The compiled-code file: writing a compiled VM out and reading it back.
#include "lang/vm/vm_code_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'L', 'M', 'C', 'O', 'D', 'E'};
constexpr const char LOAD_TAG[] = "vel_vm_load_code";
constexpr const char SAVE_TAG[] = "vel_vm_save_code";
constexpr const char TEMP_SUFFIX[] = ".tmp";

enum : uint64_t {
    HEADER_BYTES = 16,
    FONT_FIELDS = 5,
    SYSINFO_NUM = 5,
    // number, type, flags, xsize, ysize, three key bytes, alpha
    RECORD_HEAD_BYTES = 4 + 1 + 4 + 4 + 4 + 3 + 4,
    // A variable takes at least its type byte, its value and its name length.
    MIN_VAR_BYTES = 1 + 4 + 4,
};

inline bool valid_number(int64_t n)
{
    return n >= 0 && n < VEL_MAX_CONTAINERS;
}

// The five system-information numbers in file order.
int32_t *sysinfo_field(vel_vm *vm, int i)
{
    int32_t *fields[SYSINFO_NUM] = {&vm->current_path_container, &vm->user_path_container,
                                    &vm->temp_path_container, &vm->os_name_container,
                                    &vm->arch_name_container};
    return fields[i];
}

// ---------------------------------------------------------------------------
// Writing

// Small pieces (the code words, the variables, the record headers) gather
// in a buffer, so that the file layer sees a few large writes instead of
// one call per 4-byte word.
constexpr uint64_t WRITE_BUFFER = 16384;

struct code_writer {
    bfs_handle f;
    bool ok;
    uint64_t used;
    uint8_t buf[WRITE_BUFFER];
};

void write_through(code_writer *w, const void *src, uint64_t n)
{
    if (w->ok && n > 0 && bfs_write(src, 1, n, w->f) != n) w->ok = false;
}

void flush_writer(code_writer *w)
{
    write_through(w, w->buf, w->used);
    w->used = 0;
}

void put_bytes(code_writer *w, const void *src, uint64_t n)
{
    if (!w->ok || n == 0) return;
    if (w->used + n > WRITE_BUFFER) flush_writer(w);
    if (n >= WRITE_BUFFER) {
        write_through(w, src, n);
        return;
    }
    std::memcpy(w->buf + w->used, src, n);
    w->used += n;
}

void put_u32(code_writer *w, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put_bytes(w, b, 4);
}

void put_i32(code_writer *w, int32_t v)
{
    put_u32(w, (uint32_t)v);
}

// Whether every size the file stores in 4 bytes fits there, and every array
// the writer reads exists; a VM that fails this cannot be written faithfully.
const char *unwritable_reason(const vel_vm *vm)
{
    if (!vm->containers) return "it has no container table";
    if (vm->code_size > UINT32_MAX || vm->code_pos > UINT32_MAX || vm->halt_addr > UINT32_MAX)
        return "its code is too large";
    if (vm->code_size > 0 && !vm->code) return "its code is missing";
    if (vm->code_size > 0 && bmem_get_size(vm->code) / sizeof(uint32_t) < vm->code_size)
        return "its code is shorter than its code size";
    if (vm->vars_num > UINT32_MAX) return "it has too many variables";
    if (vm->vars_num > 0 && (!vm->var_values || !vm->var_types)) return "its variables are missing";
    if (vm->vars_num > 0 && (bmem_get_size(vm->var_values) / sizeof(vel_vm_value) < vm->vars_num ||
                             bmem_get_size(vm->var_types) < vm->vars_num))
        return "its variable arrays are shorter than its variable count";
    return nullptr;
}

void write_variables(code_writer *w, const vel_vm *vm)
{
    put_u32(w, (uint32_t)vm->vars_num);
    put_bytes(w, vm->var_types, vm->vars_num);
    const uint64_t names = vm->var_names ? bmem_get_size(vm->var_names) / sizeof(char *) : 0;
    for (size_t i = 0; i < vm->vars_num && w->ok; i++) {
        put_u32(w, vm->var_values[i].u);
        const char *name = i < names ? vm->var_names[i] : nullptr;
        const uint64_t len = name ? std::strlen(name) : 0;
        if (len > INT32_MAX) {
            w->ok = false;
            return;
        }
        put_i32(w, (int32_t)len);
        put_bytes(w, name, len);
    }
}

void write_container(code_writer *w, int32_t n, const vel_vm_container *c)
{
    put_i32(w, n);
    const uint8_t type = (uint8_t)c->type;
    put_bytes(w, &type, 1);
    put_i32(w, c->flags);
    put_i32(w, c->xsize);
    put_i32(w, c->ysize);
    const uint8_t key[3] = {(uint8_t)c->key, (uint8_t)(c->key >> 8), (uint8_t)(c->key >> 16)};
    put_bytes(w, key, 3);
    put_i32(w, c->alpha);
    const uint64_t bytes =
        (uint64_t)c->xsize * (uint64_t)c->ysize * (uint64_t)vel_vm_element_size(c->type);
    if (c->data) {
        put_bytes(w, c->data, bytes);
        return;
    }
    // A container without data still gets its full record, so that the
    // reader finds the next record where it belongs.
    static const uint8_t zeros[4096] = {};
    for (uint64_t done = 0; done < bytes && w->ok; done += sizeof zeros)
        put_bytes(w, zeros, bytes - done < sizeof zeros ? bytes - done : sizeof zeros);
}

void write_vm(code_writer *w, vel_vm *vm)
{
    put_bytes(w, MAGIC, sizeof MAGIC);
    put_u32(w, VELMORAN_VERSION);
    put_u32(w, 0);
    put_u32(w, (uint32_t)vm->code_size);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The words in memory are already the file's little-endian bytes.
    put_bytes(w, vm->code, (uint64_t)vm->code_size * 4);
#else
    for (size_t i = 0; i < vm->code_size && w->ok; i++)
        put_u32(w, vm->code[i]);
#endif
    put_u32(w, (uint32_t)vm->code_pos);
    put_u32(w, (uint32_t)vm->halt_addr);
    write_variables(w, vm);

    put_i32(w, vm->screen);
    for (const vel_vm_font &f : vm->fonts) {
        put_i32(w, f.font);
        put_i32(w, f.xchars);
        put_i32(w, f.ychars);
        put_u32(w, f.first_char);
        put_u32(w, f.last_char);
    }
    put_i32(w, vm->event_container);
    for (int i = 0; i < (int)SYSINFO_NUM; i++)
        put_i32(w, *sysinfo_field(vm, i));

    // Every slot from containers_top on is empty.
    for (int32_t n = 0; n < vm->containers_top && w->ok; n++) {
        vel_vm_container *c = vel_vm_get_container(n, vm);
        if (c) write_container(w, n, c);
    }
}

// Checks every container the writer is going to store: its record must be
// readable back, so a size or type the reader would refuse is refused here.
int32_t find_unwritable_container(vel_vm *vm)
{
    for (int32_t n = 0; n < vm->containers_top; n++) {
        const vel_vm_container *c = vel_vm_get_container(n, vm);
        if (!c) continue;
        if (c->type < VEL_INT8 || c->type > VEL_FLOAT64 || c->xsize < 1 || c->ysize < 1 ||
            (int64_t)c->xsize * c->ysize > INT32_MAX)
            return n;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Reading

// A bounded reader over the file's bytes. The first failure is kept with the
// offset where the field began; every later read fails at once.
struct code_reader {
    const uint8_t *data;
    uint64_t size;
    uint64_t pos;
    bool failed;
    uint64_t fail_pos;
    char reason[192];
};

uint64_t bytes_left(const code_reader *r)
{
    return r->size - r->pos;
}

void fail_at(code_reader *r, uint64_t at, const char *format, ...) LOG_PRINTF_FMT(3, 4);
void fail_at(code_reader *r, uint64_t at, const char *format, ...)
{
    if (r->failed) return;
    r->failed = true;
    r->fail_pos = at;
    va_list args;
    va_start(args, format);
    std::vsnprintf(r->reason, sizeof r->reason, format, args);
    va_end(args);
}

// The next n bytes, or null (and a failure naming the field) when fewer
// are left.
const uint8_t *take(code_reader *r, uint64_t n, const char *what)
{
    if (r->failed) return nullptr;
    if (n > bytes_left(r)) {
        fail_at(r, r->pos, "the file ends inside %s", what);
        return nullptr;
    }
    const uint8_t *p = r->data + r->pos;
    r->pos += n;
    return p;
}

inline uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool get_u32(code_reader *r, const char *what, uint32_t *v)
{
    const uint8_t *p = take(r, 4, what);
    if (p) *v = le32(p);
    return p != nullptr;
}

bool get_i32(code_reader *r, const char *what, int32_t *v)
{
    uint32_t u = 0;
    if (!get_u32(r, what, &u)) return false;
    *v = (int32_t)u;
    return true;
}

// One container record, checked and with its data copied into a block of
// its own, waiting to be put into the VM.
struct pending_container {
    int32_t number;
    int32_t type;
    int32_t flags;
    int32_t xsize;
    int32_t ysize;
    uint32_t key;
    int32_t alpha;
    void *data; // owned until the container adopts it
};

// Everything the file holds, built apart from the VM; the VM sees it only
// when the whole file has checked out.
struct pending_load {
    uint32_t *code;
    uint32_t code_size;
    uint32_t code_pos;
    uint32_t halt_addr;
    uint32_t vars_num;
    const uint8_t *var_types; // inside the file's bytes
    uint32_t *var_values;
    char **var_names;
    int32_t screen;
    vel_vm_font fonts[VEL_FONT_SLOTS];
    int32_t event_container;
    int32_t sysinfo[SYSINFO_NUM];
    uint64_t screen_at; // file offsets of the numbers checked against the containers
    uint64_t sysinfo_at;
    pending_container *containers;
    int32_t containers_num;
    int32_t index_of[VEL_MAX_CONTAINERS]; // number -> entry of containers, -1 none
    char *base_path;
    bool out_of_memory;
    uint64_t failed_size;
};

void *load_alloc(pending_load *pl, uint64_t size)
{
    void *p = bmem_new(size, LOAD_TAG);
    if (!p && !pl->out_of_memory) {
        pl->out_of_memory = true;
        pl->failed_size = size;
    }
    return p;
}

void free_pending(pending_load *pl)
{
    if (!pl) return;
    bmem_free(pl->code);
    bmem_free(pl->var_values);
    if (pl->var_names)
        for (uint32_t i = 0; i < pl->vars_num; i++)
            bmem_free(pl->var_names[i]);
    bmem_free(pl->var_names);
    for (int32_t i = 0; i < pl->containers_num; i++)
        bmem_free(pl->containers[i].data);
    bmem_free(pl->containers);
    bmem_free(pl->base_path);
    bmem_free(pl);
}

bool read_code(code_reader *r, pending_load *pl)
{
    if (!take(r, HEADER_BYTES, "the header")) return false;
    const uint64_t at = r->pos;
    if (!get_u32(r, "the code size", &pl->code_size)) return false;
    if ((uint64_t)pl->code_size * 4 > bytes_left(r)) {
        fail_at(r, at, "the code of %u words is longer than the file", pl->code_size);
        return false;
    }
    if (pl->code_size == 0) {
        fail_at(r, at, "the file holds no code");
        return false;
    }
    pl->code = static_cast<uint32_t *>(load_alloc(pl, (uint64_t)pl->code_size * 4));
    if (!pl->code) return false;
    const uint8_t *words = take(r, (uint64_t)pl->code_size * 4, "the code");
    for (uint32_t i = 0; i < pl->code_size; i++)
        pl->code[i] = le32(words + 4 * (uint64_t)i);

    const uint64_t pos_at = r->pos;
    if (!get_u32(r, "the code position", &pl->code_pos)) return false;
    if (pl->code_pos > pl->code_size) {
        fail_at(r, pos_at, "the code position %u is past the code of %u words", pl->code_pos,
                pl->code_size);
        return false;
    }
    const uint64_t halt_at = r->pos;
    if (!get_u32(r, "the halt address", &pl->halt_addr)) return false;
    if (pl->halt_addr >= pl->code_size) {
        fail_at(r, halt_at, "the halt address %u is outside the code of %u words", pl->halt_addr,
                pl->code_size);
        return false;
    }
    return true;
}

bool read_variables(code_reader *r, pending_load *pl)
{
    const uint64_t at = r->pos;
    uint32_t v = 0;
    if (!get_u32(r, "the variable count", &v)) return false;
    if (v < VEL_FIXED_VARS) {
        fail_at(r, at, "%u variables are fewer than the %d fixed ones", v, (int)VEL_FIXED_VARS);
        return false;
    }
    if ((uint64_t)v * MIN_VAR_BYTES > bytes_left(r)) {
        fail_at(r, at, "%u variables are more than the file holds", v);
        return false;
    }
    pl->vars_num = v;
    pl->var_types = take(r, v, "the variable types");
    for (uint32_t i = 0; i < v; i++) {
        if (pl->var_types[i] > VEL_TYPE_FLOAT) {
            fail_at(r, at + 4 + i, "variable %u has the type byte %u", i, pl->var_types[i]);
            return false;
        }
    }
    pl->var_values = static_cast<uint32_t *>(load_alloc(pl, (uint64_t)v * sizeof(uint32_t)));
    pl->var_names = static_cast<char **>(load_alloc(pl, (uint64_t)v * sizeof(char *)));
    if (!pl->var_values || !pl->var_names) return false;
    std::memset(pl->var_names, 0, (uint64_t)v * sizeof(char *));

    for (uint32_t i = 0; i < v; i++) {
        uint32_t value = 0;
        int32_t len = 0;
        if (!get_u32(r, "a variable's value", &value)) return false;
        const uint64_t len_at = r->pos;
        if (!get_i32(r, "a variable's name length", &len)) return false;
        if (len < 0 || (uint64_t)len > bytes_left(r)) {
            fail_at(r, len_at, "the name of variable %u (%d bytes) does not fit in the file", i,
                    len);
            return false;
        }
        if (len > 0) {
            const uint8_t *bytes = take(r, (uint64_t)len, "a variable's name");
            // Names are stored without their terminator; one inside the
            // name would cut it short and make it another variable's name.
            if (std::memchr(bytes, 0, (size_t)len)) {
                fail_at(r, len_at + 4, "the name of variable %u holds a zero byte", i);
                return false;
            }
            char *name = static_cast<char *>(load_alloc(pl, (uint64_t)len + 1));
            if (!name) return false;
            std::memcpy(name, bytes, (size_t)len);
            name[len] = 0;
            pl->var_names[i] = name;
            // A property name's variable holds the bucket of the name in a
            // container's property table; a damaged one must still name a
            // bucket of that table.
            if (name[0] == '.') value %= (uint32_t)VEL_PROPS_BUCKETS;
        }
        pl->var_values[i] = value;
    }
    return true;
}

bool read_settings(code_reader *r, pending_load *pl)
{
    uint64_t at = r->pos;
    pl->screen_at = at;
    if (!get_i32(r, "the screen number", &pl->screen)) return false;
    if (pl->screen != GL_SCREEN && pl->screen != -1 && !valid_number(pl->screen)) {
        fail_at(r, at, "the screen number %d is out of range", pl->screen);
        return false;
    }
    for (int s = 0; s < VEL_FONT_SLOTS; s++) {
        at = r->pos;
        const uint8_t *p = take(r, FONT_FIELDS * 4, "the font slots");
        if (!p) return false;
        vel_vm_font &f = pl->fonts[s];
        f.font = (int32_t)le32(p);
        f.xchars = (int32_t)le32(p + 4);
        f.ychars = (int32_t)le32(p + 8);
        f.first_char = le32(p + 12);
        f.last_char = le32(p + 16);
        if (f.font != -1 && !valid_number(f.font)) {
            fail_at(r, at, "font slot %d names the container %d", s, f.font);
            return false;
        }
        // A free slot may keep any grid of its last font (a compiled program
        // leaves 0 x 0 there); a font in use needs glyph cells, and its range
        // of codes must lie inside them, or the text routine would look
        // for glyphs below the font.
        if (f.font == -1 ? f.xchars < 0 || f.ychars < 0 : f.xchars < 1 || f.ychars < 1) {
            fail_at(r, at, "font slot %d has a grid of %d x %d", s, f.xchars, f.ychars);
            return false;
        }
        if (f.font != -1 &&
            (f.last_char < f.first_char ||
             (uint64_t)(f.last_char - f.first_char) >= (uint64_t)f.xchars * (uint64_t)f.ychars)) {
            fail_at(r, at,
                    "font slot %d covers the codes %u to %u, which its %d x %d grid does not hold",
                    s, f.first_char, f.last_char, f.xchars, f.ychars);
            return false;
        }
    }
    at = r->pos;
    if (!get_i32(r, "the event container number", &pl->event_container)) return false;
    if (pl->event_container != -1 && !valid_number(pl->event_container)) {
        fail_at(r, at, "the event container number %d is out of range", pl->event_container);
        return false;
    }
    pl->sysinfo_at = r->pos;
    for (int i = 0; i < (int)SYSINFO_NUM; i++) {
        at = r->pos;
        if (!get_i32(r, "the system-information numbers", &pl->sysinfo[i])) return false;
        if (pl->sysinfo[i] != -1 && !valid_number(pl->sysinfo[i])) {
            fail_at(r, at, "the system-information container number %d is out of range",
                    pl->sysinfo[i]);
            return false;
        }
    }
    return true;
}

bool read_containers(code_reader *r, pending_load *pl)
{
    for (int32_t &i : pl->index_of)
        i = -1;
    while (bytes_left(r) > 0) {
        const uint64_t at = r->pos;
        const uint8_t *p = take(r, RECORD_HEAD_BYTES, "a container record");
        if (!p) return false;
        pending_container c;
        c.number = (int32_t)le32(p);
        c.type = p[4];
        c.flags = (int32_t)le32(p + 5);
        c.xsize = (int32_t)le32(p + 9);
        c.ysize = (int32_t)le32(p + 13);
        c.key = (uint32_t)p[17] | (uint32_t)p[18] << 8 | (uint32_t)p[19] << 16;
        c.alpha = (int32_t)le32(p + 20);
        c.data = nullptr;

        if (!valid_number(c.number)) {
            fail_at(r, at, "the container number %d is out of range", c.number);
            return false;
        }
        if (pl->index_of[c.number] >= 0) {
            fail_at(r, at, "container %d appears twice", c.number);
            return false;
        }
        const int elsize = c.type <= VEL_FLOAT64 ? vel_vm_element_size(c.type) : 0;
        if (elsize == 0) {
            fail_at(r, at, "container %d has the element type %d", c.number, c.type);
            return false;
        }
        if (c.xsize < 1 || c.ysize < 1) {
            fail_at(r, at, "container %d has the size %d x %d", c.number, c.xsize, c.ysize);
            return false;
        }
        const int64_t elements = (int64_t)c.xsize * (int64_t)c.ysize;
        if (elements > INT32_MAX) {
            fail_at(r, at, "container %d has %lld elements, more than a container can index",
                    c.number, (long long)elements);
            return false;
        }
        const uint64_t bytes = (uint64_t)elements * (uint64_t)elsize;
        if (bytes > bytes_left(r)) {
            fail_at(r, at, "the data of container %d (%llu bytes) is longer than the file",
                    c.number, (unsigned long long)bytes);
            return false;
        }

        // The table grows by doubling; it never holds more than one entry
        // per container number.
        const uint64_t capacity =
            pl->containers ? bmem_get_size(pl->containers) / sizeof(pending_container) : 0;
        if ((uint64_t)pl->containers_num == capacity) {
            const uint64_t grown = capacity ? capacity * 2 : 64;
            void *q = pl->containers ? bmem_resize(pl->containers, grown * sizeof(c))
                                     : load_alloc(pl, grown * sizeof(c));
            if (!q) {
                if (!pl->out_of_memory) {
                    pl->out_of_memory = true;
                    pl->failed_size = grown * sizeof(c);
                }
                return false;
            }
            pl->containers = static_cast<pending_container *>(q);
        }
        c.data = load_alloc(pl, bytes);
        if (!c.data) return false;
        std::memcpy(c.data, take(r, bytes, "a container's data"), bytes);
        pl->index_of[c.number] = pl->containers_num;
        pl->containers[pl->containers_num++] = c;
    }
    return true;
}

const pending_container *pending_at(const pending_load *pl, int32_t number)
{
    if (!valid_number(number) || pl->index_of[number] < 0) return nullptr;
    return &pl->containers[pl->index_of[number]];
}

// The numbers of the fixed part against the containers that followed. The
// system-information containers are rewritten at the end of the load, so
// each must be a text container of its own; the screen is written with
// 32-bit pixels, so it must have 4-byte elements.
bool check_references(code_reader *r, const pending_load *pl)
{
    const pending_container *screen = pending_at(pl, pl->screen);
    if (screen && vel_vm_element_size(screen->type) != 4) {
        fail_at(r, pl->screen_at, "the screen container %d has %d-byte elements", pl->screen,
                vel_vm_element_size(screen->type));
        return false;
    }
    for (int i = 0; i < (int)SYSINFO_NUM; i++) {
        const int32_t n = pl->sysinfo[i];
        if (n == -1) continue;
        const pending_container *c = pending_at(pl, n);
        if (!c || c->type != VEL_INT8) {
            fail_at(r, pl->sysinfo_at + 4 * i, "the system-information container %d is %s", n,
                    c ? "not a text container" : "missing");
            return false;
        }
        for (int j = 0; j < i; j++) {
            if (pl->sysinfo[j] == n) {
                fail_at(r, pl->sysinfo_at + 4 * i,
                        "the system-information container %d is named twice", n);
                return false;
            }
        }
    }
    return true;
}

// Whether the VM is as vel_vm_init left it: the load never mixes a file
// into a program that is already there.
bool vm_is_fresh(const vel_vm *vm)
{
    if (!vm->containers || vm->code || vm->code_size || vm->vars_num || vm->var_values ||
        vm->var_types || vm->var_names)
        return false;
    for (int32_t n = 0; n < vm->containers_top; n++)
        if (vm->containers[n]) return false;
    return true;
}

bool variables_fit(const vel_vm *vm, uint64_t n)
{
    return vm->var_values && vm->var_types && vm->var_names &&
           bmem_get_size(vm->var_values) / sizeof(vel_vm_value) >= n &&
           bmem_get_size(vm->var_types) >= n && bmem_get_size(vm->var_names) / sizeof(char *) >= n;
}

void drop_variables(vel_vm *vm)
{
    bmem_free(vm->var_values);
    bmem_free(vm->var_types);
    bmem_free(vm->var_names);
    vm->var_values = nullptr;
    vm->var_types = nullptr;
    vm->var_names = nullptr;
    vm->vars_num = 0;
}

// Puts the checked file into the VM. Only the allocations of the variable
// arrays and the container records can still fail; then everything the load
// put in is taken out again, so the VM is as vel_vm_init left it.
bool commit(pending_load *pl, vel_vm *vm)
{
    const int32_t old_screen = vm->screen;
    uint32_t *const old_screen_ptr = vm->screen_ptr;
    const int32_t old_hint = vm->containers_hint;

    vm->vars_num = pl->vars_num;
    vel_vm_resize_variables(vm);
    if (!variables_fit(vm, pl->vars_num)) {
        drop_variables(vm);
        pl->out_of_memory = true;
        pl->failed_size = (uint64_t)pl->vars_num * sizeof(vel_vm_value);
        return false;
    }

    for (int32_t i = 0; i < pl->containers_num; i++) {
        pending_container &c = pl->containers[i];
        const int32_t n = vel_vm_new_container(c.number, c.xsize, c.ysize, c.type, c.data, vm);
        if (n >= 0) c.data = nullptr; // the container owns it now
        if (n != c.number) {
            if (n >= 0) vel_vm_remove_container(n, vm);
            for (int32_t j = 0; j < i; j++)
                vel_vm_remove_container(pl->containers[j].number, vm);
            // Removing a container that bears the screen's number takes the
            // screen away; the fresh VM had none selected.
            vm->screen = old_screen;
            vm->screen_ptr = old_screen_ptr;
            vm->containers_hint = old_hint;
            drop_variables(vm);
            pl->out_of_memory = true;
            pl->failed_size = sizeof(vel_vm_container);
            return false;
        }
        vel_vm_container *rec = vel_vm_get_container(n, vm);
        // The data belongs to the container now, whatever the file said.
        rec->flags = c.flags & ~CFLAG_STATIC;
        rec->key = c.key;
        rec->alpha = c.alpha;
    }

    vm->code = pl->code;
    pl->code = nullptr;
    vm->code_size = pl->code_size;
    vm->code_pos = pl->code_pos;
    vm->halt_addr = pl->halt_addr;
    for (uint32_t i = 0; i < pl->vars_num; i++) {
        vm->var_values[i].raw = 0;
        vm->var_values[i].u = pl->var_values[i];
        vm->var_types[i] = pl->var_types[i];
        vm->var_names[i] = pl->var_names[i];
        pl->var_names[i] = nullptr;
    }
    // The screen pointer is filled in when the host sizes the screen.
    vm->screen = pl->screen;
    std::memcpy(vm->fonts, pl->fonts, sizeof vm->fonts);
    vm->event_container = pl->event_container;
    for (int i = 0; i < (int)SYSINFO_NUM; i++)
        *sysinfo_field(vm, i) = pl->sysinfo[i];
    bmem_free(vm->base_path);
    vm->base_path = pl->base_path;
    pl->base_path = nullptr;
    return true;
}

// Reads the whole file into one block; null when it cannot be read whole
// (*result then says why).
uint8_t *read_file(bfs_handle f, uint64_t *size, int32_t *result)
{
    *result = VEL_CODE_FILE_CANT_OPEN;
    if (bfs_seek(f, 0, SEEK_END) != 0) return nullptr;
    const int64_t end = bfs_tell(f);
    bfs_rewind(f);
    if (end < 0) return nullptr;
    // A directory opens and reports an end far beyond any file; one byte
    // read first keeps such a name from asking for a huge block.
    if (end > 0) {
        uint8_t probe;
        if (bfs_read(&probe, 1, 1, f) != 1) return nullptr;
        bfs_rewind(f);
    }
    // An empty file still gets a block, so that the reader reports what is
    // missing like for any other short file.
    uint8_t *data = static_cast<uint8_t *>(bmem_new((uint64_t)end + 1, LOAD_TAG));
    if (!data) {
        *result = VEL_CODE_FILE_NO_MEMORY;
        return nullptr;
    }
    if (end > 0 && bfs_read(data, 1, (uint64_t)end, f) != (uint64_t)end) {
        bmem_free(data);
        return nullptr;
    }
    *size = (uint64_t)end;
    *result = VEL_CODE_FILE_OK;
    return data;
}

} // namespace

int32_t vel_vm_save_code(const char *file_name, vel_vm *vm)
{
    if (!vm) {
        log_printf("Can't save %s: there is no VM.\n", file_name ? file_name : "(null)");
        return VEL_CODE_FILE_BAD_VM;
    }
    if (!file_name || !file_name[0]) {
        vel_vm_logf(vm, "Can't open %s for writing.\n", file_name ? file_name : "(null)");
        return VEL_CODE_FILE_CANT_OPEN;
    }
    if (const char *why = unwritable_reason(vm)) {
        vel_vm_logf(vm, "Can't save %s: %s.\n", file_name, why);
        return VEL_CODE_FILE_BAD_VM;
    }
    const int32_t bad = find_unwritable_container(vm);
    if (bad >= 0) {
        vel_vm_logf(vm, "Can't save %s: container %d has a size or type the file cannot hold.\n",
                    file_name, bad);
        return VEL_CODE_FILE_BAD_VM;
    }

    // The file is written beside its final name and renamed over it at the
    // end: a failed save never leaves half a file, nor destroys an older one.
    const size_t len = std::strlen(file_name);
    char *temp = static_cast<char *>(bmem_new(len + sizeof TEMP_SUFFIX, SAVE_TAG));
    if (!temp) {
        vel_vm_logf(vm, "Can't open %s for writing.\n", file_name);
        return VEL_CODE_FILE_CANT_OPEN;
    }
    std::memcpy(temp, file_name, len);
    std::memcpy(temp + len, TEMP_SUFFIX, sizeof TEMP_SUFFIX);

    code_writer w;
    w.f = bfs_open(temp, "wb");
    w.ok = true;
    w.used = 0;
    if (!w.f) {
        bmem_free(temp);
        vel_vm_logf(vm, "Can't open %s for writing.\n", file_name);
        return VEL_CODE_FILE_CANT_OPEN;
    }
    write_vm(&w, vm);
    flush_writer(&w);
    // The close flushes what is still buffered, so its failure is a write
    // failure too.
    if (bfs_close(w.f) != 0) w.ok = false;
    if (w.ok && bfs_rename(temp, file_name) != 0) w.ok = false;
    if (!w.ok) {
        bfs_remove(temp);
        bmem_free(temp);
        vel_vm_logf(vm, "Can't write %s.\n", file_name);
        return VEL_CODE_FILE_WRITE_FAILED;
    }
    bmem_free(temp);
    return VEL_CODE_FILE_OK;
}

int32_t vel_vm_load_code(const char *file_name, const char *base_path, vel_vm *vm)
{
    if (!vm) {
        log_printf("Can't load %s: there is no VM.\n", file_name ? file_name : "(null)");
        return VEL_CODE_FILE_BAD_VM;
    }
    const bfs_handle f = file_name ? bfs_open(file_name, "rb") : 0;
    if (!f) {
        vel_vm_logf(vm, "Can't open %s for reading.\n", file_name ? file_name : "(null)");
        return VEL_CODE_FILE_CANT_OPEN;
    }
    if (!vm_is_fresh(vm)) {
        bfs_close(f);
        vel_vm_logf(vm, "Can't load %s: %s.\n", file_name,
                    vm->containers ? "the VM already holds a program"
                                   : "the VM is not initialised");
        return VEL_CODE_FILE_BAD_VM;
    }
    uint64_t size = 0;
    int32_t result = VEL_CODE_FILE_OK;
    uint8_t *data = read_file(f, &size, &result);
    bfs_close(f);
    if (!data) {
        if (result == VEL_CODE_FILE_NO_MEMORY)
            vel_vm_logf(vm, "Can't load %s: out of memory.\n", file_name);
        else
            vel_vm_logf(vm, "Can't open %s for reading.\n", file_name);
        return result;
    }

    pending_load *pl = static_cast<pending_load *>(bmem_new(sizeof(pending_load), LOAD_TAG));
    if (!pl) {
        bmem_free(data);
        vel_vm_logf(vm, "Can't load %s: out of memory.\n", file_name);
        return VEL_CODE_FILE_NO_MEMORY;
    }
    std::memset(pl, 0, sizeof *pl);
    code_reader r = {data, size, 0, false, 0, {0}};
    bool ok = read_code(&r, pl) && read_variables(&r, pl) && read_settings(&r, pl) &&
              read_containers(&r, pl) && check_references(&r, pl);
    if (ok) {
        pl->base_path = bmem_strdup(base_path ? base_path : "");
        ok = pl->base_path && commit(pl, vm);
        if (!pl->base_path) pl->out_of_memory = true;
    }
    if (!ok) {
        if (pl->out_of_memory) {
            vel_vm_logf(vm, "Can't load %s: out of memory (%llu bytes).\n", file_name,
                        (unsigned long long)pl->failed_size);
            result = VEL_CODE_FILE_NO_MEMORY;
        } else {
            vel_vm_logf(vm, "Can't load %s: %s (at byte %llu).\n", file_name, r.reason,
                        (unsigned long long)r.fail_pos);
            result = VEL_CODE_FILE_DAMAGED;
        }
    }
    free_pending(pl);
    bmem_free(data);
    if (!ok) return result;

    // The system-information containers describe the machine that runs the
    // program, not the one that compiled it.
    vel_vm_set_systeminfo_containers(vm);
    return VEL_CODE_FILE_OK;
}
