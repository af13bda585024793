// A compiler state made by hand as the driver makes it, for tests that call
// the scanner or the parser directly.
#pragma once

#include <string>

#include "lang/compiler/compiler.h"

// Fills c over vm (whose variables are set to the fixed ones), registers
// the language's names, gives it an empty root block when with_root is set,
// and makes it the compilation in progress.
void test_compiler_start(vel_compiler *c, vel_vm *vm, const std::string &file_name,
                         const std::string &base_path, bool with_root);

// Frees everything the state holds (tree, included texts, scopes, tables)
// and ends the compilation in progress.
void test_compiler_stop(vel_compiler *c);
