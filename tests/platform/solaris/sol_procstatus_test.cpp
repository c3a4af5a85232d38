// The memory figures reader: the running process, fixture files and broken input.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "kz_test_env.h"
#include "sol_platform.h"

namespace {

// Resets the status path with nullptr when the test's scope ends, also when a failed ASSERT leaves
// the test early.
struct PathGuard {
    ~PathGuard() { sol_proc_status_set_path(nullptr); }
};

TEST(SolProcStatus, ReadsThisProcess)
{
    int64_t vsz = -1, rss = -1;
    ASSERT_EQ(0, sol_proc_mem_kb(&vsz, &rss));
    EXPECT_GT(vsz, 0);
    EXPECT_GT(rss, 0);
    EXPECT_GE(vsz, rss);
}

struct Case {
    const char *name;
    const char *content; // nullptr: no file at all
    int rc;
    int64_t vsz;
    int64_t rss;
};

TEST(SolProcStatus, Fixtures)
{
    const Case cases[] = {
        {"both", "Name:\tqaxd\nVmPeak:\t  9000 kB\nVmSize:\t  8192 kB\nVmRSS:\t   4096 kB\n", 0, 8192, 4096},
        {"rss first", "VmRSS:\t12 kB\nVmSize:\t34 kB\n", 0, 34, 12},
        {"no trailing newline", "VmSize:\t1 kB\nVmRSS:\t2", 0, 1, 2},
        {"no rss line (kernel thread)", "Name:\tx\nVmSize:\t5 kB\n", -1, 0, 0},
        {"not a number", "VmSize:\tabc kB\nVmRSS:\t1 kB\n", -1, 0, 0},
        {"empty", "", -1, 0, 0},
        {"missing file", nullptr, -1, 0, 0},
    };
    PathGuard guard;
    std::string dir = KzTempDir("procstatus");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, named by its index in the array, so the missing-file case
        // never finds a file written by an earlier case.
        std::string path = dir + "/status_" + std::to_string(&c - cases);
        if (c.content)
            KzWriteFile(path, c.content);
        sol_proc_status_set_path(path.c_str());
        // Starting from -7 shows that every failing case writes zero to both outputs instead of
        // leaving them untouched.
        int64_t vsz = -7, rss = -7;
        EXPECT_EQ(c.rc, sol_proc_mem_kb(&vsz, &rss));
        EXPECT_EQ(c.vsz, vsz);
        EXPECT_EQ(c.rss, rss);
    }
}

} // namespace
