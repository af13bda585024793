// Tests of the compiler driver: files and compiled-code files, the byte-order
// mark, the VM set-up every program finds, the failure codes and messages,
// the warnings about unassigned variables, and whole programs compiled
// through the scanner, the parser, folding and code generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    // Here the walk covers the whole code from word 0 to code_pos, so the HALT that stands before
    // every program is part of each expected listing.
    words out;
    for (size_t i = 0; i < vm->code_pos;) {
        const uint32_t w = vm->code[i];
        const uint32_t op = vel_op_code(w);
        std::string s = std::to_string(i++) + ": ";
        // Numbers outside the opcode tables are shown by a marker and skipped as one word, before
        // they could be used as an index.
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
            // The operand is read without a bound check, so the code must end with a complete
            // instruction. Floats are not decoded here: the operand of PUSH_F shows as the integer
            // with the same bits, so 5.5 appears as 1085276160.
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

// Each search starts one character after the previous hit, so overlapping occurrences are counted
// too.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

void *try_lock_elsewhere(void *lock)
{
    // Runs on a second thread because the compiler lock is recursive: a try from the thread that
    // holds it would succeed and prove nothing. A lock that was obtained is given back at once,
    // and the result travels through the thread's return value, 0 meaning the lock was free.
    const int r = bmutex_trylock(static_cast<bmutex *>(lock));
    if (r == 0) bmutex_unlock(static_cast<bmutex *>(lock));
    return (void *)(intptr_t)r;
}

class driver_test : public file_layer_test {
  protected:
    // Passed to every compilation of the test. It is made in SetUp and must be free again when
    // TearDown destroys it.
    bmutex lock;
    // Owns the VMs made by new_vm. TearDown deinitialises and frees each of them, so a test that
    // empties a VM early has to leave it initialised again.
    std::vector<vel_vm *> vms;
    std::string log_path;

    void SetUp() override
    {
        file_layer_test::SetUp();
        log_path = test_log_to_file(home.file("log.txt"));
        // An assertion, because every test needs the lock: without it there is nothing to compile
        // with.
        ASSERT_EQ(vel_compiler_init(&lock), 0);
    }

    void TearDown() override
    {
        // The VMs go before the base class is torn down, since their memory would otherwise still
        // be in use when the fixture looks for blocks left over.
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
        // The memory is zeroed before vel_vm_init. A failed init is recorded but the VM is still
        // registered and returned, so TearDown releases it either way.
        vel_vm *vm = static_cast<vel_vm *>(std::calloc(1, sizeof(vel_vm)));
        EXPECT_EQ(vel_vm_init(vm), 0);
        vms.push_back(vm);
        return vm;
    }

    // What the compilations showed the user. Each message is also logged, as
    // the headless runner does, so that its place among the log lines shows.
    std::vector<std::string> shown;
    // Static, because the report takes a plain function pointer; the fixture comes back through
    // the user argument. The text is kept in order in shown and also written to the log, which is
    // why an error counts twice in a search of the log.
    static void show(const char *text, void *user)
    {
        static_cast<driver_test *>(user)->shown.push_back(text);
        log_printf("%s\n", text);
    }
    const vel_compile_report report = {show, this};

    int32_t compile_text(const std::string &text, vel_vm *vm)
    {
        // The length is passed beside the text, so the terminating zero is not part of the source.
        // Messages name the source prog.velm, and the base path is empty.
        return vel_compile_from_memory(text.data(), (int32_t)text.size(), "prog.velm", "", &report,
                                       vm, &lock);
    }

    // Writes a source file into the working directory ("1:/").
    std::string write(const std::string &name, const std::string &bytes)
    {
        // The bytes are written through the host path, and the name returned is the one the
        // compiler's file layer understands, so tests can pass the result straight to vel_compile.
        test_write_file(work.file(name), bytes);
        return "1:/" + name;
    }

    std::string log_text() const { return test_read_file(log_path); }

    // The lock is free and the compiler state gone: what every return of the
    // driver must leave behind.
    void expect_released()
    {
        // A leftover state would be found by the next compilation through the global pointer. The
        // lock is tried from another thread, and the join must come before r is read, since it is
        // the join that fills it.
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
    // Even an empty source yields two words: the HALT at word 0, to which halt_addr points, and
    // the return that ends the main program.
    EXPECT_EQ(listing(vm), (words{"0: HALT", "1: RET_i 0"}));
    EXPECT_EQ(vm->halt_addr, 0u);
    // After a compilation code_size is the number of words really used, not the capacity of the
    // buffer they were generated into.
    EXPECT_EQ(vm->code_size, 2u);
    expect_released();
}

TEST_F(driver_test, vm_is_prepared_as_every_program_expects)
{
    vel_vm *vm = new_vm();
    // The base path is given explicitly here, so the later check shows that the VM keeps the
    // argument and does not derive a path from the file name.
    ASSERT_EQ(vel_compile_from_memory("", 0, "prog.velm", "1:/progs/", &report, vm, &lock), 0);

    // An assertion, because the indexed reads below need the fixed variables to exist.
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
    // screen_ptr is a direct pointer to the pixels of the screen container. The two have to agree,
    // or code that draws through one would not be seen through the other.
    EXPECT_EQ(vm->screen_ptr, screen->data);
    // 256 is the 16 x 16 pixels of the initial screen.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(vm->screen_ptr[i], 0u);

    // Font slot 0: white glyphs on black, black the key colour.
    const vel_vm_font &slot = vm->fonts[0];
    // 16 by 6 cells hold the 96 characters from 32 to 127; at 8 x 8 pixels each they give the 128
    // x 48 container checked below.
    EXPECT_EQ(slot.xchars, 16);
    EXPECT_EQ(slot.ychars, 6);
    EXPECT_EQ(slot.first_char, 32u);
    EXPECT_EQ(slot.last_char, 127u);
    // A slot without a font holds container number -1. Zero would not do as a marker, because it
    // is a possible container number.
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
            // The source bitmap has one bit per pixel and 16 bytes per row, with the leftmost
            // pixel in the highest bit: pixel x = 10 is bit 0x20 of byte 1. Every pixel of the
            // 32-bit container is compared with its bit.
            const bool set = vel_font8x8_image.bytes[y * 16 + x / 8] & (0x80 >> (x % 8));
            ASSERT_EQ(px[y * 128 + x], set ? 0x00FFFFFFu : 0u) << x << "," << y;
            white += set;
        }
    }
    // The comparison above would also hold for a bitmap without a single set bit, so some white
    // pixels are required.
    EXPECT_GT(white, 0);
    // 'A' is cell 33: its top row "..###..." starts at pixel (8 + 2, 16).
    EXPECT_EQ(px[16 * 128 + 10], 0x00FFFFFFu);
    EXPECT_EQ(px[16 * 128 + 9], 0u);

    // The EVT container.
    const vel_vm_container *evt = vel_vm_get_container(vm->event_container, vm);
    ASSERT_NE(evt, nullptr);
    // The event container is a single row of 16 integers, marked as belonging to the system like
    // the screen and the font.
    EXPECT_EQ(evt->xsize, 16);
    EXPECT_EQ(evt->ysize, 1);
    EXPECT_EQ(evt->type, VEL_INT32);
    EXPECT_TRUE(evt->flags & CFLAG_SYSTEM);

    // Only the presence of these containers is tested, since their text depends on the machine
    // that runs the test.
    EXPECT_GE(vm->os_name_container, 0);
    EXPECT_GE(vm->arch_name_container, 0);
}

