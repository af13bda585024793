// The container store: the VM's table of numbered containers, their elements, properties and text.
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_element.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/base/mem.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int ELEMENT_SIZES[] = {1, 2, 4, 8, 4, 8};
constexpr int32_t PROP_KIND_INT = 2;
constexpr int32_t PROP_KIND_FLOAT = VEL_SYM_KIND_FLOAT;

constexpr const char MSG_NO_MEMORY[] = "Can't create a new container. Memory allocation error.\n";

inline bool valid_number(int32_t n)
{
    return n >= 0 && n < VEL_MAX_CONTAINERS;
}

// Slots are read by every thread without the lock. A record goes into its
// slot only when it is complete, and the release store makes all its fields
// visible to whoever loads the pointer.
inline vel_vm_container *slot_load(const vel_vm *vm, int32_t n)
{
    return __atomic_load_n(&vm->containers[n], __ATOMIC_ACQUIRE);
}

// Called under the slot lock (or while the VM is released), which also
// guards containers_top.
inline void slot_store(vel_vm *vm, int32_t n, vel_vm_container *c)
{
    if (c && n >= vm->containers_top) vm->containers_top = n + 1;
    __atomic_store_n(&vm->containers[n], c, __ATOMIC_RELEASE);
}

// While the VM is released no other thread touches it, and the mutex may
// already be gone.
inline void lock_slots(vel_vm *vm)
{
    if (!vm->containers_no_lock) bmutex_lock(&vm->containers_mutex);
}

inline void unlock_slots(vel_vm *vm)
{
    if (!vm->containers_no_lock) bmutex_unlock(&vm->containers_mutex);
}

inline vel_vm_container *find(int32_t n, const vel_vm *vm)
{
    if (!vm || !vm->containers || !valid_number(n)) return nullptr;
    return slot_load(vm, n);
}

// Indexes arrive from programs as any 64-bit number; a negative one is a
// huge unsigned one and fails the same test.
inline bool in_bounds(const vel_vm_container *c, int64_t index)
{
    return c->data && c->size > 0 && (uint64_t)index < (uint64_t)c->size;
}

// Conversions between the language's two value kinds and each element type.
// Narrow integer types keep the low bits of an integer and of a truncated
// float; 64-bit integers keep the whole value.
template <typename T> T from_int(int32_t v)
{
    return static_cast<T>(v);
}

template <typename T> T from_float(float f)
{
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(f);
    else if constexpr (sizeof(T) == 8)
        return static_cast<T>(double_to_int64_saturated(f));
    else
        return static_cast<T>(double_to_int_saturated(f));
}

template <typename T> int32_t to_int(T v)
{
    if constexpr (std::is_floating_point_v<T>)
        return double_to_int_saturated(v);
    else
        return static_cast<int32_t>(v);
}

template <typename T> float to_float(T v)
{
    return static_cast<float>(v);
}

} // namespace

vel_vm_container_opt *vel_vm_make_container_opt(vel_vm_container *c, const char *tag)
{
    if (!c->opt) {
        vel_vm_container_opt *opt =
            static_cast<vel_vm_container_opt *>(bmem_new(sizeof(vel_vm_container_opt), tag));
        if (!opt) return nullptr;
        bmem_zero(opt);
        c->opt = opt;
    }
    return c->opt;
}

int vel_vm_element_size(int32_t type)
{
    if (type == VEL_PIXEL_REQUEST) return 4;
    if (type < 0 || type > VEL_FLOAT64) return 0;
    return ELEMENT_SIZES[type];
}

// ---------------------------------------------------------------------------
// Creation, removal and copies

