// Animation frames: creating the hidden data, packing and unpacking frames,
// inserting and removing them, playback by time, and the hidden data's
// serialisation in container files.
#include "lang/vm/vm_anim.h"

#include <cstring>
#include <zlib.h>

#include "engine/base/fs.h"
#include "engine/base/mem.h"
#include "engine/base/thread.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_log.h"
#include "lang/vm/vm_resize.h"

vel_vm_anim_hdata *vel_vm_anim_of_block(void *block)
{
    if (bmem_get_size(block) < sizeof(vel_vm_anim_hdata)) return nullptr;
    if (static_cast<const uint8_t *>(block)[0] != VEL_HDATA_ANIM) return nullptr;
    return static_cast<vel_vm_anim_hdata *>(block);
}

namespace {

// zlib is fed and grows its output in pieces of this size, so that only the
// shown frame ever exists unpacked.
constexpr uint64_t PIECE = 16384;
// zlib counts in 32-bit units; an output larger than this is handed over in
// several windows.
constexpr uint64_t ZLIB_WINDOW = 1u << 30;
constexpr int PACK_LEVEL = 2;

// Serialisation: the kind byte, the frame count, and per frame the type
// byte and three signed 64-bit fields before the stream.
constexpr uint64_t KIND_BYTES = 1;
constexpr uint64_t COUNT_BYTES = 4;
constexpr uint64_t FRAME_HEADER_BYTES = 1 + 8 + 8 + 8;
// The type byte of a frame whose type is the container's (-1).
constexpr uint8_t TYPE_BYTE_OWN = 0xFF;

uint32_t default_clock()
{
    return time_ticks_hires();
}

vel_vm_anim_clock_fn g_clock = default_clock;

// ---------------------------------------------------------------------------
// Finding the animation

// The animation of a container: its hidden data when that is a kind-0 block
// long enough for the record. Any other block is opaque.
vel_vm_anim_hdata *anim_of(vel_vm_container *c)
{
    if (!c || !c->opt || !c->opt->hdata) return nullptr;
    return vel_vm_anim_of_block(c->opt->hdata);
}

// The animation with a usable frame array: one that exists and holds at
// least frames_num entries.
vel_vm_anim_hdata *frames_of(vel_vm_container *c)
{
    vel_vm_anim_hdata *a = anim_of(c);
    if (!a || !a->frames) return nullptr;
    if (a->frames_num > bmem_get_size(a->frames) / sizeof(vel_vm_anim_frame)) return nullptr;
    return a;
}

vel_vm_anim_frame *frame_of(vel_vm_container *c, int32_t frame)
{
    vel_vm_anim_hdata *a = frames_of(c);
    if (!a || frame < 0 || (uint32_t)frame >= a->frames_num) return nullptr;
    return &a->frames[frame];
}

// ---------------------------------------------------------------------------
// Properties

int32_t int_prop(int32_t number, const char *name, vel_vm *vm)
{
    return vel_vm_get_container_int_property(number, name, -1, vm);
}

// ---------------------------------------------------------------------------
// Frame geometry

struct geometry {
    int32_t type;
    int32_t xsize;
    int32_t ysize;
    uint64_t bytes;
};

// The type and size a frame unpacks to, with -1 meaning the container's.
// Elements are addressed by int32 indexes throughout the VM, so a frame of
// more elements than that is refused like a bad type or size.
bool resolve(int32_t type, int32_t xsize, int32_t ysize, const vel_vm_container *c, geometry *g)
{
    g->type = type == -1 ? c->type : type;
    g->xsize = xsize == -1 ? c->xsize : xsize;
    g->ysize = ysize == -1 ? c->ysize : ysize;
    if (g->type == VEL_PIXEL_REQUEST) g->type = VEL_INT32;
    if (g->type < VEL_INT8 || g->type > VEL_FLOAT64) return false;
    if (g->xsize < 1 || g->ysize < 1) return false;
    const int64_t count = (int64_t)g->xsize * (int64_t)g->ysize;
    if (count > INT32_MAX) return false;
    g->bytes = (uint64_t)count * (uint64_t)vel_vm_element_size(g->type);
    return true;
}

// ---------------------------------------------------------------------------
// zlib

// Inflates a whole stream into out, which must come out exactly out_bytes
// long: a stream that ends early, holds more, or is damaged fails.
int32_t inflate_exact(const uint8_t *in, uint64_t in_bytes, uint8_t *out, uint64_t out_bytes,
                      int32_t number, int32_t frame, vel_vm *vm)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    int ret = inflateInit(&zs);
    if (ret != Z_OK) {
        vel_vm_logf(vm, "zlib inflateInit error %d\n", ret);
        return -1;
    }
    uint64_t in_pos = 0;
    uint64_t out_pos = 0;
    bool damaged = false;
    for (;;) {
        if (zs.avail_in == 0) {
            if (in_pos == in_bytes) break;
            const uint64_t piece = in_bytes - in_pos < PIECE ? in_bytes - in_pos : PIECE;
            zs.next_in = const_cast<Bytef *>(in + in_pos);
            zs.avail_in = (uInt)piece;
            in_pos += piece;
        }
        const uint64_t room = out_bytes - out_pos;
        const uInt window = (uInt)(room < ZLIB_WINDOW ? room : ZLIB_WINDOW);
        zs.next_out = out + out_pos;
        zs.avail_out = window;
        ret = inflate(&zs, Z_NO_FLUSH);
        out_pos += window - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        // No progress with input left: the output is full and the stream
        // holds more than the frame's size.
        if (ret == Z_BUF_ERROR) break;
        if (ret != Z_OK) {
            vel_vm_logf(vm, "zlib inflate error %d\n", ret);
            damaged = true;
            break;
        }
    }
    inflateEnd(&zs);
    if (damaged) return -1;
    if (ret != Z_STREAM_END || out_pos != out_bytes) {
        vel_vm_logf(vm, "Frame %d of container %d does not unpack to %llu bytes\n", frame, number,
                    (unsigned long long)out_bytes);
        return -1;
    }
    return 0;
}

