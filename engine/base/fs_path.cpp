// bfs: virtual-disk paths, the start-up write test, TAR archive members and
// the operations on whole files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/text.h"

namespace {

// Base directories and child paths hold at most this many characters; a
// longer one is refused rather than cut into a different path.
constexpr size_t DIR_TEXT_MAX = 2047;

constexpr uint64_t TAR_BLOCK = 512;
constexpr size_t TAR_NAME_LEN = 100;
constexpr size_t TAR_SIZE_OFFSET = 124;
constexpr size_t TAR_SIZE_LEN = 12;

constexpr uint64_t COPY_BUFFER_SIZE = 65536;

// Set once at start-up; read by every path conversion afterwards.
volatile int g_write_test_failed = 0;

// Each thread gets its own copy of the texts handed out by bfs_get_work_path
// and bfs_get_home_path, so that one thread's request never rewrites the
// text another is reading.
thread_local char t_work_text[DIR_TEXT_MAX + 1];
thread_local char t_home_text[DIR_TEXT_MAX + 1];

// Writes HOME followed by "/" into out. Returns false, with a log line,
// when the result would not fit.
bool make_home_dir(char *out)
{
    const char *home = std::getenv("HOME");
    if (!home) home = "";
    const size_t len = std::strlen(home);
    if (len + 1 > DIR_TEXT_MAX) {
        log_printf("bfs: home directory of %zu characters refused\n", len);
        out[0] = 0;
        return false;
    }
    std::memcpy(out, home, len);
    out[len] = '/';
    out[len + 1] = 0;
    return true;
}

// Writes the current directory followed by "/" into out, or the home
// directory when the start-up write test failed.
bool make_work_dir(char *out)
{
    if (g_write_test_failed) return make_home_dir(out);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        log_printf("bfs: current directory cannot be read (errno %d)\n", errno);
        out[0] = 0;
        return false;
    }
    const size_t len = std::strlen(cwd);
    if (len + 1 > DIR_TEXT_MAX) {
        log_printf("bfs: current directory of %zu characters refused\n", len);
        out[0] = 0;
        return false;
    }
    std::memcpy(out, cwd, len);
    out[len] = '/';
    out[len + 1] = 0;
    return true;
}

char *join_alloc(const char *dir, const char *rest, const char *tag)
{
    const size_t dl = std::strlen(dir);
    const size_t rl = std::strlen(rest);
    char *out = static_cast<char *>(bmem_new(dl + rl + 1, tag));
    if (!out) return nullptr;
    std::memcpy(out, dir, dl);
    std::memcpy(out + dl, rest, rl + 1);
    return out;
}

// Bytes left to read in an archive from its current position, so that a
// member's size can be checked before anything is allocated for it.
uint64_t bytes_left(bfs_handle archive)
{
    bfs_file *file = bfs_get_file(archive);
    if (!file) return 0;
    const int64_t pos = bfs_tell(archive);
    uint64_t total = 0;
    if (file->stream && file->kind == BFS_DISK_FILE) {
        struct stat st;
        if (fstat(fileno(file->stream), &st) != 0 || st.st_size < 0) return 0;
        total = (uint64_t)st.st_size;
    } else {
        total = file->size;
    }
    return pos >= 0 && (uint64_t)pos < total ? total - (uint64_t)pos : 0;
}

uint64_t parse_tar_size(const uint8_t *field)
{
    uint64_t size = 0;
    for (size_t i = 0; i < TAR_SIZE_LEN; i++)
        if (field[i] >= '0' && field[i] <= '9') size = size * 8 + (uint64_t)(field[i] - '0');
    return size;
}

