// The string list: growth, reading, deleting, moving, the sort order and refusals.
#include "engine/base/list.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/failing_realloc.h"
#include "tests/support/test_support.h"

namespace {

// Drives the string list through its public calls and also reads its fields, so the storage layout
// is checked along with the results. An item takes an attribute byte, its text and a terminator in
// one shared buffer; an index holds the start offsets and, behind the last item, the end offset.
// The fixture starts the memory base, opens a list for each test and closes it before asking for
// leaks. Growth failures are forced through a shared threshold that has to return to 0 before
// other code allocates.
class ListTest : public ::testing::Test {
  protected:
    // Open from SetUp to TearDown. A test may close it early; TearDown then calls list_close on it
    // a second time.
    list_data list;

    void SetUp() override
    {
        // The list's buffers are bmem blocks, so the memory base has to run before list_init and
        // stop only after list_close.
        test_base_start();
        ASSERT_EQ(list_init(&list), 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion, so a threshold left set cannot make later
        // allocations fail.
        g_fail_realloc_from = 0;
        list_close(&list);
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    // An ASSERT inside a helper leaves only the helper, which is why it returns void; the calling
    // test goes on with the items added so far.
    void add_all(const std::vector<std::string> &texts, int32_t attr = 0)
    {
        for (const std::string &t : texts)
            ASSERT_EQ(list_add_item(t.c_str(), attr, &list), 0);
    }

    // Copies the texts in index order, not buffer order. It needs an open list: after list_close
    // the count stays but list_get_item returns null, and a std::string cannot be built from null.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < list.count; i++)
            out.push_back(list_get_item(i, &list));
        return out;
    }

    // An item's offset leads to its attribute byte, not to its first character. There is no range
    // check, so i must be below list.count.
    unsigned char stored_byte(int32_t i) { return (unsigned char)list.text[list.index[i]]; }
};

TEST_F(ListTest, InitGivesEmptyListWithStartBuffers)
{
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.selected, -1);
    EXPECT_EQ(list.scroll, 0);
    EXPECT_EQ(bmem_get_size(list.text), 4096u);
    EXPECT_EQ(bmem_get_size(list.index), 512u);
    EXPECT_STREQ(bmem_get_name(list.text), "list_init");
    EXPECT_STREQ(bmem_get_name(list.index), "list_init");
}

// Text doubles five times from 4096 to 131072, the first size that holds 110000. An index of 32768
// bytes is outgrown at 4096 items, and 65536 lasts until 8192.
TEST_F(ListTest, FiveThousandItemsGrowByDoublingAndStayReadable)
{
    char buf[32];
    for (int k = 0; k < 5000; k++) {
        std::snprintf(buf, sizeof buf, "item%016d", k);
        ASSERT_EQ(std::strlen(buf), 20u);
        ASSERT_EQ(list_add_item(buf, k % 3 == 0 ? 1 : 0, &list), 0);
    }
    ASSERT_EQ(list.count, 5000);
    // 5000 items of 22 stored bytes need 110000 bytes; the index doubles
    // whenever the count reaches an eighth of its size in bytes.
    EXPECT_EQ(bmem_get_size(list.text), 131072u);
    EXPECT_EQ(bmem_get_size(list.index), 65536u);
    // The entry behind the last item is the end offset, where the next item would start: 5000 *
    // 22.
    EXPECT_EQ(list.index[5000], 110000);
    for (int k = 0; k < 5000; k++) {
        std::snprintf(buf, sizeof buf, "item%016d", k);
        ASSERT_STREQ(list_get_item(k, &list), buf);
        ASSERT_EQ(list_get_attr(k, &list), k % 3 == 0 ? 1 : 0);
    }
}

// One item can need several doublings: 10000 characters plus 2 bytes exceed both 4096 and 8192.
TEST_F(ListTest, TenThousandCharacterItemGrowsTextTo16384)
{
    const std::string big(10000, 'x');
    ASSERT_EQ(list_add_item(big.c_str(), 0, &list), 0);
    EXPECT_EQ(bmem_get_size(list.text), 16384u);
    EXPECT_EQ(list_get_item(0, &list), big);
}

// The top bit is added to the attribute, so 5 is stored as 0x85 and attribute 0 does not become a
// zero byte. Reading takes the bit off again; 127 is the largest value that fits beside it.
TEST_F(ListTest, AttributeIsStoredWithTopBitSet)
{
    struct {
        int32_t attr;
        unsigned char stored;
    } cases[] = {{0, 0x80}, {1, 0x81}, {5, 0x85}, {127, 0xFF}};
    for (const auto &c : cases)
        ASSERT_EQ(list_add_item("x", c.attr, &list), 0);
    for (int32_t i = 0; i < 4; i++) {
        EXPECT_EQ(list_get_attr(i, &list), cases[i].attr);
        EXPECT_EQ(stored_byte(i), cases[i].stored);
    }
}

TEST_F(ListTest, BadIndexAndMissingBuffersAreHarmless)
{
    add_all({"a", "b"});
    // 2 equals the count and is the nearest bad index: index[2] exists, but holds the end offset
    // and no item. The two extremes would overflow if 1 were added or subtracted before the range
    // check.
    for (int32_t i : {-1, 2, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(list_get_item(i, &list), nullptr);
        EXPECT_EQ(list_get_attr(i, &list), 0);
        list_delete_item(i, &list);
        list_move_item_up(i, &list);
        list_move_item_down(i, &list);
        EXPECT_EQ(list_compare_items(i, 0, &list), 0);
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b"}));

    // Closing nulls both pointers but leaves the count at 2, so the count alone cannot tell that a
    // list is closed.
    list_close(&list);
    EXPECT_EQ(list.text, nullptr);
    EXPECT_EQ(list.index, nullptr);
    EXPECT_EQ(list_add_item("c", 0, &list), -1);
    EXPECT_EQ(list_get_item(0, &list), nullptr);
    list_delete_item(0, &list);
    list_sort(&list);
    list_clear(&list);
    EXPECT_EQ(list.count, 2); // untouched without buffers
}

TEST_F(ListTest, DeleteFirstOfThreeShiftsTheRest)
{
    add_all({"one", "two", "three"});
    list_delete_item(0, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"two", "three"}));
    ASSERT_EQ(list_add_item("four", 1, &list), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"two", "three", "four"}));
    EXPECT_EQ(list_get_attr(2, &list), 1);
    // The buffer is packed again: 5 + 7 + 6 bytes.
    EXPECT_EQ(list.index[3], 18);
}

