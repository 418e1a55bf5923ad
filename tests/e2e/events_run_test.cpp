// The event stream (--events) of the real updater against zr48-sim: a whole
// software update driven as the station drives its worker (the answer typed
// once the unit is identified), a halted Phase-3, every other way a run ends
// with its end event beside the process's exit code, a halt that keeps the
// process, and a reader that goes away in the middle of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/expected/run_texts.h"
#include "harness/event_stream.h"
#include "harness/fault_matrix.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Outline = std::vector<std::string>;

const Outline UNTIL_CONFIRMATION = {
    "step search run", "step search ok", "step identification run", "step identification ok", "identified",
    "step confirmation run", "step confirmation ok"};

Outline joined(Outline head, const Outline& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The updater with `arguments` and its standard error apart in dir/stderr.txt.
ChildProcess startWith(const std::vector<std::string>& arguments, const std::string& dir, const std::string& ports,
                       const std::string& input = "", bool closeInputAfter = true) {
    return startUpdaterWith(arguments, dir, ports, dir + "/stderr.txt", input, closeInputAfter);
}

const json* findEvent(const std::vector<json>& events, const std::string& name) {
    for (const json& event : events)
        if (event.value("event", "") == name) return &event;
    return nullptr;
}

// Standard output carries the events alone; the console goes to standard
// error, byte for byte the log. The station answers once it has read that the
// unit is identified.
TEST(EventsRun, SoftwareUpdateOnStandardOutputAnsweredAfterIdentified) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--events", "-", "--log", "run.log"}, dir.path(),
                            "", "", false);
    ASSERT_TRUE(waitForOutput(run.updater, "\"event\":\"identified\"", 20000)) << run.updater.output;
    writeInput(run.updater, "Y");
    ASSERT_TRUE(waitForExit(run.updater, 90000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0);

    std::vector<json> events = eventLines(run.updater.output);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].value("format", 0), 1);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_FALSE(events[i].contains("format")) << events[i].dump();
    EXPECT_EQ(eventOutline(events),
              joined(UNTIL_CONFIRMATION, {"step authentication run", "step authentication ok", "step Phase-1 run",
                                          "step Phase-1 ok", "step Phase-2 run", "step Phase-2 ok",
                                          "step Phase-3 skipped", "end"}));
    const json* identified = findEvent(events, "identified");
    ASSERT_NE(identified, nullptr);
    EXPECT_EQ(*identified, (json{{"event", "identified"},
                                 {"time", (*identified)["time"]},
                                 {"serial", "ZR-48A0175C"},
                                 {"software", "3.1"},
                                 {"bootloader", "1.4"},
                                 {"variant", 2},
                                 {"port", run.sim.ptyPath}}));
    // The percentages the console showed, from "Updated 0%" on.
    EXPECT_EQ(progressPercents(events),
              (std::vector<int>{0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96}));
    EXPECT_EQ(events.back()["exitCode"], 0);
    EXPECT_EQ(events.back()["result"], "passed");

    const std::string console = readWholeFile(dir.path() + "/stderr.txt");
    EXPECT_EQ(console, readWholeFile(dir.path() + "/run.log"));
    EXPECT_EQ(console, expected::START + expected::softwareOnlyUpdate());
    std::string simReport = run.report();
    EXPECT_EQ(jsonField(simReport, "spi"), "identical");
    EXPECT_EQ(jsonField(simReport, "app"), "identical");
    EXPECT_EQ(jsonField(simReport, "violationCount"), "0") << simReport;
}

