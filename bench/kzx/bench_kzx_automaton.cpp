// The pattern automaton over real text shipped by Debian (licence texts and package
// documentation, repeated to 64 MB), with 1, 100 and 10,000 patterns taken from it:
//  - the table walk (what the driver does per payload byte) beside memmem for one
//    pattern and `grep -F -c -f` on the same file for many, in the same run;
//  - building the automata of generated rule documents of 10,000 and 100,000 patterns
//    (expat parse, the rule patterns parsed into their tags, every tag's tables) beside
//    expat parsing the same document alone; trie nodes, the builder's bytes per node beside
//    what 256 links per node would take, and the peak resident memory of the build
//    (measured in a child process of its own).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <expat.h>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ac_build.h"
#include "cfg_driver.h"
#include "cfg_pattern.h"
#include "kzx_walk.h"

namespace {

constexpr size_t kCorpusBytes = 64u << 20;

void collect(const std::string &dir, std::vector<std::string> &files)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            collect(path, files);
        else if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (4 << 20))
            files.push_back(path);
    }
    closedir(d);
}

// Text files only: no NUL byte and no compressed member.
bool read_text(const std::string &path, std::string &out)
{
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
        return false;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    (void)fclose(fp);
    if (s.find('\0') != std::string::npos)
        return false;
    out += s;
    return true;
}

struct Corpus {
    std::string text;    // 64 MB
    size_t distinct = 0; // bytes before repetition
    std::string path;    // the same bytes in a file, for grep
};

const Corpus &corpus()
{
    static Corpus c = [] {
        Corpus k;
        std::vector<std::string> files;
        collect("/usr/share/common-licenses", files);
        collect("/usr/share/doc", files);
        std::sort(files.begin(), files.end());
        std::string all;
        for (const std::string &f : files) {
            if (all.size() >= kCorpusBytes / 2)
                break;
            read_text(f, all);
        }
        if (all.empty())
            all = "no Debian text found on this machine\n";
        k.distinct = all.size();
        while (k.text.size() < kCorpusBytes)
            k.text += all;
        k.text.resize(kCorpusBytes);
        char tmpl[] = "/tmp/kzx_corpus_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            k.path = tmpl;
            size_t at = 0;
            while (at < k.text.size()) {
                ssize_t w = write(fd, k.text.data() + at, k.text.size() - at);
                if (w <= 0)
                    break;
                at += static_cast<size_t>(w);
            }
            close(fd);
        }
        return k;
    }();
    return c;
}

