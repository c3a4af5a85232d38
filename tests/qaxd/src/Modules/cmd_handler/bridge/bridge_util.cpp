/*
 * Runs the amctl tool against a command socket and splits its output into the header's result,
 * length and body, and prints byte strings as hex for assertion messages.
 */
#include "bridge_util.h"
#include "events_util.h"
#include "kz_test_env.h"
#include <cstdio>

AmctlAnswer Amctl(const std::string &socket, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KzToolPath("amctl"), "-s", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run = RunTool(argv);
    AmctlAnswer a;
    a.status = run.status;
    a.raw = run.out;
    size_t eol = run.out.find('\n');
    unsigned seq = 0;
    // The body is kept only when all three header fields parse and a newline follows; "seq=1
    // result=0 len=2\nok\n" gives body "ok", and len 0 or less gives "".
    if (sscanf(run.out.c_str(), "seq=%u result=%d len=%d", &seq, &a.result, &a.len) == 3 && eol != std::string::npos)
        a.body = run.out.substr(eol + 1, a.len > 0 ? static_cast<size_t>(a.len) : 0);
    return a;
}

std::string Hex(const std::string &bytes)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        // Two lowercase hex digits per byte; the third char of b holds the terminator.
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}
