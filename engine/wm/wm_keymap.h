// wm_keymap: keymaps that map key presses (a key code with modifier flags) to
// named actions, grouped in sections, with four current and four default
// bindings per action, loaded from and saved to the configuration profile.
//
// An application builds its keymap at start-up: sections, then actions in
// increasing index order with their default bindings (keymap_bind mode
// KEYMAP_SET_DEFAULT); keymap_load then applies the user's changes. Each
// section keeps a symbol table from a binding's text to the action index it
// selects, so a key press costs one text and one lookup.
//
// Binding text: the digit of flags bit 4 ("0" or "1"), the upper-case
// hexadecimal digit of flags bits 0-3, then the key code in upper-case
// hexadecimal without leading zeros. Letters reach windows in lower case, so
// letter codes are kept in lower case everywhere (binding, lookup, load and
// save): Ctrl+A is key 0x61 with flags 2, text "0261", whether it was given
// as 'a' or 'A'.
//
// Profile entries: key "<section id>_<action id>"; value, for each slot
// whose binding differs from its default, in slot order, the slot, the key
// and the flags in upper-case hexadecimal, each followed by one blank
// ("0 61 2 "). A slot the user cleared is written with key 0 and flags 0.
//
// Every operation takes the keymap first; null means the default keymap, and
// when that does not exist the operation returns -1 (null for pointers) and
// does nothing. A section or action left out by a gap in the indexes is
// absent: operations on it return -1 or null. Main thread only; no lock.
#pragma once

#include <cstdint>

#include "engine/base/symtab.h"

struct profile;

enum {
    KEYMAP_SLOTS = 4,
    KEYMAP_FLAGS_MASK = 0x1F,
    KEYMAP_SECTION_SYMBOLS = 1543, // expected binding texts of one section
    // Mode bits of keymap_bind.
    KEYMAP_SET_DEFAULT = 1, // also store the binding as the slot's default
    KEYMAP_RELEASE = 2,     // release the slot's old binding first
    KEYMAP_RESET = 4,       // reset the slot to its default (releases the old one)
};

// Key 0 with flags 0 is an empty slot.
struct keymap_binding {
    int16_t key;
    int16_t flags;
};

struct keymap_action {
    const char *name; // display name, not copied
    const char *id;   // the action's part of its profile key, not copied
    keymap_binding bindings[KEYMAP_SLOTS];
    keymap_binding default_bindings[KEYMAP_SLOTS];
    uint8_t made; // 0 for an entry left out by a gap in the indexes
};

struct keymap_section {
    const char *name;       // display name, not copied
    const char *id;         // the section's part of profile keys, not copied
    keymap_action *actions; // engine block; its length is the action count
    bsymtab symbols;        // binding text -> action index (-1: none); no
                            // buckets for a section left out by a gap
};

struct keymap {
    int32_t silent;           // non-zero: rebinding is not logged
    keymap_section *sections; // engine block; its length is the section count
};

// A new empty keymap, null when memory is short.
keymap *keymap_new();
// Creates the empty default keymap (kept when it exists already). 0, or -1
// when memory is short.
int keymap_init_default();
keymap *keymap_get_default();

// Makes section `index`; the array grows to index + 1 entries and the ones
// between stay absent. An index below the section count is refused (-1), as
// is a memory shortage.
int keymap_add_section(keymap *km, const char *name, const char *id, int32_t index);
// Makes action `index` of a section with every binding empty, under the same
// rules; -1 for an absent section.
int keymap_add_action(keymap *km, int32_t section, const char *name, const char *id, int32_t index);
// Sets slot 0..3 of an action by the mode bits above; -1 for an absent
// section or action or a slot outside 0..3.
int keymap_bind(keymap *km, int32_t section, int32_t key, int32_t flags, int32_t action,
                int32_t slot, int32_t mode);
// The action the combination selects (flags masked to 0x1F), or -1.
int keymap_get_action(keymap *km, int32_t section, int32_t key, int32_t flags);
// The slot's current binding, or null when it is empty or absent.
const keymap_binding *keymap_get_binding(keymap *km, int32_t section, int32_t action, int32_t slot);
// The action's display name, or null when it is absent.
const char *keymap_get_action_name(keymap *km, int32_t section, int32_t action);
// The counts of sections, and of actions in a section (0 when absent).
int32_t keymap_section_count(keymap *km);
int32_t keymap_action_count(keymap *km, int32_t section);
void keymap_set_silent(keymap *km, int32_t value);

// Applies the profile's entries of every action (null profile: the default
// one). 0, or -1 without a keymap.
int keymap_load(keymap *km, profile *p);
// Writes the entries of every action, removes the keys of actions at their
// defaults, and saves the profile. 0, or -1 without a keymap.
int keymap_save(keymap *km, profile *p);

// Frees the keymap with its sections; null removes the default keymap.
void keymap_remove(keymap *km);
void keymap_remove_default();

// The binding text of a combination (letters in lower case, flags masked);
// dest needs 12 bytes. Returns dest.
char *keymap_binding_text(int32_t key, int32_t flags, char *dest);