TEST_F(driver_test, missing_or_empty_file_is_code_4_without_dialog)
{
    // A file without bytes and a file that does not exist take the same path and give the same
    // code; the loop checks both, each on a VM of its own.
    const std::string empty = write("empty.velm", "");
    for (const std::string &file : {std::string("1:/missing.velm"), empty}) {
        vel_vm *vm = new_vm();
        EXPECT_EQ(vel_compile(file.c_str(), &report, vm, &lock), 4) << file;
        const std::string log = log_text();
        const std::string first = "ERROR in vel_compile: " + file + " not found (or it's empty)\n";
        const size_t at = log.find(first);
        ASSERT_NE(at, std::string::npos) << log;
        // The expected text has 24 characters and up to 25 are taken from the log, so the
        // comparison holds only if the log ends right after it. The code line must thus directly
        // follow the first message and be the last thing logged.
        EXPECT_EQ(log.compare(at + first.size(), 25, "ERROR in vel_compile: 4\n"), 0) << log;
        EXPECT_EQ(log.find("ERROR (line"), std::string::npos) << "a dialog was shown";
        // The text after the check is built only when it fails, so front() is not reached on an
        // empty list.
        EXPECT_TRUE(shown.empty()) << shown.front();
    }
    expect_released();
}

TEST_F(driver_test, compiled_code_file_is_loaded_not_compiled)
{
    vel_vm *first = new_vm();
    ASSERT_EQ(compile_text("x = 5\ny = x + 1", first), 0);
    // The code is saved through the host path and loaded as 1:/prog.velmcode; both names mean the
    // same file in the working directory.
    const std::string code = work.file("prog.velmcode");
    ASSERT_EQ(vel_vm_save_code(code.c_str(), first), 0);

    vel_vm *second = new_vm();
    ASSERT_EQ(vel_compile("1:/prog.velmcode", &report, second, &lock), 0);
    // Loading must give back more than the words: the number of variables and their names are
    // compared as well. Variable 120 is the one-letter x.
    EXPECT_EQ(listing(second), listing(first));
    EXPECT_EQ(second->vars_num, first->vars_num);
    EXPECT_STREQ(vel_vm_get_variable_name(second, 120), "x");
    EXPECT_EQ(log_text().find("syntax error"), std::string::npos);

    // Had it been compiled, its bytes would have been a syntax error.
    const std::string damaged = write("damaged.velmcode", std::string("VELMCODE\x01\x02", 10));
    vel_vm *third = new_vm();
    // This file begins like compiled code but what follows is not a usable body. Loading it fails
    // with code 5, and the absence of a syntax error shows that the bytes did not reach the
    // parser.
    EXPECT_EQ(vel_compile(damaged.c_str(), &report, third, &lock), 5);
    EXPECT_NE(log_text().find("ERROR in vel_compile: 5\n"), std::string::npos);
    EXPECT_EQ(log_text().find("syntax error"), std::string::npos);
    expect_released();
}

TEST_F(driver_test, seven_byte_file_is_source)
{
    vel_vm *vm = new_vm();
    // The text "x = 123" has seven bytes, one less than the letters VELMCODE that begin the
    // damaged file of the test above, so it is too short to be compared with them in full and has
    // to be compiled as source.
    ASSERT_EQ(vel_compile(write("short.velm", "x = 123").c_str(), &report, vm, &lock), 0);
    EXPECT_EQ(listing(vm),
              (words{"0: HALT", "1: PUSH_i 123", "2: SAVE_TO_VAR_v 120", "3: RET_i 0"}));
}

