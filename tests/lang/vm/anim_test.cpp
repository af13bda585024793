// Animation frames: the current frame and playback by an injected clock,
// packing and unpacking per element type, inserting and removing frames,
// damaged streams, and the hidden data's bytes in container files.
#include "lang/vm/vm_anim.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

// Allocation failures on demand. Outside the sanitizers the test replaces
// malloc and realloc with the C library's own, which fail once when armed.
#if defined(__SANITIZE_ADDRESS__)
#define ANIM_TEST_FAILING_ALLOC 0
#else
#define ANIM_TEST_FAILING_ALLOC 1
namespace {
std::atomic<bool> g_fail_malloc{false};
std::atomic<bool> g_fail_realloc{false};
} // namespace
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *malloc(size_t size)
{
    if (g_fail_malloc.exchange(false)) return nullptr;
    return __libc_malloc(size);
}
extern "C" void *realloc(void *block, size_t size)
{
    if (g_fail_realloc.exchange(false)) return nullptr;
    return __libc_realloc(block, size);
}
#endif

namespace {

// The stored form of an allocation tag: its first 15 characters.
std::string tag(const char *name)
{
    return std::string(name).substr(0, 15);
}

uint32_t g_now = 0;

uint32_t test_clock()
{
    return g_now;
}

constexpr uint32_t TPS = VEL_ANIM_TICKS_PER_SECOND;

class AnimTest : public file_layer_test {
  protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        file_layer_test::SetUp();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        // No screen unless a test selects one.
        vel_vm_set_screen(-1, vm);
        g_now = 0;
        vel_vm_anim_set_clock(test_clock);
    }
    void TearDown() override
    {
        vel_vm_anim_set_clock(nullptr);
        EXPECT_EQ(vel_vm_deinit(vm), 0);
        delete vm;
        file_layer_test::TearDown();
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    int32_t make(int32_t x, int32_t y, int32_t type)
    {
        const int32_t n = vel_vm_new_container(-1, x, y, type, nullptr, vm);
        EXPECT_GE(n, 0);
        bmem_zero(get(n)->data);
        return n;
    }

    static std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
    {
        std::vector<uint8_t> v(bytes);
        for (size_t k = 0; k < bytes; k++)
            v[k] = (uint8_t)(seed + k * 7);
        return v;
    }

    std::vector<uint8_t> data_of(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const uint8_t *p = static_cast<const uint8_t *>(c->data);
        return std::vector<uint8_t>(p, p + c->size * vel_vm_element_size(c->type));
    }

    void set_prop(int32_t n, const char *name, int32_t value)
    {
        vel_vm_value v;
        v.raw = 0;
        v.i = value;
        vel_vm_set_container_property(n, name, -1, VEL_TYPE_INT, v, vm);
    }
    int32_t prop(int32_t n, const char *name)
    {
        return vel_vm_get_container_int_property(n, name, -1, vm);
    }

    vel_vm_anim_hdata *anim(int32_t n)
    {
        return static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(n, vm));
    }

    // Gives container n an animation of `frames` frames, frame k packed from
    // pattern(k) in the container's own type and size.
    void make_anim(int32_t n, uint32_t frames)
    {
        ASSERT_EQ(vel_vm_create_container_hdata(n, VEL_HDATA_ANIM, sizeof(vel_vm_anim_hdata), vm),
                  0);
        vel_vm_anim_hdata *a = anim(n);
        a->frames = bmem_new_array<vel_vm_anim_frame>(frames, "test");
        bmem_zero(a->frames);
        a->frames_num = frames;
        const vel_vm_container *c = get(n);
        for (uint32_t k = 0; k < frames; k++) {
            const std::vector<uint8_t> p =
                pattern((size_t)c->size * vel_vm_element_size(c->type), (uint8_t)(10 * k));
            ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, (int32_t)k, p.data(), c->type,
                                                                 c->xsize, c->ysize, vm),
                      0);
        }
        set_prop(n, "frames", (int32_t)frames);
    }

    std::vector<uint8_t> stream_of(int32_t n, uint32_t k)
    {
        const vel_vm_anim_frame &f = anim(n)->frames[k];
        const uint8_t *p = static_cast<const uint8_t *>(f.data);
        return std::vector<uint8_t>(p, p + bmem_get_size(f.data));
    }

    // Frame k unpacked, as many bytes as its shape says.
    std::vector<uint8_t> unpacked(int32_t n, int32_t k)
    {
        const int64_t b = vel_vm_get_container_hdata_frame_bytes(n, k, vm);
        EXPECT_GT(b, 0);
        std::vector<uint8_t> out((size_t)(b > 0 ? b : 0));
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(n, k, out.data(), vm), 0);
        return out;
    }

    std::string ring()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }

    // Writes bytes to a scratch file and opens it for reading.
    bfs_handle open_bytes(const std::vector<uint8_t> &bytes, const char *name = "chunk")
    {
        const std::string path = work.file(name);
        test_write_file(path, std::string(bytes.begin(), bytes.end()));
        const bfs_handle h = bfs_open(path.c_str(), "rb");
        EXPECT_NE(h, 0);
        return h;
    }

    // The serialisation of container n, written through a scratch file.
    std::vector<uint8_t> saved(int32_t n, size_t *written = nullptr)
    {
        const std::string path = work.file("saved");
        const bfs_handle h = bfs_open(path.c_str(), "wb");
        EXPECT_NE(h, 0);
        const size_t w = vel_vm_save_container_hdata(n, h, vm);
        bfs_close(h);
        if (written) *written = w;
        const std::string s = test_read_file(path);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    size_t load(int32_t n, const std::vector<uint8_t> &bytes, size_t length)
    {
        const bfs_handle h = open_bytes(bytes);
        const size_t r = vel_vm_load_container_hdata(n, h, length, vm);
        bfs_close(h);
        return r;
    }
};

