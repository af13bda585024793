// wm_keymap: sections of named actions with their key bindings, the default
// keymap, and the profile entries that keep the user's changes.
#include "engine/wm/wm_keymap.h"

#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/profile.h"
#include "engine/base/text.h"

namespace {

keymap *g_default_keymap = nullptr;

// The longest value of one action's profile entry: four triples of at most
// 8 + 1 + 4 + 1 + 2 + 1 characters, and the terminator.
constexpr int ENTRY_VALUE_MAX = 4 * 17 + 1;
// Numbers read from one profile entry: four triples.
constexpr int ENTRY_NUMBERS_MAX = 12;

keymap *resolve(keymap *km)
{
    return km ? km : g_default_keymap;
}

template <typename T> int32_t block_count(const T *array)
{
    return array ? (int32_t)(bmem_get_size(array) / sizeof(T)) : 0;
}

// Letters reach windows in lower case; an upper-case letter given by an
// application or a profile means the same key.
int16_t normal_key(int32_t key)
{
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    return (int16_t)key;
}

bool same_binding(const keymap_binding &a, const keymap_binding &b)
{
    return a.key == b.key && a.flags == b.flags;
}

bool empty_binding(const keymap_binding &b)
{
    return b.key == 0 && b.flags == 0;
}

inline keymap_section *get_section(keymap *km, int32_t section)
{
    // A negative section becomes a number above every count, so one
    // comparison refuses both ends.
    if (!km || (uint32_t)section >= (uint32_t)block_count(km->sections)) return nullptr;
    keymap_section *s = &km->sections[section];
    return s->symbols.buckets ? s : nullptr;
}

keymap_action *get_action(keymap_section *s, int32_t action)
{
    if (!s || action < 0 || action >= block_count(s->actions)) return nullptr;
    keymap_action *a = &s->actions[action];
    return a->made ? a : nullptr;
}

// Grows an engine array to n entries, zeroing the new ones. Null when memory
// is short; the old array then stays as it was.
template <typename T> T *grow_array(T *array, int32_t n, const char *tag)
{
    const int32_t old = block_count(array);
    const uint64_t bytes = (uint64_t)n * sizeof(T);
    T *grown = static_cast<T *>(array ? bmem_resize(array, bytes) : bmem_new(bytes, tag));
    if (!grown) return nullptr;
    memset(grown + old, 0, (uint64_t)(n - old) * sizeof(T));
    return grown;
}

// The binding text of a normalised combination, at most 7 bytes with its
// terminator. A key press makes one and the symbol table reads it straight
// back, so it is put together in a register and stored as one word: reads of
// a text stored byte by byte would wait for every store to complete first.
// Byte i of the word is byte i of the text.
inline char *write_text(int16_t key, int16_t flags, char *dest)
{
    const uint32_t f = (uint32_t)flags & KEYMAP_FLAGS_MASK;
    const uint32_t k = (uint16_t)key;
    // The four digits of the code, most significant in the lowest byte, as
    // values 0..15; then each becomes its character: '0' + v, and 7 more
    // from 'A' on (bit 4 of v + 6 says v > 9).
    uint32_t x = (k >> 12) | (k >> 8 & 15) << 8 | (k >> 4 & 15) << 16 | (k & 15) << 24;
    x += 0x30303030u + 7 * ((x + 0x06060606u) >> 4 & 0x01010101u);
    // Leading zeros are dropped; at least one digit stays.
    const int zeros = (__builtin_clz(k | 1) - 16) / 4;
    uint64_t w = (uint64_t)('0' + (f >> 4)) | (uint64_t)(uint8_t)hex_digit(f) << 8 |
                 (uint64_t)(x >> (8 * zeros)) << 16;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    memcpy(dest, &w, sizeof(w));
    return dest;
}

// In line, so that a key press makes its text and looks it up in one
// function, the text kept in a register.
inline __attribute__((always_inline)) bsymtab_item *
find_text(keymap_section *s, const keymap_binding &b, int create, int *created)
{
    // The bytes after the word are never read (the text ends within it) but
    // are given a value all the same.
    char text[12] = {};
    write_text(b.key, b.flags, text);
    uint64_t word;
    memcpy(&word, text, sizeof(word));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return bsymtab_lookup_short(text, word, create, -1, 0, created, &s->symbols);
}

// Makes the combination select no action, when it selects this one. A text
// that another action has taken since keeps selecting that action.
void release(keymap_section *s, const keymap_binding &b, int32_t action)
{
    if (empty_binding(b)) return;
    bsymtab_item *item = find_text(s, b, 0, nullptr);
    if (item && item->int_value == action) item->int_value = -1;
}

// Marks of the slots already reset by one keymap_bind call, so that actions
// holding each other's defaults are visited once each and the call ends.
struct reset_marks {
    uint8_t *done; // action count x KEYMAP_SLOTS flags
};

int bind_slot(keymap *km, keymap_section *s, int32_t key, int32_t flags, int32_t action,
              int32_t slot, int32_t mode, reset_marks *marks);

// Gives a released combination back to every other slot of the section that
// holds it by default.
void give_back(keymap *km, keymap_section *s, const keymap_binding &released, int32_t action,
               reset_marks *marks)
{
    const int32_t count = block_count(s->actions);
    for (int32_t i = 0; i < count; i++) {
        if (i == action || !s->actions[i].made) continue;
        for (int32_t j = 0; j < KEYMAP_SLOTS; j++) {
            if (!same_binding(s->actions[i].default_bindings[j], released)) continue;
            if (marks->done && marks->done[i * KEYMAP_SLOTS + j]) continue;
            bind_slot(km, s, 0, 0, i, j, KEYMAP_RESET, marks);
        }
    }
}

int bind_slot(keymap *km, keymap_section *s, int32_t key, int32_t flags, int32_t action,
              int32_t slot, int32_t mode, reset_marks *marks)
{
    keymap_action *a = &s->actions[action];
    const keymap_binding old = a->bindings[slot];
    if (mode & (KEYMAP_RELEASE | KEYMAP_RESET)) release(s, old, action);

    keymap_binding b;
    if (mode & KEYMAP_RESET) {
        b = a->default_bindings[slot];
        if (marks->done) marks->done[action * KEYMAP_SLOTS + slot] = 1;
    } else {
        b.key = normal_key(key);
        b.flags = (int16_t)(flags & KEYMAP_FLAGS_MASK);
    }
    a->bindings[slot] = b;
    if (mode & KEYMAP_SET_DEFAULT) a->default_bindings[slot] = b;

    if (!empty_binding(b)) {
        int created = 0;
        bsymtab_item *item = find_text(s, b, 1, &created);
        if (!item) {
            log_printf("keymap: no memory for a binding of \"%s\"\n", a->name ? a->name : "");
            return -1;
        }
        if (!created && item->int_value >= 0 && item->int_value != action && !km->silent) {
            const char *other = s->actions[item->int_value].name;
            log_printf("keymap: binding (key:%x flags:%x) added to the action \"%s\" and "
                       "removed from the \"%s\"\n",
                       b.key, b.flags, a->name ? a->name : "", other ? other : "");
        }
        item->int_value = action;
    }

    // The slot holds its own default now; the combination it gave up goes
    // back to the actions that own it by default, each slot at most once.
    if ((mode & KEYMAP_RESET) && old.key != 0 && !same_binding(old, b))
        give_back(km, s, old, action, marks);
    return 0;
}

void free_keymap(keymap *km)
{
    const int32_t sections = block_count(km->sections);
    for (int32_t i = 0; i < sections; i++) {
        keymap_section *s = &km->sections[i];
        if (s->actions) bmem_free(s->actions);
        if (s->symbols.buckets) bsymtab_deinit(&s->symbols);
    }
    if (km->sections) bmem_free(km->sections);
    bmem_free(km);
}

// Calls fn(section, action, record, profile key) for every action that is
// present, its key being "<section id>_<action id>"; an action whose key
// would be too long for the profile has no entry.
template <typename F> void for_each_entry(keymap *km, F fn)
{
    const int32_t sections = block_count(km->sections);
    for (int32_t i = 0; i < sections; i++) {
        keymap_section *s = get_section(km, i);
        const int32_t actions = s ? block_count(s->actions) : 0;
        for (int32_t j = 0; j < actions; j++) {
            const keymap_action *a = get_action(s, j);
            if (!a) continue;
            char key[PROFILE_TOKEN_MAX + 1];
            const int n =
                snprintf(key, sizeof(key), "%s_%s", s->id ? s->id : "", a->id ? a->id : "");
            if (n >= 0 && (size_t)n < sizeof(key)) fn(i, j, a, key);
        }
    }
}

// Reads the numbers of a profile entry: each text that ends at a blank is
// read in hexadecimal; the text after the last blank is not a number.
int read_entry_numbers(const char *value, int32_t *numbers)
{
    int count = 0;
    char text[PROFILE_TOKEN_MAX + 1];
    size_t len = 0;
    for (const char *c = value; *c && count < ENTRY_NUMBERS_MAX; c++) {
        if (*c == ' ') {
            text[len] = 0;
            numbers[count++] = hex_string_to_int(text);
            len = 0;
        } else if (len < PROFILE_TOKEN_MAX) {
            text[len++] = *c;
        }
    }
    return count;
}

} // namespace

