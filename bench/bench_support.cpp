#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Every repetition's time of each side of a pair, in the order they ran.
struct pair_times {
    std::vector<double> ours;
    std::vector<double> peer;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, pair_times> pairs;
    std::vector<std::string> order;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string base = name.substr(0, slash);
            std::string rest = name.substr(slash + 1);
            std::string kind = rest.substr(0, rest.find('/'));
            std::string args = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/'));
            std::string key = base + args;
            double t = r.GetAdjustedRealTime();
            if (kind != "ours" && kind != "peer") continue;
            if (!pairs.count(key)) order.push_back(key);
            if (kind == "ours") pairs[key].ours.push_back(t);
            else if (kind == "peer") pairs[key].peer.push_back(t);
        }
    }
};

bool has_flag(int argc, char **argv, const char *flag)
{
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
}

}  // namespace

// Unless the command line says otherwise, each benchmark runs in several
// repetitions shuffled among the others, so that ours and the peer share
// the machine's load of the same moments; the ratio printed is that of the
// median times, with the spread of the per-round ratios beside it.
int main(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=7";
    static char shuffle[] = "--benchmark_enable_random_interleaving=true";
    static char min_time[] = "--benchmark_min_time=0.1";
    if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(reps);
    if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(shuffle);
    if (!has_flag(argc, argv, "--benchmark_min_time")) args.push_back(min_time);
    int n = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%-40s %14s %14s %8s %15s\n", "benchmark", "ours", "peer", "ratio",
                "round low-high");
    for (const std::string &k : rep.order) {
        const pair_times &p = rep.pairs[k];
        if (p.ours.empty() || p.peer.empty()) continue;
        const double mo = median(p.ours), mp = median(p.peer);
        std::vector<double> rounds;
        for (size_t i = 0; i < p.ours.size() && i < p.peer.size(); i++)
            rounds.push_back(p.ours[i] / p.peer[i]);
        std::sort(rounds.begin(), rounds.end());
        std::printf("%-40s %14.1f %14.1f %8.2f %7.2f-%-7.2f\n", k.c_str(), mo, mp, mo / mp,
                    rounds.front(), rounds.back());
    }
    benchmark::Shutdown();
    return 0;
}
