// Whole-container changes: type conversion per type pair, zlib packing and
// unpacking (header bytes, round trips, damaged and hostile input),
// rotation of containers and raw blocks, and what these do to the screen,
// textures, native records and borrowed data.
#include "lang/vm/vm_convert.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_gl.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

namespace {

// Indexed by the VEL_ type code, so only codes 0 to 5 may be used here. The helpers below do no
// range check of their own.
constexpr int ELEMENT_SIZES[] = {1, 2, 4, 8, 4, 8};

// Tells the tests which half of an integer/float value pair counts for a type: the integer or the
// floating-point one.
bool is_float_type(int32_t t)
{
    return t == VEL_FLOAT32 || t == VEL_FLOAT64;
}

// Elements read and written as the widest number of their kind.
int64_t load_int(const void *data, int64_t i, int32_t type)
{
    // The element is copied out with memcpy instead of read through a cast pointer, so neither
    // alignment nor aliasing matters. Each signed type is then sign-extended on return: the INT8
    // byte 0xFD comes back as -3.
    const uint8_t *p = static_cast<const uint8_t *>(data) + i * ELEMENT_SIZES[type];
    switch (type) {
    case VEL_INT8:
        return (int8_t)*p;
    case VEL_INT16: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case VEL_INT32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // Reached by VEL_INT64 but also by both float codes, whose bytes would be misread here, so
    // callers check is_float_type first.
    default: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    }
}

double load_float(const void *data, int64_t i, int32_t type)
{
    const uint8_t *p = static_cast<const uint8_t *>(data) + i * ELEMENT_SIZES[type];
    if (type == VEL_FLOAT32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

// Takes the value twice and uses one of the two: iv for the integer types, fv for the float types.
// This lets a loop over all types make one call, such as store(d, i, from, i - 7, i - 7). Integers
// too wide for the type keep just their low bits.
void store(void *data, int64_t i, int32_t type, int64_t iv, double fv)
{
    uint8_t *p = static_cast<uint8_t *>(data) + i * ELEMENT_SIZES[type];
    switch (type) {
    case VEL_INT8:
        *p = (uint8_t)iv;
        break;
    case VEL_INT16: {
        int16_t v = (int16_t)iv;
        std::memcpy(p, &v, 2);
        break;
    }
    case VEL_INT32: {
        int32_t v = (int32_t)iv;
        std::memcpy(p, &v, 4);
        break;
    }
    case VEL_INT64:
        std::memcpy(p, &iv, 8);
        break;
    case VEL_FLOAT32: {
        float v = (float)fv;
        std::memcpy(p, &v, 4);
        break;
    }
    default:
        std::memcpy(p, &fv, 8);
        break;
    }
}

// Gives each test a fresh vm inside a freshly started engine base. The vm itself is an engine
// block, so the base must start before it is allocated and stop after it is freed. Containers a
// test leaves in the vm are expected to go with vel_vm_deinit, while blocks a test allocates
// outside the vm must be freed by the test, or the leak count in TearDown fails.
class ConvertTest : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        // A failed ASSERT here ends SetUp, and the test body is then not run on a half-built vm.
        ASSERT_EQ(vel_vm_init(vm), 0);
    }
    void TearDown() override
    {
        vel_vm_deinit(vm);
        bmem_free(vm);
        // Keeps whatever test_base_stop prints out of the test log. The capture has to be ended
        // again by fetching the text, even though the text is dropped.
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0) << "engine blocks left behind";
    }

    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    int32_t make(int32_t xs, int32_t ys, int32_t type)
    {
        // With -1 as the number the vm picks a slot and returns it, and with null data the
        // container gets a block of its own. The check is an EXPECT, so a failure is recorded but
        // the bad number is still returned.
        const int32_t n = vel_vm_new_container(-1, xs, ys, type, nullptr, vm);
        EXPECT_GE(n, 0);
        return n;
    }

    // A container holding the given bytes.
    int32_t make_bytes(const std::vector<uint8_t> &bytes, int32_t xs, int32_t ys, int32_t type)
    {
        // Copies bytes.size() bytes without comparing it to the container, so it must not exceed
        // xs * ys times the element size.
        const int32_t n = make(xs, ys, type);
        std::memcpy(get(n)->data, bytes.data(), bytes.size());
        return n;
    }

    // Takes a copy, so the result stays valid after the container is converted, rotated or
    // removed. The size field counts elements, hence the multiplication by the element width.
    std::vector<uint8_t> bytes_of(int32_t n)
    {
        const vel_vm_container *c = get(n);
        const size_t b = (size_t)c->size * (size_t)ELEMENT_SIZES[c->type];
        const uint8_t *p = static_cast<const uint8_t *>(c->data);
        return std::vector<uint8_t>(p, p + b);
    }

    // Walks the whole slot table and counts the slots that are in use. Tests compare the count
    // before and after a failing call to prove that no half-made container stays behind.
    int live_containers()
    {
        int count = 0;
        for (int32_t i = 0; i < VEL_MAX_CONTAINERS; i++)
            if (get(i)) count++;
        return count;
    }

