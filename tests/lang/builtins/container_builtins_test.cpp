// The container built-ins, called as the interpreter calls them: parameters
// on a thread's stack, the result in the last one's slot.
#include "lang/builtins/fn_container.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

// These values index vel_vm_builtin_handlers and are also passed along with each call. One
// function can stand behind several of them: fn_get_size serves 8 to 12 and
// fn_get_prop_OR_set_prop serves 16 and 17, so there the number, not the function, decides what
// the call does. A value changed here must change in the table too, which the first test checks.
enum : uint32_t {
    NEW = 0,
    REMOVE = 1,
    REMOVE_WITH_ALPHA = 2,
    RESIZE = 3,
    ROTATE = 4,
    CLEAN = 5,
    CLONE = 6,
    COPY = 7,
    GET_SIZE = 8,
    GET_XSIZE = 9,
    GET_YSIZE = 10,
    GET_ESIZE = 11,
    GET_TYPE = 12,
    GET_FLAGS = 13,
    SET_FLAGS = 14,
    RESET_FLAGS = 15,
    GET_PROP = 16,
    SET_PROP = 17,
    REMOVE_PROPS = 18,
    CONVERT_TYPE = 19,
    SHOW_MEMORY_DEBUG_MESSAGES = 20,
    ZLIB_PACK = 21,
    ZLIB_UNPACK = 22,
};

// Every handler by number, as the table holds them.
struct handler {
    vel_vm_builtin_fn fn;
    uint32_t number;
    // Serves twice: it labels a failed row, and it is compared with what vel_builtin_name gives
    // for the number.
    const char *name;
};

// A started engine with the memory manager's leak check, a VM with its fixed
// global variables, and one thread record; calls with parameters must keep
// the INT sentinel below them.
class ContainerBuiltinTest : public builtin_call_test {
  protected:
    // GoogleTest runs the constructor before SetUp and the test body, so the setting is in place
    // before the first call.
    ContainerBuiltinTest() { config.checks.below_kept = true; }

    // Counts the occupied slots of the VM's container array. The count takes in whatever the test
    // itself has made, names from text() included, so a single result says little. Tests take it
    // before and after calls that should fail, and an equal count shows that nothing was left
    // behind or removed by them.
    int32_t containers_in_use()
    {
        int32_t k = 0;
        for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++)
            if (vm->containers[n]) k++;
        return k;
    }
};

// ---------------------------------------------------------------------------
// The table

TEST_F(ContainerBuiltinTest, TableHoldsTheHandlersAtTheirNumbers)
{
    // The 23 rows cover the numbers 0 to 22 once each. Handlers repeat across rows where one
    // function serves several numbers, so a row is identified by its number and name rather than
    // by its function.
    const handler cases[] = {
        {fn_new, NEW, "new"},
        {fn_remove, REMOVE, "remove"},
        {fn_remove_with_alpha, REMOVE_WITH_ALPHA, "remove_with_alpha"},
        {fn_resize, RESIZE, "resize"},
        {fn_rotate, ROTATE, "rotate"},
        {fn_clean, CLEAN, "clean"},
        {fn_clone, CLONE, "clone"},
        {fn_copy, COPY, "copy"},
        {fn_get_size, GET_SIZE, "get_size"},
        {fn_get_size, GET_XSIZE, "get_xsize"},
        {fn_get_size, GET_YSIZE, "get_ysize"},
        {fn_get_size, GET_ESIZE, "get_esize"},
        {fn_get_size, GET_TYPE, "get_type"},
        {fn_get_flags, GET_FLAGS, "get_flags"},
        {fn_set_flags, SET_FLAGS, "set_flags"},
        {fn_reset_flags, RESET_FLAGS, "reset_flags"},
        {fn_get_prop_OR_set_prop, GET_PROP, "get_prop"},
        {fn_get_prop_OR_set_prop, SET_PROP, "set_prop"},
        {fn_remove_props, REMOVE_PROPS, "remove_props"},
        {fn_convert_type, CONVERT_TYPE, "convert_type"},
        {fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, "show_memory_debug_messages"},
        {fn_zlib_pack, ZLIB_PACK, "zlib_pack"},
        {fn_zlib_unpack, ZLIB_UNPACK, "zlib_unpack"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vel_vm_builtin_handlers[c.number], c.fn) << c.name;
        EXPECT_STREQ(vel_builtin_name(c.number), c.name);
    }
}

// ---------------------------------------------------------------------------
// Too few parameters, and numbers that name no container

