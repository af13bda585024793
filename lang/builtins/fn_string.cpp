// String, formatting and log built-ins, with the directive parser of the
// formatted-output family.
#include "lang/builtins/fn_string.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "engine/base/fs.h"
#include "lang/builtins/fn_file.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_resize.h"

namespace {

enum : uint32_t {
    FN_STRCMP = 26,
    FN_STRSTR = 28,
    FN_SPRINTF = 29,
    FN_PRINTF = 30,
    FN_FPRINTF = 31,
    FN_LOGF = 32,
};

// str_to_num reads at most this many bytes of its text.
constexpr size_t NUMBER_TEXT_MAX = 128;
// Large enough for "%d" of any integer and "%f" of any float (FLT_MAX gives
// 46 characters).
constexpr size_t NUMBER_BUF = 64;
// One integer or floating directive is formatted into this many bytes, so
// at most one less reaches the output.
constexpr size_t DIRECTIVE_BUF = 32;
// The output buffer of printf, fprintf and logf starts this large.
constexpr uint64_t OUTPUT_START = 256;
// Widths and precisions beyond this only add characters that the directive
// buffer cuts anyway; the bound keeps libc from allocating for huge ones.
constexpr int32_t FIELD_MAX = 999;
// Texts and outputs stay within the element range of a container.
constexpr uint64_t TEXT_MAX = INT32_MAX;

// ---------------------------------------------------------------------------
// Parameters and results

// A double narrowed to float the way the hardware rounds it, without the
// undefined conversion of a value beyond the float range.
float to_float(double d)
{
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return (float)d;
}

// ---------------------------------------------------------------------------
// Container texts

// Length of the text at p: up to its first zero byte or n bytes.
uint64_t text_length(const char *p, uint64_t n)
{
    const void *z = std::memchr(p, 0, n);
    return z ? (uint64_t)(static_cast<const char *>(z) - p) : n;
}

// True when the data of the two containers share a byte (the same
// container, or views over one block).
bool data_overlap(const vel_vm_container *a, const vel_vm_container *b)
{
    const uint64_t na = vel_vm_container_data_bytes(a), nb = vel_vm_container_data_bytes(b);
    if (!na || !nb) return false;
    const uintptr_t pa = (uintptr_t)a->data, pb = (uintptr_t)b->data;
    return pa < pb + nb && pb < pa + na;
}

// A container the text built-ins may write into: a native record's bytes are
// never overwritten by text.
vel_vm_container *writable_container(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    return c && c->record_kind == VEL_RECORD_NONE ? c : nullptr;
}

// Makes a container an INT8 container of one row of exactly bytes bytes,
// keeping its bytes in place. A container whose data belongs to someone else
// is never grown: its header would promise bytes its block does not have.
bool resize_text(int32_t number, vel_vm_container *c, uint64_t bytes, vel_vm *vm)
{
    if (bytes == 0 || bytes > TEXT_MAX) return false;
    if ((c->flags & CFLAG_STATIC) && c->data && bytes > vel_vm_container_data_bytes(c))
        return false;
    return vel_vm_resize_container(number, (int32_t)bytes, 1, VEL_INT8, 0, vm) == 0;
}

// A text of strcmp and strstr: the bytes from the offset, zero-terminated,
// in place when a zero byte ends them inside the data, else copied.
struct c_text {
    const char *s;
    char *copy;  // freed by the caller
};

bool read_c_text(const vel_vm_container *c, uint64_t offset, c_text *t)
{
    t->s = "";
    t->copy = nullptr;
    const uint64_t b = vel_vm_container_data_bytes(c);
    if (offset >= b) return true;
    const char *p = static_cast<const char *>(c->data) + offset;
    const uint64_t n = b - offset;
    if (std::memchr(p, 0, n)) {
        t->s = p;
        return true;
    }
    t->copy = static_cast<char *>(bmem_new(n + 1, "fn_strcmp_OR_strstr"));
    if (!t->copy) return false;
    std::memcpy(t->copy, p, n);
    t->copy[n] = 0;
    t->s = t->copy;
    return true;
}

// The two texts of strcat, strcmp and strstr: two container numbers, or
// with three or more parameters the first container, its offset, the
// second container and its offset (0 when left out). At least two
// parameters are there.
struct text_pair {
    int32_t n1, n2;
    uint64_t off1, off2;
};

text_pair read_text_pair(int32_t count, size_t first, const vel_vm_thread *th)
{
    text_pair p = {vel_param_int_clamped(first, 0, th), 0, 0, 0};
    if (count == 2) {
        p.n2 = vel_param_int_clamped(first, 1, th);
    } else {
        p.off1 = vel_param_size(first, 1, th);
        p.n2 = vel_param_int_clamped(first, 2, th);
        p.off2 = vel_param_size_or(first, 3, count, 0, th);
    }
    return p;
}

// Appends len source bytes to the text of container dn at offset doff.
void append_text(int32_t dn, vel_vm_container *d, uint64_t doff, const char *src, uint64_t len,
                 vel_vm *vm)
{
    const uint64_t dbytes = vel_vm_container_data_bytes(d);
    uint64_t at;
    if (doff < dbytes) {
        at = doff + text_length(static_cast<const char *>(d->data) + doff, dbytes - doff);
        const uint64_t end = at + len;
        if (end > dbytes) {
            if (!resize_text(dn, d, end, vm)) return;
        } else if (end < dbytes) {
            static_cast<char *>(d->data)[end] = 0;
        }
    } else {
        // An offset past the element range (a negative one among them)
        // could never be reached by a resize.
        if (doff > TEXT_MAX) return;
        at = doff;
        if (!resize_text(dn, d, doff + len, vm)) return;
    }
    std::memcpy(static_cast<char *>(d->data) + at, src, len);
}

// ---------------------------------------------------------------------------
// Formatted output

// Where the formatted bytes go while a call runs: a private buffer, on the
// stack until it outgrows it. sprintf's destination is written only at the
// end, so the format and every text argument are read as they were when the
// call began, even when one of them is the destination.
//
// room is the capacity the program sees: sprintf's destination size, grown
// the way the destination itself grows, or the output buffer of the others.
struct format_out {
    char local[OUTPUT_START];
    char *p;
    uint64_t len;
    uint64_t cap;
    uint64_t room;
    bool growable;
    bool grew;
    uint64_t fit_len;  // bytes written before room first grew
};

void out_init(format_out *o, uint64_t room, bool growable)
{
    o->p = o->local;
    o->len = 0;
    o->cap = sizeof o->local;
    o->room = room;
    o->growable = growable;
    o->grew = false;
    o->fit_len = 0;
}

void out_free(format_out *o)
{
    if (o->p != o->local) bmem_free(o->p);
}

bool out_grow_room(format_out *o, uint64_t room)
{
    if (!o->growable || room > TEXT_MAX) return false;
    if (!o->grew) {
        o->grew = true;
        o->fit_len = o->len;
    }
    o->room = room;
    return true;
}

// Makes the private buffer hold n more bytes (one more for a closing zero).
bool out_reserve(format_out *o, uint64_t n)
{
    const uint64_t need = o->len + n + 1;
    if (need <= o->cap) return true;
    const uint64_t cap = std::max(need, o->cap * 2);
    char *p;
    if (o->p == o->local) {
        p = static_cast<char *>(bmem_new(cap, "fn_sprintf"));
        if (p) std::memcpy(p, o->local, o->len);
    } else {
        p = static_cast<char *>(bmem_resize(o->p, cap));
    }
    if (!p) return false;
    o->p = p;
    o->cap = cap;
    return true;
}

// One byte; false when the output cannot grow, which ends a plain byte's
// formatting and the rest of a directive's text.
bool out_byte(format_out *o, char c)
{
    if (o->len >= o->room && !out_grow_room(o, o->len + 8)) return false;
    if (!out_reserve(o, 1)) return false;
    o->p[o->len++] = c;
    return true;
}

// A string argument goes whole or not at all.
void out_string(format_out *o, const char *s, uint64_t n)
{
    if (n == 0) return;
    if (o->len + n > o->room && !out_grow_room(o, o->len + n + 8)) return;
    if (!out_reserve(o, n)) return;
    std::memcpy(o->p + o->len, s, n);
    o->len += n;
}

// n bytes of s, as n calls of out_byte would write them; a run that fits
// the room is copied at once.
bool out_bytes(format_out *o, const char *s, uint64_t n)
{
    if (o->len + n <= o->room && out_reserve(o, n)) {
        std::memcpy(o->p + o->len, s, n);
        o->len += n;
        return true;
    }
    for (uint64_t k = 0; k < n; k++)
        if (!out_byte(o, s[k])) return false;
    return true;
}

void out_directive_text(format_out *o, const char *s, int n)
{
    if (n > 0) out_bytes(o, s, (uint64_t)n);
}

// The arguments of a call after its format, taken in order. One that the
// call does not give reads as integer 0 or float 0.0.
struct format_args {
    const vel_vm_thread *th;
    size_t first;
    int32_t next;
    int32_t count;
};

int32_t next_int(format_args *a)
{
    return a->next < a->count ? vel_param_int_clamped(a->first, a->next++, a->th) : 0;
}

float next_float(format_args *a)
{
    return a->next < a->count ? vel_param_float(a->first, a->next++, a->th) : 0.0f;
}

// One directive as read from the format.
struct directive {
    char flag;  // 0 for none
    char width[3];
    int wlen;
    char prec[4];
    int plen;
    char length;  // 0 for none
    char conv;
};

bool is_flag(char c)
{
    return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a directive after its "%" from f[*i], never past f[n - 1]. False
// when the format ends inside it.
bool read_directive(const char *f, uint64_t n, uint64_t *i, directive *d)
{
    uint64_t k = *i;
    d->flag = 0;
    d->wlen = d->plen = 0;
    d->length = 0;
    if (k < n && is_flag(f[k])) d->flag = f[k++];
    for (; k < n && (is_digit(f[k]) || f[k] == '*'); k++)
        if (d->wlen < (int)sizeof d->width) d->width[d->wlen++] = f[k];
    for (; k < n && (is_digit(f[k]) || f[k] == '*' || f[k] == '.'); k++)
        if (d->plen < (int)sizeof d->prec) d->prec[d->plen++] = f[k];
    if (k < n && (f[k] == 'L' || f[k] == 'h' || f[k] == 'l')) d->length = f[k++];
    if (k >= n) return false;
    d->conv = f[k++];
    *i = k;
    return true;
}

// Expands the kept width or precision characters: every "*" takes the next
// integer argument and stands for its decimal value, so libc is never asked
// for an argument it is not given. Values are bounded like typed ones.
int expand_stars(const char *s, int n, format_args *a, char *out)
{
    int m = 0;
    for (int k = 0; k < n; k++) {
        if (s[k] != '*') {
            out[m++] = s[k];
            continue;
        }
        const int32_t v = std::clamp<int32_t>(next_int(a), -FIELD_MAX, FIELD_MAX);
        m += std::snprintf(out + m, 8, "%d", (int)v);
    }
    out[m] = 0;
    return m;
}

// Appends the decimal digits s (m of them) bounded to FIELD_MAX; a leading
// zero is kept, since right after the flag it is the zero-padding flag.
char *put_field(char *o, const char *s, int m)
{
    int64_t v = 0;
    for (int k = 0; k < m; k++) v = std::min<int64_t>(v * 10 + (s[k] - '0'), FIELD_MAX + 1);
    v = std::min<int64_t>(v, FIELD_MAX);
    if (m > 0 && s[0] == '0') *o++ = '0';
    if (v > 0) o += std::sprintf(o, "%d", (int)v);
    return o;
}

bool all_digits(const char *s, int m)
{
    for (int k = 0; k < m; k++)
        if (!is_digit(s[k])) return false;
    return true;
}

// Rebuilds the directive for snprintf as "%" flag width precision length
// conversion, with the stars expanded. A width or precision that is not a
// plain number after the expansion (such as "5*" with a negative argument)
// gives false: the directive outputs nothing. A negative precision from a
// star means no precision, as in C.
bool rebuild_directive(const directive &d, const char *length, format_args *a, char *rebuilt)
{
    char w[64], p[64];
    const int wm = expand_stars(d.width, d.wlen, a, w);
    const int pm = expand_stars(d.prec, d.plen, a, p);

    char *o = rebuilt;
    *o++ = '%';
    if (d.flag) *o++ = d.flag;

    const bool wneg = wm > 0 && w[0] == '-';
    if (!all_digits(w + wneg, wm - wneg) || (wneg && wm == 1)) return false;
    if (wneg) *o++ = '-';
    o = put_field(o, w + wneg, wm - wneg);

    if (pm > 0) {
        if (p[0] != '.') return false;
        const bool pneg = pm > 1 && p[1] == '-';
        if (!all_digits(p + 1 + pneg, pm - 1 - pneg) || (pneg && pm == 2)) return false;
        if (!pneg) {
            *o++ = '.';
            o = put_field(o, p + 1, pm - 1);
        }
    }
    while (*length) *o++ = *length++;
    *o++ = d.conv;
    *o = 0;
    return true;
}

bool is_int_conv(char c)
{
    return c == 'X' || c == 'c' || c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x';
}

bool is_float_conv(char c)
{
    return c == 'E' || c == 'G' || c == 'e' || c == 'f' || c == 'g';
}

// The call of snprintf for an integer directive with the argument in the
// type the length letter names: the 32-bit value as it is, or widened
// without sign for "l" and "ll", so that "%ld" of -1 gives 4294967295.
int format_int(char *buf, const char *rebuilt, char length, char conv, int32_t v)
{
    const uint32_t u = (uint32_t)v;
    const bool is_signed = conv == 'd' || conv == 'i';
    if (conv == 'c')
        return length == 'l' ? std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (wint_t)u)
                             : std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (int)v);
    if (length == 'l')
        return is_signed ? std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (long)u)
                         : std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (unsigned long)u);
    if (length == 'L')
        return is_signed ? std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (long long)u)
                         : std::snprintf(buf, DIRECTIVE_BUF, rebuilt, (unsigned long long)u);
    return is_signed ? std::snprintf(buf, DIRECTIVE_BUF, rebuilt, v)
                     : std::snprintf(buf, DIRECTIVE_BUF, rebuilt, u);
}