    // The text comes as an engine block that the caller owns, so it is copied and freed here;
    // otherwise TearDown would count it as a leak. A null result reads as an empty log.
    std::string ring()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }

    // Attaches GL data to a container by hand, with a plain number as the texture name. Both
    // blocks come from the engine allocator because the vm later frees them, and both are zeroed
    // so that the fields not set here hold no garbage.
    void give_texture(int32_t n, uint32_t name)
    {
        vel_vm_gl_register_hooks();
        vel_vm_container *c = get(n);
        c->opt = static_cast<vel_vm_container_opt *>(bmem_new(sizeof(vel_vm_container_opt), "t"));
        bmem_zero(c->opt);
        c->opt->gl = static_cast<vel_vm_gl_data *>(bmem_new(sizeof(vel_vm_gl_data), "t"));
        bmem_zero(c->opt->gl);
        c->opt->gl->texture = name;
    }

    void expect_shape(int32_t n, int32_t xs, int32_t ys, int32_t type)
    {
        EXPECT_EQ(get(n)->xsize, xs);
        EXPECT_EQ(get(n)->ysize, ys);
        EXPECT_EQ(get(n)->type, type);
        // One factor is widened first, so that the expected element count is computed in 64 bits.
        EXPECT_EQ(get(n)->size, (int64_t)xs * ys);
    }

    // Packs n and checks the result is a one-row INT8 container.
    int32_t pack(int32_t n, int32_t level = Z_DEFAULT_COMPRESSION)
    {
        const int32_t p = vel_vm_zlib_pack_container(n, level, vm);
        EXPECT_GE(p, 0);
        // EXPECT_GE does not stop the function, so this keeps a failed pack from being
        // dereferenced. Callers repeat the check with ASSERT_GE.
        if (p >= 0) {
            EXPECT_EQ(get(p)->type, VEL_INT8);
            EXPECT_EQ(get(p)->ysize, 1);
        }
        return p;
    }
};

// ---------------------------------------------------------------------------
// Type conversion

TEST_F(ConvertTest, ConversionResultsPerTypePair)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row uses in_int or in_float depending on the source type, and out_int or out_float
    // depending on the target; the unused fields are 0. Integer narrowing keeps the low bits:
    // 70000 becomes 70000 - 65536 = 4464 as INT16 and 112 as INT8. Floats are cut towards zero and
    // clamped to the INT32 range: 3e9 gives INT32_MAX and NaN gives 0. For INT8 and INT16 the low
    // bits of that INT32 are kept, so 300.7 gives 300 and then 44, and -1e10 gives the low bits of
    // INT32_MIN, which are 0.
    const struct {
        int32_t from, to;
        int64_t in_int;
        double in_float;
        int64_t out_int;
        double out_float;
    } cases[] = {
        {VEL_INT8, VEL_INT16, -3, 0, -3, 0},
        {VEL_INT8, VEL_INT32, -3, 0, -3, 0},
        {VEL_INT8, VEL_INT64, -3, 0, -3, 0},
        {VEL_INT8, VEL_FLOAT32, -3, 0, 0, -3.0},
        {VEL_INT8, VEL_FLOAT64, -3, 0, 0, -3.0},
        {VEL_INT16, VEL_INT8, -300, 0, -44, 0},
        {VEL_INT16, VEL_INT32, -300, 0, -300, 0},
        {VEL_INT16, VEL_INT64, -300, 0, -300, 0},
        {VEL_INT16, VEL_FLOAT32, -300, 0, 0, -300.0},
        {VEL_INT16, VEL_FLOAT64, -300, 0, 0, -300.0},
        {VEL_INT32, VEL_INT8, 70000, 0, 112, 0},
        {VEL_INT32, VEL_INT16, 70000, 0, 4464, 0},
        {VEL_INT32, VEL_INT64, -70000, 0, -70000, 0},
        {VEL_INT32, VEL_FLOAT32, 16777217, 0, 0, 16777216.0},
        {VEL_INT32, VEL_FLOAT64, 16777217, 0, 0, 16777217.0},
        {VEL_INT64, VEL_INT8, 4294967301, 0, 5, 0},
        {VEL_INT64, VEL_INT16, 4294967301, 0, 5, 0},
        {VEL_INT64, VEL_INT32, 4294967301, 0, 5, 0},
        {VEL_INT64, VEL_FLOAT32, 4294967301, 0, 0, 4294967296.0},
        {VEL_INT64, VEL_FLOAT64, 4294967301, 0, 0, 4294967301.0},
        {VEL_FLOAT32, VEL_INT8, 0, 2.9, 2, 0},
        {VEL_FLOAT32, VEL_INT16, 0, 2.9, 2, 0},
        {VEL_FLOAT32, VEL_INT16, 0, -2.9, -2, 0},
        {VEL_FLOAT32, VEL_INT8, 0, 300.7, 44, 0},
        {VEL_FLOAT32, VEL_INT32, 0, 3e9, INT32_MAX, 0},
        {VEL_FLOAT32, VEL_INT32, 0, nan, 0, 0},
        {VEL_FLOAT32, VEL_INT64, 0, 3e9, 3000000000, 0},
        {VEL_FLOAT32, VEL_FLOAT64, 0, 2.9, 0, (double)2.9f},
        {VEL_FLOAT64, VEL_INT8, 0, -1e10, 0, 0},
        {VEL_FLOAT64, VEL_INT16, 0, -1e10, 0, 0},
        {VEL_FLOAT64, VEL_INT32, 0, -1e10, INT32_MIN, 0},
        {VEL_FLOAT64, VEL_INT32, 0, 7.75, 7, 0},
        {VEL_FLOAT64, VEL_INT64, 0, -1e10, -10000000000, 0},
        {VEL_FLOAT64, VEL_FLOAT32, 0, -1e10, 0, (double)-1e10f},
        {VEL_FLOAT64, VEL_FLOAT32, 0, 1e300, 0, inf},
    };
    for (const auto &c : cases) {
        const int32_t n = make(1, 1, c.from);
        // Both inputs are passed and store picks the one that fits the source type.
        store(get(n)->data, 0, c.from, c.in_int, c.in_float);
        ASSERT_EQ(vel_vm_convert_container_type(n, c.to, vm), 0);
        expect_shape(n, 1, 1, c.to);
        // The block must match the new width exactly, so narrowing gives memory back and widening
        // leaves no slack.
        EXPECT_EQ(bmem_get_size(get(n)->data), (uint64_t)ELEMENT_SIZES[c.to]);
        // Float results are compared exactly, not within a tolerance. FLOAT32 has 24 significant
        // bits, which is why 16777217 must come out as 16777216 while FLOAT64 keeps it.
        if (is_float_type(c.to))
            EXPECT_EQ(load_float(get(n)->data, 0, c.to), c.out_float) << c.from << " -> " << c.to;
        else
            EXPECT_EQ(load_int(get(n)->data, 0, c.to), c.out_int) << c.from << " -> " << c.to;
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(ConvertTest, EveryPairKeepsEveryElementInPlace)
{
    // Wider and narrower element sizes both convert in the same block; the
    // order of the loop decides whether unread elements survive.
    for (int32_t from = 0; from <= 5; from++)
        for (int32_t to = 0; to <= 5; to++) {
            // Converting to the same type is a separate case, tested in
            // ConversionCodesAndNothingToDo.
            if (from == to) continue;
            const int32_t n = make(5, 3, from);
            // The values run from -7 to 7, which all six types hold exactly, so any difference
            // afterwards means a lost or misplaced element and not rounding.
            for (int i = 0; i < 15; i++)
                store(get(n)->data, i, from, i - 7, i - 7);
            // Going from INT8 to INT64, the first result fills bytes 0 to 7, where sources 1 to 7
            // still wait if the loop runs forwards. Widening therefore has to start at the last
            // element, and narrowing at the first.
            ASSERT_EQ(vel_vm_convert_container_type(n, to, vm), 0);
            expect_shape(n, 5, 3, to);
            EXPECT_EQ(bmem_get_size(get(n)->data), 15u * ELEMENT_SIZES[to]);
            for (int i = 0; i < 15; i++) {
                const double v = is_float_type(to) ? load_float(get(n)->data, i, to)
                                                   : (double)load_int(get(n)->data, i, to);
                EXPECT_EQ(v, i - 7) << from << " -> " << to << " at " << i;
            }
            vel_vm_remove_container(n, vm);
        }
}

TEST_F(ConvertTest, ConversionCodesAndNothingToDo)
{
    const int32_t n = make(2, 2, VEL_INT8);
    void *data = get(n)->data;
    // Asking for the type the container already has succeeds and leaves the very same block in
    // place.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT8, vm), 0);
    EXPECT_EQ(get(n)->data, data);
    // Codes that name no type return 2, which sets them apart from 1, the code for a container
    // that cannot be converted. The values 31 and 33 sit on either side of the accepted 32.
    for (int32_t bad : {6, 31, 33, -1, INT_MIN}) {
        EXPECT_EQ(vel_vm_convert_container_type(n, bad, vm), 2) << bad;
        expect_shape(n, 2, 2, VEL_INT8);
    }
    // 32 is the pixel type, stored as INT32.
    EXPECT_EQ(vel_vm_convert_container_type(n, 32, vm), 0);
    expect_shape(n, 2, 2, VEL_INT32);
    // A number without a container behind it is not an error for conversion: the call does nothing
    // and returns 0. GL_SCREEN is treated the same way.
    for (int32_t none : {-1, 16384, 77, (int)GL_SCREEN})
        EXPECT_EQ(vel_vm_convert_container_type(none, VEL_INT16, vm), 0) << none;

    // The pointer is cleared right after the free, so that the vm does not free the block a second
    // time. A container without data gives 1.
    bmem_free(get(n)->data);
    get(n)->data = nullptr;
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT16, vm), 1);
}

