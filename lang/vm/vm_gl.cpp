// Containers' OpenGL data: textures made on first use from a container's
// data, key colour and alpha container, their framebuffers, and the release
// of both: names are queued on any thread and deleted later on the thread
// that owns the OpenGL context.
#include "lang/vm/vm_gl.h"

#include "engine/wm/wm_gl_api.h"
#include <GL/glext.h>
#include <cstring>
#include <dlfcn.h>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "engine/wm/wm_gl_lock.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"

// The container flag is named apart from the OpenGL headers' hint value
// GL_NICEST, which the language's own constant of that name would clash with.
static_assert(CFLAG_GL_NICEST == 128, "CFLAG_GL_NICEST is the container flag");

namespace {

typedef void (*proc_address_fn)(void);
typedef proc_address_fn (*get_proc_address_fn)(const GLubyte *name);

// The framebuffer-object extension's functions are not exported by the
// core OpenGL library; they are fetched through GLX the first time they are
// needed. GLX is there whenever a window (and so a context) exists, and
// without one there is nothing to make or delete.
struct framebuffer_procs {
    PFNGLGENFRAMEBUFFERSEXTPROC gen;
    PFNGLBINDFRAMEBUFFEREXTPROC bind;
    PFNGLFRAMEBUFFERTEXTURE2DEXTPROC attach;
    PFNGLDELETEFRAMEBUFFERSEXTPROC del;
};

proc_address_fn find_proc(const char *name)
{
    proc_address_fn fn = nullptr;
    if (void *get = dlsym(RTLD_DEFAULT, "glXGetProcAddressARB")) {
        get_proc_address_fn lookup = reinterpret_cast<get_proc_address_fn>(get);
        fn = lookup(reinterpret_cast<const GLubyte *>(name));
    }
    if (!fn) fn = reinterpret_cast<proc_address_fn>(dlsym(RTLD_DEFAULT, name));
    return fn;
}

framebuffer_procs find_framebuffer_procs()
{
    framebuffer_procs p;
    p.gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSEXTPROC>(find_proc("glGenFramebuffersEXT"));
    p.bind = reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(find_proc("glBindFramebufferEXT"));
    p.attach =
        reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DEXTPROC>(find_proc("glFramebufferTexture2DEXT"));
    p.del = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSEXTPROC>(find_proc("glDeleteFramebuffersEXT"));
    return p;
}

const framebuffer_procs &fbo()
{
    static const framebuffer_procs procs = find_framebuffer_procs();
    return procs;
}

// Appends a name to a deletion list, making it on first use and growing it
// by a chunk whenever it is full. False when there was no room.
bool queue_name(uint32_t name, uint32_t **list, int32_t *count)
{
    const uint64_t capacity = bmem_get_size(*list) / sizeof(uint32_t);
    if (!*list || (uint64_t)*count >= capacity) {
        const uint64_t bytes = (capacity + VEL_GL_DELETE_CHUNK) * sizeof(uint32_t);
        uint32_t *grown =
            *list ? static_cast<uint32_t *>(bmem_resize(*list, bytes))
                  : static_cast<uint32_t *>(bmem_new(bytes, "vel_vm_remove_container_gl_data"));
        if (!grown) return false;
        *list = grown;
    }
    (*list)[(*count)++] = name;
    return true;
}

// ---------------------------------------------------------------------------
// Texel conversion, one function per texture layout. The 16-bit sources
// are 5-6-5 colours (red in the top bits); the 32-bit ones are 0x00BBGGRR.

// 5-5-5-1: green loses its lowest bit, blue moves up one place, and the
// last bit is opacity.
inline uint16_t texel_5551(uint16_t p, bool keyed)
{
    return (uint16_t)((p & 0xFFC0u) | ((p & 0x1Fu) << 1) | (keyed ? 0u : 1u));
}

// 4-4-4-4: the top four bits of each channel and of the opacity.
inline uint16_t texel_4444(uint16_t p, uint8_t a, bool keyed)
{
    const uint32_t alpha = keyed ? 0u : (uint32_t)(a >> 4);
    return (uint16_t)((p & 0xF000u) | (((p >> 7) & 0xFu) << 8) | (((p >> 1) & 0xFu) << 4) | alpha);
}

// 8-8-8-8 from 5-6-5: each channel moves up to 8 bits, and a channel that is
// not zero gets ones below so that its brightest value becomes 255.
inline uint32_t texel_8888_from_565(uint16_t p, uint8_t a, bool keyed)
{
    const uint32_t r5 = (p >> 11) & 0x1Fu, g6 = (p >> 5) & 0x3Fu, b5 = p & 0x1Fu;
    const uint32_t r = r5 ? (r5 << 3 | 7) : 0;
    const uint32_t g = g6 ? (g6 << 2 | 3) : 0;
    const uint32_t b = b5 ? (b5 << 3 | 7) : 0;
    const uint32_t alpha = keyed ? 0u : a;
    return r | g << 8 | b << 16 | alpha << 24;
}

inline uint32_t texel_8888(uint32_t p, uint8_t a, bool keyed)
{
    return (p & 0x00FFFFFFu) | (keyed ? 0u : (uint32_t)a << 24);
}

// Converts every image row into its texture row. The row arithmetic is in
// 64 bits: a texture row times the row index can pass 2^31 bytes.
template <typename In, typename Out, typename Convert>
void convert_rows(const vel_vm_gl_texel_source *s, uint64_t row_bytes, uint8_t *out,
                  Convert convert)
{
    const bool use_key = (s->flags & CFLAG_KEY) != 0;
    for (int64_t y = 0; y < s->ysize; y++) {
        const In *row = static_cast<const In *>(s->data) + y * (int64_t)s->xsize;
        const uint8_t *alpha = s->alpha ? s->alpha + y * (int64_t)s->xsize : nullptr;
        Out *dst = reinterpret_cast<Out *>(out + (uint64_t)y * row_bytes);
        for (int32_t x = 0; x < s->xsize; x++) {
            const In p = row[x];
            dst[x] = convert(p, alpha ? alpha[x] : (uint8_t)255, use_key && (uint32_t)p == s->key);
        }
    }
}

// Texels past the image are seen by linear filtering at the image's right
// and bottom edges and, through repeat, at its left and top edges (the
// texture's last column and row). Those are cleared; the rest of the
// padding is never sampled and is left as it is.
void clear_reachable_padding(const vel_vm_gl_texel_source *s, const vel_vm_gl_texture_plan *p,
                             uint8_t *out)
{
    const uint64_t t = (uint64_t)p->texel_size;
    const uint64_t row = (uint64_t)p->tex_xsize * t;
    const int64_t xs = s->xsize, ys = s->ysize, tx = p->tex_xsize, ty = p->tex_ysize;
    const bool wide = tx != xs, tall = ty != ys;
    if (wide) {
        for (int64_t y = 0; y < ys; y++)
            std::memset(out + y * row + xs * t, 0, t);
        if (xs + 1 < tx)
            for (int64_t y = 0; y < ty; y++)
                std::memset(out + y * row + (tx - 1) * t, 0, t);
    }
    if (tall) {
        std::memset(out + ys * row, 0, xs * t);
        if (ys + 1 < ty) std::memset(out + (ty - 1) * row, 0, row);
    }
    if (wide && tall) std::memset(out + ys * row + xs * t, 0, t);
}

// OpenGL objects may only be deleted under the window manager's GL lock.
void release_gl(vel_vm *vm)
{
    device_gl_lock();
    vel_vm_remove_deleted_gl_objects(vm);
    device_gl_unlock();
}

} // namespace

