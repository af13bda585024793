// The animation built-ins, called as the interpreter calls them: the
// container number on a thread's stack, the result in its slot.
#include "lang/builtins/fn_anim.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t {
    UNPACK_FRAME = 110,
    PACK_FRAME = 111,
    CREATE_ANIM = 112,
    REMOVE_ANIM = 113,
    CLONE_FRAME = 114,
    REMOVE_FRAME = 115,
    PLAY = 116,
    STOP = 117,
};

constexpr size_t FIRST = 4000;
constexpr int32_t SENTINEL = 777;

uint32_t g_now = 0;

uint32_t test_clock()
{
    return g_now;
}

class AnimBuiltinTest : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_screen(-1, vm);
        th = new vel_vm_thread();
        th->vm = vm;
        th->active = 1;
        th->sp = VEL_STACK_SIZE;
        g_now = 0;
        vel_vm_anim_set_clock(test_clock);
    }
    void TearDown() override
    {
        vel_vm_anim_set_clock(nullptr);
        delete th;
        EXPECT_EQ(vel_vm_deinit(vm), 0);
        delete vm;
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    // Calls built-in `number` through the handler table with the given
    // integer parameters; the result slot's value (the last parameter's, or
    // the one below the first without any), which must be an integer.
    int32_t call(uint32_t number, const std::vector<int32_t> &params)
    {
        const int32_t count = (int32_t)params.size();
        th->stack[FIRST - 1].i = SENTINEL;
        th->stack_types[FIRST - 1] = VEL_TYPE_INT;
        for (int32_t k = 0; k < count; k++) {
            th->stack[FIRST + k].raw = 0;
            th->stack[FIRST + k].i = params[k];
            th->stack_types[FIRST + k] = VEL_TYPE_INT;
        }
        th->stack[FIRST + count].i = SENTINEL;
        vel_vm_builtin_handlers[number](number, count, FIRST, th, vm);
        EXPECT_EQ(th->stack[FIRST + count].i, SENTINEL) << "slot after the parameters written";
        const size_t r = vel_result_slot(FIRST, count);
        EXPECT_EQ(th->stack_types[r], VEL_TYPE_INT);
        return th->stack[r].i;
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // A 3 x 2 INT16 container holding 1..6.
    int32_t picture()
    {
        const int32_t n = vel_vm_new_container(-1, 3, 2, VEL_INT16, nullptr, vm);
        EXPECT_GE(n, 0);
        for (int k = 0; k < 6; k++)
            vel_vm_set_container_int_value(n, k, k + 1, vm);
        return n;
    }

    std::vector<int16_t> values(int32_t n)
    {
        const int16_t *p = static_cast<const int16_t *>(get(n)->data);
        return std::vector<int16_t>(p, p + get(n)->size);
    }

    // Frame k of n unpacked as INT16 values.
    std::vector<int16_t> frame(int32_t n, int32_t k)
    {
        const int64_t b = vel_vm_get_container_hdata_frame_bytes(n, k, vm);
        EXPECT_GT(b, 0);
        std::vector<int16_t> out((size_t)(b > 0 ? b : 0) / 2);
        EXPECT_EQ(vel_vm_container_hdata_unpack_frame_to_buf(n, k, out.data(), vm), 0);
        return out;
    }

    int32_t prop(int32_t n, const char *name)
    {
        return vel_vm_get_container_int_property(n, name, -1, vm);
    }
    bool has_prop(int32_t n, const char *name)
    {
        return vel_vm_get_container_property(n, name, -1, vm) != nullptr;
    }
    void set_prop(int32_t n, const char *name, int32_t value)
    {
        vel_vm_value v;
        v.raw = 0;
        v.i = value;
        vel_vm_set_container_property(n, name, -1, VEL_TYPE_INT, v, vm);
    }
};

TEST_F(AnimBuiltinTest, CreateAnimMakesOneFrameOfTheDataOnlyOnce)
{
    const int32_t n = picture();
    ASSERT_EQ(call(CREATE_ANIM, {n}), 0);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 1);
    EXPECT_EQ(prop(n, "frame"), 0);
    EXPECT_EQ(prop(n, "fps"), 10);
    EXPECT_EQ(prop(n, "frames"), 1);
    EXPECT_EQ(prop(n, "repeat"), -1);
    EXPECT_EQ(frame(n, 0), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
    int32_t t = 0, x = 0, y = 0;
    ASSERT_EQ(vel_vm_get_container_hdata_frame_info(n, 0, &t, &x, &y, vm), 0);
    EXPECT_EQ(t, VEL_INT16);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 2);
    const vel_vm_anim_hdata *a =
        static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(n, vm));
    EXPECT_EQ(std::string(bmem_get_name(a->frames)),
              std::string("fn_velm_create_anim").substr(0, 15));

    // An animation is never made twice; its frames stay as they are.
    const void *stream = a->frames[0].data;
    vel_vm_set_container_int_value(n, 0, 99, vm);
    EXPECT_EQ(call(CREATE_ANIM, {n}), -1);
    EXPECT_EQ(vel_vm_get_container_hdata(n, vm), a);
    EXPECT_EQ(a->frames[0].data, stream);
    EXPECT_EQ(frame(n, 0)[0], 1);

    // After remove_anim it works again, and the data and properties stay.
    EXPECT_EQ(call(REMOVE_ANIM, {n}), 0);
    EXPECT_EQ(vel_vm_get_container_hdata(n, vm), nullptr);
    EXPECT_EQ(values(n)[0], 99);
    EXPECT_EQ(prop(n, "fps"), 10);
    set_prop(n, "frame", 5);
    ASSERT_EQ(call(CREATE_ANIM, {n}), 0);
    EXPECT_EQ(prop(n, "frame"), 0);
    EXPECT_EQ(frame(n, 0)[0], 99);

    // Hidden data of another kind gives way to the animation.
    const int32_t m = picture();
    ASSERT_EQ(vel_vm_create_container_hdata(m, 6, 2, vm), 0);
    ASSERT_EQ(call(CREATE_ANIM, {m}), 0);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(m, vm), 1);
}

