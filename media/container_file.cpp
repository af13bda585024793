// The container file: one container with its flags, key colour, properties
// and animation frames as a flat sequence of named chunks, each with a
// 64-bit little-endian length, so that a reader can skip what it does not
// know.
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "media/media_io.h"

namespace {

enum : uint32_t {
    NAME_MAX_BYTES = 64, // a name keeps at most 63 characters and its NUL
    LENGTH_BYTES = 8,
    PROPERTY_PAYLOAD = 9,
};

constexpr const char LOAD_TAG[] = "vel_vm_load";

// ---------------------------------------------------------------------------
// Writing

bool put_chunk(int32_t f, const char *name, const void *payload, uint64_t length)
{
    return vel_vm_save_chunk_header(length, name, f) == 0 && media_write(f, payload, length);
}

bool put_u8(int32_t f, const char *name, uint8_t v)
{
    return put_chunk(f, name, &v, 1);
}

bool put_i32(int32_t f, const char *name, int32_t v)
{
    const uint32_t u = (uint32_t)v;
    const uint8_t b[4] = {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
    return put_chunk(f, name, b, 4);
}

bool put_properties(int32_t f, const vel_vm_container *c)
{
    if (!c->opt || !c->opt->props.buckets) return true;
    vel_symtab_list_entry *list = vel_symtab_get_list(&c->opt->props);
    if (!list) return true;
    const uint64_t count = bmem_get_size(list) / sizeof(vel_symtab_list_entry);
    bool ok = true;
    for (uint64_t k = 0; ok && k < count; k++) {
        const size_t len = std::strlen(list[k].name);
        char *chunk = static_cast<char *>(bmem_new(len + 2, "vel_vm_save"));
        if (!chunk) {
            ok = false;
            break;
        }
        chunk[0] = 'P';
        std::memcpy(chunk + 1, list[k].name, len + 1);
        uint8_t payload[PROPERTY_PAYLOAD] = {0};
        payload[0] = list[k].kind == VEL_SYM_KIND_FLOAT ? 1 : 0;
        const uint32_t u = (uint32_t)list[k].value.i;
        for (int b = 0; b < 4; b++)
            payload[1 + b] = (uint8_t)(u >> (8 * b));
        ok = put_chunk(f, chunk, payload, PROPERTY_PAYLOAD);
        bmem_free(chunk);
    }
    bmem_free(list);
    return ok;
}

// ---------------------------------------------------------------------------
// Reading

struct reader_state {
    int32_t f;
    vel_vm *vm;
    media_log log; // the VM's log, for the load limit
    int32_t float_len;
    int32_t type;
    int32_t flags;
    int32_t xsize;
    int32_t ysize;
    uint8_t key[3];
    void *data;
    int32_t number;
    bool created;
};

// Reads min(length, 4) bytes into an int32 that starts at 0.
bool read_small_int(reader_state *s, uint64_t *left, int32_t *out)
{
    const uint64_t n = *left < 4 ? *left : 4;
    uint8_t b[4] = {0, 0, 0, 0};
    if (!media_read(s->f, b, n)) return false;
    *left -= n;
    *out = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                     (uint32_t)b[3] << 24);
    return true;
}

// Makes the container from what was read so far. A data block is handed
// over only when it holds exactly the container's bytes, and never kept for
// a second container; a block of any other length means a damaged file,
// which gets no container.
void create(reader_state *s)
{
    s->created = true;
    s->number = -1;
    const int esize = vel_vm_element_size(s->type);
    // Sizes below 1 give no container; positive ones multiply without
    // overflow while the product fits (two int32 factors always do), and
    // a product beyond int64 counts as the largest.
    int64_t expected = -1;
    if (esize && s->xsize > 0 && s->ysize > 0) {
        const int64_t elements = (int64_t)s->xsize * (int64_t)s->ysize;
        expected = elements > INT64_MAX / esize ? INT64_MAX : elements * esize;
    }
    if (s->data && (expected <= 0 || (uint64_t)expected != bmem_get_size(s->data))) {
        vel_vm_logf(s->vm, "Container file loading: data of %llu bytes for %d x %d elements\n",
                    (unsigned long long)bmem_get_size(s->data), s->xsize, s->ysize);
        return;
    }
    // Without a data chunk the sizes alone decide what is allocated.
    if (!s->data && expected > 0 && !media_load_fits(s->f, (uint64_t)expected, &s->log)) return;
    const int32_t n = vel_vm_new_container(-1, s->xsize, s->ysize, s->type, s->data, s->vm);
    if (n < 0) return;
    vel_vm_container *c = vel_vm_get_container(n, s->vm);
    // Without a data chunk the container starts cleared, never with
    // whatever the allocator left in the block.
    if (!s->data) bmem_zero(c->data);
    s->data = nullptr;
    s->number = n;
    c->key = (uint32_t)s->key[0] | (uint32_t)s->key[1] << 8 | (uint32_t)s->key[2] << 16;
    if (s->flags & CFLAG_KEY) c->flags |= CFLAG_KEY;
}

// A property chunk; false ends reading.
bool read_property(reader_state *s, const char *name, uint64_t left)
{
    uint8_t type = 0;
    if (left < 1 || !media_read(s->f, &type, 1) || type >= 128) return false;
    left--;
    vel_vm_value v;
    v.raw = 0;
    uint8_t vt = VEL_TYPE_FLOAT;
    if (type == 0 || (type == 1 && s->float_len == 4)) {
        const uint64_t n = left < 8 ? left : 8;
        uint8_t b[8] = {0};
        if (!media_read(s->f, b, n)) return false;
        left -= n;
        uint32_t low =
            (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
        if (type == 0) {
            vt = VEL_TYPE_INT;
            v.i = (int32_t)low;
        } else {
            std::memcpy(&v.f, &low, 4);
        }
    } else if (type == 1 && s->float_len == 8) {
        // A float64 that is not all there gives 0.
        if (left >= 8) {
            uint8_t b[8];
            if (!media_read(s->f, b, 8)) return false;
            left -= 8;
            uint64_t bits = 0;
            for (int k = 7; k >= 0; k--)
                bits = bits << 8 | b[k];
            double d;
            std::memcpy(&d, &bits, 8);
            v.f = (float)d;
        }
    }
    if (s->created && s->number >= 0)
        vel_vm_set_container_property(s->number, name + 1, -1, vt, v, s->vm);
    return media_skip(s->f, left);
}

// One chunk whose header has been read; false ends reading.
bool read_chunk(reader_state *s, const char *name, uint64_t length)
{
    // Nothing may claim more bytes than the file still holds.
    if (length > media_bytes_left(s->f)) return false;
    if (name[0] == 'P') return read_property(s, name, length);

    uint64_t left = length;
    if (!null_safe_strcmp(name, "colorlen") || !null_safe_strcmp(name, "intlen") ||
        !null_safe_strcmp(name, "floatlen")) {
        const int c = left ? bfs_getc(s->f) : EOF;
        if (c == EOF) return false;
        left--;
        if (!null_safe_strcmp(name, "floatlen")) s->float_len = c;
    } else if (!null_safe_strcmp(name, "type")) {
        if (!read_small_int(s, &left, &s->type)) return false;
    } else if (!null_safe_strcmp(name, "flags")) {
        if (!read_small_int(s, &left, &s->flags)) return false;
    } else if (!null_safe_strcmp(name, "xsize")) {
        if (!read_small_int(s, &left, &s->xsize)) return false;
    } else if (!null_safe_strcmp(name, "ysize")) {
        if (!read_small_int(s, &left, &s->ysize)) return false;
    } else if (!null_safe_strcmp(name, "data")) {
        // Only one data block is kept: a later chunk replaces an earlier one.
        bmem_free(s->data);
        s->data = nullptr;
        if (length > 0) {
            if (!media_load_fits(s->f, length, &s->log)) return false;
            s->data = bmem_new(length, LOAD_TAG);
            if (!s->data || !media_read(s->f, s->data, length)) return false;
        }
        left = 0;
    } else if (!null_safe_strcmp(name, "key color")) {
        if (left < 3 || !media_read(s->f, s->key, 3)) return false;
        left -= 3;
    } else if (!null_safe_strcmp(name, "create")) {
        // A second create would make a second container from the same
        // chunks; only the first counts.
        if (!s->created) create(s);
    } else if (!null_safe_strcmp(name, "hdata")) {
        if (s->created && s->number >= 0 && length > 0) {
            if (vel_vm_load_container_hdata(s->number, s->f, (size_t)length, s->vm) != length)
                return false;
            left = 0;
        }
    }
    return media_skip(s->f, left);
}

} // namespace

int32_t vel_vm_save_chunk_header(uint64_t length, const char *name, int32_t f)
{
    if (!name) return -1;
    uint8_t b[LENGTH_BYTES];
    for (int k = 0; k < 8; k++)
        b[k] = (uint8_t)(length >> (8 * k));
    if (!media_write(f, name, std::strlen(name) + 1)) return -1;
    return media_write(f, b, LENGTH_BYTES) ? 0 : -1;
}

int32_t null_safe_strcmp(const char *a, const char *b)
{
    if (!a || !b) return 0;
    return std::strcmp(a, b);
}

int32_t vel_vm_save_container_file(int32_t cnum, int32_t f, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(cnum, vm);
    if (!c || !c->data) return -1;
    const uint64_t bytes = (uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type);
    const uint8_t key[3] = {(uint8_t)c->key, (uint8_t)(c->key >> 8), (uint8_t)(c->key >> 16)};
    bool ok = put_chunk(f, "velmCONT", nullptr, 0) && put_u8(f, "colorlen", 4) &&
              put_u8(f, "intlen", 4) && put_u8(f, "floatlen", 4) &&
              put_u8(f, "type", (uint8_t)c->type) && put_i32(f, "flags", c->flags) &&
              put_i32(f, "xsize", c->xsize) && put_i32(f, "ysize", c->ysize) &&
              put_chunk(f, "data", c->data, bytes) && put_chunk(f, "key color", key, 3) &&
              put_chunk(f, "create", nullptr, 0) && put_properties(f, c);
    if (ok) {
        const size_t size = vel_vm_get_container_hdata_size(cnum, vm);
        if (size) {
            ok = vel_vm_save_chunk_header(size, "hdata", f) == 0 &&
                 vel_vm_save_container_hdata(cnum, f, vm) == size;
        }
    }
    if (!ok) vel_vm_logf(vm, "Container file saving: write error\n");
    return ok ? 0 : -1;
}

int32_t vel_vm_load_container_file(int32_t f, vel_vm *vm)
{
    bfs_rewind(f);
    reader_state s;
    std::memset(&s, 0, sizeof s);
    s.f = f;
    s.vm = vm;
    s.log = media_vm_log(vm);
    s.float_len = 4;
    s.number = -1;

    char name[NAME_MAX_BYTES];
    for (;;) {
        // The name, cut to 63 characters.
        int len = 0;
        int c = EOF;
        bool ended = false;
        for (int k = 0; k < (int)NAME_MAX_BYTES; k++) {
            c = bfs_getc(f);
            if (c == EOF) {
                ended = true;
                break;
            }
            if (c == 0) break;
            if (len < (int)NAME_MAX_BYTES - 1) name[len++] = (char)c;
        }
        name[len] = 0;
        if (ended) break;
        uint8_t b[LENGTH_BYTES];
        if (!media_read(f, b, LENGTH_BYTES)) break;
        uint64_t length = 0;
        for (int k = 7; k >= 0; k--)
            length = length << 8 | b[k];
        if (!read_chunk(&s, name, length)) break;
    }
    bmem_free(s.data);
    return s.number;
}
