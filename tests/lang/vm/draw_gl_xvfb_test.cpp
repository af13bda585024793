// Drawing on the OpenGL screen with real OpenGL (Mesa's software renderer
// on a private Xvfb server): images, text and the drawing built-ins, read
// back from the window. Only pixels well inside each shape are compared;
// edges are the renderer's business.
#include <GL/gl.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_image.h"
#include "lang/vm/vm_text.h"
#include "tests/support/builtin_args.h"
#include "tests/support/gl_vm.h"
#include "tests/support/test_support.h"

namespace {

const uint32_t BACKGROUND = GL_VM_BACKGROUND;
const uint32_t RED = 0x000000FFu, GREEN = 0x0000FF00u, BLUE = 0x00FF0000u;

class DrawGlTest : public gl_vm_test {
  protected:
    DrawGlTest()
    {
        gl.depth = 100;
        gl.clear = true;
    }
    int32_t make(int32_t xsize, int32_t ysize)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, VEL_INT32, nullptr, vm);
        EXPECT_GE(n, 0);
        return n;
    }
};

// Channels within one step of each other: OpenGL may round a product of
// colour and tint either way.
::testing::AssertionResult near(uint32_t got, uint32_t want)
{
    for (int s = 0; s < 24; s += 8) {
        const int d = (int)((got >> s) & 255) - (int)((want >> s) & 255);
        if (d < -1 || d > 1)
            return ::testing::AssertionFailure() << std::hex << got << " is not " << want;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(DrawGlTest, ImagesAreTexturedQuadsAroundTheCentre)
{
    // 2 x 2 texels drawn 32 x 32 with its top-left corner at (-16, -16): the
    // window pixels 16..47 each way, one texel per 16 x 16 quarter.
    const int32_t n = make(2, 2);
    const uint32_t texels[4] = {RED, GREEN, BLUE, 0x00FFFFFF};
    for (int i = 0; i < 4; i++)
        vel_vm_set_container_int_value(n, i, (int32_t)texels[i], vm);
    vel_vm_gfx_draw_container(n, 0, 0, 2, 2, 0x00FFFFFF, -16, -16, 0, 32, 32, vm);
    EXPECT_EQ(pixel(22, 22), RED);
    EXPECT_EQ(pixel(40, 22), GREEN);
    EXPECT_EQ(pixel(22, 40), BLUE);
    EXPECT_EQ(pixel(40, 40), 0x00FFFFFFu);
    EXPECT_EQ(pixel(8, 8), BACKGROUND);
    EXPECT_EQ(pixel(56, 56), BACKGROUND);

    // A tint multiplies every texel; a negative width mirrors the image.
    vel_vm_gfx_draw_container(n, 0, 0, 2, 2, 0x00808080, 16, -16, 0, -32, 32, vm);
    EXPECT_TRUE(near(pixel(22, 22), 0x00008000));
    EXPECT_TRUE(near(pixel(40, 22), 0x00000080));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(DrawGlTest, TextDrawsEachGlyphAsAnImage)
{
    // Codes 32..127 in 8 x 8 cells, each glyph filled with a colour of its own.
    const int32_t font = make(128, 48);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 128; x++) {
            const int code = 32 + (y / 8) * 16 + x / 8;
            vel_vm_set_container_int_value(font, y * 128 + x,
                                           code == 'X' ? (int32_t)RED : (int32_t)GREEN, vm);
        }
    for (vel_vm_font &s : vm->fonts)
        s = {-1, 0, 0, 0, 0};
    vm->fonts[0] = {font, 16, 6, 32, 127};
    const char *text = "XY\nZ";
    vel_vm_gfx_draw_text(reinterpret_cast<const uint8_t *>(text), 4, VEL_TEXT_LEFT | VEL_TEXT_TOP,
                         0x00FFFFFF, 0, nullptr, 0, 0, 0, nullptr, 0, vm);
    EXPECT_EQ(pixel(36, 36), RED);   // X in 32..39 by 32..39
    EXPECT_EQ(pixel(44, 36), GREEN); // Y
    EXPECT_EQ(pixel(36, 44), GREEN); // Z on the second line
    EXPECT_EQ(pixel(44, 44), BACKGROUND);
}

TEST_F(DrawGlTest, DrawingBuiltinsUseOpenGL)
{
    call(78, {I(255)});  // transp
    call(80, {I(BLUE)}); // clear
    EXPECT_EQ(pixel(5, 5), BLUE);
    call(88, {I(-8), I(-8), I(16), I(16), I(RED)}); // fbox: pixels 24..39
    EXPECT_EQ(pixel(30, 30), RED);
    EXPECT_EQ(pixel(20, 30), BLUE);
    call(87, {I(-20), I(-20), I(40), I(40), I(GREEN)}); // box outline
    EXPECT_EQ(pixel(30, 30), RED);                      // the inside stays
    // A half-transparent clear is a quad blended over the window.
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    call(78, {I(128)});
    call(80, {I(0x00FFFFFF)});
    glDisable(GL_BLEND);
    EXPECT_TRUE(near(pixel(30, 30), 0x007F7FFF) || near(pixel(30, 30), 0x008080FF));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(DrawGlTest, TriangleListsAndTheDepthBuffer)
{
    // Two triangles over the same area; with GL_ZBUF the nearer one (the
    // smaller OpenGL depth, depth function "less") stays whatever the order.
    const int32_t verts = vel_vm_new_container(-1, 6 * 8, 1, VEL_FLOAT32, nullptr, vm);
    const float v[6][3] = {{-30, -30, 5},  {30, -30, 5},  {-30, 30, 5},
                           {-30, -30, -5}, {30, -30, -5}, {-30, 30, -5}};
    vel_vm_clean_container(verts, 0, 0, 0, -1, vm);
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++)
            vel_vm_set_container_float_value(verts, i * 8 + k, v[i][k], vm);
    const int32_t tris = make(16, 1);
    const int32_t rows[16] = {0, 1, 2, (int32_t)RED,   -1, 255, 0, 0,
                              3, 4, 5, (int32_t)GREEN, -1, 255, 0, 1};
    for (int i = 0; i < 16; i++)
        vel_vm_set_container_int_value(tris, i, rows[i], vm);
    call(70, {I(GL_ZBUF)}); // set_zbuf
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    call(72, {}); // clear_zbuf
    call(90, {I(verts), I(tris)});
    EXPECT_EQ(pixel(20, 20), RED);
    call(70, {I(-1)});
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    call(90, {I(verts), I(tris)});
    EXPECT_EQ(pixel(20, 20), GREEN);
    // Vertex colours replace the triangles' colour.
    const int32_t colors = make(12, 1);
    for (int i = 0; i < 6; i++) {
        vel_vm_set_container_int_value(colors, i * 2, (int32_t)BLUE, vm);
        vel_vm_set_container_int_value(colors, i * 2 + 1, 255, vm);
    }
    call(90, {I(verts), I(tris), I(colors)});
    EXPECT_EQ(pixel(20, 20), BLUE);
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

} // namespace