TEST_F(AnimBuiltinTest, ClonedFramesAreEqualUntilOneIsPacked)
{
    const int32_t n = picture();
    ASSERT_EQ(call(CREATE_ANIM, {n}), 0);
    ASSERT_EQ(call(CLONE_FRAME, {n}), 0);
    EXPECT_EQ(prop(n, "frames"), 2);
    EXPECT_EQ(frame(n, 0), frame(n, 1));

    // Drawing into the container and packing changes only the current frame.
    vel_vm_set_container_int_value(n, 2, -300, vm);
    ASSERT_EQ(call(PACK_FRAME, {n}), 0);
    EXPECT_EQ(frame(n, 0), (std::vector<int16_t>{1, 2, -300, 4, 5, 6}));
    EXPECT_EQ(frame(n, 1), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));

    // Unpacking the other frame brings its picture back.
    set_prop(n, "frame", 1);
    ASSERT_EQ(call(UNPACK_FRAME, {n}), 0);
    EXPECT_EQ(values(n), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));

    // Frames are removed down to one.
    ASSERT_EQ(call(REMOVE_FRAME, {n}), 0);
    EXPECT_EQ(prop(n, "frames"), 1);
    EXPECT_EQ(frame(n, 0)[2], -300);
    EXPECT_EQ(call(REMOVE_FRAME, {n}), -1);
    EXPECT_EQ(prop(n, "frames"), 1);
}

TEST_F(AnimBuiltinTest, PlayStartsByTheClockAndStopHoldsTheFrame)
{
    // Without animation data play and stop do nothing and give no result.
    const int32_t plain = picture();
    EXPECT_EQ(call(PLAY, {plain}), plain);
    EXPECT_FALSE(has_prop(plain, "play"));
    EXPECT_EQ(call(STOP, {plain}), plain);
    EXPECT_FALSE(has_prop(plain, "play"));

    const int32_t n = picture();
    ASSERT_EQ(call(CREATE_ANIM, {n}), 0);
    for (int k = 0; k < 3; k++) {
        vel_vm_set_container_int_value(n, 0, 10 * (k + 1), vm);
        ASSERT_EQ(call(CLONE_FRAME, {n}), 0);
        set_prop(n, "frame", k + 1);
        ASSERT_EQ(call(PACK_FRAME, {n}), 0);
    }
    // Frames 0..3 begin with 1, 10, 20, 30; the data shows something else.
    vel_vm_set_container_int_value(n, 0, 555, vm);
    set_prop(n, "frame", 2);
    g_now = 123456;
    EXPECT_EQ(call(PLAY, {n}), n);
    EXPECT_EQ(prop(n, "play"), 1);
    EXPECT_EQ(prop(n, "start_time"), 123456);
    EXPECT_EQ(prop(n, "start_frame"), 2);
    EXPECT_EQ(values(n)[0], 20) << "the current frame is unpacked";

    // Three tenths of a second at 10 fps later it shows frame 5 mod 4.
    g_now += 3 * VEL_ANIM_TICKS_PER_SECOND / 10;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), 1);
    EXPECT_EQ(prop(n, "frame"), 5);

    EXPECT_EQ(call(STOP, {n}), n);
    EXPECT_EQ(prop(n, "play"), 0);
    g_now += VEL_ANIM_TICKS_PER_SECOND;
    EXPECT_EQ(vel_vm_container_hdata_autoplay(n, vm), -1);
    EXPECT_EQ(prop(n, "frame"), 5);
}

