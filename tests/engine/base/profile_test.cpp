// The configuration profile: reading, lookups, and saves that keep the file.
#include "engine/base/profile.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "tests/support/test_support.h"

namespace {

// Each test runs in its own working directory ("1:/") with its own home
// directory ("2:/"), and checks that the profile leaves no block behind.
class ProfileTest : public file_layer_test {
protected:
    void SetUp() override
    {
        file_layer_test::SetUp();
        // A null list puts the built-in one back. In the tests below its entry 0 is
        // 1:/velmoran_config.ini and its entry 1 is 2:/velmoran_config.ini.
        profile_set_file_list(nullptr);
        // A null profile pointer means the one shared default profile. It outlives a single test,
        // so each test starts it afresh here.
        profile_new(nullptr);
    }

    void TearDown() override
    {
        // The default profile gives up its blocks before the base class tears down, or they would
        // count as leaked. One test closes it itself, so a second close has to be harmless.
        profile_close(nullptr);
        file_layer_test::TearDown();
    }

    // These two give the host path of a file for direct checks on disk; the profile calls name the
    // same file as 1:/name or 2:/name.
    std::string work_file(const char *name) const { return work.file(name); }
    std::string home_file(const char *name) const { return home.file(name); }

    // Loads a profile from bytes written to 1:/name, by explicit name.
    void load_bytes(profile *p, const std::string &bytes, const char *name = "p.ini")
    {
        // The file has to be there before profile_load looks for it. profile_new then sets p up
        // from scratch, so p may be uninitialised, but a profile already in use is closed first by
        // the callers.
        test_write_file(work_file(name), bytes);
        profile_new(p);
        profile_load((std::string("1:/") + name).c_str(), p);
    }
};

const char example[] = "width 800\n// the height below is a quoted value\nheight \"1 2\"\n";

TEST_F(ProfileTest, ReadsKeysAndQuotedValue)
{
    profile p;
    load_bytes(&p, example);
    EXPECT_EQ(p.key_count, 2);
    EXPECT_STREQ(profile_get_str_value("width", nullptr, &p), "800");
    EXPECT_STREQ(profile_get_str_value("height", nullptr, &p), "1 2");
    EXPECT_EQ(p.keys[0].source_line, 0);
    EXPECT_EQ(p.keys[1].source_line, 2);
    EXPECT_EQ(profile_get_int_value("width", -1, &p), 800);
    profile_close(&p);
}

TEST_F(ProfileTest, SaveChangesOnlyTheChangedLineAndAppendsNewKeys)
{
    profile p;
    load_bytes(&p, example);
    profile_set_int_value("width", 1024, &p);
    profile_set_int_value("vsync", 1, &p);
    ASSERT_EQ(profile_save(&p), 0);
    const std::string want =
        "width 1024\n// the height below is a quoted value\nheight \"1 2\"\nvsync 1\n";
    EXPECT_EQ(test_read_file(work_file("p.ini")), want);
    // The save writes to p.ini.tmp first, and a successful one leaves nothing under that name.
    EXPECT_FALSE(test_file_exists(work_file("p.ini.tmp")));

    // A second save writes the run-time key once more after the text read
    // at load, not after the text just written: the file stays the same.
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")), want);
    profile_close(&p);

    load_bytes(&p, want);
    EXPECT_EQ(profile_get_int_value("width", 0, &p), 1024);
    EXPECT_EQ(profile_get_int_value("vsync", 0, &p), 1);
    profile_close(&p);
}

TEST_F(ProfileTest, CrLfFileKeepsOtherLinesAndRewrittenLineEndsInLf)
{
    profile p;
    load_bytes(&p, "width 800\r\n// note\r\nheight 600 // px\r\n\r\nzoom 2\r\n");
    profile_set_int_value("width", 1024, &p);
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")),
              "width 1024\n// note\r\nheight 600 // px\r\n\r\nzoom 2\r\n");
    profile_close(&p);
}