// Deflates in_bytes of in into a new block of exactly the stream's length;
// null on failure.
void *deflate_block(const uint8_t *in, uint64_t in_bytes, vel_vm *vm)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    int ret = deflateInit(&zs, PACK_LEVEL);
    if (ret != Z_OK) {
        vel_vm_logf(vm, "zlib deflateInit error %d\n", ret);
        return nullptr;
    }
    uint8_t *out =
        static_cast<uint8_t *>(bmem_new(PIECE, "vel_vm_container_hdata_pack_frame_from_buf"));
    uint64_t cap = PIECE;
    uint64_t out_pos = 0;
    uint64_t in_pos = 0;
    bool failed = out == nullptr;
    bool finished = false;
    while (!failed && !finished) {
        const uint64_t left = in_bytes - in_pos;
        const uint64_t piece = left < PIECE ? left : PIECE;
        const int flush = left <= PIECE ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = const_cast<Bytef *>(in + in_pos);
        zs.avail_in = (uInt)piece;
        in_pos += piece;
        // One piece may give more output than the block has room for; the
        // block grows until deflate leaves room unused.
        for (;;) {
            if (out_pos == cap) {
                uint8_t *grown = static_cast<uint8_t *>(bmem_resize(out, cap + PIECE));
                if (!grown) {
                    failed = true;
                    break;
                }
                out = grown;
                cap += PIECE;
            }
            const uInt window = (uInt)(cap - out_pos);
            zs.next_out = out + out_pos;
            zs.avail_out = window;
            ret = deflate(&zs, flush);
            out_pos += window - zs.avail_out;
            if (ret == Z_STREAM_ERROR) {
                vel_vm_logf(vm, "zlib deflate error %d\n", ret);
                failed = true;
                break;
            }
            if (ret == Z_STREAM_END) {
                finished = true;
                break;
            }
            if (flush != Z_FINISH && zs.avail_in == 0 && zs.avail_out != 0) break;
        }
    }
    deflateEnd(&zs);
    if (failed || out_pos == 0) {
        bmem_free(out);
        return nullptr;
    }
    // The stream's length is the block's size, so the block must be cut to
    // exactly the bytes produced.
    uint8_t *exact = static_cast<uint8_t *>(bmem_resize(out, out_pos));
    if (!exact) {
        bmem_free(out);
        return nullptr;
    }
    return exact;
}

