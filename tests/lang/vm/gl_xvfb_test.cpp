// Containers' textures and framebuffers with real OpenGL: Mesa's software
// renderer on a private Xvfb server. Textures are drawn as quads and read
// back from the window, framebuffers are drawn into and read back, and
// released names are checked to be deleted.
#include "lang/vm/vm_gl.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/gl_vm.h"
#include "tests/support/test_support.h"

// The OpenGL headers' hint value CFLAG_GL_NICEST hides the container flag.
#undef CFLAG_GL_NICEST

namespace {

// Standing in for "nothing was drawn here", this colour is cleared to before drawing, so a
// transparent texel is recognised by reading it back.
const uint32_t BACKGROUND = GL_VM_BACKGROUND;

// Fixture that adds framebuffer entry points and drawing helpers to the GL test base. The
// framebuffer calls belong to an OpenGL extension, so their addresses are fetched at run time
// instead of being linked.
class GlXvfbTest : public gl_vm_test {
  protected:
    PFNGLBINDFRAMEBUFFEREXTPROC bind_framebuffer = nullptr;
    PFNGLISFRAMEBUFFEREXTPROC is_framebuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC framebuffer_status = nullptr;

    // Textures and framebuffers only: the VM draws on no screen.
    GlXvfbTest() { gl.gl_screen = false; }

    // The base goes first because the addresses are fetched after it has run. A skip or fatal
    // failure in the base only returns from the base's own function, so it has to be checked here
    // before going on.
    void SetUp() override
    {
        gl_vm_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        bind_framebuffer =
            reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(test_gl_proc("glBindFramebufferEXT"));
        is_framebuffer =
            reinterpret_cast<PFNGLISFRAMEBUFFEREXTPROC>(test_gl_proc("glIsFramebufferEXT"));
        framebuffer_status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC>(
            test_gl_proc("glCheckFramebufferStatusEXT"));
        // A missing entry point is a fatal failure in SetUp, which keeps the test body from
        // running and calling a null pointer.
        ASSERT_TRUE(bind_framebuffer && is_framebuffer && framebuffer_status);
        window_view();
    }

    // Sends drawing and reading back to the window. The bind has to come first: glDrawBuffer and
    // glReadBuffer act on the bound framebuffer, and GL_BACK is valid for the window's but not for
    // a framebuffer object.
    void window_view()
    {
        bind_framebuffer(GL_FRAMEBUFFER_EXT, 0);
        glDrawBuffer(GL_BACK);
        glReadBuffer(GL_BACK);
        view(WINDOW, WINDOW);
    }
    // Draws the container's texture with each texel scale x scale pixels at
    // (x, y), blended by its opacity, as the image routine does.
    void draw(int32_t n, int x, int y, int scale)
    {
        const vel_vm_container *c = vel_vm_get_container(n, vm);
        const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(n, vm);
        // The container must already have its texture. A failure here leaves only this helper; the
        // calling test continues.
        ASSERT_NE(gl, nullptr);
        // The texture can be larger than the container, so the quad stops at the used part: a
        // container 3 wide in a texture 4 wide gives u = 0.75. Going to 1 would show the unused
        // texels and shift the others.
        const float u = (float)c->xsize / (float)gl->tex_xsize;
        const float v = (float)c->ysize / (float)gl->tex_ysize;
        const float x1 = (float)(x + c->xsize * scale), y1 = (float)(y + c->ysize * scale);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, gl->texture);
        // White leaves the texels unchanged where OpenGL's default texture environment multiplies
        // them by the current colour.
        glColor4ub(255, 255, 255, 255);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f((float)x, (float)y);
        glTexCoord2f(u, 0);
        glVertex2f(x1, (float)y);
        glTexCoord2f(u, v);
        glVertex2f(x1, y1);
        glTexCoord2f(0, v);
        glVertex2f((float)x, y1);
        glEnd();
        // Both are switched off again, so that plain coloured quads drawn later are neither
        // textured nor blended.
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_BLEND);
    }
    // Returns the new container's number. Valid numbers start at 0; a negative one marks the test
    // as failed but lets it go on.
    int32_t make(int32_t xsize, int32_t ysize, int32_t type)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
        EXPECT_GE(n, 0);
        vel_vm_clean_container(n, 0, 0, 0, -1, vm);
        return n;
    }
    // The VM hands over a buffer that the caller must free, so the text is copied into a string
    // first. No text at all becomes an empty string.
    std::string log_text()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }
};