TEST_F(driver_test, byte_order_mark_is_skipped)
{
    const std::string text = "x = 1\ny = 2\n";
    vel_vm *plain = new_vm();
    vel_vm *marked = new_vm();
    // The same text is compiled with and without the three bytes of the mark, and equal listings
    // show that the mark leaves no trace in the code.
    ASSERT_EQ(vel_compile(write("plain.velm", text).c_str(), &report, plain, &lock), 0);
    ASSERT_EQ(vel_compile(write("bom.velm", "\xEF\xBB\xBF" + text).c_str(), &report, marked, &lock),
              0);
    EXPECT_EQ(listing(marked), listing(plain));

    // Line numbers are those of the text after the mark.
    vel_vm *bad = new_vm();
    EXPECT_EQ(
        vel_compile(write("bad.velm", "\xEF\xBB\xBFx = 1\ny = = 2\n").c_str(), &report, bad, &lock),
        3);
    EXPECT_NE(log_text().find("ERROR (line 2) in 1:/bad.velm: syntax error\n"), std::string::npos)
        << log_text();
}

TEST_F(driver_test, syntax_error_messages_come_in_order)
{
    vel_vm *vm = new_vm();
    // The second line has the error. The parse fails with code 8 inside vel_compile_from_memory,
    // and vel_compile turns that into its own code 3.
    EXPECT_EQ(vel_compile(write("bad.velm", "x = 1\nx = = 2\n").c_str(), &report, vm, &lock), 3);
    const std::string log = log_text();
    const size_t line = log.find("ERROR (line 2) in 1:/bad.velm: syntax error\n");
    // This is the text given to the report, with line breaks where the log line above has spaces.
    // It is in the log because show() writes it there, which makes its position comparable with
    // the other messages.
    const size_t dialog = log.find("ERROR (line 2)\nin 1:/bad.velm:\nsyntax error");
    const size_t inner = log.find("ERROR in vel_compile_from_memory: 8\n");
    // The colon directly after the name keeps this search from matching the message of
    // vel_compile_from_memory.
    const size_t outer = log.find("ERROR in vel_compile: 3\n");
    ASSERT_NE(line, std::string::npos) << log;
    ASSERT_NE(dialog, std::string::npos) << log;
    ASSERT_NE(inner, std::string::npos) << log;
    ASSERT_NE(outer, std::string::npos) << log;
    // The order follows the way back out of the call: the error is logged, then shown, then the
    // inner function reports its code and the outer one its own.
    EXPECT_LT(line, dialog);
    EXPECT_LT(dialog, inner);
    EXPECT_LT(inner, outer);
    // One report: its log line and its dialog, nothing more.
    EXPECT_EQ(count_of(log, "syntax error"), 2u) << log;
    // The dialog appears exactly once; the two functions that pass the failure on add log lines
    // but show nothing further.
    EXPECT_EQ(shown, std::vector<std::string>{"ERROR (line 2)\nin 1:/bad.velm:\nsyntax error"});
    expect_released();
}

// Every failure returns its code with the lock released and the compiler's
// state and tree freed (the fixture checks that no block is left).
TEST_F(driver_test, failures_release_the_lock_and_the_state)
{
    // The texts stop in different states: in a simple statement, inside an open function, inside
    // nested blocks, and inside a function within a function whose locals are in use. Code 8 is a
    // failed parse. Code 9 comes only after a parse that succeeded, when a top-level local turns
    // out never to be assigned.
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
        // Each text gets a fresh VM but the same lock, so a lock or state left behind by one case
        // would disturb the following ones.
        EXPECT_EQ(compile_text(k.text, vm), k.code) << k.text;
        EXPECT_NE(log_text().find("ERROR in vel_compile_from_memory: " + std::to_string(k.code)),
                  std::string::npos)
            << k.text;
        expect_released();
    }

    // A lock that cannot be taken.
    vel_vm *vm = new_vm();
    // With no lock to take, the compilation gives up with code 1 before it sets up its state. Only
    // the state is checked afterwards, as the fixture's lock was never involved.
    EXPECT_EQ(vel_compile_from_memory("x = 1", 5, "prog.velm", "", &report, vm, nullptr), 1);
    EXPECT_NE(log_text().find("ERROR in vel_compile_from_memory: 1\n"), std::string::npos);
    EXPECT_EQ(vel_compiler_state, nullptr);
}

// A parse that fails inside an included file leaves the included text, its
// name and base path, and the suspended file above it to the driver.
TEST_F(driver_test, failure_inside_an_include_frees_the_included_files)
{
    // Three files deep: main includes outer, and outer includes inner, whose second line is wrong.
    // When the parse stops, both outer and main are suspended in the middle of their text.
    write("inner.velm", "y = 2\nz = = 3\n");
    write("outer.velm", "include \"inner.velm\"\n");
    const std::string main_file = write("main.velm", "x = 1\ninclude \"outer.velm\"\n");
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile(main_file.c_str(), &report, vm, &lock), 3);
    // The message names the innermost file and the line within it, not the line of the include
    // that led there.
    EXPECT_NE(log_text().find("ERROR (line 2) in 1:/inner.velm: syntax error\n"), std::string::npos)
        << log_text();
    expect_released();
}

