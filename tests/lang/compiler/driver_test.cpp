// Tests of the compiler driver: files and compiled-code files, the byte-order
// mark, the VM set-up every program finds, the failure codes and messages,
// the warnings about unassigned variables, and whole programs compiled
// through the scanner, the parser, folding and code generation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/compiler/font8x8.h"
#include "lang/vm/vm_code_file.h"
#include "lang/vm/vm_container.h"
#include "lang/vm/vm_interp.h"
#include "tests/support/test_support.h"

namespace {

using words = std::vector<std::string>;

// One line per instruction, "index: NAME operands", tagged code addresses
// in hexadecimal.
words listing(const vel_vm *vm)
{
    words out;
    for (size_t i = 0; i < vm->code_pos;) {
        const uint32_t w = vm->code[i];
        const uint32_t op = vel_op_code(w);
        std::string s = std::to_string(i++) + ": ";
        if (op >= VEL_OPCODES_NUM) {
            out.push_back(s + "NOP?");
            continue;
        }
        s += vel_vm_opcode_names[op];
        switch (vel_vm_opcode_operands[op]) {
        case VEL_OPERAND_S:
            s += " " + std::to_string(vel_op_simm(w));
            break;
        case VEL_OPERAND_U:
            s += " " + std::to_string(vel_op_uimm(w));
            break;
        case VEL_OPERAND_B:
            s += " " + std::to_string(vel_op_builtin(w)) + " " +
                 std::to_string(vel_op_builtin_count(w));
            break;
        case VEL_OPERAND_WORD: {
            const uint32_t operand = vm->code[i++];
            char buf[32];
            if ((operand & VEL_CODE_ADDR_TAG_MASK) == VEL_CODE_ADDR_TAG)
                std::snprintf(buf, sizeof buf, " 0x%08X", operand);
            else
                std::snprintf(buf, sizeof buf, " %d", (int32_t)operand);
            s += buf;
            break;
        }
        default:
            break;
        }
        out.push_back(s);
    }
    return out;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

void *try_lock_elsewhere(void *lock)
{
    const int r = bmutex_trylock(static_cast<bmutex *>(lock));
    if (r == 0) bmutex_unlock(static_cast<bmutex *>(lock));
    return (void *)(intptr_t)r;
}

class driver_test : public file_layer_test {
  protected:
    bmutex lock;
    std::vector<vel_vm *> vms;
    std::string log_path;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(home.file("log.txt"));
        ASSERT_EQ(vel_compiler_init(&lock), 0);
    }

    void TearDown() override
    {
        for (vel_vm *vm : vms) {
            vel_vm_deinit(vm);
            std::free(vm);
        }
        EXPECT_EQ(vel_compiler_deinit(&lock), 0);
        file_layer_test::TearDown();
    }

    // A freshly initialised VM, released at the end of the test.
    vel_vm *new_vm()
    {
        vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        EXPECT_EQ(vel_vm_init(vm), 0);
        vms.push_back(vm);
        return vm;
    }

    int32_t compile_text(const std::string &text, vel_vm *vm)
    {
        return vel_compile_from_memory(text.data(), (int32_t)text.size(), "prog.velm", "", vm,
                                       &lock);
    }

    // Writes a source file into the working directory ("1:/").
    std::string write(const std::string &name, const std::string &bytes)
    {
        test_write_file(work.file(name), bytes);
        return "1:/" + name;
    }

    std::string log_text() const { return test_read_file(log_path); }

    // The lock is free and the compiler state gone: what every return of the
    // driver must leave behind.
    void expect_released()
    {
        EXPECT_EQ(vel_compiler_state, nullptr);
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, nullptr, try_lock_elsewhere, &lock), 0);
        void *r = nullptr;
        pthread_join(th, &r);
        EXPECT_EQ((intptr_t)r, 0) << "the compiler lock is still held";
    }
};

}  // namespace

TEST_F(driver_test, empty_program_is_halt_and_return)
{
    vel_vm *vm = new_vm();
    ASSERT_EQ(compile_text("", vm), 0);
    EXPECT_EQ(listing(vm), (words{"0: HALT", "1: RET_i 0"}));
    EXPECT_EQ(vm->halt_addr, 0u);
    EXPECT_EQ(vm->code_size, 2u);
    expect_released();
}

