// Transformation built-ins: t_reset, t_rotate, t_translate, t_scale,
// t_push_matrix, t_pop_matrix, t_get_matrix, t_set_matrix, t_mul_matrix and
// t_point.
#include "lang/builtins/fn_transform.h"

#include <cmath>
#include <cstring>

#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t MATRIX_FLOATS = 16;
constexpr int32_t POINT_FLOATS = 3;
constexpr size_t MATRIX_BYTES = MATRIX_FLOATS * sizeof(float);
constexpr size_t POINT_BYTES = POINT_FLOATS * sizeof(float);

// 1/180 and pi as the angle conversion takes them: the first as a 32-bit
// float, the second in 64 bits.
constexpr float DEGREE_SCALE = 0.0055555557f;
constexpr double PI = 3.141592653589793;

// An index outside the stack (only a damaged record can hold one) is
// brought back to its nearest end before the stack is used.
void keep_index_in_stack(vel_vm *vm)
{
    if (vm->t_matrix_sp < 0) vm->t_matrix_sp = 0;
    if (vm->t_matrix_sp > VEL_MATRIX_STACK - 1) vm->t_matrix_sp = VEL_MATRIX_STACK - 1;
}

float *current(vel_vm *vm)
{
    keep_index_in_stack(vm);
    return vm->t_matrix[vm->t_matrix_sp];
}

// After the current matrix has changed: the transformation is active, and
// the OpenGL screen's model-view matrix follows it.
void matrix_changed(vel_vm *vm)
{
    vm->t_enable = 1;
    vel_vm_gfx_gl_reset_modelview(vm);
    vel_vm_gfx_gl_mult_matrix(vm);
}

// current := current x m, through a temporary as the product needs.
void multiply_current(const float *m, vel_vm *vm)
{
    float product[MATRIX_FLOATS];
    vel_vm_gfx_matrix_mul(product, current(vm), m);
    std::memcpy(current(vm), product, sizeof product);
    matrix_changed(vm);
}

// The data of the container named by parameter i when it holds at least
// min_elements elements and at least bytes bytes, or null. The floats
// are copied raw whatever the element type, so the byte size is what keeps
// a container of narrow elements from being read or written past its end.
// A container holding a native record is refused: its bytes are a live
// record of the VM.
void *float_block(size_t first, int32_t i, int32_t min_elements, size_t bytes,
                  const vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(vel_param_int(first, i, th), vm);
    if (!c || !c->data || c->record_kind != VEL_RECORD_NONE) return nullptr;
    if (c->size < min_elements) return nullptr;
    if ((uint64_t)c->size * (uint64_t)vel_vm_element_size(c->type) < bytes) return nullptr;
    return c->data;
}

void *matrix_block(size_t first, int32_t i, const vel_vm_thread *th, vel_vm *vm)
{
    return float_block(first, i, MATRIX_FLOATS, MATRIX_BYTES, th, vm);
}

void identity(float *m)
{
    for (int32_t k = 0; k < MATRIX_FLOATS; k++)
        m[k] = (k % 5 == 0) ? 1.0f : 0.0f;
}

} // namespace

void fn_t_reset(uint32_t, int32_t, size_t, vel_vm_thread *, vel_vm *vm)
{
    vel_vm_gfx_matrix_reset(vm);
    vel_vm_gfx_gl_reset_modelview(vm);
}

void fn_t_rotate(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 4) return;
    const float angle = vel_param_float(first, 0, th);
    float x = vel_param_float(first, 1, th);
    float y = vel_param_float(first, 2, th);
    float z = vel_param_float(first, 3, th);

    const float radians = (float)((double)(angle * DEGREE_SCALE) * PI);
    float s, c;
    sincosf(radians, &s, &c);
    // A zero axis divides by zero here and fills the rotation with NaN, as
    // an undefined rotation should; nothing guards it.
    const float sum = x * x + y * y + z * z;
    const double inv = 1.0 / std::sqrt((double)sum);
    x = (float)(x * inv);
    y = (float)(y * inv);
    z = (float)(z * inv);

    const float t = 1.0f - c;
    float r[MATRIX_FLOATS] = {};
    r[0] = x * x * t + c;
    r[1] = x * y * t + z * s;
    r[2] = x * z * t - y * s;
    r[4] = x * y * t - z * s;
    r[5] = y * y * t + c;
    r[6] = y * z * t + x * s;
    r[8] = x * z * t + y * s;
    r[9] = y * z * t - x * s;
    r[10] = z * z * t + c;
    r[15] = 1.0f;
    multiply_current(r, vm);
}

void fn_t_translate(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    float m[MATRIX_FLOATS];
    identity(m);
    m[12] = vel_param_float(first, 0, th);
    m[13] = vel_param_float(first, 1, th);
    m[14] = vel_param_float(first, 2, th);
    multiply_current(m, vm);
}

void fn_t_scale(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 3) return;
    float m[MATRIX_FLOATS] = {};
    m[0] = vel_param_float(first, 0, th);
    m[5] = vel_param_float(first, 1, th);
    m[10] = vel_param_float(first, 2, th);
    m[15] = 1.0f;
    multiply_current(m, vm);
}

void fn_t_push_matrix(uint32_t, int32_t, size_t, vel_vm_thread *, vel_vm *vm)
{
    keep_index_in_stack(vm);
    if (vm->t_matrix_sp >= VEL_MATRIX_STACK - 1) {
        vel_vm_logf(vm, "t_push_matrix(): stack overflow\n");
        return;
    }
    std::memcpy(vm->t_matrix[vm->t_matrix_sp + 1], current(vm), MATRIX_BYTES);
    vm->t_matrix_sp++;
}

void fn_t_pop_matrix(uint32_t, int32_t, size_t, vel_vm_thread *, vel_vm *vm)
{
    keep_index_in_stack(vm);
    if (vm->t_matrix_sp <= 0) {
        vel_vm_logf(vm, "t_pop_matrix(): nothing to pop up froms stack\n");
        return;
    }
    vm->t_matrix_sp--;
    vel_vm_gfx_gl_reset_modelview(vm);
    vel_vm_gfx_gl_mult_matrix(vm);
}

void fn_t_get_matrix(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    void *dest = matrix_block(first, 0, th, vm);
    if (dest) std::memcpy(dest, current(vm), MATRIX_BYTES);
}

void fn_t_set_matrix(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const void *src = matrix_block(first, 0, th, vm);
    if (!src) return;
    std::memcpy(current(vm), src, MATRIX_BYTES);
    matrix_changed(vm);
}

void fn_t_mul_matrix(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const void *src = matrix_block(first, 0, th, vm);
    if (!src) return;
    float m[MATRIX_FLOATS];
    std::memcpy(m, src, MATRIX_BYTES);
    multiply_current(m, vm);
}

void fn_t_point(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    void *point = float_block(first, 0, POINT_FLOATS, POINT_BYTES, th, vm);
    if (!point) return;
    float m[MATRIX_FLOATS];
    const void *given = count >= 2 ? matrix_block(first, 1, th, vm) : nullptr;
    std::memcpy(m, given ? given : current(vm), MATRIX_BYTES);
    float p[POINT_FLOATS];
    std::memcpy(p, point, POINT_BYTES);
    vel_vm_gfx_vertex_transform(p, m);
    std::memcpy(point, p, POINT_BYTES);
}
