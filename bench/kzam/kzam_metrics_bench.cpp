// One metrics document per request: build it, fill every timing item (as the bridge copies a
// dispatcher record) and write it indented; beside tinyxml2 building and printing the same
// tree from a prepared plan, in the same run. Counters give the bytes of the text and the
// allocations of one document.
#include <atomic>
#include <benchmark/benchmark.h>
#include <new>
#include <stdlib.h>
#include <tinyxml2.h>

#include "fakebridge.h"
#include "kzam_metrics.h"

namespace {
// Counts every call to the replaced operator new from all threads. Relaxed ordering is enough
// because it is only read as a total.
std::atomic<long> g_allocs {0};
}

// Counting replacements of the global allocation functions (malloc underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // A request of zero bytes asks malloc for one byte, so new still returns a non-null pointer
    // rather than throwing.
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Both forms of delete hand back to free, matching the malloc in operator new.
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

// A plain tree of element name, string attributes in order, and children, prepared so the tinyxml2
// side does no conversion while timed.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Node> kids;
};

std::string Utf8(const wchar_t *w) { return wxString(w).ToStdString(wxConvUTF8); }

// Walks the object tree recursively and skips attributes marked null. A bool becomes "true" or
// "false", int and int64 become decimal text, and any other type is read as a wxString in UTF-8.
Node Plan(const KzaCore::XMLObject &o)
{
    Node n;
    n.name = Utf8(o.GetElementName());
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        const void *m = o.GetAttributeMember(i);
        if (o.IsAttributeNull(m))
            continue;
        std::string v;
        switch (o.GetAttributeInfo(i).type) {
        case KzaCore::XMLObject::ATTR_BOOL: v = *static_cast<const bool *>(m) ? "true" : "false"; break;
        case KzaCore::XMLObject::ATTR_INT: v = std::to_string(*static_cast<const int *>(m)); break;
        case KzaCore::XMLObject::ATTR_INT64: v = std::to_string(*static_cast<const long long *>(m)); break;
        default: v = static_cast<const wxString *>(m)->ToStdString(wxConvUTF8);
        }
        n.attrs.emplace_back(Utf8(o.GetAttributeInfo(i).name), v);
    }
    for (size_t i = 0; i < o.GetChildCount(); ++i)
        n.kids.push_back(Plan(*o.GetChild(i)));
    return n;
}

void Build(tinyxml2::XMLDocument &doc, tinyxml2::XMLNode *parent, const Node &n)
{
    // Attributes are set in plan order and children are appended after their parent. The document
    // itself serves as the parent of the root.
    tinyxml2::XMLElement *e = doc.NewElement(n.name.c_str());
    for (auto &a : n.attrs)
        e->SetAttribute(a.first.c_str(), a.second.c_str());
    parent->InsertEndChild(e);
    for (auto &k : n.kids)
        Build(doc, e, k);
}

void BM_MetricsDocument(benchmark::State &state)
{
    size_t bytes = 0;
    long allocs = 0;
    for (auto _ : state) {
        // The difference in the counter before and after one document covers construction, filling
        // and writing. Only the last iteration's figure is reported.
        long before = g_allocs.load();
        KzaPluginAm::CMetricsEvent doc;
        fakebridge_fill_metrics(doc);
        std::string out;
        doc.AppendXML(out, 0, true);
        benchmark::DoNotOptimize(out.data());
        bytes = out.size();
        allocs = g_allocs.load() - before;
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_doc"] = static_cast<double>(allocs);
    state.counters["docs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetricsDocument)->Unit(benchmark::kMicrosecond);

void BM_Tinyxml2SameTree(benchmark::State &state)
{
    // Filling and planning happen once, outside the loop, so only building and printing are timed.
    KzaPluginAm::CMetricsEvent filled;
    fakebridge_fill_metrics(filled);
    Node plan = Plan(filled);
    size_t bytes = 0;
    long allocs = 0;
    for (auto _ : state) {
        long before = g_allocs.load();
        tinyxml2::XMLDocument doc;
        Build(doc, &doc, plan);
        // A null FILE makes the printer write to its own buffer. false selects indented output, as
        // AppendXML is called with true.
        tinyxml2::XMLPrinter printer(nullptr, false);
        doc.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
        bytes = static_cast<size_t>(printer.CStrSize());
        allocs = g_allocs.load() - before;
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_doc"] = static_cast<double>(allocs);
    state.counters["docs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Tinyxml2SameTree)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
