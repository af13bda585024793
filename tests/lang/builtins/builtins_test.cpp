// The built-in call interface: the list of built-ins, the handler table, the
// interim handler and the parameter readers.
#include "lang/builtins/builtins.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtin_list.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/test_support.h"

namespace {

// Checks the macro lists of built-ins against vel_builtin_name and the handler table, then calls
// handlers and parameter readers directly on a hand-filled thread stack. The lists are expanded
// into plain arrays so that tests can index and compare them. Tests that make calls share a
// fixture with a fresh VM and thread record: set_int and set_float fill slots, a handler gets its
// number, the parameter count and the first slot, and the slots are read back. No script is run.
// TearDown expects all engine memory to be returned, so a test must free each text made for it.
struct list_entry {
    uint32_t number;
    const char *name;
    vel_builtin_failure failure;
};

// Drops the handler column and turns the name into a string, so the array needs no handler
// declarations.
#define ENTRY(number, name, failure, handler) {number, #name, failure},
const list_entry builtin_list[] = {VEL_BUILTIN_LIST(ENTRY)};
#undef ENTRY

// The alias list has no failure column; VEL_FAIL_NONE only fills the field.
#define ALIAS(number, name) {number, #name, VEL_FAIL_NONE},
const list_entry alias_list[] = {VEL_BUILTIN_ALIAS_LIST(ALIAS)};
#undef ALIAS

constexpr size_t list_size = sizeof(builtin_list) / sizeof(builtin_list[0]);
constexpr size_t alias_size = sizeof(alias_list) / sizeof(alias_list[0]);

TEST(BuiltinList, HoldsEveryNumberOnceInOrderWithADistinctName)
{
    // Fatal on purpose: with the size equal to VEL_BUILTINS_NUM and each entry's number equal to
    // its index, every number from 0 up occurs exactly once. It also keeps the loop from asking
    // for names past the last number.
    ASSERT_EQ(list_size, (size_t)VEL_BUILTINS_NUM);
    std::set<std::string> names;
    for (size_t n = 0; n < list_size; n++) {
        EXPECT_EQ(builtin_list[n].number, n);
        ASSERT_NE(builtin_list[n].name, nullptr);
        EXPECT_STRNE(builtin_list[n].name, "") << "number " << n;
        // insert gives false in second when the name is already in the set, so a duplicate fails
        // here and is printed.
        EXPECT_TRUE(names.insert(builtin_list[n].name).second) << builtin_list[n].name;
        EXPECT_STREQ(vel_builtin_name((uint32_t)n), builtin_list[n].name);
    }
    // The first number past the end must give null, not a read beyond the names.
    EXPECT_EQ(vel_builtin_name(VEL_BUILTINS_NUM), nullptr);
    EXPECT_EQ(vel_builtin_name(255), nullptr);
}

// Pairs taken from every family, including the numbers whose place in the
// list differs from their family's (89 and 226, 227).
TEST(BuiltinList, NamesMatchTheRegisteredNames)
{
    // These names are written out by hand because the test above compares the list only with
    // vel_builtin_name: a renaming or swap that reached both would pass there and fail here.
    const struct {
        uint32_t number;
        const char *name;
    } cases[] = {
        {0, "new"},
        {7, "copy"},
        {12, "get_type"},
        {20, "show_memory_debug_messages"},
        {22, "zlib_unpack"},
        {23, "num_to_str"},
        {24, "str_to_num"},
        {32, "logf"},
        {34, "get_system_log"},
        {35, "load"},
        {53, "fopen_mem"},
        {65, "setxattr"},
        {66, "frame"},
        {84, "get_dot3d"},
        {88, "fbox"},
        {89, "velm"},
        {90, "triangles3d"},
        {91, "sort_triangles3d"},
        {92, "set_key_color"},
        {100, "get_font"},
        {104, "split_ycbcr"},
        {109, "gl_bind_framebuffer"},
        {110, "unpack_frame"},
        {117, "stop"},
        {118, "video_open"},
        {124, "video_capture_frame"},
        {125, "t_reset"},
        {134, "t_point"},
        {135, "set_audio_callback"},
        {147, "midi_send_event"},
        {148, "start_timer"},
        {167, "mutex_unlock"},
        {168, "acos"},
        {178, "exp2"},
        {180, "abs"},
        {193, "rand_seed"},
        {194, "op_cn"},
        {200, "envelope2p"},
        {209, "copy_and_resize"},
        {210, "file_dialog"},
        {220, "exit"},
        {225, "open_webserver"},
        {226, "set_audio_play_status"},
        {227, "get_audio_event"},
    };
    for (const auto &c : cases) EXPECT_STREQ(vel_builtin_name(c.number), c.name) << c.number;
}

TEST(BuiltinList, AliasesNameTheTwoStringConversions)
{
    // Must stop the test on failure, since alias_list[1] is read below.
    ASSERT_EQ(alias_size, 2u);
    EXPECT_EQ(alias_list[0].number, 23u);
    EXPECT_STREQ(alias_list[0].name, "num2str");
    EXPECT_EQ(alias_list[1].number, 24u);
    EXPECT_STREQ(alias_list[1].name, "str2num");
    // A second name must not shadow any first name.
    for (size_t a = 0; a < alias_size; a++)
        for (size_t n = 0; n < list_size; n++)
            EXPECT_STRNE(alias_list[a].name, builtin_list[n].name);
}

// The tests call through this table without a null check, so a number without a handler would
// crash at its first call.
TEST(BuiltinTable, EveryNumberHasAHandler)
{
    for (uint32_t n = 0; n < VEL_BUILTINS_NUM; n++)
        EXPECT_NE(vel_vm_builtin_handlers[n], nullptr) << vel_builtin_name(n);
}

// A VM and one thread record to call handlers with.
class BuiltinCallTest : public ::testing::Test {
protected:
    // Both records start as null because TearDown runs even when an ASSERT in SetUp stops it
    // halfway.
    vel_vm *vm = nullptr;
    vel_vm_thread *th = nullptr;