// n distinct patterns of 5 to 16 bytes from the distinct part of the corpus, on one line
// each (grep reads its patterns by line) and without the pattern language's escapes.
std::vector<std::string> patterns_from_text(size_t n, uint32_t seed)
{
    const Corpus &c = corpus();
    std::mt19937 rng(seed);
    std::set<std::string> seen;
    std::vector<std::string> out;
    const std::string &t = c.text;
    for (int tries = 0; out.size() < n && tries < 100 * static_cast<int>(n) + 1000; tries++) {
        size_t len = 5 + rng() % 12;
        if (c.distinct <= len)
            break;
        size_t at = rng() % (c.distinct - len);
        std::string p = t.substr(at, len);
        if (p.find_first_of("\n\r\\|\"&<>") != std::string::npos || !seen.insert(p).second)
            continue;
        bool printable = std::all_of(p.begin(), p.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
        if (printable)
            out.push_back(p);
    }
    return out;
}

// One tag's automaton from literal patterns (every pattern one rule).
struct TagBuild {
    std::string pool = std::string(1, '\x1c');
    std::vector<kzx_rule> rules;
    ac_builder builder;
    ac_tables tables;
    kzx_tagauto ta {};
    size_t builder_bytes = 0;

    void add(const std::string &p)
    {
        kzx_rule r {};
        r.pat = static_cast<uint32_t>(pool.size());
        r.len = static_cast<uint8_t>(p.size());
        r.code = static_cast<uint32_t>(rules.size());
        pool += p;
        rules.push_back(r);
    }
    int build(int tag)
    {
        std::vector<uint32_t> counter_rule(8192, 0);
        ac_context ctx;
        ctx.tag = tag;
        ac_tag_input in;
        in.counters.rules = rules.data();
        in.counters.nrules = static_cast<int>(rules.size());
        in.counters.counter_rule = counter_rule.data();
        in.counters.ncounter_rule = counter_rule.size();
        in.pool = pool.data();
        in.poolsize = pool.size();
        // Build in the steps of ac_build_tag to see the builder at its largest.
        ac_reset(&builder);
        for (const kzx_rule &r : rules)
            addpattern1(&builder, reinterpret_cast<const uint8_t *>(pool.data()) + r.pat, r.len, &r);
        add_faillinks(&builder);
        optimizepattern(&builder);
        builder_bytes = ac_builder_bytes(&builder);
        int rc = compilepattern(&ctx, &builder, &ta, &tables);
        if (ac_number_counters(&ctx, &in.counters, &ta, &tables) < 0)
            rc = -1;
        return rc;
    }
    size_t table_bytes() const
    {
        kzx_tagsizes sz;
        kzx_tag_table_sizes(&ta, &sz);
        return sz.total;
    }
};

TagBuild &tag_for(size_t n)
{
    static TagBuild builds[3];
    TagBuild &b = builds[n == 1 ? 0 : n == 100 ? 1 : 2];
    if (b.rules.empty()) {
        for (const std::string &p : patterns_from_text(n, 47))
            b.add(p);
        if (b.build(0) != 0) {
            (void)fprintf(stderr, "bench_kzx_automaton: the automaton of %zu patterns was refused\n", n);
            exit(1);
        }
        std::string problem = kzx_walk_validate(&b.ta);
        if (!problem.empty()) {
            (void)fprintf(stderr, "bench_kzx_automaton: %s\n", problem.c_str());
            exit(1);
        }
    }
    return b;
}

void BM_Walk(benchmark::State &state)
{
    const Corpus &c = corpus();
    TagBuild &b = tag_for(static_cast<size_t>(state.range(0)));
    uint64_t matches = 0;
    for (auto _ : state) {
        uint64_t n = 0;
        kzx_walk(&b.ta, 0, reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), 0,
                 [&](uint64_t, uint32_t) { n++; });
        matches = n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
    state.counters["patterns"] = static_cast<double>(b.rules.size());
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["states"] = b.ta.total_states;
    state.counters["dense"] = b.ta.ndense;
    state.counters["table_MB"] = static_cast<double>(b.table_bytes()) / (1 << 20);
    state.counters["corpus_MB"] = static_cast<double>(c.distinct) / (1 << 20);
}
BENCHMARK(BM_Walk)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

// Baseline for one pattern: every occurrence with memmem (case-sensitive).
void BM_Memmem(benchmark::State &state)
{
    const Corpus &c = corpus();
    const std::string p = tag_for(1).pool.substr(1);
    uint64_t matches = 0;
    for (auto _ : state) {
        uint64_t n = 0;
        const char *at = c.text.data();
        const char *end = at + c.text.size();
        while (const void *m = memmem(at, static_cast<size_t>(end - at), p.data(), p.size())) {
            n++;
            at = static_cast<const char *>(m) + 1;
        }
        matches = n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond)->MinTime(2);

// Baseline for many patterns: grep -F -c -f on the same file (a process per run).
void BM_GrepF(benchmark::State &state)
{
    const Corpus &c = corpus();
    TagBuild &b = tag_for(static_cast<size_t>(state.range(0)));
    char tmpl[] = "/tmp/kzx_patterns_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || c.path.empty()) {
        state.SkipWithError("no temporary files");
        return;
    }
    std::string list;
    for (const kzx_rule &r : b.rules)
        list += b.pool.substr(r.pat, r.len) + "\n";
    if (write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size()))
        state.SkipWithError("short write");
    close(fd);
    std::string cmd = std::string("LC_ALL=C grep -F -c -f ") + tmpl + " " + c.path;
    double lines = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            state.SkipWithError("popen");
            break;
        }
        char out[64] = {0};
        if (!fgets(out, sizeof out, p))
            out[0] = 0;
        (void)pclose(p);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        lines = atof(out);
    }
    unlink(tmpl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
    state.counters["matching_lines"] = lines;
}
BENCHMARK(BM_GrepF)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- compile time of generated documents ----

