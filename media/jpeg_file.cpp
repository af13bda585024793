// JPEG files, until the codec is part of the build: every operation logs that
// JPEG is not available and fails, so that loads fall back to raw bytes and
// saves report failure.
#include "media/jpeg_file.h"

#include "engine/base/log.h"

namespace {

constexpr const char MSG_NOT_AVAILABLE[] = "JPEG is not available in this version\n";

} // namespace

void *load_jpeg(const char *, int32_t, int32_t *, int32_t *, int32_t *, int32_t)
{
    log_printf("%s", MSG_NOT_AVAILABLE);
    return nullptr;
}

void save_jpeg_init_params(jpeg_save_params *params)
{
    if (!params) return;
    params->quality = 85;
    params->subsampling = 3;
    params->two_pass = 0;
    params->pixel_format = JPEG_PIXELS_32;
}

int32_t save_jpeg(const char *, int32_t, int32_t, int32_t, const void *, const jpeg_save_params *)
{
    log_printf("%s", MSG_NOT_AVAILABLE);
    return -1;
}

void save_jpeg_rgb_to_ycc(uint8_t *, const uint32_t *, int32_t)
{
    log_printf("%s", MSG_NOT_AVAILABLE);
}

void save_jpeg_rgb_to_y(uint8_t *, const uint32_t *, int32_t)
{
    log_printf("%s", MSG_NOT_AVAILABLE);
}
