// An attempt that was begun is always ended in the records: a Y typed for a
// unit whose identification lost a byte (the run waits out the minute for the
// lost byte first) gets its ledger's ended line and its report beside the
// started line, and the end event's result and exit code agree with the
// program's own exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/event_stream.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

constexpr int RUN_LIMIT_MS = 240000;

TEST(AttemptEnd, AYTypedAfterAFailedIdentificationIsRecordedToItsEnd) {
    TempDir dir;
    SimProcess sim;
    // Seed 3 of the noise profile: device byte 13 of the identification lost.
    ASSERT_TRUE(startSim(sim,
                         {"--serial", "0x000000B3", "--software", "3.1", "--bootloader", "1.5", "--chaos", "3",
                          "--chaos-profile", "noise"},
                         dir.path()));
    // Not --batch, which ends the run at the lost byte: a person at the
    // keyboard, the records kept.
    ChildProcess run = startUpdaterWith({"--port", sim.ptyPath, "--records", "ledger.jsonl",
                                         "--report-dir", "reports", "--events", "events.jsonl"},
                                        dir.path(), "", dir.path() + "/stderr.txt", "Y");
    ASSERT_TRUE(waitForExit(run, RUN_LIMIT_MS)) << run.output;
    finishSim(sim);
    EXPECT_NE(run.exitCode, 0) << run.output;

    const std::vector<nlohmann::json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    ASSERT_EQ(ledger.size(), 2u) << readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(ledger[0]["record"], "started");
    EXPECT_EQ(ledger[1]["record"], "ended");
    EXPECT_EQ(ledger[1]["attempt"], ledger[0]["attempt"]);
    EXPECT_EQ(ledger[1]["steps"]["identification"], "failed");
    EXPECT_EQ(ledger[1]["answer"], "yes");
    EXPECT_EQ(ledger[1]["result"], "failed");
    EXPECT_EQ(ledger[1]["exitCode"], run.exitCode);

    const std::vector<nlohmann::json> events = eventLines(readWholeFile(dir.path() + "/events.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["result"], "failed");
    EXPECT_EQ(events.back()["exitCode"], run.exitCode);

    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/reports"))
        reports.push_back(entry.path().string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(jsonField(readWholeFile(reports[0]), "exitCode"), std::to_string(run.exitCode));
}

}  // namespace