// With fewer parameters than a built-in needs it writes its failure result,
// or nothing at all: then the call's value is its last parameter (with no
// parameter, whatever the slot below held). Nothing changes in the VM.
TEST_F(ContainerBuiltinTest, TooFewParametersGiveTheFailureResult)
{
    // A valid container stands in as the single parameter of the rows that have one, so that a
    // failure there comes from the parameter count and not from a bad container number.
    const int32_t c = make(3, 2, VEL_INT8, {1, 2, 3, 4, 5, 6});
    const int32_t flags_before = get(c)->flags;
    const int32_t in_use = containers_in_use();
    // The built-in new has no row, because it needs no parameters: called with none it makes a 1
    // by 1 INT32 container, as its own test shows.
    const struct {
        vel_vm_builtin_fn fn;
        uint32_t number;
        std::vector<arg> args;
        bool writes;  // false: the result slot keeps what it held
        // Read just for rows where writes is true; the 0 in the other rows is a filler.
        int32_t want;
    } cases[] = {
        {fn_remove, REMOVE, {}, false, 0},
        {fn_remove_with_alpha, REMOVE_WITH_ALPHA, {}, false, 0},
        {fn_resize, RESIZE, {I(c)}, false, 0},
        {fn_rotate, ROTATE, {I(c)}, false, 0},
        {fn_clean, CLEAN, {}, false, 0},
        {fn_clone, CLONE, {}, true, -1},
        {fn_copy, COPY, {}, true, -1},
        {fn_copy, COPY, {I(c)}, true, -1},
        {fn_get_size, GET_SIZE, {}, true, 1},
        {fn_get_size, GET_XSIZE, {}, true, 1},
        {fn_get_size, GET_YSIZE, {}, true, 1},
        {fn_get_size, GET_ESIZE, {}, true, 1},
        {fn_get_size, GET_TYPE, {}, true, 1},
        {fn_get_flags, GET_FLAGS, {}, true, 0},
        {fn_set_flags, SET_FLAGS, {I(c)}, false, 0},
        {fn_reset_flags, RESET_FLAGS, {I(c)}, false, 0},
        {fn_get_prop_OR_set_prop, GET_PROP, {I(c)}, false, 0},
        {fn_get_prop_OR_set_prop, SET_PROP, {I(c)}, false, 0},
        {fn_remove_props, REMOVE_PROPS, {}, false, 0},
        {fn_convert_type, CONVERT_TYPE, {}, true, 1},
        {fn_convert_type, CONVERT_TYPE, {I(c)}, true, 1},
        {fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, {}, false, 0},
        {fn_zlib_pack, ZLIB_PACK, {}, true, -1},
        {fn_zlib_unpack, ZLIB_UNPACK, {}, true, -1},
    };
    for (const auto &k : cases) {
        const arg r = call(k.fn, k.number, k.args);
        // For resize called with the container alone, the value expected back is the container's
        // own number; for clean called with nothing, it is SENTINEL, which the test harness holds
        // below the call.
        const int32_t held = k.args.empty() ? SENTINEL : k.args.back().v.i;
        EXPECT_EQ(r.type, VEL_TYPE_INT) << vel_builtin_name(k.number);
        EXPECT_EQ(r.v.i, k.writes ? k.want : held) << vel_builtin_name(k.number);
    }
    // These checks run once after the whole table, so they cover the rows together: an incomplete
    // resize, rotate, clean or convert_type that acted on the container would show in its values,
    // size or type.
    EXPECT_EQ(ints(c), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(get(c)->xsize, 3);
    EXPECT_EQ(get(c)->type, VEL_INT8);
    EXPECT_EQ(get(c)->flags, flags_before);
    // A null opt shows that set_prop, given a container but no name, did not start a property
    // table.
    EXPECT_EQ(get(c)->opt, nullptr);
    EXPECT_EQ(vm->mem_debug, 0);
    EXPECT_EQ(containers_in_use(), in_use);
}

// Numbers outside 0..16383 and numbers of empty slots: each built-in gives
// its failure result, nothing is made, and no built-in logs a message.
TEST_F(ContainerBuiltinTest, NumbersNamingNoContainerFailQuietly)
{
    // The removed number is the next one handed out, so nothing is made
    // after it.
    const int32_t src = make(4, 1, VEL_INT32, {1, 2, 3, 4});
    // The property name has to be a real container, so that the get_prop and set_prop rows fail
    // because of the container number and not because of the name.
    const int32_t name = text("p");
    const int32_t gone = make(2, 2, VEL_INT32);
    vel_vm_remove_container(gone, vm);
    // Taken after the removal, so the freed slot is not part of the baseline; a call that quietly
    // reused that slot would raise the count by one.
    const int32_t in_use = containers_in_use();
    // The log is compared as a whole at the end, so a single message from one of the calls below
    // makes the test fail.
    const std::string log_before = ring();
    // The four numbers are the one just below the range, the first one past its end, one inside
    // the range whose slot is empty, and the lowest int32. The third gets past a range check and
    // is caught only by looking at the slot.
    for (const int32_t bad : {-1, (int32_t)VEL_MAX_CONTAINERS, gone, INT32_MIN}) {
        // The table is rebuilt for each bad number because its parameters and some of its expected
        // values contain that number. Note that resize, rotate and convert_type answer 0 here,
        // which is also their result on success, so a caller cannot tell the two cases apart by
        // the result. The two copy rows put the bad number once on each side.
        const struct {
            vel_vm_builtin_fn fn;
            uint32_t number;
            std::vector<arg> args;
            int32_t want;
        } cases[] = {
            {fn_resize, RESIZE, {I(bad), I(4)}, 0},
            {fn_rotate, ROTATE, {I(bad), I(1)}, 0},
            {fn_clone, CLONE, {I(bad)}, -1},
            {fn_copy, COPY, {I(bad), I(src)}, -1},
            {fn_copy, COPY, {I(src), I(bad)}, -1},
            {fn_get_size, GET_SIZE, {I(bad)}, 1},
            {fn_get_size, GET_XSIZE, {I(bad)}, 1},
            {fn_get_size, GET_YSIZE, {I(bad)}, 1},
            {fn_get_size, GET_ESIZE, {I(bad)}, 1},
            {fn_get_size, GET_TYPE, {I(bad)}, 1},
            {fn_get_flags, GET_FLAGS, {I(bad)}, 0},
            {fn_get_prop_OR_set_prop, GET_PROP, {I(bad), I(name), I(5)}, 5},
            {fn_convert_type, CONVERT_TYPE, {I(bad), I(VEL_FLOAT32)}, 0},
            {fn_zlib_pack, ZLIB_PACK, {I(bad)}, -1},
            {fn_zlib_unpack, ZLIB_UNPACK, {I(bad)}, -1},
            // No result: the last parameter comes back.
            {fn_remove, REMOVE, {I(bad)}, bad},
            {fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(bad)}, bad},
            {fn_clean, CLEAN, {I(bad), I(9)}, 9},
            {fn_set_flags, SET_FLAGS, {I(bad), I(8)}, 8},
            {fn_reset_flags, RESET_FLAGS, {I(bad), I(8)}, 8},
            {fn_get_prop_OR_set_prop, SET_PROP, {I(bad), I(name), I(3)}, 3},
            {fn_remove_props, REMOVE_PROPS, {I(bad)}, bad},
        };
        for (const auto &k : cases)
            EXPECT_EQ(call_int(k.fn, k.number, k.args), k.want)
                << vel_builtin_name(k.number) << " of " << bad;
    }
    EXPECT_EQ(ints(src), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(containers_in_use(), in_use);
    EXPECT_EQ(ring(), log_before);
}

// ---------------------------------------------------------------------------
// new

TEST_F(ContainerBuiltinTest, NewTakesItsDefaultsAndTruncatesFloats)
{
    // Parameters are xsize, ysize and type; those left out become 1, 1 and INT32. In the last row
    // 2.9, 3.7 and 4.5 are cut to 2, 3 and 4, and type 4 comes out as FLOAT32; rounding would have
    // given 3 by 4 instead.
    const struct {
        std::vector<arg> args;
        int32_t xsize, ysize, type;
    } cases[] = {
        {{}, 1, 1, VEL_INT32},
        {{I(5)}, 5, 1, VEL_INT32},
        {{I(5), I(3)}, 5, 3, VEL_INT32},
        {{I(5), I(3), I(VEL_INT8)}, 5, 3, VEL_INT8},
        {{I(2), I(2), I(VEL_PIXEL_REQUEST)}, 2, 2, VEL_INT32},
        {{I(2), I(2), I(VEL_FLOAT64)}, 2, 2, VEL_FLOAT64},
        {{F(2.9f), F(3.7f), F(4.5f)}, 2, 3, VEL_FLOAT32},
    };
    for (const auto &c : cases) {
        const int32_t n = call_int(fn_new, NEW, c.args);
        // The checks below dereference the container, so a failed creation has to stop the test
        // here and not merely be recorded.
        ASSERT_GE(n, 0);
        ASSERT_NE(get(n), nullptr);
        EXPECT_EQ(get(n)->xsize, c.xsize);
        EXPECT_EQ(get(n)->ysize, c.ysize);
        // One factor is widened first, so that the product is computed in 64 bits.
        EXPECT_EQ(get(n)->size, (int64_t)c.xsize * c.ysize);
        EXPECT_EQ(get(n)->type, c.type);
        EXPECT_NE(get(n)->data, nullptr);
        // A container made by a program starts without flags, so it counts neither as static nor
        // as system and can be resized and removed freely.
        EXPECT_EQ(get(n)->flags, 0);
    }
}

// Sizes below 1, unknown types, and sizes whose element count leaves the
// int32 range (their byte sizes overflow 32 bits many times over) make
// nothing and give -1.
TEST_F(ContainerBuiltinTest, NewRefusesBadSizesAndTypes)
{
    const int32_t in_use = containers_in_use();
    // Worked sizes: 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; 65536 * 32768 is 2^31, one
    // more than an int32 can hold; 2147483647 * 2 wraps to -2; 46341 * 46341 is 2147488281, just
    // over the limit of 2147483647, while 46340 squared would still fit. The limit is on elements,
    // so the INT8 rows are refused as well. The float rows hold values that no int32 can
    // represent.
    const std::vector<arg> cases[] = {
        {I(0)},
        {I(1), I(0)},
        {I(-3), I(2)},
        {I(2), I(2), I(6)},
        {I(2), I(2), I(-1)},
        {I(2), I(2), I(31)},
        {I(65536), I(65536)},
        {I(65536), I(32768), I(VEL_INT8)},
        {I(2147483647), I(2), I(VEL_INT8)},
        {I(46341), I(46341), I(VEL_FLOAT64)},
        {F(1e10f), F(1e10f)},
        {F(NAN)},
    };
    for (const auto &args : cases)
        EXPECT_EQ(call_int(fn_new, NEW, args), -1) << args.size() << " parameters";
    // An unchanged count rules out a slot that was taken before the size or type was rejected.
    EXPECT_EQ(containers_in_use(), in_use);
}

// ---------------------------------------------------------------------------
// remove, remove_with_alpha, show_memory_debug_messages

TEST_F(ContainerBuiltinTest, RemoveAndRemoveWithAlpha)
{
    const int32_t a = make(2, 2, VEL_INT8);
    call(fn_remove, REMOVE, {I(a)});
    EXPECT_EQ(get(a), nullptr);

    // With its alpha container, which goes first; without one (-1), only
    // the container goes; an alpha that is the container itself is removed
    // once.
    const int32_t img = make(2, 2, VEL_INT32);
    const int32_t alpha = make(2, 2, VEL_INT8);
    // An unrelated bystander. It is checked after each removal below, to show that nothing beyond
    // the container and its alpha went away.
    const int32_t other = make(1, 1, VEL_INT8);
    vel_vm_set_container_alpha(img, alpha, vm);
    call(fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(img)});
    EXPECT_EQ(get(img), nullptr);
    EXPECT_EQ(get(alpha), nullptr);
    EXPECT_NE(get(other), nullptr);

    const int32_t lone = make(2, 2, VEL_INT32);
    call(fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(lone)});
    EXPECT_EQ(get(lone), nullptr);
    EXPECT_NE(get(other), nullptr);

    const int32_t self = make(2, 2, VEL_INT32);
    // If the alpha were removed first and the container afterwards without noticing that both are
    // the same number, the second removal would work on a slot that is already empty.
    vel_vm_set_container_alpha(self, self, vm);
    call(fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(self)});
    EXPECT_EQ(get(self), nullptr);
    EXPECT_NE(get(other), nullptr);
}

