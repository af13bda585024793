// Keymaps: binding texts, rebinding and resetting, lookups, and the profile
// entries read from and written to real files in a temporary home.
#include "engine/wm/wm_keymap.h"

#include <gtest/gtest.h>
#include <string>

#include "engine/base/profile.h"
#include "tests/support/test_support.h"

namespace {

enum { CTRL = 2, SHIFT = 1, ALT = 4, CMD = 0x10, DOUBLE_CLICK = 0x20 };

// One section "ed" with actions "a0".."a7", in its own home and working
// directory with the default profile loaded from there; the log goes to a
// file the tests read.
class KeymapTest : public file_layer_test {
  protected:
    keymap *km = nullptr;
    std::string log_path;
    const char *names[8] = {"Zero", "One", "Two", "Three", "Four", "Five", "Six", "Seven"};
    const char *ids[8] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"};

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(work.file("log.txt"));
        profile_set_file_list(nullptr);
        profile_new(nullptr);
        km = keymap_new();
        ASSERT_NE(km, nullptr);
        ASSERT_EQ(keymap_add_section(km, "Editor", "ed", 0), 0);
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(keymap_add_action(km, 0, names[i], ids[i], i), 0);
    }

    void TearDown() override
    {
        keymap_remove(km);
        keymap_remove_default();
        profile_close(nullptr);
        file_layer_test::TearDown();
    }

    void set_default(int action, int slot, int key, int flags)
    {
        ASSERT_EQ(keymap_bind(km, 0, key, flags, action, slot, KEYMAP_SET_DEFAULT), 0);
    }

    // The saved profile file of the home directory, as bytes on disk.
    std::string saved_profile() const { return test_read_file(home.file("velmoran_config.ini")); }

    void load_profile(const std::string &bytes)
    {
        test_write_file(work.file("velmoran_config.ini"), bytes);
        profile_close(nullptr);
        profile_new(nullptr);
        profile_load(nullptr, nullptr);
    }

    int lookup(int key, int flags) { return keymap_get_action(km, 0, key, flags); }

    std::string slot_text(int action, int slot)
    {
        const keymap_binding *b = keymap_get_binding(km, 0, action, slot);
        if (!b) return "empty";
        char text[12];
        return keymap_binding_text(b->key, b->flags, text);
    }
};

TEST(KeymapTextTest, BindingTextsGiveFlagsDigitsThenTheKeyInHex)
{
    struct {
        int key, flags;
        const char *text;
    } cases[] = {
        {'a', CTRL, "0261"}, // Ctrl+A, letters in lower case
        {'A', CTRL, "0261"}, // the same key given in upper case
        {27, 0, "001B"},     // Escape alone
        {140, CMD | SHIFT, "118C"},
        {'1', ALT | DOUBLE_CLICK, "0431"}, // bits above 0x1F dropped
        {10, 0, "00A"},
        {0, 0, "000"},           // the empty slot's combination
        {0x9F0, SHIFT, "019F0"}, // three digits, a zero last
        {0xB0C4, 0x1F, "1FB0C4"},
        {0xFFFF, 0, "00FFFF"}, // every digit a letter
    };
    for (const auto &c : cases) {
        char text[12];
        EXPECT_STREQ(keymap_binding_text(c.key, c.flags, text), c.text) << c.key;
    }
}

