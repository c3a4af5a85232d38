// The executor's engine I/O plug-in on real files, its CPU throttling and its script
// extension set, called through the module's exported entry points.
#include "kz_test_env.h"
#include "kza_rtscan_local.h"
#include "qaxd_module_mgr.h"
#include "zeapi.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A cleaned resource for the replace slot: the engine's two calls, defined here and
// exported by this test program, so the module binds to them.
struct ZE_FAKE_RESOURCE {
    // The handle is the first member, so the ZE_RESOURCE_HANDLE pointer the engine passes can be
    // cast back to the whole struct.
    ZE_RESOURCE_HANDLE handle;
    std::string data;
    size_t pos;
    // When set, only a read starting at position 0 succeeds. Any later read fails, which models a
    // copy breaking partway.
    bool fail_read;
};

// Moves the read position to offset, ignoring the origin argument, and always reports success.
extern "C" int ZELseekResource(ZE_RESOURCE_HANDLE *h, long offset, int)
{
    auto *r = reinterpret_cast<ZE_FAKE_RESOURCE *>(h);
    r->pos = (size_t)offset;
    return 0;
}

// Serves the stored data from pos onward and advances pos by the amount copied. At the end it
// copies 0 bytes and reports a count of 0.
extern "C" int ZEReadResource(ZE_RESOURCE_HANDLE *h, void *buffer, uint32_t length, uint16_t *count)
{
    auto *r = reinterpret_cast<ZE_FAKE_RESOURCE *>(h);
    if (r->fail_read && r->pos > 0)
        return -1;
    // For example, 3000 bytes of data with pos at 2990 and length 4096 copy 10 bytes.
    size_t n = std::min<size_t>(length, r->data.size() - r->pos);
    memcpy(buffer, r->data.data() + r->pos, n);
    r->pos += n;
    *count = (uint16_t)n;
    return 0;
}

namespace {

// Loads the executor library directly, without the module manager, and resolves its exported
// plug-in table, the CPU-time seam, the throttle calls and the script-extension test.
struct Module {
    void *lib = nullptr;
    const qaxd_operations *ops = nullptr;
    void *ctx = nullptr;
    const ZEIOPlugIn *io = nullptr;
    uint32_t (**cpu_seam)(void) = nullptr;
    int (*set_limit)(kza_rtscan_task *, int) = nullptr;
    int (*check_limit)(kza_rtscan_task *) = nullptr;
    bool (*script_ext)(const char *) = nullptr;