// Three containers are removed under different conditions and the log text decides: one while
// messages are on, one flagged as system while they are on, and one after they are switched off.
// The log keeps its earlier text, so each search names the container's number and does not merely
// look for any removal message.
TEST_F(ContainerBuiltinTest, MemoryDebugMessagesFollowTheSwitch)
{
    const int32_t a = make(3, 2, VEL_INT16);
    const int32_t b = make(4, 1, VEL_INT8);
    const int32_t sys = make(1, 1, VEL_INT8);
    // The flag is set through the VM function, because the set_flags built-in leaves the system
    // flag alone.
    vel_vm_set_container_flags(sys, CFLAG_SYSTEM, vm);

    call(fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, {I(1)});
    EXPECT_EQ(vm->mem_debug, 1);
    call(fn_remove, REMOVE, {I(a)});
    call(fn_remove, REMOVE, {I(sys)});
    const std::string on = ring();
    // The size in the message counts elements, not bytes: 3 by 2 gives 6, although the INT16 data
    // takes 12 bytes. Type 1 is INT16.
    EXPECT_NE(on.find("Container removed: " + std::to_string(a) + "; size:6; type:1;\n"),
              std::string::npos)
        << on;
    // The semicolon after the number matters: without it, a search for container 1 would also
    // match a message about container 12.
    EXPECT_EQ(on.find("Container removed: " + std::to_string(sys) + ";"), std::string::npos);

    call(fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, {I(0)});
    EXPECT_EQ(vm->mem_debug, 0);
    call(fn_remove, REMOVE, {I(b)});
    EXPECT_EQ(ring().find("Container removed: " + std::to_string(b) + ";"), std::string::npos);

    // A non-zero float switches it on, even one that truncates to 0.
    call(fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, {F(0.5f)});
    EXPECT_EQ(vm->mem_debug, 1);
    call(fn_show_memory_debug_messages, SHOW_MEMORY_DEBUG_MESSAGES, {F(0.0f)});
    EXPECT_EQ(vm->mem_debug, 0);
}

// ---------------------------------------------------------------------------
// Native records and borrowed data

