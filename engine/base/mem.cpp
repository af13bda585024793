// bmem: tagged memory blocks on one list, usage accounting and the leak report.
#include "engine/base/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/log.h"

volatile uint64_t bmem_error_size = 0;

namespace {

// The header is 16-byte aligned so that the data after it is aligned for
// SSE loads as well as the system allocator's own blocks are.
static_assert(sizeof(bmem_block) % 16 == 0, "block header must keep data 16-byte aligned");

bmem_block *g_head = nullptr;
bmem_block *g_tail = nullptr;
uint64_t g_in_use = 0;
uint64_t g_peak = 0;

// The list lock. Its critical sections are a few pointer updates (and, for a
// resize, the system's realloc), they never take the lock again and they
// reach no cancellation point, so a small spin lock serves: it costs a
// fraction of a mutex on every allocation, and since the engine only uses
// deferred cancellation a cancelled thread can never stop while holding it.
// A waiter that spins for long yields its processor to the holder.
std::atomic<int> g_lock{0};

inline void lock_list()
{
    for (;;) {
        if (!g_lock.exchange(1, std::memory_order_acquire)) return;
        int spins = 0;
        while (g_lock.load(std::memory_order_relaxed)) {
#if defined(__SSE2__)
            _mm_pause();
#endif
            if (++spins > 256) {
                sched_yield();
                spins = 0;
            }
        }
    }
}

inline void unlock_list()
{
    g_lock.store(0, std::memory_order_release);
}

inline bmem_block *header_of(const void *data)
{
    return reinterpret_cast<bmem_block *>(const_cast<char *>(static_cast<const char *>(data)) -
                                          sizeof(bmem_block));
}

inline void *data_of(bmem_block *b)
{
    return reinterpret_cast<char *>(b) + sizeof(bmem_block);
}

void report_failure(uint64_t size, const char *tag)
{
    log_printf("MEM ALLOC ERROR %d %s\n", (int32_t)size, tag);
    if (bmem_error_size == 0) bmem_error_size = size;
}

void copy_tag_bytes(bmem_block *b, const char *tag)
{
    int i = 0;
    for (; i < 15 && tag[i]; i++) b->tag[i] = tag[i];
    for (; i < 16; i++) b->tag[i] = 0;
}

// GCC names the address checker with a macro, clang only as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define BMEM_ADDRESS_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BMEM_ADDRESS_CHECKER 1
#endif
#endif

// Every allocation copies its tag, so the usual case takes no loop: when
// the 16 bytes from the tag's start lie in one page they can all be read,
// and the bytes from the first zero on (the 16th at the latest) are
// cleared at once. A tag near the end of a page is copied byte by byte, as
// is every tag under the address checker, which would take the read past a
// short name's end for an overflow.
inline void copy_tag(bmem_block *b, const char *tag)
{
#if defined(__SSE2__) && !defined(BMEM_ADDRESS_CHECKER)
    if (((uintptr_t)tag & 4095) <= 4096 - 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tag));
        const unsigned zeros =
            (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) | 0x8000u;
        const int kept = __builtin_ctz(zeros);
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8((char)kept), index);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b->tag), _mm_and_si128(bytes, keep));
        return;
    }
#endif
    copy_tag_bytes(b, tag);
}

void count_in(uint64_t size)
{
    g_in_use += size;
    if (g_in_use > g_peak) g_peak = g_in_use;
}

// Zeroed blocks of at least this many bytes, header included, get pages of
// their own. calloc clears every byte of memory the process has used before
// (after a compilation has freed its tables, a new VM thread's 74 KB stack
// was written whole), and below its own threshold it takes the heap; fresh
// pages are zero until they are written. The symbol tables' 6151 buckets
// (48 KB), the VM's container table and its thread records are such blocks.
// Under the address checker every block stays with the system allocator,
// whose blocks it watches.
#if defined(BMEM_ADDRESS_CHECKER)
constexpr uint64_t MAP_MIN = UINT64_MAX;
#else
constexpr uint64_t MAP_MIN = 32 * 1024;
#endif

