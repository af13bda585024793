// text: numbers to and from decimal and hexadecimal text, and conversion
// between UTF-8, UTF-16 and 32-bit code points.
//
// UTF-8 decoding reads the lead byte b: 0 ends the text; below 0x80 is one
// byte; 0xC0..0xDF, 0xE0..0xEF and 0xF0..0xF7 start 2-, 3- and 4-byte
// sequences whose following bytes give their low 6 bits each (they are not
// checked further, and overlong forms are accepted); a stray continuation
// byte (0x80..0xBF) and 0xF8..0xFF are skipped by the text converters and
// read as "?" (63), one byte long, by the single-character decoders. No
// decoder reads past the terminating zero.
//
// The text converters take a destination, its capacity in units of the
// destination (bytes for UTF-8, 16-bit units for UTF-16, 32-bit units for
// code points) and the source text, and return the destination. The text
// is ended by a 0 unit that takes the last place, so at most capacity - 1
// units of text are written; a character that would not fit with the
// terminator ends the text, and a character is never written in part. A
// capacity of 0 writes nothing at all.
//
// A null destination means the next buffer of a ring of four static buffers
// of 4096 bytes each; the capacity argument is then ignored and the buffer's
// own is used. Every text-converter call, with a destination or without,
// moves the ring on by one, so a result in the ring stays valid until four
// further conversions have run. The ring is meant for the main thread.
#pragma once

#include <cstdint>

enum { TEXT_RING_SLOTS = 4, TEXT_RING_BYTES = 4096 };

// Decimal: "-" for a negative value, then the digits without leading zeros
// ("0" for 0). The destination needs 12 bytes. Returns the destination.
char *int_to_string(int32_t value, char *dest);
// "-" for a negative value, then exactly `digits` decimal digits of the
// magnitude: leading zeros added, higher digits dropped. A count of 0 or
// less writes no digits. The destination needs digits + 2 bytes.
char *int_to_string_fixed(int32_t value, char *dest, int32_t digits);
// Upper-case hexadecimal without leading zeros ("0" for 0), at most 8
// digits. The destination needs 9 bytes.
char *hex_to_string(uint32_t value, char *dest);
// Exactly `digits` upper-case hexadecimal digits: leading zeros added,
// higher digits dropped. The destination needs digits + 1 bytes.
char *hex_to_string_fixed(uint32_t value, char *dest, int32_t digits);
// "0".."9", "A".."F" for 0..15; only the low 4 bits of value are used.
// In line, for the texts made on every key press.
inline char hex_digit(uint32_t value)
{
    return "0123456789ABCDEF"[value & 15];
}

// Reads the text from its last character to its first: each decimal digit
// adds digit x 1, 10, 100 ... in turn, a "-" anywhere makes the result
// negative and every other character is skipped without moving to the next
// power ("12.5" reads 125). Empty or null text reads 0. Values beyond 32 bits
// wrap modulo 2^32.
int32_t string_to_int(const char *text);
// The same in base 16 with the digits 0-9, A-F and a-f ("0x1F" reads 31).
int32_t hex_string_to_int(const char *text);

uint32_t *utf8_to_utf32(uint32_t *dest, uint64_t capacity, const char *text);
// Code points below 0x80 take 1 byte, below 0x800 2, up to 0xFFFF 3 (the
// surrogate range included), above that 4, of which bits 18 to 20 go into
// the lead byte.
char *utf32_to_utf8(char *dest, uint64_t capacity, const uint32_t *text);
// Code points above 0xFFFF become a surrogate pair; when the pair does not
// fit, neither unit is written and the text ends. Code points above
// 0x10FFFF, which UTF-16 cannot hold, are written as "?".
uint16_t *utf8_to_utf16(uint16_t *dest, uint64_t capacity, const char *text);
// A high surrogate followed by a low one is one code point; a high
// surrogate right before the terminator ends the text. Any other surrogate
// unit is taken as the code point of its own value and encoded in 3 bytes,
// so that utf8_to_utf16 gives the same unit back.
char *utf16_to_utf8(char *dest, uint64_t capacity, const uint16_t *text);

// Decodes the character at the start of text into *code (which may be
// null) and returns its length in bytes: 0 with code 0 at the terminator.
// A sequence cut short by the terminator gives the code built from the
// bytes present (the missing bytes counting as 0) and their number as the
// length.
int32_t utf8_char_to_utf32(const char *text, uint32_t *code);
// The same, reading no byte at or beyond text + limit: a sequence cut short
// by the limit is treated as one cut short by the terminator, and a limit
// of 0 or less reads nothing and returns 0.
int32_t utf8_char_to_utf32_limited(const char *text, int64_t limit, uint32_t *code);

// Replace every "/" by "\" in place, up to the terminating 0 unit.
void make_windows_path(char *path);
void make_windows_path_utf16(uint16_t *path);
void make_windows_path_utf32(uint32_t *path);
