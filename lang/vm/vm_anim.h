// Animation frames: the hidden data of a container, a list of zlib-packed images.
//
// The hidden data (`hdata` of the container's optional record) is one memory
// block whose first byte is its kind. Kind 0 is an animation laid out as
// vel_vm_anim_hdata; any other kind is an opaque block of its own length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

enum { VEL_HDATA_ANIM = 0 };

struct vel_vm_anim_frame {
    int32_t type;  // element type of the frame; -1 means the container's
    int32_t xsize; // -1 means the container's
    int32_t ysize; // -1 means the container's
    void *data;    // zlib stream (owned); its byte length is the block's size
};

struct vel_vm_anim_hdata {
    uint8_t kind; // VEL_HDATA_ANIM
    uint32_t frames_num;
    vel_vm_anim_frame *frames; // frames_num entries (owned), or null
};

static_assert(sizeof(vel_vm_anim_hdata) == 16, "kind-0 hidden data is a 16-byte block");

// A hidden-data block as an animation: the block itself when it is of kind 0
// and long enough for the record, else null (an opaque block).
vel_vm_anim_hdata *vel_vm_anim_of_block(void *block);

// Playback counts time in 1/50000 s, the ticks of time_ticks_hires.
enum { VEL_ANIM_TICKS_PER_SECOND = 50000 };

// The clock of playback. It defaults to time_ticks_hires; a test sets its own
// so that frames chosen by time are exact, and null brings the default back.
typedef uint32_t (*vel_vm_anim_clock_fn)();
void vel_vm_anim_set_clock(vel_vm_anim_clock_fn clock);
uint32_t vel_vm_anim_ticks();

// Apart from creation, every function below fails (with its failure result)
// for a number outside 0..16383, an empty slot, or a container without
// hidden data; the frame operations also need an animation (kind 0) whose
// frame array is there and a frame number from 0 to frames_num - 1.

// Gives the container a new zeroed hidden-data block of length bytes whose
// first byte is kind (an animation needs at least the 16 bytes of its
// record), replacing any it had. 0, or -1.
int32_t vel_vm_create_container_hdata(int32_t number, uint8_t kind, size_t length, vel_vm *vm);
// Deep copy of src's hidden data into dest, replacing dest's. 0, or -1.
int32_t vel_vm_clone_container_hdata(int32_t dest, int32_t src, vel_vm *vm);
// Frees the frames' streams, the frame array and the block.
void vel_vm_remove_container_hdata(int32_t number, vel_vm *vm);

// frames_num of an animation with a frame array, else 0.
int32_t vel_vm_get_container_hdata_frames(int32_t number, vel_vm *vm);
// The frame's type, xsize and ysize as stored (-1 meaning the container's);
// each out pointer may be null. 0, or -1.
int32_t vel_vm_get_container_hdata_frame_info(int32_t number, int32_t frame, int32_t *type,
                                              int32_t *xsize, int32_t *ysize, vel_vm *vm);
// Bytes the frame takes unpacked, with -1 fields taken from the container:
// the size of the buffer vel_vm_container_hdata_unpack_frame_to_buf needs.
// -1 for a missing frame or one whose type or size is not valid.
int64_t vel_vm_get_container_hdata_frame_bytes(int32_t number, int32_t frame, vel_vm *vm);

// The frame to show: the "frame" counter, limited by "repeat" when the
// animation does not repeat forever, modulo the frame count. 0 on failure.
uint32_t vel_vm_container_hdata_get_frame(int32_t number, vel_vm *vm);
// Advances a playing animation by the clock; stops it after (repeat + 1)
// passes. The frame to show, or -1 when nothing changes.
int32_t vel_vm_container_hdata_autoplay(int32_t number, vel_vm *vm);

// Makes the container the size and type of the current frame and unpacks the
// frame into its data. A frame that cannot be unpacked leaves the container
// as it was. 0, or -1.
int32_t vel_vm_container_hdata_unpack_frame(int32_t number, vel_vm *vm);
// Inflates frame number frame into buf, which holds the frame's byte size
// (vel_vm_get_container_hdata_frame_bytes); no more is ever written. 0, or
// -1 when the stream is damaged or does not hold exactly that many bytes.
int32_t vel_vm_container_hdata_unpack_frame_to_buf(int32_t number, int32_t frame, void *buf,
                                                   vel_vm *vm);
// Replaces frame number frame with a packed copy of xsize * ysize elements of
// type type read from buf (-1 for any of the three means the container's and
// is stored as -1). 0, or -1 with the frame unchanged.
int32_t vel_vm_container_hdata_pack_frame_from_buf(int32_t number, int32_t frame, const void *buf,
                                                   int32_t type, int32_t xsize, int32_t ysize,
                                                   vel_vm *vm);
// The most bytes the packed stream of a frame of bytes bytes can take while
// it is made: zlib's worst case for the stream and the room it grows in.
uint64_t vel_vm_anim_packed_bytes_max(uint64_t bytes);
// Packs the container's data, with its type and size, into the current frame.
int32_t vel_vm_container_hdata_pack_frame(int32_t number, vel_vm *vm);
// Inserts a copy of the current frame after it; the counter stays, so the
// same picture is shown. 0, or -1 with the frames unchanged.
int32_t vel_vm_container_hdata_clone_frame(int32_t number, vel_vm *vm);
// Removes the current frame when there are at least two. 0, or -1.
int32_t vel_vm_container_hdata_remove_frame(int32_t number, vel_vm *vm);

// The hidden data in a container file ("hdata" chunk), integers little-endian:
//
//     kind 0:      kind (1) | N (4) | N x [type (1) | xsize (8) | ysize (8) | L (8) | stream (L)]
//     other kinds: the whole opaque block
//
// Bytes the serialisation takes; 0 without hidden data.
size_t vel_vm_get_container_hdata_size(int32_t number, vel_vm *vm);
// Writes the serialisation to an open file; the bytes written, which are
// fewer than the size above when a write fails.
size_t vel_vm_save_container_hdata(int32_t number, int32_t file, vel_vm *vm);
// Reads a chunk of length bytes from an open file and gives the container
// the hidden data it holds, replacing any it had. Every count and size is
// held against the bytes left in the chunk; a damaged chunk is logged and
// the container keeps what it had. Returns length when the chunk was taken,
// 0 when it was refused (the file is then left somewhere inside the chunk).
size_t vel_vm_load_container_hdata(int32_t number, int32_t file, size_t length, vel_vm *vm);
