// Fuzz test of the compiled-code reader: randomly damaged copies of a valid
// file must load cleanly or be refused cleanly, and never leak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_gfx.h"
#include "lang/vm/vm_opcodes.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint32_t FUZZ_SEED = 20141020u;
constexpr int MUTANTS = 5000;
// One mutant in four damages a compiled program; most of that file is the
// built-in font's pixels, so the hand-made one, denser in fields, gets the rest.
constexpr int COMPILED_EVERY = 4;

constexpr char PROGRAM[] = "fn twice($a) {\n"
                           "    ret($a * 2)\n"
                           "}\n"
                           "s = \"hello\"\n"
                           "s.width = 7\n"
                           "total = twice(21) + s.width\n"
                           "ratio = 1.5\n";

// A small program state with every kind of thing the file holds: code, named
// and unnamed int and float variables, a property-name variable, containers
// of every element type, a font, the event and system-information containers.
void make_seed_vm(vel_vm *vm)
{
    const uint32_t code[] = {OPCODE_HALT, vel_op_make(OPCODE_PUSH_i, 5),
                             vel_op_make(OPCODE_SAVE_TO_VAR_v, 133), vel_op_make(OPCODE_RET_i, 0)};
    vm->code = static_cast<uint32_t *>(bmem_new(sizeof code, "make_seed_vm"));
    std::memcpy(vm->code, code, sizeof code);
    vm->code_size = vm->code_pos = 4;
    vm->halt_addr = 0;

    vm->vars_num = 137;
    vel_vm_resize_variables(vm);
    vm->var_values[133].i = 77;
    vm->var_names[133] = bmem_strdup("total");
    vm->var_values[134].f = -2.25f;
    vm->var_types[134] = VEL_TYPE_FLOAT;
    vm->var_names[134] = bmem_strdup("gain");
    vm->var_values[135].i = 44;
    vm->var_names[135] = bmem_strdup(".a");
    vm->var_values[136].f = 3.0f;
    vm->var_types[136] = VEL_TYPE_FLOAT;

    const int32_t types[] = {VEL_INT32, VEL_INT32, VEL_INT32,   VEL_INT8,
                             VEL_INT16, VEL_INT64, VEL_FLOAT32, VEL_FLOAT64};
    for (int32_t n = 0; n < 8; n++) {
        const int32_t c = vel_vm_new_container(-1, 3 + n % 3, 1 + n % 2, types[n], nullptr, vm);
        ASSERT_EQ(c, n);
        vel_vm_clean_container(c, 0, 0, 0, -1, vm);
    }
    vel_vm_set_container_flags(0, CFLAG_SYSTEM, vm);
    vel_vm_set_container_key_color(1, 0x00102030u, vm);
    vel_vm_set_container_alpha(6, 3, vm);
    vel_vm_set_container_flags(7, CFLAG_INTERP | GL_NO_ALPHA, vm);
    vel_vm_set_screen(0, vm);
    for (vel_vm_font &f : vm->fonts)
        f.font = -1;
    vm->fonts[0] = {1, 3, 1, 32, 34};
    vm->event_container = 2;
    vel_vm_set_systeminfo_containers(vm);
}

// Damages a copy of the file in one of several ways.
void mutate(std::string &b, std::mt19937 &rng)
{
    auto below = [&rng](size_t n) { return n ? (size_t)(rng() % n) : 0; };
    static const uint32_t interesting[] = {
        0,   1,     2,     0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 132,
        133, 16383, 16384, 65536,       0x7FFFFFFFu, 0x80000000u, 0x40000000u};
    switch (rng() % 7) {
    case 0: // flip bits
        for (int i = 1 + below(4); i > 0 && !b.empty(); i--)
            b[below(b.size())] ^= (char)(1 << below(8));
        break;
    case 1: // random bytes
        for (int i = 1 + below(4); i > 0 && !b.empty(); i--)
            b[below(b.size())] = (char)rng();
        break;
    case 2: { // a field-sized value that tests a limit
        if (b.size() < 4) break;
        const size_t at = below(b.size() - 3);
        const uint32_t v = interesting[below(sizeof interesting / sizeof interesting[0])];
        for (int i = 0; i < 4; i++)
            b[at + i] = (char)(uint8_t)(v >> (8 * i));
        break;
    }
    case 3: // cut short
        b.resize(below(b.size()));
        break;
    case 4: { // bytes inserted
        std::string extra(1 + below(16), '\0');
        for (char &c : extra)
            c = (char)rng();
        b.insert(below(b.size() + 1), extra);
        break;
    }
    case 5: { // a range removed
        const size_t at = below(b.size());
        b.erase(at, 1 + below(32));
        break;
    }
    default: { // a range repeated elsewhere
        if (b.empty()) break;
        const size_t from = below(b.size());
        const std::string piece = b.substr(from, 1 + below(40));
        b.insert(below(b.size() + 1), piece);
        break;
    }
    }
}

