// Store handles and files: open types, prefix, backups, flush, rollback, close, load,
// dump, and the binary form's save and load functions.
#include "pakso_test_util.h"

#include <climits>
#include <fstream>
#include <grp.h>
#include <sys/wait.h>
#include <vector>

using pk_test::exists;
using pk_test::inode;
using pk_test::LogCapture;
using pk_test::print;
using pk_test::read_file_elsewhere;
using pk_test::TempDir;

namespace {

// Parsing drops the two-space indent and printing puts one tab per level, as kPrinted shows. The
// declaration and the leading comment survive.
const char kDoc[] = "<?xml version=\"1.0\"?>\n<!-- settings -->\n<cfg a=\"1\">\n  <m>v</m>\n</cfg>\n";
const char kPrinted[] = "<?xml version=\"1.0\"?>\n<!-- settings -->\n<cfg a=\"1\">\n\t<m>v</m>\n</cfg>\n";

// This process's lock on path as /proc/locks shows it: "READ", "WRITE" or "".
std::string lock_kind(const std::string &path)
{
    std::ifstream in("/proc/locks");
    std::string line;
    std::string want = " " + std::to_string(getpid()) + " ";
    std::string ino = ":" + std::to_string(inode(path)) + " ";
    while (std::getline(in, line)) {
        if (line.find("->") == std::string::npos && line.find(want) != std::string::npos &&
            line.find(ino) != std::string::npos) {
            return line.find("WRITE") != std::string::npos ? "WRITE" : "READ";
        }
    }
    return "";
}

struct OpenCase {
    const char *name;
    const char *content; // nullptr: no file
    int type;
    bool opens;
    // The dirty flag expected right after the open.
    int dirty;
    // "%s" stands for the store's path and is replaced before matching.
    const char *log; // part of the syslog line on failure
};

// Only mode 2 creates a missing file or replaces an empty one with a new <cfg/>, marking it dirty.
// Modes 0 and 1 report an empty file as a parse error, and mode 3 is refused.
const OpenCase kOpenCases[] = {
    {"missing_type2_is_created", nullptr, 2, true, 1, nullptr},
    {"missing_type0", nullptr, 0, false, 0, "pakso_open: open %s for \"r\": No such file or directory"},
    {"empty_type1", "", 1, false, 0, "pakso_open: parse %s: error 12"},
    {"empty_type2_gets_new_document", "", 2, true, 1, nullptr},
    {"empty_type0", "", 0, false, 0, "pakso_open: parse %s: error 12"},
    {"syntax_error", "<cfg>", 1, false, 0, "pakso_open: parse %s: error 12"},
    {"no_root_element", "<!-- nothing -->", 2, false, 0, "pakso_open: parse %s: error 12"},
    {"type0_snapshot", kDoc, 0, true, 0, nullptr},
    {"type1_with_backup", kDoc, 1, true, 0, nullptr},
    {"type2_existing", kDoc, 2, true, 0, nullptr},
    {"type_out_of_range", kDoc, 3, false, 0, "pakso_open: open type 3"},
};

class Open : public testing::TestWithParam<OpenCase> {};

TEST_P(Open, Types)
{
    const OpenCase &c = GetParam();
    TempDir dir;
    std::string path = dir / "s.xml";
    if (c.content) {
        KzWriteFile(path, c.content);
    }
    LogCapture log;
    pakso_handle *h = pakso_open(path.c_str(), c.type);
    std::string lines = log.text();
    log.stop();
    if (!c.opens) {
        EXPECT_EQ(h, nullptr);
        std::string want = c.log;
        size_t at = want.find("%s");
        if (at != std::string::npos) {
            want.replace(at, 2, path);
        }
        EXPECT_NE(lines.find("ERROR libpakso " + want), std::string::npos) << lines;
        return;
    }
    ASSERT_NE(h, nullptr) << lines;
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->dirty, c.dirty);
    // Modes 1 and 2 keep the file and the lock. Mode 0 reads and lets go.
    EXPECT_EQ(h->locked, c.type == 0 ? 0 : 1);
    EXPECT_EQ(h->file == nullptr, c.type == 0);
    // The root is cfg, so no prefix, unlike the Prefix test's settings root.
    EXPECT_EQ(h->prefix, nullptr);
    if (c.content && *c.content) {
        EXPECT_EQ(print(h), kPrinted);
    } else {
        EXPECT_EQ(print(h), "<cfg/>\n");
        if (!c.content) {
            EXPECT_EQ(pk_test::file_mode(path), 0600u) << "files the store creates are 0600";
        }
    }
    // Right after a mode-1 or mode-2 open, the lock is exclusive.
    EXPECT_EQ(lock_kind(path), c.type == 0 ? "" : "WRITE");
    // Only mode 1 writes a backup, in printed form.
    EXPECT_EQ(exists(path + ".bak"), c.type == 1);
    if (c.type == 1) {
        EXPECT_EQ(KzReadFile(path + ".bak"), kPrinted);
        EXPECT_EQ(pk_test::file_mode(path + ".bak"), 0600u);
    }
    // A clean store's flush writes nothing, so the file keeps its original bytes including the
    // two-space indent. A dirty one writes "<cfg/>\n". A mode-0 store has no file to flush.
    if (c.type != 0) {
        EXPECT_EQ(pakso_flush(h), 0);
        EXPECT_EQ(KzReadFile(path), c.dirty ? "<cfg/>\n" : (c.content ? c.content : ""));
    } else {
        EXPECT_EQ(pakso_flush(h), -1);
    }
    EXPECT_EQ(pakso_close(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Open, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

// Only mode 2 opens without a path. Flush and rollback then have no file and fail, and every call
// given a null handle returns -1 or nullptr.
TEST(Store, WithoutPath)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->dirty, 1);
    EXPECT_EQ(print(h), "<cfg/>\n");
    EXPECT_EQ(pakso_flush(h), -1);
    EXPECT_EQ(pakso_rollback(h), -1);
    EXPECT_EQ(pakso_close(h), 0);
    EXPECT_EQ(pakso_open(nullptr, 1), nullptr);
    EXPECT_EQ(pakso_close(nullptr), -1);
    EXPECT_EQ(pakso_print(nullptr), nullptr);
    EXPECT_EQ(pakso_set_xroot(nullptr, "x"), -1);
}

// A root other than cfg gives the prefix "/root/". "/settings/" is 10 bytes, so prefix_len is 10.
// Loading a cfg root clears it.
TEST(Store, Prefix)
{
    TempDir dir;
    KzWriteFile(dir / "s.xml", "<settings><x/></settings>");
    pakso_handle *h = pakso_open((dir / "s.xml").c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->prefix, "/settings/");
    EXPECT_EQ(h->prefix_len, 10);
    EXPECT_EQ(pakso_load(h, "<cfg/>"), 0);
    EXPECT_EQ(h->prefix, nullptr);
    EXPECT_EQ(h->prefix_len, 0);
    EXPECT_EQ(pakso_load(h, "<other/>"), 0);
    EXPECT_STREQ(h->prefix, "/other/");
    std::string longname(300, 'n');
    EXPECT_EQ(pakso_set_xroot(h, longname.c_str()), 0);
    // 300 n's become 255 bytes plus the NUL.
    EXPECT_EQ(strlen(h->prefix), 255u); // cut to fit 256 bytes
    EXPECT_EQ(h->prefix_len, 255);
    pakso_close(h);
}

// A failed parse returns -6 and leaves both the document and the dirty flag as they were.
TEST(Store, Load)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    // Cleared so that the test can see whether a load sets it.
    h->dirty = 0;
    EXPECT_EQ(pakso_load(h, "<a><b></a>"), -6);
    EXPECT_EQ(pakso_load(h, ""), -6);
    EXPECT_EQ(pakso_load(h, nullptr), -6);
    EXPECT_EQ(pakso_load(h, "<!-- no root -->"), -6);
    EXPECT_EQ(h->dirty, 0);
    EXPECT_EQ(print(h), "<cfg/>\n");
    EXPECT_EQ(pakso_load(h, kDoc), 0);
    EXPECT_EQ(h->dirty, 1);
    EXPECT_EQ(print(h), kPrinted);
    EXPECT_EQ(pakso_load(nullptr, kDoc), -1);
    pakso_close(h);
}

