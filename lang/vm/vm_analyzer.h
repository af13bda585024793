// vel_vm_code_analyzer: a code listing and counts of short instruction sequences.
//
// A diagnostic aid, never called by the VM itself: it shows which instruction
// combinations a compiled program uses most, the candidates for a fused
// opcode. Everything goes to the engine log.
#pragma once

#include <cstdint>

#include "lang/vm/vm.h"

// Flag bits of vel_vm_code_analyzer.
enum : uint32_t {
    VEL_ANALYZER_NAMES = 1,   // each instruction's name, one per line
    VEL_ANALYZER_INDEXES = 2, // each instruction's word index ("%d: ")
    VEL_ANALYZER_STATS = 4,   // count the sequences of 1 to 8 instructions and report them
};

// Walks the code words 0 to code_size - 1, stepping over operand words.
// Words whose opcode has no name are listed as "UNKNOWN_n" (n the low six
// bits). Always returns 0.
int32_t vel_vm_code_analyzer(uint32_t flags, vel_vm *vm);