TEST_F(driver_test, unreadable_file_is_code_2)
{
    // A write-only attribute: it has a size, and nobody may read it.
    const char *file = "/sys/bus/pci/rescan";
    // A size of 0 would lead to code 4, the missing or empty file, and never reach the open that
    // this test is about, so the test is skipped then.
    if (bfs_get_file_size(file) == 0) GTEST_SKIP() << "no write-only sysfs attribute";
    // Whether the attribute can be opened depends on the system and the user running the test, so
    // it is tried here. If the open succeeds, the failure cannot be provoked and the test is
    // skipped.
    if (FILE *f = std::fopen(file, "rb")) {
        std::fclose(f);
        GTEST_SKIP() << "the attribute can be read here";
    }
    vel_vm *vm = new_vm();
    EXPECT_EQ(vel_compile(file, &report, vm, &lock), 2);
    const std::string log = log_text();
    // The two lines are searched as one string, so they must follow each other with nothing logged
    // between them.
    EXPECT_NE(log.find("ERROR in vel_compile: can't open file /sys/bus/pci/rescan\n"
                       "ERROR in vel_compile: 2\n"),
              std::string::npos)
        << log;
}

TEST_F(driver_test, unassigned_variables_are_warned_about)
{
    vel_vm *vm = new_vm();
    // x and total are assigned and so give no warning. y, count and q are only read, and the
    // compilation still succeeds, because a variable without a value starts at 0.
    ASSERT_EQ(compile_text("x = y\ntotal = count + q", vm), 0);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "Variable y is not initialized. Default value = 0.\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "Variable count is not initialized. Default value = 0.\n"), 1u);
    EXPECT_EQ(count_of(log, "Variable q is not initialized. Default value = 0.\n"), 1u);
    // The total ensures that the three warnings above are the only ones, which the single searches
    // could not show.
    EXPECT_EQ(count_of(log, "is not initialized"), 3u) << log;
}

TEST_F(driver_test, labels_functions_and_fixed_variables_are_never_warned_about)
{
    vel_vm *vm = new_vm();
    // Each line reads a name that no assignment sets: later is used before its label stands, f
    // gets its value from the definition, the capital names are set by the VM preparation, and
    // width is a property name and not a variable.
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
    // These are the same words that codegen_test expects of the hand-built tree, so the scanner
    // and parser are shown to build that tree. The arguments are pushed last first, which puts $a
    // in stack slot 1 and $b in slot 2.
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
    // The address is the tag plus word 2, the first word of the body after the jump that skips it.
    // It is in the variable before the program runs.
    EXPECT_EQ(vm->var_values[133].u, 0xA0000002u);
    EXPECT_EQ(vm->var_types[133], VEL_TYPE_INT);

    // The code is also run, since a listing shows the right words but not that the stack slots and
    // the call agree: 1 + 2 must arrive in sum.
    ASSERT_EQ(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    EXPECT_EQ(vm->var_values[134].i, 3);
}

TEST_F(driver_test, constant_conditions_leave_only_the_code_that_runs)
{
    // A false constant removes the block with any break and continue in it, and a true one leaves
    // only its branch, without a test or a jump. In the loop, break at 5 goes to 5 + 2 = 7 and the
    // back jump to 6 - 5 = 1. In the last case 7 / 2 is 3.5 and 1 << 33 shifts by 33 modulo 32,
    // giving 2; the sum 5.5 is pushed as one float.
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
        // Each text has its own VM, since the listing starts at word 0 and must hold the code of
        // one program only.
        vel_vm *vm = new_vm();
        ASSERT_EQ(compile_text(k.text, vm), 0) << k.text;
        EXPECT_EQ(listing(vm), k.expect) << k.text;
    }
}

// "$" names at the top level reserve their slots in word 1, ahead of every
// statement, however late the first of them appears: the code before it,
// with the addresses of the functions, labels and blocks in it, stands one
// word further on, and the program runs with them.
TEST_F(driver_test, top_level_locals_reserve_word_1_however_late_they_appear)
{
    vel_vm *vm = new_vm();
    // The first "$" name appears in the third line, after a function, a label and an anonymous
    // block have been generated, so all three addresses exist by then and have to move with the
    // code.
    ASSERT_EQ(compile_text("fn inc($a) { ret($a + 1) }\n"
                           "top: blk = { ret(7) }\n"
                           "if y < 2 { $x = inc(y) y + 1 go top }\n"
                           "$z = blk() + $x\n"
                           "z = $z",
                           vm),
              0);
    // Two names, $x and $z, reserve two words with INC_SP_i -2 and live in slots -3 and -4. The
    // relative jumps keep their distances when the code moves: 18 + 11 = 29 still leaves the if
    // block. Absolute addresses do not, so the block's pushed address is 0xA0000009, one more than
    // without the reserved word.
    const words expect = {
        "0: HALT",
        "1: INC_SP_i -2",
        "2: JMP_i 6",
        "3: LOAD_FROM_STACKFRAME_i 1",
        "4: PUSH_i 1",
        "5: ADD",
        "6: RET",
        "7: RET_i 0",
        "8: JMP_i 4",
        "9: PUSH_i 7",
        "10: RET",
        "11: RET_i 0",
        "12: PUSH_I 0xA0000009",
        "14: SAVE_TO_VAR_v 135",
        "15: PUSH_v 121",
        "16: PUSH_i 2",
        "17: LESS",
        "18: JMP_IF_FALSE_i 11",
        "19: PUSH_v 121",
        "20: PUSH_v 133",
        "21: CALL_i 1",
        "22: SAVE_TO_STACKFRAME_i -3",
        "23: PUSH_v 121",
        "24: PUSH_i 1",
        "25: ADD",
        "26: SAVE_TO_VAR_v 121",
        "27: PUSH_v 134",
        "28: GO",
        "29: PUSH_v 135",
        "30: CALL_i 0",
        "31: LOAD_FROM_STACKFRAME_i -3",
        "32: ADD",
        "33: SAVE_TO_STACKFRAME_i -4",
        "34: LOAD_FROM_STACKFRAME_i -4",
        "35: SAVE_TO_VAR_v 122",
        "36: RET_i 0",
    };
    EXPECT_EQ(listing(vm), expect);
    // Looks the variable up by name because these numbers depend on the order in which the names
    // appear. Entries without a name are passed over. A name that is missing gives 0, which
    // carries no address tag and so fails the comparison.
    const auto address_of = [vm](const char *name) {
        for (size_t v = 0; v < vm->vars_num; v++)
            if (vm->var_names[v] && std::strcmp(vm->var_names[v], name) == 0)
                return vm->var_values[v].u;
        return 0u;
    };
    // Word 3 is the first word of inc's body, behind the jump at 2, and word 8 is the first word
    // after the label. Both count the reserved word 1.
    EXPECT_EQ(address_of("inc"), 0xA0000003u);
    EXPECT_EQ(address_of("top"), 0xA0000008u);
    ASSERT_EQ(vel_vm_run(0, 0, nullptr, VEL_RUN_MAIN, vm), 0);
    // y goes 0, 1, 2 through the label; $x is inc(1) = 2 and blk() is 7.
    EXPECT_EQ(vm->var_values[(unsigned char)'z'].i, 9);
    expect_released();
}

