// Many agents at once: mixed requests, policy pushes, reloads and registry walks.
#include <atomic>
#include <thread>
#include <unistd.h>

#include "kz_test_env.h"
#include "kzam_bridge.h"
#include "kzam_internal.h"
#include "kzam_test_server.h"

TEST_F(KzamServerTest, ThirtyTwoClientsWithReloadsAndPushes)
{
    // Four VM folders exist so that the VM policy pushes are stored; thread t uses vm-(t mod 4).
    for (int i = 0; i < 4; ++i)
        KzMakeDirs(guests_ + "/vm-" + std::to_string(i));
    // The script is written before the server starts and gives request 18 a text answer.
    Script("18 text=ok\n");
    StartServer();
    std::atomic<int> failures {0};
    std::atomic<bool> done {false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t) {
        clients.emplace_back([t, &failures] {
            KzamClient c;
            if (!c.connected()) {
                ++failures;
                return;
            }
            std::string vm = "vm-" + std::to_string(t % 4);
            for (uint32_t i = 0; i < 40; ++i) {
                // Each request gets a sequence number unique to its thread, which the reply must
                // echo: thread 3, iteration 5 gives 3005. (t + i) % 6 moves each thread through
                // the six request kinds; here 8 % 6 = 2 selects a global push.
                uint32_t seq = static_cast<uint32_t>(t) * 1000 + i;
                Response r;
                switch ((t + i) % 6) {
                case 0: r = c.Call(4, "", vm.c_str(), seq); break;
                case 1: r = c.Call(7, "", vm.c_str(), seq); break;
                case 2:
                    r = c.Call(1, "<AmGlobalConfig hostId=\"" + std::to_string(seq) + "\" qlkServerKey=\"k\"/>", "",
                               seq);
                    break;
                case 3:
                    r = c.Call(2, "<AmSecurityConfig tenantId=\"" + std::to_string(seq) + "\"/>", vm.c_str(), seq);
                    break;
                case 4: r = c.Call(18, "req", vm.c_str(), seq); break;
                default: r = c.Call(19, std::string(5000, 'n'), vm.c_str(), seq);
                }
                if (!r.ok || r.seq != seq || r.result != 0)
                    ++failures;
            }
        });
    }
    // Reloads run every 2 ms alongside the clients until all the client threads have joined.
    std::thread reloader([&] {
        while (!done) {
            kzam_reload();
            usleep(2000);
        }
    });
    std::thread watchdog([&] {
        while (!done) {
            // Under procCmdThreadMutex, each entry's key must equal its record's tid, and the
            // record's name must start with 'C'.
            pthread_mutex_lock(&procCmdThreadMutex);
            for (auto &e : activeCmdThreadMap)
                if (e.second->tid != e.first || e.second->name[0] != 'C')
                    ++failures;
            pthread_mutex_unlock(&procCmdThreadMutex);
            usleep(500);
        }
    });
    for (auto &c : clients)
        c.join();
    done = true;
    reloader.join();
    watchdog.join();
    EXPECT_EQ(failures.load(), 0);
    StopServer();
    // After the stop, the server holds no live connection.
    EXPECT_EQ(kzam_live_connections(), 0);
}
