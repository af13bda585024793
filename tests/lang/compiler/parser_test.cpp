// Tests of the parser: the trees of the grammar's rules and its precedence,
// the statement forms, loops and break levels, functions, labels, blocks
// and their scopes, the moment each token is scanned, include files, the
// stack limit, and one report per failed parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/builtins/builtin_list.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "tests/support/compiler_state.h"
#include "tests/support/test_support.h"

namespace {

#define VEL_TEST_NAME(number, name, failure, handler) #name,
const char *const builtin_names[] = {VEL_BUILTIN_LIST(VEL_TEST_NAME)};
#undef VEL_TEST_NAME

const char *const binary_names[] = {"-",  "+",  "*",  "div", "/",  "%", "&",  "|",  "^", "&&",
                                    "||", "==", "!=", "<",   "<=", ">", ">=", "<<", ">>"};

// A program text and the tree it parses to, as ParserTest::program prints it.
struct tree_case {
    const char *text;
    const char *tree;
};

// A compiler state made by hand as the driver makes it, over a fresh VM,
// with the language's names registered; yyparse is then called directly
// and the tree under root inspected. The log goes to a file of the test's
// own directory.
class ParserTest : public ::testing::Test {
  protected:
    test_dir dir;
    std::string log_path;
    std::string base;
    vel_vm *vm = nullptr;
    vel_compiler c = {};
    std::string text;

    void SetUp() override
    {
        log_path = dir.file("log.txt");
        base = dir.path + "/";
        std::remove(log_path.c_str());
        test_base_start(log_path.c_str());
        bfs_init();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        test_compiler_start(&c, vm, base + "main.velm", base, true);
    }

    void TearDown() override
    {
        test_compiler_stop(&c);
        vel_vm_deinit(vm);
        delete vm;
        bfs_deinit();
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    int parse(const std::string &t)
    {
        text = t;
        c.text = text.data();
        c.len = (int32_t)text.size();
        c.pos = 0;
        c.line = 0;
        return yyparse();
    }

    std::string var(int32_t v)
    {
        const char *n = vel_vm_get_variable_name(vm, (size_t)v);
        return n ? n : "v" + std::to_string(v);
    }

    // A compact S-expression of a node: numbers and variables bare, locals
    // as $offset, blocks as (block:FLAGS ...) when they carry flags.
    std::string sexp(const tree_node *n)
    {
        if (!n) return "null";
        std::string kids;
        for (int32_t i = 0; i < n->count; i++)
            kids += " " + sexp(n->children[i]);
        char buf[64];
        switch (n->kind) {
        case NODE_EMPTY:
            return "(empty" + kids + ")";
        case NODE_BLOCK:
            if (n->flags) return "(block:" + std::to_string(n->flags) + kids + ")";
            return "(block" + kids + ")";
        case NODE_INT:
            return std::to_string(n->value.i);
        case NODE_FLOAT:
            std::snprintf(buf, sizeof buf, "%gf", n->value.f);
            return buf;
        case NODE_LOAD_VAR:
            return var(n->value.i);
        case NODE_HALT:
            return "(halt)";
        case NODE_LABEL:
            return "(label " + var(n->value.i) + ")";
        case NODE_FN_LABEL:
            return "(fn " + var(n->value.i) + kids + ")";
        case NODE_GO:
            return "(go" + kids + ")";
        case NODE_CONTINUE:
            return "(continue)";
        case NODE_BREAK:
            return "(break)";
        case NODE_IF:
            return "(if" + kids + ")";
        case NODE_IF_ELSE:
            return "(if-else" + kids + ")";
        case NODE_WHILE:
            return "(while" + kids + ")";
        case NODE_SAVE_VAR:
            return "(set " + var(n->value.i) + kids + ")";
        case NODE_SAVE_PROP:
            return "(setprop " + var(n->value.i) + kids + ")";
        case NODE_LOAD_PROP:
            return "(prop " + var(n->value.i) + kids + ")";
        case NODE_SAVE_MEM:
            return "(setmem" + kids + ")";
        case NODE_LOAD_MEM:
            return "(mem" + kids + ")";
        case NODE_SAVE_LOCAL:
            return "(setlocal " + std::to_string(n->value.i) + kids + ")";
        case NODE_LOAD_LOCAL:
            return "$" + std::to_string(n->value.i);
        case NODE_NEG:
            return "(neg" + kids + ")";
        case NODE_ARGS:
            return "(args" + kids + ")";
        case NODE_CALL_BUILTIN:
            return "(" + std::string(builtin_names[n->value.i]) + kids + ")";
        case NODE_CALL_BUILTIN_VOID:
            return "(void " + std::string(builtin_names[n->value.i]) + kids + ")";
        case NODE_CALL:
            return "(call" + kids + ")";
        case NODE_CALL_VOID:
            return "(call-void" + kids + ")";
        case NODE_RET_INT:
            return "(ret " + std::to_string(n->value.i) + ")";
        case NODE_RET:
            return "(ret-value" + kids + ")";
        case NODE_RESERVE:
            return "(reserve " + std::to_string(n->value.i) + ")";
        default:
            if (n->kind >= NODE_SUB && n->kind <= NODE_RSHIFT)
                return "(" + std::string(binary_names[n->kind - NODE_SUB]) + kids + ")";
            return "(?" + std::to_string(n->kind) + kids + ")";
        }
    }

    // The top-level statements, one S-expression each, blank-separated.
    std::string program()
    {
        std::string out;
        for (int32_t i = 0; i < c.root->count; i++)
            out += (i ? " " : "") + sexp(c.root->children[i]);
        return out;
    }

    // Parses each text on a fresh root and compares its tree.
    template <size_t N> void expect_trees(const tree_case (&cases)[N])
    {
        for (const tree_case &tc : cases) {
            SCOPED_TRACE(tc.text);
            remove_tree(c.root);
            c.root = node(NODE_BLOCK, 0);
            ASSERT_EQ(parse(tc.text), 0);
            EXPECT_EQ(program(), tc.tree);
        }
    }

    // The compile-error lines of the log, each "ERROR (line N) in FILE: MESSAGE".
    std::string errors()
    {
        std::string out;
        const std::string log = test_read_file(log_path);
        size_t at = 0;
        while ((at = log.find("ERROR (line ", at)) != std::string::npos) {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at, end - at);
            if (line.find(") in ") != std::string::npos) out += line + "\n";
            at = end;
        }
        return out;
    }