TEST_F(driver_test, vm_is_prepared_as_every_program_expects)
{
    vel_vm *vm = new_vm();
    ASSERT_EQ(vel_compile_from_memory("", 0, "prog.velm", "1:/progs/", vm, &lock), 0);

    ASSERT_GE(vm->vars_num, (size_t)VEL_FIXED_VARS);
    EXPECT_EQ(vm->var_values[VEL_VAR_WINDOW_XSIZE].i, 16);
    EXPECT_EQ(vm->var_values[VEL_VAR_WINDOW_YSIZE].i, 16);
    EXPECT_EQ(vm->var_types[VEL_VAR_WINDOW_XSIZE], VEL_TYPE_INT);
    EXPECT_EQ(vm->var_types[VEL_VAR_WINDOW_YSIZE], VEL_TYPE_INT);
    EXPECT_EQ(vm->var_values[VEL_VAR_FPS].i, 0);
    EXPECT_EQ(vm->var_types[VEL_VAR_PPI], VEL_TYPE_INT);
    EXPECT_EQ(vm->var_types[VEL_VAR_UI_SCALE], VEL_TYPE_FLOAT);
    EXPECT_EQ(vm->var_values[VEL_VAR_UI_SCALE].f, 0.0f);
    ASSERT_NE(vm->base_path, nullptr);
    EXPECT_STREQ(vm->base_path, "1:/progs/");

    // The screen: 16 x 16 pixels, selected, cleared.
    const vel_vm_container *screen = vel_vm_get_container(vm->screen, vm);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->xsize, 16);
    EXPECT_EQ(screen->ysize, 16);
    EXPECT_EQ(screen->type, VEL_INT32);
    EXPECT_TRUE(screen->flags & CFLAG_SYSTEM);
    EXPECT_EQ(vm->screen_ptr, screen->data);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(vm->screen_ptr[i], 0u);

    // Font slot 0: white glyphs on black, black the key colour.
    const vel_vm_font &slot = vm->fonts[0];
    EXPECT_EQ(slot.xchars, 16);
    EXPECT_EQ(slot.ychars, 6);
    EXPECT_EQ(slot.first_char, 32u);
    EXPECT_EQ(slot.last_char, 127u);
    for (int i = 1; i < VEL_FONT_SLOTS; i++)
        EXPECT_EQ(vm->fonts[i].font, -1);
    const vel_vm_container *font = vel_vm_get_container(slot.font, vm);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->xsize, 128);
    EXPECT_EQ(font->ysize, 48);
    EXPECT_EQ(font->type, VEL_INT32);
    EXPECT_EQ(font->flags & (CFLAG_SYSTEM | CFLAG_KEY), CFLAG_SYSTEM | CFLAG_KEY);
    EXPECT_EQ(font->key, 0u);
    const uint32_t *px = static_cast<const uint32_t *>(font->data);
    int white = 0;
    for (int y = 0; y < 48; y++) {
        for (int x = 0; x < 128; x++) {
            const bool set = vel_font8x8_image.bytes[y * 16 + x / 8] & (0x80 >> (x % 8));
            ASSERT_EQ(px[y * 128 + x], set ? 0x00FFFFFFu : 0u) << x << "," << y;
            white += set;
        }
    }
    EXPECT_GT(white, 0);
    // 'A' is cell 33: its top row "..###..." starts at pixel (8 + 2, 16).
    EXPECT_EQ(px[16 * 128 + 10], 0x00FFFFFFu);
    EXPECT_EQ(px[16 * 128 + 9], 0u);

    // The EVT container.
    const vel_vm_container *evt = vel_vm_get_container(vm->event_container, vm);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->xsize, 16);
    EXPECT_EQ(evt->ysize, 1);
    EXPECT_EQ(evt->type, VEL_INT32);
    EXPECT_TRUE(evt->flags & CFLAG_SYSTEM);

    EXPECT_GE(vm->os_name_container, 0);
    EXPECT_GE(vm->arch_name_container, 0);
}

