// The string, formatting and log built-ins, called as the interpreter calls
// them: parameters on a thread's stack, the result in the last one's slot.
#include "lang/builtins/fn_string.h"

#include <cfloat>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "tests/support/builtin_call.h"

namespace {

using namespace std::string_literals;

enum : uint32_t {
    NUM_TO_STR = 23,
    STR_TO_NUM = 24,
    STRCAT = 25,
    STRCMP = 26,
    STRLEN = 27,
    STRSTR = 28,
    SPRINTF = 29,
    PRINTF = 30,
    FPRINTF = 31,
    LOGF = 32,
    GET_LOG = 33,
    GET_SYSTEM_LOG = 34,
};

// A started engine with the file layer in its own directories, the engine
// log written to a file there, a VM and one thread record.
class StringBuiltinTest : public builtin_call_test {
  protected:
    // A container over memory it does not own, as the VM makes views.
    int32_t static_text(char *data, int32_t bytes)
    {
        const int32_t n = vel_vm_new_container(-1, bytes, 1, VEL_INT8, data, vm);
        EXPECT_GE(n, 0);
        vel_vm_set_container_flags(n, CFLAG_STATIC, vm);
        return n;
    }
};

// ---------------------------------------------------------------------------
// num_to_str

TEST_F(StringBuiltinTest, NumToStrWritesTheTextAndResizesOnlyWhenShort)
{
    const struct {
        int32_t size;
        arg value;
        std::string expect;
    } cases[] = {
        {10, I(42), "42\0xxxxxxx"s},
        {1, I(42), "42"},
        {3, I(-7), "-7\0"s},
        {10, F(3.5f), "3.500000\0x"s},
        // The widest float: 46 characters, far more than a small buffer.
        {1, F(FLT_MAX), "340282346638528859811704183484516925440.000000"},
    };
    for (const auto &c : cases) {
        const int32_t s = text(std::string((size_t)c.size, 'x'));
        const arg r = call(fn_num_to_str, NUM_TO_STR, {I(s), c.value});
        EXPECT_EQ(bytes(s), c.expect) << c.size;
        EXPECT_EQ(get(s)->type, VEL_INT8);
        EXPECT_EQ(get(s)->ysize, 1);
        // No result: the call's value is its last parameter.
        EXPECT_EQ(r.type, c.value.type);
        EXPECT_EQ(r.v.raw, c.value.v.raw);
    }
}

TEST_F(StringBuiltinTest, NumToStrLeavesRecordsStaticDataAndBadCallsAlone)
{
    const int32_t rec = text("ab");
    vel_vm_set_container_record_kind(rec, VEL_RECORD_MUTEX, vm);
    call(fn_num_to_str, NUM_TO_STR, {I(rec), I(12345)});
    EXPECT_EQ(bytes(rec), "ab");

    // A one-byte view cannot grow: its block is not the container's.
    char view[4] = {'v', 'G', 'G', 'G'};
    const int32_t st = static_text(view, 1);
    call(fn_num_to_str, NUM_TO_STR, {I(st), I(42)});
    EXPECT_EQ(std::string(view, 4), "vGGG");
    EXPECT_EQ(get(st)->xsize, 1);

    const arg r = call(fn_num_to_str, NUM_TO_STR, {I(16000), I(1)});
    EXPECT_EQ(r.v.i, 1);
    const arg one = call(fn_num_to_str, NUM_TO_STR, {F(2.5f)});
    EXPECT_EQ(one.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(one.v.f, 2.5f);
}

// ---------------------------------------------------------------------------
// str_to_num

TEST_F(StringBuiltinTest, StrToNumTakesEveryByteButMinusAsADigit)
{
    const struct {
        std::string text;
        uint8_t type;
        int32_t i;
        float f;
    } cases[] = {
        {"-12", VEL_TYPE_INT, -12, 0},
        {"2.5", VEL_TYPE_FLOAT, 0, 2.5f},
        {"1-2", VEL_TYPE_INT, -12, 0},
        {"12a", VEL_TYPE_INT, 169, 0},
        {" 7", VEL_TYPE_INT, -153, 0},
        {"42\0" "99"s, VEL_TYPE_INT, 42, 0},
        {"\0" "5"s, VEL_TYPE_INT, 0, 0},
        {"-0.25x", VEL_TYPE_FLOAT, 0, -0.25f},
        // Only the first 128 bytes are read: the "." after them is not seen.
        {std::string(127, '0') + "9" + "1.5", VEL_TYPE_INT, 9, 0},
    };
    for (const auto &c : cases) {
        const arg r = call(fn_str_to_num, STR_TO_NUM, {I(text(c.text))});
        ASSERT_EQ(r.type, c.type) << c.text;
        if (c.type == VEL_TYPE_INT)
            EXPECT_EQ(r.v.i, c.i) << c.text;
        else
            EXPECT_EQ(r.v.f, c.f) << c.text;
    }
}

TEST_F(StringBuiltinTest, StrToNumOfNothingIsIntegerZero)
{
    EXPECT_EQ(call_int(fn_str_to_num, STR_TO_NUM, {F(16001.0f)}), 0);
    // Without parameters the result goes to the free slot below them.
    EXPECT_EQ(call_int(fn_str_to_num, STR_TO_NUM, {}), 0);
}

// ---------------------------------------------------------------------------
// strcat

TEST_F(StringBuiltinTest, StrcatJoinsAndResizesToExactlyTheJoinedText)
{
    const int32_t none = -100;  // parameter left out
    const struct {
        std::string dest;
        int32_t dest_off;
        std::string src;
        int32_t src_off;
        std::string expect;
    } cases[] = {
        {"ab\0"s, none, "cd", none, "abcd"},
        {"ab\0xxxxx"s, none, "cd\0"s, none, "abcd\0xxx"s},
        {"ab\0x"s, none, "cd", none, "abcd"},
        // The destination text is measured from its offset.
        {"ab\0cd\0xx"s, 3, "Z", none, "ab\0cdZ\0x"s},
        // At or past the end: the gap is zero-filled.
        {"ab", 4, "cd", none, "ab\0\0cd"s},
        {"ab", 2, "cd", none, "abcd"},
        {"ab\0"s, 0, "xyz", 1, "abyz"},
        // Nothing to append: a source offset at the end, or an empty text.
        {"ab\0"s, 0, "xyz", 3, "ab\0"s},
        {"ab\0"s, none, "\0q"s, none, "ab\0"s},
        // A negative offset is a huge one, which no resize can reach.
        {"ab\0"s, -1, "cd", none, "ab\0"s},
        {"ab\0"s, 0, "cd", -1, "ab\0"s},
    };
    for (const auto &c : cases) {
        const int32_t d = text(c.dest);
        const int32_t s = text(c.src);
        std::vector<arg> args = {I(d)};
        if (c.dest_off != none) args.push_back(I(c.dest_off));
        args.push_back(I(s));
        if (c.src_off != none) args.push_back(I(c.src_off));
        const arg r = call(fn_strcat, STRCAT, args);
        EXPECT_EQ(bytes(d), c.expect) << c.dest << "+" << c.src;
        EXPECT_EQ(get(d)->type, VEL_INT8);
        EXPECT_EQ(r.v.raw, args.back().v.raw) << "strcat has no result";
    }
}

TEST_F(StringBuiltinTest, StrcatOfAContainerOntoItself)
{
    const int32_t s = text("ab");
    call(fn_strcat, STRCAT, {I(s), I(s)});
    EXPECT_EQ(bytes(s), "abab");

    // The source lies inside the text that grows under it.
    const int32_t t = text("abc\0"s);
    call(fn_strcat, STRCAT, {I(t), I(0), I(t), I(1)});
    EXPECT_EQ(bytes(t), "abcbc");
}

TEST_F(StringBuiltinTest, StrcatTurnsAWiderContainerIntoBytes)
{
    const int32_t d = vel_vm_new_container(-1, 1, 1, VEL_INT32, nullptr, vm);
    std::memcpy(get(d)->data, "ab\0\0", 4);
    call(fn_strcat, STRCAT, {I(d), I(text("cdef"))});
    EXPECT_EQ(get(d)->type, VEL_INT8);
    EXPECT_EQ(get(d)->xsize, 6);
    EXPECT_EQ(bytes(d), "abcdef");
}

TEST_F(StringBuiltinTest, StrcatRefusesRecordsAndGrowingStaticData)
{
    const int32_t rec = text("ab\0"s);
    vel_vm_set_container_record_kind(rec, VEL_RECORD_FILE_LIST, vm);
    call(fn_strcat, STRCAT, {I(rec), I(text("x"))});
    EXPECT_EQ(bytes(rec), "ab\0"s);

    char view[8] = {'a', 'b', 0, 0, 'G', 'G', 'G', 'G'};
    const int32_t st = static_text(view, 4);
    call(fn_strcat, STRCAT, {I(st), I(text("cde"))});
    EXPECT_EQ(std::string(view, 8), "ab\0\0GGGG"s);
    // What fits is written in place.
    call(fn_strcat, STRCAT, {I(st), I(text("c"))});
    EXPECT_EQ(std::string(view, 8), "abc\0GGGG"s);
    EXPECT_EQ(get(st)->data, view);
}

// ---------------------------------------------------------------------------
// strcmp, strstr, strlen

TEST_F(StringBuiltinTest, StrcmpAndStrstrWithOffsets)
{
    const int32_t none = -100;
    enum { NEG = -2, POS = 2 };  // strcmp's sign
    const struct {
        uint32_t fn;
        std::string t1;
        int32_t off1;
        std::string t2;
        int32_t off2;
        int32_t expect;
    } cases[] = {
        {STRCMP, "abc\0"s, none, "abc\0"s, none, 0},
        {STRCMP, "abc\0"s, none, "abd\0"s, none, NEG},
        {STRCMP, "abd\0"s, none, "abc\0"s, none, POS},
        // Texts without a zero byte end with their data.
        {STRCMP, "abc", none, "abc\0x"s, none, 0},
        {STRCMP, "xxabc", 2, "abc", none, 0},
        {STRCMP, "abc", 0, "zabc", 1, 0},
        // An offset outside the data (a negative one too) gives an empty text.
        {STRCMP, "abc", 3, "\0"s, none, 0},
        {STRCMP, "abc", -1, "a", none, NEG},
        {STRSTR, "abcabc", none, "bc", none, 1},
        {STRSTR, "abcabc", 2, "bc", none, 2},
        {STRSTR, "abcabc", 0, "xbc", 1, 1},
        {STRSTR, "abcabc", none, "cb", none, -1},
        {STRSTR, "abcabc", -1, "bc", none, -1},
        {STRSTR, "abc", none, "\0"s, none, 0},
    };
    for (const auto &c : cases) {
        std::vector<arg> args = {I(text(c.t1))};
        if (c.off1 != none) args.push_back(I(c.off1));
        args.push_back(I(text(c.t2)));
        if (c.off2 != none) args.push_back(I(c.off2));
        const int32_t r = call_int(fn_strcmp_OR_strstr, c.fn, args);
        const std::string what = c.t1 + (c.fn == STRCMP ? " cmp " : " str ") + c.t2;
        if (c.expect == NEG)
            EXPECT_LT(r, 0) << what;
        else if (c.expect == POS)
            EXPECT_GT(r, 0) << what;
        else
            EXPECT_EQ(r, c.expect) << what;
    }
}

TEST_F(StringBuiltinTest, StrcmpAndStrstrFailWithoutTheirContainers)
{
    const int32_t t = text("abc");
    for (uint32_t fn : {STRCMP, STRSTR}) {
        EXPECT_EQ(call_int(fn_strcmp_OR_strstr, fn, {I(t), I(16002)}), -1);
        EXPECT_EQ(call_int(fn_strcmp_OR_strstr, fn, {I(-1), I(t)}), -1);
        EXPECT_EQ(call_int(fn_strcmp_OR_strstr, fn, {I(t)}), -1);
    }
}

TEST_F(StringBuiltinTest, StrlenCountsFromTheOffset)
{
    const int32_t t = text("abc\0x"s);
    const int32_t u = text("abcd");
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(t)}), 3);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(t), I(1)}), 2);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(t), I(4)}), 1);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(t), I(5)}), 0);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(t), I(-1)}), 0);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(u)}), 4);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {I(16003)}), 0);
    EXPECT_EQ(call_int(fn_strlen, STRLEN, {}), 0);
}

