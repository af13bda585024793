// The container store: numbered, typed 2-D arrays with properties.
#pragma once

#include "lang/vm/vm.h"

int vel_vm_element_size(int32_t type);  // bytes; 0 for an unknown type

// Bytes of data a container holds by its header: size x element size; 0
// without data or with a type that has no element size.
inline uint64_t vel_vm_container_data_bytes(const vel_vm_container *c)
{
    const int e = vel_vm_element_size(c->type);
    if (!c->data || e == 0 || c->size <= 0) return 0;
    return (uint64_t)c->size * (uint64_t)e;
}

int32_t vel_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type,
                             void *data, vel_vm *vm);
void vel_vm_remove_container(int32_t number, vel_vm *vm);
int32_t vel_vm_clone_container(int32_t number, vel_vm *vm);
int32_t vel_vm_clone_container_hdata(int32_t dest, int32_t src, vel_vm *vm);
void vel_vm_clean_container(int32_t number, uint8_t is_float, int32_t value_bits, int32_t offset,
                            int32_t count, vel_vm *vm);

vel_vm_container *vel_vm_get_container(int32_t number, vel_vm *vm);
// The container's optional record, made when missing; null when it can't be.
vel_vm_container_opt *vel_vm_make_container_opt(vel_vm_container *c, const char *tag);
void *vel_vm_get_container_data(int32_t number, vel_vm *vm);
int32_t vel_vm_get_container_int_value(int32_t number, int64_t index, vel_vm *vm);
float vel_vm_get_container_float_value(int32_t number, int64_t index, vel_vm *vm);
void vel_vm_set_container_int_value(int32_t number, int64_t index, int32_t value, vel_vm *vm);
void vel_vm_set_container_float_value(int32_t number, int64_t index, float value, vel_vm *vm);
int32_t vel_vm_get_container_flags(int32_t number, vel_vm *vm);
void vel_vm_set_container_flags(int32_t number, int32_t flags, vel_vm *vm);
uint32_t vel_vm_get_container_key_color(int32_t number, vel_vm *vm);
void vel_vm_set_container_key_color(int32_t number, uint32_t color, vel_vm *vm);
void vel_vm_remove_container_key_color(int32_t number, vel_vm *vm);
int32_t vel_vm_get_container_alpha(int32_t number, vel_vm *vm);
void vel_vm_set_container_alpha(int32_t number, int32_t alpha, vel_vm *vm);
void *vel_vm_get_container_alpha_data(int32_t number, vel_vm *vm);
void *vel_vm_get_container_hdata(int32_t number, vel_vm *vm);

void vel_vm_set_container_property(int32_t number, const char *name, int32_t hash, uint8_t type,
                                   vel_vm_value value, vel_vm *vm);
vel_sym *vel_vm_get_container_property(int32_t number, const char *name, int32_t hash,
                                       vel_vm *vm);
int32_t vel_vm_get_container_int_property(int32_t number, const char *name, int32_t hash,
                                          vel_vm *vm);
void vel_vm_set_container_int_property(int32_t number, const char *name, int32_t hash,
                                       int32_t value, vel_vm *vm);

char *vel_vm_make_cstring_from_container(int32_t number, uint8_t *made, vel_vm *vm);
size_t vel_vm_get_container_strlen(int32_t number, size_t offset, vel_vm *vm);

// Native records: marks a container as holding a record of a kind, and
// gives its data only when it holds one of the wanted kind with at least
// min_size bytes; null (without a message) otherwise.
void vel_vm_set_container_record_kind(int32_t number, int32_t kind, vel_vm *vm);
void *vel_vm_get_container_record(int32_t number, int32_t kind, size_t min_size, vel_vm *vm);

// Released with the container: hidden data (animation frames); its OpenGL
// objects go through the VM's hooks.
void vel_vm_remove_container_hdata(int32_t number, vel_vm *vm);
