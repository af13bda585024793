// Random mutations of valid files of every format, loaded through memory
// files: each must load as some container or fail cleanly, never read or
// write outside its blocks (the sanitizer build checks that) and leave no
// block behind. Seeds are fixed, so every run tries the same files; a time
// bound keeps slow builds from running long.
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <random>
#include <unistd.h>

#include "engine/base/log.h"
#include "tests/media/media_fixture.h"

// Present in the sanitizer runtimes only.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

using LoadFuzz = MediaTest;

// Sends standard error to /dev/null while it lives, and the log with it;
// whatever way the test leaves, both come back. A sanitizer report still
// reaches the real standard error.
class quiet_stderr {
  public:
    quiet_stderr()
    {
        log_disable();
        std::fflush(stderr);
        saved_ = dup(2);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
        if (__sanitizer_set_report_fd) __sanitizer_set_report_fd((void *)(intptr_t)saved_);
    }
    ~quiet_stderr()
    {
        std::fflush(stderr);
        if (__sanitizer_set_report_fd) __sanitizer_set_report_fd((void *)(intptr_t)2);
        dup2(saved_, 2);
        close(saved_);
        log_enable();
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

  private:
    int saved_;
};

// Valid seed files, made by the writers: a PNG, a dithered still GIF, a PNG
// with alpha, an animated GIF with a key colour and a container file with
// properties and frames, WAVE; and an AIFC made by hand.
std::vector<std::string> make_seeds(vel_vm *vm, const test_dir &dir)
{
    std::vector<std::string> seeds;
    auto add_saved = [&](int32_t n, int32_t format, uint32_t options) {
        const std::string p = dir.file("seed");
        if (vel_vm_save(n, p.c_str(), 0, format, options, vm) == 0)
            seeds.push_back(test_read_file(p));
    };
    const int32_t img = vel_vm_new_container(-1, 9, 7, VEL_INT32, nullptr, vm);
    for (int64_t k = 0; k < 63; k++)
        static_cast<uint32_t *>(vel_vm_get_container(img, vm)->data)[k] = (uint32_t)(k * 0x10305);
    add_saved(img, FORMAT_PNG, 0);
    add_saved(img, FORMAT_GIF, GIF_DITHER);
    const int32_t al = vel_vm_new_container(-1, 9, 7, VEL_INT8, nullptr, vm);
    bmem_zero(vel_vm_get_container(al, vm)->data);
    vel_vm_set_container_alpha(img, al, vm);
    add_saved(img, FORMAT_PNG, 0);
    vel_vm_set_container_key_color(img, 0x10305, vm);
    vel_vm_create_container_hdata(img, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm);
    vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(img, vm));
    a->frames = bmem_new_array<vel_vm_anim_frame>(3, "test");
    bmem_zero(a->frames);
    a->frames_num = 3;
    for (int f = 0; f < 3; f++)
        vel_vm_container_hdata_pack_frame_from_buf(img, f, vel_vm_get_container(img, vm)->data,
                                                   VEL_INT32, 9, 7, vm);
    vel_vm_value v;
    v.raw = 0;
    v.i = 12;
    vel_vm_set_container_property(img, "fps", -1, VEL_TYPE_INT, v, vm);
    add_saved(img, FORMAT_GIF, 0);
    add_saved(img, FORMAT_VELMCONTAINER, 0);

    const int32_t snd = vel_vm_new_container(-1, 64, 1, VEL_INT16, nullptr, vm);
    for (int k = 0; k < 64; k++)
        static_cast<int16_t *>(vel_vm_get_container(snd, vm)->data)[k] = (int16_t)(k * 999);
    add_saved(snd, FORMAT_WAVE, 0);
    // AIFC of 16-bit samples, by hand.
    std::string comm = be16s(1) + be32s(8) + be16s(16) + std::string("\x40\x0e\xac\x44", 4) +
                       std::string(6, 0) + "NONE" + std::string(1, 0) + std::string(1, 0);
    std::string body = "AIFCCOMM" + be32s((uint32_t)comm.size()) + comm + "SSND" + be32s(24) +
                       std::string(8, 0) + std::string(16, 'a');
    seeds.push_back("FORM" + be32s((uint32_t)body.size()) + body);
    return seeds;
}

std::string mutate(const std::string &seed, std::mt19937 &rng)
{
    std::string s = seed;
    const int edits = 1 + (int)(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); e++) {
        const size_t at = rng() % s.size();
        switch (rng() % 6) {
        case 0:
            s[at] = (char)(rng() & 0xFF);
            break;
        case 1:
            s[at] ^= (char)(1 << (rng() % 8));
            break;
        case 2: {
            // Sizes and counts are where readers go wrong: large values.
            const char big[4] = {'\xff', '\xff', '\xff', '\x7f'};
            s.replace(at, std::min<size_t>(4, s.size() - at), big,
                      std::min<size_t>(4, s.size() - at));
            break;
        }
        case 3:
            s.resize(at);
            break;
        case 4:
            s.insert(at, std::string(1 + rng() % 8, (char)(rng() & 0xFF)));
            break;
        default:
            s.erase(at, 1 + rng() % 16);
            break;
        }
    }
    return s;
}

TEST_F(LoadFuzz, MutatedFilesLoadOrFailCleanly)
{
    const std::vector<std::string> seeds = make_seeds(vm, dir);
    ASSERT_GE(seeds.size(), 7u);
    // The readers' messages and libpng's own would fill the output.
    std::optional<quiet_stderr> quiet(std::in_place);

    const auto start = std::chrono::steady_clock::now();
    int loads = 0;
    for (uint32_t seed = 1; seed <= 100000; seed++) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(40)) break;
        std::mt19937 rng(seed);
        const std::string &base = seeds[seed % seeds.size()];
        const std::string file = mutate(base, rng);
        if (file.empty()) continue;
        void *block = bmem_new(file.size(), "test");
        std::memcpy(block, file.data(), file.size());
        const int32_t h = bfs_open_in_memory(block, file.size());
        ASSERT_NE(h, 0);
        const int32_t n = vel_vm_load(nullptr, h, seed & 1 ? LOAD_FIRST_FRAME : 0, vm);
        bfs_close(h);
        bmem_free(block);
        // Whatever came back is a whole container.
        if (n >= 0) {
            const vel_vm_container *c = vel_vm_get_container(n, vm);
            ASSERT_NE(c, nullptr);
            ASSERT_NE(c->data, nullptr);
            ASSERT_EQ((uint64_t)c->size * vel_vm_element_size(c->type), bmem_get_size(c->data));
            if (c->alpha >= 0) vel_vm_remove_container(c->alpha, vm);
            vel_vm_remove_container(n, vm);
            loads++;
        }
    }

    quiet.reset();
    EXPECT_GT(loads, 0);
}

} // namespace
