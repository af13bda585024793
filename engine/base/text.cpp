// text: decimal and hexadecimal conversion and the UTF-8/16/32 converters.
#include "engine/base/text.h"

#include <atomic>
#include <cstring>

namespace {

// "00".."99", so that decimal output takes one division per two digits.
struct digit_pairs {
    char c[200];
    constexpr digit_pairs() : c()
    {
        for (int i = 0; i < 100; i++) {
            c[2 * i] = (char)('0' + i / 10);
            c[2 * i + 1] = (char)('0' + i % 10);
        }
    }
};
constexpr digit_pairs PAIRS;

constexpr uint32_t QUESTION_MARK = 63;

// The conversion ring. The union keeps the buffers aligned for every unit
// type and lets each converter write them in its own type.
union ring_buffer {
    uint8_t bytes[TEXT_RING_BYTES];
    uint16_t units16[TEXT_RING_BYTES / 2];
    uint32_t units32[TEXT_RING_BYTES / 4];
};
ring_buffer g_ring[TEXT_RING_SLOTS];
// An atomic counter costs next to nothing and keeps two threads that call at
// once from being handed the same slot.
std::atomic<uint32_t> g_ring_next{0};

static_assert((TEXT_RING_SLOTS & (TEXT_RING_SLOTS - 1)) == 0, "ring slots must be a power of two");

// Moves the ring on by one and returns the slot it moved past.
ring_buffer *ring_step()
{
    return &g_ring[g_ring_next.fetch_add(1, std::memory_order_relaxed) & (TEXT_RING_SLOTS - 1)];
}

template <typename U>
U *ring_units(ring_buffer *r);
template <>
uint8_t *ring_units<uint8_t>(ring_buffer *r)
{
    return r->bytes;
}
template <>
uint16_t *ring_units<uint16_t>(ring_buffer *r)
{
    return r->units16;
}
template <>
uint32_t *ring_units<uint32_t>(ring_buffer *r)
{
    return r->units32;
}

// Every text converter starts here: the ring moves on, and a null
// destination is replaced by the slot with the slot's capacity.
template <typename U>
inline void resolve_destination(U **dest, uint64_t *capacity)
{
    ring_buffer *slot = ring_step();
    if (!*dest) {
        *dest = ring_units<U>(slot);
        *capacity = TEXT_RING_BYTES / sizeof(U);
    }
}

inline uint32_t magnitude(int32_t value)
{
    // Negating in unsigned arithmetic gives the right magnitude of the most
    // negative value too, whose negation does not fit an int32.
    return value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
}

inline uint32_t decimal_length(uint32_t v)
{
    uint32_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// One multi-byte sequence of a text converter. The lead byte b is at s[0]
// and is 0x80 or above. Returns the number of bytes taken with the code
// point in *cp, -1 when the byte is to be skipped, and 0 when the
// terminator cuts the sequence short (which ends the text).
inline int decode_sequence(const uint8_t *s, uint32_t b, uint32_t *cp)
{
    if (b < 0xC0 || b >= 0xF8) return -1;
    const uint32_t c1 = s[1];
    if (c1 == 0) return 0;
    if (b < 0xE0) {
        *cp = ((b & 0x1F) << 6) | (c1 & 0x3F);
        return 2;
    }
    const uint32_t c2 = s[2];
    if (c2 == 0) return 0;
    if (b < 0xF0) {
        *cp = ((b & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
        return 3;
    }
    const uint32_t c3 = s[3];
    if (c3 == 0) return 0;
    *cp = ((b & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
    return 4;
}

// UTF-8 into 32-bit code points or UTF-16 units. `last` is the place the
// terminator takes when the destination is full.
template <typename U>
U *decode_utf8(U *dest, uint64_t capacity, const char *text)
{
    if (capacity == 0) return dest;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    U *d = dest;
    U *const last = dest + (capacity - 1);
    if (s) {
        while (d < last) {
            uint32_t b = *s;
            // Runs of ASCII are the common case: one test covers both the
            // terminator and the top bit.
            if ((uint8_t)(b - 1) < 0x7F) {
                *d++ = (U)b;
                s++;
                continue;
            }
            if (b == 0) break;
            uint32_t cp;
            const int n = decode_sequence(s, b, &cp);
            if (n < 0) {
                s++;
                continue;
            }
            if (n == 0) break;
            if constexpr (sizeof(U) == 2) {
                if (cp > 0x10FFFF) {
                    cp = QUESTION_MARK;
                } else if (cp > 0xFFFF) {
                    // Both units or neither: the pair needs two places
                    // before the terminator's.
                    if (last - d < 2) break;
                    const uint32_t v = cp - 0x10000;
                    d[0] = (U)(0xD800 | (v >> 10));
                    d[1] = (U)(0xDC00 | (v & 0x3FF));
                    d += 2;
                    s += n;
                    continue;
                }
            }
            *d++ = (U)cp;
            s += n;
        }
    }
    *d = 0;
    return dest;
}

// 32-bit code points or UTF-16 units into UTF-8.
template <typename U>
char *encode_utf8(char *dest, uint64_t capacity, const U *text)
{
    if (capacity == 0) return dest;
    uint8_t *d = reinterpret_cast<uint8_t *>(dest);
    uint8_t *const last = d + (capacity - 1);
    const U *s = text;
    if (s) {
        for (;;) {
            uint32_t cp = s[0];
            if (cp == 0) break;
            int taken = 1;
            if constexpr (sizeof(U) == 2) {
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const uint32_t lo = s[1];
                    if (lo == 0) break;
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        taken = 2;
                    }
                }
            }
            const uint64_t room = (uint64_t)(last - d);
            if (cp < 0x80) {
                if (room < 1) break;
                d[0] = (uint8_t)cp;
                d += 1;
            } else if (cp < 0x800) {
                if (room < 2) break;
                d[0] = (uint8_t)(0xC0 | (cp >> 6));
                d[1] = (uint8_t)(0x80 | (cp & 0x3F));
                d += 2;
            } else if (cp < 0x10000) {
                if (room < 3) break;
                d[0] = (uint8_t)(0xE0 | (cp >> 12));
                d[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
                d[2] = (uint8_t)(0x80 | (cp & 0x3F));
                d += 3;
            } else {
                if (room < 4) break;
                d[0] = (uint8_t)(0xF0 | ((cp >> 18) & 0x07));
                d[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
                d[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
                d[3] = (uint8_t)(0x80 | (cp & 0x3F));
                d += 4;
            }
            s += taken;
        }
    }
    *d = 0;
    return dest;
}

template <typename U>
void slashes_to_backslashes(U *path)
{
    if (!path) return;
    for (; *path; path++) {
        if (*path == (U)'/') *path = (U)'\\';
    }
}

// Digits of a reader in base 10 or 16, or -1 for a character to skip.
inline int digit_value(uint8_t c, uint32_t base)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    }
    return -1;
}

// Both readers go from the last character to the first in unsigned
// arithmetic, so that long inputs wrap instead of overflowing.
int32_t read_backwards(const char *text, uint32_t base)
{
    if (!text) return 0;
    uint32_t value = 0;
    uint32_t power = 1;
    bool negative = false;
    for (size_t i = std::strlen(text); i-- > 0;) {
        const uint8_t c = (uint8_t)text[i];
        const int d = digit_value(c, base);
        if (d >= 0) {
            value += (uint32_t)d * power;
            power *= base;
        } else if (c == '-') {
            negative = true;
        }
    }
    return (int32_t)(negative ? 0u - value : value);
}

}  // namespace

char *int_to_string(int32_t value, char *dest)
{
    char *p = dest;
    if (value < 0) *p++ = '-';
    uint32_t v = magnitude(value);
    const uint32_t len = decimal_length(v);
    // Digits are placed from the last, two at a time.
    char *q = p + len;
    *q = 0;
    while (v >= 100) {
        const uint32_t pair = v % 100;
        v /= 100;
        q -= 2;
        q[0] = PAIRS.c[2 * pair];
        q[1] = PAIRS.c[2 * pair + 1];
    }
    if (v >= 10) {
        q -= 2;
        q[0] = PAIRS.c[2 * v];
        q[1] = PAIRS.c[2 * v + 1];
    } else {
        *--q = (char)('0' + v);
    }
    return dest;
}

char *int_to_string_fixed(int32_t value, char *dest, int32_t digits)
{
    char *p = dest;
    if (value < 0) *p++ = '-';
    uint32_t v = magnitude(value);
    const int32_t n = digits > 0 ? digits : 0;
    for (int32_t i = n - 1; i >= 0; i--) {
        p[i] = (char)('0' + v % 10);
        v /= 10;
    }
    p[n] = 0;
    return dest;
}

char *hex_to_string(uint32_t value, char *dest)
{
    const int n = value ? (32 - __builtin_clz(value) + 3) / 4 : 1;
    return hex_to_string_fixed(value, dest, n);
}

char *hex_to_string_fixed(uint32_t value, char *dest, int32_t digits)
{
    const int32_t n = digits > 0 ? digits : 0;
    // Places beyond the eighth digit are leading zeros; shifting a 32-bit
    // value by 32 or more is not defined, so they are written directly.
    for (int32_t i = 0; i < n; i++) {
        const int32_t shift = 4 * (n - 1 - i);
        dest[i] = shift < 32 ? hex_digit(value >> shift) : '0';
    }
    dest[n] = 0;
    return dest;
}

int32_t string_to_int(const char *text)
{
    return read_backwards(text, 10);
}

int32_t hex_string_to_int(const char *text)
{
    return read_backwards(text, 16);
}

uint32_t *utf8_to_utf32(uint32_t *dest, uint64_t capacity, const char *text)
{
    resolve_destination(&dest, &capacity);
    return decode_utf8(dest, capacity, text);
}

char *utf32_to_utf8(char *dest, uint64_t capacity, const uint32_t *text)
{
    uint8_t *d = reinterpret_cast<uint8_t *>(dest);
    resolve_destination(&d, &capacity);
    return encode_utf8(reinterpret_cast<char *>(d), capacity, text);
}

uint16_t *utf8_to_utf16(uint16_t *dest, uint64_t capacity, const char *text)
{
    resolve_destination(&dest, &capacity);
    return decode_utf8(dest, capacity, text);
}

char *utf16_to_utf8(char *dest, uint64_t capacity, const uint16_t *text)
{
    uint8_t *d = reinterpret_cast<uint8_t *>(dest);
    resolve_destination(&d, &capacity);
    return encode_utf8(reinterpret_cast<char *>(d), capacity, text);
}

int32_t utf8_char_to_utf32(const char *text, uint32_t *code)
{
    return utf8_char_to_utf32_limited(text, INT64_MAX, code);
}

int32_t utf8_char_to_utf32_limited(const char *text, int64_t limit, uint32_t *code)
{
    uint32_t cp = 0;
    int32_t len = 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    if (s && limit > 0 && s[0] != 0) {
        const uint32_t b = s[0];
        len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b < 0xC0 || b >= 0xF8) {
            cp = QUESTION_MARK;
        } else {
            const int32_t need = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
            // The lead byte keeps 7 - need bits: 5, 4 or 3.
            cp = b & (0x7Fu >> need);
            // Each byte is looked at only once it is known to lie before
            // the limit and after no terminator.
            while (len < need && len < limit && s[len] != 0) {
                cp = (cp << 6) | (s[len] & 0x3F);
                len++;
            }
            cp <<= 6 * (need - len);
        }
    }
    if (code) *code = cp;
    return len;
}

void make_windows_path(char *path)
{
    slashes_to_backslashes(path);
}

void make_windows_path_utf16(uint16_t *path)
{
    slashes_to_backslashes(path);
}

void make_windows_path_utf32(uint32_t *path)
{
    slashes_to_backslashes(path);
}
