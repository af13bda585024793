// The container store: numbering, creation limits, removal, clones, fills, accessors,
// properties, native records, text and concurrent use of the table.
#include "lang/vm/vm_container.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/mem.h"
#include "lang/vm/vm_anim.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

namespace {

// The trailing newline is part of both texts. One test compares the memory message with the exact
// tail of the log, so a change in wording or line ending on either side fails there.
const char MSG_FULL[] = "Can't create a new container. All slots (16384) are busy.\n";
const char MSG_MEMORY[] = "Can't create a new container. Memory allocation error.\n";

// Each test gets its own machine, created between test_base_start and test_base_stop, so container
// numbers begin at 0 and every block the test or the store leaves behind counts against that test.
// The helpers below reach the store through vm.
class ContainerTest : public ::testing::Test {
  protected:
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        test_base_start();
        // The machine lives in a raw block from bmem_new, which runs no constructor. vel_vm_init
        // has to succeed before any helper uses it.
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "test"));
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(vel_vm_init(vm), 0);
    }
    // Runs after a failed SetUp or test body too, so vm may be null here. The machine and its
    // block have to go before test_base_stop counts what is left, otherwise they would be reported
    // as leaks.
    void TearDown() override
    {
        if (vm) vel_vm_deinit(vm);
        bmem_free(vm);
        // Whatever test_base_stop prints is captured and dropped. Only its return value decides
        // the result, and anything but 0 fails the test that has just run.
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    // Copies the log into a std::string and frees the block at once, since the text belongs to the
    // caller and would otherwise show up in the leak check. A null log reads as empty text.
    std::string log_text()
    {
        char *t = vel_vm_get_log_text(vm);
        std::string s = t ? t : "";
        bmem_free(t);
        return s;
    }
    bool logged(const std::string &message)
    {
        return log_text().find(message) != std::string::npos;
    }

    // The argument order differs from vel_vm_new_container: the number comes near the end so that
    // it can default to -1, which lets the store choose. With null data the store allocates the
    // block, otherwise it adopts the one passed in.
    int32_t make(int32_t xsize, int32_t ysize, int32_t type, int32_t number = -1,
                 void *data = nullptr)
    {
        return vel_vm_new_container(number, xsize, ysize, type, data, vm);
    }
    vel_vm_container *get(int32_t n) { return vel_vm_get_container(n, vm); }

    // Element k of a container as a double, whatever its type.
    double element(int32_t n, int64_t k)
    {
        // Reads the data directly, without the accessors under test and without their checks. The
        // container must exist and k must lie inside it.
        const vel_vm_container *c = get(n);
        switch (c->type) {
        case VEL_INT8:
            return static_cast<int8_t *>(c->data)[k];
        case VEL_INT16:
            return static_cast<int16_t *>(c->data)[k];
        case VEL_INT32:
            return static_cast<int32_t *>(c->data)[k];
        case VEL_INT64:
            // A double holds integers exactly up to 2^53, which is far above the values the tests
            // store.
            return (double)static_cast<int64_t *>(c->data)[k];
        case VEL_FLOAT32:
            return static_cast<float *>(c->data)[k];
        case VEL_FLOAT64:
            return static_cast<double *>(c->data)[k];
        }
        // NAN compares unequal to everything, itself included, so an unexpected type fails the
        // caller's EXPECT_EQ instead of matching by chance.
        return NAN;
    }

    void set_float_prop(int32_t n, const char *name, float f)
    {
        vel_vm_value v;
        // The value is 8 bytes and a float fills only 4 of them, so raw is cleared first to leave
        // no undefined bytes in the rest.
        v.raw = 0;
        v.f = f;
        vel_vm_set_container_property(n, name, -1, 1, v, vm);
    }
    // A hash of -1 makes the lookup go by the name's own hash. Passing another value stands in for
    // a hash that was computed earlier, right or wrong. The 0 in the call is the type byte for an
    // integer; floats pass 1.
    void set_int_prop(int32_t n, const char *name, int32_t i, int32_t hash = -1)
    {
        vel_vm_value v;
        v.raw = 0;
        v.i = i;
        vel_vm_set_container_property(n, name, hash, 0, v, vm);
    }
    // Counts symbols by dividing the size of the list block by the size of one entry. The list is
    // a block of its own and is freed here. A container without an optional record has 0
    // properties.
    size_t prop_count(int32_t n)
    {
        const vel_vm_container *c = get(n);
        if (!c || !c->opt) return 0;
        vel_symtab_list_entry *list = vel_symtab_get_list(&c->opt->props);
        const size_t count = list ? bmem_get_size(list) / sizeof(vel_symtab_list_entry) : 0;
        bmem_free(list);
        return count;
    }
};