char *keymap_binding_text(int32_t key, int32_t flags, char *dest)
{
    return write_text(normal_key(key), (int16_t)(flags & KEYMAP_FLAGS_MASK), dest);
}

keymap *keymap_new()
{
    keymap *km = static_cast<keymap *>(bmem_new(sizeof(keymap), __func__));
    if (!km) return nullptr;
    memset(km, 0, sizeof(*km));
    return km;
}

int keymap_init_default()
{
    if (g_default_keymap) return 0;
    g_default_keymap = keymap_new();
    return g_default_keymap ? 0 : -1;
}

keymap *keymap_get_default()
{
    return g_default_keymap;
}

int keymap_add_section(keymap *km, const char *name, const char *id, int32_t index)
{
    km = resolve(km);
    if (!km || index < 0 || index < block_count(km->sections)) return -1;
    bsymtab symbols = {};
    if (bsymtab_init(KEYMAP_SECTION_SYMBOLS, &symbols) != 0) return -1;
    keymap_section *grown = grow_array(km->sections, index + 1, __func__);
    if (!grown) {
        bsymtab_deinit(&symbols);
        return -1;
    }
    km->sections = grown;
    keymap_section *s = &grown[index];
    s->name = name;
    s->id = id;
    s->symbols = symbols;
    return 0;
}