TEST_F(ProfileTest, ValuesThatNeedQuotesRoundTrip)
{
    profile p;
    load_bytes(&p, "");
    // The first two values are written in quotes. The non-ASCII one would be lost without them,
    // since the reader gives an empty value for a bare \xC3\xA9. An empty string leaves the key
    // and a space, a null value the key alone, and both read back as an empty string.
    profile_set_str_value("audiodevice", "/dev/dsp", &p);
    profile_set_str_value("windowname", "caf\xC3\xA9 au lait", &p);
    profile_set_str_value("empty", "", &p);
    profile_set_str_value("bare", nullptr, &p);
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")),
              "audiodevice \"/dev/dsp\"\nwindowname \"caf\xC3\xA9 au lait\"\nempty \nbare\n");
    profile_close(&p);

    // No profile_new is needed here: a closed profile can be loaded into directly.
    profile_load("1:/p.ini", &p);
    EXPECT_STREQ(profile_get_str_value("audiodevice", nullptr, &p), "/dev/dsp");
    EXPECT_STREQ(profile_get_str_value("windowname", nullptr, &p), "caf\xC3\xA9 au lait");
    EXPECT_STREQ(profile_get_str_value("empty", nullptr, &p), "");
    EXPECT_STREQ(profile_get_str_value("bare", nullptr, &p), "");
    profile_close(&p);
}

TEST_F(ProfileTest, IntegerValues)
{
    profile p;
    // Characters that are not digits are skipped, so 12a3 reads as 123, and a minus counts even
    // after the digits, so 5- reads as -5. A key that is present without a value gives 0, not the
    // default of 77.
    load_bytes(&p, "a 12a3\nb 5-\nalone\nc 2147483647\ngone 9\nd -40\n");
    profile_remove_key("gone", &p);
    struct {
        const char *key;
        int32_t want;
    } cases[] = {
        {"a", 123}, {"b", -5}, {"alone", 0}, {"c", 2147483647}, {"d", -40},
        {"absent", 77}, {"gone", 77},
    };
    for (const auto &c : cases) EXPECT_EQ(profile_get_int_value(c.key, 77, &p), c.want) << c.key;
    EXPECT_STREQ(profile_get_str_value("gone", "def", &p), "def");
    // A null key is no error; it is simply not found.
    EXPECT_STREQ(profile_get_str_value(nullptr, "def", &p), "def");

    // Setting a removed key makes it present again.
    profile_set_int_value("gone", 3, &p);
    EXPECT_EQ(profile_get_int_value("gone", 77, &p), 3);
    profile_close(&p);
}

TEST_F(ProfileTest, RemovedKeyLineIsGoneAfterSave)
{
    profile p;
    load_bytes(&p, "audiodriver alsa\nbuffer 1024\n// keep\nfrequency 44100\n");
    // A removed key takes its whole line with it, including the line end, so no blank line is left
    // in its place.
    profile_remove_key("buffer", &p);
    profile_remove_key("frequency", &p);
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")), "audiodriver alsa\n// keep\n");
    profile_close(&p);
}