    Module()
    {
        KzTestRoot();
        lib = dlopen(KzAgentPath("lib/libqaxd_kza_rtscan.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return;
        auto get = reinterpret_cast<const qaxd_operations *(*)(void)>(dlsym(lib, "get_qaxd_operations"));
        ops = get();
        // The module context is created once with an empty argument string and destroyed only if
        // it was created.
        ctx = ops->init("");
        io = static_cast<const ZEIOPlugIn *>(dlsym(lib, "kza_rtscan_local_ioplugin"));
        cpu_seam = reinterpret_cast<uint32_t (**)(void)>(dlsym(lib, "get_cpu_time"));
        set_limit = reinterpret_cast<int (*)(kza_rtscan_task *, int)>(dlsym(lib, "SetCPULimit"));
        check_limit = reinterpret_cast<int (*)(kza_rtscan_task *)>(dlsym(lib, "CheckCPULimit"));
        script_ext = reinterpret_cast<bool (*)(const char *)>(dlsym(lib, "kza_rtscan_script_ext_matched"));
    }
    ~Module()
    {
        if (ctx)
            ops->destroy(ctx);
    }
};

// The function-local static loads the library once, so every test in this program shares one
// module and its seam state.
Module &M()
{
    static Module m;
    return m;
}

// A walked file as the walker hands it over: its directory and the file opened by descriptor.
struct Walked {
    // Value-initialization leaves every unset field zero, including flags, which a later test sets
    // to forbid changes.
    kza_scan_priv priv {};
    std::string dir, name;
    Walked(const std::string &d, const std::string &n) : dir(d), name(n)
    {
        priv.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        // The file is opened relative to its directory descriptor with O_NOFOLLOW, as the walker
        // hands it over. If f is a symbolic link, the open fails and fd is negative.
        priv.fd = openat(priv.dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW);
        priv.path = strdup((dir + "/" + name).c_str());
        priv.name = strdup(name.c_str());
        priv.kind = 2;
    }
    ~Walked()
    {
        // fd is closed only when the open succeeded.
        if (priv.fd >= 0)
            close(priv.fd);
        close(priv.dir_fd);
        free(priv.path);
        free(priv.name);
    }
};

struct stat StatOf(const std::string &path)
{
    // Zero-initialized, so a path that lstat cannot read yields all-zero fields.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(RtscanIoPlugin, ReadSeekSizeAndAttributes)
{
    Module &m = M();
    ASSERT_NE(m.io, nullptr);
    EXPECT_EQ(m.io->size, 72u);
    EXPECT_EQ(m.io->cf_GetAttr, nullptr);
    EXPECT_EQ(m.io->cf_Free, nullptr);
    std::string dir = KzTempDir("io");
    KzWriteFile(dir + "/f", "0123456789", 0640);
    Walked w(dir, "f");
    int size = 0, pos = 0;
    EXPECT_EQ(m.io->cf_GetSize(&w.priv, &size), 0);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(m.io->cf_Seek(&w.priv, 4, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 4);
    char buf[16] = {};
    unsigned got = 0;
    EXPECT_EQ(m.io->cf_Read(&w.priv, buf, sizeof(buf), &got), 0);
    // After seeking to 4, a 16-byte read of the 10-byte file returns the remaining 6 bytes.
    EXPECT_EQ(std::string(buf, got), "456789");
    // Seeks to where reads left the file (some answered without a call) land where asked.
    for (int at : {10, 0, 0, 3, 10, 2}) {
        pos = -1;
        EXPECT_EQ(m.io->cf_Seek(&w.priv, at, &pos, SEEK_SET), 0);
        EXPECT_EQ(pos, at);
        got = 0;
        EXPECT_EQ(m.io->cf_Read(&w.priv, buf, 2, &got), 0);
        EXPECT_EQ(std::string(buf, got), std::string("0123456789").substr(at, 2)) << at;
    }
    // SEEK_END with -3 on 10 bytes gives position 7.
    EXPECT_EQ(m.io->cf_Seek(&w.priv, -3, &pos, SEEK_END), 0);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(m.io->cf_Seek(&w.priv, 7, &pos, SEEK_SET), 0);
    EXPECT_EQ(m.io->cf_Read(&w.priv, buf, sizeof(buf), &got), 0);
    EXPECT_EQ(std::string(buf, got), "789");

    unsigned char attrs[176];
    int len = 176;
    // With a 176-byte buffer, the test reads the first record's kind at byte 0, length at 8 and
    // inode at 24. It reads the second record at byte 104, with mode at +16 and size at +48.
    EXPECT_EQ(m.io->cf_GetAttrEx(&w.priv, 0x1001, attrs, &len), 0);
    EXPECT_EQ(len, 176);
    uint64_t kind, fsize, ino;
    uint32_t mode, dlen;
    memcpy(&kind, attrs, 8);
    memcpy(&dlen, attrs + 8, 4);
    memcpy(&ino, attrs + 24, 8);
    EXPECT_EQ(kind, 0x1000u);
    EXPECT_EQ(dlen, 88u);
    EXPECT_EQ(ino, (uint64_t)StatOf(dir + "/f").st_ino);
    memcpy(&kind, attrs + 104, 8);
    memcpy(&mode, attrs + 104 + 16, 4);
    memcpy(&fsize, attrs + 104 + 48, 8);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(mode & 07777, 0640u);
    EXPECT_EQ(fsize, 10u);
    len = 170;
    // A buffer shorter than the 176 bytes the answer needs fails with -1.
    EXPECT_EQ(m.io->cf_GetAttrEx(&w.priv, 0x1001, attrs, &len), -1);
    std::vector<unsigned char> big(2000);
    len = 1048;
    // For this request, the code returned depends on the supplied length: 1048 gives -54 and 1000
    // gives -28.
    EXPECT_EQ(m.io->cf_GetAttrEx(&w.priv, 0x8, big.data(), &len), -54);
    len = 1000;
    EXPECT_EQ(m.io->cf_GetAttrEx(&w.priv, 0x8, big.data(), &len), -28);

    // Beyond the int slots: sizes and positions fail instead of wrapping.
    KzWriteFile(dir + "/big", "");
    // 3 << 30 is 3221225472, above INT_MAX (2147483647), so the size cannot fit the int slots.
    ASSERT_EQ(truncate((dir + "/big").c_str(), 3LL << 30), 0);
    Walked b(dir, "big");
    EXPECT_EQ(m.io->cf_GetSize(&b.priv, &size), -1);
    EXPECT_EQ(m.io->cf_Seek(&b.priv, 0, &pos, SEEK_END), -1);
}

TEST(RtscanIoPlugin, ReplaceWritesBesideAndRenamesOver)
{
    Module &m = M();
    std::string dir = KzTempDir("replace");
    KzWriteFile(dir + "/f", "infected content", 0640);
    // The owner and group are set to values the replace must carry over to the new file.
    ASSERT_EQ(chown((dir + "/f").c_str(), 1234, 5678), 0);
    Walked w(dir, "f");
    // The 3000 bytes of clean data replace the 16-byte infected content.
    ZE_FAKE_RESOURCE res {{}, std::string(3000, 'c'), 0, false};
    EXPECT_EQ(m.io->cf_Replace(&w.priv, &res), 0);
    EXPECT_EQ(KzReadFile(dir + "/f"), res.data);
    struct stat st = StatOf(dir + "/f");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);

    // A failed copy leaves the original and no stray file.
    KzWriteFile(dir + "/g", "original");
    Walked g(dir, "g");
    // The first read succeeds and the next one fails, so the copy breaks after writing part of the
    // data and the call returns -96.
    ZE_FAKE_RESOURCE bad {{}, std::string(5000, 'x'), 0, true};
    EXPECT_EQ(m.io->cf_Replace(&g.priv, &bad), -96);
    EXPECT_EQ(KzReadFile(dir + "/g"), "original");

    // A name swapped for another file during the scan is not overwritten.
    KzWriteFile(dir + "/h", "scanned");
    Walked h(dir, "h");
    ASSERT_EQ(rename((dir + "/h").c_str(), (dir + "/h.moved").c_str()), 0);
    KzWriteFile(dir + "/h", "someone else's");
    ZE_FAKE_RESOURCE ok {{}, "clean", 0, false};
    // The name now points at a different file from the one scanned, so the replace is refused with
    // -95 and the newcomer stays.
    EXPECT_EQ(m.io->cf_Replace(&h.priv, &ok), -95);
    EXPECT_EQ(KzReadFile(dir + "/h"), "someone else's");
    int entries = 0;
    for (const char *n : {"f", "g", "h", "h.moved"})
        entries += access((dir + "/" + n).c_str(), F_OK) == 0;
    EXPECT_EQ(entries, 4);

    // The flag that forbids unlinking also forbids replacing.
    w.priv.flags = 0x8;
    EXPECT_EQ(m.io->cf_Replace(&w.priv, &ok), -95);
}

TEST(RtscanIoPlugin, DeleteOnlyTheScannedFile)
{
    Module &m = M();
    std::string dir = KzTempDir("delete");
    KzWriteFile(dir + "/a", "a");
    Walked a(dir, "a");
    // A null resource turns the replace into a delete of the scanned file.
    EXPECT_EQ(m.io->cf_Replace(&a.priv, nullptr), 0);
    EXPECT_NE(access((dir + "/a").c_str(), F_OK), 0);

    // Renamed away and replaced by another file: the other file stays, the scanned one
    // goes under its new name (found through the descriptor link).
    KzWriteFile(dir + "/b", "b");
    Walked b(dir, "b");
    ASSERT_EQ(rename((dir + "/b").c_str(), (dir + "/b.new").c_str()), 0);
    KzWriteFile(dir + "/b", "not the scanned file");
    EXPECT_EQ(m.io->cf_Replace(&b.priv, nullptr), 0);
    EXPECT_EQ(KzReadFile(dir + "/b"), "not the scanned file");
    EXPECT_NE(access((dir + "/b.new").c_str(), F_OK), 0);

    // Removed by path while open: no name left, so it is emptied and counts as done.
    KzWriteFile(dir + "/c", "content");
    Walked c(dir, "c");
    unlink((dir + "/c").c_str());
    EXPECT_EQ(m.io->cf_Replace(&c.priv, nullptr), 0);
    struct stat st;
    // The descriptor still works after the call, and the file behind it has been emptied.
    ASSERT_EQ(fstat(c.priv.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Its walked name gone but a hard link elsewhere keeps it alive: not found (-2).
    KzWriteFile(dir + "/d", "content");
    Walked d(dir, "d");
    ASSERT_EQ(link((dir + "/d").c_str(), (dir + "/d.link").c_str()), 0);
    unlink((dir + "/d").c_str());
    // -2 means the scanned file was not found under any name the call reaches. The other link
    // keeps its content.
    EXPECT_EQ(m.io->cf_Replace(&d.priv, nullptr), -2);
    EXPECT_EQ(KzReadFile(dir + "/d.link"), "content");
}

TEST(RtscanThrottle, CpuLimitDecisions)
{
    Module &m = M();
    ASSERT_TRUE(m.cpu_seam && m.check_limit && m.set_limit);
    // The seam takes a plain function pointer, so the lambda cannot capture and reads this static
    // instead.
    static uint32_t cpu_now = 0;
    // The real seam is saved and put back at the end, because the module is shared with later
    // tests.
    auto saved = *m.cpu_seam;
    *m.cpu_seam = [] { return cpu_now; };
    struct Case {
        int limit;
        uint32_t cpu_since;
        int expect;
    } cases[] = {{100, 200, 0}, {0, 200, 0}, {50, 200, 200}, {10, 150, 1000}, {75, 300, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        kza_rtscan_task task {};
        task.cpu_limit = c.limit;
        task.cpu_last_ms = 1000;
        task.cpu_window_start = 0; // long ago
        cpu_now = 1000 + c.cpu_since;
        EXPECT_EQ(m.check_limit(&task), c.expect);
        if (c.expect > 0) {
            // A second decision inside 100 ms sleeps nothing.
            cpu_now += 500;
            EXPECT_EQ(m.check_limit(&task), 0);
            // sleep_ms still holds the first decision's value.
            EXPECT_EQ(task.sleep_ms, (uint32_t)c.expect);
        }
    }
    kza_rtscan_task task {};
    task.cpu_limit = 100;
    // With limit 100, a value of 150 returns 0. A value of 40 is taken and returned, both the
    // first time and when set again.
    EXPECT_EQ(m.set_limit(&task, 150), 0);
    EXPECT_EQ(m.set_limit(&task, 40), 40);
    EXPECT_EQ(m.set_limit(&task, 40), 40);
    *m.cpu_seam = saved;
}

TEST(RtscanThrottle, ScriptExtensions)
{
    Module &m = M();
    ASSERT_NE(m.script_ext, nullptr);
    struct Case {
        const char *name;
        bool match;
    } cases[] = {{"/x/y.py", true},     {"/x/y.PY", false}, {"a.tar.sh", true},
                 {"/d.py/name", false}, {"noext", false},   {"/x/.vbscript", true}};
    for (const auto &c : cases)
        EXPECT_EQ(m.script_ext(c.name), c.match) << c.name;
}