// Removes a real path: a file, a symbolic link or an empty directory at
// once; otherwise a directory of our own (never one reached through a
// link) is emptied depth first and removed.
int remove_real(const char *real)
{
    if (std::remove(real) == 0) return 0;
    struct stat st;
    if (lstat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;

    DIR *dir = opendir(real[0] ? real : "./");
    if (dir) {
        char *child = static_cast<char *>(bmem_new(DIR_TEXT_MAX + 1, "bfs_remove"));
        if (child) {
            const size_t base_len = std::strlen(real);
            while (struct dirent *e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                const size_t name_len = std::strlen(e->d_name);
                if (base_len + 1 + name_len > DIR_TEXT_MAX) {
                    log_printf("bfs_remove: path of %zu characters refused\n",
                               base_len + 1 + name_len);
                    continue;
                }
                std::memcpy(child, real, base_len);
                child[base_len] = '/';
                std::memcpy(child + base_len + 1, e->d_name, name_len + 1);
                remove_real(child);
            }
            bmem_free(child);
        }
        closedir(dir);
    }
    return std::remove(real) == 0 ? 0 : -1;
}

// Copies two disk files' bytes inside the kernel, checking every step.
// Returns 1 when it did the copy (r then tells whether it succeeded), 0 when
// the system cannot copy this way and nothing was written (the caller then
// copies through a buffer).
int copy_in_kernel(bfs_handle in, bfs_handle out, const char *src, const char *dest, int *r)
{
    bfs_file *fi = bfs_get_file(in);
    bfs_file *fo = bfs_get_file(out);
    if (!fi || !fo || !fi->stream || !fo->stream) return 0;
    const int in_fd = fileno(fi->stream), out_fd = fileno(fo->stream);
    bool any = false;
    for (;;) {
        const ssize_t n = copy_file_range(in_fd, nullptr, out_fd, nullptr, 1 << 30, 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0) return 1;
        // Before the first byte these mean that this pair of files cannot be
        // copied this way; afterwards every error fails the copy.
        if (!any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                     errno == EPERM))
            return 0;
        log_printf("bfs_copy_file: copying %s to %s failed: %s\n", src, dest, std::strerror(errno));
        *r = -1;
        return 1;
    }
}

} // namespace

char *bfs_make_filename(const char *path)
{
    if (!path) return nullptr;
    if (path[0] >= '1' && path[0] <= '9' && path[1] == ':' && path[2] == '/') {
        char dir[DIR_TEXT_MAX + 1];
        bool have_dir = true;
        switch (path[0]) {
        case '1':
            have_dir = make_work_dir(dir);
            break;
        case '2':
            have_dir = make_home_dir(dir);
            break;
        case '3':
            std::strcpy(dir, bfs_get_temp_path());
            break;
        default:
            return join_alloc("", path, "bfs_make_filename");
        }
        if (!have_dir) return nullptr;
        return join_alloc(dir, path + 3, "bfs_make_filename");
    }
    return join_alloc("", path, "bfs_make_filename");
}

const char *bfs_get_work_path()
{
    make_work_dir(t_work_text);
    return t_work_text;
}

const char *bfs_get_home_path()
{
    make_home_dir(t_home_text);
    return t_home_text;
}

int bfs_run_write_test()
{
    g_write_test_failed = 0;
    const bfs_handle h = bfs_open("1:/file_write_test", "wb");
    if (!h) {
        g_write_test_failed = 1;
        return -1;
    }
    bfs_close(h);
    bfs_remove("1:/file_write_test");
    return 0;
}

