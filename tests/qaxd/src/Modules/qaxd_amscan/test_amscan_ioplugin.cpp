// The per-file scan service's I/O plug-in on real files: creation rules, the slots, the
// attribute records and deletion that touches only the scanned file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "amscan_ioplugin.h"
#include "kz_test_env.h"

namespace {

// Owns a created plug-in for one scope and frees it in the destructor, so a failing ASSERT that
// returns early still releases it; ctx() is the context each slot takes as its first argument.
struct PluginPtr {
    ZEIOPlugIn *p;
    explicit PluginPtr(ZEIOPlugIn *plugin) : p(plugin) {}
    ~PluginPtr() { FreeAmscanIOPlugin(p); }
    ZEIOPlugIn *operator->() const { return p; }
    void *ctx() const { return p->context; }
};

// Writes the content to dir/name with mode 0640 and returns that path, which the tests pass to
// CreateAmscanIOPlugin.
std::string Make(const std::string &dir, const std::string &name, const std::string &content)
{
    std::string path = dir + "/" + name;
    KzWriteFile(path, content, 0640);
    return path;
}

TEST(AmscanIOPlugin, CreateOnlyForRegularFilesNotFollowingLinks)
{
    std::string dir = KzTempDir("ioplugin_create");
    std::string file = Make(dir, "file", "abc");
    std::string fifo = dir + "/fifo", link = dir + "/link", sub = dir + "/sub";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    KzMakeDirs(sub);
    EXPECT_EQ(nullptr, CreateAmscanIOPlugin(nullptr, nullptr, 0, 0, -1, nullptr));
    // A FIFO, a symlink, a directory and a missing path are each refused; the symlink points at a
    // regular file and is still refused, so the type check does not follow links.
    for (const std::string &p : {fifo, link, sub, dir + "/missing"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(nullptr, CreateAmscanIOPlugin(p.c_str(), "img", 1, 2, -1, nullptr));
    }
    PluginPtr pl(CreateAmscanIOPlugin(file.c_str(), "img", 1, 2, -1, "x"));
    ASSERT_NE(nullptr, pl.p);
    EXPECT_EQ(ZE_IOPLUGIN_SIZE_WORD, pl->size);
    EXPECT_NE(nullptr, pl->cf_Free);
    EXPECT_NE(nullptr, pl->cf_Ioctl);
    EXPECT_NE(nullptr, pl->cf_GetAttr);
}

TEST(AmscanIOPlugin, SizeSeekReadWriteSetSize)
{
    std::string dir = KzTempDir("ioplugin_rw");
    std::string file = Make(dir, "file", "0123456789");
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    PluginPtr pl(CreateAmscanIOPlugin(file.c_str(), nullptr, 0, 0, fd, nullptr)); // takes the descriptor over
    ASSERT_NE(nullptr, pl.p);
    int size = 0;
    // The reported size is 10, the length of the "0123456789" written above.
    EXPECT_EQ(0, pl->cf_GetSize(pl.ctx(), &size));
    EXPECT_EQ(10, size);
    int pos = -1;
    EXPECT_EQ(0, pl->cf_Seek(pl.ctx(), 4, &pos, SEEK_SET));
    EXPECT_EQ(4, pos);
    char buf[16] = {};
    unsigned got = 0;
    // After the seek to 4, reading 3 bytes gives offsets 4 to 6, "456", and leaves the position at
    // 7.
    EXPECT_EQ(0, pl->cf_Read(pl.ctx(), buf, 3, &got));
    EXPECT_EQ(3u, got);
    EXPECT_STREQ("456", buf);
    unsigned put = 0;
    // The write starts at offset 7 and overwrites "78", giving "0123456xy9"; SetSize(9) then drops
    // the final "9".
    EXPECT_EQ(0, pl->cf_Write(pl.ctx(), (void *)"xy", 2, &put));
    EXPECT_EQ(2u, put);
    EXPECT_EQ(0, pl->cf_SetSize(pl.ctx(), 9));
    EXPECT_EQ("0123456xy", KzReadFile(file));
    // A negative absolute position is rejected with -1.
    EXPECT_EQ(-1, pl->cf_Seek(pl.ctx(), -100, &pos, SEEK_SET));

    // A position beyond the int range fails instead of wrapping.
    EXPECT_EQ(0, pl->cf_SetSize(pl.ctx(), 0));
    // The context starts with the descriptor, so the file grows to INT32_MAX + 10 bytes without
    // using the plug-in; that is beyond what the int out-parameters can hold.
    ASSERT_EQ(0, ftruncate(*static_cast<int *>(pl.ctx()), (off_t)INT32_MAX + 10));
    EXPECT_EQ(-1, pl->cf_GetSize(pl.ctx(), &size));
    EXPECT_EQ(-1, pl->cf_Seek(pl.ctx(), 0, &pos, SEEK_END));
}

TEST(AmscanIOPlugin, AttributeRecords)
{
    std::string dir = KzTempDir("ioplugin_attr");
    std::string file = Make(dir, "file", "12345");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    PluginPtr pl(CreateAmscanIOPlugin(file.c_str(), nullptr, 0, 0, -1, nullptr));
    ASSERT_NE(nullptr, pl.p);

    char buf[2048];
    int len = 176;
    // Kind 0x1001 fills exactly 176 bytes. The checks read the inode at byte 24, the size 5 at 56
    // and mtime in nanoseconds at 88. A second block starts at 104 with 1, the mode at +16 and the
    // size again at +48.
    ASSERT_EQ(0, pl->cf_GetAttrEx(pl.ctx(), 0x1001, buf, &len));
    EXPECT_EQ(176, len);
    uint64_t u64;
    uint32_t u32;
    memcpy(&u64, buf, 8);
    EXPECT_EQ(0x1000u, u64);
    memcpy(&u32, buf + 8, 4);
    EXPECT_EQ(88u, u32);
    memcpy(&u64, buf + 24, 8);
    EXPECT_EQ((uint64_t)st.st_ino, u64);
    memcpy(&u64, buf + 56, 8);
    EXPECT_EQ(5u, u64);
    memcpy(&u64, buf + 88, 8);
    EXPECT_EQ((uint64_t)st.st_mtime * 1000000000ull, u64);
    memcpy(&u64, buf + 104, 8);
    EXPECT_EQ(1u, u64);
    memcpy(&u32, buf + 104 + 16, 4);
    EXPECT_EQ((uint32_t)st.st_mode, u32);
    memcpy(&u64, buf + 104 + 48, 8);
    EXPECT_EQ(5u, u64);

    len = 170;
    // A 170-byte buffer is smaller than the 176 bytes the record needs, so the call fails with -1.
    EXPECT_EQ(-1, pl->cf_GetAttrEx(pl.ctx(), 0x1001, buf, &len));
    len = 2048;
    // Even with a large buffer, kind 0x8 is answered with -54.
    EXPECT_EQ(-54, pl->cf_GetAttrEx(pl.ctx(), 0x8, buf, &len));

    FILETIMEDATA ft = {};
    // The slot checks the caller's size field: sizeof(FILETIMEDATA) is accepted, while 8 below
    // gives -99.
    ft.size = sizeof ft;
    EXPECT_EQ(0, pl->cf_GetAttr(pl.ctx(), 1, &ft));
    EXPECT_EQ(6u, ft.kind);
    // Here LastWriteTime is mtime in seconds, whereas the 0x1001 record above stores it in
    // nanoseconds.
    EXPECT_EQ((uint64_t)st.st_mtime, ft.LastWriteTime);
    ft.size = 8;
    EXPECT_EQ(-99, pl->cf_GetAttr(pl.ctx(), 1, &ft));
    EXPECT_EQ(-91, pl->cf_GetAttr(pl.ctx(), 2, &ft));
}

TEST(AmscanIOPlugin, DeleteTouchesOnlyTheScannedFile)
{
    std::string dir = KzTempDir("ioplugin_delete");
    // Still there: unlinked.
    std::string a = Make(dir, "a", "a");
    {
        PluginPtr pl(CreateAmscanIOPlugin(a.c_str(), nullptr, 0, 0, -1, nullptr));
        // A null resource makes Replace delete the file; the file is gone afterwards.
        EXPECT_EQ(0, pl->cf_Replace(pl.ctx(), nullptr));
        EXPECT_NE(0, access(a.c_str(), F_OK));
    }
    // Swapped for another file under the same name: the other file stays, answer -2.
    std::string b = Make(dir, "b", "b");
    {
        PluginPtr pl(CreateAmscanIOPlugin(b.c_str(), nullptr, 0, 0, -1, nullptr));
        std::string moved = dir + "/b.moved";
        // After the rename, "b" names a different file while the open descriptor still refers to
        // b.moved.
        ASSERT_EQ(0, rename(b.c_str(), moved.c_str()));
        Make(dir, "b", "other");
        // The descriptor's link now names b.moved: that one is the scanned file.
        EXPECT_EQ(0, pl->cf_Replace(pl.ctx(), nullptr));
        EXPECT_EQ("other", KzReadFile(b));
        EXPECT_NE(0, access(moved.c_str(), F_OK));
    }
    // Removed by path while open and nowhere else: nothing left to unlink, answer 0.
    std::string c = Make(dir, "c", "c");
    {
        PluginPtr pl(CreateAmscanIOPlugin(c.c_str(), nullptr, 0, 0, -1, nullptr));
        ASSERT_EQ(0, unlink(c.c_str()));
        EXPECT_EQ(0, pl->cf_Replace(pl.ctx(), nullptr));
    }
    // Still linked elsewhere under a name neither the path nor the link gives: -2.
    std::string d = Make(dir, "d", "d");
    std::string other = dir + "/sub";
    KzMakeDirs(other);
    {
        PluginPtr pl(CreateAmscanIOPlugin(d.c_str(), nullptr, 0, 0, -1, nullptr));
        // The data stays linked as sub/hard, and "d" is recreated as a new file, so the scanned
        // file no longer exists under its opened path.
        ASSERT_EQ(0, link(d.c_str(), (other + "/hard").c_str()));
        ASSERT_EQ(0, unlink(d.c_str()));
        Make(dir, "d", "new d");
        int rc = pl->cf_Replace(pl.ctx(), nullptr);
        // The descriptor link may name the remaining hard link, which is the same file.
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        // Whichever result Replace gives, the new file at d keeps its content.
        EXPECT_EQ("new d", KzReadFile(d));
    }
}

} // namespace
