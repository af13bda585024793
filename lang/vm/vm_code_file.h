// The compiled-code file: a VM's state right after compilation, stored so that
// a program can be run later without its source.
//
// Layout (all integers little-endian):
//
//   "VELMCODE", version (uint32), four zero bytes,
//   N, N code words, code_pos, halt_addr,
//   V, V type bytes, then per variable: value (low 4 bytes), name length L,
//   L name bytes (no terminator),
//   screen, 8 font slots of 5 int32, event container,
//   CURRENT_PATH, USER_PATH, TEMP_PATH, OS_NAME, ARCH_NAME container numbers,
//   then to the end of the file one record per container, in increasing
//   number: number (4), type (1), flags (4), xsize (4), ysize (4),
//   key colour bytes 0..2 (3), alpha number (4), xsize * ysize elements.
//
// Properties, animation frames and OpenGL data are not stored.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

constexpr uint32_t VELMORAN_VERSION = 0x03050000u;

// Results of the reader and the writer.
enum vel_code_file_result {
    VEL_CODE_FILE_OK = 0,
    VEL_CODE_FILE_CANT_OPEN = 1,    // the file cannot be opened
    VEL_CODE_FILE_DAMAGED = 2,      // reading: the file is short or inconsistent
    VEL_CODE_FILE_NO_MEMORY = 3,    // reading: the loaded state does not fit in memory
    VEL_CODE_FILE_WRITE_FAILED = 4, // writing: a write, the close or the final rename failed
    VEL_CODE_FILE_BAD_VM = 5,       // no VM; reading: the VM already holds a program;
                                    // writing: the VM holds what the file cannot express
};

// Writes the VM's code, variables, drawing settings and containers. The file
// is written under the name plus ".tmp" and renamed over the name only when
// everything was written and closed, so a failed save leaves no partial file
// and keeps a file that was there before.
int32_t vel_vm_save_code(const char *file_name, vel_vm *vm);

// Reads a compiled-code file into a VM that vel_vm_init has just prepared,
// makes base_path a copy of base_path (empty for none) and refreshes the
// system-information containers for this machine. Every size and number is
// checked first; on any failure one log line names the fault and the VM is
// left as vel_vm_init left it.
int32_t vel_vm_load_code(const char *file_name, const char *base_path, vel_vm *vm);
