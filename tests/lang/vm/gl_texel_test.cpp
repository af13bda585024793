// Texture planning and texel building for containers drawn with OpenGL:
// sizes, formats, conversions, padding and the alpha container, all without
// an X server or an OpenGL context.
#include "lang/vm/vm_gl.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"


namespace {

// Each test describes an image as a texel source, lets the planner choose texture sides, texel
// size, formats and buffer length, and then has the builder fill a buffer of that length. The plan
// must come first, because the builder takes both its row stride and its required size from it.
// Buffers start out filled with 0xA5 and are owned by the fixture, so a texel the builder skipped
// still reads as this pattern. The second fixture adds a VM and takes its sources from real
// containers, so alpha lookup and refusals are tested together with the same planner and builder.
const uint32_t UNTOUCHED = 0xA5A5A5A5u;

// The fixture brackets each test with the engine base, so blocks from bmem_new exist only between
// SetUp and TearDown.
class GlTexelTest : public ::testing::Test {
  protected:
    void SetUp() override { test_base_start(); }
    void TearDown() override
    {
        // The buffers must go back before test_base_stop, whose result is expected to be 0; one
        // still held here would count as leaked.
        for (void *b : blocks)
            bmem_free(b);
        // Whatever stopping prints is captured and dropped. The capture must be closed again,
        // since GoogleTest permits only one stdout capture at a time.
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    // An engine block filled with a pattern, so that texels the builder
    // leaves alone can be told from cleared ones.
    uint8_t *buffer(uint64_t bytes)
    {
        uint8_t *b = static_cast<uint8_t *>(bmem_new(bytes, "test"));
        std::memset(b, 0xA5, bytes);
        // The fixture keeps ownership, so a test must not free the pointer itself, and a test that
        // ends early at a failed ASSERT still leaks nothing.
        blocks.push_back(b);
        return b;
    }
    std::vector<void *> blocks;
};

// The defaults describe a plain image: no flags, key 0, and -1 for no alpha container. The arrays
// passed in must outlive the source, because the builder reads through these pointers later.
vel_vm_gl_texel_source source(const void *data, int32_t type, int32_t xsize, int32_t ysize,
                              int32_t flags = 0, uint32_t key = 0, int32_t alpha_number = -1,
                              const uint8_t *alpha = nullptr)
{
    // The initialiser is positional, and flags stands before the two sizes here although the
    // helper takes it after them. Swapping them would compile without complaint.
    return {data, type, flags, xsize, ysize, key, alpha_number, alpha};
}

// A texel of any size, read without assuming the buffer's type.
uint32_t texel(const uint8_t *buf, const vel_vm_gl_texture_plan &plan, int64_t x, int64_t y)
{
    // Starting from 0 leaves the upper bytes clear when a texel has only one or two bytes, so the
    // result compares directly with a small number.
    uint32_t v = 0;
    const uint64_t t = (uint64_t)plan.texel_size;
    // Rows are tex_xsize apart, not the image width. In a texture 4 wide with 2-byte texels, (2,
    // 1) starts at byte (1 * 4 + 2) * 2 = 12.
    std::memcpy(&v, buf + ((uint64_t)y * (uint64_t)plan.tex_xsize + (uint64_t)x) * t, t);
    return v;
}

// Linear filtering at the image's right edge blends in the next column, and with repeated wrapping
// a sample at the left edge also takes the last column. The same holds for rows. Those texels must
// be 0, or leftover memory would show as a coloured fringe.
TEST_F(GlTexelTest, PaddingReachableByFilteringIsClearedAndTheRestLeftAlone)
{
    std::vector<uint32_t> data(100 * 60);
    // Every texel gets its own value, so a shifted or swapped one is noticed: (5, 2) becomes
    // 0x10000205. The top digit keeps the values apart from both 0 and the fill pattern.
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 100; x++)
            data[y * 100 + x] = 0x10000000u + (uint32_t)(y << 8 | x);
    const vel_vm_gl_texel_source src = source(data.data(), VEL_INT32, 100, 60);
    vel_vm_gl_texture_plan plan;
    ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
    // Each side is rounded up to a power of two on its own: 100 to 128 and 60 to 64.
    EXPECT_EQ(plan.tex_xsize, 128);
    EXPECT_EQ(plan.tex_ysize, 64);
    EXPECT_EQ(plan.texel_size, 4);
    // The image does not fill its texture, so it needs a buffer, yet without key or alpha the
    // elements are copied as they are. Being direct and being converted are separate questions.
    EXPECT_FALSE(plan.direct);
    EXPECT_FALSE(plan.converted);
    ASSERT_EQ(plan.buffer_bytes, 128u * 64u * 4u);