int32_t vel_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, void *data,
                             vel_vm *vm)
{
    if (!vm || !vm->containers) return -1;
    if (xsize < 1 || ysize < 1) return -1;
    if (type == VEL_PIXEL_REQUEST) type = VEL_INT32;
    if (type < 0 || type > VEL_FLOAT64) return -1;
    if (number >= VEL_MAX_CONTAINERS) return -1;

    // Elements are addressed by int32 indexes everywhere in the VM, so a
    // container never holds more than INT32_MAX of them; below that bound
    // the byte size fits 64 bits with room to spare.
    const int64_t count = (int64_t)xsize * (int64_t)ysize;
    if (count > INT32_MAX) {
        vel_vm_logf(vm, "%s", MSG_NO_MEMORY);
        return -1;
    }

    // The record is complete, data included, before it takes a slot: a slot
    // never holds a half-made container, and the lock is held only for the
    // search.
    // A container that makes its own elements gets the record and the
    // elements in one step of the allocator. The content is not cleared:
    // programs clear what they need.
    vel_vm_container *c = nullptr;
    void *elements = data;
    if (data) {
        c = static_cast<vel_vm_container *>(bmem_new(sizeof(vel_vm_container), __func__));
    } else {
        void *record = nullptr;
        if (bmem_new_pair(sizeof(vel_vm_container),
                          (uint64_t)count * (uint64_t)ELEMENT_SIZES[type], __func__, &record,
                          &elements) == 0)
            c = static_cast<vel_vm_container *>(record);
    }
    if (!c) {
        vel_vm_logf(vm, "%s", MSG_NO_MEMORY);
        return -1;
    }
    bmem_zero(c);
    c->type = type;
    c->xsize = xsize;
    c->ysize = ysize;
    c->size = count;
    c->alpha = -1;
    c->data = elements;

    int32_t n = -1;
    lock_slots(vm);
    if (number >= 0) {
        // An occupied slot is refused rather than emptied: the container in
        // it stays, and the caller keeps the data it offered.
        if (!slot_load(vm, number)) n = number;
    } else {
        int32_t h = valid_number(vm->containers_hint) ? vm->containers_hint : 0;
        for (int32_t k = 0; k < VEL_MAX_CONTAINERS; k++) {
            if (!slot_load(vm, h)) {
                n = h;
                break;
            }
            h = (h + 1) % VEL_MAX_CONTAINERS;
            vm->containers_hint = h;
        }
    }
    if (n >= 0) slot_store(vm, n, c);
    unlock_slots(vm);

    if (n < 0) {
        bmem_free_pair(data ? nullptr : c->data, c);
        if (number < 0)
            vel_vm_logf(vm, "Can't create a new container. All slots (%d) are busy.\n",
                        (int)VEL_MAX_CONTAINERS);
        return -1;
    }
    return n;
}

void vel_vm_remove_container(int32_t number, vel_vm *vm)
{
    if (!vm || !vm->containers || !valid_number(number)) return;

    lock_slots(vm);
    vel_vm_container *c = slot_load(vm, number);
    if (!c) {
        unlock_slots(vm);
        return;
    }
    if (vm->screen == number) {
        vm->screen = -1;
        vm->screen_ptr = nullptr;
    }
    // Hidden data and OpenGL data are released by the container's number,
    // so they go while it is still in its slot; the lock keeps a second
    // remover and every creator away from the slot meanwhile.
    if (c->opt) {
        vel_vm_remove_container_hdata(number, vm);
        vel_vm_container_texture_stale(number, vm);
    }
    // The slot is emptied before the record is freed, so no thread can find
    // a record that is being taken apart; the freed number is handed out next.
    slot_store(vm, number, nullptr);
    vm->containers_hint = number;
    unlock_slots(vm);

    const int64_t size = c->size;
    const int32_t type = c->type;
    const int32_t flags = c->flags;
    if (c->opt) {
        vel_symtab_deinit(&c->opt->props);
        bmem_free(c->opt);
    }
    // The elements and the record go back in one step of the allocator.
    bmem_free_pair((flags & CFLAG_STATIC) ? nullptr : c->data, c);

    if (vm->mem_debug && !(flags & CFLAG_SYSTEM))
        vel_vm_logf(vm, "Container removed: %d; size:%d; type:%d;\n", number, (int)size, type);
}

