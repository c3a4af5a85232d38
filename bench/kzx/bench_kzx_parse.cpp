// One very long token: a rule document whose root element carries an attribute of 1 and
// 10 MB, compiled whole (the driver's reading, the XML parser and every table built
// after it) beside expat parsing the same bytes in one call. The time must grow with the
// token's length, not its square: "x_expat" is the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <expat.h>
#include <openssl/bio.h>
#include <string>

#include "cfg_driver.h"

namespace {

std::string long_attribute_document(size_t bytes)
{
    std::string doc = "<?xml version=\"1.0\"?>\n<fset pad=\"";
    doc.append(bytes, 'a');
    doc += "\">\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n</fset>\n";
    return doc;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void XMLCALL count_start(void *user, const XML_Char *, const XML_Char **) { ++*static_cast<long *>(user); }

// expat alone, the whole document in one call.
double expat_seconds(const std::string &doc)
{
    long elements = 0;
    auto start = std::chrono::steady_clock::now();
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &elements);
    XML_SetStartElementHandler(p, count_start);
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    benchmark::DoNotOptimize(elements);
    return ok && elements == 2 ? seconds_since(start) : -1;
}

void BM_CompileLongAttribute(benchmark::State &state)
{
    const std::string doc = long_attribute_document(static_cast<size_t>(state.range(0)) << 20);
    FILE *devnull = fopen("/dev/null", "w");
    if (!devnull) {
        state.SkipWithError("no /dev/null");
        return;
    }
    kzx_compile_options opt;
    opt.err = devnull; // the compiler's notes
    opt.out = devnull;
    double compile = 0, expat = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        BIO *chain = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
        kzx_compilation comp(opt);
        int rc = comp.parse(chain);
        BIO_free(chain);
        double t = seconds_since(start);
        if (rc != 0) {
            state.SkipWithError("the compilation failed");
            break;
        }
        state.SetIterationTime(t);
        compile += t;
        double e = expat_seconds(doc);
        if (e < 0) {
            state.SkipWithError("expat failed");
            break;
        }
        expat += e;
    }
    (void)fclose(devnull);
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
    state.counters["expat_ms"] = expat * 1000 / static_cast<double>(state.iterations());
    state.counters["x_expat"] = expat > 0 ? compile / expat : 0;
}
BENCHMARK(BM_CompileLongAttribute)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();