// A native record is refused by every built-in that would reshape, fill,
// overwrite or free it, with the built-in's failure result; the container,
// its data and its kind stay as they were. Reading it is harmless.
TEST_F(ContainerBuiltinTest, NativeRecordsAreNeitherReshapedNorWrittenNorRemoved)
{
    const int32_t rec = make(4, 2, VEL_INT32, {1, 2, 3, 4, 5, 6, 7, 8});
    vel_vm_set_container_record_kind(rec, VEL_RECORD_MUTEX, vm);
    // Kept so that a reallocation is noticed even if the new block held the same values.
    void *const data = get(rec)->data;
    // Both sources have as many elements as the record. The INT32 one matches its type and the
    // FLOAT32 one does not, so the refusal is tested for a plain block copy and for a converting
    // copy.
    const int32_t src = make(8, 1, VEL_INT32, {9, 9, 9, 9, 9, 9, 9, 9});
    const int32_t fsrc = make(8, 1, VEL_FLOAT32);

    EXPECT_EQ(call_int(fn_resize, RESIZE, {I(rec), I(100), I(100)}), 1);
    // 2 by 4 needs exactly the bytes that 4 by 2 has, so no memory would have to move. The refusal
    // depends on the kind of the container, not on whether the new size fits. The same goes for
    // the half turn below, which would leave both sizes alone.
    EXPECT_EQ(call_int(fn_resize, RESIZE, {I(rec), I(2), I(4)}), 1);
    EXPECT_EQ(call_int(fn_rotate, ROTATE, {I(rec), I(1)}), 1);
    EXPECT_EQ(call_int(fn_rotate, ROTATE, {I(rec), I(2)}), 1);
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(rec), I(VEL_INT8)}), 1);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(rec), I(src)}), -1);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(rec), I(fsrc), I(0), I(0), I(8), I(1), I(1)}), -1);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(rec), I(GL_SCREEN)}), -1);
    call(fn_clean, CLEAN, {I(rec), I(0)});
    call(fn_clean, CLEAN, {I(rec), F(2.5f), I(1), I(2)});
    call(fn_remove, REMOVE, {I(rec)});
    call(fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(rec)});

    ASSERT_NE(get(rec), nullptr);
    EXPECT_EQ(get(rec)->data, data);
    EXPECT_EQ(get(rec)->xsize, 4);
    EXPECT_EQ(get(rec)->ysize, 2);
    EXPECT_EQ(get(rec)->type, VEL_INT32);
    EXPECT_EQ(get(rec)->record_kind, VEL_RECORD_MUTEX);
    EXPECT_EQ(ints(rec), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // An alpha container holding a record stays while its owner goes.
    const int32_t img = make(2, 2, VEL_INT32);
    // The order of removal matters here: the alpha goes first and is refused, and that refusal
    // must not keep the image from being removed.
    vel_vm_set_container_alpha(img, rec, vm);
    call(fn_remove_with_alpha, REMOVE_WITH_ALPHA, {I(img)});
    EXPECT_EQ(get(img), nullptr);
    EXPECT_NE(get(rec), nullptr);

    // Queries and copies out of it still work.
    EXPECT_EQ(call_int(fn_get_size, GET_SIZE, {I(rec)}), 8);
    // The source held nines until now, so the values 1 to 8 can only have come out of the record.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(src), I(rec)}), 0);
    EXPECT_EQ(ints(src), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The static and system flags tell where a container and its data came
// from; programs can neither set nor clear them. Every other bit follows
// set_flags (OR) and reset_flags (AND NOT).
TEST_F(ContainerBuiltinTest, FlagsChangeExceptTheOriginFlags)
{
    // Each row gives the flags at the start, the built-in, its parameter and the flags expected
    // afterwards. Setting -1 asks for every bit and yields every bit but the two origin flags;
    // resetting -1 on system plus key clears the key and leaves system standing.
    const struct {
        int32_t before;
        uint32_t number;
        int32_t given;
        int32_t after;
    } cases[] = {
        {0, SET_FLAGS, CFLAG_KEY | CFLAG_GL_NICEST, CFLAG_KEY | CFLAG_GL_NICEST},
        {CFLAG_GL_NICEST, SET_FLAGS, CFLAG_INTERP, CFLAG_GL_NICEST | CFLAG_INTERP},
        {CFLAG_KEY | CFLAG_GL_NICEST, RESET_FLAGS, CFLAG_GL_NICEST, CFLAG_KEY},
        {0, SET_FLAGS, CFLAG_STATIC, 0},
        {0, SET_FLAGS, CFLAG_SYSTEM | GL_NO_ALPHA, GL_NO_ALPHA},
        {0, SET_FLAGS, -1, ~(CFLAG_STATIC | CFLAG_SYSTEM)},
        {CFLAG_STATIC, RESET_FLAGS, CFLAG_STATIC, CFLAG_STATIC},
        {CFLAG_SYSTEM | CFLAG_KEY, RESET_FLAGS, -1, CFLAG_SYSTEM},
        {CFLAG_STATIC | CFLAG_SYSTEM, SET_FLAGS, 0, CFLAG_STATIC | CFLAG_SYSTEM},
    };
    for (const auto &c : cases) {
        // A static container gets borrowed data, so that its flag is true.
        static int32_t outside[4];
        // The array is static, so it outlives the container that points to it. It is not heap
        // memory either, so the VM must not free it when the container is removed.
        const int32_t n = (c.before & CFLAG_STATIC)
                              ? vel_vm_new_container(-1, 2, 2, VEL_INT32, outside, vm)
                              : make(2, 2, VEL_INT32);
        ASSERT_GE(n, 0);
        // The VM function writes the flags without the filter that the built-ins apply, which is
        // how a row can start with the static or system flag set.
        vel_vm_set_container_flags(n, c.before, vm);
        const vel_vm_builtin_fn fn = c.number == SET_FLAGS ? fn_set_flags : fn_reset_flags;
        // No result: the call's value is the flags given.
        EXPECT_EQ(call_int(fn, c.number, {I(n), I(c.given)}), c.given);
        EXPECT_EQ(call_int(fn_get_flags, GET_FLAGS, {I(n)}), c.after)
            << vel_builtin_name(c.number) << " " << c.before << " " << c.given;
        vel_vm_remove_container(n, vm);
    }
}

// A static container's byte size is that of the block it was given: a
// resize may keep or shrink it but never grow it.
TEST_F(ContainerBuiltinTest, ResizeNeverGrowsBorrowedData)
{
    // Eight INT32 elements make a block of 32 bytes, the figure that the rows below are measured
    // against.
    static int32_t outside[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t n = vel_vm_new_container(-1, 4, 2, VEL_INT32, outside, vm);
    ASSERT_GE(n, 0);
    vel_vm_set_container_flags(n, CFLAG_STATIC, vm);

    // The rows act one after another on the same container, so their order is part of the test. In
    // bytes: 3 by 3 INT32 is 36 and refused; keeping 4 by 2 but asking for INT64 is 64 and
    // refused; 2 by 4 INT32 and 8 by 4 INT8 are both 32 and accepted; 3 by 1 INT16 is 6 and
    // accepted. Result 1 means refused, 2 means a size that is not valid.
    const struct {
        std::vector<arg> args;
        int32_t want, xsize, ysize, type;
    } cases[] = {
        {{I(n), I(100), I(100)}, 1, 4, 2, VEL_INT32},
        {{I(n), I(3), I(3)}, 1, 4, 2, VEL_INT32},
        {{I(n), I(-1), I(-1), I(VEL_INT64)}, 1, 4, 2, VEL_INT32},
        {{I(n), I(2), I(4)}, 0, 2, 4, VEL_INT32},
        {{I(n), I(8), I(4), I(VEL_INT8)}, 0, 8, 4, VEL_INT8},
        {{I(n), I(3), I(1), I(VEL_INT16)}, 0, 3, 1, VEL_INT16},
        // Growing again up to the block's 32 bytes is refused: the header
        // now says 6 bytes, and only that much is known to be there.
        {{I(n), I(4), I(2), I(VEL_INT32)}, 1, 3, 1, VEL_INT16},
        {{I(n), I(0)}, 2, 3, 1, VEL_INT16},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call_int(fn_resize, RESIZE, c.args), c.want);
        EXPECT_EQ(get(n)->xsize, c.xsize);
        EXPECT_EQ(get(n)->ysize, c.ysize);
        EXPECT_EQ(get(n)->type, c.type);
        // Even an accepted resize must leave the data pointer on the borrowed array; a shrink that
        // moved to a fresh block would break the link with the array's owner.
        EXPECT_EQ(get(n)->data, (void *)outside);
    }
}

// ---------------------------------------------------------------------------
// resize, rotate, convert_type, clean

TEST_F(ContainerBuiltinTest, ResizeKeepsBytesInPlace)
{
    // Each row starts from 4 by 2 INT8, 8 bytes holding 1 to 8. A size of -1 keeps the present
    // one, while 0 is refused with 2 and leaves the container alone. The last row reads the same 8
    // bytes as two INT32 elements, so the values change though the bytes do not.
    const struct {
        std::vector<int32_t> size;  // xsize, ysize, type, flags as given
        int32_t want, xsize, ysize, type;
        // The raw data, with \10 being octal for 8. The 3 by 3 row passes the length 9 explicitly,
        // because a string built from the bare literal would end before the added zero byte.
        std::string bytes;
    } cases[] = {
        {{2, 4}, 0, 2, 4, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{3, 3}, 0, 3, 3, VEL_INT8, std::string("\1\2\3\4\5\6\7\10\0", 9)},
        {{-1}, 0, 4, 2, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{-1, -1, -1}, 0, 4, 2, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{0}, 2, 4, 2, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{4, 0}, 2, 4, 2, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{4, 2, 6}, 2, 4, 2, VEL_INT8, "\1\2\3\4\5\6\7\10"},
        {{2, 1, 32}, 0, 2, 1, VEL_INT32, "\1\2\3\4\5\6\7\10"},
    };
    for (const auto &c : cases) {
        // A new container for each row, so one row's resize does not become the next row's
        // starting point.
        const int32_t n = make(4, 2, VEL_INT8, {1, 2, 3, 4, 5, 6, 7, 8});
        std::vector<arg> args = {I(n)};
        for (int32_t v : c.size)
            args.push_back(I(v));
        EXPECT_EQ(call_int(fn_resize, RESIZE, args), c.want) << args.size();
        EXPECT_EQ(get(n)->xsize, c.xsize);
        EXPECT_EQ(get(n)->ysize, c.ysize);
        EXPECT_EQ(get(n)->type, c.type);
        EXPECT_EQ(bytes(n), c.bytes);
        vel_vm_remove_container(n, vm);
    }
}

// The source has the rows 1 2 3 and 4 5 6. With rows read from top to bottom, code 1 is a
// clockwise quarter turn: the left column, read upward, becomes the first row 4 1, and the sizes
// swap to 2 by 3. Code 2 keeps the sizes and reverses the order, and code 3 turns the other way.
TEST_F(ContainerBuiltinTest, RotateTurnsByQuarterTurns)
{
    const struct {
        // Held as a whole parameter and not as an integer, so that a row can pass a float; 1.9 is
        // cut to 1. Code 5 leaves 1 after division by 4, and -1 read as unsigned is 4294967295,
        // which leaves 3.
        arg angle;
        int32_t xsize, ysize;
        std::vector<int32_t> values;
    } cases[] = {
        {I(0), 3, 2, {1, 2, 3, 4, 5, 6}},
        {I(1), 2, 3, {4, 1, 5, 2, 6, 3}},
        {I(2), 3, 2, {6, 5, 4, 3, 2, 1}},
        {I(3), 2, 3, {3, 6, 2, 5, 1, 4}},
        {I(5), 2, 3, {4, 1, 5, 2, 6, 3}},
        // Taken as an unsigned number modulo 4: -1 is code 3.
        {I(-1), 2, 3, {3, 6, 2, 5, 1, 4}},
        {F(1.9f), 2, 3, {4, 1, 5, 2, 6, 3}},
    };
    for (const auto &c : cases) {
        const int32_t n = make(3, 2, VEL_INT16, {1, 2, 3, 4, 5, 6});
        EXPECT_EQ(call_int(fn_rotate, ROTATE, {I(n), c.angle}), 0);
        EXPECT_EQ(get(n)->xsize, c.xsize);
        EXPECT_EQ(get(n)->ysize, c.ysize);
        EXPECT_EQ(ints(n), c.values);
        vel_vm_remove_container(n, vm);
    }
}

// Container b goes through several conversions in a row, so each step starts from the result of
// the one before. Its values stay 2 and -2 from the first conversion on.
TEST_F(ContainerBuiltinTest, ConvertTypeConvertsInPlace)
{
    const int32_t a = make(2, 1, VEL_INT8, {-3, 100});
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(a), I(VEL_FLOAT32)}), 0);
    EXPECT_EQ(get(a)->type, VEL_FLOAT32);
    EXPECT_EQ(vel_vm_get_container_float_value(a, 0, vm), -3.0f);
    EXPECT_EQ(vel_vm_get_container_float_value(a, 1, vm), 100.0f);

    const int32_t b = make(2, 1, VEL_FLOAT32);
    // The pair 2.9 and -2.9 tells truncation toward zero, which gives 2 and -2, from rounding
    // down, which would give 2 and -3.
    vel_vm_set_container_float_value(b, 0, 2.9f, vm);
    vel_vm_set_container_float_value(b, 1, -2.9f, vm);
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(b), I(VEL_INT16)}), 0);
    EXPECT_EQ(get(b)->type, VEL_INT16);
    EXPECT_EQ(ints(b), (std::vector<int32_t>{2, -2}));

    // Converting to the type a container already has counts as success. The unknown type 6 in the
    // next call gives 2 and leaves the type as it was.
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(b), I(VEL_INT16)}), 0);
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(b), I(6)}), 2);
    EXPECT_EQ(get(b)->type, VEL_INT16);
    EXPECT_EQ(call_int(fn_convert_type, CONVERT_TYPE, {I(b), I(32)}), 0);
    EXPECT_EQ(get(b)->type, VEL_INT32);
    EXPECT_EQ(ints(b), (std::vector<int32_t>{2, -2}));
}

