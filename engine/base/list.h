// list: the string list behind list widgets and the file browser.
//
// All texts live one after another in one growing text buffer; an index of
// offsets reaches them, so a list of thousands of names costs two blocks.
// Each item is stored as one attribute byte (attribute OR 0x80, never 0), the
// text and a terminating 0. Index entry k holds the offset of item k's
// attribute byte; the entry after the last item holds the offset where the
// next item will go. Sorting reorders the index only.
#pragma once

#include <cstdint>

struct list_data {
    char *text;       // the items one after another (memory-manager block)
    int32_t *index;   // offsets of the items, plus the end offset (memory-manager block)
    int32_t count;    // number of items
    int32_t selected; // index of the selected item, -1 when none
    int32_t scroll;   // first visible item, kept for the widget
};

// Starts an empty list with 4096 bytes of text and 512 bytes of index.
// Returns 0, or -1 when a buffer cannot be allocated (the list then has no
// buffers and every operation on it does nothing).
int list_init(list_data *list);
// Frees both buffers and sets them to null; the record itself is the caller's.
void list_close(list_data *list);

// Appends an item with an attribute of 0 to 127. Returns 0, or -1 when the
// item is refused (no buffers, no text, a buffer cannot grow, or the list
// would outgrow its 32-bit offsets); a refusal leaves the list as it was.
int list_add_item(const char *text, int32_t attr, list_data *list);
// Removes item i (0 to count - 1); the selection stays below count.
void list_delete_item(int32_t i, list_data *list);

// The item's text, or null for a bad index or a list without buffers.
const char *list_get_item(int32_t i, list_data *list);
// The item's attribute (0 to 127), 0 for a bad index.
int32_t list_get_attr(int32_t i, list_data *list);

int32_t list_get_selected(list_data *list);
void list_set_selected(int32_t i, list_data *list);
void list_reset_selection(list_data *list);

// Removes every item and keeps the buffers.
void list_clear(list_data *list);
// Removes every item and scrolls back to the top.
void list_reset(list_data *list);

// Swap item i with its neighbour; the selection stays on the item it was on.
void list_move_item_up(int32_t i, list_data *list);
void list_move_item_down(int32_t i, list_data *list);

// 1 when item i belongs after item j in the sort order, else 0. The order:
// attribute-1 items before items of any other attribute (other differing
// attributes keep their order); equal attributes compare the texts byte by
// byte as signed 8-bit numbers (bytes from 0x80 up come first), and a text
// that is the start of the other comes first.
int list_compare_items(int32_t i, int32_t j, list_data *list);
// Sorts the items by that order. Items the order treats as equal keep their
// order; the texts do not move and the selection is not adjusted.
void list_sort(list_data *list);