TEST_F(ConvertTest, BorrowedDataIsNeverWrittenPastItsEnd)
{
    // Four INT32 elements in a borrowed buffer with a guard after them.
    struct {
        // The four INT32 fill 16 bytes and a byte array needs no alignment, so the guard starts
        // directly behind them. The first byte written too far changes it.
        int32_t view[4];
        uint8_t guard[16];
    } buf;
    const int32_t in[4] = {1, -2, 300, 70000};
    std::memcpy(buf.view, in, sizeof(in));
    std::memset(buf.guard, 0x5A, sizeof(buf.guard));
    // The container takes buf.view as its data, and the CFLAG_STATIC flag set next marks that
    // memory as borrowed. The flag must be set before the first conversion, since a borrowed
    // buffer can be neither resized nor replaced.
    const int32_t n = vel_vm_new_container(-1, 4, 1, VEL_INT32, buf.view, vm);
    vel_vm_set_container_flags(n, CFLAG_STATIC, vm);

    // Wider elements would not fit: refused, nothing changed.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_FLOAT64, vm), 1);
    expect_shape(n, 4, 1, VEL_INT32);
    EXPECT_EQ(std::memcmp(buf.view, in, sizeof(in)), 0);

    // Narrower elements are converted inside the borrowed bytes.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT16, vm), 0);
    expect_shape(n, 4, 1, VEL_INT16);
    EXPECT_EQ(get(n)->data, buf.view);
    // The buffer now holds four INT16 in its first 8 bytes, so it is copied into an int16_t array
    // to be read. The last value, 70000, has been cut to 4464.
    int16_t out[4];
    std::memcpy(out, buf.view, sizeof(out));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 300);
    EXPECT_EQ(out[3], 4464);
    // Back to the old width is fine again, within the same bytes.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_FLOAT32, vm), 1);
    // The FLOAT32 call before this one is expected to return 1 although the buffer itself has 16
    // bytes: four INT16 elements take up 8, and four FLOAT32 would take 16. INT8 needs only 4 and
    // passes.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT8, vm), 0);
    for (uint8_t g : buf.guard)
        EXPECT_EQ(g, 0x5A);
    // The buffer lives on the stack of this test, so the container has to go before it does;
    // TearDown would otherwise meet a dangling pointer.
    vel_vm_remove_container(n, vm);
}