    // The one error report of a failed parse of the main file.
    std::string report(int line, const std::string &message)
    {
        return "ERROR (line " + std::to_string(line) + ") in " + base + "main.velm: " + message +
               "\n";
    }

    // After a failed parse the state holds no open scope, loop or
    // included text.
    void expect_clean_state()
    {
        EXPECT_EQ(c.scope, 0);
        EXPECT_EQ(c.scopes[0].symtab, nullptr);
        EXPECT_EQ(c.scopes[0].locals_num, 0);
        EXPECT_EQ(c.loops_num, 0);
        EXPECT_EQ(c.in_params, 0);
        EXPECT_EQ(c.includes_num, 0);
    }
};

TEST_F(ParserTest, PrecedenceAndAssociativity)
{
    const tree_case cases[] = {
        {"x = 1 + 2 * 3", "(set x (+ 1 (* 2 3)))"},
        {"x = 1 - 2 - 3", "(set x (- (- 1 2) 3))"},
        {"x = -2 * 3", "(set x (* (neg 2) 3))"},
        {"x = a == b & c", "(set x (& (== a b) c))"},
        {"x = a & b == c", "(set x (& a (== b c)))"},
        {"x = a || b && c", "(set x (&& (|| a b) c))"},
        {"x = a | b ^ c & d", "(set x (& (^ (| a b) c) d))"},
        {"x = a < b << 1 + 2", "(set x (< a (<< b (+ 1 2))))"},
        {"x = a >> b != c <= d", "(set x (<= (!= (>> a b) c) d))"},
        {"x = a div b % c / d * e", "(set x (* (/ (% (div a b) c) d) e))"},
        {"x = a * -b + c", "(set x (+ (* a (neg b)) c))"},
        {"x = - - a - -b", "(set x (- (neg (neg a)) (neg b)))"},
        {"x = -a[1].p", "(set x (neg (prop .p (mem a 1))))"},
        {"x = (1 + 2) * 3", "(set x (* (+ 1 2) 3))"},
        {"x = ((a))", "(set x a)"},
        {"x = 1 >= 2 && 3 > 4 || 5 < 6", "(set x (|| (&& (>= 1 2) (> 3 4)) (< 5 6)))"},
    };
    expect_trees(cases);
}

TEST_F(ParserTest, PrimariesCallsElementsAndProperties)
{
    const tree_case cases[] = {
        {"x = 7 y = 1.5 z = $0", "(set x 7) (set y 1.5f) (set z $0)"},
        {"x = f(1, 2)(3)", "(set x (call (args 3) (call (args 1 2) f)))"},
        {"x = f()", "(set x (call (args) f))"},
        {"x = f(, 1, 2)", "(set x (call (args 1 2) f))"},
        {"x = a[x, y]", "(set x (mem a (empty x y)))"},
        {"x = a[x][y]", "(set x (mem (mem a x) y))"},
        {"x = a.b.c", "(set x (prop .c (prop .b a)))"},
        {"x = a[1](2).p[3]", "(set x (mem (prop .p (call (args 2) (mem a 1))) 3))"},
        {"x = new(1, 2) + clone(x)", "(set x (+ (new (args 1 2)) (clone (args x))))"},
        {"x = new()[0]", "(set x (mem (new (args)) 0))"},
        {"x = \"s\"", "(set x 0)"},
        {"x = 5(1)", "(set x (call (args 1) 5))"},
        {"x = { ret(1) }", "(set x (block:3 (ret-value 1) (ret 0)))"},
        {"x = { }", "(set x (block:3 (ret 0)))"},
    };
    expect_trees(cases);
}

TEST_F(ParserTest, StatementForms)
{
    const tree_case cases[] = {
        {"halt", "(halt)"},
        {"l: go l", "(label l) (go l)"},
        {"x = 1 $y = x", "(set x 1) (setlocal -3 x)"},
        // The compound form has no "=": x + 1 adds 1 to x.
        {"x + 1", "(set x (+ x 1))"},
        {"x << 2 x == 3", "(set x (<< x 2)) (set x (== x 3))"},
        {"$0 - 1", "(setlocal 0 (- $0 1))"},
        {"a[i] = 5", "(setmem a i 5)"},
        {"a[1, 2] = 5", "(setmem a (empty 1 2) 5)"},
        {"p.w = 5", "(setprop .w p 5)"},
        // The compound forms read the target and store into a copy of it.
        {"a[i] * 2", "(setmem a i (* (mem a i) 2))"},
        {"p.width + 1", "(setprop .width p (+ (prop .width p) 1))"},
        {"f(1).q - 1", "(setprop .q (call (args 1) f) (- (prop .q (call (args 1) f)) 1))"},
        {"new(1)", "(void new (args 1))"},
        {"new(1)(2)", "(call-void (args 2) (new (args 1)))"},
        {"f(1) g()", "(call-void (args 1) f) (call-void (args) g)"},
        {"ret ret(x + 1)", "(ret 0) (ret-value (+ x 1))"},
        {"if c { x = 1 }", "(if c (block:4 (set x 1)))"},
        {"if c { } else { if d { } }", "(if-else c (block:12) (block:2 (if d (block:4))))"},
        {"if { ret(1) } { }", "(if (block:3 (ret-value 1) (ret 0)) (block:4))"},
        {"while c { x = 1 }", "(while c (block:12 (set x 1)) (continue))"},
        {"include_me = 1", "(set include_me 1)"},
    };
    expect_trees(cases);
}

// Statements that the grammar refuses, each with exactly one report.
TEST_F(ParserTest, SyntaxErrors)
{
    struct error_case {
        const char *text;
        int line;
    };
    const error_case cases[] = {
        {"x += 1", 1},
        {"if c { } else if d { }", 1},
        {"~", 1},
        {"x = 1 ~ 2", 1},
        {"x = ~1", 1},
        {"5", 1},
        {"x", 1},
        {"x\n\n= ", 3},
        {"x = 1 2", 1},
        {"f(1,)", 1},
        {"x = a[1, 2, 3]", 1},
        {"(x) = 1", 1},
        {"x = (a)(1)", 1},
        {"x = {1}", 1},
        {"ret (1, 2)", 1},
        {"$x: ", 1},
        {"fn 5() { }", 1},
        {"fn f(x) { }", 1},
        {"if c x = 1", 1},
        {"new(1) = 2", 1},
        {"f(1) + 1", 1},
        {"x = 1 }", 1},
        {"while c {\n x = 1\n", 3},
        {"include x", 1},
    };
    for (const error_case &ec : cases) {
        SCOPED_TRACE(ec.text);
        TearDown();
        SetUp();
        EXPECT_EQ(parse(ec.text), 1);
        EXPECT_EQ(errors(), report(ec.line, "syntax error"));
        expect_clean_state();
    }
}

TEST_F(ParserTest, BreakAndContinueFindTheirLoops)
{
    ASSERT_EQ(parse("while a { while b { while c { breakall break2 break continue } } }"), 0);
    ASSERT_EQ(c.root->count, 1);
    tree_node *outer = c.root->children[0];
    tree_node *middle = outer->children[1]->children[0];
    tree_node *inner = middle->children[1]->children[0];
    tree_node *body = inner->children[1];
    ASSERT_EQ(body->count, 4);
    EXPECT_EQ(body->children[0]->value.target, outer->children[2]);
    EXPECT_EQ(body->children[1]->value.target, middle->children[2]);
    EXPECT_EQ(body->children[2]->value.target, inner->children[2]);
    EXPECT_EQ(body->children[3]->kind, NODE_CONTINUE);
    EXPECT_EQ(body->children[3]->value.target, inner->children[2]);
    // The loop-end jump goes back to the condition.
    EXPECT_EQ(inner->children[2]->value.target, inner->children[0]);
    EXPECT_EQ(c.loops_num, 0);
    // A loop inside a block inside a loop is the block's own.
    remove_tree(c.root);
    c.root = node(NODE_BLOCK, 0);
    EXPECT_EQ(parse("while a { f = { while b { break } } }"), 0);
}

TEST_F(ParserTest, LoopErrors)
{
    struct error_case {
        const char *text;
        const char *message;
    };
    const error_case cases[] = {
        {"break", "operator 'break' can not be outside of while loop"},
        {"continue", "operator 'continue' can not be outside of while loop"},
        {"while a { while b { break3 } }", "wrong level number 3 for 'break' operator"},
        {"while a { break4 }", "wrong level number 4 for 'break' operator"},
        // A function or block in a loop cannot jump out of the loop.
        {"while a { fn f() { break } }", "operator 'break' can not be outside of while loop"},
        {"while a { x = { continue } }", "operator 'continue' can not be outside of while loop"},
        {"while a { x = { breakall } }", "operator 'break' can not be outside of while loop"},
        {"while a { fn f() { while b { break2 } } }", "wrong level number 2 for 'break' operator"},
    };
    for (const error_case &ec : cases) {
        SCOPED_TRACE(ec.text);
        TearDown();
        SetUp();
        EXPECT_EQ(parse(ec.text), 1);
        EXPECT_EQ(errors(), report(1, ec.message));
        expect_clean_state();
    }
    // After the function, the loop around it is in reach again.
    TearDown();
    SetUp();
    EXPECT_EQ(parse("while a { fn f() { } break }"), 0);
}

TEST_F(ParserTest, FunctionsAndTheirScopes)
{
    ASSERT_EQ(parse("fn add($a, $b) { ret($a + $b) }"), 0);
    EXPECT_EQ(program(), "(block:2 (ret-value (+ $1 $2)) (ret 0) (fn add (empty)))");
    tree_node *fn = c.root->children[0];
    EXPECT_EQ(fn->children[2]->children[0]->value.target, fn);
    EXPECT_EQ(c.var_flags[133], VAR_MENTIONED | VAR_FUNCTION | VAR_ASSIGNED);
    EXPECT_EQ(c.scope, 0);

    // Locals are reserved and their flags checked when the scope closes.
    remove_tree(c.root);
    c.root = node(NODE_BLOCK, 0);
    ASSERT_EQ(parse("fn f() { $x = 1 $y = $x }"), 0);
    EXPECT_EQ(program(), "(block:2 (reserve -2) (block (setlocal -3 1) (setlocal -4 $-3)) (ret 0) "
                         "(fn f (empty)))");
    // A list may start with a comma.
    remove_tree(c.root);
    c.root = node(NODE_BLOCK, 0);
    ASSERT_EQ(parse("fn g(, $a) { ret($a) }"), 0);
    EXPECT_EQ(program(), "(block:2 (ret-value $1) (ret 0) (fn g (empty)))");
}

TEST_F(ParserTest, DefinitionAndInitialisationErrors)
{
    struct error_case {
        const char *text;
        int line;
        const char *message;
    };
    const error_case cases[] = {
        {"fn f($a) { }\nfn f($b) { }", 2, "function f is already defined"},
        {"l:\nfn l() { }", 2, "function l is already defined as label"},
        {"l:\nl:", 2, "label l is already defined"},
        {"fn l() { }\nl:", 2, "label l is already defined as function"},
        {"fn f() {\n y = $x\n}", 3, "local variable $x is not initialized"},
        // A compound assignment is no assignment of the local.
        {"fn f() { $x + 1 }", 1, "local variable $x is not initialized"},
        {"x = { $a = 1 $b + 1 }", 1, "local variable $b is not initialized"},
        {"fn f($a, $a) { }", 1, "parameter $a is already defined"},
        {"fn f($a,\n$b, $a) { }", 2, "parameter $a is already defined"},
    };
    for (const error_case &ec : cases) {
        SCOPED_TRACE(ec.text);
        TearDown();
        SetUp();
        EXPECT_EQ(parse(ec.text), 1);
        EXPECT_EQ(errors(), report(ec.line, ec.message));
        expect_clean_state();
    }
}

// Every "$" name is scanned in the scope it stands in: the scope of a
// function is open before its parameters, its parameter list ends before
// the body's first name, and a closed scope is gone before the next token.
TEST_F(ParserTest, NamesAreResolvedInTheScopeTheyStandIn)
{
    ASSERT_EQ(parse("fn f($a) { $a = 1 $b = $a }"), 0);
    EXPECT_EQ(program(), "(block:2 (reserve -1) (block (setlocal 1 1) (setlocal -3 $1)) (ret 0) "
                         "(fn f (empty)))");

    // Right after a function or block, a name belongs to the top level.
    remove_tree(c.root);
    c.root = node(NODE_BLOCK, 0);
    ASSERT_EQ(parse("fn g($p, $q) { } $q = 2 x = { $m = 1 $n = 2 } $n = 3"), 0);
    EXPECT_EQ(program(),
              "(block:2 (ret 0) (fn g (empty))) (setlocal -3 2) "
              "(set x (block:3 (reserve -2) (block (setlocal -3 1) (setlocal -4 2)) (ret 0))) "
              "(setlocal -4 3)");
    ASSERT_EQ(c.scope, 0);
    EXPECT_EQ(c.scopes[0].locals_num, 2);
    EXPECT_STREQ(c.scopes[0].local_names[0], "$q");
    EXPECT_STREQ(c.scopes[0].local_names[1], "$n");
}

class ParserIncludeTest : public ParserTest {};

TEST_F(ParserIncludeTest, IncludedStatementsJoinTheList)
{
    test_write_file(dir.file("inc.velm"), "y = 2\nz = 3");
    ASSERT_EQ(parse("x = 1 include \"inc.velm\" w = 4"), 0);
    EXPECT_EQ(program(), "(set x 1) (empty) (set y 2) (set z 3) (set w 4)");
    // The included text ends inside a block as well.
    remove_tree(c.root);
    c.root = node(NODE_BLOCK, 0);
    ASSERT_EQ(parse("if c { include \"inc.velm\" }"), 0);
    EXPECT_EQ(program(), "(if c (block:4 (empty) (set y 2) (set z 3)))");
}

TEST_F(ParserIncludeTest, ErrorInIncludedFileNamesItAndItsLine)
{
    test_write_file(dir.file("inc.velm"), "y = 2\n\n~");
    EXPECT_EQ(parse("x = 1\ninclude \"inc.velm\""), 1);
    EXPECT_EQ(errors(), "ERROR (line 3) in " + base + "inc.velm: syntax error\n");
    expect_clean_state();
    EXPECT_EQ(std::string(c.file_name), base + "main.velm");
}

TEST_F(ParserIncludeTest, LinesContinueAfterTheIncludedText)
{
    test_write_file(dir.file("inc.velm"), "y = 2\n\n\n\n");
    EXPECT_EQ(parse("x = 1\ninclude \"inc.velm\"\n~"), 1);
    EXPECT_EQ(errors(), report(3, "syntax error"));
}

TEST_F(ParserIncludeTest, OnlyAStringLiteralNamesAFile)
{
    for (const char *t : {"include 5", "include EOF", "include 'a'"}) {
        SCOPED_TRACE(t);
        TearDown();
        SetUp();
        EXPECT_EQ(parse(t), 1);
        EXPECT_EQ(errors(), report(1, "include needs a file name in double quotes"));
    }
}

TEST_F(ParserIncludeTest, FileIncludingItselfIsAnError)
{
    test_write_file(dir.file("self.velm"), "x = 1\ninclude \"self.velm\"");
    EXPECT_EQ(parse("include \"self.velm\""), 1);
    EXPECT_EQ(errors(),
              "ERROR (line 2) in " + base + "self.velm: " + base + "self.velm includes itself\n");
    expect_clean_state();

    // Through another file, and the main file itself.
    TearDown();
    SetUp();
    test_write_file(dir.file("a.velm"), "include \"b.velm\"");
    test_write_file(dir.file("b.velm"), "\n\ninclude \"main.velm\"");
    test_write_file(dir.file("main.velm"), "include \"a.velm\"");
    EXPECT_EQ(parse("include \"a.velm\""), 1);
    EXPECT_EQ(errors(),
              "ERROR (line 3) in " + base + "b.velm: " + base + "main.velm includes itself\n");
    expect_clean_state();
}

TEST_F(ParserIncludeTest, IncludeDepthIsBounded)
{
    // f0 includes f1, f1 includes f2...: 64 levels are fine, 65 are not.
    auto chain = [&](int files) {
        for (int i = 0; i < files; i++) {
            const std::string next =
                i + 1 < files ? "include \"f" + std::to_string(i + 1) + ".velm\"" : "y = 1";
            test_write_file(dir.file("f" + std::to_string(i) + ".velm"), next);
        }
    };
    chain(64);
    EXPECT_EQ(parse("include \"f0.velm\" x = 1"), 0);
    EXPECT_EQ(c.root->count, 66);
    TearDown();
    SetUp();
    chain(65);
    EXPECT_EQ(parse("include \"f0.velm\""), 1);
    EXPECT_EQ(errors(), "ERROR (line 1) in " + base + "f63.velm: " + base +
                            "f64.velm: include files nested deeper than 64\n");
    expect_clean_state();
}

TEST_F(ParserIncludeTest, MissingFileIsAnError)
{
    EXPECT_EQ(parse("include \"none.velm\""), 1);
    EXPECT_EQ(errors(), report(1, base + "none.velm not found"));
}

// The stack of the table-driven parser holds 10000 entries: 10000 nested
// parentheses need more, ordinary deep nesting does not.
TEST_F(ParserTest, ParseStackLimit)
{
    const auto nest = [](int n) {
        return "x = " + std::string((size_t)n, '(') + "1" + std::string((size_t)n, ')');
    };
    ASSERT_EQ(parse(nest(2000)), 0);
    TearDown();
    SetUp();
    EXPECT_EQ(parse(nest(10000)), 1);
    EXPECT_EQ(errors(), report(1, "yacc stack overflow"));
    expect_clean_state();

    // 2000 nested if blocks, 1900 nested anonymous blocks, 9000 unary minus.
    TearDown();
    SetUp();
    std::string ifs;
    for (int i = 0; i < 2000; i++)
        ifs += "if c {\n";
    ifs += "x = 1";
    for (int i = 0; i < 2000; i++)
        ifs += "}";
    EXPECT_EQ(parse(ifs), 0);
    TearDown();
    SetUp();
    std::string blocks;
    for (int i = 0; i < 1900; i++)
        blocks += "x = {";
    for (int i = 0; i < 1900; i++)
        blocks += "}";
    EXPECT_EQ(parse(blocks), 0);
    TearDown();
    SetUp();
    EXPECT_EQ(parse("x = " + std::string(9000, '-') + "1"), 0);
    EXPECT_EQ(errors(), "");
}

// A long chain of operators makes a tree as deep as the chain; copying and
// freeing it must not need the machine stack.
TEST_F(ParserTest, DeepTreesAreCopiedAndFreed)
{
    std::string sum = "a[0";
    for (int i = 0; i < 200000; i++)
        sum += "+1";
    sum += "] * 2";
    ASSERT_EQ(parse(sum), 0);
    ASSERT_EQ(c.root->count, 1);
    EXPECT_EQ(c.root->children[0]->kind, NODE_SAVE_MEM);
}

// A scanner error ends the token stream where the program could end; the
// compilation has failed all the same, with the scanner's one report.
TEST_F(ParserTest, ScannerErrorFailsTheParse)
{
    EXPECT_EQ(parse("x = 1\n$99999 = 2"), 1);
    EXPECT_EQ(errors(), report(2, "frame slot $99999 is outside the stack of 8192 slots"));
    expect_clean_state();
}

TEST_F(ParserTest, TreeFunctions)
{
    tree_node *n = node(NODE_ADD, 2);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->count, 2);
    EXPECT_EQ(n->start, 0);
    EXPECT_EQ(n->children[0], nullptr);
    n->children[0] = new_load_var_node('x');
    n->children[1] = new_load_local_node(-3);
    n->flags = 5;
    n->start = 11;
    n->end = 12;
    tree_node *target = node(NODE_CONTINUE, 0);
    target->value.target = n;

