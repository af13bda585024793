// File and stream built-ins.
#include "lang/builtins/fn_file.h"

#include <cstring>
#include <sys/xattr.h>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_text_param.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "media/media.h"

namespace {

enum : uint32_t { FN_FWRITE = 57, FN_FGETS = 59, FN_FREAD = 60 };
enum : uint32_t { FN_FEOF = 61, FN_FFLUSH = 62, FN_FTELL = 64 };

constexpr int32_t DEFAULT_DIR_MODE = 0777;

using text_param = fn_text_param;

// A file name of a program: relative names are taken from the program's
// directory, and names on disk 0 become members of its archive.
struct path_param {
    text_param text;
    char *path = nullptr;
    path_param(size_t first, int32_t i, int32_t count, vel_vm_thread *th, vel_vm *vm)
        : text(first, i, count, th, vm)
    {
        if (text.s) path = vel_compose_full_path(vm->base_path, text.s, vm);
    }
    ~path_param() { bmem_free(path); }
    bool non_empty() const { return path && text.non_empty(); }
    path_param(const path_param &) = delete;
    path_param &operator=(const path_param &) = delete;
};

// ---------------------------------------------------------------------------
// Memory streams
//
// A memory stream is lent its container's data block, and the file layer
// resizes that block when a write passes its end, which may move it. Every
// stream handle opened by fopen_mem is remembered here with the container it
// came from: the container record, its data block and its shape as last
// seen. After each write the container follows the stream's block, and
// fclose gives the block back only to that very container, not to whatever
// container took its number after it was removed.
//
// A container that was removed or given other data while its stream was
// open has freed the block the stream was lent. Before the stream is used
// again it is detached from that block: it goes on as an empty memory file
// of its own, so no later read or write reaches freed memory or a
// newcomer's data.

struct mem_stream {
    vel_vm *vm;
    int32_t number;
    const vel_vm_container *record;
    bfs_file *file;
    void *data;
    int32_t xsize, ysize, type;
};

mem_stream g_mem_streams[BFS_MAX_HANDLES];

bmutex *mem_streams_lock()
{
    static bmutex lock;
    static const bool ready = (bmutex_init(&lock, 0), true);
    (void)ready;
    return &lock;
}

void remember(bfs_handle h, const mem_stream &s)
{
    bmutex_lock(mem_streams_lock());
    mem_stream &e = g_mem_streams[h - 1];
    e.number = s.number;
    e.record = s.record;
    e.file = s.file;
    e.data = s.data;
    e.xsize = s.xsize;
    e.ysize = s.ysize;
    e.type = s.type;
    __atomic_store_n(&e.vm, s.vm, __ATOMIC_RELEASE);
    bmutex_unlock(mem_streams_lock());
}

void forget_stream(bfs_handle h)
{
    if (h < 1 || h > BFS_MAX_HANDLES) return;
    remember(h, mem_stream{});
}

bool same_container(const mem_stream &s, const vel_vm_container *c)
{
    return c && c == s.record && c->data == s.data && c->xsize == s.xsize && c->ysize == s.ysize &&
           c->type == s.type;
}

// stream_container's work for a handle that has an entry: out of line, so
// that the test every byte read or written makes stays small and inline.
__attribute__((noinline)) vel_vm_container *lent_stream_container(bfs_handle h, vel_vm *vm,
                                                                  mem_stream *out)
{
    bmutex_lock(mem_streams_lock());
    const mem_stream s = g_mem_streams[h - 1];
    bmutex_unlock(mem_streams_lock());
    if (!s.vm) return nullptr;
    bfs_file *file = bfs_get_file(h);
    // The handle was closed behind the built-ins' back and perhaps opened
    // again as something else: the entry is stale.
    if (s.vm != vm || file != s.file || bfs_get_type(h) != BFS_MEMORY_FILE ||
        bfs_get_user_data(h) != (uint64_t)s.number) {
        if (s.vm == vm) forget_stream(h);
        return nullptr;
    }
    vel_vm_container *c = vel_vm_get_container(s.number, vm);
    if (!same_container(s, c)) {
        file->data = nullptr;
        file->data_owned = 1;
        file->size = 0;
        file->position = 0;
        forget_stream(h);
        return nullptr;
    }
    *out = s;
    return c;
}

// The container behind a memory stream of fopen_mem, or null for any other
// stream. A stream whose container is no longer the one it was lent by is
// detached here, once, and is an ordinary memory file from then on.
inline vel_vm_container *stream_container(bfs_handle h, vel_vm *vm, mem_stream *out)
{
    if (h < 1 || h > BFS_MAX_HANDLES) return nullptr;
    // Most streams are no memory streams of fopen_mem: they pass without
    // the lock.
    if (!__atomic_load_n(&g_mem_streams[h - 1].vm, __ATOMIC_ACQUIRE)) return nullptr;
    return lent_stream_container(h, vm, out);
}

// The container takes the stream's block and byte size: one row of the
// elements that fit, its type kept.
void adopt_stream_block(bfs_handle h, mem_stream s, vel_vm_container *c, vel_vm *vm)
{
    void *data = bfs_get_data(h);
    const uint64_t bytes = bfs_get_data_size(h);
    const int e = vel_vm_element_size(c->type);
    if (!data || e == 0) return;
    if (data == c->data && bytes == vel_vm_container_data_bytes(c)) return;
    // The block only grows from the container's own size, so it always
    // holds at least one element; a container addresses at most INT32_MAX.
    const uint64_t elements = bytes / (uint64_t)e;
    c->data = data;
    if (elements > 0) {
        c->xsize = elements > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)elements;
        c->ysize = 1;
        c->size = c->xsize;
    }
    vel_vm_container_changed(s.number, vm);
    s.data = c->data;
    s.xsize = c->xsize;
    s.ysize = c->ysize;
    s.type = c->type;
    remember(h, s);
}