TEST_F(ConvertTest, NativeRecordsAreNeitherConvertedNorRotated)
{
    const int32_t n = make_bytes({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, VEL_INT8);
    // Marks the bytes as a native record, whose layout would be destroyed by changing or moving
    // elements. The kind is set after the bytes are filled in, so the later comparison has known
    // contents.
    vel_vm_set_container_record_kind(n, VEL_RECORD_MUTEX, vm);
    void *data = get(n)->data;
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT32, vm), 1);
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_FLOAT32, vm), 1);
    // Code 2 is included because a half turn keeps both sizes and could be done in place; it must
    // be refused as well.
    for (uint32_t a : {1u, 2u, 3u})
        EXPECT_EQ(vel_vm_rotate_container(n, a, vm), 1) << a;
    expect_shape(n, 4, 2, VEL_INT8);
    EXPECT_EQ(get(n)->data, data);
    EXPECT_EQ(bytes_of(n), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ConvertTest, TheScreenFollowsEveryChange)
{
    const int32_t n = make(4, 2, VEL_INT32);
    // The vm caches the data pointer and sizes of the screen container. Whatever replaces the
    // block or changes the shape has to refresh that cache, or drawing would go to freed memory.
    vel_vm_set_screen(n, vm);
    ASSERT_EQ(vm->screen_ptr, static_cast<uint32_t *>(get(n)->data));

    // A quarter turn replaces the block and swaps the sizes.
    EXPECT_EQ(vel_vm_rotate_container(n, 1, vm), 0);
    EXPECT_EQ(vm->screen, n);
    EXPECT_EQ(vm->screen_ptr, static_cast<uint32_t *>(get(n)->data));
    // The container was 4 x 2, so the cached sizes must now read 2 x 4.
    EXPECT_EQ(vm->screen_xsize, 2);
    EXPECT_EQ(vm->screen_ysize, 4);

    // Same width: still the screen, on the same block.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_FLOAT32, vm), 0);
    EXPECT_EQ(vm->screen, n);
    EXPECT_EQ(vm->screen_ptr, static_cast<uint32_t *>(get(n)->data));

    // 2-byte elements cannot be drawn into: the old pointer is dropped, not
    // kept pointing into a block that was cut in half.
    EXPECT_EQ(vel_vm_convert_container_type(n, VEL_INT16, vm), 0);
    EXPECT_EQ(vm->screen, -1);
    EXPECT_EQ(vm->screen_ptr, nullptr);

    // Another container leaves the screen alone.
    const int32_t s = make(8, 8, VEL_INT32);
    vel_vm_set_screen(s, vm);
    // Both calls below replace or resize the block of a container that is not the screen, so
    // neither may touch the cached pointer.
    const int32_t other = make(3, 3, VEL_INT32);
    EXPECT_EQ(vel_vm_rotate_container(other, 1, vm), 0);
    EXPECT_EQ(vel_vm_convert_container_type(other, VEL_INT8, vm), 0);
    EXPECT_EQ(vm->screen, s);
    EXPECT_EQ(vm->screen_ptr, static_cast<uint32_t *>(get(s)->data));
}

TEST_F(ConvertTest, TexturesAreQueuedOnConversionAndRotation)
{
    const int32_t a = make(2, 2, VEL_INT32);
    const int32_t b = make(3, 2, VEL_INT32);
    // Two different names make it possible to tell which call queued which texture.
    give_texture(a, 17);
    give_texture(b, 18);
    EXPECT_EQ(vel_vm_convert_container_type(a, VEL_INT8, vm), 0);
    EXPECT_EQ(vel_vm_rotate_container(b, 3, vm), 0);
    // The GL data is gone but opt itself stays, so it can still be read here. The texture is not
    // deleted on the spot; its name goes into the vm's list, in the order of the calls: 17 from
    // the conversion, then 18 from the rotation.
    EXPECT_EQ(get(a)->opt->gl, nullptr);
    EXPECT_EQ(get(b)->opt->gl, nullptr);
    ASSERT_EQ(vm->gl_textures_to_delete_num, 2);
    EXPECT_EQ(vm->gl_textures_to_delete[0], 17u);
    EXPECT_EQ(vm->gl_textures_to_delete[1], 18u);
}

// ---------------------------------------------------------------------------
// zlib