// vel_vm_clean_container takes its fill value as an int32, so a float travels as its bit pattern.
// 1.0f, for example, becomes 0x3F800000 and not the integer 1.
int32_t float_bits(float f)
{
    int32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Blocks keep the first 15 characters of their allocator's name.
std::string tag_of(const void *block)
{
    return bmem_get_name(block);
}
// Cuts an expected name the way the block tags are cut. Names that agree in their first 15
// characters give equal tags: vel_vm_clone_container and vel_vm_clone_container_hdata both become
// vel_vm_clone_co.
std::string tag(const char *name)
{
    return std::string(name).substr(0, 15);
}

TEST_F(ContainerTest, FreedNumberIsHandedOutNext)
{
    for (int32_t k = 0; k < 5; k++)
        ASSERT_EQ(make(2, 2, VEL_INT32), k);
    EXPECT_EQ(make(2, 2, VEL_INT32), 5);
    // Numbers 0, 1, 3, 4 and 5 stay occupied. The next creation must fill the gap at 2, and the
    // one after that must step over the occupied slots to reach 6.
    vel_vm_remove_container(2, vm);
    EXPECT_EQ(get(2), nullptr);
    EXPECT_EQ(make(2, 2, VEL_INT32), 2);
    EXPECT_EQ(make(2, 2, VEL_INT32), 6);
}

TEST_F(ContainerTest, NewContainerHeaderAndDataSize)
{
    // Type 32 is accepted as another way to ask for 32-bit integers. The header then holds
    // VEL_INT32, so code that reads c->type never meets 32.
    struct {
        int32_t type;
        int32_t stored;
        int esize;
    } cases[] = {
        {VEL_INT8, VEL_INT8, 1},   {VEL_INT16, VEL_INT16, 2},     {VEL_INT32, VEL_INT32, 4},
        {VEL_INT64, VEL_INT64, 8}, {VEL_FLOAT32, VEL_FLOAT32, 4}, {VEL_FLOAT64, VEL_FLOAT64, 8},
        {32, VEL_INT32, 4}};
    for (const auto &t : cases) {
        const int32_t n = make(3, 5, t.type);
        ASSERT_GE(n, 0) << t.type;
        const vel_vm_container *c = get(n);
        EXPECT_EQ(c->type, t.stored);
        EXPECT_EQ(c->xsize, 3);
        EXPECT_EQ(c->ysize, 5);
        EXPECT_EQ(c->size, 15);
        EXPECT_EQ(c->flags, 0);
        EXPECT_EQ(c->key, 0u);
        EXPECT_EQ(c->alpha, -1);
        EXPECT_EQ(c->opt, nullptr);
        EXPECT_EQ(c->record_kind, VEL_RECORD_NONE);
        EXPECT_EQ(vel_vm_element_size(c->type), t.esize);
        // The block is exactly as large as the elements need: 3 x 5 elements of VEL_INT16 take 15
        // * 2 = 30 bytes, with no padding.
        EXPECT_EQ(bmem_get_size(c->data), 15u * t.esize);
        EXPECT_EQ(tag_of(c->data), tag("vel_vm_new_container"));
        EXPECT_EQ(tag_of(c), tag("vel_vm_new_container"));
        vel_vm_remove_container(n, vm);
    }
}

TEST_F(ContainerTest, BadSizesAndTypesAreRefusedWithoutAMessage)
{
    // The type cases sit just outside the accepted values: -1 and 6 around the plain types, 31 and
    // 33 around the special value 32. The last three cases have a valid type and a zero or
    // negative size.
    struct {
        int32_t xsize, ysize, type;
    } cases[] = {{1, 1, 6}, {1, 1, 31}, {1, 1, 33}, {1, 1, -1}, {0, 1, 0}, {1, 0, 0}, {-3, 4, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(make(c.xsize, c.ysize, c.type), -1) << c.type;
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(vel_vm_element_size(6), 0);
    EXPECT_EQ(vel_vm_element_size(-1), 0);
    // Getting number 0 shows that none of the refused calls used up a slot.
    EXPECT_EQ(make(1, 1, VEL_INT8), 0);
}

// Element counts past what an int32 index addresses, and byte sizes that
// would wrap in 32 bits, are memory errors, not tiny blocks.
TEST_F(ContainerTest, OversizedContainersAreMemoryErrors)
{
    // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty container.
    // 46341 squared exceeds INT32_MAX, 2147483647, by only 4634, so it tests the limit closely.
    struct {
        int32_t xsize, ysize, type;
    } cases[] = {{65536, 65536, VEL_INT8},
                 {46341, 46341, VEL_INT8}, // 2147488281 elements
                 {INT32_MAX, INT32_MAX, VEL_FLOAT64},
                 {INT32_MAX, 2, VEL_INT16}};
    for (const auto &c : cases) {
        vel_vm_log("-\n", vm); // so that the repeated message is taken each time
        EXPECT_EQ(make(c.xsize, c.ysize, c.type), -1) << c.xsize << "x" << c.ysize;
        const std::string log = log_text();
        // The message has to be the very last thing logged. The log must be at least as long as
        // the message, because a negative difference would wrap in size_t and make substr throw.
        EXPECT_EQ(log.substr(log.size() - std::strlen(MSG_MEMORY)), MSG_MEMORY);
    }
    // Nothing was taken: the first number is still free.
    EXPECT_EQ(make(1, 1, VEL_INT8), 0);

    // The largest count an index addresses is accepted (with its own data,
    // so the test allocates nothing big).
    void *own = bmem_new(16, "test");
    // Only the header claims this many elements, while the block behind it has 16 bytes. No fill,
    // clone or element access beyond those bytes may be made on this container.
    const int32_t n = make(46340, 46340, VEL_INT8, -1, own); // 2147395600 elements
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->size, 2147395600);
    EXPECT_EQ(get(n)->data, own);
    vel_vm_remove_container(n, vm); // frees the adopted block
}

TEST_F(ContainerTest, RequestedNumbersOutOfRangeOrOccupiedAreRefused)
{
    // Valid numbers run from 0 to 16383, so 16384 is the first one out of range and 16383, tried
    // below, is the last slot.
    EXPECT_EQ(make(1, 1, VEL_INT8, 16384), -1);
    EXPECT_EQ(make(1, 1, VEL_INT8, INT32_MAX), -1);
    EXPECT_EQ(make(1, 1, VEL_INT8, 16383), 16383);
    EXPECT_EQ(make(1, 1, VEL_INT8, 7), 7);
    // A requested number leaves the hint alone.
    EXPECT_EQ(make(1, 1, VEL_INT8), 0);

    // The container in an occupied slot stays as it was, and the data
    // offered for the refused one still belongs to the caller.
    vel_vm_set_container_int_value(7, 0, 42, vm);
    void *old_data = get(7)->data;
    void *offered = bmem_new(4, "test");
    // The size differs from the 1 x 1 container already in slot 7, so a replaced header would show
    // up in xsize as well as in the data pointer.
    EXPECT_EQ(make(2, 2, VEL_INT8, 7, offered), -1);
    EXPECT_EQ(get(7)->data, old_data);
    EXPECT_EQ(get(7)->xsize, 1);
    EXPECT_EQ(vel_vm_get_container_int_value(7, 0, vm), 42);
    // A refused creation does not take over the block. Freeing it here would be a double free if
    // the store had released it, and leaving it out would be a leak.
    bmem_free(offered);
}

TEST_F(ContainerTest, FullTableRefusesWithTheBusyMessage)
{
    // The numbers come out in order from 0, and the loop ends with every slot taken.
    for (int32_t k = 0; k < VEL_MAX_CONTAINERS; k++)
        ASSERT_EQ(make(1, 1, VEL_INT8), k);
    EXPECT_EQ(make(1, 1, VEL_INT8), -1);
    EXPECT_TRUE(logged(MSG_FULL));
    // Slot 100 is occupied like all the others, so asking for a number does not get round a full
    // table.
    EXPECT_EQ(make(1, 1, VEL_INT8, 100), -1);
    // The only free slot now lies in the middle of the table, so the search has to find it there.
    // Once it is taken the table is full again.
    vel_vm_remove_container(9000, vm);
    EXPECT_EQ(make(1, 1, VEL_INT8), 9000);
    EXPECT_EQ(make(1, 1, VEL_INT8), -1);
}

TEST_F(ContainerTest, RemovingTheScreenLeavesNoScreen)
{
    const int32_t other = make(2, 2, 32);
    const int32_t scr = make(4, 3, 32);
    vel_vm_set_screen(scr, vm);
    ASSERT_EQ(vm->screen, scr);
    // screen_ptr is the data pointer of the screen container, kept beside its number. Both must be
    // reset when that container goes, or the pointer would lead to freed memory.
    ASSERT_EQ(vm->screen_ptr, get(scr)->data);
    vel_vm_remove_container(other, vm);
    EXPECT_EQ(vm->screen, scr);
    vel_vm_remove_container(scr, vm);
    EXPECT_EQ(vm->screen, -1);
    EXPECT_EQ(vm->screen_ptr, nullptr);
}

TEST_F(ContainerTest, RemovalIgnoresBadNumbersAndKeepsStaticData)
{
    vel_vm_remove_container(-1, vm);
    vel_vm_remove_container(16384, vm);
    vel_vm_remove_container(5, vm); // empty
    vel_vm_remove_container(0, nullptr);

    uint8_t *own = static_cast<uint8_t *>(bmem_new(8, "test"));
    const int32_t n = make(8, 1, VEL_INT8, -1, own);
    ASSERT_GE(n, 0);
    // CFLAG_STATIC marks the data as borrowed: removal drops the container but leaves the block to
    // its owner.
    vel_vm_set_container_flags(n, CFLAG_STATIC, vm);
    vel_vm_remove_container(n, vm);
    own[7] = 1; // still ours
    bmem_free(own);
    vel_vm_remove_container(n, vm); // twice is harmless
}

// The removal line appears only with mem_debug set, and containers flagged CFLAG_SYSTEM are left
// out of it. The logged size is the element count, so a 3 x 4 container of VEL_FLOAT32 reports 12
// and not 48 bytes.
TEST_F(ContainerTest, MemoryDebugLogsRemovalsExceptSystemContainers)
{
    vm->mem_debug = 1;
    const int32_t sys = make(2, 2, VEL_INT8);
    const int32_t n = make(3, 4, VEL_FLOAT32);
    vel_vm_set_container_flags(sys, CFLAG_SYSTEM, vm);
    vel_vm_remove_container(sys, vm);
    EXPECT_EQ(log_text().find("Container removed"), std::string::npos);
    vel_vm_remove_container(n, vm);
    EXPECT_TRUE(logged("Container removed: " + std::to_string(n) + "; size:12; type:4;\n"));
}

TEST_F(ContainerTest, CleanStoresConvertedValuesInTheClippedRange)
{
    // is_float selects which of f and i is the fill value. Expected elements of 9 come from the
    // first fill and mark what the second must not touch. Storing 300 as VEL_INT8 keeps 300 - 256
    // = 44, while 3e9 is clamped to INT32_MAX and NAN becomes 0.
    struct {
        int32_t type;
        uint8_t is_float;
        float f;
        int32_t i;
        int32_t offset, count;
        double expect[5];
    } cases[] = {
        {VEL_INT16, 1, 2.7f, 0, 0, -1, {2, 2, 2, 2, 2}},
        {VEL_FLOAT32, 0, 0, 3, 0, -1, {3.0, 3.0, 3.0, 3.0, 3.0}},
        {VEL_INT32, 0, 0, 7, 2, -1, {9, 9, 7, 7, 7}}, // a negative count fills to the end
        {VEL_INT32, 0, 0, 7, -5, 3, {9, 9, 9, 9, 9}}, // a negative offset fills nothing
        {VEL_INT32, 0, 0, 7, 5, 1, {9, 9, 9, 9, 9}},  // offset at the end
        {VEL_INT32, 0, 0, 7, 3, 10, {9, 9, 9, 7, 7}}, // count cut at the end
        {VEL_INT32, 0, 0, 7, 3, INT32_MAX, {9, 9, 9, 7, 7}},
        {VEL_INT32, 0, 0, 7, 1, 0, {9, 9, 9, 9, 9}},
        {VEL_INT8, 0, 0, 300, 0, 2, {44, 44, 9, 9, 9}},   // low bits
        {VEL_INT32, 1, -2.7f, 0, 0, 1, {-2, 9, 9, 9, 9}}, // toward zero
        {VEL_INT32, 1, 3e9f, 0, 0, 1, {2147483647, 9, 9, 9, 9}},
        {VEL_INT32, 1, NAN, 0, 4, 1, {9, 9, 9, 9, 0}},
        {VEL_FLOAT32, 0, 0, 0, 1, 2, {9, 0, 0, 9, 9}}, // integer 0 clears the bytes
        {VEL_INT64, 0, 0, -3, 0, -1, {-3, -3, -3, -3, -3}},
        {VEL_INT64, 1, -1.5f, 0, 3, 2, {9, 9, 9, -1, -1}},
        {VEL_FLOAT64, 1, 0.5f, 0, 0, 2, {0.5, 0.5, 9, 9, 9}},
        {VEL_FLOAT64, 0, 0, -4, 4, 1, {9, 9, 9, 9, -4}},
    };
    for (const auto &t : cases) {
        const int32_t n = make(5, 1, t.type);
        ASSERT_GE(n, 0);
        // Fills all five elements with 9 first. A new container's contents are not relied on, and
        // an untouched element can be told from one set to 0.
        vel_vm_clean_container(n, 0, 9, 0, -1, vm);
        vel_vm_clean_container(n, t.is_float, t.is_float ? float_bits(t.f) : t.i, t.offset, t.count,
                               vm);
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(element(n, k), t.expect[k]) << "type " << t.type << " offset " << t.offset
                                                  << " count " << t.count << " element " << k;
        vel_vm_remove_container(n, vm);
    }
    const int32_t f = make(1, 1, VEL_FLOAT32);
    vel_vm_clean_container(f, 0, 3, 0, 1, vm);
    // The integer 3 must arrive as the number 3.0. Copying its bits into the float would leave a
    // tiny denormal value instead.
    EXPECT_EQ(static_cast<float *>(get(f)->data)[0], 3.0f);
    vel_vm_clean_container(f + 1, 0, 3, 0, 1, vm); // no such container
    vel_vm_clean_container(-1, 0, 3, 0, 1, vm);
}

TEST_F(ContainerTest, ElementAccessorsConvertPerTypeAndStayInBounds)
{
    // Integers narrow by keeping the low bits: 200 - 256 = -56 and 40000 - 65536 = -25536. Floats
    // drop their fraction and are clamped, so 1e20 is stored as INT32_MAX, which reads back as
    // 2147483648.0f because float cannot hold 2147483647. For the same reason 16777217, which is
    // 2^24 + 1, comes back as 16777216.
    struct {
        int32_t type;
        int32_t set_int;
        int32_t read_int;
        float set_float;
        float read_float;
        int32_t read_int_of_float;
    } cases[] = {
        {VEL_INT8, 200, -56, -3.9f, -3.0f, -3}, // sign-extended low bits
        {VEL_INT16, 40000, -25536, 2.9f, 2.0f, 2},
        {VEL_INT32, -7, -7, 1e20f, 2147483648.0f, INT32_MAX},
        {VEL_INT64, -7, -7, -2.5f, -2.0f, -2},
        {VEL_FLOAT32, 16777217, 16777216, -2.9f, -2.9f, -2},
        {VEL_FLOAT64, 5, 5, 0.1f, 0.1f, 0},
    };
    for (const auto &t : cases) {
        const int32_t n = make(2, 2, t.type);
        ASSERT_GE(n, 0);
        // Zeroes all four elements. The writes below go to 1 and 2, so elements 0 and 3 must still
        // be 0 at the end of the round.
        vel_vm_clean_container(n, 0, 0, 0, -1, vm);
        vel_vm_set_container_int_value(n, 1, t.set_int, vm);
        EXPECT_EQ(vel_vm_get_container_int_value(n, 1, vm), t.read_int) << t.type;
        vel_vm_set_container_float_value(n, 2, t.set_float, vm);
        EXPECT_EQ(vel_vm_get_container_float_value(n, 2, vm), t.read_float) << t.type;
        EXPECT_EQ(vel_vm_get_container_int_value(n, 2, vm), t.read_int_of_float) << t.type;

        // Indexes at or past the end, and negative ones, read 0 and write nothing.
        for (int64_t bad : {int64_t{4}, int64_t{5}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
            // An index cut to 32 bits would slip through here: INT64_MIN becomes 0 and would write
            // to element 0, which is checked after the loop. The comparison has to use all 64
            // bits.
            vel_vm_set_container_int_value(n, bad, 99, vm);
            vel_vm_set_container_float_value(n, bad, 99.0f, vm);
            EXPECT_EQ(vel_vm_get_container_int_value(n, bad, vm), 0);
            EXPECT_EQ(vel_vm_get_container_float_value(n, bad, vm), 0.0f);
        }
        EXPECT_EQ(element(n, 0), 0.0);
        EXPECT_EQ(element(n, 3), 0.0);
        vel_vm_remove_container(n, vm);
    }
    // Each round removed its container, so number 0 is an empty slot by now and reads as 0.
    EXPECT_EQ(vel_vm_get_container_int_value(0, 0, vm), 0);
    EXPECT_EQ(vel_vm_get_container_float_value(-1, 0, vm), 0.0f);
    EXPECT_EQ(vel_vm_get_container_data(16384, vm), nullptr);
}

TEST_F(ContainerTest, FlagsKeyColourAndAlpha)
{
    const int32_t n = make(2, 2, 32);
    const int32_t a = make(2, 2, VEL_INT8);
    vel_vm_set_container_flags(n, CFLAG_GL_NICEST | CFLAG_INTERP, vm);
    EXPECT_EQ(vel_vm_get_container_flags(n, vm), CFLAG_GL_NICEST | CFLAG_INTERP);
    // Setting a key colour also turns on CFLAG_KEY and keeps the other flags. Removing the key
    // clears only that flag, and the colour value itself stays readable.
    vel_vm_set_container_key_color(n, 0x00FF00FFu, vm);
    EXPECT_EQ(vel_vm_get_container_flags(n, vm), CFLAG_GL_NICEST | CFLAG_INTERP | CFLAG_KEY);
    vel_vm_remove_container_key_color(n, vm);
    EXPECT_EQ(vel_vm_get_container_flags(n, vm), CFLAG_GL_NICEST | CFLAG_INTERP);
    EXPECT_EQ(vel_vm_get_container_key_color(n, vm), 0x00FF00FFu);

    EXPECT_EQ(vel_vm_get_container_alpha(n, vm), -1);
    EXPECT_EQ(vel_vm_get_container_alpha_data(n, vm), nullptr);
    vel_vm_set_container_alpha(n, a, vm);
    EXPECT_EQ(vel_vm_get_container_alpha(n, vm), a);
    EXPECT_EQ(vel_vm_get_container_alpha_data(n, vm), get(a)->data);
    // The link to an alpha container is a plain number that is looked up at each use. A number out
    // of range or without a container therefore gives null data rather than a stale pointer.
    vel_vm_set_container_alpha(n, 16384, vm);
    EXPECT_EQ(vel_vm_get_container_alpha_data(n, vm), nullptr);
    vel_vm_set_container_alpha(n, 500, vm); // an empty slot
    EXPECT_EQ(vel_vm_get_container_alpha_data(n, vm), nullptr);

    // Missing containers give the none results; the alpha number of a
    // missing container is -1, never the real container 0.
    for (int32_t bad : {-1, 16384, 77}) {
        EXPECT_EQ(vel_vm_get_container_flags(bad, vm), 0);
        EXPECT_EQ(vel_vm_get_container_key_color(bad, vm), 0u);
        EXPECT_EQ(vel_vm_get_container_alpha(bad, vm), -1);
        EXPECT_EQ(vel_vm_get_container_alpha_data(bad, vm), nullptr);
        EXPECT_EQ(vel_vm_get_container_hdata(bad, vm), nullptr);
        vel_vm_set_container_flags(bad, 1, vm);
        vel_vm_set_container_key_color(bad, 1, vm);
        vel_vm_set_container_alpha(bad, 1, vm);
    }
    // This container exists but has no optional record, a different path from the missing
    // containers above with the same null result.
    EXPECT_EQ(vel_vm_get_container_hdata(n, vm), nullptr);
}

TEST_F(ContainerTest, PropertiesByNameAndHash)
{
    const int32_t n = make(1, 1, VEL_INT32);
    // Looking up a property works before any has been set: without an optional record the symbol
    // is null and the integer reads as 0.
    EXPECT_EQ(vel_vm_get_container_property(n, "gain", -1, vm), nullptr); // no record yet
    EXPECT_EQ(vel_vm_get_container_int_property(n, "gain", -1, vm), 0);

    // The first property set creates the optional record together with its table. Reading a float
    // property as an integer drops the fraction toward zero, so 2.75 gives 2 and -2.75 gives -2,
    // and 1e20 is clamped to INT32_MAX.
    set_float_prop(n, "gain", 2.75f);
    set_float_prop(n, "pan", -2.75f);
    set_float_prop(n, "huge", 1e20f);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "gain", -1, vm), 2);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "pan", -1, vm), -2);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "huge", -1, vm), INT32_MAX);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "absent", -1, vm), 0);
    ASSERT_NE(get(n)->opt, nullptr);
    EXPECT_EQ(get(n)->opt->props.size, (uint64_t)VEL_PROPS_BUCKETS);

    // The compiler's precomputed hash and the name's own hash find the same
    // symbol; the value keeps all 8 bytes.
    const int32_t h = (int32_t)vel_symtab_hash("frames", VEL_PROPS_BUCKETS);
    vel_vm_value v;
    // The upper half is not zero, so a store that kept only the integer part would fail the raw
    // comparison. The integer read takes the low 32 bits, which are 5.
    v.raw = 0x1234567800000005LL;
    vel_vm_set_container_property(n, "frames", h, 0, v, vm);
    vel_sym *s = vel_vm_get_container_property(n, "frames", -1, vm);
    ASSERT_NE(s, nullptr);
    // The kind follows from the type byte: 0 gives kind 2 for an integer, and 1 gives kind 3 for a
    // float, as the later float write shows.
    EXPECT_EQ(s->kind, 2);
    EXPECT_EQ(s->value.raw, v.raw);
    EXPECT_EQ(vel_vm_get_container_property(n, "frames", h, vm), s);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "frames", h, vm), 5);

    // Setting again changes the kind with the type byte.
    set_float_prop(n, "frames", 1.5f);
    // s was fetched before this write and still shows the new kind, so setting a property updates
    // the existing symbol in place.
    EXPECT_EQ(s->kind, 3);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "frames", -1, vm), 1);

    // A hash that no 53-bucket table has (a damaged compiled-code file)
    // still finds the property and never makes a second one.
    set_int_prop(n, "frames", 8, 5000);
    EXPECT_EQ(vel_vm_get_container_property(n, "frames", INT32_MAX, vm), s);
    EXPECT_EQ(vel_vm_get_container_int_property(n, "frames", 5000, vm), 8);
    // The four are gain, pan, huge and frames. Looking up "absent" added nothing, and neither did
    // the writes with different hashes.
    EXPECT_EQ(prop_count(n), 4u);

    EXPECT_EQ(vel_vm_get_container_property(-1, "frames", -1, vm), nullptr);
    EXPECT_EQ(vel_vm_get_container_int_property(16384, "frames", -1, vm), 0);
}