TEST(Store, DumpWritesTheNul)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(pakso_dump(h, fds[1]), 0);
    close(fds[1]);
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // "<cfg/>\n" is 7 bytes, plus the NUL.
    EXPECT_EQ(n, 8); // "<cfg/>\n" and its NUL
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("<cfg/>\n", 8));
    close(fds[0]);
    EXPECT_EQ(pakso_dump(h, -1), -1);
    EXPECT_EQ(pakso_dump(nullptr, 1), -1);
    // A failed write is a failure, not a success.
    int full = open("/dev/full", O_WRONLY);
    LogCapture log;
    EXPECT_EQ(pakso_dump(h, full), -1);
    close(full);
    EXPECT_NE(log.text().find("ERROR libpakso pakso_dump: write("), std::string::npos);
    pakso_close(h);
}

TEST(Flush, ReplacesTheFileAndKeepsModeAndLock)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc, 0640);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ino_t before = inode(path);
    ASSERT_EQ(pakso_load(h, "<cfg><n>1</n></cfg>"), 0);
    ASSERT_EQ(pakso_flush(h), 0);
    EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<n>1</n>\n</cfg>\n");
    EXPECT_NE(inode(path), before) << "a new file, renamed over the old one";
    EXPECT_EQ(pk_test::file_mode(path), 0640u);
    EXPECT_EQ(lock_kind(path), "READ") << "the lock is on the new file, shared";
    EXPECT_EQ(h->flushed, 1);
    // dirty stays set after a flush, so a later flush writes again.
    EXPECT_EQ(h->dirty, 1);
    // dirty stays set: a second flush writes again.
    ino_t first = inode(path);
    ASSERT_EQ(pakso_flush(h), 0);
    EXPECT_NE(inode(path), first);
    EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<n>1</n>\n</cfg>\n");
    EXPECT_EQ(lock_kind(path), "READ");
    // Nothing but the file and its backup is left in the folder.
    std::string ls;
    // The listing shows that no temporary is left behind.
    FILE *p = popen(("ls -A '" + dir.path() + "'").c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
        ls += buf;
    }
    pclose(p);
    EXPECT_EQ(ls, "s.xml\ns.xml.bak\n");
    // Changed and flushed: close removes the backup.
    EXPECT_EQ(pakso_close(h), 0);
    EXPECT_FALSE(exists(path + ".bak"));
}

