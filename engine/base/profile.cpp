// profile: reading, querying and rewriting the engine's configuration file.
#include "engine/base/profile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "engine/base/text.h"

namespace {

constexpr int32_t INITIAL_KEYS = 4;
constexpr int32_t GROW_KEYS = 5;
constexpr int32_t RESIZE_SLACK = 4;
// The work buffers hold a token and its terminating zero.
constexpr uint64_t WORK_BUFFER = PROFILE_TOKEN_MAX + 1;
// Line numbers and key counts are 32-bit, so a larger file is not read.
constexpr uint64_t MAX_TEXT = 0x7FFFFFF0u;

const char *const default_file_list[] = {"1:/velmoran_config.ini", "2:/velmoran_config.ini", "0"};
const char *const *file_list = default_file_list;

profile default_profile;

profile *resolve(profile *p)
{
    return p ? p : &default_profile;
}

bool is_token_byte(uint8_t c)
{
    return c >= 0x21 && c <= 0x7F;
}

bool is_line_end(uint8_t c)
{
    return c == '\r' || c == '\n';
}

int32_t file_list_count()
{
    int32_t n = 0;
    while (file_list[n] && file_list[n][0] != '0') n++;
    return n;
}

int32_t capacity_of(const profile *p)
{
    return (int32_t)(bmem_get_size(p->keys) / sizeof(profile_key));
}

// A copy in a block carrying the caller's tag; null for null.
char *copy_text(const char *text, const char *tag)
{
    if (!text) return nullptr;
    const uint64_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(bmem_new(n, tag));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// The key index: a power-of-two table of entry numbers, at most half full,
// probed linearly. For a key held twice it keeps the lower entry, so that
// it finds what a scan of the table from the front would find.
uint32_t hash_key(const char *key)
{
    uint32_t h = 2166136261u;
    for (const uint8_t *c = reinterpret_cast<const uint8_t *>(key); *c; c++)
        h = (h ^ *c) * 16777619u;
    return h;
}

uint32_t index_slots(const profile *p)
{
    return (uint32_t)(bmem_get_size(p->index) / sizeof(int32_t));
}

void index_insert(profile *p, int32_t entry)
{
    const uint32_t mask = index_slots(p) - 1;
    const char *key = p->keys[entry].key;
    for (uint32_t s = hash_key(key) & mask;; s = (s + 1) & mask) {
        const int32_t e = p->index[s];
        if (e < 0) {
            p->index[s] = entry;
            return;
        }
        if (std::strcmp(p->keys[e].key, key) == 0) {
            if (entry < e) p->index[s] = entry;
            return;
        }
    }
}

// Builds the index afresh for the entries below the key count. Without
// memory there is no index and lookups scan the table instead.
void index_rebuild(profile *p, const char *tag)
{
    uint64_t slots = 16;
    while (slots < (uint64_t)p->key_count * 2) slots *= 2;
    if (index_slots(p) != slots) {
        bmem_free(p->index);
        p->index = bmem_new_array<int32_t>(slots, tag);
        if (!p->index) return;
    }
    std::memset(p->index, 0xFF, slots * sizeof(int32_t));
    for (int32_t i = 0; i < p->key_count; i++)
        if (p->keys[i].key) index_insert(p, i);
}

// Records a new entry (already counted) in the index.
void index_add(profile *p, int32_t entry, const char *tag)
{
    if (!p->index || (uint64_t)p->key_count * 2 > index_slots(p))
        index_rebuild(p, tag);
    else
        index_insert(p, entry);
}

int32_t find_key(const char *key, const profile *p)
{
    if (!key || !p->keys) return -1;
    if (p->index) {
        const uint32_t mask = index_slots(p) - 1;
        for (uint32_t s = hash_key(key) & mask; p->index[s] >= 0; s = (s + 1) & mask) {
            const int32_t e = p->index[s];
            if (std::strcmp(p->keys[e].key, key) == 0) return e;
        }
        return -1;
    }
    for (int32_t i = 0; i < p->key_count; i++) {
        const char *k = p->keys[i].key;
        if (k && std::strcmp(k, key) == 0) return i;
    }
    return -1;
}

void free_entry(profile_key *k)
{
    bmem_free(k->key);
    bmem_free(k->value);
    std::memset(k, 0, sizeof(*k));
}

// One line of the text: where its key and value lie, where it ends and
// where the next line begins. Offsets are into the text.
struct line_span {
    uint64_t key;
    uint64_t key_len;
    uint64_t value;
    uint64_t value_len;
    bool has_key;
    uint64_t next;
};

// Splits the line starting at pos. Every read stays below n.
void scan_line(const uint8_t *t, uint64_t n, uint64_t pos, line_span *s)
{
    uint64_t end = pos;
    while (end < n && !is_line_end(t[end])) end++;
    s->next = end;
    if (end < n) {
        s->next = end + 1;
        // CR LF and LF CR count as one line end; CR CR and LF LF are two.
        if (s->next < n && is_line_end(t[s->next]) && t[s->next] != t[end]) s->next++;
    }
    s->has_key = false;
    s->key = s->key_len = s->value = s->value_len = 0;

    auto comment_at = [&](uint64_t i) { return i + 1 < end && t[i] == '/' && t[i + 1] == '/'; };
    uint64_t i = pos;
    while (i < end && !is_token_byte(t[i])) i++;
    if (i >= end || comment_at(i)) return;
    s->has_key = true;
    s->key = i;
    while (i < end && is_token_byte(t[i])) i++;
    s->key_len = i - s->key;

    while (i < end && !is_token_byte(t[i])) i++;
    s->value = i;
    if (i >= end || comment_at(i)) return;
    if (t[i] == '"') {
        // A missing closing quote ends the value at the end of the line.
        s->value = ++i;
        while (i < end && t[i] != '"') i++;
    } else {
        while (i < end && is_token_byte(t[i])) i++;
    }
    s->value_len = i - s->value;
}

bool span_equals(const uint8_t *t, uint64_t at, uint64_t len, const char *text)
{
    return text && std::strlen(text) == len && std::memcmp(t + at, text, len) == 0;
}

// Fills entry slot of the table (which has room for it) with copies of the
// key and the value; the key count grows when the slot is the next one.
int store_entry(int32_t slot, const char *key, const char *value, int32_t source_line,
                const char *tag, profile *p)
{
    char *k = copy_text(key, "profile_add_key");
    char *v = copy_text(value, "profile_add_key");
    if (!k || (value && !v)) {
        bmem_free(k);
        bmem_free(v);
        return -1;
    }
    profile_key *e = &p->keys[slot];
    e->key = k;
    e->value = v;
    e->source_line = source_line;
    e->deleted = 0;
    if (slot == p->key_count) p->key_count++;
    index_add(p, slot, tag);
    return slot;
}

// Appends an entry without looking for a free one: the loader fills a fresh
// table from the front, so none exists below the count.
int append_key(const char *key, const char *value, int32_t source_line, profile *p)
{
    if (p->key_count >= capacity_of(p)) return profile_add_key(key, value, source_line, p);
    return store_entry(p->key_count, key, value, source_line, "profile_load", p);
}

// Reads the keys of the kept text into the (fresh) key table.
void parse_text(profile *p, char *key_buf, char *value_buf)
{
    const uint8_t *t = reinterpret_cast<const uint8_t *>(p->text);
    const uint64_t n = bmem_get_size(p->text);

    // Counting the key lines first sizes the table once.
    int32_t keys = 0;
    line_span s;
    for (uint64_t pos = 0; pos < n; pos = s.next) {
        scan_line(t, n, pos, &s);
        if (s.has_key) keys++;
    }
    if (keys > capacity_of(p)) {
        void *grown = bmem_resize(p->keys, (uint64_t)keys * sizeof(profile_key));
        if (grown) p->keys = static_cast<profile_key *>(grown);
    }

    int32_t line = 0;
    for (uint64_t pos = 0; pos < n; pos = s.next, line++) {
        scan_line(t, n, pos, &s);
        if (!s.has_key) continue;
        if (s.key_len > PROFILE_TOKEN_MAX || s.value_len > PROFILE_TOKEN_MAX) {
            log_printf("profile_load: %s line %d: key or value longer than %d bytes, ignored\n",
                       p->file_name, line, PROFILE_TOKEN_MAX);
            continue;
        }
        std::memcpy(key_buf, t + s.key, s.key_len);
        key_buf[s.key_len] = 0;
        std::memcpy(value_buf, t + s.value, s.value_len);
        value_buf[s.value_len] = 0;
        if (append_key(key_buf, value_buf, line, p) < 0) {
            log_printf("profile_load: %s line %d: no memory for the key\n", p->file_name, line);
        }
    }
}

// Reads the whole file into the profile's text. Returns false when the
// file exists but could not be read whole.
bool read_text(profile *p)
{
    const bfs_handle h = bfs_open(p->file_name, "rb");
    if (!h) return bfs_get_file_size(p->file_name) == 0;

    // The size is taken from the open file, so that it is the size of what
    // is read even when the file was replaced since the list was walked.
    bool ok = bfs_seek(h, 0, 2) == 0;
    const int64_t size = ok ? bfs_tell(h) : -1;
    ok = ok && size >= 0 && bfs_seek(h, 0, 0) == 0;
    if (ok && size == 0) {
        bfs_close(h);
        return true;
    }
    if (ok && (uint64_t)size > MAX_TEXT) {
        log_printf("profile_load: %s is larger than %llu bytes, not read\n", p->file_name,
                   (unsigned long long)MAX_TEXT);
        ok = false;
    }
    char *text = ok ? static_cast<char *>(bmem_new((uint64_t)size, "profile_load")) : nullptr;
    if (text && bfs_read(text, 1, (uint64_t)size, h) != (uint64_t)size) {
        log_printf("profile_load: %s could not be read\n", p->file_name);
        bmem_free(text);
        text = nullptr;
    }
    bfs_close(h);
    if (!text) return false;

    // The last line gets a line end whatever its last byte, so that keys
    // appended by a save start on a line of their own.
    if (!is_line_end((uint8_t)text[size - 1])) {
        char *grown = static_cast<char *>(bmem_resize(text, (uint64_t)size + 1));
        if (grown) {
            text = grown;
            text[size] = '\n';
        }
    }
    p->text = text;
    return true;
}

// Output to the file being written; the first failed write is remembered.
struct writer {
    bfs_handle h;
    bool ok;
};

void put(writer *w, const void *data, uint64_t n)
{
    if (w->ok && n && bfs_write(data, 1, n, w->h) != n) w->ok = false;
}

bool key_writable(const char *key)
{
    if (!key[0] || (key[0] == '/' && key[1] == '/')) return false;
    for (const uint8_t *c = reinterpret_cast<const uint8_t *>(key); *c; c++)
        if (!is_token_byte(*c)) return false;
    return true;
}

void save_key(const profile_key *k, writer *w)
{
    if (k->deleted || !k->key) return;
    // A key that would not read back as itself would change the meaning of
    // the line or split it; such keys only exist in memory.
    if (!key_writable(k->key)) {
        log_printf("profile_save: key \"%s\" holds bytes that cannot be saved, left out\n", k->key);
        return;
    }
    put(w, k->key, std::strlen(k->key));
    const char *v = k->value;
    if (!v) {
        put(w, "\n", 1);
        return;
    }
    bool quoted = false;
    for (const uint8_t *c = reinterpret_cast<const uint8_t *>(v); *c; c++)
        if (*c == '/' || !is_token_byte(*c)) quoted = true;
    put(w, quoted ? " \"" : " ", quoted ? 2 : 1);
    for (const char *c = v; *c;) {
        const char *run = c;
        while (*c && !is_line_end((uint8_t)*c)) c++;
        put(w, run, (uint64_t)(c - run));
        if (*c) {
            put(w, " ", 1);
            c++;
        }
    }
    put(w, quoted ? "\"\n" : "\n", quoted ? 2 : 1);
}

// Whether the line still says what the entry holds, so that it can be
// copied as it stands (with its comment and its own line end).
bool line_matches(const uint8_t *t, const line_span &s, const profile_key *k)
{
    if (k->deleted || !k->value || !s.has_key) return false;
    if (s.key_len > PROFILE_TOKEN_MAX || s.value_len > PROFILE_TOKEN_MAX) return false;
    return span_equals(t, s.key, s.key_len, k->key) &&
           span_equals(t, s.value, s.value_len, k->value);
}

// Writes the kept text with the key lines replaced, then the keys that have
// no line. Returns false when memory or a write failed.
bool write_contents(const profile *p, writer *w)
{
    const uint8_t *t = reinterpret_cast<const uint8_t *>(p->text);
    const uint64_t n = bmem_get_size(p->text);
    line_span s;
    int32_t lines = 0;
    for (uint64_t pos = 0; pos < n; pos = s.next, lines++) scan_line(t, n, pos, &s);

    // For each line, the first entry that was read from it.
    int32_t *line_key = nullptr;
    if (lines > 0) {
        line_key = bmem_new_array<int32_t>((uint64_t)lines, "profile_save");
        if (!line_key) return false;
        for (int32_t i = 0; i < lines; i++) line_key[i] = -1;
    }
    for (int32_t i = 0; i < p->key_count; i++) {
        const profile_key &k = p->keys[i];
        if (k.key && k.source_line >= 0 && k.source_line < lines && line_key[k.source_line] < 0)
            line_key[k.source_line] = i;
    }

    int32_t line = 0;
    for (uint64_t pos = 0; pos < n; pos = s.next, line++) {
        scan_line(t, n, pos, &s);
        const int32_t ki = line_key[line];
        if (ki < 0 || line_matches(t, s, &p->keys[ki]))
            put(w, t + pos, s.next - pos);
        else
            save_key(&p->keys[ki], w);
    }
    // A text kept without its final line end (no memory for it at load)
    // still gets one before the appended keys.
    if (n && !is_line_end(t[n - 1])) put(w, "\n", 1);

    for (int32_t i = 0; i < p->key_count; i++) {
        const profile_key &k = p->keys[i];
        const bool has_line = k.source_line >= 0 && k.source_line < lines &&
                              line_key[k.source_line] == i;
        if (k.key && !has_line) save_key(&k, w);
    }
    bmem_free(line_key);
    return true;
}

enum write_result { WRITE_OK, WRITE_CANNOT_OPEN, WRITE_FAILED };

// Writes the profile to target through a temporary file beside it, renamed
// into place only after every write and the close succeeded.
write_result write_file(const char *target, const profile *p)
{
    // An existing file must accept writes; opening it for appending tells
    // without changing a byte of it.
    if (bfs_get_file_size(target) > 0) {
        const bfs_handle probe = bfs_open(target, "ab");
        if (!probe) return WRITE_CANNOT_OPEN;
        bfs_close(probe);
    }
    // A configuration file kept elsewhere and linked into place (a dotfiles
    // folder, say) stays where it is: the new text replaces the file the link
    // names, and keeps its permissions.
    char *real = bfs_make_filename(target);
    if (!real) return WRITE_FAILED;
    char resolved[PATH_MAX];
    const char *dest = real;
    struct stat st;
    if (::lstat(real, &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(real, resolved))
        dest = resolved;
    const bool keep_mode = ::stat(dest, &st) == 0 && S_ISREG(st.st_mode);

    const uint64_t len = std::strlen(dest);
    char *tmp = static_cast<char *>(bmem_new(len + 5, "profile_save"));
    if (!tmp) {
        bmem_free(real);
        return WRITE_FAILED;
    }
    std::memcpy(tmp, dest, len);
    std::memcpy(tmp + len, ".tmp", 5);

    writer w = {bfs_open(tmp, "wb"), true};
    if (!w.h) {
        bmem_free(tmp);
        bmem_free(real);
        return WRITE_CANNOT_OPEN;
    }
    bool ok = write_contents(p, &w) && w.ok;
    ok = bfs_flush(w.h) == 0 && ok;
    ok = bfs_close(w.h) == 0 && ok;
    if (ok && keep_mode) ::chmod(tmp, st.st_mode & 07777);
    ok = ok && bfs_rename(tmp, dest) == 0;
    if (!ok) {
        bfs_remove(tmp);
        log_printf("profile_save: writing %s failed, the previous file is kept\n", target);
    }
    bmem_free(tmp);
    bmem_free(real);
    return ok ? WRITE_OK : WRITE_FAILED;
}

}  // namespace

void profile_set_file_list(const char *const *names)
{
    file_list = names ? names : default_file_list;
}

void profile_new(profile *p)
{
    p = resolve(p);
    std::memset(p, 0, sizeof(*p));
    p->file_index = -1;
    p->keys = bmem_new_array<profile_key>(INITIAL_KEYS, "profile_new");
    bmem_zero(p->keys);
}

void profile_close(profile *p)
{
    p = resolve(p);
    const int32_t cap = capacity_of(p);
    for (int32_t i = 0; i < cap; i++) free_entry(&p->keys[i]);
    bmem_free(p->keys);
    bmem_free(p->index);
    bmem_free(p->text);
    bmem_free(p->file_name);
    p->keys = nullptr;
    p->index = nullptr;
    p->text = nullptr;
    p->file_name = nullptr;
    p->key_count = 0;
}

void profile_load(const char *file_name, profile *p)
{
    p = resolve(p);
    char *key_buf = static_cast<char *>(bmem_new(WORK_BUFFER, "profile_load"));
    char *value_buf = static_cast<char *>(bmem_new(WORK_BUFFER, "profile_load"));
    const char *chosen = "";
    int32_t index = -1;
    if (file_name) {
        chosen = file_name;
    } else {
        for (int32_t i = 0; file_list[i] && file_list[i][0] != '0'; i++) {
            const bfs_handle h = bfs_open(file_list[i], "rb");
            if (h) {
                bfs_close(h);
                chosen = file_list[i];
                index = i;
                break;
            }
        }
    }
    // The name is copied before the profile is closed: the caller may have
    // passed the profile's own file name.
    char *name = copy_text(chosen, "profile_load");
    if (!key_buf || !value_buf || !name) {
        bmem_free(key_buf);
        bmem_free(value_buf);
        bmem_free(name);
        return;
    }

    profile_close(p);
    profile_new(p);
    p->file_index = index;
    p->file_name = name;
    p->explicit_name = file_name ? 1 : 0;
    if (name[0]) {
        if (!read_text(p)) {
            p->unreadable = 1;
            log_printf("profile_load: %s exists but cannot be read; it will not be overwritten\n",
                       name);
        }
        if (p->text) parse_text(p, key_buf, value_buf);
    }
    bmem_free(key_buf);
    bmem_free(value_buf);
}

int profile_save(profile *p)
{
    p = resolve(p);
    const bool own_name = p->file_name && p->file_name[0] && !p->unreadable;
    if (own_name) {
        const write_result r = write_file(p->file_name, p);
        if (r == WRITE_OK) return 0;
        if (r == WRITE_FAILED) return 1;
    }
    if (p->explicit_name) {
        log_printf("profile_save: %s cannot be written\n", p->file_name ? p->file_name : "");
        return 1;
    }

    // Walk the configuration-file list backwards from the entry before the
    // profile's own, so that a new profile goes to the last writable entry.
    const int32_t start = p->file_index >= 0 ? p->file_index - 1 : file_list_count() - 1;
    for (int32_t i = start; i >= 0; i--) {
        char *name = copy_text(file_list[i], "profile_save");
        if (!name) break;
        const write_result r = write_file(name, p);
        if (r == WRITE_OK) {
            bmem_free(p->file_name);
            p->file_name = name;
            p->file_index = i;
            p->unreadable = 0;
            return 0;
        }
        bmem_free(name);
        if (r == WRITE_FAILED) break;
    }
    log_printf("profile_save: no configuration file can be written\n");
    p->file_index = -1;
    return 1;
}

const char *profile_get_str_value(const char *key, const char *def, profile *p)
{
    p = resolve(p);
    const int32_t i = find_key(key, p);
    if (i < 0 || !p->keys[i].value) return def;
    return p->keys[i].value;
}

int32_t profile_get_int_value(const char *key, int32_t def, profile *p)
{
    p = resolve(p);
    const int32_t i = find_key(key, p);
    if (i < 0 || !p->keys[i].value) return def;
    return string_to_int(p->keys[i].value);
}

void profile_set_str_value(const char *key, const char *value, profile *p)
{
    p = resolve(p);
    if (!key || !p->keys) return;
    const int32_t i = find_key(key, p);
    if (i < 0) {
        profile_add_key(key, value, -1, p);
        return;
    }
    char *copy = copy_text(value, "profile_set_str_value");
    // Without memory for the copy the old value stays.
    if (value && !copy) return;
    bmem_free(p->keys[i].value);
    p->keys[i].value = copy;
    p->keys[i].deleted = 0;
}

void profile_set_int_value(const char *key, int32_t value, profile *p)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", (int)value);
    profile_set_str_value(key, text, p);
}

void profile_remove_key(const char *key, profile *p)
{
    p = resolve(p);
    const int32_t i = find_key(key, p);
    if (i < 0) return;
    bmem_free(p->keys[i].value);
    p->keys[i].value = nullptr;
    p->keys[i].deleted = 1;
}

int profile_add_key(const char *key, const char *value, int32_t source_line, profile *p)
{
    p = resolve(p);
    if (!key || !p->keys) return -1;
    int32_t slot = 0;
    while (slot < p->key_count && p->keys[slot].key) slot++;
    if (slot == p->key_count && slot >= capacity_of(p)) {
        const int32_t cap = capacity_of(p);
        void *grown = bmem_resize(p->keys, (uint64_t)(cap + GROW_KEYS) * sizeof(profile_key));
        if (!grown) {
            log_printf("profile_add_key: no memory for %d keys\n", cap + GROW_KEYS);
            return -1;
        }
        p->keys = static_cast<profile_key *>(grown);
    }
    return store_entry(slot, key, value, source_line, "profile_add_key", p);
}

int profile_resize(int32_t n, profile *p)
{
    p = resolve(p);
    if (n < 0) {
        log_printf("profile_resize: negative key count %d\n", n);
        return -1;
    }
    if (capacity_of(p) < n) {
        void *grown = bmem_resize(p->keys, ((uint64_t)n + RESIZE_SLACK) * sizeof(profile_key));
        if (!grown) {
            log_printf("profile_resize: no memory for %d keys\n", n + RESIZE_SLACK);
            return -1;
        }
        p->keys = static_cast<profile_key *>(grown);
    }
    // Entries dropped from the count are freed, so that none is left behind
    // the count where it could neither be found nor freed by the next add.
    const bool dropped = n < p->key_count;
    for (int32_t i = n; i < p->key_count; i++) free_entry(&p->keys[i]);
    p->key_count = n;
    if (dropped && p->index) index_rebuild(p, "profile_resize");
    return 0;
}
