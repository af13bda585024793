// The video built-ins: the video container's life cycle over the simulated
// camera and over this machine's real paths (none is a camera), the
// properties with the screen turned, and programs whose capture callback
// runs on the capture thread: frames copied and turned, refused outside the
// callback and from other threads, two cameras' callbacks one at a time,
// and cameras left open closed with the VM.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine/video/video.h"
#include "engine/wm/wm.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_video.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/builtin_call.h"
#include "tests/support/video_double.h"

namespace {

enum : uint32_t {
    REMOVE = 1,
    VIDEO_OPEN = 118,
    VIDEO_CLOSE = 119,
    VIDEO_START = 120,
    VIDEO_STOP = 121,
    VIDEO_SET_PROPS = 122,
    VIDEO_GET_PROPS = 123,
    VIDEO_CAPTURE_FRAME = 124,
};

class VideoBuiltinsTest : public builtin_call_test {
  protected:
    video_double *dbl = nullptr;
    wmanager wm;
    bmutex compiler_lock;
    bool compiler_ready = false;

    void SetUp() override
    {
        builtin_call_test::SetUp();
        std::memset(static_cast<void *>(&wm), 0, sizeof wm);
    }
    void TearDown() override
    {
        g_wm = nullptr;
        // The VM closes what the program left open before the double goes.
        if (vm) {
            if (!config.thread_in_slot_0) delete th;
            th = nullptr;
            EXPECT_EQ(vel_vm_deinit(vm), 0);
            delete vm;
            vm = nullptr;
        }
        if (compiler_ready) {
            EXPECT_EQ(vel_compiler_deinit(&compiler_lock), 0);
        }
        if (dbl) {
            EXPECT_EQ(dbl->counts.unmaps, dbl->counts.maps) << "a mapping was left";
            EXPECT_EQ(dbl->counts.closes, dbl->counts.opens) << "a device was left open";
            video_double_remove();
        }
        builtin_call_test::TearDown();
    }

    video_double *camera(const video_double_config &cfg = video_double_config(), int frame_size = 0)
    {
        dbl = video_double_install(cfg);
        if (frame_size)
            dbl->frames = video_double_test_frames(work.path, frame_size, frame_size * 3 / 4, 3);
        return dbl;
    }

    int32_t open_video(const char *name, int32_t callback = -1, int32_t user = 0)
    {
        return written_int(VIDEO_OPEN, {I(text(name)), I(1), I(callback), I(user)});
    }

    int32_t containers()
    {
        int32_t n = 0;
        for (int32_t i = 0; i < VEL_MAX_CONTAINERS; i++)
            n += vm->containers[i] != nullptr;
        return n;
    }

    // Compiles a program into a fresh VM and runs its main part to the end
    // on this thread.
    void run_program(const std::string &source)
    {
        delete th;
        th = nullptr;
        vel_vm_deinit(vm);
        std::memset(static_cast<void *>(vm), 0, sizeof(vel_vm));
        ASSERT_EQ(vel_vm_init(vm), 0);
        if (!compiler_ready) {
            ASSERT_EQ(vel_compiler_init(&compiler_lock), 0);
            compiler_ready = true;
        }
        ASSERT_EQ(vel_compile_from_memory(source.data(), (int32_t)source.size(), "video.velm", "",
                                          vm, &compiler_lock),
                  0)
            << ring();
        vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm);
        th = builtin_new_thread(vm);
    }

    // How many frames of the material, converted for the container (grey
    // for INT8, colour otherwise) and turned by `turn` quarters, equal the
    // container's data.
    int matching_frames(int32_t container, int turn)
    {
        const vel_vm_container *c = get(container);
        const bool grey = c->type == VEL_INT8;
        const size_t bytes = 640 * 480 * (grey ? 1 : 4);
        int matches = 0;
        for (const std::string &f : dbl->frames) {
            std::vector<uint8_t> conv(bytes), turned(bytes);
            EXPECT_EQ(bvideo_pixel_convert(f.data(), 640, 480, BVIDEO_PIXEL_YUYV, conv.data(),
                                           grey ? BVIDEO_OUT_GREY : BVIDEO_OUT_COLOR),
                      0);
            void *src = conv.data();
            int32_t xs = 640, ys = 480;
            EXPECT_EQ(vel_vm_rotate_block(&src, &xs, &ys, grey ? VEL_INT8 : VEL_INT32,
                                          (uint8_t)turn, turned.data()),
                      0);
            matches += std::memcmp(c->data, turned.data(), bytes) == 0;
        }
        return matches;
    }

