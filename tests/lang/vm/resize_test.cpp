// Container resizing: sizes, types, data kept in place, the screen, the
// OpenGL data and the refusals.
#include "lang/vm/vm_resize.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/ops/copy_resize.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_gl.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

namespace {

// Checks how resizing a VM container changes its shape, its bytes and the state that depends on
// them. The fixture gives a test its own VM, and the tests usually resize a small container of
// known bytes, then compare shape, raw bytes, block address or log text. The return code carries
// the outcome: 0 for done or nothing to do, 1 for a refusal, 2 for a bad size or type. Teardown
// counts the engine blocks left, so a resize that loses the old block fails its test even when the
// data is right.
class ResizeTest : public ::testing::Test {
protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        // The engine base has to run before the VM exists, because the VM takes its blocks from
        // it; TearDown undoes the two in reverse.
        test_base_start();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        // The hooks that the OpenGL module and the resize built-in register
        // when they first run, for the textures made by hand and the
        // rescaling below.
        vel_vm_gl_register_hooks();
        // Only the rescale entry is set here. The texture test still needs the OpenGL hooks
        // registered just above to be in force after this call.
        vel_vm_hooks hooks = {};
        hooks.rescale = vel_vm_copy_and_resize_whole;
        vel_vm_set_hooks(&hooks);
    }
    void TearDown() override
    {
        // The release frees what the VM owns but not the record itself, hence the separate delete.
        // The leak check comes last, when no block may remain.
        EXPECT_EQ(vel_vm_deinit(vm), 0);
        delete vm;
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    // Looks the container up afresh at each use, so a data pointer read through it is the current
    // one even after a resize has replaced the block.
    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // A 4 x 2 INT8 container holding the bytes 1..8.
    int32_t bytes_1_to_8()
    {
        const int32_t n = vel_vm_new_container(-1, 4, 2, VEL_INT8, nullptr, vm);
        EXPECT_GE(n, 0);
        for (int i = 0; i < 8; i++) static_cast<int8_t *>(get(n)->data)[i] = (int8_t)(i + 1);
        return n;
    }

    // Returns raw bytes, not elements: a 3 x 1 INT32 container gives 12 entries. This lets tests
    // compare contents across a change of type.
    std::vector<int> data_of(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const size_t b = (size_t)c->size * (size_t)vel_vm_element_size(c->type);
        const uint8_t *p = static_cast<const uint8_t *>(c->data);
        return std::vector<int>(p, p + b);
    }

    std::string ring()
    {
        // The log text is a block handed to the caller, so it is copied and freed here to keep the
        // leak check at zero. A null result reads as an empty log.
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }

    // The size field counts elements, not bytes, so it must equal x * y whatever the type is.
    void expect_shape(int32_t n, int32_t x, int32_t y, int32_t type)
    {
        EXPECT_EQ(get(n)->xsize, x);
        EXPECT_EQ(get(n)->ysize, y);
        EXPECT_EQ(get(n)->type, type);
        EXPECT_EQ(get(n)->size, (int64_t)x * y);
    }
};

TEST_F(ResizeTest, NewShapesKeepTheBytesInPlace)
{
    const int32_t n = bytes_1_to_8();
    EXPECT_EQ(vel_vm_resize_container(n, 2, 4, -1, 0, vm), 0);
    expect_shape(n, 2, 4, VEL_INT8);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Growth re-wraps the old bytes and fills with zeros.
    EXPECT_EQ(vel_vm_resize_container(n, 3, 3, -1, 0, vm), 0);
    expect_shape(n, 3, 3, VEL_INT8);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0}));

    // A wider type keeps the bytes too; 32 is the pixel type, stored as INT32.
    EXPECT_EQ(vel_vm_resize_container(n, -1, 1, 32, 0, vm), 0);
    expect_shape(n, 3, 1, VEL_INT32);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

