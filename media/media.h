// Media files: loading a file into a new container and saving a container
// to a file, with the format of a loaded file found from its first bytes.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// The formats, as the language numbers them; a loaded container carries the
// one used in its integer property "file_format".
enum vel_vm_media_format {
    FORMAT_RAW = 0,
    FORMAT_JPEG = 1,
    FORMAT_PNG = 2,
    FORMAT_GIF = 3,
    FORMAT_WAVE = 4,
    FORMAT_AIFF = 5,
    FORMAT_VELMCONTAINER = 6,
    FORMAT_COUNT = 7,
};

// Load options: a GIF file gives only its first image.
enum { LOAD_FIRST_FRAME = 1 };

// Save options of the image formats.
enum {
    GIF_PALETTE_MASK = 3,
    GIF_GRAYSCALE = 1,
    GIF_DITHER = 4,
    JPEG_QUALITY_MASK = 127,
    JPEG_SUBSAMPLING_MASK = 384,
    JPEG_H1V1 = 128,
    JPEG_H2V1 = 256,
    JPEG_H2V2 = 384,
    JPEG_TWOPASS = 1024,
};

// Loads the file named name (opened with "rb" and closed again), or, with a
// null name, the open engine file f (left open). The number of a new
// container of vm, or -1. A file whose reader fails is loaded as raw bytes.
int32_t vel_vm_load(const char *name, int32_t f, uint32_t options, vel_vm *vm);

// Saves container cnum to the file named name (opened with "wb"; removed
// again when the save fails), or, with a null name, to the open engine file
// f at its position (left open). 0, or -1.
int32_t vel_vm_save(int32_t cnum, const char *name, int32_t f, int32_t format, uint32_t options,
                    vel_vm *vm);
