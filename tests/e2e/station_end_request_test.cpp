// A station whose workers are ended while they make their started lines
// durable on a slow disk (the sync shim, as a ledger on a network share):
// each worker ends its attempt within seconds, the station ends, another
// process appending to the ledger meanwhile is not held; and a station with
// its page killed hard leaves no worker holding the page's listening socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/ended_records.h"
#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

constexpr int LIMIT_MS = 60000;
constexpr int SLOW_SYNC_MS = 1500;
// Both workers' started lines and ended lines, one after the other under the lock.
constexpr int END_MS = 6 * SLOW_SYNC_MS;

std::map<std::string, std::string> slowLedger(const std::string& folder) {
    return slowSyncEnvironment(ZR48_SYNC_SHIM, folder + "/sync.txt", "ledger.jsonl", SLOW_SYNC_MS);
}

// Waits until every started attempt of the ledger has its ended line.
bool attemptsEnd(const std::string& ledger, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        const LedgerAttempts attempts = ledgerAttempts(ledger);
        if (!attempts.started.empty() && attemptsWithoutEnd(attempts).empty()) return true;
        usleep(50000);
    }
    return false;
}

TEST(StationEndRequest, WorkersEndedWhileTheirStartedLinesAreSyncedEndTheirAttempts) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string first = rack.addUnit(unitDue("0x000000E1"));
    const std::string second = rack.addUnit(unitDue("0x000000E2"));
    rack.startStation({"--port", first, "--port", second, "--records", "ledger.jsonl"}, false, slowLedger(dir.path()));
    // The first worker syncs its started line; the second waits for the ledger's lock.
    ASSERT_TRUE(waitForSlowSyncs(rack.station, dir.path() + "/sync.txt", 1, LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForOutput(rack.station, "Stopping:", LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGINT);
    const auto signalled = std::chrono::steady_clock::now();

    ProcessOptions other;
    other.arguments = {dir.path() + "/ledger.jsonl", "X", "1", "8"};
    std::string otherOutput;
    EXPECT_EQ(runToEnd(ZR48_APPEND_LINES, other, otherOutput, END_MS), 0) << "the ledger stays locked";

    ASSERT_TRUE(waitForExit(rack.station, END_MS)) << rack.station.output;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LE(seconds, END_MS / 1000.0);
    EXPECT_NE(rack.station.output.find("Ending the running workers"), std::string::npos) << rack.station.output;
    const LedgerAttempts attempts = ledgerAttempts(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(attempts.unreadable, 0) << readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_EQ(attemptsWithoutEnd(attempts), "") << readWholeFile(dir.path() + "/ledger.jsonl");
    EXPECT_GE(attempts.started.size(), 1u);
    for (const auto& ended : attempts.ended) {
        EXPECT_EQ(ended.second["result"], "interrupted") << ended.second.dump();
        EXPECT_EQ(ended.second["exitCode"], 128 + SIGTERM) << ended.second.dump();
    }
}

TEST(StationEndRequest, AStationWithItsPageKilledHardLeavesNoWorkerOnThePagesPort) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000E3"));
    rack.startStation({"--port", port, "--records", "ledger.jsonl", "--web", "0"}, false, slowLedger(dir.path()));
    ASSERT_TRUE(waitForOutput(rack.station, "http://", LIMIT_MS)) << rack.station.output;
    const int page = pagePortIn(rack.station.output);
    ASSERT_GT(page, 0) << rack.station.output;
    // The worker is in the middle of its started line's sync when the station goes.
    ASSERT_TRUE(waitForSlowSyncs(rack.station, dir.path() + "/sync.txt", 1, LIMIT_MS)) << rack.station.output;
    kill(rack.station.pid, SIGKILL);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS));
    const int connection = connectToPort(page);
    if (connection >= 0) close(connection);
    EXPECT_LT(connection, 0) << "a worker still listens on the page's port";
    // The worker, ended with the station, ends its attempt.
    const bool ended = attemptsEnd(dir.path() + "/ledger.jsonl", END_MS);
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/zr48-station-logs"))
        logs += readWholeFile(entry.path().string());
    EXPECT_TRUE(ended) << readWholeFile(dir.path() + "/ledger.jsonl") << logs << readWholeFile(dir.path() + "/sync.txt");
}

}  // namespace