void *copy_block(const void *src, const char *tag)
{
    const uint64_t n = bmem_get_size(src);
    void *dst = bmem_new(n, tag);
    if (dst && n) std::memcpy(dst, src, n);
    return dst;
}

// ---------------------------------------------------------------------------
// Hidden data of a container

// Gives a container that has its optional record new hidden data, freeing
// what it had.
void attach_hdata(int32_t number, vel_vm_container *c, void *block, vel_vm *vm)
{
    if (c->opt->hdata) vel_vm_remove_container_hdata(number, vm);
    c->opt->hdata = block;
}

// Frees an animation that never reached a container.
void free_anim(vel_vm_anim_hdata *a)
{
    if (!a) return;
    if (a->frames) {
        for (uint32_t k = 0; k < a->frames_num; k++)
            bmem_free(a->frames[k].data);
        bmem_free(a->frames);
    }
    bmem_free(a);
}

// ---------------------------------------------------------------------------
// Serialisation

void put_le(uint8_t *p, uint64_t v, int bytes)
{
    for (int k = 0; k < bytes; k++)
        p[k] = (uint8_t)(v >> (8 * k));
}

uint64_t get_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int k = 0; k < bytes; k++)
        v |= (uint64_t)p[k] << (8 * k);
    return v;
}

uint64_t stream_bytes(const vel_vm_anim_frame &f)
{
    return f.data ? bmem_get_size(f.data) : 0;
}

// A reader bounded by the chunk: nothing past its length is ever read.
struct chunk_reader {
    int32_t file;
    uint64_t left; // bytes of the chunk not read yet
    uint64_t done; // bytes read
};

bool read_bytes(chunk_reader *r, void *dst, uint64_t n)
{
    if (n > r->left) return false;
    const uint64_t got = n ? bfs_read(dst, 1, n, r->file) : 0;
    r->done += got;
    r->left -= got;
    return got == n;
}

// A frame's type byte as stored: an element type, the pixel type, or the
// byte of -1 for the container's own type.
bool decode_type(uint8_t byte, int32_t *type)
{
    if (byte == TYPE_BYTE_OWN) {
        *type = -1;
    } else if (byte == VEL_PIXEL_REQUEST) {
        *type = VEL_INT32;
    } else if (byte <= VEL_FLOAT64) {
        *type = byte;
    } else {
        return false;
    }
    return true;
}

// A frame side as stored: -1 for the container's own, else 1 to INT32_MAX.
bool decode_side(uint64_t bits, int32_t *side)
{
    const int64_t v = (int64_t)bits;
    if (v != -1 && (v < 1 || v > INT32_MAX)) return false;
    *side = (int32_t)v;
    return true;
}

// Reads one frame's header and stream; null, or what is wrong with them.
const char *read_frame(chunk_reader *r, vel_vm_anim_frame *f)
{
    uint8_t fh[FRAME_HEADER_BYTES];
    if (!read_bytes(r, fh, sizeof(fh))) return "the data ends early";
    if (!decode_type(fh[0], &f->type) || !decode_side(get_le(fh + 1, 8), &f->xsize) ||
        !decode_side(get_le(fh + 9, 8), &f->ysize))
        return "a frame has a bad type or size";
    if (f->xsize > 0 && f->ysize > 0 && (int64_t)f->xsize * f->ysize > INT32_MAX)
        return "a frame has a bad type or size";
    const uint64_t len = get_le(fh + 17, 8);
    if (len > r->left) return "a frame is longer than the data";
    if (len == 0) return nullptr;
    f->data = bmem_new(len, "vel_vm_load_container_hdata");
    if (!f->data) return "memory allocation error";
    if (!read_bytes(r, f->data, len)) {
        bmem_free(f->data);
        f->data = nullptr;
        return "the data ends early";
    }
    return nullptr;
}

