// vel_vm_copy_and_resize: copies a rectangle of one element array into a
// rectangle of another of the same type, stretching or shrinking it, with
// nearest or bilinear sampling.
#pragma once

#include <cstdint>

struct copy_resize_params {
    void *dest;
    const void *src;
    int32_t type;
    uint32_t flags;
    int32_t dest_xsize, dest_ysize;
    int32_t src_xsize, src_ysize;
    int32_t dest_region_x, dest_region_y, dest_region_xsize, dest_region_ysize;
    int32_t src_region_x, src_region_y, src_region_xsize, src_region_ysize;
};

enum {
    RESIZE_INTERP1 = 1,
    RESIZE_INTERP2 = 2,
    RESIZE_COLOR_INTERP1 = 1,
    RESIZE_COLOR_INTERP2 = 18,
    RESIZE_UNSIGNED_INTERP2 = 34,
};

void vel_vm_copy_and_resize(copy_resize_params *p);

// The whole src picture scaled onto the whole dest block: the VM's resizing
// with rescaling flags, which reaches it as its rescale hook.
void vel_vm_copy_and_resize_whole(void *dest, int32_t dest_xsize, int32_t dest_ysize,
                                  const void *src, int32_t src_xsize, int32_t src_ysize,
                                  int32_t type, uint32_t flags);