void put64(std::vector<uint8_t> &v, int64_t x)
{
    for (int k = 0; k < 8; k++)
        v.push_back((uint8_t)((uint64_t)x >> (8 * k)));
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)(x >> (8 * k)));
}

// ---------------------------------------------------------------------------
// The frame shown and playback

TEST_F(AnimTest, TheFrameShownFollowsTheCounterAndRepeat)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 4);
    constexpr int32_t ABSENT = -1000;
    struct kase {
        int32_t frame;
        int32_t repeat;
        uint32_t shown;
    };
    const kase cases[] = {
        {9, -1, 1},     // forever: 9 mod 4
        {9, 1, 3},      // two passes: the counter stops at 7
        {9, ABSENT, 3}, // one pass: the counter stops at 3
        {5, ABSENT, 3}, // likewise
        {2, 0, 2},      // within the one pass
        {-5, -1, 0},    // a negative counter counts as 0
        {100, 2, 3},    // three passes stop at 11
    };
    for (const kase &k : cases) {
        const int32_t c = vel_vm_clone_container(n, vm);
        set_prop(c, "frame", k.frame);
        if (k.repeat != ABSENT) set_prop(c, "repeat", k.repeat);
        EXPECT_EQ(vel_vm_container_hdata_get_frame(c, vm), k.shown)
            << "frame " << k.frame << " repeat " << k.repeat;
        vel_vm_remove_container(c, vm);
    }

    // No frames show frame 0; hidden data of another kind shows the counter.
    const int32_t empty = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(empty, VEL_HDATA_ANIM, 16, vm), 0);
    set_prop(empty, "frame", 6);
    EXPECT_EQ(vel_vm_container_hdata_get_frame(empty, vm), 0u);
    const int32_t other = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(other, 9, 4, vm), 0);
    set_prop(other, "frame", 6);
    EXPECT_EQ(vel_vm_container_hdata_get_frame(other, vm), 6u);
    EXPECT_EQ(vel_vm_container_hdata_get_frame(make(1, 1, VEL_INT8), vm), 0u);
}

TEST_F(AnimTest, AutoplayAdvancesByTheClockAndStopsAfterItsPasses)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 4);
    const uint32_t t0 = 1000;
    set_prop(n, "fps", 10);
    set_prop(n, "repeat", 0);
    set_prop(n, "frame", 0);
    set_prop(n, "start_frame", 0);
    set_prop(n, "start_time", (int32_t)t0);
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), -1) << "not playing";
    set_prop(n, "play", 1);

    // A quarter of a second at 10 fps is frame 2.
    g_now = t0 + TPS / 4;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), 2);
    EXPECT_EQ(prop(n, "frame"), 2);
    // Within the same frame period nothing changes.
    g_now += TPS / 100;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), -1);
    EXPECT_EQ(prop(n, "frame"), 2);

    // One second is past the single pass: it stops on the last frame.
    g_now = t0 + TPS;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), 3);
    EXPECT_EQ(prop(n, "frame"), 3);
    EXPECT_EQ(prop(n, "play"), 0);
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), -1);
}

TEST_F(AnimTest, AutoplayRatesStartFramesAndTheClocksWrap)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 4);
    set_prop(n, "play", 1);
    set_prop(n, "repeat", -1);
    struct kase {
        int32_t fps;
        uint32_t start_frame;
        uint32_t start_time;
        uint32_t now;
        int32_t counter;
    };
    const kase cases[] = {
        {10, 0, 0, TPS, 10},   // forever: no stop after a pass
        {0, 0, 0, 3 * TPS, 3}, // a rate below 1 counts as 1
        {-4, 0, 0, 3 * TPS, 3},
        {25, 6, 500, 500 + TPS / 5, 11},                // counted from the start frame
        {10, 0, 0xFFFFFFFFu - TPS / 4 + 1, TPS / 4, 5}, // the clock wrapped
        // 10000 seconds at 10 fps: the product of ticks and rate is past 32 bits.
        {10, 0, 7, 7 + 10000u * TPS, 100000},
    };
    for (const kase &k : cases) {
        set_prop(n, "fps", k.fps);
        set_prop(n, "start_frame", (int32_t)k.start_frame);
        set_prop(n, "start_time", (int32_t)k.start_time);
        set_prop(n, "frame", -1);
        g_now = k.now;
        EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), k.counter % 4) << "fps " << k.fps;
        EXPECT_EQ(prop(n, "frame"), k.counter);
        EXPECT_EQ(prop(n, "play"), 1);
    }

    // One frame, or hidden data of another kind, never plays.
    const int32_t one = make(2, 2, VEL_INT8);
    make_anim(one, 1);
    set_prop(one, "play", 1);
    g_now = 10 * TPS;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(one, vm), -1);
    EXPECT_EQ(prop(one, "frame"), 0);
    const int32_t other = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(other, 3, 1, vm), 0);
    set_prop(other, "play", 1);
    EXPECT_EQ(vel_vm_container_hdata_autoplay(other, vm), -1);
}

// ---------------------------------------------------------------------------
// Packing and unpacking

