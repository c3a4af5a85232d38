// Locks across processes, with the holder program keeping stores open elsewhere: readers
// and a second writer wait for the writer's flush and then see its content, a writer
// killed between writing and renaming leaves the old file whole, every write takes the
// exclusive lock, and a deadlock the kernel reports fails the flush.
#include "pakso_test_util.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

using pk_test::exists;
using pk_test::inode;
using pk_test::read_file_elsewhere;
using pk_test::TempDir;

namespace {

// A holder process with its standard input and output on pipes.
class Holder {
public:
    // Forks a holder. The child wires the read end of one pipe to its standard input and the write
    // end of the other to its standard output, then execs pakso_holder with args after the
    // program's own path. The parent keeps the opposite ends. If execv fails, the child exits with
    // 127, so line() then reads end of file.
    explicit Holder(std::vector<std::string> args)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string exe = KzToolPath("pakso_holder");
            // argv[0] is the tool's own path. The pointers point into exe and args, which live
            // until execv replaces the process image.
            std::vector<char *> argv {const_cast<char *>(exe.c_str())};
            for (auto &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the atexit handlers and test teardown that
            // the forked copy would otherwise run a second time.
            _exit(127);
        }
        // The parent closes the child's ends. That way end of file reaches from_ once the child is
        // gone, and reaches the child once to_ is closed.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // After kill9 or a failed fork, pid_ is -1, so no process is killed or reaped twice.
    ~Holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    pid_t pid() const { return pid_; }
    // The holder reads newline-terminated commands. A failed ASSERT here returns only from send,
    // not from the test.
    void send(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line; a generous deadline only guards against a hang.
    std::string line()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            // This is recomputed on every pass, so the 60 s bound covers the whole call rather
            // than each read.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            struct pollfd p {
                from_, POLLIN, 0
            };
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                return "(timeout)";
            }
            char b[4096];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) {
                return "(eof)";
            }
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // One command, one reply line.
    std::string ask(const std::string &cmd)
    {
        send(cmd);
        return line();
    }
    void kill9()
    {
        // A SIGKILL gives the holder no chance to finish or tidy up what it was doing. pid_ is
        // then set to -1 so that the destructor leaves it alone.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    // Holds the bytes read past the last line returned.
    std::string buf_;
};

// Waits until pid waits for a lock on the file with inode ino (/proc/locks shows the
// request with "->").
bool waits_for_lock(pid_t pid, ino_t ino)
{
    // The spaces keep pid 12 from matching 123. /proc/locks prints the file as major:minor:inode,
    // so ":ino " matches only that inode.
    std::string who = " " + std::to_string(pid) + " ";
    std::string what = ":" + std::to_string(ino) + " ";
    // At most 60000 passes of about 1 ms each, so roughly a minute before giving up.
    for (int i = 0; i < 60000; ++i) {
        std::ifstream in("/proc/locks");
        std::string line;
        while (std::getline(in, line)) {
            // In /proc/locks, "->" marks a request still blocked behind another lock.
            if (line.find("->") != std::string::npos && line.find(who) != std::string::npos &&
                line.find(what) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The holder echoes documents with newlines and tabs escaped, which is why the expected replies
// below spell \n and \t.
const char kOld[] = "<cfg>\n\t<v>1</v>\n</cfg>\n";

TEST(Locks, ReaderWaitsForTheWritersFlush)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kOld);
    // The second argument selects the open mode: "1" for this writer, "0" for the reader, "2" for
    // the second writer.
    Holder writer({path, "1"});
    ASSERT_EQ(writer.line(), "opening");
    // "opening" comes before the open call and "opened ..." after it returns, so the reader's
    // missing second line shows that it is still inside the open.
    ASSERT_EQ(writer.line(), "opened <cfg>\\n\\t<v>1</v>\\n</cfg>\\n");
    Holder reader({path, "0"});
    ASSERT_EQ(reader.line(), "opening");
    // The reader must be blocked before the writer changes anything, or the test would not show
    // that it waited.
    ASSERT_TRUE(waits_for_lock(reader.pid(), inode(path)));
    ASSERT_EQ(writer.ask("load <cfg><v>2</v></cfg>"), "loaded 0");
    ASSERT_EQ(writer.ask("flush"), "flushed 0");
    // The reader's lock was on the replaced file: it opened the new one and reads it
    // while the writer keeps its (now shared) lock.
    EXPECT_EQ(reader.line(), "opened <cfg>\\n\\t<v>2</v>\\n</cfg>\\n");
    // The reader's open does not disturb the writer's document.
    EXPECT_EQ(writer.ask("print"), "doc <cfg>\\n\\t<v>2</v>\\n</cfg>\\n");
}

TEST(Locks, SecondWriterWaitsUntilTheFirstCloses)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kOld);
    Holder first({path, "1"});
    ASSERT_EQ(first.line(), "opening");
    // rfind with position 0 is a prefix test.
    ASSERT_EQ(first.line().rfind("opened", 0), 0u);
    Holder second({path, "2"});
    ASSERT_EQ(second.line(), "opening");
    ASSERT_TRUE(waits_for_lock(second.pid(), inode(path)));
    ASSERT_EQ(first.ask("load <cfg><v>2</v></cfg>"), "loaded 0");
    ASSERT_EQ(first.ask("flush"), "flushed 0");
    // Woken on the replaced file, the second writer waits again, on the new one.
    ASSERT_TRUE(waits_for_lock(second.pid(), inode(path)));
    // Closing drops the first writer's lock on the new file, which lets the second writer's open
    // return.
    ASSERT_EQ(first.ask("close"), "closed 0");
    EXPECT_EQ(second.line(), "opened <cfg>\\n\\t<v>2</v>\\n</cfg>\\n");
    ASSERT_EQ(second.ask("load <cfg><v>3</v></cfg>"), "loaded 0");
    ASSERT_EQ(second.ask("flush"), "flushed 0");
    EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<v>3</v>\n</cfg>\n");
}

