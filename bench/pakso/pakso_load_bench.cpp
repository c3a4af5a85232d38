// The store's loader and printer: MB/s over fontconfig's and D-Bus's configuration files
// and over a generated 50 MB document, beside expat parsing the same bytes alone and
// ixml's own parser and printer; and load time for 20,000 and 200,000 sibling elements
// (linear growth; ixml's own parser, which walks the sibling chain for every append, is
// timed at 20,000).
#include "pakso.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <expat.h>
#include <fstream>
#include <glob.h>
#include <malloc.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> &real_files()
{
    static std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const char *pattern :
             {"/etc/fonts/fonts.conf", "/usr/share/fontconfig/conf.avail/*.conf", "/usr/share/dbus-1/*.conf"}) {
            glob_t g {};
            if (glob(pattern, 0, nullptr, &g) == 0) {
                for (size_t i = 0; i < g.gl_pathc; ++i) {
                    std::ifstream in(g.gl_pathv[i], std::ios::binary);
                    std::ostringstream s;
                    s << in.rdbuf();
                    out.push_back(s.str());
                }
            }
            globfree(&g);
        }
        return out;
    }();
    return texts;
}

// About 50 MB: 4,000 modules of 48 parameters with attributes, texts, references and
// comments, the shape of a large configuration.
const std::vector<std::string> &generated()
{
    static std::vector<std::string> one = [] {
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n<cfg version=\"2\">\n";
        for (int m = 0; t.size() < 50u * 1000 * 1000; ++m) {
            t += "\t<module name=\"module" + std::to_string(m) + "\" enabled=\"yes\">\n\t\t<!-- module " +
                 std::to_string(m) + " -->\n";
            for (int p = 0; p < 48; ++p) {
                t += "\t\t<param name=\"p" + std::to_string(p) + "\" value=\"" + std::to_string(m * 100 + p) +
                     "\" option=\"rw\">/var/opt/kz_agent/data &amp; more/" + std::to_string(p) + "</param>\n";
            }
            t += "\t</module>\n";
        }
        t += "</cfg>\n";
        return std::vector<std::string> {t};
    }();
    return one;
}

std::string siblings(int n)
{
    std::string t = "<cfg>";
    for (int i = 0; i < n; ++i) {
        t += "<e a=\"" + std::to_string(i) + "\"/>";
    }
    return t + "</cfg>";
}

int64_t total(const std::vector<std::string> &texts)
{
    int64_t n = 0;
    for (const auto &t : texts) {
        n += static_cast<int64_t>(t.size());
    }
    return n;
}

// One untimed round first, so the timed ones reuse memory the process already touched.
void warm_up(const std::vector<std::string> &texts, int (*parse)(const char *, IXML_Document **))
{
    for (const auto &t : texts) {
        IXML_Document *doc = nullptr;
        if (parse(t.c_str(), &doc) == 0) {
            ixmlNode_free_PK(&doc->n);
        }
    }
}

const std::vector<std::string> &set(int which) { return which == 0 ? real_files() : generated(); }

void pakso_load(benchmark::State &state)
{
    const auto &texts = set(static_cast<int>(state.range(0)));
    warm_up(texts, ixmlParseBufferEx_PK);
    for (auto _ : state) {
        for (const auto &t : texts) {
            IXML_Document *doc = nullptr;
            if (ixmlParseBufferEx_PK(t.c_str(), &doc) != 0) {
                state.SkipWithError("load failed");
                return;
            }
            ixmlNode_free_PK(&doc->n);
        }
    }
    state.SetBytesProcessed(state.iterations() * total(texts));
}

void expat_parse(benchmark::State &state)
{
    const auto &texts = set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto &t : texts) {
            XML_Parser p = XML_ParserCreate(nullptr);
            if (XML_Parse(p, t.data(), static_cast<int>(t.size()), 1) != XML_STATUS_OK) {
                state.SkipWithError("expat failed");
            }
            XML_ParserFree(p);
        }
    }
    state.SetBytesProcessed(state.iterations() * total(texts));
}

void ixml_parse(benchmark::State &state)
{
    const auto &texts = set(static_cast<int>(state.range(0)));
    warm_up(texts, ixmlParseBufferEx);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto &t : texts) {
            IXML_Document *doc = nullptr;
            if (ixmlParseBufferEx(t.c_str(), &doc) == 0) {
                bytes += static_cast<int64_t>(t.size());
                ixmlNode_free_PK(&doc->n); // ixml's own release recurses along siblings
            }
        }
    }
    state.SetBytesProcessed(bytes);
}

std::vector<IXML_Document *> loaded(const std::vector<std::string> &texts)
{
    std::vector<IXML_Document *> docs;
    for (const auto &t : texts) {
        IXML_Document *doc = nullptr;
        if (ixmlParseBufferEx_PK(t.c_str(), &doc) == 0) {
            docs.push_back(doc);
        }
    }
    return docs;
}

void pakso_print(benchmark::State &state)
{
    auto docs = loaded(set(static_cast<int>(state.range(0))));
    int64_t bytes = 0;
    for (auto _ : state) {
        for (IXML_Document *d : docs) {
            char *s = ixmlPrintNode_PK(&d->n);
            bytes += static_cast<int64_t>(strlen(s));
            free(s);
        }
    }
    state.SetBytesProcessed(bytes);
    for (IXML_Document *d : docs) {
        ixmlNode_free_PK(&d->n);
    }
}

// ixml's printer stops at a comment, so it prints what ixml's own parser read (which
// skips comments).
void ixml_print(benchmark::State &state)
{
    std::vector<IXML_Document *> docs;
    for (const auto &t : set(static_cast<int>(state.range(0)))) {
        IXML_Document *doc = nullptr;
        if (ixmlParseBufferEx(t.c_str(), &doc) == 0) {
            docs.push_back(doc);
        }
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        for (IXML_Document *d : docs) {
            char *s = ixmlPrintDocument(d);
            bytes += static_cast<int64_t>(strlen(s));
            ixmlFreeDOMString(s);
        }
    }
    state.SetBytesProcessed(bytes);
    for (IXML_Document *d : docs) {
        ixmlNode_free_PK(&d->n);
    }
}

void pakso_load_siblings(benchmark::State &state)
{
    std::string t = siblings(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        IXML_Document *doc = nullptr;
        ixmlParseBufferEx_PK(t.c_str(), &doc);
        ixmlNode_free_PK(&doc->n);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

void ixml_parse_siblings(benchmark::State &state)
{
    std::string t = siblings(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        IXML_Document *doc = nullptr;
        ixmlParseBufferEx(t.c_str(), &doc);
        ixmlNode_free_PK(&doc->n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

} // namespace

// Argument 0: the real files; 1: the generated 50 MB document.
BENCHMARK(pakso_load)->ArgName("generated")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(expat_parse)->ArgName("generated")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ixml_parse)->ArgName("generated")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(pakso_print)->ArgName("generated")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ixml_print)->ArgName("generated")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(pakso_load_siblings)->Arg(20000)->Arg(200000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(ixml_parse_siblings)->Arg(20000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Freed memory stays with the process: on this machine a page touched for the first
    // time costs tens of microseconds, which would swamp every parser alike.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