TEST_F(ListTest, DeleteAfterSortKeepsEveryOtherText)
{
    // After sorting, neighbours in the index are no longer neighbours in the
    // buffer, so the deleted item's length must come from its own text.
    add_all({"dddd", "a", "ccc", "bb"});
    list_sort(&list);
    ASSERT_EQ(texts(), (std::vector<std::string>{"a", "bb", "ccc", "dddd"}));
    // The buffer still holds dddd at 0, a at 6, ccc at 9 and bb at 14, 18 bytes in all. In the
    // sorted index bb is followed by ccc, so subtracting neighbouring offsets would give 9 - 14
    // instead of bb's 4 bytes.
    list_delete_item(1, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "ccc", "dddd"}));
    // dddd is last in the index but first in the buffer, so removing its 6 bytes moves both
    // remaining offsets: a from 6 to 0, ccc from 9 to 3.
    list_delete_item(2, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "ccc"}));
    ASSERT_EQ(list_add_item("e", 0, &list), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "ccc", "e"}));
    EXPECT_EQ(list.index[3], 3 + 5 + 3);
}

TEST_F(ListTest, DeletingKeepsTheSelectionInsideTheList)
{
    add_all({"a", "b", "c", "d"});
    list_set_selected(1, &list);
    list_delete_item(3, &list);
    EXPECT_EQ(list_get_selected(&list), 1);
    list_set_selected(2, &list);
    list_delete_item(2, &list); // the selected last item
    EXPECT_EQ(list_get_selected(&list), 1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b"}));
    // Position 1 is selected and only one item will be left, so the selection has to drop to 0.
    list_delete_item(0, &list);
    EXPECT_EQ(list_get_selected(&list), 0);
    list_delete_item(0, &list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list_get_selected(&list), -1);
}

TEST_F(ListTest, SortPutsDirectoriesFirstAndUpperCaseBeforeLower)
{
    ASSERT_EQ(list_add_item("b.txt", 0, &list), 0);
    ASSERT_EQ(list_add_item("Docs", 1, &list), 0);
    ASSERT_EQ(list_add_item("a.txt", 0, &list), 0);
    ASSERT_EQ(list_add_item("bin", 1, &list), 0);
    // Position 0 is b.txt now and Docs after the sort. The selection stays a number here, while a
    // move carries it along with its item.
    list_set_selected(0, &list);
    list_sort(&list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Docs", "bin", "a.txt", "b.txt"}));
    EXPECT_EQ(list_get_attr(0, &list), 1);
    EXPECT_EQ(list_get_attr(1, &list), 1);
    EXPECT_EQ(list_get_attr(2, &list), 0);
    EXPECT_EQ(list_get_attr(3, &list), 0);
    EXPECT_EQ(list_get_selected(&list), 0); // not adjusted
}

TEST_F(ListTest, CompareFollowsTheOrderRules)
{
    // Characters compare as signed: 0xC3 is -61 and sorts before a, which is 97. If the terminator
    // took part as 0, a\xC3 would sort before a, since -61 is below 0; the shorter text goes first
    // instead.
    struct {
        int32_t attr_i;
        const char *text_i;
        int32_t attr_j;
        const char *text_j;
        int expected; // 1: item i belongs after item j
    } cases[] = {
        {0, "a", 1, "z", 1},                             // a directory goes first
        {1, "z", 0, "a", 0},        {2, "z", 3, "a", 0}, // other differing attributes keep their
                                                         // order
        {3, "a", 2, "z", 0},        {0, "b", 0, "a", 1},     {0, "a", 0, "b", 0},
        {0, "a", 0, "Z", 1},                              // upper case first
        {0, "a", 0, "\xC3\xA9", 1},                       // bytes from 0x80 up are negative: first
        {0, "\xC3\xA9", 0, "a", 0}, {0, "ab", 0, "a", 1}, // the start of a text comes first
        {0, "a", 0, "ab", 0},       {0, "a\xC3", 0, "a", 1}, // the end is not compared as a byte
        {0, "same", 0, "same", 0},  {0, "", 0, "a", 0},
    };
    for (const auto &c : cases) {
        // Clearing makes the two texts of each case items 0 and 1 again.
        list_clear(&list);
        ASSERT_EQ(list_add_item(c.text_i, c.attr_i, &list), 0);
        ASSERT_EQ(list_add_item(c.text_j, c.attr_j, &list), 0);
        EXPECT_EQ(list_compare_items(0, 1, &list), c.expected) << c.text_i << " / " << c.text_j;
    }
}

TEST_F(ListTest, TextsThatStartOtherTextsSortFirst)
{
    // Keeping such pairs in place would leave ab before aa here, since a sits
    // between them and no neighbours would ever swap.
    struct {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"ab", "a", "aa"}, {"a", "aa", "ab"}},
        {{"notes.txt", "notes", "notes.bak"}, {"notes", "notes.bak", "notes.txt"}},
        {{"a\xC3\xA9", "a", ""}, {"", "a", "a\xC3\xA9"}},
    };
    for (const auto &c : cases) {
        list_clear(&list);
        add_all(c.in);
        list_sort(&list);
        EXPECT_EQ(texts(), c.out);
    }
}

