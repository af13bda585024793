// The transformation built-ins on the OpenGL screen, with real OpenGL
// (Mesa's software renderer on a private Xvfb server): the model-view
// matrix follows every change of the current matrix, and an image drawn
// with velm lands where the transformation puts it.
#include <GL/gl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "tests/support/builtin_args.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace {

enum : uint32_t {
    VELM = 89,
    T_RESET = 125,
    T_ROTATE = 126,
    T_TRANSLATE = 127,
    T_SCALE = 128,
    T_PUSH = 129,
    T_POP = 130,
    T_SET = 132,
};

constexpr int WINDOW = 64; // the fixture's window is 64 x 64
constexpr size_t FIRST = 3000;

class TransformGlTest : public xvfb_gl_test {
  protected:
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        xvfb_gl_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test_base_start();
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vel_vm_init(vm), 0);
        // The window size the host writes into its fixed variables.
        vm->vars_num = VEL_VAR_WINDOW_YSIZE + 1;
        vel_vm_resize_variables(vm);
        ASSERT_NE(vm->var_values, nullptr);
        for (size_t n : {(size_t)VEL_VAR_WINDOW_XSIZE, (size_t)VEL_VAR_WINDOW_YSIZE}) {
            vm->var_types[n] = VEL_TYPE_INT;
            vm->var_values[n].raw = 0;
            vm->var_values[n].i = WINDOW;
        }
        th = new vel_vm_thread();
        th->vm = vm;
        th->active = 1;
        // Pixel coordinates from the top left, as the host sets up its view.
        glViewport(0, 0, WINDOW, WINDOW);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, WINDOW, WINDOW, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        vel_vm_set_screen(GL_SCREEN, vm);
    }
    void TearDown() override
    {
        if (vm) {
            delete th;
            vel_vm_deinit(vm);
            bmem_free(vm);
            testing::internal::CaptureStdout();
            const int leaked = test_base_stop();
            const std::string report = testing::internal::GetCapturedStdout();
            EXPECT_EQ(leaked, 0) << report;
        }
        xvfb_gl_test::TearDown();
    }

    void call(uint32_t number, const std::vector<arg> &params)
    {
        for (size_t k = 0; k < params.size(); k++) {
            th->stack[FIRST + k] = params[k].v;
            th->stack_types[FIRST + k] = params[k].type;
        }
        vel_vm_builtin_handlers[number](number, (int32_t)params.size(), FIRST, th, vm);
    }

    std::vector<float> modelview()
    {
        std::vector<float> m(16);
        glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
        return m;
    }
    // The expected model-view: the window-centre translation times the
    // current matrix, multiplied out here by plain column-major arithmetic.
    std::vector<float> centred_current()
    {
        const float *c = vm->t_matrix[vm->t_matrix_sp];
        std::vector<float> m(c, c + 16);
        for (int col = 0; col < 4; col++) {
            m[4 * col + 0] += (WINDOW / 2) * c[4 * col + 3];
            m[4 * col + 1] += (WINDOW / 2) * c[4 * col + 3];
        }
        return m;
    }
    uint32_t read_pixel(int x, int y)
    {
        uint8_t rgba[4];
        glReadPixels(x, WINDOW - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return (uint32_t)rgba[0] | (uint32_t)rgba[1] << 8 | (uint32_t)rgba[2] << 16;
    }
};

TEST_F(TransformGlTest, ModelViewFollowsTheCurrentMatrix)
{
    const std::vector<float> centre = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 32, 32, 0, 1};
    EXPECT_EQ(modelview(), centre) << "selecting the screen centres the view";

    call(T_TRANSLATE, {I(10), I(-4), I(0)});
    EXPECT_EQ(modelview(), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 42, 28, 0, 1}));
    call(T_PUSH, {});
    call(T_SCALE, {I(2), I(3), I(1)});
    EXPECT_EQ(modelview(), centred_current());
    EXPECT_EQ(modelview()[0], 2.0f);
    call(T_ROTATE, {I(30), I(0), I(0), I(1)});
    const std::vector<float> rotated = modelview(), want = centred_current();
    for (int k = 0; k < 16; k++)
        EXPECT_NEAR(rotated[k], want[k], 1e-5f) << k;

    // Popping rebuilds the model-view from the entry below.
    call(T_POP, {});
    EXPECT_EQ(modelview(), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 42, 28, 0, 1}));
    call(T_RESET, {});
    EXPECT_EQ(modelview(), centre);
}

TEST_F(TransformGlTest, VelmDrawsWhereTheTransformationPutsIt)
{
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const int32_t img = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, vm);
    ASSERT_GE(img, 0);
    uint32_t *d = static_cast<uint32_t *>(vel_vm_get_container(img, vm)->data);
    for (int k = 0; k < 16; k++)
        d[k] = 0x0000FF00u;
    // Scaled by 2 and moved 10 to the right: an 8 x 8 square centred on
    // window pixel (42, 32).
    call(T_TRANSLATE, {I(10), I(0), I(0)});
    call(T_SCALE, {I(2), I(2), I(1)});
    call(VELM, {I(img)});
    glFinish();
    EXPECT_EQ(read_pixel(42, 32), 0x0000FF00u);
    EXPECT_EQ(read_pixel(39, 29), 0x0000FF00u);
    EXPECT_EQ(read_pixel(44, 34), 0x0000FF00u);
    EXPECT_EQ(read_pixel(32, 32), 0u) << "the untransformed place stays clear";
    EXPECT_EQ(read_pixel(50, 32), 0u);
}

} // namespace
