// A run with records ended from outside (SIGTERM, SIGINT, SIGHUP) at any
// step ends within seconds through its own way out: the ledger's started
// line gets its ended line ("interrupted", exit code 128 and the signal's
// number), the report and the end event say so, no report is left half
// written, and another process appending to the ledger meanwhile is not
// held. Also when the signal comes while the ledger or a report is being
// synced to a slow disk (the sync shim). The steps that take half a minute
// to reach are in slow/.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "harness/end_request_run.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

const std::vector<std::string> DUE = {"--software", "3.1", "--bootloader", "1.4"};
const std::vector<std::string> BOOTLOADER_DUE = {"--software", "3.3", "--bootloader", "1.3", "--boot-erase-ms", "100"};
const std::vector<std::string> NOT_DUE = {"--software", "3.3", "--bootloader", "1.4"};
const std::vector<std::string> YES = {"--yes", "--batch"};

const EndRequestStep STEPS[] = {
    {.name = "search", .unit = {}, .options = YES, .shown = "Search ZR48", .event = "", .slowPath = "",
     .delayMs = 200, .signal = SIGHUP, .running = "", .interrupted = true, .before = ""},
    {.name = "prompt", .unit = DUE, .options = {}, .shown = "Please press 'Y' to update", .event = "",
     .slowPath = "", .delayMs = 0, .signal = SIGINT, .running = "confirmation", .interrupted = true, .before = "3.1"},
    // The authentication follows the started line at once.
    {.name = "started line synced", .unit = DUE, .options = YES, .shown = "", .event = "", .slowPath = "ledger.jsonl",
     .delayMs = 0, .signal = SIGTERM, .running = "confirmation", .interrupted = true, .before = "3.1"},
    {.name = "Phase-1", .unit = DUE, .options = YES, .shown = "Updated 0%", .event = "", .slowPath = "",
     .delayMs = 1000, .signal = SIGTERM, .running = "Phase-1", .interrupted = true, .before = "3.1"},
    {.name = "Phase-3", .unit = BOOTLOADER_DUE, .options = YES, .shown = "Phase-3", .event = "", .slowPath = "",
     .delayMs = 0, .signal = SIGINT, .running = "Phase-3", .interrupted = true, .before = "3.3"},
    {.name = "bootloader wait", .unit = BOOTLOADER_DUE, .options = YES, .shown = "ZR48 is updating now", .event = "",
     .slowPath = "", .delayMs = 200, .signal = SIGTERM, .running = "Phase-3", .interrupted = true, .before = "3.3"},
    {.name = "end's records synced", .unit = NOT_DUE, .options = YES, .shown = "", .event = "",
     .slowPath = "reports/", .delayMs = 0, .signal = SIGTERM, .running = "", .interrupted = false, .before = "3.3"},
};

TEST(EndRequestRun, ASignalAtEveryStepEndsTheRunWithItsRecordsWhole) {
    for (const EndRequestStep& step : STEPS) endRunAtStep(step, ZR48_SYNC_SHIM, ZR48_APPEND_LINES);
}

// Without options nothing is caught: Ctrl+C ends the plain run at once, as
// the signal's own action does.
TEST(EndRequestRun, ThePlainRunEndsAtOnceBySignal) {
    TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, DUE, dir.path()));
    ChildProcess run = startUpdater(sim.ptyPath, dir.path(), "", false);
    ASSERT_TRUE(waitForOutput(run, "Please press 'Y' to update", END_REQUEST_REACH_MS)) << run.output;
    kill(run.pid, SIGINT);
    ASSERT_TRUE(waitForExit(run, END_REQUEST_END_MS)) << run.output;
    finishSim(sim);
    EXPECT_EQ(run.exitCode, 128 + SIGINT);
}

}  // namespace