// The reader's tokens, comments, line ends and limits, shown through the
// keys and the lines they were read from.
TEST_F(ProfileTest, LineSyntax)
{
    const std::string long_key(PROFILE_TOKEN_MAX + 1, 'k');
    const std::string max_value(PROFILE_TOKEN_MAX, 'v');
    const std::string long_value(PROFILE_TOKEN_MAX + 1, 'w');
    struct {
        std::string text;
        std::string key;
        std::string value;  // "<absent>" when the key must not be found
        int32_t line;
    } cases[] = {
        {"  key\tvalue extra tokens\n", "key", "value", 0},
        {"a=1 2\n", "a=1", "2", 0},
        {"key // comment\n", "key", "", 0},
        {"key value//not a comment\n", "key", "value//not", 0},
        {"k//x 1\n", "k//x", "1", 0},
        {"//key 1\n", "//key", "<absent>", 0},
        {"q \"\"\n", "q", "", 0},
        {"q \"a // b\" tail\n", "q", "a // b", 0},
        {"a\n\rb 1\r\n\r\nc 2\n", "c", "2", 3},
        {"a\n\nb 1\r\rc 2\n", "c", "2", 4},
        {"x 1\nx 2\n", "x", "1", 0},
        {"Width 1\n", "width", "<absent>", 0},
        {"key \xC3\xA9\n", "key", "", 0},
        // An unterminated quote ends with its line; the next line is a key.
        {"q \"open value\nnext 7\n", "q", "open value", 0},
        {"q \"open value\nnext 7\n", "next", "7", 1},
        {"q \"open\r\n\"next 7\n", "\"next", "7", 1},
        {long_key + " 1\nafter 2\n", long_key, "<absent>", 0},
        {long_key + " 1\nafter 2\n", "after", "2", 1},
        {"k " + max_value + "\n", "k", max_value, 0},
        {"k " + long_value + "\n", "k", "<absent>", 0},
        {"k \"" + long_value + "\"\n", "k", "<absent>", 0},
        {"k \"" + long_value, "k", "<absent>", 0},
        {"last 5", "last", "5", 0},
    };
    for (const auto &c : cases) {
        profile p;
        load_bytes(&p, c.text);
        const char *got = profile_get_str_value(c.key.c_str(), "<absent>", &p);
        EXPECT_EQ(std::string(got), c.value) << "text: " << c.text;
        for (int32_t i = 0; i < p.key_count; i++) {
            if (p.keys[i].key && c.key == p.keys[i].key) {
                EXPECT_EQ(p.keys[i].source_line, c.line) << "text: " << c.text;
                break;
            }
        }
        profile_close(&p);
    }
}

// Line numbering of the writer must agree with the reader's, also around
// ignored lines, unterminated quotes and mixed line ends.
TEST_F(ProfileTest, WriterKeepsOddLinesAndRewritesTheRightOne)
{
    const std::string long_line = std::string(PROFILE_TOKEN_MAX + 5, 'k') + " 1\n";
    const std::string text = long_line + "q \"open\n\rodd line\"\r\nnext 7\n\nlast 1";
    profile p;
    load_bytes(&p, text);
    profile_set_int_value("next", 8, &p);
    profile_set_int_value("last", 2, &p);
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")),
              long_line + "q \"open\n\rodd line\"\r\nnext 8\n\nlast 2\n");
    profile_close(&p);
}

TEST_F(ProfileTest, AppendedKeysNeverJoinTheLastLine)
{
    // None of these endings has a line end. Without one, the first would swallow the appended key:
    // "// ends in a commentzoom 2" is all comment.
    const char *lasts[] = {"// ends in a comment", "// ends in ~", "tail 1 \xC3\xA9", "x\x7F",
                           "y 1\t"};
    for (const char *last : lasts) {
        profile p;
        const std::string text = std::string("a 1\n") + last;
        load_bytes(&p, text);
        // The kept text itself gains the line end.
        ASSERT_EQ(bmem_get_size(p.text), text.size() + 1);
        // The newline is the last byte of the block, so p.text has no closing zero; its length is
        // the size of the block.
        EXPECT_EQ(p.text[text.size()], '\n');
        profile_set_int_value("zoom", 2, &p);
        ASSERT_EQ(profile_save(&p), 0);
        EXPECT_EQ(test_read_file(work_file("p.ini")), std::string("a 1\n") + last + "\nzoom 2\n");
        profile_close(&p);
        load_bytes(&p, test_read_file(work_file("p.ini")));
        EXPECT_EQ(profile_get_int_value("zoom", 0, &p), 2) << last;
        profile_close(&p);
    }
}

TEST_F(ProfileTest, LineEndsInValuesAndUnsavableKeysDoNotAddLines)
{
    profile p;
    load_bytes(&p, "a 1\n");
    // Each CR or LF in a value becomes one space, so the CR LF pair leaves two. A line end written
    // as it is would let the rest of the value be read as a new key.
    profile_set_str_value("windowname", "one\ntwo\r\nthree", &p);
    profile_set_str_value("bad key", "x", &p);
    profile_set_str_value("evil\nwidth", "5", &p);
    // The two keys that hold a space or a line end are left out of the file, yet the save still
    // reports success.
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")), "a 1\nwindowname \"one two  three\"\n");
    profile_close(&p);
}