// Reads an animation after its kind byte into a new record (*out, freed by
// the caller with free_anim whatever the outcome); null, or what is wrong.
const char *read_anim(chunk_reader *r, vel_vm_anim_hdata **out)
{
    uint8_t head[COUNT_BYTES];
    if (!read_bytes(r, head, COUNT_BYTES)) return "the data ends early";
    const uint64_t n = get_le(head, (int)COUNT_BYTES);
    // Every frame takes at least its header, which bounds the count by the
    // chunk before anything is allocated for it.
    if (n > r->left / FRAME_HEADER_BYTES) return "more frames than the data can hold";
    vel_vm_anim_hdata *a = static_cast<vel_vm_anim_hdata *>(
        bmem_new(sizeof(vel_vm_anim_hdata), "vel_vm_load_container_hdata"));
    if (!a) return "memory allocation error";
    bmem_zero(a);
    a->kind = VEL_HDATA_ANIM;
    *out = a;
    if (n > 0) {
        a->frames = bmem_new_array<vel_vm_anim_frame>(n, "vel_vm_load_container_hdata");
        if (!a->frames) return "memory allocation error";
        bmem_zero(a->frames);
    }
    for (uint64_t k = 0; k < n; k++) {
        const char *problem = read_frame(r, &a->frames[k]);
        if (problem) return problem;
        // Counted as soon as it is whole, so that a failure frees it.
        a->frames_num = (uint32_t)(k + 1);
    }
    if (r->left != 0) return "bytes are left over after the frames";
    return nullptr;
}

void load_failed(int32_t number, const char *problem, vel_vm *vm)
{
    vel_vm_logf(vm, "Can't load the animation frames of container %d: %s\n", number, problem);
}

} // namespace

// ---------------------------------------------------------------------------
// Clock

void vel_vm_anim_set_clock(vel_vm_anim_clock_fn clock)
{
    g_clock = clock ? clock : default_clock;
}

uint32_t vel_vm_anim_ticks()
{
    return g_clock();
}

// ---------------------------------------------------------------------------
// Creation and queries

int32_t vel_vm_create_container_hdata(int32_t number, uint8_t kind, size_t length, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || length < 1) return -1;
    // An animation block must hold its record; a shorter one would be taken
    // for an opaque block by everything that reads it.
    if (kind == VEL_HDATA_ANIM && length < sizeof(vel_vm_anim_hdata)) return -1;
    if (!vel_vm_make_container_opt(c, __func__)) return -1;
    uint8_t *block = static_cast<uint8_t *>(bmem_new(length, __func__));
    if (!block) return -1;
    bmem_zero(block);
    block[0] = kind;
    attach_hdata(number, c, block, vm);
    return 0;
}

int32_t vel_vm_get_container_hdata_frames(int32_t number, vel_vm *vm)
{
    const vel_vm_anim_hdata *a = frames_of(vel_vm_get_container(number, vm));
    return a ? (int32_t)a->frames_num : 0;
}

int32_t vel_vm_get_container_hdata_frame_info(int32_t number, int32_t frame, int32_t *type,
                                              int32_t *xsize, int32_t *ysize, vel_vm *vm)
{
    const vel_vm_anim_frame *f = frame_of(vel_vm_get_container(number, vm), frame);
    if (!f) return -1;
    if (type) *type = f->type;
    if (xsize) *xsize = f->xsize;
    if (ysize) *ysize = f->ysize;
    return 0;
}

int64_t vel_vm_get_container_hdata_frame_bytes(int32_t number, int32_t frame, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    const vel_vm_anim_frame *f = frame_of(c, frame);
    geometry g;
    if (!f || !resolve(f->type, f->xsize, f->ysize, c, &g)) return -1;
    return (int64_t)g.bytes;
}

// ---------------------------------------------------------------------------
// Playback

uint32_t vel_vm_container_hdata_get_frame(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->opt || !c->opt->hdata) return 0;
    const int32_t r = int_prop(number, "repeat", vm);
    const int32_t counter = int_prop(number, "frame", vm);
    uint32_t f = counter < 0 ? 0 : (uint32_t)counter;
    const vel_vm_anim_hdata *a = anim_of(c);
    if (!a) return f;
    const uint32_t n = a->frames_num;
    if (n == 0) return 0;
    if (r >= 0) {
        // (r + 1) * N may pass 32 bits; the limit is then beyond any counter.
        const uint64_t last = ((uint64_t)r + 1) * n - 1;
        if (f > last) f = (uint32_t)last;
    }
    return f % n;
}