TEST_F(GlXvfbTest, APixelTextureShowsItsColoursAndItsKeyColourIsTransparent)
{
    // 3 x 2 texels in a 4 x 2 texture; the magenta texel is the key, and the
    // top byte of the last one is no opacity.
    const int32_t n = make(3, 2, VEL_INT32);
    // Red is in the low byte, so 0x000000FF is red and 0x00FF0000 is blue. The values and the key
    // are set before creation, because the texture is built from them at that moment.
    const uint32_t colours[6] = {0x000000FF, 0x0000FF00, 0x00FF0000,
                                 0x00FFFFFF, 0x00FF00FF, 0x7F336699};
    for (int i = 0; i < 6; i++)
        vel_vm_set_container_int_value(n, i, (int32_t)colours[i], vm);
    vel_vm_set_container_key_color(n, 0x00FF00FF, vm);
    ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(n, vm);
    ASSERT_NE(gl, nullptr);
    // Each side is rounded up to a power of two: 3 becomes 4, and 2 stays as it is.
    EXPECT_EQ(gl->tex_xsize, 4);
    EXPECT_EQ(gl->tex_ysize, 2);
    // Without CFLAG_GL_FRAMEBUFFER no framebuffer is made, and 0 records that.
    EXPECT_EQ(gl->framebuffer, 0u);
    EXPECT_TRUE(glIsTexture(gl->texture));
    // Creation has to bind a texture to fill it, but must not leave texturing switched on for
    // whatever is drawn next.
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));

    clear(BACKGROUND);
    draw(n, 8, 8, 8);
    // Texel 4 is the key, so the background shows through. Texel 5 loses its top byte 0x7F and is
    // drawn opaque; taken as opacity, that byte would have mixed in about half of the background.
    const uint32_t expected[6] = {0x000000FF, 0x0000FF00, 0x00FF0000,
                                  0x00FFFFFF, BACKGROUND, 0x00336699};
    // Reads the middle of each 8 x 8 block, away from texel borders. Texel 4 is in column 1, row
    // 1, so it is read at (20, 20).
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(pixel(8 + (i % 3) * 8 + 4, 8 + (i / 3) * 8 + 4), expected[i]) << i;
    EXPECT_EQ(pixel(2, 2), BACKGROUND);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// Every texture layout drawn for real: the window shows the texels as
