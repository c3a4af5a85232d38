// Helpers of the configuration-store tests: temporary folders, whole files, captured
// syslog lines, and documents from text.
#ifndef PAKSO_TEST_UTIL_H
#define PAKSO_TEST_UTIL_H

#include "kz_test_env.h"
#include "pakso.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace pk_test {

inline std::string make_temp_dir()
{
    std::string t = "/tmp/pakso-test-XXXXXX";
    if (!mkdtemp(&t[0])) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return t;
}

class TempDir {
public:
    TempDir() : path_(make_temp_dir()) {}
    ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads a file from another process: closing a descriptor of a file drops every fcntl
// lock this process holds on it, the store's included.
inline std::string read_file_elsewhere(const std::string &path)
{
    std::string out;
    FILE *p = popen(("cat '" + path + "'").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs f on a thread with a small stack: the big documents must not need recursion.
template <class F>
void on_small_stack(F f, size_t stack = 512 * 1024)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    auto run = [](void *p) -> void * {
        (*static_cast<F *>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// The store's document as pakso_print gives it, or "(null)".
inline std::string print(pakso_handle *h)
{
    char *p = pakso_print(h);
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

inline ino_t inode(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// The store's syslog lines, seen through LOG_PERROR on a redirected standard error.
class LogCapture {
public:
    LogCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        file_ = tmpfile();
        dup2(fileno(file_), 2);
        openlog("pakso_test", LOG_PERROR, LOG_USER);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text()
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        rewind(file_);
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) {
            out.append(buf, n);
        }
        return out;
    }
    void stop()
    {
        if (saved_ >= 0) {
            closelog();
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};

// Loads text with the store's loader; the printed document, or "#<rc>" on failure.
inline std::string reprint(const std::string &text, IXML_Document **keep = nullptr)
{
    IXML_Document *doc = nullptr;
    int rc = ixmlParseBufferEx_PK(text.c_str(), &doc);
    if (rc != 0) {
        return "#" + std::to_string(rc);
    }
    char *p = ixmlPrintNode_PK(&doc->n);
    std::string out = p ? p : "(null)";
    free(p);
    if (keep) {
        *keep = doc;
    } else {
        ixmlNode_free_PK(&doc->n);
    }
    return out;
}

} // namespace pk_test

#endif