TEST_F(ConvertTest, PackedHeaderAndStream)
{
    const int32_t n = make(3, 2, VEL_INT16);
    // The values go from -2500 to 2500 in steps of 1000, so both signs and both bytes of each
    // element take part.
    for (int i = 0; i < 6; i++)
        store(get(n)->data, i, VEL_INT16, 1000 * i - 2500, 0);
    const std::vector<uint8_t> data = bytes_of(n);
    for (int32_t level :
         {Z_DEFAULT_COMPRESSION, Z_NO_COMPRESSION, Z_BEST_SPEED, Z_BEST_COMPRESSION}) {
        const int32_t p = pack(n, level);
        ASSERT_GE(p, 0);
        const std::vector<uint8_t> packed = bytes_of(p);
        // The header takes 32 bytes, so a result of 32 or fewer could hold no stream, and the
        // iterator arithmetic below would leave the vector.
        ASSERT_GT(packed.size(), 32u);
        EXPECT_EQ(get(p)->xsize, (int32_t)packed.size());
        // The output block must end up cut to the packed length, with no working space left
        // behind.
        EXPECT_EQ(bmem_get_size(get(p)->data), packed.size());
        // The expected header for 3 x 2 INT16: xsize as a little-endian 64-bit word at byte 0,
        // ysize at byte 8, the type code at byte 16, and zeros everywhere else. The compression
        // level must not show in it.
        std::vector<uint8_t> header(32, 0);
        header[0] = 3;
        header[8] = 2;
        header[16] = VEL_INT16;
        EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 32), header);
        // The rest is a plain zlib stream of the data.
        std::vector<uint8_t> out(data.size() + 16);
        // uncompress reads the capacity from out_len and writes back the real length. The 16 spare
        // bytes let a stream with too much data show up as a wrong size in the comparison below.
        uLongf out_len = out.size();
        ASSERT_EQ(uncompress(out.data(), &out_len, packed.data() + 32, packed.size() - 32), Z_OK);
        out.resize(out_len);
        EXPECT_EQ(out, data) << level;
        vel_vm_remove_container(p, vm);
    }
}

TEST_F(ConvertTest, PackAndUnpackRoundTrip)
{
    // The seed is fixed, so the noisy cases use the same bytes on every run.
    std::mt19937 rng(5);
    // Random bytes hardly compress, so the 300 x 300 INT32 case makes about 360000 bytes of packed
    // output. The others cover a single byte, a single row, a single column and an 8-byte type.
    const struct {
        int32_t xs, ys, type;
        bool noisy; // random bytes, so that the packed output grows many times
    } cases[] = {
        {100, 100, VEL_INT32, false}, {300, 300, VEL_INT32, true}, {1, 1, VEL_INT8, false},
        {7, 5, VEL_FLOAT64, true},    {16384, 1, VEL_INT8, true},  {1, 8193, VEL_INT16, true},
    };
    for (const auto &c : cases) {
        const int32_t n = make(c.xs, c.ys, c.type);
        uint8_t *d = static_cast<uint8_t *>(get(n)->data);
        const size_t bytes = (size_t)c.xs * c.ys * ELEMENT_SIZES[c.type];
        // Without noise the data is runs of seven equal bytes, which pack well; the pattern
        // repeats after 7 * 256 = 1792 bytes.
        for (size_t i = 0; i < bytes; i++)
            d[i] = c.noisy ? (uint8_t)rng() : (uint8_t)(i / 7);
        const int32_t p = pack(n);
        ASSERT_GE(p, 0);
        const int32_t u = vel_vm_zlib_unpack_container(p, vm);
        ASSERT_GE(u, 0) << ring();
        expect_shape(u, c.xs, c.ys, c.type);
        // Comparing bytes rather than numbers matters for the random FLOAT64 case, where some
        // patterns may be NaN and would not equal themselves.
        EXPECT_EQ(bytes_of(u), bytes_of(n));
        EXPECT_EQ(bmem_get_size(get(u)->data), bytes);
        vel_vm_remove_container(n, vm);
        vel_vm_remove_container(p, vm);
        vel_vm_remove_container(u, vm);
    }
    // Success must be silent: none of the round trips may have logged a line.
    EXPECT_EQ(ring(), "");
}

TEST_F(ConvertTest, PackRefusals)
{
    // Unlike conversion and rotation, which return 0 here, packing returns a container number and
    // so reports a missing source as -1.
    EXPECT_EQ(vel_vm_zlib_pack_container(-1, -1, vm), -1);
    EXPECT_EQ(vel_vm_zlib_pack_container(16384, -1, vm), -1);
    EXPECT_EQ(vel_vm_zlib_pack_container(50, -1, vm), -1);
    const int32_t n = make(4, 4, VEL_INT8);
    const int before = live_containers();
    // zlib accepts levels -1 to 9, so 10 makes deflateInit return Z_STREAM_ERROR, which is the -2
    // in the log line. The unchanged count shows that no result container was left behind.
    EXPECT_EQ(vel_vm_zlib_pack_container(n, 10, vm), -1);
    EXPECT_NE(ring().find("zlib deflateInit error -2\n"), std::string::npos) << ring();
    EXPECT_EQ(live_containers(), before);
    bmem_free(get(n)->data);
    get(n)->data = nullptr;
    EXPECT_EQ(vel_vm_zlib_pack_container(n, -1, vm), -1);
}

TEST_F(ConvertTest, UnpackNeedsMoreThanAHeader)
{
    const int32_t n = make(10, 10, VEL_INT8);
    std::memset(get(n)->data, 0, 100);
    const int32_t p = pack(n);
    ASSERT_GE(p, 0);
    // 32 bytes are a complete header with no stream after it, and 31 and 1 are cut inside the
    // header. All of them must be refused before anything is inflated.
    for (int32_t len : {32, 31, 1}) {
        const int32_t short_one = make(len, 1, VEL_INT8);
        std::memcpy(get(short_one)->data, get(p)->data, len);
        EXPECT_EQ(vel_vm_zlib_unpack_container(short_one, vm), -1) << len;
    }
    EXPECT_EQ(vel_vm_zlib_unpack_container(-1, vm), -1);
    EXPECT_EQ(vel_vm_zlib_unpack_container(9999, vm), -1);
}

