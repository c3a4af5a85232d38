// Files per second of the engine over page-cached files, beside baselines measured in
// the same run over the same files with the same number of threads:
//   plain: open, read in 64 KiB pieces, close (what 8 parallel readers do);
//   memmem: the plain read plus a memmem of one signature over every piece.
// Each figure carries vs_plain (its files/s over the plain readers' files/s).
// Two sets of files, each read once before measuring: corpus 0, Debian's documentation
// under /usr/share/doc (at most 20,000; without it, generated files of 1 to 16 KiB);
// corpus 1, 20,000 generated small text files of 512 bytes to 4 KiB.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "novk_writer.h"
#include "zeapi.h"

namespace {

// This limit caps both Walk's result and each generated corpus at 20,000 files.
constexpr size_t kMaxFiles = 20000;

void Walk(const std::string &dir, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    // out is shared across the recursion, so the cap applies to the whole tree. lstat does not
    // follow symbolic links, so links are neither descended into nor counted. Only readable
    // regular files are kept.
    while (dirent *e = readdir(d)) {
        if (out.size() >= kMaxFiles)
            break;
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            Walk(p, out);
        else if (S_ISREG(st.st_mode) && access(p.c_str(), R_OK) == 0)
            out.push_back(p);
    }
    closedir(d);
}

std::string g_tmp;

std::vector<std::string> Generate(const std::string &dir, size_t count, size_t min, size_t spread)
{
    std::vector<std::string> out;
    mkdir(dir.c_str(), 0755);
    // The fixed seed of 1 makes every run generate the same text and the same file sizes.
    std::mt19937 rng(1);
    std::string text;
    // The text is 16,384 lowercase letters with a newline wherever i % 61 == 60, so generated
    // files look like short lines of text.
    for (int i = 0; i < 16384; i++)
        text += static_cast<char>(i % 61 == 60 ? '\n' : 'a' + rng() % 26);
    for (size_t i = 0; i < count; i++) {
        std::string p = dir + "/f" + std::to_string(i);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Each file takes n = min + rng() % spread bytes, starting at an offset below 4096. For
        // the small corpus this gives 512 to 4095 bytes.
        size_t n = min + rng() % spread;
        if (write(fd, text.data() + rng() % 4096, n) != static_cast<ssize_t>(n))
            abort();
        close(fd);
        out.push_back(p);
    }
    return out;
}

void Warm(const std::vector<std::string> &files)
{
    std::vector<char> buf(65536);
    for (const auto &p : files) {
        int fd = open(p.c_str(), O_RDONLY);
        while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {}
        if (fd >= 0)
            close(fd);
    }
}

const std::vector<std::string> &Files(int corpus = 0)
{
    // This initializer walks /usr/share/doc and always creates the temporary directory, setting
    // g_tmp. If fewer than 1000 files are found, generated files of 1 to 16 KiB replace them.
    // Anything that uses g_tmp must call Files() first.
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> out;
        Walk("/usr/share/doc", out);
        char tmpl[] = "/tmp/novk_bench.XXXXXX";
        g_tmp = mkdtemp(tmpl);
        if (out.size() < 1000)
            out = Generate(g_tmp + "/docs", kMaxFiles, 1024, 15360);
        Warm(out);
        return out;
    }();
    if (corpus == 0)
        return docs;
    // The small corpus is built only when corpus 1 is first requested. By then the docs
    // initializer above has set g_tmp.
    static const std::vector<std::string> small = [] {
        auto out = Generate(g_tmp + "/small", kMaxFiles, 512, 3584);
        Warm(out);
        return out;
    }();
    return small;
}

const std::string kNeedle = "zq-signature-0001";

// Reads one file; with memmem, looks for one signature in every piece.
bool PlainRead(const std::string &path, bool memmem_too, std::vector<char> &buf)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool hit = false;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        if (memmem_too && memmem(buf.data(), static_cast<size_t>(n), kNeedle.data(), kNeedle.size()))
            hit = true;
    close(fd);
    return hit;
}

// Files per second of plain readers with this many threads over all files (measured once).
double PlainRate(int threads, int corpus)
{
    // Rates are cached per (threads, corpus) pair under a mutex. Each pair is measured only once,
    // as the best of three rounds, even though every benchmark thread 0 asks for it.
    static std::mutex m;
    static std::map<std::pair<int, int>, double> rates;
    std::lock_guard<std::mutex> lock(m);
    auto key = std::make_pair(threads, corpus);
    if (rates.count(key))
        return rates[key];
    const auto &files = Files(corpus);
    double best = 0;
    for (int round = 0; round < 3; round++) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                std::vector<char> buf(65536);
                // Thread t reads files t, t+threads, t+2*threads and so on. For example, with 8
                // threads, thread 3 reads files 3, 11, 19 and onward.
                for (size_t i = static_cast<size_t>(t); i < files.size(); i += static_cast<size_t>(threads))
                    benchmark::DoNotOptimize(PlainRead(files[i], false, buf));
            });
        for (auto &p : pool)
            p.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The baseline is the best of the three rounds in files per second. For example, 20,000
        // files in 0.25 s gives 80,000.
        best = std::max(best, files.size() / s);
    }
    return rates[key] = best;
}

// The plug-in the full scan builds: the context is the descriptor.
int GetSize(void *c, int *size)
{
    struct stat st;
    if (fstat(static_cast<int>(reinterpret_cast<intptr_t>(c)), &st) != 0)
        return -1;
    *size = static_cast<int>(st.st_size);
    return 0;
}
int Seek(void *c, int offset, int *position, int whence)
{
    off_t at = lseek(static_cast<int>(reinterpret_cast<intptr_t>(c)), offset, whence);
    if (at < 0)
        return -1;
    *position = static_cast<int>(at);
    return 0;
}
int Read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buffer, length);
    if (n < 0)
        return -1;
    *count = static_cast<unsigned>(n);
    return 0;
}

