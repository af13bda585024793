// list: one text buffer and one index of offsets make a list of short texts.
#include "engine/base/list.h"

#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"

namespace {

constexpr uint64_t TEXT_START_SIZE = 4096;
constexpr uint64_t INDEX_START_SIZE = 512;

// Offsets are signed 32-bit, so the byte after the last item must stay at or
// below this.
constexpr uint64_t MAX_TEXT_END = INT32_MAX;

inline bool usable(const list_data *l)
{
    return l && l->text && l->index;
}

inline bool valid_item(const list_data *l, int32_t i)
{
    return usable(l) && i >= 0 && i < l->count;
}

inline int32_t attr_at(const list_data *l, int32_t offset)
{
    return (unsigned char)l->text[offset] & 0x7F;
}

inline const signed char *text_at(const list_data *l, int32_t offset)
{
    return reinterpret_cast<const signed char *>(l->text + offset + 1);
}

// 1 when the item at offset q belongs before the item at offset p, p being
// the earlier of the two: the order that every sort step and
// list_compare_items follow.
int belongs_after(const list_data *l, int32_t p, int32_t q)
{
    const int32_t ap = attr_at(l, p);
    const int32_t aq = attr_at(l, q);
    if (ap != aq) return aq == 1;
    const signed char *s = text_at(l, p);
    const signed char *t = text_at(l, q);
    for (;; s++, t++) {
        // A text that is the start of the other goes first. The terminator
        // is not compared as a byte, or every byte from 0x80 up would sort
        // before it.
        if (*s == 0 || *t == 0) return *t == 0 && *s != 0;
        if (*s != *t) return *t < *s;
    }
}

void bubble_sort(list_data *l)
{
    int32_t *idx = l->index;
    const int32_t last = l->count - 1;
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int32_t k = 0; k < last; k++) {
            if (belongs_after(l, idx[k], idx[k + 1])) {
                const int32_t t = idx[k];
                idx[k] = idx[k + 1];
                idx[k + 1] = t;
                swapped = true;
            }
        }
    }
}

// Stable bottom-up merge sort of a[0..n) by the list's order, with b as
// scratch of the same length. Returns the array that holds the result.
int32_t *merge_sort(const list_data *l, int32_t *a, int32_t *b, int32_t n)
{
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            const int64_t mid = lo + width < n ? lo + width : n;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, k = lo;
            // The right run wins only when its item belongs strictly before,
            // so equal items keep their order.
            while (i < mid && j < hi)
                b[k++] = belongs_after(l, a[i], a[j]) ? a[j++] : a[i++];
            while (i < mid)
                b[k++] = a[i++];
            while (j < hi)
                b[k++] = a[j++];
        }
        int32_t *t = a;
        a = b;
        b = t;
    }
    return a;
}

// Sorting by repeated neighbour swaps takes quadratic time, which a file
// browser with thousands of names feels. When no more than one attribute
// besides 1 is present the order ranks every pair of items, and the swaps
// end in the one stable sorted arrangement, which a merge sort finds
// directly. Returns false, with the index untouched, when several other
// attributes are present (items of different ones keep their order, which
// is no ranking) or no scratch memory is available; the caller then sorts
// by swaps.
bool sort_by_ranking(list_data *l)
{
    const int32_t n = l->count;
    int32_t other = -1;
    for (int32_t k = 0; k < n; k++) {
        const int32_t a = attr_at(l, l->index[k]);
        if (a == 1) continue;
        if (other < 0)
            other = a;
        else if (a != other)
            return false;
    }

    int32_t *work = bmem_new_array<int32_t>((uint64_t)n * 2, "list_sort");
    if (!work) return false;
    std::memcpy(work, l->index, (uint64_t)n * sizeof(int32_t));
    const int32_t *sorted = merge_sort(l, work, work + n, n);
    std::memcpy(l->index, sorted, (uint64_t)n * sizeof(int32_t));
    bmem_free(work);
    return true;
}

void swap_items(int32_t i, int32_t j, list_data *l)
{
    const int32_t t = l->index[i];
    l->index[i] = l->index[j];
    l->index[j] = t;
    // The selection stays on the item it was on, whichever of the two.
    if (l->selected == i)
        l->selected = j;
    else if (l->selected == j)
        l->selected = i;
}

} // namespace

int list_init(list_data *list)
{
    if (!list) return -1;
    list->text = static_cast<char *>(bmem_new(TEXT_START_SIZE, "list_init"));
    list->index = static_cast<int32_t *>(bmem_new(INDEX_START_SIZE, "list_init"));
    list->count = 0;
    list->selected = -1;
    list->scroll = 0;
    if (!list->text || !list->index) {
        // The allocator has logged the failure; a list without buffers
        // ignores every operation.
        list_close(list);
        return -1;
    }
    list->index[0] = 0;
    return 0;
}