TEST_F(ProfileTest, NoConfigFileFirstSaveGoesToHome)
{
    profile_load(nullptr, nullptr);
    profile_set_int_value("width", 640, nullptr);
    ASSERT_EQ(profile_save(nullptr), 0);
    EXPECT_EQ(test_read_file(home_file("velmoran_config.ini")), "width 640\n");
    EXPECT_FALSE(test_file_exists(work_file("velmoran_config.ini")));

    // The default profile is loaded again without being closed. There is no file in 1:/, so the
    // search goes on to the one just saved in 2:/.
    profile_load(nullptr, nullptr);
    EXPECT_EQ(profile_get_int_value("width", 0, nullptr), 640);
}

TEST_F(ProfileTest, DefaultProfileUsesFirstEntryThatOpensAndSavesBackToIt)
{
    test_write_file(work_file("velmoran_config.ini"), "width 1\n");
    test_write_file(home_file("velmoran_config.ini"), "width 2\n");
    profile_load(nullptr, nullptr);
    EXPECT_EQ(profile_get_int_value("width", 0, nullptr), 1);
    profile_set_int_value("width", 3, nullptr);
    ASSERT_EQ(profile_save(nullptr), 0);
    EXPECT_EQ(test_read_file(work_file("velmoran_config.ini")), "width 3\n");
    EXPECT_EQ(test_read_file(home_file("velmoran_config.ini")), "width 2\n");
}

// A directory where the temporary file would go keeps a file from being
// written even for root.
void block_writes(const std::string &file)
{
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0755), 0);
}

TEST_F(ProfileTest, HomeFileThatCannotBeWrittenFallsBackToWorkingDirectory)
{
    test_write_file(home_file("velmoran_config.ini"), "// mine\nwidth 2\n");
    block_writes(home_file("velmoran_config.ini"));
    profile p;
    profile_new(&p);
    profile_load(nullptr, &p);
    EXPECT_EQ(p.file_index, 1);
    profile_set_int_value("width", 5, &p);
    // The save tries entry 1 first, fails, and moves to entry 0. The text read from the home file
    // goes along, so the comment line appears in the new file too, and the profile now belongs to
    // that file.
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(p.file_index, 0);
    EXPECT_STREQ(p.file_name, "1:/velmoran_config.ini");
    EXPECT_EQ(test_read_file(work_file("velmoran_config.ini")), "// mine\nwidth 5\n");
    EXPECT_EQ(test_read_file(home_file("velmoran_config.ini")), "// mine\nwidth 2\n");
    profile_close(&p);
}

TEST_F(ProfileTest, WorkingDirectoryFileThatCannotBeWrittenIsNotSaved)
{
    test_write_file(work_file("velmoran_config.ini"), "width 2\n");
    block_writes(work_file("velmoran_config.ini"));
    profile p;
    profile_new(&p);
    profile_load(nullptr, &p);
    EXPECT_EQ(p.file_index, 0);
    profile_set_int_value("width", 5, &p);
    // There is no entry before 0 to fall back to, and the home file is not tried. The save returns
    // 1 and leaves file_index at -1, but the values in memory stay usable.
    EXPECT_EQ(profile_save(&p), 1);
    EXPECT_EQ(p.file_index, -1);
    EXPECT_EQ(test_read_file(work_file("velmoran_config.ini")), "width 2\n");
    EXPECT_FALSE(test_file_exists(home_file("velmoran_config.ini")));
    EXPECT_EQ(profile_get_int_value("width", 0, &p), 5);
    profile_close(&p);
}

