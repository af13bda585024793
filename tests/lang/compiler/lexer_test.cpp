// Tests of the scanner: literals, names and their symbols, locals and
// parameters, comments and operators, escapes, compile-error reports and
// include files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/fs.h"
#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"
#include "lang/vm/vm_container.h"
#include "tests/support/compiler_state.h"
#include "tests/support/test_support.h"

namespace {

// A compiler state made by hand as the driver makes it, over a fresh VM,
// with the language's names registered; the scanner is then called
// directly. The log goes to a file of the test's own directory.
class LexerTest : public ::testing::Test {
  protected:
    test_dir dir;
    std::string log_path;
    vel_vm *vm = nullptr;
    vel_compiler c = {};
    std::string text;

    void SetUp() override
    {
        log_path = dir.file("log.txt");
        test_base_start(log_path.c_str());
        bfs_init();
        vm = new vel_vm();
        ASSERT_EQ(vel_vm_init(vm), 0);
        test_compiler_start(&c, vm, "test.velm", "", false);
    }

    void TearDown() override
    {
        test_compiler_stop(&c);
        vel_vm_deinit(vm);
        delete vm;
        bfs_deinit();
        EXPECT_EQ(test_base_stop(), 0) << "engine blocks left behind";
    }

    void scan(const std::string &t)
    {
        text = t;
        c.text = text.data();
        c.len = (int32_t)text.size();
        c.pos = 0;
        c.line = 0;
    }

    // The tokens of a text, blank-separated: "i:5" "f:0.5" "var:120"
    // "local:-3" "prop:133" "builtin:0" "break:2", keywords by name,
    // operators by their spelling.
    std::string tokens(const std::string &t)
    {
        scan(t);
        std::string out;
        for (int guard = 0; guard < 10000; guard++) {
            const int32_t tok = yylex();
            if (tok < 0) break;
            if (!out.empty()) out += " ";
            out += describe(tok);
        }
        return out;
    }