TEST_F(driver_test, missing_or_empty_file_is_code_4_without_dialog)
{
    const std::string empty = write("empty.velm", "");
    for (const std::string &file : {std::string("1:/missing.velm"), empty}) {
        vel_vm *vm = new_vm();
        EXPECT_EQ(vel_compile(file.c_str(), vm, &lock), 4) << file;
        const std::string log = log_text();
        const std::string first = "ERROR in vel_compile: " + file + " not found (or it's empty)\n";
        const size_t at = log.find(first);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.compare(at + first.size(), 25, "ERROR in vel_compile: 4\n"), 0) << log;
        EXPECT_EQ(log.find("ERROR (line"), std::string::npos) << "a dialog was shown";
    }
    expect_released();
}

TEST_F(driver_test, compiled_code_file_is_loaded_not_compiled)
{
    vel_vm *first = new_vm();
    ASSERT_EQ(compile_text("x = 5\ny = x + 1", first), 0);
    const std::string code = work.file("prog.velmcode");
    ASSERT_EQ(vel_vm_save_code(code.c_str(), first), 0);

    vel_vm *second = new_vm();
    ASSERT_EQ(vel_compile("1:/prog.velmcode", second, &lock), 0);
    EXPECT_EQ(listing(second), listing(first));
    EXPECT_EQ(second->vars_num, first->vars_num);
    EXPECT_STREQ(vel_vm_get_variable_name(second, 120), "x");
    EXPECT_EQ(log_text().find("syntax error"), std::string::npos);

    // Had it been compiled, its bytes would have been a syntax error.
    const std::string damaged = write("damaged.velmcode", std::string("VELMCODE\x01\x02", 10));
    vel_vm *third = new_vm();
    EXPECT_EQ(vel_compile(damaged.c_str(), third, &lock), 5);
    EXPECT_NE(log_text().find("ERROR in vel_compile: 5\n"), std::string::npos);
    EXPECT_EQ(log_text().find("syntax error"), std::string::npos);
    expect_released();
}

TEST_F(driver_test, seven_byte_file_is_source)
{
    vel_vm *vm = new_vm();
    ASSERT_EQ(vel_compile(write("short.velm", "x = 123").c_str(), vm, &lock), 0);
    EXPECT_EQ(listing(vm),
              (words{"0: HALT", "1: PUSH_i 123", "2: SAVE_TO_VAR_v 120", "3: RET_i 0"}));
}

TEST_F(driver_test, byte_order_mark_is_skipped)
{
    const std::string text = "x = 1\ny = 2\n";
    vel_vm *plain = new_vm();
    vel_vm *marked = new_vm();
    ASSERT_EQ(vel_compile(write("plain.velm", text).c_str(), plain, &lock), 0);
    ASSERT_EQ(vel_compile(write("bom.velm", "\xEF\xBB\xBF" + text).c_str(), marked, &lock), 0);
    EXPECT_EQ(listing(marked), listing(plain));

    // Line numbers are those of the text after the mark.
    vel_vm *bad = new_vm();
    EXPECT_EQ(vel_compile(write("bad.velm", "\xEF\xBB\xBFx = 1\ny = = 2\n").c_str(), bad, &lock),
              3);
    EXPECT_NE(log_text().find("ERROR (line 2) in 1:/bad.velm: syntax error\n"), std::string::npos)
        << log_text();
}

TEST_F(driver_test, syntax_error_messages_come_in_order)
{
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile(write("bad.velm", "x = 1\nx = = 2\n").c_str(), vm, &lock), 3);
    const std::string log = log_text();
    const size_t line = log.find("ERROR (line 2) in 1:/bad.velm: syntax error\n");
    const size_t dialog = log.find("ERROR (line 2)\nin 1:/bad.velm:\nsyntax error");
    const size_t inner = log.find("ERROR in vel_compile_from_memory: 8\n");
    const size_t outer = log.find("ERROR in vel_compile: 3\n");
    ASSERT_NE(line, std::string::npos) << log;
    ASSERT_NE(dialog, std::string::npos) << log;
    ASSERT_NE(inner, std::string::npos) << log;
    ASSERT_NE(outer, std::string::npos) << log;
    EXPECT_LT(line, dialog);
    EXPECT_LT(dialog, inner);
    EXPECT_LT(inner, outer);
    // One report: its log line and its dialog, nothing more.
    EXPECT_EQ(count_of(log, "syntax error"), 2u) << log;
    expect_released();
}

