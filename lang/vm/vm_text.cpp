// Text drawing: UTF-8 decoding into the VM's code buffer, layout into
// lines with optional breaking at a maximum width, alignment, and drawing
// glyph by glyph through the image routine.
#include "lang/vm/vm_text.h"

#include "engine/base/mem.h"
#include "engine/base/text.h"
#include "engine/base/thread.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_image.h"

namespace {

constexpr uint32_t LINE_FEED = 10;
constexpr uint32_t SPACE = 32;

// Makes room for at least n records of size bytes in *buf, doubling from
// one record; false when the block cannot be made or grown.
bool reserve(void **buf, uint64_t n, uint64_t size)
{
    uint64_t cap = *buf ? bmem_get_size(*buf) / size : 0;
    if (n <= cap) return true;
    if (cap == 0) cap = 1;
    while (cap < n)
        cap *= 2;
    void *p = *buf ? bmem_resize(*buf, cap * size) : bmem_new(cap * size, "vel_vm_gfx_draw_text");
    if (!p) return false;
    *buf = p;
    return true;
}

// The bytes the sequence starting with lead byte b takes, as the decoder
// reads it.
int32_t encoded_length(uint8_t b)
{
    if (b < 0xC0 || b >= 0xF8) return 1;
    return b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
}

struct glyph {
    const vel_vm_font *slot;
    int32_t font;
    int32_t xsize, ysize;
};

// The glyph of a code: its slot and size; size 0 by 0 when no slot covers
// the code or its font container is missing.
glyph find_glyph(uint32_t code, vel_vm *vm)
{
    glyph g = {nullptr, -1, 0, 0};
    const vel_vm_font *f = vel_vm_get_font(code, vm);
    if (!f) return g;
    const vel_vm_container *c = vel_vm_get_container(f->font, vm);
    if (!c) return g;
    g.slot = f;
    g.font = f->font;
    g.xsize = f->xchars > 0 ? c->xsize / f->xchars : 0;
    g.ysize = f->ychars > 0 ? c->ysize / f->ychars : 0;
    return g;
}

// Break classes: 1 breaks before the character, 2 at the last candidate.
int break_class(uint32_t code)
{
    if (code > 95) return 2;
    if ((code >= 2 && code <= 11) || code == 15 || (code >= 28 && code <= 30) ||
        (code >= 59 && code <= 62) || (code >= 91 && code <= 95))
        return 1;
    return 2;
}

inline bool break_candidate(uint32_t code)
{
    return code <= 46 || (code >= 58 && code <= 64);
}

// Lays out the n decoded codes into vm->draw_text_buf2. Returns the number
// of lines, or -1 when the line table cannot grow.
int64_t layout(const uint32_t *codes, int64_t n, int32_t max_width, int32_t *total_w,
               int32_t *total_h, vel_vm *vm)
{
    const int32_t space_h = find_glyph(SPACE, vm).ysize;
    int64_t lines = 0, start = 0;
    int32_t w = 0, h = 0;
    // The remembered break candidate of the current line: the index after it
    // and the line's size before it; cand < 0 when the line has none.
    int64_t cand = -1;
    int32_t cand_w = 0, cand_h = 0;
    *total_w = *total_h = 0;
    auto close = [&](int64_t end, int64_t next) -> bool {
        if (!reserve(&vm->draw_text_buf2, (uint64_t)lines + 1, sizeof(vel_vm_text_line)))
            return false;
        if (h < space_h) h = space_h;
        vel_vm_text_line *l = static_cast<vel_vm_text_line *>(vm->draw_text_buf2) + lines++;
        l->start = start;
        l->end = end;
        l->xsize = w;
        l->ysize = h;
        if (w > *total_w) *total_w = w;
        *total_h += h;
        start = next;
        w = h = 0;
        cand = -1;
        return true;
    };
    for (int64_t j = 0; j <= n; j++) {
        const uint32_t code = j < n ? codes[j] : LINE_FEED;
        if (code == LINE_FEED) {
            if (!close(j, j + 1)) return -1;
            continue;
        }
        const glyph g = find_glyph(code, vm);
        if (max_width <= 0) {
            w += g.xsize;
            if (g.ysize > h) h = g.ysize;
            continue;
        }
        if (break_candidate(code)) {
            cand = j + 1;
            cand_w = w;
            cand_h = h;
        }
        if ((int64_t)w + g.xsize <= max_width) {
            w += g.xsize;
            if (g.ysize > h) h = g.ysize;
            continue;
        }
        // A glyph wider than the limit by itself overflows its line.
        if (g.xsize > max_width) continue;
        if (break_class(code) == 1) {
            // The line ends before this character, which begins the next.
            if (!close(j, j)) return -1;
            j--;
        } else if (cand >= 0) {
            // The line ends after the candidate, whose glyph is not counted;
            // the characters after it are measured again on the next line.
            const int64_t next = cand;
            w = cand_w;
            h = cand_h;
            if (!close(next, next)) return -1;
            j = next - 1;
        } else {
            w += g.xsize;
            if (g.ysize > h) h = g.ysize;
        }
    }
    return lines;
}

} // namespace

