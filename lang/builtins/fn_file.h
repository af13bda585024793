// File and stream built-ins.
//
// Loading and saving whole containers, the file layer's streams on disk
// files, on containers (memory streams) and on the standard streams, byte,
// line and block input and output, directory listings, file management,
// disk 0 (a TAR archive open as a stream) and extended attributes.
//
// File lists live in containers as native records of the file-list kind:
// the file-list built-ins refuse a container that is not one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/fs.h"
#include "lang/vm/vm.h"

// The record behind a file list: the texts it was made with and the
// directory search with its current entry.
struct vel_vm_flist {
    char *path;
    char *mask; // null: every name
    bfs_find_record find;
    const char *name; // the current entry's name in find, null when none
    int32_t type;     // 0 file, 1 directory
};

// 35 load(name, options = 0) and 36 fload(stream, options = 0): a new container, -1.
void fn_load(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_fload(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 37 save(container, name, format, options = 0) and 38 fsave(container,
// stream, format, options = 0): 0 saved, -1.
void fn_save(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_fsave(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 39 get_real_path(name): a new text container, -1.
void fn_get_real_path(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 40 new_flist(directory, mask = none): a new file-list container, -1.
void fn_new_flist(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 41 remove_flist(list): no result.
void fn_remove_flist(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 42 get_flist_name(list): a new text container with the current name, -1.
void fn_get_flist_name(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 43 get_flist_type(list): 0 file, 1 directory, -1 no list.
void fn_get_flist_type(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 44 flist_next(list): 1 with a next entry, 0 at the end.
void fn_flist_next(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 45 get_file_size(name): bytes, 0.
void fn_get_file_size(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 46 remove_file(name), 47 rename_file(old, new), 48 copy_file(source,
// destination), 49 create_directory(name, mode = 0777): 0 done, -1.
void fn_remove_file(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_rename_file(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_copy_file(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_create_directory(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm);
// 50 set_disk0(stream): no result; 51 get_disk0: the stream.
void fn_set_disk0(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_get_disk0(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 52 fopen(name, mode) and 53 fopen_mem(container): a stream, 0.
void fn_fopen(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_fopen_mem(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 54 fclose(stream): the file layer's close result, -1 without a stream.
void fn_fclose(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 55 fputc(byte, stream = STDOUT) and 56 fputs(text, stream = STDOUT).
void fn_fputc(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
void fn_fputs(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 57 fwrite, 59 fgets, 60 fread(container, bytes, stream, offset = 0).
void fn_fwrite(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 58 fgetc(stream = STDIN): the byte, -1 at the end.
void fn_fgetc(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 61 feof, 62 fflush, 64 ftell(stream).
void fn_feof(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 63 fseek(stream, offset, origin).
void fn_fseek(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);
// 65 setxattr(name, attribute, data, size, flags): 0, -1.
void fn_setxattr(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm);

// Brings the container behind a memory stream up to date with the stream's
// current block and size after the stream was written, since growth may
// have moved the block. Every built-in that writes to a stream calls it;
// it does nothing for other streams.
void fn_file_stream_written(bfs_handle stream, vel_vm *vm);