TEST_F(AnimTest, FramesOfEveryTypeUnpackIntoTheirOwnShape)
{
    struct kase {
        int32_t type;
        int32_t stored; // the type the frame and the container end with
    };
    const kase cases[] = {{VEL_INT8, VEL_INT8},          {VEL_INT16, VEL_INT16},
                          {VEL_INT32, VEL_INT32},        {VEL_INT64, VEL_INT64},
                          {VEL_FLOAT32, VEL_FLOAT32},    {VEL_FLOAT64, VEL_FLOAT64},
                          {VEL_PIXEL_REQUEST, VEL_INT32}};
    for (const kase &k : cases) {
        const int32_t n = make(4, 2, VEL_INT8);
        make_anim(n, 2);
        set_prop(n, "frame", 1);
        const size_t bytes = (size_t)5 * 3 * vel_vm_element_size(k.stored);
        // Enough input to need several pieces, and bytes that pack poorly.
        std::vector<uint8_t> big(bytes * 3000);
        uint32_t seed = 12345;
        for (uint8_t &b : big)
            b = (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16);
        ASSERT_EQ(
            vel_vm_container_hdata_pack_frame_from_buf(n, 1, big.data(), k.type, 5, 3000 * 3, vm),
            0);
        int32_t t = 0, x = 0, y = 0;
        ASSERT_EQ(vel_vm_get_container_hdata_frame_info(n, 1, &t, &x, &y, vm), 0);
        EXPECT_EQ(t, k.stored);
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 9000);
        EXPECT_GT(bmem_get_size(anim(n)->frames[1].data), 16384u);

        ASSERT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), 0) << "type " << k.type;
        EXPECT_EQ(get(n)->type, k.stored);
        EXPECT_EQ(get(n)->xsize, 5);
        EXPECT_EQ(get(n)->ysize, 9000);
        EXPECT_EQ(get(n)->size, 45000);
        EXPECT_EQ(data_of(n), big);

        // Frame 0 still has the old shape, and unpacking it brings it back.
        set_prop(n, "frame", 0);
        ASSERT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), 0);
        EXPECT_EQ(get(n)->type, VEL_INT8);
        EXPECT_EQ(get(n)->size, 8);
        EXPECT_EQ(data_of(n), pattern(8, 0));
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(AnimTest, AFrameOfTheContainersOwnShapeUnpacksWithoutResizing)
{
    const int32_t n = make(3, 2, VEL_INT16);
    make_anim(n, 1);
    const std::vector<uint8_t> p = pattern(12, 50);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, p.data(), -1, -1, -1, vm), 0);
    int32_t t = 0, x = 0, y = 0;
    ASSERT_EQ(vel_vm_get_container_hdata_frame_info(n, 0, &t, &x, &y, vm), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, -1);
    void *before = get(n)->data;
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), 0);
    EXPECT_EQ(get(n)->data, before);
    EXPECT_EQ(get(n)->type, VEL_INT16);
    EXPECT_EQ(get(n)->xsize, 3);
    EXPECT_EQ(get(n)->ysize, 2);
    EXPECT_EQ(data_of(n), p);
    // The null out pointers are allowed.
    EXPECT_EQ(vel_vm_get_container_hdata_frame_info(n, 0, nullptr, nullptr, nullptr, vm), 0);
}

TEST_F(AnimTest, UnpackingIntoTheScreenSelectsItAgain)
{
    const int32_t scr = make(4, 4, VEL_INT32);
    vel_vm_set_screen(scr, vm);
    make_anim(scr, 3);
    const std::vector<uint8_t> wide = pattern(8 * 2 * 4, 1);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(scr, 1, wide.data(), VEL_INT32, 8, 2, vm),
              0);
    const std::vector<uint8_t> bytes = pattern(16, 2);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(scr, 2, bytes.data(), VEL_INT8, 4, 4, vm),
              0);

    set_prop(scr, "frame", 1);
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(scr, vm), 0);
    EXPECT_EQ(vm->screen, scr);
    EXPECT_EQ(vm->screen_ptr, get(scr)->data);
    EXPECT_EQ(vm->screen_xsize, 8);
    EXPECT_EQ(vm->screen_ysize, 2);

    // Back to 4 x 4.
    set_prop(scr, "frame", 0);
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(scr, vm), 0);
    EXPECT_EQ(vm->screen_ptr, get(scr)->data);
    EXPECT_EQ(vm->screen_xsize, 4);
    EXPECT_EQ(vm->screen_ysize, 4);

    // Bytes are no pixels: the VM is left without a screen rather than with
    // a pointer to a block a quarter of the size.
    set_prop(scr, "frame", 2);
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(scr, vm), 0);
    EXPECT_EQ(get(scr)->type, VEL_INT8);
    EXPECT_EQ(vm->screen, -1);
    EXPECT_EQ(vm->screen_ptr, nullptr);
}

