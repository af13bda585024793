// The OpenGL built-ins with real OpenGL (Mesa's software renderer on a
// private Xvfb server): client arrays drawn from containers, the blend
// function, drawing into a container's texture, giving up textures, and a
// program's OpenGL callback run the way the host runs it. Only pixels well
// inside each shape are compared; edges are the renderer's business.
#include <GL/gl.h>
#include <GL/glext.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "engine/wm/wm.h"
#include "engine/wm/wm_device.h"
#include "lang/builtins/builtins.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_gl.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_args.h"
#include "tests/support/gl_vm.h"
#include "tests/support/test_support.h"

namespace {

enum : uint32_t {
    SET_GL_CALLBACK = 105,
    REMOVE_GL_DATA = 106,
    GL_DRAW_ARRAYS = 107,
    GL_BLEND_FUNC = 108,
    GL_BIND_FRAMEBUFFER = 109,
};

const uint32_t BACKGROUND = GL_VM_BACKGROUND;
const uint32_t RED = 0x000000FFu, GREEN = 0x0000FF00u, BLUE = 0x00FF0000u;
const uint32_t WHITE = 0x00FFFFFFu;
constexpr size_t FIRST = BUILTIN_FIRST;

// A triangle over the top-left half of the window: (-20, -20), (20, -20),
// (-20, 20) around the centre. Window pixel (22, 22) lies inside it, (42,
// 42) outside.
const float TRIANGLE[6] = {-20, -20, 20, -20, -20, 20};

// The texture of a 2 x 2 image spread over a square of 32 pixels about the
// centre, each texel a 16 x 16 quarter.
const float SQUARE[8] = {-16, -16, 16, -16, 16, 16, -16, 16};
const float SQUARE_UV[8] = {0, 0, 1, 0, 1, 1, 0, 1};

std::string grown_by(const std::string &before, const std::string &after)
{
    return after.size() >= before.size() && after.compare(0, before.size(), before) == 0
               ? after.substr(before.size())
               : after;
}

class GlTest : public gl_vm_test {
  protected:
    bmutex compiler_lock;
    bool compiler_ready = false;