// Runs the type-1 open, change and flush of path in a child process with these ids
// (uid 0: as root); the child's exit status is the flush's result (0) or 1 to 3.
int flush_as(const std::string &path, uid_t uid, gid_t gid, gid_t group)
{
    pid_t pid = fork();
    if (pid == 0) {
        // With uid 0 the child skips the switch and stays root.
        if (uid != 0 && (setgroups(1, &group) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            _exit(1);
        }
        pakso_handle *h = pakso_open(path.c_str(), 1);
        if (!h || pakso_load(h, "<cfg><n>2</n></cfg>") != 0) {
            _exit(2);
        }
        int rc = pakso_flush(h);
        pakso_close(h);
        _exit(rc == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The new file takes the old one's owner, group and mode where the process may give
// them: root gives all three back; a user gives back a group it is a member of.
TEST(Flush, KeepsOwnerGroupAndModeWhereItMay)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own files as others";
    }
    // In the second case, user 4323 holds supplementary group 4322 only. It cannot hand the file
    // back to root, so it owns the new file, but it keeps group 4322 and mode 0666.
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t flusher; // 0: root
        uid_t want_owner;
    } cases[] = {
        {"user's store flushed by root", 4321, 4322, 0640, 0, 4321},
        {"root's store flushed by a group member", 0, 4322, 0666, 4323, 4323},
    };
    for (const Case &c : cases) {
        TempDir dir;
        // Lets an unprivileged flusher create the temporary and rename it in the folder.
        chmod(dir.path().c_str(), 0777);
        std::string path = dir / "s.xml";
        KzWriteFile(path, kDoc);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        // 4324 is the primary gid and 4322 the one supplementary group.
        ASSERT_EQ(flush_as(path, c.flusher, 4324, 4322), 0) << c.name;
        EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<n>2</n>\n</cfg>\n") << c.name;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_owner) << c.name;
        EXPECT_EQ(st.st_gid, c.group) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
}

// A type-1 open removes what a killed flush or backup write left: regular files named
// like the store's own temporaries of that file and of its backup, nothing else.
TEST(Store, TypeOneOpenRemovesStaleTemporariesOfItsFile)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc);
    // Stale names are a dot, the file's name, a dot and six letters or digits, or the same after
    // ".bak.". The kept names break one of these rules, are of another file, or are a directory or
    // a link.
    const char *stale[] = {".s.xml.Ab12Z9", ".s.xml.000000", ".s.xml.bak.Xy34Qw"};
    const char *kept[] = {".s.xml.short", ".s.xml.abc-ef",   ".s.xml.Ab12Z9x", ".other.xml.Ab12Z9",
                          "s.xml.Ab12Z9", ".s.xml.bak.Xy34", ".s.xml.Dir123",  ".s.xml.Lnk123"};
    for (const char *name : stale) {
        KzWriteFile(dir / name, "<cfg>\n\t<half");
    }
    for (const char *name : kept) {
        KzWriteFile(dir / name, "x");
    }
    // The two names are replaced with a directory and a symbolic link.
    unlink((dir / ".s.xml.Dir123").c_str());
    ASSERT_EQ(mkdir((dir / ".s.xml.Dir123").c_str(), 0700), 0);
    unlink((dir / ".s.xml.Lnk123").c_str());
    ASSERT_EQ(symlink("s.xml", (dir / ".s.xml.Lnk123").c_str()), 0);
    // Modes 0 and 2 leave stale temporaries alone.
    for (int type : {0, 2}) {
        pakso_close(pakso_open(path.c_str(), type));
        for (const char *name : stale) {
            EXPECT_TRUE(exists(dir / name)) << name << " type " << type;
        }
    }
    LogCapture log;
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    for (const char *name : stale) {
        EXPECT_FALSE(exists(dir / name)) << name;
    }
    for (const char *name : kept) {
        EXPECT_TRUE(exists(dir / name)) << name;
    }
    EXPECT_NE(log.text().find("pakso_open: removed the stale temporary " + dir.path() + "/.s.xml.Ab12Z9"),
              std::string::npos);
    EXPECT_EQ(print(h), kPrinted);
    pakso_close(h);
}