    int32_t global(const char *name)
    {
        for (size_t n = 0; n < vm->vars_num; n++) {
            const char *s = vel_vm_get_variable_name(vm, n);
            if (s && std::strcmp(s, name) == 0) return vm->var_values[n].i;
        }
        ADD_FAILURE() << "no variable " << name;
        return INT32_MIN;
    }
};

TEST_F(VideoBuiltinsTest, VideoContainerLivesFromOpenToClose)
{
    video_double *d = camera();
    const int32_t v = open_video("camera", -1, 5);
    ASSERT_GE(v, 0) << log_text();
    EXPECT_EQ(get(v)->size, VEL_VIDEO_CONTAINER_SIZE);
    EXPECT_EQ(get(v)->type, VEL_INT8);
    EXPECT_EQ(get(v)->record_kind, VEL_RECORD_VIDEO);
    // While the device is open the generic built-ins leave it alone.
    call(vel_vm_builtin_handlers[REMOVE], REMOVE, {I(v)});
    ASSERT_NE(get(v), nullptr);
    EXPECT_EQ(written_int(VIDEO_START, {I(v)}), 0);
    EXPECT_EQ(written_int(VIDEO_STOP, {I(v)}), 0);
    EXPECT_EQ(written_int(VIDEO_CLOSE, {I(v)}), 0);
    EXPECT_EQ(d->counts.closes, 1);
    // Closed, it is plain bytes: a second close and the others refuse it,
    // and remove takes it.
    EXPECT_EQ(get(v)->record_kind, VEL_RECORD_NONE);
    EXPECT_EQ(written_int(VIDEO_CLOSE, {I(v)}), -1);
    EXPECT_EQ(written_int(VIDEO_START, {I(v)}), -1);
    EXPECT_EQ(d->counts.closes, 1);
    call(vel_vm_builtin_handlers[REMOVE], REMOVE, {I(v)});
    EXPECT_EQ(get(v), nullptr);
}

TEST_F(VideoBuiltinsTest, FailedOpenLeavesNoContainer)
{
    struct stat st;
    if (stat("/dev/video0", &st) == 0) GTEST_SKIP() << "this machine has a camera";
    const int32_t name_front = text("camera_front");
    const int32_t name_null = text("/dev/null");
    const int32_t before = containers();
    EXPECT_EQ(written_int(VIDEO_OPEN, {I(name_front), I(1)}), -1);
    EXPECT_EQ(written_int(VIDEO_OPEN, {I(name_null), I(1)}), -1);
    EXPECT_EQ(containers(), before);
    const std::string log = log_text();
    EXPECT_NE(log.find("Cannot identify '/dev/video0': 2, No such file or directory\n"
                       "device_bvideo_open() error -1\nbvideo_open() error -1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VIDIOC_QUERYCAP error: 25, Inappropriate ioctl for device\n"),
              std::string::npos);

    // A camera that sends MJPEG is refused the same way.
    video_double_config cfg;
    cfg.set_pixelformat = V4L2_PIX_FMT_MJPEG;
    camera(cfg);
    EXPECT_EQ(open_video("camera"), -1);
    EXPECT_EQ(containers(), before + 1); // only the name's container
}

