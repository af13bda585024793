// A simulated V4L2 camera for the capture tests and benchmarks: a device
// table for bvideo_set_io whose requests act on malloc'ed buffers, with an
// eventfd as the descriptor the capture thread waits on. A frame is "taken"
// by writing one count to the eventfd, either by the test (push) or by a
// generator thread while the stream is on; dequeuing reads one count and
// fills the oldest queued buffer with the next frame of the material.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/video/video.h"

struct video_double_config {
    uint32_t width = 320; // the format the device reports before any setting
    uint32_t height = 240;
    bool keep_size = false; // a setting keeps the size instead of taking 640 x 480
    uint32_t set_pixelformat = V4L2_PIX_FMT_YUYV; // what a setting leaves
    bool fail_set_format = false;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    uint32_t grant = 4;             // buffers granted for the 4 asked
    unsigned long fail_request = 0; // a request that fails with fail_errno
    int fail_errno = EIO;
    int fail_mmap_at = -1;     // the mapping of this buffer fails
    int64_t bytesused = -1;    // bytes reported per frame; -1: the frame's size
    int frame_interval_ms = 0; // > 0: a frame this often while the stream is on
    bool copy_frames = true;   // fill buffers per frame (off: filled once)
    int32_t frame_timeout_ms = 2000;
    int32_t thread_wait_ms = 10000;
};

struct video_double_counts {
    std::atomic<int> opens{0}, closes{0}, maps{0}, unmaps{0}, streamons{0}, streamoffs{0};
    std::atomic<int> qbufs{0}, dqbufs{0}, requests{0};
};

// One opened device: its descriptor, format, buffers and stream.
struct video_double_dev {
    int fd = -1;
    uint32_t width = 0, height = 0, pixelformat = V4L2_PIX_FMT_YUYV;
    std::vector<void *> buffers;
    size_t buffer_length = 0;
    std::deque<uint32_t> queued;
    size_t next_frame = 0;
    std::atomic<bool> streaming{false};
    std::thread generator;
};

struct video_double {
    video_double_config cfg;
    video_double_counts counts;      // over every device opened
    std::vector<std::string> frames; // the material, cycled
    bvideo_io io;
    std::mutex m;
    std::vector<video_double_dev *> devs;
};

inline video_double *&video_double_current()
{
    static video_double *d = nullptr;
    return d;
}

namespace video_double_impl {

inline int fail(int e)
{
    errno = e;
    return -1;
}

inline video_double_dev *dev_of(video_double *d, int fd)
{
    std::lock_guard<std::mutex> lock(d->m);
    for (video_double_dev *v : d->devs)
        if (v->fd == fd) return v;
    return nullptr;
}

inline void stop_generator(video_double_dev *v)
{
    v->streaming = false;
    if (v->generator.joinable()) v->generator.join();
}

inline void free_dev(video_double_dev *v)
{
    stop_generator(v);
    if (v->fd >= 0) close(v->fd);
    for (void *b : v->buffers)
        std::free(b);
    delete v;
}

inline void generate(video_double_dev *v, int interval_ms)
{
    while (v->streaming) {
        const uint64_t one = 1;
        if (write(v->fd, &one, sizeof one) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

inline int d_open(const char *, int)
{
    video_double *d = video_double_current();
    video_double_dev *v = new video_double_dev();
    v->fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE);
    v->width = d->cfg.width;
    v->height = d->cfg.height;
    d->counts.opens++;
    std::lock_guard<std::mutex> lock(d->m);
    d->devs.push_back(v);
    return v->fd;
}

inline int d_close(int fd)
{
    video_double *d = video_double_current();
    video_double_dev *v = dev_of(d, fd);
    if (!v) return fail(EBADF);
    d->counts.closes++;
    {
        std::lock_guard<std::mutex> lock(d->m);
        for (size_t i = 0; i < d->devs.size(); i++)
            if (d->devs[i] == v) d->devs.erase(d->devs.begin() + (long)i);
    }
    free_dev(v);
    return 0;
}

inline int d_stat(const char *, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0660;
    return 0;
}

inline void fill_format(const video_double_dev *v, v4l2_format *f)
{
    f->fmt.pix.width = v->width;
    f->fmt.pix.height = v->height;
    f->fmt.pix.pixelformat = v->pixelformat;
    f->fmt.pix.bytesperline = v->width * 2;
    f->fmt.pix.sizeimage = v->width * v->height * 2;
}

inline int dequeue(video_double *d, video_double_dev *v, v4l2_buffer *b)
{
    uint64_t n = 0;
    if (read(v->fd, &n, sizeof n) < 0) return fail(EAGAIN);
    std::lock_guard<std::mutex> lock(d->m);
    if (v->queued.empty()) return fail(EAGAIN);
    const uint32_t index = v->queued.front();
    v->queued.pop_front();
    size_t size = v->buffer_length;
    if (!d->frames.empty()) {
        const std::string &f = d->frames[v->next_frame++ % d->frames.size()];
        size = std::min(f.size(), v->buffer_length);
        if (d->cfg.copy_frames) std::memcpy(v->buffers[index], f.data(), size);
    }
    b->index = index;
    b->bytesused = d->cfg.bytesused >= 0 ? (uint32_t)d->cfg.bytesused : (uint32_t)size;
    d->counts.dqbufs++;
    return 0;
}

inline int d_ioctl(int fd, unsigned long request, void *arg)
{
    video_double *d = video_double_current();
    video_double_dev *v = dev_of(d, fd);
    if (!v) return fail(EBADF);
    d->counts.requests++;
    if (request == d->cfg.fail_request) return fail(d->cfg.fail_errno);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        v4l2_capability *c = static_cast<v4l2_capability *>(arg);
        std::memset(c, 0, sizeof *c);
        std::memcpy(c->driver, "double", 7);
        std::memcpy(c->card, "Test camera", 12);
        std::memcpy(c->bus_info, "test:0", 7);
        c->version = (5u << 16) | (10u << 8) | 3u;
        c->capabilities = d->cfg.caps;
        return 0;
    }
    case VIDIOC_G_FMT:
        fill_format(v, static_cast<v4l2_format *>(arg));
        return 0;
    case VIDIOC_S_FMT: {
        if (d->cfg.fail_set_format) return fail(EINVAL);
        v4l2_format *f = static_cast<v4l2_format *>(arg);
        if (!d->cfg.keep_size) {
            v->width = f->fmt.pix.width;
            v->height = f->fmt.pix.height;
        }
        v->pixelformat = d->cfg.set_pixelformat;
        fill_format(v, f);
        return 0;
    }
    case VIDIOC_REQBUFS: {
        v4l2_requestbuffers *r = static_cast<v4l2_requestbuffers *>(arg);
        r->count = std::min(r->count, d->cfg.grant);
        v->buffer_length = (size_t)v->width * v->height * 2;
        for (void *b : v->buffers)
            std::free(b);
        v->buffers.assign(r->count, nullptr);
        for (void *&b : v->buffers)
            b = std::calloc(1, v->buffer_length);
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        v4l2_buffer *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= v->buffers.size()) return fail(EINVAL);
        b->length = (uint32_t)v->buffer_length;
        b->m.offset = b->index * 4096u;
        return 0;
    }
    case VIDIOC_QBUF: {
        v4l2_buffer *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= v->buffers.size()) return fail(EINVAL);
        std::lock_guard<std::mutex> lock(d->m);
        v->queued.push_back(b->index);
        d->counts.qbufs++;
        return 0;
    }
    case VIDIOC_DQBUF:
        return dequeue(d, v, static_cast<v4l2_buffer *>(arg));
    case VIDIOC_STREAMON:
        d->counts.streamons++;
        // Without per-frame copies every buffer holds the first frame.
        if (!d->cfg.copy_frames && !d->frames.empty())
            for (void *b : v->buffers)
                std::memcpy(b, d->frames[0].data(),
                            std::min(d->frames[0].size(), v->buffer_length));
        if (d->cfg.frame_interval_ms > 0 && !v->streaming) {
            v->streaming = true;
            v->generator = std::thread(generate, v, d->cfg.frame_interval_ms);
        }
        return 0;
    case VIDIOC_STREAMOFF:
        d->counts.streamoffs++;
        stop_generator(v);
        return 0;
    default:
        return fail(EINVAL);
    }
}