// Without a flush, close leaves the file and the backup as they were.
TEST(Flush, CloseWithoutFlushKeepsTheBackup)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_EQ(pakso_load(h, "<cfg/>"), 0);
    EXPECT_EQ(pakso_close(h), 0);
    EXPECT_EQ(KzReadFile(path), kDoc);
    EXPECT_EQ(KzReadFile(path + ".bak"), kPrinted);
}

// The backup sits next to the link's target, and the flush replaces the target while leaving the
// link in place.
TEST(Flush, ThroughALink)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
    KzWriteFile(dir / "real/s.xml", kDoc);
    // A relative target: taken against the link's folder, not the current one.
    ASSERT_EQ(symlink("real/s.xml", (dir / "link.xml").c_str()), 0);
    pakso_handle *h = pakso_open((dir / "link.xml").c_str(), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->backup, (dir / "real/s.xml.bak").c_str());
    EXPECT_EQ(KzReadFile(dir / "real/s.xml.bak"), kPrinted);
    ASSERT_EQ(pakso_load(h, "<cfg x=\"2\"/>"), 0);
    ASSERT_EQ(pakso_flush(h), 0);
    char target[256] = {};
    EXPECT_GT(readlink((dir / "link.xml").c_str(), target, sizeof target - 1), 0) << "the link stays a link";
    EXPECT_STREQ(target, "real/s.xml");
    EXPECT_EQ(KzReadFile(dir / "real/s.xml"), "<cfg x=\"2\"/>\n");
    pakso_close(h);
    // After a flushed change, close removes the backup next to the target.
    EXPECT_FALSE(exists(dir / "real/s.xml.bak"));
}