    uint8_t *out = buffer(plan.buffer_bytes);
    ASSERT_EQ(vel_vm_gl_build_texels(&src, &plan, out, plan.buffer_bytes), 0);
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 100; x++)
            ASSERT_EQ(texel(out, plan, x, y), data[y * 100 + x]);
    // Column 100 is the first one right of the image.
    for (int y = 0; y < 60; y++)
        EXPECT_EQ(texel(out, plan, 100, y), 0u) << y;
    // The last column is cleared over the full height, including the four rows below the image.
    for (int y = 0; y < 64; y++)
        EXPECT_EQ(texel(out, plan, 127, y), 0u) << y;
    // Row 60 is the first one below the image.
    for (int x = 0; x < 100; x++)
        EXPECT_EQ(texel(out, plan, x, 60), 0u) << x;
    // The last row is cleared over the full width, including the columns right of the image.
    for (int x = 0; x < 128; x++)
        EXPECT_EQ(texel(out, plan, x, 63), 0u) << x;
    // A filter at the image's last corner reads a 2 x 2 block, so the diagonal neighbour has to be
    // 0 as well.
    EXPECT_EQ(texel(out, plan, 100, 60), 0u);
    // Padding no filter reaches keeps whatever the buffer held.
    for (const auto &xy : std::vector<std::pair<int, int>>{
             {101, 0}, {126, 59}, {101, 60}, {100, 61}, {0, 61}, {99, 62}, {126, 62}})
        EXPECT_EQ(texel(out, plan, xy.first, xy.second), UNTOUCHED) << xy.first << "," << xy.second;
}

// One-byte texels in small textures: which padding bytes are cleared when
// the image is one texel short of the texture, or narrower still.
TEST_F(GlTexelTest, PaddingOfSmallByteTextures)
{
    struct padding_case {
        int32_t xsize, ysize;
        std::vector<uint32_t> expected; // the whole texture, row by row
    };
    // One byte of the fill pattern, marking padding that must stay as it was.
    const uint32_t U = 0xA5;
    // A 5 x 1 image gets an 8 x 1 texture: byte 5 is the next column and byte 7 the last, so only
    // byte 6 stays. With 3 x 3 in 4 x 4, the next and last lines coincide. A 2 x 5 image fills the
    // width of its 2 x 8 texture, so rows 5 and 7 are cleared and row 6 is left alone.
    const padding_case cases[] = {
        {5, 1, {1, 2, 3, 4, 5, 0, U, 0}},
        {3, 3, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 0}},
        {1, 3, {1, 2, 3, 0}},
        {2, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, U, U, 0, 0}},
    };
    for (const padding_case &c : cases) {
        std::vector<uint8_t> data((size_t)(c.xsize * c.ysize));
        // Counting from 1 keeps image bytes distinct from cleared padding, and 10 at most keeps
        // them distinct from the pattern.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i + 1);
        const vel_vm_gl_texel_source src = source(data.data(), VEL_INT8, c.xsize, c.ysize);
        vel_vm_gl_texture_plan plan;
        ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
        // This has to stop the test on a mismatch, since the loop below reads as many bytes as are
        // expected.
        ASSERT_EQ(plan.buffer_bytes, c.expected.size()) << c.xsize << "x" << c.ysize;
        uint8_t *out = buffer(plan.buffer_bytes);
        ASSERT_EQ(vel_vm_gl_build_texels(&src, &plan, out, plan.buffer_bytes), 0);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(out[i], c.expected[i]) << c.xsize << "x" << c.ysize << " byte " << i;
    }
}

