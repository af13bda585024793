// Deep copy of a container's hidden data: the block, the frame array and every frame's stream.
#include <cstring>

#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"

namespace {

void *copy_block(const void *src, const char *tag)
{
    const uint64_t n = bmem_get_size(src);
    void *dst = bmem_new(n, tag);
    if (dst) std::memcpy(dst, src, n);
    return dst;
}

void free_frames(vel_vm_anim_frame *frames, uint32_t count)
{
    if (!frames) return;
    for (uint32_t k = 0; k < count; k++)
        bmem_free(frames[k].data);
    bmem_free(frames);
}

// Copies a kind-0 animation into the block already copied from it: a frame
// array of its own and a stream of its own for each frame. The frame count
// comes from loaded files too, so it is held against the array's real size.
int copy_frames(vel_vm_anim_hdata *dst, const vel_vm_anim_hdata *src)
{
    dst->frames = nullptr;
    if (!src->frames) return 0;
    const uint64_t room = bmem_get_size(src->frames) / sizeof(vel_vm_anim_frame);
    if (src->frames_num > room) return -1;
    vel_vm_anim_frame *frames =
        static_cast<vel_vm_anim_frame *>(copy_block(src->frames, "vel_vm_clone_container_hdata"));
    if (!frames) return -1;
    // Spare entries past the count must not point at the source's streams.
    for (uint64_t k = src->frames_num; k < room; k++)
        frames[k].data = nullptr;
    for (uint32_t k = 0; k < src->frames_num; k++) {
        if (!src->frames[k].data) continue;
        frames[k].data = copy_block(src->frames[k].data, "vel_vm_clone_container_hdata");
        if (!frames[k].data) {
            // The entries from k on still point at the source's streams.
            free_frames(frames, k);
            return -1;
        }
    }
    dst->frames = frames;
    return 0;
}

} // namespace

int32_t vel_vm_clone_container_hdata(int32_t dest, int32_t src, vel_vm *vm)
{
    vel_vm_container *s = vel_vm_get_container(src, vm);
    vel_vm_container *d = vel_vm_get_container(dest, vm);
    if (!s || !d || s == d || !s->opt || !s->opt->hdata) return -1;

    // The whole copy is made before the destination is touched, so that a
    // failure leaves it as it was.
    void *copy = copy_block(s->opt->hdata, "vel_vm_clone_container_hdata");
    if (!copy) return -1;
    // Only an animation carries frames; any other block is copied as the
    // opaque bytes it is.
    vel_vm_anim_hdata *anim = vel_vm_anim_of_block(copy);
    if (anim && copy_frames(anim, static_cast<const vel_vm_anim_hdata *>(s->opt->hdata)) != 0) {
        bmem_free(copy);
        return -1;
    }

    if (!vel_vm_make_container_opt(d, "vel_vm_clone_container_hdata")) {
        if (anim) free_frames(anim->frames, anim->frames_num);
        bmem_free(copy);
        return -1;
    }
    // Frames the destination had are replaced, not leaked.
    if (d->opt->hdata) vel_vm_remove_container_hdata(dest, vm);
    d->opt->hdata = copy;
    return 0;
}
