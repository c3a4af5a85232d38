/*
 * Builds a private agent root for the real qaxd, starts it and talks to its command socket through
 * amctl. The constructor copies the dispatcher, command-bridge and core libraries plus any extra
 * ones, installs keys and fake modules, writes the mapping and starts the daemon with base options
 * followed by Setup.args. Ready has to succeed before Request, which assumes the socket exists.
 */
#include "bridge_daemon.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "events_util.h"
#include "kz_test_env.h"

BridgeDaemon::BridgeDaemon(const std::string &name, const Setup &setup) : agent(name)
{
    std::vector<std::string> libs = {"qaxd_evdispatcher.so", "qaxd_cmdhandler.so", "libkzam.so", "libkza_core.so"};
    libs.insert(libs.end(), setup.libs.begin(), setup.libs.end());
    for (const std::string &lib : libs)
        Copy("lib/" + lib, agent.lib_dir + lib, 0755);
    std::vector<std::string> keys = {"kza_core.key"};
    keys.insert(keys.end(), setup.keys.begin(), setup.keys.end());
    for (const std::string &key : keys)
        Copy(key, agent.bin_dir + key, 0600);
    for (const std::string &stem : setup.fakes)
        agent.InstallFake(stem);
    // The two base entries come first, so the dispatcher and bridge are mapped in every setup;
    // Setup.specs follow them.
    std::vector<std::string> mapping = {"CORE:qaxd_evdispatcher.so:119000:", "CORE:qaxd_cmdhandler.so:132000:"};
    mapping.insert(mapping.end(), setup.specs.begin(), setup.specs.end());
    agent.WriteMapping(mapping);
    std::vector<std::string> argv = {"-n", "-v", "7", "-P", "1", "-d", agent.work_dir};
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    pid = agent.Start(argv);
    socket = agent.work_dir + "am_cmd_socket";
}

void BridgeDaemon::Copy(const std::string &from, const std::string &to, int mode)
{
    KzWriteFile(to, KzReadFile(KzAgentPath(from)), mode);
}

bool BridgeDaemon::Ready()
{
    // The socket wait starts only after the log line is seen, because && short-circuits.
    return WaitForLine(agent.LogFile(), "Create cmd_handler_main_thread to accept IPC commands") &&
           WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; });
}

AmctlReply BridgeDaemon::Request(const std::vector<std::string> &amctl_args)
{
    std::vector<std::string> argv = {KzToolPath("amctl"), "-s", socket};
    argv.insert(argv.end(), amctl_args.begin(), amctl_args.end());
    ToolRun run = RunTool(argv);
    AmctlReply a;
    unsigned len = 0;
    size_t nl = run.out.find('\n');
    // The first output line must parse as "seq=N result=R len=L"; for "seq=4 result=0
    // len=5\nhello" result is 0 and body "hello". On any failure result stays -99 and body stays
    // empty.
    if (run.status != 0 || nl == std::string::npos ||
        sscanf(run.out.c_str(), "seq=%*u result=%d len=%u", &a.result, &len) != 2)
        ADD_FAILURE() << "amctl: " << run.status << " " << run.out << run.err;
    else
        a.body = run.out.substr(nl + 1, len);
    return a;
}
