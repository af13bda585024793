// MIDI built-ins: clients kept in containers, their ports, and the reading
// and sending of raw MIDI messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// 138 midi_open_client(name): a new client container, -1.
void fn_midi_open_client(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm);
// 139 midi_close_client(client): 0 done (the container is removed), -1.
void fn_midi_close_client(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                          vel_vm *vm);
// 140 midi_get_device(client, device number, flags): a new container with
// the device's name, -1.
void fn_midi_get_device(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 141 midi_open_port(client, port name, device name, flags): port number, -1.
void fn_midi_open_port(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                       vel_vm *vm);
// 142 midi_reopen_port(client, port): 0, -1.
void fn_midi_reopen_port(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                         vel_vm *vm);
// 143 midi_close_port(client, port): the close result, -1.
void fn_midi_close_port(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 144 midi_get_event(client, port, data container): the size of the oldest
// unread event (its bytes copied to the container), 0 when there is none.
void fn_midi_get_event(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                       vel_vm *vm);
// 145 midi_get_event_time(client, port): the oldest unread event's time,
// -1 when there is none.
void fn_midi_get_event_time(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                            vel_vm *vm);
// 146 midi_next_event(client, port): 0, -1.
void fn_midi_next_event(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
// 147 midi_send_event(client, port, data container, data size, time): the
// send result, -1.
void fn_midi_send_event(uint32_t fn_num, int32_t count, size_t first, vel_vm_thread *th,
                        vel_vm *vm);
