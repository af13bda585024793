// Key symbols, modifiers, buttons and pointer positions as engine codes.
#include "engine/wm/wm_keys.h"

#include <gtest/gtest.h>
#include <vector>

#include "engine/wm/wm.h"

namespace {

TEST(WmKeysTest, SymbolsMapToTheirCodes)
{
    const struct {
        uint32_t keysym;
        uint16_t code;
    } cases[] = {
        {0xFF08, KEY_BACKSPACE},
        {0xFF09, KEY_TAB},
        {0xFF0D, KEY_ENTER},
        {0xFF1B, KEY_ESCAPE},
        {0x20, KEY_SPACE},
        {0x21, 33},
        {'a', 97},
        {'Z', 90},
        {'~', 126},
        {0xFFBE, KEY_F1},
        {0xFFC2, 132},
        {0xFFC9, KEY_F12},
        {0xFF52, KEY_UP},
        {0xFF54, KEY_DOWN},
        {0xFF51, KEY_LEFT},
        {0xFF53, KEY_RIGHT},
        {0xFF63, KEY_INSERT},
        {0xFFFF, KEY_DELETE},
        {0xFF50, KEY_HOME},
        {0xFF57, KEY_END},
        {0xFF55, KEY_PAGEUP},
        {0xFF56, KEY_PAGEDOWN},
        {0xFFE5, KEY_CAPS},
        // Other symbols arrive as KEY_UNKNOWN plus the symbol: e acute,
        // a Cyrillic letter, DEL, the last symbol whose sum still fits.
        {0xE9, 390},
        {0x6C1, 1886},
        {0x7F, 157 + 0x7F},
        {0xFF62, 65535},
        // Past that they share KEY_UNKNOWN instead of wrapping: Super_L
        // would otherwise read as F9, F13 as 0xFFCA + 157 - 65536 = 103.
        {0xFFEB, KEY_UNKNOWN},
        {0xFFCA, KEY_UNKNOWN},
        {0xFF8D, KEY_UNKNOWN},
        {0xFF67, KEY_UNKNOWN},
        {0x1008FF13, KEY_UNKNOWN},
        {0x10000E9, KEY_UNKNOWN},
    };
    for (const auto &c : cases) {
        int32_t mods = 0;
        uint16_t key = 0xBEEF;
        EXPECT_EQ(wm_keys_translate(c.keysym, 1, &mods, &key), 1) << std::hex << c.keysym;
        EXPECT_EQ(key, c.code) << std::hex << c.keysym;
        EXPECT_EQ(mods, 0) << std::hex << c.keysym;
    }
}

// One step of a key sequence: what is pressed or released and what must
// come out.
struct key_step {
    uint32_t keysym;
    int pressed;
    int posted;
    uint16_t key;
    int32_t flags; // the modifiers after the step
};

void run_sequence(const std::vector<key_step> &steps)
{
    int32_t mods = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        const key_step &s = steps[i];
        uint16_t key = 0;
        EXPECT_EQ(wm_keys_translate(s.keysym, s.pressed, &mods, &key), s.posted) << "step " << i;
        if (s.posted) {
            EXPECT_EQ(key, s.key) << "step " << i;
        }
        EXPECT_EQ(mods, s.flags) << "step " << i;
    }
}

TEST(WmKeysTest, ShiftIsReportedWithTheFlagsAfterTheChange)
{
    // Shift+a: the letter keeps its lower-case code and carries the flag;
    // Shift's own release already has the flag cleared.
    run_sequence({{0xFFE1, 1, 1, KEY_SHIFT, EV_FLAG_SHIFT},
                  {'a', 1, 1, 97, EV_FLAG_SHIFT},
                  {'a', 0, 1, 97, EV_FLAG_SHIFT},
                  {0xFFE1, 0, 1, KEY_SHIFT, 0}});
}