TEST(Locks, WriterKilledBeforeRenameLeavesTheOldFile)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kOld);
    Holder writer({path, "1"});
    ASSERT_EQ(writer.line(), "opening");
    ASSERT_EQ(writer.line().rfind("opened", 0), 0u);
    // After "armed", the flush prints "renaming <tmp> ..." and the checks below rely on it not
    // renaming before it is killed.
    ASSERT_EQ(writer.ask("arm-rename"), "armed");
    ASSERT_EQ(writer.ask("load <cfg><v>new</v></cfg>"), "loaded 0");
    writer.send("flush");
    std::string renaming = writer.line();
    ASSERT_EQ(renaming.rfind("renaming ", 0), 0u) << renaming;
    // The temporary's path is the word after "renaming ", which is 9 characters, up to the next
    // space.
    std::string tmp = renaming.substr(9, renaming.find(' ', 9) - 9);
    EXPECT_EQ(read_file_elsewhere(tmp), "<cfg>\n\t<v>new</v>\n</cfg>\n") << "written and synced before the rename";
    EXPECT_EQ(read_file_elsewhere(path), kOld);
    // Killing the writer here leaves a crash between the temporary's sync and the rename.
    writer.kill9();
    EXPECT_EQ(read_file_elsewhere(path), kOld);
    EXPECT_TRUE(exists(tmp)) << "the killed writer's temporary";
    // A mode-0 open only reads, and leaves the temporary where it is.
    pakso_handle *r = pakso_open(path.c_str(), 0);
    pakso_close(r);
    EXPECT_TRUE(exists(tmp)) << "a reader does not hold the lock that would make removing it safe";
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(exists(tmp)) << "the next type-1 open removes it under its lock";
    char *doc = pakso_print(h);
    EXPECT_STREQ(doc, kOld);
    free(doc);
    pakso_close(h);
}

// After the first flush the handle holds a shared lock. A later flush needs the exclusive one
// again, so it blocks while another process holds its lock on the file.
TEST(Locks, EveryWriteTakesTheExclusiveLock)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kOld);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pakso_flush(h), 0); // shared from here on
    Holder reader({"--lock", path});
    ASSERT_EQ(reader.line(), "locked");
    ASSERT_EQ(pakso_load(h, "<cfg><v>2</v></cfg>"), 0);
    // Starting at 1 tells a flush that never ran apart from one that returned 0 or -1.
    int rc = 1;
    // The flush runs on a thread because it blocks. The main thread meanwhile watches /proc/locks
    // for this process's blocked request.
    std::thread flusher([&] { rc = pakso_flush(h); });
    ASSERT_TRUE(waits_for_lock(getpid(), inode(path))) << "the flush waits while a reader holds its lock";
    // While the flush waits, the file still holds the old text.
    EXPECT_EQ(read_file_elsewhere(path), kOld);
    ASSERT_EQ(reader.ask("release"), "released 0");
    flusher.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file_elsewhere(path), "<cfg>\n\t<v>2</v>\n</cfg>\n");
    pakso_close(h);
}

// The other process holds a shared lock and asks to upgrade, so it waits on ours. Our flush then
// needs an exclusive lock held against theirs, a cycle the kernel refuses with EDEADLK, whose
// message is "Resource deadlock avoided".
TEST(Locks, DeadlockFailsTheFlush)
{
    TempDir dir;
    std::string path = dir / "s.xml";
    KzWriteFile(path, kOld);
    pakso_handle *h = pakso_open(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pakso_flush(h), 0); // shared
    Holder other({"--lock", path});
    ASSERT_EQ(other.line(), "locked");
    other.send("upgrade"); // waits for our shared lock
    ASSERT_TRUE(waits_for_lock(other.pid(), inode(path)));
    ASSERT_EQ(pakso_load(h, "<cfg><v>2</v></cfg>"), 0);
    pk_test::LogCapture log;
    EXPECT_EQ(pakso_flush(h), -1);
    EXPECT_NE(log.text().find("ERROR libpakso pakso_flush: lock " + path + ": Resource deadlock avoided"),
              std::string::npos)
        << log.text();
    log.stop();
    // A refused flush leaves the file as it was.
    EXPECT_EQ(read_file_elsewhere(path), kOld);
    // Closing releases our shared lock, so the other process's upgrade goes through.
    pakso_close(h);
    EXPECT_EQ(other.line(), "upgraded 0");
}

} // namespace
