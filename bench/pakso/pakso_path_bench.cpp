// Path lookups of the store beside the same lookups written by hand with tinyxml2 and with
// ixml's own calls on the same document, and pakso_set with pakso_flush beside writing,
// syncing and renaming the same bytes, on documents of 1,000 and 20,000 elements.
//
// The document: modules <module name="mK" size="K"> each holding four
// <param name="pJ" value="10K+J"/>; lookups aim at the last module so every one walks
// the whole document:
//   plain:  module/param                       (all 4/5 of the elements, counted)
//   attr:   module[@size=K]/@name              (an attribute comparison)
//   nested: module[param[@value=10K+3]]/@name  (a nested child predicate)
#include "pakso.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tinyxml2.h>
#include <unistd.h>

namespace {

// Each module is five elements, one <module> and four <param>; 1,000 elements give 200 modules,
// and integer division drops any remainder.
int modules(int elements) { return elements / 5; }

// Module m has size m and params whose values run from 10m to 10m+3, so every value is unique.
std::string document(int elements)
{
    std::string t = "<cfg>";
    for (int m = 0; m < modules(elements); ++m) {
        t += "<module name=\"m" + std::to_string(m) + "\" size=\"" + std::to_string(m) + "\">";
        for (int p = 0; p < 4; ++p) {
            t += "<param name=\"p" + std::to_string(p) + "\" value=\"" + std::to_string(m * 10 + p) + "\"/>";
        }
        t += "</module>";
    }
    return t + "</cfg>";
}

enum Lookup { kPlain, kAttr, kNested };

// k is the last module's index: with 1,000 elements k = 199, giving module[@size=199]/@name and
// module[param[@value=1993]]/@name.
std::string path(int lookup, int elements)
{
    int k = modules(elements) - 1;
    switch (lookup) {
    case kPlain: return "module/param";
    case kAttr: return "module[@size=" + std::to_string(k) + "]/@name";
    default: return "module[param[@value=" + std::to_string(k * 10 + 3) + "]]/@name";
    }
}

void pakso_lookup(benchmark::State &state)
{
    int lookup = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    pakso_handle *h = pakso_open(nullptr, 2);
    pakso_load(h, document(n).c_str());
    std::string p = path(lookup, n);
    // The attribute and nested lookups must both find the last module's name, "m199" for 1,000
    // elements; a different or missing answer stops the benchmark.
    std::string want = "m" + std::to_string(modules(n) - 1);
    for (auto _ : state) {
        if (lookup == kPlain) {
            // The plain lookup only counts matches; its result is kept from being optimized away
            // but not checked.
            benchmark::DoNotOptimize(pakso_cnt(h, p.c_str()));
        } else {
            const char *out = nullptr;
            pakso_get(h, &out, 0, p.c_str());
            if (!out || want != out) {
                state.SkipWithError("wrong answer");
                break;
            }
        }
    }
    pakso_close(h);
}

void tinyxml2_lookup(benchmark::State &state)
{
    int lookup = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    tinyxml2::XMLDocument doc;
    std::string text = document(n);
    doc.Parse(text.c_str());
    int k = modules(n) - 1;
    for (auto _ : state) {
        const tinyxml2::XMLElement *root = doc.RootElement();
        const char *found = nullptr;
        int count = 0;
        // Visits every module even after a match, so the hand-written walk covers the whole
        // document just as the path lookup does.
        for (const auto *m = root->FirstChildElement("module"); m; m = m->NextSiblingElement("module")) {
            if (lookup == kPlain) {
                for (const auto *p = m->FirstChildElement("param"); p; p = p->NextSiblingElement("param")) {
                    ++count;
                }
            } else if (lookup == kAttr) {
                const char *s = m->Attribute("size");
                // strtol with base 0 reads these decimal values; only the first matching module's
                // name is kept.
                if (!found && s && strtol(s, nullptr, 0) == k) {
                    found = m->Attribute("name");
                }
            } else {
                // Stops scanning a module's params once a match is found; later modules are still
                // visited but not searched.
                for (const auto *p = m->FirstChildElement("param"); p && !found; p = p->NextSiblingElement("param")) {
                    const char *v = p->Attribute("value");
                    if (v && strtol(v, nullptr, 0) == k * 10 + 3) {
                        found = m->Attribute("name");
                    }
                }
            }
        }
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(found);
    }
}

// Returns n itself or its first following sibling that is an element with the given name, skipping
// text and other nodes; null when none is left.
IXML_Node *next_named(IXML_Node *n, const char *name)
{
    while (n && !(ixmlNode_getNodeType(n) == eELEMENT_NODE && strcmp(ixmlNode_getNodeName(n), name) == 0)) {
        n = ixmlNode_getNextSibling(n);
    }
    return n;
}

void ixml_lookup(benchmark::State &state)
{
    int lookup = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    std::string text = document(n);
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx(text.c_str(), &doc) != 0) {
        state.SkipWithError("ixml could not parse");
        return;
    }
    int k = modules(n) - 1;
    char size_attr[] = "size";
    char name_attr[] = "name";
    char value_attr[] = "value";
    for (auto _ : state) {
        // The document node's first child is taken as the <cfg> root.
        IXML_Node *root = ixmlNode_getFirstChild(&doc->n);
        const char *found = nullptr;
        int count = 0;
        for (IXML_Node *m = next_named(ixmlNode_getFirstChild(root), "module"); m;
             m = next_named(ixmlNode_getNextSibling(m), "module")) {
            // The cast is sound because next_named returns only element nodes.
            auto *me = reinterpret_cast<IXML_Element *>(m);
            if (lookup == kPlain) {
                for (IXML_Node *p = next_named(ixmlNode_getFirstChild(m), "param"); p;
                     p = next_named(ixmlNode_getNextSibling(p), "param")) {
                    ++count;
                }
            } else if (lookup == kAttr) {
                const char *s = ixmlElement_getAttribute(me, size_attr);
                if (!found && s && strtol(s, nullptr, 0) == k) {
                    found = ixmlElement_getAttribute(me, name_attr);
                }
            } else {
                for (IXML_Node *p = next_named(ixmlNode_getFirstChild(m), "param"); p && !found;
                     p = next_named(ixmlNode_getNextSibling(p), "param")) {
                    const char *v = ixmlElement_getAttribute(reinterpret_cast<IXML_Element *>(p), value_attr);
                    if (v && strtol(v, nullptr, 0) == k * 10 + 3) {
                        found = ixmlElement_getAttribute(me, name_attr);
                    }
                }
            }
        }
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(found);
    }
    ixmlNode_free_PK(&doc->n);
}

