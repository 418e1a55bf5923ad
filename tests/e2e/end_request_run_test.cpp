// A run with records ended from outside (SIGTERM, SIGINT, SIGHUP) at any
// step ends within seconds through its own way out: the ledger's started
// line gets its ended line ("interrupted", exit code 128 and the signal's
// number), the report and the end event say so, no report is left half
// written, and another process appending to the ledger meanwhile is not
// held. Also when the signal comes while the ledger or a report is being
// synced to a slow disk (the sync shim). The steps that take a minute to
// reach are in slow/.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/ended_records.h"
#include "harness/event_stream.h"
#include "harness/process.h"
#include "harness/pty_pair.h"
#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int REACH_STEP_MS = 60000;
// From the signal to the exit: the run's way out, with a slow disk's syncs.
constexpr int END_MS = 3000;
constexpr int SLOW_SYNC_MS = 1500;
constexpr int END_WITH_SLOW_SYNCS_MS = 4 * SLOW_SYNC_MS;

struct Step {
    const char* name;
    std::vector<std::string> unit;   // zr48-sim's options; empty: a port nobody answers on
    std::vector<std::string> answer; // the updater's answer options
    const char* shown;               // the signal delayMs after this is in the output ...
    int delayMs;
    const char* slowPath;            // ... or once the first sync of a file whose path holds this begins
    int signal;
    const char* running;             // the step the ended line leaves as run; "": no attempt on a unit
    bool interrupted;                // the records say "interrupted" (not when the end was being written)
};

const std::vector<std::string> DUE = {"--software", "3.1", "--bootloader", "1.4"};
const std::vector<std::string> BOOTLOADER_DUE = {"--software", "3.3", "--bootloader", "1.3", "--boot-erase-ms", "100"};
const std::vector<std::string> NOT_DUE = {"--software", "3.3", "--bootloader", "1.4"};
const std::vector<std::string> YES = {"--yes", "--batch"};

const Step STEPS[] = {
    {.name = "search", .unit = {}, .answer = YES, .shown = "Search ZR48", .delayMs = 200, .slowPath = "",
     .signal = SIGHUP, .running = "", .interrupted = true},
    {.name = "prompt", .unit = DUE, .answer = {}, .shown = "Please press 'Y' to update", .delayMs = 0,
     .slowPath = "", .signal = SIGINT, .running = "confirmation", .interrupted = true},
    // The authentication follows the started line at once.
    {.name = "started line synced", .unit = DUE, .answer = YES, .shown = "", .delayMs = 0,
     .slowPath = "ledger.jsonl", .signal = SIGTERM, .running = "confirmation", .interrupted = true},
    {.name = "Phase-1", .unit = DUE, .answer = YES, .shown = "Updated 0%", .delayMs = 1000, .slowPath = "",
     .signal = SIGTERM, .running = "Phase-1", .interrupted = true},
    {.name = "Phase-3", .unit = BOOTLOADER_DUE, .answer = YES, .shown = "Phase-3", .delayMs = 0, .slowPath = "",
     .signal = SIGINT, .running = "Phase-3", .interrupted = true},
    {.name = "bootloader wait", .unit = BOOTLOADER_DUE, .answer = YES, .shown = "ZR48 is updating now",
     .delayMs = 200, .slowPath = "", .signal = SIGTERM, .running = "Phase-3", .interrupted = true},
    {.name = "end's records synced", .unit = NOT_DUE, .answer = YES, .shown = "", .delayMs = 0,
     .slowPath = "reports/", .signal = SIGTERM, .running = "", .interrupted = false},
};

// The steps of an ended line that it leaves as run.
std::string stepsRun(const json& ended) {
    std::string names;
    for (const auto& step : ended["steps"].items())
        if (step.value() == "run") names += step.key();
    return names;
}