int bfs_open_archive_member(bfs_handle f, const char *real_path)
{
    bfs_file *file = bfs_get_file(f);
    if (!file || !real_path || std::strncmp(real_path, "vfs", 3) != 0) return 0;
    const char *sep = std::strstr(real_path, ":/");
    if (!sep) return 0;

    // The handle number is the text between "vfs" and the first ":", of
    // which at most 12 characters are read.
    char number[13];
    size_t n = 0;
    for (const char *p = real_path + 3; *p && *p != ':' && n < 12; p++)
        number[n++] = *p;
    number[n] = 0;
    const bfs_handle archive = string_to_int(number);
    if (archive == f || !bfs_get_file(archive)) return 0;

    const char *member = sep + 2;
    const size_t member_len = std::strlen(member);
    // An empty name would only ever match the zero blocks that end an
    // archive; it names no member.
    if (member_len == 0) return 0;

    bfs_rewind(archive);
    uint8_t header[TAR_BLOCK];
    for (;;) {
        const uint64_t got = bfs_read(header, 1, TAR_BLOCK, archive);
        if (got < TAR_NAME_LEN) return 0;

        const void *zero = std::memchr(header, 0, TAR_NAME_LEN);
        const size_t name_len =
            zero ? (size_t)(static_cast<const uint8_t *>(zero) - header) : TAR_NAME_LEN;
        const bool match = name_len == member_len && std::memcmp(header, member, name_len) == 0;

        if (got < TAR_BLOCK) {
            if (!match) return 0;
            log_printf("bfs_open: archive header of %s cut short\n", member);
            return -1;
        }
        const uint64_t size = parse_tar_size(header + TAR_SIZE_OFFSET);

        if (match) {
            if (size > bytes_left(archive)) {
                log_printf("bfs_open: member %s of %llu bytes is cut short by the archive end\n",
                           member, (unsigned long long)size);
                return -1;
            }
            uint8_t *data = static_cast<uint8_t *>(bmem_new(size, "bfs_open"));
            if (!data) {
                log_printf("bfs_open: no memory for member %s of %llu bytes\n", member,
                           (unsigned long long)size);
                return -1;
            }
            if (size > 0 && bfs_read(data, 1, size, archive) != size) {
                log_printf("bfs_open: member %s could not be read whole\n", member);
                bmem_free(data);
                return -1;
            }
            file->stream = nullptr;
            file->kind = BFS_MEMORY_FILE;
            file->data = data;
            file->data_owned = 1;
            file->position = 0;
            file->size = size;
            return 1;
        }

        const uint64_t skip = (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
        if (bfs_seek(archive, (int64_t)skip, 1) != 0) return 0;
    }
}

int bfs_is_special_file(const char *path)
{
    char *real = path ? bfs_make_filename(path) : nullptr;
    if (!real) return 0;
    struct stat st;
    const bool special = stat(real, &st) == 0 && !S_ISREG(st.st_mode);
    bmem_free(real);
    return special ? 1 : 0;
}

uint64_t bfs_get_file_size(const char *path)
{
    char *real = bfs_make_filename(path);
    if (!real) return 0;
    struct stat st;
    const bool have = stat(real, &st) == 0 && st.st_size > 0;
    bmem_free(real);
    if (have) return (uint64_t)st.st_size;

    const bfs_handle h = bfs_open(path, "rb");
    if (!h) return 0;
    bfs_seek(h, 0, 2);
    const int64_t size = bfs_tell(h);
    bfs_close(h);
    return size > 0 ? (uint64_t)size : 0;
}

int bfs_copy_file(const char *dest, const char *src)
{
    // Copying a file onto itself would truncate it before a byte is read.
    char *real_src = bfs_make_filename(src);
    char *real_dest = bfs_make_filename(dest);
    struct stat s1, s2;
    const bool same = real_src && real_dest && stat(real_src, &s1) == 0 &&
                      stat(real_dest, &s2) == 0 && s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
    bmem_free(real_src);
    bmem_free(real_dest);
    if (same) {
        log_printf("bfs_copy_file: %s and %s are the same file\n", src, dest);
        return -1;
    }
    // Only regular files are copied (archive members pass): a directory
    // opened for reading would give an empty copy, and a device might never
    // end.
    if (bfs_is_special_file(src)) {
        log_printf("bfs_copy_file: %s is not a regular file\n", src);
        return -1;
    }

    const bfs_handle in = bfs_open(src, "rb");
    if (!in) return -1;
    const bfs_handle out = bfs_open(dest, "wb");
    if (!out) {
        bfs_close(in);
        return -1;
    }
    int r = 0;
    const int in_copied = copy_in_kernel(in, out, src, dest, &r);
    uint8_t *buf = nullptr;
    if (!in_copied) {
        buf = static_cast<uint8_t *>(bmem_new(COPY_BUFFER_SIZE, "bfs_copy_file"));
        if (!buf) r = -1;
    }
    while (buf) {
        const uint64_t got = bfs_read(buf, 1, COPY_BUFFER_SIZE, in);
        if (got == 0) {
            // The end of the file and a failed read both give 0; only the
            // end counts as a whole copy.
            bfs_file *f = bfs_get_file(in);
            if (f && f->stream && std::ferror(f->stream)) {
                log_printf("bfs_copy_file: reading %s failed\n", src);
                r = -1;
            }
            break;
        }
        if (bfs_write(buf, 1, got, out) != got) {
            log_printf("bfs_copy_file: short write to %s\n", dest);
            r = -1;
            break;
        }
    }
    bmem_free(buf);
    bfs_close(in);
    // Buffered bytes reach the disk only now, so the close can fail too.
    if (bfs_close(out) != 0) {
        log_printf("bfs_copy_file: closing %s failed\n", dest);
        r = -1;
    }
    // A partial copy must not pass for the file; it goes again (only a
    // regular file: a device such as /dev/full stays).
    if (r != 0 && bfs_get_kind(dest) == BFS_KIND_FILE) bfs_remove_file(dest);
    return r;
}

int bfs_get_kind(const char *path)
{
    char *real = bfs_make_filename(path);
    if (!real) return BFS_KIND_NONE;
    // "name/" would make the system look through a link; the entry itself
    // is asked for.
    for (size_t len = std::strlen(real); len > 1 && real[len - 1] == '/'; len--)
        real[len - 1] = 0;
    struct stat st;
    int kind = BFS_KIND_NONE;
    if (lstat(real, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            kind = BFS_KIND_LINK;
        else if (S_ISDIR(st.st_mode))
            kind = BFS_KIND_DIRECTORY;
        else if (S_ISREG(st.st_mode))
            kind = BFS_KIND_FILE;
        else
            kind = BFS_KIND_OTHER;
    }
    bmem_free(real);
    return kind;
}

int bfs_remove_file(const char *path)
{
    char *real = bfs_make_filename(path);
    if (!real) return -1;
    for (size_t len = std::strlen(real); len > 1 && real[len - 1] == '/'; len--)
        real[len - 1] = 0;
    // unlink never removes a directory, and removes a link as a link.
    const int r = ::unlink(real) == 0 ? 0 : -1;
    bmem_free(real);
    return r;
}

int bfs_rename(const char *old_path, const char *new_path)
{
    char *from = bfs_make_filename(old_path);
    char *to = bfs_make_filename(new_path);
    const int r = (from && to && std::rename(from, to) == 0) ? 0 : -1;
    bmem_free(from);
    bmem_free(to);
    return r;
}

int bfs_remove(const char *path)
{
    char *real = bfs_make_filename(path);
    if (!real) return -1;
    // A trailing "/" would make the system resolve a symbolic link to the
    // directory it points at; "link/" names the link itself here.
    for (size_t len = std::strlen(real); len > 1 && real[len - 1] == '/'; len--)
        real[len - 1] = 0;
    const int r = remove_real(real);
    bmem_free(real);
    return r;
}

int bfs_mkdir(const char *path, unsigned int mode)
{
    char *real = bfs_make_filename(path);
    if (!real) return -1;
    const int r = ::mkdir(real, (mode_t)mode) == 0 ? 0 : -1;
    bmem_free(real);
    return r;
}

const char *bfs_get_filename_extension(const char *name)
{
    if (!name) return nullptr;
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

const char *bfs_get_filename_without_dir(const char *name)
{
    if (!name) return nullptr;
    const char *last = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\') last = p + 1;
    return last;
}
