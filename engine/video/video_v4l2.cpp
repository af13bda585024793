// device_bvideo: V4L2 capture with memory-mapped streaming buffers and the
// capture thread that hands each frame to the record's callback.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/video/video.h"

namespace {

// Captures YUYV frames from a V4L2 character device through memory-mapped buffers. Opening does
// the whole set-up: it agrees on a format, maps and queues the buffers, starts the stream and last
// the thread, which lends a filled buffer to the callback and then queues it again. Start and stop
// just switch the capturing flag under the record's mutex, so the stream keeps running between
// them and frames taken meanwhile go back to the driver unseen. Closing asks the thread to end and
// waits for it before stopping the stream and unmapping, because the thread reads the mapped
// buffers. A record keeps the call table it was opened with.
constexpr const char DEFAULT_DEVICE[] = "/dev/video0";
constexpr const char *const CAMERA_NAMES[] = {"camera", "camera_back", "camera_front"};

enum {
    WANTED_WIDTH = 640,
    WANTED_HEIGHT = 480,
    // The driver may grant another number than this. Two is the least accepted: one buffer can
    // then be filled while the callback reads the other.
    WANTED_BUFFERS = 4,
    MIN_BUFFERS = 2,
    RATE_PERIOD_MS = 1000,
    FRAME_TIMEOUT_MS = 2000,
    THREAD_WAIT_MS = 10000,
};

// The C library's open and ioctl are variadic, so their addresses do not fit the table's pointer
// types; these wrappers have the fixed signatures. Leaving out the mode is valid because the flags
// used here never create a file.
int libc_open(const char *path, int flags)
{
    return ::open(path, flags);
}

int libc_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

int libc_select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *timeout)
{
    return ::select(nfds, r, w, e, timeout);
}

int libc_stat(const char *path, struct stat *st)
{
    return ::stat(path, st);
}

// The initialisers are positional and must follow the field order of bvideo_io.
const bvideo_io LIBC_IO = {libc_open,   ::close,   libc_ioctl,       ::mmap,        ::munmap,
                           libc_select, libc_stat, FRAME_TIMEOUT_MS, THREAD_WAIT_MS};

// Read and written atomically, so a thread that sees a new pointer also sees the table's contents.
// Records keep this pointer, so a table must outlive the records opened with it.
const bvideo_io *g_io = &LIBC_IO;

// The error text of errno e, safe to use from several threads at once.
struct error_text {
    char buf[128];
    // The GNU strerror_r may return a constant string instead of filling buf, so its result is
    // kept. It may also point into buf, which ties the text to the life of this object.
    const char *text;
    explicit error_text(int e) { text = strerror_r(e, buf, sizeof buf); }
};

// The format must take the error number as %d and then its text as %s.
void log_errno(const char *format)
{
    // Saved first, since the calls that follow may change errno.
    const int e = errno;
    log_printf(format, e, error_text(e).text);
}

// A device request, repeated while a signal interrupts it.
int xioctl(const bvideo *v, unsigned long request, void *arg)
{
    int r;
    do {
        r = v->io->ioctl(v->fd, request, arg);
    } while (r == -1 && errno == EINTR);
    // After a failure errno still belongs to the last attempt, and callers test it for EINVAL.
    return r;
}

// The stream requests take a pointer to a plain int holding the buffer type, not to a structure.
int stream_request(const bvideo *v, unsigned long request)
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(v, request, &type);
}

// Unmaps every mapped buffer (a failure is logged and the rest are still
// unmapped) and frees the array. Buffers never mapped have no start.
void unmap_buffers(bvideo *v)
{
    for (int32_t i = 0; v->buffers && i < v->buffer_count; i++) {
        bvideo_buffer &b = v->buffers[i];
        // init_mmap zeroes the array before mapping, so if mapping buffer 2 of 4 fails, buffers 0
        // and 1 are unmapped here and 2 and 3 are skipped.
        if (!b.start) continue;
        if (v->io->munmap(b.start, b.length) == -1) log_errno("munmap error: %d, %s\n");
        b.start = nullptr;
    }
    bmem_free(v->buffers);
    v->buffers = nullptr;
    v->buffer_count = 0;
}

bool is_camera_name(const char *name)
{
    for (const char *c : CAMERA_NAMES)
        if (std::strcmp(name, c) == 0) return true;
    return false;
}

