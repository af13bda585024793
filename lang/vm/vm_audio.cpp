// Audio rendering: the program's callback on thread slot 15, fed through
// per-channel views into the VM's own buffers, resampled in 18.14 fixed
// point to the device rate and converted to the stream's sample type.
#include "lang/vm/vm_audio.h"

#include <cstring>
#include <type_traits>

#include "engine/base/mem.h"
#include "engine/base/numeric.h"
#include "engine/base/profile.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

namespace {

// A position keeps 18 bits of whole samples above these 14 bits of fraction in a uint32_t, so it
// wraps after 262144 samples; code that compares or subtracts positions has to allow for that.
constexpr int32_t FRAC_BITS = 14;
constexpr uint32_t FRAC_ONE = 1u << FRAC_BITS;
constexpr uint32_t FRAC_MASK = FRAC_ONE - 1;
// Samples kept from the previous call, so that interpolation across calls
// has its neighbours.
constexpr uint32_t TAIL = 16;
// Arguments 1 to 6 are filled in before the call; argument 0 stays the integer 0.
constexpr int32_t CALLBACK_ARGS = 7;

// The views show the buffers only while a callback runs; between calls they
// point at this placeholder, which they never own.
int32_t g_view_placeholder = 0;

const char *const RESET_KEYS[] = {"audiodriver", "audiodevice", "audiodevice_in", "buffer",
                                  "frequency"};

// These are the types that the switches in the render and input code have a case for. A type
// outside this set is replaced by VEL_INT16 when the callback is set, so those switches never fall
// to their empty default through it.
bool supported_type(int32_t type)
{
    return type == VEL_INT8 || type == VEL_INT16 || type == VEL_INT32 || type == VEL_FLOAT32;
}

// Repoints an existing container at a len x 1 run of samples without copying them. The memory
// stays the VM's, so clear_view has to follow before the buffer can move.
void set_view(int32_t view, int32_t type, int32_t len, void *data, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(view, vm);
    if (!c) return;
    c->type = type;
    c->xsize = len;
    c->ysize = 1;
    c->size = len;
    c->data = data;
}

// Leaves the view with null data and no elements, because a later ensure may move the buffer it
// showed. The program may still hold the view's number.
void clear_view(int32_t view, vel_vm *vm)
{
    vel_vm_container *c = vel_vm_get_container(view, vm);
    if (!c) return;
    c->data = nullptr;
    c->xsize = 0;
    c->size = 0;
}

// Makes buffer *b hold at least count samples of size bytes each.
bool ensure(void **b, uint32_t count, int32_t size)
{
    // The product is taken in 64 bits so that a large count cannot wrap to a small size.
    const uint64_t bytes = (uint64_t)count * (uint64_t)size;
    if (*b && bmem_get_size(*b) >= bytes) return true;
    // Resizing has to keep the old contents: the render code has already moved the samples of the
    // previous call to the front. On failure *b still holds the old block.
    void *n = *b ? bmem_resize(*b, bytes) : bmem_new(bytes, "vel_vm_render_piece_of_sound");
    if (!n) return false;
    *b = n;
    return true;
}

// The null pointers matter as much as the release: a null first buffer tells the next render to
// start afresh at position 0 with no samples carried over.
void free_buffers(vel_vm *vm)
{
    for (int i = 0; i < 2; i++) {
        bmem_free(vm->audio_buffers[i]);
        bmem_free(vm->audio_input_buffers[i]);
        vm->audio_buffers[i] = vm->audio_input_buffers[i] = nullptr;
    }
}

// Makes a one-row INT32 container. With null data the container gets memory of its own, filled
// here; with data given it shows that memory and the fill is skipped. A negative result is passed
// on.
int32_t new_system_container(int32_t xsize, int32_t flags, void *data, vel_vm *vm)
{
    const int32_t n = vel_vm_new_container(-1, xsize, 1, VEL_INT32, data, vm);
    if (n >= 0) vel_vm_set_container_flags(n, flags, vm);
    // Bytes of 0xFF make each 32-bit element -1, the same mark the render code writes for a
    // channel that is not in use.
    if (n >= 0 && !data) std::memset(vel_vm_get_container_data(n, vm), 0xFF, (size_t)xsize * 4);
    return n;
}

// Builds two channel lists of two entries, for output and input, and one view for each entry. The
// render code writes view numbers into the lists and points the views at samples.
void make_containers(vel_vm *vm)
{
    const int32_t view_flags = CFLAG_SYSTEM | CFLAG_STATIC;
    vm->audio_channels_container = new_system_container(2, CFLAG_SYSTEM, nullptr, vm);
    vm->audio_input_channels_container = new_system_container(2, CFLAG_SYSTEM, nullptr, vm);
    for (int i = 0; i < 2; i++) {
        vm->audio_channel_views[i] = new_system_container(1, view_flags, &g_view_placeholder, vm);
        vm->audio_input_channel_views[i] =
            new_system_container(1, view_flags, &g_view_placeholder, vm);
    }
}

// One output sample converted for 16-bit or float output, from a sample of
// the program's type, with or without interpolation between s0 and s1.
template <typename S> struct sample_traits;

template <> struct sample_traits<int8_t> {
    // Widens to the 16-bit scale: -128 becomes -32768 and 127 becomes 32512, so no limiting is
    // needed.
    static int32_t i16(int32_t v) { return v * 256; }
    static float f32(int32_t v) { return (float)v / 128.0f; }
};
template <> struct sample_traits<int16_t> {
    static int32_t i16(int32_t v) { return v; }
    static float f32(int32_t v) { return (float)v / 32768.0f; }
};

// The range is symmetric, so -32768 also becomes -32767. INT32 samples use the 16-bit scale, where
// 32767 is full level, and are not scaled down from 32 bits.
int32_t limit16(int64_t v)
{
    return v > 32767 ? 32767 : (v < -32767 ? -32767 : (int32_t)v);
}

float limit16f(float v)
{
    return v > 32767.0f ? 32767.0f : (v < -32767.0f ? -32767.0f : v);
}

// The weights add up to 16383 while the shift divides by 16384. With s0 = 1000, s1 = 2000 and f =
// 8192 the sum is 24575000 and the result 1499; two equal samples of 1000 give 999.
int32_t mix_int(int64_t s0, int64_t s1, uint32_t f)
{
    return (int32_t)((s0 * (int64_t)(16383 - f) + s1 * (int64_t)f) >> FRAC_BITS);
}

float mix_float(float s0, float s1, uint32_t f)
{
    const float w = (float)f / 16384.0f;
    return s0 * (1.0f - w) + s1 * w;
}

// The sample type, output type and interpolation are template parameters, so these choices are
// settled at compile time and not once per sample.
template <typename S, bool FLOAT_OUT, bool INTERP> struct convert;

// INT8 and INT16: integer interpolation, then the type's scaling.
template <typename S, bool FLOAT_OUT, bool INTERP> struct convert {
    // Reads samples k and k1 of b, mixes them by the fraction f and stores at element i of out.
    // Without INTERP, k1 and f are not read, which lets copy_frames pass 0 for both.
    static void put(const S *b, uint32_t k, uint32_t k1, uint32_t f, void *out, int64_t i)
    {
        const int32_t v = INTERP ? mix_int(b[k], b[k1], f) : (int32_t)b[k];
        if (FLOAT_OUT)
            static_cast<float *>(out)[i] = sample_traits<S>::f32(v);
        else
            static_cast<int16_t *>(out)[i] = (int16_t)sample_traits<S>::i16(v);
    }
};

// Limiting first keeps the mix inside the 16-bit range, so the final cast cannot wrap.
template <bool INTERP> struct convert<int32_t, false, INTERP> {
    static void put(const int32_t *b, uint32_t k, uint32_t k1, uint32_t f, void *out, int64_t i)
    {
        // Each sample is limited before mixing.
        const int32_t v = INTERP ? mix_int(limit16(b[k]), limit16(b[k1]), f) : limit16(b[k]);
        static_cast<int16_t *>(out)[i] = (int16_t)v;
    }
};

// Nothing is limited here: a sample of 65536 leaves as 2.0.
template <bool INTERP> struct convert<int32_t, true, INTERP> {
    static void put(const int32_t *b, uint32_t k, uint32_t k1, uint32_t f, void *out, int64_t i)
    {
        const float v = INTERP ? mix_float((float)b[k], (float)b[k1], f) : (float)b[k];
        static_cast<float *>(out)[i] = v / 32768.0f;
    }
};

// The scale depends on INTERP: 0.5 becomes 16384 with interpolation and 16383 without, after
// truncation. The limit turns an interpolated 1.0, which is 32768, into 32767.
template <bool INTERP> struct convert<float, false, INTERP> {
    static void put(const float *b, uint32_t k, uint32_t k1, uint32_t f, void *out, int64_t i)
    {
        int16_t s;
        if (INTERP)
            s = (int16_t)limit16f(mix_float(b[k], b[k1], f) * 32768.0f);
        else
            s = (int16_t)limit16f(b[k] * 32767.0f);
        static_cast<int16_t *>(out)[i] = s;
    }
};

template <bool INTERP> struct convert<float, true, INTERP> {
    static void put(const float *b, uint32_t k, uint32_t k1, uint32_t f, void *out, int64_t i)
    {
        static_cast<float *>(out)[i] = INTERP ? mix_float(b[k], b[k1], f) : b[k];
    }
};

// Writes frames output frames reading the program's buffers from position p
// (18.14 fixed point) in steps of c. Left goes to channel 0 and right to
// channel 1; a mono stream gets the left channel only and further channels
// are silent.
template <typename S, bool FLOAT_OUT, bool INTERP>
void render_frames(const S *left, const S *right, uint32_t len, uint32_t p, uint32_t c,
                   int32_t frames, int32_t channels, void *out)
{
    for (int32_t j = 0; j < frames; j++, p += c) {
        // A position of 24576 gives k = 1 and f = 8192, halfway between samples 1 and 2. Past the
        // end the last sample is held, and it also serves as its own neighbour. len must be at
        // least 1, or len - 1 would wrap.
        uint32_t k = p >> FRAC_BITS;
        if (k >= len) k = len - 1;
        const uint32_t k1 = k + 1 < len ? k + 1 : k;
        const uint32_t f = p & FRAC_MASK;
        const int64_t base = (int64_t)j * channels;
        convert<S, FLOAT_OUT, INTERP>::put(left, k, k1, f, out, base);
        if (channels >= 2) convert<S, FLOAT_OUT, INTERP>::put(right, k, k1, f, out, base + 1);
        for (int32_t ch = 2; ch < channels; ch++) {
            if (FLOAT_OUT)
                static_cast<float *>(out)[base + ch] = 0.0f;
            else
                static_cast<int16_t *>(out)[base + ch] = 0;
        }
    }
}

// The program at the device rate without interpolation: frame j reads
// sample first + j of each buffer, none of them past the end, so the walk
// of render_frames becomes a plain interleaving copy, each sample converted
// as render_frames converts it. The stream's buffer is never one of the
// VM's own, which the restrict qualifiers tell the compiler; kept out of
// line, the copy is vectorised, which it is not inside the large caller.
template <typename S, bool FLOAT_OUT>
__attribute__((noinline)) void copy_frames(const S *__restrict left, const S *__restrict right,
                                           uint32_t first, int32_t frames, int32_t channels,
                                           void *__restrict out)
{
    using conv = convert<S, FLOAT_OUT, false>;
    using D = typename std::conditional<FLOAT_OUT, float, int16_t>::type;
    const S *l = left + first;
    const S *r = right + first;
    D *o = static_cast<D *>(out);
    // The caller admits one or two channels only; the other branch relies on that, as it stores
    // one value per frame.
    if (channels == 2) {
        for (int32_t j = 0; j < frames; j++) {
            D a, b;
            conv::put(l, (uint32_t)j, 0, 0, &a, 0);
            conv::put(r, (uint32_t)j, 0, 0, &b, 0);
            o[2 * j] = a;
            o[2 * j + 1] = b;
        }
    } else {
        for (int32_t j = 0; j < frames; j++) {
            D a;
            conv::put(l, (uint32_t)j, 0, 0, &a, 0);
            o[j] = a;
        }
    }
}

template <typename S>
void render_type(const vel_vm *vm, const sound_stream *ss, uint32_t p, uint32_t c, int32_t frames,
                 void *out)
{
    // A mono program has no second buffer, so its left samples go to both sides. Setting a
    // callback frees both buffers, so a second one left from a stereo callback cannot be picked up
    // here.
    const S *l = static_cast<const S *>(vm->audio_buffers[0]);
    const S *r = vm->audio_buffers[1] ? static_cast<const S *>(vm->audio_buffers[1]) : l;
    const uint32_t len = vm->audio_buffer_len;
    const int32_t ch = ss->output_channels;
    const bool interp = (vm->audio_flags & AUDIO_FLAG_INTERP2) != 0;
    const uint32_t first = p >> FRAC_BITS;
    // The position is a 32-bit number: the copy is only taken where the
    // frame walk's position does not wrap either.
    const uint64_t end = (uint64_t)first + (uint64_t)frames;
    // A step of FRAC_ONE means equal rates, or rates so close that the step truncates to it, such
    // as 44101 over 44100. The fraction of p can be dropped, since without interpolation just the
    // whole part selects a sample. The end must lie within len because the copy does not hold the
    // last sample as the frame walk does.
    if (c == FRAC_ONE && !interp && (ch == 1 || ch == 2) && end <= len &&
        end < (1ull << (32 - FRAC_BITS))) {
        if (ss->output_type == SOUND_TYPE_INT16)
            copy_frames<S, false>(l, r, first, frames, ch, out);
        else if (ss->output_type == SOUND_TYPE_FLOAT32)
            copy_frames<S, true>(l, r, first, frames, ch, out);
        return;
    }
    // For an output type other than these two, nothing is written to out.
    if (ss->output_type == SOUND_TYPE_INT16) {
        if (interp)
            render_frames<S, false, true>(l, r, len, p, c, frames, ch, out);
        else
            render_frames<S, false, false>(l, r, len, p, c, frames, ch, out);
    } else if (ss->output_type == SOUND_TYPE_FLOAT32) {
        if (interp)
            render_frames<S, true, true>(l, r, len, p, c, frames, ch, out);
        else
            render_frames<S, true, false>(l, r, len, p, c, frames, ch, out);
    }
}

// Converts a 16-bit input sample to the program's type. INT32 keeps the 16-bit scale, as on the
// output side.
template <typename D> D from_int16(int32_t v);
template <> int8_t from_int16<int8_t>(int32_t v)
{
    // The shift rounds down, so 255 becomes 0 and -1 stays -1.
    return (int8_t)(v >> 8);
}
template <> int16_t from_int16<int16_t>(int32_t v)
{
    return (int16_t)v;
}
template <> int32_t from_int16<int32_t>(int32_t v)
{
    return v;
}
template <> float from_int16<float>(int32_t v)
{
    return (float)v / 32768.0f;
}

// Converts a float input sample, limiting the integer types so that a value beyond full level does
// not wrap: 1.0 becomes 127 for INT8 and 32767 for INT16 and INT32.
template <typename D> D from_float(float v);
template <> int8_t from_float<int8_t>(float v)
{
    v *= 128.0f;
    return (int8_t)(v > 127.0f ? 127.0f : (v < -127.0f ? -127.0f : v));
}
template <> int16_t from_float<int16_t>(float v)
{
    return (int16_t)limit16f(v * 32768.0f);
}
template <> int32_t from_float<int32_t>(float v)
{
    return (int32_t)limit16f(v * 32768.0f);
}
template <> float from_float<float>(float v)
{
    return v;
}

template <typename D>
void copy_input(const sound_stream *ss, const sound_slot *s, int32_t ch, int32_t count, D *dst)
{
    // Stretches or shrinks the device's frames to count samples by picking frames, without
    // interpolation. q is the ratio with 15 fraction bits: 512 frames for 470 samples give 35696,
    // and sample 469 reads frame 510. count must be above 0, which vel_vm_copy_audio_input checks.
    const int64_t q = (int64_t)s->frames * 32768 / count;
    const int32_t stride = ss->input_channels;
    for (int32_t j = 0; j < count; j++) {
        int64_t frame = ((int64_t)j * q) >> 15;
        if (frame >= s->frames) frame = s->frames - 1;
        // Input frames are interleaved, so ch must be below the stream's input channel count; the
        // render code checks this before it asks for a copy.
        const int64_t at = frame * stride + ch;
        if (ss->input_type == SOUND_TYPE_INT16)
            dst[j] = from_int16<D>(static_cast<const int16_t *>(s->input)[at]);
        else
            dst[j] = from_float<D>(static_cast<const float *>(s->input)[at]);
    }
}

// At release the VM removes a callback still set, through its hook.
void stop_audio(vel_vm *vm)
{
    // Passing -1 below takes the removal path, where the rate of 0 is accepted because the rate is
    // checked only for a real callback.
    if (vm->audio_callback == -1) return;
    vel_vm_value none;
    none.raw = 0;
    vel_vm_set_audio_callback(-1, none, VEL_TYPE_INT, 0, VEL_INT16, 1, 0, vm);
}

} // namespace

