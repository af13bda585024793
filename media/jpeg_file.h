// JPEG files: loading through the system's own decoder into a pixel buffer
// and saving a pixel buffer through its own encoder.
#pragma once

#include <cstdint>

// Pixel formats of the buffers: 8-bit grey, 24-bit R G B, or the 32-bit
// words 0x00BBGGRR of a PIXEL container.
enum { JPEG_PIXELS_GREY = 0, JPEG_PIXELS_RGB = 1, JPEG_PIXELS_32 = 2 };

struct jpeg_save_params {
    int32_t quality;      // 1..100
    int32_t subsampling;  // 1 H1V1, 2 H2V1, 3 H2V2; any other value: grey
    uint8_t two_pass;     // non-zero: two encoding passes
    int32_t pixel_format; // JPEG_PIXELS_32
};

// Decodes the file named name (opened with "rb"), or the open engine file f
// (left open), into a new block (tag "load_jpeg") of width x height pixels
// of pixel_format, rows top to bottom; null on failure. The outputs, each
// optional, are written once the header has been read.
void *load_jpeg(const char *name, int32_t f, int32_t *width, int32_t *height, int32_t *components,
                int32_t pixel_format);

// Quality 85, H2V2, one pass, 32-bit pixels.
void save_jpeg_init_params(jpeg_save_params *params);

// Encodes width x height pixels to the file named name (opened with "wb"),
// or to the open engine file f (left open). 0, or -1.
int32_t save_jpeg(const char *name, int32_t f, int32_t width, int32_t height, const void *pixels,
                  const jpeg_save_params *params);

// The encoder's colour callbacks for 32-bit pixels: count pixels into count
// triples Y, Cb, Cr, into count bytes each of Y, Cb and Cr, or into count Y
// bytes.
void save_jpeg_rgb_to_ycc(uint8_t *out, const uint32_t *src, int32_t count);
void save_jpeg_rgb_to_ycc_planes(uint8_t *y, uint8_t *cb, uint8_t *cr, const uint32_t *src,
                                 int32_t count);
void save_jpeg_rgb_to_y(uint8_t *out, const uint32_t *src, int32_t count);