    void SetUp() override
    {
        test_base_start();
        vm = static_cast<vel_vm *>(bmem_new(sizeof(vel_vm), "BuiltinCallTest"));
        ASSERT_NE(vm, nullptr);
        // The block is cleared before vel_vm_init, and th likewise before its fields are set, so
        // that every field not assigned here starts as zero.
        bmem_zero(vm);
        ASSERT_EQ(vel_vm_init(vm), 0);
        th = static_cast<vel_vm_thread *>(bmem_new(sizeof(vel_vm_thread), "BuiltinCallTest"));
        ASSERT_NE(th, nullptr);
        bmem_zero(th);
        th->vm = vm;
        th->active = 1;
        // The stack fills towards slot 0, so this is an empty stack. The tests pass slot numbers
        // straight to the handlers and never move sp.
        th->sp = VEL_STACK_SIZE;
    }

    void TearDown() override
    {
        bmem_free(th);
        if (vm) {
            // The VM is shut down while its record still exists, and both records are freed before
            // test_base_stop, which would otherwise count them as blocks left behind.
            vel_vm_deinit(vm);
            bmem_free(vm);
        }
        EXPECT_EQ(test_base_stop(), 0);
    }

    void set_int(size_t slot, int32_t v)
    {
        // Clears the whole slot first, so that nothing of an earlier value remains in the part the
        // new value does not cover.
        th->stack[slot].raw = 0;
        th->stack[slot].i = v;
        th->stack_types[slot] = VEL_TYPE_INT;
    }

    void set_float(size_t slot, float v)
    {
        th->stack[slot].raw = 0;
        th->stack[slot].f = v;
        th->stack_types[slot] = VEL_TYPE_FLOAT;
    }

    std::string log_text()
    {
        // The text is an engine block owned by the caller, hence the copy and the free; null is
        // read as an empty log.
        char *text = vel_vm_get_log_text(vm);
        std::string s = text ? text : "";
        if (text) bmem_free(text);
        return s;
    }