// Handles three changes: removing a callback closes the stream, setting the first one opens it,
// and replacing one keeps the stream running. All three then reset the render state under the
// stream lock.
int32_t vel_vm_set_audio_callback(int32_t callback, vel_vm_value user_data, uint8_t user_type,
                                  int32_t rate, int32_t type, int32_t channels, int32_t flags,
                                  vel_vm *vm)
{
    // A static initialiser runs once per process, so the hook is registered on the first call,
    // whichever VM makes it.
    static const bool hooked = [] {
        vel_vm_hooks hooks = {};
        hooks.stop_audio = stop_audio;
        vel_vm_set_hooks(&hooks);
        return true;
    }();
    (void)hooked;
    if (!vm) return -1;
    // The resampling step divides by the device rate and multiplies by the
    // program's: a rate of 0 or below has no meaning there.
    if (callback != -1 && rate <= 0) {
        vel_vm_logf(vm, "set_audio_callback() error: wrong sample rate %d\n", (int)rate);
        return -1;
    }
    // Two is the size of the buffer and view arrays, which the render code indexes by channel.
    if (channels < 1) channels = 1;
    if (channels > 2) channels = 2;
    if (!supported_type(type)) type = VEL_INT16;

    bool started = false;
    if (callback == -1 && vm->audio_callback != -1) {
        // The slot forgets the VM under the stream lock before the stream
        // goes, so no render can reach the VM once this has begun.
        sound_stream_lock();
        sound_stream *ss = sound_stream_get();
        ss->slots[0].callback = nullptr;
        ss->slots[0].user_data = nullptr;
        vm->audio_callback = -1;
        sound_stream_unlock();
        sound_stream_deinit();
    } else if (callback != -1 && vm->audio_callback == -1) {
        // On failure the VM still has no callback, and the listed sound settings are removed from
        // the saved profile before -1 is returned.
        if (sound_stream_init(0, -1, -1, 0) != 0) {
            for (const char *key : RESET_KEYS)
                profile_remove_key(key, nullptr);
            profile_save(nullptr);
            return -1;
        }
        started = true;
    }

    // After a removal this lock is taken with the stream already closed, so it has to work without
    // an open stream. When a callback is replaced, the lock keeps a render from seeing the new
    // type together with buffers laid out for the old one.
    sound_stream_lock();
    vm->audio_callback = callback;
    vm->audio_user_data = user_data;
    vm->audio_user_data_type = user_type;
    vm->audio_freq = rate;
    vm->audio_type = type;
    vm->audio_channels = channels;
    vm->audio_flags = flags;
    vm->audio_src_pos = 0;
    vm->audio_src_rendered = 0;
    vm->audio_buffer_len = 0;
    vm->audio_buffer_pos = 0;
    free_buffers(vm);
    // The containers outlive a callback: they are made once and reused by later ones.
    if (vm->audio_channels_container == -1) make_containers(vm);
    sound_stream_unlock();

    // The slot is given its callback and started only after the VM's state is complete, since a
    // render may come as soon as it plays.
    if (started) {
        sound_stream_stop(0);
        sound_stream_set_callback(0, vel_vm_render_piece_of_sound, vm);
        sound_stream_play(0);
    }
    return 0;
}