int32_t vel_vm_clone_container(int32_t number, vel_vm *vm)
{
    const vel_vm_container *s = find(number, vm);
    if (!s) return -1;
    const int32_t n = vel_vm_new_container(-1, s->xsize, s->ysize, s->type, nullptr, vm);
    if (n < 0) return -1;
    vel_vm_container *c = slot_load(vm, n);
    if (!c) return -1;

    const uint64_t bytes = std::min(vel_vm_container_data_bytes(s), vel_vm_container_data_bytes(c));
    if (bytes) std::memcpy(c->data, s->data, bytes);
    // The clone owns its data. A native record's bytes are copied as plain
    // bytes: the clone keeps no record kind, so nothing treats the copy as a
    // second handle to the same device or lock.
    c->flags = s->flags & ~CFLAG_STATIC;
    c->key = s->key;
    c->alpha = s->alpha;

    if (s->opt) {
        // Without its optional record the clone is still a good copy of the
        // data; it only lacks the properties and frames.
        vel_vm_container_opt *opt = vel_vm_make_container_opt(c, __func__);
        if (opt) {
            if (s->opt->props.buckets) vel_symtab_clone(&opt->props, &s->opt->props);
            if (s->opt->hdata) vel_vm_clone_container_hdata(n, number, vm);
        }
    }
    return n;
}

void vel_vm_clean_container(int32_t number, uint8_t is_float, int32_t value_bits, int32_t offset,
                            int32_t count, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    // A native record is never overwritten by a fill.
    if (!c || !c->data || c->size <= 0 || c->record_kind != VEL_RECORD_NONE) return;
    const int e = vel_vm_element_size(c->type);
    if (e == 0) return;

    const int64_t size = c->size;
    if (offset < 0 || offset >= size) return;
    int64_t n = count < 0 ? size : count;
    if (offset + n > size) n = size - offset;
    if (n == 0) return;

    if (!is_float && value_bits == 0) {
        std::memset(static_cast<char *>(c->data) + offset * e, 0, (size_t)(n * e));
        return;
    }
    float f;
    std::memcpy(&f, &value_bits, sizeof f);
    vel_with_element_type(c->type, [&](auto *tag) {
        using T = pointee<decltype(tag)>;
        const T v = is_float ? from_float<T>(f) : from_int<T>(value_bits);
        T *p = static_cast<T *>(c->data) + offset;
        std::fill(p, p + n, v);
    });
}

// ---------------------------------------------------------------------------
// Accessors

vel_vm_container *vel_vm_get_container(int32_t number, vel_vm *vm)
{
    return find(number, vm);
}

void *vel_vm_get_container_data(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    return c ? c->data : nullptr;
}

int32_t vel_vm_get_container_int_value(int32_t number, int64_t index, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    if (!c || !in_bounds(c, index)) return 0;
    int32_t r = 0;
    vel_with_element_type(c->type, [&](auto *tag) {
        using T = pointee<decltype(tag)>;
        r = to_int(static_cast<const T *>(c->data)[index]);
    });
    return r;
}

float vel_vm_get_container_float_value(int32_t number, int64_t index, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    if (!c || !in_bounds(c, index)) return 0.0f;
    float r = 0.0f;
    vel_with_element_type(c->type, [&](auto *tag) {
        using T = pointee<decltype(tag)>;
        r = to_float(static_cast<const T *>(c->data)[index]);
    });
    return r;
}

void vel_vm_set_container_int_value(int32_t number, int64_t index, int32_t value, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c || !in_bounds(c, index) || c->record_kind != VEL_RECORD_NONE) return;
    vel_with_element_type(c->type, [&](auto *tag) {
        using T = pointee<decltype(tag)>;
        static_cast<T *>(c->data)[index] = from_int<T>(value);
    });
}

void vel_vm_set_container_float_value(int32_t number, int64_t index, float value, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c || !in_bounds(c, index) || c->record_kind != VEL_RECORD_NONE) return;
    vel_with_element_type(c->type, [&](auto *tag) {
        using T = pointee<decltype(tag)>;
        static_cast<T *>(c->data)[index] = from_float<T>(value);
    });
}

int32_t vel_vm_get_container_flags(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    return c ? c->flags : 0;
}

void vel_vm_set_container_flags(int32_t number, int32_t flags, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (c) c->flags = flags;
}

uint32_t vel_vm_get_container_key_color(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    return c ? c->key : 0;
}

void vel_vm_set_container_key_color(int32_t number, uint32_t color, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c) return;
    c->key = color;
    c->flags |= CFLAG_KEY;
}

void vel_vm_remove_container_key_color(int32_t number, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (c) c->flags &= ~CFLAG_KEY;
}