TEST_F(ContainerTest, TextIsReadInPlaceOrCopiedWithAZero)
{
    const int32_t in_place = make(4, 1, VEL_INT8);
    const int32_t copied = make(4, 1, VEL_INT8);
    // The first text has a zero inside its four bytes and can be used where it lies. The second
    // fills the container to the last byte, so it needs a copy to get a terminator.
    const uint8_t hi[4] = {72, 105, 0, 0};
    const uint8_t full[4] = {72, 105, 33, 46};
    std::memcpy(get(in_place)->data, hi, 4);
    std::memcpy(get(copied)->data, full, 4);

    // Starts from a value the function does not report, which shows that made is written in the
    // in-place case too.
    uint8_t made = 9;
    char *s = vel_vm_make_cstring_from_container(in_place, &made, vm);
    EXPECT_EQ(s, get(in_place)->data);
    EXPECT_EQ(made, 0);

    s = vel_vm_make_cstring_from_container(copied, &made, vm);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, get(copied)->data);
    EXPECT_EQ(made, 1);
    EXPECT_STREQ(s, "Hi!.");
    // Four bytes of text plus the terminating zero.
    EXPECT_EQ(bmem_get_size(s), 5u);
    EXPECT_EQ(tag_of(s), tag("vel_vm_make_cstring_from_container"));
    // A result with made set to 1 belongs to the caller and must be freed. One with made set to 0
    // points into the container and must not be.
    bmem_free(s);

    // A leading zero is an empty text in place; wider elements count in bytes.
    const int32_t empty = make(3, 1, VEL_INT8);
    std::memset(get(empty)->data, 0, 3);
    EXPECT_EQ(vel_vm_make_cstring_from_container(empty, &made, vm), get(empty)->data);
    // Two 16-bit elements hold the same four bytes, so a length taken from the element count would
    // cut the text to "Hi".
    const int32_t wide = make(2, 1, VEL_INT16);
    std::memcpy(get(wide)->data, full, 4);
    s = vel_vm_make_cstring_from_container(wide, &made, vm);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_STREQ(s, "Hi!.");
    bmem_free(s);

    made = 9;
    EXPECT_EQ(vel_vm_make_cstring_from_container(-1, &made, vm), nullptr);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(vel_vm_make_cstring_from_container(99, &made, vm), nullptr);
}