// Before a stream is read or moved: detaches it when its container is gone.
void check_stream(bfs_handle h, vel_vm *vm)
{
    mem_stream s;
    stream_container(h, vm, &s);
}

// Writing a container's own bytes into a memory stream over that container
// may move the block while it is read from: such writes go through a copy.
uint64_t stream_write(const void *src, uint64_t n, bfs_handle h)
{
    if (n == 0) return 0;
    const uint8_t *block = static_cast<const uint8_t *>(bfs_get_data(h));
    const uint8_t *s = static_cast<const uint8_t *>(src);
    if (!block || s + n <= block || s >= block + bmem_get_size(block))
        return bfs_write(src, 1, n, h);
    void *copy = bmem_new(n, "fn_fwrite");
    if (!copy) return 0;
    std::memcpy(copy, src, n);
    const uint64_t r = bfs_write(copy, 1, n, h);
    bmem_free(copy);
    return r;
}

// Reading a memory stream into the block it reads from overlaps source and
// destination: such reads go through a copy too.
uint64_t stream_read(void *dest, uint64_t n, bfs_handle h)
{
    if (n == 0) return 0;
    const uint8_t *block = static_cast<const uint8_t *>(bfs_get_data(h));
    uint8_t *d = static_cast<uint8_t *>(dest);
    if (!block || d + n <= block || d >= block + bmem_get_size(block))
        return bfs_read(dest, 1, n, h);
    void *copy = bmem_new(n, "fn_fread");
    if (!copy) return 0;
    const uint64_t r = bfs_read(copy, 1, n, h);
    std::memcpy(dest, copy, r);
    bmem_free(copy);
    return r;
}

// ---------------------------------------------------------------------------
// File lists

vel_vm_flist *param_flist(int32_t count, size_t first, const vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return nullptr;
    return static_cast<vel_vm_flist *>(vel_vm_get_container_record(
        vel_param_int(first, 0, th), VEL_RECORD_FILE_LIST, sizeof(vel_vm_flist), vm));
}

void flist_set_current(vel_vm_flist *l)
{
    l->name = l->find.name;
    l->type = l->find.is_directory ? 1 : 0;
}

// Ends a list's search and frees its texts; the record itself goes with its
// container. Safe to run twice.
void flist_close(vel_vm_flist *l)
{
    // Until the search has started its path field is the list's own copy.
    if (l->find.path == l->path) l->find.path = nullptr;
    bfs_find_close(&l->find);
    bmem_free(l->path);
    bmem_free(l->mask);
    l->path = nullptr;
    l->mask = nullptr;
    l->name = nullptr;
}

// A program that ends with file lists still open has them closed with its VM.
void flist_closer(void *record, int32_t, vel_vm *)
{
    if (record) flist_close(static_cast<vel_vm_flist *>(record));
}

char *copy_text(const char *s, size_t extra_slash, const char *tag)
{
    size_t n = std::strlen(s);
    char *c = static_cast<char *>(bmem_new(n + extra_slash + 1, tag));
    if (!c) return nullptr;
    std::memcpy(c, s, n);
    if (extra_slash) c[n++] = '/';
    c[n] = 0;
    return c;
}