TEST_F(VideoBuiltinsTest, TooFewParametersOrNoVideo)
{
    const int32_t pairs = make(2, 1, VEL_INT32, {1, 0});
    const struct {
        uint32_t number;
        std::vector<arg> args;
    } cases[] = {
        {VIDEO_OPEN, {}},
        {VIDEO_OPEN, {I(text("camera"))}},
        {VIDEO_CLOSE, {}},
        {VIDEO_START, {}},
        {VIDEO_STOP, {}},
        {VIDEO_SET_PROPS, {I(pairs)}},
        {VIDEO_GET_PROPS, {I(pairs)}},
        {VIDEO_CAPTURE_FRAME, {I(pairs)}},
        // A container that holds no video.
        {VIDEO_CLOSE, {I(pairs)}},
        {VIDEO_GET_PROPS, {I(pairs), I(pairs)}},
        {VIDEO_CAPTURE_FRAME, {I(pairs), I(pairs)}},
        {VIDEO_START, {I(9999)}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(written_int(c.number, c.args), -1)
            << vel_builtin_name(c.number) << " with " << c.args.size();
}

TEST_F(VideoBuiltinsTest, PropertiesWithTheScreenTurned)
{
    video_double_config cfg;
    cfg.keep_size = true;
    camera(cfg);
    const int32_t v = open_video("camera");
    ASSERT_GE(v, 0);
    struct prop_case {
        int32_t angle;
        std::vector<int32_t> in, out;
        int32_t result;
    } cases[] = {
        {0, {1, 0, 2, 0, 5, 7, 3, 9}, {1, 320, 2, 240, 5, 7, 3, 0}, 0},
        {1, {1, 0, 2, 0}, {1, 240, 2, 320}, 0}, // a quarter turn exchanges them
        {2, {1, 0, 2, 0}, {1, 320, 2, 240}, 0},
        {3, {1, 0, 2, 0, 4, -1}, {1, 240, 2, 320, 4, 0}, 0},
        {0, {5, 9}, {5, 9}, -1}, // only the focus mode: nothing answered
    };
    for (const prop_case &c : cases) {
        SCOPED_TRACE(c.angle);
        wm.screen_angle = c.angle;
        g_wm = &wm;
        const int32_t p = make((int32_t)c.in.size(), 1, VEL_INT32, c.in);
        EXPECT_EQ(written_int(VIDEO_GET_PROPS, {I(v), I(p)}), c.result);
        EXPECT_EQ(ints(p), c.out);
        EXPECT_EQ(written_int(VIDEO_SET_PROPS, {I(v), I(p)}), 0);
    }
    const int32_t one = make(1, 1, VEL_INT32, {1});
    EXPECT_EQ(written_int(VIDEO_GET_PROPS, {I(v), I(one)}), -1);
    EXPECT_EQ(written_int(VIDEO_SET_PROPS, {I(v), I(one)}), -1);
    EXPECT_EQ(written_int(VIDEO_CLOSE, {I(v)}), 0);
}

TEST_F(VideoBuiltinsTest, CaptureFrameOutsideTheCallbackIsRefused)
{
    camera();
    const int32_t v = open_video("camera");
    const int32_t img = make(640, 480, VEL_INT32);
    const std::string before = ring();
    EXPECT_EQ(written_int(VIDEO_CAPTURE_FRAME, {I(v), I(img)}), -1);
    EXPECT_EQ(logged_since(before),
              "video_capture_frame() can't be called outsize of the capture callback\n");
    EXPECT_EQ(written_int(VIDEO_CLOSE, {I(v)}), 0);
}

// The program of the issue's case: cb gets the video's number and 5 for
// every frame, copies the first frame in colour, and a grey copy into a
// 100-byte container is refused; the main program's own copy is refused.
const char CAPTURE_PROGRAM[] = R"(
frames = 0
got_v = -1
got_u = 0
img = new(640, 480, INT32)
small = new(100, 1, INT8)
cap = -5
wrong = -5
closed_inside = -5
fn cb($v, $u) {
    got_v = $v
    got_u = $u
    if frames == 0 {
        cap = video_capture_frame($v, img, 0)
        wrong = video_capture_frame($v, small, 1)
        closed_inside = video_close($v)
    }
    frames + 1
}
v = video_open("camera", VIDEO_OPEN_FLAG_READ, cb, 5)
size = get_size(v)
outside = video_capture_frame(v, img, 0)
video_start(v)
while frames < 3 { sleep(1) }
video_stop(v)
closed = video_close(v)
)";

TEST_F(VideoBuiltinsTest, ProgramCapturesInItsCallback)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 2;
    video_double *d = camera(cfg, 640);
    ASSERT_EQ(d->frames.size(), 3u);
    run_program(CAPTURE_PROGRAM);
    const int32_t v = global("v");
    ASSERT_GE(v, 0) << ring();
    EXPECT_EQ(global("size"), 240);
    EXPECT_EQ(global("got_v"), v);
    EXPECT_EQ(global("got_u"), 5);
    EXPECT_GE(global("frames"), 3);
    EXPECT_EQ(global("outside"), -1);
    EXPECT_EQ(global("cap"), 0);
    EXPECT_EQ(global("wrong"), -1);
    EXPECT_EQ(global("closed_inside"), -1);
    EXPECT_EQ(global("closed"), 0);
    const std::string r = ring();
    EXPECT_NE(r.find("video_capture_frame() can't be called outsize of the capture callback\n"),
              std::string::npos);
    EXPECT_NE(r.find("video_capture_frame(): wrong container size; expected: 640x480 INT8\n"),
              std::string::npos);
    EXPECT_NE(r.find("video_close() can't be called inside the capture callback\n"),
              std::string::npos);

    // The copy is the conversion of one of the frames the camera sent.
    EXPECT_EQ(matching_frames(global("img"), 0), 1);
}