// ---------------------------------------------------------------------------
// Texels

int32_t vel_vm_gl_plan_texture(const vel_vm_gl_texel_source *src, int32_t max_size,
                               vel_vm_gl_texture_plan *plan)
{
    std::memset(plan, 0, sizeof *plan);
    const int e = vel_vm_element_size(src->type);
    if (e != 1 && e != 2 && e != 4) return VEL_GL_PLAN_BAD_TYPE;
    // The sides are checked against the limit before they are rounded, so
    // that a side round_to_pow2 can't double (above 2^30) is refused here
    // too; a rounded side may still pass a limit that is no power of two.
    if (src->xsize < 1 || src->ysize < 1 || src->xsize > max_size || src->ysize > max_size)
        return VEL_GL_PLAN_BAD_SIZE;
    const int32_t tx = round_to_pow2(src->xsize);
    const int32_t ty = round_to_pow2(src->ysize);
    if (tx < 1 || ty < 1 || tx > max_size || ty > max_size) return VEL_GL_PLAN_BAD_SIZE;
    plan->tex_xsize = tx;
    plan->tex_ysize = ty;

    // A framebuffer's texture is drawn into, never loaded.
    if (src->flags & CFLAG_GL_FRAMEBUFFER) {
        plan->empty = 1;
        plan->internal_format = plan->format = (src->flags & GL_NO_ALPHA) ? GL_RGB : GL_RGBA;
        plan->gl_type = GL_UNSIGNED_BYTE;
        return VEL_GL_PLAN_OK;
    }

    // Byte elements are a one-channel texture (opacity or brightness): they
    // have no colour to compare with a key and no room for a second opacity,
    // so they are never converted.
    const bool converted = e != 1 && ((src->flags & CFLAG_KEY) || src->alpha_number >= 0);
    const int32_t t = !converted ? e : (e == 2 && !(src->flags & CFLAG_GL_NICEST)) ? 2 : 4;
    plan->converted = converted;
    plan->texel_size = t;
    if (t == 1) {
        plan->internal_format = plan->format = (src->flags & GL_NO_ALPHA) ? GL_LUMINANCE : GL_ALPHA;
        plan->gl_type = GL_UNSIGNED_BYTE;
    } else if (t == 2 && converted) {
        plan->internal_format = plan->format = GL_RGBA;
        plan->gl_type = src->alpha ? GL_UNSIGNED_SHORT_4_4_4_4 : GL_UNSIGNED_SHORT_5_5_5_1;
    } else if (t == 2) {
        plan->internal_format = plan->format = GL_RGB;
        plan->gl_type = GL_UNSIGNED_SHORT_5_6_5;
    } else {
        // Unconverted 32-bit pixels keep no opacity: their top byte is no
        // alpha.
        plan->internal_format = converted ? GL_RGBA : GL_RGB;
        plan->format = GL_RGBA;
        plan->gl_type = GL_UNSIGNED_BYTE;
    }
    plan->direct = !converted && tx == src->xsize && ty == src->ysize;
    if (!plan->direct) plan->buffer_bytes = (uint64_t)tx * (uint64_t)ty * (uint64_t)t;
    return VEL_GL_PLAN_OK;
}

