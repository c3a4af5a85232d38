// Full read and verification of a 50 MB compiled filter file (unscramble, marks,
// pointer fix-up, SHA-1) beside the baseline: an EVP SHA-1 of the same bytes. The read
// cannot be faster than its hash; the ratio shows what the rest costs.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "kzx_format.h"

namespace {

// A configuration whose bulk is 50 MB of rule-machine instructions.
const std::string &image()
{
    // The image is built once, on the first call, inside a function-local static initializer. Both
    // benchmarks therefore share the same bytes, and building them is never timed.
    static const std::string bytes = [] {
        const uint32_t key[9] = {0x4b5a5844, 0x65764b65, 0x79303031, 0x9e3779b9, 0x7f4a7c15,
                                 0xf39cc060, 0x5cedc834, 0x1082276b, 0xd0c4f8b5};
        // The key is installed before kzx_write_filters runs, so the image written below is
        // produced under this key set.
        kzx_key_set(key);
        // Every structure the configuration points to is static. This keeps the pointers stored in
        // cfg and fs valid after the lambda returns.
        static kzx_config cfg;
        static kzx_fset fs;
        static kzx_netcfg net;
        static kzx_microtable ma, mb;
        static kzx_urioptions uri;
        static uint32_t optsets[2] = {1, 0};
        static char pool[1] = {28};
        // The count is 50 MiB divided by sizeof(kzx_subop), so the instructions total close to 50
        // MiB whatever the element size is.
        static std::vector<kzx_subop> ops(50u * 1024 * 1024 / sizeof(kzx_subop));
        uint32_t x = 1;
        for (kzx_subop &op : ops) {
            // A linear congruential step seeded with 1 fills every instruction, so each run writes
            // the same image. op takes bits 24 and up of the state, s the whole state, and t the
            // state shifted right by 7.
            x = x * 1103515245u + 12345u;
            op.op = static_cast<uint16_t>(x >> 24);
            op.s = x;
            op.t = x >> 7;
        }
        cfg.nsettings = KZX_NSETTINGS;
        cfg.nmicro = 1;
        cfg.micro_a = &ma;
        cfg.micro_b = &mb;
        cfg.netcfg = &net;
        cfg.fset = &fs;
        fs.pool = pool;
        fs.poolsize = 1;
        fs.noptsets = 1;
        fs.optsets = optsets;
        fs.optbytes = KZX_OPTION_BYTES;
        fs.urioptions = &uri;
        fs.ops = ops.data();
        fs.nops = static_cast<uint32_t>(ops.size());
        // The image goes through a temporary file. After the write, ftell gives its length, then
        // rewind and one fread copy the bytes into s.
        FILE *tmp = tmpfile();
        std::string s;
        if (tmp && kzx_write_filters(&cfg, tmp) == 0) {
            s.resize(static_cast<size_t>(ftell(tmp)));
            rewind(tmp);
            if (fread(&s[0], 1, s.size(), tmp) != s.size())
                s.clear();
        }
        if (tmp)
            (void)fclose(tmp);
        // An empty string stands for every failure: no temporary file, a nonzero write result, or
        // a short read back. The process then exits with status 1 instead of benchmarking nothing.
        if (s.empty()) {
            (void)fprintf(stderr, "bench_kzx_read: cannot write the image\n");
            exit(1);
        }
        return s;
    }();
    return bytes;
}

void BM_KzxReadFull(benchmark::State &state)
{
    const std::string &img = image();
    // The size is rounded up to a multiple of 8, as aligned_alloc with alignment 8 expects; for
    // example, 13 bytes becomes 16.
    void *buf = aligned_alloc(8, (img.size() + 7) / 8 * 8);
    for (auto _ : state) {
        // kzx_read_filters works on the buffer in place, so each iteration restores the untouched
        // image with a copy that runs outside the timing.
        state.PauseTiming();
        memcpy(buf, img.data(), img.size()); // the read works in place
        state.ResumeTiming();
        int rc = kzx_read_filters(img.size(), buf);
        if (rc != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rc);
    }
    free(buf);
    // Bytes per iteration equal the image size in both this benchmark and the SHA-1 baseline, so
    // their reported rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
    state.counters["MB"] = static_cast<double>(img.size()) / 1e6;
}
BENCHMARK(BM_KzxReadFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1Baseline(benchmark::State &state)
{
    const std::string &img = image();
    // One context is created once and reinitialized by EVP_DigestInit_ex in each iteration, so no
    // context allocation falls inside the timed loop.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int n = 0;
        if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1 || EVP_DigestUpdate(ctx, img.data(), img.size()) != 1 ||
            EVP_DigestFinal_ex(ctx, md, &n) != 1)
            state.SkipWithError("sha1 failed");
        benchmark::DoNotOptimize(md);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.size()));
    state.counters["MB"] = static_cast<double>(img.size()) / 1e6;
}
BENCHMARK(BM_Sha1Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
