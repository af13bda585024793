// Shared by the fuzzing harnesses: the engine started once for all inputs,
// a scratch folder, memory files over the input, and the check that every
// input leaves the engine's memory where it found it.
//
// Each harness defines LLVMFuzzerTestOneInput (and may define
// LLVMFuzzerInitialize). Built with libFuzzer it is a fuzzer; otherwise
// fuzz_driver.cpp gives it a main that runs every file it is given once,
// which is how the test suite replays the committed corpora.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/vm/vm.h"

// Starts the memory manager, the file layer, a silent log and an empty
// profile, with a scratch folder as HOME. Safe to call more than once.
void fuzz_engine_start();

// A VM made once for the harnesses that keep one across inputs, with its
// lazily made parts (the log ring) already made, so that the first input
// that logs does not look like a leak.
vel_vm *fuzz_shared_vm();

// The engine memory in use now.
uint64_t fuzz_level();
// Aborts (so that the fuzzer keeps the input) when the memory in use is not
// back at level: the input made something it did not free.
void fuzz_check_level(uint64_t level, const char *what);

// The input in an engine block, opened as a memory file. Both are released
// by fuzz_close_memory.
struct fuzz_memory_file {
    void *block;
    int32_t handle; // 0 when it could not be opened
};
fuzz_memory_file fuzz_open_memory(const uint8_t *data, size_t size);
void fuzz_close_memory(fuzz_memory_file *m);

// Writes the input to the named file in the scratch folder; its path, or
// null. The path stays valid until the next call.
const char *fuzz_write_scratch(const char *name, const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