// OpenGL decoded them from what the builder made.
TEST_F(GlXvfbTest, EveryElementTypeDrawsItsTexels)
{
    // One layout to check: how the container is set up and the window colour expected for each
    // texel, row by row.
    struct draw_case {
        const char *what;
        int32_t type, flags, xsize, ysize;
        std::vector<uint32_t> values;
        uint32_t key;                // with CFLAG_KEY in flags
        std::vector<uint32_t> alpha; // alpha container bytes, empty for none
        std::vector<uint32_t> shown;
    };
    const uint32_t W = 0x00FFFFFF, B = BACKGROUND;
    // Colour channels are full or empty and opacities are 255 or 0, so packing to 5, 4 or 1 bits
    // loses nothing and the results can be compared exactly. In 565, for example, 0xF800 fills the
    // five red bits and shows as 0xFF. The one grey, 0x80, is in a byte layout that keeps all
    // eight bits.
    const draw_case cases[] = {
        {"pixel, direct", VEL_INT32, 0, 2, 1, {0x000000FF, 0x0000FF00}, 0, {}, {0xFF, 0xFF00}},
        {"pixel, alpha",
         VEL_INT32,
         0,
         3,
         1,
         {0xFF, 0xFF00, 0xFF0000},
         0,
         {255, 0, 255},
         {0xFF, B, 0xFF0000}},
        {"565", VEL_INT16, 0, 3, 1, {0xF800, 0x07E0, 0x001F}, 0, {}, {0xFF, 0xFF00, 0xFF0000}},
        {"5551 key",
         VEL_INT16,
         CFLAG_KEY,
         3,
         1,
         {0xF800, 0x001F, 0xFFFF},
         0x001F,
         {},
         {0xFF, B, W}},
        {"4444 alpha", VEL_INT16, 0, 2, 1, {0xFFFF, 0xF800}, 0, {255, 0}, {W, B}},
        {"nicest key",
         VEL_INT16,
         CFLAG_KEY | CFLAG_GL_NICEST,
         3,
         1,
         {0x07E0, 0xF800, 0xFFFF},
         0xF800,
         {},
         {0xFF00, B, W}},
        {"bytes as opacity", VEL_INT8, 0, 3, 1, {255, 0, 255}, 0, {}, {W, B, W}},
        // Two-byte rows are read tightly packed, not at a 4-byte stride.
        {"bytes as brightness",
         VEL_INT8,
         GL_NO_ALPHA,
         2,
         2,
         {255, 0, 0x80, 255},
         0,
         {},
         {W, 0, 0x808080, W}},
        {"shorts in one column", VEL_INT16, 0, 1, 2, {0xF800, 0x001F}, 0, {}, {0xFF, 0xFF0000}},
    };
    for (const draw_case &c : cases) {
        const int32_t n = make(c.xsize, c.ysize, c.type);
        for (size_t i = 0; i < c.values.size(); i++)
            vel_vm_set_container_int_value(n, (int64_t)i, (int32_t)c.values[i], vm);
        // Flags, key and alpha container all have to be in place before the texture is made, since
        // they decide its layout.
        vel_vm_set_container_flags(n, c.flags, vm);
        vel_vm_get_container(n, vm)->key = c.key;
        int32_t a = -1;
        if (!c.alpha.empty()) {
            a = make(c.xsize, c.ysize, VEL_INT8);
            for (size_t i = 0; i < c.alpha.size(); i++)
                vel_vm_set_container_int_value(a, (int64_t)i, (int32_t)c.alpha[i], vm);
            vel_vm_set_container_alpha(n, a, vm);
        }
        // The builder must read tight rows yet leave this setting as it found it. With rows of two
        // bytes, an alignment of 4 would fetch row 1 from byte 4 instead of byte 2, so the builder
        // needs another value for a while; the query below checks that 4 is back.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0) << c.what;
        GLint alignment = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 4) << c.what;

        clear(BACKGROUND);
        draw(n, 8, 8, 8);
        for (size_t i = 0; i < c.shown.size(); i++) {
            const int x = 8 + (int)(i % (size_t)c.xsize) * 8 + 4;
            const int y = 8 + (int)(i / (size_t)c.xsize) * 8 + 4;
            EXPECT_EQ(pixel(x, y), c.shown[i]) << c.what << " texel " << i;
        }
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << c.what;
        // The image is removed before its alpha container, so it does not refer to a removed one
        // in between.
        vel_vm_remove_container(n, vm);
        if (a >= 0) vel_vm_remove_container(a, vm);
    }
}