// ---------------------------------------------------------------------------
// sprintf

TEST_F(StringBuiltinTest, SprintfDirectives)
{
    // Container 0, so that a missing argument read as integer 0 would show.
    const int32_t hello = text("hello\0junk"s);
    ASSERT_EQ(hello, 0);
    const std::string f_max = "340282346638528859811704183484516925440.000000";
    const std::string spaces31(31, ' ');
    const struct {
        std::string format;
        std::vector<arg> args;
        std::string expect;
    } cases[] = {
        {"x=%03d%%", {I(5)}, "x=005%"},
        {"%5%", {}, "%"},
        {"%+-5d|%d", {I(9)}, "5d|9"},
        {"a%qb%d", {I(1)}, "ab1"},
        {"%hhd", {I(1)}, "d"},
        {"ab%", {}, "ab"},
        {"ab%-0", {I(1)}, "ab"},
        {"a\0b%d"s, {I(1)}, "a\0b1"s},
        {"%d|%i|%u", {I(-3), I(-3), I(-3)}, "-3|-3|4294967293"},
        {"%d|%u|%d", {I(INT32_MIN), I(0), I(INT32_MAX)}, "-2147483648|0|2147483647"},
        {"%ld", {I(-1)}, "4294967295"},
        {"%Ld", {I(-1)}, "4294967295"},
        {"%x|%lx|%X|%o|%#x", {I(-1), I(-1), I(255), I(8), I(255)}, "ffffffff|ffffffff|FF|10|0xff"},
        {"%hd", {I(70000)}, "4464"},
        // Integers with a "0" or "-" flag and a width.
        {"%05d|%-5d|%5d|", {I(-42), I(42), I(INT32_MIN)}, "-0042|42   |-2147483648|"},
        {"%08x|%5X|%-6o|%o", {I(255), I(255), I(8), I(0)}, "000000ff|   FF|10    |0"},
        {"%03u|%2x|%1d|%0d", {I(-1), I(0), I(0), I(7)}, "4294967295| 0|0|7"},
        {"%-05d|%005d|%x", {I(3), I(3), F(255.9f)}, "3    |00003|ff"},
        {"%20d|%21x|", {I(1), I(255)}, std::string(19, ' ') + "1|" + std::string(19, ' ') + "ff|"},
        {"% d|%+d|%+05d", {I(5), I(5), I(42)}, " 5|+5|+0042"},
        {"%c%c|%c|", {I(72), I(105), I(0)}, "Hi||"},
        {"%d", {F(-2.7f)}, "-2"},
        {"%f|%e|%g", {I(3), F(1.5f), F(0.5f)}, "3.000000|1.500000e+00|0.5"},
        {"%Lf|%lf", {F(2.5f), F(2.5f)}, "2.500000|2.500000"},
        {"%5.2f|", {F(3.14159f)}, " 3.14|"},
        // Stars take integer arguments; a negative width left-justifies and
        // a negative precision means none.
        {"%*d", {I(5), I(42)}, "   42"},
        {"%-*d|%*d|", {I(4), I(7), I(-4), I(7)}, "7   |7   |"},
        {"%.*f|%.*f", {I(2), F(3.14159f), I(-1), F(2.5f)}, "3.14|2.500000"},
        {"%*.*f", {I(6), I(1), F(2.25f)}, "   2.2"},
        {"%*s|%d", {I(10), I(hello), I(3)}, "hello|3"},
        // A width that is no number after the stars drops the directive,
        // whose arguments are still used up.
        {"%5*d|%d", {I(-3), I(1), I(8)}, "|8"},
        {"%5.2.3f|%d", {F(1.0f), I(8)}, "|8"},
        // Arguments the call does not give are 0, 0.0 and no text.
        {"%d %d", {I(5)}, "5 0"},
        {"%f", {}, "0.000000"},
        {"%*d", {}, "0"},
        {"[%s]", {}, "[]"},
        // Texts are copied whole; flags and widths do not apply.
        {"<%s>|%10s|", {I(hello), I(hello)}, "<hello>|hello|"},
        {"%s|", {I(9999)}, "|"},
        // One directive gives at most 31 characters, however wide.
        {"%f", {F(FLT_MAX)}, f_max.substr(0, 31)},
        {"%999d", {I(1)}, spaces31},
        {"%***d", {I(999), I(999), I(999), I(1)}, spaces31},
        {"%.999f", {F(1.0f)}, "1." + std::string(29, '0')},
        {"%*d", {I(2000000000), I(1)}, spaces31},
    };
    for (const auto &c : cases) {
        const int32_t dest = text(std::string(64, 'x'));
        std::vector<arg> args = {I(dest), I(text(c.format))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int32_t r = call_int(fn_sprintf, SPRINTF, args);
        EXPECT_EQ(r, (int32_t)c.expect.size()) << c.format;
        const std::string b = bytes(dest);
        EXPECT_EQ(b.substr(0, c.expect.size()), c.expect) << c.format;
        EXPECT_EQ(b[c.expect.size()], '\0') << c.format;
        EXPECT_EQ(b.substr(c.expect.size() + 1), std::string(63 - c.expect.size(), 'x'))
            << c.format;
        vel_vm_remove_container(dest, vm);
    }
}

TEST_F(StringBuiltinTest, SprintfGrowsTheDestinationAsItWrites)
{
    const int32_t long_text = text("abcdefghij");
    const struct {
        std::string dest;
        std::string format;
        std::vector<arg> args;
        int32_t result;
        int32_t xsize;
        std::string expect;  // every byte of the destination afterwards
    } cases[] = {
        // A byte at the capacity grows it by 8 past that position.
        {"wxyz", "0123456789", {}, 10, 12, "0123456789\0\0"s},
        {"abc", "%d", {I(123456)}, 6, 11, "123456\0\0\0\0\0"s},
        // A text that does not fit grows it past its end at once.
        {"ab", "%s", {I(long_text)}, 10, 18, "abcdefghij" + std::string(8, '\0')},
        // Exactly full: no zero byte.
        {"12345", "abcde", {}, 5, 5, "abcde"},
    };
    for (const auto &c : cases) {
        const int32_t d = text(c.dest);
        std::vector<arg> args = {I(d), I(text(c.format))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(call_int(fn_sprintf, SPRINTF, args), c.result) << c.format;
        EXPECT_EQ(get(d)->xsize, c.xsize) << c.format;
        EXPECT_EQ(get(d)->type, VEL_INT8);
        EXPECT_EQ(bytes(d), c.expect) << c.format;
    }

    // A destination wide enough keeps its type and the bytes after the zero.
    const int32_t w = vel_vm_new_container(-1, 2, 1, VEL_INT32, nullptr, vm);
    std::memcpy(get(w)->data, "ABCDEFGH", 8);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(w), I(text("abc"))}), 3);
    EXPECT_EQ(get(w)->type, VEL_INT32);
    EXPECT_EQ(bytes(w), "abc\0EFGH"s);
}

