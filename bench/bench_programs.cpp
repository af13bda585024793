// Whole programs against Lua 5.4: twin programs run through velmoran_headless
// and lua5.4, and the compiler against luac5.4 -p on generated programs.
//
// Every measurement is the wall time of one subprocess from start to exit,
// start-up, compilation and shutdown included (nothing is subtracted). The
// programs of one comparison run in turn, round after round, after one
// warm-up round; each ratio is the median of the per-round ratios. LuaJIT's
// interpreter (luajit -joff) runs beside Lua 5.4 when it is installed. The
// twins print a checksum on their first line, and a run whose checksum
// differs from its twin's fails the benchmark, so a fast wrong answer never
// counts.
//
//   bench_programs [--runs N] [--lines N]... [--only NAME]...
//
// --lines replaces the default sizes of the generated compiler programs
// (10000, 100000 and 1000000 lines); --only keeps the named twins (or
// "startup", or "compile" for all the compiler sizes) and drops the rest.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef VELMORAN_HEADLESS
#error "VELMORAN_HEADLESS must name the velmoran_headless executable"
#endif
#ifndef BENCH_PROGRAMS_DIR
#error "BENCH_PROGRAMS_DIR must name the directory of the twin programs"
#endif

namespace {

const char *const LUA = "lua5.4";
const char *const LUAC = "luac5.4";
// LuaJIT with its compiler off: the mark of a fast plain interpreter.
const char *const LUAJIT = "luajit";

// The twins in BENCH_PROGRAMS_DIR: NAME.velm and NAME.lua.
const char *const TWINS[] = {"count_loop", "nested_loops", "container_sum", "mandelbrot",
                             "calls",      "stencil",      "sort",          "fib",
                             "tak",        "format"};

struct run_result {
    bool ok;           // started, and exited with status 0
    double seconds;    // wall time from the start to the exit
    std::string out;   // standard output
};

// Runs argv in dir with HOME set to dir, collecting standard output.
// Standard error is left to the terminal so that failures show.
run_result run_process(const std::vector<std::string> &argv, const std::string &dir)
{
    run_result r{false, 0.0, std::string()};
    int fds[2];
    if (pipe(fds) != 0) return r;

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("HOME", dir.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The programs of one comparison, run in turn (ours, Lua, LuaJIT, ours,
// Lua, ...) so that a change of the machine's load during the rounds hits
// all of them alike. Round 0 is a warm-up whose first output lines are the
// checksums; the times of the other rounds are kept per program.
struct interleaved {
    bool ok;
    std::vector<std::string> checksums;
    std::vector<std::vector<double>> times;  // [program][round]
};

interleaved run_interleaved(const std::vector<std::vector<std::string>> &programs,
                            const std::string &dir, int runs)
{
    interleaved r{true, std::vector<std::string>(programs.size()),
                  std::vector<std::vector<double>>(programs.size())};
    for (int round = 0; round <= runs && r.ok; round++) {
        for (size_t p = 0; p < programs.size(); p++) {
            const run_result one = run_process(programs[p], dir);
            if (!one.ok) {
                std::fprintf(stderr, "bench_programs: %s failed\n", programs[p][0].c_str());
                r.ok = false;
                break;
            }
            if (round == 0)
                r.checksums[p] = first_line(one.out);
            else
                r.times[p].push_back(one.seconds);
        }
    }
    return r;
}

// The median over the rounds of program a's time divided by program b's.
double median_ratio(const interleaved &r, size_t a, size_t b)
{
    std::vector<double> q;
    for (size_t i = 0; i < r.times[a].size(); i++) q.push_back(r.times[a][i] / r.times[b][i]);
    return median(q);
}

// The generated programs for the compiler: the same statements in both
// languages, cycling over a fixed set of 100 variables so that the symbol
// tables stop growing after the first lines and the cost per line can stay
// flat as the program grows.
std::string velmoran_line(long k)
{
    const long a = k % 100, b = (k * 7 + 3) % 100, c = (k * 13 + 5) % 100;
    char buf[160];
    switch (k % 4) {
    case 0:
        std::snprintf(buf, sizeof buf, "a%ld = a%ld * 3 + (a%ld - 7) div 2\n", a, b, c);
        break;
    case 1:
        std::snprintf(buf, sizeof buf, "if a%ld > 100 { a%ld = a%ld %% 100 }\n", a, a, b);
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "a%ld = a%ld + a%ld * 5 - 11\n", a, b, c);
        break;
    default:
        std::snprintf(buf, sizeof buf, "while a%ld > 50 { a%ld = a%ld - 7 }\n", a, a, a);
        break;
    }
    return buf;
}

std::string lua_line(long k)
{
    const long a = k % 100, b = (k * 7 + 3) % 100, c = (k * 13 + 5) % 100;
    char buf[160];
    switch (k % 4) {
    case 0:
        std::snprintf(buf, sizeof buf, "a%ld = a%ld * 3 + (a%ld - 7) // 2\n", a, b, c);
        break;
    case 1:
        std::snprintf(buf, sizeof buf, "if a%ld > 100 then a%ld = a%ld %% 100 end\n", a, a, b);
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "a%ld = a%ld + a%ld * 5 - 11\n", a, b, c);
        break;
    default:
        std::snprintf(buf, sizeof buf, "while a%ld > 50 do a%ld = a%ld - 7 end\n", a, a, a);
        break;
    }
    return buf;
}

// Programs of many small functions, two lines each: the compiler makes and
// empties the names of one scope per function.
std::string function_line(long k, const char *head, const char *tail)
{
    char buf[160];
    if (k % 2 == 0) {
        std::snprintf(buf, sizeof buf, head, k / 2);
        return buf;
    }
    return tail;
}

std::string velmoran_function_line(long k)
{
    return function_line(k, "fn f%ld($a, $b) { $t = $a * 3 + $b\n", "    ret($t - 1) }\n");
}

std::string lua_function_line(long k)
{
    return function_line(k, "function f%ld(a, b) local t = a * 3 + b\n", "    return t - 1 end\n");
}

bool write_program(const std::string &path, long lines, std::string (*line)(long))
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (long k = 0; k < lines && ok; k++) {
        const std::string s = line(k);
        ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
    }
    return std::fclose(f) == 0 && ok;
}

// LuaJIT speaks Lua 5.1, which has no floor division: the twins write it
// as "(expression) // number" with both sides non-negative, and the copy for
// LuaJIT gets "math.floor((expression) / number)" in its place.
bool write_lua51(const std::string &from, const std::string &to)
{
    FILE *in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    std::fclose(in);
    for (size_t at; (at = text.find(") // ")) != std::string::npos;) {
        // The opening parenthesis that matches the one before the operator.
        size_t open = at;
        for (int depth = 0;; open--) {
            if (text[open] == ')') depth++;
            if (text[open] == '(' && --depth == 0) break;
            if (open == 0) return false;
        }
        size_t end = at + 5;
        while (end < text.size() && std::isdigit((unsigned char)text[end])) end++;
        const std::string divisor = text.substr(at + 5, end - at - 5);
        text.replace(at, end - at, ") / " + divisor + ")");
        text.insert(open, "math.floor(");
    }
    FILE *out = std::fopen(to.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

// One row of a ratio table: the medians of the times and the median of the
// per-round ratios against Lua 5.4 (ours) and, when measured, LuaJIT's
// interpreter against Lua 5.4 (below 1.0 is faster than Lua).
struct ratio_row {
    std::string name;
    double ours;
    double peer;
    double ratio;
    double jit_ratio;  // negative when LuaJIT was not run
};

void print_ratios(const std::vector<ratio_row> &rows, bool with_jit)
{
    std::printf("\n%-24s %11s %11s %10s", "benchmark", "ours (ms)", "lua (ms)", "ours/lua");
    if (with_jit) std::printf(" %12s %11s", "luajit/lua", "ours/luajit");
    std::printf("\n");
    double log_sum = 0, jit_log_sum = 0;
    for (const ratio_row &r : rows) {
        std::printf("%-24s %11.1f %11.1f %10.2f", r.name.c_str(), r.ours * 1000.0,
                    r.peer * 1000.0, r.ratio);
        if (with_jit && r.jit_ratio > 0)
            std::printf(" %12.2f %11.2f", r.jit_ratio, r.ratio / r.jit_ratio);
        std::printf("\n");
        log_sum += std::log(r.ratio);
        if (r.jit_ratio > 0) jit_log_sum += std::log(r.jit_ratio);
    }
    if (rows.empty()) return;
    const double n = (double)rows.size();
    std::printf("%-24s %11s %11s %10.2f", "geometric mean", "", "", std::exp(log_sum / n));
    if (with_jit) {
        const double jit = std::exp(jit_log_sum / n);
        std::printf(" %12.2f %11.2f", jit, std::exp(log_sum / n) / jit);
    }
    std::printf("\n");
}

bool have_program(const char *name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    std::vector<long> sizes;
    std::vector<std::string> only;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            sizes.push_back(std::max(1L, std::atol(argv[++i])));
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_programs [--runs N] [--lines N]... [--only NAME]...\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    const auto wanted = [&](const std::string &name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };

    char scratch_template[] = "/tmp/bench_programs.XXXXXX";
    const char *made = mkdtemp(scratch_template);
    if (!made) {
        std::fprintf(stderr, "bench_programs: no scratch directory\n");
        return 1;
    }
    const std::string scratch = made;
    const std::string dir = BENCH_PROGRAMS_DIR;
    const bool jit = have_program(LUAJIT);
    if (!jit) std::printf("%s is not installed: its column is left out\n", LUAJIT);
    bool failed = false;

    std::printf("Programs: wall time per run, interleaved, median of %d rounds\n", runs);
    std::vector<ratio_row> rows;
    for (const char *twin : TWINS) {
        if (!wanted(twin)) continue;
        const std::string lua_file = dir + "/" + twin + ".lua";
        std::vector<std::vector<std::string>> programs = {
            {VELMORAN_HEADLESS, dir + "/" + twin + ".velm"}, {LUA, lua_file}};
        const std::string jit_file = scratch + "/" + twin + ".51.lua";
        if (jit) {
            if (!write_lua51(lua_file, jit_file)) {
                std::fprintf(stderr, "bench_programs: cannot write %s\n", jit_file.c_str());
                failed = true;
                continue;
            }
            programs.push_back({LUAJIT, "-joff", jit_file});
        }
        const interleaved r = run_interleaved(programs, scratch, runs);
        if (!r.ok) {
            failed = true;
            continue;
        }
        bool same = true;
        for (size_t p = 1; p < programs.size(); p++) {
            if (r.checksums[p] == r.checksums[0]) continue;
            std::fprintf(stderr, "bench_programs: %s: checksum %s, %s gives %s\n", twin,
                         r.checksums[0].c_str(), programs[p][0].c_str(), r.checksums[p].c_str());
            same = false;
        }
        if (!same) {
            failed = true;
            continue;
        }
        std::remove(jit_file.c_str());
        rows.push_back({twin, median(r.times[0]), median(r.times[1]), median_ratio(r, 0, 1),
                        jit ? median_ratio(r, 2, 1) : -1.0});
    }
    print_ratios(rows, jit);

    // Start-up: the empty program against Lua running an empty chunk.
    if (wanted("startup")) {
        const std::string empty = scratch + "/empty.velm";
        // An empty file is refused as missing; a lone comment is empty code.
        if (FILE *f = std::fopen(empty.c_str(), "wb")) {
            std::fputs("// empty\n", f);
            std::fclose(f);
        }
        const interleaved r = run_interleaved(
            {{VELMORAN_HEADLESS, empty}, {LUA, "-e", ""}}, scratch, std::max(runs, 20));
        std::remove(empty.c_str());
        if (r.ok) {
            std::printf("\nStart-up of an empty program, median of %d rounds\n",
                        std::max(runs, 20));
            print_ratios({{"startup", median(r.times[0]), median(r.times[1]),
                           median_ratio(r, 0, 1), -1.0}},
                         false);
        } else {
            failed = true;
        }
    }

    // The compiler: velmoran_headless -c against luac5.4 -p (parse only).
    if (wanted("compile"))
        std::printf("\nCompiler: wall time of one compile, interleaved, median of %d rounds\n",
                    runs);
    struct compile_case {
        std::string name;
        long lines;
        std::string (*ours)(long);
        std::string (*peer)(long);
    };
    std::vector<compile_case> compiles;
    for (const long lines : sizes)
        compiles.push_back({"compile_" + std::to_string(lines), lines, velmoran_line, lua_line});
    compiles.push_back({"compile_functions_100000", 100000, velmoran_function_line,
                        lua_function_line});
    std::vector<ratio_row> compile_rows;
    for (const compile_case &cc : compiles) {
        const std::string &name = cc.name;
        const long lines = cc.lines;
        if (!wanted("compile")) continue;
        const std::string base = scratch + "/" + name;
        if (!write_program(base + ".velm", lines, cc.ours) ||
            !write_program(base + ".lua", lines, cc.peer)) {
            std::fprintf(stderr, "bench_programs: cannot write %s\n", base.c_str());
            failed = true;
            continue;
        }
        const interleaved r = run_interleaved(
            {{VELMORAN_HEADLESS, "-c", base + ".velm"}, {LUAC, "-p", base + ".lua"}}, scratch,
            runs);
        struct stat st;
        if (!r.ok || stat((base + ".velmcode").c_str(), &st) != 0) {
            failed = true;
            continue;
        }
        const double ours = median(r.times[0]), peer = median(r.times[1]);
        std::printf("%-40s %11.1f ms %14.0f lines/s\n", (name + "/ours").c_str(), ours * 1000.0,
                    (double)lines / ours);
        std::printf("%-40s %11.1f ms %14.0f lines/s\n", (name + "/peer").c_str(), peer * 1000.0,
                    (double)lines / peer);
        compile_rows.push_back({name, ours, peer, median_ratio(r, 0, 1), -1.0});
        std::remove((base + ".velm").c_str());
        std::remove((base + ".lua").c_str());
        std::remove((base + ".velmcode").c_str());
    }
    if (!compile_rows.empty()) print_ratios(compile_rows, false);

    rmdir(scratch.c_str());
    return failed ? 1 : 0;
}
