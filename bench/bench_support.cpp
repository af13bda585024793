#include "bench/bench_support.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct pair_times {
    double ours = -1;
    double peer = -1;
};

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
            if (!pairs.count(key)) order.push_back(key);
            if (kind == "ours") pairs[key].ours = t;
            else if (kind == "peer") pairs[key].peer = t;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%-40s %14s %14s %8s\n", "benchmark", "ours", "peer", "ratio");
    for (const std::string &k : rep.order) {
        const pair_times &p = rep.pairs[k];
        if (p.ours < 0 || p.peer < 0) continue;
        std::printf("%-40s %14.1f %14.1f %8.2f\n", k.c_str(), p.ours, p.peer, p.ours / p.peer);
    }
    benchmark::Shutdown();
    return 0;
}
