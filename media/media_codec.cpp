// The codecs' records and log, and the size limit of one load.
#include "media/media_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"

void media_logf(const media_log *log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A record whose write is null also falls back to the engine log.
    if (!log || !log->write) {
        log_vprintf(format, args);
    } else {
        // Longer messages are cut to 1023 characters; write must copy any text it keeps, as this
        // buffer ends with the block.
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        log->write(text, log->user);
    }
    va_end(args);
}

void media_image_free(media_image *im)
{
    bmem_free(im->pixels);
    bmem_free(im->alpha);
    // Clears the freed pointers too, so a repeated call cannot free the same blocks twice.
    std::memset(im, 0, sizeof(*im));
}

void media_sound_free(media_sound *s)
{
    bmem_free(s->data);
    std::memset(s, 0, sizeof(*s));
}