TEST_F(ProfileTest, ExplicitFileSavesOnlyToThatFile)
{
    profile p;
    load_bytes(&p, "width 2\n", "custom.ini");
    profile_set_int_value("width", 5, &p);
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("custom.ini")), "width 5\n");

    // This mkdir can succeed only because the save above left no custom.ini.tmp behind.
    block_writes(work_file("custom.ini"));
    profile_set_int_value("width", 6, &p);
    EXPECT_EQ(profile_save(&p), 1);
    EXPECT_EQ(test_read_file(work_file("custom.ini")), "width 5\n");
    profile_close(&p);

    // A name that is a directory, and one in a directory that does not
    // exist, cannot be written either.
    ASSERT_EQ(mkdir(work_file("dir.ini").c_str(), 0755), 0);
    for (const char *name : {"1:/dir.ini", "1:/missing/dir/p.ini"}) {
        profile_new(&p);
        // A load that cannot read its file still leaves a working profile that takes new keys. The
        // save then fails on the given name instead of turning to the default list.
        profile_load(name, &p);
        profile_set_int_value("width", 7, &p);
        EXPECT_EQ(profile_save(&p), 1) << name;
        profile_close(&p);
    }
    EXPECT_FALSE(test_file_exists(work_file("velmoran_config.ini")));
    EXPECT_FALSE(test_file_exists(home_file("velmoran_config.ini")));
}

TEST_F(ProfileTest, FailedWriteKeepsThePreviousFile)
{
    profile p;
    load_bytes(&p, example);
    profile_set_int_value("width", 1024, &p);
    // Every write to the temporary file fails once its buffer is flushed.
    ASSERT_EQ(symlink("/dev/full", work_file("p.ini.tmp").c_str()), 0);
    // The text is short enough to sit in the buffer, so the save has to notice the error at the
    // flush and not only at the single writes. It also removes the temporary name, here the link
    // to /dev/full, which is what lets the next save succeed.
    EXPECT_EQ(profile_save(&p), 1);
    EXPECT_EQ(test_read_file(work_file("p.ini")), example);
    EXPECT_FALSE(test_file_exists(work_file("p.ini.tmp")));

    // With the obstacle gone the same profile saves.
    ASSERT_EQ(profile_save(&p), 0);
    EXPECT_EQ(test_read_file(work_file("p.ini")),
              "width 1024\n// the height below is a quoted value\nheight \"1 2\"\n");
    profile_close(&p);
}