    GlTest()
    {
        gl.depth = 100;
        gl.clear = true;
    }
    void vm_gone() override
    {
        if (compiler_ready) {
            EXPECT_EQ(vel_compiler_deinit(&compiler_lock), 0);
        }
    }
    void clear_window() { clear(BACKGROUND); }
    int32_t result(size_t count) const
    {
        return th->stack[vel_result_slot(FIRST, (int32_t)count)].i;
    }
    int32_t make(int32_t type, int32_t xsize, int32_t ysize)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
        EXPECT_GE(n, 0);
        return n;
    }
    // A container of the given type holding the values one after another.
    int32_t array(int32_t type, int32_t xsize, const std::vector<float> &values)
    {
        const int32_t n = make(type, xsize, (int32_t)values.size() / xsize);
        for (size_t i = 0; i < values.size(); i++)
            if (type == VEL_FLOAT32 || type == VEL_FLOAT64)
                vel_vm_set_container_float_value(n, (int64_t)i, values[i], vm);
            else
                vel_vm_set_container_int_value(n, (int64_t)i, (int32_t)values[i], vm);
        return n;
    }
    int32_t triangle(int32_t type = VEL_FLOAT32)
    {
        return array(type, 2, std::vector<float>(TRIANGLE, TRIANGLE + 6));
    }
    // A 2 x 2 image: red, green on top, blue, white below.
    int32_t image()
    {
        const int32_t n = make(VEL_INT32, 2, 2);
        const uint32_t texels[4] = {RED, GREEN, BLUE, WHITE};
        for (int i = 0; i < 4; i++)
            vel_vm_set_container_int_value(n, i, (int32_t)texels[i], vm);
        return n;
    }
    // gl_draw_arrays with the nine needed parameters and the optional ones.
    void draw(int32_t mode, int32_t start, int32_t n, uint32_t color, int32_t texture,
              int32_t vertices, int32_t colors = -1, int32_t texcoords = -1)
    {
        call(GL_DRAW_ARRAYS,
             {I(mode), I(start), I(n), I(color & 255), I(color >> 8 & 255), I(color >> 16 & 255),
              I(255), I(texture), I(vertices), I(colors), I(texcoords)});
    }
    std::string vm_log()
    {
        char *text = vel_vm_get_log_text(vm);
        std::string s = text ? text : "";
        bmem_free(text);
        return s;
    }
    // Compiles a program into the fixture's VM (replacing the handmade
    // state) and runs its main part to the end on this thread.
    void run_program(const std::string &source)
    {
        delete th;
        th = nullptr;
        vel_vm_deinit(vm);
        std::memset(vm, 0, sizeof(vel_vm));
        ASSERT_EQ(vel_vm_init(vm), 0);
        vel_vm_set_builtins(vel_vm_builtin_handlers, VEL_BUILTINS_NUM, vm);
        if (!compiler_ready) {
            ASSERT_EQ(vel_compiler_init(&compiler_lock), 0);
            compiler_ready = true;
        }
        ASSERT_EQ(vel_compile_from_memory(source.data(), (int32_t)source.size(), "gl.velm", "",
                                          nullptr, vm, &compiler_lock),
                  0)
            << vm_log();
        set_window_variables();
        vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm);
        th = builtin_new_thread(vm);
    }
    // What the host does when it draws its window: under the GL lock, with
    // the model-view matrix pushed and the origin at the window centre, the
    // callback runs on slot 14 on this thread with its user value.
    void host_draw()
    {
        device_gl_lock();
        if (vm->gl_callback != -1) {
            glMatrixMode(GL_MODELVIEW);
            glPushMatrix();
            glLoadIdentity();
            glTranslatef(WINDOW / 2, WINDOW / 2, 0);
            vel_vm_call_params p;
            p.addr = (size_t)vm->gl_callback;
            p.values = &vm->gl_callback_user_data;
            p.types = &vm->gl_callback_user_data_type;
            p.count = 1;
            vel_vm_run(VEL_SLOT_GL, 0, &p, VEL_RUN_CALL, vm);
            glMatrixMode(GL_MODELVIEW);
            glPopMatrix();
        }
        device_gl_unlock();
    }
};

