// HashHelper (MD5, SHA-1 and SHA-256 in one pass of 4096-byte reads through a plug-in)
// on a warm 256 MiB file through its own plug-in and on a memory plug-in, beside each
// digest alone (EVP) over a buffer in memory, measured in the same run. Baseline: the sum
// of the three digests' times per byte; the figure is HashHelper's rate against it.
#include "metainv_helpers.h"
#include "qaxd_log.h"
#include "ze_ioplugin.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The file is four times the memory buffer. MakeFile writes the 64 MiB buffer four times, while
// the memory plug-in serves only the 64 MiB buffer itself.
const size_t kFileSize = 256u << 20;
const size_t kMemorySize = 64u << 20;

std::vector<unsigned char> &Buffer()
{
    // The bytes are pseudorandom and come from a fixed-seed linear congruential generator, one
    // byte from bits 16 and up of each state. They are built once, on first use, and shared by the
    // file, the digests and the memory plug-in.
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kMemorySize);
        unsigned x = 12345;
        for (auto &b : d) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 16);
        }
        return d;
    }();
    return data;
}

std::string &FilePath()
{
    // The path stays empty until MakeFile stores the temporary file's name. main calls MakeFile
    // before any benchmark runs and unlinks the file after all of them.
    static std::string path;
    return path;
}

void MakeFile()
{
    char name[] = "/tmp/kz_bench_hash_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    const auto &b = Buffer();
    // 256 MiB divided by 64 MiB gives four writes. Any short write aborts the process.
    for (size_t done = 0; done < kFileSize; done += b.size())
        if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
            abort();
    // Warm the page cache.
    lseek(fd, 0, SEEK_SET);
    // Reading the whole file once in 1 MiB pieces warms the page cache, so BM_HashHelperFile
    // measures hashing rather than the disk.
    std::vector<char> sink(1 << 20);
    while (read(fd, sink.data(), sink.size()) > 0) {}
    close(fd);
    FilePath() = name;
}

void BM_Digest(benchmark::State &state, const char *name)
{
    const EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    const auto &b = Buffer();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        // The digest is fed 4096 bytes at a time, matching the piece size this file gives for
        // HashHelper. 64 MiB is an exact multiple of 4096, so no partial piece occurs.
        for (size_t off = 0; off < b.size(); off += 4096)
            EVP_DigestUpdate(ctx, b.data() + off, 4096);
        EVP_DigestFinal_ex(ctx, out, nullptr);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK_CAPTURE(BM_Digest, md5, "MD5")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Digest, sha1, "SHA1")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Digest, sha256, "SHA256")->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Hash aborts unless HashHelper returns 0 and reports exactly these three result flags.
const uint32_t kWanted = METAINV_RESULT_SHA1 | METAINV_RESULT_SHA256 | METAINV_RESULT_MD5;

void Hash(const char *path, ZEIOPlugIn *plugin)
{
    metadata_input_s in;
    metadata_output_s out;
    memset(&in, 0, sizeof(in));
    memset(&out, 0, sizeof(out));
    in.path = path;
    in.queryFlags = kWanted;
    // The file benchmark passes a null plug-in together with the real path. BM_HashHelperMemory
    // passes its memory plug-in and the name "memory" instead.
    MetaUtilUserData_t user = {plugin, nullptr};
    if (HashHelper(&in, &out, &user) != 0 || out.resultFlags != kWanted)
        abort();
    benchmark::DoNotOptimize(out.sha256[0]);
}

void BM_HashHelperFile(benchmark::State &state)
{
    for (auto _ : state)
        Hash(FilePath().c_str(), nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HashHelperFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Memory {
    size_t pos = 0;
};

void BM_HashHelperMemory(benchmark::State &state)
{
    Memory memory;
    ZEIOPlugIn plugin;
    memset(&plugin, 0, sizeof(plugin));
    plugin.size = ZE_IOPLUGIN_SIZE_WORD;
    plugin.context = &memory;
    // The lambdas capture nothing, so they convert to plain function pointers. This seek ignores
    // whence and treats every offset as absolute.
    plugin.cf_Seek = [](void *c, int offset, int *position, int) {
        static_cast<Memory *>(c)->pos = static_cast<size_t>(offset);
        if (position)
            *position = offset;
        return 0;
    };
    plugin.cf_Read = [](void *c, void *buffer, unsigned int length, unsigned int *count) {
        Memory *m = static_cast<Memory *>(c);
        // Each read is clamped at the buffer's end. With pos at 64 MiB minus 1000, a 4096-byte
        // request returns 1000 bytes; at the end it returns 0.
        size_t n = std::min<size_t>(length, kMemorySize - m->pos);
        memcpy(buffer, Buffer().data() + m->pos, n);
        m->pos += n;
        *count = static_cast<unsigned int>(n);
        return 0;
    };
    for (auto _ : state)
        Hash("memory", &plugin);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemorySize));
}
BENCHMARK(BM_HashHelperMemory)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // The bytes_per_second counter, derived from SetBytesProcessed, is recorded under each
            // run's name for Finalize.
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double sum = 0;
        for (const char *name : {"BM_Digest/md5", "BM_Digest/sha1", "BM_Digest/sha256"}) {
            // The stored names carry the "/min_time:1.000" suffix that MinTime(1.0) adds. If any
            // digest's rate is missing or not positive, no summary is printed.
            auto it = rates.find(std::string(name) + "/min_time:1.000");
            if (it == rates.end() || it->second <= 0)
                return;
            // The summary sums seconds per byte, and the baseline is the reciprocal of that sum.
            // For example, rates of 600, 400 and 200 MiB/s give 11/1200, so the baseline is about
            // 109.1 MiB/s.
            sum += 1.0 / it->second;
        }
        double baseline = 1.0 / sum;
        printf("\nBaseline (MD5 + SHA-1 + SHA-256 each alone, summed time per byte): %.1f MiB/s\n",
               baseline / (1 << 20));
        for (const auto &entry : rates) {
            // rfind with position 0 tests for a prefix, so only runs whose names start with
            // BM_HashHelper get a ratio line.
            if (entry.first.rfind("BM_HashHelper", 0) != 0)
                continue;
            printf("  %-36s %8.1f MiB/s  ratio %.2f (goal >= 0.90)\n", entry.first.c_str(), entry.second / (1 << 20),
                   entry.second / baseline);
        }
    }

private:
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv)
{
    qaxd_log_mask = 0; // no debug lines in the measured loop
    MakeFile();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The temporary 256 MiB file is removed after every benchmark has run.
    unlink(FilePath().c_str());
    return 0;
}
