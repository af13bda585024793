// bmem: the engine's tagged memory blocks, leak report and small string helpers.
//
// Every block carries a header just before the bytes handed out: its size,
// the allocating function's name (tag) and links into one list of all live
// blocks, oldest first. The list lets the engine tell any block's size,
// count the bytes in use and their peak, and list what is still alive at
// shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

struct alignas(16) bmem_block {
    uint64_t size;       // bytes the caller asked for, header not counted
    char tag[16];        // first 15 characters of the allocator's name, terminated
    bmem_block *next;    // next newer block, null for the newest
    bmem_block *prev;    // next older block, null for the oldest
    uint64_t mapped;     // length of the block's own pages from the system, 0 for none
};

// Size of the first allocation that failed since the window manager last
// reported one; 0 when none is pending.
extern volatile uint64_t bmem_error_size;

void bmem_init();
void bmem_deinit();

void *bmem_new(uint64_t size, const char *tag);
// A block whose bytes are all 0. A large one gets pages of its own from the
// system, which are zero without being written: pages that a table never
// reaches are never touched, and growing the block with bmem_resize moves
// its pages instead of copying and clearing bytes.
void *bmem_new_zeroed(uint64_t size, const char *tag);
void bmem_free(void *data);
void *bmem_resize(void *data, uint64_t new_size);
char *bmem_strdup(const char *text);
// Two blocks with one tag, made and listed as two calls of bmem_new in
// this order would make them, but with one taking of the list lock: for
// records that always come with a second block (a container and its
// elements). 0 with both addresses set, or -1 with both null after the
// failure report of the block the system refused; nothing stays allocated.
int bmem_new_pair(uint64_t size_first, uint64_t size_second, const char *tag, void **first,
                  void **second);
// Frees both blocks as two calls of bmem_free would, with one taking of the
// list lock; a null address is ignored.
void bmem_free_pair(void *first, void *second);
// In line: arrays ask their length of it on every access.
inline uint64_t bmem_get_size(const void *data)
{
    return data ? (static_cast<const bmem_block *>(data) - 1)->size : 0;
}
// 1 when data is the start of a live engine block, else 0 (null included).
// It walks the list of blocks: for checks where a caller's pointer must be
// one, not for inner loops.
int bmem_is_block(const void *data);
const char *bmem_get_name(const void *data);
uint64_t bmem_get_usage();
uint64_t bmem_get_peak();
void bmem_zero(void *data);
int bmem_free_all();

void bmem_copy(void *dest, const void *src, uint64_t count);
void bmem_strcat(char *dest, const char *src);
int bmem_cmp(const void *a, const void *b, uint64_t count);
uint64_t bmem_strlen(const char *text);
uint64_t bmem_strlen_utf16(const uint16_t *text);
uint64_t bmem_strlen_utf32(const uint32_t *text);
int bmem_strcat_bounded(char *dest, uint64_t dest_size, const char *src);

// Mixes colour c2 over c1 (0x00BBGGRR) with opacity 0..255. Inline because
// the drawing code calls it per pixel.
inline uint32_t blend(uint32_t c1, uint32_t c2, int32_t opacity)
{
    if (opacity <= 0) return c1;
    if (opacity >= 255) return c2;
    const uint32_t a = (uint32_t)opacity;
    const uint32_t w = 256 - a;
    const uint32_t rb = (((c2 & 0x00FF00FFu) * a + (c1 & 0x00FF00FFu) * w) >> 8) & 0x00FF00FFu;
    const uint32_t g = (((c1 & 0x0000FF00u) * w + (c2 & 0x0000FF00u) * a) >> 8) & 0x0000FF00u;
    return rb | g;
}

// Mixes the n colours of src over those of dst with one opacity:
// dst[i] = blend(dst[i], src[i], opacity), four pixels at a time in vector
// code whatever the caller's build. The two rows are the same or do not
// overlap.
void blend_row(uint32_t *dst, const uint32_t *src, int64_t n, int32_t opacity);

// Allocates an array of n records of type T, tagged with the caller's name.
template <typename T>
inline T *bmem_new_array(uint64_t n, const char *tag)
{
    if (n > UINT64_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(bmem_new(n * sizeof(T), tag));
}

// The same with every byte 0 (see bmem_new_zeroed).
template <typename T>
inline T *bmem_new_array_zeroed(uint64_t n, const char *tag)
{
    if (n > UINT64_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(bmem_new_zeroed(n * sizeof(T), tag));
}
