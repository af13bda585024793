// Whole-container changes: element type conversion in place, zlib packing
// into an INT8 container and back, and rotation by quarter turns.
#include "lang/vm/vm_convert.h"

#include <cfloat>
#include <cstring>
#include <limits>
#include <type_traits>
#include <zlib.h>

#include "engine/base/mem.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_element.h"
#include "lang/vm/vm_log.h"

namespace {

// Packed containers: a 32-byte header (xsize, ysize and the type code,
// little-endian) followed by a zlib stream of the data.
constexpr uint32_t PACK_HEADER = 32;
constexpr uint32_t PACK_XSIZE = 0;
constexpr uint32_t PACK_XSIZE_HIGH = 4;
constexpr uint32_t PACK_YSIZE = 8;
constexpr uint32_t PACK_YSIZE_HIGH = 12;
constexpr uint32_t PACK_TYPE = 16;

// Packing feeds its input, and grows its output, in pieces of this many
// bytes, so memory use stays close to the result's size.
constexpr uint32_t ZLIB_PIECE = 16384;

// Unpacking feeds the stream, which is in memory already, in pieces as large
// as zlib's counters take: inflate copies the last 32 KB of output into its
// window every time it returns, which in 16 KB pieces costs a tenth of the
// time.
constexpr uint32_t INFLATE_PIECE = 1u << 30;

// No deflate stream expands more than this: the densest code spends two
// bits on a 258-byte match. A header that promises more bytes than its
// stream can give is refused before anything is allocated for it.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

// Elements are addressed by int32 indexes throughout the VM.
constexpr int64_t MAX_ELEMENTS = INT32_MAX;

// Rotation works on square tiles so that both the reads and the writes
// stay within a few cache lines at a time.
constexpr int64_t ROTATE_TILE = 32;

// The element count of a container whose header is sane: sizes at least 1,
// size equal to xsize * ysize, within the int32 range, and a known type.
// 0 otherwise.
int64_t element_count(const vel_vm_container *c)
{
    if (c->xsize < 1 || c->ysize < 1 || vel_vm_element_size(c->type) == 0) return 0;
    const int64_t count = (int64_t)c->xsize * c->ysize;
    if (count > MAX_ELEMENTS || count != c->size) return 0;
    return count;
}

// Every change of a container's data, size or type must reach the screen's
// cached pointer and size, or drawing would go on writing into the old block.
void data_changed(int32_t number, vel_vm *vm)
{
    vel_vm_container_changed(number, vm);
}

// ---------------------------------------------------------------------------
// Type conversion

// One element converted: integers keep their value (narrower ones the low
// bits), floats are truncated toward zero into integers (into INT8 and
// INT16 through INT32, as everywhere else in the VM), integers become floats
// by conversion, and a double too large for a float becomes an infinity.
template <typename D, typename S> D convert_value(S v)
{
    if constexpr (std::is_floating_point_v<S>) {
        if constexpr (std::is_same_v<D, float>) {
            const double d = v;
            if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
            if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
            return (float)d;
        } else if constexpr (std::is_floating_point_v<D>) {
            return (D)v;
        } else if constexpr (sizeof(D) == 8) {
            return (D)double_to_int64_saturated(v);
        } else {
            return (D)double_to_int_saturated(v);
        }
    } else {
        return (D)v;
    }
}

// Converts count elements in place. Widening runs from the last element
// down, so that a wider element never overwrites one not yet read;
// narrowing (or equal widths) runs from the first up for the same reason.
// The bytes are moved with memcpy: the block is read as one type and
// written as another.
template <typename D, typename S> void convert_elements(uint8_t *data, int64_t count)
{
    if (sizeof(D) > sizeof(S)) {
        for (int64_t i = count - 1; i >= 0; i--) {
            S v;
            std::memcpy(&v, data + i * (int64_t)sizeof(S), sizeof(S));
            const D r = convert_value<D>(v);
            std::memcpy(data + i * (int64_t)sizeof(D), &r, sizeof(D));
        }
    } else {
        for (int64_t i = 0; i < count; i++) {
            S v;
            std::memcpy(&v, data + i * (int64_t)sizeof(S), sizeof(S));
            const D r = convert_value<D>(v);
            std::memcpy(data + i * (int64_t)sizeof(D), &r, sizeof(D));
        }
    }
}

void convert_block(uint8_t *data, int64_t count, int32_t from, int32_t to)
{
    vel_with_element_type(from, [&](auto *from_tag) {
        using S = pointee<decltype(from_tag)>;
        vel_with_element_type(to, [&](auto *to_tag) {
            using D = pointee<decltype(to_tag)>;
            convert_elements<D, S>(data, count);
        });
    });
}

// ---------------------------------------------------------------------------
// zlib

// zlib's own state goes through the engine allocator like everything else,
// tagged with the function that started the stream.
voidpf zlib_alloc(voidpf tag, uInt items, uInt size)
{
    return bmem_new((uint64_t)items * size, static_cast<const char *>(tag));
}

void zlib_free(voidpf, voidpf block)
{
    bmem_free(block);
}

void zlib_stream_init(z_stream *z, const char *tag)
{
    std::memset(z, 0, sizeof(*z));
    z->zalloc = zlib_alloc;
    z->zfree = zlib_free;
    z->opaque = const_cast<char *>(tag);
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Deflates all of in into out after *used bytes, growing out by a piece
// whenever it is full. False on a deflate error (logged) or when memory
// runs out; out may have moved either way.
bool deflate_all(z_stream *z, const uint8_t *in, uint64_t left, uint8_t **out, uint64_t *used,
                 vel_vm *vm)
{
    for (;;) {
        const uInt piece = left > ZLIB_PIECE ? ZLIB_PIECE : (uInt)left;
        const int flush = left > ZLIB_PIECE ? Z_NO_FLUSH : Z_FINISH;
        z->next_in = const_cast<Bytef *>(in);
        z->avail_in = piece;
        in += piece;
        left -= piece;
        for (;;) {
            uint64_t capacity = bmem_get_size(*out);
            if (*used == capacity) {
                // The result becomes an INT8 container: it must stay within
                // the element range.
                if (capacity >= (uint64_t)MAX_ELEMENTS) return false;
                uint8_t *grown = static_cast<uint8_t *>(bmem_resize(*out, capacity + ZLIB_PIECE));
                if (!grown) return false;
                *out = grown;
                capacity += ZLIB_PIECE;
            }
            const uInt room = (uInt)(capacity - *used);
            z->next_out = *out + *used;
            z->avail_out = room;
            const int r = deflate(z, flush);
            *used += room - z->avail_out;
            if (r == Z_STREAM_END) return true;
            // Z_BUF_ERROR only says that no progress was possible, which
            // cannot happen with input or room left; treat it as the error
            // it would then be rather than loop.
            if (r != Z_OK && !(r == Z_BUF_ERROR && z->avail_out == 0)) {
                vel_vm_logf(vm, "zlib deflate error %d\n", r);
                return false;
            }
            if (flush == Z_NO_FLUSH && z->avail_out != 0) break;
        }
    }
}

// Inflates the stream into out, which must come out exactly full. False on
// an inflate error (logged), on a stream that ends short, and on one that
// holds more than out.
bool inflate_all(z_stream *z, const uint8_t *in, uint64_t in_left, uint8_t *out, uint64_t out_size,
                 vel_vm *vm)
{
    uint64_t produced = 0;
    bool ended = false;
    while (in_left > 0 && !ended) {
        const uInt piece = in_left > INFLATE_PIECE ? INFLATE_PIECE : (uInt)in_left;
        z->next_in = const_cast<Bytef *>(in);
        z->avail_in = piece;
        in += piece;
        in_left -= piece;
        // The last bytes of a piece may complete the block, but the stream
        // still has its check value to give: keep going with a scratch byte
        // of room, and anything that lands there is output beyond the block.
        while (z->avail_in > 0 && !ended) {
            uint8_t spare;
            const bool full = produced == out_size;
            const uInt room = full                                  ? 1
                              : out_size - produced > INFLATE_PIECE ? INFLATE_PIECE
                                                                    : (uInt)(out_size - produced);
            z->next_out = full ? &spare : out + produced;
            z->avail_out = room;
            const int r = inflate(z, Z_NO_FLUSH);
            const uInt made = room - z->avail_out;
            if (full && made) return false;
            produced += made;
            if (r == Z_STREAM_END) {
                ended = true;
            } else if (r == Z_BUF_ERROR) {
                // The input ran out in the middle of the stream: the length
                // check below decides.
                break;
            } else if (r != Z_OK) {
                vel_vm_logf(vm, "zlib inflate error %d\n", r);
                return false;
            }
        }
    }
    return produced == out_size;
}

// ---------------------------------------------------------------------------
// Rotation

template <typename E>
void rotate_quarter(const E *src, E *dst, int64_t xs, int64_t ys, bool clockwise)
{
    for (int64_t y0 = 0; y0 < ys; y0 += ROTATE_TILE) {
        const int64_t y1 = y0 + ROTATE_TILE < ys ? y0 + ROTATE_TILE : ys;
        for (int64_t x0 = 0; x0 < xs; x0 += ROTATE_TILE) {
            const int64_t x1 = x0 + ROTATE_TILE < xs ? x0 + ROTATE_TILE : xs;
            for (int64_t y = y0; y < y1; y++) {
                const E *s = src + y * xs;
                if (clockwise) {
                    // (x, y) goes to (ys - 1 - y, x) of the ys-wide result.
                    E *d = dst + (ys - 1 - y);
                    for (int64_t x = x0; x < x1; x++)
                        d[x * ys] = s[x];
                } else {
                    // (x, y) goes to (y, xs - 1 - x).
                    E *d = dst + y + (xs - 1) * ys;
                    for (int64_t x = x0; x < x1; x++)
                        d[-x * ys] = s[x];
                }
            }
        }
    }
}

// Half turn: element i of the result is element count - 1 - i of the
// source; in place when both are the same block.
template <typename E> void rotate_half(const E *src, E *dst, int64_t count)
{
    if (src == dst) {
        for (int64_t i = 0, j = count - 1; i < j; i++, j--) {
            const E t = dst[i];
            dst[i] = dst[j];
            dst[j] = t;
        }
    } else {
        for (int64_t i = 0; i < count; i++)
            dst[i] = src[count - 1 - i];
    }
}

template <typename F> void with_element_width(int esize, F &&f)
{
    switch (esize) {
    case 1:
        f(static_cast<uint8_t *>(nullptr));
        break;
    case 2:
        f(static_cast<uint16_t *>(nullptr));
        break;
    case 4:
        f(static_cast<uint32_t *>(nullptr));
        break;
    default:
        f(static_cast<uint64_t *>(nullptr));
        break;
    }
}

void rotate_elements(const void *src, void *dst, int64_t xs, int64_t ys, int esize, int angle)
{
    with_element_width(esize, [&](auto *tag) {
        using E = pointee<decltype(tag)>;
        const E *s = static_cast<const E *>(src);
        E *d = static_cast<E *>(dst);
        if (angle == 2)
            rotate_half(s, d, xs * ys);
        else
            rotate_quarter(s, d, xs, ys, angle == 1);
    });
}

} // namespace

int32_t vel_vm_convert_container_type(int32_t number, int32_t type, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return 0;
    if (!c->data) return 1;
    if (type == VEL_PIXEL_REQUEST) type = VEL_INT32;
    if (type < VEL_INT8 || type > VEL_FLOAT64) return 2;
    if (type == c->type) return 0;
    // A native record lives at a fixed address its owner keeps; its bytes
    // are no numbers to convert.
    if (c->record_kind != VEL_RECORD_NONE) return 1;

    const int64_t count = element_count(c);
    if (count == 0) return 1;
    const uint64_t b0 = (uint64_t)count * (uint64_t)vel_vm_element_size(c->type);
    const uint64_t b1 = (uint64_t)count * (uint64_t)vel_vm_element_size(type);
    const bool is_static = (c->flags & CFLAG_STATIC) != 0;

    if (b1 > b0) {
        // Borrowed data cannot grow, and converting in it would write past
        // its end: a static container keeps its type unless the new
        // elements fit in the old bytes.
        if (is_static) return 1;
        void *grown = bmem_resize(c->data, b1);
        if (!grown) return 1;
        c->data = grown;
    }
    convert_block(static_cast<uint8_t *>(c->data), count, c->type, type);
    c->type = type;
    if (b1 < b0 && !is_static) {
        // Shrinking in place hardly ever fails; when it does, the larger
        // block still holds the converted elements and stays in use.
        void *shrunk = bmem_resize(c->data, b1);
        if (shrunk) c->data = shrunk;
    }
    data_changed(number, vm);
    return 0;
}

int32_t vel_vm_zlib_pack_container(int32_t number, int32_t level, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    const int64_t count = element_count(c);
    if (count == 0) return -1;
    const uint64_t bytes = (uint64_t)count * (uint64_t)vel_vm_element_size(c->type);

    z_stream z;
    zlib_stream_init(&z, __func__);
    const int r = deflateInit(&z, level);
    if (r != Z_OK) {
        vel_vm_logf(vm, "zlib deflateInit error %d\n", r);
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(bmem_new(ZLIB_PIECE, __func__));
    if (!out) {
        deflateEnd(&z);
        return -1;
    }
    std::memset(out, 0, PACK_HEADER);
    put_le32(out + PACK_XSIZE, (uint32_t)c->xsize);
    put_le32(out + PACK_YSIZE, (uint32_t)c->ysize);
    out[PACK_TYPE] = (uint8_t)c->type;

    // A stream that failed half-way would unpack to nothing useful, so a
    // failed pack makes no container at all.
    uint64_t used = PACK_HEADER;
    const bool done =
        deflate_all(&z, static_cast<const uint8_t *>(c->data), bytes, &out, &used, vm);
    deflateEnd(&z);
    if (!done || used > (uint64_t)MAX_ELEMENTS) {
        bmem_free(out);
        return -1;
    }
    if (uint8_t *shrunk = static_cast<uint8_t *>(bmem_resize(out, used))) out = shrunk;
    const int32_t n = vel_vm_new_container(-1, (int32_t)used, 1, VEL_INT8, out, vm);
    if (n < 0) bmem_free(out);
    return n;
}

int32_t vel_vm_zlib_unpack_container(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    // The element count is the byte length: packed containers are INT8, and
    // no element is narrower than a byte, so it never exceeds the data.
    const int64_t length = element_count(c);
    if (length <= (int64_t)PACK_HEADER) return -1;
    const uint8_t *packed = static_cast<const uint8_t *>(c->data);

    // The header comes from outside (a file, a program): every size in it
    // is checked before it is used. The high words belong to the sizes; a
    // size beyond the int32 element range is no container.
    const int32_t xs = (int32_t)get_le32(packed + PACK_XSIZE);
    const int32_t ys = (int32_t)get_le32(packed + PACK_YSIZE);
    const int32_t type = packed[PACK_TYPE];
    if (type > VEL_FLOAT64) return -1;
    const uint64_t stream = (uint64_t)length - PACK_HEADER;
    const int64_t elements = (int64_t)xs * ys;
    if (xs < 1 || ys < 1 || get_le32(packed + PACK_XSIZE_HIGH) != 0 ||
        get_le32(packed + PACK_YSIZE_HIGH) != 0 || elements > MAX_ELEMENTS) {
        vel_vm_logf(vm, "zlib_unpack: bad container size in the header\n");
        return -1;
    }
    const uint64_t bytes = (uint64_t)elements * (uint64_t)vel_vm_element_size(type);
    if (bytes > stream * DEFLATE_MAX_RATIO) {
        vel_vm_logf(vm, "zlib_unpack: the data is shorter than its header says\n");
        return -1;
    }

    z_stream z;
    zlib_stream_init(&z, __func__);
    const int r = inflateInit(&z);
    if (r != Z_OK) {
        vel_vm_logf(vm, "zlib inflateInit error %d\n", r);
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(bmem_new(bytes, __func__));
    if (!out) {
        inflateEnd(&z);
        return -1;
    }
    const bool done = inflate_all(&z, packed + PACK_HEADER, stream, out, bytes, vm);
    inflateEnd(&z);
    if (!done) {
        vel_vm_logf(vm, "zlib_unpack: the data does not match its header\n");
        bmem_free(out);
        return -1;
    }
    const int32_t n = vel_vm_new_container(-1, xs, ys, type, out, vm);
    if (n < 0) bmem_free(out);
    return n;
}

int32_t vel_vm_rotate_container(int32_t number, uint32_t angle, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return 0;
    if (!c->data) return 1;
    const uint8_t a = (uint8_t)(angle % 4);
    if (a == 0) return 0;
    if (c->record_kind != VEL_RECORD_NONE) return 1;
    const int64_t count = element_count(c);
    if (count == 0) return 1;

    if (a == 2 || !(c->flags & CFLAG_STATIC)) {
        // The owned block is replaced for a quarter turn; a half turn works
        // in place.
        if (vel_vm_rotate_block(&c->data, &c->xsize, &c->ysize, c->type, a, nullptr) != 0) return 1;
    } else {
        // Borrowed data cannot be freed or replaced, but a rotation keeps the
        // byte size: the turned picture goes through a scratch block and back
        // into the same bytes.
        const uint64_t bytes = (uint64_t)count * (uint64_t)vel_vm_element_size(c->type);
        void *scratch = bmem_new(bytes, "vel_vm_rotate_block");
        if (!scratch) return 1;
        if (vel_vm_rotate_block(&c->data, &c->xsize, &c->ysize, c->type, a, scratch) != 0) {
            bmem_free(scratch);
            return 1;
        }
        std::memcpy(c->data, scratch, bytes);
        bmem_free(scratch);
    }
    data_changed(number, vm);
    return 0;
}

int32_t vel_vm_rotate_block(void **data, int32_t *xsize, int32_t *ysize, int32_t type,
                            uint8_t angle, void *dest)
{
    if (!data || !*data || !xsize || !ysize) return -1;
    const int esize = vel_vm_element_size(type);
    const int64_t xs = *xsize, ys = *ysize;
    if (esize == 0 || xs < 1 || ys < 1 || xs * ys > MAX_ELEMENTS) return -1;
    const uint64_t bytes = (uint64_t)(xs * ys) * (uint64_t)esize;
    const int a = angle % 4;
    void *src = *data;

    if (a == 0) {
        if (dest && dest != src) std::memcpy(dest, src, bytes);
        return 0;
    }
    if (a == 2) {
        rotate_elements(src, dest ? dest : src, xs, ys, esize, 2);
        return 0;
    }
    // A quarter turn cannot work in place: it goes into a new block, which
    // replaces the source unless the caller gave a destination (or gave
    // the source itself as one).
    void *target = dest && dest != src ? dest : bmem_new(bytes, __func__);
    if (!target) return -1;
    rotate_elements(src, target, xs, ys, esize, a);
    if (!dest) {
        bmem_free(src);
        *data = target;
    } else if (dest == src) {
        std::memcpy(dest, target, bytes);
        bmem_free(target);
    }
    *xsize = (int32_t)ys;
    *ysize = (int32_t)xs;
    return 0;
}