void vel_vm_gfx_draw_text(const uint8_t *text, int64_t count, int32_t flags, uint32_t color,
                          int32_t max_width, int32_t *xsize_out, float x, float y, float z,
                          int32_t *ysize_out, int32_t measure_only, vel_vm *vm)
{
    if (!vm) return;
    if (!xsize_out && !ysize_out && vm->transp == 0) return;
    if (xsize_out) *xsize_out = 0;
    if (ysize_out) *ysize_out = 0;
    // The buffers belong to the VM, not to a thread: two threads printing at
    // once take turns.
    bmutex_lock(&vm->text_mutex);
    int64_t n = 0;
    int64_t pos = 0;
    bool ok = true;
    while (text && pos < count && text[pos] != 0) {
        const int64_t left = count - pos;
        if (encoded_length(text[pos]) > left) break;
        uint32_t code = 0;
        const int32_t len =
            utf8_char_to_utf32_limited(reinterpret_cast<const char *>(text + pos), left, &code);
        if (len == 0 || code == 0) break;
        if (!reserve(&vm->draw_text_buf1, (uint64_t)n + 1, sizeof(uint32_t))) {
            ok = false;
            break;
        }
        static_cast<uint32_t *>(vm->draw_text_buf1)[n++] = code;
        pos += len;
    }
    // A first call with empty text still needs a code buffer to lay out from.
    if (ok && !reserve(&vm->draw_text_buf1, 1, sizeof(uint32_t))) ok = false;
    if (!ok) {
        bmutex_unlock(&vm->text_mutex);
        return;
    }
    const uint32_t *codes = static_cast<const uint32_t *>(vm->draw_text_buf1);
    int32_t total_w = 0, total_h = 0;
    const int64_t lines = layout(codes, n, max_width, &total_w, &total_h, vm);
    if (lines < 0) {
        bmutex_unlock(&vm->text_mutex);
        return;
    }
    if (xsize_out) *xsize_out = total_w;
    if (ysize_out) *ysize_out = total_h;
    if (vm->transp == 0 || measure_only || lines == 0) {
        bmutex_unlock(&vm->text_mutex);
        return;
    }
    float line_top = y - (float)(total_h / 2);
    if (flags & VEL_TEXT_BOTTOM)
        line_top = y - (float)total_h;
    else if (flags & VEL_TEXT_TOP)
        line_top = y;
    const vel_vm_text_line *table = static_cast<const vel_vm_text_line *>(vm->draw_text_buf2);
    for (int64_t l = 0; l < lines; l++) {
        const vel_vm_text_line &line = table[l];
        float pen = x - (float)(line.xsize / 2);
        if (flags & VEL_TEXT_RIGHT)
            pen = x - (float)line.xsize;
        else if (flags & VEL_TEXT_LEFT)
            pen = x;
        for (int64_t k = line.start; k < line.end && k < n; k++) {
            const glyph g = find_glyph(codes[k], vm);
            if (!g.slot || g.slot->xchars <= 0) continue;
            const uint32_t i = codes[k] - g.slot->first_char;
            const uint32_t xc = (uint32_t)g.slot->xchars;
            vel_vm_gfx_draw_container(g.font, g.xsize * (int32_t)(i % xc),
                                      g.ysize * (int32_t)(i / xc), g.xsize, g.ysize, color, pen,
                                      line_top + (float)(line.ysize - g.ysize), z, (float)g.xsize,
                                      (float)g.ysize, vm);
            pen += (float)g.xsize;
        }
        line_top += (float)line.ysize;
    }
    bmutex_unlock(&vm->text_mutex);
}
