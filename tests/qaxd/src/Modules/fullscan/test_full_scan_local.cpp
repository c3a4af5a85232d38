// The full-scan local kind's engine I/O plug-in on real files.
#include "full_scan_local.h"
#include "kz_test_env.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(FullScanLocalPlugin, ReadsButNeverCleans)
{
    std::string dir = KzTempDir("fsl");
    KzWriteFile(dir + "/f", "0123456789");
    // Opened read-write so that a replace or delete would be able to change the file.
    int fd = open((dir + "/f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ZEIOPlugIn *io = full_scan_local_ioplugin_new(fd);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->size, 72u);
    int size = 0, pos = 0;
    EXPECT_EQ(io->cf_GetSize(io->context, &size), 0);
    EXPECT_EQ(size, 10);
    // Seeking to offset 3 and reading 4 bytes gives "3456" of "0123456789".
    EXPECT_EQ(io->cf_Seek(io->context, 3, &pos, SEEK_SET), 0);
    char buf[8] = {};
    unsigned got = 0;
    EXPECT_EQ(io->cf_Read(io->context, buf, 4, &got), 0);
    EXPECT_EQ(std::string(buf, got), "3456");
    int len = 176;
    unsigned char attrs[176];
    EXPECT_EQ(io->cf_GetAttrEx(io->context, 0x1001, attrs, &len), -1);
    // Replace and delete are refused; the file stays byte for byte.
    int resource = 0;
    EXPECT_EQ(io->cf_Replace(io->context, &resource), -95);
    EXPECT_EQ(io->cf_Replace(io->context, nullptr), -95);
    EXPECT_EQ(KzReadFile(dir + "/f"), "0123456789");
    // There is no free callback, so the test frees the plug-in itself with free().
    EXPECT_EQ(io->cf_Free, nullptr);
    // 3LL << 30 is 3221225472 bytes, more than INT_MAX (2147483647), so the int size query and a
    // seek to the end both fail with -1.
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    EXPECT_EQ(io->cf_GetSize(io->context, &size), -1);
    EXPECT_EQ(io->cf_Seek(io->context, 0, &pos, SEEK_END), -1);
    free(io);
    close(fd);
}
