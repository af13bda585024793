// bfs: the handle table, reading and writing disk and memory files, directory
// search with extension masks, and the disk list.
#include "engine/base/fs.h"

#include <cstring>
#include <sys/types.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"

int32_t bfs_disk_count = 0;

namespace {

// A memory file's position and size never pass this, so that bfs_tell can
// always report the position as a signed value and growth by the 4096-byte
// slack can never wrap around.
constexpr uint64_t MEM_FILE_LIMIT = (uint64_t)INT64_MAX;
constexpr uint64_t GROWTH_SLACK = 4096;

bfs_file *g_files[BFS_MAX_HANDLES];
bmutex g_table_lock;

// The process's standard streams stand in the table's top slots from
// start-up on, so that programs reach them by fixed handles.
struct standard_stream {
    bfs_handle handle;
    FILE *(*stream)();
};
FILE *std_in() { return stdin; }
FILE *std_out() { return stdout; }
FILE *std_err() { return stderr; }
const standard_stream STANDARD_STREAMS[] = {
    {BFS_STDIN, std_in}, {BFS_STDOUT, std_out}, {BFS_STDERR, std_err}};

bool is_standard(const bfs_file *file)
{
    return file->stream && (file->stream == stdin || file->stream == stdout ||
                            file->stream == stderr);
}

char g_disk_names[BFS_MAX_DISKS][4];

// A record is a disk file exactly when it has a stream and kind 0; anything
// else is handled as a memory file.
inline bool is_disk(const bfs_file *file)
{
    return file->stream && file->kind == BFS_DISK_FILE;
}

// Takes the lowest empty slot and puts a new zeroed record in it. Returns the
// handle, or 0 when every slot is taken or the record cannot be had.
bfs_handle take_slot(const char *tag)
{
    bfs_handle h = 0;
    bmutex_lock(&g_table_lock);
    for (int i = 0; i < BFS_MAX_HANDLES; i++) {
        if (g_files[i]) continue;
        bfs_file *file = static_cast<bfs_file *>(bmem_new(sizeof(bfs_file), tag));
        if (file) {
            std::memset(file, 0, sizeof(bfs_file));
            g_files[i] = file;
            h = i + 1;
        }
        break;
    }
    bmutex_unlock(&g_table_lock);
    return h;
}

// Empties a slot and frees what its record owns. The slot is cleared under
// the table lock so that an opener on another thread never sees it half
// released; the record is freed after it has left the table.
int release_slot(bfs_handle h)
{
    bfs_file *file = g_files[h - 1];
    bmutex_lock(&g_table_lock);
    g_files[h - 1] = nullptr;
    bmutex_unlock(&g_table_lock);

    int r = 0;
    // A standard stream stays open for the log and the rest of the process:
    // closing its handle only flushes it and frees the slot.
    if (file->stream)
        r = is_standard(file) ? std::fflush(file->stream) : std::fclose(file->stream);
    if (file->data_owned) bmem_free(file->data);
    bmem_free(file->real_path);
    bmem_free(file);
    return r;
}

// Makes sure a memory file's block holds at least `end` bytes, growing it to
// end + slack when it does not. Returns false when the block cannot grow.
bool ensure_capacity(bfs_file *file, uint64_t end, uint64_t slack)
{
    if (file->data && bmem_get_size(file->data) >= end) return true;
    void *grown = bmem_resize(file->data, end + slack);
    if (!grown) {
        log_printf("bfs: memory file cannot grow to %llu bytes\n",
                   (unsigned long long)(end + slack));
        return false;
    }
    file->data = static_cast<uint8_t *>(grown);
    return true;
}

// Bytes between the old end of a memory file and a position a seek moved
// past it read as zeros once the file is extended from there, as a disk file
// would; the block may still hold older bytes in that span.
void zero_gap(bfs_file *file)
{
    if (file->position > file->size)
        std::memset(file->data + file->size, 0, file->position - file->size);
}

uint64_t mem_read(void *dest, uint64_t item_size, uint64_t count, bfs_file *file)
{
    if (item_size == 0 || !file->data || file->position >= file->size) return 0;
    const uint64_t left = file->size - file->position;
    // A request whose byte count does not fit 64 bits asks for more than is
    // left in any file, so it takes what is left.
    uint64_t n = count > UINT64_MAX / item_size ? left : item_size * count;
    if (n > left) n = left;
    std::memcpy(dest, file->data + file->position, n);
    file->position += n;
    return n / item_size;
}

uint64_t mem_write(const void *src, uint64_t item_size, uint64_t count, bfs_file *file)
{
    if (item_size == 0 || count == 0) return 0;
    if (count > UINT64_MAX / item_size || item_size * count > MEM_FILE_LIMIT - file->position) {
        log_printf("bfs_write: %llu items of %llu bytes do not fit a memory file\n",
                   (unsigned long long)count, (unsigned long long)item_size);
        return 0;
    }
    const uint64_t n = item_size * count;
    const uint64_t end = file->position + n;
    if (end > file->size) {
        if (!ensure_capacity(file, end, GROWTH_SLACK)) return 0;
        zero_gap(file);
        file->size = end;
    }
    std::memcpy(file->data + file->position, src, n);
    file->position = end;
    return count;
}

int mem_putc(int c, bfs_file *file)
{
    if (!file->data) return -1;
    if (file->position < file->size) {
        file->data[file->position++] = (uint8_t)c;
        return (uint8_t)c;
    }
    if (file->position >= MEM_FILE_LIMIT) {
        log_printf("bfs_putc: memory file position %llu cannot advance\n",
                   (unsigned long long)file->position);
        return -1;
    }
    if (!ensure_capacity(file, file->position + 1, GROWTH_SLACK)) return -1;
    zero_gap(file);
    file->data[file->position++] = (uint8_t)c;
    file->size = file->position;
    return (uint8_t)c;
}

// Moves a memory file's position. A result below 0 or beyond what a position
// may hold is refused with -1 and the position stays where it was.
int mem_seek(bfs_file *file, int64_t offset, int origin)
{
    uint64_t base;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = file->position;
        break;
    case 2:
        base = file->size;
        break;
    default:
        return 0;
    }
    uint64_t target;
    if (offset >= 0) {
        if ((uint64_t)offset > MEM_FILE_LIMIT - base) {
            log_printf("bfs_seek: position beyond %lld refused\n", (long long)MEM_FILE_LIMIT);
            return -1;
        }
        target = base + (uint64_t)offset;
    } else {
        const uint64_t back = (uint64_t)(-(offset + 1)) + 1;
        if (back > base) {
            log_printf("bfs_seek: negative position refused\n");
            return -1;
        }
        target = base - back;
    }
    file->position = target;
    return 0;
}

