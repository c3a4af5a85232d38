// Throughput of the scanner's entry points over 1 MB in memory, beside plain
// baselines over the same bytes measured in the same run: memmem for the
// signature searches, a memchr walk for the framework's chunked reading.
// Figures are bytes of input per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>

#include "qaxd_log.h"
#include "sapscan.h"
#include "sapscan_test_io.h"
#include "scan_frame.h"
#include "scan_states.h"

namespace {

const size_t kSize = 1 << 20;

struct tables_up {
    tables_up()
    {
        qaxd_log_mask = 0x0f;
        sapscan_scan_init();
    }
};
const tables_up tables;

// PDF-like text: names, numbers, strings; no script key.
const std::string &pdf_text()
{
    static std::string s = [] {
        std::mt19937 rng(2);
        const char *words[] = {"<< /Type /Page /Parent 3 0 R ",
                               "/Contents 12 0 R ",
                               "/Resources << /Font << /F1 5 0 R >> >> ",
                               "/MediaBox [0 0 612 792] >>\n",
                               "stream\nBT /F1 12 Tf 72 712 Td (Hello) Tj ET\nendstream\n",
                               "/JavaScript /Names ",
                               "/J /JSX 1 "};
        std::string t;
        while (t.size() < kSize)
            t += words[rng() % 7];
        t.resize(kSize);
        return t;
    }();
    return s;
}

// Random binary bytes with many "P".
const std::string &binary()
{
    static std::string s = [] {
        std::mt19937 rng(3);
        std::string t(kSize, 0);
        for (char &c : t)
            c = (rng() % 8 == 0) ? 'P' : (char)rng();
        // No local-file signature anywhere.
        for (size_t i = 0; (i = t.find(std::string("PK\x03\x04", 4), i)) != std::string::npos;)
            t[i] = 'Q';
        return t;
    }();
    return s;
}

const std::string &html_text()
{
    static std::string s = [] {
        std::string t;
        while (t.size() < kSize)
            t += "<div class=\"a\"><p>lorem ipsum dolor sit amet</p><a href=\"x.html\">link</a></div>\n";
        t.resize(kSize);
        return t;
    }();
    return s;
}

template <typename F>
void run_scan(benchmark::State &st, const std::string &bytes, F scan)
{
    sapscan_test_faults f;
    f.read_unit = (size_t)st.range(0);
    SapscanTestIO io(bytes, f);
    for (auto _ : st)
        benchmark::DoNotOptimize(scan(io.plugin()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)bytes.size());
}

void BM_scan_pdf(benchmark::State &st)
{
    run_scan(st, pdf_text(), [](const ZEIOPlugIn *p) { return sapscan_scan_pdf(p, "b", 0, 0); });
}
BENCHMARK(BM_scan_pdf)->Arg(0)->Arg(64);

void BM_baseline_memmem_js(benchmark::State &st)
{
    const std::string &t = pdf_text();
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem(t.data(), t.size(), "/JS ", 4));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_baseline_memmem_js);

void BM_scan_gifar(benchmark::State &st)
{
    run_scan(st, binary(), [](const ZEIOPlugIn *p) { return sapscan_scan_gifar(p, "b", 0, 0); });
}
BENCHMARK(BM_scan_gifar)->Arg(0)->Arg(64);

void BM_baseline_memmem_pk(benchmark::State &st)
{
    const std::string &t = binary();
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem(t.data(), t.size(), "PK\x03\x04", 4));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_baseline_memmem_pk);

// The framework alone: chunked reads and compaction with the HTML states of
// this build (which consume each chunk whole).
void BM_scan_text_framework(benchmark::State &st)
{
    run_scan(st, html_text(), [](const ZEIOPlugIn *p) { return sapscan_scan_text(p, "b", 0, 0); });
}
BENCHMARK(BM_scan_text_framework)->Arg(0)->Arg(64);

void BM_baseline_memchr_walk(benchmark::State &st)
{
    const std::string &t = html_text();
    for (auto _ : st) {
        size_t n = 0;
        for (const char *p = t.data(), *e = p + t.size(); (p = (const char *)memchr(p, '<', (size_t)(e - p))); p++)
            n++;
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_baseline_memchr_walk);

// The type check of one HTML file (reads about 4 KB plus 128 bytes twice).
void BM_check_dtype_html(benchmark::State &st)
{
    SapscanTestIO io(html_text().substr(0, 16384));
    for (auto _ : st) {
        int32_t t = 18, s = 0;
        sapscan_check_dtype(io.plugin(), nullptr, &t, &s);
        benchmark::DoNotOptimize(t);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_check_dtype_html);

} // namespace

BENCHMARK_MAIN();