int32_t vel_vm_gl_build_texels(const vel_vm_gl_texel_source *src,
                               const vel_vm_gl_texture_plan *plan, void *out, uint64_t out_bytes)
{
    const int e = vel_vm_element_size(src->type);
    const int32_t t = plan->texel_size;
    // A plan that does not fit the source would make the rows below run
    // past one of the buffers, so it is checked as a whole.
    if (!out || !src->data || plan->empty || plan->buffer_bytes == 0 ||
        plan->buffer_bytes > out_bytes || src->xsize < 1 || src->ysize < 1 ||
        plan->tex_xsize < src->xsize || plan->tex_ysize < src->ysize ||
        plan->buffer_bytes != (uint64_t)plan->tex_xsize * (uint64_t)plan->tex_ysize * (uint64_t)t)
        return -1;
    const bool copy = !plan->converted && t == e;
    const bool convert16 = plan->converted && e == 2 && (t == 2 || t == 4);
    const bool convert32 = plan->converted && e == 4 && t == 4;
    if (!copy && !convert16 && !convert32) return -1;

    uint8_t *dst = static_cast<uint8_t *>(out);
    const uint64_t row_bytes = (uint64_t)plan->tex_xsize * (uint64_t)t;
    if (copy) {
        const uint64_t src_row = (uint64_t)src->xsize * (uint64_t)e;
        const uint8_t *from = static_cast<const uint8_t *>(src->data);
        for (int64_t y = 0; y < src->ysize; y++)
            std::memcpy(dst + (uint64_t)y * row_bytes, from + (uint64_t)y * src_row, src_row);
    } else if (e == 2 && t == 2 && src->alpha) {
        convert_rows<uint16_t, uint16_t>(src, row_bytes, dst, texel_4444);
    } else if (e == 2 && t == 2) {
        convert_rows<uint16_t, uint16_t>(
            src, row_bytes, dst, [](uint16_t p, uint8_t, bool k) { return texel_5551(p, k); });
    } else if (e == 2) {
        convert_rows<uint16_t, uint32_t>(src, row_bytes, dst, texel_8888_from_565);
    } else {
        convert_rows<uint32_t, uint32_t>(src, row_bytes, dst, texel_8888);
    }
    clear_reachable_padding(src, plan, dst);
    return 0;
}