// ---------------------------------------------------------------------------
// Shared by load/save and fload/fsave

void load_from(const char *name, bfs_handle h, int32_t count, size_t first, vel_vm_thread *th,
               vel_vm *vm)
{
    const uint32_t options = (uint32_t)vel_param_int_or(first, 1, count, 0, th);
    vel_put_int(vel_vm_load(name, h, options, vm), first, count, th);
}

} // namespace

int32_t fn_text_container(const char *text, const char *tag, vel_vm *vm)
{
    const size_t n = text ? std::strlen(text) : 0;
    if (n == 0 || n > INT32_MAX) return -1;
    void *data = bmem_new(n, tag);
    if (!data) return -1;
    std::memcpy(data, text, n);
    const int32_t c = vel_vm_new_container(-1, (int32_t)n, 1, VEL_INT8, data, vm);
    if (c < 0) bmem_free(data);
    return c;
}

void fn_file_stream_written(bfs_handle stream, vel_vm *vm)
{
    mem_stream s;
    vel_vm_container *c = stream_container(stream, vm, &s);
    if (c) adopt_stream_block(stream, s, c, vm);
}

// ---------------------------------------------------------------------------
// Whole containers

void fn_load(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    path_param name(first, 0, count, th, vm);
    if (!name.path) {
        vel_put_int(-1, first, count, th);
        return;
    }
    load_from(name.path, 0, count, first, th, vm);
}

void fn_fload(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const bfs_handle h = vel_param_int(first, 0, th);
    check_stream(h, vm);
    load_from(nullptr, h, count, first, th, vm);
}

void fn_save(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    path_param name(first, 1, count, th, vm);
    int32_t r = -1;
    if (name.path)
        r = vel_vm_save(vel_param_int(first, 0, th), name.path, 0, vel_param_int(first, 2, th),
                        (uint32_t)vel_param_int_or(first, 3, count, 0, th), vm);
    vel_put_int(r, first, count, th);
}

void fn_fsave(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    const bfs_handle h = vel_param_int(first, 1, th);
    check_stream(h, vm);
    const int32_t r =
        vel_vm_save(vel_param_int(first, 0, th), nullptr, h, vel_param_int(first, 2, th),
                    (uint32_t)vel_param_int_or(first, 3, count, 0, th), vm);
    fn_file_stream_written(h, vm);
    vel_put_int(r, first, count, th);
}

void fn_get_real_path(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    text_param name(first, 0, count, th, vm);
    int32_t r = -1;
    if (name.s) {
        char *real = bfs_make_filename(name.s);
        r = fn_text_container(real, "fn_get_real_path", vm);
        bmem_free(real);
    }
    vel_put_int(r, first, count, th);
}

// ---------------------------------------------------------------------------
// File lists

void fn_new_flist(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    static const bool closer_set =
        (vel_vm_set_record_closer(VEL_RECORD_FILE_LIST, flist_closer), true);
    (void)closer_set;

    path_param dir(first, 0, count, th, vm);
    // A mask of -1, or a number that names no container, means every name.
    text_param mask(first, 1, count, th, vm);
    if (!dir.path) {
        vel_put_int(-1, first, count, th);
        return;
    }

    vel_vm_flist *l = static_cast<vel_vm_flist *>(bmem_new(sizeof(vel_vm_flist), "fn_new_flist"));
    if (!l) {
        vel_put_int(-1, first, count, th);
        return;
    }
    bmem_zero(l);
    // The search tells directories from files by opening the directory's
    // path joined to each name, so the path must end with its slash.
    const size_t n = std::strlen(dir.path);
    l->path = copy_text(dir.path, n > 0 && dir.path[n - 1] != '/' ? 1 : 0, "fn_new_flist");
    if (mask.s) l->mask = copy_text(mask.s, 0, "fn_new_flist");
    if (!l->path || (mask.s && !l->mask)) {
        flist_close(l);
        bmem_free(l);
        vel_put_int(-1, first, count, th);
        return;
    }
    l->find.path = l->path;
    l->find.mask = l->mask;
    if (bfs_find_first(&l->find)) flist_set_current(l);

    const int32_t c = vel_vm_new_container(-1, (int32_t)sizeof(vel_vm_flist), 1, VEL_INT8, l, vm);
    if (c < 0) {
        flist_close(l);
        bmem_free(l);
        vel_put_int(-1, first, count, th);
        return;
    }
    vel_vm_set_container_record_kind(c, VEL_RECORD_FILE_LIST, vm);
    vel_put_int(c, first, count, th);
}