int32_t vel_vm_get_container_alpha(int32_t number, vel_vm *vm)
{
    // -1, not 0, for a missing container: 0 is a real container number, and
    // a caller that removes the alpha container would remove that one.
    const vel_vm_container *c = find(number, vm);
    return c ? c->alpha : -1;
}

void vel_vm_set_container_alpha(int32_t number, int32_t alpha, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (c) c->alpha = alpha;
}

void *vel_vm_get_container_alpha_data(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    if (!c) return nullptr;
    return vel_vm_get_container_data(c->alpha, vm);
}

void *vel_vm_get_container_hdata(int32_t number, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    return c && c->opt ? c->opt->hdata : nullptr;
}

// ---------------------------------------------------------------------------
// Native records

void vel_vm_set_container_record_kind(int32_t number, int32_t kind, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c || kind < VEL_RECORD_NONE || kind >= VEL_RECORD_KINDS) return;
    c->record_kind = kind;
}

void *vel_vm_get_container_record(int32_t number, int32_t kind, size_t min_size, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    if (!c || kind == VEL_RECORD_NONE || c->record_kind != kind) return nullptr;
    if (vel_vm_container_data_bytes(c) < min_size) return nullptr;
    return c->data;
}

// ---------------------------------------------------------------------------
// Properties

void vel_vm_set_container_property(int32_t number, const char *name, int32_t hash, uint8_t type,
                                   vel_vm_value value, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c || !name) return;
    vel_vm_container_opt *opt = vel_vm_make_container_opt(c, __func__);
    if (!opt) return;
    if (!opt->props.buckets) vel_symtab_init(VEL_PROPS_BUCKETS, &opt->props);
    const int32_t kind = type ? PROP_KIND_FLOAT : PROP_KIND_INT;
    vel_sym *s = vel_symtab_lookup(name, hash, 1, kind, value.i, nullptr, value.f, &opt->props);
    if (!s) return;
    s->kind = kind;
    s->value.raw = value.raw;
}

vel_sym *vel_vm_get_container_property(int32_t number, const char *name, int32_t hash, vel_vm *vm)
{
    vel_vm_container *c = find(number, vm);
    if (!c || !c->opt) return nullptr;
    return vel_symtab_lookup(name, hash, 0, 0, 0, nullptr, 0.0f, &c->opt->props);
}

int32_t vel_vm_get_container_int_property(int32_t number, const char *name, int32_t hash,
                                          vel_vm *vm)
{
    const vel_sym *s = vel_vm_get_container_property(number, name, hash, vm);
    if (!s) return 0;
    return s->kind == PROP_KIND_FLOAT ? double_to_int_saturated(s->value.f) : s->value.i;
}

void vel_vm_set_container_int_property(int32_t number, const char *name, int32_t hash,
                                       int32_t value, vel_vm *vm)
{
    vel_vm_value v;
    v.raw = 0;
    v.i = value;
    vel_vm_set_container_property(number, name, hash, VEL_TYPE_INT, v, vm);
}

// ---------------------------------------------------------------------------
// Text

char *vel_vm_make_cstring_from_container(int32_t number, uint8_t *made, vel_vm *vm)
{
    if (made) *made = 0;
    const vel_vm_container *c = find(number, vm);
    if (!c) return nullptr;
    const uint64_t b = vel_vm_container_data_bytes(c);
    // Text that ends inside the data is read in place; the search never
    // looks past the data's last byte.
    if (b > 0 && std::memchr(c->data, 0, b)) return static_cast<char *>(c->data);
    // Without a way to tell the caller to free it, a copy would be lost.
    if (!made) return nullptr;
    char *s = static_cast<char *>(bmem_new(b + 1, __func__));
    if (!s) return nullptr;
    if (b) std::memcpy(s, c->data, b);
    s[b] = 0;
    *made = 1;
    return s;
}

size_t vel_vm_get_container_strlen(int32_t number, size_t offset, vel_vm *vm)
{
    const vel_vm_container *c = find(number, vm);
    if (!c) return 0;
    const uint64_t b = vel_vm_container_data_bytes(c);
    if (offset >= b) return 0;
    const char *p = static_cast<const char *>(c->data) + offset;
    const void *z = std::memchr(p, 0, b - offset);
    return z ? (size_t)(static_cast<const char *>(z) - p) : (size_t)(b - offset);
}
