// bvideo: camera capture. A capture record owned by the caller, opened on a
// V4L2 device with memory-mapped streaming, whose capture thread hands each
// frame to the record's callback between start and stop; the engine-level
// functions check and lock, the device functions hold the V4L2 code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "engine/base/thread.h"

struct bvideo;
struct bvideo_io;

typedef void (*bvideo_callback)(bvideo *v);

enum {
    BVIDEO_PIXEL_YUYV = 0,   // packed Y0 U Y1 V, the only format the device layer delivers
    BVIDEO_PIXEL_PLANAR = 1, // a luma plane followed by chroma that is not converted to colour
    BVIDEO_PIXEL_NV12 = 2,   // a luma plane, then interleaved chroma pairs P, Q
    BVIDEO_PIXEL_NV21 = 3,   // a luma plane, then interleaved chroma pairs Q, P
};

enum {
    BVIDEO_OUT_GREY = 5,  // one byte of luma per pixel
    BVIDEO_OUT_COLOR = 6, // one 0x00BBGGRR word per pixel
};

enum {
    BVIDEO_PROP_WIDTH = 1,
    BVIDEO_PROP_HEIGHT = 2,
    BVIDEO_PROP_PIXEL_FORMAT = 3,
    BVIDEO_PROP_FPS = 4,
    BVIDEO_PROP_FOCUS_MODE = 5,
};

enum { BVIDEO_IO_MMAP = 1 };

struct bvideo_prop {
    int32_t id; // 0 ends a list
    int64_t value;
};

struct bvideo_buffer {
    void *start;
    size_t length;
};

// Fields are grouped by size so that the record, with the VM's few fields
// after it, fits the 240 bytes of a video container.
struct bvideo {
    char *name;
    int32_t flags;
    int32_t width;
    int32_t height;
    int32_t pixel_format;
    int32_t capture_angle; // quarter turns of the camera against the screen; 0 here
    int32_t frame_rate;
    bvideo_callback callback;
    void *user_data;
    void *frame; // valid during the callback only
    int64_t frame_size;
    const char *device_path; // "/dev/video0" or the name
    const bvideo_io *io;     // the device calls of this record, fixed when it opens
    int32_t fd;
    int32_t io_method;
    int32_t buffer_count;
    int32_t frame_counter;
    uint32_t last_rate_time;
    uint8_t is_device; // set while the record is open on a character device
    volatile uint8_t thread_exit;
    volatile uint8_t capturing;
    bvideo_buffer *buffers;
    bthread thread;
    bmutex mutex;
    // A lock shared by several records whose callbacks must not run at the
    // same time; the capture thread takes it before the device mutex.
    bmutex *callback_lock;
};

// The global set-up and shutdown of capture; there is nothing to do on this
// platform, and both give 0.
int32_t bvideo_global_init();
int32_t bvideo_global_deinit();

int32_t bvideo_open(bvideo *v, const char *name, int32_t flags, bvideo_callback callback,
                    void *user_data);
int32_t bvideo_close(bvideo *v);
int32_t bvideo_start(bvideo *v);
int32_t bvideo_stop(bvideo *v);
// Makes the callbacks of every record given the same lock run one at a
// time. Called between bvideo_open and bvideo_start; null removes it.
void bvideo_set_callback_lock(bvideo *v, bmutex *lock);
int32_t bvideo_get_props(bvideo *v, bvideo_prop *props);
int32_t bvideo_get_props_device(bvideo *v, bvideo_prop *props);
int32_t bvideo_set_props(bvideo *v, bvideo_prop *props);

// Converts one frame of w x h pixels in the given pixel format into grey
// bytes (BVIDEO_OUT_GREY) or colour words (BVIDEO_OUT_COLOR); 0 or -1.
int32_t bvideo_pixel_convert(const void *src, int32_t w, int32_t h, int32_t format, void *dst,
                             int32_t type);

// ---------------------------------------------------------------------------
// The device layer

// How the device layer reaches the device: every system call it makes goes
// through one of these, and it waits with these timeouts. The default is
// the C library with a 2 s wait for a frame and a 10 s wait for the capture
// thread to end; tests put a simulated device in its place.
struct bvideo_io {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*select)(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout);
    int (*stat)(const char *path, struct stat *st);
    int32_t frame_timeout_ms;
    int32_t thread_wait_ms;
};

const bvideo_io *bvideo_io_libc();
// The table records opened from now on use; null restores the C library.
void bvideo_set_io(const bvideo_io *io);
const bvideo_io *bvideo_get_io();

int32_t device_bvideo_open(bvideo *v, const char *name);
int32_t device_bvideo_close(bvideo *v);
int32_t device_bvideo_start(bvideo *v);
int32_t device_bvideo_stop(bvideo *v);
int32_t device_bvideo_get_props(bvideo *v, bvideo_prop *props);
void *v4l2_dev_thread(void *record);
void v4l2_uninit_mmap(bvideo *v);

// Counts one frame arriving at `now` (milliseconds) into the frame-rate
// measure: when more than 1000 ms (unsigned) have passed since the last
// update, the rate becomes the frames counted since then.
void bvideo_count_frame(bvideo *v, uint32_t now);
