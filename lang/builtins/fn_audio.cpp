// Audio built-ins.
#include "lang/builtins/fn_audio.h"

#include <atomic>
#include <climits>
#include <cmath>

#include "engine/sound/sound_stream.h"
#include "lang/builtins/builtins.h"
#include "lang/vm/vm_audio.h"
#include "lang/vm/vm_interp.h"
#include "lang/vm/vm_log.h"

namespace {

constexpr int32_t NOTE_STEPS = 768; // 1/64 semitone steps in an octave
constexpr int64_t NOTE_ZERO = 7680; // d of note 0: 10 octaves below entry 0
// Forty whole octaves (40 x 768) above entry 0, reached at note 600 with no finetune. fn_note_freq
// relies on it being a multiple of NOTE_STEPS.
constexpr int64_t NOTE_HIGHEST = -30720;
constexpr int32_t DEFAULT_RATE = 44100;

// One pending flag per event, event n at index n - 1. A flag holds no count, so an event raised
// twice before it is read is reported once.
std::atomic<int32_t> g_audio_events[3];
std::atomic<uint8_t> g_play_status{0};

// Entry i is floor(535232 x 2^(-i/768)): entry 0 is note 120, each next one
// 1/64 of a semitone lower.
struct note_table {
    uint32_t e[NOTE_STEPS];
    note_table()
    {
        for (int32_t i = 0; i < NOTE_STEPS; i++)
            e[i] = (uint32_t)std::floor(535232.0 * std::pow(2.0, -(double)i / NOTE_STEPS));
    }
};

const note_table &notes()
{
    // Built on the first call; C++ makes that initialisation happen once even when several threads
    // arrive together.
    static const note_table t;
    return t;
}

} // namespace

uint32_t fn_note_freq(int32_t note, int32_t finetune)
{
    const note_table &t = notes();
    // Widened to 64 bits before multiplying, since 64 times a large note number would overflow
    // int32_t.
    int64_t d = NOTE_ZERO - 64 * (int64_t)note - (int64_t)finetune;
    // Notes above the table's reach are held at its highest note.
    if (d < NOTE_HIGHEST) d = NOTE_HIGHEST;
    // At or below note 120 each whole octave halves the entry: note 0 gives d = 7680, shift 10,
    // and 535232 >> 10 = 522.
    if (d >= 0) {
        // Notes so low that the shift passes 31 bits are inaudible: 0,
        // rather than a shift count that wraps round to a high tone.
        const int64_t shift = d / NOTE_STEPS;
        if (shift >= 32) return 0;
        return t.e[d % NOTE_STEPS] >> shift;
    }
    // Above note 120 d is negative, so it is rebased to keep the remainder a valid index. Note 132
    // gives d = -768, e = 29952, entry 0 and shift 40 - 39 = 1, so 1070464. The % 32 keeps the
    // shift count below the width of uint32_t.
    const int64_t e = d - NOTE_HIGHEST;
    return (uint32_t)(t.e[e % NOTE_STEPS] << ((40 - e / NOTE_STEPS) % 32));
}

void fn_audio_raise_event(int32_t event)
{
    if (event >= 1 && event <= 3) g_audio_events[event - 1] = 1;
}

uint8_t fn_audio_play_status()
{
    return g_play_status;
}

void fn_set_audio_callback(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const int32_t address = vel_param_int(first, 0, th);
    int32_t callback = -1;
    // -1 is passed on as it is; any other address must resolve to a code index before anything is
    // changed.
    if (address != -1) {
        size_t index = 0;
        if (!vel_vm_code_address((uint32_t)address, vm, &index)) {
            vel_vm_logf(vm, "set_audio_callback() error: wrong callback address %d\n",
                        (int)address);
            vel_put_int(-1, first, count, th);
            return;
        }
        callback = (int32_t)index;
    }
    vel_vm_value user;
    user.raw = 0;
    uint8_t user_type = VEL_TYPE_INT;
    if (count > 1) {
        user = th->stack[first + 1];
        user_type = th->stack_types[first + 1];
    }
    // Without a rate the program runs at the stream's rate, known only once
    // the stream has started.
    const bool own_rate = count > 2;
    int32_t rate = own_rate ? vel_param_int(first, 2, th) : DEFAULT_RATE;
    if (!own_rate && sound_stream_initialised()) rate = sound_stream_get()->sample_rate;
    const int32_t type = vel_param_int_or(first, 3, count, VEL_INT16, th);
    const int32_t channels = vel_param_int_or(first, 4, count, 1, th);
    const int32_t flags = vel_param_int_or(first, 5, count, 0, th);
    const int32_t r =
        vel_vm_set_audio_callback(callback, user, user_type, rate, type, channels, flags, vm);
    // The stream may have started only during the call above, so the rate chosen earlier can be
    // the default; the actual one is stored under the stream lock.
    if (r == 0 && callback != -1 && !own_rate) {
        sound_stream_lock();
        vm->audio_freq = sound_stream_get()->sample_rate;
        sound_stream_unlock();
    }
    vel_put_int(r, first, count, th);
}

void fn_enable_audio_input(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return;
    const bool on = vel_param_int(first, 0, th) != 0;
    sound_stream_input(on);
    // Requests are counted up and down, so this holds the balance of on and off calls.
    vm->audio_input_requests += on ? 1 : -1;
}

void fn_get_note_freq(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 1) {
        vel_put_int(0, first, count, th);
        return;
    }
    const int32_t note = vel_param_int(first, 0, th);
    const int32_t finetune = vel_param_int_or(first, 1, count, 0, th);
    vel_put_int((int32_t)fn_note_freq(note, finetune), first, count, th);
}

void fn_set_audio_play_status(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    if (count < 1) return;
    g_play_status = vel_param_int(first, 0, th) != 0 ? 1 : 0;
}

void fn_get_audio_event(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *)
{
    int32_t r = 0;
    // Stops at the first flag found, so the lowest number wins and later events stay pending for
    // the next call. The exchange reads and clears in one step, so a raise from another thread is
    // not lost between the two.
    for (int32_t e = 0; e < 3 && r == 0; e++)
        if (g_audio_events[e].exchange(0) != 0) r = e + 1;
    vel_put_int(r, first, count, th);
}