int32_t vel_vm_container_hdata_autoplay(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    const vel_vm_anim_hdata *a = anim_of(c);
    if (!a || int_prop(number, "play", vm) == 0 || a->frames_num < 2) return -1;
    const uint32_t n = a->frames_num;
    const uint32_t s = (uint32_t)int_prop(number, "start_frame", vm);
    const uint32_t t0 = (uint32_t)int_prop(number, "start_time", vm);
    int32_t fps = int_prop(number, "fps", vm);
    if (fps < 1) fps = 1;
    const int32_t r = int_prop(number, "repeat", vm);
    // The elapsed ticks wrap like the clock; their product with the rate is
    // taken in 64 bits, so that long playback does not jump back.
    const uint64_t elapsed = (uint32_t)(vel_vm_anim_ticks() - t0);
    uint32_t f = s + (uint32_t)(elapsed * (uint64_t)fps / VEL_ANIM_TICKS_PER_SECOND);
    if (r >= 0) {
        const uint64_t passes = ((uint64_t)r + 1) * n;
        if (f >= passes) {
            vel_vm_set_container_int_property(number, "play", -1, 0, vm);
            f = (uint32_t)(passes - 1);
        }
    }
    if (f == (uint32_t)int_prop(number, "frame", vm)) return -1;
    vel_vm_set_container_int_property(number, "frame", -1, (int32_t)f, vm);
    return (int32_t)(f % n);
}

// ---------------------------------------------------------------------------
// Unpacking

int32_t vel_vm_container_hdata_unpack_frame_to_buf(int32_t number, int32_t frame, void *buf,
                                                   vel_vm *vm)
{
    if (!buf) return -1;
    vel_vm_container *c = vel_vm_get_container(number, vm);
    const vel_vm_anim_frame *f = frame_of(c, frame);
    if (!f || !f->data) return -1;
    geometry g;
    if (!resolve(f->type, f->xsize, f->ysize, c, &g)) return -1;
    if (inflate_exact(static_cast<const uint8_t *>(f->data), stream_bytes(*f),
                      static_cast<uint8_t *>(buf), g.bytes, number, frame, vm) != 0)
        return -1;
    // The container's texture no longer shows its data.
    vel_vm_container_texture_stale(number, vm);
    return 0;
}

int32_t vel_vm_container_hdata_unpack_frame(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    // A native record must never be overwritten by picture bytes.
    if (!c || c->record_kind != VEL_RECORD_NONE) return -1;
    const int32_t frame = (int32_t)vel_vm_container_hdata_get_frame(number, vm);
    const vel_vm_anim_frame *f = frame_of(c, frame);
    geometry g;
    if (!f || !resolve(f->type, f->xsize, f->ysize, c, &g)) return -1;
    const bool reshape = g.type != c->type || g.xsize != c->xsize || g.ysize != c->ysize;
    // Data that is not the container's cannot grow: only its header would.
    if ((c->flags & CFLAG_STATIC) && c->data && g.bytes > vel_vm_container_data_bytes(c)) return -1;

    // The frame is unpacked aside first, so that a damaged stream leaves the
    // container as it was; only then does the container change.
    uint8_t *pixels = static_cast<uint8_t *>(bmem_new(g.bytes, __func__));
    if (!pixels) return -1;
    if (vel_vm_container_hdata_unpack_frame_to_buf(number, frame, pixels, vm) != 0) {
        bmem_free(pixels);
        return -1;
    }

    if (!c->data) {
        // Nothing to keep: the unpacked block becomes the container's own.
        c->data = pixels;
        c->flags &= ~CFLAG_STATIC;
        c->type = g.type;
        c->xsize = g.xsize;
        c->ysize = g.ysize;
        c->size = (int64_t)g.xsize * g.ysize;
    } else {
        if (reshape && vel_vm_resize_container(number, g.xsize, g.ysize, g.type, 0, vm) != 0) {
            bmem_free(pixels);
            return -1;
        }
        std::memcpy(c->data, pixels, g.bytes);
        bmem_free(pixels);
    }
    // The screen's cached pointer and size follow the container.
    vel_vm_container_changed(number, vm);
    return 0;
}