// The sort must end where sorting by neighbour swaps ends, also when the
// order ranks nothing across several attributes: each result is checked
// against swaps made through the public calls.
TEST_F(ListTest, SortEndsWhereNeighbourSwapsEnd)
{
    // Unranked attributes make the result depend on the path. Items z and a with attribute 2,
    // parted by one with attribute 3, never become neighbours by swaps, so z stays in front; a
    // sort that compared distant items directly would exchange them.
    struct {
        const char *name;
        std::vector<std::string> alphabet;
        int max_len;
        bool fixed_len; // texts of one length: none starts another
        std::vector<int32_t> attrs;
    } setups[] = {
        {"one length", {"a", "B", "c", "\xC3"}, 4, true, {0, 1}},
        {"starts of texts", {"a", "b"}, 3, false, {0, 1}},
        {"equal texts", {"a"}, 2, false, {0}},
        {"three attributes", {"a", "b", "\x90"}, 3, false, {0, 1, 2}},
    };
    // The fixed seed gives the same texts in each run, so the round in a failure message can be
    // found again.
    std::mt19937 rng(12345);
    list_data reference;
    ASSERT_EQ(list_init(&reference), 0);
    for (const auto &s : setups) {
        for (int round = 0; round < 200; round++) {
            list_clear(&list);
            list_clear(&reference);
            const int n = 2 + (int)(rng() % 30);
            for (int k = 0; k < n; k++) {
                std::string t;
                const int len = s.fixed_len ? s.max_len : (int)(rng() % (s.max_len + 1));
                for (int c = 0; c < len; c++)
                    t += s.alphabet[rng() % s.alphabet.size()];
                const int32_t attr = s.attrs[rng() % s.attrs.size()];
                ASSERT_EQ(list_add_item(t.c_str(), attr, &list), 0);
                ASSERT_EQ(list_add_item(t.c_str(), attr, &reference), 0);
            }
            // The length is passed because the buffer contains zero bytes. Sorting may reorder the
            // index only, so these bytes must be the same afterwards.
            const std::string buffer_before(list.text, (size_t)list.index[list.count]);
            list_sort(&list);

            // Passes repeat until one makes no swap. Equal texts compare as 0 and are not
            // exchanged, which keeps their order.
            bool swapped = true;
            while (swapped) {
                swapped = false;
                for (int32_t k = 0; k + 1 < n; k++) {
                    if (list_compare_items(k, k + 1, &reference)) {
                        list_move_item_down(k, &reference);
                        swapped = true;
                    }
                }
            }
            // Compare by offsets: equal texts must also keep their order.
            for (int32_t k = 0; k < n; k++)
                ASSERT_EQ(list.index[k], reference.index[k]) << s.name << " round " << round;
            EXPECT_EQ(std::string(list.text, buffer_before.size()), buffer_before);
        }
    }
    // TearDown closes only the fixture's list; these buffers would otherwise count as leaked.
    list_close(&reference);
}