// mkdtemp fills in the name in place through &d[0]; if it fails the benchmark uses /tmp itself.
std::string temp_dir()
{
    std::string d = "/tmp/pakso-bench-XXXXXX";
    return mkdtemp(&d[0]) ? d : std::string("/tmp");
}

// The document is written to a file, the store opens that file, and each iteration sets one
// attribute on the last module and flushes it to disk.
void pakso_set_flush(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::string dir = temp_dir();
    std::string file = dir + "/s.xml";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string text = document(n);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the store file");
        return;
    }
    close(fd);
    pakso_handle *h = pakso_open(file.c_str(), 2);
    std::string p = "module[@size=" + std::to_string(modules(n) - 1) + "]/@flag";
    int i = 0;
    for (auto _ : state) {
        // Values cycle 0 to 9, so each set differs from the one just before it.
        std::string v = std::to_string(i++ % 10);
        if (pakso_set(h, v.c_str(), p.c_str()) != 0 || pakso_flush(h) != 0) {
            state.SkipWithError("set or flush failed");
            break;
        }
    }
    pakso_close(h);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// The same bytes (the printed document) written to a new file, synced, renamed over the
// old one, and the folder synced.
void write_sync_rename(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    pakso_handle *h = pakso_open(nullptr, 2);
    pakso_load(h, document(n).c_str());
    // Printed once before the loop, so the iterations time only the file writes, syncs and rename.
    char *printed = pakso_print(h);
    size_t len = strlen(printed);
    std::string dir = temp_dir();
    std::string file = dir + "/s.xml";
    std::string tmp = dir + "/.s.xml.tmp";
    for (auto _ : state) {
        // Every iteration truncates and rewrites the temporary file, syncs it, closes it, renames
        // it over s.xml and then syncs the folder so the rename itself is made durable; any
        // failing step ends the benchmark.
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool ok = fd >= 0 && write(fd, printed, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
        close(fd);
        ok = ok && rename(tmp.c_str(), file.c_str()) == 0;
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ok = ok && dfd >= 0 && fsync(dfd) == 0;
        close(dfd);
        if (!ok) {
            state.SkipWithError("write, sync or rename failed");
            break;
        }
    }
    free(printed);
    pakso_close(h);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Every lookup kind paired with each document size: six runs per benchmark, in microseconds.
void lookups(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"lookup", "elements"});
    for (int l : {kPlain, kAttr, kNested}) {
        for (int n : {1000, 20000}) {
            b->Args({l, n});
        }
    }
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

// The same six argument pairs for all three lookup styles, so each pair is directly comparable.
BENCHMARK(pakso_lookup)->Apply(lookups);
BENCHMARK(tinyxml2_lookup)->Apply(lookups);
BENCHMARK(ixml_lookup)->Apply(lookups);
// The store's set and flush, against the hand-written write, sync and rename of the same bytes
// below.
BENCHMARK(pakso_set_flush)->ArgName("elements")->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(write_sync_rename)->ArgName("elements")->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