// ---------------------------------------------------------------------------
// Packing

int32_t vel_vm_container_hdata_pack_frame_from_buf(int32_t number, int32_t frame, const void *buf,
                                                   int32_t type, int32_t xsize, int32_t ysize,
                                                   vel_vm *vm)
{
    if (!buf) return -1;
    vel_vm_container *c = vel_vm_get_container(number, vm);
    vel_vm_anim_frame *f = frame_of(c, frame);
    geometry g;
    if (!f || !resolve(type, xsize, ysize, c, &g)) return -1;
    void *stream = deflate_block(static_cast<const uint8_t *>(buf), g.bytes, vm);
    if (!stream) return -1;
    bmem_free(f->data);
    f->type = type == VEL_PIXEL_REQUEST ? VEL_INT32 : type;
    f->xsize = xsize;
    f->ysize = ysize;
    f->data = stream;
    return 0;
}

uint64_t vel_vm_anim_packed_bytes_max(uint64_t bytes)
{
    // zlib's bound holds for a stream made by deflateInit at any level. The
    // output block grows a piece at a time and may be a piece ahead of the
    // stream when deflate ends.
    const uint64_t bound = compressBound((uLong)bytes);
    return (bound + PIECE - 1) / PIECE * PIECE + PIECE;
}

int32_t vel_vm_container_hdata_pack_frame(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    const int32_t frame = (int32_t)vel_vm_container_hdata_get_frame(number, vm);
    return vel_vm_container_hdata_pack_frame_from_buf(number, frame, c->data, c->type, c->xsize,
                                                      c->ysize, vm);
}

// ---------------------------------------------------------------------------
// Inserting and removing frames

int32_t vel_vm_container_hdata_clone_frame(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    vel_vm_anim_hdata *an = frames_of(c);
    // The count is also the "frames" property, an int32.
    if (!an || an->frames_num == 0 || an->frames_num >= (uint32_t)INT32_MAX) return -1;
    const uint32_t a = vel_vm_container_hdata_get_frame(number, vm);
    if (a >= an->frames_num) return -1;

    // Everything that can fail comes first, so that a failure leaves the
    // frames as they were.
    void *copy = nullptr;
    if (an->frames[a].data) {
        copy = copy_block(an->frames[a].data, "vel_vm_container_hdata_clone_frame");
        if (!copy) return -1;
    }
    const uint64_t need = ((uint64_t)an->frames_num + 1) * sizeof(vel_vm_anim_frame);
    if (bmem_get_size(an->frames) < need) {
        vel_vm_anim_frame *grown = static_cast<vel_vm_anim_frame *>(bmem_resize(an->frames, need));
        if (!grown) {
            bmem_free(copy);
            return -1;
        }
        an->frames = grown;
    }
    std::memmove(&an->frames[a + 1], &an->frames[a],
                 (size_t)(an->frames_num - a) * sizeof(vel_vm_anim_frame));
    an->frames[a + 1].data = copy;
    an->frames_num++;
    vel_vm_set_container_int_property(number, "frames", -1, (int32_t)an->frames_num, vm);
    return 0;
}

int32_t vel_vm_container_hdata_remove_frame(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    vel_vm_anim_hdata *an = frames_of(c);
    if (!an || an->frames_num < 2) return -1;
    const uint32_t a = vel_vm_container_hdata_get_frame(number, vm);
    if (a >= an->frames_num) return -1;
    bmem_free(an->frames[a].data);
    std::memmove(&an->frames[a], &an->frames[a + 1],
                 (size_t)(an->frames_num - a - 1) * sizeof(vel_vm_anim_frame));
    an->frames_num--;
    // The vacated entry must not point at a stream another entry owns.
    an->frames[an->frames_num].data = nullptr;
    vel_vm_set_container_int_property(number, "frames", -1, (int32_t)an->frames_num, vm);
    // The frame is gone whether or not the array gets smaller; an array
    // that keeps its spare entry is still a valid one.
    vel_vm_anim_frame *shrunk = static_cast<vel_vm_anim_frame *>(
        bmem_resize(an->frames, (uint64_t)an->frames_num * sizeof(vel_vm_anim_frame)));
    if (shrunk) an->frames = shrunk;
    return 0;
}

