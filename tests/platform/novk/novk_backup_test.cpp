// Encrypted backups: round trip with path, owner, group and mode; refused when damaged;
// restores replace links instead of following them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kz_test_env.h"
#include "novk_test_util.h"

namespace {

class NovkBackup : public ::testing::Test {
protected:
    void SetUp() override { KzTestRoot(); }
    std::string dir = KzTempDir("novk_backup");

    // A folder chain under dir whose file path is exactly length characters.
    std::string LongPath(size_t length)
    {
        std::string path = dir;
        while (path.size() + 1 + 200 + 1 < length) {
            path += "/" + std::string(200, 'd');
            // An error from mkdir is ignored; a folder left over from an earlier call with the
            // same dir is simply reused.
            mkdir(path.c_str(), 0755);
        }
        return path + "/" + std::string(length - path.size() - 1, 'f');
    }
};

TEST_F(NovkBackup, RoundTripKeepsContentPathOwnerGroupAndMode)
{
    std::string source = LongPath(1100);
    ASSERT_EQ(source.size(), 1100u);
    std::string content = "infected content\n" + std::string(100000, '\x01');
    WriteAll(source, content, 0640);
    // chown to foreign ids works only as root, so owner and group are checked only then.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(source.c_str(), 1234, 5678), 0);
    }
    std::string qtn = dir + "/ABC123.qtn";
    ASSERT_EQ(ZEEncBackupFile(source.c_str(), qtn.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(qtn.c_str(), &st), 0);
    // The backup is created owner-only, whatever the source's mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The known plain text must not appear in the backup file.
    EXPECT_EQ(ReadAll(qtn).find("infected content"), std::string::npos);

    ZE_BACKUP_FILE_INFO info;
    ASSERT_EQ(ZEGetBackupFileInfo(qtn.c_str(), &info), 0);
    // The recorded name is cut to 1023 characters, so the 1100-character path comes back
    // shortened. The restore below is given the full path itself.
    EXPECT_EQ(std::string(info.FileName), source.substr(0, 1023));
    EXPECT_STREQ(info.PlatformName, "Linux");
    EXPECT_EQ(info.FileAttrib & 07777, 0640u);
    // The backup time must fall within a minute of now.
    EXPECT_NEAR(info.backupTime, time(nullptr), 60);

    ASSERT_EQ(unlink(source.c_str()), 0);
    ASSERT_EQ(ZERestoreFile(qtn.c_str(), source.c_str()), 0);
    EXPECT_EQ(ReadAll(source), content);
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

// Names in a folder (without "." and "..").
std::vector<std::string> Names(const std::string &folder)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        // readdir gives . and .. like any other entry, so both are filtered out by name.
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Whether the process holds a file of the folder open (named or not).
bool HoldsFileIn(pid_t pid, const std::string &folder)
{
    // Each entry under /proc/<pid>/fd is a link to what that descriptor holds.
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[PATH_MAX];
            // readlink does not add a terminator, so only n bytes are used. The buffer is one byte
            // short so the text always fits.
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // The comparison is a prefix match on folder plus a slash. A file that was unlinked
            // while still open keeps its former path in the link text, so it still counts.
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// A process cut with SIGKILL while it writes a backup leaves nothing in the folder.
TEST_F(NovkBackup, ACutWhileWritingABackupLeavesNothingBehind)
{
    char real[PATH_MAX];
    // The /proc links show resolved paths, so the folder must be resolved too for the prefix match
    // to work.
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    std::string out = std::string(real) + "/cut";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    std::string source = dir + "/big.bin", qtn = out + "/CuT123.qtn";
    bool cut = false;
    // A sparse source large enough that the backup is still being written when it is cut;
    // should it end first all the same, a larger one.
    for (off_t size = off_t {1} << 30; !cut && size <= off_t {1} << 34; size *= 4) {
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(ZEEncBackupFile(source.c_str(), qtn.c_str()) == 0 ? 0 : 1);
        int status = 0;
        // The parent polls until the child is seen with a file open in out, kills it with SIGKILL
        // at that moment, and then reaps it.
        while (!cut && waitpid(child, &status, WNOHANG) == 0) {
            if (HoldsFileIn(child, out)) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                cut = true;
            }
        }
        if (!cut)
            unlink(qtn.c_str()); // written whole before the cut: again, larger
    }
    unlink(source.c_str());
    ASSERT_TRUE(cut);
    EXPECT_EQ(Names(out), std::vector<std::string> {});
}

TEST_F(NovkBackup, DamagedBackupsAreRefusedAndRestoreNothing)
{
    std::string source = dir + "/victim";
    WriteAll(source, std::string(5000, 'v'));
    std::string qtn = dir + "/X.qtn";
    ASSERT_EQ(ZEEncBackupFile(source.c_str(), qtn.c_str()), 0);
    std::string good = ReadAll(qtn);
    // Bytes near the start, in the middle and the last byte are each flipped by 0x20, one at a
    // time.
    for (size_t at : {size_t(3), size_t(10), size_t(40), good.size() / 2, good.size() - 1}) {
        std::string bad = good;
        bad[at] ^= 0x20;
        WriteAll(qtn, bad, 0600);
        // source is rewritten every round, so any restore that ran even in part would show.
        WriteAll(source, "current");
        ZE_BACKUP_FILE_INFO info;
        EXPECT_NE(ZEGetBackupFileInfo(qtn.c_str(), &info), 0) << at;
        EXPECT_NE(ZERestoreFile(qtn.c_str(), source.c_str()), 0) << at;
        EXPECT_EQ(ReadAll(source), "current") << at;
    }
    // Dropping the last 20 bytes must give the specific bad-backup error.
    WriteAll(qtn, good.substr(0, good.size() - 20), 0600);
    EXPECT_EQ(ZERestoreFile(qtn.c_str(), source.c_str()), ZE_ERR_BAD_BACKUP);
    // No work files are left beside the target.
    EXPECT_EQ(system(("test $(ls -A " + dir + " | wc -l) -eq 2").c_str()), 0);
}

TEST_F(NovkBackup, RestoreReplacesALinkAtTheTarget)
{
    std::string source = dir + "/file";
    WriteAll(source, "original");
    std::string qtn = dir + "/L.qtn";
    ASSERT_EQ(ZEEncBackupFile(source.c_str(), qtn.c_str()), 0);
    std::string elsewhere = dir + "/elsewhere";
    WriteAll(elsewhere, "not to be touched");
    ASSERT_EQ(unlink(source.c_str()), 0);
    // source is now a link to another file, and the restore must not write through it.
    ASSERT_EQ(symlink(elsewhere.c_str(), source.c_str()), 0);
    ASSERT_EQ(ZERestoreFile(qtn.c_str(), source.c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(source.c_str(), &st), 0);
    // lstat shows that a regular file now sits where the link was.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(source), "original");
    EXPECT_EQ(ReadAll(elsewhere), "not to be touched");
}

TEST_F(NovkBackup, BackupRefusesLinksAndNeedsTheKey)
{
    std::string target = dir + "/target";
    WriteAll(target, "t");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A link as the source is refused with ZE_ERR_OPEN, and no backup file is created.
    EXPECT_EQ(ZEEncBackupFile(link.c_str(), (dir + "/a.qtn").c_str()), ZE_ERR_OPEN);
    EXPECT_NE(access((dir + "/a.qtn").c_str(), F_OK), 0);
    std::string key = KzTestRoot() + "/opt/kz_agent/novk.key";
    // The key is moved aside, and since a failed EXPECT does not end the test, the rename below
    // still puts it back for the tests that follow.
    ASSERT_EQ(rename(key.c_str(), (key + ".away").c_str()), 0);
    EXPECT_EQ(ZEEncBackupFile(target.c_str(), (dir + "/b.qtn").c_str()), ZE_ERR_NO_KEY);
    ASSERT_EQ(rename((key + ".away").c_str(), key.c_str()), 0);
}

} // namespace