// Every failure returns its code with the lock released and the compiler's
// state and tree freed (the fixture checks that no block is left).
TEST_F(driver_test, failures_release_the_lock_and_the_state)
{
    struct {
        const char *text;
        int32_t code;
    } const cases[] = {
        {"x = = 1", 8},
        {"fn f() { y = 1 ", 8},
        {"while 1 { if x { a = 1 ", 8},
        {"fn f($a) { $b = $a + 1 \n fn g() { $c = 2 ", 8},
        // A scanner error at a statement boundary: the parser would accept
        // the text before it.
        {"x = 1\n$99999 = 2\ny = 3", 8},
        // A top-level local that is read but never assigned.
        {"y = $x", 9},
    };
    for (const auto &k : cases) {
        vel_vm *vm = new_vm();
        EXPECT_EQ(compile_text(k.text, vm), k.code) << k.text;
        EXPECT_NE(log_text().find("ERROR in vel_compile_from_memory: " + std::to_string(k.code)),
                  std::string::npos)
            << k.text;
        expect_released();
    }

    // A lock that cannot be taken.
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile_from_memory("x = 1", 5, "prog.velm", "", vm, nullptr), 1);
    EXPECT_NE(log_text().find("ERROR in vel_compile_from_memory: 1\n"), std::string::npos);
    EXPECT_EQ(vel_compiler_state, nullptr);
}

// A parse that fails inside an included file leaves the included text, its
// name and base path, and the suspended file above it to the driver.
TEST_F(driver_test, failure_inside_an_include_frees_the_included_files)
{
    write("inner.velm", "y = 2\nz = = 3\n");
    write("outer.velm", "include \"inner.velm\"\n");
    const std::string main_file = write("main.velm", "x = 1\ninclude \"outer.velm\"\n");
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile(main_file.c_str(), vm, &lock), 3);
    EXPECT_NE(log_text().find("ERROR (line 2) in 1:/inner.velm: syntax error\n"), std::string::npos)
        << log_text();
    expect_released();
}

TEST_F(driver_test, unreadable_file_is_code_2)
{
    // A write-only attribute: it has a size, and nobody may read it.
    const char *file = "/sys/bus/pci/rescan";
    if (bfs_get_file_size(file) == 0) GTEST_SKIP() << "no write-only sysfs attribute";
    if (FILE *f = std::fopen(file, "rb")) {
        std::fclose(f);
        GTEST_SKIP() << "the attribute can be read here";
    }
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile(file, vm, &lock), 2);
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR in vel_compile: can't open file /sys/bus/pci/rescan\n"
                       "ERROR in vel_compile: 2\n"),
              std::string::npos)
        << log;
}

TEST_F(driver_test, unassigned_variables_are_warned_about)
{
    vel_vm *vm = new_vm();
    ASSERT_EQ(compile_text("x = y\ntotal = count + q", vm), 0);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Variable y is not initialized. Default value = 0.\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "Variable count is not initialized. Default value = 0.\n"), 1u);
    EXPECT_EQ(count_of(log, "Variable q is not initialized. Default value = 0.\n"), 1u);
    EXPECT_EQ(count_of(log, "is not initialized"), 3u) << log;
}

TEST_F(driver_test, labels_functions_and_fixed_variables_are_never_warned_about)
{
    vel_vm *vm = new_vm();
    ASSERT_EQ(compile_text("go later\n"
                           "fn f() { ret(1) }\n"
                           "later:\n"
                           "v = f() + WINDOW_XSIZE + WINDOW_YSIZE + FPS + PPI + UI_SCALE\n"
                           "w = v.width\n",
                           vm),
              0);
    EXPECT_EQ(log_text().find("is not initialized"), std::string::npos) << log_text();
}