// The parameters after the container are value, offset and count. The four elements start as 9, so
// the untouched ones stay visible.
TEST_F(ContainerBuiltinTest, CleanFillsWithTheValueInItsOwnKind)
{
    // 70000 does not fit INT16 and keeps its low 16 bits: 70000 - 65536 = 4464. A count of -1 or
    // one that is too large runs to the end, so offset 2 fills elements 2 and 3. An offset below 0
    // or at the end, or a count of 0, fills nothing. Float offsets and counts are cut, so 1.9 and
    // 2.2 act as 1 and 2.
    const struct {
        int32_t type;
        std::vector<arg> params;  // after the container
        std::vector<int32_t> ints;
    } cases[] = {
        {VEL_INT16, {}, {0, 0, 0, 0}},
        {VEL_INT16, {F(2.7f)}, {2, 2, 2, 2}},
        {VEL_INT16, {I(70000)}, {4464, 4464, 4464, 4464}},
        {VEL_INT8, {I(-5), I(1), I(2)}, {9, -5, -5, 9}},
        {VEL_INT8, {I(4), I(2), I(-1)}, {9, 9, 4, 4}},
        {VEL_INT8, {I(4), I(2), I(100)}, {9, 9, 4, 4}},
        {VEL_INT8, {I(4), I(-5)}, {9, 9, 9, 9}},
        {VEL_INT8, {I(4), I(4)}, {9, 9, 9, 9}},
        {VEL_INT8, {I(4), I(1), I(0)}, {9, 9, 9, 9}},
        {VEL_INT32, {I(7), F(1.9f), F(2.2f)}, {9, 7, 7, 9}},
    };
    for (const auto &c : cases) {
        const int32_t n = make(4, 1, c.type, {9, 9, 9, 9});
        std::vector<arg> args = {I(n)};
        args.insert(args.end(), c.params.begin(), c.params.end());
        call(fn_clean, CLEAN, args);
        EXPECT_EQ(ints(n), c.ints) << c.type << " " << c.params.size();
        vel_vm_remove_container(n, vm);
    }
    // A float container keeps a float value as it is and converts an
    // integer.
    const int32_t f = make(2, 1, VEL_FLOAT32);
    // If the value were turned into an integer on the way, the container would hold 2.0 here.
    call(fn_clean, CLEAN, {I(f), F(2.5f)});
    EXPECT_EQ(vel_vm_get_container_float_value(f, 1, vm), 2.5f);
    call(fn_clean, CLEAN, {I(f), I(3)});
    EXPECT_EQ(vel_vm_get_container_float_value(f, 0, vm), 3.0f);
}

// ---------------------------------------------------------------------------
// clone

TEST_F(ContainerBuiltinTest, CloneIsIndependentOfItsSource)
{
    const int32_t s = make(3, 2, VEL_INT16, {1, 2, 3, 4, 5, 6});
    vel_vm_set_container_key_color(s, 0x123456, vm);
    // The clone is expected to carry the same alpha number, not a copy of an alpha container of
    // its own. An image and its clone therefore refer to the same alpha, and remove_with_alpha on
    // one of them takes it from the other.
    vel_vm_set_container_alpha(s, 5, vm);
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(s), I(text("rate")), F(1.5f)});

    const int32_t c = call_int(fn_clone, CLONE, {I(s)});
    ASSERT_GE(c, 0);
    ASSERT_NE(c, s);
    EXPECT_EQ(get(c)->xsize, 3);
    EXPECT_EQ(get(c)->ysize, 2);
    EXPECT_EQ(get(c)->type, VEL_INT16);
    EXPECT_EQ(get(c)->key, 0x123456u);
    EXPECT_EQ(get(c)->flags & CFLAG_KEY, CFLAG_KEY);
    EXPECT_EQ(get(c)->alpha, 5);
    // Two containers sharing one data block would pass the value comparison below, but removing
    // one would leave the other with freed memory.
    EXPECT_NE(get(c)->data, get(s)->data);
    EXPECT_EQ(ints(c), ints(s));

    // From here on the source is changed and then removed, and after each step the clone must
    // still hold its old values and property. The source's property even changes its kind from
    // float to integer, so a shared table would show in the type as well.
    vel_vm_set_container_int_value(s, 0, 99, vm);
    // text makes another container with the same characters; the property is still found, because
    // names are matched by their contents and not by the container number.
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(s), I(text("rate")), I(7)});
    EXPECT_EQ(ints(c), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    const arg p = call(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(text("rate"))});
    EXPECT_EQ(p.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(p.v.f, 1.5f);

    call(fn_remove, REMOVE, {I(s)});
    EXPECT_EQ(ints(c), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(call(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(text("rate"))}).v.f, 1.5f);
}

