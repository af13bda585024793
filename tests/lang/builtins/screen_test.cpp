// The screen and drawing built-ins, called as the interpreter calls them:
// parameters on a thread's stack, the result in the last parameter's slot.
#include "lang/builtins/fn_screen.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_convert.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_resize.h"
#include "tests/support/builtin_args.h"
#include "tests/support/builtin_call.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t {
    FRAME = 66,
    VSYNC = 67,
    SET_SCREEN = 68,
    GET_SCREEN = 69,
    SET_ZBUF = 70,
    GET_ZBUF = 71,
    CLEAR_ZBUF = 72,
    GET_COLOR = 73,
    GET_RED = 74,
    GET_GREEN = 75,
    GET_BLUE = 76,
    GET_BLEND = 77,
    TRANSP = 78,
    GET_TRANSP = 79,
    CLEAR = 80,
    DOT = 81,
    DOT3D = 82,
    GET_DOT = 83,
    GET_DOT3D = 84,
    LINE = 85,
    LINE3D = 86,
    BOX = 87,
    FBOX = 88,
    TRIANGLES3D = 90,
    SORT_TRIANGLES3D = 91,
};

constexpr uint32_t BG = 0x00102030u;
constexpr uint32_t WHITE = 0x00FFFFFFu;
constexpr uint32_t RED = 0x000000FFu;

class ScreenBuiltinTest : public builtin_call_test {
  protected:
    int32_t screen = -1;

    void SetUp() override
    {
        builtin_call_test::SetUp();
        if (HasFatalFailure()) return;
        use_screen(5, 5);
    }
    void use_screen(int32_t w, int32_t h)
    {
        screen = vel_vm_new_container(-1, w, h, VEL_INT32, nullptr, vm);
        ASSERT_GE(screen, 0);
        call(SET_SCREEN, {I(screen)});
        fill(BG);
    }
    void fill(uint32_t c)
    {
        for (int i = 0; i < vm->screen_xsize * vm->screen_ysize; i++)
            vm->screen_ptr[i] = c;
    }
    uint32_t px(int x, int y) const { return vm->screen_ptr[y * vm->screen_xsize + x]; }
    int drawn() const
    {
        int n = 0;
        for (int i = 0; i < vm->screen_xsize * vm->screen_ysize; i++)
            n += vm->screen_ptr[i] != BG;
        return n;
    }
    // Calls built-in `number` through the handler table; the value left in
    // the result slot (SENTINEL when nothing was written).
    int32_t call(uint32_t number, const std::vector<arg> &args)
    {
        return builtin_call_test::call(vel_vm_builtin_handlers[number], number, args).v.i;
    }
    // Like call, but true when the handler wrote a result (an integer
    // different from what the last parameter held, or any write to the
    // slot below the first without parameters).
    bool writes_result(uint32_t number, std::vector<arg> args)
    {
        if (args.empty()) return call(number, args) != SENTINEL;
        args.back() = I(SENTINEL);
        return call(number, args) != SENTINEL;
    }
};

// ---------------------------------------------------------------------------
// Colours

TEST_F(ScreenBuiltinTest, ColourHelpers)
{
    EXPECT_EQ(call(GET_COLOR, {I(300), I(-5), I(128)}), 0x8000FF);
    EXPECT_EQ(call(GET_COLOR, {F(1.9f), I(2), I(3)}), 0x030201);
    EXPECT_EQ(call(GET_RED, {I(0x123456)}), 0x56);
    EXPECT_EQ(call(GET_GREEN, {I(0x123456)}), 0x34);
    EXPECT_EQ(call(GET_BLUE, {I(0x123456)}), 0x12);
    const int32_t a = (int32_t)0xAA112233u, b = (int32_t)0xBB445566u;
    EXPECT_EQ(call(GET_BLEND, {I(a), I(b), I(0)}), a);
    EXPECT_EQ(call(GET_BLEND, {I(a), I(b), I(255)}), b);
    EXPECT_EQ(call(GET_BLEND, {I(a), I(b), I(128)}), (int32_t)blend((uint32_t)a, (uint32_t)b, 128));
    // Too few parameters: nothing is written.
    EXPECT_FALSE(writes_result(GET_COLOR, {I(1), I(2)}));
    EXPECT_FALSE(writes_result(GET_BLEND, {I(1), I(2)}));
    EXPECT_FALSE(writes_result(VSYNC, {}));
}