// Whether the entry of a directory search names a directory: its path opens
// as one. "." and ".." always count as directories.
int entry_is_directory(const bfs_find_record *fs)
{
    const char *name = fs->name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 1;
    // The entry's own type, where the file system gives it, spares opening
    // every file of a large directory; a link or an unknown type is opened
    // so that a link to a directory counts as one. A directory path without
    // its "/" joins into another name, so it keeps the opening test.
    const size_t dir_len = std::strlen(fs->dir_path);
    const bool joined_ok = dir_len > 0 && fs->dir_path[dir_len - 1] == '/';
    if (joined_ok && fs->entry && fs->entry->d_type != DT_LNK &&
        fs->entry->d_type != DT_UNKNOWN)
        return fs->entry->d_type == DT_DIR ? 1 : 0;
    // The directory path holds at most 2047 characters and the name 4095,
    // so the joined path always fits here.
    char joined[sizeof(fs->dir_path) + sizeof(fs->name)];
    const size_t dl = std::strlen(fs->dir_path);
    const size_t nl = std::strlen(name);
    std::memcpy(joined, fs->dir_path, dl);
    std::memcpy(joined + dl, name, nl + 1);
    DIR *d = opendir(joined);
    if (!d) return 0;
    closedir(d);
    return 1;
}

// Reads entries until one is accepted. Returns 1 with the entry in the
// record, 0 at the end of the directory.
int read_accepted(bfs_find_record *fs)
{
    if (!fs->dir) return 0;
    for (;;) {
        fs->entry = readdir(fs->dir);
        if (!fs->entry) return 0;
        const char *name = fs->entry->d_name;
        const size_t len = std::strlen(name);
        if (len >= sizeof(fs->name)) {
            log_printf("bfs_find_next: entry name of %zu characters skipped\n", len);
            continue;
        }
        std::memcpy(fs->name, name, len + 1);
        fs->is_directory = entry_is_directory(fs);
        if (fs->is_directory || !fs->mask || bfs_check_mask(fs->name, fs)) return 1;
    }
}