// A Phase-3 that fails after its blocks: the bootloader's percentages, the
// error line, the failed step and the --batch exit code in the end event.
TEST(EventsRun, HaltedPhaseEndsWithItsErrorAndExitCode) {
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> device = identity(SOFTWARE_CURRENT, V2, {"boot-sum-wrong"});
    device.insert(device.end(), {"--linger-ms", "3000"});
    ASSERT_TRUE(startSim(run.sim, device, dir.path()));
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--yes", "--events", "run.jsonl"}, dir.path(), "");
    ASSERT_TRUE(waitForExit(run.updater, 30000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 5);

    std::vector<json> events = eventLines(readWholeFile(dir.path() + "/run.jsonl"));
    EXPECT_EQ(eventOutline(events),
              joined(UNTIL_CONFIRMATION,
                     {"step authentication run", "step authentication ok", "step Phase-1 skipped",
                      "step Phase-2 skipped", "step Phase-3 run",
                      "error Updata Error !! Please reboot ZR48 and Upgrade software,Updata3 Error",
                      "step Phase-3 failed", "end"}));
    EXPECT_EQ(progressPercents(events), (std::vector<int>{0, 11, 22, 32, 43, 54, 65, 76, 86, 97}));
    EXPECT_EQ(events.back()["exitCode"], 5);
    EXPECT_EQ(events.back()["result"], "failed");
}

// Every other end: the end event's exit code is the process's, "identified"
// comes only from a unit that answered, and an error line is the console's
// whole line (the search's points before ErrorCode_1, the console-only
// "Error!!!!" before ErrorCode_12).
TEST(EventsRun, EndEventMatchesTheExitCodeOnEveryPath) {
    struct Case {
        const char* name;
        std::vector<std::string> simOptions;   // empty: no device
        std::vector<std::string> arguments;    // besides --batch and --events
        int exitCode;
        const char* result;
        Outline outline;
    } cases[] = {
        {"no device", {}, {}, 3, "not found", {"step search run", "step search failed", "end"}},
        {"nothing due", {"--software", "3.3", "--bootloader", "1.4"}, {"--yes"}, 0, "not due",
         joined(UNTIL_CONFIRMATION, {"end"})},
        {"declined", {"--software", "3.1", "--bootloader", "1.4"}, {"--no"}, 0, "declined",
         joined(UNTIL_CONFIRMATION, {"end"})},
        {"info with an update due", {"--software", "3.1", "--bootloader", "1.4"}, {"--info"}, 10, "declined",
         joined(UNTIL_CONFIRMATION, {"end"})},
        {"device fault", {"--status", "DD"}, {"--yes"}, 4, "failed",
         {"step search run", "step search ok", "step identification run", "error ..ErrorCode_1",
          "step identification failed", "end"}},
        {"authentication refused", identity(SOFTWARE_CURRENT, V2, {"challenge-nak"}), {"--yes"}, 1, "failed",
         joined(UNTIL_CONFIRMATION, {"step authentication run", "error Error!!!!ErrorCode_12", "step authentication failed",
                                     "end"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        std::vector<std::string> arguments = {"--batch", "--events", "run.jsonl"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        if (!c.simOptions.empty()) {
            std::vector<std::string> simOptions = c.simOptions;
            simOptions.insert(simOptions.end(), {"--linger-ms", "3000"});
            ASSERT_TRUE(startSim(run.sim, simOptions, dir.path()));
            arguments.insert(arguments.end(), {"--port", run.sim.ptyPath});
        }
        run.updater = startWith(arguments, dir.path(), "");
        ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, c.exitCode);
        std::vector<json> events = eventLines(readWholeFile(dir.path() + "/run.jsonl"));
        EXPECT_EQ(eventOutline(events), c.outline);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["exitCode"], c.exitCode);
        EXPECT_EQ(events.back()["result"], c.result);
    }
}

// Without --batch a fatal error keeps the process: the stream still ends,
// with no exit code to give.
TEST(EventsRun, HaltThatKeepsTheProcessEndsTheStreamWithoutExitCode) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, {"--status", "DD", "--linger-ms", "3000"}, dir.path()));
    run.updater = startWith({"--port", run.sim.ptyPath, "--events", "run.jsonl"}, dir.path(), "");
    ASSERT_EQ(run.waitForUpdater(2000, 20000), RunEnd::HALTED) << run.updater.output;
    std::vector<json> events = eventLines(readWholeFile(dir.path() + "/run.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "end"}, {"time", events.back()["time"]}, {"exitCode", nullptr},
                                   {"result", "failed"}}));
}

// The station that reads a worker's stream may end before the worker: the
// run goes on to its end, its unit is not left half written.
TEST(EventsRun, ReaderThatGoesAwayDoesNotEndTheRun) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, {"--software", "3.1", "--bootloader", "1.4", "--linger-ms", "3000"}, dir.path()));
    const std::string pipePath = dir.path() + "/events.pipe";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    run.updater = startWith({"--port", run.sim.ptyPath, "--batch", "--no", "--events", pipePath}, dir.path(), "");
    int reader = open(pipePath.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char first[16];
    EXPECT_GT(read(reader, first, sizeof first), 0);
    close(reader);
    ASSERT_TRUE(waitForExit(run.updater, 20000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0) << "ended by a signal: 128 + its number";
    EXPECT_NE(run.updater.output.find(expected::PRESS_ANY_KEY), std::string::npos) << run.updater.output;
    EXPECT_EQ(jsonField(run.report(), "answer"), "EE");
}

TEST(EventsRun, StreamThatCannotBeOpenedIsAUsageError) {
    TempDir dir;
    ChildProcess updater = startWith({"--batch", "--events", "missing/run.jsonl"}, dir.path(), "");
    ASSERT_TRUE(waitForExit(updater, 5000));
    EXPECT_EQ(updater.exitCode, 2);
    EXPECT_EQ(readWholeFile(dir.path() + "/stderr.txt"),
              "zr48-update: option '--events': cannot write missing/run.jsonl: No such file or directory\n"
              "Try 'zr48-update --help' for more information.\n");
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/Log.txt").c_str(), &st), 0) << "the log was touched";
}

}  // namespace
