// The engine symbol table: bucket counts, hashing, lookup and creation, lists.
#include "engine/base/symtab.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// Runs the symbol table through its life on a started memory layer: the base comes up, a test
// fills the zeroed table and looks names up, and the teardown frees the table before it stops the
// base. That order matters, because stopping the base reports what is still held, and a table
// freed later would count as a leak. Tests initialise the table themselves, since one of them
// checks what an uninitialised table does. Tests that go through several bucket counts must free
// the table before the next init.
class SymtabTest : public ::testing::Test {
  protected:
    bsymtab table = {};

    void SetUp() override { test_base_start(); }
    void TearDown() override
    {
        // The result is ignored: this returns -1 when a test has already freed its table or never
        // made one.
        bsymtab_deinit(&table);
        // Output of the stop is caught and dropped. The leak check waits until the capture has
        // ended, so that its failure message is not swallowed too.
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    // Looks a name up with creation allowed. Bucket -1 makes the lookup derive the bucket from the
    // hash. If the name is already present, its item comes back unchanged and iv and v have no
    // effect.
    bsymtab_item *create(const char *name, int32_t iv, int64_t v, int *created = nullptr)
    {
        return bsymtab_lookup(name, -1, 1, iv, v, created, &table);
    }
};

// The cases sit on both sides of a step: 96 still gives 53, while 97 gives 97. Expected counts
// below the smallest prime get 53, and those above the largest stay at 1572869, even UINT64_MAX.
TEST_F(SymtabTest, BucketCountIsTheLargestListedPrimeNotAboveTheExpectedCount)
{
    struct {
        uint64_t expected;
        uint64_t buckets;
    } cases[] = {{0, 53},
                 {96, 53},
                 {97, 97},
                 {100, 97},
                 {389, 389},
                 {10000, 6151},
                 {1572868, 786433},
                 {1572869, 1572869},
                 {10000000, 1572869},
                 {UINT64_MAX, 1572869}};
    for (const auto &c : cases) {
        ASSERT_EQ(bsymtab_init(c.expected, &table), 0);
        EXPECT_EQ(table.size, c.buckets) << c.expected;
        ASSERT_NE(table.buckets, nullptr);
        // The block holds exactly one pointer per bucket: with 8-byte pointers, 53 buckets take
        // 424 bytes.
        EXPECT_EQ(bmem_get_size(table.buckets), c.buckets * sizeof(bsymtab_item *));
        EXPECT_STREQ(bmem_get_name(table.buckets), "bsymtab_init");
        bool all_empty = true;
        for (uint64_t b = 0; b < table.size; b++)
            all_empty = all_empty && !table.buckets[b];
        EXPECT_TRUE(all_empty);
        // One table object serves all cases, so its buckets must be freed before the next init
        // replaces the pointer.
        ASSERT_EQ(bsymtab_deinit(&table), 0);
    }
    EXPECT_EQ(bsymtab_init(10, nullptr), -1);
}

// Each step computes hash * 31 + byte in 32 bits, and the modulo comes last. Bytes must be taken
// as unsigned: 0xFF counts as 255 and lands in bucket 43 of 53, whereas a signed -1 would wrap to
// 4294967295 and land in 41.
TEST_F(SymtabTest, HashIsTimes31PlusUnsignedByteModuloTheBucketCount)
{
    struct {
        const char *name;
        uint64_t size;
        uint32_t hash;
    } cases[] = {
        {"a", 53, 44},                   // 97 modulo 53
        {"ab", 53, 31},                  // 97 * 31 + 98 = 3105
        {"\xFF", 53, 43},                // bytes count as 0 to 255
        {"zzzzzzzzzz", 1572869, 789135}, // wraps in 32 bits
        {"zzzzzzzzzz", 53, 41},
        {"", 53, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bsymtab_hash(c.name, c.size), c.hash) << c.name;
    // A null name hashes like an empty one, and a count of 0 must be caught before the modulo,
    // which would divide by zero.
    EXPECT_EQ(bsymtab_hash(nullptr, 53), 0u);
    EXPECT_EQ(bsymtab_hash("a", 0), 0u);
}

// A lookup finds its bucket by multiplying with the table's magic; the
// bucket must be the hash modulo the count for every count a table takes,
// and for other 32-bit counts as well, at the edges of the hash and away
// from them.
TEST_F(SymtabTest, BucketByMagicIsTheHashModuloTheCount)
{
    std::vector<uint64_t> counts(std::begin(BSYMTAB_BUCKET_COUNTS), std::end(BSYMTAB_BUCKET_COUNTS));
    // Counts no table takes: 1, where each remainder is 0, a power of two, and values up to the
    // largest 32-bit one.
    counts.insert(counts.end(), {1, 2, 3, 7, 0x80000000u, 0xFFFFFFFBu, UINT32_MAX});
    // The fixed seed gives the same hashes on each run. The state carries over from count to
    // count, so the counts are not all tried with one sequence.
    uint32_t state = 12345;
    for (uint64_t d : counts) {
        const uint64_t magic = bsymtab_magic(d);
        // Only a listed count survives init as it is. A count such as 7 would give a table of 53
        // buckets, whose magic belongs to 53.
        if (d == BSYMTAB_BUCKET_COUNTS[0] || d == 1572869) {
            // A table made for exactly this count keeps the same magic.
            ASSERT_EQ(bsymtab_init(d, &table), 0);
            EXPECT_EQ(table.size, d);
            EXPECT_EQ(table.magic, magic);
            ASSERT_EQ(bsymtab_deinit(&table), 0);
        }
        // Remainders jump at multiples of the count, so the hashes sit next to them. For 53 the
        // largest 32-bit multiple is 4294967254, with remainder 0, and the value below it has
        // remainder 52. For large counts 2 * d - 1 wraps in the cast, which does no harm because
        // the expected value is taken from the wrapped hash.
        std::vector<uint32_t> hashes = {0,
                                        1,
                                        (uint32_t)(d - 1),
                                        (uint32_t)d,
                                        (uint32_t)(d + 1),
                                        (uint32_t)(2 * d - 1),
                                        (uint32_t)(UINT32_MAX / d * d),
                                        (uint32_t)(UINT32_MAX / d * d - 1),
                                        0x7FFFFFFFu,
                                        0x80000000u,
                                        UINT32_MAX - 1,
                                        UINT32_MAX};
        for (int k = 0; k < 2000; k++) {
            state = state * 1664525u + 1013904223u;
            hashes.push_back(state);
        }
        for (uint32_t h : hashes)
            ASSERT_EQ(bsymtab_reduce_fast(h, magic, d), h % d) << "hash " << h << " count " << d;
    }
}

// Every table a count of the list makes finds a name in the bucket the
// hash names, and nowhere else.
TEST_F(SymtabTest, LookupUsesTheBucketOfTheHashForEveryListedCount)
{
    // Lengths 1, 4, 10 and 9 cover names shorter and longer than an 8-byte word, and the last one
    // has the high bit set in each byte.
    const char *names[] = {"a", "0261", "zzzzzzzzzz", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
    for (uint64_t d : BSYMTAB_BUCKET_COUNTS) {
        ASSERT_EQ(bsymtab_init(d, &table), 0);
        ASSERT_EQ(table.size, d);
        for (const char *name : names) {
            ASSERT_NE(create(name, 7, 0), nullptr) << name;
            // The bucket comes from the plain modulo hash, while the creation above found its own,
            // so a hit here shows that the two agree.
            const int64_t bucket = bsymtab_hash(name, d);
            const bsymtab_item *it = bsymtab_lookup(name, bucket, 0, 0, 0, nullptr, &table);
            ASSERT_NE(it, nullptr) << name << " count " << d;
            EXPECT_EQ(it->int_value, 7);
            // The modulo wraps the last bucket round to 0. Without it the neighbour could be out
            // of range, and null would then come from the range check and not from an empty
            // search.
            EXPECT_EQ(bsymtab_lookup(name, (bucket + 1) % (int64_t)d, 0, 0, 0, nullptr, &table),
                      nullptr);
        }
        ASSERT_EQ(bsymtab_deinit(&table), 0);
    }
}

// A name shorter than a word, given with its word, hashes as it does byte
// by byte, and the two lookups find each other's items.
TEST_F(SymtabTest, ShortNameGivenAsAWordHashesAndIsFoundAsItsBytes)
{
    std::vector<std::string> names = {"", "a", "\x01", "\xFF", "0261", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                                      "\x80\x01\x80\x01\x80\x01", "zzzzzzz", "\x01\x01\x01\x01\x01\x01\x01"};
    // A fixed seed again, so a failing index names the same string on the next run.
    uint32_t state = 777;
    for (int length = 1; length < BSYMTAB_HEAD; length++)
        for (int k = 0; k < 200; k++) {
            std::string name;
            for (int i = 0; i < length; i++) {
                state = state * 1664525u + 1013904223u;
                // The result lies between 1 and 255. A zero byte would end the C string early and
                // make it shorter than the length under test.
                name += (char)(1 + (state >> 24) % 255);
            }
            names.push_back(name);
        }
    ASSERT_EQ(bsymtab_init(1543, &table), 0);
    for (size_t i = 0; i < names.size(); i++) {
        const char *name = names[i].c_str();
        // The first byte goes into the lowest eight bits, so "0261" becomes 0x31363230 and the
        // unused high bytes stay 0. The unsigned cast keeps a byte such as 0xFF from spreading
        // ones over the bytes above it.
        uint64_t word = 0;
        for (size_t k = 0; k < names[i].size(); k++)
            word |= (uint64_t)(unsigned char)name[k] << (8 * k);
        const bsymtab_probe bytes = bsymtab_probe_of(name);
        const bsymtab_probe fast = bsymtab_probe_of_word(word);
        ASSERT_EQ(fast.hash, bytes.hash) << i;
        ASSERT_EQ(fast.length, bytes.length) << i;
        ASSERT_EQ(fast.head, bytes.head) << i;
        // Items made by either lookup are found by the other.
        int created = -1;
        // Odd entries are made through the byte lookup and even ones through the word lookup. The
        // created flag is not checked, because random short names can repeat, and a repeat returns
        // the earlier item.
        bsymtab_item *it = i % 2 ? create(name, (int32_t)i, 0, &created)
                                 : bsymtab_lookup_short(name, word, 1, (int32_t)i, 0, &created, &table);
        ASSERT_NE(it, nullptr) << i;
        EXPECT_EQ(bsymtab_lookup_short(name, word, 0, 0, 0, nullptr, &table), it) << i;
        EXPECT_EQ(bsymtab_lookup(name, -1, 0, 0, 0, nullptr, &table), it) << i;
    }
    EXPECT_EQ(bsymtab_lookup_short("a", 'a', 1, 0, 0, nullptr, nullptr), nullptr);
}

TEST_F(SymtabTest, SecondLookupFindsTheFirstItemAndKeepsItsValues)
{
    ASSERT_EQ(bsymtab_init(100, &table), 0);
    int created = -1;
    // A writable array, so that the change below would show through if the item kept the caller's
    // pointer.
    char name[] = "F001B";
    // The value needs more than 32 bits, so a cut to the width of int_value would be noticed.
    bsymtab_item *first = create(name, 7, 0x123456789ALL, &created);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_NE(first->name, name); // own copy
    name[0] = 'X';
    EXPECT_STREQ(first->name, "F001B");
    EXPECT_STREQ(bmem_get_name(first), "bsymtab_lookup");
    EXPECT_STREQ(bmem_get_name(first->name), "bsymtab_lookup");

    bsymtab_item *second = create("F001B", 99, 5, &created);
    EXPECT_EQ(second, first);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(first->int_value, 7);
    EXPECT_EQ(first->value, 0x123456789ALL);

    // Set to -1 first, so that a 0 afterwards proves the lookup wrote the flag, on a hit as well
    // as on a miss.
    created = -1;
    EXPECT_EQ(bsymtab_lookup("F001B", -1, 0, 0, 0, &created, &table), first);
    EXPECT_EQ(created, 0);
    created = -1;
    EXPECT_EQ(bsymtab_lookup("F001", -1, 0, 0, 0, &created, &table), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(bsymtab_lookup("f001b", -1, 0, 0, 0, nullptr, &table), nullptr); // byte-exact
}

TEST_F(SymtabTest, NamesOfOneBucketAreAllFoundNewestFirst)
{
    ASSERT_EQ(bsymtab_init(0, &table), 0);
    // "a", "ao" and "cf" all hash to bucket 44 of 53; "b" goes to 45.
    ASSERT_EQ(bsymtab_hash("ao", 53), 44u);
    // The chain checks below mean nothing unless the three names share a bucket, hence the
    // asserts: "cf" is 99 * 31 + 102 = 3171, which is 44 modulo 53.
    ASSERT_EQ(bsymtab_hash("cf", 53), 44u);
    bsymtab_item *a = create("a", 1, 10);
    bsymtab_item *b = create("b", 4, 40);
    bsymtab_item *ao = create("ao", 2, 20);
    bsymtab_item *cf = create("cf", 3, 30);
    ASSERT_TRUE(a && b && ao && cf);
    // A new item goes in at the head of its chain, so the creation order a, ao, cf reads back as
    // cf, ao, a.
    EXPECT_EQ(table.buckets[44], cf);
    EXPECT_EQ(cf->next, ao);
    EXPECT_EQ(ao->next, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(bsymtab_lookup("a", -1, 0, 0, 0, nullptr, &table), a);
    EXPECT_EQ(bsymtab_lookup("ao", 44, 0, 0, 0, nullptr, &table), ao);

    // The list goes through the buckets in ascending order and follows each chain from its head,
    // which puts "b" of bucket 45 last although it was created second.
    bsymtab_entry *list = bsymtab_get_list(&table);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(bmem_get_name(list), "bsymtab_get_lis"); // tags keep 15 characters
    // The call hands back no count, so the number of entries is taken from the size of the block.
    ASSERT_EQ(bmem_get_size(list) / sizeof(bsymtab_entry), 4u);
    const char *names[] = {"cf", "ao", "a", "b"};
    const int32_t ints[] = {3, 2, 1, 4};
    const int64_t values[] = {30, 20, 10, 40};
    for (int k = 0; k < 4; k++) {
        EXPECT_STREQ(list[k].name, names[k]);
        EXPECT_EQ(list[k].int_value, ints[k]);
        EXPECT_EQ(list[k].value, values[k]);
    }
    EXPECT_EQ(list[0].name, cf->name); // the item's own name, not a copy
    // The caller owns the array alone. The names in it belong to the items and live until the
    // table is freed.
    bmem_free(list);
}

TEST_F(SymtabTest, NamesWithTheSameHashAreToldApartAtEveryLength)
{
    // "Aa" and "BB" give the same 32-bit hash before the modulo (65 * 31 + 97
    // = 66 * 31 + 66), and so does any name made of them by the same pattern:
    // only the bytes tell each pair apart, short or long.
    const struct {
        const char *a, *b;
    } pairs[] = {
        {"Aa", "BB"},
        {"AaAaAa", "BBAaBB"},
        {"AaAaAaA", "BBAaBBA"},   // the last length kept whole in an item
        {"AaAaAaAa", "BBBBBBBB"}, // one byte longer: no terminator in the item
        {"AaAaAaAaAaAaAaAaZ", "AaAaAaAaAaAaBBBBZ"},
        {"AaAaAaAaQ", "AaAaAaAaR"}, // same first bytes, different hash
    };
    ASSERT_EQ(bsymtab_init(0, &table), 0);
    int k = 0;
    for (const auto &p : pairs) {
        ASSERT_NE(create(p.a, k, 0), nullptr) << p.a;
        // A created flag of 1 shows that the second name got an item of its own and was not taken
        // for the first.
        int created = 0;
        ASSERT_NE(create(p.b, k + 1, 0, &created), nullptr) << p.b;
        EXPECT_EQ(created, 1) << p.b;
        k += 2;
    }
    // Looked up only after all pairs are in, so each search passes the other names in its chain.
    // Pair n holds the values 2n and 2n + 1.
    k = 0;
    for (const auto &p : pairs) {
        const bsymtab_item *a = bsymtab_lookup(p.a, -1, 0, 0, 0, nullptr, &table);
        const bsymtab_item *b = bsymtab_lookup(p.b, -1, 0, 0, 0, nullptr, &table);
        ASSERT_TRUE(a && b) << p.a;
        EXPECT_EQ(a->int_value, k) << p.a;
        EXPECT_STREQ(a->name, p.a);
        EXPECT_EQ(b->int_value, k + 1) << p.b;
        EXPECT_STREQ(b->name, p.b);
        k += 2;
    }
    // A name that starts like one in the table, or that one continues.
    for (const char *absent : {"A", "Aa\x01", "AaAaAaAaA", "AaAaAaAaAaAaAaAaZZ", "BBBBBBB"})
        EXPECT_EQ(bsymtab_lookup(absent, -1, 0, 0, 0, nullptr, &table), nullptr) << absent;
}

TEST_F(SymtabTest, GivenBucketIsUsedAndOneOutOfRangeIsRefused)
{
    ASSERT_EQ(bsymtab_init(0, &table), 0);
    ASSERT_NE(create("key", 1, 1), nullptr);
    // "key" hashes to 26, so naming that bucket finds it. Bucket 27 is valid but the wrong one,
    // and the lookup does not fall back to the hash.
    EXPECT_EQ(bsymtab_lookup("key", 26, 0, 0, 0, nullptr, &table)->int_value, 1);
    EXPECT_EQ(bsymtab_lookup("key", 27, 0, 0, 0, nullptr, &table), nullptr);
    testing::internal::CaptureStdout();
    int created = -1;
    // Valid buckets are 0 to 52, so 53 is the first one refused. Creation is allowed here and
    // still makes nothing.
    EXPECT_EQ(bsymtab_lookup("key", 53, 1, 0, 0, &created, &table), nullptr);
    EXPECT_EQ(created, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "bsymtab_lookup: bucket 53 out of range\n");
}

TEST_F(SymtabTest, TableWithoutBucketsOrNamesGivesNull)
{
    int created = -1;
    // Never initialised.
    EXPECT_EQ(bsymtab_lookup("a", -1, 1, 0, 0, &created, &table), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(bsymtab_get_list(&table), nullptr);
    EXPECT_EQ(bsymtab_deinit(&table), -1);

    ASSERT_EQ(bsymtab_init(0, &table), 0);
    EXPECT_EQ(bsymtab_get_list(&table), nullptr); // no items
    EXPECT_EQ(create(nullptr, 0, 0, &created), nullptr);
    ASSERT_NE(create("a", 0, 0), nullptr);
    ASSERT_EQ(bsymtab_deinit(&table), 0);
    // With the pointer cleared, a freed table behaves like one never initialised, and a second
    // deinit returns -1 instead of freeing again.
    EXPECT_EQ(table.buckets, nullptr);

    created = -1;
    EXPECT_EQ(bsymtab_lookup("a", -1, 1, 0, 0, &created, &table), nullptr);
    EXPECT_EQ(created, 0);
    // A given bucket skips the hash, so the missing buckets have to be noticed on this path as
    // well.
    EXPECT_EQ(bsymtab_lookup("a", 44, 1, 0, 0, nullptr, &table), nullptr);
    EXPECT_EQ(bsymtab_deinit(&table), -1);
    EXPECT_EQ(bsymtab_deinit(nullptr), -1);
    EXPECT_EQ(bsymtab_lookup("a", -1, 1, 0, 0, nullptr, nullptr), nullptr);
}

TEST_F(SymtabTest, TenThousandNamesKeepTheirValues)
{
    // 10000 names share 6151 buckets, so some chains must hold more than one item.
    ASSERT_EQ(bsymtab_init(10000, &table), 0);
    char name[32];
    for (int k = 0; k < 10000; k++) {
        // Distinct multiples give distinct names. The largest, 9999 * 7919 = 79182081, fits an int
        // and takes seven hex digits.
        std::snprintf(name, sizeof name, "%X", k * 7919);
        int created = 0;
        ASSERT_NE(create(name, k, -(int64_t)k, &created), nullptr);
        ASSERT_EQ(created, 1);
    }
    for (int k = 0; k < 10000; k++) {
        std::snprintf(name, sizeof name, "%X", k * 7919);
        bsymtab_item *it = bsymtab_lookup(name, -1, 0, 0, 0, nullptr, &table);
        ASSERT_NE(it, nullptr);
        ASSERT_EQ(it->int_value, k);
        ASSERT_EQ(it->value, -(int64_t)k);
    }
    bsymtab_entry *list = bsymtab_get_list(&table);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(bmem_get_size(list) / sizeof(bsymtab_entry), 10000u);
    // List order follows the buckets, not creation, so a sum is compared: 0 to 9999 add up to
    // 49995000 in any order.
    int64_t sum = 0;
    for (int k = 0; k < 10000; k++)
        sum += list[k].int_value;
    EXPECT_EQ(sum, 10000LL * 9999 / 2);
    bmem_free(list);
}

} // namespace