TEST_F(ScreenBuiltinTest, TransparencyIsClamped)
{
    call(TRANSP, {I(300)});
    EXPECT_EQ(call(GET_TRANSP, {}), 255);
    call(TRANSP, {I(-4)});
    EXPECT_EQ(call(GET_TRANSP, {}), 0);
    call(TRANSP, {F(99.9f)});
    EXPECT_EQ(vm->transp, 99);
}

// ---------------------------------------------------------------------------
// Screen selection

TEST_F(ScreenBuiltinTest, SetScreenTakesOnlyPixelContainers)
{
    const int32_t bytes = make(5, 5, VEL_INT8);
    call(SET_SCREEN, {I(bytes)});
    EXPECT_EQ(call(GET_SCREEN, {}), -1);
    EXPECT_EQ(vm->screen_ptr, nullptr);
    // Nothing to draw on: drawing and reading do nothing.
    call(CLEAR, {I(RED)});
    EXPECT_FALSE(writes_result(GET_DOT, {I(0), I(0)}));
    call(SET_SCREEN, {I(screen)});
    EXPECT_EQ(call(GET_SCREEN, {}), screen);
}

// A screen container resized or converted under the program's feet is
// drawn at its new size, or not at all once its elements are no pixels.
TEST_F(ScreenBuiltinTest, DrawingFollowsTheScreenContainer)
{
    ASSERT_EQ(vel_vm_resize_container(screen, 2, 2, -1, 0, vm), 0);
    call(CLEAR, {I(RED)});
    call(FBOX, {I(-100), I(-100), I(200), I(200), I(RED)});
    EXPECT_EQ(vm->screen_xsize, 2);
    EXPECT_EQ(px(1, 1), RED);
    ASSERT_EQ(vel_vm_convert_container_type(screen, VEL_INT8, vm), 0);
    EXPECT_EQ(vm->screen_ptr, nullptr);
    call(FBOX, {I(-100), I(-100), I(200), I(200), I(RED)});
    call(LINE, {I(-100), I(-100), I(200), I(200), I(RED)});
}

// ---------------------------------------------------------------------------
// Dots

TEST_F(ScreenBuiltinTest, DotsLandOnTheCentredPixel)
{
    call(DOT, {I(0), I(0)});
    EXPECT_EQ(px(2, 2), WHITE);
    EXPECT_EQ(drawn(), 1);
    call(DOT, {I(-3), I(0), I(RED)});
    call(DOT, {I(3), I(0), I(RED)});
    EXPECT_EQ(drawn(), 1);
    call(DOT, {F(-2.7f), F(2.9f), I(RED)});
    EXPECT_EQ(px(0, 4), RED);
    call(TRANSP, {I(128)});
    call(DOT, {I(1), I(1)});
    EXPECT_EQ(px(3, 3), blend(BG, WHITE, 128));
    EXPECT_EQ(call(GET_DOT, {I(1), I(1)}), (int32_t)blend(BG, WHITE, 128));
    EXPECT_EQ(call(GET_DOT, {I(3), I(0)}), 0);
    EXPECT_EQ(call(GET_DOT3D, {I(0), I(0), F(7.0f)}), (int32_t)WHITE);
    call(TRANSP, {I(0)});
    call(DOT, {I(-1), I(-1)});
    EXPECT_EQ(px(1, 1), BG);
}

TEST_F(ScreenBuiltinTest, DepthDotsKeepTheNearest)
{
    const int32_t z = make(5, 5, VEL_INT32);
    call(SET_ZBUF, {I(z)});
    EXPECT_EQ(call(GET_ZBUF, {}), z);
    call(CLEAR_ZBUF, {});
    const int32_t *zd = static_cast<const int32_t *>(vel_vm_get_container_data(z, vm));
    EXPECT_EQ(zd[24], INT32_MIN);
    call(DOT3D, {I(0), I(0), F(-524287.0f), I(RED)});
    EXPECT_EQ(px(2, 2), RED);
    EXPECT_EQ(zd[12], (int32_t)(-524287.0f * 4096.0f));
    call(DOT3D, {I(0), I(0), F(1.0f), I(WHITE)});
    call(DOT3D, {I(0), I(0), F(0.5f), I(RED)});
    EXPECT_EQ(px(2, 2), WHITE);
    EXPECT_EQ(zd[12], 4096);
}