// A block that bmem_resize grows to at least this many bytes, header
// included, moves to pages of its own (the system allocator's own threshold
// for such blocks): the bytes it gains are then zero without being
// written, and every later growth moves pages instead of copying bytes.
#if defined(BMEM_ADDRESS_CHECKER)
constexpr uint64_t RESIZE_MAP_MIN = UINT64_MAX;
#else
constexpr uint64_t RESIZE_MAP_MIN = 128 * 1024;
#endif

uint64_t page_bytes()
{
    static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    return page;
}

uint64_t whole_pages(uint64_t bytes)
{
    const uint64_t page = page_bytes();
    return (bytes + page - 1) / page * page;
}

// Fresh zero pages for a block of `total` bytes, header included; null when
// the system has none.
bmem_block *map_block(uint64_t total)
{
    const uint64_t length = whole_pages(total);
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    bmem_block *b = static_cast<bmem_block *>(p);
    b->mapped = length;
    return b;
}

// Hands a block, listed no more, back to wherever it came from.
void release_block(bmem_block *b)
{
    if (b->mapped)
        munmap(b, b->mapped);
    else
        std::free(b);
}

// A block from the system with its size and tag filled in, not yet listed;
// null (after the failure report) when the system has no room. A small
// zeroed block comes from calloc, which skips the clearing of memory the
// system has just handed over; a large one from pages of its own.
bmem_block *make_block(uint64_t size, const char *tag, bool zeroed = false)
{
    // Header plus size must not wrap around: such a request would get a
    // tiny block and the caller would write far past it.
    if (size > UINT64_MAX - sizeof(bmem_block) - 16) {
        report_failure(size, tag);
        return nullptr;
    }
    const uint64_t total = sizeof(bmem_block) + size;
    bmem_block *b;
    if (zeroed && total >= MAP_MIN) {
        b = map_block(total);
    } else {
        b = static_cast<bmem_block *>(zeroed ? std::calloc(1, total) : std::malloc(total));
        if (b) b->mapped = 0;
    }
    if (!b) {
        report_failure(size, tag);
        return nullptr;
    }
    b->size = size;
    copy_tag(b, tag);
    b->next = nullptr;
    return b;
}

// Appends b as the newest block and counts it in; the caller holds the lock.
inline void link_block(bmem_block *b)
{
    b->prev = g_tail;
    if (g_tail)
        g_tail->next = b;
    else
        g_head = b;
    g_tail = b;
    count_in(b->size);
}

// Takes b off the list and counts it out; the caller holds the lock.
inline void unlink_block(bmem_block *b)
{
    g_in_use -= b->size;
    if (b->prev)
        b->prev->next = b->next;
    else
        g_head = b->next;
    if (b->next)
        b->next->prev = b->prev;
    else
        g_tail = b->prev;
}

void *new_block(uint64_t size, const char *tag, bool zeroed = false)
{
    bmem_block *b = make_block(size, tag, zeroed);
    if (!b) return nullptr;
    lock_list();
    link_block(b);
    unlock_list();
    return data_of(b);
}

}  // namespace

void bmem_init()
{
    lock_list();
    g_head = nullptr;
    g_tail = nullptr;
    g_in_use = 0;
    g_peak = 0;
    bmem_error_size = 0;
    unlock_list();
}

void bmem_deinit()
{
    // The lock is static and outlives every start and stop of the engine, so
    // that a restart (or a late free on another thread) never meets a
    // destroyed lock. Nothing else is held.
}

void *bmem_new(uint64_t size, const char *tag)
{
    return new_block(size, tag ? tag : "");
}

void *bmem_new_zeroed(uint64_t size, const char *tag)
{
    return new_block(size, tag ? tag : "", true);
}

void bmem_free(void *data)
{
    if (!data) return;
    bmem_block *b = header_of(data);
    lock_list();
    unlink_block(b);
    unlock_list();
    release_block(b);
}