inline char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

} // namespace

void bfs_init()
{
    std::memset(g_files, 0, sizeof(g_files));
    bmutex_init(&g_table_lock, 0);
    for (const standard_stream &s : STANDARD_STREAMS) {
        bfs_file *file = static_cast<bfs_file *>(bmem_new(sizeof(bfs_file), "bfs_init"));
        if (!file) continue;
        std::memset(file, 0, sizeof(bfs_file));
        file->stream = s.stream();
        file->kind = BFS_DISK_FILE;
        g_files[s.handle - 1] = file;
    }
    bfs_refresh_disks();
    bfs_run_write_test();
}

void bfs_deinit()
{
    // The standard streams' records are the layer's own; other open handles
    // are their openers' and stay as they are.
    for (const standard_stream &s : STANDARD_STREAMS) {
        bfs_file *file = g_files[s.handle - 1];
        if (file && is_standard(file)) {
            g_files[s.handle - 1] = nullptr;
            std::fflush(file->stream);
            bmem_free(file);
        }
    }
    bmutex_destroy(&g_table_lock);
}

bfs_file *bfs_get_file(bfs_handle f)
{
    if (f < 1 || f > BFS_MAX_HANDLES) return nullptr;
    return g_files[f - 1];
}

bfs_handle bfs_open(const char *name, const char *mode)
{
    if (!name) return 0;
    const bfs_handle h = take_slot("bfs_open");
    if (!h) return 0;
    bfs_file *file = g_files[h - 1];

    file->real_path = bfs_make_filename(name);
    if (!file->real_path) {
        release_slot(h);
        return 0;
    }

    const char *real = file->real_path;
    if (std::strlen(real) > 5 && std::strncmp(real, "vfs", 3) == 0 && std::strstr(real, ":/")) {
        const int r = bfs_open_archive_member(h, real);
        if (r > 0) return h;
        if (r < 0) {
            release_slot(h);
            return 0;
        }
    }

    file->stream = std::fopen(real, mode ? mode : "rb");
    if (!file->stream) {
        release_slot(h);
        return 0;
    }
    file->kind = BFS_DISK_FILE;
    return h;
}

bfs_handle bfs_open_in_memory(void *data, uint64_t size)
{
    // The size is checked against the lent block: reads and writes inside
    // the size never look beyond the block.
    if (size > (data ? bmem_get_size(data) : 0) || size > MEM_FILE_LIMIT) {
        log_printf("bfs_open_in_memory: size %llu exceeds the block of %llu bytes\n",
                   (unsigned long long)size, (unsigned long long)bmem_get_size(data));
        return 0;
    }
    const bfs_handle h = take_slot("bfs_open_in_memory");
    if (!h) return 0;
    bfs_file *file = g_files[h - 1];
    file->kind = BFS_MEMORY_FILE;
    file->data = static_cast<uint8_t *>(data);
    file->size = size;
    return h;
}

int bfs_close(bfs_handle f)
{
    if (!bfs_get_file(f)) return 0;
    return release_slot(f);
}

uint64_t bfs_read(void *dest, uint64_t item_size, uint64_t count, bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return std::fread(dest, item_size, count, file->stream);
    return mem_read(dest, item_size, count, file);
}

uint64_t bfs_write(const void *src, uint64_t item_size, uint64_t count, bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return std::fwrite(src, item_size, count, file->stream);
    return mem_write(src, item_size, count, file);
}

int bfs_getc(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return std::getc(file->stream);
    if (!file->data || file->position >= file->size) return -1;
    return file->data[file->position++];
}

uint64_t bfs_read_line(void *dest, uint64_t room, bfs_handle f)
{
    if (room == 0) return 0;
    uint8_t *d = static_cast<uint8_t *>(dest);
    uint64_t stored = 0;
    bfs_file *file = bfs_get_file(f);
    if (file && is_disk(file)) {
        // One lock for the whole line instead of one per byte.
        flockfile(file->stream);
        while (stored + 1 < room) {
            const int b = getc_unlocked(file->stream);
            if (b == EOF || b == '\n' || b == '\r') break;
            d[stored++] = (uint8_t)b;
        }
        funlockfile(file->stream);
    } else if (file && file->data) {
        while (stored + 1 < room && file->position < file->size) {
            const uint8_t b = file->data[file->position++];
            if (b == '\n' || b == '\r') break;
            d[stored++] = b;
        }
    }
    d[stored] = 0;
    return stored;
}