// A rule document with n rules, each a pattern of printable text, spread over the
// pattern tags so that no tag grows beyond what one-way entries can address.
const std::string &document(size_t n)
{
    static std::string docs[2];
    std::string &d = docs[n == 10000 ? 0 : 1];
    if (d.empty()) {
        std::mt19937 rng(11);
        std::vector<std::string> pats = patterns_from_text(n, 1000 + static_cast<uint32_t>(n));
        d = "<?xml version=\"1.0\"?>\n<FilterSet>\n";
        size_t per_filter = 50;
        const int ntags = n > 20000 ? 8 : 1;
        for (size_t i = 0; i < pats.size(); i++) {
            if (i % per_filter == 0) {
                if (i)
                    d += "</payloadfilter>\n";
                d += "<payloadfilter name=\"f" + std::to_string(i / per_filter) + "\">\n";
            }
            d += "<rule pat=\"" + pats[i] + "\" tag=\"" + std::to_string(i % ntags) + "\">log \"hit\"</rule>\n";
        }
        d += "</payloadfilter>\n</FilterSet>\n";
    }
    return d;
}

// What the compiler does with a rule element until the payload language is in: the
// pattern attribute parsed into the element's tag (segments, escapes, classes), the rule
// committed.
void XMLCALL rule_start(void *user, const XML_Char *name, const XML_Char **attrs)
{
    auto *p = static_cast<pinfo *>(user);
    if (strcmp(name, "rule") != 0)
        return;
    const char *pat = nullptr;
    int tag = 0;
    for (int i = 0; attrs[i]; i += 2) {
        if (strcmp(attrs[i], "pat") == 0)
            pat = attrs[i + 1];
        else if (strcmp(attrs[i], "tag") == 0)
            tag = atoi(attrs[i + 1]) & 15;
    }
    if (!pat)
        return;
    kzx_tagblock &tb = p->tags[tag];
    while (tb.rules.n <= tb.committed)
        tb.rules.add();
    tb.rules[tb.committed] = kzx_rule {};
    tb.rules[tb.committed].code = static_cast<uint32_t>(tb.committed);
    (void)kzx_rule_pattern(p, tag, pat, strlen(pat));
    tb.committed++;
}

void XMLCALL count_start(void *user, const XML_Char *, const XML_Char **) { ++*static_cast<long *>(user); }

struct CompileFigures {
    double seconds = 0;
    double parse_seconds = 0; // expat and the pattern parser
    double nodes = 0;
    double builder_bytes = 0;
    double table_bytes = 0;
    double peak_rss_kb = 0;
    double start_rss_kb = 0; // what the child inherited when it started
    int rc = 0;
};

double rss_kb_now()
{
    FILE *fp = fopen("/proc/self/status", "r");
    double kb = 0;
    char line[256];
    while (fp && fgets(line, sizeof line, fp))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = atof(line + 6);
    if (fp)
        (void)fclose(fp);
    return kb;
}

