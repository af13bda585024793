// Random inputs through the scanner and the parser: random bytes, random
// soups of the language's tokens, and random programs with small damage.
// None may crash, hang or trip the sanitizers, and after each parse, failed
// or not, the memory in use is back where it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "tests/support/compiler_state.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t INPUT_BYTES_MAX = 199;

const char *const vocabulary[] = {
    "x",      "y",       "f",     "a",        "p",        "$a",       "$b",   "$0",    "$1",
    "$9999",  "5",       "0",     "1.5",      ".5",       "0x1F",     "0b10", "#FF00", "'A'",
    "''",     "\"s\"",   "\"\"",  ".w",       ".p",       "(",        ")",    "[",     "]",
    "{",      "}",       ",",     ":",        "=",        "+",        "-",    "*",     "/",
    "%",      "div",     "&",     "&&",       "|",        "||",       "^",    "==",    "!=",
    "<",      "<=",      "<<",    ">",        ">=",       ">>",       "~",    "!",     "while",
    "if",     "else",    "break", "break2",   "breakall", "continue", "go",   "ret",   "halt",
    "fn",     "include", "new",   "print",    "//c\n",    "/*",       "*/",   "\n",    ";",
    "\"open", "'",       "\\",    "\xC3\xA9", "\xFF",     "EOF",      "M_PI",
};

// Puts the VM back as a fresh one is before compilation: no containers, the
// fixed variables only, their arrays exactly that long. One VM serves all
// inputs, since making and releasing a VM costs far more than a parse.
void reset_vm(vel_vm *vm)
{
    for (int32_t i = 0; i < VEL_MAX_CONTAINERS; i++)
        if (vm->containers[i]) vel_vm_remove_container(i, vm);
    vm->containers_hint = 0;
    const uint64_t names = bmem_get_size(vm->var_names) / sizeof(char *);
    for (uint64_t i = 0; i < names; i++)
        bmem_free(vm->var_names[i]);
    bmem_free(vm->var_names);
    bmem_free(vm->var_values);
    bmem_free(vm->var_types);
    vm->var_names = nullptr;
    vm->var_values = nullptr;
    vm->var_types = nullptr;
    vm->vars_num = VEL_FIXED_VARS;
    vel_vm_resize_variables(vm);
}

// A compiler state made by hand as the driver makes it. One parse, then
// what the driver does after it: the top level closed on success,
// everything freed either way. Returns the result of yyparse.
int parse_text(const std::string &text, const std::string &base, vel_vm *vm)
{
    vel_compiler c = {};
    test_compiler_start(&c, vm, base + "fuzz.velm", base, true);
    c.text = text.data();
    c.len = (int32_t)text.size();

    const int r1 = yyparse();
    if (r1 == 0) {
        EXPECT_EQ(c.scope, 0);
        EXPECT_EQ(c.loops_num, 0);
        EXPECT_EQ(c.includes_num, 0);
        c.root = remove_lsym_table(c.root);
    } else {
        EXPECT_EQ(c.failed, 1) << "a failed parse reports its error";
        EXPECT_EQ(c.scope, 0);
        EXPECT_EQ(c.includes_num, 0);
    }

    test_compiler_stop(&c);
    reset_vm(vm);
    return r1;
}

class ParseFuzzTest : public ::testing::Test {
  protected:
    test_dir dir;
    std::string base;
    std::mt19937 rng{20141020};
    vel_vm *vm = nullptr;

    void SetUp() override
    {
        base = dir.path + "/";
        test_base_start(dir.file("log.txt").c_str());
        // Thousands of expected compile errors would only fill the log.
        log_disable();
        bfs_init();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        reset_vm(vm);
    }

