// The GIF reader under fuzzing, with and without LOAD_FIRST_FRAME: any
// bytes give a container (with or without frames) or nothing, never a read
// outside its blocks, and leave no engine memory behind.
#include "media/media.h"
#include "media/media_io.h"
#include "tests/fuzz/fuzz_media.h"

namespace {

int32_t all_frames(int32_t f, vel_vm *vm)
{
    return vel_vm_load_gif(f, 0, vm);
}

int32_t first_frame(int32_t f, vel_vm *vm)
{
    return vel_vm_load_gif(f, LOAD_FIRST_FRAME, vm);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_media_reader(data, size, all_frames, "gif");
    return fuzz_media_reader(data, size, first_frame, "gif, first frame");
}
