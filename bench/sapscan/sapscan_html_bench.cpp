// The HTML text scan (sapscan_scan_text) over a real corpus and over
// adversarial input, beside baselines over the same bytes in the same run:
//   - memmem_count: an in-process count of "<script" with memmem (what
//     grep -c does, without a process);
//   - grep_popen: `grep -c '<script'` run through popen over one file holding
//     the same bytes (process start included).
// Figures are input bytes per second; the counter peak_mem_B is the largest
// number of bytes the scanner's contexts held during one scan (scan_mem_peak).
//
// The real corpus is every *.html under /usr/share (Debian documentation),
// read once, sorted by path, at most 64 MB. Without any, those benchmarks skip.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qaxd_log.h"
#include "sapscan.h"
#include "sapscan_test_io.h"
#include "scan_frame.h"

namespace {

struct tables_up {
    tables_up()
    {
        qaxd_log_mask = 0x0f;
        sapscan_scan_init();
    }
};
const tables_up tables;

const size_t kCorpusMax = 64u << 20;

void walk(const std::string &dir, std::vector<std::string> &out, int depth)
{
    if (depth > 12)
        return;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk(p, out, depth + 1);
        } else if (S_ISREG(st.st_mode) && n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0) {
            out.push_back(p);
        }
    }
    closedir(d);
}

struct corpus {
    std::vector<std::string> files; // contents
    size_t bytes = 0;
    std::string joined_path; // one file holding every byte, for grep
};

const corpus &real_corpus()
{
    static corpus c = [] {
        corpus r;
        std::vector<std::string> paths;
        walk("/usr/share", paths, 0);
        std::sort(paths.begin(), paths.end());
        for (const std::string &p : paths) {
            std::ifstream in(p, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            std::string s = ss.str();
            if (s.empty())
                continue;
            if (r.bytes + s.size() > kCorpusMax)
                break;
            r.bytes += s.size();
            r.files.push_back(std::move(s));
        }
        char tmpl[] = "/tmp/sapscan_bench_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            for (const std::string &s : r.files)
                if (write(fd, s.data(), s.size()) != (ssize_t)s.size())
                    break;
            close(fd);
            r.joined_path = tmpl;
            // A plain copy of the name: the corpus itself is gone by the time
            // atexit handlers registered during its construction run.
            static char joined[sizeof(tmpl)];
            memcpy(joined, tmpl, sizeof(tmpl));
            atexit([] { unlink(joined); });
        }
        fprintf(stderr, "real corpus: %zu files, %zu bytes from /usr/share/**/*.html\n", r.files.size(), r.bytes);
        return r;
    }();
    return c;
}

// Scans each buffer as one file; reports bytes, the largest per-scan peak of
// the context memory and how many files had active content.
void scan_all(benchmark::State &st, const std::vector<std::string> &files, size_t bytes)
{
    if (files.empty()) {
        st.SkipWithError("no input");
        return;
    }
    sapscan_test_faults f;
    f.read_unit = (size_t)st.range(0);
    size_t peak = 0, found = 0;
    for (auto _ : st) {
        found = 0;
        for (const std::string &s : files) {
            SapscanTestIO io(s, f);
            scan_mem_reset();
            if (sapscan_scan_text(io.plugin(), "bench.html", 0, 0) > 0)
                found++;
            peak = std::max(peak, scan_mem_peak());
        }
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)bytes);
    st.counters["peak_mem_B"] = (double)peak;
    st.counters["files_found"] = (double)found;
}

size_t memmem_count(const std::string &s, const char *needle)
{
    size_t n = 0, k = strlen(needle);
    const char *p = s.data(), *e = p + s.size();
    while (p < e) {
        const char *r = (const char *)memmem(p, (size_t)(e - p), needle, k);
        if (!r)
            break;
        n++;
        p = r + k;
    }
    return n;
}

void BM_real_scan_text(benchmark::State &st)
{
    const corpus &c = real_corpus();
    scan_all(st, c.files, c.bytes);
}
BENCHMARK(BM_real_scan_text)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_real_baseline_memmem_count(benchmark::State &st)
{
    const corpus &c = real_corpus();
    size_t n = 0;
    for (auto _ : st) {
        n = 0;
        for (const std::string &s : c.files)
            n += memmem_count(s, "<script");
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)c.bytes);
    st.counters["count"] = (double)n;
}
BENCHMARK(BM_real_baseline_memmem_count)->Unit(benchmark::kMillisecond);

void BM_real_baseline_grep_popen(benchmark::State &st)
{
    const corpus &c = real_corpus();
    if (c.joined_path.empty()) {
        st.SkipWithError("no corpus file");
        return;
    }
    std::string cmd = "grep -c '<script' " + c.joined_path;
    long n = 0;
    for (auto _ : st) {
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            st.SkipWithError("popen failed");
            return;
        }
        if (fscanf(p, "%ld", &n) != 1)
            n = -1;
        pclose(p);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)c.bytes);
    st.counters["count"] = (double)n;
}
// Wall time: the work happens in the grep process.
BENCHMARK(BM_real_baseline_grep_popen)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Adversarial inputs, 1 MB each.

const size_t kAdv = 1 << 20;

std::string repeat_to(const std::string &unit, size_t n)
{
    std::string s;
    s.reserve(n + unit.size());
    while (s.size() < n)
        s += unit;
    s.resize(n);
    return s;
}

const std::vector<std::string> &adversarial(int which)
{
    static std::vector<std::string> sets[5] = {
        {repeat_to("<", kAdv)},                                                         // dense "<"
        {repeat_to("<a<b </ <! <? <\v", kAdv)},                                         // "<" in every reading
        {"<a title=\"" + repeat_to("x&amp;y ", kAdv) + "\">"},                          // one long plain value
        {"<a href=\"data:text/html;base64," + repeat_to("PGI+eDwvYj4g", kAdv) + "\">"}, // long data: URL
        {repeat_to("<!--[if IE]><p title='a' x=`b`>\v<!-- c --!><![if x]>", kAdv)},     // forks everywhere
    };
    return sets[which];
}

const char *adv_name(int which)
{
    static const char *names[] = {"dense_lt", "lt_every_reading", "long_value", "long_data_url", "many_forks"};
    return names[which];
}

void BM_adversarial_scan_text(benchmark::State &st)
{
    const std::vector<std::string> &v = adversarial((int)st.range(1));
    st.SetLabel(adv_name((int)st.range(1)));
    scan_all(st, v, v[0].size());
}
BENCHMARK(BM_adversarial_scan_text)->ArgsProduct({{0, 64}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

void BM_adversarial_baseline_memmem_count(benchmark::State &st)
{
    const std::vector<std::string> &v = adversarial((int)st.range(0));
    st.SetLabel(adv_name((int)st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem_count(v[0], "<script"));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)v[0].size());
}
BENCHMARK(BM_adversarial_baseline_memmem_count)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
