// The I/O plug-in's replace with a cleaned resource: a new file beside the original takes
// the content, owner, group and mode and is renamed over the name; any failure leaves the
// original as it was. The engine's resource calls are stood in for by this program's own
// definitions, which the plug-in code linked into it binds to.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "amscan_ioplugin.h"
#include "kz_test_env.h"
#include "zeapi.h"

namespace {

// A cleaned resource: its content, and where reading it fails (-1: never).
struct FakeResource {
    ZE_RESOURCE_HANDLE handle; // first, so the handle's address is the resource's
    std::string content;
    size_t pos = 0;
    bool seekFails = false;
    long failAt = -1;
};

FakeResource *Of(ZE_RESOURCE_HANDLE *h) { return reinterpret_cast<FakeResource *>(h); }

} // namespace

extern "C" int ZELseekResource(ZE_RESOURCE_HANDLE *handle, long offset, int)
{
    FakeResource *r = Of(handle);
    if (r->seekFails)
        return -1;
    r->pos = (size_t)offset;
    return (int)offset;
}

extern "C" int ZEReadResource(ZE_RESOURCE_HANDLE *handle, void *buffer, uint32_t length, uint16_t *count)
{
    FakeResource *r = Of(handle);
    if (r->failAt >= 0 && (long)r->pos >= r->failAt)
        return -7;
    size_t n = std::min<size_t>(length, r->content.size() - r->pos);
    memcpy(buffer, r->content.data() + r->pos, n);
    r->pos += n;
    *count = (uint16_t)n;
    return 0;
}

namespace {

size_t Entries(const std::string &dir)
{
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            n++;
    closedir(d);
    return n;
}

int Replace(const std::string &path, FakeResource &res)
{
    ZEIOPlugIn *p = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    EXPECT_NE(nullptr, p);
    if (!p)
        return 1;
    int rc = p->cf_Replace(p->context, &res.handle);
    FreeAmscanIOPlugin(p);
    return rc;
}

TEST(AmscanReplace, NewContentKeepsOwnerGroupAndMode)
{
    std::string dir = KzTempDir("replace_ok");
    std::string path = dir + "/infected.bin";
    KzWriteFile(path, "infected content", 0640);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    }
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));

    FakeResource res;
    res.content = std::string(3000, 'c'); // more than one 1024-byte block
    EXPECT_EQ(0, Replace(path, res));
    EXPECT_EQ(res.content, KzReadFile(path));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(1u, Entries(dir)); // no temporary file left
}

TEST(AmscanReplace, FailuresLeaveTheOriginal)
{
    struct Case {
        const char *name;
        bool seekFails;
        long failAt;
        int rc;
    } cases[] = {{"seek of the resource", true, -1, -72}, {"read midway", false, 2048, -96}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = KzTempDir(std::string("replace_fail_") + (c.seekFails ? "seek" : "read"));
        std::string path = dir + "/infected.bin";
        KzWriteFile(path, "original", 0600);
        FakeResource res;
        res.content = std::string(4000, 'x');
        res.seekFails = c.seekFails;
        res.failAt = c.failAt;
        EXPECT_EQ(c.rc, Replace(path, res));
        EXPECT_EQ("original", KzReadFile(path));
        EXPECT_EQ(1u, Entries(dir));
    }
}

} // namespace