TEST_F(ConvertTest, DamagedOrHostilePackedDataLeavesNothingBehind)
{
    // A good packed 6 x 4 INT32 container to damage.
    const int32_t n = make(6, 4, VEL_INT32);
    for (int i = 0; i < 24; i++)
        store(get(n)->data, i, VEL_INT32, i * 12345, 0);
    const int32_t p = pack(n);
    ASSERT_GE(p, 0);
    const std::vector<uint8_t> good = bytes_of(p);
    const size_t L = good.size();

    // Sizes are written as 64-bit words: the high words must be zero.
    constexpr int64_t KEEP = -1;
    // Describes one way to spoil a good packed container. KEEP is -1, so -1 itself cannot be
    // written as a size, and flip can use 0 for "none" because byte 0 belongs to the header and
    // not to the stream.
    struct damage {
        const char *what;
        int64_t xs, ys;  // new sizes, or KEEP
        int32_t type;    // new type byte, or KEEP
        size_t flip;     // stream byte to invert, or 0
        size_t keep;     // bytes kept of the packed data
        const char *log; // a line the refusal logs, or null
    };
    // The good stream holds 6 * 4 * 4 = 96 bytes. 46341 squared is 2147488281, just above
    // INT32_MAX, and 65536 squared is 2^32, which would wrap to 0 in 32 bits. The two high-word
    // rows have the correct low word, so reading only 32 bits would accept them. Width 7 promises
    // 112 bytes, width 5 promises 80 and INT64 promises 192. Byte 32 is the first of the stream
    // and L - 1 the last of its check value; zlib answers both with -3, Z_DATA_ERROR.
    const damage cases[] = {
        {"xsize 0", 0, KEEP, KEEP, 0, L, "bad container size"},
        {"ysize 0", KEEP, 0, KEEP, 0, L, "bad container size"},
        {"negative xsize", 0xFFFFFFFA, KEEP, KEEP, 0, L, "bad container size"},
        {"xsize high word", 0x100000006, KEEP, KEEP, 0, L, "bad container size"},
        {"ysize high word", KEEP, INT64_MIN + 4, KEEP, 0, L, "bad container size"},
        {"product beyond the element range", 46341, 46341, KEEP, 0, L, "bad container size"},
        {"product beyond 32 bits", 65536, 65536, KEEP, 0, L, "bad container size"},
        {"type 6", KEEP, KEEP, 6, 0, L, nullptr},
        {"type 255", KEEP, KEEP, 255, 0, L, nullptr},
        {"more elements than the stream", 7, KEEP, KEEP, 0, L, "does not match"},
        {"fewer elements than the stream", 5, KEEP, KEEP, 0, L, "does not match"},
        {"wider type than the stream", KEEP, KEEP, VEL_INT64, 0, L, "does not match"},
        {"stream cut short", KEEP, KEEP, KEEP, 0, L - 12, "does not match"},
        {"stream of one byte", KEEP, KEEP, KEEP, 0, 33, "does not match"},
        {"broken stream header", KEEP, KEEP, KEEP, 32, L, "zlib inflate error -3"},
        {"wrong check value", KEEP, KEEP, KEEP, L - 1, L, "zlib inflate error -3"},
        // 46340 x 46340 INT32 is 8.6 GB promised by a few dozen bytes.
        {"a promise no stream can keep", 46340, 46340, KEEP, 0, L, "shorter than its header"},
    };
    // The log keeps a copy of the last message; make it large once, so that
    // the memory counts below see only what the unpacking leaves.
    vel_vm_logf(vm, "%s\n", std::string(300, '-').c_str());
    for (const damage &c : cases) {
        std::vector<uint8_t> bad(good.begin(), good.begin() + c.keep);
        // Writes a little-endian word at any offset. The cast to unsigned makes the shift well
        // defined for negative values. 0x100000006 becomes the bytes 6, 0, 0, 0, 1, 0, 0, 0.
        const auto put64 = [&](size_t at, int64_t v) {
            for (int k = 0; k < 8; k++)
                bad[at + k] = (uint8_t)((uint64_t)v >> (8 * k));
        };
        if (c.xs != KEEP) put64(0, c.xs);
        if (c.ys != KEEP) put64(8, c.ys);
        if (c.type != KEEP) bad[16] = (uint8_t)c.type;
        // Inverting all eight bits guarantees that the byte really changes, whatever it was.
        if (c.flip) bad[c.flip] ^= 0xFF;
        const int32_t b = make_bytes(bad, (int32_t)bad.size(), 1, VEL_INT8);
        // Both counts are taken after the damaged container exists, so they cover the unpacking
        // alone. Live containers and used bytes are checked separately, since a block can leak
        // without a slot staying in use.
        const int before = live_containers();
        const uint64_t used = bmem_get_usage();
        EXPECT_EQ(vel_vm_zlib_unpack_container(b, vm), -1) << c.what;
        EXPECT_EQ(live_containers(), before) << c.what;
        EXPECT_EQ(bmem_get_usage(), used) << c.what;
        if (c.log) {
            EXPECT_NE(ring().find(c.log), std::string::npos) << c.what << ": " << ring();
        }
        vel_vm_remove_container(b, vm);
    }
}