int bmem_new_pair(uint64_t size_first, uint64_t size_second, const char *tag, void **first,
                  void **second)
{
    *first = nullptr;
    *second = nullptr;
    if (!tag) tag = "";
    bmem_block *a = make_block(size_first, tag);
    if (!a) return -1;
    bmem_block *b = make_block(size_second, tag);
    if (!b) {
        // The first block was never listed: it goes back uncounted, as if
        // the two allocations had failed at the second.
        release_block(a);
        return -1;
    }
    // Listed one after the other, as two calls of bmem_new would list them,
    // under one taking of the lock.
    lock_list();
    link_block(a);
    link_block(b);
    unlock_list();
    *first = data_of(a);
    *second = data_of(b);
    return 0;
}

void bmem_free_pair(void *first, void *second)
{
    if (!first || !second) {
        bmem_free(first);
        bmem_free(second);
        return;
    }
    bmem_block *a = header_of(first);
    bmem_block *b = header_of(second);
    lock_list();
    unlink_block(a);
    unlink_block(b);
    unlock_list();
    release_block(a);
    release_block(b);
}

void *bmem_resize(void *data, uint64_t new_size)
{
    if (!data) return new_block(new_size, "bmem_resize");
    bmem_block *b = header_of(data);
    const uint64_t old_size = b->size;
    if (new_size == old_size) return data;
    if (new_size > UINT64_MAX - sizeof(bmem_block) - 16) return nullptr;

    // The block moves inside the lock: its neighbours' links must never
    // point at freed memory while another thread walks or edits the list.
    lock_list();
    const uint64_t old_mapped = b->mapped;
    bmem_block *nb;
    const uint64_t total = sizeof(bmem_block) + new_size;
    if (old_mapped) {
        // Pages of its own are moved, not copied, and the pages added are
        // fresh zero ones.
        const uint64_t length = whole_pages(total);
        void *p = length == old_mapped ? b : mremap(b, old_mapped, length, MREMAP_MAYMOVE);
        nb = p == MAP_FAILED ? nullptr : static_cast<bmem_block *>(p);
        if (nb) nb->mapped = length;
    } else if (new_size > old_size && total >= RESIZE_MAP_MIN) {
        nb = map_block(total);
        if (nb) {
            const uint64_t length = nb->mapped;
            std::memcpy(nb, b, sizeof(bmem_block) + old_size);
            nb->mapped = length;
            std::free(b);
        }
    } else {
        nb = static_cast<bmem_block *>(std::realloc(b, sizeof(bmem_block) + new_size));
    }
    if (!nb) {
        unlock_list();
        return nullptr;
    }
    nb->size = new_size;
    if (nb->prev)
        nb->prev->next = nb;
    else
        g_head = nb;
    if (nb->next)
        nb->next->prev = nb;
    else
        g_tail = nb;
    g_in_use -= old_size;
    count_in(new_size);
    unlock_list();

    char *d = static_cast<char *>(data_of(nb));
    if (new_size > old_size) {
        // Pages of its own are fresh beyond what the block had mapped
        // before (a shrink keeps the old bytes of its last page); a block
        // that has just moved to them has only fresh bytes past its data.
        uint64_t end = new_size;
        if (nb->mapped) {
            const uint64_t kept = old_mapped ? old_mapped - sizeof(bmem_block) : old_size;
            if (kept < end) end = kept;
        }
        if (end > old_size) std::memset(d + old_size, 0, end - old_size);
    }
    return d;
}

int bmem_is_block(const void *data)
{
    if (!data) return 0;
    int found = 0;
    lock_list();
    for (bmem_block *b = g_head; b && !found; b = b->next)
        if (data_of(b) == data) found = 1;
    unlock_list();
    return found;
}

char *bmem_strdup(const char *text)
{
    if (!text) return nullptr;
    const uint64_t n = std::strlen(text) + 1;
    char *d = static_cast<char *>(new_block(n, "bmem_strdup"));
    if (d) std::memcpy(d, text, n);
    return d;
}

const char *bmem_get_name(const void *data)
{
    return data ? header_of(data)->tag : nullptr;
}

uint64_t bmem_get_usage()
{
    return g_in_use;
}

uint64_t bmem_get_peak()
{
    return g_peak;
}

void bmem_zero(void *data)
{
    if (data) std::memset(data, 0, header_of(data)->size);
}