// ---------------------------------------------------------------------------
// Lines and boxes

TEST_F(ScreenBuiltinTest, LinesAndClear)
{
    call(LINE, {I(-10), I(0), I(10), I(0), I(RED)});
    for (int x = 0; x < 5; x++)
        EXPECT_EQ(px(x, 2), RED);
    EXPECT_EQ(drawn(), 5);
    call(LINE3D, {I(0), I(-2), F(0), I(0), I(2), F(0)});
    EXPECT_EQ(px(2, 0), WHITE);
    EXPECT_EQ(px(2, 4), WHITE);
    call(CLEAR, {});
    EXPECT_EQ(px(4, 4), 0u);
    call(TRANSP, {I(64)});
    call(CLEAR, {I(WHITE)});
    EXPECT_EQ(px(0, 0), blend(0, WHITE, 64));
}

TEST_F(ScreenBuiltinTest, BoxesWithAZBufferAndNoTransformation)
{
    const int32_t z = make(5, 5, VEL_INT32);
    call(SET_ZBUF, {I(z)});
    call(CLEAR_ZBUF, {});
    const int32_t *zd = static_cast<const int32_t *>(vel_vm_get_container_data(z, vm));
    // The outline is four plain lines: no depth is written.
    call(BOX, {I(-2), I(-2), I(4), I(4), I(RED)});
    EXPECT_EQ(drawn(), 16);
    EXPECT_EQ(zd[0], INT32_MIN);
    // The filled box is two depth-tested triangles at depth 0.
    fill(BG);
    call(FBOX, {I(-2), I(-2), I(4), I(4), I(RED)});
    EXPECT_EQ(px(0, 0), RED);
    EXPECT_EQ(px(3, 3), RED);
    EXPECT_EQ(px(4, 4), BG);
    EXPECT_EQ(drawn(), 16);
    EXPECT_EQ(zd[0], 0);
    EXPECT_EQ(zd[4], INT32_MIN);
}

TEST_F(ScreenBuiltinTest, PlainBoxes)
{
    call(FBOX, {I(-5), I(-5), I(5), I(5)});
    EXPECT_EQ(drawn(), 4); // pixels 0..1 by 0..1
    EXPECT_EQ(px(1, 1), WHITE);
    call(FBOX, {I(0), I(0), I(0), I(3)});
    call(FBOX, {I(0), I(0), I(-2), I(3)});
    EXPECT_EQ(drawn(), 4);
    fill(BG);
    call(BOX, {I(-2), I(-2), I(4), I(4)});
    EXPECT_EQ(drawn(), 16);
    EXPECT_EQ(px(2, 2), BG);
}

// With the matrix in use, points go through it before the half screen
// size is added; boxes become lines and triangles.
TEST_F(ScreenBuiltinTest, TransformedPointsGoThroughTheMatrix)
{
    float *m = vm->t_matrix[vm->t_matrix_sp];
    vm->t_enable = 1;
    m[12] = 1.0f;  // one pixel to the right
    m[13] = -1.0f; // and one up
    call(DOT, {I(0), I(0), I(RED)});
    EXPECT_EQ(px(3, 1), RED);
    EXPECT_EQ(drawn(), 1);
    EXPECT_EQ(call(GET_DOT, {I(0), I(0)}), (int32_t)RED);
    EXPECT_EQ(call(GET_DOT3D, {I(0), I(0), F(3.0f)}), (int32_t)RED);
    call(LINE, {I(-1), I(1), I(1), I(1)});
    EXPECT_EQ(px(2, 2), WHITE);
    EXPECT_EQ(px(4, 2), WHITE);
    fill(BG);
    call(FBOX, {I(-2), I(-2), I(2), I(2), I(RED)}); // pixels 1..2 by -1..0
    EXPECT_EQ(px(1, 0), RED);
    EXPECT_EQ(px(2, 0), RED);
    EXPECT_EQ(drawn(), 2);
    fill(BG);
    call(BOX, {I(-2), I(-1), I(2), I(2), I(RED)}); // corners (1, 0) and (3, 2)
    EXPECT_EQ(drawn(), 8);
    EXPECT_EQ(px(2, 1), BG);
    EXPECT_EQ(px(3, 2), RED);
}