int keymap_add_action(keymap *km, int32_t section, const char *name, const char *id, int32_t index)
{
    keymap_section *s = get_section(resolve(km), section);
    if (!s || index < 0 || index < block_count(s->actions)) return -1;
    keymap_action *grown = grow_array(s->actions, index + 1, __func__);
    if (!grown) return -1;
    s->actions = grown;
    keymap_action *a = &grown[index];
    a->name = name;
    a->id = id;
    a->made = 1;
    return 0;
}

int keymap_bind(keymap *km, int32_t section, int32_t key, int32_t flags, int32_t action,
                int32_t slot, int32_t mode)
{
    km = resolve(km);
    keymap_section *s = get_section(km, section);
    if (!get_action(s, action) || slot < 0 || slot >= KEYMAP_SLOTS) return -1;
    reset_marks marks = {nullptr};
    if (mode & KEYMAP_RESET) {
        const uint64_t n = (uint64_t)block_count(s->actions) * KEYMAP_SLOTS;
        marks.done = static_cast<uint8_t *>(bmem_new(n, __func__));
        if (!marks.done) return -1;
        memset(marks.done, 0, n);
    }
    const int result = bind_slot(km, s, key, flags, action, slot, mode, &marks);
    if (marks.done) bmem_free(marks.done);
    return result;
}

int keymap_get_action(keymap *km, int32_t section, int32_t key, int32_t flags)
{
    keymap_section *s = get_section(resolve(km), section);
    if (!s) return -1;
    const keymap_binding b = {normal_key(key), (int16_t)(flags & KEYMAP_FLAGS_MASK)};
    const bsymtab_item *item = find_text(s, b, 0, nullptr);
    return item ? item->int_value : -1;
}

const keymap_binding *keymap_get_binding(keymap *km, int32_t section, int32_t action, int32_t slot)
{
    keymap_action *a = get_action(get_section(resolve(km), section), action);
    if (!a || slot < 0 || slot >= KEYMAP_SLOTS || empty_binding(a->bindings[slot])) return nullptr;
    return &a->bindings[slot];
}

const char *keymap_get_action_name(keymap *km, int32_t section, int32_t action)
{
    const keymap_action *a = get_action(get_section(resolve(km), section), action);
    return a ? a->name : nullptr;
}

int32_t keymap_section_count(keymap *km)
{
    km = resolve(km);
    return km ? block_count(km->sections) : 0;
}

int32_t keymap_action_count(keymap *km, int32_t section)
{
    const keymap_section *s = get_section(resolve(km), section);
    return s ? block_count(s->actions) : 0;
}

void keymap_set_silent(keymap *km, int32_t value)
{
    km = resolve(km);
    if (km) km->silent = value;
}

int keymap_load(keymap *km, profile *p)
{
    km = resolve(km);
    if (!km) return -1;
    for_each_entry(km,
                   [&](int32_t section, int32_t action, const keymap_action *, const char *key) {
                       const char *value = profile_get_str_value(key, nullptr, p);
                       if (!value) return;
                       int32_t numbers[ENTRY_NUMBERS_MAX] = {};
                       const int count = read_entry_numbers(value, numbers);
                       // A missing number of the last triple counts as 0.
                       for (int k = 0; k < count; k += 3)
                           keymap_bind(km, section, numbers[k + 1], numbers[k + 2], action,
                                       numbers[k], KEYMAP_RELEASE);
                   });
    return 0;
}

int keymap_save(keymap *km, profile *p)
{
    km = resolve(km);
    if (!km) return -1;
    for_each_entry(km, [&](int32_t, int32_t, const keymap_action *a, const char *key) {
        char value[ENTRY_VALUE_MAX];
        int len = 0;
        for (int k = 0; k < KEYMAP_SLOTS; k++) {
            const keymap_binding &b = a->bindings[k];
            if (same_binding(b, a->default_bindings[k])) continue;
            len += snprintf(value + len, sizeof(value) - (size_t)len, "%X %X %X ", k,
                            (unsigned)(uint16_t)b.key, (unsigned)(b.flags & KEYMAP_FLAGS_MASK));
        }
        if (len > 0)
            profile_set_str_value(key, value, p);
        else
            profile_remove_key(key, p);
    });
    profile_save(p);
    return 0;
}

void keymap_remove(keymap *km)
{
    if (!km || km == g_default_keymap) {
        keymap_remove_default();
        return;
    }
    free_keymap(km);
}

void keymap_remove_default()
{
    if (!g_default_keymap) return;
    free_keymap(g_default_keymap);
    g_default_keymap = nullptr;
}