// ---------------------------------------------------------------------------
// Serialisation

size_t vel_vm_get_container_hdata_size(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->opt || !c->opt->hdata) return 0;
    const vel_vm_anim_hdata *a = anim_of(c);
    if (!a) return (size_t)bmem_get_size(c->opt->hdata);
    uint64_t total = KIND_BYTES + COUNT_BYTES;
    const vel_vm_anim_hdata *fa = frames_of(c);
    if (fa)
        for (uint32_t k = 0; k < fa->frames_num; k++)
            total += FRAME_HEADER_BYTES + stream_bytes(fa->frames[k]);
    return (size_t)total;
}

size_t vel_vm_save_container_hdata(int32_t number, int32_t file, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c || !c->opt || !c->opt->hdata) return 0;
    const vel_vm_anim_hdata *a = anim_of(c);
    if (!a) {
        // An opaque block is kept whole, so that loading it gives it back.
        const uint64_t n = bmem_get_size(c->opt->hdata);
        return (size_t)bfs_write(c->opt->hdata, 1, n, file);
    }
    const vel_vm_anim_hdata *fa = frames_of(c);
    const uint32_t frames = fa ? fa->frames_num : 0;
    uint8_t head[KIND_BYTES + COUNT_BYTES];
    head[0] = VEL_HDATA_ANIM;
    put_le(head + KIND_BYTES, frames, (int)COUNT_BYTES);
    uint64_t done = bfs_write(head, 1, sizeof(head), file);
    if (done != sizeof(head)) return (size_t)done;
    for (uint32_t k = 0; k < frames; k++) {
        const vel_vm_anim_frame &f = fa->frames[k];
        const uint64_t len = stream_bytes(f);
        uint8_t fh[FRAME_HEADER_BYTES];
        fh[0] = (uint8_t)f.type;
        put_le(fh + 1, (uint64_t)(int64_t)f.xsize, 8);
        put_le(fh + 9, (uint64_t)(int64_t)f.ysize, 8);
        put_le(fh + 17, len, 8);
        uint64_t got = bfs_write(fh, 1, sizeof(fh), file);
        done += got;
        if (got != sizeof(fh)) break;
        got = len ? bfs_write(f.data, 1, len, file) : 0;
        done += got;
        if (got != len) break;
    }
    return (size_t)done;
}

size_t vel_vm_load_container_hdata(int32_t number, int32_t file, size_t length, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(number, vm);
    if (!c) return 0;
    // The optional record is made before anything is read, so that nothing
    // can fail once the chunk has been read whole.
    if (!vel_vm_make_container_opt(c, __func__)) {
        load_failed(number, "memory allocation error", vm);
        return 0;
    }
    chunk_reader r = {file, (uint64_t)length, 0};
    uint8_t kind = 0;
    if (!read_bytes(&r, &kind, KIND_BYTES)) {
        load_failed(number, "the data ends early", vm);
        return 0;
    }

    if (kind != VEL_HDATA_ANIM) {
        // Other kinds are opaque: the whole chunk is their block.
        uint8_t *block = static_cast<uint8_t *>(bmem_new(length, __func__));
        if (!block) {
            load_failed(number, "memory allocation error", vm);
            return 0;
        }
        block[0] = kind;
        if (!read_bytes(&r, block + KIND_BYTES, length - KIND_BYTES)) {
            load_failed(number, "the data ends early", vm);
            bmem_free(block);
            return 0;
        }
        attach_hdata(number, c, block, vm);
        return (size_t)r.done;
    }

    // The animation is built whole before the container sees it, so that a
    // damaged chunk leaves nothing half-made.
    vel_vm_anim_hdata *a = nullptr;
    const char *problem = read_anim(&r, &a);
    if (problem) {
        load_failed(number, problem, vm);
        free_anim(a);
        return 0;
    }
    attach_hdata(number, c, a, vm);
    return (size_t)r.done;
}