// A file whose size is reported larger than what can be read (a sysfs
// attribute reports 4096 bytes): the short read fails the compilation with
// the message an unreadable include gives, instead of compiling a part.
TEST_F(driver_test, a_short_read_fails_the_compilation)
{
    const char *file = "/sys/class/mem/null/uevent";
    // The test needs a file that reports 4096 bytes and gives fewer. If the system lacks it,
    // reports another size, or really delivers that many bytes, there is no short read to observe.
    if (bfs_get_file_size(file) != 4096 || test_read_file(file).size() >= 4096)
        GTEST_SKIP() << "no sysfs attribute to read";
    vel_vm *from_file = new_vm();
    // The code is 2, as for a file that cannot be opened; the message tells the two apart, "can't
    // read" here and "can't open" there.
    EXPECT_EQ(vel_compile(file, &report, from_file, &lock), 2);
    EXPECT_NE(log_text().find(std::string("can't read ") + file), std::string::npos)
        << log_text();
}

TEST_F(driver_test, compiler_lock_is_recursive)
{
    // A lock of its own, so that the fixture's one stays untouched whatever happens here.
    bmutex l;
    ASSERT_EQ(vel_compiler_init(&l), 0);
    EXPECT_EQ(bmutex_lock(&l), 0);
    // The second lock by the same thread must succeed; an ordinary mutex would block here for good
    // or return an error. Every lock needs its own unlock before the mutex is destroyed.
    EXPECT_EQ(bmutex_lock(&l), 0);
    EXPECT_EQ(bmutex_unlock(&l), 0);
    EXPECT_EQ(bmutex_unlock(&l), 0);
    EXPECT_EQ(vel_compiler_deinit(&l), 0);
}

// A long program costs memory in proportion to its code alone: the tree of
// the whole program is never held, and everything else goes with the
// compilation.
TEST_F(driver_test, long_programs_cost_memory_in_proportion_to_their_length)
{
    const int lines = 50000;
    std::string text;
    // Each line gives four words: push a, push the number, add, save. The constants vary from 0 to
    // 99 and all fit the one-word push.
    for (int i = 0; i < lines; i++) text += "a = a + " + std::to_string(i % 100) + "\n";
    vel_vm *vm = new_vm();
    // Taken after the VM is made, so its own tables do not count as memory kept by the
    // compilation.
    const uint64_t before = bmem_get_usage();
    ASSERT_EQ(compile_text(text, vm), 0);
    // The code is 4 words a line; everything else was the compiler's own.
    const uint64_t kept = bmem_get_usage() - before;
    // Four words are 16 bytes a line, about 800 kB in all. The limit of 64 bytes a line leaves
    // room for a buffer that has grown past its need, but not for a structure kept for every
    // statement.
    EXPECT_LT(kept, (uint64_t)lines * 64);
    // The statements are generated one by one and their trees' memory used
    // again, so at no time is there more than the code (doubled as its
    // buffer grows) and the little one statement takes; the whole
    // program's tree would be several times that.
    EXPECT_LT(bmem_get_peak(), before + (uint64_t)lines * 64);
    expect_released();
}

