// The file-system type of a path, from a mount-table fixture.
#include <gtest/gtest.h>

#include <fstream>
#include <stdlib.h>
#include <string>

#include "kz_test_env.h"
#include "sol_platform.h"

namespace {

std::string TypeOf(const char *path)
{
    char type[64] = "";
    return sol_fs_basetype(path, type, sizeof(type)) == 0 ? type : "(none)";
}

TEST(SolFsType, LongestMountPointAndTheLastMountOnAPointWin)
{
    std::string table = KzTempDir("fstype") + "/mounts";
    // /srv is mounted twice: the later mount hides the earlier one.
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n"
                            "tmpfs /srv tmpfs rw 0 0\n"
                            "host:/export /srv nfs rw 0 0\n"
                            "//host/share /mnt/my\\040disk cifs rw 0 0\n";
    ASSERT_EQ(0, setenv("KZ_MNTTAB", table.c_str(), 1));
    struct Case {
        const char *path, *type;
    } const cases[] = {
        {"/srv/file", "nfs"},          {"/srv", "nfs"},     {"/srvx/file", "ext4"},
        {"/mnt/my disk/file", "cifs"}, {"/mnt/my", "ext4"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.type, TypeOf(c.path)) << c.path;
    unsetenv("KZ_MNTTAB");
}

} // namespace
