// Tests of number formatting and reading and of the UTF converters.
#include "engine/base/text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- fixtures ----

// Bytes placed so that their last byte is the last readable one before an
// inaccessible page: a reader that steps past it crashes the test.
struct guarded_text {
    // Stays null when the mapping fails. Tests assert on it before they place anything.
    uint8_t *base = nullptr;
    size_t page = 0;

    // Maps two adjacent pages and takes all access away from the second, so the first byte past
    // the text faults at once. The page size is asked for at run time because it differs between
    // systems.
    guarded_text()
    {
        page = (size_t)sysconf(_SC_PAGESIZE);
        void *p =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<uint8_t *>(p);
        mprotect(base + page, page, PROT_NONE);
    }
    ~guarded_text()
    {
        // Both pages were mapped in one call and go back in one, including the protected page.
        if (base) munmap(base, 2 * page);
    }
    // Copies the bytes so that they end exactly at the page boundary. No terminator is added; a
    // caller that wants one puts it in the string. The bytes must fit in one page. An empty string
    // yields the address of the protected page itself, where even a single read faults.
    const char *place(const std::string &bytes)
    {
        uint8_t *at = base + page - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return reinterpret_cast<const char *>(at);
    }
    // As place, for wider units. Counting back whole units from the page boundary keeps the
    // address aligned for U.
    template <typename U>
    const U *place_units(const std::vector<U> &units)
    {
        U *at = reinterpret_cast<U *>(base + page) - units.size();
        std::memcpy(at, units.data(), units.size() * sizeof(U));
        return at;
    }
};

// A destination of `capacity` units followed by sentinels, so that a write
// past the capacity shows.
template <typename U>
struct fenced {
    // The cast keeps the low bytes: 0x5A for char and 0x5A5A for 16-bit units. It is not zero, so
    // an untouched unit cannot pass for a terminator.
    static constexpr U FILL = (U)0x5A5A5A5Au;
    std::vector<U> buf;
    size_t capacity;
    // Eight extra units form the fence. Capacity 0 still gives a valid pointer, so tests can show
    // that nothing is written through it.
    explicit fenced(size_t cap) : buf(cap + 8, FILL), capacity(cap) {}
    U *data() { return buf.data(); }
    // Looks only at units from the capacity onwards. What lies below it is the converter's to
    // write.
    bool fence_intact() const
    {
        for (size_t i = capacity; i < buf.size(); i++)
            if (buf[i] != FILL) return false;
        return true;
    }
    // Stops at the first zero or at the capacity. If a converter left the terminator out, leftover
    // fill values would appear in the result and fail the comparison.
    std::vector<U> text() const
    {
        std::vector<U> out;
        for (size_t i = 0; i < capacity && buf[i]; i++) out.push_back(buf[i]);
        return out;
    }
};

// Lets a braced list stand inside a gtest macro: the call's parentheses keep the preprocessor from
// splitting the list at its commas.
std::vector<uint32_t> u32(std::initializer_list<uint32_t> l)
{
    return l;
}
std::vector<uint16_t> u16(std::initializer_list<uint16_t> l)
{
    return l;
}
// Makes the result comparable with a string literal.
std::string bytes_of(const std::vector<char> &v)
{
    return std::string(v.begin(), v.end());
}

// ---- numbers to text ----

TEST(IntToString, Table)
{
    // INT32_MIN is the special case, since its magnitude does not fit in a positive int32_t. It is
    // also the longest output, at 11 characters plus the terminator.
    const struct {
        int32_t v;
        const char *want;
    } cases[] = {
        {0, "0"},           {-7, "-7"},         {7, "7"},
        {10, "10"},         {-10, "-10"},       {99, "99"},
        {100, "100"},       {123456, "123456"}, {2147483647, "2147483647"},
        {-2147483647, "-2147483647"},           {INT32_MIN, "-2147483648"},
    };
    for (const auto &c : cases) {
        char buf[16];
        // Filled with a non-zero byte, so the terminator must come from the function.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(int_to_string(c.v, buf), buf);
        EXPECT_STREQ(buf, c.want);
    }
}

