// profile: the engine's configuration, a text of key/value lines kept whole
// so that a save rewrites only the lines of changed keys.
//
// File format, shared by the reader and the writer:
// - A line ends at CR, at LF, or at a CR LF or LF CR pair (one line end).
//   Lines are numbered from 0. A line end always ends the line, also inside
//   a quoted value, so both sides count lines from the line-end bytes alone.
// - Token bytes are 0x21..0x7F; every other byte separates tokens. Where a
//   token could begin, "//" starts a comment running to the end of the line.
// - The first token is the key, the second the value: a run of token bytes,
//   or, when it begins with a double quote, every byte up to the next double
//   quote (no escapes). A quoted value whose closing quote is missing ends at
//   the end of its line. A key without a value has the empty value. Tokens
//   after the value are ignored.
// - Keys and values hold at most PROFILE_TOKEN_MAX bytes. A line whose key
//   or value is longer is not read as a key at all (it is logged) and a save
//   copies it unchanged, so nothing is cut short or glued to another key.
// - Keys are case-sensitive; a key that occurs twice is kept twice and every
//   lookup finds the first.
//
// Saving writes the kept text line by line. A line whose key was changed or
// removed is replaced by the key's new line (a removed key's line is left
// out); every other line, unchanged key lines included, is copied byte for
// byte. Keys that have no line in the text follow at the end, in table
// order. A written key line is: the key, then nothing for a null value, a
// blank for the empty value, the value in double quotes when it holds "/" or
// a byte outside 0x21..0x7F, otherwise the value; then one LF. CR and LF
// inside a value are written as blanks, so that a value never starts a new
// line; a value holding a double quote does not read back intact. The new
// file is written beside the old one (name + ".tmp") and renamed over it
// only when every write succeeded, so a failed save keeps the old file.
//
// Every function takes the profile last; null means the default profile.
// The profile takes no lock.
#pragma once

#include <cstdint>

enum { PROFILE_TOKEN_MAX = 1024 };

struct profile_key {
    char *key;           // null marks a free entry
    char *value;         // null after removal or when set without a value
    int32_t source_line; // line the key was read from; -1 when added at run time
    uint8_t deleted;
};

struct profile {
    int32_t file_index;  // index in the configuration-file list; -1 when none
    char *file_name;     // virtual-disk path; empty when no file was found
    char *text;          // the file's bytes as read (length: block size)
    profile_key *keys;   // capacity: block size / sizeof(profile_key)
    int32_t key_count;
    uint8_t explicit_name;  // loaded from a given name: saves only there
    uint8_t unreadable;     // the file exists but could not be read: never overwritten
    int32_t *index;         // open-addressed hash of the keys: entry numbers, -1 empty;
                            // slots: block size / 4; null means lookups scan the table
};

// The configuration-file list, ended by an entry whose first character is
// "0". The application sets it before the first load and keeps the array
// alive; null restores the default "1:/velmoran_config.ini",
// "2:/velmoran_config.ini".
void profile_set_file_list(const char *const *names);

// Zeroes every field, sets the file index to -1 and gives an empty key table
// with room for 4 keys. Frees nothing.
void profile_new(profile *p);
// Loads the named file, or with a null name the first entry of the
// configuration-file list that opens. A missing file gives an empty profile
// that still knows where to save.
void profile_load(const char *file_name, profile *p);
// 0 when written; 1 when no file could be written (the old file stays).
int profile_save(profile *p);
// Frees the file name, the text, every key and the key table.
void profile_close(profile *p);
// The first entry's value; the default when the key is absent, removed or
// set without a value, or when the key is null.
const char *profile_get_str_value(const char *key, const char *def, profile *p);
// The first entry's value read from its last character to its first: each
// digit adds digit x 1, 10, 100 ..., a "-" anywhere makes it negative, other
// characters are skipped ("12a3" reads 123, "5-" reads -5, "" reads 0). The
// default when the key is absent or its value is null.
int32_t profile_get_int_value(const char *key, int32_t def, profile *p);
// Gives the first entry a copy of the value (null allowed) and makes a
// removed key present again; adds the key when absent. A null key, or a
// profile without a key table, does nothing.
void profile_set_str_value(const char *key, const char *value, profile *p);
// Sets the value's decimal text ("%d").
void profile_set_int_value(const char *key, int32_t value, profile *p);
// Frees the first entry's value and marks it removed: lookups give their
// defaults and a save leaves its line out.
void profile_remove_key(const char *key, profile *p);
// Stores a copy of key and value in the first free entry below the key
// count, else appends one (the table grows by 5 entries). Returns the
// entry's index, or -1 for a null key, no table or no memory.
int profile_add_key(const char *key, const char *value, int32_t source_line, profile *p);
// Makes room for n + 4 entries when the table holds fewer than n and sets
// the key count to n; entries at n and beyond are freed first. 0, or -1 when
// memory runs out or n is negative.
int profile_resize(int32_t n, profile *p);
