// The drawing state: screen selection, z-buffer, transformation stack, font
// slots, and the queue of OpenGL objects given up by containers.
#include "lang/vm/vm_gfx.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gl.h"
#include "tests/support/test_support.h"
#include "tests/support/vm_fixture.h"

namespace {

class VmGfxTest : public vm_test {
  protected:
    void SetUp() override
    {
        vm_test::SetUp();
        if (HasFatalFailure()) return;
        // As after compilation: every font slot free.
        for (vel_vm_font &f : vm.fonts) f = {-1, 0, 0, 0, 0};
    }
};

TEST_F(VmGfxTest, SetScreenCachesAPixelContainer)
{
    const int32_t s = make(40, 30, VEL_INT32);
    vel_vm_set_screen(s, &vm);
    EXPECT_EQ(vm.screen, s);
    EXPECT_EQ(vm.screen_ptr, vel_vm_get_container_data(s, &vm));
    EXPECT_EQ(vm.screen_xsize, 40);
    EXPECT_EQ(vm.screen_ysize, 30);

    // A removed container leaves no screen; the cached size stays.
    vel_vm_remove_container(s, &vm);
    vel_vm_set_screen(s, &vm);
    EXPECT_EQ(vm.screen, -1);
    EXPECT_EQ(vm.screen_ptr, nullptr);
    EXPECT_EQ(vm.screen_xsize, 40);
    EXPECT_EQ(vm.screen_ysize, 30);
}

// Drawing writes 4-byte pixels: a container of narrower or wider elements
// would be written past its end, so it is no screen.
TEST_F(VmGfxTest, SetScreenRefusesWhatIsNoPixelContainer)
{
    const int32_t good = make(8, 8, VEL_INT32);
    const int32_t floats = make(8, 8, VEL_FLOAT32);
    const int32_t refused[] = {
        make(8, 8, VEL_INT8), make(8, 8, VEL_INT16), make(8, 8, VEL_INT64), make(8, 8, VEL_FLOAT64),
        -1, -4, VEL_MAX_CONTAINERS, 12345,
    };
    for (int32_t n : refused) {
        vel_vm_set_screen(good, &vm);
        ASSERT_NE(vm.screen_ptr, nullptr);
        vel_vm_set_screen(n, &vm);
        EXPECT_EQ(vm.screen, -1) << n;
        EXPECT_EQ(vm.screen_ptr, nullptr) << n;
    }
    vel_vm_set_screen(floats, &vm);
    EXPECT_EQ(vm.screen, floats);
    EXPECT_NE(vm.screen_ptr, nullptr);
}

// Without an OpenGL context the model-view calls do nothing; selecting the
// OpenGL screen must still work.
TEST_F(VmGfxTest, TheOpenGlScreenIsOnePixel)
{
    vm.vars_num = 133;
    vel_vm_resize_variables(&vm);
    vm.var_values[VEL_VAR_WINDOW_XSIZE].i = 641;
    vm.var_values[VEL_VAR_WINDOW_YSIZE].i = 480;
    vm.t_enable = 1;
    vel_vm_set_screen(GL_SCREEN, &vm);
    EXPECT_EQ(vm.screen, GL_SCREEN);
    EXPECT_EQ(vm.screen_xsize, 1);
    EXPECT_EQ(vm.screen_ysize, 1);
    ASSERT_EQ(vm.screen_ptr, &vm.screen_gl_pixel);
    vm.screen_ptr[0] = 0x123456;
    EXPECT_EQ(vm.screen_gl_pixel, 0x123456u);
    vel_vm_gfx_gl_reset_modelview(&vm);
    vel_vm_gfx_gl_mult_matrix(&vm);
}

TEST_F(VmGfxTest, ZBufferMustBeInt32AndCoverTheScreen)
{
    vel_vm_set_screen(make(20, 10, VEL_INT32), &vm);
    const int32_t exact = make(20, 10, VEL_INT32);
    const int32_t larger = make(30, 10, VEL_INT32);
    const struct {
        int32_t zbuf;
        bool used;
    } cases[] = {
        {exact, true},
        {larger, true},
        {make(20, 9, VEL_INT32), false},    // fewer elements than the screen
        {make(20, 10, VEL_FLOAT32), false},  // 4-byte elements, but not INT32
        {make(20, 10, VEL_INT16), false},
        {-1, false},
        {GL_ZBUF, false},
        {VEL_MAX_CONTAINERS, false},
        {4000, false},
    };
    for (const auto &c : cases) {
        vm.zbuf = c.zbuf;
        int32_t *z = vel_vm_gfx_get_zbuf(&vm);
        if (c.used)
            EXPECT_EQ(z, vel_vm_get_container_data(c.zbuf, &vm)) << c.zbuf;
        else
            EXPECT_EQ(z, nullptr) << c.zbuf;
    }
}

void fill(float *m, float v)
{
    for (int i = 0; i < 16; i++) m[i] = v;
}

TEST_F(VmGfxTest, MatrixResetTouchesOnlyTheCurrentEntry)
{
    for (float *m : vm.t_matrix) fill(m, 9.0f);
    vm.t_matrix_sp = 3;
    vm.t_enable = 1;
    vel_vm_gfx_matrix_reset(&vm);
    EXPECT_EQ(vm.t_enable, 0);
    EXPECT_EQ(vm.t_matrix_sp, 3);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(vm.t_matrix[3][i], i % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(vm.t_matrix[2][i], 9.0f);
        EXPECT_EQ(vm.t_matrix[4][i], 9.0f);
    }

    // An index outside the stack is held at its nearest end.
    const struct {
        int32_t sp, held;
    } cases[] = {{99, 15}, {16, 15}, {-1, 0}, {-100000, 0}};
    for (const auto &c : cases) {
        fill(vm.t_matrix[c.held], 9.0f);
        vm.t_matrix_sp = c.sp;
        vel_vm_gfx_matrix_reset(&vm);
        EXPECT_EQ(vm.t_matrix_sp, c.held) << c.sp;
        EXPECT_EQ(vm.t_matrix[c.held][0], 1.0f) << c.sp;
        EXPECT_EQ(vm.t_matrix[c.held][1], 0.0f) << c.sp;
    }
}

TEST_F(VmGfxTest, MatrixProductIsColumnMajor)
{
    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    const float scale[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    const float ts[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1};
    const float st[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 2, 6, 12, 1};
    float r[16];
    vel_vm_gfx_matrix_mul(r, translate, scale);
    for (int i = 0; i < 16; i++) EXPECT_EQ(r[i], ts[i]) << i;
    vel_vm_gfx_matrix_mul(r, scale, translate);
    for (int i = 0; i < 16; i++) EXPECT_EQ(r[i], st[i]) << i;

    // A result that shares storage with an operand gets the same product.
    float a[16];
    std::memcpy(a, scale, sizeof a);
    vel_vm_gfx_matrix_mul(a, a, translate);
    for (int i = 0; i < 16; i++) EXPECT_EQ(a[i], st[i]) << i;
}

TEST_F(VmGfxTest, VertexTransformDividesByW)
{
    // Bottom row (0, 0, 1, 0): w is z.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    float p[3] = {6, -4, 2};
    vel_vm_gfx_vertex_transform(p, m);
    EXPECT_EQ(p[0], 3.0f);
    EXPECT_EQ(p[1], -2.0f);
    EXPECT_EQ(p[2], 1.0f);

    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
    float q[3] = {1, 2, 3};
    vel_vm_gfx_vertex_transform(q, translate);
    EXPECT_EQ(q[0], 11.0f);
    EXPECT_EQ(q[1], 22.0f);
    EXPECT_EQ(q[2], 33.0f);

    // An infinite coordinate meets only zero elements and adds nothing.
    float flat[16] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float r[3] = {INFINITY, 3, 4};
    vel_vm_gfx_vertex_transform(r, flat);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 3.0f);
    EXPECT_EQ(r[2], 4.0f);
}

TEST_F(VmGfxTest, FontSlotsAreTakenReplacedAndFreed)
{
    ASSERT_EQ(vel_vm_set_font(32, 7, 16, 6, &vm), 0);
    EXPECT_EQ(vm.fonts[0].font, 7);
    EXPECT_EQ(vm.fonts[0].last_char, 127u);

    // A free slot gets a 16 x 16 grid when none is given.
    ASSERT_EQ(vel_vm_set_font(200, 8, 0, 0, &vm), 0);
    EXPECT_EQ(vm.fonts[1].xchars, 16);
    EXPECT_EQ(vm.fonts[1].ychars, 16);
    EXPECT_EQ(vm.fonts[1].first_char, 200u);
    EXPECT_EQ(vm.fonts[1].last_char, 455u);
    EXPECT_EQ(vel_vm_get_font(455, &vm), &vm.fonts[1]);
    EXPECT_EQ(vel_vm_get_font(200, &vm), &vm.fonts[1]);
    EXPECT_EQ(vel_vm_get_font(127, &vm), &vm.fonts[0]);
    EXPECT_EQ(vel_vm_get_font(456, &vm), nullptr);
    EXPECT_EQ(vel_vm_get_font(31, &vm), nullptr);

    // The same first code replaces the slot and keeps its grid.
    ASSERT_EQ(vel_vm_set_font(32, 9, 0, 0, &vm), 0);
    EXPECT_EQ(vm.fonts[0].font, 9);
    EXPECT_EQ(vm.fonts[0].xchars, 16);
    EXPECT_EQ(vm.fonts[0].ychars, 6);
    EXPECT_EQ(vm.fonts[2].font, -1);

    // Container -1 frees a slot; its codes are found no more.
    ASSERT_EQ(vel_vm_set_font(200, -1, 0, 0, &vm), 0);
    EXPECT_EQ(vel_vm_get_font(300, &vm), nullptr);
}

TEST_F(VmGfxTest, AllSlotsInUseRefusesANewFirstCode)
{
    for (int i = 0; i < VEL_FONT_SLOTS; i++) ASSERT_EQ(vel_vm_set_font(1000 * i, i, 4, 4, &vm), 0);
    vel_vm_font before[VEL_FONT_SLOTS];
    std::memcpy(before, vm.fonts, sizeof before);
    EXPECT_EQ(vel_vm_set_font(77, 50, 4, 4, &vm), 1);
    EXPECT_EQ(std::memcmp(before, vm.fonts, sizeof before), 0);
    EXPECT_EQ(vel_vm_set_font(3000, 50, 0, 0, &vm), 0);  // a used first code still works
    EXPECT_EQ(vm.fonts[3].font, 50);
}

// A free slot keeps the first code of its last font; that must not make it
// "found": the new font goes to the first free slot and gets the default grid.
TEST_F(VmGfxTest, AFreeSlotIsNotReusedByItsStaleFirstCode)
{
    ASSERT_EQ(vel_vm_set_font(10, 1, 4, 2, &vm), 0);  // slot 0
    ASSERT_EQ(vel_vm_set_font(65, 2, 4, 2, &vm), 0);  // slot 1
    ASSERT_EQ(vel_vm_set_font(10, -1, 0, 0, &vm), 0);
    ASSERT_EQ(vel_vm_set_font(65, -1, 0, 0, &vm), 0);
    ASSERT_EQ(vm.fonts[1].first_char, 65u);

    ASSERT_EQ(vel_vm_set_font(65, 3, 0, 0, &vm), 0);
    EXPECT_EQ(vm.fonts[0].font, 3);
    EXPECT_EQ(vm.fonts[0].xchars, 16);
    EXPECT_EQ(vm.fonts[0].ychars, 16);
    EXPECT_EQ(vm.fonts[0].last_char, 65u + 255u);
    EXPECT_EQ(vm.fonts[1].font, -1);
}

// No slot that a character can find has an empty grid, so a glyph size is
// never a division by zero.
TEST_F(VmGfxTest, ASlotWithoutAGridGetsTheDefault)
{
    vm.fonts[0] = {5, 0, 0, 32, 0xFFFFFFFFu};  // as a damaged code file could restore it
    EXPECT_EQ(vel_vm_get_font(40, &vm), nullptr);
    ASSERT_EQ(vel_vm_set_font(32, 5, 0, 0, &vm), 0);
    EXPECT_EQ(vm.fonts[0].xchars, 16);
    EXPECT_EQ(vm.fonts[0].ychars, 16);
    EXPECT_EQ(vm.fonts[0].last_char, 32u + 255u);
    EXPECT_EQ(vel_vm_get_font(40, &vm), &vm.fonts[0]);

    vm.fonts[1] = {6, 8, -3, 1000, 2000};
    EXPECT_EQ(vel_vm_get_font(1500, &vm), nullptr);
    ASSERT_EQ(vel_vm_set_font(1000, 6, 0, 0, &vm), 0);
    EXPECT_EQ(vm.fonts[1].xchars, 8);
    EXPECT_EQ(vm.fonts[1].ychars, 16);
    EXPECT_EQ(vm.fonts[1].last_char, 1000u + 127u);

    vm.fonts[2] = {20000, 16, 16, 5000, 6000};  // no container number
    EXPECT_EQ(vel_vm_get_font(5500, &vm), nullptr);
}

// The last code is held at the largest code instead of wrapping around to
// low codes that the font does not have.
TEST_F(VmGfxTest, LastCharDoesNotOverflow)
{
    ASSERT_EQ(vel_vm_set_font(0xFFFFFFF0u, 1, 16, 16, &vm), 0);
    EXPECT_EQ(vm.fonts[0].last_char, 0xFFFFFFFFu);
    EXPECT_EQ(vel_vm_get_font(5, &vm), nullptr);
    EXPECT_EQ(vel_vm_get_font(0xFFFFFFFFu, &vm), &vm.fonts[0]);

    ASSERT_EQ(vel_vm_set_font(0, 2, 100000, 100000, &vm), 0);
    EXPECT_EQ(vm.fonts[1].last_char, 0xFFFFFFFFu);
    ASSERT_EQ(vel_vm_set_font(100, 3, 65536, 65536, &vm), 0);
    EXPECT_EQ(vm.fonts[2].last_char, 0xFFFFFFFFu);
}

// A textured container as the OpenGL built-ins leave it.
void give_texture(int32_t n, uint32_t texture, uint32_t framebuffer, vel_vm *vm)
{
    vel_vm_gl_register_hooks();
    vel_vm_container *c = vel_vm_get_container(n, vm);
    if (!c->opt) {
        c->opt = static_cast<vel_vm_container_opt *>(bmem_new(sizeof(vel_vm_container_opt), "t"));
        std::memset(c->opt, 0, sizeof(vel_vm_container_opt));
    }
    c->opt->gl = static_cast<vel_vm_gl_data *>(bmem_new(sizeof(vel_vm_gl_data), "t"));
    *c->opt->gl = {64, 64, texture, framebuffer};
    if (framebuffer) c->flags |= CFLAG_GL_FRAMEBUFFER;
}

TEST_F(VmGfxTest, RemovedTexturesAreQueuedInListsThatGrowBy32)
{
    int32_t n[40];
    for (int i = 0; i < 40; i++) {
        n[i] = make(60, 60, VEL_INT32);
        give_texture(n[i], 1000 + i, i % 2 ? 2000 + i : 0, &vm);
    }
    for (int i = 0; i < 40; i++) vel_vm_remove_container(n[i], &vm);

    ASSERT_EQ(vm.gl_textures_to_delete_num, 40);
    EXPECT_EQ(bmem_get_size(vm.gl_textures_to_delete), 64 * sizeof(uint32_t));
    EXPECT_STREQ(bmem_get_name(vm.gl_textures_to_delete), "vel_vm_remove_c");
    for (int i = 0; i < 40; i++) EXPECT_EQ(vm.gl_textures_to_delete[i], 1000u + i);
    ASSERT_EQ(vm.gl_framebuffers_to_delete_num, 20);
    EXPECT_EQ(bmem_get_size(vm.gl_framebuffers_to_delete), 32 * sizeof(uint32_t));
    for (int i = 0; i < 20; i++) EXPECT_EQ(vm.gl_framebuffers_to_delete[i], 2001u + 2 * i);

    // Deleting empties both lists in one go; the lists stay for reuse.
    vel_vm_remove_deleted_gl_objects(&vm);
    EXPECT_EQ(vm.gl_textures_to_delete_num, 0);
    EXPECT_EQ(vm.gl_framebuffers_to_delete_num, 0);
    EXPECT_EQ(bmem_get_size(vm.gl_textures_to_delete), 64 * sizeof(uint32_t));
}

TEST_F(VmGfxTest, RemovingGlDataFreesTheRecordOnce)
{
    const int32_t a = make(8, 8, VEL_INT32);
    give_texture(a, 77, 0, &vm);
    vel_vm_remove_container_gl_data(a, &vm);
    EXPECT_EQ(vel_vm_get_container(a, &vm)->opt->gl, nullptr);
    vel_vm_remove_container_gl_data(a, &vm);  // nothing left
    EXPECT_EQ(vm.gl_textures_to_delete_num, 1);
    EXPECT_EQ(vm.gl_textures_to_delete[0], 77u);

    // A record whose texture was never made queues nothing.
    give_texture(a, 0, 0, &vm);
    vel_vm_remove_container_gl_data(a, &vm);
    EXPECT_EQ(vm.gl_textures_to_delete_num, 1);
    // A framebuffer that was made is queued even when the program has
    // cleared the flag since: nothing else would ever delete it.
    give_texture(a, 78, 99, &vm);
    vel_vm_get_container(a, &vm)->flags &= ~CFLAG_GL_FRAMEBUFFER;
    vel_vm_remove_container_gl_data(a, &vm);
    EXPECT_EQ(vm.gl_textures_to_delete_num, 2);
    ASSERT_EQ(vm.gl_framebuffers_to_delete_num, 1);
    EXPECT_EQ(vm.gl_framebuffers_to_delete[0], 99u);

    vel_vm_remove_container_gl_data(-1, &vm);
    vel_vm_remove_container_gl_data(VEL_MAX_CONTAINERS, &vm);
    vel_vm_remove_deleted_gl_objects(&vm);
    EXPECT_EQ(vm.gl_textures_to_delete_num, 0);
}

}  // namespace