// A link already named like the backup is replaced by a regular file, and the file it pointed to
// is untouched.
TEST(Backup, NeverWrittenThroughALink)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc);
    KzWriteFile(dir / "victim", "untouched");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (path + ".bak").c_str()), 0);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KzReadFile(dir / "victim"), "untouched");
    struct stat st {};
    ASSERT_EQ(lstat((path + ".bak").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(KzReadFile(path + ".bak"), kPrinted);
    pakso_close(h);
}

TEST(Backup, LinkTargetTooLongGivesNoName)
{
    TempDir dir;
    std::string target = dir.path() + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // 200-character folder names nested until the path is longer than 1100 bytes.
    while (target.size() < 1100) {
        target += "/" + std::string(200, 'd');
        mkdir(target.c_str(), 0700);
    }
    target += "/s.xml";
    ASSERT_GT(target.size(), 1023u);
    // Reached through a relative path: the folder names are too long for one path only
    // in the link's text.
    KzWriteFile(dir / "plain.xml", kDoc);
    ASSERT_EQ(symlink(target.c_str(), (dir / "link.xml").c_str()), 0);
    LogCapture log;
    pakso_handle *h = pakso_open((dir / "link.xml").c_str(), 1);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(log.text().find("ERROR libpakso pakso_open"), std::string::npos);
}

// Rollback after a flush that wrote nothing keeps the same inode and takes the exclusive lock
// back.
TEST(Rollback, RestoresTheBackup)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    // Without changes: nothing written, and the lock is exclusive.
    ASSERT_EQ(pakso_flush(h), 0);
    EXPECT_EQ(lock_kind(path), "READ");
    ino_t before = inode(path);
    EXPECT_EQ(pakso_rollback(h), 0);
    EXPECT_EQ(inode(path), before);
    EXPECT_EQ(lock_kind(path), "WRITE");
    // After a flushed change: the backup's document, written back to the file.
    ASSERT_EQ(pakso_load(h, "<cfg><changed/></cfg>"), 0);
    ASSERT_EQ(pakso_flush(h), 0);
    EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<changed/>\n</cfg>\n");
    EXPECT_EQ(pakso_rollback(h), 0);
    EXPECT_EQ(print(h), kPrinted);
    EXPECT_EQ(read_file_elsewhere(path), kPrinted);
    EXPECT_EQ(h->dirty, 0);
    EXPECT_EQ(h->flushed, 0);
    EXPECT_EQ(lock_kind(path), "WRITE");
    EXPECT_EQ(pakso_close(h), 0);
    // Close after a rollback keeps the backup.
    EXPECT_TRUE(exists(path + ".bak"));
}