int bfs_putc(int c, bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return -1;
    if (is_disk(file)) return std::fputc(c, file->stream);
    return mem_putc(c, file);
}

int bfs_seek(bfs_handle f, int64_t offset, int origin)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return fseeko(file->stream, (off_t)offset, origin);
    return mem_seek(file, offset, origin);
}

void bfs_rewind(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return;
    if (is_disk(file))
        std::rewind(file->stream);
    else
        file->position = 0;
}

int64_t bfs_tell(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return (int64_t)ftello(file->stream);
    return (int64_t)file->position;
}

int bfs_eof(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return std::feof(file->stream);
    return file->position >= file->size ? 1 : 0;
}

int bfs_flush(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file) return 0;
    if (is_disk(file)) return std::fflush(file->stream);
    return 0;
}

int bfs_get_type(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    return file ? file->kind : 0;
}

void *bfs_get_data(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file || is_disk(file)) return nullptr;
    return file->data;
}

uint64_t bfs_get_data_size(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    if (!file || is_disk(file)) return 0;
    return file->size;
}

void bfs_set_user_data(bfs_handle f, uint64_t value)
{
    bfs_file *file = bfs_get_file(f);
    if (file) file->user_value = value;
}

uint64_t bfs_get_user_data(bfs_handle f)
{
    bfs_file *file = bfs_get_file(f);
    return file ? file->user_value : 0;
}

int bfs_find_first(bfs_find_record *fs)
{
    if (!fs) return 0;
    fs->dir = nullptr;
    fs->entry = nullptr;
    fs->name[0] = 0;
    fs->is_directory = 0;
    fs->dir_path[0] = 0;

    // From here on the path field holds our own block, which bfs_find_close
    // frees; on failure it is left null so that nothing of the caller's is
    // freed.
    fs->path = bfs_make_filename(fs->path);
    if (!fs->path) return 0;
    const char *real = fs->path[0] ? fs->path : "./";
    const size_t len = std::strlen(real);
    if (len >= sizeof(fs->dir_path)) {
        log_printf("bfs_find_first: directory path of %zu characters refused\n", len);
        return 0;
    }
    std::memcpy(fs->dir_path, real, len + 1);
    fs->dir = opendir(fs->dir_path);
    if (!fs->dir) return 0;
    return read_accepted(fs);
}

int bfs_find_next(bfs_find_record *fs)
{
    if (!fs) return 0;
    return read_accepted(fs);
}

void bfs_find_close(bfs_find_record *fs)
{
    if (!fs) return;
    if (fs->dir) closedir(fs->dir);
    fs->dir = nullptr;
    fs->entry = nullptr;
    bmem_free(fs->path);
    fs->path = nullptr;
}

// The name is compared from its end with one extension of the mask at a
// time, last extension first. Reaching the name's "." after at least one
// equal character accepts it; a difference, or an extension used up before
// the "." is reached, moves on to the previous extension.
int bfs_check_mask(const char *name, const bfs_find_record *fs)
{
    if (!fs || !fs->mask) return 1;
    if (!name) return 0;
    const char *mask = fs->mask;
    const int64_t name_len = (int64_t)std::strlen(name);
    int64_t ext_end = (int64_t)std::strlen(mask);
    for (;;) {
        int64_t ext_start = ext_end;
        while (ext_start > 0 && mask[ext_start - 1] != '/')
            ext_start--;

        int64_t i = name_len - 1;
        int64_t j = ext_end - 1;
        int64_t equal = 0;
        for (; i >= 0; i--, j--) {
            const char c = lower_ascii(name[i]);
            if (c == '.' && equal > 0) return 1;
            if (j < ext_start || c != mask[j]) break;
            equal++;
        }
        // The whole name went by without a ".": no extension can pass.
        if (i < 0) return 0;
        if (ext_start == 0) return 0;
        ext_end = ext_start - 1;
    }
}

void bfs_refresh_disks()
{
    std::memset(g_disk_names, 0, sizeof(g_disk_names));
    g_disk_names[0][0] = '/';
    bfs_disk_count = 1;
}

const char *bfs_get_disk_name(int disk)
{
    if (disk < 0 || disk >= bfs_disk_count) return "";
    return g_disk_names[disk];
}

int bfs_get_current_disk()
{
    return 0;
}

const char *bfs_get_temp_path()
{
    return "/tmp/";
}
