// Data-processing built-ins: gradient and replace_values do their own
// arithmetic; fft and copy_and_resize unpack their parameters for the
// workers.
#include "lang/builtins/fn_data.h"

#include <cstring>

#include "lang/builtins/builtins.h"
#include "lang/ops/copy_resize.h"
#include "lang/ops/fft.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t DONE = 0;
constexpr int32_t FAILED = -1;

// The colour mode of the scaled copy reads and writes whole 32-bit words.
constexpr uint32_t RESIZE_MODE_MASK = 0xF0;
constexpr uint32_t RESIZE_MODE_COLOR = 16;
constexpr int COLOR_BYTES = 4;

// The blend positions of integer gradients are 30-bit fractions, reduced to
// 15-bit weights for the mixes.
constexpr int64_t GRADIENT_ONE = 1 << 30;
constexpr int GRADIENT_WEIGHT_SHIFT = 15;
constexpr int64_t GRADIENT_WEIGHT_ONE = 1 << GRADIENT_WEIGHT_SHIFT;

// ---------------------------------------------------------------------------
// Containers

// The container a built-in may read or write the elements of: it exists,
// has data, and holds no native record, whose bytes belong to the family
// that made it.
vel_vm_container *data_container(int32_t number, vel_vm *vm)
{
    if (number < 0 || number >= VEL_MAX_CONTAINERS) return nullptr;
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data || c->size <= 0 || c->record_kind != VEL_RECORD_NONE) return nullptr;
    return c;
}

// ---------------------------------------------------------------------------
// gradient

// The rectangle after clipping, the written steps, and where the blend
// starts within the requested (unclipped) rectangle.
struct gradient_area {
    int64_t x, y, width, height;
    int64_t xstep, ystep;
    int64_t skip_x, skip_y; // columns and rows of the blend cut off at the left and top
    int64_t xsize, ysize;   // the requested rectangle
};

// The integer blend. The mixes are products of 32-bit corner values and
// 15-bit weights, so they are made in 64 bits: each mix is a weighted mean
// of two 32-bit values and fits 32 bits again after the shift.
template <typename E>
void gradient_int(E *data, int64_t row_len, const gradient_area &g, const int32_t corner[4])
{
    const int64_t unit_x = GRADIENT_ONE / g.xsize, unit_y = GRADIENT_ONE / g.ysize;
    const int64_t step_x = g.xstep * unit_x, step_y = g.ystep * unit_y;
    int64_t pos_y = g.skip_y * unit_y;
    for (int64_t row = 0; row < g.height; row += g.ystep, pos_y += step_y) {
        const int64_t f = pos_y >> GRADIENT_WEIGHT_SHIFT;
        const int64_t left =
            ((int64_t)corner[0] * (GRADIENT_WEIGHT_ONE - f) + (int64_t)corner[2] * f) >>
            GRADIENT_WEIGHT_SHIFT;
        const int64_t right =
            ((int64_t)corner[1] * (GRADIENT_WEIGHT_ONE - f) + (int64_t)corner[3] * f) >>
            GRADIENT_WEIGHT_SHIFT;
        E *line = data + (g.y + row) * row_len + g.x;
        int64_t pos_x = g.skip_x * unit_x;
        for (int64_t col = 0; col < g.width; col += g.xstep, pos_x += step_x) {
            const int64_t p = pos_x >> GRADIENT_WEIGHT_SHIFT;
            line[col] =
                (E)(((GRADIENT_WEIGHT_ONE - p) * left + right * p) >> GRADIENT_WEIGHT_SHIFT);
        }
    }
}