    // An INT8 container of one row holding exactly the given bytes.
    int32_t make_text(const char *bytes, int32_t n)
    {
        // Adds no terminating zero: the container holds the n bytes and nothing more. A negative
        // number is returned as it is, for the caller to assert on.
        const int32_t c = vel_vm_new_container(-1, n, 1, VEL_INT8, nullptr, vm);
        if (c >= 0) std::memcpy(vel_vm_get_container_data(c, vm), bytes, (size_t)n);
        return c;
    }
};

TEST_F(BuiltinCallTest, PendingResultWithoutParametersGoesJustBelowTheTop)
{
    // get_log fails with -1.
    set_float(99, 7.5f);
    set_int(100, 1234);
    // With no parameters the result slot is first - 1, here 99. Slot 100 belongs to the caller and
    // must survive.
    fn_not_available(33, 0, 100, th, vm);
    EXPECT_EQ(th->stack[99].i, -1);
    EXPECT_EQ(th->stack_types[99], VEL_TYPE_INT);
    EXPECT_EQ(th->stack[100].i, 1234);
}

TEST_F(BuiltinCallTest, PendingResultGoesToTheLastParameterAsAnInteger)
{
    // fopen fails with the handle 0; its last parameter is a float here, so
    // the type byte must change with the value.
    set_int(99, 55);
    set_int(100, 3);
    set_float(101, 2.5f);
    set_int(102, 66);
    // Two parameters from slot 100 put the result at 100 + 2 - 1 = 101; slots 99 and 102 guard
    // both sides.
    fn_not_available(52, 2, 100, th, vm);
    EXPECT_EQ(th->stack[101].i, 0);
    EXPECT_EQ(th->stack_types[101], VEL_TYPE_INT);
    EXPECT_EQ(th->stack[100].i, 3);
    EXPECT_EQ(th->stack[99].i, 55);
    EXPECT_EQ(th->stack[102].i, 66);
}

// Each family's failure result, called with one float parameter: a built-in
// with a result turns it into the integer; one without leaves it as it was.
TEST_F(BuiltinCallTest, PendingBuiltinsGiveTheirFamilysFailureResult)
{
    // A marker for "writes no result"; it differs from the results expected below, which are -1, 0
    // and 1.
    enum { NONE = 99 };
    const struct {
        uint32_t number;
        int32_t result;
    } cases[] = {
        {0, -1},   {1, NONE},  {3, 1},     {6, -1},    {8, 1},     {12, 1},    {13, 0},
        {19, 1},   {23, NONE}, {24, 0},    {25, NONE}, {26, -1},   {27, 0},    {29, -1},
        {40, -1},  {44, 0},    {45, 0},    {52, 0},    {54, -1},   {57, 0},    {58, -1},
        {66, -1},  {78, NONE}, {89, NONE}, {95, 0},    {97, 0},    {99, 1},    {100, -1},
        {103, -1}, {105, -1},  {112, -1},  {116, NONE}, {118, -1}, {125, NONE}, {137, 0},
        {144, 0},  {148, NONE}, {159, 0},  {161, -1},  {165, -1},  {168, NONE}, {189, NONE},
        {199, 1},  {201, -1},  {202, NONE}, {208, -1}, {210, -1},  {216, NONE}, {219, -1},
        {222, -1}, {226, NONE}, {227, 0},
    };
    for (const auto &c : cases) {
        // Refilled each round, because the previous handler may have left an integer here. Number
        // 0 turns 9.5 into the integer -1, while number 1 must leave the float 9.5.
        set_float(200, 9.5f);
        set_int(201, 77);
        fn_not_available(c.number, 1, 200, th, vm);
        if (c.result == NONE) {
            EXPECT_EQ(th->stack_types[200], VEL_TYPE_FLOAT) << vel_builtin_name(c.number);
            EXPECT_EQ(th->stack[200].f, 9.5f) << vel_builtin_name(c.number);
        } else {
            EXPECT_EQ(th->stack_types[200], VEL_TYPE_INT) << vel_builtin_name(c.number);
            EXPECT_EQ(th->stack[200].i, c.result) << vel_builtin_name(c.number);
        }
        EXPECT_EQ(th->stack[201].i, 77) << vel_builtin_name(c.number);
    }
}

TEST_F(BuiltinCallTest, PendingBuiltinWithoutResultLeavesTheFreeSlotAlone)
{
    // strcat writes no result, also when called with nothing.
    set_float(99, 7.5f);
    fn_not_available(25, 0, 100, th, vm);
    EXPECT_EQ(th->stack_types[99], VEL_TYPE_FLOAT);
    EXPECT_EQ(th->stack[99].f, 7.5f);
}

TEST_F(BuiltinCallTest, PendingBuiltinOnAFullStackWritesNothing)
{
    // With the stack full there is no slot below the top; the handler must
    // not write outside the stack.
    set_int(0, 42);
    // Number 0 has a result to give, -1, but with first at 0 its slot would be first - 1, before
    // the stack. Slot 0 holds the caller's value and may not be used instead.
    fn_not_available(0, 0, 0, th, vm);
    EXPECT_EQ(th->stack[0].i, 42);
    EXPECT_EQ(th->stack_types[0], VEL_TYPE_INT);
}

TEST_F(BuiltinCallTest, PendingBuiltinLogsItsName)
{
    set_int(100, 1);
    fn_not_available(28, 1, 100, th, vm);
    // velm gives no result, yet its call must still be logged.
    fn_not_available(89, 1, 100, th, vm);
    const std::string log = log_text();
    EXPECT_NE(log.find("strstr() is not available in this version\n"), std::string::npos) << log;
    EXPECT_NE(log.find("velm() is not available in this version\n"), std::string::npos) << log;
}

TEST_F(BuiltinCallTest, TableEntriesOfPendingBuiltinsBehaveAsTheInterimHandler)
{
    // Through the table, as the interpreter calls it: whichever handler
    // stands at get_xsize, a number naming no container gives 1.
    set_int(100, 16000);
    vel_vm_builtin_handlers[9](9, 1, 100, th, vm);
    EXPECT_EQ(th->stack[100].i, 1);
    EXPECT_EQ(th->stack_types[100], VEL_TYPE_INT);
}

TEST_F(BuiltinCallTest, IntAndFloatReaders)
{
    set_float(10, -2.7f);
    set_int(11, 3);
    set_float(12, 2.5f);
    set_int(13, -9);
    // The slot read is first plus index, so index 3 reads slot 13. Conversion cuts towards zero:
    // -2.7 gives -2, not -3.
    EXPECT_EQ(vel_param_int(10, 0, th), -2);
    EXPECT_EQ(vel_param_int(10, 1, th), 3);
    EXPECT_EQ(vel_param_int(10, 3, th), -9);
    EXPECT_EQ(vel_param_float(10, 1, th), 3.0f);
    EXPECT_EQ(vel_param_float(10, 2, th), 2.5f);
}

TEST_F(BuiltinCallTest, SizeReaderMakesEveryNegativeOrUnrepresentableValueHuge)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Integers are sign-extended to 64 bits, so -1 becomes all ones. Floats are cut towards zero
    // first: -0.5 gives 0 and -1.5 gives -1, again all ones. -3.0e19 lies below the signed 64-bit
    // range and stops at its minimum, 0x8000000000000000; 2^63 still fits unsigned, while 1.0e20
    // exceeds 2^64 and gives all ones. A plain C++ cast is undefined for the values out of range,
    // so the expected results are fixed here.
    const struct {
        bool is_float;
        int32_t i;
        float f;
        uint64_t expected;
    } cases[] = {
        {false, -1, 0, 0xFFFFFFFFFFFFFFFFull},
        {false, INT32_MIN, 0, 0xFFFFFFFF80000000ull},
        {false, 7, 0, 7},
        {true, 0, 5.9f, 5},
        {true, 0, -0.5f, 0},
        {true, 0, -1.5f, 0xFFFFFFFFFFFFFFFFull},
        {true, 0, -3.0e19f, 0x8000000000000000ull},
        {true, 0, -inf, 0x8000000000000000ull},
        {true, 0, nan, 0xFFFFFFFFFFFFFFFFull},
        {true, 0, 9223372036854775808.0f, 0x8000000000000000ull},
        {true, 0, 1.0e20f, 0xFFFFFFFFFFFFFFFFull},
        {true, 0, inf, 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto &c : cases) {
        if (c.is_float)
            set_float(50, c.f);
        else
            set_int(50, c.i);
        EXPECT_EQ(vel_param_size(50, 0, th), c.expected) << (c.is_float ? c.f : (float)c.i);
    }
}

TEST_F(BuiltinCallTest, TextReaderUsesTheBytesUpToAZero)
{
    const int32_t c = make_text("abc\0defg", 8);
    ASSERT_GE(c, 0);
    set_int(20, c);
    // Preset to 9 so that a 0 written by the reader can be told from a flag left alone.
    uint8_t made = 9;
    char *text = vel_param_text(20, 0, &made, th, vm);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(made, 0);
    // The zero at index 3 ends the text inside the container, so the reader returns the
    // container's own memory; the caller must not free it.
    EXPECT_EQ(static_cast<void *>(text), vel_vm_get_container_data(c, vm));
    EXPECT_STREQ(text, "abc");
}

TEST_F(BuiltinCallTest, TextReaderCopiesBytesWithoutAZero)
{
    const int32_t c = make_text("wxyz", 4);
    ASSERT_GE(c, 0);
    // A container number given as a float is truncated like any integer.
    set_float(20, (float)c + 0.75f);
    uint8_t made = 0;
    char *text = vel_param_text(20, 0, &made, th, vm);
    ASSERT_NE(text, nullptr);
    // All 4 bytes are text, with no room for a terminator, so the reader makes a new block ending
    // in zero. made is 1 to tell the caller to free it.
    EXPECT_EQ(made, 1);
    EXPECT_NE(static_cast<void *>(text), vel_vm_get_container_data(c, vm));
    EXPECT_STREQ(text, "wxyz");
    bmem_free(text);
}

TEST_F(BuiltinCallTest, TextReaderGivesNullForANumberNamingNoContainer)
{
    const int32_t c = make_text("x", 1);
    ASSERT_GE(c, 0);
    // After removal c is a number that was valid a moment ago but no longer names a container.
    vel_vm_remove_container(c, vm);
    for (int32_t n : {-1, -2, 16384, c}) {
        set_int(20, n);
        uint8_t made = 9;
        EXPECT_EQ(vel_param_text(20, 0, &made, th, vm), nullptr) << n;
        // The flag must be cleared on failure too, so that a caller who frees by made alone does
        // not free anything.
        EXPECT_EQ(made, 0) << n;
    }
}

}  // namespace