TEST_F(ConvertTest, UnpackAcceptsAStreamWhoseInputEndsAfterTheData)
{
    // The input may end before the check value: the data is all there, so
    // the end of the input is no error.
    const int32_t n = make(3, 3, VEL_INT16);
    // The largest value is 8 * 3001 = 24008, which still fits INT16.
    for (int i = 0; i < 9; i++)
        store(get(n)->data, i, VEL_INT16, i * 3001, 0);
    // Without compression zlib stores the data as it is, so the final four bytes are purely the
    // Adler-32 check value and cutting them loses no data.
    const int32_t p = pack(n, Z_NO_COMPRESSION);
    std::vector<uint8_t> packed = bytes_of(p);
    // This is the counterpart of the "stream cut short" case above: there 12 bytes go, which
    // reaches past the check value into the stream, and the result is refused.
    packed.resize(packed.size() - 4);
    const int32_t cut = make_bytes(packed, (int32_t)packed.size(), 1, VEL_INT8);
    const int32_t u = vel_vm_zlib_unpack_container(cut, vm);
    ASSERT_GE(u, 0) << ring();
    expect_shape(u, 3, 3, VEL_INT16);
    // The data has to be complete and correct even though the check value was never seen.
    EXPECT_EQ(bytes_of(u), bytes_of(n));
}

// ---------------------------------------------------------------------------
// Rotation