TEST_F(GlTest, TriangleFromEachVertexType)
{
    // Bytes, shorts and floats all give the same triangle; OpenGL itself has
    // no byte vertices, which must not keep byte arrays from drawing.
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_FLOAT32}) {
        SCOPED_TRACE(type);
        clear_window();
        const int32_t v = triangle(type);
        draw(GL_TRIANGLES, 0, 3, RED, -1, v);
        EXPECT_EQ(pixel(22, 22), RED);
        EXPECT_EQ(pixel(42, 42), BACKGROUND);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    // The vertex array stays enabled; nothing else this call enabled does.
    EXPECT_TRUE(glIsEnabled(GL_VERTEX_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
}

TEST_F(GlTest, FirstAndCountPickTheVertices)
{
    // Three vertices of junk, then the triangle: first 3 draws only it.
    std::vector<float> values = {30, 30, 31, 30, 30, 31};
    values.insert(values.end(), TRIANGLE, TRIANGLE + 6);
    const int32_t v = array(VEL_FLOAT32, 2, values);
    draw(GL_TRIANGLES, 3, 3, GREEN, -1, v);
    EXPECT_EQ(pixel(22, 22), GREEN);
    draw(GL_TRIANGLES, 0, 0, RED, -1, v); // no vertices: nothing drawn
    EXPECT_EQ(pixel(22, 22), GREEN);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, ColourArraysReplaceTheColour)
{
    const int32_t v = triangle();
    // Bytes 0..255 and floats 0..1, four per vertex; red, green and blue of
    // the call are not used then.
    const int32_t bytes = array(VEL_INT8, 4, {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255});
    draw(GL_TRIANGLES, 0, 3, RED, -1, v, bytes);
    EXPECT_EQ(pixel(22, 22), GREEN);
    const int32_t floats = array(VEL_FLOAT32, 4, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1});
    draw(GL_TRIANGLES, 0, 3, RED, -1, v, floats);
    EXPECT_EQ(pixel(22, 22), BLUE);
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));

    // A colour array of a refused type is left out and the call draws in
    // the current colour, not in its own red, green and blue.
    const int32_t doubles = array(VEL_FLOAT64, 4, std::vector<float>(12, 1.0f));
    glColor4ub(0, 0, 255, 255);
    const std::string before = vm_log();
    draw(GL_TRIANGLES, 0, 3, RED, -1, v, doubles);
    EXPECT_EQ(pixel(22, 22), BLUE);
    EXPECT_NE(grown_by(before, vm_log())
                  .find("gl_draw_arrays() error: color_array can be INT8 or FLOAT32 only\n"),
              std::string::npos);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, TexturedSquareWithTextureCoordinates)
{
    const int32_t img = image();
    const int32_t v = array(VEL_FLOAT32, 2, std::vector<float>(SQUARE, SQUARE + 8));
    const int32_t uv = array(VEL_FLOAT32, 2, std::vector<float>(SQUARE_UV, SQUARE_UV + 8));
    draw(GL_TRIANGLE_FAN, 0, 4, WHITE, img, v, -1, uv);
    EXPECT_EQ(pixel(22, 22), RED);
    EXPECT_EQ(pixel(40, 22), GREEN);
    EXPECT_EQ(pixel(22, 40), BLUE);
    EXPECT_EQ(pixel(40, 40), WHITE);
    EXPECT_EQ(pixel(8, 8), BACKGROUND);
    EXPECT_NE(vel_vm_get_container_gl_data(img, vm), nullptr);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));

    // Byte coordinates (0 and 1) draw the same square.
    clear_window();
    const int32_t uv8 = array(VEL_INT8, 2, std::vector<float>(SQUARE_UV, SQUARE_UV + 8));
    draw(GL_TRIANGLE_FAN, 0, 4, WHITE, img, v, -1, uv8);
    EXPECT_EQ(pixel(40, 22), GREEN);
    EXPECT_EQ(pixel(22, 40), BLUE);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, DrawArraysRefusesWhatItCannotDraw)
{
    const int32_t v = triangle();
    const int32_t ints = triangle(VEL_INT32);
    const int32_t one_per_row = array(VEL_FLOAT32, 1, std::vector<float>(6, 0.0f));
    const int32_t two_colors = array(VEL_INT8, 4, std::vector<float>(8, 255.0f));
    const int32_t two_uvs = array(VEL_FLOAT32, 2, {0, 0, 1, 1});
    const int32_t img = image();
    struct refused {
        const char *what;
        std::vector<arg> args;
        const char *message;
    };
    const refused cases[] = {
        {"eight parameters",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1)},
         "gl_draw_arrays() error: 8 parameters given, 9 needed\n"},
        {"negative first",
         {I(GL_TRIANGLES), I(-1), I(3), I(255), I(0), I(0), I(255), I(-1), I(v)},
         "gl_draw_arrays() error: first -1 and count 3 can't be negative\n"},
        {"negative count",
         {I(GL_TRIANGLES), I(0), I(-3), I(255), I(0), I(0), I(255), I(-1), I(v)},
         "gl_draw_arrays() error: first 0 and count -3 can't be negative\n"},
        {"past the vertices",
         {I(GL_TRIANGLES), I(1), I(3), I(255), I(0), I(0), I(255), I(-1), I(v)},
         "gl_draw_arrays() error: vertices 1 to 3 are past the end of vertex_array (3 "
         "vertices)\n"},
        {"first and count wrap",
         {I(GL_TRIANGLES), I(2147483647), I(2), I(255), I(0), I(0), I(255), I(-1), I(v)},
         "gl_draw_arrays() error: vertices 2147483647 to 2147483648 are past the end of "
         "vertex_array (3 vertices)\n"},
        {"past the colours",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1), I(v), I(two_colors)},
         "gl_draw_arrays() error: vertices 0 to 2 are past the end of color_array (2 "
         "vertices)\n"},
        {"past the texture coordinates",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(img), I(v), I(-1), I(two_uvs)},
         "gl_draw_arrays() error: vertices 0 to 2 are past the end of texcoord_array (2 "
         "vertices)\n"},
        {"no vertex container",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1), I(9999)},
         "gl_draw_arrays() error: vertex_array 9999 is not a container\n"},
        {"no vertex array",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1), I(-1)},
         "gl_draw_arrays() error: vertex_array -1 is not a container\n"},
        {"INT32 vertices",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1), I(ints)},
         "gl_draw_arrays() error: vertex_array can be INT8, INT16 or FLOAT32 only\n"},
        {"one component per vertex",
         {I(GL_TRIANGLES), I(0), I(3), I(255), I(0), I(0), I(255), I(-1), I(one_per_row)},
         "gl_draw_arrays() error: vertex_array rows must have 2 to 4 elements\n"},
    };
    for (const refused &c : cases) {
        SCOPED_TRACE(c.what);
        // A good draw first leaves its vertex pointer behind: a refused call
        // must not draw from it.
        draw(GL_TRIANGLES, 0, 3, GREEN, -1, v);
        clear_window();
        vel_vm_log("--\n", vm);
        const std::string before = vm_log();
        call(GL_DRAW_ARRAYS, c.args);
        EXPECT_EQ(pixel(22, 22), BACKGROUND);
        EXPECT_EQ(grown_by(before, vm_log()).find(c.message) != std::string::npos, true)
            << grown_by(before, vm_log());
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
}