// ---------------------------------------------------------------------------
// Size queries

TEST_F(ContainerBuiltinTest, SizeQueriesOfContainersAndOfTheOpenGlScreen)
{
    // The OpenGL screen has no container behind it, so its sizes come from these two global
    // variables. The type is set along with the value, since a variable can hold an integer or a
    // float.
    vm->var_values[VEL_VAR_WINDOW_XSIZE].i = 640;
    vm->var_types[VEL_VAR_WINDOW_XSIZE] = VEL_TYPE_INT;
    vm->var_values[VEL_VAR_WINDOW_YSIZE].i = 480;
    vm->var_types[VEL_VAR_WINDOW_YSIZE] = VEL_TYPE_INT;
    const int32_t a = make(3, 2, VEL_INT16);
    const int32_t d = make(5, 7, VEL_FLOAT64);
    const int32_t b = make(1, 1, VEL_INT8);
    // The number is a whole parameter so that one row can pass a float: a + 0.9 is cut back to a.
    // The screen answers as 640 by 480 INT32 elements of 4 bytes, 307200 in total, whereas GL_ZBUF
    // gets the failure result 1 for each query.
    const struct {
        arg n;
        int32_t size, xsize, ysize, esize, type;
    } cases[] = {
        {I(a), 6, 3, 2, 2, VEL_INT16},
        {F((float)a + 0.9f), 6, 3, 2, 2, VEL_INT16},
        {I(d), 35, 5, 7, 8, VEL_FLOAT64},
        {I(b), 1, 1, 1, 1, VEL_INT8},
        {I(GL_SCREEN), 640 * 480, 640, 480, 4, VEL_INT32},
        {I(GL_ZBUF), 1, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call_int(fn_get_size, GET_SIZE, {c.n}), c.size);
        EXPECT_EQ(call_int(fn_get_size, GET_XSIZE, {c.n}), c.xsize);
        EXPECT_EQ(call_int(fn_get_size, GET_YSIZE, {c.n}), c.ysize);
        EXPECT_EQ(call_int(fn_get_size, GET_ESIZE, {c.n}), c.esize);
        EXPECT_EQ(call_int(fn_get_size, GET_TYPE, {c.n}), c.type);
    }
    // Through the table, as a program calls them.
    EXPECT_EQ(call_int(vel_vm_builtin_handlers[GET_TYPE], GET_TYPE, {I(GL_SCREEN)}), 2);
    // The failure result 1 is also a valid answer: a size of 1, or the type INT16. A program
    // cannot detect a bad container number from these queries alone.
    EXPECT_EQ(call_int(vel_vm_builtin_handlers[GET_XSIZE], GET_XSIZE, {}), 1);
    vel_vm_remove_container(a, vm);
    EXPECT_EQ(call_int(vel_vm_builtin_handlers[GET_XSIZE], GET_XSIZE, {I(a)}), 1);
}

// ---------------------------------------------------------------------------
// copy

struct copy_case {
    const char *what;
    int32_t dtype, dsize, stype, ssize;
    // In order: destination offset, source offset, count, destination step, source step. Offsets
    // left out are 0 and steps left out are 1, and without a count as much is copied as both
    // containers allow.
    std::vector<arg> params;  // after destination and source
    // 0 also when the range check leaves nothing to copy. -1 is for an offset outside its
    // container or a count given as 0.
    int32_t want;
    std::vector<int32_t> dest;  // the destination afterwards, read as integers
};

