// OpenGL built-ins.
#include "lang/builtins/fn_gl.h"

#include "engine/wm/wm_gl_api.h"
#include <GL/glext.h>
#include <dlfcn.h>

#include "engine/base/mem.h"
#include "engine/wm/wm_device.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gl.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t NO_CALLBACK = -1;
constexpr int32_t DRAW_ARRAYS_PARAMS = 9;
constexpr int32_t COLOR_COMPONENTS = 4;

bool gl_screen(const vel_vm *vm)
{
    return vm->screen == GL_SCREEN;
}

uint8_t clamp_byte(int32_t v)
{
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// glBindFramebufferEXT is an extension function: it is looked up through
// GLX the first time it is needed, and is null without a GL library that
// knows it.
typedef void (*proc_address_fn)(void);
typedef proc_address_fn (*get_proc_address_fn)(const GLubyte *name);

PFNGLBINDFRAMEBUFFEREXTPROC find_bind_framebuffer()
{
    proc_address_fn fn = nullptr;
    if (void *get = dlsym(RTLD_DEFAULT, "glXGetProcAddressARB"))
        fn = reinterpret_cast<get_proc_address_fn>(get)(
            reinterpret_cast<const GLubyte *>("glBindFramebufferEXT"));
    if (!fn) fn = reinterpret_cast<proc_address_fn>(dlsym(RTLD_DEFAULT, "glBindFramebufferEXT"));
    return reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(fn);
}

PFNGLBINDFRAMEBUFFEREXTPROC bind_framebuffer()
{
    static const PFNGLBINDFRAMEBUFFEREXTPROC fn = find_bind_framebuffer();
    return fn;
}

// One client array of gl_draw_arrays as OpenGL takes it: the data, its
// OpenGL type, the components per vertex and how many whole vertices the
// container holds.
struct client_array {
    const void *data;
    GLenum type;
    GLint components;
    int64_t vertices;
    int32_t element_type;
};

// Why a container can't serve as a client array.
enum { ARRAY_OK = 0, ARRAY_MISSING = 1, ARRAY_BAD_TYPE = 2, ARRAY_BAD_COMPONENTS = 3 };

// Vertex and texture-coordinate arrays hold one vertex per row, as many
// components as the row is long. OpenGL takes 2 to 4 components per vertex
// and 1 to 4 per texture coordinate; a pointer it refuses would leave the
// previous pointer in place, and the draw would read whatever that points
// at, so such a row length is refused here.
int32_t row_array(int32_t number, int32_t min_components, vel_vm *vm, client_array *a)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data || c->xsize <= 0) return ARRAY_MISSING;
    switch (c->type) {
    case VEL_INT8:
        // OpenGL has no byte vertices or texture coordinates; the bytes are
        // widened to shorts before the draw.
        a->type = GL_SHORT;
        break;
    case VEL_INT16:
        a->type = GL_SHORT;
        break;
    case VEL_FLOAT32:
        a->type = GL_FLOAT;
        break;
    default:
        return ARRAY_BAD_TYPE;
    }
    if (c->xsize < min_components || c->xsize > 4) return ARRAY_BAD_COMPONENTS;
    a->data = c->data;
    a->components = c->xsize;
    a->vertices = c->size / c->xsize;
    a->element_type = c->type;
    return ARRAY_OK;
}

// Colour arrays hold four components per vertex whatever their shape.
int32_t color_array(int32_t number, vel_vm *vm, client_array *a)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data) return ARRAY_MISSING;
    if (c->type == VEL_INT8)
        a->type = GL_UNSIGNED_BYTE;
    else if (c->type == VEL_FLOAT32)
        a->type = GL_FLOAT;
    else
        return ARRAY_BAD_TYPE;
    a->data = c->data;
    a->components = COLOR_COMPONENTS;
    a->vertices = c->size / COLOR_COMPONENTS;
    a->element_type = c->type;
    return ARRAY_OK;
}

