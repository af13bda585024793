// Whole programs against Lua 5.4: twin programs run through velmoran_headless
// and lua5.4, and the compiler against luac5.4 -p on generated programs.
//
// Every measurement is the wall time of one subprocess from start to exit,
// start-up, compilation and shutdown included (nothing is subtracted); each
// figure is the median of several runs after one warm-up run. The twins
// print a checksum on their first line, and a run whose checksum differs
// from its twin's fails the benchmark, so a fast wrong answer never counts.
//
//   bench_programs [--runs N] [--lines N]...
//
// --lines replaces the default sizes of the generated compiler programs
// (10000, 100000 and 1000000 lines).
#include <algorithm>
#include <chrono>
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

// The twins in BENCH_PROGRAMS_DIR: NAME.velm and NAME.lua.
const char *const TWINS[] = {"count_loop", "nested_loops", "fib", "container_sum"};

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

// One warm-up run, then runs timed ones; the median time, or -1 when a run
// failed. The first line of the warm-up's output goes to *checksum.
double time_runs(const std::vector<std::string> &argv, const std::string &dir, int runs,
                 std::string *checksum)
{
    run_result warm = run_process(argv, dir);
    if (!warm.ok) {
        std::fprintf(stderr, "bench_programs: %s failed\n", argv[0].c_str());
        return -1;
    }
    if (checksum) *checksum = first_line(warm.out);
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        run_result r = run_process(argv, dir);
        if (!r.ok) {
            std::fprintf(stderr, "bench_programs: %s failed\n", argv[0].c_str());
            return -1;
        }
        times.push_back(r.seconds);
    }
    return median(times);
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

void print_time(const std::string &name, double seconds)
{
    std::printf("%-40s %11.1f ms\n", name.c_str(), seconds * 1000.0);
}

struct ratio_row {
    std::string name;
    double ours;
    double peer;
};

// The ratio table in the layout of the Google Benchmark runs (times in ms).
void print_ratios(const std::vector<ratio_row> &rows)
{
    std::printf("\n%-40s %14s %14s %8s\n", "benchmark", "ours (ms)", "peer (ms)", "ratio");
    for (const ratio_row &r : rows)
        std::printf("%-40s %14.1f %14.1f %8.2f\n", r.name.c_str(), r.ours * 1000.0,
                    r.peer * 1000.0, r.ours / r.peer);
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            sizes.push_back(std::max(1L, std::atol(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: bench_programs [--runs N] [--lines N]...\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    char scratch_template[] = "/tmp/bench_programs.XXXXXX";
    const char *made = mkdtemp(scratch_template);
    if (!made) {
        std::fprintf(stderr, "bench_programs: no scratch directory\n");
        return 1;
    }
    const std::string scratch = made;
    const std::string dir = BENCH_PROGRAMS_DIR;
    bool failed = false;

    std::printf("Programs: wall time per run, median of %d runs\n", runs);
    std::vector<ratio_row> rows;
    for (const char *twin : TWINS) {
        std::string ours_sum, peer_sum;
        const double ours =
            time_runs({VELMORAN_HEADLESS, dir + "/" + twin + ".velm"}, scratch, runs, &ours_sum);
        const double peer = time_runs({LUA, dir + "/" + twin + ".lua"}, scratch, runs, &peer_sum);
        if (ours < 0 || peer < 0) {
            failed = true;
            continue;
        }
        if (ours_sum != peer_sum) {
            std::fprintf(stderr, "bench_programs: %s: checksum %s, the Lua twin gives %s\n", twin,
                         ours_sum.c_str(), peer_sum.c_str());
            failed = true;
            continue;
        }
        print_time(std::string(twin) + "/ours", ours);
        print_time(std::string(twin) + "/peer", peer);
        rows.push_back({twin, ours, peer});
    }
    print_ratios(rows);
    if (!rows.empty()) {
        double log_sum = 0;
        for (const ratio_row &r : rows) log_sum += std::log(r.ours / r.peer);
        std::printf("%-40s %14s %14s %8.2f\n", "geometric mean", "", "",
                    std::exp(log_sum / (double)rows.size()));
    }

    // The compiler: velmoran_headless -c against luac5.4 -p (parse only).
    std::printf("\nCompiler: wall time of one compile, median of %d runs\n", runs);
    std::vector<ratio_row> compile_rows;
    for (const long lines : sizes) {
        const std::string base = scratch + "/gen_" + std::to_string(lines);
        if (!write_program(base + ".velm", lines, velmoran_line) ||
            !write_program(base + ".lua", lines, lua_line)) {
            std::fprintf(stderr, "bench_programs: cannot write %s\n", base.c_str());
            failed = true;
            continue;
        }
        const double ours = time_runs({VELMORAN_HEADLESS, "-c", base + ".velm"}, scratch, runs,
                                      nullptr);
        const double peer = time_runs({LUAC, "-p", base + ".lua"}, scratch, runs, nullptr);
        struct stat st;
        if (ours < 0 || peer < 0 || stat((base + ".velmcode").c_str(), &st) != 0) {
            failed = true;
            continue;
        }
        const std::string name = "compile_" + std::to_string(lines);
        std::printf("%-40s %11.1f ms %14.0f lines/s\n", (name + "/ours").c_str(), ours * 1000.0,
                    (double)lines / ours);
        std::printf("%-40s %11.1f ms %14.0f lines/s\n", (name + "/peer").c_str(), peer * 1000.0,
                    (double)lines / peer);
        compile_rows.push_back({name, ours, peer});
        std::remove((base + ".velm").c_str());
        std::remove((base + ".lua").c_str());
        std::remove((base + ".velmcode").c_str());
    }
    print_ratios(compile_rows);

    rmdir(scratch.c_str());
    return failed ? 1 : 0;
}