TEST_F(ContainerTest, StrlenStopsAtTheZeroOrTheEnd)
{
    const int32_t a = make(4, 1, VEL_INT8);
    const int32_t b = make(2, 1, VEL_INT16);
    const uint8_t hi[4] = {72, 105, 0, 0};
    const uint8_t full[4] = {72, 105, 33, 46};
    std::memcpy(get(a)->data, hi, 4);
    std::memcpy(get(b)->data, full, 4);
    // Offsets count bytes, not elements: b has only two elements, yet offset 3 is valid and leaves
    // one byte. An offset at or past the end gives 0, and SIZE_MAX checks that the bounds test
    // does not wrap.
    struct {
        int32_t n;
        size_t offset;
        size_t len;
    } cases[] = {{a, 0, 2},   {a, 1, 1},        {a, 2, 0},    {a, 3, 0}, {a, 4, 0},
                 {a, 100, 0}, {a, SIZE_MAX, 0}, {b, 0, 4},    {b, 1, 3}, {b, 3, 1},
                 {b, 4, 0},   {-1, 0, 0},       {16384, 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vel_vm_get_container_strlen(c.n, c.offset, vm), c.len)
            << c.n << " at " << c.offset;
}

// A two-frame animation made by hand, laid out as the frame code keeps it.
void attach_frames(vel_vm_container *c)
{
    // The container needs an optional record already, so callers set a property on it first. The
    // hidden data pointer is simply overwritten, so nothing may be attached there yet. The
    // container owns the blocks afterwards.
    vel_vm_anim_hdata *h =
        static_cast<vel_vm_anim_hdata *>(bmem_new(sizeof(vel_vm_anim_hdata), "test"));
    bmem_zero(h);
    h->kind = VEL_HDATA_ANIM;
    h->frames_num = 2;
    h->frames = static_cast<vel_vm_anim_frame *>(bmem_new(2 * sizeof(vel_vm_anim_frame), "test"));
    // The two frames differ in type, width and stream length, 10 and 11 bytes, so a copy that
    // reused the first frame's values would be noticed. The bytes run from 0 in frame 0 and from
    // 100 in frame 1.
    for (int k = 0; k < 2; k++) {
        h->frames[k].type = k ? VEL_INT8 : -1;
        h->frames[k].xsize = 4 + k;
        h->frames[k].ysize = -1;
        uint8_t *stream = static_cast<uint8_t *>(bmem_new(10 + k, "test"));
        for (int b = 0; b < 10 + k; b++)
            stream[b] = (uint8_t)(k * 100 + b);
        h->frames[k].data = stream;
    }
    c->opt->hdata = h;
}

void expect_same_frames(const vel_vm_anim_hdata *a, const vel_vm_anim_hdata *b)
{
    // Equal contents are not enough: the record, the frame array and each stream must be separate
    // blocks, or removing one container would free memory the other still uses.
    ASSERT_NE(a, b);
    EXPECT_EQ(a->kind, b->kind);
    ASSERT_EQ(a->frames_num, b->frames_num);
    ASSERT_NE(a->frames, b->frames);
    for (uint32_t k = 0; k < a->frames_num; k++) {
        EXPECT_EQ(a->frames[k].type, b->frames[k].type);
        EXPECT_EQ(a->frames[k].xsize, b->frames[k].xsize);
        EXPECT_EQ(a->frames[k].ysize, b->frames[k].ysize);
        ASSERT_NE(a->frames[k].data, b->frames[k].data);
        // The sizes are compared first with ASSERT_EQ, because the memcmp below takes its length
        // from a and would otherwise read past a shorter block in b.
        ASSERT_EQ(bmem_get_size(a->frames[k].data), bmem_get_size(b->frames[k].data));
        EXPECT_EQ(
            std::memcmp(a->frames[k].data, b->frames[k].data, bmem_get_size(a->frames[k].data)), 0);
    }
}

TEST_F(ContainerTest, CloneHasItsOwnDataPropertiesAndFrames)
{
    const int32_t alpha = make(3, 2, VEL_INT8);
    const int32_t src = make(3, 2, VEL_INT16);
    for (int k = 0; k < 6; k++)
        vel_vm_set_container_int_value(src, k, 100 + k, vm);
    vel_vm_set_container_key_color(src, 0x123456, vm);
    vel_vm_set_container_flags(src, vel_vm_get_container_flags(src, vm) | CFLAG_GL_NICEST, vm);
    vel_vm_set_container_alpha(src, alpha, vm);
    set_int_prop(src, "frame", 1);
    set_float_prop(src, "speed", 0.5f);
    // The two properties set above have created the optional record that this needs.
    attach_frames(get(src));

    const int32_t cl = vel_vm_clone_container(src, vm);
    ASSERT_GE(cl, 0);
    const vel_vm_container *c = get(cl);
    EXPECT_EQ(c->type, VEL_INT16);
    EXPECT_EQ(c->xsize, 3);
    EXPECT_EQ(c->ysize, 2);
    EXPECT_NE(c->data, get(src)->data);
    // Six elements of two bytes each.
    EXPECT_EQ(std::memcmp(c->data, get(src)->data, 12), 0);
    EXPECT_EQ(c->flags, CFLAG_KEY | CFLAG_GL_NICEST);
    EXPECT_EQ(c->key, 0x123456u);
    // The alpha container itself is not cloned. Source and clone hold the same number and so share
    // one alpha container.
    EXPECT_EQ(c->alpha, alpha);
    ASSERT_NE(c->opt, nullptr);
    EXPECT_EQ(tag_of(c->opt), tag("vel_vm_clone_container"));
    // Graphics data is not carried over, so the clone starts without any.
    EXPECT_EQ(c->opt->gl, nullptr);
    EXPECT_NE(vel_vm_get_container_property(cl, "frame", -1, vm),
              vel_vm_get_container_property(src, "frame", -1, vm));
    expect_same_frames(static_cast<vel_vm_anim_hdata *>(c->opt->hdata),
                       static_cast<vel_vm_anim_hdata *>(get(src)->opt->hdata));
    EXPECT_EQ(tag_of(c->opt->hdata), tag("vel_vm_clone_container_hdata"));

    // Changing the clone's property leaves the source's alone.
    set_int_prop(cl, "frame", 7);
    EXPECT_EQ(vel_vm_get_container_int_property(src, "frame", -1, vm), 1);

    // Removing the source leaves the clone whole.
    vel_vm_remove_container(src, vm);
    EXPECT_EQ(vel_vm_get_container_int_property(cl, "frame", -1, vm), 7);
    // 0.5 is cut to 0 when read as an integer, so the next line reads the float itself to show
    // that the value survived.
    EXPECT_EQ(vel_vm_get_container_int_property(cl, "speed", -1, vm), 0);
    EXPECT_EQ(vel_vm_get_container_property(cl, "speed", -1, vm)->value.f, 0.5f);
    EXPECT_EQ(vel_vm_get_container_int_value(cl, 5, vm), 105);
    const vel_vm_anim_hdata *h =
        static_cast<vel_vm_anim_hdata *>(vel_vm_get_container_hdata(cl, vm));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->frames_num, 2u);
    // The last byte of the second stream is 1 * 100 + 10 = 110, which also shows that the longer
    // stream was copied to its end.
    EXPECT_EQ(static_cast<uint8_t *>(h->frames[1].data)[10], 110);

    // The source was removed above, so this asks for a clone of an empty slot. The other two
    // numbers are out of range.
    EXPECT_EQ(vel_vm_clone_container(src, vm), -1);
    EXPECT_EQ(vel_vm_clone_container(-1, vm), -1);
    EXPECT_EQ(vel_vm_clone_container(16384, vm), -1);
}