// The pointer OpenGL gets for an array: the data itself, or for bytes the
// first `vertices` vertices widened to shorts in *widened (freed by the
// caller). Null when memory runs out.
const void *array_pointer(const client_array &a, int64_t vertices, int16_t **widened)
{
    if (a.element_type != VEL_INT8) return a.data;
    const int64_t n = vertices * a.components;
    int16_t *out = static_cast<int16_t *>(bmem_new((uint64_t)n * sizeof(int16_t) + 1, __func__));
    if (!out) return nullptr;
    const int8_t *in = static_cast<const int8_t *>(a.data);
    for (int64_t i = 0; i < n; i++)
        out[i] = in[i];
    *widened = out;
    return out;
}

} // namespace

void fn_set_gl_callback(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    device_gl_lock();
    const int32_t address = vel_param_int(first, 0, th);
    size_t index = 0;
    // Besides the tag, the index must lie inside the code: the host would
    // otherwise start the callback past the program's end.
    if (address != NO_CALLBACK && !vel_vm_code_address((uint32_t)address, vm, &index)) {
        vel_result_int(-1, first, count, th);
        device_gl_unlock();
        vel_vm_logf(vm, "set_gl_callback() error: wrong callback address %d\n", address);
        return;
    }
    vel_vm_value user;
    uint8_t user_type = VEL_TYPE_INT;
    user.raw = 0;
    if (count >= 2) {
        user = th->stack[first + 1];
        user_type = th->stack_types[first + 1];
    }
    vm->gl_callback_user_data = user;
    vm->gl_callback_user_data_type = user_type;
    vm->gl_callback = address == NO_CALLBACK ? NO_CALLBACK : (int32_t)index;
    vel_result_int(0, first, count, th);
    device_gl_unlock();
}

void fn_remove_gl_data(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    vel_vm_remove_container_gl_data(vel_param_int(first, 0, th), vm);
}

