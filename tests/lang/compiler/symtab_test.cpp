// The language symbol tables: hashing, lookup and insertion, lists, clones and tear-down.
#include "lang/compiler/symtab.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// Drives the symbol table calls against one fixture that owns two tables: most tests fill `table`
// through the insert and find helpers, and the clone tests also use `copy`. Lookup serves both
// purposes, adding a missing name only when its insert flag is set. Chains are read directly
// through the buckets array, or flattened into a list that the caller frees. A table must be
// initialised before it can hold symbols, and tear-down returns it to a state where it can be
// initialised again. After each test both tables are released before the leak count is taken, so a
// block left behind by a symbol, name, list or clone fails that test.
class VelSymtabTest : public ::testing::Test {
  protected:
    // Zero initialisation leaves the buckets null. Deinit answers that with -1, so TearDown can
    // call it on a table the test never initialised, and clone accepts such a table as its
    // destination.
    vel_symtab table = {};
    vel_symtab copy = {};

    void SetUp() override { test_base_start(); }
    void TearDown() override
    {
        // Both tables must go before test_base_stop counts, or their live blocks would be reported
        // as leaks. The return values are ignored because a test may already have torn a table
        // down.
        vel_symtab_deinit(&table);
        vel_symtab_deinit(&copy);
        // Output printed while the base stops is captured and dropped; only the returned count
        // decides the result.
        testing::internal::CaptureStdout();
        const int leaked = test_base_stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(leaked, 0);
    }

    // The default hash of -1 makes lookup compute the bucket from the name. Both iv and fv are
    // handed over, and the kind decides which one is stored.
    vel_sym *insert(const char *name, int32_t kind, int32_t iv, float fv = 0.0f,
                    uint8_t *created = nullptr, int64_t hash = -1)
    {
        return vel_symtab_lookup(name, hash, 1, kind, iv, created, fv, &table);
    }
    vel_sym *find(const char *name, int64_t hash = -1)
    {
        return vel_symtab_lookup(name, hash, 0, 0, 0, nullptr, 0.0f, &table);
    }

    // Names of a table's list in list order.
    static std::vector<std::string> list_names(vel_symtab *t)
    {
        std::vector<std::string> out;
        vel_symtab_list_entry *list = vel_symtab_get_list(t);
        if (!list) return out;
        // The list carries no count of its own, so its length comes from the size of its memory
        // block. This needs a non-null list, which is why an empty table returns earlier.
        const uint64_t n = bmem_get_size(list) / sizeof(vel_symtab_list_entry);
        for (uint64_t k = 0; k < n; k++)
            out.push_back(list[k].name);
        // Only the array is freed. The names in it belong to the symbols, and out already holds
        // its own string copies.
        bmem_free(list);
        return out;
    }
};

// Blocks keep the first 15 characters of their allocator's name.
std::string tag_of(const void *block)
{
    return bmem_get_name(block);
}
std::string tag(const char *name)
{
    return std::string(name).substr(0, 15);
}

// Two-letter names that fall into the same bucket as a given name.
std::vector<std::string> bucket_mates(const char *name, uint32_t size, size_t want)
{
    std::vector<std::string> out;
    const uint32_t b = vel_symtab_hash(name, size);
    for (char x = 'a'; x <= 'z' && out.size() < want; x++)
        for (char y = 'a'; y <= 'z' && out.size() < want; y++) {
            const char n[3] = {x, y, 0};
            if (vel_symtab_hash(n, size) == b) out.push_back(n);
        }
    return out;
}