inline void *d_mmap(void *, size_t, int, int, int fd, off_t offset)
{
    video_double *d = video_double_current();
    video_double_dev *v = dev_of(d, fd);
    const size_t index = (size_t)offset / 4096u;
    if (!v || (int)index == d->cfg.fail_mmap_at || index >= v->buffers.size()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    d->counts.maps++;
    return v->buffers[index];
}

inline int d_munmap(void *, size_t)
{
    video_double_current()->counts.unmaps++;
    return 0;
}

inline int d_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *t)
{
    return select(n, r, w, e, t);
}

} // namespace video_double_impl

// Puts a new double with this configuration in place of the C library.
inline video_double *video_double_install(const video_double_config &cfg)
{
    namespace di = video_double_impl;
    video_double *d = new video_double();
    d->cfg = cfg;
    d->io =
        bvideo_io{di::d_open,   di::d_close, di::d_ioctl,          di::d_mmap,        di::d_munmap,
                  di::d_select, di::d_stat,  cfg.frame_timeout_ms, cfg.thread_wait_ms};
    video_double_current() = d;
    bvideo_set_io(&d->io);
    return d;
}

// Gives the C library back and frees the double with any device a test
// left open.
inline void video_double_remove()
{
    video_double *d = video_double_current();
    bvideo_set_io(nullptr);
    if (!d) return;
    for (video_double_dev *v : d->devs)
        video_double_impl::free_dev(v);
    delete d;
    video_double_current() = nullptr;
}

// The descriptor of the n-th device open now, -1 when there is none.
inline int video_double_fd(video_double *d, size_t n = 0)
{
    std::lock_guard<std::mutex> lock(d->m);
    return n < d->devs.size() ? d->devs[n]->fd : -1;
}

// One frame more for the capture thread to dequeue.
inline void video_double_push(video_double *d, uint64_t frames = 1, size_t dev = 0)
{
    const int fd = video_double_fd(d, dev);
    if (fd >= 0 && write(fd, &frames, sizeof frames) < 0) return;
}

// Frames of ffmpeg's test pattern as packed YUYV, made in dir; empty when
// ffmpeg fails.
inline std::vector<std::string> video_double_test_frames(const std::string &dir, int w, int h,
                                                         int count)
{
    const std::string out =
        dir + "/testsrc_" + std::to_string(w) + "x" + std::to_string(h) + ".yuv";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
        std::to_string(h) + ":rate=30 -frames:v " + std::to_string(count) +
        " -pix_fmt yuyv422 -f rawvideo '" + out + "'";
    std::vector<std::string> frames;
    if (std::system(cmd.c_str()) != 0) return frames;
    FILE *f = std::fopen(out.c_str(), "rb");
    if (!f) return frames;
    const size_t size = (size_t)w * h * 2;
    std::string frame(size, '\0');
    while (std::fread(&frame[0], 1, size, f) == size)
        frames.push_back(frame);
    std::fclose(f);
    return frames;
}