struct Engine {
    ZEHANDLE parent = nullptr, engine = nullptr;
    // Signature 0 starts with kNeedle, which is already 17 bytes, so it gets no padding. Every
    // other signature is 16 random bytes. The generator is seeded with the signature count, so
    // each pattern set is the same on every run.
    explicit Engine(size_t signatures)
    {
        std::vector<novk_writer::Sig> sigs;
        std::mt19937 rng(static_cast<unsigned>(signatures));
        for (size_t i = 0; i < signatures; i++) {
            std::string bytes = i == 0 ? kNeedle : "";
            while (bytes.size() < 16)
                bytes += static_cast<char>(rng());
            sigs.push_back({"Bench_" + std::to_string(i), bytes});
        }
        // Files() is called first so that g_tmp is set before the pattern directory is built under
        // it.
        Files();
        std::string dir = g_tmp + "/ptn" + std::to_string(signatures);
        mkdir(dir.c_str(), 0755);
        novk_writer::WritePattern(dir, "qxp$sig.", 1, 1, 0, sigs);
        // A parent instance reads the pattern files from dir, and a nonzero result aborts. The
        // engine instance then calls ZEReadVirusPattern with the parent as its second argument,
        // the same way ScanOne treats each child.
        ZEInit(0, "QAX", nullptr, &parent);
        ZESetPatternPath(parent, dir.c_str());
        if (ZEReadVirusPattern(parent, nullptr, "qxp$sig.", nullptr) != 0)
            abort();
        ZEInit(0, "QAX", nullptr, &engine);
        ZEReadVirusPattern(engine, parent, nullptr, nullptr);
        // The callback always returns 0.
        ZESetProcessFileCallBackFunc(engine, [](ZEHANDLE, ZEPFCB *, uint32_t, int32_t *) { return 0; });
    }
};

Engine &EngineOf(size_t signatures)
{
    // Both engines are built together on the first call. An argument of 1 selects the
    // single-signature engine; any other value gets the 10,000-signature engine.
    static Engine one(1), many(10000);
    return signatures == 1 ? one : many;
}

// One file as scan control scans it: a child instance, the plug-in, the scan.
void ScanOne(ZEHANDLE engine, const std::string &path)
{
    // The descriptor must stay open until the scan ends, because the plug-in reads through it. The
    // resource is therefore closed first, then the child is quit, and the descriptor is closed
    // last.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ZEIOPlugIn io = {ZE_IOPLUGIN_SIZE_WORD,
                     reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                     GetSize,
                     Seek,
                     Read,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
    ZEHANDLE child;
    ZEInit(0, "QAX", engine, &child);
    ZEReadVirusPattern(child, engine, nullptr, nullptr);
    ZE_RESOURCE_HANDLE *h;
    if (ZEOpenResource(&io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &h) == 0) {
        RESOURCE r = {const_cast<char *>(path.c_str()), const_cast<char *>(path.c_str()), h, ZE_RESOURCE_IOPLUGIN, 0};
        ZEScanResource(child, &r, nullptr);
        ZECloseResource(h);
    }
    ZEQuit(child);
    close(fd);
}

void Partition(benchmark::State &state, int corpus, const std::function<void(const std::string &)> &each)
{
    // Only thread 0 fetches the baseline, and it does so before its own clock starts, so files_s
    // does not include it.
    double baseline = state.thread_index() == 0 ? PlainRate(state.threads(), corpus) : 0;
    const auto &files = Files(corpus);
    size_t t = static_cast<size_t>(state.thread_index()), n = static_cast<size_t>(state.threads());
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    for (auto _ : state) {
        // Each thread takes every n-th file starting at its own index. done still adds the whole
        // corpus per iteration, so thread 0's figure counts a full pass as files.size() files.
        for (size_t i = t; i < files.size(); i += n)
            each(files[i]);
        done += files.size();
    }
    if (t == 0) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // For example, 20,000 files in 0.5 s give files_s = 40,000. Against a plain rate of
        // 80,000, vs_plain is 0.5.
        state.counters["files_s"] = done / s;
        state.counters["plain_files_s"] = baseline;
        state.counters["vs_plain"] = done / s / baseline;
    }
}

void BM_Plain(benchmark::State &state)
{
    // Each benchmark thread allocates its own 64 KiB buffer, so the threads share no read buffer.
    std::vector<char> buf(65536);
    Partition(state, static_cast<int>(state.range(0)),
              [&](const std::string &p) { benchmark::DoNotOptimize(PlainRead(p, false, buf)); });
}

void BM_Memmem(benchmark::State &state)
{
    std::vector<char> buf(65536);
    Partition(state, static_cast<int>(state.range(0)),
              [&](const std::string &p) { benchmark::DoNotOptimize(PlainRead(p, true, buf)); });
}

// Arguments: signatures, corpus.
void BM_Novk(benchmark::State &state)
{
    // range(0) picks the engine by signature count, and range(1) picks the corpus.
    ZEHANDLE engine = EngineOf(static_cast<size_t>(state.range(0))).engine;
    Partition(state, static_cast<int>(state.range(1)), [&](const std::string &p) { ScanOne(engine, p); });
}

// The argument selects corpus 0 or 1, and each runs with 1 and 8 threads so it lines up with
// PlainRate's cached baselines.
BENCHMARK(BM_Plain)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memmem)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Novk)
    ->Args({1, 0})
    ->Args({10000, 0})
    ->Args({1, 1})
    ->Args({10000, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