TEST_F(VelSymtabTest, HashIsTimes31PlusUnsignedByteModuloTheTableSize)
{
    // For "abc" the steps are 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. That is
    // 53 * 1818 exactly, hence bucket 0, and 15 * 6151 + 4089, hence 4089.
    struct {
        const char *name;
        uint32_t size;
        uint32_t hash;
    } cases[] = {
        {"abc", 0xFFFFFFFFu, 96354}, // the value before the modulo
        {"abc", 53, 0},
        {"abc", 6151, 4089},
        {"\xC3\xA9", 53, 13},     // 195 * 31 + 169; signed bytes would give 25
        {"\xFF\x80", 6151, 1882}, // 255 * 31 + 128; signed bytes would give 632
        {"zzzzzzzzzz", 53, 41},   // wraps modulo 2^32 on the way
        {"", 53, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vel_symtab_hash(c.name, c.size), c.hash) << c.name;
    EXPECT_EQ(vel_symtab_hash(nullptr, 53), 0u);
    // A size of 0 has to be answered before the modulo, which would otherwise divide by zero.
    EXPECT_EQ(vel_symtab_hash("abc", 0), 0u);
}

TEST_F(VelSymtabTest, InitMakesEmptyBucketsAndDeinitKeepsTheCount)
{
    EXPECT_EQ(vel_symtab_init(53, nullptr), -1);
    ASSERT_EQ(vel_symtab_init(6151, &table), 0);
    ASSERT_NE(table.buckets, nullptr);
    EXPECT_EQ(table.size, 6151u);
    EXPECT_EQ(bmem_get_size(table.buckets), 6151 * sizeof(vel_sym *));
    EXPECT_EQ(tag_of(table.buckets), tag("vel_symtab_init"));
    // Folding the buckets into one flag gives a single expectation instead of 6151.
    bool empty = true;
    for (uint64_t b = 0; b < table.size; b++)
        empty = empty && !table.buckets[b];
    EXPECT_TRUE(empty);

    ASSERT_NE(insert("x", 2, 7), nullptr);
    EXPECT_EQ(vel_symtab_deinit(&table), 0);
    EXPECT_EQ(table.buckets, nullptr);
    // The size outlives the buckets, so a null buckets pointer, not a size of 0, marks a table as
    // torn down.
    EXPECT_EQ(table.size, 6151u);
    EXPECT_EQ(vel_symtab_deinit(&table), -1);
    EXPECT_EQ(vel_symtab_deinit(nullptr), -1);
}

TEST_F(VelSymtabTest, InsertStoresKindAndValueAndAnExistingNameKeepsItsOwn)
{
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    // Starts at a value lookup does not write, so that both a stored 1 and a stored 0 can be told
    // from an untouched flag.
    uint8_t created = 9;
    // The 9.5 must be ignored for this kind; the float insert further down passes a 5 that must be
    // ignored in the same way.
    vel_sym *a = insert("count", 2, 41, 9.5f, &created);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(a->kind, 2);
    EXPECT_EQ(a->value.raw, 41); // the upper half is zero
    EXPECT_STREQ(a->name, "count");
    // Five characters and the terminator: the name is copied into a block of exactly its length.
    EXPECT_EQ(bmem_get_size(a->name), 6u);
    EXPECT_EQ(tag_of(a->name), tag("vel_symtab_lookup"));
    EXPECT_EQ(tag_of(a), tag("vel_symtab_lookup"));

    vel_sym *f = insert("rate", VEL_SYM_KIND_FLOAT, 5, 0.25f, &created);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(f->value.f, 0.25f);

    // Found again with the insert flag: nothing changes and nothing is made.
    created = 9;
    EXPECT_EQ(insert("count", 3, 99, 1.0f, &created), a);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(a->kind, 2);
    EXPECT_EQ(a->value.i, 41);
    EXPECT_EQ(list_names(&table).size(), 2u);

    created = 9;
    // A plain search that fails still clears the flag, although nothing could have been created.
    EXPECT_EQ(vel_symtab_lookup("absent", -1, 0, 2, 1, &created, 0.0f, &table), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(find(nullptr), nullptr);
}

TEST_F(VelSymtabTest, NamesAreComparedByteForByte)
{
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    // The set covers names differing only in case, a name that is a prefix of others, and bytes
    // above 0x7F. With the value set to the index, a mix-up between two symbols shows.
    const char *names[] = {"Name", "name", "NAME", "nam", "name\x80", "name\xFF", "\xC3\xA9"};
    std::vector<vel_sym *> syms;
    for (int k = 0; k < 7; k++)
        syms.push_back(insert(names[k], 2, k));
    for (int k = 0; k < 7; k++) {
        ASSERT_NE(syms[k], nullptr) << k;
        EXPECT_EQ(find(names[k]), syms[k]) << names[k];
        EXPECT_EQ(syms[k]->value.i, k);
    }
    EXPECT_EQ(list_names(&table).size(), 7u);
    EXPECT_EQ(find("nAme"), nullptr);
}

TEST_F(VelSymtabTest, NewestOfABucketIsFoundAndListedFirst)
{
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    const std::vector<std::string> mates = bucket_mates("abc", 53, 2);
    ASSERT_EQ(mates.size(), 2u);
    vel_sym *older = insert(mates[0].c_str(), 2, 1);
    vel_sym *newer = insert(mates[1].c_str(), 2, 2);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    // "abc" hashes to 0 modulo 53, so its mates share bucket 0. Insertion is at the head of the
    // chain, which puts the newer symbol first and links it to the older one.
    EXPECT_EQ(table.buckets[0], newer);
    EXPECT_EQ(newer->next, older);
    EXPECT_EQ(find(mates[0].c_str()), older);
    EXPECT_EQ(list_names(&table), (std::vector<std::string>{mates[1], mates[0]}));
}

TEST_F(VelSymtabTest, ListHasExactlyOneEntryPerSymbol)
{
    EXPECT_EQ(vel_symtab_get_list(nullptr), nullptr);
    EXPECT_EQ(vel_symtab_get_list(&table), nullptr); // no buckets yet
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    EXPECT_EQ(vel_symtab_get_list(&table), nullptr); // no symbols

    const char *names[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
    // Kinds alternate between 2 and 3 while the integer and float arguments differ, so the
    // comparison of raw values below sees whichever was stored.
    for (int k = 0; k < 9; k++)
        ASSERT_NE(insert(names[k], 2 + (k & 1), k, k + 0.5f), nullptr);
    vel_symtab_list_entry *list = vel_symtab_get_list(&table);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(bmem_get_size(list), 9 * sizeof(vel_symtab_list_entry));
    EXPECT_EQ(tag_of(list), tag("vel_symtab_get_list"));
    uint32_t prev_bucket = 0;
    for (int k = 0; k < 9; k++) {
        vel_sym *s = find(list[k].name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(list[k].name, s->name); // the symbol's own name, not a copy
        EXPECT_EQ(list[k].kind, s->kind);
        EXPECT_EQ(list[k].value.raw, s->value.raw);
        const uint32_t b = vel_symtab_hash(list[k].name, 53);
        // Equality is allowed because symbols of one bucket follow each other. Here the names fall
        // into buckets 10 ("s1") to 18 ("s9"), one in each.
        EXPECT_GE(b, prev_bucket); // buckets from 0 upwards
        prev_bucket = b;
    }
    bmem_free(list);
}

TEST_F(VelSymtabTest, AfterDeinitEveryLookupIsNullUntilInitAgain)
{
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    ASSERT_NE(insert("a", 2, 1), nullptr);
    ASSERT_EQ(vel_symtab_deinit(&table), 0);
    uint8_t created = 7;
    // The insert flag is set, yet lookup neither creates buckets nor adds the name.
    EXPECT_EQ(vel_symtab_lookup("a", -1, 1, 2, 1, &created, 0.0f, &table), nullptr);
    EXPECT_EQ(created, 7); // a table without buckets leaves the flag alone
    EXPECT_EQ(vel_symtab_lookup("a", -1, 1, 2, 1, &created, 0.0f, nullptr), nullptr);
    EXPECT_EQ(find("a"), nullptr);

    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    EXPECT_EQ(find("a"), nullptr);
    EXPECT_NE(insert("a", 2, 1), nullptr);
}

// A precomputed hash names the bucket directly; one that does not fit the
// table (from a damaged compiled-code file) must neither index past the
// bucket array nor hide a stored name.
TEST_F(VelSymtabTest, HashArgumentOutsideTheTableFallsBackToTheName)
{
    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    const uint32_t h = vel_symtab_hash("frames", 53);
    vel_sym *s = insert("frames", 2, 4, 0.0f, nullptr, h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(find("frames", -1), s);
    // 53 is the first value past the last bucket, and the larger ones check that the range test is
    // made in 64 bits. The insert must find the stored symbol too, or a bad hash would add a
    // duplicate.
    for (int64_t bad :
         {int64_t{53}, int64_t{54}, int64_t{6150}, int64_t{INT32_MAX}, int64_t{INT64_MAX}}) {
        EXPECT_EQ(find("frames", bad), s) << bad;
        EXPECT_EQ(insert("frames", 2, 0, 0.0f, nullptr, bad), s) << bad;
    }
    // Inserted with a bad hash, a name lands in its own bucket.
    vel_sym *t = insert("fps", 2, 25, 0.0f, nullptr, 1000000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(find("fps", vel_symtab_hash("fps", 53)), t);
    EXPECT_EQ(list_names(&table).size(), 2u);
}

// A table torn down through the buckets its symbols were noted in frees
// every symbol (the leak check of TearDown) and the bucket array, also when
// a bucket holds several symbols and is noted once per symbol; the bucket
// noted is the one lookup took, a bad hash argument included. A negative
// count walks the whole table.
TEST_F(VelSymtabTest, DeinitThroughNotedBucketsFreesEverySymbol)
{
    const std::vector<std::string> mates = bucket_mates("ab", 53, 3);
    ASSERT_EQ(mates.size(), 3u);
    struct {
        const char *name;
        int64_t hash;
    } inserted[] = {{mates[0].c_str(), -1}, {mates[1].c_str(), -1}, {mates[2].c_str(), -1},
                    {"frames", 99999}, {"x", -1}};
    // The second round initialises the same table again, which works because the first tear-down
    // left its buckets null.
    for (const bool noted : {true, false}) {
        SCOPED_TRACE(noted ? "noted" : "walked");
        ASSERT_EQ(vel_symtab_init(53, &table), 0);
        std::vector<uint32_t> buckets;
        for (const auto &s : inserted) {
            ASSERT_NE(insert(s.name, 2, 1, 0.0f, nullptr, s.hash), nullptr);
            // Given the same name and hash argument as the insert, this must name the bucket
            // lookup used; a wrong one would leave that chain unfreed. The three mates each note
            // bucket 31, so the array holds it three times.
            const uint64_t b = vel_symtab_bucket(s.name, s.hash, &table);
            EXPECT_EQ(b, vel_symtab_hash(s.name, 53));
            buckets.push_back((uint32_t)b);
        }
        ASSERT_EQ(vel_symtab_deinit_noted(buckets.data(), noted ? (int32_t)buckets.size() : -1,
                                          &table),
                  0);
        EXPECT_EQ(table.buckets, nullptr);
        EXPECT_EQ(find("x"), nullptr);
        EXPECT_EQ(vel_symtab_deinit_noted(buckets.data(), 1, &table), -1);
    }
}

TEST_F(VelSymtabTest, CloneCopiesEveryChainInOrder)
{
    EXPECT_EQ(vel_sym_clone(nullptr), nullptr);
    EXPECT_EQ(vel_symtab_clone(nullptr, &table), -1);
    EXPECT_EQ(vel_symtab_clone(&copy, nullptr), -1);

    ASSERT_EQ(vel_symtab_init(53, &table), 0);
    // Three symbols in one chain make the order visible: a clone that re-inserted them from the
    // head would come out reversed.
    const std::vector<std::string> mates = bucket_mates("abc", 53, 3);
    ASSERT_EQ(mates.size(), 3u);
    for (size_t k = 0; k < mates.size(); k++)
        ASSERT_NE(insert(mates[k].c_str(), 2, (int)k), nullptr);
    ASSERT_NE(insert("speed", VEL_SYM_KIND_FLOAT, 0, 1.5f), nullptr);

    ASSERT_EQ(vel_symtab_clone(&copy, &table), 0);
    EXPECT_EQ(copy.size, 53u);
    EXPECT_EQ(list_names(&copy), list_names(&table));
    for (uint64_t b = 0; b < 53; b++) {
        const vel_sym *s = table.buckets[b];
        const vel_sym *c = copy.buckets[b];
        // Both chains are walked in step. The loop ends when either runs out, so the null checks
        // after it are what prove equal lengths.
        for (; s && c; s = s->next, c = c->next) {
            EXPECT_NE(c, s);
            EXPECT_NE(c->name, s->name);
            EXPECT_STREQ(c->name, s->name);
            EXPECT_EQ(bmem_get_size(c->name), bmem_get_size(s->name));
            EXPECT_EQ(tag_of(c), tag("vel_sym_clone"));
            EXPECT_EQ(tag_of(c->name), tag("vel_sym_clone"));
            EXPECT_EQ(c->kind, s->kind);
            EXPECT_EQ(c->value.raw, s->value.raw);
        }
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(c, nullptr);
    }

    // The copy is its own: changing it leaves the source alone.
    vel_sym *cs = vel_symtab_lookup("speed", -1, 0, 0, 0, nullptr, 0.0f, &copy);
    ASSERT_NE(cs, nullptr);
    cs->value.f = 9.0f;
    EXPECT_EQ(find("speed")->value.f, 1.5f);

    // A table in use is never initialised over.
    vel_sym *first = copy.buckets[0];
    // The refusal must come before anything is written, since replacing the buckets would lose the
    // symbols they hold. The unchanged head pointer shows that the old chain is still there.
    EXPECT_EQ(vel_symtab_clone(&copy, &table), -1);
    EXPECT_EQ(copy.buckets[0], first);
}

TEST_F(VelSymtabTest, CloneOfAnUninitialisedTableIsUninitialised)
{
    // Only the size is set, as in a table after tear-down. Clone succeeds, carries the size over
    // and allocates no buckets.
    table.size = 53;
    ASSERT_EQ(vel_symtab_clone(&copy, &table), 0);
    EXPECT_EQ(copy.buckets, nullptr);
    EXPECT_EQ(copy.size, 53u);
}

} // namespace
