// media_codec: the plain records that the format codecs read into and write
// from, and the log they report through. A codec works on an open engine
// file and these records only; the adapters of media_load and media_save
// turn the records into containers and back.
#pragma once

#include <cstdint>

#include "engine/base/log.h"

// Where a codec's messages go: the adapters pass the program's log; a null
// log means the engine log.
struct media_log {
    void (*write)(const char *text, void *user);
    void *user;
};

void media_logf(const media_log *log, const char *format, ...) LOG_PRINTF_FMT(2, 3);

// An image: width x height colour words 0x00BBGGRR, rows top to bottom, an
// optional opacity byte per pixel, and an optional key colour that marks
// transparent pixels. The blocks are engine blocks owned by the record
// until an adapter takes them.
struct media_image {
    int32_t width;
    int32_t height;
    uint32_t *pixels;
    uint8_t *alpha; // null when the image has no opacities
    uint8_t has_key;
    uint32_t key;
};

// Frees the blocks that the record still owns and zeroes it.
void media_image_free(media_image *im);

// A sound: interleaved samples of one element type of the containers
// (VEL_INT8 ... VEL_FLOAT64), the sample rate and the channel count.
struct media_sound {
    int32_t type;
    int32_t rate;
    int32_t channels;
    int64_t samples; // frames x channels
    uint64_t bytes;  // of data: samples x the element type's size
    void *data;      // engine block owned by the record until an adapter takes it
};

void media_sound_free(media_sound *s);

// The size limit of one load: false, with one line naming the file and the
// size, when a load would create more than the limit.
bool media_load_fits(int32_t f, uint64_t bytes, const media_log *log);

// PNG through libpng: any PNG read as colour words, with an opacity per
// pixel for images with alpha, or a key colour for one transparent colour;
// written as 8-bit RGB (with the key as tRNS) or RGBA. 0, or -1.
int32_t png_file_read(int32_t f, media_image *im, const media_log *log);
int32_t png_file_write(int32_t f, const media_image *im, const media_log *log);

// WAVE and AIFF/AIFC: PCM of 8 to 32 bits and 32-bit float read into the
// narrowest element type that holds them; WAVE written as 8-, 16- or 32-bit
// integer PCM or 32-bit float by the element type. 0, or -1.
int32_t wave_file_read(int32_t f, media_sound *s, const media_log *log);
int32_t aiff_file_read(int32_t f, media_sound *s, const media_log *log);
int32_t wave_file_write(int32_t f, const media_sound *s, const media_log *log);