namespace {

// A fingerprint of what a compilation leaves in the VM: every code word,
// every variable (type, value, name) and the string literals' containers,
// FNV-1a over their bytes. The system-information containers describe the
// machine, so they stay out.
uint64_t code_fingerprint(const vel_vm *vm)
{
    uint64_t h = 0xcbf29ce484222325ull;
    // The hash runs on through all calls, so the order of the calls below is part of the
    // fingerprint. Within a byte the exclusive-or comes before the multiplication, which is what
    // makes it the 1a variant.
    auto add = [&h](const void *data, size_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    };
    // Lengths go in beside the contents, so words cannot pass for data of the next section.
    // Numbers are hashed as they lie in memory, which ties the fingerprints to this width and byte
    // order.
    add(&vm->code_size, sizeof vm->code_size);
    add(vm->code, vm->code_size * 4);
    for (size_t v = 0; v < vm->vars_num; v++) {
        add(&vm->var_types[v], 1);
        add(&vm->var_values[v].u, 4);
        const char *name = vm->var_names[v] ? vm->var_names[v] : "";
        // The terminating zero is included, so two names that split the same letters differently
        // still give different hashes. A variable without a name counts as one with an empty name.
        add(name, std::strlen(name) + 1);
    }
    // These are container numbers. Their contents are paths and system names that differ from one
    // machine to the next.
    const int32_t machine[] = {vm->current_path_container, vm->user_path_container,
                               vm->temp_path_container, vm->os_name_container,
                               vm->arch_name_container};
    for (int32_t n = 0; n < VEL_MAX_CONTAINERS; n++) {
        const vel_vm_container *k = vm->containers ? vm->containers[n] : nullptr;
        // The type test keeps the byte containers, where the string literals are, and leaves out
        // the screen, the font and the event container, which hold 32-bit integers.
        if (!k || k->type != VEL_INT8 || std::count(std::begin(machine), std::end(machine), n))
            continue;
        // The container's number is hashed as well: generated code refers to a literal by its
        // number, so the same text under another number is a change.
        add(&n, sizeof n);
        add(&k->size, sizeof k->size);
        add(k->data, (size_t)k->size);
    }
    return h;
}

// Programs made here, large enough that every pass sees many functions,
// loops and scopes. The mixed one gets local names at the top level only
// after functions, labels and anonymous blocks have stood before them.
std::string generated_program(const std::string &kind)
{
    std::string s;
    // Large enough for the longest piece written below; a piece that did not fit would be cut off
    // by snprintf and change the program without notice.
    char buf[1024];
    if (kind == "statements") {
        for (long k = 0; k < 20000; k++) {
            // The multipliers spread the three variable numbers over 0 to 99 in a fixed way, so
            // the text is the same on every run. For k = 1 they are 1, 10 and 18.
            const long a = k % 100, b = (k * 7 + 3) % 100, c = (k * 13 + 5) % 100;
            // All four forms are printed with the same four arguments. Those with three places
            // ignore the last one, and the doubled percent sign prints the modulo operator.
            const char *forms[] = {"a%ld = a%ld * 3 + (a%ld - 7) div 2\n",
                                   "if a%ld > 100 { a%ld = a%ld %% 100 } else { a%ld = 1.5 }\n",
                                   "a%ld = a%ld + a%ld * 5 - 11 << 2\n",
                                   "while a%ld > 50 { a%ld = a%ld - 7 }\n"};
            // The if form should assign the variable it tests, so it gets a as its second number:
            // k = 1 gives "if a1 > 100 { a1 = a10 % 100 } else { a1 = 1.5 }". The programs are
            // only compiled, never run, so a loop need not end.
            const long x = k % 4 == 1 ? a : b, y = k % 4 == 1 ? b : c;
            std::snprintf(buf, sizeof buf, forms[k % 4], a, x, y, a);
            s += buf;
        }
    } else if (kind == "functions") {
        // Every function has two parameters and one local under the same names, so each must open
        // a scope that knows nothing of the previous one.
        for (long k = 0; k < 3000; k++) {
            std::snprintf(buf, sizeof buf,
                          "fn f%ld($a, $b) { $t = $a * 3 + $b\n  ret($t - %ld) }\n", k, k);
            s += buf;
        }
    } else {
        // One round holds nested loops with continue, break and break2, a label, an anonymous
        // block that returns a string literal, a property, a negated hexadecimal number and a
        // constant condition. The doubled backslash puts the two characters \n into the program's
        // own literal instead of a line break.
        for (long k = 0; k < 400; k++) {
            std::snprintf(buf, sizeof buf,
                          "fn g%ld($n) { $i = 0 $s = 0\n"
                          "  while 1 { $i + 1 if $i > $n { break } if $i & 1 { continue }\n"
                          "    $j = 0 while $j < 3 { $j + 1 if $j == 2 { break2 } }\n"
                          "    $s = $s + $i * %ld.25 }\n"
                          "  ret($s) }\n"
                          "l%ld: b%ld = { ret(\"s%ld\\n\") } c%ld = b%ld()\n"
                          "obj.w%ld = g%ld(%ld) + -0x%lx if 0 { go l%ld } else { x = 'ab' }\n",
                          k, k, k, k, k, k, k, k, k, k, k * 77777, k);
            s += buf;
            // The first top-level local comes after 151 rounds, so much code with addresses in it
            // has to move. Rounds 200, 250, 300 and 350 then add one more local each, which
            // increases the number of reserved words again.
            if (k == 150) s += "$top = 3\n";
            if (k > 150 && k % 50 == 0) {
                std::snprintf(buf, sizeof buf, "$t%ld = $top + %ld\n", k, k);
                s += buf;
            }
        }
    }
    return s;
}

}  // namespace