TEST_F(KeymapTest, RebindingMovesTheLookupAndNamesBothActionsOnce)
{
    set_default(5, 0, 'a', CTRL);
    EXPECT_EQ(lookup('a', CTRL), 5);

    ASSERT_EQ(keymap_bind(km, 0, 'a', CTRL, 2, 0, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('a', CTRL), 2);
    EXPECT_EQ(slot_text(5, 0), "0261"); // the other slot keeps its entry
    const std::string log = test_read_file(log_path);
    const std::string line = "keymap: binding (key:61 flags:2) added to the action \"Two\" and "
                             "removed from the \"Five\"\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));

    keymap_set_silent(km, 1);
    ASSERT_EQ(keymap_bind(km, 0, 'a', CTRL, 3, 0, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('a', CTRL), 3);
    EXPECT_EQ(test_read_file(log_path).find("\"Three\""), std::string::npos);
}

TEST_F(KeymapTest, ReleasingKeepsACombinationThatAnotherActionHasTaken)
{
    set_default(5, 0, 'a', CTRL);
    ASSERT_EQ(keymap_bind(km, 0, 'a', CTRL, 2, 0, KEYMAP_RELEASE), 0);
    // Action 5 still shows Ctrl+A; giving its slot Ctrl+B must not take
    // Ctrl+A away from action 2.
    ASSERT_EQ(keymap_bind(km, 0, 'b', CTRL, 5, 0, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('a', CTRL), 2);
    EXPECT_EQ(lookup('b', CTRL), 5);
    // Its own old combination is released: rebinding action 2 frees Ctrl+A.
    ASSERT_EQ(keymap_bind(km, 0, 'c', CTRL, 2, 0, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('a', CTRL), -1);
}

TEST_F(KeymapTest, FlagsAboveTheFiveModifierBitsAreIgnored)
{
    ASSERT_EQ(keymap_bind(km, 0, 'x', CTRL | DOUBLE_CLICK, 1, 0, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('x', CTRL), 1);
    EXPECT_EQ(lookup('X', CTRL | DOUBLE_CLICK | 0x100), 1);
    EXPECT_EQ(slot_text(1, 0), "0278");
    EXPECT_EQ(lookup('x', 0), -1);
}

TEST_F(KeymapTest, ResetGivesAReleasedCombinationBackToItsOwner)
{
    set_default(1, 0, 'a', CTRL);
    set_default(2, 0, 'b', CTRL);
    ASSERT_EQ(keymap_bind(km, 0, 'a', CTRL, 2, 0, KEYMAP_RELEASE), 0); // Two takes Ctrl+A
    ASSERT_EQ(keymap_bind(km, 0, 0, 0, 1, 0, KEYMAP_RELEASE), 0);      // One's slot cleared
    EXPECT_EQ(lookup('a', CTRL), 2);

    ASSERT_EQ(keymap_bind(km, 0, 0, 0, 2, 0, KEYMAP_RESET), 0);
    EXPECT_EQ(lookup('b', CTRL), 2);
    EXPECT_EQ(lookup('a', CTRL), 1);
    EXPECT_EQ(slot_text(1, 0), "0261");
    EXPECT_EQ(slot_text(2, 0), "0262");
}

TEST_F(KeymapTest, SwappedShortcutsResetToTheirOwnDefaultsAndTheResetEnds)
{
    // The user swapped the shortcuts of two actions, then pressed "Reset to
    // defaults": each holds the other's default, which used to recurse
    // until the stack ran out.
    set_default(3, 1, 'c', CTRL);
    set_default(4, 1, 'v', CTRL);
    ASSERT_EQ(keymap_bind(km, 0, 'v', CTRL, 3, 1, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_bind(km, 0, 'c', CTRL, 4, 1, KEYMAP_RELEASE), 0);
    EXPECT_EQ(lookup('v', CTRL), 3);
    EXPECT_EQ(lookup('c', CTRL), 4);

    for (int action = 0; action < 8; action++)
        for (int slot = 0; slot < KEYMAP_SLOTS; slot++)
            ASSERT_EQ(keymap_bind(km, 0, 0, 0, action, slot, KEYMAP_RESET), 0);
    EXPECT_EQ(lookup('c', CTRL), 3);
    EXPECT_EQ(lookup('v', CTRL), 4);
    EXPECT_EQ(slot_text(3, 1), "0263");
    EXPECT_EQ(slot_text(4, 1), "0276");

    // A three-way rotation ends as well, each action on its default.
    set_default(5, 2, 'x', ALT);
    ASSERT_EQ(keymap_bind(km, 0, 'c', CTRL, 5, 2, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_bind(km, 0, 'v', CTRL, 3, 1, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_bind(km, 0, 'x', ALT, 4, 1, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_bind(km, 0, 0, 0, 3, 1, KEYMAP_RESET), 0);
    EXPECT_EQ(lookup('c', CTRL), 3);
    EXPECT_EQ(lookup('v', CTRL), 4);
    EXPECT_EQ(lookup('x', ALT), 5);
}

TEST_F(KeymapTest, SavingWritesOnlyDifferingSlotsAndRemovesKeysAtTheirDefaults)
{
    set_default(0, 0, 'o', CTRL);
    set_default(6, 0, 's', CTRL);
    load_profile("ed_a0 \"1 20 0 \"\nkeep me\n");
    ASSERT_EQ(keymap_load(km, nullptr), 0);
    EXPECT_EQ(lookup(' ', 0), 0);

    ASSERT_EQ(keymap_bind(km, 0, 'S', CTRL | SHIFT, 6, 2, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_bind(km, 0, 0, 0, 6, 0, KEYMAP_RELEASE), 0); // cleared by the user
    ASSERT_EQ(keymap_save(km, nullptr), 0);
    std::string saved = test_read_file(work.file("velmoran_config.ini"));
    EXPECT_NE(saved.find("ed_a0 \"1 20 0 \"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ed_a6 \"0 0 0 2 73 3 \"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("keep me\n"), std::string::npos);

    // Back at their defaults, both entries leave the file.
    for (int action : {0, 6})
        for (int slot = 0; slot < KEYMAP_SLOTS; slot++)
            ASSERT_EQ(keymap_bind(km, 0, 0, 0, action, slot, KEYMAP_RESET), 0);
    ASSERT_EQ(keymap_save(km, nullptr), 0);
    saved = test_read_file(work.file("velmoran_config.ini"));
    EXPECT_EQ(saved.find("ed_"), std::string::npos) << saved;
    EXPECT_NE(saved.find("keep me\n"), std::string::npos);
}

TEST_F(KeymapTest, ANewProfileGoesToTheHomeDirectory)
{
    ASSERT_EQ(keymap_bind(km, 0, 'q', CTRL, 7, 3, KEYMAP_RELEASE), 0);
    ASSERT_EQ(keymap_save(km, nullptr), 0);
    EXPECT_EQ(saved_profile(), "ed_a7 \"3 71 2 \"\n");
}

TEST_F(KeymapTest, LoadingReadsTriplesOfNumbersThatEndAtABlank)
{
    struct {
        const char *value;
        const char *slot0, *slot1;
    } cases[] = {
        {"\"0 41 2 \"", "0261", "empty"},        // upper-case letter normalised
        {"\"0 41 2\"", "0061", "empty"},         // flags not read without the blank
        {"\"1 8C 11 0 1B 0 \"", "001B", "118C"}, // two triples, any slot order
        {"\"0 zz 2 \"", "020", "empty"},         // not a number reads 0: flags alone
        {"\"\"", "empty", "empty"},              // nothing read: the action is skipped
        {"\"7 41 2 \"", "empty", "empty"},       // slot outside 0..3 ignored
    };
    for (const auto &c : cases) {
        keymap_remove(km);
        km = keymap_new();
        ASSERT_EQ(keymap_add_section(km, "Editor", "ed", 0), 0);
        ASSERT_EQ(keymap_add_action(km, 0, "One", "a1", 0), 0);
        load_profile(std::string("ed_a1 ") + c.value + "\n");
        ASSERT_EQ(keymap_load(km, nullptr), 0);
        EXPECT_EQ(slot_text(0, 0), c.slot0) << c.value;
        EXPECT_EQ(slot_text(0, 1), c.slot1) << c.value;
    }
}

TEST_F(KeymapTest, SectionsAndActionsLeftOutByAGapAreAbsent)
{
    ASSERT_EQ(keymap_add_section(km, "View", "vw", 3), 0);
    EXPECT_EQ(keymap_section_count(km), 4);
    EXPECT_EQ(keymap_add_section(km, "Late", "lt", 2), -1); // below the count
    EXPECT_EQ(keymap_add_action(km, 1, "X", "x", 0), -1);
    EXPECT_EQ(keymap_bind(km, 2, 'a', 0, 0, 0, 0), -1);
    EXPECT_EQ(keymap_get_action(km, 1, 'a', 0), -1);
    EXPECT_EQ(keymap_action_count(km, 2), 0);

    ASSERT_EQ(keymap_add_action(km, 3, "Zoom", "zoom", 2), 0);
    EXPECT_EQ(keymap_add_action(km, 3, "Early", "early", 1), -1);
    EXPECT_EQ(keymap_bind(km, 3, 'z', 0, 0, 0, KEYMAP_RESET), -1);
    EXPECT_EQ(keymap_get_binding(km, 3, 1, 0), nullptr);
    EXPECT_EQ(keymap_get_action_name(km, 3, 0), nullptr);
    EXPECT_STREQ(keymap_get_action_name(km, 3, 2), "Zoom");
    EXPECT_EQ(keymap_bind(km, 3, 'z', 0, 2, 4, 0), -1); // slot outside 0..3

    ASSERT_EQ(keymap_bind(km, 3, 'z', 0, 2, 0, KEYMAP_RELEASE), 0);
    load_profile("vw_zoom \"1 7A 4 \"\n");
    ASSERT_EQ(keymap_load(km, nullptr), 0);
    EXPECT_EQ(keymap_get_action(km, 3, 'z', ALT), 2);
    ASSERT_EQ(keymap_save(km, nullptr), 0);
    EXPECT_NE(test_read_file(work.file("velmoran_config.ini")).find("vw_zoom \"0 7A 0 1 7A 4 \""),
              std::string::npos);
}

TEST_F(KeymapTest, ANullKeymapIsTheDefaultOneWhenItExists)
{
    EXPECT_EQ(keymap_add_section(nullptr, "S", "s", 0), -1);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'a', 0), -1);
    EXPECT_EQ(keymap_save(nullptr, nullptr), -1);

    ASSERT_EQ(keymap_init_default(), 0);
    ASSERT_EQ(keymap_add_section(nullptr, "S", "s", 0), 0);
    ASSERT_EQ(keymap_add_action(nullptr, 0, "Act", "act", 0), 0);
    ASSERT_EQ(keymap_bind(nullptr, 0, 'k', CTRL, 0, 0, KEYMAP_SET_DEFAULT), 0);
    EXPECT_EQ(keymap_get_action(keymap_get_default(), 0, 'K', CTRL), 0);
    keymap_remove(nullptr);
    EXPECT_EQ(keymap_get_default(), nullptr);
    EXPECT_EQ(keymap_get_action(nullptr, 0, 'k', CTRL), -1);
}

} // namespace
