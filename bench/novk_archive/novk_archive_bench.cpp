// An archive's announced sizes against what it holds: a ZIP of 100 stored members of a
// few bytes each (about 9 KB), once with honest headers (the baseline) and once with
// every header announcing 60 MB. Each scan runs in a child instance through a memory
// plug-in, as scan control scans a file. Figures: time per scan, vs_honest (the lying
// archive's time over the honest one's), and peak_rss_growth_MiB (the peak resident set
// during the run above the resident set before it; the peak is reset before each run).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "novk_writer.h"
#include "zeapi.h"

namespace {

// Number of members in each archive; the end record repeats it in two 2-byte count fields, so it
// must stay below 65,536.
constexpr int kMembers = 100;
// 60 << 20 = 62,914,560 bytes, written as every member's uncompressed size in the lying archive;
// it must fit the 4-byte size fields.
constexpr uint32_t kAnnounced = 60u << 20;

// Bitwise CRC-32 with the reflected polynomial 0xedb88320, starting from all ones and inverted at
// the end, as ZIP headers carry it; each member's real data matches its CRC whatever size the
// headers announce.
uint32_t Crc32(const std::string &data)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the low `bytes` bytes of v, least significant first, the little-endian order of ZIP
// fields; for example Put(out, 0x0102, 2) appends 0x02 and then 0x01.
void Put(std::string &out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// A ZIP of stored members; each header gives announced (0: the real size) as the
// uncompressed size.
std::string StoredZip(uint32_t announced)
{
    // local gathers each local header followed by its name and data, and central gathers the
    // matching directory entries; they are joined only after the loop, so central offsets are
    // positions within local.
    std::string local, central;
    for (int i = 0; i < kMembers; i++) {
        char name[16];
        (void)snprintf(name, sizeof name, "m%03d.txt", i);
        std::string data = "member " + std::to_string(i) + "\n";
        uint32_t size = static_cast<uint32_t>(data.size());
        // The member's local header starts at the current end of local, and its central entry
        // records that position.
        uint32_t offset = static_cast<uint32_t>(local.size());
        uint32_t crc = Crc32(data);
        // Only the uncompressed size can lie; the compressed size written just before it stays the
        // real byte count, so each member's data still sits exactly where the headers place it.
        uint32_t told = announced ? announced : size;
        Put(local, 0x04034b50, 4);
        Put(local, 10, 2); // version needed
        Put(local, 0, 2);  // flags
        Put(local, 0, 2);  // stored
        Put(local, 0, 4);  // time, date
        Put(local, crc, 4);
        Put(local, size, 4);
        Put(local, told, 4);
        Put(local, static_cast<uint32_t>(strlen(name)), 2);
        Put(local, 0, 2);
        local += name;
        local += data;
        Put(central, 0x02014b50, 4);
        Put(central, 20, 2); // made by
        Put(central, 10, 2);
        Put(central, 0, 2);
        Put(central, 0, 2);
        Put(central, 0, 4);
        Put(central, crc, 4);
        Put(central, size, 4);
        Put(central, told, 4);
        Put(central, static_cast<uint32_t>(strlen(name)), 2);
        Put(central, 0, 2); // extra
        Put(central, 0, 2); // comment
        Put(central, 0, 2); // disk
        Put(central, 0, 2); // internal attributes
        Put(central, 0, 4); // external attributes
        Put(central, offset, 4);
        central += name;
    }
    // The end record follows the directory, so the directory's offset is local.size(); the two
    // zero disk numbers share one 4-byte Put.
    std::string zip = local + central;
    Put(zip, 0x06054b50, 4);
    Put(zip, 0, 4);
    Put(zip, kMembers, 2);
    Put(zip, kMembers, 2);
    Put(zip, static_cast<uint32_t>(central.size()), 4);
    Put(zip, static_cast<uint32_t>(local.size()), 4);
    Put(zip, 0, 2);
    return zip;
}

// Read state for the I/O plug-in: a pointer to the archive bytes, which must outlive the scan, and
// the current read position.
struct Memory {
    const std::string *data;
    size_t pos = 0;
};

int GetSize(void *c, int *size)
{
    *size = static_cast<int>(static_cast<Memory *>(c)->data->size());
    return 0;
}
int Seek(void *c, int offset, int *position, int whence)
{
    auto *m = static_cast<Memory *>(c);
    // Any whence other than SEEK_SET or SEEK_CUR counts from the end; only negative targets fail,
    // and a position past the end is kept, where Read then returns zero bytes.
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long>(m->pos) : (long)m->data->size();
    if (base + offset < 0)
        return -1;
    m->pos = static_cast<size_t>(base + offset);
    *position = static_cast<int>(m->pos);
    return 0;
}
int Read(void *c, void *buffer, unsigned int length, unsigned int *count)
{
    auto *m = static_cast<Memory *>(c);
    // At or past the end n is 0, so the read reports success with a count of zero rather than an
    // error.
    size_t n = m->pos < m->data->size() ? std::min<size_t>(length, m->data->size() - m->pos) : 0;
    memcpy(buffer, m->data->data() + m->pos, n);
    m->pos += n;
    *count = static_cast<unsigned>(n);
    return 0;
}

struct Counts {
    int layers = 0, unscannable = 0;
};

// Called by the engine per file; only records at compression layer 1 in the scanned phase are
// counted, and a negative status marks one as unscannable. The user data is the Counts passed to
// ZEScanResource.
int OnFile(ZEHANDLE, ZEPFCB *pfcb, uint32_t phase, int32_t *)
{
    auto *counts = static_cast<Counts *>(pfcb->pfcb_UserData);
    if (phase == ZE_PHASE_SCANNED && pfcb->pfcb_CompressLayer == 1) {
        counts->layers++;
        if (pfcb->pfcb_Status < 0)
            counts->unscannable++;
    }
    return 0;
}

struct Engines {
    ZEHANDLE parent = nullptr, engine = nullptr;
    Engines()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/novk_archive_bench.XXXXXX";
        if (!mkdtemp(dir))
            abort();
        novk_writer::WritePattern(dir, "qxp$sig.", 1, 1, 0, {{"Troj_Alpha", "ALPHA-SIGNATURE"}});
        // The parent reads the pattern files from dir; engine then takes its patterns from parent,
        // and every scan's child takes them from engine.
        ZEInit(0, "QAX", nullptr, &parent);
        ZESetPatternPath(parent, dir);
        if (ZEReadVirusPattern(parent, nullptr, "qxp$sig.", nullptr) != 0)
            abort();
        ZEInit(0, "QAX", nullptr, &engine);
        ZEReadVirusPattern(engine, parent, nullptr, nullptr);
        ZESetProcessFileCallBackFunc(engine, OnFile);
    }
    // engine is ended before parent, the instance it took its patterns from.
    ~Engines()
    {
        ZEQuit(engine);
        ZEQuit(parent);
    }
};

Engines &TheEngines()
{
    // Built on the first call, which Run makes before timing, and destroyed at exit.
    static Engines engines;
    return engines;
}

// A fresh child instance per call, so its setup and teardown are part of every timed scan.
Counts ScanOnce(const std::string &zip)
{
    Counts counts;
    Memory m {&zip};
    // Only the size, seek and read callbacks are supplied; the remaining slots are null.
    ZEIOPlugIn io = {
        ZE_IOPLUGIN_SIZE_WORD, &m, GetSize, Seek, Read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ZEHANDLE child = nullptr;
    ZEInit(0, "QAX", TheEngines().engine, &child);
    ZEReadVirusPattern(child, TheEngines().engine, nullptr, nullptr);
    ZE_RESOURCE_HANDLE *h = nullptr;
    if (ZEOpenResource(&io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &h) == 0) {
        RESOURCE r = {const_cast<char *>("bench.zip"), const_cast<char *>("bench.zip"), h, ZE_RESOURCE_IOPLUGIN, 0};
        // counts reaches OnFile as pfcb_UserData.
        ZEScanResource(child, &r, &counts);
        ZECloseResource(h);
    }
    ZEQuit(child);
    return counts;
}

// Resident set figures of this process in KiB: "VmRSS" or "VmHWM".
long StatusKiB(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long value = 0;
    size_t n = strlen(key);
    // Keeps the last line whose name equals key and is followed by a colon, so a longer name with
    // the same prefix does not match; "VmHWM:   12345 kB" gives 12345. A missing file or key gives
    // 0.
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0 && line[n] == ':')
            value = strtol(line + n + 1, nullptr, 10);
    fclose(f);
    return value;
}

void ResetPeak()
{
    // Writing 5 to clear_refs resets the peak resident set (VmHWM) to the current one; if the file
    // cannot be opened the peak is left as it was.
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        (void)fputs("5", f);
        fclose(f);
    }
}

