// The WAVE reader under fuzzing: any bytes give a container or nothing,
// never a read outside its blocks, and leave no engine memory behind.
#include "media/media_io.h"
#include "tests/fuzz/fuzz_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_media_reader(data, size, vel_vm_load_wave, "wave");
}