// The length letters as they reach libc: "L" on an integer is spelt "ll";
// a character takes only "l"; a float always goes as a double, so it takes
// none (an "L" would make libc read a long double that is not there).
const char *libc_length(char length, char conv)
{
    if (is_float_conv(conv)) return "";
    if (conv == 'c') return length == 'l' ? "l" : "";
    switch (length) {
    case 'h':
        return "h";
    case 'l':
        return "l";
    case 'L':
        return "ll";
    default:
        return "";
    }
}

// Widths up to this are written by format_plain_int; wider ones go to libc,
// which also cuts them to the directive's buffer.
constexpr int PLAIN_WIDTH_MAX = 20;

// The width of a directive whose width is all digits.
int plain_width(const directive &d)
{
    int width = 0;
    for (int k = 0; k < d.wlen; k++) width = width * 10 + (d.width[k] - '0');
    return width;
}

// The integer directives programs use most, "%d", "%i", "%u", "%x", "%X"
// and "%o" with no flag but "0" or "-", a width of digits and neither
// precision nor length, written without a call of libc: the text is the
// same as snprintf's.
bool is_plain(const directive &d)
{
    if (d.plen || d.length || (d.flag && d.flag != '0' && d.flag != '-')) return false;
    if (!all_digits(d.width, d.wlen) || plain_width(d) > PLAIN_WIDTH_MAX) return false;
    return d.conv == 'd' || d.conv == 'i' || d.conv == 'u' || d.conv == 'x' || d.conv == 'X' ||
           d.conv == 'o';
}