// What the compiler writes stays word for word what it was: the example
// programs, the benchmark twins, the golden programs and three generated
// ones compile to the fingerprints that were taken of them before the
// compiler's passes were reorganised for speed. A change that alters the
// generated code, a variable or a string literal shows up here, named by
// its program.
TEST_F(driver_test, programs_compile_to_the_code_they_always_had)
{
    struct program {
        const char *name;  // a file under the source tree, or "generated:KIND"
        uint64_t fingerprint;
    };
    // Any difference in words, variables or literals changes the number completely, so an entry
    // tells which program changed but not where. Editing one of the listed source files also
    // changes its number.
    const program programs[] = {
        {"examples/bounce.velm", 0xf7fecd428260a29bull},
        {"examples/hello.velm", 0x1346b649784af6a4ull},
        {"bench/programs/calls.velm", 0x20adc8733cc8f7feull},
        {"bench/programs/container_sum.velm", 0x42b707848043a93bull},
        {"bench/programs/count_loop.velm", 0x20a1241ae599202bull},
        {"bench/programs/fib.velm", 0x85c09406ffd31d24ull},
        {"bench/programs/format.velm", 0x0df918e78595af55ull},
        {"bench/programs/mandelbrot.velm", 0xf4399af05d829264ull},
        {"bench/programs/nested_loops.velm", 0x8f54dea05c5e8983ull},
        {"bench/programs/sort.velm", 0xc468255994cda086ull},
        {"bench/programs/stencil.velm", 0xd5975ce4a0067624ull},
        {"bench/programs/tak.velm", 0xfcfd810412acfbfeull},
        {"tests/programs/animation/failures.velm", 0x60ad24cad45fca69ull},
        {"tests/programs/animation/frames.velm", 0x651fb429649812baull},
        {"tests/programs/animation/play.velm", 0x6ce4b9da2ffa145bull},
        {"tests/programs/animation/screen.velm", 0x83745a176c3ab730ull},
        {"tests/programs/animation/shapes.velm", 0xc4a7c6b3150d8fa6ull},
        {"tests/programs/audio/builtins.velm", 0x18e68fa40386917full},
        {"tests/programs/containers/bounds.velm", 0x1837fbbc725b25a7ull},
        {"tests/programs/containers/elements.velm", 0xfe6408f2a6b69ba1ull},
        {"tests/programs/containers/event_container.velm", 0x43e2ba8ebd6a8cebull},
        {"tests/programs/containers/literals.velm", 0xf30d16fc375d5b3aull},
        {"tests/programs/containers/nested_index.velm", 0xc668790c2c2bd0c9ull},
        {"tests/programs/containers/numbering.velm", 0x5704a85827a114cfull},
        {"tests/programs/containers_builtins/clone_copy.velm", 0x8caf040eea47986eull},
        {"tests/programs/containers_builtins/create.velm", 0x17576db4abbcc1abull},
        {"tests/programs/containers_builtins/flags.velm", 0x11595efc7554f29full},
        {"tests/programs/containers_builtins/pack.velm", 0x713ce235a6fc86a6ull},
        {"tests/programs/containers_builtins/properties.velm", 0x309016d4b059deb8ull},
        {"tests/programs/containers_builtins/reshape.velm", 0xc906e57e7b066c47ull},
        {"tests/programs/control_flow/break_levels.velm", 0xa8454c279f8daeffull},
        {"tests/programs/control_flow/constant_loops.velm", 0xbac06c5fd4bea0c8ull},
        {"tests/programs/control_flow/halt.velm", 0x3ae7a45db0110204ull},
        {"tests/programs/control_flow/if_else.velm", 0xc74c79fe0169705full},
        {"tests/programs/control_flow/labels_go.velm", 0x0cd8d6e8e56e0796ull},
        {"tests/programs/control_flow/while_loops.velm", 0xf54d578924d7f01dull},
        {"tests/programs/drawing/depth.velm", 0x2a0bc652e5179330ull},
        {"tests/programs/drawing/frame.velm", 0x2fb49f3af28eb0a2ull},
        {"tests/programs/drawing/primitives.velm", 0x7de46a35f748f46eull},
        {"tests/programs/drawing/textured.velm", 0x9b726a45eb0e2035ull},
        {"tests/programs/effects/effector.velm", 0xdd676a298bf6191dull},
        {"tests/programs/effects/gradient.velm", 0x015c385c6cfefe2dull},
        {"tests/programs/effects/split.velm", 0xdb86933f3d8e27e2ull},
        {"tests/programs/files/disk0.velm", 0x98b7dea24a28413aull},
        {"tests/programs/files/file_lists.velm", 0xff557ad02b30f3dbull},
        {"tests/programs/files/file_management.velm", 0x7d47bfbc3dd83ed7ull},
        {"tests/programs/files/load_save.velm", 0x047c91786fa7c6c2ull},
        {"tests/programs/files/memory_streams.velm", 0x41d27031e5a0dca1ull},
        {"tests/programs/files/streams.velm", 0xc29c7076ed2d64a4ull},
        {"tests/programs/functions/arguments.velm", 0xf6ff06af0e278cddull},
        {"tests/programs/functions/bad_calls.velm", 0xdf62152f293995b3ull},
        {"tests/programs/functions/basics.velm", 0xbdb90c436bff185aull},
        {"tests/programs/functions/locals.velm", 0x4882e6aaa445f8c1ull},
        {"tests/programs/functions/nested.velm", 0x6f900d6daed2a482ull},
        {"tests/programs/functions/recursion.velm", 0xedd5b28732be7f85ull},
        {"tests/programs/functions/scopes_in_turn.velm", 0xdac951d79aaa6af3ull},
        {"tests/programs/functions/values.velm", 0xa3a878bcd9b664d8ull},
        {"tests/programs/image_text/images.velm", 0x29f0b24197adedb4ull},
        {"tests/programs/image_text/text.velm", 0xc7eef05a0023cbf5ull},
        {"tests/programs/lexical/bom.velm", 0x4eb89e77f192079eull},
        {"tests/programs/lexical/chars.velm", 0x26b852e029586320ull},
        {"tests/programs/lexical/colours.velm", 0x451df91810707952ull},
        {"tests/programs/lexical/comments.velm", 0x59c64c17fff06d57ull},
        {"tests/programs/lexical/include.velm", 0x3212a9f9a9630228ull},
        {"tests/programs/lexical/names.velm", 0x930763fd65845c52ull},
        {"tests/programs/lexical/numbers.velm", 0xb4ffa8553147139eull},
        {"tests/programs/lexical/string_literals.velm", 0x11ecf59a1ed3fdd7ull},
        {"tests/programs/math/functions.velm", 0xbfe2729ae7311bfbull},
        {"tests/programs/math/random.velm", 0xdcaa51c1e9c6c2d5ull},
        {"tests/programs/math/rounding.velm", 0x210e34fe42cd5057ull},
        {"tests/programs/media/round_trips.velm", 0x4310f12e4bb2128aull},
        {"tests/programs/operators/bitwise.velm", 0x95b596c34f70d4a0ull},
        {"tests/programs/operators/comparisons.velm", 0x57486abf4753d668ull},
        {"tests/programs/operators/compound.velm", 0xc6ea2a9511ec2865ull},
        {"tests/programs/operators/integer_arithmetic.velm", 0xb6c715e80e15d493ull},
        {"tests/programs/operators/mixed_types.velm", 0x292ec6b813b3dadbull},
        {"tests/programs/operators/precedence.velm", 0xe3c5dcf614dedc53ull},
        {"tests/programs/properties/basics.velm", 0x957e6f2835d390e5ull},
        {"tests/programs/properties/chains.velm", 0x1d887bbc2a70e759ull},
        {"tests/programs/properties/compound.velm", 0x82d06feeebb52d66ull},
        {"tests/programs/properties/many.velm", 0x167ed2b5dc42fed7ull},
        {"tests/programs/properties/missing.velm", 0xf29975f4e409d9faull},
        {"tests/programs/strings_formatting/conversions.velm", 0xe5f2cb025ddcbdf8ull},
        {"tests/programs/strings_formatting/logf.velm", 0xcda0ea6fbc91792full},
        {"tests/programs/strings_formatting/long_output.velm", 0x1574178a96ab9cbdull},
        {"tests/programs/strings_formatting/printf_directives.velm", 0xb833d584cc85fe93ull},
        {"tests/programs/strings_formatting/printf_floats.velm", 0x70cd83fb4dd8696eull},
        {"tests/programs/strings_formatting/printf_integers.velm", 0x7f45629c7bf38243ull},
        {"tests/programs/strings_formatting/sprintf.velm", 0x8d3406621af335d8ull},
        {"tests/programs/strings_formatting/text_functions.velm", 0x07228ef8e849e20aull},
        {"tests/programs/system/args.velm", 0xcc236bf0c52fb855ull},
        {"tests/programs/system/dialogs.velm", 0x460cc505c984f42aull},
        {"tests/programs/system/exit_code.velm", 0x0ea4a086743a746full},
        {"tests/programs/system/exit_default.velm", 0x312ab83671319b66ull},
        {"tests/programs/system/exit_thread.velm", 0xa2e6ec138e8ef3ebull},
        {"tests/programs/system/native.velm", 0x50e8326bd4f7f2d3ull},
        {"tests/programs/system/shell.velm", 0xe8c9d0f3c9a3c8efull},
        {"tests/programs/threads/mutexes.velm", 0x4d4e220b81152d46ull},
        {"tests/programs/threads/thread_errors.velm", 0x4c6326ea2b7c31deull},
        {"tests/programs/threads/turns.velm", 0x187b2cb141ebc718ull},
        {"tests/programs/transform/drawing.velm", 0x7644c41f5779c8c4ull},
        {"tests/programs/transform/matrices.velm", 0x25ec9c22fbc7114cull},
        {"tests/programs/transform/stack_limits.velm", 0x386098e3a4997093ull},
        {"generated:statements", 0xb52fc21c5f49035aull},
        {"generated:functions", 0x39bad95fc0ad0be8ull},
        {"generated:mixed", 0x86d5f19b54648d45ull},
    };
    for (const program &p : programs) {
        vel_vm *vm = new_vm();
        const std::string name = p.name;
        int32_t r;
        // rfind with position 0 can match only at the start, so this is a prefix test; the 10 in
        // substr is the length of that prefix.
        if (name.rfind("generated:", 0) == 0) {
            const std::string text = generated_program(name.substr(10));
            r = vel_compile_from_memory(text.data(), (int32_t)text.size(), "gen.velm", "",
                                        &report, vm, &lock);
        } else {
            // The programs are read from the source tree by host path, not from the test's working
            // directory, so the test does not depend on where it is started.
            const std::string path = std::string(VELMORAN_SOURCE_DIR) + "/" + name;
            r = vel_compile(path.c_str(), &report, vm, &lock);
        }
        // A program that does not compile ends the test here, as its VM would hold nothing worth a
        // fingerprint.
        ASSERT_EQ(r, 0) << name;
        // Both numbers are printed in the notation of the table, so a failure shows the two values
        // as they would stand there, together with the program's name.
        char actual[32];
        std::snprintf(actual, sizeof actual, "0x%016llxull",
                      (unsigned long long)code_fingerprint(vm));
        char expected[32];
        std::snprintf(expected, sizeof expected, "0x%016llxull",
                      (unsigned long long)p.fingerprint);
        EXPECT_STREQ(actual, expected) << name;
        // The VM is emptied as soon as its fingerprint is taken, so the memory of all these
        // programs is not held at once. It is then zeroed and initialised again, because its
        // pointer stays in vms and TearDown will deinitialise it once more.
        vel_vm_deinit(vm);
        std::memset(vm, 0, sizeof *vm);
        vel_vm_init(vm);
    }
    // One check after the loop is enough for the lock and the state: a lock still held by any of
    // the compilations would show here.
    expect_released();
}