void list_close(list_data *list)
{
    if (!list) return;
    bmem_free(list->text);
    bmem_free(list->index);
    list->text = nullptr;
    list->index = nullptr;
}

int list_add_item(const char *text, int32_t attr, list_data *list)
{
    if (!usable(list)) return -1;
    if (!text) {
        log_printf("list_add_item: no text\n");
        return -1;
    }
    if (list->count < 0) list->count = 0;
    if (list->count == 0) list->index[0] = 0;
    const uint64_t offset = (uint64_t)list->index[list->count];
    const uint64_t n = std::strlen(text);

    // The offset after the item must still fit the 32-bit index.
    if (n > MAX_TEXT_END || offset + n + 2 > MAX_TEXT_END) {
        log_printf("list_add_item: list full, item of %d bytes refused\n", (int32_t)n);
        return -1;
    }

    // Every buffer is grown before anything is written, so that a failed
    // growth refuses only this item and keeps the list whole.
    uint64_t text_size = bmem_get_size(list->text);
    uint64_t new_text_size = text_size;
    while (offset + n + 2 >= new_text_size)
        new_text_size *= 2;
    if (new_text_size != text_size) {
        char *t = static_cast<char *>(bmem_resize(list->text, new_text_size));
        if (!t) {
            log_printf("list_add_item: text buffer cannot grow to %d bytes\n",
                       (int32_t)new_text_size);
            return -1;
        }
        list->text = t;
    }

    // The index is doubled when the count reaches a quarter of its entries,
    // which always leaves room for the end offset.
    const uint64_t index_size = bmem_get_size(list->index);
    if ((uint64_t)list->count + 1 >= index_size / 8) {
        int32_t *x = static_cast<int32_t *>(bmem_resize(list->index, index_size * 2));
        if (!x) {
            log_printf("list_add_item: index cannot grow to %d bytes\n",
                       (int32_t)(index_size * 2));
            return -1;
        }
        list->index = x;
    }

    list->text[offset] = (char)((attr & 0x7F) | 0x80);
    std::memcpy(list->text + offset + 1, text, n + 1);
    list->count++;
    list->index[list->count] = (int32_t)(offset + n + 2);
    return 0;
}

void list_delete_item(int32_t i, list_data *list)
{
    if (!valid_item(list, i)) return;
    int32_t *idx = list->index;
    const int32_t b = idx[i];
    // The stored length is taken from the text, not from the next entry:
    // after a sort the neighbours in the index are not neighbours in the
    // buffer.
    const int32_t m = 1 + (int32_t)std::strlen(list->text + b + 1);
    const int32_t end = idx[list->count];
    const int32_t from = b + m + 1;
    std::memmove(list->text + b, list->text + from, (size_t)(end - from));

    for (int32_t k = 0; k <= list->count; k++)
        if (idx[k] > b) idx[k] -= m + 1;
    std::memmove(idx + i, idx + i + 1, (size_t)(list->count - i) * sizeof(int32_t));

    list->count--;
    if (list->count < 0) list->count = 0;
    if (list->selected >= list->count) list->selected = list->count - 1;
}

const char *list_get_item(int32_t i, list_data *list)
{
    if (!valid_item(list, i)) return nullptr;
    return list->text + list->index[i] + 1;
}

int32_t list_get_attr(int32_t i, list_data *list)
{
    if (!valid_item(list, i)) return 0;
    return attr_at(list, list->index[i]);
}

int32_t list_get_selected(list_data *list)
{
    return usable(list) ? list->selected : 0;
}

void list_set_selected(int32_t i, list_data *list)
{
    if (usable(list)) list->selected = i;
}

void list_reset_selection(list_data *list)
{
    if (usable(list)) list->selected = -1;
}

void list_clear(list_data *list)
{
    if (usable(list)) list->count = 0;
}

void list_reset(list_data *list)
{
    if (!usable(list)) return;
    list->count = 0;
    list->scroll = 0;
}

void list_move_item_up(int32_t i, list_data *list)
{
    if (!valid_item(list, i) || i == 0) return;
    swap_items(i, i - 1, list);
}

void list_move_item_down(int32_t i, list_data *list)
{
    if (!valid_item(list, i) || i == list->count - 1) return;
    swap_items(i, i + 1, list);
}

int list_compare_items(int32_t i, int32_t j, list_data *list)
{
    if (!valid_item(list, i) || !valid_item(list, j)) return 0;
    return belongs_after(list, list->index[i], list->index[j]);
}

void list_sort(list_data *list)
{
    if (!usable(list) || list->count < 2) return;
    if (!sort_by_ranking(list)) bubble_sort(list);
}