// The destination may be the format or a text argument: both read as they
// were when the call began.
TEST_F(StringBuiltinTest, SprintfIntoItsOwnFormatOrArgument)
{
    // The whole data is the format: its first directive's text overwrites
    // it all before the second one is read.
    const int32_t s = text("%d%d");
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(s), I(s), I(1234), I(5)}), 5);
    EXPECT_EQ(bytes(s).substr(0, 6), "12345\0"s);

    const int32_t t = text("ab\0"s);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(t), I(text("<%s>")), I(t)}), 4);
    EXPECT_EQ(bytes(t).substr(0, 5), "<ab>\0"s);

    const int32_t u = text("%s%s");
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(u), I(u), I(u), I(u)}), 8);
    EXPECT_EQ(bytes(u).substr(0, 9), "%s%s%s%s\0"s);
}

TEST_F(StringBuiltinTest, SprintfIntoStaticDataStopsAtItsEnd)
{
    char view[8] = {'G', 'G', 'G', 'G', 'G', 'G', 'G', 'G'};
    const int32_t st = static_text(view, 4);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(st), I(text("abcdefgh"))}), 4);
    EXPECT_EQ(std::string(view, 8), "abcdGGGG");
    // A text that does not fit is dropped whole; what follows still fits.
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(st), I(text("%s!")), I(text("long text"))}), 1);
    EXPECT_EQ(std::string(view, 8), "!\0cdGGGG"s);
    EXPECT_EQ(get(st)->xsize, 4);
    EXPECT_EQ(get(st)->data, view);
}