// Asks for 640 x 480 YUYV. A device that refuses the setting is used with
// the format it reports; one that does not deliver YUYV cannot be captured,
// since its frames would be converted as YUYV.
bool set_format(bvideo *v)
{
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(v, VIDIOC_G_FMT, &fmt) == -1) {
        log_errno("VIDIOC_G_FMT error: %d, %s\n");
        return false;
    }
    // Starting from the current format leaves the fields not set below at the device's own values.
    v4l2_format wanted = fmt;
    wanted.fmt.pix.width = WANTED_WIDTH;
    wanted.fmt.pix.height = WANTED_HEIGHT;
    wanted.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    // The driver may adjust the request and writes back what it chose, so a successful call can
    // still give another size, such as 320 x 240. After a refusal fmt keeps the format read above.
    if (xioctl(v, VIDIOC_S_FMT, &wanted) == -1)
        log_errno("VIDIOC_S_FMT error: %d, %s\n");
    else
        fmt = wanted;
    if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
        // The format's four characters, as the device names it.
        char code[5];
        for (int i = 0; i < 4; i++) {
            // The code's first character is in the lowest byte, so shifts of 0, 8, 16 and 24 give
            // the characters in reading order. Unprintable ones become '?' to keep the log
            // readable.
            const char c = (char)(fmt.fmt.pix.pixelformat >> (8 * i) & 0xFF);
            code[i] = c >= ' ' && c <= '~' ? c : '?';
        }
        code[4] = 0;
        log_printf("%s delivers %s frames, not YUYV\n", v->device_path, code);
        return false;
    }
    v->width = (int32_t)fmt.fmt.pix.width;
    v->height = (int32_t)fmt.fmt.pix.height;
    v->pixel_format = BVIDEO_PIXEL_YUYV;
    return true;
}

bool init_mmap(bvideo *v)
{
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = WANTED_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(v, VIDIOC_REQBUFS, &req) == -1) {
        if (errno == EINVAL)
            log_printf("%s does not support memory mapping\n", v->device_path);
        else
            log_errno("VIDIOC_REQBUFS error: %d, %s\n");
        return false;
    }
    // The request wrote the granted number back into req.count, and from here on that number
    // counts, not the one asked for.
    if (req.count < MIN_BUFFERS) {
        log_printf("Insufficient buffer memory on %s\n", v->device_path);
        return false;
    }
    v->buffers = bmem_new_array<bvideo_buffer>(req.count, "v4l2_init_mmap");
    if (!v->buffers) {
        log_printf("Out of memory\n");
        return false;
    }
    std::memset(v->buffers, 0, req.count * sizeof(bvideo_buffer));
    // Set before the first mapping, so that unmap_buffers also reaches the buffers of a set-up
    // that fails halfway.
    v->buffer_count = (int32_t)req.count;
    for (int32_t i = 0; i < v->buffer_count; i++) {
        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = (uint32_t)i;
        if (xioctl(v, VIDIOC_QUERYBUF, &buf) == -1) {
            log_errno("VIDIOC_QUERYBUF error: %d, %s\n");
            return false;
        }
        // The offset comes from VIDIOC_QUERYBUF and tells the driver which buffer is meant. The
        // mapping is shared because the process must see what the driver writes into it.
        void *p = v->io->mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, v->fd,
                              (off_t)buf.m.offset);
        if (p == MAP_FAILED) {
            log_errno("mmap error: %d, %s\n");
            return false;
        }
        v->buffers[i].start = p;
        v->buffers[i].length = buf.length;
    }
    return true;
}

// Hands a buffer to the driver to fill; its contents must not be read again until it has been
// dequeued.
bool queue_buffer(const bvideo *v, uint32_t index)
{
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    if (xioctl(v, VIDIOC_QBUF, &buf) == -1) {
        log_errno("VIDIOC_QBUF error: %d, %s\n");
        return false;
    }
    return true;
}

// Opens the V4L2 device of a character-device path; true when it streams
// and its thread runs. What was set up before a failure is left for
// open_device's undo.
bool start_device(bvideo *v, bool *streaming)
{
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    if (xioctl(v, VIDIOC_QUERYCAP, &cap) == -1) {
        if (errno == EINVAL)
            log_printf("%s is no V4L2 device\n", v->device_path);
        else
            log_errno("VIDIOC_QUERYCAP error: %d, %s\n");
        return false;
    }
    // The device's texts are fixed arrays that need not be terminated.
    log_printf("\tdriver: %.*s\n\tcard: %.*s \n\tbus_info: %.*s\n", (int)sizeof cap.driver,
               (const char *)cap.driver, (int)sizeof cap.card, (const char *)cap.card,
               (int)sizeof cap.bus_info, (const char *)cap.bus_info);
    log_printf("\tversion: %u.%u.%u\n", (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF,
               cap.version & 0xFF);
    log_printf("\tcapabilities: 0x%08x\n", cap.capabilities);
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        log_printf("%s is no video capture device\n", v->device_path);
        return false;
    }
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        log_printf("%s does not support streaming i/o\n", v->device_path);
        return false;
    }
    // The format comes first because the driver sizes its buffers by it.
    if (!set_format(v) || !init_mmap(v)) return false;
    for (int32_t i = 0; i < v->buffer_count; i++)
        if (!queue_buffer(v, (uint32_t)i)) return false;
    if (stream_request(v, VIDIOC_STREAMON) == -1) {
        log_errno("VIDIOC_STREAMON error: %d, %s\n");
        return false;
    }
    *streaming = true;
    // Cleared before the thread exists: a 1 left from an earlier close would end its loop at once.
    v->thread_exit = 0;
    // The thread uses the descriptor, the picture size and the buffer array without a lock, so it
    // is created after they are set.
    if (bthread_create(&v->thread, v4l2_dev_thread, v) != 0) {
        log_printf("Can't create v4l2 thread\n");
        return false;
    }
    return true;
}

} // namespace