TEST_F(AnimTest, DamagedStreamsFailAndLeaveTheContainerAsItWas)
{
    const int32_t n = make(3, 3, VEL_INT8);
    make_anim(n, 2);
    // The container shows something of its own, different from every frame.
    for (int k = 0; k < 9; k++)
        static_cast<uint8_t *>(get(n)->data)[k] = (uint8_t)(200 + k);
    const std::vector<uint8_t> before = data_of(n);
    set_prop(n, "frame", 1);

    std::vector<uint8_t> small(4, 9);
    std::vector<uint8_t> wide = pattern(6 * 3, 3);
    enum change { GARBAGE, TRUNCATED, MORE_BYTES, FEWER_BYTES, NO_STREAM };
    struct kase {
        change what;
        const char *logged;
    };
    const std::string frame1 = "Frame 1 of container " + std::to_string(n) + " does not unpack to ";
    const kase cases[] = {
        {GARBAGE, "zlib inflate error -3\n"}, {TRUNCATED, "18 bytes\n"}, {MORE_BYTES, "9 bytes\n"},
        {FEWER_BYTES, "36 bytes\n"},          {NO_STREAM, nullptr},
    };
    for (const kase &k : cases) {
        vel_vm_anim_frame &f = anim(n)->frames[1];
        switch (k.what) {
        case GARBAGE:
            ASSERT_EQ(
                vel_vm_container_hdata_pack_frame_from_buf(n, 1, small.data(), VEL_INT8, 2, 2, vm),
                0);
            // The first block says it is of type 3, which does not exist.
            static_cast<uint8_t *>(f.data)[2] |= 0x06;
            break;
        case TRUNCATED:
            // A 6 x 3 frame whose stream lost its second half.
            ASSERT_EQ(
                vel_vm_container_hdata_pack_frame_from_buf(n, 1, wide.data(), VEL_INT8, 6, 3, vm),
                0);
            f.data = bmem_resize(f.data, bmem_get_size(f.data) / 2);
            break;
        case MORE_BYTES:
            // A stream of 18 bytes in a frame that says 3 x 3.
            ASSERT_EQ(
                vel_vm_container_hdata_pack_frame_from_buf(n, 1, wide.data(), VEL_INT8, 6, 3, vm),
                0);
            f.xsize = 3;
            break;
        case FEWER_BYTES:
            // A stream of 18 bytes in a frame that says 6 x 6.
            ASSERT_EQ(
                vel_vm_container_hdata_pack_frame_from_buf(n, 1, wide.data(), VEL_INT8, 6, 3, vm),
                0);
            f.ysize = 6;
            break;
        case NO_STREAM:
            bmem_free(f.data);
            f.data = nullptr;
            f.xsize = 6;
            f.ysize = 3;
            break;
        }
        const std::string log_before = ring();
        void *data_before = get(n)->data;
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), -1) << k.what;
        EXPECT_EQ(get(n)->data, data_before);
        EXPECT_EQ(get(n)->xsize, 3);
        EXPECT_EQ(get(n)->ysize, 3);
        EXPECT_EQ(get(n)->type, VEL_INT8);
        EXPECT_EQ(get(n)->size, 9);
        EXPECT_EQ(data_of(n), before);
        if (k.logged) {
            const std::string log = ring();
            const std::string expect = k.what == GARBAGE ? k.logged : frame1 + k.logged;
            ASSERT_GT(log.size(), log_before.size());
            EXPECT_NE(log.find(expect, log_before.size()), std::string::npos)
                << k.what << ": " << log.substr(log_before.size());
        }

        // Straight into a buffer: nothing is written past the frame's bytes.
        const int64_t b = vel_vm_get_container_hdata_frame_bytes(n, 1, vm);
        ASSERT_GT(b, 0);
        std::vector<uint8_t> buf((size_t)b + 64, 0xEE);
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(n, 1, buf.data(), vm), -1);
        for (size_t i = (size_t)b; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << i;
    }
}

TEST_F(AnimTest, FrameNumbersTypesAndSizesAreChecked)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 2);
    const std::vector<uint8_t> before = stream_of(n, 0);
    uint8_t buf[64] = {};
    for (int32_t frame : {-1, 2, 1000, INT32_MIN}) {
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(n, frame, buf, vm), -1) << frame;
        EXPECT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, frame, buf, VEL_INT8, 2, 2, vm),
                  -1);
        EXPECT_EQ(vel_vm_get_container_hdata_frame_info(n, frame, nullptr, nullptr, nullptr, vm),
                  -1);
        EXPECT_EQ(vel_vm_get_container_hdata_frame_bytes(n, frame, vm), -1);
    }
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(n, 0, nullptr, vm), -1);
    EXPECT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, nullptr, VEL_INT8, 2, 2, vm), -1);

    // Bad types and sizes, and element counts beyond int32, are refused
    // before the buffer is read (it holds only 64 bytes).
    struct kase {
        int32_t type, xsize, ysize;
    };
    const kase bad[] = {{6, 2, 2},
                        {-2, 2, 2},
                        {31, 2, 2},
                        {VEL_INT8, 0, 2},
                        {VEL_INT8, 2, -5},
                        {VEL_INT8, 65536, 65536},
                        {VEL_FLOAT64, 46341, 46341}};
    for (const kase &k : bad) {
        EXPECT_EQ(
            vel_vm_container_hdata_pack_frame_from_buf(n, 0, buf, k.type, k.xsize, k.ysize, vm), -1)
            << k.type << " " << k.xsize << " " << k.ysize;
        EXPECT_EQ(stream_of(n, 0), before);
    }

    // A stored frame of such a size is never unpacked.
    anim(n)->frames[0].xsize = 65536;
    anim(n)->frames[0].ysize = 65536;
    EXPECT_EQ(vel_vm_get_container_hdata_frame_bytes(n, 0, vm), -1);
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), -1);
    EXPECT_EQ(get(n)->size, 4);
    anim(n)->frames[0].xsize = 2;
    anim(n)->frames[0].type = 7;
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), -1);

    // No container, no animation.
    const int32_t plain = make(2, 2, VEL_INT8);
    for (int32_t m : {plain, -1, 16384, 999}) {
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame(m, vm), -1);
        EXPECT_EQ(vel_vm_container_hdata_pack_frame(m, vm), -1);
        EXPECT_EQ(vel_vm_container_hdata_clone_frame(m, vm), -1);
        EXPECT_EQ(vel_vm_container_hdata_remove_frame(m, vm), -1);
        EXPECT_EQ(vel_vm_get_container_hdata_frames(m, vm), 0);
        EXPECT_EQ(vel_vm_get_container_hdata_size(m, vm), 0u);
    }
}