TEST_F(GlXvfbTest, FiltersAndWrappingFollowTheFlags)
{
    struct flag_case {
        int32_t flags;
        GLint min, mag, wrap_s, wrap_t;
    };
    // With no flags the texture is nearest and repeating. The next four rows change one parameter
    // each, and the last combines flags to show that they don't disturb each other.
    const flag_case cases[] = {
        {0, GL_NEAREST, GL_NEAREST, GL_REPEAT, GL_REPEAT},
        {GL_MIN_LINEAR, GL_LINEAR, GL_NEAREST, GL_REPEAT, GL_REPEAT},
        {GL_MAG_LINEAR, GL_NEAREST, GL_LINEAR, GL_REPEAT, GL_REPEAT},
        {GL_NO_XREPEAT, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_REPEAT},
        {GL_NO_YREPEAT | GL_MIN_LINEAR | GL_MAG_LINEAR, GL_LINEAR, GL_LINEAR, GL_REPEAT,
         GL_CLAMP_TO_EDGE},
    };
    for (const flag_case &c : cases) {
        const int32_t n = make(5, 3, VEL_INT32);
        vel_vm_set_container_flags(n, c.flags, vm);
        ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0) << c.flags;
        // The queries below read the texture bound at that time, so this container's own must be
        // bound first.
        glBindTexture(GL_TEXTURE_2D, vel_vm_get_container_gl_data(n, vm)->texture);
        GLint min = 0, mag = 0, s = 0, t = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &s);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &t);
        EXPECT_EQ(min, c.min) << c.flags;
        EXPECT_EQ(mag, c.mag) << c.flags;
        EXPECT_EQ(s, c.wrap_s) << c.flags;
        EXPECT_EQ(t, c.wrap_t) << c.flags;
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(GlXvfbTest, APowerOfTwoPixelImageIsLoadedAsRgbFromItsData)
{
    // 64 is already a power of two and the container has neither key nor alpha, so no texel needs
    // padding or an opacity.
    const int32_t n = make(64, 64, VEL_INT32);
    // The top byte is never zero, to show that it is dropped: element 1 is 0x5A010203 and must
    // come back as 0xFF010203. Unsigned arithmetic keeps the large products well defined.
    for (int i = 0; i < 64 * 64; i++)
        vel_vm_set_container_int_value(n, i, (int32_t)(0x5A000000u | (uint32_t)i * 0x010203u), vm);
    ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    glBindTexture(GL_TEXTURE_2D, vel_vm_get_container_gl_data(n, vm)->texture);
    GLint internal = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    // An RGB texture stores no opacity, which is why reading it as RGBA below gives 255 in each
    // top byte.
    EXPECT_EQ(internal, GL_RGB);
    // Read back, the texels are the container's colours, fully opaque.
    std::vector<uint32_t> back(64 * 64);
    // Writes four bytes per texel, which fills the 64 * 64 elements exactly.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
    const uint32_t *data = static_cast<const uint32_t *>(vel_vm_get_container_data(n, vm));
    for (int i = 0; i < 64 * 64; i++)
        ASSERT_EQ(back[i], (data[i] & 0x00FFFFFFu) | 0xFF000000u) << i;
}

TEST_F(GlXvfbTest, ATextureIsMadeOnceUntilItIsRemoved)
{
    const int32_t n = make(4, 4, VEL_INT32);
    ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    // The name is copied because the container's GL data is gone after the removal below.
    const uint32_t first = vel_vm_get_container_gl_data(n, vm)->texture;
    // A second creation is refused with -1 and must leave the existing texture in place rather
    // than replace and leak it.
    EXPECT_EQ(vel_vm_create_container_gl_data(n, vm), -1);
    EXPECT_EQ(vel_vm_get_container_gl_data(n, vm)->texture, first);

    // Removal only queues the name. The texture itself lives on until the queue is worked off, as
    // glIsTexture shows below.
    vel_vm_remove_container_gl_data(n, vm);
    EXPECT_EQ(vel_vm_get_container_gl_data(n, vm), nullptr);
    ASSERT_EQ(vm->gl_textures_to_delete_num, 1);
    EXPECT_TRUE(glIsTexture(first));
    // The next creation deletes the queued name first.
    ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    const uint32_t second = vel_vm_get_container_gl_data(n, vm)->texture;
    EXPECT_EQ(vm->gl_textures_to_delete_num, 0);
    // OpenGL may hand out a deleted name again. The old name must therefore be dead, unless it is
    // the very name the new texture received.
    EXPECT_EQ(glIsTexture(first) != 0, first == second);
    EXPECT_TRUE(glIsTexture(second));
}