TEST_F(StringBuiltinTest, SprintfFailures)
{
    const int32_t f = text("abc");
    const int32_t d = text("xyz\0"s);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(16004), I(f)}), -1);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(d), I(16004)}), -1);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(d)}), -1);
    const int32_t rec = text("xyz\0"s);
    vel_vm_set_container_record_kind(rec, VEL_RECORD_MUTEX, vm);
    EXPECT_EQ(call_int(fn_sprintf, SPRINTF, {I(rec), I(f)}), -1);
    EXPECT_EQ(bytes(rec), "xyz\0"s);
    EXPECT_EQ(call_int(fn_sprintf, PRINTF, {}), -1);
    EXPECT_EQ(call_int(fn_sprintf, LOGF, {I(-1)}), -1);
    EXPECT_EQ(call_int(fn_sprintf, FPRINTF, {I(1)}), -1);
    EXPECT_EQ(bytes(d), "xyz\0"s);
}

// ---------------------------------------------------------------------------
// printf, logf, fprintf

TEST_F(StringBuiltinTest, PrintfOutputsLongTextWhole)
{
    const std::string a(300, 'a');
    const int32_t f = text(a + "%d|%s");
    const int32_t s = text(std::string(500, 'b'));
    testing::internal::CaptureStdout();
    const int32_t r = call_int(fn_sprintf, PRINTF, {I(f), I(7), I(s)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, a + "7|" + std::string(500, 'b'));
    EXPECT_EQ(r, 802);
}

TEST_F(StringBuiltinTest, LogfAppendsToTheVmLog)
{
    EXPECT_EQ(call_int(fn_sprintf, LOGF, {I(text("v=%d\n")), I(3)}), 4);
    const std::string r = ring();
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r.substr(9), "v=3\n");
    EXPECT_NE(test_read_file(log_path).find("v=3\n"), std::string::npos);
}