TEST_F(GlTest, NothingHappensOnAContainerScreen)
{
    const int32_t v = triangle();
    const int32_t screen = make(VEL_INT32, 8, 8);
    vel_vm_set_screen(screen, vm);
    glBlendFunc(GL_ONE, GL_ZERO);
    const std::string before = vm_log();
    draw(GL_TRIANGLES, 0, 3, RED, -1, v);
    call(GL_DRAW_ARRAYS, {I(GL_TRIANGLES)});
    call(GL_BLEND_FUNC, {I(GL_ONE), I(GL_ONE)});
    call(GL_BIND_FRAMEBUFFER, {I(screen)});
    EXPECT_EQ(pixel(22, 22), BACKGROUND);
    GLint src = 0, dst = 0;
    glGetIntegerv(GL_BLEND_SRC, &src);
    glGetIntegerv(GL_BLEND_DST, &dst);
    EXPECT_EQ(src, GL_ONE);
    EXPECT_EQ(dst, GL_ZERO);
    EXPECT_EQ(vel_vm_get_container(screen, vm)->flags & CFLAG_GL_FRAMEBUFFER, 0);
    EXPECT_EQ(vm_log(), before);
}

TEST_F(GlTest, BlendFuncSetsTheFactors)
{
    struct factors {
        std::vector<arg> args;
        GLint src, dst;
    };
    const factors cases[] = {
        {{I(GL_ONE), I(GL_ONE)}, GL_ONE, GL_ONE},
        {{}, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
        {{I(GL_DST_COLOR), I(GL_ZERO)}, GL_DST_COLOR, GL_ZERO},
        {{I(GL_ONE)}, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}, // one factor is not enough
        {{I(GL_SRC_ALPHA_SATURATE), I(GL_ONE_MINUS_DST_ALPHA)},
         GL_SRC_ALPHA_SATURATE,
         GL_ONE_MINUS_DST_ALPHA},
    };
    for (const factors &c : cases) {
        glBlendFunc(GL_ZERO, GL_ZERO);
        call(GL_BLEND_FUNC, c.args);
        GLint src = 0, dst = 0;
        glGetIntegerv(GL_BLEND_SRC, &src);
        glGetIntegerv(GL_BLEND_DST, &dst);
        EXPECT_EQ(src, c.src);
        EXPECT_EQ(dst, c.dst);
    }

    // Adding red onto green gives yellow.
    const int32_t v = triangle();
    draw(GL_TRIANGLES, 0, 3, GREEN, -1, v);
    glEnable(GL_BLEND);
    call(GL_BLEND_FUNC, {I(GL_ONE), I(GL_ONE)});
    draw(GL_TRIANGLES, 0, 3, RED, -1, v);
    glDisable(GL_BLEND);
    EXPECT_EQ(pixel(22, 22), RED | GREEN);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, RemoveGlDataFreesTheTexture)
{
    const int32_t img = image();
    const int32_t v = array(VEL_FLOAT32, 2, std::vector<float>(SQUARE, SQUARE + 8));
    const int32_t uv = array(VEL_FLOAT32, 2, std::vector<float>(SQUARE_UV, SQUARE_UV + 8));
    draw(GL_TRIANGLE_FAN, 0, 4, WHITE, img, v, -1, uv);
    const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(img, vm);
    ASSERT_NE(gl, nullptr);
    const GLuint texture = gl->texture;
    EXPECT_TRUE(glIsTexture(texture));

    call(REMOVE_GL_DATA, {I(img)});
    EXPECT_EQ(vel_vm_get_container_gl_data(img, vm), nullptr);
    EXPECT_EQ(vm->gl_textures_to_delete_num, 1);
    // Nothing to give up, or no container: nothing more is queued.
    call(REMOVE_GL_DATA, {I(img)});
    call(REMOVE_GL_DATA, {I(-1)});
    call(REMOVE_GL_DATA, {I(16384)});
    call(REMOVE_GL_DATA, {});
    EXPECT_EQ(vm->gl_textures_to_delete_num, 1);

    // The next texture made on the OpenGL thread deletes the old one; the
    // image is drawn again from a new texture, changed content included.
    vel_vm_set_container_int_value(img, 0, (int32_t)BLUE, vm);
    clear_window();
    draw(GL_TRIANGLE_FAN, 0, 4, WHITE, img, v, -1, uv);
    EXPECT_FALSE(glIsTexture(texture));
    EXPECT_EQ(vm->gl_textures_to_delete_num, 0);
    EXPECT_EQ(pixel(22, 22), BLUE);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, BindFramebufferDrawsIntoTheTexture)
{
    PFNGLBINDFRAMEBUFFEREXTPROC bind =
        reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(test_gl_proc("glBindFramebufferEXT"));
    if (!bind) GTEST_SKIP() << "no framebuffer objects";
    const int32_t cover = array(VEL_FLOAT32, 2, {-40, -40, 40, -40, 40, 40, -40, 40});
    // A fresh 4 x 4 target, and one that was drawn as an image (and so got
    // a texture without a framebuffer) before it became a target.
    const int32_t fresh = make(VEL_INT32, 4, 4);
    const int32_t used = make(VEL_INT32, 4, 4);
    const int32_t uv = array(VEL_FLOAT32, 2, {0, 0, 1, 0, 1, 1, 0, 1});
    draw(GL_TRIANGLE_FAN, 0, 4, WHITE, used, cover, -1, uv);
    clear_window();
    for (int32_t target : {fresh, used}) {
        SCOPED_TRACE(target);
        call(GL_BIND_FRAMEBUFFER, {I(target)});
        EXPECT_TRUE(vel_vm_get_container(target, vm)->flags & CFLAG_GL_FRAMEBUFFER);
        const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(target, vm);
        ASSERT_NE(gl, nullptr);
        ASSERT_NE(gl->framebuffer, 0u);
        GLint bound = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
        EXPECT_EQ((GLuint)bound, gl->framebuffer);
        draw(GL_TRIANGLE_FAN, 0, 4, RED, -1, cover);
        bind(GL_FRAMEBUFFER_EXT, 0);

        uint32_t texels[16];
        std::memset(texels, 0, sizeof texels);
        glBindTexture(GL_TEXTURE_2D, gl->texture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        glBindTexture(GL_TEXTURE_2D, 0);
        for (uint32_t t : texels)
            EXPECT_EQ(t & 0x00FFFFFF, RED);
        EXPECT_EQ(pixel(22, 22), BACKGROUND); // the window got nothing
    }
    // No such container: the binding stays as it is.
    call(GL_BIND_FRAMEBUFFER, {I(fresh)});
    call(GL_BIND_FRAMEBUFFER, {I(9999)});
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ((GLuint)bound, vel_vm_get_container_gl_data(fresh, vm)->framebuffer);
    bind(GL_FRAMEBUFFER_EXT, 0);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlTest, SetGlCallbackChecksTheAddress)
{
    run_program("fn paint($user) { ret(0) }\n"
                "address = paint\n");
    const size_t code_size = vm->code_size;
    const int32_t at_one = (int32_t)0xA0000001u;
    const int32_t past_code = (int32_t)(0xA0000000u + (uint32_t)code_size);

    call(SET_GL_CALLBACK, {I(at_one), I(7)});
    EXPECT_EQ(result(2), 0);
    EXPECT_EQ(vm->gl_callback, 1);
    EXPECT_EQ(vm->gl_callback_user_data.i, 7);
    EXPECT_EQ(vm->gl_callback_user_data_type, VEL_TYPE_INT);

    // Refused addresses leave the installed callback and user value alone.
    for (int32_t wrong : {12345, past_code, (int32_t)0xB0000001u, -2}) {
        SCOPED_TRACE(wrong);
        const std::string before = vm_log();
        call(SET_GL_CALLBACK, {I(wrong), I(99)});
        EXPECT_EQ(result(2), -1);
        EXPECT_EQ(vm->gl_callback, 1);
        EXPECT_EQ(vm->gl_callback_user_data.i, 7);
        EXPECT_NE(grown_by(before, vm_log())
                      .find("set_gl_callback() error: wrong callback address " +
                            std::to_string(wrong) + "\n"),
                  std::string::npos);
    }

    // Without a user value the callback gets the integer 0; a float user
    // value keeps its type.
    call(SET_GL_CALLBACK, {I(at_one), F(2.5f)});
    EXPECT_EQ(vm->gl_callback_user_data.f, 2.5f);
    EXPECT_EQ(vm->gl_callback_user_data_type, VEL_TYPE_FLOAT);
    call(SET_GL_CALLBACK, {I(at_one)});
    EXPECT_EQ(result(1), 0);
    EXPECT_EQ(vm->gl_callback_user_data.raw, 0u);
    EXPECT_EQ(vm->gl_callback_user_data_type, VEL_TYPE_INT);

    // -1 removes it; no parameter at all changes nothing and writes nothing.
    call(SET_GL_CALLBACK, {I(-1)});
    EXPECT_EQ(result(1), 0);
    EXPECT_EQ(vm->gl_callback, -1);
    call(SET_GL_CALLBACK, {});
    EXPECT_EQ(th->stack[FIRST - 1].i, BUILTIN_SENTINEL) << "slot below written";
    EXPECT_EQ(vm->gl_callback, -1);
}

TEST_F(GlTest, ProgramCallbackDrawsWhenTheHostDraws)
{
    // The program installs its callback and leaves; the host then runs it
    // on every draw of its window with the user value as its parameter.
    run_program("v = new(2, 3, FLOAT32)\n"
                "v[0] = -20\n v[1] = -20\n v[2] = 20\n v[3] = -20\n v[4] = -20\n v[5] = 20\n"
                "draws = 0\n"
                "fn paint($red) {\n"
                "    set_screen(GL_SCREEN)\n"
                "    gl_draw_arrays(GL_TRIANGLES, 0, 3, $red, 0, 255 - $red, 255, -1, v)\n"
                "    draws = draws + 1\n"
                "}\n"
                "set_gl_callback(paint, 255)\n");
    ASSERT_NE(vm->gl_callback, -1) << vm_log();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    host_draw();
    EXPECT_EQ(pixel(22, 22), RED) << vm_log();
    EXPECT_EQ(pixel(42, 42), BACKGROUND);

    // A new user value reaches the next run; no value means the integer 0.
    call(SET_GL_CALLBACK, {I((int32_t)(0xA0000000u + (uint32_t)vm->gl_callback)), I(128)});
    clear_window();
    host_draw();
    EXPECT_EQ(pixel(22, 22), 0x007F0080u);
    call(SET_GL_CALLBACK, {I((int32_t)(0xA0000000u + (uint32_t)vm->gl_callback))});
    clear_window();
    host_draw();
    EXPECT_EQ(pixel(22, 22), BLUE);

    // The host's matrix is its own again after each run.
    GLfloat m[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    EXPECT_EQ(m[12], 0.0f);
    EXPECT_EQ(m[13], 0.0f);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// The GL lock with a window manager record whose mutex is ready, as the
// window manager makes it.
class GlLockTest : public ::testing::Test {
  protected:
    wmanager wm;
    vel_vm *vm = nullptr;
    vel_vm_thread th;

    void SetUp() override
    {
        test_base_start();
        std::memset(&wm, 0, sizeof wm);
        ASSERT_EQ(bmutex_init(&wm.gl_mutex, 0), 0);
        wm.gl_lock_ready = 1;
        g_wm = &wm;
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vel_vm_init(vm), 0);
        // A code buffer that the callback's address can point into.
        for (int i = 0; i < 4; i++)
            vel_vm_put_opcode(OPCODE_HALT, vm);
        th = vel_vm_thread();
        th.vm = vm;
        th.active = 1;
    }
    void TearDown() override
    {
        g_wm = nullptr;
        wm.gl_lock_ready = 0;
        bmutex_destroy(&wm.gl_mutex);
        if (vm) {
            vel_vm_deinit(vm);
            bmem_free(vm);
        }
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        const std::string report = testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0) << report;
    }
};

struct set_call {
    vel_vm_thread *th;
    vel_vm *vm;
    std::atomic<int> done;
};

void *set_callback_elsewhere(void *p)
{
    set_call *c = static_cast<set_call *>(p);
    c->th->stack[FIRST] = I((int32_t)0xA0000002u).v;
    c->th->stack_types[FIRST] = VEL_TYPE_INT;
    c->th->stack[FIRST + 1] = I(31).v;
    c->th->stack_types[FIRST + 1] = VEL_TYPE_INT;
    vel_vm_builtin_handlers[SET_GL_CALLBACK](SET_GL_CALLBACK, 2, FIRST, c->th, c->vm);
    c->done = 1;
    return nullptr;
}

TEST_F(GlLockTest, SetGlCallbackWaitsForTheGlLock)
{
    // While the host holds the lock (it is running the callback), another
    // thread's set_gl_callback changes nothing; it goes on once released.
    set_call c{&th, vm, {0}};
    device_gl_lock();
    pthread_t other;
    ASSERT_EQ(pthread_create(&other, nullptr, set_callback_elsewhere, &c), 0);
    time_sleep(100);
    EXPECT_EQ(c.done.load(), 0);
    EXPECT_EQ(vm->gl_callback, -1);
    EXPECT_EQ(vm->gl_callback_user_data.i, 0);
    device_gl_unlock();
    pthread_join(other, nullptr);
    EXPECT_EQ(c.done.load(), 1);
    EXPECT_EQ(vm->gl_callback, 2);
    EXPECT_EQ(vm->gl_callback_user_data.i, 31);
    EXPECT_EQ(th.stack[FIRST + 1].i, 0);

    // The handler leaves the lock free, also after a refused address.
    th.stack[FIRST] = I(12345).v;
    th.stack_types[FIRST] = VEL_TYPE_INT;
    vel_vm_builtin_handlers[SET_GL_CALLBACK](SET_GL_CALLBACK, 1, FIRST, &th, vm);
    EXPECT_EQ(th.stack[FIRST].i, -1);
    c.done = 0;
    ASSERT_EQ(pthread_create(&other, nullptr, set_callback_elsewhere, &c), 0);
    pthread_join(other, nullptr);
    EXPECT_EQ(c.done.load(), 1);
}

} // namespace