TEST_F(ConvertTest, RotationLayouts)
{
    // 1 2 3 / 4 5 6, in each element width.
    const struct {
        uint32_t angle;
        int32_t xs, ys;
        std::vector<int> out;
    } cases[] = {
        {1, 2, 3, {4, 1, 5, 2, 6, 3}},           {3, 2, 3, {3, 6, 2, 5, 1, 4}},
        {2, 3, 2, {6, 5, 4, 3, 2, 1}},           {5, 2, 3, {4, 1, 5, 2, 6, 3}},
        {0, 3, 2, {1, 2, 3, 4, 5, 6}},           {4, 3, 2, {1, 2, 3, 4, 5, 6}},
        {0xFFFFFFFFu, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    for (int32_t type : {VEL_INT8, VEL_INT16, VEL_INT32, VEL_FLOAT64})
        for (const auto &c : cases) {
            const int32_t n = make(3, 2, type);
            for (int i = 0; i < 6; i++)
                store(get(n)->data, i, type, i + 1, i + 1);
            ASSERT_EQ(vel_vm_rotate_container(n, c.angle, vm), 0);
            expect_shape(n, c.xs, c.ys, type);
            // Rotation moves elements without adding any, so the block must keep its exact size
            // even when it is replaced.
            EXPECT_EQ(bmem_get_size(get(n)->data), 6u * ELEMENT_SIZES[type]);
            std::vector<int> got;
            for (int i = 0; i < 6; i++)
                got.push_back(is_float_type(type) ? (int)load_float(get(n)->data, i, type)
                                                  : (int)load_int(get(n)->data, i, type));
            EXPECT_EQ(got, c.out) << "type " << type << " angle " << c.angle;
            vel_vm_remove_container(n, vm);
        }
}

TEST_F(ConvertTest, LargeRotationsMatchTheMapping)
{
    // Sizes that are no multiple of the tiles inside.
    const int32_t X = 71, Y = 45;
    const int32_t n = make(X, Y, VEL_INT32);
    // Each element holds its own index, y * X + x, so a wrong value tells directly where it came
    // from.
    for (int i = 0; i < X * Y; i++)
        store(get(n)->data, i, VEL_INT32, i, 0);
    ASSERT_EQ(vel_vm_rotate_container(n, 1, vm), 0);
    expect_shape(n, Y, X, VEL_INT32);
    // A clockwise turn sends the element at (x, y) to column Y - 1 - y of row x, in rows now Y
    // long. Element 0 lands at index 44, the end of the first row.
    for (int y = 0; y < Y; y++)
        for (int x = 0; x < X; x++)
            ASSERT_EQ(load_int(get(n)->data, (Y - 1 - y) + (int64_t)x * Y, VEL_INT32), y * X + x);
    // Code 3 undoes code 1, so every element must be back at its own index. The second turn by 3
    // then starts from the original picture.
    ASSERT_EQ(vel_vm_rotate_container(n, 3, vm), 0);
    expect_shape(n, X, Y, VEL_INT32);
    for (int i = 0; i < X * Y; i++)
        ASSERT_EQ(load_int(get(n)->data, i, VEL_INT32), i);
    ASSERT_EQ(vel_vm_rotate_container(n, 3, vm), 0);
    // Anticlockwise, (x, y) goes to column y of row X - 1 - x. Element 0 lands at the start of the
    // last row, index 70 * 45 = 3150.
    for (int y = 0; y < Y; y++)
        for (int x = 0; x < X; x++)
            ASSERT_EQ(load_int(get(n)->data, y + (int64_t)(X - 1 - x) * Y, VEL_INT32), y * X + x);
}

TEST_F(ConvertTest, RotationCodesAndBorrowedData)
{
    // As with conversion, a number without a container is no error, while a container whose data
    // is missing gives 1.
    EXPECT_EQ(vel_vm_rotate_container(-1, 1, vm), 0);
    EXPECT_EQ(vel_vm_rotate_container(16384, 1, vm), 0);
    EXPECT_EQ(vel_vm_rotate_container(321, 1, vm), 0);
    const int32_t empty = make(2, 2, VEL_INT8);
    bmem_free(get(empty)->data);
    get(empty)->data = nullptr;
    EXPECT_EQ(vel_vm_rotate_container(empty, 1, vm), 1);

    // Borrowed data keeps its address: the turned picture goes back into
    // the same bytes, and nothing past them is touched.
    struct {
        // Both members are byte arrays, so the guard follows the six picture bytes without a gap.
        uint8_t view[6];
        uint8_t guard[10];
    } buf = {{1, 2, 3, 4, 5, 6}, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
    const int32_t n = vel_vm_new_container(-1, 3, 2, VEL_INT8, buf.view, vm);
    vel_vm_set_container_flags(n, CFLAG_STATIC, vm);
    EXPECT_EQ(vel_vm_rotate_container(n, 1, vm), 0);
    expect_shape(n, 2, 3, VEL_INT8);
    EXPECT_EQ(get(n)->data, buf.view);
    EXPECT_EQ(std::vector<uint8_t>(buf.view, buf.view + 6),
              (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
    // The sizes are 2 x 3 by now. A half turn keeps them and just reverses the six bytes left by
    // the quarter turn.
    EXPECT_EQ(vel_vm_rotate_container(n, 2, vm), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.view, buf.view + 6),
              (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
    for (uint8_t g : buf.guard)
        EXPECT_EQ(g, 9);
    // Removed before the stack buffer it refers to goes out of scope.
    vel_vm_remove_container(n, vm);
}

TEST_F(ConvertTest, RawBlockRotation)
{
    const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
    // The source has to be an engine block, because vel_vm_rotate_block may replace it with a new
    // one, and bmem_get_size is asked about it later.
    const auto block = [&] {
        void *b = bmem_new(sizeof(in), "test");
        std::memcpy(b, in, sizeof(in));
        return b;
    };
    const auto as_vector = [](const void *p) {
        const uint16_t *v = static_cast<const uint16_t *>(p);
        return std::vector<int>(v, v + 6);
    };

    // Into a destination: the source and its pointer stay as they were.
    void *data = block();
    // Remembers the first address, to tell a call that left the block alone from one that replaced
    // it.
    void *const original = data;
    int32_t xs = 3, ys = 2;
    uint16_t dest[6] = {};
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 1, dest), 0);
    EXPECT_EQ(data, original);
    EXPECT_EQ(as_vector(data), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(as_vector(dest), (std::vector<int>{4, 1, 5, 2, 6, 3}));
    EXPECT_EQ(xs, 2);
    EXPECT_EQ(ys, 3);

    // The sizes now describe the destination; the source is still 3 x 2.
    xs = 3;
    // The call overwrote xs and ys with 2 and 3. Passing those on with the unturned source would
    // describe the wrong picture, so the caller has to put them back.
    ys = 2;

    // Without a destination, a quarter turn replaces the block.
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 3, nullptr), 0);
    // The old block is released by the call itself: this test frees just the final one, and
    // TearDown would count the other. From here on, original may no longer be read.
    EXPECT_NE(data, original);
    EXPECT_EQ(as_vector(data), (std::vector<int>{3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(xs, 2);
    EXPECT_EQ(ys, 3);
    EXPECT_EQ(bmem_get_size(data), sizeof(in));

    // A half turn works in place, or into the destination; sizes stay.
    void *before = data;
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 2, nullptr), 0);
    EXPECT_EQ(data, before);
    EXPECT_EQ(as_vector(data), (std::vector<int>{4, 1, 5, 2, 6, 3}));
    // Code 6 has the low bits of 2, so it is a half turn. With a destination the source must stay
    // as it was, and two half turns bring dest back to the order data had before both.
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 6, dest), 0);
    EXPECT_EQ(as_vector(data), (std::vector<int>{4, 1, 5, 2, 6, 3}));
    EXPECT_EQ(as_vector(dest), (std::vector<int>{3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(xs, 2);
    EXPECT_EQ(ys, 3);

    // The source given as its own destination still turns correctly.
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 1, data), 0);
    // The 2 x 3 source 4 1 / 5 2 / 6 3 turns clockwise into 6 5 4 / 3 2 1. Passing a destination
    // means the block is not replaced, so the address has to stay the same.
    EXPECT_EQ(data, before);
    EXPECT_EQ(as_vector(data), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(xs, 3);
    EXPECT_EQ(ys, 2);

    // Code 0 copies into a destination and otherwise does nothing.
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, VEL_INT16, 4, dest), 0);
    EXPECT_EQ(as_vector(dest), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    // Code 4 has the low bits of 0, so the sizes are not swapped.
    EXPECT_EQ(xs, 3);

    // Refusals touch nothing.
    void *null_data = nullptr;
    // Covers a null block, a null pointer to the block, and the first type code past the valid
    // ones. All return -1.
    EXPECT_EQ(vel_vm_rotate_block(&null_data, &xs, &ys, VEL_INT16, 1, nullptr), -1);
    EXPECT_EQ(vel_vm_rotate_block(nullptr, &xs, &ys, VEL_INT16, 1, nullptr), -1);
    EXPECT_EQ(vel_vm_rotate_block(&data, &xs, &ys, 6, 1, nullptr), -1);
    // 65536 x 65536 is 2^32 elements, a product that would wrap to 0 in 32 bits. The variables are
    // separate from xs, so the check below still sees whether the earlier refusals changed it.
    int32_t zero = 0, huge = 65536;
    EXPECT_EQ(vel_vm_rotate_block(&data, &zero, &ys, VEL_INT16, 1, nullptr), -1);
    EXPECT_EQ(vel_vm_rotate_block(&data, &huge, &huge, VEL_INT16, 1, nullptr), -1);
    EXPECT_EQ(data, before);
    EXPECT_EQ(xs, 3);
    // The block belongs to the test and not to the vm, so it has to be freed here.
    bmem_free(data);
}

} // namespace