const bvideo_io *bvideo_io_libc()
{
    return &LIBC_IO;
}

void bvideo_set_io(const bvideo_io *io)
{
    __atomic_store_n(&g_io, io ? io : &LIBC_IO, __ATOMIC_RELEASE);
}

const bvideo_io *bvideo_get_io()
{
    return __atomic_load_n(&g_io, __ATOMIC_ACQUIRE);
}

int32_t device_bvideo_open(bvideo *v, const char *name)
{
    v->io = bvideo_get_io();
    // A null name and the three camera names lead to the same default device. Any other name is
    // taken as a path, and the pointer itself is stored, so the string must last as long as
    // device_path is used.
    v->device_path = !name || is_camera_name(name) ? DEFAULT_DEVICE : name;
    v->is_device = 0;
    // Needed before start_device, whose thread may lock it as soon as it runs.
    bmutex_init(&v->mutex, 0);

    bool ok = false;
    struct stat st;
    if (v->io->stat(v->device_path, &st) == -1) {
        const int e = errno;
        log_printf("Cannot identify '%s': %d, %s\n", v->device_path, e, error_text(e).text);
    } else if (!S_ISCHR(st.st_mode)) {
        log_printf("Trying to open video file %s ...\n", v->device_path);
    } else {
        log_printf("Trying to open video device %s ...\n", v->device_path);
        // With a non-blocking descriptor a dequeue that finds no filled buffer returns at once
        // with an error; the waiting is left to select, which has a timeout.
        v->fd = v->io->open(v->device_path, O_RDWR | O_NONBLOCK);
        if (v->fd == -1) {
            const int e = errno;
            log_printf("Cannot open '%s': %d, %s\n", v->device_path, e, error_text(e).text);
        } else {
            v->io_method = BVIDEO_IO_MMAP;
            bool streaming = false;
            ok = start_device(v, &streaming);
            if (!ok) {
                // Undone in the reverse order of the set-up: the stream, the
                // mappings and their array, the descriptor.
                if (streaming) stream_request(v, VIDIOC_STREAMOFF);
                unmap_buffers(v);
                v->io->close(v->fd);
                v->fd = -1;
            }
        }
    }
    if (!ok) {
        log_printf("device_bvideo_open() error %d\n", -1);
        bmutex_destroy(&v->mutex);
        return -1;
    }
    v->is_device = 1;
    log_printf("device_bvideo_open() successful\n");
    return 0;
}

int32_t device_bvideo_close(bvideo *v)
{
    // Only an open record has a device and a mutex: a record closed before,
    // or whose opening failed, has neither left to release.
    if (!v->is_device) {
        log_printf("device_bvideo_close() error %d\n", -1);
        return -1;
    }
    v4l2_uninit_mmap(v);
    v->io->close(v->fd);
    v->fd = -1;
    v->is_device = 0;
    bmutex_destroy(&v->mutex);
    log_printf("device_bvideo_close() successful\n");
    return 0;
}

// The flag and the rate counters change under one lock, so the thread cannot count a frame against
// the old start time. frame_rate keeps its last value until a new period is complete.
int32_t device_bvideo_start(bvideo *v)
{
    bmutex_lock(&v->mutex);
    v->capturing = 1;
    v->last_rate_time = time_ticks();
    v->frame_counter = 0;
    bmutex_unlock(&v->mutex);
    return 0;
}

int32_t device_bvideo_stop(bvideo *v)
{
    // The capture thread holds this mutex throughout a callback, so a stop from another thread
    // waits for a running callback, and none begins afterwards until the next start.
    bmutex_lock(&v->mutex);
    v->capturing = 0;
    bmutex_unlock(&v->mutex);
    return 0;
}

