// Loading files into containers and saving containers to files.
#pragma once

#include <cstdint>

#include "engine/base/fs.h"
#include "lang/vm/vm.h"

// Loads one file into a new container of the VM: by name (opened "rb" and
// closed again) or from an open handle at its position (left open). The
// container carries the integer property "file_format". Returns its number,
// or -1.
int32_t vel_vm_load(const char *name, bfs_handle f, uint32_t options, vel_vm *vm);

// Saves a container in a FORMAT_ format: to a named file (opened "wb",
// closed, and removed again when the save fails) or to an open handle at
// its position (left open). Returns 0 saved, -1 failed.
int32_t vel_vm_save(int32_t cnum, const char *name, bfs_handle f, int32_t format, uint32_t options,
                    vel_vm *vm);