    tree_node *copy = clone_tree(n);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(sexp(copy), "(+ x $-3)");
    EXPECT_EQ(copy->flags, 5);
    EXPECT_EQ(copy->start, 0);
    EXPECT_EQ(copy->end, 0);
    EXPECT_NE(copy->children[0], n->children[0]);
    // A target is copied, not cloned.
    tree_node *tc = clone_tree(target);
    EXPECT_EQ(tc->value.target, n);

    // resize_node grows to count + 8 slots and keeps the children.
    tree_node *list = node(NODE_BLOCK, 0);
    EXPECT_EQ(list->children, nullptr);
    resize_node(list, 1);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(bmem_get_size(list->children), 9 * sizeof(tree_node *));
    list->children[0] = copy;
    resize_node(list, 10);
    EXPECT_EQ(bmem_get_size(list->children), 18 * sizeof(tree_node *));
    EXPECT_EQ(list->children[0], copy);
    EXPECT_EQ(list->children[9], nullptr);

    remove_tree(list);
    remove_tree(tc);
    remove_tree(target);
    remove_tree(n);
}

// Through the driver, which makes the state, parses and releases it: one
// report for a failed parse, however it failed.
TEST(ParserDriverTest, OneReportPerFailedCompilation)
{
    test_dir dir;
    const std::string log_path = dir.file("log.txt");
    test_base_start(log_path.c_str());
    bfs_init();
    bmutex lock;
    ASSERT_EQ(vel_compiler_init(&lock), 0);
    struct compile_case {
        const char *text;
        int32_t result;
        const char *report;
    };
    const compile_case cases[] = {
        {"x = 1\nfn f() { ret(x) }", 0, nullptr},
        {"x = 1\n~", 8, "ERROR (line 2) in prog.velm: syntax error\n"},
        {"fn f($a, $a) { }", 8, "ERROR (line 1) in prog.velm: parameter $a is already defined\n"},
        {"x = 1 $99999", 8,
         "ERROR (line 1) in prog.velm: frame slot $99999 is outside the stack of 8192 slots\n"},
        {"while 1 { fn f() { break } }", 8,
         "ERROR (line 1) in prog.velm: operator 'break' can not be outside of while loop\n"},
    };
    for (const compile_case &cc : cases) {
        SCOPED_TRACE(cc.text);
        std::remove(log_path.c_str());
        vel_vm *vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        EXPECT_EQ(vel_compile_from_memory(cc.text, (int32_t)std::strlen(cc.text), "prog.velm", "",
                                          nullptr, vm, &lock),
                  cc.result);
        const std::string log = test_read_file(log_path);
        std::string reports;
        for (size_t at = 0; (at = log.find("ERROR (line ", at)) != std::string::npos;) {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at, end - at + 1);
            if (line.find(") in ") != std::string::npos) reports += line;
            at = end;
        }
        EXPECT_EQ(reports, cc.report ? cc.report : "");
        EXPECT_EQ(vel_compiler_state, nullptr);
        vel_vm_deinit(vm);
        delete vm;
    }
    vel_compiler_deinit(&lock);
    bfs_deinit();
    EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
}

} // namespace