// A failed rollback returns -2 and frees the document. The store then cannot print or flush until
// a load gives it a document again.
TEST(Rollback, MissingBackup)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kDoc);
    pakso_handle *h = pakso_open(path.c_str(), 2); // type 2 writes no backup
    ASSERT_EQ(pakso_load(h, "<cfg/>"), 0);
    LogCapture log;
    EXPECT_EQ(pakso_rollback(h), -2);
    EXPECT_NE(log.text().find("ERROR libpakso pakso_rollback: load " + path + ".bak"), std::string::npos);
    EXPECT_EQ(h->document, nullptr);
    EXPECT_EQ(pakso_print(h), nullptr);
    EXPECT_EQ(pakso_flush(h), -1) << "nothing to write without document";
    EXPECT_EQ(KzReadFile(path), kDoc);
    EXPECT_EQ(pakso_load(h, "<cfg/>"), 0);
    EXPECT_EQ(pakso_close(h), 0);
}

// Binary form.

const unsigned char k32[] = {0, 0, 0, 28, 0,   0, 0, 4, 'c', 'f', 'g', 0, 0, 0, 0, 12,
                             0, 0, 0, 2,  'a', 0, 0, 0, 0,   2,   '1', 0, 0, 0, 0, 0};

// Record length 28, then "cfg" as length 4 plus NUL, an attribute block of 12 ("a" and "1", each
// as length 2 plus NUL), and a child block of 0. That is 4 + 28 = 32 bytes. The comment and the
// text are not written.
TEST(Binary, ThirtyTwoBytes)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    ASSERT_EQ(pakso_load(h, "<cfg a=\"1\"><!-- dropped -->text</cfg>"), 0);
    char *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pakso_xml_to_buf(h, &buf, &len), 0);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(memcmp(buf, k32, 32), 0);
    free(buf);
    // A document that starts with a comment has no element record to write.
    ASSERT_EQ(pakso_load(h, "<!-- c --><cfg/>"), 0);
    // Set to junk to show that a failure resets both outputs.
    buf = reinterpret_cast<char *>(1);
    len = 7;
    EXPECT_EQ(pakso_xml_to_buf(h, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pakso_xml_to_buf(nullptr, &buf, &len), -1);
    EXPECT_EQ(pakso_xml_to_buf(h, nullptr, &len), -1);
    pakso_close(h);
}