// Per-scan time of the honest run, reported against only when BM_HonestHeaders has run earlier in
// the process.
double g_honest_ns = 0;

void Run(benchmark::State &state, uint32_t announced)
{
    std::string zip = StoredZip(announced);
    TheEngines();
    Counts last = ScanOnce(zip); // warm: instance free lists, scratch buffers
    // Reset after the warm-up scan and before reading the baseline, so the growth covers only the
    // timed scans.
    ResetPeak();
    long before = StatusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        last = ScanOnce(zip);
    // Timed by hand over the whole loop and divided by the iteration count, taken as at least 1 to
    // avoid dividing by zero.
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    long peak = StatusKiB("VmHWM");
    if (!announced)
        g_honest_ns = ns;
    state.counters["zip_bytes"] = static_cast<double>(zip.size());
    state.counters["members"] = last.layers;
    state.counters["unscannable"] = last.unscannable;
    // Clamped at zero; for example a peak of 20,480 KiB over a baseline of 10,240 KiB reports
    // 10.0.
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(std::max(0L, peak - before)) / 1024.0;
    if (announced && g_honest_ns > 0)
        state.counters["vs_honest"] = ns / g_honest_ns;
}

void BM_HonestHeaders(benchmark::State &state) { Run(state, 0); }
void BM_Announced60MB(benchmark::State &state) { Run(state, kAnnounced); }

} // namespace

BENCHMARK(BM_HonestHeaders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Announced60MB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