TEST_F(ContainerTest, CloneOwnsWhatTheSourceOnlyBorrowed)
{
    uint8_t *own = static_cast<uint8_t *>(bmem_new(4, "test"));
    std::memcpy(own, "abcd", 4);
    const int32_t src = make(4, 1, VEL_INT8, -1, own);
    vel_vm_set_container_flags(src, CFLAG_STATIC, vm);
    const int32_t cl = vel_vm_clone_container(src, vm);
    ASSERT_GE(cl, 0);
    // CFLAG_STATIC must not pass to the clone. Its data is a block of its own, and with the flag
    // set removal would leave that block unfreed.
    EXPECT_EQ(get(cl)->flags, 0);
    EXPECT_NE(get(cl)->data, own);
    EXPECT_EQ(std::memcmp(get(cl)->data, "abcd", 4), 0);
    // No optional record is made for a clone whose source has none.
    EXPECT_EQ(get(cl)->opt, nullptr);
    vel_vm_remove_container(src, vm);
    bmem_free(own);
}

TEST_F(ContainerTest, HiddenDataCopyReplacesTheDestinationsAndRefusesBadCounts)
{
    const int32_t a = make(4, 1, VEL_INT8);
    const int32_t b = make(4, 1, VEL_INT8);
    // The value does not matter here. Setting a property gives each container the optional record
    // that attach_frames writes to.
    set_int_prop(a, "frames", 2);
    set_int_prop(b, "frames", 2);
    attach_frames(get(a));
    // The destination comes first and the source second. Copying a container onto itself is
    // refused even when it has hidden data, as the next line shows for a.
    EXPECT_EQ(vel_vm_clone_container_hdata(b, b, vm), -1); // b has none yet
    EXPECT_EQ(vel_vm_clone_container_hdata(a, a, vm), -1);
    EXPECT_EQ(vel_vm_clone_container_hdata(a, 99, vm), -1);
    EXPECT_EQ(vel_vm_clone_container_hdata(99, a, vm), -1);

    attach_frames(get(b));
    // Without this change both containers would hold equal frames, and a call that copied nothing
    // would pass the comparison.
    static_cast<vel_vm_anim_hdata *>(get(a)->opt->hdata)->frames[0].xsize = 77;
    ASSERT_EQ(vel_vm_clone_container_hdata(b, a, vm), 0); // b's own frames are freed
    expect_same_frames(static_cast<vel_vm_anim_hdata *>(get(b)->opt->hdata),
                       static_cast<vel_vm_anim_hdata *>(get(a)->opt->hdata));

    // A frame count beyond the frame array (a damaged file) is refused, and
    // the destination keeps what it had.
    void *before = get(b)->opt->hdata;
    static_cast<vel_vm_anim_hdata *>(get(a)->opt->hdata)->frames_num = 3;
    EXPECT_EQ(vel_vm_clone_container_hdata(b, a, vm), -1);
    EXPECT_EQ(get(b)->opt->hdata, before);
    // The true count is put back before teardown, when these frames are released and checked for
    // leaks.
    static_cast<vel_vm_anim_hdata *>(get(a)->opt->hdata)->frames_num = 2;

    // Other kinds are copied as opaque blocks; a container without a record
    // gets one.
    const int32_t c = make(1, 1, VEL_INT8);
    const int32_t d = make(1, 1, VEL_INT8);
    // Gives c the optional record that holds the pointer. d is left without one, so the copy has
    // to create it.
    set_int_prop(c, "x", 0);
    // Three bytes are fewer than an animation record takes, so the copy has to go by the size of
    // the block. The block belongs to c once it is attached and is not freed here.
    uint8_t *opaque = static_cast<uint8_t *>(bmem_new(3, "test"));
    opaque[0] = 5;
    opaque[1] = 6;
    opaque[2] = 7;
    get(c)->opt->hdata = opaque;
    ASSERT_EQ(vel_vm_clone_container_hdata(d, c, vm), 0);
    const uint8_t *copy = static_cast<uint8_t *>(vel_vm_get_container_hdata(d, vm));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, opaque);
    ASSERT_EQ(bmem_get_size(copy), 3u);
    EXPECT_EQ(copy[2], 7);
}