TEST_F(AnimTest, PackFrameTakesTheContainersDataIntoTheCurrentFrame)
{
    const int32_t n = make(2, 3, VEL_INT16);
    make_anim(n, 3);
    const std::vector<uint8_t> f0 = stream_of(n, 0);
    const std::vector<uint8_t> f2 = stream_of(n, 2);
    const std::vector<uint8_t> picture = pattern(12, 99);
    std::memcpy(get(n)->data, picture.data(), 12);
    set_prop(n, "frame", 4); // forever would be frame 1; one pass stops at 2
    ASSERT_EQ(vel_vm_container_hdata_pack_frame(n, vm), 0);
    EXPECT_EQ(stream_of(n, 0), f0);
    EXPECT_EQ(unpacked(n, 2), picture);
    EXPECT_NE(stream_of(n, 2), f2);
    int32_t t = 0, x = 0, y = 0;
    ASSERT_EQ(vel_vm_get_container_hdata_frame_info(n, 2, &t, &x, &y, vm), 0);
    EXPECT_EQ(t, VEL_INT16);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 3);

    // Without data there is nothing to pack.
    vel_vm_container *c = get(n);
    void *data = c->data;
    c->data = nullptr;
    EXPECT_EQ(vel_vm_container_hdata_pack_frame(n, vm), -1);
    c->data = data;
}

TEST_F(AnimTest, ContainersWithoutDataOrOwnDataTakeTheFrameSafely)
{
    // Without data the unpacked block becomes the container's.
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 1);
    const std::vector<uint8_t> p = pattern(3 * 5 * 4, 4);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, p.data(), VEL_FLOAT32, 3, 5, vm), 0);
    vel_vm_container *c = get(n);
    bmem_free(c->data);
    c->data = nullptr;
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), 0);
    EXPECT_EQ(c->type, VEL_FLOAT32);
    EXPECT_EQ(c->size, 15);
    EXPECT_EQ(data_of(n), p);

    // Data the container does not own never grows; it may take a frame of
    // its size or smaller, and only the header changes.
    std::vector<uint8_t> own(8, 0x55);
    const int32_t s = vel_vm_new_container(-1, 4, 2, VEL_INT8, own.data(), vm);
    ASSERT_GE(s, 0);
    vel_vm_set_container_flags(s, CFLAG_STATIC, vm);
    make_anim(s, 2);
    const std::vector<uint8_t> big = pattern(9, 1);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(s, 1, big.data(), VEL_INT8, 3, 3, vm), 0);
    const std::vector<uint8_t> narrow = pattern(6, 2);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(s, 0, narrow.data(), VEL_INT8, 2, 3, vm),
              0);
    set_prop(s, "frame", 1);
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame(s, vm), -1);
    EXPECT_EQ(get(s)->size, 8);
    EXPECT_EQ(own, std::vector<uint8_t>(8, 0x55));
    set_prop(s, "frame", 0);
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(s, vm), 0);
    EXPECT_EQ(get(s)->data, own.data());
    EXPECT_EQ(get(s)->xsize, 2);
    EXPECT_EQ(get(s)->ysize, 3);
    EXPECT_EQ(std::vector<uint8_t>(own.begin(), own.begin() + 6), narrow);
    EXPECT_EQ(own[6], 0x55);
    vel_vm_remove_container(s, vm);

    // A native record is never overwritten by a frame.
    const int32_t r = make(2, 2, VEL_INT8);
    make_anim(r, 1);
    vel_vm_set_container_record_kind(r, VEL_RECORD_MUTEX, vm);
    std::memset(get(r)->data, 0x77, 4);
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame(r, vm), -1);
    EXPECT_EQ(data_of(r), std::vector<uint8_t>(4, 0x77));
    vel_vm_set_container_record_kind(r, VEL_RECORD_NONE, vm);
}

TEST_F(AnimTest, FramesArePackedAtLevelTwo)
{
    const int32_t n = make(64, 64, VEL_INT8);
    make_anim(n, 1);
    std::vector<uint8_t> p(64 * 64);
    for (size_t k = 0; k < p.size(); k++)
        p[k] = (uint8_t)((k * k) >> 3);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, p.data(), VEL_INT8, 64, 64, vm), 0);
    std::vector<uint8_t> expect(compressBound(p.size()));
    uLongf len = expect.size();
    ASSERT_EQ(compress2(expect.data(), &len, p.data(), p.size(), 2), Z_OK);
    expect.resize(len);
    EXPECT_EQ(stream_of(n, 0), expect);
}