TEST_F(driver_test, function_program_compiles_to_its_listing)
{
    vel_vm *vm = new_vm();
    // A one-letter x would be variable 120; a longer name is the next
    // program variable after add.
    ASSERT_EQ(compile_text("fn add($a, $b) { ret($a + $b) }\nsum = add(1, 2)\n", vm), 0);
    const words expect = {
        "0: HALT",
        "1: JMP_i 6",
        "2: LOAD_FROM_STACKFRAME_i 1",
        "3: LOAD_FROM_STACKFRAME_i 2",
        "4: ADD",
        "5: RET",
        "6: RET_i 0",
        "7: PUSH_i 2",
        "8: PUSH_i 1",
        "9: PUSH_v 133",
        "10: CALL_i 2",
        "11: SAVE_TO_VAR_v 134",
        "12: RET_i 0",
    };
    EXPECT_EQ(listing(vm), expect);
    EXPECT_STREQ(vel_vm_get_variable_name(vm, 133), "add");
    EXPECT_STREQ(vel_vm_get_variable_name(vm, 134), "sum");
    EXPECT_EQ(vm->var_values[133].u, 0xA0000002u);
    EXPECT_EQ(vm->var_types[133], VEL_TYPE_INT);

    ASSERT_EQ(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    EXPECT_EQ(vm->var_values[134].i, 3);
}

TEST_F(driver_test, constant_conditions_leave_only_the_code_that_runs)
{
    struct {
        const char *text;
        words expect;
    } const cases[] = {
        {"if 0 { a = 1 }", {"0: HALT", "1: RET_i 0"}},
        {"if 1 { a = 1 } else { a = 2 }",
         {"0: HALT", "1: PUSH_i 1", "2: SAVE_TO_VAR_v 97", "3: RET_i 0"}},
        {"while 0 { a = 1 break continue }", {"0: HALT", "1: RET_i 0"}},
        {"while 1 { a + 1 break }",
         {"0: HALT", "1: PUSH_v 97", "2: PUSH_i 1", "3: ADD", "4: SAVE_TO_VAR_v 97", "5: JMP_i 2",
          "6: JMP_i -5", "7: RET_i 0"}},
        {"x = 7 / 2 + (1 << 33)",
         {"0: HALT", "1: PUSH_F 1085276160", "3: SAVE_TO_VAR_v 120", "4: RET_i 0"}},
    };
    for (const auto &k : cases) {
        vel_vm *vm = new_vm();
        ASSERT_EQ(compile_text(k.text, vm), 0) << k.text;
        EXPECT_EQ(listing(vm), k.expect) << k.text;
    }
}

// A file whose size is reported larger than what can be read (a sysfs
// attribute reports 4096 bytes): the short read fails the compilation with
// the message an unreadable include gives, instead of compiling a part.
TEST_F(driver_test, a_short_read_fails_the_compilation)
{
    const char *file = "/sys/class/mem/null/uevent";
    if (bfs_get_file_size(file) != 4096 || test_read_file(file).size() >= 4096)
        GTEST_SKIP() << "no sysfs attribute to read";
    vel_vm *from_file = new_vm();
    EXPECT_EQ(vel_compile(file, from_file, &lock), 2);
    EXPECT_NE(log_text().find(std::string("can't read ") + file), std::string::npos)
        << log_text();
}

TEST_F(driver_test, compiler_lock_is_recursive)
{
    bmutex l;
    ASSERT_EQ(vel_compiler_init(&l), 0);
    EXPECT_EQ(bmutex_lock(&l), 0);
    EXPECT_EQ(bmutex_lock(&l), 0);
    EXPECT_EQ(bmutex_unlock(&l), 0);
    EXPECT_EQ(bmutex_unlock(&l), 0);
    EXPECT_EQ(vel_compiler_deinit(&l), 0);
}

// The tree of a long program costs memory in proportion to its length: a
// statement list that grows one statement at a time must not leave a copy
// of itself behind at every step, and the whole tree goes with the
// compilation.
TEST_F(driver_test, long_programs_cost_memory_in_proportion_to_their_length)
{
    const int lines = 50000;
    std::string text;
    for (int i = 0; i < lines; i++) text += "a = a + " + std::to_string(i % 100) + "\n";
    vel_vm *vm = new_vm();
    const uint64_t before = bmem_get_usage();
    ASSERT_EQ(compile_text(text, vm), 0);
    // The code is 4 words a line; everything else was the compiler's own.
    const uint64_t kept = bmem_get_usage() - before;
    EXPECT_LT(kept, (uint64_t)lines * 64);
    EXPECT_LT(bmem_get_peak(), before + (uint64_t)lines * 400);
    expect_released();
}
