// The system built-ins: native calls through the trampoline, libraries and
// symbols, the command line and exit, and the requests served by the host.
#include "lang/builtins/fn_system.h"

#include <atomic>
#include <dlfcn.h>
#include <thread>

#include "engine/base/thread.h"
#include "engine/wm/wm.h"
#include "tests/support/builtin_call.h"

namespace {

// Numbers of the built-ins under test. Each is passed to call or call_int next to its handler, so
// the two must be changed together.
enum : uint32_t {
    FILE_DIALOG = 210,
    PREFS_DIALOG = 211,
    DLOPEN = 213,
    DLCLOSE = 214,
    DLSYM = 215,
    DLCALL = 216,
    ARGC = 218,
    ARGV = 219,
    EXIT = 220,
    OPEN_WEBSERVER = 225,
};

// The test library's records, seen through its own handle: the library is
// loaded once, so this is the same data the calls write.
struct test_library {
    // Must stay the first member: the initialisers below run in declaration order and look their
    // symbols up through it.
    void *handle = dlopen(DLCALL_TESTLIB, RTLD_NOW);
    uint64_t *ints = static_cast<uint64_t *>(dlsym(handle, "tl_ints"));
    double *vecs = static_cast<double *>(dlsym(handle, "tl_vecs"));
    float *floats = static_cast<float *>(dlsym(handle, "tl_floats"));
    // Counts runs of the library's functions. The tests compare it before and after a dlcall to
    // tell a refused call from one that ran and returned 0.
    int *calls = static_cast<int *>(dlsym(handle, "tl_calls"));
    ~test_library() { dlclose(handle); }
};

// Holds the test library open twice: tl through the system loader, to read what arrived, and lib
// through the dlopen built-in, to make the calls. A test gets a symbol number from sym, passes it
// to dlcall, then checks both the returned value and the records in tl.
class SystemBuiltinTest : public builtin_call_test {
  protected:
    test_library tl;
    int32_t lib = -1;

    // Set in the constructor because the configuration has to be in place before the base class's
    // SetUp runs.
    SystemBuiltinTest() { config.checks.below_type = VEL_TYPE_FLOAT; }

    void SetUp() override
    {
        builtin_call_test::SetUp();
        ASSERT_NE(tl.handle, nullptr) << dlerror();
        // A container number, not a loader handle; a negative one means the built-in failed, and
        // the log then says why.
        lib = call_int(fn_dlopen, DLOPEN, {I(text(DLCALL_TESTLIB))});
        ASSERT_GE(lib, 0) << log_text();
    }

    // Returns the symbol's index in the library's table, or -1 if the name is not found. The
    // format is a result letter followed by the argument letters in parentheses, so "i(l)" takes
    // one l and returns an i.
    int32_t sym(const char *name, const char *format, int32_t cconv = CCONV_DEFAULT)
    {
        return call_int(fn_dlsym, DLSYM, {I(lib), I(text(name)), I(text(format)), I(cconv)});
    }

    // dlcall(lib, symbol, arguments...).
    arg dlcall(int32_t symbol, std::vector<arg> args)
    {
        // The result is read from the slot of the last parameter. A call that writes no result
        // therefore gives back its last argument, or the symbol number when args is empty; the
        // refusal tests depend on this.
        args.insert(args.begin(), {I(lib), I(symbol)});
        return call(fn_dlcall, DLCALL, args);
    }
};

TEST_F(SystemBuiltinTest, SixIntegersAndNineFloatsPutTheNinthFloatOnTheStack)
{
    // Six l fill the integer registers. The five d and four f share eight vector registers, so the
    // last f, 9.75, has to travel on the stack.
    const int32_t s = sym("tl_six_nine", "d(lllllldddddffff)");
    ASSERT_GE(s, 0);
    // Integers and floats are mixed on purpose: the format letter decides the conversion, not the
    // type of the argument. I(2) under a d arrives as 2.0, and I(7) under an f as 7.0f.
    const arg r = dlcall(s, {I(-1), I(2), I(-3), I(4), I(-5), I(6), F(1.5f), I(2), F(3.25f), I(-4),
                             F(5.5f), F(6.5f), I(7), F(-8.25f), F(9.75f)});
    ASSERT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 9756.0f);
    // Negative values must be sign-extended to 64 bits: -3 is ~0 - 2 and -5 is ~0 - 4.
    const uint64_t ints[6] = {~0ull, 2, ~0ull - 2, 4, ~0ull - 4, 6};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(tl.ints[k], ints[k]) << k;
    const double vecs[5] = {1.5, 2.0, 3.25, -4.0, 5.5};
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(tl.vecs[k], vecs[k]) << k;
    const float floats[4] = {6.5f, 7.0f, -8.25f, 9.75f};
    // Floating arguments are recorded by their position among all floating arguments, so the four
    // f follow the five d and start at index 5.
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(tl.floats[5 + k], floats[k]) << k;
}