TEST_F(ListTest, MovingSwapsNeighboursAndTheSelectionStaysOnItsItem)
{
    add_all({"a", "b", "c"});
    list_set_selected(1, &list);
    list_move_item_up(1, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(list_get_selected(&list), 0);
    list_move_item_down(0, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list_get_selected(&list), 1);

    // Moving the selected item's neighbour moves the selection with it.
    list_move_item_down(0, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(list_get_selected(&list), 0);

    // The first item cannot go up and the last cannot go down; both calls leave the order alone.
    list_move_item_up(0, &list);
    list_move_item_down(2, &list);
    EXPECT_EQ(texts(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(ListTest, ClearKeepsBuffersAndResetAlsoScrolls)
{
    const std::string big(5000, 'y');
    add_all({big, "b"});
    list.scroll = 7;
    list_set_selected(1, &list);
    list_clear(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.scroll, 7);
    // The 5000 characters took 5002 bytes and grew the buffer to 8192; clearing keeps that size,
    // and the next item starts at offset 0 again.
    EXPECT_EQ(bmem_get_size(list.text), 8192u);
    ASSERT_EQ(list_add_item("new", 0, &list), 0);
    EXPECT_EQ(list.index[0], 0);
    EXPECT_STREQ(list_get_item(0, &list), "new");
    list_reset(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.scroll, 0);
    list_reset_selection(&list);
    EXPECT_EQ(list_get_selected(&list), -1);
}

TEST_F(ListTest, FailedTextGrowthRefusesOnlyTheNewItem)
{
    // 40 items of 100 stored bytes fill 4000 of the 4096 bytes.
    const std::string t(98, 'k');
    for (int k = 0; k < 40; k++)
        ASSERT_EQ(list_add_item(t.c_str(), k & 1, &list), 0);
    char *text_before = list.text;

    testing::internal::CaptureStdout();
    g_fail_realloc_from = 8192;
    // EXPECT, not ASSERT: leaving the test here would skip the threshold reset and the end of the
    // capture. The 41st item would end at 4100, past 4096.
    EXPECT_EQ(list_add_item(t.c_str(), 0, &list), -1);
    g_fail_realloc_from = 0;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("list_add_item: text buffer cannot grow to 8192 bytes"),
              std::string::npos);

    EXPECT_EQ(list.text, text_before);
    EXPECT_EQ(list.count, 40);
    EXPECT_EQ(bmem_get_size(list.text), 4096u);
    for (int k = 0; k < 40; k++) {
        ASSERT_EQ(list_get_item(k, &list), t);
        ASSERT_EQ(list_get_attr(k, &list), k & 1);
    }
    // The same call succeeds once growth works, so the refusal left no half-added item behind.
    ASSERT_EQ(list_add_item(t.c_str(), 0, &list), 0);
    EXPECT_EQ(list_get_item(40, &list), t);
    EXPECT_EQ(bmem_get_size(list.text), 8192u);
}

TEST_F(ListTest, FailedIndexGrowthRefusesOnlyTheNewItem)
{
    // The 64th item makes the 512-byte index double.
    for (int k = 0; k < 63; k++)
        ASSERT_EQ(list_add_item(std::to_string(k).c_str(), 0, &list), 0);
    testing::internal::CaptureStdout();
    // An eighth of 512 is 64, so the index is due to double. The 63 short texts use only 242 bytes
    // of the text buffer, which therefore does not grow and cannot be what fails.
    g_fail_realloc_from = 1024;
    EXPECT_EQ(list_add_item("63", 0, &list), -1);
    g_fail_realloc_from = 0;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("list_add_item: index cannot grow to 1024 bytes"), std::string::npos);

    EXPECT_EQ(list.count, 63);
    EXPECT_EQ(bmem_get_size(list.index), 512u);
    for (int k = 0; k < 63; k++)
        ASSERT_EQ(list_get_item(k, &list), std::to_string(k));
    ASSERT_EQ(list_add_item("63", 0, &list), 0);
    EXPECT_EQ(bmem_get_size(list.index), 1024u);
    EXPECT_STREQ(list_get_item(63, &list), "63");
}

TEST_F(ListTest, ItemPastTheOffsetRangeIsRefused)
{
    // A list whose end offset is near the 32-bit limit, as after two
    // gigabytes of names: the next item would need an offset that the index
    // cannot hold.
    ASSERT_EQ(list_add_item("a", 0, &list), 0);
    // abc needs 5 bytes, and INT32_MAX - 4 + 5 is exactly one past the largest offset. The refusal
    // has to come before any growth or write, because the real buffer has only 4096 bytes.
    list.index[1] = INT32_MAX - 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(list_add_item("abc", 0, &list), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(bmem_get_size(list.text), 4096u);
    // Puts back the true end offset of a, 3 bytes, before TearDown closes the list.
    list.index[1] = 3;
}

TEST_F(ListTest, NullTextIsRefused)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(list_add_item(nullptr, 0, &list), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.count, 0);
}

} // namespace