TEST_F(GlXvfbTest, FortyRemovedTexturesAreDeletedByTheNextCreation)
{
    std::vector<int32_t> n(40);
    std::vector<uint32_t> names(40);
    // All forty are created before the first is removed, because a creation in between would empty
    // the queue.
    for (int i = 0; i < 40; i++) {
        n[i] = make(2, 2, VEL_INT32);
        ASSERT_EQ(vel_vm_create_container_gl_data(n[i], vm), 0);
        names[i] = vel_vm_get_container_gl_data(n[i], vm)->texture;
    }
    for (int i = 0; i < 40; i++)
        vel_vm_remove_container(n[i], vm);
    ASSERT_EQ(vm->gl_textures_to_delete_num, 40);
    // The list is allocated with room to spare: 40 names sit in space for 64, or 256 bytes. This
    // shows that it grew without losing entries.
    EXPECT_EQ(bmem_get_size(vm->gl_textures_to_delete), 64 * sizeof(uint32_t));
    for (int i = 0; i < 40; i++)
        EXPECT_TRUE(glIsTexture(names[i])) << i;

    const int32_t next = make(2, 2, VEL_INT32);
    ASSERT_EQ(vel_vm_create_container_gl_data(next, vm), 0);
    const uint32_t fresh = vel_vm_get_container_gl_data(next, vm)->texture;
    EXPECT_EQ(vm->gl_textures_to_delete_num, 0);
    // At most one of the old names can be alive again, namely the one reused for the new texture.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(glIsTexture(names[i]) != 0, names[i] == fresh) << i;
}

TEST_F(GlXvfbTest, AFramebufferTextureIsDrawnIntoAndReadBack)
{
    // 20 x 12 texels in a 32 x 16 texture.
    const int32_t n = make(20, 12, VEL_INT32);
    vel_vm_set_container_flags(n, CFLAG_GL_FRAMEBUFFER, vm);
    ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    const vel_vm_gl_data *gl = vel_vm_get_container_gl_data(n, vm);
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->tex_xsize, 32);
    EXPECT_EQ(gl->tex_ysize, 16);
    ASSERT_NE(gl->framebuffer, 0u);
    EXPECT_TRUE(is_framebuffer(gl->framebuffer));
    // Creation leaves the window's framebuffer bound.
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0);

    // From here on drawing goes into the texture. The status is checked first because OpenGL
    // refuses to draw into an incomplete framebuffer.
    bind_framebuffer(GL_FRAMEBUFFER_EXT, gl->framebuffer);
    ASSERT_EQ(framebuffer_status(GL_FRAMEBUFFER_EXT), (GLenum)GL_FRAMEBUFFER_COMPLETE_EXT);
    // With the view as large as the texture, one unit is one texel.
    view(gl->tex_xsize, gl->tex_ysize);
    clear(0x00804020);
    // A yellow box over texels 2..9 x 3..6.
    glColor4ub(255, 255, 0, 255);
    // The right and bottom edges are exclusive: a pixel is filled if its centre is inside, so an
    // edge at 10 covers 9.5 but not 10.5. That is why (9, 6) is yellow, 0x0000FFFF, and (10, 6)
    // keeps the clear colour.
    glBegin(GL_QUADS);
    glVertex2f(2, 3);
    glVertex2f(10, 3);
    glVertex2f(10, 7);
    glVertex2f(2, 7);
    glEnd();
    EXPECT_EQ(pixel(2, 3, 16), 0x0000FFFFu);
    EXPECT_EQ(pixel(9, 6, 16), 0x0000FFFFu);
    EXPECT_EQ(pixel(10, 6, 16), 0x00804020u);
    EXPECT_EQ(pixel(1, 3, 16), 0x00804020u);
    // This is the last texel of the container's own 20 x 12 part.
    EXPECT_EQ(pixel(19, 11, 16), 0x00804020u);

    // Drawn on the window, the texture shows what was drawn into it. The
    // texture's rows run bottom-up, as OpenGL drew them, so the quad maps
    // texture row t to window row 15 - t at one pixel per texel.
    window_view();
    clear(BACKGROUND);
    glEnable(GL_TEXTURE_2D);
    // Sampling the texture is well defined only now that the window is bound again; reading a
    // texture while drawing into it is not.
    glBindTexture(GL_TEXTURE_2D, gl->texture);
    glColor4ub(255, 255, 255, 255);
    // Coordinates run from 0 to 1 to show the whole 32 x 16 texture, including the part beyond the
    // container. The draw helper would show it upside down.
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex2f(0, 0);
    glTexCoord2f(1, 1);
    glVertex2f(32, 0);
    glTexCoord2f(1, 0);
    glVertex2f(32, 16);
    glTexCoord2f(0, 0);
    glVertex2f(0, 16);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    // Window row 5 shows texture row 10, which was row 5 from the top when the box was drawn, so
    // (5, 5) is yellow. Column 15 is right of the box, and column 40 is beyond the 32 pixel quad.
    EXPECT_EQ(pixel(5, 5), 0x0000FFFFu);
    EXPECT_EQ(pixel(15, 5), 0x00804020u);
    EXPECT_EQ(pixel(40, 5), BACKGROUND);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// Making a framebuffer while drawing into another container's texture
