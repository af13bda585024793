// The VM's drawing state: selecting the screen, the software z-buffer, the
// 4x4 transformation stack with its arithmetic and the OpenGL model-view
// matrix kept in step with it, and the eight font slots.
#include "lang/vm/vm_gfx.h"

#include <cstring>

#define GL_GLEXT_PROTOTYPES
#include "engine/wm/wm_gl_api.h"

#include "lang/vm/vm_container.h"

namespace {

enum { GRID_DEFAULT = 16, PIXEL_BYTES = 4 };

// The current matrix; an index outside the stack (only a damaged record
// can hold one) is taken at the nearest end.
int32_t matrix_index(const vel_vm *vm)
{
    const int32_t sp = vm->t_matrix_sp;
    if (sp < 0) return 0;
    if (sp > VEL_MATRIX_STACK - 1) return VEL_MATRIX_STACK - 1;
    return sp;
}

// A fixed global variable read as an integer, 0 when it does not exist.
int32_t int_variable(const vel_vm *vm, size_t n)
{
    if (!vm->var_values || !vm->var_types || n >= vm->vars_num) return 0;
    if (vm->var_types[n] == VEL_TYPE_FLOAT) return (int32_t)vm->var_values[n].f;
    return vm->var_values[n].i;
}

bool slot_in_use(const vel_vm_font &f)
{
    return f.font != -1;
}

// Resizing, conversion and animation tell the screen that its container
// changed through the VM's hooks. The screen is followed from the start, as
// vel_vm_init (which resets the matrices here) always links this file.
void follow_screen(int32_t number, vel_vm *vm)
{
    vel_vm_set_screen(number, vm);
}

[[maybe_unused]] const bool screen_hooked = [] {
    vel_vm_hooks hooks = {};
    hooks.screen_changed = follow_screen;
    vel_vm_set_hooks(&hooks);
    return true;
}();

}  // namespace

void vel_vm_set_screen(int32_t number, vel_vm *vm)
{
    if (!vm) return;
    vm->screen = number;
    // All drawing writes 32-bit pixels, so only a container with 4-byte
    // elements can be a screen; anything else would be written past its end.
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (c && c->data && vel_vm_element_size(c->type) == PIXEL_BYTES) {
        vm->screen_ptr = static_cast<uint32_t *>(c->data);
        vm->screen_xsize = c->xsize;
        vm->screen_ysize = c->ysize;
        return;
    }
    if (number == GL_SCREEN) {
        vm->screen_xsize = 1;
        vm->screen_ysize = 1;
        vm->screen_ptr = &vm->screen_gl_pixel;
        vel_vm_gfx_gl_reset_modelview(vm);
        vel_vm_gfx_gl_mult_matrix(vm);
        return;
    }
    vm->screen = -1;
    vm->screen_ptr = nullptr;
}

int32_t *vel_vm_gfx_get_zbuf(vel_vm *vm)
{
    if (!vm) return nullptr;
    vel_vm_container *c = vel_vm_get_container(vm->zbuf, vm);
    if (!c || !c->data || c->type != VEL_INT32) return nullptr;
    // The z-buffer is indexed like the screen; a smaller one would be read
    // and written past its end, so it is not used at all.
    if (c->size < (int64_t)vm->screen_xsize * vm->screen_ysize) return nullptr;
    return static_cast<int32_t *>(c->data);
}

void vel_vm_gfx_matrix_reset(vel_vm *vm)
{
    if (!vm) return;
    vm->t_enable = 0;
    vm->t_matrix_sp = matrix_index(vm);
    float *m = vm->t_matrix[vm->t_matrix_sp];
    for (int i = 0; i < 16; i++) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void vel_vm_gfx_matrix_mul(float *result, const float *a, const float *b)
{
    // Summed into a temporary in the fixed order k = 0..3, so that the result
    // is the same whether or not it shares storage with a or b.
    float r[16];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++) s += a[4 * k + j] * b[4 * i + k];
            r[4 * i + j] = s;
        }
    }
    std::memcpy(result, r, sizeof r);
}