// What every loaded VM must satisfy, whatever the bytes were.
void expect_sound(const vel_vm *vm)
{
    ASSERT_NE(vm->code, nullptr);
    EXPECT_LT(vm->halt_addr, vm->code_size);
    EXPECT_LE(vm->code_pos, vm->code_size);
    EXPECT_GE(bmem_get_size(vm->code), vm->code_size * 4);
    EXPECT_GE(vm->vars_num, (size_t)VEL_FIXED_VARS);
    EXPECT_GE(bmem_get_size(vm->var_values), vm->vars_num * sizeof(vel_vm_value));
    for (size_t i = 0; i < vm->vars_num; i++) {
        EXPECT_LE(vm->var_types[i], VEL_TYPE_FLOAT);
        const char *name = vm->var_names[i];
        if (name && name[0] == '.') {
            EXPECT_LT(vm->var_values[i].u, (uint32_t)VEL_PROPS_BUCKETS);
        }
    }
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++) {
        const vel_vm_container *c = vm->containers[n];
        if (!c) continue;
        EXPECT_GE(c->xsize, 1);
        EXPECT_GE(c->ysize, 1);
        EXPECT_EQ(c->size, (int64_t)c->xsize * c->ysize);
        EXPECT_LE(c->size, (int64_t)INT32_MAX);
        const int e = vel_vm_element_size(c->type);
        EXPECT_TRUE(c->type >= VEL_INT8 && c->type <= VEL_FLOAT64);
        ASSERT_NE(c->data, nullptr);
        EXPECT_GE(bmem_get_size(c->data), (uint64_t)c->size * e);
        EXPECT_FALSE(c->flags & CFLAG_STATIC);
    }
    for (const vel_vm_font &f : vm->fonts) {
        EXPECT_TRUE(f.font >= -1 && f.font < VEL_MAX_CONTAINERS);
        if (f.font >= 0) {
            EXPECT_GE(f.xchars, 1);
            EXPECT_GE(f.ychars, 1);
        }
    }
    EXPECT_TRUE(vm->screen >= GL_SCREEN && vm->screen < VEL_MAX_CONTAINERS);
    EXPECT_TRUE(vm->event_container >= -1 && vm->event_container < VEL_MAX_CONTAINERS);
    const int32_t info[] = {vm->current_path_container, vm->user_path_container,
                            vm->temp_path_container, vm->os_name_container,
                            vm->arch_name_container};
    for (int32_t n : info)
        EXPECT_NE(vel_vm_get_container(n, const_cast<vel_vm *>(vm)), nullptr);
}

// A refused file leaves nothing in the VM.
void expect_empty(const vel_vm *vm)
{
    EXPECT_EQ(vm->code, nullptr);
    EXPECT_EQ(vm->vars_num, 0u);
    EXPECT_EQ(vm->var_values, nullptr);
    EXPECT_EQ(vm->base_path, nullptr);
    int32_t occupied = 0;
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++)
        occupied += vm->containers[n] != nullptr;
    EXPECT_EQ(occupied, 0);
}

class code_file_fuzz_test : public file_layer_test {};

// Saves a VM made by fill and returns the file's bytes.
std::string seed_file(const std::string &file, void (*fill)(vel_vm *))
{
    vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
    EXPECT_EQ(vel_vm_init(vm), 0);
    fill(vm);
    EXPECT_EQ(vel_vm_save_code(file.c_str(), vm), 0);
    vel_vm_deinit(vm);
    std::free(vm);
    return test_read_file(file);
}

void compile_seed_vm(vel_vm *vm)
{
    bmutex lock;
    vel_compiler_init(&lock);
    EXPECT_EQ(vel_compile_from_memory(PROGRAM, (int32_t)std::strlen(PROGRAM), "seed.txt", "",
                                      nullptr, vm, &lock),
              0);
    vel_compiler_deinit(&lock);
}

TEST_F(code_file_fuzz_test, damaged_copies_load_or_fail_cleanly)
{
    const std::string made = seed_file(work.file("made.velmcode"), make_seed_vm);
    const std::string compiled = seed_file(work.file("compiled.velmcode"), compile_seed_vm);
    ASSERT_GT(made.size(), 1000u);
    ASSERT_GT(compiled.size(), made.size());
    vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));

    // Thousands of refusals would flood the output: a started log without a
    // file writes nowhere, and the VM's own ring still takes every message.
    log_init();
    std::mt19937 rng(FUZZ_SEED);
    const std::string file = work.file("mutant.velmcode");
    int loaded = 0, refused = 0;
    for (int m = 0; m < MUTANTS && !HasFailure(); m++) {
        std::string bytes = m % COMPILED_EVERY == 0 ? compiled : made;
        for (int k = 1 + (int)(rng() % 3); k > 0; k--)
            mutate(bytes, rng);
        test_write_file(file, bytes);

        const uint64_t before = bmem_get_usage();
        ASSERT_EQ(vel_vm_init(vm), 0);
        const int32_t r = vel_vm_load_code(file.c_str(), "1:/", vm);
        if (r == VEL_CODE_FILE_OK) {
            loaded++;
            expect_sound(vm);
        } else {
            refused++;
            EXPECT_EQ(r, VEL_CODE_FILE_DAMAGED) << "mutant " << m;
            expect_empty(vm);
        }
        vel_vm_deinit(vm);
        EXPECT_EQ(bmem_get_usage(), before) << "mutant " << m;
        // The seed is fixed, so the mutant's index is enough to make it again.
        if (HasFailure()) ADD_FAILURE() << "mutant " << m << " (" << bytes.size() << " bytes)";
    }
    std::free(vm);
    std::printf("%d mutants loaded, %d refused\n", loaded, refused);
    // Both paths must have been taken, or the mutations test too little.
    EXPECT_GT(loaded, MUTANTS / 20);
    EXPECT_GT(refused, MUTANTS / 20);
}

} // namespace
