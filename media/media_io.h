// media_io: the small bounded file helpers shared by the codecs, and the
// container readers and writers of each format: the adapters between the
// codecs' plain records (media_codec.h) and containers, the raw bytes, and
// the container file, which is the container's own serialisation.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"
#include "media/media_codec.h"

// The file's size, with the read position put back where it was; -1 when
// the size cannot be taken.
int64_t media_file_size(int32_t f);
// Bytes from the current position to the end of the file; 0 when unknown.
uint64_t media_bytes_left(int32_t f);
// Reads exactly n bytes; false on a short read.
bool media_read(int32_t f, void *dest, uint64_t n);
// Writes exactly n bytes; false on a short write.
bool media_write(int32_t f, const void *src, uint64_t n);
// Moves the read position forward by n bytes, never past the end of the
// file; false when fewer than n bytes are left.
bool media_skip(int32_t f, uint64_t n);

// The most bytes one file load may create (its containers, frames and
// working buffers): the profile key "max_load_mb" in MiB, default
// MEDIA_DEFAULT_LOAD_MB. Sizes in files are outside bytes: a few bytes of
// header may claim gigabytes that the file never holds.
enum { MEDIA_DEFAULT_LOAD_MB = 256 };
uint64_t media_load_limit();
// The log that sends a codec's messages to the VM's log (and the engine
// log); with a null vm, to the engine log alone. The limit of one load is
// checked by media_load_fits (media_codec.h).
media_log media_vm_log(vel_vm *vm);

// The container readers: a new container of vm, or -1. Each starts at the
// beginning of the open engine file f and leaves it open.
int32_t vel_vm_load_raw(int32_t f, vel_vm *vm);
int32_t vel_vm_load_container_file(int32_t f, vel_vm *vm);
int32_t vel_vm_load_png(int32_t f, vel_vm *vm);
int32_t vel_vm_load_gif(int32_t f, uint32_t options, vel_vm *vm);
int32_t vel_vm_load_jpeg(int32_t f, vel_vm *vm);
int32_t vel_vm_load_wave(int32_t f, vel_vm *vm);
int32_t vel_vm_load_aiff(int32_t f, vel_vm *vm);

// The writers, on an existing container with data: 0, or -1.
int32_t vel_vm_save_raw(int32_t cnum, int32_t f, vel_vm *vm);
int32_t vel_vm_save_container_file(int32_t cnum, int32_t f, vel_vm *vm);
int32_t vel_vm_save_png(int32_t cnum, int32_t f, vel_vm *vm);
int32_t vel_vm_save_gif(int32_t cnum, int32_t f, uint32_t options, vel_vm *vm);
int32_t vel_vm_save_jpeg(int32_t cnum, int32_t f, uint32_t options, vel_vm *vm);
int32_t vel_vm_save_wave(int32_t cnum, int32_t f, vel_vm *vm);

// Container file helpers: writes a chunk's name with its NUL and its 8-byte
// length (0, or -1 on a short write); compares two strings, 0 also when
// either is null.
int32_t vel_vm_save_chunk_header(uint64_t length, const char *name, int32_t f);
int32_t null_safe_strcmp(const char *a, const char *b);

// Sound file helpers: reverses n bytes in place; compares two 4-byte chunk
// identifiers (0 when equal or when either is null).
void vel_vm_swap_bytes(void *bytes, int32_t n);
int32_t vel_vm_chunk_id_compare(const void *a, const void *b);

// The JPEG parameters that a save options word asks for.
struct jpeg_save_params;
void vel_vm_jpeg_params_from_options(uint32_t options, jpeg_save_params *params);
