// One recorded run ended by a signal at a chosen step, and the checks of
// what it leaves: the end within a bound, the ledger's attempt ended (and
// another process's append not held), the report whole and no report half
// written, the end event, and the exit code. For the tables of e2e/ and
// slow/. Linux only.
#pragma once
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

struct EndRequestStep {
    const char* name;
    std::vector<std::string> unit;     // zr48-sim's options; empty: a port nobody answers on
    std::vector<std::string> options;  // the updater's answer and other options
    // The signal goes delayMs after `shown` is in the output, or `event` in
    // the event stream, or once the first sync of a file whose path holds
    // `slowPath` begins (the syncs of those files are slow).
    const char* shown;
    const char* event;
    const char* slowPath;
    int delayMs;
    int signal;
    const char* running;   // the step the ended line leaves as run; "": no attempt on a unit
    bool interrupted;      // the records say "interrupted" (not when the end was being written)
    const char* before;    // the software version the ended line has from before the update; "": not checked
};

inline constexpr int END_REQUEST_REACH_MS = 180000;
// From the signal to the exit: the run's way out, ...
inline constexpr int END_REQUEST_END_MS = 3000;
// ... and with a slow disk's syncs (a started line, an ended line, a report).
inline constexpr int END_REQUEST_SLOW_SYNC_MS = 1500;
inline constexpr int END_REQUEST_SLOW_END_MS = 4 * END_REQUEST_SLOW_SYNC_MS;

// The steps of an ended line that it leaves as run.
inline std::string stepsLeftRun(const nlohmann::json& ended) {
    std::string names;
    for (const auto& step : ended["steps"].items())
        if (step.value() == "run") names += step.key();
    return names;
}

inline bool waitForEvent(ChildProcess& run, const std::string& events, const std::string& text, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (readWholeFile(events).find(text) != std::string::npos) return true;
        if (waitForOutput(run, "\x01never\x01", 10) || run.exited) return false;
    }
    return false;
}

inline void endRunAtStep(const EndRequestStep& step, const std::string& syncShim, const std::string& appendLines) {
    using nlohmann::json;
    using Clock = std::chrono::steady_clock;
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
    const std::string eventsPath = dir.path() + "/events.jsonl";
    ProcessOptions options;
    options.arguments = {"--port", port, "--records", "ledger.jsonl", "--report", "run.json", "--report-dir",
                         "reports", "--events", eventsPath, "--log", "run.log"};
    options.arguments.insert(options.arguments.end(), step.options.begin(), step.options.end());
    options.workingDirectory = dir.path();
    options.stderrPath = dir.path() + "/stderr.txt";
    if (*step.slowPath)
        options.environment = slowSyncEnvironment(syncShim, notes, step.slowPath, END_REQUEST_SLOW_SYNC_MS);
    ChildProcess run = startProcess(ZR48_UPDATE_BIN, options);
    if (*step.shown) ASSERT_TRUE(waitForOutput(run, step.shown, END_REQUEST_REACH_MS)) << run.output;
    else if (*step.event) ASSERT_TRUE(waitForEvent(run, eventsPath, step.event, END_REQUEST_REACH_MS)) << run.output;
    else ASSERT_TRUE(waitForSlowSyncs(run, notes, 1, END_REQUEST_REACH_MS)) << run.output;
    waitForOutput(run, "\x01never\x01", step.delayMs);
    const Clock::time_point signalled = Clock::now();
    kill(run.pid, step.signal);

    // Another station appends to the ledger meanwhile.
    ProcessOptions other;
    other.arguments = {dir.path() + "/ledger.jsonl", "X", "1", "8"};
    std::string otherOutput;
    EXPECT_EQ(runToEnd(appendLines, other, otherOutput, END_REQUEST_SLOW_END_MS), 0) << "the ledger stays locked";

    const bool exited = waitForExit(run, END_REQUEST_SLOW_END_MS);
    const long endMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count());
    if (!exited) killProcess(run);
    finishSim(sim);
    ASSERT_TRUE(exited) << "still running " << endMs << " ms after the signal\n" << run.output;
    EXPECT_LE(endMs, *step.slowPath ? END_REQUEST_SLOW_END_MS : END_REQUEST_END_MS);

    const json report = json::parse(readWholeFile(dir.path() + "/run.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << readWholeFile(dir.path() + "/run.json");
    EXPECT_EQ(report["exitCode"], run.exitCode) << report.dump();
    EXPECT_EQ(halfWrittenFiles(dir.path()), std::vector<std::string>());
    const std::vector<json> events = eventLines(readWholeFile(eventsPath));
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
    if (!attempt) return;
    const json& ended = ledger.ended.begin()->second;
    EXPECT_EQ(ended["exitCode"], run.exitCode) << ended.dump();
    EXPECT_EQ(ended["result"], events.back()["result"]);
    EXPECT_EQ(stepsLeftRun(ended), step.running) << ended.dump();
    if (step.interrupted) {
        EXPECT_EQ(ended["result"], "interrupted") << ended.dump();
    }
    if (*step.before) {
        EXPECT_EQ(ended["before"]["software"], step.before) << ended.dump();
    }
}