// ---------------------------------------------------------------------------
// Triangle lists

class TriangleListTest : public ScreenBuiltinTest {
  protected:
    int32_t verts = -1, tris = -1;
    void SetUp() override
    {
        ScreenBuiltinTest::SetUp();
        use_screen(8, 8);
        // Vertices: a triangle over the whole screen at depth 1 and another
        // one at depth 3.
        const float v[6][3] = {{-4, -4, 1}, {12, -4, 1}, {-4, 12, 1},
                               {-4, -4, 3}, {12, -4, 3}, {-4, 12, 3}};
        verts = make(6 * 8, 1, VEL_FLOAT32);
        float *vd = static_cast<float *>(vel_vm_get_container_data(verts, vm));
        std::memset(vd, 0, 6 * 8 * sizeof(float));
        for (int i = 0; i < 6; i++)
            for (int k = 0; k < 3; k++)
                vd[i * 8 + k] = v[i][k];
        tris = make(2 * 8, 1, VEL_INT32);
        int32_t *t = tri_data();
        std::memset(t, 0, 2 * 8 * sizeof(int32_t));
        const int32_t rows[2][8] = {{0, 1, 2, (int32_t)RED, -1, 255, 0, 0},
                                    {3, 4, 5, (int32_t)WHITE, -1, 255, 0, 1}};
        std::memcpy(t, rows, sizeof rows);
    }
    int32_t *tri_data() { return static_cast<int32_t *>(vel_vm_get_container_data(tris, vm)); }
};