// Runs alone at shutdown and takes no lock: it logs, and the log must never
// wait for the memory lock while the memory lock waits for the log.
int bmem_free_all()
{
    if (g_head) {
        log_printf("MEMORY CLEANUP (DYNAMIC)\n");
        int listed = 0;
        for (bmem_block *b = g_head; b && listed < 10; b = b->next, listed++)
            log_printf("FREE %d %s\n", (int32_t)b->size, b->tag);
        bmem_block *b = g_head;
        while (b) {
            bmem_block *next = b->next;
            release_block(b);
            b = next;
        }
        g_head = nullptr;
        g_tail = nullptr;
    }
    // The whole value: a peak above 2 GB must not read as a negative number.
    log_printf("Max memory used: %llu\n", (unsigned long long)g_peak);
    int leaked = 0;
    if (g_in_use != 0) {
        log_printf("Not freed: %llu\n", (unsigned long long)g_in_use);
        leaked = 1;
    }
    return leaked;
}

void bmem_copy(void *dest, const void *src, uint64_t count)
{
    if (dest && src && count) std::memmove(dest, src, count);
}

void bmem_strcat(char *dest, const char *src)
{
    if (dest && src) std::strcat(dest, src);
}

int bmem_cmp(const void *a, const void *b, uint64_t count)
{
    if (!a || !b || count == 0) return 0;
    int r = std::memcmp(a, b, count);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint64_t bmem_strlen(const char *text)
{
    return text ? std::strlen(text) : 0;
}

uint64_t bmem_strlen_utf16(const uint16_t *text)
{
    uint64_t n = 0;
    if (text)
        while (text[n]) n++;
    return n;
}

uint64_t bmem_strlen_utf32(const uint32_t *text)
{
    uint64_t n = 0;
    if (text)
        while (text[n]) n++;
    return n;
}

int bmem_strcat_bounded(char *dest, uint64_t dest_size, const char *src)
{
    if (!dest || !src || dest_size == 0) return 1;
    const char *end = static_cast<const char *>(std::memchr(dest, 0, dest_size));
    if (!end) return 1;
    uint64_t w = (uint64_t)(end - dest);
    for (uint64_t r = 0; w < dest_size; r++, w++) {
        dest[w] = src[r];
        if (src[r] == 0) return 0;
    }
    dest[dest_size - 1] = 0;
    return 1;
}

// Each channel sits in a 16-bit lane after masking (red and blue of the
// 0x00FF00FF mask, green shifted down); no product of a channel and a
// weight, nor the sum of the two weighted channels, exceeds 16 bits, since
// the weights sum to 256. So 16-bit lane multiplies give exactly blend's
// 32-bit arithmetic.
void blend_row(uint32_t *dst, const uint32_t *src, int64_t n, int32_t opacity)
{
    if (n <= 0 || opacity <= 0) return;
    if (opacity >= 255) {
        bmem_copy(dst, src, (uint64_t)n * sizeof(uint32_t));
        return;
    }
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i mask_rb = _mm_set1_epi32(0x00FF00FF);
    const __m128i mask_low = _mm_set1_epi32(0x000000FF);
    const __m128i mask_g = _mm_set1_epi32(0x0000FF00);
    const __m128i a = _mm_set1_epi16((int16_t)opacity);
    const __m128i w = _mm_set1_epi16((int16_t)(256 - opacity));
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d_g = _mm_and_si128(_mm_srli_epi32(d, 8), mask_low);
        const __m128i s_g = _mm_and_si128(_mm_srli_epi32(s, 8), mask_low);
        __m128i rb = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(s, mask_rb), a),
                                   _mm_mullo_epi16(_mm_and_si128(d, mask_rb), w));
        __m128i g = _mm_add_epi16(_mm_mullo_epi16(s_g, a), _mm_mullo_epi16(d_g, w));
        rb = _mm_and_si128(_mm_srli_epi32(rb, 8), mask_rb);
        g = _mm_and_si128(g, mask_g);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_or_si128(rb, g));
    }
#endif
    for (; i < n; i++)
        dst[i] = blend(dst[i], src[i], opacity);
}
