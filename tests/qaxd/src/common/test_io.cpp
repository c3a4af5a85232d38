// The common library's whole-buffer reads and writes and the peer check of the sockets.
#include "qaxd_io.h"
#include "qaxd_peer.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void on_alarm(int) {}

// A handler without SA_RESTART, so a blocked read or write returns EINTR.
struct Interrupting {
    struct sigaction saved = {};
    Interrupting()
    {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, &saved);
    }
    ~Interrupting() { sigaction(SIGUSR2, &saved, nullptr); }
};

TEST(QaxdIo, ReadAllContinuesShortAndInterruptedReadsUntilTheEnd)
{
    Interrupting interrupting;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string sent(300000, 'x'); // more than a pipe holds: several reads
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<char>('a' + i % 23);
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        // Interrupt the reader while it waits, then feed it in pieces.
        for (int i = 0; i < 3; i++) {
            usleep(2000);
            pthread_kill(reader, SIGUSR2);
        }
        size_t at = 0;
        while (at < sent.size()) {
            size_t n = std::min<size_t>(7000, sent.size() - at);
            ASSERT_TRUE(qaxd_write_all(p[1], sent.data() + at, n));
            at += n;
        }
        close(p[1]);
    });
    std::string got(sent.size() + 100, '\0');
    size_t n = 0;
    EXPECT_TRUE(qaxd_read_all(p[0], &got[0], got.size(), &n));
    writer.join();
    EXPECT_EQ(n, sent.size()); // fewer than asked: the end of the pipe
    got.resize(n);
    EXPECT_EQ(got, sent);
    close(p[0]);
}

TEST(QaxdIo, ReadSomeIsOneReadResumedAfterAnInterruption)
{
    Interrupting interrupting;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        for (int i = 0; i < 3; i++) {
            usleep(2000);
            pthread_kill(reader, SIGUSR2);
        }
        EXPECT_EQ(qaxd_write_some(p[1], "abc", 3), 3);
    });
    char buf[100];
    EXPECT_EQ(qaxd_read_some(p[0], buf, sizeof buf), 3); // what one read gives, not the whole buffer
    writer.join();
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(p[0]);
    close(p[1]);
    errno = 0;
    EXPECT_EQ(qaxd_read_some(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(QaxdIo, ErrorsAreReportedWithWhatArrivedBefore)
{
    size_t n = 99;
    char buf[8];
    errno = 0;
    EXPECT_FALSE(qaxd_read_all(-1, buf, sizeof buf, &n));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(n, 0u);
    errno = 0;
    EXPECT_FALSE(qaxd_write_all(-1, "abc", 3));
    EXPECT_EQ(errno, EBADF);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(qaxd_write_all(p[1], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
    EXPECT_TRUE(qaxd_write_all(-1, "", 0)); // nothing to write is no error
}

TEST(QaxdPeer, OwnUserIsAllowedAndAnyOtherNamedUserRefused)
{
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    long uid = -7;
    EXPECT_TRUE(qaxd_peer_allowed(s[0], -1, &uid));
    EXPECT_EQ(uid, static_cast<long>(geteuid()));
    EXPECT_TRUE(qaxd_peer_allowed(s[0], static_cast<long>(geteuid()), &uid));
    EXPECT_FALSE(qaxd_peer_allowed(s[0], static_cast<long>(geteuid()) + 1, &uid));
    close(s[0]);
    close(s[1]);
    // Not a socket: no credentials, refused.
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_FALSE(qaxd_peer_allowed(fd, -1, &uid));
    close(fd);
}

} // namespace