void gradient_float(float *data, int64_t row_len, const gradient_area &g, const float corner[4])
{
    const float step_x = (float)g.xstep / (float)g.xsize;
    const float step_y = (float)g.ystep / (float)g.ysize;
    float v = g.skip_y ? (float)g.skip_y / (float)g.ysize : 0.0f;
    for (int64_t row = 0; row < g.height; row += g.ystep, v += step_y) {
        const float left = (1 - v) * corner[0] + v * corner[2];
        const float right = (1 - v) * corner[1] + v * corner[3];
        float *line = data + (g.y + row) * row_len + g.x;
        float h = g.skip_x ? (float)g.skip_x / (float)g.xsize : 0.0f;
        for (int64_t col = 0; col < g.width; col += g.xstep, h += step_x)
            line[col] = (1 - h) * left + h * right;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Handlers

void fn_gradient(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 5) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    vel_vm_container *c = data_container(vel_param_int_clamped(first, 0, th), vm);
    if (!c) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    // The geometry is taken in 64 bits so that no sum of two parameters
    // can overflow.
    gradient_area g;
    int64_t x = vel_param_int_clamped_or(first, 5, count, 0, th);
    int64_t y = vel_param_int_clamped_or(first, 6, count, 0, th);
    g.xsize = vel_param_int_clamped_or(first, 7, count, c->xsize, th);
    g.ysize = vel_param_int_clamped_or(first, 8, count, c->ysize, th);
    g.xstep = vel_param_int_clamped_or(first, 9, count, 1, th);
    g.ystep = vel_param_int_clamped_or(first, 10, count, 1, th);
    if (x + g.xsize < 0 || y + g.ysize < 0 || x >= c->xsize || y >= c->ysize || g.xsize < 1 ||
        g.ysize < 1) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    if (g.xstep < 1) g.xstep = 1;
    if (g.ystep < 1) g.ystep = 1;
    // A rectangle cut at the left or top keeps its blend: the written part
    // starts that far into it.
    g.skip_x = x < 0 ? -x : 0;
    g.skip_y = y < 0 ? -y : 0;
    g.x = x < 0 ? 0 : x;
    g.y = y < 0 ? 0 : y;
    g.width = g.xsize - g.skip_x;
    g.height = g.ysize - g.skip_y;
    if (g.x + g.width > c->xsize) g.width = c->xsize - g.x;
    if (g.y + g.height > c->ysize) g.height = c->ysize - g.y;

    if (c->type == VEL_FLOAT32 || c->type == VEL_FLOAT64) {
        float corner[4];
        for (int k = 0; k < 4; k++)
            corner[k] = vel_param_float(first, 1 + k, th);
        if (c->type == VEL_FLOAT32) gradient_float((float *)c->data, c->xsize, g, corner);
    } else {
        int32_t corner[4];
        for (int k = 0; k < 4; k++)
            corner[k] = vel_param_int_clamped(first, 1 + k, th);
        if (c->type == VEL_INT8) gradient_int((int8_t *)c->data, c->xsize, g, corner);
        if (c->type == VEL_INT16) gradient_int((int16_t *)c->data, c->xsize, g, corner);
        if (c->type == VEL_INT32) gradient_int((int32_t *)c->data, c->xsize, g, corner);
    }
    vel_put_int(DONE, first, count, th);
}

void fn_fft(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // fft writes no result in any case.
    if (count < 3) return;
    const int32_t inverse = vel_param_int_clamped(first, 0, th);
    vel_vm_container *im = data_container(vel_param_int_clamped(first, 1, th), vm);
    vel_vm_container *re = data_container(vel_param_int_clamped(first, 2, th), vm);
    const int32_t size = vel_param_int_clamped_or(first, 3, count, 0, th);
    if (!im || !re || size < 0 || im->type != re->type) return;
    const int64_t n = size == 0 ? im->size : size;
    // The workers refuse sizes that are not a power of two or exceed
    // either container, so those do nothing as well.
    if (im->type == VEL_FLOAT32)
        vel_fft_float(inverse ? 1 : 0, (float *)im->data, (float *)re->data, n, im->size, re->size);
    else if (im->type == VEL_FLOAT64)
        vel_fft(inverse ? 1 : 0, (double *)im->data, (double *)re->data, n, im->size, re->size);
}

namespace {

// The look-up of one index type into one element width. An index beyond
// the values leaves its destination element as it was.
template <typename E, typename I>
void look_up(E *dest, const I *index, const E *values, uint64_t values_count, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t k = index[i];
        if (k < values_count) dest[i] = values[k];
    }
}

template <typename E>
void look_up_by_index_type(E *dest, const void *index, int32_t index_type, const E *values,
                           uint64_t values_count, uint64_t count)
{
    if (index_type == VEL_INT8)
        look_up(dest, (const uint8_t *)index, values, values_count, count);
    else if (index_type == VEL_INT16)
        look_up(dest, (const uint16_t *)index, values, values_count, count);
    else
        look_up(dest, (const uint32_t *)index, values, values_count, count);
}

} // namespace