// With the screen a quarter turn from the camera the frame arrives turned,
// and the sizes are reported turned; a grey frame cannot be turned into a
// container of 4-byte elements.
TEST_F(VideoBuiltinsTest, TurnedScreenTurnsTheFrame)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 2;
    video_double *d = camera(cfg, 640);
    ASSERT_EQ(d->frames.size(), 3u);
    wm.screen_angle = 1;
    g_wm = &wm;
    run_program(R"(
done = 0
img = new(480, 640, INT32)
grey = new(480, 640, INT8)
grey32 = new(480, 640, INT32)
r_color = -5
r_grey = -5
r_grey32 = -5
fn cb($v, $u) {
    if done == 0 {
        r_color = video_capture_frame($v, img, 0)
        r_grey = video_capture_frame($v, grey, 1)
        r_grey32 = video_capture_frame($v, grey32, 1)
        done = 1
    }
}
v = video_open("camera", VIDEO_OPEN_FLAG_READ, cb, 0)
p = new(4, 1, INT32)
p[0] = VIDEO_PROP_FRAME_WIDTH
p[2] = VIDEO_PROP_FRAME_HEIGHT
got = video_get_props(v, p)
w = p[1]
h = p[3]
video_start(v)
while done == 0 { sleep(1) }
video_close(v)
)");
    EXPECT_EQ(global("got"), 0) << ring();
    EXPECT_EQ(global("w"), 480);
    EXPECT_EQ(global("h"), 640);
    EXPECT_EQ(global("r_color"), 0);
    EXPECT_EQ(global("r_grey"), 0);
    EXPECT_EQ(global("r_grey32"), -1);
    EXPECT_NE(ring().find("video_capture_frame(): a turned frame needs an INT8 container\n"),
              std::string::npos);

    // Both copies are one frame turned by a quarter, which differs from the
    // frame as it was sent.
    EXPECT_EQ(matching_frames(global("img"), 1), 1);
    EXPECT_EQ(matching_frames(global("grey"), 1), 1);
    EXPECT_EQ(matching_frames(global("img"), 0), 0);
}

// Two cameras' callbacks share slot 13: they must never run at once, and
// a thread of the program that calls video_capture_frame while a callback
// runs must not get the frame.
TEST_F(VideoBuiltinsTest, CallbacksOfTwoCamerasTakeTurns)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 1;
    camera(cfg, 640);
    run_program(R"(
inside = 0
overlap = 0
frames = 0
stolen = 0
img = new(640, 480, INT32)
fn cb($v, $u) {
    inside + 1
    if inside > 1 { overlap + 1 }
    sleep(1)
    inside - 1
    frames + 1
}
a = video_open("camera", VIDEO_OPEN_FLAG_READ, cb, 1)
b = video_open("camera", VIDEO_OPEN_FLAG_READ, cb, 2)
video_start(a)
video_start(b)
while frames < 60 {
    if video_capture_frame(a, img, 0) == 0 { stolen + 1 }
    if video_capture_frame(b, img, 0) == 0 { stolen + 1 }
}
video_close(a)
video_close(b)
)");
    EXPECT_GE(global("frames"), 60) << ring();
    EXPECT_EQ(global("overlap"), 0);
    EXPECT_EQ(global("stolen"), 0);
}

TEST_F(VideoBuiltinsTest, CamerasLeftOpenCloseWithTheVm)
{
    video_double_config cfg;
    cfg.frame_interval_ms = 1;
    video_double *d = camera(cfg, 640);
    run_program(R"(
frames = 0
fn cb($v, $u) { frames + 1 }
v = video_open("camera", VIDEO_OPEN_FLAG_READ, cb, 0)
video_start(v)
while frames < 2 { sleep(1) }
)");
    EXPECT_GE(global("frames"), 2);
    EXPECT_EQ(d->counts.closes, 0);
    // The VM's release closes the camera before it stops the threads; the
    // fixture's tear-down checks every mapping and descriptor came back.
    delete th;
    th = nullptr;
    EXPECT_EQ(vel_vm_deinit(vm), 0);
    delete vm;
    vm = nullptr;
    EXPECT_EQ(d->counts.closes, 1);
    EXPECT_EQ(d->counts.streamoffs, 1);
}

} // namespace