// Fills in the values of a list ended by id 0. One known id is enough for 0: a list of width and
// an unknown id gets its width and succeeds, while an empty list gives -1.
int32_t device_bvideo_get_props(bvideo *v, bvideo_prop *props)
{
    bool known = false;
    for (bvideo_prop *p = props; p->id != 0; p++) {
        switch (p->id) {
        case BVIDEO_PROP_WIDTH:
            p->value = v->width;
            break;
        case BVIDEO_PROP_HEIGHT:
            p->value = v->height;
            break;
        case BVIDEO_PROP_PIXEL_FORMAT:
            p->value = BVIDEO_PIXEL_YUYV;
            break;
        case BVIDEO_PROP_FPS:
            p->value = v->frame_rate;
            break;
        default:
            // The focus mode and unknown ids keep what the caller put in.
            continue;
        }
        known = true;
    }
    return known ? 0 : -1;
}

void bvideo_count_frame(bvideo *v, uint32_t now)
{
    // The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 0x200 it is 768
    // ms. With a frame every 40 ms from time 0, the frames at 40 to 1000 count to 25, and the one
    // at 1040 sets the rate to 25.
    if (now - v->last_rate_time > RATE_PERIOD_MS) {
        v->frame_rate = v->frame_counter;
        v->last_rate_time = now;
        // The current frame is the first of the new period.
        v->frame_counter = 1;
    } else {
        v->frame_counter++;
    }
}

void *v4l2_dev_thread(void *record)
{
    bvideo *v = static_cast<bvideo *>(record);
    // YUYV takes two bytes per pixel, so 640 x 480 needs 614400 bytes. The product is formed in 64
    // bits so that a large size does not overflow.
    const uint64_t frame_bytes = (uint64_t)v->width * (uint64_t)v->height * 2;
    while (!v->thread_exit) {
        // select overwrites the descriptor set and, on Linux, the timeout, so both are made anew
        // in each round.
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(v->fd, &fds);
        timeval tv;
        tv.tv_sec = v->io->frame_timeout_ms / 1000;
        // The remainder goes into microseconds: 2500 ms becomes 2 s and 500000 us.
        tv.tv_usec = (v->io->frame_timeout_ms % 1000) * 1000;
        const int r = v->io->select(v->fd + 1, &fds, nullptr, nullptr, &tv);
        if (r == -1) {
            if (errno == EINTR) continue;
            log_errno("v4l2_dev_thread: select error: %d, %s\n");
            break;
        }
        // A wait without a frame ends the thread, but the record stays open and its stream and
        // buffers are still released by closing.
        if (r == 0) {
            log_printf("v4l2_dev_thread: select timeout\n");
            break;
        }

        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(v, VIDIOC_DQBUF, &buf) == -1) {
            log_errno("VIDIOC_DQBUF error: %d, %s\n");
            continue;
        }
        // The index and the byte count come from the device; a frame is
        // only handed on when it lies in a mapped buffer and holds the
        // whole picture, since the callback reads width x height x 2 bytes.
        if (buf.index >= (uint32_t)v->buffer_count) {
            log_printf("VIDIOC_DQBUF error: buffer %u of %d\n", buf.index, v->buffer_count);
            continue;
        }
        const bvideo_buffer &b = v->buffers[buf.index];
        const bool whole = buf.bytesused >= frame_bytes && buf.bytesused <= b.length;

        // Read once, so that the lock released below is the one taken here even if the record's
        // pointer changes in between.
        bmutex *outer = __atomic_load_n(&v->callback_lock, __ATOMIC_ACQUIRE);
        if (outer) bmutex_lock(outer);
        bmutex_lock(&v->mutex);
        if (v->capturing && v->callback && whole) {
            bvideo_count_frame(v, time_ticks());
            // The callback sees the mapped buffer itself, not a copy, so it must copy whatever it
            // wants to keep.
            v->frame = b.start;
            v->frame_size = buf.bytesused;
            v->callback(v);
            v->frame = nullptr;
        }
        bmutex_unlock(&v->mutex);
        if (outer) bmutex_unlock(outer);

        // Queued after the callback, since the driver may then overwrite the buffer. Frames that
        // were not handed on are queued too, or the driver would run out of buffers to fill.
        queue_buffer(v, buf.index);
    }
    v->thread_exit = 0;
    return nullptr;
}

void v4l2_uninit_mmap(bvideo *v)
{
    if (v->io_method != BVIDEO_IO_MMAP) return;
    // The thread tests this flag once per round, so it may first sit out a wait in select. The
    // default 10 s wait for its end is longer than the 2 s frame wait for that reason.
    v->thread_exit = 1;
    bthread_destroy(&v->thread, v->io->thread_wait_ms);
    // Streaming stops before the unmapping, so that the driver has given up the buffers when their
    // mappings go.
    stream_request(v, VIDIOC_STREAMOFF);
    unmap_buffers(v);
}
