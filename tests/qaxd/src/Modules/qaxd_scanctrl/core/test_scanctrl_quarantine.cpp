// Quarantine store and file hashes: host files backed up from their path or through the
// plug-in, long paths through the .inf, guest copies with a slow backup, kept copies,
// failing deletes, restores, hash settings, and totals under concurrent quarantines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kz_ioplugin.h"
#include "kz_test_env.h"
#include "qaxd_globals.h"
#include "scanctrl_engine_env.h"
#include "scanctrl_quarantine.h"
#include "vorncache.h"

namespace {

// Drives quarantine_file and restore_file directly on files in a fresh temporary folder. It checks
// the store on disk, guests/<vm>/quarantined beside the work folder, for .qtn, .inf and working
// files, and compares qtn_usage_get totals with file sizes. Each case uses the fixture's
// Quarantine helper or the same steps by hand: a scan result with the target and digests, a
// plug-in opened on the file, and a 1024-byte buffer that receives the identifier. The limits and
// the plug-in script are process-wide, so SetUp resets them before each case. The hash cases call
// the calculation and configuration functions on their own.
const std::string kContent = "quarantine me\n";

// Builds the scan result the quarantine reads, owned by the caller and freed with
// qaxd_event_free_scan_result; sha1_binary takes up to the first 20 bytes of the path, so a path
// of 8 characters fills 8 bytes and leaves 12 zeros.
qaxd_scan_result *Result(const std::string &path, const char *vm = "0000-0000-0000")
{
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    qaxd_vmid_copy(r->uuid, vm);
    r->target = strdup(path.c_str());
    // The digests the inventory would give: none is asked for.
    r->sha1_binary = static_cast<unsigned char *>(calloc(1, 20));
    r->path_sha1_binary = static_cast<unsigned char *>(calloc(1, 20));
    memcpy(r->sha1_binary, path.data(), std::min<size_t>(20, path.size()));
    return r;
}

class ScanctrlQuarantine : public ::testing::Test {
protected:
    // Runs before every case and is called again by RefusalsTouchNothing to undo a changed config.
    // It removes the guest store, so checks on guests_ see only this case's files, resets the
    // limits, and sets 100 MB for host and guest space and 1 << 20 = 1048576 bytes per file.
    void SetUp() override
    {
        const ScanctrlEnv &env = ScanctrlEnv::Get();
        guests_ = env.work + "../guests";
        ASSERT_EQ(system(("rm -rf '" + guests_ + "'").c_str()), 0);
        quarantine_reset_limits();
        qaxd_global_config c = {};
        c.max_quarantined_space_mb = 100;
        c.max_guest_quarantined_space_mb = 100;
        c.max_quarantined_file_size_b = 1 << 20;
        quarantine_set_config(&c);
        // A new temporary folder per case; the plug-in script and VORNCACHE_STANDIN_SCRIPT are
        // cleared so no earlier case's injected delays or codes carry over.
        dir_ = KzTempDir("qtn");
        SetScript("");
        unsetenv("VORNCACHE_STANDIN_SCRIPT");
    }
    // Puts the tick length back to 0 after GuestCopyThroughThePluginWithForceTicks sets 100 ms,
    // since the setting outlives the case.
    void TearDown() override { qtn_set_tick_ms(0); }
    // Path of a quarantined item without extension; the tests append .qtn or .inf.
    std::string Qtn(const char *vm, const std::string &id) { return guests_ + "/" + vm + "/quarantined/" + id; }
    // Quarantines the file; answers the code and the identifier.
    int Quarantine(const std::string &path, std::string *id, int mode = 0, const char *vm = "0000-0000-0000",
                   KzIOStats *stats = nullptr, qaxd_scan_result **keep = nullptr)
    {
        // stats, when given, goes to the plug-in so a case can read its delete count or make its
        // replace fail.
        ZEIOPlugIn *io = KzFileIOPlugin(path, stats);
        qaxd_scan_result *r = Result(path, vm);
        // A nonzero mode needs a detection record: KeptSuspiciousCopies shows that mode 1 without
        // one answers -1.
        if (mode)
            sctrl_scan_add_virus_info_for_test(r);
        char buf[1024] = {0};
        uint64_t size = 0;
        // The identifier is written into buf, which stays empty when nothing is kept.
        int rc = quarantine_file(io, r, buf, &size, mode);
        *id = buf;
        io->cf_Free(io);
        // With keep, the caller takes the result and must free it.
        if (keep)
            *keep = r;
        else
            qaxd_event_free_scan_result(r);
        return rc;
    }
    static void sctrl_scan_add_virus_info_for_test(qaxd_scan_result *r)
    {
        // A single detection record named Suspicious.Obj, with the detection level set to 2.
        auto *vi = static_cast<qaxd_scan_virus_info *>(calloc(1, sizeof(qaxd_scan_virus_info)));
        snprintf(vi->virus_name, sizeof(vi->virus_name), "Suspicious.Obj");
        r->virus_info.head = r->virus_info.tail = vi;
        r->virus_info.count = 1;
        r->novk_detection_level = 2;
    }
    std::string guests_, dir_;
};

TEST_F(ScanctrlQuarantine, HostFileRestoredWithContentOwnerAndMode)
{
    std::string path = dir_ + "/host.bin";
    KzWriteFile(path, kContent, 0604);
    std::string id;
    ASSERT_EQ(Quarantine(path, &id), 0);
    // Identifiers are 6 characters long.
    ASSERT_EQ(id.size(), 6u);
    // The original path no longer exists after a host quarantine.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat((Qtn("0000-0000-0000", id) + ".qtn").c_str(), &st), 0);
    // The stored copy is 0600 whatever the source mode, here 0604.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(Qtn("0000-0000-0000", id).c_str(), F_OK), 0); // the working file is gone
    EXPECT_NE(access((Qtn("0000-0000-0000", id) + ".inf").c_str(), F_OK), 0);
    // The cached total counts the .qtn's size in the units of qtn_size_kb.
    EXPECT_EQ(qtn_usage_get(nullptr).usage, qtn_size_kb((uint64_t)st.st_size));
    EXPECT_EQ(restore_file(id.c_str()), 0);
    EXPECT_EQ(KzReadFile(path), kContent);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The restore puts back mode 0604 and the owner, and the total drops to 0.
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(qtn_usage_get(nullptr).usage, 0u);
    // A second restore of the same identifier answers 404; traversal and empty identifiers answer
    // -1.
    EXPECT_EQ(restore_file(id.c_str()), 404);
    EXPECT_EQ(restore_file("../x"), -1);
    EXPECT_EQ(restore_file(""), -1);
}

TEST_F(ScanctrlQuarantine, LongPathsGoThroughTheInfoFile)
{
    std::string deep = dir_;
    // Grows the folder by components of at most 200 characters until 1090: from a 20-character
    // dir_, five components of 201 characters with their slash reach 1025, and a last one of 65
    // ends at 1091.
    while (deep.size() < 1090)
        deep += "/" + std::string(std::min<size_t>(200, 1090 - deep.size()), 'd');
    KzMakeDirs(deep);
    std::string path = deep + "/f.bin";
    // Asserted so the case really covers a path of 1024 characters or more.
    ASSERT_GE(path.size(), 1024u);
    KzWriteFile(path, kContent);
    std::string id;
    ASSERT_EQ(Quarantine(path, &id), 0);
    std::string inf = KzReadFile(Qtn("0000-0000-0000", id) + ".inf");
    // The .inf holds the full path with its terminating NUL byte.
    EXPECT_EQ(inf, path + std::string(1, '\0'));
    struct stat st;
    ASSERT_EQ(stat((Qtn("0000-0000-0000", id) + ".inf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(restore_file(id.c_str()), 0);
    EXPECT_EQ(KzReadFile(path), kContent);
    // The restore also removes the .inf.
    EXPECT_NE(access((Qtn("0000-0000-0000", id) + ".inf").c_str(), F_OK), 0);
}

TEST_F(ScanctrlQuarantine, GuestCopyThroughThePluginWithForceTicks)
{
    const char *vm = "guest-vm";
    std::string path = dir_ + "/guest.bin";
    KzWriteFile(path, kContent);
    // The backup call is delayed 450 ms while a tick is 100 ms, so the quarantine spans several
    // ticks; the case asks for at least 2 force-tick log lines.
    SetScript("delay ZEEncBackupFile 450\n");
    qtn_set_tick_ms(100);
    LogCapture::Clear();
    KzIOStats stats;
    std::string id;
    ASSERT_EQ(Quarantine(path, &id, 0, vm, &stats), 0);
    EXPECT_GE(LogCapture::Count("quarantine_file(): force tick"), 2);
    EXPECT_TRUE(access((Qtn(vm, id) + ".qtn").c_str(), F_OK) == 0);
    // The guest file is removed through the plug-in, counted once in stats.deletes.
    EXPECT_EQ(stats.deletes, 1u);
}

TEST_F(ScanctrlQuarantine, RefusalsTouchNothing)
{
    std::string path = dir_ + "/r.bin";
    KzWriteFile(path, kContent);
    std::string id;
    // A VM identifier containing ../ is refused with -95 before the guest store is created.
    EXPECT_EQ(Quarantine(path, &id, 0, "../../x"), -95);
    EXPECT_NE(access(guests_.c_str(), F_OK), 0);
    qaxd_global_config c = {};
    c.max_quarantined_space_mb = 100;
    // A 4-byte limit is below the 14 bytes of kContent, which gives -77 and leaves the file as it
    // was.
    c.max_quarantined_file_size_b = 4;
    quarantine_set_config(&c);
    EXPECT_EQ(Quarantine(path, &id), -77);
    EXPECT_EQ(KzReadFile(path), kContent);
    // Restores the fixture's limits, replaced by the config above, so the next refusal comes from
    // the backup alone.
    SetUp();
    // The backup failing with -2 comes back as -72, again with the file untouched.
    SetScript("rc ZEEncBackupFile -2\n");
    EXPECT_EQ(Quarantine(path, &id), -72);
    EXPECT_EQ(KzReadFile(path), kContent);
}

TEST_F(ScanctrlQuarantine, NegativeSizeIsRefusedAsSuch)
{
    std::string path = dir_ + "/n.bin";
    KzWriteFile(path, kContent);
    ZEIOPlugIn *io = KzFileIOPlugin(path);
    // The size call reports success with a size of -1.
    io->cf_GetSize = [](void *, int *size) {
        *size = -1;
        return 0;
    };
    qaxd_scan_result *r = Result(path);
    char id[1024] = {0};
    uint64_t size = 0;
    EXPECT_EQ(quarantine_file(io, r, id, &size, 0), -1); // not "no room"
    io->cf_Free(io);
    qaxd_event_free_scan_result(r);
    EXPECT_EQ(KzReadFile(path), kContent);
    // No guest store is made for it either.
    EXPECT_NE(access(guests_.c_str(), F_OK), 0);
}

// When the host's path no longer leads straight to the scanned file (replaced since the
// scan, or a link), the plug-in's content is kept and the restore goes to the path.
TEST_F(ScanctrlQuarantine, HostPathNotTheScannedFileIsCopiedThroughThePlugin)
{
    // Once with a file replaced by rename after the plug-in opened it, once with a symbolic link
    // to another file.
    for (bool link : {false, true}) {
        std::string path = dir_ + (link ? "/link.bin" : "/swapped.bin");
        ZEIOPlugIn *io = nullptr;
        if (link) {
            std::string real = dir_ + "/real.bin";
            KzWriteFile(real, kContent);
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
            io = KzFileIOPlugin(path);
        } else {
            KzWriteFile(path, kContent);
            io = KzFileIOPlugin(path);
            std::string other = dir_ + "/other.bin";
            KzWriteFile(other, "someone else's file\n");
            // The plug-in still reads the first file while the path now names a different one.
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        }
        ASSERT_NE(io, nullptr);
        qaxd_scan_result *r = Result(path);
        char buf[1024] = {0};
        uint64_t size = 0;
        EXPECT_EQ(quarantine_file(io, r, buf, &size, 0), 0) << link;
        io->cf_Free(io);
        qaxd_event_free_scan_result(r);
        std::string id = buf;
        ASSERT_FALSE(id.empty());
        // Either way the .inf records the path.
        EXPECT_EQ(KzReadFile(Qtn("0000-0000-0000", id) + ".inf"), path + std::string(1, '\0')) << link;
        // The path is removed first so the restore has to create it; the restored bytes are the
        // plug-in's kContent, not the renamed file's text.
        unlink(path.c_str());
        EXPECT_EQ(restore_file(id.c_str()), 0);
        EXPECT_EQ(KzReadFile(path), kContent) << link;
    }
}

TEST_F(ScanctrlQuarantine, FailedDeleteFallsBackToTruncation)
{
    std::string path = dir_ + "/t.bin";
    KzWriteFile(path, kContent);
    KzIOStats stats;
    // Replace through the plug-in fails with -5; the quarantine still answers 0 and leaves the
    // file empty.
    stats.fail_replace = -5;
    std::string id;
    EXPECT_EQ(Quarantine(path, &id, 0, "0000-0000-0000", &stats), 0);
    EXPECT_EQ(KzReadFile(path), "");
}

TEST_F(ScanctrlQuarantine, KeptSuspiciousCopies)
{
    std::string path = dir_ + "/k.bin";
    KzWriteFile(path, kContent);
    std::string id;
    qaxd_scan_result *r = nullptr;
    ASSERT_EQ(Quarantine(path, &id, 1, "0000-0000-0000", nullptr, &r), 0); // miss: a copy
    EXPECT_FALSE(id.empty());
    qaxd_event_free_scan_result(r);
    EXPECT_EQ(KzReadFile(path), kContent); // the scanned file is never touched here
    EXPECT_EQ(access((Qtn("0000-0000-0000", id) + ".qtn").c_str(), F_OK), 0);
    std::string again;
    ASSERT_EQ(Quarantine(path, &again, 1), 0); // hit: nothing
    EXPECT_TRUE(again.empty());
    std::string script = dir_ + "/vorn.script";
    setenv("VORNCACHE_STANDIN_SCRIPT", script.c_str(), 1);
    KzWriteFile(script, "rc 536870915\n"); // 0x20000003: report the kept copy again
    ASSERT_EQ(Quarantine(path, &again, 1), 0);
    EXPECT_FALSE(again.empty());
    KzWriteFile(script, "rc 3758096386\n"); // 0xE0000002: an error
    again.clear();
    ASSERT_EQ(Quarantine(path, &again, 1), 0);
    EXPECT_TRUE(again.empty());
    unsetenv("VORNCACHE_STANDIN_SCRIPT");
    // Without a detection record nothing is asked.
    ZEIOPlugIn *io = KzFileIOPlugin(path);
    qaxd_scan_result *plain = Result(path);
    char buf[1024] = {0};
    uint64_t size = 0;
    // Mode 1 without a detection record answers -1.
    EXPECT_EQ(quarantine_file(io, plain, buf, &size, 1), -1);
    io->cf_Free(io);
    qaxd_event_free_scan_result(plain);
}

// Quarantines from 8 threads with restores: the totals stay exact.
TEST_F(ScanctrlQuarantine, ConcurrentTotals)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures {0};
    // 8 threads of 5 files each, sized 5000 + t; even i (0, 2, 4) is restored, leaving 2 files per
    // thread, 16 in the store.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string path = dir_ + "/c" + std::to_string(t) + "_" + std::to_string(i);
                KzWriteFile(path, std::string(5000 + t, 'c'));
                std::string id;
                if (Quarantine(path, &id) != 0) {
                    failures++;
                    continue;
                }
                if (i % 2 == 0 && restore_file(id.c_str()) != 0)
                    failures++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    uint64_t cached = qtn_usage_get(nullptr).usage;
    // The cached total must match a fresh recount and the folder's own size from get_usage.
    quarantine_check_usage();
    EXPECT_EQ(cached, qtn_usage_get(nullptr).usage);
    EXPECT_EQ(cached, get_usage((guests_ + "/0000-0000-0000/quarantined").c_str()));
}

// Recounts (which remove what cuts left) while guests' files are copied and backed up:
// no quarantine in progress loses its working copy, and none is left over.
TEST_F(ScanctrlQuarantine, RecountsTakeNothingFromQuarantinesInProgress)
{
    const char *vm = "vm-sweep";
    std::atomic<bool> done {false};
    // Recounts run without pause until every quarantine thread has joined.
    std::thread recount([&] {
        while (!done)
            quarantine_update_usage(vm);
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures {0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string path = dir_ + "/s" + std::to_string(t) + "_" + std::to_string(i);
                KzWriteFile(path, std::string(20000 + t, 's'));
                std::string id;
                // 4 threads of 10 guest quarantines, so 40 .qtn files are expected.
                if (Quarantine(path, &id, 0, vm) != 0)
                    failures++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    done = true;
    recount.join();
    EXPECT_EQ(failures.load(), 0);
    std::string store = guests_ + "/" + vm + "/quarantined";
    size_t qtns = 0, others = 0;
    DIR *d = opendir(store.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            (name.size() > 4 && name.compare(name.size() - 4, 4, ".qtn") == 0 ? qtns : others)++;
    }
    closedir(d);
    EXPECT_EQ(qtns, 40u);
    EXPECT_EQ(others, 0u);
}

TEST(ScanctrlHashes, Settings)
{
    struct Case {
        uint32_t mb, bytes;
    } cases[] = {{63, 134217728}, {64, 67108864}, {512, 536870912}, {513, 134217728}};
    for (const auto &c : cases) {
        qaxd_am_config *config = qaxd_event_new_am_config();
        config->maxHashFileSizeMB = c.mb;
        config->file_hash_flags = QAXD_AM_HASH_ENABLED | QAXD_AM_HASH_MD5 | QAXD_AM_HASH_SHA1 | QAXD_AM_HASH_SHA256;
        qaxd_scan_hash_config out = {};
        SctrlHashSetConfig(config, &out);
        EXPECT_EQ(out.maxHashFileSizeBytes, c.bytes) << c.mb;
        // All three requested types give 7; with qaxd_fips_mode_on the lowest bit is dropped,
        // giving 6.
        EXPECT_EQ(out.wantedHashTypes, 7u);
        EXPECT_EQ(out.hashValueCalEnabled, 1u);
        qaxd_fips_mode_on = 1;
        SctrlHashSetConfig(config, &out);
        EXPECT_EQ(out.wantedHashTypes, 6u);
        // qaxd_fips_mode_on is global, so it is reset before the next case.
        qaxd_fips_mode_on = 0;
        qaxd_event_free_am_config(config);
    }
    // Over the limit nothing is asked.
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    r->target = strdup("/x");
    r->hash_config.maxHashFileSizeBytes = 100;
    r->target_size = 101;
    ZEIOPlugIn dummy = {};
    // target_size 101 is over the 100-byte limit; the test expects 2 with a plug-in and 1 with
    // none.
    EXPECT_EQ(_SctrlCalculateFileHashes(&dummy, r, 2), 2);
    EXPECT_EQ(_SctrlCalculateFileHashes(nullptr, r, 2), 1);
    qaxd_event_free_scan_result(r);
}

// The metadata queries of two calculations of the same result: the second, with every
// wanted type stored, still queries, with no hash flags.
TEST(ScanctrlHashes, StoredTypesAreNotAskedAgain)
{
    const ScanctrlEnv &env = ScanctrlEnv::Get();
    std::string path = KzTempDir("hashes") + "/file.txt";
    KzWriteFile(path, "hash me\n");
    qaxd_scan_result *r = qaxd_event_new_scan_result();
    r->target = strdup(path.c_str());
    r->target_size = 8;
    r->hash_config.maxHashFileSizeBytes = 1 << 20;
    ZEIOPlugIn *io = KzFileIOPlugin(path);
    ASSERT_NE(io, nullptr);
    // The journal is removed so it holds only the three calculations below.
    unlink(env.inv_journal.c_str());
    EXPECT_EQ(_SctrlCalculateFileHashes(io, r, 6), 0);
    // caledHashTypes records the types computed, 6 as asked.
    EXPECT_EQ(r->hash_config.caledHashTypes, 6u);
    ASSERT_NE(r->sha256_string, nullptr);
    std::string sha256 = r->sha256_string;
    EXPECT_EQ(_SctrlCalculateFileHashes(io, r, 6), 0);
    EXPECT_EQ(_SctrlCalculateFileHashes(io, r, 2), 0);
    EXPECT_EQ(r->sha256_string, sha256);
    // The journal is compared whole, so any extra query fails the case.
    EXPECT_EQ(KzReadFile(env.inv_journal),
              "flags=38 path=" + path + "\nflags=0 path=" + path + "\nflags=0 path=" + path + "\n");
    // cf_Free is checked before the call.
    if (io->cf_Free)
        io->cf_Free(io);
    qaxd_event_free_scan_result(r);
}

} // namespace