TEST_F(ProfileTest, SaveThroughALinkKeepsTheLinkAndThePermissions)
{
    // The real file lives elsewhere (a dotfiles folder) and is linked in.
    test_dir store;
    const std::string real = store.file("velmoran_config.ini");
    test_write_file(real, example);
    // A mode narrower than a new file usually gets, so a save that creates a file without copying
    // the mode would show.
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink(real.c_str(), work_file("p.ini").c_str()), 0);
    profile p;
    profile_new(&p);
    profile_load("1:/p.ini", &p);
    profile_set_int_value("width", 640, &p);
    ASSERT_EQ(profile_save(&p), 0);

    struct stat st;
    // lstat looks at the link itself, while stat below follows it to the real file. Renaming the
    // temporary file over 1:/p.ini would have put a plain file in place of the link.
    ASSERT_EQ(lstat(work_file("p.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test_read_file(real),
              "width 640\n// the height below is a quoted value\nheight \"1 2\"\n");
    profile_close(&p);
}

TEST_F(ProfileTest, KeyTableSlotsAndGrowth)
{
    profile p;
    profile_new(&p);
    EXPECT_EQ(bmem_get_size(p.keys), 4 * sizeof(profile_key));
    EXPECT_STREQ(bmem_get_name(p.keys), "profile_new");
    // Raising the count adds three empty entries, 0 to 2, which the next three adds fill in order.
    ASSERT_EQ(profile_resize(3, &p), 0);
    EXPECT_EQ(p.key_count, 3);
    // Free entries below the count are used first, then the table grows.
    EXPECT_EQ(profile_add_key("a", "1", 4, &p), 0);
    EXPECT_EQ(profile_add_key("b", nullptr, -1, &p), 1);
    EXPECT_EQ(profile_add_key("c", "3", -1, &p), 2);
    EXPECT_EQ(profile_add_key("d", "4", -1, &p), 3);
    EXPECT_EQ(profile_add_key("e", "5", -1, &p), 4);
    // Five keys now sit in nine slots, so growing leaves four spare.
    EXPECT_EQ(bmem_get_size(p.keys), 9 * sizeof(profile_key));
    EXPECT_EQ(profile_add_key(nullptr, "x", -1, &p), -1);
    EXPECT_STREQ(bmem_get_name(p.keys[0].key), "profile_add_key");
    // A key whose value is null gives the default as a string. A key loaded from a line without a
    // value differs: it holds an empty string.
    EXPECT_STREQ(profile_get_str_value("b", "def", &p), "def");
    EXPECT_STREQ(profile_get_str_value("e", "def", &p), "5");

    // Shrinking frees what falls off the count; the leak check of the
    // fixture sees the rest.
    ASSERT_EQ(profile_resize(2, &p), 0);
    // c was entry 2, the first one cut off; a and b stay.
    EXPECT_EQ(p.key_count, 2);
    EXPECT_STREQ(profile_get_str_value("c", "def", &p), "def");
    EXPECT_EQ(profile_resize(-1, &p), -1);
    profile_close(&p);
    EXPECT_EQ(p.key_count, 0);
}

TEST_F(ProfileTest, ManyKeysFirstOfTwinsWins)
{
    std::string text;
    for (int i = 0; i < 300; i++) text += "k" + std::to_string(i) + " " + std::to_string(i) + "\n";
    // This twin becomes entry 300, while the first k7 is entry 7.
    text += "k7 999\n";
    profile p;
    load_bytes(&p, text);
    ASSERT_EQ(p.key_count, 301);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(profile_get_int_value(("k" + std::to_string(i)).c_str(), -1, &p), i) << i;
    EXPECT_EQ(profile_get_int_value("k300", -1, &p), -1);
    profile_set_int_value("k7", 8, &p);
    EXPECT_EQ(p.keys[7].value, std::string("8"));
    EXPECT_EQ(p.keys[300].value, std::string("999"));

    // Entries 100 to 300 go, the twin of k7 among them. Lookups must forget the cut keys as well:
    // k250 was entry 250 and, added again, must be found at 100.
    ASSERT_EQ(profile_resize(100, &p), 0);
    EXPECT_EQ(profile_get_int_value("k99", -1, &p), 99);
    EXPECT_EQ(profile_get_int_value("k100", -1, &p), -1);
    EXPECT_EQ(profile_add_key("k250", "5", -1, &p), 100);
    EXPECT_EQ(profile_get_int_value("k250", -1, &p), 5);
    profile_close(&p);
}

TEST_F(ProfileTest, ProfileWithoutKeyTableGivesDefaults)
{
    // Closing takes the key table away. After that lookups return their default, setting and
    // removing do nothing, and adding returns -1.
    profile_close(nullptr);
    EXPECT_EQ(profile_get_int_value("width", 480, nullptr), 480);
    EXPECT_STREQ(profile_get_str_value("theme", "dark", nullptr), "dark");
    profile_set_str_value("theme", "light", nullptr);
    EXPECT_STREQ(profile_get_str_value("theme", "dark", nullptr), "dark");
    EXPECT_EQ(profile_add_key("theme", "light", -1, nullptr), -1);
    profile_remove_key("theme", nullptr);
}

TEST_F(ProfileTest, ReloadByOwnFileName)
{
    profile p;
    load_bytes(&p, example);
    // The name passed in belongs to the profile being reloaded, so the load must not release or
    // overwrite it before it is done with it.
    profile_load(p.file_name, &p);
    EXPECT_STREQ(p.file_name, "1:/p.ini");
    EXPECT_EQ(profile_get_int_value("width", 0, &p), 800);
    profile_close(&p);
}

}  // namespace