    std::string describe(int32_t tok)
    {
        char buf[64];
        switch (tok) {
        case TK_NUM_I:
            std::snprintf(buf, sizeof buf, "i:%d", c.yylval.i);
            return buf;
        case TK_NUM_F:
            std::snprintf(buf, sizeof buf, "f:%g", c.yylval.f);
            return buf;
        case TK_VAR:
            std::snprintf(buf, sizeof buf, "var:%d", c.yylval.i);
            return buf;
        case TK_LOCAL:
            std::snprintf(buf, sizeof buf, "local:%d", c.yylval.i);
            return buf;
        case TK_PROP:
            std::snprintf(buf, sizeof buf, "prop:%d", c.yylval.i);
            return buf;
        case TK_BUILTIN:
            std::snprintf(buf, sizeof buf, "builtin:%d", c.yylval.i);
            return buf;
        case TK_BREAK:
            std::snprintf(buf, sizeof buf, "break:%d", c.yylval.i);
            return buf;
        case TK_WHILE:
            return "while";
        case TK_CONTINUE:
            return "continue";
        case TK_IF:
            return "if";
        case TK_ELSE:
            return "else";
        case TK_GO:
            return "go";
        case TK_RET:
            return "ret";
        case TK_FN:
            return "fn";
        case TK_INCLUDE:
            return "include";
        case TK_HALT:
            return "halt";
        case TK_OROR:
            return "||";
        case TK_ANDAND:
            return "&&";
        case TK_OR:
            return "|";
        case TK_XOR:
            return "^";
        case TK_AND:
            return "&";
        case TK_EQ:
            return "==";
        case TK_NEQ:
            return "!=";
        case TK_LEQ:
            return "<=";
        case TK_GEQ:
            return ">=";
        case TK_LSHIFT:
            return "<<";
        case TK_RSHIFT:
            return ">>";
        case TK_IDIV:
            return "div";
        default:
            return std::string(1, (char)tok);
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

    void open_scope()
    {
        c.scope++;
        std::memset(&c.scopes[c.scope], 0, sizeof(vel_compiler_scope));
    }
};

struct token_case {
    const char *text;
    const char *tokens;
};

TEST_F(LexerTest, LiteralsAndNamesScanToTheirValues)
{
    const token_case cases[] = {
        {"#FF0000", "i:255"},
        {"#0000FF", "i:16711680"},
        {"#", "i:0"},
        {"0x1F", "i:31"},
        {"0b101", "i:5"},
        {"007", "i:7"},
        {".5", "f:0.5"},
        {"5.", "f:5"},
        {"1.5e3", "f:1500"},
        {"1e5", "i:635"},
        {"1.5.x", "f:1.5"},
        {"1.2.3", "f:1.2"},
        {"'A'", "i:65"},
        {"'\\n'", "i:10"},
        {"'AB'", "i:16961"},
        {"'abcd'", "i:1684234849"},
        {"'abcdef'", "i:1684234849"},
        {"'\\\\' '\\''", "i:92 i:39"},
        {"x", "var:120"},
        {"$", "var:36"},
        {"_", "var:95"},
        {"$0", "local:0"},
        {"$12", "local:12"},
        {"a.b", "var:97 prop:133"},
        {"SEEK_END EOF", "i:2 i:-1"},
        {"M_PI", "f:3.14159"},
        {"new", "builtin:0"},
        {"WINDOW_XSIZE UI_SCALE", "var:128 var:132"},
        {"while break break2 break3 break4 breakall continue",
         "while break:1 break:2 break:3 break:4 break:-1 continue"},
        {"if else go goto ret div fn include halt", "if else go go ret div fn include halt"},
        {"&& & || | ^ == = <= << < >= >> > !=", "&& & || | ^ == = <= << < >= >> > !="},
        {"%()*+,-/:[]{}~", "% ( ) * + , - / : [ ] { } ~"},
        {"a ! b", "var:97 var:98"},
        {"a!=b", "var:97 != var:98"},
        {"; ? @ ` \\ \x7f \xff x", "var:120"},
        {"x // a comment at the very end", "var:120"},
        {"x /* a\n block */ y", "var:120 var:121"},
        {"x /* never closed", "var:120"},
        {"abc'A'", "i:65"},
        {"\"never closed", ""},
        {"'never closed", ""},
    };
    for (const token_case &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(tokens(tc.text), tc.tokens);
    }
    EXPECT_EQ(errors(), "");
}

// The empty character literal is 0, not whatever the token before it left.
TEST_F(LexerTest, EmptyCharacterLiteralIsZero)
{
    EXPECT_EQ(tokens("5 ''"), "i:5 i:0");
}

TEST_F(LexerTest, StringLiteralsBecomeSystemContainers)
{
    scan("\"a\\tb\" \"\" \"q\\\"\\0\"");
    ASSERT_EQ(yylex(), TK_NUM_I);
    EXPECT_EQ(c.token_is_string, 1);
    const int32_t a = c.yylval.i;
    ASSERT_EQ(yylex(), TK_NUM_I);
    const int32_t empty = c.yylval.i;
    ASSERT_EQ(yylex(), TK_NUM_I);
    const int32_t q = c.yylval.i;
    EXPECT_EQ(yylex(), -1);

    const vel_vm_container *ka = vel_vm_get_container(a, vm);
    ASSERT_NE(ka, nullptr);
    EXPECT_EQ(ka->type, VEL_INT8);
    EXPECT_EQ(ka->xsize, 3);
    EXPECT_EQ(ka->ysize, 1);
    EXPECT_NE(ka->flags & CFLAG_SYSTEM, 0);
    EXPECT_EQ(std::string((const char *)ka->data, 3), "a\tb");

    const vel_vm_container *ke = vel_vm_get_container(empty, vm);
    ASSERT_NE(ke, nullptr);
    EXPECT_EQ(ke->xsize, 1);
    EXPECT_EQ(((const char *)ke->data)[0], 0);

    const vel_vm_container *kq = vel_vm_get_container(q, vm);
    ASSERT_NE(kq, nullptr);
    ASSERT_EQ(kq->xsize, 3);
    EXPECT_EQ(std::string((const char *)kq->data, 3), std::string("q\"\0", 3));

    // Other tokens are not string literals.
    scan("7");
    ASSERT_EQ(yylex(), TK_NUM_I);
    EXPECT_EQ(c.token_is_string, 0);
}

TEST_F(LexerTest, DecodeEscapesInPlace)
{
    struct escape_case {
        const char *in;
        const char *out;
        int32_t out_len;
    };
    const escape_case cases[] = {
        {"\\0\\a\\b\\f\\n\\r\\t\\v", "\0\a\b\f\n\r\t\v", 8},
        {"\\\\\\\"\\'\\q", "\\\"'q", 4},
        {"ab\\", "ab\\", 3},
        {"", "", 0},
    };
    for (const escape_case &ec : cases) {
        SCOPED_TRACE(ec.in);
        char buf[32];
        const int32_t n = (int32_t)std::strlen(ec.in);
        std::memcpy(buf, ec.in, (size_t)n);
        ASSERT_EQ(decode_escapes(buf, n), ec.out_len);
        EXPECT_EQ(std::string(buf, (size_t)ec.out_len), std::string(ec.out, (size_t)ec.out_len));
    }
}

TEST_F(LexerTest, NewGlobalsAreNumberedNamedAndMentioned)
{
    EXPECT_EQ(tokens("alpha beta alpha"), "var:133 var:134 var:133");
    EXPECT_EQ(vm->vars_num, 135u);
    EXPECT_STREQ(vm->var_names[133], "alpha");
    EXPECT_STREQ(vm->var_names[134], "beta");
    ASSERT_GE(c.var_flags_size, 135u);
    EXPECT_EQ(c.var_flags[133], VAR_MENTIONED);
    // One-letter variables are marked too.
    EXPECT_EQ(tokens("q"), "var:113");
    EXPECT_EQ(c.var_flags[(unsigned char)'q'], VAR_MENTIONED);
    // Names are case-sensitive: While is a variable, not the keyword.
    EXPECT_EQ(tokens("While while"), "var:135 while");
}

// The language's own names are found in their table: the compiler's
// table of the program's names holds none of them, and a symbol of the
// same name put there cannot take one over.
TEST_F(LexerTest, RegisteredNamesComeFromTheirOwnTable)
{
    EXPECT_EQ(tokens("while RED EVT M_PI new WINDOW_XSIZE num2str"),
              "while i:255 i:" + std::to_string(vm->event_container) +
                  " f:3.14159 builtin:0 var:128 builtin:23");
    for (const char *name : {"while", "RED", "EVT", "M_PI", "new", "WINDOW_XSIZE"})
        EXPECT_EQ(vel_symtab_lookup(name, -1, 0, 0, 0, nullptr, 0.0f, &c.symtab), nullptr) << name;
    ASSERT_NE(vel_symtab_lookup("RED", -1, 1, SYM_VAR, 7, nullptr, 0.0f, &c.symtab), nullptr);
    EXPECT_EQ(tokens("RED"), "i:255");
    EXPECT_EQ(vm->vars_num, (size_t)VEL_FIXED_VARS);
}

// A global table whose buckets could not be made knows no name, the
// language's own included: the first name is a compile error.
TEST_F(LexerTest, WithoutGlobalBucketsEveryNameIsAnError)
{
    vel_symtab_deinit(&c.symtab);
    EXPECT_EQ(tokens("while x"), "");
    EXPECT_NE(test_read_file(log_path).find("can't create a new symbol for global variable"),
              std::string::npos);
}

TEST_F(LexerTest, PropertiesAreHiddenVariablesHoldingTheirHash)
{
    EXPECT_EQ(tokens(".width p.width"), "prop:133 var:112 prop:133");
    EXPECT_EQ(vm->vars_num, 134u);
    EXPECT_STREQ(vm->var_names[133], ".width");
    EXPECT_EQ(c.var_flags[133], VAR_MENTIONED | VAR_ASSIGNED);
    EXPECT_EQ(vm->var_types[133], VEL_TYPE_INT);
    EXPECT_EQ(vm->var_values[133].i, (int32_t)vel_symtab_hash("width", VEL_PROPS_BUCKETS));
}

TEST_F(LexerTest, LongNamesAreCutAt256Bytes)
{
    const std::string a300(300, 'a');
    const std::string a256(256, 'a');
    const std::string a255(255, 'a');
    EXPECT_EQ(tokens(a300 + " " + a256 + " " + a255), "var:133 var:133 var:134");
    EXPECT_EQ(std::strlen(c.name), 255u);
    // A long token is consumed whole: what follows it scans normally.
    EXPECT_EQ(tokens(std::string(5000, 'b') + " x"), "var:135 var:120");
    EXPECT_EQ(tokens("$" + a300 + " $" + std::string(255, 'a')), "local:-3 local:-3");
}

TEST_F(LexerTest, LocalsAndParametersTakeFrameSlots)
{
    // The first locals of a scope are slots -3, -4...
    open_scope();
    EXPECT_EQ(tokens("$p $q $p"), "local:-3 local:-4 local:-3");
    vel_compiler_scope *s = &c.scopes[c.scope];
    ASSERT_EQ(s->locals_num, 2);
    EXPECT_STREQ(s->local_names[0], "$p");
    EXPECT_STREQ(s->local_names[1], "$q");
    EXPECT_EQ(s->local_flags[0], VAR_MENTIONED);

    // ...parameters slots 1, 2, in a scope of their own.
    open_scope();
    c.in_params = 1;
    EXPECT_EQ(tokens("$a , $b"), "local:1 , local:2");
    c.in_params = 0;
    EXPECT_EQ(tokens("$a $c"), "local:1 local:-3");
    EXPECT_EQ(c.scopes[c.scope].params_num, 2);
    EXPECT_EQ(errors(), "");
}

TEST_F(LexerTest, RepeatedParameterIsAnError)
{
    open_scope();
    c.in_params = 1;
    EXPECT_EQ(tokens("$a, $a $b"), "local:1 ,");
    EXPECT_EQ(errors(), "ERROR (line 1) in test.velm: parameter $a is already defined\n");
    EXPECT_EQ(c.failed, 1);
}

// A frame slot past the 8192-slot stack could only reach memory outside it.
TEST_F(LexerTest, FrameSlotBeyondTheStackIsAnError)
{
    EXPECT_EQ(tokens("$8191"), "local:8191");
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(tokens("x\n$8192 y"), "var:120");
    EXPECT_EQ(errors(),
              "ERROR (line 2) in test.velm: frame slot $8192 is outside the stack of 8192 slots\n");
}

TEST_F(LexerTest, LinesAreCountedOutsideLiterals)
{
    // Line feeds in comments count, those in literals do not.
    scan("a\n/* x\n y */ b\n\"s\ns\" 'c\n' // z\nc");
    while (yylex() >= 0) {
    }
    EXPECT_EQ(c.line, 4);
}

// The dialog text is made to the size of the message, so a message longer
// than any fixed buffer reaches the log and the dialog whole.
TEST_F(LexerTest, CompileErrorReportsLogAndDialogWithoutTruncation)
{
    std::vector<std::string> shown;
    c.report.error = [](const char *text, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    };
    c.report.user = &shown;
    c.line = 6;
    vel_compile_error("short %d", 42);
    const std::string log = test_read_file(log_path);
    EXPECT_NE(log.find("ERROR (line 7) in test.velm: short 42\n"), std::string::npos);
    EXPECT_EQ(shown, std::vector<std::string>{"ERROR (line 7)\nin test.velm:\nshort 42"});
    EXPECT_EQ(c.failed, 1);

    // A message longer than the file name plus 2048 bytes.
    const std::string long_name(100, 'n');
    bmem_free(c.file_name);
    c.file_name = bmem_strdup(long_name.c_str());
    const std::string message(3000, 'm');
    vel_compile_error("%s", message.c_str());
    EXPECT_NE(
        test_read_file(log_path).find("ERROR (line 7) in " + long_name + ": " + message + "\n"),
        std::string::npos);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], "ERROR (line 7)\nin " + long_name + ":\n" + message);