// The text of a directive that is_plain accepts, and its length.
int format_plain_int(char *buf, const directive &d, int32_t v)
{
    const int width = plain_width(d);
    const bool is_signed = d.conv == 'd' || d.conv == 'i';
    const bool negative = is_signed && v < 0;
    uint32_t u = negative ? 0u - (uint32_t)v : (uint32_t)v;
    const uint32_t base = d.conv == 'o' ? 8 : d.conv == 'x' || d.conv == 'X' ? 16 : 10;
    const char *digit_chars = d.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[12];
    int n = 0;
    do {
        digits[n++] = digit_chars[u % base];
        u /= base;
    } while (u);
    const int len = n + (negative ? 1 : 0);
    const int pad = width > len ? width - len : 0;
    int k = 0;
    // Zeros go between the sign and the digits; spaces before both, or after
    // them when the field is left-justified.
    if (d.flag != '-' && d.flag != '0')
        for (int p = 0; p < pad; p++) buf[k++] = ' ';
    if (negative) buf[k++] = '-';
    if (d.flag == '0')
        for (int p = 0; p < pad; p++) buf[k++] = '0';
    while (n) buf[k++] = digits[--n];
    if (d.flag == '-')
        for (int p = 0; p < pad; p++) buf[k++] = ' ';
    buf[k] = 0;
    return k;
}

