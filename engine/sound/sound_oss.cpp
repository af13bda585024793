// The OSS driver: 16-bit stereo written to the device (or a FIFO named by
// the profile) from the engine's output thread.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

#include "engine/base/log.h"
#include "engine/base/profile.h"
#include "engine/sound/sound_device.h"

namespace {

int g_oss_fd = -1;

bool oss_write(const void *buffer, int32_t frames, sound_stream *)
{
    if (g_oss_fd < 0) return false;
    // A device that takes less is not retried: the data are a stream, and a
    // short write only loses part of one buffer. A failed write (the reader
    // of a pipe went away, the device was unplugged) ends the output, as a
    // failed ALSA recovery does.
    ssize_t w;
    do
        w = write(g_oss_fd, buffer, (size_t)frames * 4);
    while (w < 0 && errno == EINTR);
    if (w < 0) {
        log_printf("OSS ERROR: write failed: %s; the sound output ends\n", std::strerror(errno));
        return false;
    }
    return true;
}

void oss_close()
{
    if (g_oss_fd < 0) return;
    sound_output_stop();
    close(g_oss_fd);
    g_oss_fd = -1;
}

} // namespace

const sound_driver_ops sound_oss_driver = {
    "oss", "OSS", device_sound_stream_init_oss, oss_close, sound_output_running, oss_write, nullptr,
    1,     0,
};

int32_t device_sound_stream_init_oss()
{
    sound_stream *ss = sound_stream_get();
    if (ss->output_channels != 2) {
        log_printf("OSS ERROR: channels must be 2\n");
        return 1;
    }
    // A pipe or socket whose reader goes away must fail the write, not end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    const char *path = profile_get_str_value("audiodevice", "/dev/dsp", nullptr);
    int fd = open(path, O_WRONLY);
    if (fd < 0) fd = open("/dev/.static/dev/dsp", O_WRONLY);
    if (fd < 0) {
        log_printf("OSS ERROR: Can't open sound device\n");
        return 1;
    }
    // The answers are not used: a device that refuses still gets 16-bit
    // stereo data.
    int v = 1;
    ioctl(fd, SNDCTL_DSP_STEREO, &v);
    v = AFMT_S16_LE;
    ioctl(fd, SNDCTL_DSP_SETFMT, &v);
    v = ss->sample_rate;
    ioctl(fd, SNDCTL_DSP_SPEED, &v);
    v = 0x100008;
    ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &v);
    v = 0;
    ioctl(fd, SNDCTL_DSP_GETBLKSIZE, &v);
    if (!sound_device_buffer_alloc(ss, __func__)) {
        close(fd);
        return 1;
    }
    g_oss_fd = fd;
    if (!sound_output_start(ss, &sound_oss_driver)) {
        log_printf("OSS ERROR: Can't create sound thread!\n");
        close(fd);
        g_oss_fd = -1;
        return 1;
    }
    return 0;
}