// What packing a frame takes while it is made stays within the bound that
// loaders hold to their limit: noise, which zlib cannot shrink, gives a
// stream longer than the frame, and the engine's peak stays within it.
TEST_F(AnimTest, PackingStaysWithinItsBound)
{
    const int32_t n = make(1024, 1024, VEL_INT8);
    make_anim(n, 1);
    std::vector<uint8_t> p(1024 * 1024);
    uint32_t seed = 3;
    for (size_t k = 0; k < p.size(); k++) {
        seed = seed * 1103515245u + 12345u;
        p[k] = (uint8_t)(seed >> 24);
    }
    const uint64_t most = vel_vm_anim_packed_bytes_max(p.size());
    const uint64_t before = bmem_get_usage();
    // The peak so far is below what packing alone reaches, so the peak
    // after it is packing's.
    ASSERT_LT(bmem_get_peak(), before + p.size());
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 0, p.data(), VEL_INT8, 1024, 1024, vm),
              0);
    EXPECT_GT(stream_of(n, 0).size(), p.size());
    EXPECT_LE(bmem_get_peak() - before, most);
    EXPECT_LT(most, p.size() + p.size() / 16);
}

// ---------------------------------------------------------------------------
// Inserting and removing frames

TEST_F(AnimTest, CloneFrameInsertsAnIndependentCopyAfterTheCurrentFrame)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 3);
    const std::vector<uint8_t> a = stream_of(n, 0), b = stream_of(n, 1), c = stream_of(n, 2);
    set_prop(n, "frame", 1);
    ASSERT_EQ(vel_vm_container_hdata_clone_frame(n, vm), 0);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(n, vm), 4);
    EXPECT_EQ(prop(n, "frames"), 4);
    EXPECT_EQ(prop(n, "frame"), 1);
    EXPECT_EQ(stream_of(n, 0), a);
    EXPECT_EQ(stream_of(n, 1), b);
    EXPECT_EQ(stream_of(n, 2), b);
    EXPECT_EQ(stream_of(n, 3), c);
    EXPECT_NE(anim(n)->frames[1].data, anim(n)->frames[2].data);
    EXPECT_EQ(bmem_get_name(anim(n)->frames[2].data), tag("vel_vm_container_hdata_clone_frame"));

    // Packing into the copy leaves the original alone.
    std::memset(get(n)->data, 42, 4);
    set_prop(n, "frame", 2);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame(n, vm), 0);
    EXPECT_EQ(stream_of(n, 1), b);
    EXPECT_EQ(unpacked(n, 2), std::vector<uint8_t>(4, 42));
    EXPECT_EQ(unpacked(n, 1), pattern(4, 10));

    // A clone of the container carries copies the source's removal leaves.
    const int32_t copy = vel_vm_clone_container(n, vm);
    ASSERT_GE(copy, 0);
    vel_vm_remove_container(n, vm);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(copy, vm), 4);
    EXPECT_EQ(unpacked(copy, 2), std::vector<uint8_t>(4, 42));
    EXPECT_EQ(unpacked(copy, 3), pattern(4, 20));

    // Nothing to copy in an animation without frames.
    const int32_t empty = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(empty, VEL_HDATA_ANIM, 16, vm), 0);
    EXPECT_EQ(vel_vm_container_hdata_clone_frame(empty, vm), -1);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(empty, vm), 0);
}

TEST_F(AnimTest, AFailedInsertionLeavesTheFramesAsTheyWere)
{
#if ANIM_TEST_FAILING_ALLOC
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 3);
    set_prop(n, "frame", 1);
    const vel_vm_anim_frame *frames = anim(n)->frames;
    std::vector<vel_vm_anim_frame> before(frames, frames + 3);
    for (std::atomic<bool> *fail : {&g_fail_malloc, &g_fail_realloc}) {
        fail->store(true);
        const int32_t r = vel_vm_container_hdata_clone_frame(n, vm);
        fail->store(false);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(anim(n)->frames_num, 3u);
        EXPECT_EQ(anim(n)->frames, frames);
        EXPECT_EQ(prop(n, "frames"), 3);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(anim(n)->frames[k].data, before[k].data);
            EXPECT_EQ(anim(n)->frames[k].xsize, before[k].xsize);
        }
    }
    // The same call goes through once memory is there.
    EXPECT_EQ(vel_vm_container_hdata_clone_frame(n, vm), 0);
    EXPECT_EQ(prop(n, "frames"), 4);
#else
    GTEST_SKIP() << "allocation failures are not injected under the sanitizers";
#endif
}

TEST_F(AnimTest, RemoveFrameTakesOutTheCurrentFrameDownToOne)
{
    const int32_t n = make(2, 2, VEL_INT8);
    make_anim(n, 3);
    const std::vector<uint8_t> a = stream_of(n, 0), c = stream_of(n, 2);
    set_prop(n, "frame", 1);
    ASSERT_EQ(vel_vm_container_hdata_remove_frame(n, vm), 0);
    ASSERT_EQ(vel_vm_get_container_hdata_frames(n, vm), 2);
    EXPECT_EQ(prop(n, "frames"), 2);
    EXPECT_EQ(prop(n, "frame"), 1);
    EXPECT_EQ(stream_of(n, 0), a);
    EXPECT_EQ(stream_of(n, 1), c);
    EXPECT_EQ(bmem_get_size(anim(n)->frames), 2 * sizeof(vel_vm_anim_frame));

    // Two frames leave one, and the last frame stays.
    ASSERT_EQ(vel_vm_container_hdata_remove_frame(n, vm), 0);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 1);
    EXPECT_EQ(prop(n, "frames"), 1);
    EXPECT_EQ(stream_of(n, 0), a);
    EXPECT_EQ(vel_vm_container_hdata_remove_frame(n, vm), -1);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 1);
    EXPECT_EQ(prop(n, "frames"), 1);
}

// ---------------------------------------------------------------------------
// Hidden data blocks and their serialisation

