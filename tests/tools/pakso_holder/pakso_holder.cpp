// pakso_holder: keeps a configuration store open in its own process until told, for the
// store's cross-process lock tests.
//   pakso_holder PATH TYPE       open a store; then commands on standard input, one a line:
//                                load TEXT | flush | rollback | print | close | arm-rename | quit
//   pakso_holder --lock PATH     take a read lock on PATH; then: upgrade | release | quit
// Each step answers with one line on standard output ("opened <doc>", "flushed <rc>", ...;
// line breaks of documents are written as \n). After arm-rename the next rename the
// store makes prints "renaming <from> <to>" and the process waits there to be killed.
#include "pakso.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

bool g_armed = false;

std::string escape(const char *s)
{
    std::string out;
    for (; s && *s; ++s) {
        if (*s == '\n') {
            out += "\\n";
        } else if (*s == '\t') {
            out += "\\t";
        } else {
            out += *s;
        }
    }
    return out;
}

void say(const std::string &line) { std::cout << line << std::endl; }

int lock_mode(const char *path)
{
    int fd = open(path, O_RDWR);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) {
        say(std::string("failed ") + strerror(errno));
        return 1;
    }
    say("locked");
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
        if (cmd == "upgrade") {
            fl.l_type = F_WRLCK;
            int rc = fcntl(fd, F_SETLKW, &fl);
            say("upgraded " + std::to_string(rc));
        } else if (cmd == "release") {
            fl.l_type = F_UNLCK;
            say("released " + std::to_string(fcntl(fd, F_SETLK, &fl)));
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}

} // namespace

// Stands in for the C library's rename so a test can stop the store between writing the
// new file and renaming it.
extern "C" int rename(const char *from, const char *to)
{
    if (g_armed) {
        say(std::string("renaming ") + from + " " + to);
        for (;;) {
            pause();
        }
    }
    using fn = int (*)(const char *, const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--lock") == 0) {
        return lock_mode(argv[2]);
    }
    if (argc != 3) {
        std::cerr << "usage: pakso_holder PATH TYPE | --lock PATH\n";
        return 2;
    }
    say("opening");
    pakso_handle *h = pakso_open(argv[1], atoi(argv[2]));
    if (!h) {
        say("failed");
        return 1;
    }
    char *doc = pakso_print(h);
    say("opened " + escape(doc));
    free(doc);
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
        if (cmd.rfind("load ", 0) == 0) {
            say("loaded " + std::to_string(pakso_load(h, cmd.c_str() + 5)));
        } else if (cmd == "flush") {
            say("flushed " + std::to_string(pakso_flush(h)));
        } else if (cmd == "rollback") {
            say("rolledback " + std::to_string(pakso_rollback(h)));
        } else if (cmd == "print") {
            doc = pakso_print(h);
            say("doc " + escape(doc));
            free(doc);
        } else if (cmd == "close") {
            say("closed " + std::to_string(pakso_close(h)));
            h = nullptr;
        } else if (cmd == "arm-rename") {
            g_armed = true;
            say("armed");
        } else if (cmd == "quit") {
            break;
        }
    }
    if (h) {
        pakso_close(h);
    }
    return 0;
}