TEST_F(GlTexelTest, APowerOfTwoImageWithoutKeyOrAlphaIsUploadedFromItsData)
{
    std::vector<uint32_t> data(64 * 64, 0x00112233u);
    const vel_vm_gl_texel_source src = source(data.data(), VEL_INT32, 64, 64);
    vel_vm_gl_texture_plan plan;
    ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
    // All three conditions hold: both sides are already powers of two, and neither key nor alpha
    // changes a texel. No buffer is requested.
    EXPECT_TRUE(plan.direct);
    EXPECT_EQ(plan.buffer_bytes, 0u);
    // The data has four bytes per pixel, hence GL_RGBA as its format, while the GL_RGB internal
    // format drops the fourth byte so that it cannot act as opacity.
    EXPECT_EQ(plan.internal_format, (uint32_t)GL_RGB);
    EXPECT_EQ(plan.format, (uint32_t)GL_RGBA);
    EXPECT_EQ(plan.gl_type, (uint32_t)GL_UNSIGNED_BYTE);
    // There is nothing to build.
    uint8_t *out = buffer(16);
    // A direct plan is refused even though a buffer is offered, and the buffer stays untouched.
    EXPECT_EQ(vel_vm_gl_build_texels(&src, &plan, out, 16), -1);
    EXPECT_EQ(out[0], 0xA5);
}

