// Nanoseconds per wildcard match, each case beside fnmatch on the same inputs (the
// baseline). fnmatch gets case-folded inputs, so both do the same work.
#include "grepo.h"
#include <benchmark/benchmark.h>
#include <cctype>
#include <chrono>
#include <fnmatch.h>
#include <string>
#include <vector>

namespace {

struct Input {
    const char *name;
    std::string pattern;
    std::string text;
};

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::vector<Input> &inputs()
{
    static const std::vector<Input> v = [] {
        std::vector<Input> in;
        in.push_back({"exact_path", "/opt/kz_agent/lib/libgrepo.so", "/opt/kz_agent/lib/libgrepo.so"});
        in.push_back({"suffix", "*.log", "/var/opt/kz_agent/diag/kz_am-03.log"});
        in.push_back({"suffix_miss", "*.log", "/var/opt/kz_agent/diag/kz_am-03.txt"});
        in.push_back({"dir_prefix", "/var/*/diag/*", "/var/opt/kz_agent/diag/kz_am.log"});
        in.push_back({"question_marks", "/tmp/????????.tmp", "/tmp/abcdefgh.tmp"});
        // Worst cases: every star forces retries over the rest of the text.
        std::string many_stars;
        for (int i = 0; i < 16; i++)
            many_stars += "*a";
        many_stars += "*b";
        in.push_back({"many_stars_miss_256", many_stars, std::string(256, 'a')});
        in.push_back({"star_a_star_b_miss_1024", "*a*b", std::string(1024, 'a')});
        in.push_back({"star_tail_miss_1024", "*" + std::string(32, 'a') + "b", std::string(1024, 'a')});
        return in;
    }();
    return v;
}

// The figure is the matcher's time per match; the counters give fnmatch's time per
// match on the same inputs, measured in the same run, and the ratio of the two.
void BM_match_wildcard_utf8(benchmark::State &state)
{
    const Input &in = inputs()[state.range(0)];
    state.SetLabel(in.name);
    int r = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r += match_wildcard_utf8(in.pattern.c_str(), in.text.c_str());
        benchmark::DoNotOptimize(r);
    }

    auto stop = std::chrono::steady_clock::now();
    const int64_t n = state.iterations();
    double own_ns = std::chrono::duration<double, std::nano>(stop - start).count() / n;

    std::string p = upper(in.pattern), t = upper(in.text);
    int f = 0;
    auto begin = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; i++) {
        f += fnmatch(p.c_str(), t.c_str(), 0) == 0;
        benchmark::DoNotOptimize(f);
    }
    double fn_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count() / n;

    state.counters["ns_per_match"] = own_ns;
    state.counters["fnmatch_ns"] = fn_ns;
    state.counters["ratio_to_fnmatch"] = fn_ns > 0 ? own_ns / fn_ns : 0;
    if ((r > 0) != (f > 0))
        state.SkipWithError("matcher and fnmatch disagree on this input");
}

void all_inputs(benchmark::internal::Benchmark *b)
{
    for (size_t i = 0; i < inputs().size(); i++)
        b->Arg(static_cast<int64_t>(i));
}

} // namespace

BENCHMARK(BM_match_wildcard_utf8)->Apply(all_inputs);

BENCHMARK_MAIN();