TEST_F(ResizeTest, MinusOneKeepsEachValue)
{
    const int32_t n = bytes_1_to_8();
    void *data = get(n)->data;
    EXPECT_EQ(vel_vm_resize_container(n, -1, -1, -1, 0, vm), 0);
    expect_shape(n, 4, 2, VEL_INT8);
    // An unchanged address shows that a request with nothing to change leaves the block alone.
    EXPECT_EQ(get(n)->data, data);

    // Growing to 8 x 2 makes 16 bytes and cutting to 8 x 1 leaves 8, so the original bytes must
    // survive both steps.
    EXPECT_EQ(vel_vm_resize_container(n, 8, -1, -1, 0, vm), 0);
    expect_shape(n, 8, 2, VEL_INT8);
    EXPECT_EQ(vel_vm_resize_container(n, -1, 1, -1, 0, vm), 0);
    expect_shape(n, 8, 1, VEL_INT8);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ResizeTest, TheSameShapeReturnsAtOnce)
{
    // Even with the rescaling flags: there is nothing to rescale, so nothing
    // is logged and nothing refused.
    const int32_t n = bytes_1_to_8();
    EXPECT_EQ(vel_vm_resize_container(n, 4, 2, VEL_INT8, 2, vm), 0);
    EXPECT_EQ(ring(), "");
    expect_shape(n, 4, 2, VEL_INT8);
}

TEST_F(ResizeTest, BadSizesAndTypesGiveTwoAndChangeNothing)
{
    const int32_t n = bytes_1_to_8();
    // For sizes, -1 means "keep", while zero and other negatives are errors. The bad types include
    // 31, next to the accepted 32.
    const struct {
        int32_t x, y, type;
    } cases[] = {
        {0, -1, -1}, {-1, 0, -1}, {-5, 2, -1}, {4, -2, -1}, {-1, -1, 6}, {-1, -1, 31}, {-1, -1, -7},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vel_vm_resize_container(n, c.x, c.y, c.type, 0, vm), 2)
            << c.x << " " << c.y << " " << c.type;
        expect_shape(n, 4, 2, VEL_INT8);
    }
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ResizeTest, NumbersThatNameNoContainerAreNothingToDo)
{
    // The return value is 0, as for a resize that worked, so a caller cannot tell from it that no
    // container was there.
    for (int32_t n : {-1, 16384, 100, (int)GL_SCREEN})
        EXPECT_EQ(vel_vm_resize_container(n, 2, 2, VEL_INT8, 0, vm), 0) << n;
}

TEST_F(ResizeTest, SizesBeyondTheElementRangeAreRefused)
{
    const int32_t n = bytes_1_to_8();
    // The products are chosen around integer limits. 65536 * 65536 is 2^32, which wraps to 0 in 32
    // bits, and 46341 squared is 2147488281, just above INT32_MAX. The last case fits 64 bits as
    // an element count, but not once multiplied by 8 bytes per element.
    const struct {
        int32_t x, y, type;
    } cases[] = {
        {65536, 65536, VEL_INT8},
        {46341, 46341, VEL_INT8},
        {INT32_MAX, 2, VEL_FLOAT64},
        {INT32_MAX, INT32_MAX, VEL_INT64},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vel_vm_resize_container(n, c.x, c.y, c.type, 0, vm), 1) << c.x << "x" << c.y;
        expect_shape(n, 4, 2, VEL_INT8);
    }
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ResizeTest, AContainerWithoutDataGetsAClearedBlock)
{
    const int32_t n = vel_vm_new_container(-1, 2, 2, VEL_INT8, nullptr, vm);
    // The block is freed before its pointer is cleared, otherwise the leak check in TearDown would
    // count it.
    bmem_free(get(n)->data);
    get(n)->data = nullptr;
    EXPECT_EQ(vel_vm_resize_container(n, 3, 2, VEL_INT16, 0, vm), 0);
    expect_shape(n, 3, 2, VEL_INT16);
    ASSERT_NE(get(n)->data, nullptr);
    // 3 x 2 elements of 2 bytes make 12, and the block has exactly that size.
    EXPECT_EQ(bmem_get_size(get(n)->data), 12u);
    EXPECT_EQ(data_of(n), std::vector<int>(12, 0));
}