void vel_vm_gfx_vertex_transform(float *point, const float *m)
{
    const float x = point[0], y = point[1], z = point[2];
    // A product with a zero element is left out, so an infinite coordinate
    // meets a zero element without turning the sum into NaN.
    float out[4];
    for (int r = 0; r < 4; r++) {
        float s = 0.0f;
        if (m[r] != 0.0f) s += m[r] * x;
        if (m[4 + r] != 0.0f) s += m[4 + r] * y;
        if (m[8 + r] != 0.0f) s += m[8 + r] * z;
        out[r] = s + m[12 + r];
    }
    const float q = 1.0f / out[3];
    point[0] = out[0] * q;
    point[1] = out[1] * q;
    point[2] = out[2] * q;
}

void vel_vm_gfx_gl_reset_modelview(vel_vm *vm)
{
    if (!vm || vm->screen != GL_SCREEN) return;
    const int32_t half_x = int_variable(vm, VEL_VAR_WINDOW_XSIZE) / 2;
    const int32_t half_y = int_variable(vm, VEL_VAR_WINDOW_YSIZE) / 2;
    gl_api.glMatrixMode(GL_MODELVIEW);
    gl_api.glLoadIdentity();
    gl_api.glTranslatef((float)half_x, (float)half_y, 0.0f);
}

void vel_vm_gfx_gl_mult_matrix(vel_vm *vm)
{
    if (!vm || vm->screen != GL_SCREEN || !vm->t_enable) return;
    gl_api.glMultMatrixf(vm->t_matrix[matrix_index(vm)]);
}

vel_vm_font *vel_vm_get_font(uint32_t code, vel_vm *vm)
{
    if (!vm) return nullptr;
    for (int i = 0; i < VEL_FONT_SLOTS; i++) {
        vel_vm_font *f = &vm->fonts[i];
        if (f->font < 0 || f->font >= VEL_MAX_CONTAINERS) continue;
        // The text routine divides the font's size by the grid; a slot
        // without a grid (from a damaged code file) has no glyphs.
        if (f->xchars <= 0 || f->ychars <= 0) continue;
        if (code >= f->first_char && code <= f->last_char) return f;
    }
    return nullptr;
}

int32_t vel_vm_set_font(uint32_t first_char, int32_t font, int32_t xchars, int32_t ychars,
                        vel_vm *vm)
{
    if (!vm) return 1;
    vel_vm_font *slot = nullptr;
    // Only a slot in use is replaced by its first code: a free slot keeps the
    // first code of its last font, which means nothing any more.
    for (int i = 0; i < VEL_FONT_SLOTS && !slot; i++)
        if (slot_in_use(vm->fonts[i]) && vm->fonts[i].first_char == first_char)
            slot = &vm->fonts[i];
    if (!slot) {
        for (int i = 0; i < VEL_FONT_SLOTS && !slot; i++)
            if (!slot_in_use(vm->fonts[i])) slot = &vm->fonts[i];
        if (!slot) return 1;
        slot->xchars = GRID_DEFAULT;
        slot->ychars = GRID_DEFAULT;
    }
    if (xchars > 0) slot->xchars = xchars;
    if (ychars > 0) slot->ychars = ychars;
    // A grid of no cells would make every glyph size a division by zero.
    if (slot->xchars <= 0) slot->xchars = GRID_DEFAULT;
    if (slot->ychars <= 0) slot->ychars = GRID_DEFAULT;
    slot->first_char = first_char;
    slot->font = font;
    // Computed in 64 bits and held at the largest code, so that a big grid
    // or a high first code never wraps around to low codes.
    const uint64_t last = (uint64_t)first_char + (uint64_t)slot->xchars * (uint64_t)slot->ychars - 1;
    slot->last_char = last > UINT32_MAX ? UINT32_MAX : (uint32_t)last;
    return 0;
}
