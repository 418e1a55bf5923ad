// Stations that ask the real zr48-fleet (over PostgreSQL) before they answer
// a unit Y, against zr48-sim: a unit that passed at one station is declined
// at the next and updated once; without the fleet's answer the station's own
// memory decides and the ended line says so, and with --fleet-required the
// unit waits, not a byte of its update sent, until the fleet answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness/process.h"

#include "fleet/fleet_program.h"
#include "harness/postgres_server.h"
#include "harness/sim_harness.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;

constexpr int UNIT_MS = 60000;

// The ledger's ended lines of `serial`, oldest first.
std::vector<json> endedLinesOf(const std::string& ledger, const std::string& serial) {
    std::vector<json> ended;
    std::istringstream lines(readWholeFile(ledger));
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("record", "") == "ended" && record.value("serial", "") == serial)
            ended.push_back(record);
    }
    return ended;
}

bool waitForEnded(const std::string& ledger, const std::string& serial, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (!endedLinesOf(ledger, serial).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class StationFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database_.ready()) << database_.error();
        fleet_ = std::make_unique<FleetProgram>(database_.connection());
        ASSERT_NE(fleet_->port(), 0) << fleet_->output();
        port_ = fleet_->port();
    }

    // A station's token file in the test's folder.
    std::string tokenFile(const std::string& station) {
        const std::string token = addedStation(database_.connection(), station);
        EXPECT_FALSE(token.empty());
        dir_.writeFile(station + ".token", token + "\n");
        chmod((dir_.path() + "/" + station + ".token").c_str(), 0600);
        return dir_.path() + "/" + station + ".token";
    }

    std::vector<std::string> stationArguments(const std::string& unitPort, const std::string& station) {
        return {"--port", unitPort, "--records", dir_.path() + "/" + station + ".jsonl",
                "--fleet", "http://127.0.0.1:" + std::to_string(port_), "--fleet-token", tokenFile(station)};
    }

    // The unit `serial` (its software due) in `rack`, and `station` on it
    // until one unit has been updated, with `more` arguments.
    void startStationOnUnit(StationRack& rack, const std::string& serial, const std::string& station,
                            const std::vector<std::string>& more = {}) {
        const std::string cradle = rack.addUnit(unitDue("0x" + serial.substr(3)));
        std::vector<std::string> arguments = stationArguments(cradle, station);
        arguments.insert(arguments.end(), {"--max-units", "1"});
        arguments.insert(arguments.end(), more.begin(), more.end());
        rack.startStation(arguments, false);
    }

    std::string ledger(const std::string& station) const { return dir_.path() + "/" + station + ".jsonl"; }

    TempDir dir_;
    PostgresServer database_;
    std::unique_ptr<FleetProgram> fleet_;
    int port_ = 0;
};

TEST_F(StationFleetTest, AUnitMovedToAnotherStationIsDeclinedThereAndUpdatedOnce) {
    const std::string serial = "ZR-00000F01";
    {
        TempDir here;
        StationRack first(here.path());
        startStationOnUnit(first, serial, "line-1");
        ASSERT_TRUE(waitForExit(first.station, UNIT_MS)) << first.station.output;
        ASSERT_EQ(updatesIn(first.endUnits().at(0)), 1);
    }
    ASSERT_EQ(endedLinesOf(ledger("line-1"), serial).at(0)["result"], "passed");
    // The first station sent its ledger as it ended.
    ASSERT_EQ(database_.query("SELECT station, result FROM attempts WHERE serial = '" + serial + "'"),
              "line-1|passed\n");

    // The same unit, still due by its versions, in a cradle of the second.
    TempDir there;
    StationRack second(there.path());
    const std::string cradle = second.addUnit(unitDue("0x" + serial.substr(3)));
    second.startStation(stationArguments(cradle, "line-2"), false);
    ASSERT_TRUE(waitForEnded(ledger("line-2"), serial, UNIT_MS)) << second.station.output;
    kill(second.station.pid, SIGTERM);
    EXPECT_TRUE(waitForExit(second.station, UNIT_MS)) << second.station.output;
    EXPECT_EQ(updatesIn(second.endUnits().at(0)), 0);
    const json declined = endedLinesOf(ledger("line-2"), serial).at(0);
    EXPECT_EQ(declined["result"], "declined");
    const std::string reason = declined.value("reason", "");
    // "already updated <when it passed, as the fleet holds it> at line-1"
    const std::string head = "already updated ", tail = " at line-1";
    ASSERT_GT(reason.size(), head.size() + tail.size()) << reason;
    EXPECT_EQ(reason.substr(0, head.size()), head) << reason;
    EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail) << reason;
    EXPECT_FALSE(declined.contains("fleet")) << declined;
    EXPECT_NE(second.station.output.find("already updated"), std::string::npos) << second.station.output;
}

TEST_F(StationFleetTest, WithoutTheFleetsAnswerTheStationsMemoryDecidesAndTheEndedLineSaysSo) {
    const std::string serial = "ZR-00000F02";
    ASSERT_EQ(fleet_->stop(), 0);
    TempDir here;
    StationRack rack(here.path());
    startStationOnUnit(rack, serial, "line-1");
    ASSERT_TRUE(waitForExit(rack.station, UNIT_MS)) << rack.station.output;
    EXPECT_EQ(updatesIn(rack.endUnits().at(0)), 1);
    const json ended = endedLinesOf(ledger("line-1"), serial).at(0);
    EXPECT_EQ(ended["result"], "passed");
    EXPECT_EQ(ended["fleet"], "unreachable") << ended;
    EXPECT_NE(rack.station.output.find("fleet unreachable"), std::string::npos) << rack.station.output;
}

TEST_F(StationFleetTest, WithTheFleetRequiredAUnitWaitsUntilTheFleetAnswers) {
    const std::string serial = "ZR-00000F03";
    ASSERT_EQ(fleet_->stop(), 0);
    TempDir here;
    StationRack rack(here.path());
    startStationOnUnit(rack, serial, "line-1", {"--fleet-required"});
    ASSERT_TRUE(waitForOutput(rack.station, "waiting for the fleet", UNIT_MS)) << rack.station.output;
    // Asked again and again while the fleet is away: no Y, no attempt.
    EXPECT_FALSE(waitForOutput(rack.station, " found: ", 7000)) << rack.station.output;
    EXPECT_TRUE(endedLinesOf(ledger("line-1"), serial).empty());
    EXPECT_EQ(readWholeFile(ledger("line-1")).find("\"started\""), std::string::npos);

    // The fleet comes back where the station looks for it.
    ProcessOptions serving;
    serving.arguments = {"--db", database_.connection(), "--listen", "127.0.0.1:" + std::to_string(port_)};
    ChildProcess again = startProcess(ZR48_FLEET_BIN, serving);
    ASSERT_TRUE(waitForOutput(again, "serving at", 10000)) << again.output;
    EXPECT_TRUE(waitForExit(rack.station, UNIT_MS)) << rack.station.output;
    kill(again.pid, SIGTERM);
    EXPECT_TRUE(waitForExit(again, 10000)) << again.output;
    const std::vector<std::string> reports = rack.endUnits();
    EXPECT_EQ(updatesIn(reports.at(0)), 1);
    // The session that waited was answered Y; the next only asked the unit again.
    EXPECT_EQ(answersOf(reports.at(0)).at(0), "AA");
    const json ended = endedLinesOf(ledger("line-1"), serial).at(0);
    EXPECT_EQ(ended["result"], "passed");
    EXPECT_FALSE(ended.contains("fleet")) << ended;
}

}  // namespace
