// The real-time scan cache and the container checks of the per-file scan service.
#include <gtest/gtest.h>

#include <string>

#include "amscan_core.h"
#include "qaxd_dispatch.h"
#include "qaxd_globals.h"
#include "qaxd_scan_request.h"

namespace {

// A scan event as it comes back from scan control: the request and a type-1 result.
struct Scanned {
    // The event owns only its result; the request is kept apart and freed separately by the
    // destructor, after the event.
    qaxd_event_t *event;
    qaxd_scan_request *request;

    // Kind 1 and change time 5 are the defaults used by the cases below that hit the cache.
    Scanned(const char *target, uint64_t size, uint64_t mtime, uint32_t action, uint16_t kind = 1, uint64_t ctime = 5)
    {
        request = qaxd_event_new_scan_request();
        request->target = strdup(target);
        request->target_size = size;
        request->mtime_ns = mtime;
        request->ctime_ns = ctime;
        request->profile_type = kind;
        event = qaxd_event_alloc(0);
        EventDispatchResult *r = EventDispatchResultCreate(QAXD_DISPATCH_RESULT_TYPE_FILE_SCAN);
        r->action = action;
        event->result = r;
        event->result_size = sizeof(*r);
        event->result_destructor = EventDispatchResultFree;
    }
    ~Scanned()
    {
        qaxd_event_release(event);
        qaxd_event_free_scan_request(request);
    }
    void Update() { AmscanCore::UpdateScanCacheByEvent(event, request); }
    bool Cached(uint64_t size, uint64_t mtime, uint64_t ctime = 5)
    {
        // The lookup uses the request's target but the size and times given here, so a changed
        // file can be tried without a new request.
        return AmscanCore::IsEventInScanCache(event, request->target, size, mtime, ctime);
    }
};

class AmscanCacheTest : public ::testing::Test {
protected:
    // The cache map and the appliance flag are statics shared by every test, so each test starts
    // and ends with an empty cache and the flag cleared.
    void SetUp() override
    {
        qaxd_running_on_kzva = 0;
        AmscanCore::FlushScanCache();
    }
    void TearDown() override
    {
        qaxd_running_on_kzva = 0;
        AmscanCore::FlushScanCache();
    }
};

TEST_F(AmscanCacheTest, ChangedFileMissesAndOldEntryStays)
{
    Scanned a("/srv/a", 10, 100, QAXD_DISPATCH_ACTION_ALLOW);
    a.Update();
    EXPECT_TRUE(a.Cached(10, 100));
    // Size, modification time and change time each take part in a hit; a change in any one of them
    // misses.
    EXPECT_FALSE(a.Cached(11, 100));
    EXPECT_FALSE(a.Cached(10, 101));
    // Same size and modification time set back, but a new change time: a rewrite.
    EXPECT_FALSE(a.Cached(10, 100, 6));
    EXPECT_EQ(1u, AmscanCore::AMScanCacheMap.Size());

    Scanned b("/srv/a", 11, 100, QAXD_DISPATCH_ACTION_ALLOW);
    b.Update();
    // The second scan of /srv/a adds an entry beside the first one instead of replacing it, so
    // both stay hits.
    EXPECT_EQ(2u, AmscanCore::AMScanCacheMap.Size()); // two entries for one path
    EXPECT_TRUE(a.Cached(10, 100));
    EXPECT_TRUE(b.Cached(11, 100));
}

TEST_F(AmscanCacheTest, OnlyAllowedRealtimeScansAreAdded)
{
    struct Case {
        const char *name;
        uint32_t action;
        uint16_t kind;
    } cases[] = {{"failed", 2, 1}, {"blocked", 3, 1}, {"manual kind", 1, 2}, {"scheduled kind", 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scanned s("/srv/x", 1, 1, c.action, c.kind);
        s.Update();
        EXPECT_EQ(0u, AmscanCore::AMScanCacheMap.Size());
    }
    // No result, or a result of another type.
    Scanned s("/srv/y", 1, 1, 1);
    // The type is changed after the result was created, so the result no longer counts as a
    // file-scan result.
    static_cast<EventDispatchResult *>(s.event->result)->type = QAXD_DISPATCH_RESULT_TYPE_SCAN_ASYNC;
    s.Update();
    EXPECT_EQ(0u, AmscanCore::AMScanCacheMap.Size());
    AmscanCore::UpdateScanCacheByEvent(nullptr, s.request);
    EXPECT_FALSE(AmscanCore::IsEventInScanCache(nullptr, "/srv/y", 1, 1, 5));
}

TEST_F(AmscanCacheTest, ApplianceNeitherReadsNorWrites)
{
    Scanned s("/srv/z", 1, 1, 1);
    s.Update();
    // With the appliance flag set, the stored entry misses, and t's update adds nothing, so the
    // count stays 1 and t misses after the flag is cleared.
    qaxd_running_on_kzva = 1;
    EXPECT_FALSE(s.Cached(1, 1));
    Scanned t("/srv/t", 1, 1, 1);
    t.Update();
    qaxd_running_on_kzva = 0;
    EXPECT_EQ(1u, AmscanCore::AMScanCacheMap.Size());
    EXPECT_FALSE(t.Cached(1, 1));
}

TEST_F(AmscanCacheTest, HitProtectsFromEvictionAtCapacity)
{
    // Fills the cache to 10000 entries, the capacity this test relies on.
    for (int i = 0; i < 10000; i++) {
        Scanned s(("/f" + std::to_string(i)).c_str(), 1, 1, 1);
        s.Update();
    }
    EXPECT_EQ(10000u, AmscanCore::AMScanCacheMap.Size());
    Scanned first("/f0", 1, 1, 1);
    EXPECT_TRUE(first.Cached(1, 1)); // now the most recent
    Scanned extra("/new", 1, 1, 1);
    extra.Update();
    // At capacity the least recently used entry goes: after the hit on /f0 that is /f1, so /f0
    // survives and /f1 misses.
    EXPECT_EQ(10000u, AmscanCore::AMScanCacheMap.Size());
    EXPECT_TRUE(first.Cached(1, 1));
    Scanned second("/f1", 1, 1, 1);
    EXPECT_FALSE(second.Cached(1, 1));
}

TEST(AmscanContainer, ExactImageAndWholePrefix)
{
    AmscanCore core;
    // The parsed paths add to the built-in ones, as the cases show: dockerd and dockerd-current
    // match as images only by exact path, and the overlay storage folders match only with their
    // trailing slash.
    core.ParseArg("containerImg=/opt/ce/engine,containerStorage=/srv/ce/");
    struct Case {
        const char *path;
        bool image, storage;
    } cases[] = {
        {"/usr/bin/dockerd", true, false},
        {"/usr/bin/dockerd-current", true, false},
        {"/usr/bin/dockerd-x", false, false},
        {"/usr/bin/docker", false, false},
        {"/opt/ce/engine", true, false},
        {"/var/lib/docker/overlay2/abc/file", false, true},
        {"/var/lib/docker/overlay/", false, true},
        {"/var/lib/docker/overlay", false, false},
        {"/var/lib/docker/overlay3/x", false, false},
        {"/srv/ce/layer", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.image, core.IsMatchContainerProcessImagePath(c.path));
        EXPECT_EQ(c.storage, core.IsMatchContainerStoragePath(c.path));
    }
}

TEST(AmscanDump, CacheDumpCutsValues)
{
    AMScanCacheKey key;
    std::string value(5000, 'p'), out;
    AMScanCacheKey::DumpAMScanCacheNode(key, value, out);
    // The 5000-character value is cut, giving 4095 characters of output.
    EXPECT_EQ(4095u, out.size());
}

} // namespace