int32_t vel_vm_gl_texel_source_of(int32_t number, vel_vm_gl_texel_source *src, vel_vm *vm)
{
    std::memset(src, 0, sizeof *src);
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    src->data = c->data;
    src->type = c->type;
    src->flags = c->flags;
    src->xsize = c->xsize;
    src->ysize = c->ysize;
    src->key = c->key;
    src->alpha_number = c->alpha;
    // Opacity is one byte per texel at the texel's own index, so only a
    // byte container covering the whole image can be read without running
    // past its end.
    const vel_vm_container *a = c->alpha >= 0 ? vel_vm_get_container(c->alpha, vm) : nullptr;
    if (a && a->data && a->type == VEL_INT8 && a->size >= c->size)
        src->alpha = static_cast<const uint8_t *>(a->data);
    return 0;
}

// ---------------------------------------------------------------------------
// Textures and framebuffers

vel_vm_gl_data *vel_vm_get_container_gl_data(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    return c && c->opt ? c->opt->gl : nullptr;
}

void vel_vm_gl_register_hooks()
{
    static const bool hooked = [] {
        vel_vm_hooks hooks = {};
        hooks.gl_data_stale = vel_vm_remove_container_gl_data;
        hooks.release_gl = release_gl;
        vel_vm_set_hooks(&hooks);
        return true;
    }();
    (void)hooked;
}

int32_t vel_vm_create_container_gl_data(int32_t number, vel_vm *vm)
{
    vel_vm_gl_register_hooks();
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || (c->opt && c->opt->gl)) return -1;

    // Without a current context the query leaves the value as it is: there
    // is nothing to make the texture in.
    GLint max_size = 0;
    gl_api.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (max_size <= 0) {
        vel_vm_logf(vm, "vel_vm_create_container_gl_data: no OpenGL context\n");
        return -1;
    }
    vel_vm_gl_texel_source src;
    if (vel_vm_gl_texel_source_of(number, &src, vm) != 0) return -1;
    vel_vm_gl_texture_plan plan;
    const int32_t planned = vel_vm_gl_plan_texture(&src, max_size, &plan);
    if (planned == VEL_GL_PLAN_BAD_TYPE) {
        vel_vm_logf(
            vm, "vel_vm_create_container_gl_data: container %d of type %d can't be a texture\n",
            number, c->type);
        return -1;
    }
    if (planned != VEL_GL_PLAN_OK) {
        vel_vm_logf(vm,
                    "vel_vm_create_container_gl_data: container %d (%d x %d) is too large for a "
                    "texture (at most %d x %d)\n",
                    number, c->xsize, c->ysize, (int)max_size, (int)max_size);
        return -1;
    }
    const framebuffer_procs &fb = fbo();
    const bool with_framebuffer = (c->flags & CFLAG_GL_FRAMEBUFFER) != 0;
    if (with_framebuffer && (!fb.gen || !fb.bind || !fb.attach)) {
        vel_vm_logf(vm, "vel_vm_create_container_gl_data: framebuffers are not available\n");
        return -1;
    }

    if (!vel_vm_make_container_opt(c, "vel_vm_create_container_gl_data")) return -1;
    vel_vm_gl_data *gl = static_cast<vel_vm_gl_data *>(
        bmem_new(sizeof(vel_vm_gl_data), "vel_vm_create_container_gl_data"));
    if (!gl) return -1;
    bmem_zero(gl);
    gl->tex_xsize = plan.tex_xsize;
    gl->tex_ysize = plan.tex_ysize;

    // Names given up since the last creation are deleted now, while the
    // context is current.
    vel_vm_remove_deleted_gl_objects(vm);

    void *buffer = nullptr;
    if (!plan.empty && !plan.direct) {
        buffer = bmem_new(plan.buffer_bytes, "vel_vm_create_container_gl_data");
        if (!buffer || vel_vm_gl_build_texels(&src, &plan, buffer, plan.buffer_bytes) != 0) {
            bmem_free(buffer);
            bmem_free(gl);
            return -1;
        }
    }
    const void *pixels = plan.empty ? nullptr : plan.direct ? src.data : buffer;

    gl_api.glGenTextures(1, &gl->texture);
    gl_api.glEnable(GL_TEXTURE_2D);
    gl_api.glBindTexture(GL_TEXTURE_2D, gl->texture);
    // Rows are packed as tightly as their texels: one- and two-byte texels
    // in narrow textures would otherwise be read with a 4-byte row stride,
    // past the end of the data.
    GLint unpack_alignment = 4;
    gl_api.glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_alignment);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_api.glTexImage2D(GL_TEXTURE_2D, 0, (GLint)plan.internal_format, plan.tex_xsize, plan.tex_ysize, 0,
                 plan.format, plan.gl_type, pixels);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
    gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    (c->flags & GL_MIN_LINEAR) ? GL_LINEAR : GL_NEAREST);
    gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER,
                    (c->flags & GL_MAG_LINEAR) ? GL_LINEAR : GL_NEAREST);
    if (c->flags & GL_NO_XREPEAT)
        gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    if (c->flags & GL_NO_YREPEAT)
        gl_api.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    if (with_framebuffer) {
        // The framebuffer that was bound stays bound: the caller may be
        // drawing into another container's texture.
        GLint bound = 0;
        gl_api.glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
        fb.gen(1, &gl->framebuffer);
        fb.bind(GL_FRAMEBUFFER_EXT, gl->framebuffer);
        fb.attach(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, gl->texture, 0);
        fb.bind(GL_FRAMEBUFFER_EXT, (GLuint)bound);
    }
    gl_api.glDisable(GL_TEXTURE_2D);
    bmem_free(buffer);

    // Published under the queue's mutex, so that a thread giving the texture
    // up sees either no record or a complete one.
    bmutex_lock(&vm->gl_objects_mutex);
    c->opt->gl = gl;
    bmutex_unlock(&vm->gl_objects_mutex);
    return 0;
}