// A triangle's opacity is (its transparency x transp) >> 8: even 255 with
// 255 gives 254, so the order of drawing shows in every pixel.
TEST_F(TriangleListTest, DrawsInTheGivenOrder)
{
    const uint32_t red = blend(BG, RED, 254);
    call(TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(px(0, 0), blend(red, WHITE, 254)); // white drawn second
    EXPECT_EQ(px(7, 7), blend(red, WHITE, 254));
    tri_data()[7] = 1;
    tri_data()[15] = 0;
    fill(BG);
    call(TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(px(0, 0), blend(blend(BG, WHITE, 254), RED, 254));
    // Element 7 left at 0 everywhere: triangle 0 twice, at (128 x 255) >> 8.
    tri_data()[5] = 128;
    tri_data()[15] = 0;
    tri_data()[7] = 0;
    fill(BG);
    call(TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(px(0, 0), blend(blend(BG, RED, 127), RED, 127));
    EXPECT_EQ(vm->transp, 255);
}

TEST_F(TriangleListTest, BadTrianglesAreSkipped)
{
    tri_data()[9] = 6; // vertex number past the last vertex
    call(TRANSP, {I(200)});
    call(TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(px(0, 0), blend(BG, RED, (255 * 200) >> 8));
    EXPECT_EQ(vm->transp, 200);
    // A vertex-colour container smaller than two elements per vertex.
    const int32_t colors = make(11, 1, VEL_INT32);
    fill(BG);
    call(TRIANGLES3D, {I(verts), I(tris), I(colors)});
    EXPECT_EQ(drawn(), 0);
    EXPECT_NE(ring().find("triangles3d: vert_colors container size must be greater or equal "
                          "to ( number of vertices * 2 )\n"),
              std::string::npos);
}

TEST_F(TriangleListTest, DepthTestedListsWithSortedOrder)
{
    const int32_t z = make(8, 8, VEL_INT32);
    call(SET_ZBUF, {I(z)});
    call(CLEAR_ZBUF, {});
    // The farther triangle (depth 1) drawn after the nearer one is hidden.
    tri_data()[7] = 1;
    tri_data()[15] = 0;
    call(TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(px(0, 0), blend(BG, WHITE, 254));
    // Sorting puts the farthest first.
    call(SORT_TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(tri_data()[7], 0);
    EXPECT_EQ(tri_data()[15], 1);
    float *vd = static_cast<float *>(vel_vm_get_container_data(verts, vm));
    for (int i = 0; i < 3; i++)
        vd[i * 8 + 2] = 9;
    call(SORT_TRIANGLES3D, {I(verts), I(tris)});
    EXPECT_EQ(tri_data()[7], 1);
    EXPECT_EQ(tri_data()[15], 0);
}

// ---------------------------------------------------------------------------
// Presentation

// A host on its own thread: acknowledges frame and vsync requests like the
// headless runner.
struct fake_host {
    vel_vm *vm = nullptr;
    std::atomic<bool> stop{false};
    std::thread t;
    void start()
    {
        t = std::thread([this] {
            while (!stop) {
                if (vm->frame_requests != vm->frames_shown) {
                    vm->window_draws = vm->window_draws + 1;
                    vm->frames_shown = vm->frame_requests;
                }
                if (vm->vsync_request > 0) vm->vsync_request = 0;
                time_sleep(1);
            }
        });
    }
    ~fake_host()
    {
        stop = true;
        if (t.joinable()) t.join();
    }
};

TEST_F(ScreenBuiltinTest, FrameIsAcknowledgedByTheHost)
{
    fake_host host;
    host.vm = vm;
    host.start();
    EXPECT_EQ(call(FRAME, {}), 0);
    EXPECT_EQ(vm->frame_requests, 1);
    EXPECT_EQ(vm->frame_screen, screen);
    EXPECT_EQ(vm->frame_xsize, 5);
    EXPECT_EQ(call(FRAME, {I(0), I(10)}), 0);
    EXPECT_EQ(vm->frame_x, 10);
    EXPECT_EQ(vm->frame_y, 0);
    EXPECT_EQ(vm->frame_xsize, 5);
    EXPECT_EQ(vm->frame_ysize, 5);
    EXPECT_EQ(call(FRAME, {I(0), I(10), I(20), I(30), I(40)}), 0);
    EXPECT_EQ(vm->frame_x, 10);
    EXPECT_EQ(vm->frame_y, 20);
    EXPECT_EQ(vm->frame_xsize, 30);
    EXPECT_EQ(vm->frame_ysize, 40);
    EXPECT_EQ(call(VSYNC, {I(1)}), 0);
    EXPECT_EQ(vm->vsync_request, 0);
}

TEST_F(ScreenBuiltinTest, FrameCountsFramesPerSecond)
{
    fake_host host;
    host.vm = vm;
    host.start();
    vm->fps_counter = 41;
    vm->fps_time = time_ticks() - 1500;
    EXPECT_EQ(call(FRAME, {}), 0);
    EXPECT_EQ(vm->var_values[VEL_VAR_FPS].i, 41);
    EXPECT_EQ(vm->var_types[VEL_VAR_FPS], VEL_TYPE_INT);
    EXPECT_EQ(vm->fps_counter, 1);
    // Within the second only the counter moves.
    EXPECT_EQ(call(FRAME, {}), 0);
    EXPECT_EQ(vm->fps_counter, 2);
    EXPECT_EQ(vm->var_values[VEL_VAR_FPS].i, 41);
}

TEST_F(ScreenBuiltinTest, FrameWithoutScreenOrWindow)
{
    call(SET_SCREEN, {I(-1)});
    uint32_t t0 = time_ticks();
    EXPECT_EQ(call(FRAME, {}), -1);
    EXPECT_GE(time_ticks() - t0, 40u);
    EXPECT_EQ(vm->frame_requests, 0);

    // No host draws the window: -2 after half a second.
    call(SET_SCREEN, {I(screen)});
    t0 = time_ticks();
    EXPECT_EQ(call(FRAME, {}), -2);
    const uint32_t waited = time_ticks() - t0;
    EXPECT_GE(waited, 450u);
    EXPECT_LT(waited, 5000u);

    // A VM whose release has begun returns 0.
    vm->running = 0;
    EXPECT_EQ(call(FRAME, {}), 0);
    vm->running = 1;
}

// Once the window has been drawn during the wait, frame() waits for its
// frame past the half second.
TEST_F(ScreenBuiltinTest, FrameWaitsOnceTheWindowIsDrawn)
{
    std::thread host([&] {
        time_sleep(100);
        vm->window_draws = vm->window_draws + 1;
        time_sleep(700);
        vm->frames_shown = vm->frame_requests;
    });
    const uint32_t t0 = time_ticks();
    EXPECT_EQ(call(FRAME, {}), 0);
    EXPECT_GE(time_ticks() - t0, 700u);
    host.join();
}

} // namespace