// Formats the format text f of n bytes with the arguments into o. Every byte
// other than "%" is copied, zero bytes included; directives are read by
// read_directive and dropped when they are not understood.
void format_text(const char *f, uint64_t n, format_args *a, format_out *o, vel_vm *vm)
{
    uint64_t i = 0;
    while (i < n) {
        if (f[i] != '%') {
            // The bytes up to the next directive go as one run.
            const char *pct = static_cast<const char *>(std::memchr(f + i, '%', n - i));
            const uint64_t run = (pct ? (uint64_t)(pct - f) : n) - i;
            if (!out_bytes(o, f + i, run)) return;
            i += run;
            continue;
        }
        i++;
        directive d;
        if (!read_directive(f, n, &i, &d)) return;

        if (d.conv == '%') {
            if (!out_byte(o, '%')) return;
        } else if (is_plain(d)) {
            char buf[DIRECTIVE_BUF];
            out_directive_text(o, buf, format_plain_int(buf, d, next_int(a)));
        } else if (is_int_conv(d.conv) || is_float_conv(d.conv)) {
            char rebuilt[64];
            const char *length = libc_length(d.length, d.conv);
            const bool ok = rebuild_directive(d, length, a, rebuilt);
            char buf[DIRECTIVE_BUF];
            int r;
            if (is_int_conv(d.conv)) {
                const int32_t v = next_int(a);
                r = ok ? format_int(buf, rebuilt, d.length, d.conv, v) : -1;
            } else {
                const float v = next_float(a);
                r = ok ? std::snprintf(buf, sizeof buf, rebuilt, (double)v) : -1;
            }
            // The text ends at its first zero byte (a "%c" of 0 gives none).
            if (r >= 0) out_directive_text(o, buf, (int)std::strlen(buf));
        } else if (d.conv == 's') {
            // Flag, width and precision do not apply to a text, but their
            // stars still take their arguments.
            char scratch[64];
            expand_stars(d.width, d.wlen, a, scratch);
            expand_stars(d.prec, d.plen, a, scratch);
            // A missing argument is no text, not container 0.
            const int32_t t = a->next < a->count ? next_int(a) : -1;
            const vel_vm_container *c = vel_vm_get_container(t, vm);
            if (c && c->data)
                out_string(o, static_cast<const char *>(c->data),
                           vel_vm_get_container_strlen(t, 0, vm));
        }
        // Any other conversion outputs nothing and takes no argument.
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers

void fn_num_to_str(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    const int32_t n = vel_param_int_clamped(first, 0, th);
    vel_vm_container *c = writable_container(n, vm);
    if (!c) return;

    char text[NUMBER_BUF];
    const int r = th->stack_types[first + 1] == VEL_TYPE_INT
                      ? std::snprintf(text, sizeof text, "%d", th->stack[first + 1].i)
                      : std::snprintf(text, sizeof text, "%f", (double)th->stack[first + 1].f);
    if (r <= 0) return;
    const uint64_t len = std::min<uint64_t>((uint64_t)r, sizeof text - 1);

    uint64_t bytes = vel_vm_container_data_bytes(c);
    if (bytes < len) {
        if (!resize_text(n, c, len, vm)) return;
        bytes = len;
    }
    char *d = static_cast<char *>(c->data);
    std::memcpy(d, text, len);
    if (bytes > len) d[len] = 0;
}

void fn_str_to_num(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    const vel_vm_container *c =
        count >= 1 ? vel_vm_get_container(vel_param_int_clamped(first, 0, th), vm) : nullptr;
    const uint64_t bytes = c ? vel_vm_container_data_bytes(c) : 0;
    if (bytes == 0) {
        vel_put_int(0, first, count, th);
        return;
    }
    const char *s = static_cast<const char *>(c->data);
    const uint64_t limit = std::min<uint64_t>(bytes, NUMBER_TEXT_MAX);
    char buf[NUMBER_TEXT_MAX + 1];
    size_t n = 0;
    bool dot = false;
    for (; n < limit && s[n]; n++) {
        buf[n] = s[n];
        if (s[n] == '.') dot = true;
    }
    buf[n] = 0;

    if (dot) {
        vel_put_float(to_float(std::strtod(buf, nullptr)), first, count, th);
        return;
    }
    // Every byte but "-" is taken as a digit, whatever it is, in wrapping
    // 32-bit arithmetic; programs rely on nothing being rejected.
    uint32_t v = 0;
    bool negative = false;
    for (size_t k = 0; k < n; k++) {
        if (buf[k] == '-')
            negative = true;
        else
            v = v * 10u + (uint32_t)((int32_t)(int8_t)buf[k] - 48);
    }
    if (negative) v = 0u - v;
    vel_put_int((int32_t)v, first, count, th);
}

void fn_strcat(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 2) return;
    const text_pair p = read_text_pair(count, first, th);
    vel_vm_container *d = writable_container(p.n1, vm);
    const vel_vm_container *s = vel_vm_get_container(p.n2, vm);
    if (!d || !s) return;

    const uint64_t sbytes = vel_vm_container_data_bytes(s);
    if (p.off2 >= sbytes) return;
    const char *src = static_cast<const char *>(s->data) + p.off2;
    if (*src == 0) return;
    const uint64_t len = text_length(src, sbytes - p.off2);

    // The source bytes are taken before the destination changes: when the
    // two share data, growing or writing the destination would move or
    // overwrite them.
    char *copy = nullptr;
    if (data_overlap(s, d)) {
        copy = static_cast<char *>(bmem_new(len, "fn_strcat"));
        if (!copy) return;
        std::memcpy(copy, src, len);
        src = copy;
    }
    append_text(p.n1, d, p.off1, src, len, vm);
    bmem_free(copy);
}

void fn_strcmp_OR_strstr(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm)
{
    if (count < 2) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const text_pair p = read_text_pair(count, first, th);
    const vel_vm_container *c1 = vel_vm_get_container(p.n1, vm);
    const vel_vm_container *c2 = vel_vm_get_container(p.n2, vm);
    int32_t r = -1;
    c_text t1, t2;
    if (c1 && c2 && read_c_text(c1, p.off1, &t1)) {
        if (read_c_text(c2, p.off2, &t2)) {
            if (fn_num == FN_STRSTR) {
                const char *hit = std::strstr(t1.s, t2.s);
                r = hit ? (int32_t)(hit - t1.s) : -1;
            } else {
                r = std::strcmp(t1.s, t2.s);
            }
            bmem_free(t2.copy);
        }
        bmem_free(t1.copy);
    }
    vel_put_int(r, first, count, th);
}

void fn_strlen(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) {
        vel_put_int(0, first, count, th);
        return;
    }
    const uint64_t offset = count >= 2 ? vel_param_size(first, 1, th) : 0;
    const size_t len = vel_vm_get_container_strlen(vel_param_int_clamped(first, 0, th), offset, vm);
    vel_put_int(len > TEXT_MAX ? INT32_MAX : (int32_t)len, first, count, th);
}

