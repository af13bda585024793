// bfs: the engine's file layer. Handles 1..256 over disk files and memory
// files, virtual-disk paths ("1:/", "2:/", "3:/"), TAR archive members
// opened through "vfs%d:/name" paths, directory search with extension masks,
// whole-file operations and file-format detection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>

typedef int32_t bfs_handle;  // 1..256; 0 means failure

enum { BFS_MAX_HANDLES = 256, BFS_MAX_DISKS = 32 };

// The standard streams' handles, open from bfs_init on. Closing one flushes
// the system stream and frees the handle; the system stream stays open.
enum { BFS_STDIN = 256, BFS_STDOUT = 255, BFS_STDERR = 254 };

enum bfs_file_kind { BFS_DISK_FILE = 0, BFS_MEMORY_FILE = 1 };

struct bfs_file {
    char *real_path;     // null for a memory file opened over a buffer
    FILE *stream;        // null for a memory file
    int32_t kind;        // bfs_file_kind
    uint8_t *data;       // a memory file's bytes (memory-manager block)
    uint8_t data_owned;  // 1: the layer frees data on close
    uint64_t position;
    uint64_t size;
    uint64_t user_value;
};

struct bfs_find_record {
    char *path;          // caller: directory path ending in "/"; then the real path
    const char *mask;    // "/"-separated lower-case extensions, or null
    char name[4096];
    int32_t is_directory;
    DIR *dir;
    struct dirent *entry;
    char dir_path[2048];
};

enum bfs_file_format {
    BFS_FORMAT_UNKNOWN = 0,
    BFS_FORMAT_WAVE = 1,
    BFS_FORMAT_AIFF = 2,
    BFS_FORMAT_OGG = 3,
    BFS_FORMAT_MP3 = 4,
    BFS_FORMAT_FLAC = 5,
    BFS_FORMAT_MIDI = 6,
    BFS_FORMAT_JPEG = 7,
    BFS_FORMAT_PNG = 8,
    BFS_FORMAT_GIF = 9,
    BFS_FORMAT_AVI = 10,
    BFS_FORMAT_ZIP = 11,
    BFS_FORMAT_VELMCONTAINER = 12,
};

extern int32_t bfs_disk_count;

void bfs_init();
void bfs_deinit();

bfs_handle bfs_open(const char *name, const char *mode);
bfs_handle bfs_open_in_memory(void *data, uint64_t size);
int bfs_close(bfs_handle f);
uint64_t bfs_read(void *dest, uint64_t item_size, uint64_t count, bfs_handle f);
uint64_t bfs_write(const void *src, uint64_t item_size, uint64_t count, bfs_handle f);
int bfs_getc(bfs_handle f);
// Reads one line: bytes up to a line feed or carriage return (read, not
// stored), the end of the file, or until room - 1 bytes are stored, and puts
// a zero byte after them. Returns the number of bytes stored; room 0 reads
// and stores nothing.
uint64_t bfs_read_line(void *dest, uint64_t room, bfs_handle f);
int bfs_putc(int c, bfs_handle f);
int bfs_seek(bfs_handle f, int64_t offset, int origin);
void bfs_rewind(bfs_handle f);
int64_t bfs_tell(bfs_handle f);
int bfs_eof(bfs_handle f);
int bfs_flush(bfs_handle f);
int bfs_get_type(bfs_handle f);
void *bfs_get_data(bfs_handle f);
uint64_t bfs_get_data_size(bfs_handle f);
void bfs_set_user_data(bfs_handle f, uint64_t value);
uint64_t bfs_get_user_data(bfs_handle f);

int bfs_find_first(bfs_find_record *fs);
int bfs_find_next(bfs_find_record *fs);
void bfs_find_close(bfs_find_record *fs);
int bfs_check_mask(const char *name, const bfs_find_record *fs);

void bfs_refresh_disks();
const char *bfs_get_disk_name(int disk);
int bfs_get_current_disk();
const char *bfs_get_temp_path();

char *bfs_make_filename(const char *path);
const char *bfs_get_work_path();
const char *bfs_get_home_path();
uint64_t bfs_get_file_size(const char *path);
// 1 when path names something on disk that is not a regular file (a
// directory, a FIFO, a device, a socket): reading it as a file fails, or
// blocks until a writer comes. 0 for regular files and for whatever stat
// cannot see (archive members, missing files).
int bfs_is_special_file(const char *path);

// Copies a regular file into dest (created or truncated). 0 only when every
// read, every write and the close succeeded; on any failure the partial
// destination is removed and -1 returned.
int bfs_copy_file(const char *dest, const char *src);
// What the path names, without following a final symbolic link.
enum bfs_entry_kind {
    BFS_KIND_NONE = 0, // nothing there (or the path cannot be converted)
    BFS_KIND_FILE = 1,
    BFS_KIND_DIRECTORY = 2,
    BFS_KIND_LINK = 3,
    BFS_KIND_OTHER = 4, // a device, pipe or socket
};
int bfs_get_kind(const char *path);
// Removes a file or a symbolic link (the link, not its target); never a
// directory. 0 on success, -1 otherwise.
int bfs_remove_file(const char *path);
int bfs_rename(const char *old_path, const char *new_path);
int bfs_remove(const char *path);
int bfs_mkdir(const char *path, unsigned int mode);
const char *bfs_get_filename_extension(const char *name);
const char *bfs_get_filename_without_dir(const char *name);

int bfs_get_file_format(const char *name, bfs_handle f);
const char *bfs_get_mime_type(int format);

// Shared between the file layer's own sources.
//
// The record behind a handle, or null when the handle is outside 1..256 or
// names an empty slot.
bfs_file *bfs_get_file(bfs_handle f);
// Looks for the archive member named by a "vfs<handle>:/<member>" real path
// and, when found, turns the record of handle f into an owned memory file
// holding the member. Returns 1 when the record became the member, 0 when the
// path names no open archive or no such member (the caller then opens the
// path as an ordinary file), -1 when the member is there but cannot be read
// whole (the open must fail).
int bfs_open_archive_member(bfs_handle f, const char *real_path);
// The start-up write test: lets "1:/" mean the home directory when
// "1:/file_write_test" cannot be created. Returns 0 when the test passed.
int bfs_run_write_test();