TEST_F(StringBuiltinTest, FprintfToAMemoryFileAndADiskFile)
{
    void *block = bmem_new(4, "FprintfTest");
    const bfs_handle m = bfs_open_in_memory(block, 4);
    ASSERT_NE(m, 0);
    EXPECT_EQ(call_int(fn_sprintf, FPRINTF, {I(m), I(text("n=%d s=%s")), I(42), I(text("hi"))}),
              9);
    const std::string mem(static_cast<const char *>(bfs_get_data(m)), bfs_get_data_size(m));
    EXPECT_EQ(mem, "n=42 s=hi");
    void *data = bfs_get_data(m);
    bfs_close(m);
    bmem_free(data);

    const std::string path = work.file("out.txt");
    const bfs_handle h = bfs_open(path.c_str(), "wb");
    ASSERT_NE(h, 0);
    EXPECT_EQ(call_int(fn_sprintf, FPRINTF, {I(h), I(text("%d-%d\n")), I(1), I(2)}), 4);
    bfs_close(h);
    EXPECT_EQ(test_read_file(path), "1-2\n");

    // No open stream: bfs_write writes nothing.
    EXPECT_EQ(call_int(fn_sprintf, FPRINTF, {I(200), I(text("abc"))}), 0);
}

// ---------------------------------------------------------------------------
// get_log, get_system_log