// ---------------------------------------------------------------------------
// Release

void vel_vm_remove_container_gl_data(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->opt || !c->opt->gl) return;
    // The record is taken under the mutex, so that two threads giving up
    // the same texture queue it only once.
    bmutex_lock(&vm->gl_objects_mutex);
    vel_vm_gl_data *gl = c->opt->gl;
    c->opt->gl = nullptr;
    if (!gl) {
        bmutex_unlock(&vm->gl_objects_mutex);
        return;
    }
    // Name 0 is no object; a record whose texture was never made has
    // nothing to delete.
    if (gl->texture != 0 &&
        !queue_name(gl->texture, &vm->gl_textures_to_delete, &vm->gl_textures_to_delete_num))
        log_printf("vel_vm_remove_container_gl_data: texture %u can't be queued for deletion\n",
                   gl->texture);
    // A framebuffer is queued whenever one was made: the program may have
    // cleared the flag since, and the object would otherwise never be
    // deleted.
    if (gl->framebuffer != 0 && !queue_name(gl->framebuffer, &vm->gl_framebuffers_to_delete,
                                            &vm->gl_framebuffers_to_delete_num))
        log_printf("vel_vm_remove_container_gl_data: framebuffer %u can't be queued for deletion\n",
                   gl->framebuffer);
    bmutex_unlock(&vm->gl_objects_mutex);
    bmem_free(gl);
}

void vel_vm_remove_deleted_gl_objects(vel_vm *vm)
{
    if (!vm) return;
    bmutex_lock(&vm->gl_objects_mutex);
    // The lists stay allocated: textures come and go all the time.
    if (vm->gl_textures_to_delete_num > 0) {
        gl_api.glDeleteTextures(vm->gl_textures_to_delete_num, vm->gl_textures_to_delete);
        vm->gl_textures_to_delete_num = 0;
    }
    if (vm->gl_framebuffers_to_delete_num > 0) {
        PFNGLDELETEFRAMEBUFFERSEXTPROC del = fbo().del;
        if (del) del(vm->gl_framebuffers_to_delete_num, vm->gl_framebuffers_to_delete);
        vm->gl_framebuffers_to_delete_num = 0;
    }
    bmutex_unlock(&vm->gl_objects_mutex);
}