TEST_F(ContainerTest, NativeRecordsAreFoundByKindAndNeverCopiedOrOverwritten)
{
    const int32_t n = make(40, 1, VEL_INT8);
    // The pattern has to be written before the record kind is set, because fills no longer reach
    // the data after that.
    vel_vm_clean_container(n, 0, 0x5A, 0, -1, vm);
    vel_vm_set_container_record_kind(n, VEL_RECORD_MUTEX, vm);
    void *data = get(n)->data;
    // The third argument is the least number of bytes the caller needs. The container has 40, so
    // 40 succeeds and 41 gives null, as does a wrong kind or an empty slot.
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_MUTEX, 40, vm), data);
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_MUTEX, 41, vm), nullptr);
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_VIDEO, 1, vm), nullptr);
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_NONE, 0, vm), nullptr);
    EXPECT_EQ(vel_vm_get_container_record(n + 1, VEL_RECORD_MUTEX, 0, vm), nullptr);
    // Kinds outside the valid range are ignored, VEL_RECORD_KINDS being the first one too high.
    // The container keeps the kind it had.
    vel_vm_set_container_record_kind(n, -1, vm);
    vel_vm_set_container_record_kind(n, VEL_RECORD_KINDS, vm);
    EXPECT_EQ(get(n)->record_kind, VEL_RECORD_MUTEX);

    // The generic writers leave a native record alone.
    vel_vm_clean_container(n, 0, 0, 0, -1, vm);
    vel_vm_clean_container(n, 1, float_bits(1.0f), 0, -1, vm);
    vel_vm_set_container_int_value(n, 3, 1, vm);
    vel_vm_set_container_float_value(n, 4, 1.0f, vm);
    for (int k = 0; k < 40; k++)
        ASSERT_EQ(static_cast<uint8_t *>(data)[k], 0x5A) << k;

    // A clone is plain bytes, not a second handle to the record.
    const int32_t cl = vel_vm_clone_container(n, vm);
    ASSERT_GE(cl, 0);
    EXPECT_EQ(get(cl)->record_kind, VEL_RECORD_NONE);
    EXPECT_EQ(vel_vm_get_container_record(cl, VEL_RECORD_MUTEX, 0, vm), nullptr);
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_MUTEX, 40, vm), data);

    // A container made later in the same slot carries no kind.
    vel_vm_remove_container(n, vm);
    // Landing in the same slot is required for the check to mean anything, hence the ASSERT_EQ on
    // the number.
    ASSERT_EQ(make(40, 1, VEL_INT8), n);
    EXPECT_EQ(get(n)->record_kind, VEL_RECORD_NONE);
    EXPECT_EQ(vel_vm_get_container_record(n, VEL_RECORD_MUTEX, 0, vm), nullptr);
}

