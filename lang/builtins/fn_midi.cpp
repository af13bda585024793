// MIDI built-ins over the engine's MIDI client API. A client lives in an
// INT8 container marked as a MIDI client record; the record's closer closes
// it when the VM is released, so no receive thread outlives its container.
#include "lang/builtins/fn_midi.h"

#include <cstring>

#include "engine/base/mem.h"
#include "engine/midi/midi.h"
#include "lang/builtins/builtins.h"
#include "lang/builtins/fn_text_param.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_resize.h"

namespace {

constexpr const char *DEFAULT_NAME = "Velmoran MIDI Client";

void client_closer(void *record, int32_t, vel_vm *)
{
    tavoro_midi_client_close(static_cast<midi_client *>(record));
}

// The client record in the container named by parameter 0, or null.
midi_client *param_client(int32_t count, size_t first, const vel_vm_thread *th, vel_vm *vm)
{
    if (count < 1) return nullptr;
    return static_cast<midi_client *>(vel_vm_get_container_record(
        vel_param_int(first, 0, th), VEL_RECORD_MIDI_CLIENT, sizeof(midi_client), vm));
}

// The calls of shape (client, port) that give an int: the failure result
// without a client or with fewer than two parameters.
template <int32_t (*F)(midi_client *, int32_t)>
void client_port_call(int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 2 ? param_client(count, first, th, vm) : nullptr;
    vel_put_int(c ? F(c, vel_param_int(first, 1, th)) : -1, first, count, th);
}

} // namespace

void fn_midi_open_client(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    static const bool closer_set =
        (vel_vm_set_record_closer(VEL_RECORD_MIDI_CLIENT, client_closer), true);
    (void)closer_set;
    if (count < 1) {
        vel_put_int(-1, first, count, th);
        return;
    }
    fn_text_param name(first, 0, count, th, vm);
    const int32_t n =
        vel_vm_new_container(-1, (int32_t)sizeof(midi_client), 1, VEL_INT8, nullptr, vm);
    midi_client *c = n >= 0 ? static_cast<midi_client *>(vel_vm_get_container_data(n, vm)) : nullptr;
    if (!c) {
        vel_put_int(-1, first, count, th);
        return;
    }
    std::memset(c, 0, sizeof(*c));
    if (tavoro_midi_client_open(c, name.s ? name.s : DEFAULT_NAME) != 0) {
        // The name copy stays in a record that failed to open; closing gives
        // it back before the container goes.
        tavoro_midi_client_close(c);
        vel_vm_remove_container(n, vm);
        vel_put_int(-1, first, count, th);
        return;
    }
    // Marked only once the client is open, so the closer never sees a
    // half-made record.
    vel_vm_set_container_record_kind(n, VEL_RECORD_MIDI_CLIENT, vm);
    vel_put_int(n, first, count, th);
}

void fn_midi_close_client(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = param_client(count, first, th, vm);
    if (!c) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t r = tavoro_midi_client_close(c);
    if (r == 0) vel_vm_remove_container(vel_param_int(first, 0, th), vm);
    vel_put_int(r == 0 ? 0 : -1, first, count, th);
}

void fn_midi_get_device(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 3 ? param_client(count, first, th, vm) : nullptr;
    if (!c) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const int32_t number = vel_param_int(first, 1, th);
    char **list = nullptr;
    const int32_t n = tavoro_midi_client_get_devices(c, &list, vel_param_int(first, 2, th));
    int32_t r = -1;
    if (list && number >= 0 && number < n) r = fn_text_container(list[number], __func__, vm);
    for (int32_t i = 0; list && i < n; i++)
        bmem_free(list[i]);
    bmem_free(list);
    vel_put_int(r, first, count, th);
}

void fn_midi_open_port(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 4 ? param_client(count, first, th, vm) : nullptr;
    fn_text_param port_name(first, 1, count, th, vm);
    fn_text_param device_name(first, 2, count, th, vm);
    int32_t r = -1;
    if (c && port_name.s && device_name.s)
        r = tavoro_midi_client_open_port(c, port_name.s, device_name.s, vel_param_int(first, 3, th));
    vel_put_int(r, first, count, th);
}

void fn_midi_reopen_port(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    client_port_call<tavoro_midi_client_reopen_port>(count, first, th, vm);
}

void fn_midi_close_port(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    client_port_call<tavoro_midi_client_close_port>(count, first, th, vm);
}

void fn_midi_next_event(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    client_port_call<tavoro_midi_client_next_event>(count, first, th, vm);
}

void fn_midi_get_event(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 2 ? param_client(count, first, th, vm) : nullptr;
    const midi_event *e = c ? tavoro_midi_client_get_event(c, vel_param_int(first, 1, th)) : nullptr;
    if (!e || e->size == 0 || !e->data || e->size > INT32_MAX) {
        vel_put_int(0, first, count, th);
        return;
    }
    if (count >= 3) {
        const int32_t n = vel_param_int(first, 2, th);
        vel_vm_container *d = vel_vm_get_container(n, vm);
        if (d && d->record_kind == VEL_RECORD_NONE) {
            if (vel_vm_container_data_bytes(d) < e->size)
                vel_vm_resize_container(n, (int32_t)e->size, 1, VEL_INT8, 0, vm);
            if (d->data && vel_vm_container_data_bytes(d) >= e->size)
                std::memcpy(d->data, e->data, (size_t)e->size);
        }
    }
    vel_put_int((int32_t)e->size, first, count, th);
}

void fn_midi_get_event_time(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 2 ? param_client(count, first, th, vm) : nullptr;
    const midi_event *e = c ? tavoro_midi_client_get_event(c, vel_param_int(first, 1, th)) : nullptr;
    vel_put_int(e ? e->time : -1, first, count, th);
}

void fn_midi_send_event(uint32_t, int32_t count, size_t first, vel_vm_thread *th, vel_vm *vm)
{
    midi_client *c = count >= 5 ? param_client(count, first, th, vm) : nullptr;
    if (!c) {
        vel_put_int(-1, first, count, th);
        return;
    }
    const vel_vm_container *d = vel_vm_get_container(vel_param_int(first, 2, th), vm);
    // The size is from 1 to the container's bytes: a negative one would be a
    // huge unsigned count read far past the data.
    const uint64_t size = vel_param_size(first, 3, th);
    if (!d || !d->data || d->record_kind != VEL_RECORD_NONE || size == 0 ||
        size > vel_vm_container_data_bytes(d)) {
        vel_put_int(-1, first, count, th);
        return;
    }
    midi_event e;
    e.time = vel_param_int(first, 4, th);
    e.size = size;
    e.data = static_cast<uint8_t *>(d->data);
    vel_put_int(tavoro_midi_client_send_event(c, vel_param_int(first, 1, th), &e), first, count,
                th);
}