TEST_F(AnimBuiltinTest, MissingParametersAndContainersFail)
{
    const uint32_t with_result[] = {UNPACK_FRAME, PACK_FRAME,  CREATE_ANIM,
                                    REMOVE_ANIM,  CLONE_FRAME, REMOVE_FRAME};
    const int32_t plain = picture();
    for (uint32_t fn : with_result) {
        EXPECT_EQ(call(fn, {}), -1) << vel_builtin_name(fn);
        for (int32_t bad : {-1, -2, 16384, 9999})
            EXPECT_EQ(call(fn, {bad}), -1);
        // Extra parameters are ignored; the result goes to the last one.
        if (fn != REMOVE_ANIM && fn != CREATE_ANIM) {
            EXPECT_EQ(call(fn, {plain, 5}), -1);
        }
    }
    EXPECT_EQ(call(REMOVE_ANIM, {plain}), 0) << "a container without animation is fine";
    // play and stop write nothing.
    EXPECT_EQ(call(PLAY, {}), SENTINEL);
    EXPECT_EQ(call(STOP, {}), SENTINEL);
    EXPECT_EQ(call(PLAY, {-1}), -1);

    // A float container number is truncated.
    th->stack[FIRST].f = (float)plain + 0.7f;
    th->stack_types[FIRST] = VEL_TYPE_FLOAT;
    fn_create_anim(CREATE_ANIM, 1, FIRST, th, vm);
    EXPECT_EQ(th->stack[FIRST].i, 0);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(plain, vm), 1);

    // A container without data has nothing to make an animation of.
    const int32_t empty = picture();
    bmem_free(get(empty)->data);
    get(empty)->data = nullptr;
    EXPECT_EQ(call(CREATE_ANIM, {empty}), -1);
    EXPECT_EQ(vel_vm_get_container_hdata(empty, vm), nullptr);
    EXPECT_FALSE(has_prop(empty, "frames"));
}

TEST_F(AnimBuiltinTest, NativeRecordsAreRefused)
{
    const int32_t n = picture();
    ASSERT_EQ(call(CREATE_ANIM, {n}), 0);
    const int32_t r = picture();
    vel_vm_set_container_record_kind(n, VEL_RECORD_FILTER, vm);
    vel_vm_set_container_record_kind(r, VEL_RECORD_FILTER, vm);
    const std::vector<int16_t> before = values(n);
    EXPECT_EQ(call(CREATE_ANIM, {r}), -1);
    EXPECT_EQ(vel_vm_get_container_hdata(r, vm), nullptr);
    for (uint32_t fn :
         {UNPACK_FRAME, PACK_FRAME, CREATE_ANIM, REMOVE_ANIM, CLONE_FRAME, REMOVE_FRAME})
        EXPECT_EQ(call(fn, {n}), -1) << vel_builtin_name(fn);
    EXPECT_EQ(vel_vm_get_container_hdata_frames(n, vm), 1);
    call(PLAY, {n});
    EXPECT_FALSE(has_prop(n, "play"));
    set_prop(n, "play", 1);
    call(STOP, {n});
    EXPECT_EQ(prop(n, "play"), 1);
    EXPECT_EQ(values(n), before);
    vel_vm_set_container_record_kind(n, VEL_RECORD_NONE, vm);
    vel_vm_set_container_record_kind(r, VEL_RECORD_NONE, vm);
}

} // namespace