// Works out how many new samples the program owes, lets it write them behind the samples kept from
// before, then resamples the result into the slot. Returns 0 when no sound was produced, else the
// program's own result.
int32_t vel_vm_render_piece_of_sound(sound_stream *ss, int32_t slot)
{
    sound_slot *s = &ss->slots[slot];
    vel_vm *vm = static_cast<vel_vm *>(s->user_data);
    if (!vm || vm->audio_callback < 0) return 0;
    if (ss->sample_rate <= 0 || vm->audio_freq <= 0 || s->frames <= 0) return 0;

    // The program advances c / 16384 samples per device frame.
    const uint32_t c = (uint32_t)((int64_t)vm->audio_freq * FRAC_ONE / ss->sample_rate);
    const uint32_t advance = (uint32_t)((int64_t)s->frames * c);
    vm->audio_src_pos += advance;
    // The 2 extra samples give interpolation its right-hand neighbour. At equal rates and 512
    // frames the first call asks for 514 samples and the next for 512. The mask keeps 18 bits,
    // because the shifted position wraps there while the count of rendered samples runs on in 32
    // bits.
    const uint32_t d = ((vm->audio_src_pos >> FRAC_BITS) + 2 - vm->audio_src_rendered) & 0x3FFFF;
    vm->audio_src_rendered += d;
    if (d == 0) {
        vm->audio_buffer_pos += advance;
        return 0;
    }

    const int32_t es = vel_vm_element_size(vm->audio_type);
    const int32_t channels = vm->audio_channels;
    uint32_t e = 0;
    if (!vm->audio_buffers[0]) {
        vm->audio_buffer_len = d;
        vm->audio_buffer_pos = 0;
    } else {
        // Moves the last 16 samples to the front and lowers the position by the same number of
        // samples. After a first call of 512 frames at equal rates, 498 of 514 samples are dropped
        // and the position goes from 512 to 14. With 512 new samples the length is 528, and frames
        // read from 14 to 525 plus one neighbour.
        if (vm->audio_buffer_len > TAIL) {
            const uint32_t drop = vm->audio_buffer_len - TAIL;
            for (int32_t i = 0; i < channels; i++) {
                uint8_t *b = static_cast<uint8_t *>(vm->audio_buffers[i]);
                // The two ranges overlap when fewer than 16 samples are dropped, hence memmove.
                std::memmove(b, b + (size_t)drop * es, (size_t)TAIL * es);
            }
            vm->audio_buffer_pos -= drop * FRAC_ONE;
            vm->audio_buffer_len = TAIL;
        }
        // New samples start at e, right behind the kept ones; a buffer of 16 samples or fewer is
        // kept whole.
        e = vm->audio_buffer_len;
        vm->audio_buffer_len += d;
    }
    for (int32_t i = 0; i < channels; i++)
        if (!ensure(&vm->audio_buffers[i], vm->audio_buffer_len, es)) return 0;

    const int32_t chc = vm->audio_channels_container;
    // Both entries are rewritten on each call, so a mono program finds -1 in the second. The view
    // starts at e and is d long: the program sees the new samples and not the kept ones.
    for (int32_t i = 0; i < 2; i++) {
        const bool used = i < channels;
        vel_vm_set_container_int_value(chc, i, used ? vm->audio_channel_views[i] : -1, vm);
        if (used)
            set_view(vm->audio_channel_views[i], vm->audio_type, (int32_t)d,
                     static_cast<uint8_t *>(vm->audio_buffers[i]) + (size_t)e * es, vm);
    }

    int32_t input_container = -1;
    // Input is prepared when it was requested and the slot delivers it. If a buffer cannot be had,
    // the callback still runs, with -1 in place of the input list.
    if (vm->audio_input_requests != 0 && s->input) {
        const int32_t ich = vm->audio_input_channels_container;
        bool ok = true;
        for (int32_t i = 0; i < 2; i++)
            vel_vm_set_container_int_value(
                ich, i, i < channels ? vm->audio_input_channel_views[i] : -1, vm);
        for (int32_t i = 0; i < channels && ok; i++) {
            ok = ensure(&vm->audio_input_buffers[i], d, es);
            if (!ok) break;
            // When the stream has fewer input channels than the program, the view shows channel 0
            // instead. Both views then share one memory block, so a write through one is seen
            // through the other.
            void *shown = vm->audio_input_buffers[0];
            if (i < ss->input_channels) {
                shown = vm->audio_input_buffers[i];
                vel_vm_copy_audio_input(ss, slot, vm, i, (int32_t)d);
            }
            set_view(vm->audio_input_channel_views[i], vm->audio_type, (int32_t)d, shown, vm);
        }
        if (ok) input_container = ich;
    }

    vel_vm_value args[CALLBACK_ARGS];
    uint8_t types[CALLBACK_ARGS];
    for (int i = 0; i < CALLBACK_ARGS; i++) {
        args[i].raw = 0;
        types[i] = VEL_TYPE_INT;
    }
    args[1] = vm->audio_user_data;
    types[1] = vm->audio_user_data_type;
    args[2].i = chc;
    args[3].i = (int32_t)d;
    args[4].i = s->output_time;
    args[5].i = input_container;
    args[6].i = (int32_t)((int64_t)ss->latency * vm->audio_freq / ss->sample_rate);
    // The latency is converted from device frames to program samples: 2048 frames at 44100 are
    // 1024 samples for a program at 22050.
    const vel_vm_call_params params = {(size_t)vm->audio_callback, args, types, CALLBACK_ARGS};
    int32_t result = 0;
    // A failed run leaves result at 0 and so counts as a callback that wrote nothing.
    if (vel_vm_run(VEL_SLOT_AUDIO, 0, &params, VEL_RUN_CALL, vm) >= 0) {
        vel_vm_value v;
        uint8_t t = VEL_TYPE_INT;
        if (vel_vm_get_thread_retval(VEL_SLOT_AUDIO, vm, &v, &t) == 0)
            // A float outside the int32 range gives INT32_MIN, so it still
            // counts as written (non-zero).
            result = t == VEL_TYPE_INT ? v.i : float_to_int_or_min(v.f);
    }
    // All four views are cleared, used or not. The conversion below reads the VM's buffers
    // directly and does not need them.
    for (int32_t i = 0; i < 2; i++) {
        clear_view(vm->audio_channel_views[i], vm);
        clear_view(vm->audio_input_channel_views[i], vm);
    }

    if (result == 0) {
        // The position moves although nothing was written, because audio_src_pos has already
        // counted these frames and the two must stay in step.
        vm->audio_buffer_pos += advance;
        return 0;
    }
    // Without an output buffer the conversion is skipped, but the position still advances and the
    // program's result is returned.
    if (s->output) {
        const uint32_t p = vm->audio_buffer_pos;
        switch (vm->audio_type) {
        case VEL_INT8:
            render_type<int8_t>(vm, ss, p, c, s->frames, s->output);
            break;
        case VEL_INT16:
            render_type<int16_t>(vm, ss, p, c, s->frames, s->output);
            break;
        case VEL_INT32:
            render_type<int32_t>(vm, ss, p, c, s->frames, s->output);
            break;
        case VEL_FLOAT32:
            render_type<float>(vm, ss, p, c, s->frames, s->output);
            break;
        default:
            break;
        }
    }
    vm->audio_buffer_pos += advance;
    return result;
}

// Fills input buffer ch with count samples of the program's type. The buffer must already have
// room for them, as the size is not checked here; the render code calls ensure first. Without
// input, frames or a buffer nothing is written.
void vel_vm_copy_audio_input(sound_stream *ss, int32_t slot, vel_vm *vm, int32_t ch, int32_t count)
{
    const sound_slot *s = &ss->slots[slot];
    if (!s->input || count <= 0 || s->frames <= 0 || ch < 0 || ch > 1) return;
    void *dst = vm->audio_input_buffers[ch];
    if (!dst) return;
    switch (vm->audio_type) {
    case VEL_INT8:
        copy_input(ss, s, ch, count, static_cast<int8_t *>(dst));
        break;
    case VEL_INT16:
        copy_input(ss, s, ch, count, static_cast<int16_t *>(dst));
        break;
    case VEL_INT32:
        copy_input(ss, s, ch, count, static_cast<int32_t *>(dst));
        break;
    case VEL_FLOAT32:
        copy_input(ss, s, ch, count, static_cast<float *>(dst));
        break;
    default:
        break;
    }
}
