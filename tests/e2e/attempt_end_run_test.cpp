// A signal that ends a run in its update (Ctrl+C, SIGTERM, a closed terminal)
// ends its attempt in the records: the ledger's ended line, the report per
// attempt and the end event say "interrupted" with the exit code the process
// ends with, 128 and the signal's number.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/event_stream.h"
#include "harness/process.h"
#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

constexpr int LIMIT_MS = 60000;

TEST(AttemptEndRun, ASignalInTheUpdateEndsTheAttemptInTheRecords) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimProcess sim;
        ASSERT_TRUE(startSim(sim, {"--serial", "0x000000C7", "--software", "3.1", "--bootloader", "1.5"}, dir.path()));
        ChildProcess run = startUpdaterWith({"--port", sim.ptyPath, "--yes", "--batch", "--records", "ledger.jsonl",
                                             "--report-dir", "reports", "--events", "events.jsonl"},
                                            dir.path(), "", dir.path() + "/stderr.txt");
        // "Updated 0%" comes with the answer, before the authentication
        // begins; a percentage above it comes from a phase under way.
        ASSERT_TRUE(waitForOutput(run, "Updated 1", LIMIT_MS)) << run.output;
        kill(run.pid, c.signal);
        ASSERT_TRUE(waitForExit(run, LIMIT_MS)) << run.output;
        finishSim(sim);
        const int exitCode = 128 + c.signal;
        EXPECT_EQ(run.exitCode, exitCode) << run.output;

        const std::vector<nlohmann::json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
        ASSERT_EQ(ledger.size(), 2u) << readWholeFile(dir.path() + "/ledger.jsonl");
        EXPECT_EQ(ledger[1]["record"], "ended");
        EXPECT_EQ(ledger[1]["attempt"], ledger[0]["attempt"]);
        EXPECT_EQ(ledger[1]["result"], "interrupted");
        EXPECT_EQ(ledger[1]["exitCode"], exitCode);
        // The step in progress stays as it was: run.
        int running = 0;
        for (const auto& step : ledger[1]["steps"].items()) running += step.value() == "run";
        EXPECT_EQ(running, 1) << ledger[1]["steps"].dump();

        const std::vector<nlohmann::json> events = eventLines(readWholeFile(dir.path() + "/events.jsonl"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "end");
        EXPECT_EQ(events.back()["result"], "interrupted");
        EXPECT_EQ(events.back()["exitCode"], exitCode);

        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/reports"))
            reports.push_back(entry.path().string());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(jsonField(readWholeFile(reports[0]), "exitCode"), std::to_string(exitCode));
    }
}

}  // namespace
