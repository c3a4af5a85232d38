// Hosts the command server the way the bridge does inside the daemon: reload of the stored
// policies, then the server on a thread of its own until SIGTERM (or request 33).
//   kzam_host [--allowed-peer-uid UID] [--no-reload]
// Works in $KZ_ROOT/var/opt/kz_agent/am (created with ../guests and ../diag); logs go to
// standard error; the scripted bridge reads FAKEBRIDGE_SCRIPT and FAKEBRIDGE_JOURNAL.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>

#include "kzam_bridge.h"
#include "kzam_internal.h"

namespace {

volatile int g_serverDone = 0;

void *Serve(void *)
{
    am_cmd_handler();
    __atomic_store_n(&g_serverDone, 1, __ATOMIC_SEQ_CST);
    return nullptr;
}

void MakeDir(const std::string &p) { mkdir(p.c_str(), 0755); }

} // namespace

int main(int argc, char **argv)
{
    bool reload = true;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--allowed-peer-uid") && i + 1 < argc) {
            kzam_set_allowed_peer_uid(atol(argv[++i]));
        } else if (!strcmp(argv[i], "--no-reload")) {
            reload = false;
        } else {
            fprintf(stderr, "usage: %s [--allowed-peer-uid UID] [--no-reload]\n", argv[0]);
            return 2;
        }
    }
    const char *root = getenv("KZ_ROOT");
    if (!root) {
        fprintf(stderr, "kzam_host: KZ_ROOT is not set\n");
        return 2;
    }
    std::string base = std::string(root) + "/var/opt/kz_agent";
    MakeDir(std::string(root) + "/var");
    MakeDir(std::string(root) + "/var/opt");
    MakeDir(base);
    MakeDir(base + "/am");
    MakeDir(base + "/guests");
    MakeDir(base + "/diag");
    if (chdir((base + "/am").c_str()) != 0) {
        perror("kzam_host: chdir");
        return 1;
    }

    wxInitializer wx;
    wxLog::SetActiveTarget(new wxLogStderr());
    wxLog::SetTimestamp("%H:%M:%S");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (reload)
        kzam_reload();
    wxLog::FlushActive();
    fprintf(stderr, "kzam_host: started\n");

    pthread_t th;
    if (pthread_create(&th, nullptr, Serve, nullptr) != 0) {
        fprintf(stderr, "kzam_host: cannot start the server thread\n");
        return 1;
    }
    struct timespec tick = {0, 50 * 1000 * 1000};
    while (!__atomic_load_n(&g_serverDone, __ATOMIC_SEQ_CST)) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        wxLog::FlushActive(); // connection threads' messages are flushed by the main thread
        if (sig == SIGTERM || sig == SIGINT)
            kzam_stop_flag_set(1);
    }
    pthread_join(th, nullptr);
    wxLog::FlushActive();
    fprintf(stderr, "kzam_host: stopped\n");
    return 0;
}
