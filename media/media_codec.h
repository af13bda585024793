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

// Where a GIF's pictures go while it is read. The first picture is drawn
// into the buffer that begin hands out (width x height words); every later
// frame is first made (as a copy of the one before it), then given its
// composed picture.
struct media_frame_sink {
    // The logical screen's size; the buffer of the first picture, or null
    // to fail the read.
    uint32_t *(*begin)(int32_t width, int32_t height, void *user);
    // Makes frames 0 to n that do not exist yet; frame 0 holds the first
    // picture as it stands. 0, or -1.
    int32_t (*make_frames)(int32_t n, void *user);
    // Frame n (1 or more) becomes the picture. 0, or -1.
    int32_t (*store_frame)(int32_t n, const uint32_t *pixels, void *user);
    // Ends the animation before frame n.
    void (*drop_frames)(int32_t n, void *user);
    // Bytes that frame n's storage takes now (0 for a frame not made), and
    // the most that making or storing one frame can take while it is done:
    // the reader holds every frame to the load limit before it is made.
    uint64_t (*frame_bytes)(int32_t n, void *user);
    uint64_t (*frame_bytes_max)(void *user);
    void *user;
};

// What a GIF read tells beyond its pictures.
struct media_gif_info {
    int32_t fps;     // from the first graphic control extension
    uint8_t has_key; // some image had a transparent index
    uint32_t key;    // the colour that marks transparent pixels
};

// Where a GIF's frames come from when it is written: their count (0 for a
// still image), each frame's element type and sizes (-1 where the frame
// keeps the image's), and its pixels unpacked into a buffer of bytes(k).
struct media_frame_source {
    int32_t frames;
    void (*info)(int32_t k, int32_t *type, int32_t *width, int32_t *height, void *user);
    int64_t (*bytes)(int32_t k, void *user);
    int32_t (*unpack)(int32_t k, void *dest, void *user);
    void *user;
};

// GIF through giflib: read with every frame composed on the logical screen
// (options LOAD_FIRST_FRAME: the first image only); written with the 3-3-2
// palette or a grey ramp by options, loops and fps for animations. 0, or -1.
int32_t gif_file_read(int32_t f, uint32_t options, const media_frame_sink *sink,
                      media_gif_info *info, const media_log *log);
int32_t gif_file_write(int32_t f, const media_image *im, const media_frame_source *frames,
                       int32_t loops, int32_t fps, uint32_t options, const media_log *log);