TEST_F(SystemBuiltinTest, StackSlotsFollowArgumentOrderAcrossClasses)
{
    // Integers 1 to 6 and doubles 11 to 18 use up the registers. The last three arguments, 7, 0.5
    // and 8, go on the stack and must keep that order; grouping them by class would give 7, 8,
    // 0.5.
    const int32_t s = sym("tl_interleaved", "d(ididiiiiddddddidi)");
    ASSERT_GE(s, 0);
    const arg r = dlcall(s, {I(1), I(11), I(2), I(12), I(3), I(4), I(5), I(6), I(13), I(14), I(15),
                             I(16), I(17), I(18), I(7), F(0.5f), I(8)});
    ASSERT_EQ(r.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(r.v.f, 128.0f);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(tl.ints[k], (uint64_t)(k + 1)) << k;
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(tl.vecs[k], (double)(k + 11)) << k;
    EXPECT_EQ(tl.vecs[8], 0.5);
}

TEST_F(SystemBuiltinTest, IntegerLettersWidenAsTheirKind)
{
    const int32_t s = sym("tl_record6", "l(cCsSiI)");
    ASSERT_GE(s, 0);
    dlcall(s, {I(-1), I(-1), I(-1), I(-1), I(-1), F(-2.9f)});
    // The bits above each letter's width are zero even for the signed letters: -1 under c arrives
    // as 0xFF, not as 64 set bits. The float -2.9 is first truncated to -2, which gives
    // 0xFFFFFFFE.
    const uint64_t want[6] = {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFE};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(tl.ints[k], want[k]) << k;

    // "l" sign-extends, "p" passes the container's data (null for none).
    const int32_t t = text("abc");
    // A second lookup of the same name makes a separate entry, so one function can be called under
    // two formats.
    const int32_t s2 = sym("tl_record6", "l(lLppii)");
    dlcall(s2, {I(-2), I(-2), I(t), I(-1), I(0), I(0)});
    EXPECT_EQ(tl.ints[0], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(tl.ints[1], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(tl.ints[2], (uint64_t)(uintptr_t)vel_vm_get_container_data(t, vm));
    EXPECT_EQ(tl.ints[3], 0u);
}

TEST_F(SystemBuiltinTest, ResultsTakeTheirKindFromTheResultLetter)
{
    // With the format (l), tl_ret_u64 hands its argument back, so only the result letter changes
    // the value. 200 as c is 200 - 256 = -56, and as C it stays 200. -70000 as s keeps its low 16
    // bits, -4464. The letter x is no known kind and yields the integer 0.
    const struct {
        const char *format;
        arg value;
        uint8_t type;
        int32_t i;
    } cases[] = {
        {"c(l)", I(200), VEL_TYPE_INT, -56},
        {"C(l)", I(200), VEL_TYPE_INT, 200},
        {"s(l)", I(-70000), VEL_TYPE_INT, -70000 + 65536},
        {"S(l)", I(-2), VEL_TYPE_INT, 65534},
        {"i(l)", I(-5), VEL_TYPE_INT, -5},
        {"L(l)", I(123456), VEL_TYPE_INT, 123456},
        {"x(l)", I(99), VEL_TYPE_INT, 0},
    };
    for (const auto &c : cases) {
        const int32_t s = sym("tl_ret_u64", c.format);
        const arg r = dlcall(s, {c.value});
        EXPECT_EQ(r.type, c.type) << c.format;
        EXPECT_EQ(r.v.i, c.i) << c.format;
    }
    const arg f = dlcall(sym("tl_ret_float", "f(f)"), {I(3)});
    EXPECT_EQ(f.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(f.v.f, 6.0f);
    // The VM's float is the only floating type here, so a d result is narrowed to it and has the
    // same type as an f result.
    const arg d = dlcall(sym("tl_ret_double", "d(d)"), {F(1.0f)});
    EXPECT_EQ(d.type, VEL_TYPE_FLOAT);
    EXPECT_EQ(d.v.f, 0.25f);
}

TEST_F(SystemBuiltinTest, PointerResultIsAStaticWindowOrMinusOne)
{
    const int32_t t = text("hello");
    const int32_t s = sym("tl_ret_ptr", "p(pl)");
    const int32_t w = dlcall(s, {I(t), I(1)}).v.i;
    ASSERT_GE(w, 0);
    const vel_vm_container *c = get(w);
    // A native pointer carries no length, so this width is nominal and says nothing about how much
    // memory is really there.
    EXPECT_EQ(c->xsize, 0x40000000);
    EXPECT_EQ(c->ysize, 1);
    EXPECT_NE(c->flags & CFLAG_STATIC, 0);
    EXPECT_EQ(c->data, static_cast<char *>(vel_vm_get_container_data(t, vm)) + 1);
    // The window points one byte into the text's own block. Removing it must leave that memory
    // alone, which is what the static flag is for.
    vel_vm_remove_container(w, vm);
    EXPECT_EQ(dlcall(s, {I(t), I(-1)}).v.i, -1);
}

TEST_F(SystemBuiltinTest, SixteenStackSlotsAndNoMore)
{
    std::vector<arg> args;
    uint64_t sum = 0;
    // 22 arguments are six in registers plus the sixteen stack slots allowed.
    for (int k = 0; k < 22; k++) {
        args.push_back(I(k + 1));
        // The weights make the sum depend on order: 1, 2 gives 5 while 2, 1 gives 7, so swapped
        // slots show up. The total outgrows 32 bits, hence the cast to the low half in the
        // comparison below.
        sum = sum * 3 + (uint64_t)(k + 1);
    }
    const std::string format = "L(" + std::string(22, 'L') + ")";
    const int32_t s = sym("tl_many", format.c_str());
    EXPECT_EQ(dlcall(s, args).v.i, (int32_t)(uint32_t)sum);
    EXPECT_EQ(tl.ints[21], 22u);

    // A seventeenth slot is refused before the call, and the result is
    // that of a returned 0.
    const int before = *tl.calls;
    args.push_back(I(23));
    const std::string longer = "i(" + std::string(23, 'L') + ")";
    const arg r = dlcall(sym("tl_many", longer.c_str()), args);
    EXPECT_EQ(*tl.calls, before);
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    // The result slot held 23, so a 0 here was really written.
    EXPECT_EQ(r.v.i, 0);
    EXPECT_NE(log_text().find("Not enough space in stack frame (max 16 parameters). Function: "
                              "tl_many\n"),
              std::string::npos);
}

TEST_F(SystemBuiltinTest, RefusedCallsWriteNoResult)
{
    const int32_t counted = sym("tl_count", "v"); // too short: no format
    // A bad format does not make the lookup fail; it only matters when the symbol is called.
    ASSERT_GE(counted, 0);
    const int before = *tl.calls;
    // Without a format the function runs, and nothing is written: the
    // result slot keeps the symbol number.
    const arg none = dlcall(counted, {});
    EXPECT_EQ(none.type, VEL_TYPE_INT);
    EXPECT_EQ(none.v.i, counted);
    EXPECT_EQ(*tl.calls, before + 1);
    // With arguments but no format it does not run.
    EXPECT_EQ(dlcall(counted, {F(2.5f)}).v.f, 2.5f);
    EXPECT_NE(log_text().find("Function tl_count has no parameters.\n"), std::string::npos);

    // Only argument letters count: "i(l)" takes one argument, not two.
    const int32_t one = sym("tl_ret_u64", "i(l)");
    EXPECT_EQ(dlcall(one, {I(1), F(4.5f)}).v.f, 4.5f);
    EXPECT_NE(log_text().find("Too many parameters for function tl_ret_u64.\n"), std::string::npos);

    // Symbol numbers that name nothing, and containers that are no library.
    EXPECT_EQ(dlcall(77, {F(1.5f)}).v.f, 1.5f);
    EXPECT_EQ(dlcall(-1, {F(1.5f)}).v.f, 1.5f);
    // An ordinary container of text. Its bytes must not be taken for a library record, and dlclose
    // must neither change nor remove it.
    const int32_t plain = text("0123456789abcdef");
    EXPECT_EQ(call(fn_dlcall, DLCALL, {I(plain), I(0), F(1.5f)}).v.f, 1.5f);
    EXPECT_EQ(call_int(fn_dlsym, DLSYM, {I(plain), I(text("tl_count"))}), -1);
    call(fn_dlclose, DLCLOSE, {I(plain)});
    EXPECT_EQ(bytes(plain), "0123456789abcdef");
    // Only the call without arguments ran; the refused ones after it left the counter alone.
    EXPECT_EQ(*tl.calls, before + 1);
}

TEST_F(SystemBuiltinTest, OtherConventionsAreRefusedAsAReturnedZero)
{
    const int before = *tl.calls;
    // The lookup accepts the convention and stores it; the refusal comes at the call, which writes
    // 0 over the argument 5.
    const int32_t s = sym("tl_ret_u64", "i(l)", CCONV_WIN64);
    const arg r = dlcall(s, {I(5)});
    EXPECT_EQ(r.type, VEL_TYPE_INT);
    EXPECT_EQ(r.v.i, 0);
    EXPECT_EQ(*tl.calls, before);
    EXPECT_NE(
        log_text().find("Can't call function tl_ret_u64. Unsupported calling convention 4.\n"),
        std::string::npos);
}

TEST_F(SystemBuiltinTest, SymbolTableDoublesAndKeepsIndexes)
{
    std::vector<int32_t> indexes;
    // The same name and format 40 times: entries are not shared, and numbering starts at 0 because
    // SetUp looks nothing up.
    for (int k = 0; k < 40; k++)
        indexes.push_back(sym("tl_ret_u64", "i(l)"));
    for (int k = 0; k < 40; k++)
        EXPECT_EQ(indexes[k], k);
    // An entry from well inside the grown table still calls its function.
    EXPECT_EQ(dlcall(indexes[35], {I(35)}).v.i, 35);
    // Closing frees every symbol: the fixture's leak check sees to it.
    call(fn_dlclose, DLCLOSE, {I(lib)});
    EXPECT_EQ(get(lib), nullptr);
}

TEST_F(SystemBuiltinTest, NamesInLogLinesAreBounded)
{
    const std::string name(3000, 'n');
    EXPECT_EQ(call_int(fn_dlsym, DLSYM, {I(lib), I(text(name))}), -1);
    EXPECT_EQ(call_int(fn_dlopen, DLOPEN, {I(text(name + ".so"))}), -1);
    const std::string log = log_text();
    EXPECT_NE(log.find("Function/variable " + std::string(200, 'n') + " not found.\n"),
              std::string::npos);
    // The cut at 200 characters also drops the ".so", so the full stop comes straight after the
    // last n.
    EXPECT_NE(log.find("Can't load dynamic library " + std::string(200, 'n') + ". "),
              std::string::npos);
    // The loader's own message repeats the name; it is bounded as well.
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        const size_t len = (end == std::string::npos ? log.size() : end) - start;
        // Checked for each line of the log, including a last one without a newline.
        EXPECT_LT(len, 700u);
        start = end == std::string::npos ? log.size() : end + 1;
    }
}

TEST_F(SystemBuiltinTest, LibraryLeftOpenIsClosedWithTheVm)
{
    // The lookup gives the library a symbol to free as well. dlclose is left out on purpose.
    ASSERT_GE(sym("tl_count", "v(i)"), 0);
    // TearDown releases the VM and checks that no block is left.
}

TEST_F(SystemBuiltinTest, CommandLineAndExitGoThroughTheWindowManager)
{
    char a0[] = "velmoran", a1[] = "prog.velm", a2[] = "x";
    char *args[] = {a0, a1, a2};
    wmanager wm{};
    wm.argc = 3;
    wm.argv = args;
    wm.exit_code = 9;
    // Points at a local object, so it must be cleared before the test returns.
    g_wm = &wm;
    EXPECT_EQ(call_int(fn_argc, ARGC, {}), 3);
    EXPECT_EQ(bytes(call_int(fn_argv, ARGV, {I(2)})), "x");
    // A float index is truncated: 1.9 reads argument 1.
    EXPECT_EQ(bytes(call_int(fn_argv, ARGV, {F(1.9f)})), "prog.velm");
    EXPECT_EQ(call_int(fn_argv, ARGV, {I(3)}), -1);
    EXPECT_EQ(call_int(fn_argv, ARGV, {I(-1)}), -1);

    // exit() keeps the code, exit(n) sets it; both end the thread.
    call(fn_exit, EXIT, {});
    EXPECT_EQ(wm.exit_code, 9);
    EXPECT_EQ(wm.exit_request, 1);
    EXPECT_EQ(th->active, 0);
    // The first exit cleared the flag; it is set again so that the second one can be seen to clear
    // it.
    th->active = 1;
    call(fn_exit, EXIT, {F(3.7f)});
    EXPECT_EQ(wm.exit_code, 3);
    EXPECT_EQ(th->active, 0);
    g_wm = nullptr;
    EXPECT_EQ(call_int(fn_argc, ARGC, {}), 0);
}

TEST_F(SystemBuiltinTest, FileDialogWaitsForTheHost)
{
    std::atomic<bool> saw_null_mask{false};
    // Plays the host, since fn_file_dialog blocks its caller until the request is answered. The
    // request goes from 1 (raised) to 2 (taken) to 0 (answered).
    std::thread host([&] {
        for (int waited = 0; vm->fdialog_request != 1; waited++) {
            if (waited > 5000) return;
            time_sleep(1);
        }
        vm->fdialog_request = 2;
        // The strings are read while the request is still pending. A mask holding just a zero byte
        // is expected to arrive as a null pointer.
        saw_null_mask = vm->fdialog_mask == nullptr && std::string(vm->fdialog_title) == "T" &&
                        std::string(vm->fdialog_def_name) == "d.txt";
        vm->fdialog_result = "/chosen/path";
        // Must come after the result is stored: this is what releases the waiting built-in, which
        // then reads the path.
        vm->fdialog_request = 0;
    });
    const int32_t r =
        call_int(fn_file_dialog, FILE_DIALOG,
                 {I(text("T")), I(text(std::string(1, '\0'))), I(text("id")), I(text("d.txt"))});
    host.join();
    EXPECT_TRUE(saw_null_mask);
    EXPECT_EQ(bytes(r), "/chosen/path");
    // With three parameters the call has to return by itself, as no host thread is left to answer.
    EXPECT_EQ(call_int(fn_file_dialog, FILE_DIALOG, {I(text("T")), I(-1), I(text("id"))}), -1);
}

TEST_F(SystemBuiltinTest, UnservedRequestsEndWithTheProgram)
{
    // Nobody serves the request: stopping the thread withdraws it.
    std::thread stopper([&] {
        // Waits for the request to be raised, so that the thread is stopped during the wait and
        // not before it.
        for (int waited = 0; vm->prefs_request != 1 && waited < 5000; waited++)
            time_sleep(1);
        th->active = 0;
    });
    EXPECT_EQ(call_int(fn_prefs_dialog, PREFS_DIALOG, {}), 0);
    stopper.join();
    // Back at 0, so a host looking later finds nothing to serve.
    EXPECT_EQ(vm->prefs_request, 0);

    // The web server is never served: the request is withdrawn at once.
    th->active = 1;
    // The thread is active again, so this quick return is not caused by a stopped thread.
    EXPECT_EQ(call_int(fn_open_webserver, OPEN_WEBSERVER, {}), -1);
    EXPECT_EQ(vm->webserver_request, 0);
}

} // namespace

namespace {

TEST_F(SystemBuiltinTest, LibrariesAreFoundBesideTheProgramOrByTheLoader)
{
    // A program in a directory of its own still reaches the system's
    // libraries by their bare names.
    vm->base_path = bmem_strdup((work.path + "/prog/").c_str());
    // The test puts no library in that directory, so success means the search went on to the
    // system loader.
    const int32_t c = call_int(fn_dlopen, DLOPEN, {I(text("libc.so.6"))});
    EXPECT_GE(c, 0) << log_text();
    // A name with a directory is taken from the program's directory only.
    EXPECT_EQ(call_int(fn_dlopen, DLOPEN, {I(text("lib/libc.so.6"))}), -1);
}

}  // namespace