// Destinations start as 100, 101, ...; sources as 1, 2, ...
TEST_F(ContainerBuiltinTest, CopyCutsRangesAndConvertsTypes)
{
    const int32_t B = VEL_INT8, S = VEL_INT16, W = VEL_INT32;
    // A count is cut only if its last index falls outside, and then becomes the remaining elements
    // divided by the step, rounded down. With step 3 and count 100 from 0 in 10 elements that is
    // 10 / 3 = 3, so 0, 3 and 6 are written and 9 is not, though it would fit. From offset 9 with
    // step 5 it is 1 / 5 = 0. With destination step 0 the three values land on one element and the
    // last, 3, stays.
    const copy_case cases[] = {
        {"a 4-element source into 10", W, 10, W, 4, {}, 0,
         {1, 2, 3, 4, 104, 105, 106, 107, 108, 109}},
        {"step 3 with a count of 100", W, 10, W, 10, {I(0), I(0), I(100), I(3)}, 0,
         {1, 101, 102, 2, 104, 105, 3, 107, 108, 109}},
        {"destination offset at the end", W, 10, W, 10, {I(10)}, -1,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"negative destination offset", W, 10, W, 10, {I(-1)}, -1,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"source offset at the end", W, 4, W, 4, {I(0), I(4)}, -1, {100, 101, 102, 103}},
        {"count 0", W, 4, W, 4, {I(0), I(0), I(0)}, -1, {100, 101, 102, 103}},
        {"offsets", W, 6, W, 6, {I(2), I(1), I(3)}, 0, {100, 101, 2, 3, 4, 105}},
        {"count cut by the source", W, 6, W, 3, {I(1), I(1), I(5)}, 0,
         {100, 2, 3, 103, 104, 105}},
        {"count cut to 0 by the step", W, 10, W, 10, {I(9), I(0), I(2), I(5)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"source step", W, 4, W, 8, {I(0), I(1), I(4), I(1), I(2)}, 0, {2, 4, 6, 8}},
        {"destination step 0", W, 3, W, 3, {I(1), I(0), I(3), I(0)}, 0, {100, 3, 102}},
        {"float offsets truncated", W, 4, W, 4, {F(1.9f), F(0.5f), F(2.7f)}, 0,
         {100, 1, 2, 103}},
        {"negative float offset", W, 4, W, 4, {F(-1.5f)}, -1, {100, 101, 102, 103}},
        {"INT32 narrowed into INT8", B, 3, W, 3, {}, 0, {1, 2, 3}},
        {"INT8 widened into INT16 with a step", S, 4, B, 2, {I(0), I(0), I(2), I(2)}, 0,
         {1, 101, 2, 103}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> dv, sv;
        for (int32_t k = 0; k < c.dsize; k++)
            dv.push_back(100 + k);
        for (int32_t k = 0; k < c.ssize; k++)
            sv.push_back(1 + k);
        const int32_t d = make(c.dsize, 1, c.dtype, dv);
        const int32_t s = make(c.ssize, 1, c.stype, sv);
        std::vector<arg> args = {I(d), I(s)};
        args.insert(args.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(call_int(fn_copy, COPY, args), c.want) << c.what;
        EXPECT_EQ(ints(d), c.dest) << c.what;
        // The source is compared as well, since a copy with its two sides mixed up would change
        // it.
        EXPECT_EQ(ints(s), sv) << c.what;
        vel_vm_remove_container(d, vm);
        vel_vm_remove_container(s, vm);
    }
}

// Counts, offsets and steps are 64-bit: a negative one is huge, and a last
// index that overflows 64 bits lies past every container, so the cut
// applies and nothing is read or written outside either container.
TEST_F(ContainerBuiltinTest, CopyRangeArithmeticIsOverflowChecked)
{
    // A count of -1 becomes 2^64 - 1, so from offset 5 it is cut to the 5 elements that remain. A
    // step of -1 is just as huge, so 10 divided by it leaves a count of 0; it does not walk
    // backward. A NaN count acts like a huge one and is cut to 2 from offset 8, while a NaN offset
    // is rejected with -1.
    const struct {
        const char *what;
        std::vector<arg> params;
        int32_t want;
        std::vector<int32_t> dest;
    } cases[] = {
        // 5 + (2^64 - 2) wraps to 3 in 64 bits, which looks in range.
        {"count -1 from offset 5", {I(5), I(0), I(-1)}, 0,
         {100, 101, 102, 103, 104, 1, 2, 3, 4, 5}},
        {"count -1 cut by the source", {I(0), I(5), I(-1)}, 0,
         {6, 7, 8, 9, 10, 105, 106, 107, 108, 109}},
        {"destination step -1", {I(0), I(0), I(3), I(-1)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"source step -1", {I(0), I(0), I(3), I(1), I(-1)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        // 2^62 * 4 is 0 modulo 2^64.
        {"step 2^62 with a count of 5", {I(1), I(0), I(5), F(4611686018427387904.0f)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"step 2^62 on the source side", {I(0), I(1), I(5), I(1), F(4611686018427387904.0f)},
         0, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"huge float count", {I(8), I(0), F(1e19f)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 1, 2}},
        {"NaN count", {I(8), I(0), F(NAN)}, 0, {100, 101, 102, 103, 104, 105, 106, 107, 1, 2}},
        {"NaN offset", {F(NAN)}, -1, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
        {"step 2 from the last element", {I(9), I(0), I(2), I(2)}, 0,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
    };
    for (const auto &c : cases) {
        const int32_t d =
            make(10, 1, VEL_INT32, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
        const int32_t s = make(10, 1, VEL_INT32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        std::vector<arg> args = {I(d), I(s)};
        args.insert(args.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(call_int(fn_copy, COPY, args), c.want) << c.what;
        EXPECT_EQ(ints(d), c.dest) << c.what;
        // The same ranges through the element-by-element path.
        const int32_t f = make(10, 1, VEL_FLOAT32);
        // Replacing just the destination keeps the offsets, count and steps of the row. The
        // FLOAT32 type differs from the source's, which rules out the block move, so the range
        // check has to hold on that path as well.
        args[0] = I(f);
        EXPECT_EQ(call_int(fn_copy, COPY, args), c.want) << c.what << " into FLOAT32";
        vel_vm_remove_container(f, vm);
        vel_vm_remove_container(d, vm);
        vel_vm_remove_container(s, vm);
    }
}

// The containers are reused from step to step: f is first a destination, then is refilled and
// serves as the source, and its second element, 300.7, is still expected in the step with g.
TEST_F(ContainerBuiltinTest, CopyConvertsElementByElement)
{
    // INT16 -5 into FLOAT32 is -5.0.
    const int32_t s16 = make(2, 1, VEL_INT16, {-5, 300});
    const int32_t f = make(2, 1, VEL_FLOAT32);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(f), I(s16)}), 0);
    EXPECT_EQ(vel_vm_get_container_float_value(f, 0, vm), -5.0f);
    EXPECT_EQ(vel_vm_get_container_float_value(f, 1, vm), 300.0f);

    // Floats are truncated toward zero, then narrowed; integers keep their
    // low bits.
    vel_vm_set_container_float_value(f, 0, -2.9f, vm);
    vel_vm_set_container_float_value(f, 1, 300.7f, vm);
    const int32_t b = make(2, 1, VEL_INT8);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(b), I(f)}), 0);
    // 300.7 is first cut to 300 and then keeps its low 8 bits: 300 - 256 = 44. The integer 300
    // from s16 ends as 44 too.
    EXPECT_EQ(ints(b), (std::vector<int32_t>{-2, 44}));
    EXPECT_EQ(call_int(fn_copy, COPY, {I(b), I(s16)}), 0);
    EXPECT_EQ(ints(b), (std::vector<int32_t>{-5, 44}));

    // FLOAT32 to FLOAT32 with a step keeps the value.
    const int32_t g = make(3, 1, VEL_FLOAT32);
    vel_vm_set_container_float_value(f, 0, 0.25f, vm);
    // Two elements with destination step 2 land on indexes 0 and 2 of the three. The last index
    // still fits, so the count is not cut, although 3 / 2 would be 1.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(g), I(f), I(0), I(0), I(2), I(2)}), 0);
    EXPECT_EQ(vel_vm_get_container_float_value(g, 0, vm), 0.25f);
    EXPECT_EQ(vel_vm_get_container_float_value(g, 2, vm), 300.7f);

    // 64-bit sources read as 0; 64-bit destinations keep their elements
    // unless both sides have the same type and steps of 1.
    const int32_t i64 = make(2, 1, VEL_INT64);
    static_cast<int64_t *>(get(i64)->data)[0] = 77;
    static_cast<int64_t *>(get(i64)->data)[1] = 88;
    const int32_t w = make(2, 1, VEL_INT32, {5, 6});
    // The call reports success although the values 77 and 88 do not arrive, so the result alone
    // does not show that a mixed copy with a 64-bit side lost its data.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(w), I(i64)}), 0);
    EXPECT_EQ(ints(w), (std::vector<int32_t>{0, 0}));
    vel_vm_set_container_int_value(w, 0, 9, vm);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(i64), I(w)}), 0);
    EXPECT_EQ(static_cast<int64_t *>(get(i64)->data)[0], 77);
    const int32_t j64 = make(2, 1, VEL_INT64);
    // Same type and steps of 1 take the block move, which copies bytes without looking at the
    // element type, so 64-bit values survive here.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(j64), I(i64)}), 0);
    EXPECT_EQ(static_cast<int64_t *>(get(j64)->data)[1], 88);

    // Within one container the block move is overlap-safe.
    const int32_t o = make(5, 1, VEL_INT32, {1, 2, 3, 4, 5});
    // The ranges overlap, with the destination one element ahead. A plain forward loop would read
    // elements it had just overwritten and give 1, 1, 1, 1, 1.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(o), I(o), I(1), I(0), I(4)}), 0);
    EXPECT_EQ(ints(o), (std::vector<int32_t>{1, 1, 2, 3, 4}));
}

// Outside the OpenGL callback no context is current, and a copy from the
// OpenGL screen reads nothing and fails; so does one into a container whose
// elements are not 4 bytes, or one into the screen.
TEST_F(ContainerBuiltinTest, CopyFromTheOpenGlScreenNeedsAContext)
{
    const int32_t d = make(2, 2, VEL_INT32, {1, 2, 3, 4});
    const int32_t s = make(2, 2, VEL_INT16, {1, 2, 3, 4});
    EXPECT_EQ(call_int(fn_copy, COPY, {I(d), I(GL_SCREEN)}), -1);
    // The offset changes nothing: the copy fails for lack of a context with or without further
    // parameters.
    EXPECT_EQ(call_int(fn_copy, COPY, {I(d), I(GL_SCREEN), I(1)}), -1);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(s), I(GL_SCREEN)}), -1);
    EXPECT_EQ(call_int(fn_copy, COPY, {I(GL_SCREEN), I(d)}), -1);
    EXPECT_EQ(ints(d), (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Properties

TEST_F(ContainerBuiltinTest, PropertiesKeepTheirKindAndDefaultsApply)
{
    const int32_t c = make(2, 2, VEL_INT32);
    // A property name is passed as the number of a container that holds its characters, so the
    // three names are containers themselves. One row below uses width as the container being
    // asked, because it has no properties.
    const int32_t width = text("width");
    const int32_t scale = text("scale");
    const int32_t frames = text("frames");
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(width), I(10)});
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(scale), F(2.5f)});

    // The default matters only if the property is absent, and then it decides the kind of the
    // result as well; a property that exists keeps its own kind whatever the default is. With
    // neither a property nor a default the result is the integer 0. A fourth parameter is ignored.
    const struct {
        const char *what;
        std::vector<arg> args;
        arg want;
    } cases[] = {
        {"integer property", {I(c), I(width)}, I(10)},
        {"float property", {I(c), I(scale)}, F(2.5f)},
        {"float property, integer default", {I(c), I(scale), I(7)}, F(2.5f)},
        {"integer property, float default", {I(c), I(width), F(0.5f)}, I(10)},
        {"absent, no default", {I(c), I(frames)}, I(0)},
        {"absent, integer default", {I(c), I(frames), I(-4)}, I(-4)},
        {"absent, float default", {I(c), I(frames), F(1.25f)}, F(1.25f)},
        {"name that is no container", {I(c), I(-1), I(3)}, I(3)},
        {"container without properties", {I(width), I(width), I(8)}, I(8)},
        {"a fourth parameter", {I(c), I(width), I(1), I(2)}, I(10)},
    };
    for (const auto &k : cases) {
        const arg r = call(fn_get_prop_OR_set_prop, GET_PROP, k.args);
        EXPECT_EQ(r.type, k.want.type) << k.what;
        EXPECT_EQ(r.v.i, k.want.v.i) << k.what;
    }

    // Overwriting changes the value and the kind.
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(width), F(0.75f)});
    const arg w = call(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(width)});
    EXPECT_EQ(w.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(w.v.f, 0.75f);

    // Without a value, set_prop stores the integer 0.
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(frames)});
    // The float default 9.0 must not come back: a property that was set to 0 exists, which is
    // different from an absent one.
    const arg z = call(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(frames), F(9.0f)});
    EXPECT_EQ(z.type, VEL_TYPE_INT);
    EXPECT_EQ(z.v.i, 0);
}