// The digit count is exact: short numbers get leading zeros and long ones lose their leading
// digits, so 123456 with 3 gives "456". The minus sign is not counted, so -5 with 3 gives "-005",
// and with 0 digits the sign still stands alone.
TEST(IntToString, FixedDigitCount)
{
    const struct {
        int32_t v;
        int32_t digits;
        const char *want;
    } cases[] = {
        {42, 5, "00042"},   {123456, 3, "456"},   {0, 2, "00"},
        {-5, 3, "-005"},    {-1234, 2, "-34"},    {7, 0, ""},
        {-7, 0, "-"},       {INT32_MIN, 10, "-2147483648"},
        {INT32_MIN, 3, "-648"},                   {INT32_MIN, 12, "-002147483648"},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        int_to_string_fixed(c.v, buf, c.digits);
        EXPECT_STREQ(buf, c.want) << c.v << " with " << c.digits;
    }
}

// Upper case, without prefix or leading zeros: 0x0F000000 gives seven digits. The value is
// unsigned, so the top bit brings no minus sign.
TEST(HexToString, Table)
{
    const struct {
        uint32_t v;
        const char *want;
    } cases[] = {
        {0, "0"}, {9, "9"}, {10, "A"}, {255, "FF"}, {256, "100"}, {0xABCDEF, "ABCDEF"},
        {0x0F000000, "F000000"}, {4294967295u, "FFFFFFFF"},
    };
    for (const auto &c : cases) {
        char buf[16];
        hex_to_string(c.v, buf);
        EXPECT_STREQ(buf, c.want);
    }
}

