// The configuration profile under fuzzing: any file loads into a profile
// whose keys can be read, changed and removed, and closing it leaves no
// engine memory behind.
#include "engine/base/profile.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    const char *path = fuzz_write_scratch("fuzz.ini", data, size);
    if (!path) return 0;
    const uint64_t level = fuzz_level();
    profile p;
    profile_new(&p);
    profile_load(path, &p);
    profile_get_str_value("audiodriver", "", &p);
    profile_get_int_value("width", 0, &p);
    profile_get_int_value("buffer", 2048, &p);
    profile_set_str_value("width", "640", &p);
    profile_set_int_value("new_key", 5, &p);
    profile_remove_key("height", &p);
    profile_get_int_value("width", 0, &p);
    profile_close(&p);
    fuzz_check_level(level, "profile");
    return 0;
}