void fn_gl_draw_arrays(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (!gl_screen(vm)) return;
    if (count < DRAW_ARRAYS_PARAMS) {
        vel_vm_logf(vm, "gl_draw_arrays() error: %d parameters given, %d needed\n", count,
                    DRAW_ARRAYS_PARAMS);
        return;
    }
    const GLenum mode = (GLenum)vel_param_int(first, 0, th);
    const int32_t start = vel_param_int(first, 1, th);
    const int32_t n = vel_param_int(first, 2, th);
    const uint8_t red = clamp_byte(vel_param_int(first, 3, th));
    const uint8_t green = clamp_byte(vel_param_int(first, 4, th));
    const uint8_t blue = clamp_byte(vel_param_int(first, 5, th));
    const uint8_t alpha = clamp_byte(vel_param_int(first, 6, th));
    const int32_t texture = vel_param_int(first, 7, th);
    const int32_t vertex_number = vel_param_int(first, 8, th);
    const int32_t color_number = vel_param_int_or(first, 9, count, -1, th);
    const int32_t texcoord_number = vel_param_int_or(first, 10, count, -1, th);
    if (start < 0 || n < 0) {
        vel_vm_logf(vm, "gl_draw_arrays() error: first %d and count %d can't be negative\n", start,
                    n);
        return;
    }
    const int64_t end = (int64_t)start + n;

    // Every array is checked before OpenGL is touched: a call that would
    // read past the end of an array, or has no vertices of its own to draw,
    // draws nothing rather than reading other memory or the vertex pointer
    // a previous draw left behind.
    client_array vertices, colors, texcoords;
    const int32_t vertex_state = row_array(vertex_number, 2, vm, &vertices);
    if (vertex_state == ARRAY_MISSING) {
        vel_vm_logf(vm, "gl_draw_arrays() error: vertex_array %d is not a container\n",
                    vertex_number);
        return;
    }
    if (vertex_state == ARRAY_BAD_TYPE) {
        vel_vm_log("gl_draw_arrays() error: vertex_array can be INT8, INT16 or FLOAT32 only\n", vm);
        return;
    }
    if (vertex_state == ARRAY_BAD_COMPONENTS) {
        vel_vm_log("gl_draw_arrays() error: vertex_array rows must have 2 to 4 elements\n", vm);
        return;
    }
    bool use_colors = false, use_texcoords = false;
    if (color_number != -1) {
        const int32_t s = color_array(color_number, vm, &colors);
        if (s == ARRAY_BAD_TYPE)
            vel_vm_log("gl_draw_arrays() error: color_array can be INT8 or FLOAT32 only\n", vm);
        use_colors = s == ARRAY_OK;
    }
    if (texcoord_number != -1) {
        const int32_t s = row_array(texcoord_number, 1, vm, &texcoords);
        if (s == ARRAY_BAD_TYPE)
            vel_vm_log(
                "gl_draw_arrays() error: texcoord_array can be INT8, INT16 or FLOAT32 only\n", vm);
        else if (s == ARRAY_BAD_COMPONENTS)
            vel_vm_log("gl_draw_arrays() error: texcoord_array rows must have 1 to 4 elements\n",
                       vm);
        use_texcoords = s == ARRAY_OK;
    }
    const struct {
        bool used;
        const client_array *a;
        const char *name;
    } arrays[] = {{true, &vertices, "vertex_array"},
                  {use_colors, &colors, "color_array"},
                  {use_texcoords, &texcoords, "texcoord_array"}};
    for (const auto &k : arrays)
        if (k.used && end > k.a->vertices) {
            vel_vm_logf(vm,
                        "gl_draw_arrays() error: vertices %d to %lld are past the end of %s (%lld "
                        "vertices)\n",
                        start, (long long)end - 1, k.name, (long long)k.a->vertices);
            return;
        }
    if (n == 0) return;

    int16_t *wide_vertices = nullptr, *wide_texcoords = nullptr;
    const void *vertex_pointer = array_pointer(vertices, end, &wide_vertices);
    const void *texcoord_pointer =
        use_texcoords ? array_pointer(texcoords, end, &wide_texcoords) : nullptr;
    if (!vertex_pointer || (use_texcoords && !texcoord_pointer)) {
        bmem_free(wide_vertices);
        bmem_free(wide_texcoords);
        return;
    }

    if (color_number == -1) gl_api.glColor4ub(red, green, blue, alpha);
    bool textured = false;
    if (texture >= 0) {
        vel_vm_create_container_gl_data(texture, vm);
        if (const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(texture, vm)) {
            gl_api.glEnable(GL_TEXTURE_2D);
            gl_api.glBindTexture(GL_TEXTURE_2D, gl->texture);
            textured = true;
        }
    }
    // The vertex array stays enabled, as on every OpenGL path of the
    // drawing built-ins, which all set their own pointer before drawing.
    gl_api.glEnableClientState(GL_VERTEX_ARRAY);
    gl_api.glVertexPointer(vertices.components, vertices.type, 0, vertex_pointer);
    if (use_colors) {
        gl_api.glEnableClientState(GL_COLOR_ARRAY);
        gl_api.glColorPointer(COLOR_COMPONENTS, colors.type, 0, colors.data);
    }
    if (use_texcoords) {
        gl_api.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        gl_api.glTexCoordPointer(texcoords.components, texcoords.type, 0, texcoord_pointer);
    }
    gl_api.glDrawArrays(mode, start, n);
    if (use_colors) gl_api.glDisableClientState(GL_COLOR_ARRAY);
    if (use_texcoords) gl_api.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    if (textured) gl_api.glDisable(GL_TEXTURE_2D);
    bmem_free(wide_vertices);
    bmem_free(wide_texcoords);
}

void fn_gl_blend_func(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (!gl_screen(vm)) return;
    if (count >= 2)
        gl_api.glBlendFunc((GLenum)vel_param_int(first, 0, th), (GLenum)vel_param_int(first, 1, th));
    else
        gl_api.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void fn_gl_bind_framebuffer(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (!gl_screen(vm)) return;
    if (count < 1) {
        device_bind_screen_framebuffer();
        return;
    }
    const int32_t number = vel_param_int(first, 0, th);
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return;
    c->flags |= CFLAG_GL_FRAMEBUFFER;
    // A texture made before the container became a render target has no
    // framebuffer; binding its name 0 would draw to the window instead, so
    // such a texture is given up and made again with one.
    const vel_vm_gl_data *old = vel_vm_get_container_gl_data(number, vm);
    if (old && old->framebuffer == 0) vel_vm_remove_container_gl_data(number, vm);
    vel_vm_create_container_gl_data(number, vm);
    const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(number, vm);
    if (!gl || gl->framebuffer == 0) return;
    if (PFNGLBINDFRAMEBUFFEREXTPROC bind = bind_framebuffer())
        bind(GL_FRAMEBUFFER_EXT, gl->framebuffer);
}