TEST_F(AnimTest, CreatingHiddenDataReplacesWhatWasThere)
{
    const int32_t n = make(2, 2, VEL_INT8);
    EXPECT_EQ(vel_vm_create_container_hdata(-1, 0, 16, vm), -1);
    EXPECT_EQ(vel_vm_create_container_hdata(16384, 0, 16, vm), -1);
    EXPECT_EQ(vel_vm_create_container_hdata(123, 0, 16, vm), -1);
    EXPECT_EQ(vel_vm_create_container_hdata(n, 0, 15, vm), -1) << "too short for the record";
    EXPECT_EQ(vel_vm_create_container_hdata(n, 4, 0, vm), -1);
    EXPECT_EQ(vel_vm_get_container_hdata(n, vm), nullptr);

    make_anim(n, 2);
    ASSERT_EQ(vel_vm_create_container_hdata(n, 5, 3, vm), 0);
    const uint8_t *h = static_cast<const uint8_t *>(vel_vm_get_container_hdata(n, vm));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bmem_get_size(h), 3u);
    EXPECT_EQ(h[0], 5);
    EXPECT_EQ(h[1], 0);
    EXPECT_EQ(bmem_get_name(h), tag("vel_vm_create_container_hdata"));
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 0);
    // The replaced frames are freed; the fixture's leak check says so.
}

TEST_F(AnimTest, TheSerialisedBytesOfAnAnimation)
{
    const int32_t n = make(2, 1, VEL_INT16);
    make_anim(n, 2);
    const std::vector<uint8_t> p = pattern(12, 3);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 1, p.data(), -1, 3, -1, vm), 0);
    const std::vector<uint8_t> s0 = stream_of(n, 0), s1 = stream_of(n, 1);

    std::vector<uint8_t> expect = {0};
    put32(expect, 2);
    expect.push_back(VEL_INT16);
    put64(expect, 2);
    put64(expect, 1);
    put64(expect, (int64_t)s0.size());
    expect.insert(expect.end(), s0.begin(), s0.end());
    expect.push_back(0xFF);
    put64(expect, 3);
    put64(expect, -1);
    put64(expect, (int64_t)s1.size());
    expect.insert(expect.end(), s1.begin(), s1.end());

    EXPECT_EQ(vel_vm_get_container_hdata_size(n, vm), 5 + 25 + s0.size() + 25 + s1.size());
    size_t written = 0;
    EXPECT_EQ(saved(n, &written), expect);
    EXPECT_EQ(written, expect.size());

    // An animation without frames is its kind and a zero count.
    const int32_t empty = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(empty, VEL_HDATA_ANIM, 16, vm), 0);
    EXPECT_EQ(vel_vm_get_container_hdata_size(empty, vm), 5u);
    EXPECT_EQ(saved(empty), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    const int32_t back = make(1, 1, VEL_INT8);
    EXPECT_EQ(load(back, {0, 0, 0, 0, 0}, 5), 5u);
    ASSERT_NE(anim(back), nullptr);
    EXPECT_EQ(anim(back)->frames_num, 0u);

    // A file that takes no writes gets nothing.
    const std::string path = work.file("read_only");
    test_write_file(path, "x");
    const bfs_handle h = bfs_open(path.c_str(), "rb");
    EXPECT_EQ(vel_vm_save_container_hdata(n, h, vm), 0u);
    bfs_close(h);
    EXPECT_EQ(vel_vm_save_container_hdata(make(1, 1, VEL_INT8), h, vm), 0u);
}

TEST_F(AnimTest, SavedFramesLoadBackByteForByte)
{
    const int32_t n = make(5, 4, VEL_INT32);
    make_anim(n, 3);
    const std::vector<uint8_t> p = pattern(7 * 2 * 2, 8);
    ASSERT_EQ(vel_vm_container_hdata_pack_frame_from_buf(n, 2, p.data(), VEL_INT16, 7, 2, vm), 0);
    const size_t size = vel_vm_get_container_hdata_size(n, vm);
    size_t written = 0;
    const std::vector<uint8_t> bytes = saved(n, &written);
    EXPECT_EQ(written, size);
    EXPECT_EQ(bytes.size(), size);

    // The chunk sits between other bytes of the file.
    std::vector<uint8_t> file = {1, 2, 3};
    file.insert(file.end(), bytes.begin(), bytes.end());
    file.push_back(0xAB);
    const int32_t m = make(1, 1, VEL_INT8);
    const bfs_handle h = open_bytes(file);
    ASSERT_EQ(bfs_seek(h, 3, SEEK_SET), 0);
    EXPECT_EQ(vel_vm_load_container_hdata(m, h, size, vm), size);
    EXPECT_EQ(bfs_getc(h), 0xAB);
    bfs_close(h);

    ASSERT_EQ(vel_vm_get_container_hdata_frames(m, vm), 3);
    for (uint32_t k = 0; k < 3; k++) {
        EXPECT_EQ(stream_of(m, k), stream_of(n, k)) << k;
        EXPECT_EQ(anim(m)->frames[k].type, anim(n)->frames[k].type);
        EXPECT_EQ(anim(m)->frames[k].xsize, anim(n)->frames[k].xsize);
        EXPECT_EQ(anim(m)->frames[k].ysize, anim(n)->frames[k].ysize);
        EXPECT_EQ(bmem_get_name(anim(m)->frames[k].data), tag("vel_vm_load_container_hdata"));
    }
    set_prop(m, "frame", 2);
    ASSERT_EQ(vel_vm_container_hdata_unpack_frame(m, vm), 0);
    EXPECT_EQ(get(m)->type, VEL_INT16);
    EXPECT_EQ(data_of(m), p);
    EXPECT_EQ(saved(m), bytes);
}