// leaves the drawing where it was.
TEST_F(GlXvfbTest, MakingAFramebufferKeepsTheBoundOne)
{
    const int32_t a = make(8, 8, VEL_INT32);
    const int32_t b = make(8, 8, VEL_INT32);
    vel_vm_set_container_flags(a, CFLAG_GL_FRAMEBUFFER, vm);
    // GL_NO_ALPHA also checks that a texture without opacity can serve as a drawing target.
    vel_vm_set_container_flags(b, CFLAG_GL_FRAMEBUFFER | GL_NO_ALPHA, vm);
    ASSERT_EQ(vel_vm_create_container_gl_data(a, vm), 0);
    const uint32_t fa = vel_vm_get_container_gl_data(a, vm)->framebuffer;
    // This binding is what the next creation has to put back, after binding its own framebuffer to
    // attach the texture.
    bind_framebuffer(GL_FRAMEBUFFER_EXT, fa);
    ASSERT_EQ(vel_vm_create_container_gl_data(b, vm), 0);
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ((uint32_t)bound, fa);
    // The status call looks at the bound framebuffer, so b's has to be bound to be checked.
    bind_framebuffer(GL_FRAMEBUFFER_EXT, vel_vm_get_container_gl_data(b, vm)->framebuffer);
    EXPECT_EQ(framebuffer_status(GL_FRAMEBUFFER_EXT), (GLenum)GL_FRAMEBUFFER_COMPLETE_EXT);
    glBindTexture(GL_TEXTURE_2D, vel_vm_get_container_gl_data(b, vm)->texture);
    GLint internal = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_EQ(internal, GL_RGB);
    // Unbinds b's framebuffer, so later drawing does not land in its texture.
    window_view();
}

