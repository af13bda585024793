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
#include "tests/support/gl_vm.h"
#include "tests/support/test_support.h"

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

class TransformGlTest : public gl_vm_test {
  protected:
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
    EXPECT_EQ(pixel(42, 32), 0x0000FF00u);
    EXPECT_EQ(pixel(39, 29), 0x0000FF00u);
    EXPECT_EQ(pixel(44, 34), 0x0000FF00u);
    EXPECT_EQ(pixel(32, 32), 0u) << "the untransformed place stays clear";
    EXPECT_EQ(pixel(50, 32), 0u);
}

} // namespace