// The built-ins and the interpreter's .name access share one table: a
// property set with a precomputed hash is found by name, and one set by
// name is found with the hash.
TEST_F(ContainerBuiltinTest, PropertiesAreSharedWithTheDotForm)
{
    const int32_t c = make(1, 1, VEL_INT32);
    vel_vm_value v;
    v.raw = 0;
    v.i = 42;
    // The hash is computed here with the same function and the same second argument as in the
    // lookup further down. The next test passes -1 in this place and still finds its properties by
    // name.
    vel_vm_set_container_property(c, "speed", (int32_t)vel_symtab_hash("speed", 53), 0, v, vm);
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(text("speed"))}), 42);

    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(text("height")), F(-1.5f)});
    const vel_sym *s =
        vel_vm_get_container_property(c, "height", (int32_t)vel_symtab_hash("height", 53), vm);
    // The next two lines dereference the result, so a failed lookup has to end the test here.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, VEL_SYM_KIND_FLOAT);
    EXPECT_EQ(s->value.f, -1.5f);
}

// A name without a zero byte ends with its container's data, however long
// it is; the copy made for the call is freed (the leak check at the end of
// every test would see it).
TEST_F(ContainerBuiltinTest, PropertyNamesAreBoundedByTheirContainer)
{
    const int32_t c = make(1, 1, VEL_INT32);
    const int32_t exact = text("abc");
    // The length 7 is given because a string built from the bare literal would stop at the zero
    // byte. The built-in does stop there, so this container and the one holding just the three
    // letters both name the property abc.
    const int32_t terminated = text(std::string("abc\0zzz", 7));
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(exact), I(5)});
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(terminated)}), 5);
    EXPECT_EQ(vel_vm_get_container_int_property(c, "abc", -1, vm), 5);

    // Long enough that a name copied into a small buffer of fixed size would be cut or would
    // overrun it. The lookup by the complete name further down shows that no characters were lost.
    const std::string long_name(200000, 'n');
    const int32_t big = text(long_name);
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(big), F(3.5f)});
    const arg r = call(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(big)});
    EXPECT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 3.5f);
    EXPECT_NE(vel_vm_get_container_property(c, long_name.c_str(), -1, vm), nullptr);

    // A float name parameter beyond every container number names none.
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), F(1e20f), I(6)}), 6);
    // With a NaN as its name, set_prop stores nothing, and the following get_prop, given the same
    // NaN, returns its default 6 and not 1.
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), F(NAN), I(1)});
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), F(NAN), I(6)}), 6);
}

// The lookups pass -1 as their default because an absent property without a default reads as 0; -1
// was not stored by any of the calls, so it can only mean absent.
TEST_F(ContainerBuiltinTest, RemovePropsEmptiesTheTableUntilTheNextSet)
{
    const int32_t c = make(1, 1, VEL_INT32);
    const int32_t a = text("a");
    const int32_t b = text("b");
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(a), I(1)});
    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(b), I(2)});
    call(fn_remove_props, REMOVE_PROPS, {I(c)});
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(a), I(-1)}), -1);
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(b), I(-1)}), -1);
    // A second removal finds nothing left to remove and must do no harm.
    call(fn_remove_props, REMOVE_PROPS, {I(c)});

    call(fn_get_prop_OR_set_prop, SET_PROP, {I(c), I(b), I(3)});
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(b)}), 3);
    // Property a has to stay gone after b is set again, which shows that the new table does not
    // bring back old entries.
    EXPECT_EQ(call_int(fn_get_prop_OR_set_prop, GET_PROP, {I(c), I(a), I(-1)}), -1);
    // A container that never had properties.
    call(fn_remove_props, REMOVE_PROPS, {I(a)});
    EXPECT_EQ(get(a)->opt, nullptr);
}

// ---------------------------------------------------------------------------
// zlib_pack and zlib_unpack

TEST_F(ContainerBuiltinTest, PackAndUnpackRoundTrip)
{
    // 10000 elements of 4 bytes give 40000 bytes to pack. The largest product in the loop, 9999 *
    // 7919 = 79182081, stays within int32, and the remainder keeps the values below 1000.
    const int32_t src = make(100, 100, VEL_INT32);
    for (int32_t k = 0; k < 10000; k++)
        vel_vm_set_container_int_value(src, k, k * 7919 % 1000, vm);
    const std::string original = bytes(src);

    // The rows pass no level, then 0, which in zlib stores without compressing, 1 for the fastest,
    // 9 for the strongest, and -1 for zlib's default.
    for (const std::vector<arg> &level : {std::vector<arg>{}, {I(0)}, {I(1)}, {I(9)}, {I(-1)}}) {
        std::vector<arg> args = {I(src)};
        args.insert(args.end(), level.begin(), level.end());
        const int32_t p = call_int(fn_zlib_pack, ZLIB_PACK, args);
        ASSERT_GE(p, 0);
        EXPECT_EQ(get(p)->type, VEL_INT8);
        EXPECT_EQ(get(p)->ysize, 1);
        // unpack rejects anything of 32 elements or fewer, so a packed container has to be larger
        // than that.
        EXPECT_GT(get(p)->xsize, 32);
        // unpack gets nothing but the packed container, yet has to give back 100 by 100 INT32; the
        // sizes and the type must therefore travel inside the packed data.
        const int32_t u = call_int(fn_zlib_unpack, ZLIB_UNPACK, {I(p)});
        ASSERT_GE(u, 0);
        EXPECT_EQ(get(u)->xsize, 100);
        EXPECT_EQ(get(u)->ysize, 100);
        EXPECT_EQ(get(u)->type, VEL_INT32);
        EXPECT_EQ(bytes(u), original);
        vel_vm_remove_container(p, vm);
        vel_vm_remove_container(u, vm);
    }
    // A level zlib does not know makes nothing.
    EXPECT_EQ(call_int(fn_zlib_pack, ZLIB_PACK, {I(src), I(10)}), -1);

    // 32 elements or fewer hold no stream.
    const int32_t small = make(32, 1, VEL_INT8);
    EXPECT_EQ(call_int(fn_zlib_unpack, ZLIB_UNPACK, {I(small)}), -1);
}

}  // namespace
