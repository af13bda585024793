// A container's OpenGL data: its texture and framebuffer on the OpenGL
// screen, the texel builder behind the texture, and the VM's lists of
// objects waiting for deletion.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

struct vel_vm_gl_data {
    int32_t tex_xsize;    // smallest power of two not below the container's xsize
    int32_t tex_ysize;    // likewise from ysize
    uint32_t texture;     // OpenGL texture name
    uint32_t framebuffer; // OpenGL framebuffer name, with CFLAG_GL_FRAMEBUFFER
};

// The deletion lists start with room for this many names and grow by it.
enum { VEL_GL_DELETE_CHUNK = 32 };

// Registers the VM hooks through which containers drop their OpenGL data
// and the VM's release deletes the queued objects; done by the first
// texture made, and by whoever else gives a container OpenGL data.
void vel_vm_gl_register_hooks();

// Makes the container's texture (and, with CFLAG_GL_FRAMEBUFFER, its
// framebuffer) on the thread that owns the OpenGL context. 0, or -1 when the
// number names no container, the texture exists already, the container can't
// become a texture (64-bit elements, too large for the context) or memory
// runs out.
int32_t vel_vm_create_container_gl_data(int32_t number, vel_vm *vm);
// The container's OpenGL data, or null when it has none.
vel_vm_gl_data *vel_vm_get_container_gl_data(int32_t number, vel_vm *vm);
// Queues the container's texture (and framebuffer) for deletion on the
// OpenGL thread and frees its record; any thread may call it.
void vel_vm_remove_container_gl_data(int32_t number, vel_vm *vm);
// Deletes the queued objects; only on the thread that owns the context.
void vel_vm_remove_deleted_gl_objects(vel_vm *vm);

// ---------------------------------------------------------------------------
// Texels. Deciding the texture's shape and building its texels needs no
// OpenGL, so both are plain functions of their inputs.

// What a container brings to its texture.
struct vel_vm_gl_texel_source {
    const void *data; // xsize * ysize elements, row-major
    int32_t type;     // element type of the data
    int32_t flags;    // container flags: CFLAG_KEY, CFLAG_GL_NICEST, GL_NO_ALPHA, CFLAG_GL_FRAMEBUFFER
    int32_t xsize;
    int32_t ysize;
    uint32_t key;         // key colour, used with CFLAG_KEY
    int32_t alpha_number; // the container's alpha number; 0 or more converts the texels
    const uint8_t *alpha; // xsize * ysize opacity bytes, or null when there are none to read
};

// The texture a source becomes.
struct vel_vm_gl_texture_plan {
    int32_t tex_xsize; // powers of two not below the image size
    int32_t tex_ysize;
    int32_t texel_size;       // bytes per texel in the uploaded image
    uint8_t converted;        // texels built from key colour and alpha bytes
    uint8_t direct;           // the container's data is uploaded as it is
    uint8_t empty;            // a framebuffer's texture: no content is uploaded
    uint32_t internal_format; // OpenGL internal format, format and type of the upload
    uint32_t format;
    uint32_t gl_type;
    uint64_t buffer_bytes; // tex_xsize * tex_ysize * texel_size; 0 when no buffer is needed
};

enum {
    VEL_GL_PLAN_OK = 0,
    VEL_GL_PLAN_BAD_TYPE = -1, // 64-bit or unknown elements
    VEL_GL_PLAN_BAD_SIZE = -2, // a side is below 1, above max_size or has no power of two
};

// Decides the texture of a source whose sides may be at most max_size
// texels. VEL_GL_PLAN_OK, or the reason for refusing it.
int32_t vel_vm_gl_plan_texture(const vel_vm_gl_texel_source *src, int32_t max_size,
                               vel_vm_gl_texture_plan *plan);
// Writes the source's texels into out (out_bytes long) as the plan lays them
// out, clearing the padding texels that filtering can reach. 0, or -1 when
// out is too small or the plan has no buffer; out is then left untouched.
int32_t vel_vm_gl_build_texels(const vel_vm_gl_texel_source *src,
                               const vel_vm_gl_texture_plan *plan, void *out, uint64_t out_bytes);
// Fills a texel source from container n. The alpha bytes are given only
// when the alpha number names an INT8 container with at least as many
// elements as the image; any other alpha container counts as none. 0, or -1
// when n names no container with data.
int32_t vel_vm_gl_texel_source_of(int32_t number, vel_vm_gl_texel_source *src, vel_vm *vm);