TEST_F(GlTexelTest, FormatsFollowElementSizeKeyAlphaAndFlags)
{
    // One opacity byte for each texel of the 2 x 2 image.
    static const uint8_t alpha_bytes[4] = {1, 2, 3, 4};
    struct format_case {
        int32_t type, flags, alpha_number;
        bool alpha_readable;
        int32_t texel_size;
        bool converted;
        uint32_t internal_format, format, gl_type;
    };
    // For 16-bit elements a key alone needs one bit of alpha and gives 5_5_5_1, while readable
    // alpha bytes give 4_4_4_4. CFLAG_GL_NICEST widens to four bytes only when a conversion
    // happens anyway; without key or alpha it changes nothing. Alpha number 0 counts as a
    // container, so only a negative number means none.
    const format_case cases[] = {
        {VEL_INT8, 0, -1, false, 1, false, GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE},
        {VEL_INT8, GL_NO_ALPHA, -1, false, 1, false, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE},
        // Bytes are a one-channel texture whatever key or alpha they carry.
        {VEL_INT8, CFLAG_KEY, 3, true, 1, false, GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE},
        {VEL_INT16, 0, -1, false, 2, false, GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5},
        {VEL_INT16, CFLAG_GL_NICEST, -1, false, 2, false, GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5},
        {VEL_INT16, CFLAG_KEY, -1, false, 2, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1},
        {VEL_INT16, 0, 3, true, 2, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4},
        // An alpha number with nothing readable behind it still converts.
        {VEL_INT16, 0, 3, false, 2, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1},
        {VEL_INT16, CFLAG_KEY | CFLAG_GL_NICEST, -1, false, 4, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {VEL_INT16, CFLAG_GL_NICEST, 3, true, 4, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {VEL_INT32, 0, -1, false, 4, false, GL_RGB, GL_RGBA, GL_UNSIGNED_BYTE},
        {VEL_INT32, GL_NO_ALPHA | CFLAG_GL_NICEST, -1, false, 4, false, GL_RGB, GL_RGBA,
         GL_UNSIGNED_BYTE},
        {VEL_INT32, CFLAG_KEY, -1, false, 4, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {VEL_INT32, 0, 0, true, 4, true, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {VEL_FLOAT32, 0, -1, false, 4, false, GL_RGB, GL_RGBA, GL_UNSIGNED_BYTE},
    };
    uint64_t data[4] = {0, 0, 0, 0};
    for (const format_case &c : cases) {
        // The alpha number and the alpha pointer are set independently, because the number alone
        // decides on conversion while the pointer decides whether there are bytes to use.
        const vel_vm_gl_texel_source src = source(data, c.type, 2, 2, c.flags, 0, c.alpha_number,
                                                  c.alpha_readable ? alpha_bytes : nullptr);
        vel_vm_gl_texture_plan plan;
        const std::string what = "type " + std::to_string(c.type) + " flags " +
                                 std::to_string(c.flags) + " alpha " +
                                 std::to_string(c.alpha_number);
        ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK) << what;
        EXPECT_EQ(plan.texel_size, c.texel_size) << what;
        EXPECT_EQ(plan.converted != 0, c.converted) << what;
        // With 2 x 2 texels no padding is needed, so a texture is direct exactly when it is not
        // converted.
        EXPECT_EQ(plan.direct != 0, !c.converted) << what;
        EXPECT_EQ(plan.internal_format, c.internal_format) << what;
        EXPECT_EQ(plan.format, c.format) << what;
        EXPECT_EQ(plan.gl_type, c.gl_type) << what;
    }
}

// The framebuffer flag overrides the rest: the key and alpha number set here would otherwise force
// a conversion and a buffer. Sides are still rounded up, 3 x 2 to 4 x 2.
TEST_F(GlTexelTest, AFramebufferTextureHasNoContent)
{
    uint32_t data[6] = {};
    for (int32_t no_alpha : {0, (int32_t)GL_NO_ALPHA}) {
        const vel_vm_gl_texel_source src = source(
            data, VEL_INT32, 3, 2, CFLAG_GL_FRAMEBUFFER | CFLAG_KEY | no_alpha, 0, 1, nullptr);
        vel_vm_gl_texture_plan plan;
        ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
        EXPECT_TRUE(plan.empty);
        EXPECT_EQ(plan.buffer_bytes, 0u);
        EXPECT_EQ(plan.tex_xsize, 4);
        EXPECT_EQ(plan.tex_ysize, 2);
        // Only GL_NO_ALPHA decides the format. With no pixel data to describe, both formats are
        // the same, unlike the GL_RGB and GL_RGBA pair of an opaque image.
        const uint32_t f = no_alpha ? GL_RGB : GL_RGBA;
        EXPECT_EQ(plan.internal_format, f);
        EXPECT_EQ(plan.format, f);
        EXPECT_EQ(plan.gl_type, (uint32_t)GL_UNSIGNED_BYTE);
    }
}

TEST_F(GlTexelTest, SixtyFourBitElementsAreRefused)
{
    uint64_t data[4] = {};
    // The last two are no element type used elsewhere in these tests; they must be refused in the
    // same way as the 64-bit ones.
    for (int32_t type : {(int32_t)VEL_INT64, (int32_t)VEL_FLOAT64, 6, -1}) {
        const vel_vm_gl_texel_source src = source(data, type, 2, 2);
        vel_vm_gl_texture_plan plan;
        EXPECT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_BAD_TYPE) << type;
    }
}

// Sizes only: the data is never read while planning.
TEST_F(GlTexelTest, SidesAboveTheLimitOrWithoutAPowerOfTwoAreRefused)
{
    // The texture sides and buffer length are compared only for accepted cases, so the refused
    // ones carry zeros there.
    struct size_case {
        int32_t xsize, ysize, max_size, result, tex_xsize, tex_ysize;
        uint64_t buffer_bytes;
    };
    // The largest power of two an int32_t can hold. One more would round up to 2^31, which does
    // not fit.
    const int32_t big = 1 << 30;
    // The limit applies to the rounded side: 33 becomes 64 and just fits a limit of 64, while 65
    // would become 128. The largest accepted case takes 2^30 * 2 * 4 = 2^33 bytes, more than 32
    // bits can count.
    const size_case cases[] = {
        {1, 1, 64, VEL_GL_PLAN_OK, 1, 1, 4},
        {64, 33, 64, VEL_GL_PLAN_OK, 64, 64, 64u * 64u * 4u},
        {65, 1, 64, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
        {1, 65, 64, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
        // A limit that is no power of two: 100 fits, its texture does not.
        {100, 1, 100, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
        {0, 5, 64, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
        // The buffer of the largest texture needs 64-bit arithmetic.
        {big, 2, INT32_MAX, VEL_GL_PLAN_OK, big, 2, 8589934592ull},
        {big + 1, 1, INT32_MAX, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
        {1, INT32_MAX, INT32_MAX, VEL_GL_PLAN_BAD_SIZE, 0, 0, 0},
    };
    uint32_t data = 0;
    for (const size_case &c : cases) {
        // The key converts the texels, so that every accepted case needs a
        // buffer.
        const vel_vm_gl_texel_source src = source(&data, VEL_INT32, c.xsize, c.ysize, CFLAG_KEY);
        vel_vm_gl_texture_plan plan;
        // The capture is closed before the first ASSERT. Leaving the test with it open would
        // collide with the capture in TearDown.
        testing::internal::CaptureStdout();
        const int32_t r = vel_vm_gl_plan_texture(&src, c.max_size, &plan);
        testing::internal::GetCapturedStdout();
        const std::string what = std::to_string(c.xsize) + "x" + std::to_string(c.ysize);
        ASSERT_EQ(r, c.result) << what;
        if (r != VEL_GL_PLAN_OK) continue;
        EXPECT_EQ(plan.tex_xsize, c.tex_xsize) << what;
        EXPECT_EQ(plan.tex_ysize, c.tex_ysize) << what;
        EXPECT_EQ(plan.buffer_bytes, c.buffer_bytes) << what;
    }
}

// One texel per case: the source element, key colour and opacity byte, and
// the texel word the texture gets.
TEST_F(GlTexelTest, TexelConversions)
{
    // The key and the element p are given as raw words of the element type, so a 16-bit case uses
    // only the low half.
    struct texel_case {
        const char *what;
        int32_t type, flags;
        uint32_t key, p;
        int32_t alpha_number; // -1 none; 1 with the opacity byte a below
        bool alpha_readable;
        uint8_t a;
        uint32_t expected;
    };
    const int32_t K = CFLAG_KEY, N = CFLAG_GL_NICEST;
    // A key match keeps the colour and sets alpha to 0, even over an opacity byte. For 5551,
    // 0x1234 is red 2, green 17, blue 20; green halves to 8, giving 0x1000 + 0x0200 + 0x0028 =
    // 0x1228. For 4444, opacity 0x3C keeps its high digit 3. The nicest form puts red in the low
    // byte and fills the new low bits with ones unless the channel is 0: red 1 becomes 0x0F and
    // green 1 becomes 0x07.
    const texel_case cases[] = {
        {"pixel, key matches", VEL_INT32, K, 0x00123456, 0x00123456, -1, false, 0, 0x00123456},
        {"pixel, key differs", VEL_INT32, K, 0x00123456, 0x00ABCDEF, -1, false, 0, 0xFFABCDEF},
        {"pixel, top byte is no alpha", VEL_INT32, K, 0, 0x7F010203, -1, false, 0, 0xFF010203},
        {"pixel, key compares all 32 bits", VEL_INT32, K, 0x7F010203, 0x7F010203, -1, false, 0,
         0x00010203},
        {"pixel, alpha byte", VEL_INT32, 0, 0, 0x00ABCDEF, 1, true, 0x80, 0x80ABCDEF},
        {"pixel, alpha and key", VEL_INT32, K, 0x00ABCDEF, 0x00ABCDEF, 1, true, 0x80, 0x00ABCDEF},
        {"pixel, unreadable alpha", VEL_INT32, 0, 0, 0x00ABCDEF, 1, false, 0x80, 0xFFABCDEF},
        {"5551 red", VEL_INT16, K, 0, 0xF800, -1, false, 0, 0xF801},
        {"5551 blue", VEL_INT16, K, 0, 0x001F, -1, false, 0, 0x003F},
        {"5551 green loses its low bit", VEL_INT16, K, 0, 0x07E0, -1, false, 0, 0x07C1},
        {"5551 white", VEL_INT16, K, 0, 0xFFFF, -1, false, 0, 0xFFFF},
        {"5551 key", VEL_INT16, K, 0x1234, 0x1234, -1, false, 0, 0x1228},
        {"4444 white", VEL_INT16, 0, 0, 0xFFFF, 1, true, 0xFF, 0xFFFF},
        {"4444 red", VEL_INT16, 0, 0, 0xF800, 1, true, 0x80, 0xF008},
        {"4444 green", VEL_INT16, 0, 0, 0x07E0, 1, true, 0x3C, 0x0F03},
        {"4444 blue", VEL_INT16, 0, 0, 0x001F, 1, true, 0x10, 0x00F1},
        {"4444 key", VEL_INT16, K, 0x001F, 0x001F, 1, true, 0xFF, 0x00F0},
        {"nicest red", VEL_INT16, K | N, 0, 0xF800, -1, false, 0, 0xFF0000FF},
        {"nicest lowest bits", VEL_INT16, K | N, 0, 0x0821, -1, false, 0, 0xFF0F070F},
        {"nicest black stays 0", VEL_INT16, K | N, 0xFFFF, 0x0000, -1, false, 0, 0xFF000000},
        {"nicest white", VEL_INT16, K | N, 0, 0xFFFF, -1, false, 0, 0xFFFFFFFF},
        {"nicest key", VEL_INT16, K | N, 0x0821, 0x0821, -1, false, 0, 0x000F070F},
        {"nicest alpha", VEL_INT16, N, 0, 0x07E0, 1, true, 0x40, 0x4000FF00},
        {"byte with key stays", VEL_INT8, K, 0x42, 0x42, 1, true, 0, 0x42},
        {"float words are colours", VEL_FLOAT32, K, 0, 0x3F800000, -1, false, 0, 0xFF800000},
    };
    for (const texel_case &c : cases) {
        uint64_t element = c.p; // little-endian: the low bytes are the element
        // A local copy whose address stays valid until the texel has been built.
        const uint8_t alpha = c.a;
        const vel_vm_gl_texel_source src =
            source(&element, c.type, 1, 1, c.flags, c.key, c.alpha_number,
                   c.alpha_readable ? &alpha : nullptr);
        vel_vm_gl_texture_plan plan;
        ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK) << c.what;
        // Cleared first, since either branch may supply fewer than four bytes.
        uint32_t word = 0;
        if (plan.direct) {
            // Unconverted 1x1 textures come straight from the data.
            std::memcpy(&word, &element, (size_t)plan.texel_size);
        } else {
            // Each case gets a fresh buffer, so a texel the builder failed to write shows up as
            // the pattern and not as an earlier result.
            uint8_t *out = buffer(plan.buffer_bytes);
            ASSERT_EQ(vel_vm_gl_build_texels(&src, &plan, out, plan.buffer_bytes), 0) << c.what;
            word = texel(out, plan, 0, 0);
        }
        EXPECT_EQ(word, c.expected) << c.what << std::hex << " got 0x" << word;
    }
}

// Conversion runs over whole rows: a two-row image with a key keeps every
// texel in its place at the texture's row stride.
TEST_F(GlTexelTest, ConvertedRowsLandAtTheTextureStride)
{
    // The key 0xF800 matches the first and the last element, so those lose their opacity despite
    // alpha bytes 0xF0 and 0xA0.
    const uint16_t data[6] = {0xF800, 0x07E0, 0x001F, 0x0000, 0xFFFF, 0xF800};
    const uint8_t alpha[6] = {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0};
    const vel_vm_gl_texel_source src = source(data, VEL_INT16, 3, 2, CFLAG_KEY, 0xF800, 2, alpha);
    vel_vm_gl_texture_plan plan;
    ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
    ASSERT_EQ(plan.tex_xsize, 4);
    ASSERT_EQ(plan.tex_ysize, 2);
    uint8_t *out = buffer(plan.buffer_bytes);
    ASSERT_EQ(vel_vm_gl_build_texels(&src, &plan, out, plan.buffer_bytes), 0);
    // The second row starts at index 4, not 3, because the texture is 4 wide. Green 0x07E0 with
    // opacity 0xE0 becomes 0x0F0E. Indices 3 and 7 are the padding column, cleared because it is
    // both next to the image and last.
    const uint32_t expected[8] = {0xF000, 0x0F0E, 0x00FD, 0, 0x000C, 0xFFFB, 0xF000, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(texel(out, plan, i % 4, i / 4), expected[i]) << i;
}

TEST_F(GlTexelTest, TheBuilderRefusesABufferOrPlanThatDoesNotFit)
{
    uint32_t data[4] = {1, 2, 3, 4};
    const vel_vm_gl_texel_source src = source(data, VEL_INT32, 3, 1, CFLAG_KEY);
    vel_vm_gl_texture_plan plan;
    ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
    ASSERT_EQ(plan.buffer_bytes, 16u);
    uint8_t *out = buffer(16);
    // One byte less than the 4 * 1 * 4 the plan asks for.
    EXPECT_EQ(vel_vm_gl_build_texels(&src, &plan, out, 15), -1);

    // A plan made for a smaller image would write rows past the texture.
    const vel_vm_gl_texel_source wider = source(data, VEL_INT32, 4, 2, CFLAG_KEY);
    // The buffer length passed below is larger than this plan's 8 bytes, so the refusal has to
    // come from comparing the image with the texture sides. It must also come before any reading,
    // as the data holds four elements and the source describes eight.
    vel_vm_gl_texture_plan small = plan;
    small.tex_xsize = 2;
    small.buffer_bytes = 8;
    EXPECT_EQ(vel_vm_gl_build_texels(&wider, &small, out, 16), -1);
    // A texel size that does not belong to the element type.
    vel_vm_gl_texture_plan odd = plan;
    odd.texel_size = 2;
    // Four texels of two bytes make 8, so the plan agrees with itself and only the element type
    // contradicts it.
    odd.buffer_bytes = 8;
    EXPECT_EQ(vel_vm_gl_build_texels(&src, &odd, out, 16), -1);
    // All three refusals happen before the first write, so a caller's buffer is never left half
    // built.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out[i], 0xA5) << i;
}

// ---------------------------------------------------------------------------
// Texel sources from containers of a VM

class GlSourceTest : public GlTexelTest {
  protected:
    vel_vm *vm = nullptr;
    void SetUp() override
    {
        // The base fixture has to run first, because the VM's memory comes from the engine
        // allocator it starts.
        GlTexelTest::SetUp();
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vel_vm_init(vm), 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when vm may still be null. The VM is torn down
        // and freed before the base fixture counts leaks.
        if (vm) vel_vm_deinit(vm);
        bmem_free(vm);
        GlTexelTest::TearDown();
    }
    int32_t make(int32_t xsize, int32_t ysize, int32_t type)
    {
        const int32_t n = vel_vm_new_container(-1, xsize, ysize, type, nullptr, vm);
        // An EXPECT, since GoogleTest's ASSERT macros return without a value and cannot be used in
        // a function returning a number.
        EXPECT_GE(n, 0);
        // Elements start at a known 0, which the opaque texel test relies on for its untouched
        // pixels.
        vel_vm_clean_container(n, 0, 0, 0, -1, vm);
        return n;
    }
    std::string log_text()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        // The text is copied first and then given back; keeping it would show up as a leak in
        // TearDown.
        bmem_free(t);
        return s;
    }
};

TEST_F(GlSourceTest, OnlyAByteAlphaContainerCoveringTheImageIsRead)
{
    const int32_t image = make(4, 2, VEL_INT32);
    struct alpha_case {
        const char *what;
        int32_t xsize, ysize, type;
        bool read;
    };
    // What counts is the number of elements, not the shape. The image has 4 * 2 = 8, so 8 x 1 and
    // 5 x 5 cover it and 3 x 2 = 6 does not. Wider elements are rejected even at the right size,
    // because opacity is read one byte per texel.
    const alpha_case cases[] = {
        {"same size", 4, 2, VEL_INT8, true},
        {"other shape, as many bytes", 8, 1, VEL_INT8, true},
        {"larger", 5, 5, VEL_INT8, true},
        {"fewer elements than the image", 3, 2, VEL_INT8, false},
        {"pixels", 4, 2, VEL_INT32, false},
        {"shorts", 4, 2, VEL_INT16, false},
    };
    for (const alpha_case &c : cases) {
        const int32_t a = make(c.xsize, c.ysize, c.type);
        vel_vm_set_container_alpha(image, a, vm);
        vel_vm_gl_texel_source src;
        ASSERT_EQ(vel_vm_gl_texel_source_of(image, &src, vm), 0) << c.what;
        // The number is reported even when the bytes are unusable. The planner therefore still
        // converts such an image, and its texels come out opaque.
        EXPECT_EQ(src.alpha_number, a) << c.what;
        EXPECT_EQ(src.alpha, c.read ? vel_vm_get_container_data(a, vm) : nullptr) << c.what;
        vel_vm_remove_container(a, vm);
    }
    // No container at all, an unused number, and the first number past the range: none of them is
    // an error for the image, which merely has no alpha bytes.
    for (int32_t a : {-1, 9999, (int32_t)VEL_MAX_CONTAINERS}) {
        vel_vm_set_container_alpha(image, a, vm);
        vel_vm_gl_texel_source src;
        ASSERT_EQ(vel_vm_gl_texel_source_of(image, &src, vm), 0);
        EXPECT_EQ(src.alpha, nullptr) << a;
    }
    vel_vm_gl_texel_source src;
    // A missing image, in contrast to a missing alpha container, makes the call fail.
    EXPECT_EQ(vel_vm_gl_texel_source_of(-1, &src, vm), -1);
    EXPECT_EQ(vel_vm_gl_texel_source_of(12345, &src, vm), -1);
}

// The texture of an image whose alpha container is too small is built as
// if it had none: opaque, and nothing read past the alpha bytes.
TEST_F(GlSourceTest, ASmallAlphaContainerGivesOpaqueTexels)
{
    const int32_t image = make(3, 2, VEL_INT32);
    const int32_t a = make(3, 1, VEL_INT8);
    // Element 5 is (2, 1) in a 3-wide image, which lies beyond the three alpha bytes.
    vel_vm_set_container_int_value(image, 5, 0x00445566, vm);
    // If the short container were used after all, texel (0, 0) would be 0x10000000 instead of
    // fully opaque.
    vel_vm_set_container_int_value(a, 0, 0x10, vm);
    vel_vm_set_container_alpha(image, a, vm);
    vel_vm_gl_texel_source src;
    ASSERT_EQ(vel_vm_gl_texel_source_of(image, &src, vm), 0);
    vel_vm_gl_texture_plan plan;
    ASSERT_EQ(vel_vm_gl_plan_texture(&src, 4096, &plan), VEL_GL_PLAN_OK);
    // The alpha number alone forces the conversion, which is what writes 0xFF into the top byte.
    ASSERT_TRUE(plan.converted);
    uint8_t *out = buffer(plan.buffer_bytes);
    ASSERT_EQ(vel_vm_gl_build_texels(&src, &plan, out, plan.buffer_bytes), 0);
    EXPECT_EQ(texel(out, plan, 0, 0), 0xFF000000u);
    EXPECT_EQ(texel(out, plan, 2, 1), 0xFF445566u);
}

// Without a current OpenGL context nothing is made: no record, no names.
TEST_F(GlSourceTest, CreatingWithoutAContextIsRefused)
{
    const int32_t n = make(4, 4, VEL_INT32);
    EXPECT_EQ(vel_vm_create_container_gl_data(n, vm), -1);
    EXPECT_EQ(vel_vm_get_container_gl_data(n, vm), nullptr);
    // The refusal comes before the container's optional record is allocated, so a failed attempt
    // leaves the container as it was.
    EXPECT_EQ(vel_vm_get_container(n, vm)->opt, nullptr);
    EXPECT_NE(log_text().find("vel_vm_create_container_gl_data: no OpenGL context\n"),
              std::string::npos);
    // An invalid container number gives the same results, -1 from creating and null from looking
    // up, so callers need no check of their own beforehand.
    EXPECT_EQ(vel_vm_create_container_gl_data(-1, vm), -1);
    EXPECT_EQ(vel_vm_get_container_gl_data(-1, vm), nullptr);
}

} // namespace