TEST(EndRequestRun, ASignalAtEveryStepEndsTheRunWithItsRecordsWhole) {
    for (const Step& step : STEPS) {
        SCOPED_TRACE(step.name);
        TempDir dir;
        ASSERT_TRUE(dir.makeSubdirectory("reports"));
        SimProcess sim;
        PtyPair nobody;
        std::string port = nobody.path;
        if (!step.unit.empty()) {
            ASSERT_TRUE(startSim(sim, step.unit, dir.path()));
            port = sim.ptyPath;
        }
        const std::string notes = dir.path() + "/sync.txt";
        ProcessOptions options;
        options.arguments = {"--port", port, "--records", "ledger.jsonl", "--report", "run.json", "--report-dir",
                             "reports", "--events", "events.jsonl", "--log", "run.log"};
        options.arguments.insert(options.arguments.end(), step.answer.begin(), step.answer.end());
        options.workingDirectory = dir.path();
        options.stderrPath = dir.path() + "/stderr.txt";
        if (*step.slowPath) options.environment = slowSyncEnvironment(ZR48_SYNC_SHIM, notes, step.slowPath, SLOW_SYNC_MS);
        ChildProcess run = startProcess(ZR48_UPDATE_BIN, options);
        if (*step.shown) ASSERT_TRUE(waitForOutput(run, step.shown, REACH_STEP_MS)) << run.output;
        else ASSERT_TRUE(waitForSlowSyncs(run, notes, 1, REACH_STEP_MS)) << run.output;
        waitForOutput(run, "\x01never\x01", step.delayMs);
        const Clock::time_point signalled = Clock::now();
        kill(run.pid, step.signal);

        // Another station appends to the ledger meanwhile.
        ProcessOptions other;
        other.arguments = {dir.path() + "/ledger.jsonl", "X", "1", "8"};
        std::string otherOutput;
        EXPECT_EQ(runToEnd(ZR48_APPEND_LINES, other, otherOutput, END_WITH_SLOW_SYNCS_MS), 0)
            << "the ledger stays locked";

        const bool exited = waitForExit(run, END_WITH_SLOW_SYNCS_MS);
        const long endMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count());
        if (!exited) killProcess(run);
        finishSim(sim);
        ASSERT_TRUE(exited) << "still running " << endMs << " ms after the signal\n" << run.output;
        EXPECT_LE(endMs, *step.slowPath ? END_WITH_SLOW_SYNCS_MS : END_MS);

        const json report = json::parse(readWholeFile(dir.path() + "/run.json"), nullptr, false);
        ASSERT_TRUE(report.is_object()) << readWholeFile(dir.path() + "/run.json");
        EXPECT_EQ(report["exitCode"], run.exitCode) << report.dump();
        EXPECT_EQ(halfWrittenFiles(dir.path()), std::vector<std::string>());
        const std::vector<json> events = eventLines(readWholeFile(dir.path() + "/events.jsonl"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "end");
        EXPECT_EQ(events.back()["exitCode"], run.exitCode);

        const LedgerAttempts ledger = ledgerAttempts(dir.path() + "/ledger.jsonl");
        EXPECT_EQ(ledger.unreadable, 0) << readWholeFile(dir.path() + "/ledger.jsonl");
        EXPECT_EQ(attemptsWithoutEnd(ledger), "");
        const bool attempt = *step.running || !step.interrupted;
        ASSERT_EQ(ledger.ended.size(), attempt ? 1u : 0u) << readWholeFile(dir.path() + "/ledger.jsonl");
        if (step.interrupted) {
            EXPECT_EQ(run.exitCode, 128 + step.signal);
            EXPECT_EQ(events.back()["result"], "interrupted");
        }
        if (!attempt) continue;
        const json& ended = ledger.ended.begin()->second;
        EXPECT_EQ(ended["exitCode"], run.exitCode) << ended.dump();
        EXPECT_EQ(ended["result"], events.back()["result"]);
        EXPECT_EQ(stepsRun(ended), step.running) << ended.dump();
        if (step.interrupted) {
            EXPECT_EQ(ended["result"], "interrupted") << ended.dump();
        }
    }
}

// Without options nothing is caught: Ctrl+C ends the plain run at once, as
// the signal's own action does.
TEST(EndRequestRun, ThePlainRunEndsAtOnceBySignal) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, {"--software", "3.1", "--bootloader", "1.4"}, dir.path()));
    ChildProcess run = startUpdater(sim.ptyPath, dir.path(), "", false);
    ASSERT_TRUE(waitForOutput(run, "Please press 'Y' to update", REACH_STEP_MS)) << run.output;
    kill(run.pid, SIGINT);
    ASSERT_TRUE(waitForExit(run, END_MS)) << run.output;
    finishSim(sim);
    EXPECT_EQ(run.exitCode, 128 + SIGINT);
}

}  // namespace
