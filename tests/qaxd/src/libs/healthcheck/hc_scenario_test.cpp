// Health-check runs in fresh processes (hc_probe): the notices the command bridge gets,
// the bytes of "health_state", and what a restarted process takes back from it.
#include "kz_test_env.h"
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// posix_spawn is handed this process's environment, so each probe runs with the same variables as
// the test.
extern char **environ;

namespace {

// status stays -1 when the pipe or the spawn fails, so EXPECT_PROBE_OK then fails and prints
// whatever lines were read.
struct ProbeRun {
    int status = -1;
    std::vector<std::string> lines; // one JSON line per command
};

// Each test passes its own name, so the journals and "health_state" files of different tests and
// cases never share a directory.
std::string Dir(const std::string &name)
{
    KzTestRoot();
    return KzTempDir(name);
}

// Each command is one argv entry, so a command whose text holds spaces reaches hc_probe whole. The
// probe runs with the test's directory as WORKDIR and the sink module as its command bridge.
ProbeRun Probe(const std::string &dir, const std::vector<std::string> &commands)
{
    std::vector<std::string> args = {KzToolPath("hc_probe"), dir, KzToolPath("hc_sink.so")};
    args.insert(args.end(), commands.begin(), commands.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    ProbeRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end and the read end is closed, so the child
    // holds no reader of its own output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading: otherwise read never sees
    // end of file, because a writer would stay open.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reading to end of file before waitpid keeps a probe with more output than the pipe holds
    // from blocking on a full pipe. If the spawn failed, the only writer is already closed and the
    // loop ends at once.
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0)
        return run;
    waitpid(pid, &run.status, 0);
    size_t pos = 0;
    // A final newline adds no empty line and an unterminated tail still counts: "a\nb\n" and
    // "a\nb" both give "a" and "b".
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        run.lines.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return run;
}

// The output line of the command cmd (the first one, counting repeats by index).
std::string Line(const ProbeRun &run, const std::string &cmd, int nth = 0)
{
    // Matches the start of the line hc_probe prints with json(cmd). cmd is not escaped here, so it
    // must hold no quote or backslash.
    std::string key = "{\"cmd\":\"" + cmd + "\"";
    // nth is decremented only on matching lines, so Line(run, "state", 1) returns the second
    // "state" line and skips every other command.
    for (const auto &l : run.lines)
        if (l.compare(0, key.size(), key) == 0 && nth-- == 0)
            return l;
    return "";
}

bool Has(const std::string &line, const std::string &part) { return line.find(part) != std::string::npos; }

// Any exception from KzReadFile is taken as an absent journal, which the tests read as "no notice
// was sent".
std::vector<std::string> Events(const std::string &dir)
{
    std::vector<std::string> out;
    std::string all;
    try {
        all = KzReadFile(dir + "/events.jsonl");
    } catch (...) {
        return out;
    }
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        out.push_back(all.substr(pos, nl - pos));
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
}

// On failure the probe's output lines are printed with the status.
#define EXPECT_PROBE_OK(run) EXPECT_EQ(0, (run).status) << ::testing::PrintToString((run).lines)

// The whole journal line the sink writes for a state-1 notice, compared verbatim.
const char *const kConnected = "{\"type\":\"0x0013200b\",\"from\":\"0x0047d000\",\"sync\":0,\"state\":1,"
                               "\"text\":\"Pluvex and Ambrel are connected\"}";

TEST(HCScenario, FirstHealthyRunWritesTheFileButSendsNothing)
{
    std::string dir = Dir("hc_first");
    // The first "state" runs before any service exists, so it shows what the engine built from a
    // directory without a state file.
    ProbeRun run = Probe(dir, {"state", "svc:0:1", "reg:0", "run", "state"});
    EXPECT_PROBE_OK(run);
    EXPECT_TRUE(Has(Line(run, "state"), "\"cat0\":0,\"cat1\":0,\"mask\":0,\"file\":\"none\""));
    EXPECT_TRUE(Has(Line(run, "run"), "\"calls\":1"));
    // count 2, category 0 connected, slot 1 unknown, no service fail-opened; mode 0600
    EXPECT_TRUE(Has(Line(run, "state", 1), "\"cat0\":1,\"cat1\":0,\"mask\":0,\"file\":\"02000000010000000000\","
                                           "\"mode\":\"600\""));
    // The state changes from unknown to connected, yet the journal stays empty.
    EXPECT_TRUE(Events(dir).empty());
}

TEST(HCScenario, OneNoticePerStateChangeWithTheJoinedTexts)
{
    std::string dir = Dir("hc_texts");
    // First run: 0 and 3 unhealthy with texts, 4 unhealthy without one, 2 healthy. Second run
    // repeats it. Third run: all healthy. Fourth: only 3 unhealthy.
    ProbeRun run = Probe(dir, {"svc:0:0:Pluvex down",
                               "svc:2:1",
                               "svc:3:0:Ambrel down",
                               "svc:4:0",
                               "reg:0",
                               "reg:2",
                               "reg:3",
                               "reg:4",
                               "run",
                               "text:0",
                               "text:3",
                               "run",
                               "text:0",
                               "state",
                               "svc:0:1",
                               "svc:3:1",
                               "svc:4:1",
                               "run",
                               "state",
                               "svc:3:0:again",
                               "run"});
    EXPECT_PROBE_OK(run);
    // The reported texts are freed and cleared by the engine; the next run's texts stay
    // in the records until their checks replace them.
    EXPECT_TRUE(Has(Line(run, "text:0"), "\"text\":null"));
    EXPECT_TRUE(Has(Line(run, "text:3"), "\"text\":null"));
    // The second run repeated the unhealthy state, and this record still holds the text its check
    // set.
    EXPECT_TRUE(Has(Line(run, "text:0", 1), "\"text\":\"Pluvex down\""));
    EXPECT_TRUE(Has(Line(run, "state"), "\"cat0\":2,\"cat1\":0,\"mask\":0,\"file\":\"02000000020000000000\""));
    EXPECT_TRUE(Has(Line(run, "state", 1), "\"file\":\"02000000010000000000\""));

    std::vector<std::string> events = Events(dir);
    // Four runs but three notices: the second run found the state unchanged and sent nothing.
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("{\"type\":\"0x0013200b\",\"from\":\"0x0047d000\",\"sync\":0,\"state\":2,"
              "\"text\":\"Pluvex down|Ambrel down\"}",
              events[0]);
    EXPECT_EQ(kConnected, events[1]);
    EXPECT_TRUE(Has(events[2], "\"state\":2,\"text\":\"again\""));
}

TEST(HCScenario, UnhealthyWithoutTextsGivesAnEmptyText)
{
    std::string dir = Dir("hc_notext");
    // Service 1 alone is unhealthy and sets no text; the notice then carries "", not null.
    ProbeRun run = Probe(dir, {"svc:1:0", "reg:1", "run"});
    EXPECT_PROBE_OK(run);
    std::vector<std::string> events = Events(dir);
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(Has(events[0], "\"state\":2,\"text\":\"\""));
}

TEST(HCScenario, RestartComparesWithThePersistedState)
{
    std::string dir = Dir("hc_restart");
    // failopen:2:1 sets the mask bit of service 2: 1 << 2 = 4.
    ProbeRun first = Probe(dir, {"svc:0:0:down", "reg:0", "run", "failopen:2:1", "state"});
    EXPECT_PROBE_OK(first);
    EXPECT_TRUE(Has(Line(first, "state"), "\"cat0\":2,\"cat1\":0,\"mask\":4,\"file\":\"02000000020004000000\""));
    ASSERT_EQ(1u, Events(dir).size());

    // The state comes back, the fail-open mask does not; all healthy now: CONNECTED.
    ProbeRun second = Probe(dir, {"state", "svc:0:1", "reg:0", "run", "state"});
    EXPECT_PROBE_OK(second);
    // Read back before any run: category 0 is still 2 from the file, the mask starts at 0.
    EXPECT_TRUE(Has(Line(second, "state"), "\"cat0\":2,\"cat1\":0,\"mask\":0"));
    EXPECT_TRUE(Has(Line(second, "state", 1), "\"cat0\":1,\"cat1\":0,\"mask\":0,\"file\":\"02000000010000000000\""));
    std::vector<std::string> events = Events(dir);
    // The healthy run against the restored 2 adds exactly one notice.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(kConnected, events[1]);

    // From a persisted CONNECTED an unhealthy first run reports DISCONNECTED.
    ProbeRun third = Probe(dir, {"svc:0:0:gone", "reg:0", "run"});
    EXPECT_PROBE_OK(third);
    events = Events(dir);
    ASSERT_EQ(3u, events.size());
    EXPECT_TRUE(Has(events[2], "\"state\":2,\"text\":\"gone\""));
}

TEST(HCScenario, DamagedOrShortFilesRestoreWhatTheyHold)
{
    // bytes is written as "health_state"; state is the prefix the first "state" line must contain.
    struct Case {
        const char *name;
        std::string bytes;
        const char *state; // what the new process starts with
    } cases[] = {
        {"count1", std::string("\x01\x00\x00\x00\x02", 5), "\"cat0\":2,\"cat1\":0"},
        {"count2_no_mask", std::string("\x02\x00\x00\x00\x01\x02", 6), "\"cat0\":1,\"cat1\":2"},
        {"huge_count", std::string("\xff\xff\xff\xff\x02\x02\x00\x00\x00\x00", 10), "\"cat0\":0,\"cat1\":0"},
        {"count_beyond_file", std::string("\x03\x00\x00\x00\x02\x02", 6), "\"cat0\":0,\"cat1\":0"},
        {"short_count", std::string("\x02\x00", 2), "\"cat0\":0,\"cat1\":0"},
        {"empty", std::string(), "\"cat0\":0,\"cat1\":0"},
        {"unknown_state", std::string("\x02\x00\x00\x00\x09\x00\x00\x00\x00\x00", 10), "\"cat0\":0,\"cat1\":0"},
    };
    // Only "state" is sent, so each result is what the engine took from the file when it was
    // built, with no run to change it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = Dir(std::string("hc_file_") + c.name);
        KzWriteFile(dir + "/health_state", c.bytes, 0600);
        ProbeRun run = Probe(dir, {"state"});
        EXPECT_PROBE_OK(run);
        // The actual line is printed when the prefix is missing.
        EXPECT_TRUE(Has(Line(run, "state"), c.state)) << Line(run, "state");
    }