    void TearDown() override
    {
        vel_vm_deinit(vm);
        delete vm;
        bfs_deinit();
        log_enable();
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

    // Parses and checks that the memory in use is back at its baseline.
    int run(const std::string &text)
    {
        const uint64_t before = bmem_get_usage();
        const int r = parse_text(text, base, vm);
        EXPECT_EQ(bmem_get_usage(), before) << "leak after parsing: " << text;
        return r;
    }

    std::string random_bytes()
    {
        std::string s(pick(INPUT_BYTES_MAX + 1), '\0');
        for (char &ch : s)
            ch = (char)pick(256);
        return s;
    }

    std::string token_soup()
    {
        std::string s;
        const size_t n = 1 + pick(40);
        for (size_t i = 0; i < n; i++) {
            const std::string t = vocabulary[pick(sizeof vocabulary / sizeof vocabulary[0])];
            if (s.size() + t.size() + 1 > INPUT_BYTES_MAX) break;
            if (!s.empty() && pick(4) != 0) s += ' ';
            s += t;
        }
        return s;
    }

    // Random programs that are mostly well formed, so that the deeper
    // rules and the scope and loop checks run too.
    std::string expr(int depth)
    {
        static const char *const ops[] = {"+",  "-",  "*",  "/", "%",  "div", "&",  "|",  "^", "&&",
                                          "||", "==", "!=", "<", "<=", ">",   ">=", "<<", ">>"};
        static const char *const atoms[] = {"x", "y",   "$a",    "$b",  "$1",
                                            "3", "2.5", "\"t\"", "'c'", "M_PI"};
        if (depth <= 0) return atoms[pick(sizeof atoms / sizeof atoms[0])];
        switch (pick(8)) {
        case 0:
            return expr(depth - 1) + " " + ops[pick(19)] + " " + expr(depth - 1);
        case 1:
            return "-" + expr(depth - 1);
        case 2:
            return "(" + expr(depth - 1) + ")";
        case 3:
            return "f(" + expr(depth - 1) + ", " + expr(depth - 1) + ")";
        case 4:
            return "a[" + expr(depth - 1) + "]";
        case 5:
            return "p.w";
        case 6:
            return "{ " + statement(depth - 1) + " }";
        default:
            return atoms[pick(sizeof atoms / sizeof atoms[0])];
        }
    }

    std::string statement(int depth)
    {
        if (depth <= 0) return "x = 1";
        switch (pick(12)) {
        case 0:
            return "x = " + expr(depth - 1);
        case 1:
            return "$a = " + expr(depth - 1);
        case 2:
            return "$b + " + expr(depth - 1);
        case 3:
            return "a[" + expr(depth - 1) + "] * 2";
        case 4:
            return "p.w = " + expr(depth - 1);
        case 5:
            return "if " + expr(depth - 1) + " { " + statement(depth - 1) + " }";
        case 6:
            return "if " + expr(depth - 1) + " { } else { " + statement(depth - 1) + " }";
        case 7:
            return "while " + expr(depth - 1) + " { " + statement(depth - 1) + " break }";
        case 8:
            return "fn g($a, $b) { " + statement(depth - 1) + " ret($a) }";
        case 9:
            return "f(" + expr(depth - 1) + ")";
        case 10:
            return pick(2) ? "continue" : "breakall";
        default:
            return "l: go l";
        }
    }

    std::string damaged_program()
    {
        std::string s;
        while (s.size() < INPUT_BYTES_MAX / 2)
            s += statement(1 + (int)pick(3)) + "\n";
        if (pick(3) != 0) {
            // Cut a piece out, or put a token in.
            const size_t at = pick(s.size());
            if (pick(2))
                s.erase(at, 1 + pick(8));
            else
                s.insert(at, vocabulary[pick(sizeof vocabulary / sizeof vocabulary[0])]);
        }
        if (s.size() > INPUT_BYTES_MAX) s.resize(INPUT_BYTES_MAX);
        return s;
    }
};

TEST_F(ParseFuzzTest, RandomBytes)
{
    for (int i = 0; i < 6000 && !HasFailure(); i++)
        run(random_bytes());
}

TEST_F(ParseFuzzTest, TokenSoup)
{
    for (int i = 0; i < 8000 && !HasFailure(); i++)
        run(token_soup());
}

TEST_F(ParseFuzzTest, DamagedPrograms)
{
    int accepted = 0;
    for (int i = 0; i < 6000 && !HasFailure(); i++)
        if (run(damaged_program()) == 0) accepted++;
    // The programs reach the end of the grammar often, not only its errors.
    EXPECT_GT(accepted, 600);
}

} // namespace
