// draw_record: a drawing device for the unit tests that records what the
// drawing, text and image operations send to OpenGL instead of drawing.
#pragma once

#include <stdint.h>

#include "engine/wm/wm_draw_device.h"

struct wm_record_line {
    int32_t x1, y1, x2, y2;
    uint32_t color;
    int32_t alpha;
};

struct wm_record_fan {
    int32_t count;
    int32_t flags;
    polygon_vertex vertices[64];
};

struct wm_record_image {
    int32_t x, y, width, height;
    const image *img;
    uint32_t texture;
    uint32_t color;
    int32_t transparency;
    float source_x, source_y, source_width, source_height;
};

struct wm_record_upload {
    uint32_t texture;
    int32_t texture_xsize, texture_ysize, flags;
    uint8_t first_bytes[8]; // the start of the uploaded pixels
};

enum { WM_RECORD_KEEP = 256 };

struct wm_draw_record {
    // Every call is counted; the first WM_RECORD_KEEP of each kind are kept.
    int32_t line_count;
    wm_record_line lines[WM_RECORD_KEEP];
    int32_t point_calls;
    int32_t point_total;
    int16_t points[WM_RECORD_KEEP * 2]; // the points of the last call
    int32_t fan_count;
    wm_record_fan fans[16];
    int32_t image_count;
    wm_record_image images[WM_RECORD_KEEP];
    int32_t textures_made;
    int32_t upload_count;
    wm_record_upload uploads[16];
    int32_t delete_count;
    uint32_t deleted[16];
};

// Clears the record and makes it the drawing device; draw_device_select
// (nullptr) ends the recording.
void draw_record_select(wm_draw_record *rec);