TEST_F(ContainerTest, ReleaseFreesEveryContainerWithItsRecord)
{
    for (int k = 0; k < 50; k++) {
        // The type cycles through 0 to 5 and the size grows with k, so the release meets different
        // block sizes.
        const int32_t n = make(k + 1, 2, k % 6);
        ASSERT_GE(n, 0);
        if (k % 3 == 0) set_int_prop(n, "tag", k);
        // Every multiple of 9 is also a multiple of 3, so the property set just above has already
        // created the optional record.
        if (k % 9 == 0) attach_frames(get(n));
    }
    ASSERT_EQ(vel_vm_deinit(vm), 0);
    EXPECT_EQ(vm->containers, nullptr);
    bmem_free(vm);
    vm = nullptr; // the leak check in TearDown covers the rest
}

// Creation and removal from several threads: a number is never held by two
// live containers, and each container keeps the value its owner wrote.
TEST_F(ContainerTest, ConcurrentCreationNeverHandsOutANumberTwice)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 4000;
    // The table mirrors which thread holds each number, with 0 for nobody, which is why thread
    // numbers start at 1. It is static and keeps its contents between runs in one process, so it
    // is cleared first.
    static std::atomic<int> owner[VEL_MAX_CONTAINERS];
    for (auto &o : owner)
        o.store(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 1; t <= THREADS; t++) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is shared by reference and stays alive until the joins.
        pool.emplace_back([&, t] {
            std::vector<int32_t> mine;
            for (int r = 0; r < ROUNDS; r++) {
                const int32_t n = vel_vm_new_container(-1, 2, 1, VEL_INT32, nullptr, vm);
                int expected = 0;
                // The exchange succeeds only if nobody holds the number, so a number handed to two
                // threads at once counts as a failure. A thread holds at most four containers, 32
                // in all, so a full table cannot explain a negative number.
                if (n < 0 || !owner[n].compare_exchange_strong(expected, t)) {
                    failures++;
                    continue;
                }
                // The thread number can be recovered by division because r stays below 100000:
                // thread 3 in round 17 stores 300017, and 300017 / 100000 is 3.
                vel_vm_set_container_int_value(n, 0, t * 100000 + r, vm);
                mine.push_back(n);
                // Keep a few alive for a while so the slots in use shift.
                if (mine.size() > 3 || (r & 1)) {
                    const int32_t m = mine.front();
                    mine.erase(mine.begin());
                    if (vel_vm_get_container_int_value(m, 0, vm) / 100000 != t) failures++;
                    // The mark has to be cleared before the removal. The number can be handed out
                    // again the moment the slot is free, and a mark still set would then make the
                    // new owner report a false failure.
                    owner[m].store(0);
                    vel_vm_remove_container(m, vm);
                }
            }
            // Releases the containers still held when the rounds end, so that the count below can
            // be 0.
            for (int32_t m : mine) {
                owner[m].store(0);
                vel_vm_remove_container(m, vm);
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // All threads have been joined, so the table is scanned while nothing changes it.
    int left = 0;
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++)
        left += get(n) != nullptr;
    EXPECT_EQ(left, 0);
}

// Two threads removing the same containers: each one is freed exactly once.
TEST_F(ContainerTest, ConcurrentRemovalOfTheSameContainersFreesEachOnce)
{
    for (int round = 0; round < 200; round++) {
        std::vector<int32_t> numbers;
        for (int k = 0; k < 32; k++) {
            const int32_t n = make(4, 4, VEL_INT8);
            ASSERT_GE(n, 0);
            // Every fourth container also has an optional record, so the race covers freeing that
            // as well as the header and data.
            if (k % 4 == 0) set_int_prop(n, "p", k);
            numbers.push_back(n);
        }
        // Both threads walk the list in the same order, which makes them likely to reach the same
        // number at about the same time.
        auto remove_all = [&] {
            for (int32_t n : numbers)
                vel_vm_remove_container(n, vm);
        };
        std::thread a(remove_all), b(remove_all);
        // Both threads must be finished before the next round. Numbers are reused, and a late
        // removal would hit a container that the new round has just made.
        a.join();
        b.join();
        for (int32_t n : numbers)
            ASSERT_EQ(get(n), nullptr);
    }
}

} // namespace