// Parses the document (rule patterns through the compiler's pattern parser) and builds
// every tag's automaton; the builder's size is taken at its peak for each tag (summed
// over the tags: bytes per node).
CompileFigures compile_document(const std::string &doc)
{
    CompileFigures f;
    auto t0 = std::chrono::steady_clock::now();
    static FILE *devnull = fopen("/dev/null", "w");
    static pinfo p;
    static kzx_fset fs;
    p.fset = &fs;
    p.opt.err = devnull ? devnull : stderr;
    XML_Parser xp = XML_ParserCreate(nullptr);
    XML_SetUserData(xp, &p);
    XML_SetStartElementHandler(xp, rule_start);
    if (XML_Parse(xp, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK || p.nerrors)
        f.rc = -1;
    XML_ParserFree(xp);
    f.parse_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The pattern build, tag by tag as kzx_build_patterns runs it, with the builder measured
    // at its peak.
    static ac_builder builder;
    static ac_tables tables[KZX_NTAGS];
    for (int t = 0; t < KZX_NTAGS; t++) {
        kzx_tagblock &tb = p.tags[t];
        if (!tb.committed)
            continue;
        ac_context ctx;
        ctx.tag = t;
        ac_counter_input ci;
        ci.rules = tb.rules.v;
        ci.nrules = tb.committed;
        ci.ncounters = tb.ncounters;
        ac_reset(&builder);
        for (int i = 0; i < tb.committed; i++) {
            const uint8_t *bytes;
            size_t length;
            if (ac_literal(&tb.rules[i], p.pool.v, static_cast<size_t>(p.pool.n), &bytes, &length))
                addpattern1(&builder, bytes, length, &tb.rules[i]);
        }
        // The builder peaks either with the insertion hash or with the merged lists.
        size_t peak = ac_builder_bytes(&builder);
        add_faillinks(&builder);
        optimizepattern(&builder);
        peak = std::max(peak, ac_builder_bytes(&builder));
        f.builder_bytes += static_cast<double>(peak);
        f.nodes += static_cast<double>(builder.nodes.size());
        kzx_tagauto &ta = fs.tag[t];
        if (compilepattern(&ctx, &builder, &ta, &tables[t]) < 0 || ac_number_counters(&ctx, &ci, &ta, &tables[t]) < 0)
            f.rc = -1;
        kzx_tagsizes sz;
        kzx_tag_table_sizes(&ta, &sz);
        f.table_bytes += static_cast<double>(sz.total);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

// The compilation in a child process, so its peak resident memory is its own.
CompileFigures compile_in_child(const std::string &doc)
{
    int pipefd[2];
    CompileFigures f;
    if (pipe(pipefd) != 0) {
        f.rc = -1;
        return f;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        const double start_rss = rss_kb_now();
        CompileFigures c = compile_document(doc);
        c.start_rss_kb = start_rss;
        ssize_t w = write(pipefd[1], &c, sizeof c);
        _exit(w == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(pipefd[1]);
    ssize_t r = pid > 0 ? read(pipefd[0], &f, sizeof f) : -1;
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    if (pid > 0)
        (void)wait4(pid, &status, 0, &ru);
    if (r != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        f.rc = -1;
    f.peak_rss_kb = static_cast<double>(ru.ru_maxrss);
    return f;
}

void BM_CompileDocument(benchmark::State &state)
{
    const std::string &doc = document(static_cast<size_t>(state.range(0)));
    CompileFigures f;
    for (auto _ : state) {
        f = compile_in_child(doc);
        if (f.rc != 0) {
            state.SkipWithError("the compilation failed");
            break;
        }
        state.SetIterationTime(f.seconds);
    }
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
    state.counters["parse_ms"] = f.parse_seconds * 1000;
    state.counters["nodes"] = f.nodes;
    state.counters["bytes_per_node"] = f.nodes ? f.builder_bytes / f.nodes : 0;
    // The plain builder: 256 eight-byte links per node plus its other fields.
    state.counters["plain_bytes_per_node"] = 256 * 8 + 64;
    state.counters["plain_MB"] = f.nodes * (256 * 8 + 64) / (1 << 20);
    state.counters["tables_MB"] = f.table_bytes / (1 << 20);
    // Peak resident memory of the compiling process, less what it inherited at the fork.
    state.counters["peak_rss_MB"] = (f.peak_rss_kb - f.start_rss_kb) / 1024;
}
BENCHMARK(BM_CompileDocument)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: expat parsing the same document alone (one count per element).
void BM_ExpatOnly(benchmark::State &state)
{
    const std::string &doc = document(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        long elements = 0;
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &elements);
        XML_SetStartElementHandler(p, count_start);
        if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("XML error");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(elements);
    }
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_ExpatOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (!corpus().path.empty())
        unlink(corpus().path.c_str());
    benchmark::Shutdown();
    return 0;
}