void fn_remove_flist(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_flist *l = param_flist(count, first, th, vm);
    if (!l) return;
    flist_close(l);
    vel_vm_remove_container(vel_param_int(first, 0, th), vm);
}

void fn_get_flist_name(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_flist *l = param_flist(count, first, th, vm);
    vel_put_int(l && l->name ? fn_text_container(l->name, "fn_get_flist_name", vm) : -1, first,
                count, th);
}

void fn_get_flist_type(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_flist *l = param_flist(count, first, th, vm);
    vel_put_int(l ? l->type : -1, first, count, th);
}

void fn_flist_next(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_vm_flist *l = param_flist(count, first, th, vm);
    int32_t r = 0;
    if (l && l->find.dir) {
        // The search writes every name it reads, also those the mask turns
        // down on the way to the end, so the current entry is put back when
        // there is no next one.
        char kept[sizeof(l->find.name)];
        const int32_t kept_dir = l->find.is_directory;
        std::memcpy(kept, l->find.name, sizeof(kept));
        if (bfs_find_next(&l->find)) {
            flist_set_current(l);
            r = 1;
        } else {
            std::memcpy(l->find.name, kept, sizeof(kept));
            l->find.is_directory = kept_dir;
        }
    }
    vel_put_int(r, first, count, th);
}

// ---------------------------------------------------------------------------
// File management

void fn_get_file_size(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param name(first, 0, count, th, vm);
    vel_put_int(name.path ? (int32_t)bfs_get_file_size(name.path) : 0, first, count, th);
}

void fn_remove_file(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param name(first, 0, count, th, vm);
    vel_put_int(name.path ? bfs_remove(name.path) : -1, first, count, th);
}

void fn_rename_file(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param from(first, 0, count, th, vm);
    path_param to(first, 1, count, th, vm);
    const bool ok = count >= 2 && from.non_empty() && to.non_empty();
    vel_put_int(ok ? bfs_rename(from.path, to.path) : -1, first, count, th);
}

void fn_copy_file(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param src(first, 0, count, th, vm);
    path_param dest(first, 1, count, th, vm);
    const bool ok = count >= 2 && src.non_empty() && dest.non_empty();
    vel_put_int(ok ? bfs_copy_file(dest.path, src.path) : -1, first, count, th);
}

void fn_create_directory(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param name(first, 0, count, th, vm);
    const unsigned mode = (unsigned)vel_param_int_or(first, 1, count, DEFAULT_DIR_MODE, th);
    vel_put_int(name.non_empty() ? bfs_mkdir(name.path, mode) : -1, first, count, th);
}

void fn_set_disk0(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vm->disk0 = vel_param_int(first, 0, th);
}

void fn_get_disk0(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    vel_put_int(vm->disk0, first, count, th);
}

// ---------------------------------------------------------------------------
// Streams

void fn_fopen(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    path_param name(first, 0, count, th, vm);
    text_param mode(first, 1, count, th, vm);
    const bool ok = count >= 2 && name.non_empty() && mode.non_empty();
    vel_put_int(ok ? bfs_open(name.path, mode.s) : 0, first, count, th);
}

void fn_fopen_mem(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const int32_t number = count >= 1 ? vel_param_int(first, 0, th) : -1;
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    // The stream grows its block with the engine allocator, so it is lent
    // only data the container owns; a native record is never a stream.
    if (!c || !c->data || (c->flags & CFLAG_STATIC) || c->record_kind != VEL_RECORD_NONE) {
        vel_put_int(0, first, count, th);
        return;
    }
    const bfs_handle h = bfs_open_in_memory(c->data, vel_vm_container_data_bytes(c));
    if (h) {
        bfs_set_user_data(h, (uint64_t)number);
        remember(h,
                 mem_stream{vm, number, c, bfs_get_file(h), c->data, c->xsize, c->ysize, c->type});
    }
    vel_put_int(h, first, count, th);
}

void fn_fclose(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const bfs_handle h = vel_param_int(first, 0, th);
    fn_file_stream_written(h, vm);
    forget_stream(h);
    // A closed archive is no longer disk 0: the VM would otherwise close
    // whatever file takes the handle next when it is released.
    if (h != 0 && h == vm->disk0) vm->disk0 = 0;
    vel_put_int(bfs_close(h), first, count, th);
}