TEST_F(AnimTest, OtherKindsAreKeptAsOpaqueBlocks)
{
    const int32_t n = make(1, 1, VEL_INT8);
    const std::vector<uint8_t> block = {7, 1, 2, 3, 4, 5};
    EXPECT_EQ(load(n, block, block.size()), block.size());
    const uint8_t *h = static_cast<const uint8_t *>(vel_vm_get_container_hdata(n, vm));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bmem_get_size(h), 6u);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 6), block);
    EXPECT_EQ(vel_vm_get_container_hdata_size(n, vm), 6u);
    EXPECT_EQ(saved(n), block);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 0);
    EXPECT_EQ(vel_vm_container_hdata_clone_frame(n, vm), -1);
    EXPECT_EQ(vel_vm_container_hdata_unpack_frame(n, vm), -1);

    // A kind byte alone, as such blocks were written before.
    const int32_t m = make(1, 1, VEL_INT8);
    ASSERT_EQ(vel_vm_create_container_hdata(m, 3, 1, vm), 0);
    EXPECT_EQ(vel_vm_get_container_hdata_size(m, vm), 1u);
    EXPECT_EQ(saved(m), (std::vector<uint8_t>{3}));
    const int32_t back = make(1, 1, VEL_INT8);
    EXPECT_EQ(load(back, {3}, 1), 1u);
    EXPECT_EQ(vel_vm_get_container_hdata_size(back, vm), 1u);
}

TEST_F(AnimTest, DamagedChunksAreRefusedWithNothingHalfMade)
{
    // A good two-frame chunk to damage.
    const int32_t src = make(2, 2, VEL_INT8);
    make_anim(src, 2);
    const std::vector<uint8_t> good = saved(src);
    const size_t l0 = stream_of(src, 0).size();
    const size_t frame1 = 5 + 25 + l0; // offset of the second frame's header

    struct kase {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t length;
        const char *problem;
    };
    auto with = [&](size_t at, std::vector<uint8_t> replacement) {
        std::vector<uint8_t> v = good;
        std::copy(replacement.begin(), replacement.end(), v.begin() + at);
        return v;
    };
    std::vector<uint8_t> huge_count = {0};
    put32(huge_count, 0xFFFFFFFFu);
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {9, 9, 9});
    std::vector<uint8_t> big_side, big_len, neg_side;
    put64(big_side, (int64_t)1 << 40);
    put64(big_len, (int64_t)1 << 62);
    put64(neg_side, -7);
    const std::vector<uint8_t> short_file(good.begin(), good.end() - 4);
    const kase cases[] = {
        {"empty chunk", {}, 0, "the data ends early"},
        {"count cut", {0, 2, 0}, 3, "the data ends early"},
        {"count beyond the chunk", huge_count, huge_count.size(),
         "more frames than the data can hold"},
        {"two frames in the room of one", good, 5 + 25 + 10, "more frames than the data can hold"},
        {"stream beyond the chunk", good, good.size() - 1, "a frame is longer than the data"},
        {"stream length huge", with(5 + 17, big_len), good.size(),
         "a frame is longer than the data"},
        {"file shorter than the chunk", short_file, good.size(), "the data ends early"},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + frame1 + 12),
         frame1 + 12 + 25, "the data ends early"},
        {"bad type", with(frame1, {6}), good.size(), "a frame has a bad type or size"},
        {"zero side", with(frame1 + 1, std::vector<uint8_t>(8, 0)), good.size(),
         "a frame has a bad type or size"},
        {"side past int32", with(frame1 + 9, big_side), good.size(),
         "a frame has a bad type or size"},
        {"negative side", with(5 + 1, neg_side), good.size(), "a frame has a bad type or size"},
        {"bytes left over", trailing, trailing.size(), "bytes are left over after the frames"},
        {"opaque block cut", {4, 1, 2}, 5, "the data ends early"},
    };
    for (const kase &k : cases) {
        const int32_t n = make(1, 1, VEL_INT8);
        const std::string log_before = ring();
        const bfs_handle h = open_bytes(k.bytes);
        const size_t r = vel_vm_load_container_hdata(n, h, k.length, vm);
        bfs_close(h);
        EXPECT_EQ(r, 0u) << k.name;
        EXPECT_EQ(vel_vm_get_container_hdata(n, vm), nullptr) << k.name;
        const std::string msg =
            "Can't load the animation frames of container " + std::to_string(n) + ": " + k.problem;
        const std::string log = ring();
        EXPECT_NE(log.find(msg, log_before.size()), std::string::npos)
            << k.name << ": " << log.substr(log_before.size());
        // The container is kept, so that the next case's number and message
        // differ: the log drops a message equal to the one before it.
    }

    // A container keeps the animation it had when a chunk is refused.
    const int32_t keep = make(2, 2, VEL_INT8);
    make_anim(keep, 1);
    void *had = vel_vm_get_container_hdata(keep, vm);
    EXPECT_EQ(load(keep, huge_count, huge_count.size()), 0u);
    EXPECT_EQ(vel_vm_get_container_hdata(keep, vm), had);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(keep, vm), 1);
    // And a good chunk replaces it.
    EXPECT_EQ(load(keep, good, good.size()), good.size());
    EXPECT_EQ(vel_vm_get_container_hdata_frames(keep, vm), 2);
    EXPECT_EQ(vel_vm_load_container_hdata(-1, 1, 5, vm), 0u);
}

} // namespace