// Big-endian, so for example 28 becomes 0, 0, 0, 28.
std::vector<unsigned char> be(uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Builds a record from parts; each part is bytes as they stand.
std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<unsigned char> str(const std::string &s)
{
    // The length counts the NUL, so "cfg" becomes 0, 0, 0, 4, 'c', 'f', 'g', 0.
    return cat({be(static_cast<uint32_t>(s.size() + 1)), std::vector<unsigned char>(s.begin(), s.end()), {0}});
}

// The body is the name string, then the attribute block's length and bytes, then the child block's
// length and bytes. The record puts the body's length in front. rec("m", {}, {}) has a body of 6 +
// 4 + 4 = 14 bytes and takes 18 in all.
std::vector<unsigned char> rec(const std::string &name, const std::vector<unsigned char> &attrs,
                               const std::vector<unsigned char> &kids)
{
    auto body =
        cat({str(name), be(static_cast<uint32_t>(attrs.size())), attrs, be(static_cast<uint32_t>(kids.size())), kids});
    return cat({be(static_cast<uint32_t>(body.size())), body});
}

struct BinCase {
    const char *name;
    std::vector<unsigned char> bytes;
    const char *printed; // nullptr: refused
};

std::vector<BinCase> bin_cases()
{
    auto a = cat({str("k"), str("v")});
    auto good = rec("cfg", a, cat({rec("m", {}, {}), rec("n", cat({str("x"), str("1")}), rec("o", {}, {}))}));
    // Loses the last three bytes of the final child block.
    std::vector<unsigned char> cut(good.begin(), good.end() - 3);
    auto bad_name = rec("1x", {}, {});
    auto dup = rec("cfg", cat({a, a}), {});
    auto leftover_attr = rec("cfg", cat({a, {0, 0}}), {});
    auto leftover_kids = rec("cfg", {}, cat({rec("m", {}, {}), {0, 0, 0}}));
    auto extra = good;
    extra.push_back(0); // after the root record: not part of it
    // The root's length grows by 2 to cover two zero bytes after its child block.
    auto inner_extra = cat({be(static_cast<uint32_t>(good.size() - 4 + 2)),
                            std::vector<unsigned char>(good.begin() + 4, good.end()),
                            {0, 0}});
    // A name length of 3 with no NUL after the name.
    auto no_nul = cat({be(9), be(3), {'c', 'f', 'g'}, be(0), be(0)});
    auto inner_nul = rec(std::string("c\0g", 3), {}, {});
    auto empty_name = cat({be(12), be(0), be(0), be(0)});
    auto bad_value = rec("cfg", cat({str("k"), str("\xff")}), {});
    // The child claims 100 bytes in an 18-byte child block.
    auto child_too_long = rec("cfg", {}, cat({be(100), str("m"), be(0), be(0)}));
    return {
        {"nested", good, "<cfg k=\"v\">\n\t<m/>\n\t<n x=\"1\">\n\t\t<o/>\n\t</n>\n</cfg>\n"},
        {"bytes_after_the_root_record", extra, "<cfg k=\"v\">\n\t<m/>\n\t<n x=\"1\">\n\t\t<o/>\n\t</n>\n</cfg>\n"},
        {"cut_short", cut, nullptr},
        {"three_bytes", {0, 0, 0}, nullptr},
        {"length_past_the_buffer", cat({be(1000), str("cfg")}), nullptr},
        {"record_shorter_than_its_name", cat({be(2), be(4)}), nullptr},
        {"bad_element_name", bad_name, nullptr},
        {"attribute_twice", dup, nullptr},
        {"bytes_left_in_attribute_block", leftover_attr, nullptr},
        {"bytes_left_in_child_block", leftover_kids, nullptr},
        {"bytes_left_in_record", inner_extra, nullptr},
        {"name_without_nul", no_nul, nullptr},
        {"name_with_nul_inside", inner_nul, nullptr},
        {"empty_string", empty_name, nullptr},
        {"value_not_utf8", bad_value, nullptr},
        {"child_longer_than_block", child_too_long, nullptr},
    };
}

class Decode : public testing::TestWithParam<BinCase> {};

TEST_P(Decode, RecordChecks)
{
    const BinCase &c = GetParam();
    pakso_handle *h = pakso_open(nullptr, 2);
    // The leading comment is outside the root. On success it stays and only the root is replaced,
    // and on failure everything stays.
    ASSERT_EQ(pakso_load(h, "<!-- kept --><old keep=\"1\"/>"), 0);
    h->dirty = 0;
    int rc = pakso_buf_to_xml(h, c.bytes.data(), static_cast<int>(c.bytes.size()));
    if (c.printed) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(h->dirty, 1);
        EXPECT_EQ(print(h), std::string("<!-- kept -->\n") + c.printed);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(h->dirty, 0);
        EXPECT_EQ(print(h), "<!-- kept -->\n<old keep=\"1\"/>\n") << "a failed load leaves the store as it was";
    }
    pakso_close(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode, testing::ValuesIn(bin_cases()),
                         [](const testing::TestParamInfo<BinCase> &i) { return std::string(i.param.name); });

TEST(Binary, Arguments)
{
    pakso_handle *h = pakso_open(nullptr, 2);
    EXPECT_EQ(pakso_buf_to_xml(nullptr, k32, 32), -1);
    EXPECT_EQ(pakso_buf_to_xml(h, nullptr, 32), -1);
    EXPECT_EQ(pakso_buf_to_xml(h, k32, 0), -1);
    EXPECT_EQ(pakso_buf_to_xml(h, k32, -5), -1);
    // One byte over 16 MiB, which is 16777216.
    std::vector<char> big((16u << 20) + 1);
    EXPECT_EQ(pakso_buf_to_xml(h, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(pakso_save_to_bin(nullptr, "/tmp/x"), -1);
    EXPECT_EQ(pakso_save_to_binfp(h, "/tmp/x", nullptr), -1);
    EXPECT_EQ(pakso_load_from_binfp(h, nullptr), -1);
    EXPECT_EQ(pakso_load_from_bin(h, "/nonexistent/x"), -1);
    pakso_close(h);
}

TEST(Binary, SaveAndLoadFiles)
{
    TempDir dir;
    pakso_handle *h = pakso_open(nullptr, 2);
    ASSERT_EQ(pakso_load(h, "<cfg a=\"1\"/>"), 0);
    std::string path = dir / "s.bin";
    const std::string bytes(reinterpret_cast<const char *>(k32), 32);
    // A new file in an existing folder: the backup, then the file, both 0600.
    ASSERT_EQ(pakso_save_to_bin(h, path.c_str()), 0);
    EXPECT_EQ(KzReadFile(path + ".bak"), bytes);
    EXPECT_EQ(KzReadFile(path), bytes);
    EXPECT_EQ(pk_test::file_mode(path), 0600u);
    // A name without a folder that does not exist: no backup name.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // A bare name in the current folder gives no backup name and is refused without creating the
    // file.
    EXPECT_EQ(pakso_save_to_bin(h, "new.bin"), -1);
    EXPECT_FALSE(exists(dir / "new.bin"));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(pakso_save_to_bin(h, (dir / "nofolder/s.bin").c_str()), -1);
    // An existing file keeps its mode.
    chmod(path.c_str(), 0644);
    ASSERT_EQ(pakso_load(h, "<cfg b=\"22\"/>"), 0);
    ASSERT_EQ(pakso_save_to_bin(h, path.c_str()), 0);
    EXPECT_EQ(pk_test::file_mode(path), 0644u);
    pakso_handle *r = pakso_open(nullptr, 2);
    ASSERT_EQ(pakso_load_from_bin(r, path.c_str()), 0);
    EXPECT_EQ(print(r), "<cfg b=\"22\"/>\n");
    // binfp: the file holds exactly the buffer from its start, wherever the stream was.
    std::string fpath = dir / "fp.bin";
    KzWriteFile(fpath, std::string(100, 'x'));
    FILE *fp = fopen(fpath.c_str(), "r+");
    // The stream starts at its end. The save writes from offset 0 and cuts the 100 'x' bytes down
    // to the 32-byte buffer.
    ASSERT_EQ(fseek(fp, 0, SEEK_END), 0);
    ASSERT_EQ(pakso_load(h, "<cfg a=\"1\"/>"), 0);
    ASSERT_EQ(pakso_save_to_binfp(h, fpath.c_str(), fp), 0);
    fclose(fp);
    EXPECT_EQ(KzReadFile(fpath), bytes);
    EXPECT_EQ(KzReadFile(fpath + ".bak"), bytes);
    // Empty and oversized files are refused.
    KzWriteFile(dir / "empty.bin", "");
    EXPECT_EQ(pakso_load_from_bin(r, (dir / "empty.bin").c_str()), -1);
    std::string big((16u << 20) + 1, '\0');
    KzWriteFile(dir / "big.bin", big);
    LogCapture log;
    EXPECT_EQ(pakso_load_from_bin(r, (dir / "big.bin").c_str()), -1);
    // The refusal is logged by pakso_load_from_binfp, and the store's document stays unchanged.
    EXPECT_NE(log.text().find("ERROR libpakso pakso_load_from_binfp: read("), std::string::npos);
    EXPECT_EQ(print(r), "<cfg b=\"22\"/>\n");
    pakso_close(r);
    pakso_close(h);
}

} // namespace
