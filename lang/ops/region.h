// Container regions: the three forms of a region argument (whole, one- and
// two-dimensional) and their clipping against one container or against a
// destination and a source at once. Clipping rewrites the values in place;
// 0 means walk the region, 1 means there is nothing to do.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

int vel_vm_clip_region(const vel_vm_container *c, int32_t *x, int32_t *y, int32_t *xsize,
                       int32_t *ysize);
int vel_vm_clip_region_pair(const vel_vm_container *dest, const vel_vm_container *src,
                            int32_t *dest_x, int32_t *dest_y, int32_t *src_x, int32_t *src_y,
                            int32_t *xsize, int32_t *ysize);