TEST_F(GlXvfbTest, RemovedContainersNamesReachTheListsAndAreDeleted)
{
    const int32_t plain = make(5, 5, VEL_INT32);
    const int32_t target = make(16, 16, VEL_INT32);
    const int32_t cleared = make(16, 16, VEL_INT32);
    vel_vm_set_container_flags(target, CFLAG_GL_FRAMEBUFFER, vm);
    vel_vm_set_container_flags(cleared, CFLAG_GL_FRAMEBUFFER, vm);
    for (int32_t n : {plain, target, cleared})
        ASSERT_EQ(vel_vm_create_container_gl_data(n, vm), 0);
    // The records are copied by value, since the names are still needed once the containers and
    // their GL data are gone.
    const vel_vm_gl_data p = *vel_vm_get_container_gl_data(plain, vm);
    const vel_vm_gl_data t = *vel_vm_get_container_gl_data(target, vm);
    const vel_vm_gl_data c = *vel_vm_get_container_gl_data(cleared, vm);
    // The program clears the flag after the framebuffer was made: it must
    // still be deleted.
    vel_vm_set_container_flags(cleared, 0, vm);

    vel_vm_remove_container(plain, vm);
    vel_vm_remove_container(target, vm);
    vel_vm_remove_container(cleared, vm);
    // Names are queued in order of removal. The plain container has no framebuffer and adds
    // nothing to the second list, so target and cleared take its places 0 and 1.
    ASSERT_EQ(vm->gl_textures_to_delete_num, 3);
    EXPECT_EQ(vm->gl_textures_to_delete[0], p.texture);
    EXPECT_EQ(vm->gl_textures_to_delete[1], t.texture);
    EXPECT_EQ(vm->gl_textures_to_delete[2], c.texture);
    ASSERT_EQ(vm->gl_framebuffers_to_delete_num, 2);
    EXPECT_EQ(vm->gl_framebuffers_to_delete[0], t.framebuffer);
    EXPECT_EQ(vm->gl_framebuffers_to_delete[1], c.framebuffer);
    // Until the lists are worked off the objects are still alive.
    for (uint32_t name : {p.texture, t.texture, c.texture})
        EXPECT_TRUE(glIsTexture(name));
    EXPECT_TRUE(is_framebuffer(t.framebuffer));
    EXPECT_TRUE(is_framebuffer(c.framebuffer));

    // Works off both lists directly, without the creation that did it in the earlier tests.
    vel_vm_remove_deleted_gl_objects(vm);
    EXPECT_EQ(vm->gl_textures_to_delete_num, 0);
    EXPECT_EQ(vm->gl_framebuffers_to_delete_num, 0);
    // No name has been generated since the deletion, so none can have been reused and each must be
    // dead outright.
    for (uint32_t name : {p.texture, t.texture, c.texture})
        EXPECT_FALSE(glIsTexture(name));
    EXPECT_FALSE(is_framebuffer(t.framebuffer));
    EXPECT_FALSE(is_framebuffer(c.framebuffer));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(GlXvfbTest, AContainerLargerThanTheContextAllowsIsRefusedWithAMessage)
{
    // The limit is asked of the context, so the test adapts to whatever the renderer supports.
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    ASSERT_GT(max_size, 0);
    // Width and height are each exceeded alone, so a check of just one side would be noticed.
    // One-byte elements and a second side of 1 keep these containers small.
    for (const auto &size : {std::pair<int32_t, int32_t>{max_size + 1, 1}, {1, max_size + 1}}) {
        const int32_t n = make(size.first, size.second, VEL_INT8);
        EXPECT_EQ(vel_vm_create_container_gl_data(n, vm), -1);
        EXPECT_EQ(vel_vm_get_container_gl_data(n, vm), nullptr);
        const std::string message =
            "vel_vm_create_container_gl_data: container " + std::to_string(n) + " (" +
            std::to_string(size.first) + " x " + std::to_string(size.second) +
            ") is too large for a texture (at most " + std::to_string(max_size) + " x " +
            std::to_string(max_size) + ")\n";
        // The message is searched for because the log may hold other text. It names the container
        // and its size, which keeps the first round's message from passing for the second's.
        EXPECT_NE(log_text().find(message), std::string::npos) << message;
        vel_vm_remove_container(n, vm);
    }
    // The largest side the context takes is fine.
    const int32_t edge = make(max_size, 1, VEL_INT8);
    EXPECT_EQ(vel_vm_create_container_gl_data(edge, vm), 0);
    EXPECT_EQ(vel_vm_get_container_gl_data(edge, vm)->tex_xsize, max_size);
}

TEST_F(GlXvfbTest, SixtyFourBitContainersGetNoTexture)
{
    // Elements of eight bytes match no texture layout, whether integer or floating point. Creation
    // must return -1, leave no GL data behind and name the container and its type in the log.
    for (int32_t type : {(int32_t)VEL_INT64, (int32_t)VEL_FLOAT64}) {
        const int32_t n = make(4, 4, type);
        EXPECT_EQ(vel_vm_create_container_gl_data(n, vm), -1) << type;
        EXPECT_EQ(vel_vm_get_container_gl_data(n, vm), nullptr) << type;
        EXPECT_NE(log_text().find("vel_vm_create_container_gl_data: container " +
                                  std::to_string(n) + " of type " + std::to_string(type) +
                                  " can't be a texture\n"),
                  std::string::npos);
    }
}

} // namespace