void fn_sprintf(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    // sprintf and fprintf name their target before the format.
    const bool targeted = fn_num == FN_SPRINTF || fn_num == FN_FPRINTF;
    const int32_t fmt_index = targeted ? 1 : 0;
    if (count < fmt_index + 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const vel_vm_container *f =
        vel_vm_get_container(vel_param_int_clamped(first, fmt_index, th), vm);
    if (!f) {
        vel_put_int(-1, first, count, th);
        return;
    }
    int32_t dn = -1;
    vel_vm_container *dest = nullptr;
    if (fn_num == FN_SPRINTF) {
        dn = vel_param_int_clamped(first, 0, th);
        dest = writable_container(dn, vm);
        if (!dest) {
            vel_put_int(-1, first, count, th);
            return;
        }
    }

    format_out o;
    if (dest)
        out_init(&o, vel_vm_container_data_bytes(dest), !(dest->flags & CFLAG_STATIC));
    else
        out_init(&o, OUTPUT_START, true);
    format_args a = {th, first, fmt_index + 1, count};
    format_text(static_cast<const char *>(f->data), vel_vm_container_data_bytes(f), &a, &o, vm);

    int32_t result = (int32_t)o.len;
    switch (fn_num) {
    case FN_SPRINTF: {
        const uint64_t had = vel_vm_container_data_bytes(dest);
        if (o.room > had && !resize_text(dn, dest, o.room, vm)) {
            // Without the room it needed, the output keeps what fitted
            // before it first had to grow.
            o.len = o.fit_len;
            o.room = had;
        }
        char *d = static_cast<char *>(dest->data);
        if (o.len) std::memcpy(d, o.p, o.len);
        if (o.len < o.room) d[o.len] = 0;
        result = (int32_t)o.len;
        break;
    }
    case FN_PRINTF:
        o.p[o.len] = 0;
        std::printf("%s", o.p);
        break;
    case FN_LOGF:
        o.p[o.len] = 0;
        vel_vm_log(o.p, vm);
        break;
    case FN_FPRINTF: {
        const bfs_handle stream = vel_param_int_clamped(first, 0, th);
        result = (int32_t)bfs_write(o.p, 1, o.len, stream);
        // A memory stream may have moved its block while growing.
        fn_file_stream_written(stream, vm);
        break;
    }
    default:
        result = -1;
        break;
    }
    out_free(&o);
    vel_put_int(result, first, count, th);
}

void fn_get_log(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    int32_t r = -1;
    if (vm->log_buffer) {
        // The mutex is recursive: the ring's reader takes it again, and a
        // message of the container store may be logged under it.
        bmutex_lock(&vm->log_mutex);
        if (vm->log_buffer && vm->log_filled > 0) {
            char *text = vel_vm_get_log_text(vm);
            if (text) {
                const int32_t bytes = (int32_t)vm->log_filled + 1;
                r = vel_vm_new_container(-1, bytes, 1, VEL_INT8, text, vm);
                if (r < 0) bmem_free(text);
            }
        }
        bmutex_unlock(&vm->log_mutex);
    }
    vel_put_int(r, first, count, th);
}

void fn_get_system_log(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    int32_t r = -1;
    const char *path = log_get_file();
    const uint64_t size = path ? bfs_get_file_size(path) : 0;
    if (size > 0 && size <= TEXT_MAX) {
        const int32_t n = vel_vm_new_container(-1, (int32_t)size, 1, VEL_INT8, nullptr, vm);
        void *data = vel_vm_get_container_data(n, vm);
        if (data) {
            uint64_t got = 0;
            const bfs_handle h = bfs_open(path, "rb");
            if (h) {
                got = bfs_read(data, 1, size, h);
                bfs_close(h);
            }
            if (got == size)
                r = n;
            else
                vel_vm_remove_container(n, vm);
        }
    }
    vel_put_int(r, first, count, th);
}