void fn_fputc(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const bfs_handle h = vel_param_int_or(first, 1, count, BFS_STDOUT, th);
    check_stream(h, vm);
    const int r = bfs_putc(vel_param_int(first, 0, th), h);
    fn_file_stream_written(h, vm);
    vel_put_int(r, first, count, th);
}

void fn_fputs(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_container *c =
        count >= 1 ? vel_vm_get_container(vel_param_int(first, 0, th), vm) : nullptr;
    if (!c) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const bfs_handle h = vel_param_int_or(first, 1, count, BFS_STDOUT, th);
    check_stream(h, vm);
    // The text ends at its first zero byte, and at most as many bytes as the
    // container has elements are written.
    uint64_t limit = vel_vm_container_data_bytes(c);
    if ((uint64_t)c->size < limit) limit = (uint64_t)c->size;
    const void *zero = limit ? std::memchr(c->data, 0, limit) : nullptr;
    const uint64_t n =
        zero ? (uint64_t)(static_cast<const char *>(zero) - static_cast<const char *>(c->data))
             : limit;
    const uint64_t r = stream_write(c->data, n, h);
    fn_file_stream_written(h, vm);
    vel_put_int((int32_t)r, first, count, th);
}

void fn_fwrite(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) {
        vel_put_int(0, first, count, th);
        return;
    }
    const int32_t number = vel_param_int(first, 0, th);
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    // Native records are neither written out nor read into.
    if (!c || c->record_kind != VEL_RECORD_NONE) {
        vel_put_int(0, first, count, th);
        return;
    }
    const uint64_t bytes = vel_vm_container_data_bytes(c);
    const uint64_t offset = count >= 4 ? vel_param_size(first, 3, th) : 0;
    const int32_t wanted = vel_param_int(first, 1, th);
    const bfs_handle h = vel_param_int(first, 2, th);
    check_stream(h, vm);
    if (offset >= bytes || wanted < 0) {
        vel_put_int(0, first, count, th);
        return;
    }
    uint8_t *data = static_cast<uint8_t *>(c->data) + offset;
    const uint64_t avail = bytes - offset;
    const uint64_t n = (uint64_t)wanted < avail ? (uint64_t)wanted : avail;

    int32_t r = 0;
    if (fn_num == FN_FWRITE) {
        r = (int32_t)stream_write(data, n, h);
        fn_file_stream_written(h, vm);
    } else if (fn_num == FN_FREAD) {
        r = (int32_t)stream_read(data, n, h);
    } else {
        // One line, without its end, and a zero byte after it; the byte
        // count does not limit it, the container's room does.
        bfs_read_line(data, avail, h);
        r = number;
    }
    vel_put_int(r, first, count, th);
}

void fn_fgetc(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const bfs_handle h = vel_param_int_or(first, 0, count, BFS_STDIN, th);
    check_stream(h, vm);
    vel_put_int(bfs_getc(h), first, count, th);
}

void fn_feof(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const bfs_handle h = vel_param_int(first, 0, th);
    check_stream(h, vm);
    int32_t r = 0;
    if (fn_num == FN_FEOF)
        r = bfs_eof(h);
    else if (fn_num == FN_FFLUSH)
        r = bfs_flush(h);
    else if (fn_num == FN_FTELL)
        r = (int32_t)bfs_tell(h);
    vel_put_int(r, first, count, th);
}

void fn_fseek(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    const bfs_handle h = vel_param_int(first, 0, th);
    check_stream(h, vm);
    const int r = bfs_seek(h, vel_param_int(first, 1, th), vel_param_int(first, 2, th));
    vel_put_int(r, first, count, th);
}

void fn_setxattr(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 5) {
        vel_put_int(-1, first, count, th);
        return;
    }
    path_param name(first, 0, count, th, vm);
    text_param attr(first, 1, count, th, vm);
    const vel_vm_container *data = vel_vm_get_container(vel_param_int(first, 2, th), vm);
    const uint64_t size = vel_param_size(first, 3, th);
    const int flags = vel_param_int(first, 4, th);
    // The attribute is taken from the data container alone: a size beyond
    // its bytes would hand the system memory that is not the container's.
    if (!name.path || !attr.s || !data || !data->data || size > vel_vm_container_data_bytes(data)) {
        vel_put_int(-1, first, count, th);
        return;
    }
    char *real = bfs_make_filename(name.path);
    const int r = real ? ::setxattr(real, attr.s, data->data, (size_t)size, flags) : -1;
    bmem_free(real);
    vel_put_int(r, first, count, th);
}