void fn_replace_values(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    vel_vm_container *dest = data_container(vel_param_int_clamped(first, 0, th), vm);
    vel_vm_container *src = data_container(vel_param_int_clamped(first, 1, th), vm);
    vel_vm_container *values = data_container(vel_param_int_clamped(first, 2, th), vm);
    if (!dest || !src || !values) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    if (dest->type != values->type) {
        vel_vm_logf(vm, "replace_values(): destination type must be = values type\n");
        vel_put_int(FAILED, first, count, th);
        return;
    }
    const uint64_t dest_count = (uint64_t)dest->size, src_count = (uint64_t)src->size;
    const uint64_t dest_offset = vel_param_size_or(first, 3, count, 0, th);
    const uint64_t src_offset = vel_param_size_or(first, 4, count, 0, th);
    uint64_t n = vel_param_size_or(first, 5, count, UINT64_MAX, th);
    if (dest_offset >= dest_count || src_offset >= src_count) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    // A size of -1, like any other size too large, is cut to what both
    // containers hold from their offsets.
    if (n > dest_count - dest_offset) n = dest_count - dest_offset;
    if (n > src_count - src_offset) n = src_count - src_offset;
    if (n == 0) {
        vel_put_int(DONE, first, count, th);
        return;
    }
    if (src->type != VEL_INT8 && src->type != VEL_INT16 && src->type != VEL_INT32) {
        vel_vm_logf(vm, "replace_values(): unsupported type of source container\n");
        vel_put_int(FAILED, first, count, th);
        return;
    }
    const int esize = vel_vm_element_size(src->type);
    const void *index = (const uint8_t *)src->data + src_offset * (uint64_t)esize;
    const uint64_t values_count = (uint64_t)values->size;
    switch (dest->type) {
    case VEL_INT8:
        look_up_by_index_type((int8_t *)dest->data + dest_offset, index, src->type,
                              (const int8_t *)values->data, values_count, n);
        break;
    case VEL_INT16:
        look_up_by_index_type((int16_t *)dest->data + dest_offset, index, src->type,
                              (const int16_t *)values->data, values_count, n);
        break;
    case VEL_INT32:
    case VEL_FLOAT32:
        // 32-bit elements move as bit patterns, so floats come through
        // unchanged, NaNs included.
        look_up_by_index_type((uint32_t *)dest->data + dest_offset, index, src->type,
                              (const uint32_t *)values->data, values_count, n);
        break;
    default:
        vel_vm_logf(vm, "replace_values(): unsupported type of destination container\n");
        vel_put_int(FAILED, first, count, th);
        return;
    }
    vel_put_int(DONE, first, count, th);
}

void fn_copy_and_resize(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    vel_vm_container *dest = data_container(vel_param_int_clamped(first, 0, th), vm);
    vel_vm_container *src = data_container(vel_param_int_clamped(first, 1, th), vm);
    if (!dest || !src) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    if (dest->type != src->type) {
        vel_vm_logf(vm, "copy_and_stretch(): destination type must be = src type\n");
        vel_put_int(FAILED, first, count, th);
        return;
    }
    const uint32_t flags =
        count == 2 ? (uint32_t)RESIZE_INTERP1 : (uint32_t)vel_param_int_clamped(first, 2, th);
    // Colour mode steps through whole 32-bit words; on narrower elements it
    // would run past the data and on wider ones it would split them.
    if ((flags & RESIZE_MODE_MASK) == RESIZE_MODE_COLOR &&
        vel_vm_element_size(dest->type) != COLOR_BYTES) {
        vel_put_int(FAILED, first, count, th);
        return;
    }
    copy_resize_params p;
    std::memset(&p, 0, sizeof p);
    p.dest = dest->data;
    p.src = src->data;
    p.type = dest->type;
    p.flags = flags;
    p.dest_xsize = dest->xsize;
    p.dest_ysize = dest->ysize;
    p.src_xsize = src->xsize;
    p.src_ysize = src->ysize;
    if (count == 11) {
        p.dest_region_x = vel_param_int_clamped(first, 3, th);
        p.dest_region_y = vel_param_int_clamped(first, 4, th);
        p.dest_region_xsize = vel_param_int_clamped(first, 5, th);
        p.dest_region_ysize = vel_param_int_clamped(first, 6, th);
        p.src_region_x = vel_param_int_clamped(first, 7, th);
        p.src_region_y = vel_param_int_clamped(first, 8, th);
        p.src_region_xsize = vel_param_int_clamped(first, 9, th);
        p.src_region_ysize = vel_param_int_clamped(first, 10, th);
    }
    vel_vm_copy_and_resize(&p);
    vel_put_int(DONE, first, count, th);
}
