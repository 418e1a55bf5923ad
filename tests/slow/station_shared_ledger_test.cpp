// Two stations at once on one ledger: what one of them updated, the other
// knows as the ledger grows, without being started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

constexpr int RACK_LIMIT_MS = 120000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Station B runs from before station A updates the unit; the unit then goes
// to B's cradle (a second simulator of the same serial number, plugged in
// there afterwards) and B answers it N as already updated.
TEST(SharedLedger, AUnitThatPassedAtOneStationIsNotUpdatedAgainAtAnother) {
    TempDir dir;
    StationRack rackA(dir.path());
    StationRack rackB(dir.path());
    const std::string cradleB = dir.path() + "/cradle-b";
    rackB.startStation({"--port", cradleB + "=B", "--records", "ledger.jsonl"}, false);
    ASSERT_TRUE(waitForOutput(rackB.station, "B no such port", RACK_LIMIT_MS)) << rackB.station.output;

    const std::string portA = rackA.addUnit(unitDue("0x000000E6"));
    rackA.startStation({"--port", portA + "=A", "--records", "ledger.jsonl", "--max-units", "1"}, false);
    ASSERT_TRUE(waitForExit(rackA.station, RACK_LIMIT_MS)) << rackA.station.output;
    ASSERT_TRUE(contains(rackA.station.output, "A ZR-000000E6 passed after ")) << rackA.station.output;

    const std::string portB = rackB.addUnit(unitDue("0x000000E6"));
    ASSERT_EQ(symlink(portB.c_str(), cradleB.c_str()), 0);
    EXPECT_TRUE(waitForOutput(rackB.station, "B ZR-000000E6 already updated ", RACK_LIMIT_MS))
        << rackB.station.output << readWholeFile(dir.path() + "/ledger.jsonl");
    kill(rackB.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rackB.station, 20000)) << rackB.station.output;
    EXPECT_EQ(updatesIn(rackB.endUnits()[0]), 0) << rackB.station.output;
}

}  // namespace