    // Without a report the log line is all: nothing else is shown or logged.
    c.report = vel_compile_report{};
    vel_compile_error("quiet");
    const std::string after = test_read_file(log_path);
    EXPECT_NE(after.find("ERROR (line 7) in " + long_name + ": quiet\n"), std::string::npos);
    EXPECT_EQ(after.find("quiet"), after.rfind("quiet"));
    EXPECT_EQ(shown.size(), 2u);
}

// Include files: the scanner goes on in the included text right after the
// push, reports errors with the included file's full path and its own
// line numbers, and continues the including text where it stopped.
class LexerIncludeTest : public LexerTest {
  protected:
    std::string base;

    void SetUp() override
    {
        LexerTest::SetUp();
        base = dir.path + "/";
        bmem_free(c.file_name);
        bmem_free(c.base_path);
        c.file_name = bmem_strdup((base + "main.velm").c_str());
        c.base_path = bmem_strdup(base.c_str());
    }

    // The tokens from the current position on.
    std::string rest()
    {
        std::string out;
        for (int32_t t; (t = yylex()) >= 0;)
            out += (out.empty() ? "" : " ") + describe(t);
        return out;
    }

    int32_t push_string_token()
    {
        EXPECT_EQ(yylex(), TK_NUM_I);
        EXPECT_EQ(c.token_is_string, 1);
        return include_push(c.yylval.i);
    }
};

TEST_F(LexerIncludeTest, IncludedTextIsScannedInPlace)
{
    test_write_file(dir.file("inc.velm"), "\xEF\xBB\xBFy\n\nz");
    scan("\"inc.velm\" x\n$77777");
    ASSERT_EQ(push_string_token(), 0);
    EXPECT_EQ(c.includes_num, 1);
    EXPECT_EQ(std::string(c.file_name), base + "inc.velm");
    EXPECT_EQ(rest(), "var:121 var:122 var:120");
    EXPECT_EQ(c.includes_num, 0);
    EXPECT_EQ(std::string(c.file_name), base + "main.velm");
    // Lines count on from the include, not from the end of the included text.
    EXPECT_EQ(errors(), "ERROR (line 2) in " + base +
                            "main.velm: frame slot $77777 is outside the stack of 8192 slots\n");
}

TEST_F(LexerIncludeTest, ErrorsNameTheIncludedFileAndItsLine)
{
    test_write_file(dir.file("inc.velm"), "a\nb\n$99999\n");
    scan("\"inc.velm\"\nx\n$88888");
    ASSERT_EQ(push_string_token(), 0);
    EXPECT_EQ(rest(), "var:97 var:98");
    // The scanner ended its stream at the error. Once the included text is
    // given up, the including text goes on with its own line numbers.
    include_pop_all();
    EXPECT_EQ(rest(), "var:120");
    EXPECT_EQ(errors(), "ERROR (line 3) in " + base +
                            "inc.velm: frame slot $99999 is outside the stack of 8192 slots\n"
                            "ERROR (line 3) in " +
                            base +
                            "main.velm: frame slot $88888 is outside the stack of 8192 slots\n");
}

TEST_F(LexerIncludeTest, MissingIncludeFileIsAnError)
{
    scan("\"nothing.velm\"");
    EXPECT_NE(push_string_token(), 0);
    EXPECT_EQ(c.includes_num, 0);
    EXPECT_EQ(errors(),
              "ERROR (line 1) in " + base + "main.velm: " + base + "nothing.velm not found\n");
}

// The file name container is removed once its name is read.
TEST_F(LexerIncludeTest, FileNameContainerIsRemoved)
{
    test_write_file(dir.file("inc.velm"), "y");
    scan("\"inc.velm\"");
    ASSERT_EQ(yylex(), TK_NUM_I);
    const int32_t n = c.yylval.i;
    ASSERT_NE(vel_vm_get_container(n, vm), nullptr);
    ASSERT_EQ(include_push(n), 0);
    EXPECT_EQ(vel_vm_get_container(n, vm), nullptr);
}

} // namespace
