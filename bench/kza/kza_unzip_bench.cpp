// Installing a plug-in package through the agent core's checked Unzip, beside Debian's
// `unzip -q` and a plain libzip extraction of the same archives, in the same run.
// Archives: 2,000 small files (about 2 KiB each) and one file of 200 MB, deflated, made
// once under build/bench-data/kza/.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zip.h>

#include "kz_test_env.h"
#include "kza_core_app.h"

extern char **environ;

namespace {

const std::string kBenchData = KzBuildPath("bench-data");
const std::string kData = kBenchData + "/kza";

// Makes n bytes drawn from the 64-character alphabet, picked by six bits of the generator state.
// Every position with i % 64 == 63 gets a newline, so each line holds 63 characters. The same seed
// gives the same text.
std::string Text(size_t n, uint32_t seed)
{
    // Text-like bytes (64 letters, lines) that deflate about as well as scripts do.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _";
    std::string s(n, ' ');
    uint32_t x = seed * 2654435761U + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525U + 1013904223U;
        s[i] = (i % 64 == 63) ? '\n' : alphabet[(x >> 24) & 63];
    }
    return s;
}

// An archive already readable at path is reused as is. Otherwise the archive is written to path
// plus .new and renamed into place, so an interrupted run leaves nothing under the final name.
void Make(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files)
{
    if (access(path.c_str(), R_OK) == 0)
        return;
    std::string tmp = path + ".new";
    int err = 0;
    zip_t *z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto &f : files) {
        zip_source_t *src = zip_source_buffer(z, f.second.data(), f.second.size(), 0);
        zip_int64_t idx = zip_file_add(z, f.first.c_str(), src, 0);
        // The high 16 bits of the external attributes carry the Unix mode: a regular file with
        // permissions 644.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, (0100644U) << 16);
    }
    if (zip_close(z) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    rename(tmp.c_str(), path.c_str());
}

// Both archives are function-local statics, so the first call builds both whichever one is asked
// for. Later calls return the cached paths.
const std::string &Archive(bool big)
{
    static const std::string small = [] {
        mkdir(kBenchData.c_str(), 0755);
        mkdir(kData.c_str(), 0755);
        std::string p = kData + "/small-2000.kzp";
        std::vector<std::pair<std::string, std::string>> files;
        // Entry i goes to plugin/d(i/100)/f(i).lua with 1024 + (i*37) % 2048 bytes. For example, i
        // = 250 gives plugin/d2/f250.lua with 1024 + 1058 = 2082 bytes. Sizes span 1024 to 3071.
        for (int i = 0; i < 2000; i++)
            files.emplace_back("plugin/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".lua",
                               Text(1024 + (i * 37) % 2048, static_cast<uint32_t>(i)));
        Make(p, files);
        return p;
    }();
    static const std::string large = [] {
        mkdir(kBenchData.c_str(), 0755);
        mkdir(kData.c_str(), 0755);
        std::string p = kData + "/large-200mb.kzp";
        if (access(p.c_str(), R_OK) != 0)
            Make(p, {{"plugin/large.bin", Text(200U << 20, 7)}});
        return p;
    }();
    return big ? large : small;
}

void RemoveTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

// Deletes and recreates the destination, so each extraction writes into an empty tree.
std::string FreshDest()
{
    std::string d = kData + "/dest";
    RemoveTree(d);
    mkdir(d.c_str(), 0755);
    return d;
}

// The reported byte count is exact for the large archive. For the small one, 2000 × 2048 =
// 4,096,000 is near the sum of its entry sizes, which average about 2 KiB.
uint64_t Bytes(bool big) { return big ? (200ULL << 20) : 2000ULL * 2048; }

// The per-entry callback passed to Unzip returns true for every entry and does nothing else.
bool Extract(void *, const KzaCore::ZipEntry *, const wxString &) { return true; }

void BM_KzaUnzip(benchmark::State &state)
{
    bool big = state.range(0) != 0;
    const std::string &arch = Archive(big);
    for (auto _ : state) {
        // Clearing the destination is kept out of the measured time, so only the extraction
        // counts.
        state.PauseTiming();
        std::string dest = FreshDest();
        state.ResumeTiming();
        if (!KzaCore::Unzip(wxString::FromUTF8(arch.c_str()), wxString::FromUTF8(dest.c_str()), Extract, nullptr))
            state.SkipWithError("Unzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(big)));
}

void BM_UnzipProgram(benchmark::State &state)
{
    bool big = state.range(0) != 0;
    const std::string &arch = Archive(big);
    for (auto _ : state) {
        state.PauseTiming();
        std::string dest = FreshDest();
        state.ResumeTiming();
        // -o overwrites without asking and -q silences the listing.
        std::vector<std::string> args = {"/usr/bin/unzip", "-q", "-o", arch, "-d", dest};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(big)));
}

// libzip without any check: create folders, write each entry where its name says.
void BM_LibzipPlain(benchmark::State &state)
{
    bool big = state.range(0) != 0;
    const std::string &arch = Archive(big);
    // One 64 KiB copy buffer, static so it is not allocated again on each run.
    static std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        state.PauseTiming();
        std::string dest = FreshDest();
        state.ResumeTiming();
        int err = 0;
        zip_t *z = zip_open(arch.c_str(), ZIP_RDONLY, &err);
        zip_int64_t n = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < n; i++) {
            std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
            std::string path = dest + "/" + name;
            // Creates each parent folder in turn, starting after dest/. For plugin/d2/f250.lua it
            // makes dest/plugin and then dest/plugin/d2, but never a folder with the file's own
            // name.
            for (size_t p = dest.size() + 1; (p = path.find('/', p)) != std::string::npos; p++)
                mkdir(path.substr(0, p).c_str(), 0755);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            zip_file_t *zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
            zip_int64_t r;
            while ((r = zip_fread(zf, buf.data(), buf.size())) > 0)
                if (write(fd, buf.data(), static_cast<size_t>(r)) != r)
                    state.SkipWithError("write failed");
            zip_fclose(zf);
            close(fd);
        }
        // The archive was opened read-only, so zip_discard closes it without writing anything.
        zip_discard(z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(big)));
}

} // namespace

// Arg 0 extracts the small archive and 1 the large one.
BENCHMARK(BM_KzaUnzip)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipProgram)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibzipPlain)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