    // The slot of category 1 is written back as it was read.
    std::string dir = Dir("hc_file_slot1");
    // Written with mode 0644; after the run the expected mode is 600, so the file is rewritten
    // with that mode. Category 1's value 7 comes back unchanged even though no category-1 service
    // is registered.
    KzWriteFile(dir + "/health_state", std::string("\x02\x00\x00\x00\x00\x07\x01\x00\x00\x00", 10), 0644);
    ProbeRun run = Probe(dir, {"svc:0:1", "reg:0", "run", "state"});
    EXPECT_PROBE_OK(run);
    EXPECT_TRUE(Has(Line(run, "state"), "\"cat0\":1,\"cat1\":7,\"mask\":0,\"file\":\"02000000010700000000\","
                                        "\"mode\":\"600\""));
}

TEST(HCScenario, NothingRunsWithoutServicesOrWhenVetoed)
{
    std::string dir = Dir("hc_none");
    // request:0 sleeps 300 ms and reports the calls seen. Before reg:0 there is no service, and
    // after it the service is vetoed, so both the thread request and the direct run must call
    // nothing.
    ProbeRun run = Probe(dir, {"init", "request:0", "run", "state", "svc:0:0:x", "veto:0", "reg:0", "request:0", "run",
                               "state", "unveto:0", "request:1", "state", "fini"});
    EXPECT_PROBE_OK(run);
    EXPECT_TRUE(Has(Line(run, "init"), "\"rc\":0"));
    EXPECT_TRUE(Has(Line(run, "request:0"), "\"calls\":0"));
    EXPECT_TRUE(Has(Line(run, "run"), "\"calls\":0"));
    // No run happened, so no state file exists yet.
    EXPECT_TRUE(Has(Line(run, "state"), "\"file\":\"none\""));
    EXPECT_TRUE(Has(Line(run, "request:0", 1), "\"calls\":0"));
    EXPECT_TRUE(Has(Line(run, "run", 1), "\"calls\":0"));
    EXPECT_TRUE(Has(Line(run, "state", 1), "\"file\":\"none\""));
    // Through the health-check thread once the veto is gone.
    EXPECT_TRUE(Has(Line(run, "request:1"), "\"calls\":1"));
    // The thread's run saw service 0 unhealthy, so category 0 becomes 2.
    EXPECT_TRUE(Has(Line(run, "state", 2), "\"cat0\":2"));
    std::vector<std::string> events = Events(dir);
    // The single notice comes from request:1. The vetoed runs sent none.
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(Has(events[0], "\"state\":2,\"text\":\"x\""));
}

} // namespace