TEST(WmKeysTest, ModifiersCombineAndModeSwitchPostsNothing)
{
    run_sequence({{0xFFE4, 1, 1, KEY_CTRL, EV_FLAG_CTRL},
                  {0xFFEA, 1, 1, KEY_ALT, EV_FLAG_CTRL | EV_FLAG_ALT},
                  {0xFF7E, 1, 0, 0, EV_FLAG_CTRL | EV_FLAG_ALT | EV_FLAG_MODE},
                  {0xFFE2, 1, 1, KEY_SHIFT, EV_FLAG_CTRL | EV_FLAG_ALT | EV_FLAG_MODE | 1},
                  {0xFF09, 1, 1, KEY_TAB, EV_FLAG_CTRL | EV_FLAG_ALT | EV_FLAG_MODE | 1},
                  {0xFF7E, 0, 0, 0, EV_FLAG_CTRL | EV_FLAG_ALT | EV_FLAG_SHIFT},
                  {0xFFE3, 0, 1, KEY_CTRL, EV_FLAG_ALT | EV_FLAG_SHIFT},
                  {0xFFE9, 0, 1, KEY_ALT, EV_FLAG_SHIFT},
                  {0xFFE2, 0, 1, KEY_SHIFT, 0},
                  // A symbol of 0 is no key at all.
                  {0, 1, 0, 0, 0}});
}

TEST(WmKeysTest, ButtonsAndTheWheel)
{
    const struct {
        uint32_t button;
        uint16_t press, release;
    } cases[] = {{1, 1, 1}, {2, 2, 2}, {3, 4, 4}, {4, 8, 0}, {5, 16, 0}, {6, 0, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(wm_keys_button_bit(c.button, 1), c.press) << c.button;
        EXPECT_EQ(wm_keys_button_bit(c.button, 0), c.release) << c.button;
    }
    // Button1Mask 0x100, Button2Mask 0x200, Button3Mask 0x400; Shift (1)
    // and Button4Mask (0x800) do not count as held buttons.
    EXPECT_EQ(wm_keys_held_buttons(0x100), 1);
    EXPECT_EQ(wm_keys_held_buttons(0x400 | 0x1), 4);
    EXPECT_EQ(wm_keys_held_buttons(0x700), 7);
    EXPECT_EQ(wm_keys_held_buttons(0x800 | 0x1000), 0);
}

TEST(WmKeysTest, PointerPixelsBecomeUiUnits)
{
    // With zoom 2 a click at window pixel (101, 41) lands on (50, 20).
    EXPECT_EQ(wm_keys_pointer_units(101, 2.0f, 2.0f), 50);
    EXPECT_EQ(wm_keys_pointer_units(41, 2.0f, 2.0f), 20);
    EXPECT_EQ(wm_keys_pointer_units(7, 3.0f, 3.0f), 2);
    // Truncation toward zero for a pointer left of the window.
    EXPECT_EQ(wm_keys_pointer_units(-5, 2.0f, 2.0f), -2);
    // Unscaled, or only one axis scaled: the pixels are kept.
    EXPECT_EQ(wm_keys_pointer_units(101, 1.0f, 1.0f), 101);
    EXPECT_EQ(wm_keys_pointer_units(101, 2.0f, 1.0f), 101);
    EXPECT_EQ(wm_keys_pointer_units(101, 0.0f, 0.0f), 101);
}

// Presses are stamped by the X server's gaps between them: read late, two
// quick presses keep their real distance; unrelated presses keep the time
// they were read.
TEST(WmKeysTest, PressesKeepTheGapsTheServerSaw)
{
    struct step {
        uint32_t now, x_time, stamp;
    };
    const struct {
        const char *what;
        std::vector<step> steps;
    } cases[] = {
        // The second press, 60 ms after the first, is read 400 ms late: it
        // stays 3000 ticks after the first, a double click.
        {"read late", {{100000, 5000, 100000}, {123000, 5060, 103000}}},
        // Read at once, the server's gap and the reading agree.
        {"read at once", {{100000, 5000, 100000}, {103000, 5060, 103000}}},
        // A press a second or more after the last is not related to it.
        {"a second apart", {{100000, 5000, 100000}, {160000, 6000, 160000}}},
        // The server's clock went back: now.
        {"server clock back", {{100000, 5000, 100000}, {101000, 4990, 101000}}},
        // The first press was read later than the second: never a stamp
        // after now.
        {"first read later", {{130000, 5000, 130000}, {131000, 5100, 131000}}},
        // Chains: a third press measures from the second's stamp.
        {"three presses",
         {{100000, 5000, 100000}, {140000, 5050, 102500}, {141000, 5120, 106000}}},
        // Both clocks wrapping.
        {"wrapping", {{0xFFFFFF00u, 0xFFFFFFF0u, 0xFFFFFF00u}, {0x00004000u, 0x20u, 0x00000860u}}},
    };
    for (const auto &c : cases) {
        wm_press_clock clock{};
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(wm_press_clock_stamp(&clock, c.steps[i].now, c.steps[i].x_time),
                      c.steps[i].stamp)
                << c.what << ", press " << i;
    }
}

} // namespace
