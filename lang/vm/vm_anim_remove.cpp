// Release of a container's hidden data: every frame's stream, the frame
// array and the block.
#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"

void vel_vm_remove_container_hdata(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->opt || !c->opt->hdata) return;
    void *block = c->opt->hdata;
    c->opt->hdata = nullptr;

    // Only a kind-0 block long enough for the animation record has frames;
    // any other block is opaque and owns nothing.
    vel_vm_anim_hdata *anim = vel_vm_anim_of_block(block);
    if (anim && anim->frames) {
        // The count may come from a loaded file; entries past the array's
        // real size do not exist, and entries past the count are stale.
        const uint64_t room = bmem_get_size(anim->frames) / sizeof(vel_vm_anim_frame);
        const uint64_t n = anim->frames_num < room ? anim->frames_num : room;
        for (uint64_t k = 0; k < n; k++) bmem_free(anim->frames[k].data);
        bmem_free(anim->frames);
    }
    bmem_free(block);
}