TEST_F(StringBuiltinTest, GetLogCopiesTheRingWithAZero)
{
    EXPECT_EQ(call_int(fn_get_log, GET_LOG, {}), -1);
    vel_vm_log("hello\n", vm);
    vel_vm_log("again\n", vm);
    const std::string expect = ring();
    ASSERT_EQ(expect.size(), 30u);
    const int32_t n = call_int(fn_get_log, GET_LOG, {});
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->type, VEL_INT8);
    EXPECT_EQ(get(n)->xsize, 31);
    EXPECT_EQ(bytes(n), expect + '\0');
}

TEST_F(StringBuiltinTest, GetSystemLogReadsTheLogFileWhole)
{
    log_printf("system line one\n");
    log_printf("system line two\n");
    const std::string file = test_read_file(log_path);
    ASSERT_NE(file.find("system line two\n"), std::string::npos);
    const int32_t n = call_int(fn_get_system_log, GET_SYSTEM_LOG, {});
    ASSERT_GE(n, 0);
    EXPECT_EQ(get(n)->type, VEL_INT8);
    EXPECT_EQ(bytes(n), file);

    // Without a log file there is nothing to read.
    log_close();
    EXPECT_EQ(call_int(fn_get_system_log, GET_SYSTEM_LOG, {}), -1);
}

TEST_F(StringBuiltinTest, HandlersStandInTheTable)
{
    const struct {
        uint32_t number;
        vel_vm_builtin_fn fn;
    } cases[] = {
        {23, fn_num_to_str}, {24, fn_str_to_num}, {25, fn_strcat},  {26, fn_strcmp_OR_strstr},
        {27, fn_strlen},     {28, fn_strcmp_OR_strstr}, {29, fn_sprintf}, {30, fn_sprintf},
        {31, fn_sprintf},    {32, fn_sprintf},    {33, fn_get_log}, {34, fn_get_system_log},
    };
    for (const auto &c : cases) EXPECT_EQ(vel_vm_builtin_handlers[c.number], c.fn) << c.number;
}

}  // namespace