// Keeps the lowest digits, so 0x12345678 with 4 gives "5678". Ten digits are more than 32 bits
// hold, and the extra places must come out as zeros. With 0 digits the terminator is still
// written.
TEST(HexToString, FixedDigitCount)
{
    const struct {
        uint32_t v;
        int32_t digits;
        const char *want;
    } cases[] = {
        {255, 4, "00FF"}, {0x12345678, 4, "5678"}, {0xAB, 10, "00000000AB"},
        {0xFFFFFFFF, 8, "FFFFFFFF"}, {0x1F, 1, "F"}, {5, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        hex_to_string_fixed(c.v, buf, c.digits);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(HexDigit, AllSixteen)
{
    const char *want = "0123456789ABCDEF";
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(hex_digit(i), want[i]);
}

// ---- text to numbers ----

TEST(StringToInt, Table)
{
    // Characters that are not digits are skipped and do not end the number, so "12.5" reads as
    // 125. A minus sign counts wherever it stands: "1-2" and "12-" both give -12. Text without
    // digits gives 0, as does null.
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"-12", -12},  {"1-2", -12}, {"abc", 0},   {"12.5", 125},       {"-", 0},
        {"", 0},       {nullptr, 0}, {"0", 0},     {" 42 ", 42},        {"12-", -12},
        {"2147483647", 2147483647},  {"-2147483648", INT32_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(string_to_int(c.text), c.want) << (c.text ? c.text : "(null)");
}

// Skips what is not a hex digit, which is how the 0x prefix passes: the 0 adds nothing and the x
// is ignored. Eight digits fill all 32 bits, so "FFFFFFFF" comes back as -1.
TEST(HexStringToInt, Table)
{
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"0x1F", 31}, {"ff", 255}, {"FF", 255}, {"aBc", 0xABC}, {"-1a", -26},
        {"g1", 1},    {"", 0},     {"FFFFFFFF", -1}, {"00FF8040", 0xFF8040},
    };
    for (const auto &c : cases) EXPECT_EQ(hex_string_to_int(c.text), c.want) << c.text;
}

TEST(StringToInt, OverlongInputWrapsWithoutFault)
{
    // Forty digits: the powers of ten run out of 32 bits; the result is
    // defined modulo 2^32 and the call must not trap under UBSan.
    const std::string many(40, '9');
    const uint32_t got = (uint32_t)string_to_int(many.c_str());
    // Unsigned, so the wrap is defined here too. After 32 digits the power is a multiple of 2^32
    // and becomes 0, so later digits add nothing. The sum is 10^40 - 1 modulo 2^32, which is
    // 0xFFFFFFFF, or -1 as the function returns it.
    uint32_t want = 0, power = 1;
    for (int i = 0; i < 40; i++) {
        want += 9 * power;
        power *= 10;
    }
    EXPECT_EQ(got, want);
}

// ---- UTF-8 to code points ----

TEST(Utf8ToUtf32, DecodesEveryLength)
{
    fenced<uint32_t> out(16);
    // E2 82 AC carries the bits 2, 0x02 and 0x2C: 0x2000 + 0x80 + 0x2C = 0x20AC.
    utf8_to_utf32(out.data(), out.capacity, "\xE2\x82\xAC");
    EXPECT_EQ(out.buf[0], 0x20ACu);
    EXPECT_EQ(out.buf[1], 0u);

    utf8_to_utf32(out.data(), out.capacity, "A\xC3\xA9\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(out.text(), u32({'A', 0xE9, 0x436, 0x20AC, 0x1F600, 'z'}));
    EXPECT_TRUE(out.fence_intact());
}

TEST(Utf8ToUtf32, SkipsStrayAndInvalidBytesAndAcceptsOverlongForms)
{
    fenced<uint32_t> out(16);
    // 0x80 and 0xBF are continuation bytes out of place; 0xF8 and 0xFF are
    // no lead bytes at all. C0 80 is the overlong form of 0.
    utf8_to_utf32(out.data(), out.capacity, "a\x80" "b\xBF\xF8" "c\xFF" "d\xC0\x80" "e");
    // Skipped bytes leave no replacement character behind.
    EXPECT_EQ(out.text(), u32({'a', 'b', 'c', 'd'}));
    EXPECT_EQ(out.buf[4], 0u);  // the overlong 0 decodes as 0 and so ends what text() sees
    EXPECT_EQ(out.buf[5], (uint32_t)'e');
    EXPECT_EQ(out.buf[6], 0u);
}

// The text has five characters in six bytes, and the capacity counts code points. One unit is kept
// for the terminator, so 5 holds four characters, 6 holds all five, and 7 leaves a unit over.
TEST(Utf8ToUtf32, CapacityKeepsWholeCharactersAndTheTerminator)
{
    const struct {
        size_t capacity;
        size_t kept;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {5, 4}, {6, 5}, {7, 5}};
    for (const auto &c : cases) {
        fenced<uint32_t> out(c.capacity);
        utf8_to_utf32(out.data(), c.capacity, "h\xC3\xA9llo");
        EXPECT_EQ(out.text().size(), c.kept) << "capacity " << c.capacity;
        EXPECT_EQ(out.buf[c.kept], 0u);
        EXPECT_TRUE(out.fence_intact()) << "capacity " << c.capacity;
    }
}

TEST(Utf8ToUtf32, CapacityZeroWritesNothing)
{
    fenced<uint32_t> out(0);
    // No room even for a terminator, but the destination is still returned.
    EXPECT_EQ(utf8_to_utf32(out.data(), 0, "abc"), out.data());
    EXPECT_TRUE(out.fence_intact());
}

TEST(Utf8ToUtf32, SequenceCutByTheTerminatorEndsTheText)
{
    guarded_text g;
    ASSERT_NE(g.base, nullptr);
    // The lead bytes announce two, three, four and four bytes, and the terminator comes before the
    // sequence is complete.
    const char *cuts[] = {"ab\xC3", "ab\xE2\x82", "ab\xF0\x9F\x98", "ab\xF0"};
    for (const char *c : cuts) {
        // The terminator is the last readable byte.
        const char *text = g.place(std::string(c) + '\0');
        fenced<uint32_t> out(16);
        utf8_to_utf32(out.data(), out.capacity, text);
        // The cut character is dropped as a whole, and what came before it stays.
        EXPECT_EQ(out.text(), u32({'a', 'b'}));
    }
}

// ---- code points to UTF-8 ----

TEST(Utf32ToUtf8, EncodesEveryLength)
{
    fenced<char> out(32);
    // The lone surrogate 0xD800 is encoded like any other three-byte value, as ED A0 80, and not
    // rejected.
    const uint32_t text[] = {'A', 0xE9, 0x20AC, 0x1F600, 0xD800, 0x10FFFF, 0};
    utf32_to_utf8(out.data(), out.capacity, text);
    EXPECT_EQ(bytes_of(out.text()),
              "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80\xF4\x8F\xBF\xBF");
    EXPECT_TRUE(out.fence_intact());
}

TEST(Utf32ToUtf8, CapacityNeverSplitsACharacter)
{
    // Four bytes and the terminator need a capacity of 5, so 4 is the largest that must leave the
    // character out.
    const uint32_t emoji[] = {0x1F600, 0};
    const struct {
        size_t capacity;
        const char *want;
    } cases[] = {{1, ""}, {4, ""}, {5, "\xF0\x9F\x98\x80"}};
    for (const auto &c : cases) {
        fenced<char> out(c.capacity);
        utf32_to_utf8(out.data(), c.capacity, emoji);
        EXPECT_EQ(bytes_of(out.text()), c.want) << "capacity " << c.capacity;
        EXPECT_TRUE(out.fence_intact()) << "capacity " << c.capacity;
    }
    // With 4 bytes only the terminator is written: nothing after it moves.
    fenced<char> four(4);
    utf32_to_utf8(four.data(), 4, emoji);
    // The untouched fill shows that the character was not started and then cut back.
    for (int i = 1; i < 4; i++) EXPECT_EQ(four.buf[i], fenced<char>::FILL);

    // Sizes are 1, 2, 3 and 1 bytes. Conversion ends at the first character that does not fit:
    // with capacity 6 the 'b' would still have room after the second character, but it must not
    // move up past the missing one.
    const uint32_t mixed[] = {'a', 0xE9, 0x20AC, 'b', 0};
    const struct {
        size_t capacity;
        const char *want;
    } more[] = {
        {2, "a"}, {3, "a"}, {4, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, "a\xC3\xA9\xE2\x82\xAC"},
    };
    for (const auto &c : more) {
        fenced<char> out(c.capacity);
        utf32_to_utf8(out.data(), c.capacity, mixed);
        EXPECT_EQ(bytes_of(out.text()), c.want) << "capacity " << c.capacity;
        EXPECT_TRUE(out.fence_intact());
    }
}

TEST(Utf32ToUtf8, CapacityZeroWritesNothing)
{
    fenced<char> out(0);
    const uint32_t text[] = {'a', 0};
    utf32_to_utf8(out.data(), 0, text);
    EXPECT_TRUE(out.fence_intact());
}

// ---- UTF-16 ----

TEST(Utf16, SurrogatePairRoundTrip)
{
    fenced<uint16_t> w(8);
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give 0xD83D, and its lower ten, 0x200,
    // give 0xDE00.
    utf8_to_utf16(w.data(), w.capacity, "\xF0\x9F\x98\x80");
    EXPECT_EQ(w.text(), u16({0xD83D, 0xDE00}));
    EXPECT_EQ(w.buf[2], 0);

    fenced<char> back(8);
    utf16_to_utf8(back.data(), back.capacity, w.data());
    EXPECT_EQ(bytes_of(back.text()), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(w.fence_intact());
    EXPECT_TRUE(back.fence_intact());
}

TEST(Utf16, PairIsWrittenWholeOrNotAtAll)
{
    // The pair needs two units besides 'a' and the terminator, so it first fits at 4. At 3 there
    // would be room for the 'b', but the text ends before the pair.
    const struct {
        size_t capacity;
        std::vector<uint16_t> want;
    } cases[] = {
        {2, u16({'a'})}, {3, u16({'a'})}, {4, u16({'a', 0xD83D, 0xDE00})},
    };
    for (const auto &c : cases) {
        fenced<uint16_t> w(c.capacity);
        utf8_to_utf16(w.data(), c.capacity, "a\xF0\x9F\x98\x80" "b");
        EXPECT_EQ(w.text(), c.want) << "capacity " << c.capacity;
        EXPECT_TRUE(w.fence_intact()) << "capacity " << c.capacity;
    }
    fenced<uint16_t> none(0);
    utf8_to_utf16(none.data(), 0, "a");
    EXPECT_TRUE(none.fence_intact());
}

TEST(Utf16, CodePointsBeyondUnicodeBecomeQuestionMarks)
{
    // F7 BF BF BF decodes to 0x1FFFFF, which no surrogate pair can hold.
    fenced<uint16_t> w(8);
    utf8_to_utf16(w.data(), w.capacity, "x\xF7\xBF\xBF\xBFy");
    // One question mark stands for the whole four-byte sequence, and decoding goes on behind it.
    EXPECT_EQ(w.text(), u16({'x', '?', 'y'}));
}

TEST(Utf16, HighSurrogateBeforeTheTerminatorEndsTheText)
{
    guarded_text g;
    ASSERT_NE(g.base, nullptr);
    // The terminator is the last readable unit. A converter that took it for the second half of a
    // pair and read on would fault.
    const uint16_t *text = g.place_units(u16({'a', 0xD83D, 0}));
    fenced<char> out(16);
    utf16_to_utf8(out.data(), out.capacity, text);
    // At the end of the text a lone high surrogate is dropped, while one followed by another
    // character is kept, as the next test shows.
    EXPECT_EQ(bytes_of(out.text()), "a");
}

TEST(Utf16, UnpairedSurrogatesStandForThemselves)
{
    // A high surrogate before a non-surrogate and a lone low surrogate are
    // each encoded as their own value, and read back unchanged.
    const std::vector<uint16_t> text = u16({0xD83D, 'A', 0xDE00, 'B', 0xDC00, 0xD800, 'C', 0});
    fenced<char> out(32);
    utf16_to_utf8(out.data(), out.capacity, text.data());
    // The literals are split because a hex escape takes in each hex digit that follows, and A, B
    // and C are hex digits. 0xDC00 before 0xD800 is the wrong order for a pair, so the two are
    // encoded separately.
    EXPECT_EQ(bytes_of(out.text()), "\xED\xA0\xBD" "A\xED\xB8\x80" "B\xED\xB0\x80\xED\xA0\x80" "C");
    fenced<uint16_t> back(16);
    utf8_to_utf16(back.data(), back.capacity, out.data());
    // The last unit is left out of the comparison because text() returns no terminator.
    EXPECT_EQ(back.text(), std::vector<uint16_t>(text.begin(), text.end() - 1));
}

TEST(Utf16ToUtf8, CapacityKeepsWholeCharacters)
{
    // The pair turns into four bytes, so "a", the pair and the terminator need 6. Capacity 5 keeps
    // just the "a".
    const std::vector<uint16_t> text = u16({'a', 0xD83D, 0xDE00, 'b', 0});
    const struct {
        size_t capacity;
        const char *want;
    } cases[] = {
        {1, ""}, {2, "a"}, {5, "a"}, {6, "a\xF0\x9F\x98\x80"}, {7, "a\xF0\x9F\x98\x80" "b"},
    };
    for (const auto &c : cases) {
        fenced<char> out(c.capacity);
        utf16_to_utf8(out.data(), c.capacity, text.data());
        EXPECT_EQ(bytes_of(out.text()), c.want) << "capacity " << c.capacity;
        EXPECT_TRUE(out.fence_intact()) << "capacity " << c.capacity;
    }
    fenced<char> none(0);
    utf16_to_utf8(none.data(), 0, text.data());
    EXPECT_TRUE(none.fence_intact());
}

// ---- the conversion ring ----

TEST(ConversionRing, FifthConversionReusesTheFirstBuffer)
{
    uint32_t *r[5];
    const char *texts[] = {"one", "two", "three", "four", "five"};
    // A null destination asks for a ring buffer. Its capacity argument of 0 does not limit the
    // result.
    for (int i = 0; i < 5; i++) r[i] = utf8_to_utf32(nullptr, 0, texts[i]);
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++) EXPECT_NE(r[i], r[j]);
    // Four buffers are handed out in turn, so a result holds only until the fourth conversion
    // after it. Here the first pointer now shows "five".
    EXPECT_EQ(r[4], r[0]);
    EXPECT_EQ(r[0][0], (uint32_t)'f');
    EXPECT_EQ(r[0][3], (uint32_t)'e');
    // The second result still holds its own text.
    EXPECT_EQ(r[1][0], (uint32_t)'t');
    EXPECT_EQ(r[1][1], (uint32_t)'w');
}

TEST(ConversionRing, CallsWithADestinationMoveTheRingOnToo)
{
    // The temporary vector lives until the end of the statement, which is long enough because the
    // result lies in the ring and not in the vector.
    char *first = utf32_to_utf8(nullptr, 0, u32({'x', 0}).data());
    uint16_t own[8];
    utf8_to_utf16(own, 8, "a");
    char own8[8];
    utf16_to_utf8(own8, 8, own);
    utf32_to_utf8(own8, 8, u32({'y', 0}).data());
    // The three calls between wrote to their own destinations and still used up a turn each, so
    // this one is back at the first buffer. The converters share one ring, whatever their unit
    // width.
    uint16_t *fifth = utf8_to_utf16(nullptr, 0, "z");
    EXPECT_EQ(static_cast<void *>(fifth), static_cast<void *>(first));
}

TEST(ConversionRing, BufferHoldsFourKilobytes)
{
    const std::string ascii(5000, 'q');
    uint32_t *w = utf8_to_utf32(nullptr, 0, ascii.c_str());
    // The size is fixed in bytes, so 32-bit units get a quarter as many places. The 5000
    // characters are cut and the last place holds the terminator.
    EXPECT_EQ(w[TEXT_RING_BYTES / 4 - 2], (uint32_t)'q');
    EXPECT_EQ(w[TEXT_RING_BYTES / 4 - 1], 0u);

    std::vector<uint32_t> cps(5000, 'q');
    cps.push_back(0);
    // The capacity is far larger than the buffer and must be ignored when the destination is null.
    char *s = utf32_to_utf8(nullptr, 12345, cps.data());
    EXPECT_EQ(std::strlen(s), (size_t)TEXT_RING_BYTES - 1);

    uint16_t *h = utf8_to_utf16(nullptr, 0, ascii.c_str());
    EXPECT_EQ(h[TEXT_RING_BYTES / 2 - 2], 'q');
    EXPECT_EQ(h[TEXT_RING_BYTES / 2 - 1], 0);
}

// ---- single characters ----

TEST(Utf8Char, DecodesOneCharacter)
{
    // The length is the number of bytes used: 0 at the end of the text and 1 for a stray byte,
    // which gives '?' so that a caller can move on. A cut sequence still yields a value, unlike in
    // the whole-text converter: C3 alone gives 3 << 6 = 0xC0.
    const struct {
        const char *text;
        int32_t len;
        uint32_t code;
    } cases[] = {
        {"", 0, 0},
        {"A", 1, 'A'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\x80", 1, '?'},
        {"\xBF" "a", 1, '?'},
        {"\xF8", 1, '?'},
        {"\xFF", 1, '?'},
        // Cut short by the terminator: the bytes present, missing bits 0.
        {"\xC3", 1, 0xC0},
        {"\xE2\x82", 2, 0x2080},
        {"\xF0\x9F\x98", 3, 0x1F600},
    };
    for (const auto &c : cases) {
        guarded_text g;
        ASSERT_NE(g.base, nullptr);
        const char *text = g.place(std::string(c.text) + '\0');
        uint32_t code = 12345;
        EXPECT_EQ(utf8_char_to_utf32(text, &code), c.len) << "case " << (&c - cases);
        EXPECT_EQ(code, c.code) << "case " << (&c - cases);
    }
    // The code pointer may be null when only the length is wanted.
    EXPECT_EQ(utf8_char_to_utf32("\xC3\xA9", nullptr), 2);
}

TEST(Utf8Char, LimitedDecoderReadsNothingAtOrPastTheLimit)
{
    // The limit works like a terminator at that position: the bits not read stay 0. E2 alone gives
    // 2 << 12 = 0x2000. F0 9F 98 already gives 0x1F600, since the last byte would add only zeros.
    // A limit of 0 or less reads nothing and sets the code to 0.
    const struct {
        std::string bytes;
        int64_t limit;
        int32_t len;
        uint32_t code;
    } cases[] = {
        {"\xC3\xA9", 1, 1, 0xC0},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xC3\xA9", 0, 0, 0},
        {"\xC3\xA9", -3, 0, 0},
        {"\xF0\x9F\x98\x80", 3, 3, 0x1F600},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xE2\x82\xAC", 1, 1, 0x2000},
        {"A", 1, 1, 'A'},
        {"\x80", 1, 1, '?'},
    };
    for (const auto &c : cases) {
        // Only the bytes before the limit are readable; the rest of the
        // character lies on the inaccessible page's side of the text.
        guarded_text g;
        ASSERT_NE(g.base, nullptr);
        // A negative limit must not reach the cast, where it would become a huge size. With 0 the
        // text pointer is on the protected page, so any read at all faults.
        const size_t readable = c.limit > 0 ? (size_t)c.limit : 0;
        const char *text = g.place(c.bytes.substr(0, readable));
        uint32_t code = 777;
        EXPECT_EQ(utf8_char_to_utf32_limited(text, c.limit, &code), c.len)
            << "case " << (&c - cases);
        EXPECT_EQ(code, c.code) << "case " << (&c - cases);
    }
    // A terminator inside the limit still ends the character.
    uint32_t code = 0;
    EXPECT_EQ(utf8_char_to_utf32_limited("\xE2\0\xAC", 3, &code), 1);
}

// ---- paths ----

TEST(WindowsPath, SlashesBecomeBackslashesInEveryWidth)
{
    // Each slash is replaced in place and the length stays the same: a double slash gives two
    // backslashes, and an existing backslash is kept.
    char p8[] = "a/b//c\\d/";
    make_windows_path(p8);
    EXPECT_STREQ(p8, "a\\b\\\\c\\d\\");

    // The slash after the terminator must survive, which shows that the conversion stops there.
    // The whole vector is compared for that reason.
    std::vector<uint16_t> p16 = u16({'/', 'x', '/', 0, '/'});
    make_windows_path_utf16(p16.data());
    EXPECT_EQ(p16, u16({'\\', 'x', '\\', 0, '/'}));

    std::vector<uint32_t> p32 = u32({'y', '/', 0x20AC, '/', 0, '/'});
    make_windows_path_utf32(p32.data());
    EXPECT_EQ(p32, u32({'y', '\\', 0x20AC, '\\', 0, '/'}));

    // Null is accepted; the test passes if the call returns.
    make_windows_path(nullptr);
}

}  // namespace