TEST_F(ResizeTest, StaticDataStaysWhereItIs)
{
    uint8_t view[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t n = vel_vm_new_container(-1, 4, 2, VEL_INT8, view, vm);
    // The flag marks the data as not owned by the container. The array lives on the stack, so it
    // must never reach the engine's allocator.
    vel_vm_set_container_flags(n, CFLAG_STATIC, vm);
    EXPECT_EQ(vel_vm_resize_container(n, 2, 2, -1, 0, vm), 0);
    expect_shape(n, 2, 2, VEL_INT8);
    EXPECT_EQ(get(n)->data, view);
    // Not even the rescaling flags touch data that is not the container's.
    EXPECT_EQ(vel_vm_resize_container(n, 1, 2, -1, 1, vm), 0);
    expect_shape(n, 1, 2, VEL_INT8);
    EXPECT_EQ(get(n)->data, view);
    // The last byte lies outside the new 1 x 2 shape and must still hold its value, since
    // shrinking changes the shape only.
    EXPECT_EQ(view[7], 8);
}

TEST_F(ResizeTest, NativeRecordsAreNeverResized)
{
    const int32_t n = bytes_1_to_8();
    vel_vm_set_container_record_kind(n, VEL_RECORD_MUTEX, vm);
    void *data = get(n)->data;
    // Growing and shrinking are both refused, and the block must keep its address because a native
    // object such as a mutex cannot be moved by copying its bytes.
    EXPECT_EQ(vel_vm_resize_container(n, 16, 1, -1, 0, vm), 1);
    EXPECT_EQ(vel_vm_resize_container(n, 1, 1, VEL_INT8, 0, vm), 1);
    expect_shape(n, 4, 2, VEL_INT8);
    EXPECT_EQ(get(n)->data, data);
}

TEST_F(ResizeTest, TheScreenIsSelectedAgain)
{
    const int32_t n = vel_vm_new_container(-1, 4, 4, VEL_INT32, nullptr, vm);
    vel_vm_set_screen(n, vm);
    ASSERT_EQ(vm->screen_xsize, 4);
    EXPECT_EQ(vel_vm_resize_container(n, 64, 32, -1, 0, vm), 0);
    EXPECT_EQ(vm->screen, n);
    EXPECT_EQ(vm->screen_xsize, 64);
    EXPECT_EQ(vm->screen_ysize, 32);
    // Going from 16 to 2048 pixels can move the block, so the VM's cached screen pointer has to
    // follow it or drawing would write to freed memory.
    EXPECT_EQ(vm->screen_ptr, static_cast<uint32_t *>(get(n)->data));

    // Another container leaves the screen as it is.
    const int32_t other = bytes_1_to_8();
    EXPECT_EQ(vel_vm_resize_container(other, 16, 16, -1, 0, vm), 0);
    EXPECT_EQ(vm->screen_xsize, 64);
}

TEST_F(ResizeTest, TheTextureIsQueuedForDeletion)
{
    const int32_t n = bytes_1_to_8();
    vel_vm_container *c = get(n);
    // These records are built by hand with the engine allocator because the VM frees them with it.
    // They are zeroed so that the fields not set here hold no leftover values.
    c->opt = static_cast<vel_vm_container_opt *>(bmem_new(sizeof(vel_vm_container_opt), "test"));
    bmem_zero(c->opt);
    c->opt->gl = static_cast<vel_vm_gl_data *>(bmem_new(sizeof(vel_vm_gl_data), "test"));
    bmem_zero(c->opt->gl);
    c->opt->gl->texture = 17;
    EXPECT_EQ(vel_vm_resize_container(n, 8, 8, -1, 0, vm), 0);
    // The container record itself stays in place during a resize, so c is still valid here. The
    // texture number moves to the VM's queue, as OpenGL objects can only be deleted where their
    // context is current.
    EXPECT_EQ(c->opt->gl, nullptr);
    ASSERT_EQ(vm->gl_textures_to_delete_num, 1);
    EXPECT_EQ(vm->gl_textures_to_delete[0], 17u);
}

TEST_F(ResizeTest, RescalingScalesThePicture)
{
    // Nearest sampling, also in unsigned mode: every column twice, every row
    // four times.
    std::vector<int> nearest;
    // For x = 5, y = 6 this gives 1 + 2 + 4 = 7, the third element of the second source row.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            nearest.push_back(1 + x / 2 + 4 * (y / 4));
    for (int32_t flags : {1, 1 | 32}) {
        // A new container is needed for each flag value, because the resize replaces the source
        // picture.
        const int32_t n = bytes_1_to_8();
        EXPECT_EQ(vel_vm_resize_container(n, 8, 8, -1, flags, vm), 0) << flags;
        expect_shape(n, 8, 8, VEL_INT8);
        EXPECT_EQ(bmem_get_size(get(n)->data), 64u);
        EXPECT_EQ(data_of(n), nearest) << flags;
    }

    // Bilinear: the odd columns and the middle row mix their neighbours,
    // with weights that sum to 255.
    const int32_t n = bytes_1_to_8();
    // Seven columns over four and three rows over two put the even columns and outer rows on
    // source elements. Even those come out lower, as the weights fall short of 256: the corner 1
    // becomes 0 and the corner 8 becomes 6.
    EXPECT_EQ(vel_vm_resize_container(n, 7, 3, -1, 2, vm), 0);
    expect_shape(n, 7, 3, VEL_INT8);
    EXPECT_EQ(data_of(n),
              (std::vector<int>{0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 3, 3, 4, 4, 3, 4, 4, 5, 5, 6, 6}));
    EXPECT_EQ(ring(), "");
}

TEST_F(ResizeTest, RescalingPixelsAndWideElements)
{
    // A PIXEL screen rescaled in colour mode: the middle column is mixed
    // (top byte cleared), the ends are taken whole, and the screen follows.
    const int32_t n = vel_vm_new_container(-1, 2, 1, VEL_INT32, nullptr, vm);
    uint32_t *px = static_cast<uint32_t *>(get(n)->data);
    px[0] = px[1] = 0xAA112233u;
    vel_vm_set_screen(n, vm);
    // 18 is 2 for bilinear plus 16 for colour mode. Both source pixels are equal, so mixing can
    // change only the top byte.
    EXPECT_EQ(vel_vm_resize_container(n, 3, 1, -1, 18, vm), 0);
    const uint32_t *out = static_cast<const uint32_t *>(get(n)->data);
    EXPECT_EQ(out[0], 0xAA112233u);
    EXPECT_EQ(out[1], 0x00112233u);
    EXPECT_EQ(out[2], 0xAA112233u);
    EXPECT_EQ(vm->screen_ptr, out);
    EXPECT_EQ(vm->screen_xsize, 3);

    // 8-byte elements have no scaled copy: their bytes stay in place, as
    // without flags, instead of a block nobody wrote.
    const int32_t w = vel_vm_new_container(-1, 2, 1, VEL_INT64, nullptr, vm);
    int64_t *v = static_cast<int64_t *>(get(w)->data);
    v[0] = 1;
    // A negative value sets the upper four bytes too, so losing half of an 8-byte element would
    // show.
    v[1] = -2;
    EXPECT_EQ(vel_vm_resize_container(w, 4, 1, -1, 2, vm), 0);
    const int64_t *r = static_cast<const int64_t *>(get(w)->data);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], -2);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(ring(), "");
}

TEST_F(ResizeTest, ColourModeOnBytesFallsBackToAPlainResize)
{
    const int32_t n = bytes_1_to_8();
    // The call still returns 0: the unusable flag is reported in the log, and the bytes are
    // wrapped again as if no flags were given.
    EXPECT_EQ(vel_vm_resize_container(n, 3, 3, -1, 1 | 16, vm), 0);
    expect_shape(n, 3, 3, VEL_INT8);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    const std::string r = ring();
    EXPECT_NE(r.find("resize(): container must be of PIXEL type when using RESIZE_COLOR_xxx "
                     "flags\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("not available"), std::string::npos) << r;
}

TEST_F(ResizeTest, RescalingFlagsWithANewTypeResizePlainly)
{
    const int32_t n = bytes_1_to_8();
    // Two INT32 elements take the same 8 bytes as the 4 x 2 INT8 source, so all of them must come
    // through unmixed. The type change alone turns rescaling off, without a message.
    EXPECT_EQ(vel_vm_resize_container(n, 2, 1, VEL_INT32, 2, vm), 0);
    expect_shape(n, 2, 1, VEL_INT32);
    EXPECT_EQ(data_of(n), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ring(), "");
}

}  // namespace
