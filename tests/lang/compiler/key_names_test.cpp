// The language's key, mouse-button and event-flag constants are the window
// manager's own codes, which the host copies into program events unchanged.
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

#include "engine/wm/wm.h"
#include "engine/wm/wm_keys.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/symtab.h"
#include "lang/vm/vm.h"
#include "tests/support/test_support.h"

namespace {

// Polynomial hash with base 31, wrapping modulo 2^32: "KEY" gives (75 * 31 + 69) * 31 + 89 =
// 74303, and an empty name gives 0. The lookup takes the hash from its caller, so this must stay
// equal to the hash the name index is built with.
uint32_t hash_of(const char *name)
{
    uint32_t h = 0;
    // Reading bytes as unsigned keeps those above 127 from being added as negative numbers where
    // char is signed.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = h * 31u + *p;
    return h;
}

TEST(KeyNamesTest, LanguageConstantsEqualTheWindowManagerCodes)
{
    test_base_start();
    std::unique_ptr<vel_vm> vm(new vel_vm());
    // The value a compilation into vm sees for a registered name; null for
    // any other.
    const auto find = [&](const char *name, vel_sym_value *value) {
        const vel_registered_name *r = vel_compiler_find_name(name, hash_of(name));
        // For an unknown name *value stays unwritten, so callers must test the returned pointer
        // before reading it.
        if (r) *value = vel_compiler_name_value(r, vm.get());
        return r;
    };
    // The two spellings differ for mouse buttons and flags: KEY_MOUSE_ and EVT_FLAG_ in the
    // language, EV_MOUSE_ and EV_FLAG_ in the window manager.
    const struct {
        const char *name;
        int32_t code;
    } cases[] = {
        {"KEY_BACKSPACE", KEY_BACKSPACE},
        {"KEY_TAB", KEY_TAB},
        {"KEY_ENTER", KEY_ENTER},
        {"KEY_ESCAPE", KEY_ESCAPE},
        {"KEY_SPACE", KEY_SPACE},
        {"KEY_F1", KEY_F1},
        {"KEY_F12", KEY_F12},
        {"KEY_UP", KEY_UP},
        {"KEY_DOWN", KEY_DOWN},
        {"KEY_LEFT", KEY_LEFT},
        {"KEY_RIGHT", KEY_RIGHT},
        {"KEY_INSERT", KEY_INSERT},
        {"KEY_DELETE", KEY_DELETE},
        {"KEY_HOME", KEY_HOME},
        {"KEY_END", KEY_END},
        {"KEY_PAGEUP", KEY_PAGEUP},
        {"KEY_PAGEDOWN", KEY_PAGEDOWN},
        {"KEY_CAPS", KEY_CAPS},
        {"KEY_SHIFT", KEY_SHIFT},
        {"KEY_CTRL", KEY_CTRL},
        {"KEY_ALT", KEY_ALT},
        {"KEY_MENU", KEY_MENU},
        {"KEY_UNKNOWN", KEY_UNKNOWN},
        {"KEY_MOUSE_LEFT", EV_MOUSE_LEFT},
        {"KEY_MOUSE_MIDDLE", EV_MOUSE_MIDDLE},
        {"KEY_MOUSE_RIGHT", EV_MOUSE_RIGHT},
        {"KEY_MOUSE_SCROLLUP", EV_MOUSE_SCROLL_UP},
        {"KEY_MOUSE_SCROLLDOWN", EV_MOUSE_SCROLL_DOWN},
        {"EVT_FLAG_SHIFT", EV_FLAG_SHIFT},
        {"EVT_FLAG_CTRL", EV_FLAG_CTRL},
        {"EVT_FLAG_ALT", EV_FLAG_ALT},
        {"EVT_FLAG_MODE", EV_FLAG_MODE},
        {"EVT_FLAG_DOUBLECLICK", EV_FLAG_DOUBLE_CLICK},
    };
    for (const auto &c : cases) {
        vel_sym_value v;
        const vel_registered_name *r = find(c.name, &v);
        // ASSERT leaves the test here, before a null r is dereferenced or the unset v is read.
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->kind, SYM_INT) << c.name;
        EXPECT_EQ(v.i, c.code) << c.name;
    }
    // Every F key in between follows F1.
    for (int n = 2; n <= 11; n++) {
        char name[16];
        snprintf(name, sizeof name, "KEY_F%d", n);
        vel_sym_value v;
        ASSERT_NE(find(name, &v), nullptr) << name;
        // n = 2 expects KEY_F1 + 1 and n = 11 expects KEY_F1 + 10; F1 and F12 themselves are in
        // the table above.
        EXPECT_EQ(v.i, KEY_F1 + n - 1) << name;
    }
    EXPECT_EQ(test_base_stop(), 0);
}

} // namespace
