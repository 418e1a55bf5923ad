// A unit that goes quiet in the identification or the authentication holds
// an unattended run, and a station's cradle, for one receive limit (60 s),
// not for one limit per byte still due (up to 31 minutes): under --batch the
// first time-out ends the run with exit 4, the step failed in the report,
// the events and the ledger. The runs of a test go side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/station_rack.h"
#include "harness/verified_run.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// One receive limit, the search and the device check's second, and a
// machine shared with builds. Without the first time-out ending the run,
// the identification alone would hold it for 15 limits.
constexpr double QUIET_RUN_LIMIT_S = 90;
constexpr int WAIT_MS = 180000;

struct QuietCase {
    const char* name;
    const char* silentAfter;  // host bytes: the probe, the check's ACK and four echoes; then the answer
    const char* step;
    bool ledgerLine;          // the unit was identified, so its attempt is in the ledger
};

const QuietCase QUIET_CASES[] = {
    {"quiet from the device check's status byte", "6", "identification", false},
    {"quiet from the authentication's first answer", "7", "authentication", true},
};

TEST(QuietUnit, TheFirstTimeOutEndsTheIdentificationOrTheAuthenticationUnderBatch) {
    TempDir dir;
    RecordedRun runs[2];
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(startRecordedRun(runs[i], dir.path() + "/unit" + std::to_string(i),
                                     {"--software", "3.1", "--fault", std::string("silent-after=") + QUIET_CASES[i].silentAfter},
                                     {}));
    for (size_t i = 0; i < 2; ++i) {
        const QuietCase& c = QUIET_CASES[i];
        RecordedRun& run = runs[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForRecordedRun(run, WAIT_MS)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, 4) << run.updater.output;
        EXPECT_LT(run.seconds, QUIET_RUN_LIMIT_S);
        EXPECT_GT(run.seconds, 60.0) << "ended before one receive limit";
        EXPECT_EQ(run.stepStatus(c.step), "failed");
        EXPECT_EQ(run.report()["halted"], true);
        EXPECT_EQ(run.report()["exitCode"], 4);
        // Exactly one time-out: the run did not wait for a second byte.
        const std::string log = readWholeFile(run.folder + "/run.log");
        EXPECT_EQ(log.find("ErrorCode_13"), log.rfind("ErrorCode_13")) << log;
        EXPECT_NE(log.find("ErrorCode_13"), std::string::npos) << log;

        const json end = endEvent(run);
        EXPECT_EQ(end["event"], "end");
        EXPECT_EQ(end["exitCode"], 4);
        EXPECT_EQ(end["result"], "failed");
        bool stepFailedEvent = false;
        for (const json& e : run.events())
            stepFailedEvent = stepFailedEvent || (e["event"] == "step" && e["step"] == c.step && e["state"] == "failed");
        EXPECT_TRUE(stepFailedEvent);

        const json ended = endedLine(run);
        if (c.ledgerLine) {
            EXPECT_EQ(ended["result"], "failed") << ended.dump();
            EXPECT_EQ(ended["exitCode"], 4);
            EXPECT_EQ(ended["steps"][c.step], "failed");
        } else {
            EXPECT_TRUE(ended.is_null()) << "a unit never identified has no line: " << ended.dump();
        }
        finishSim(run.sim);
    }
}

// The plain run is the system's own: it waits for every byte still due.
TEST(QuietUnit, ThePlainRunStillWaitsForTheNextByte) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(run.start({"--software", "3.1", "--fault", "silent-after=6", "--idle-ms", "200000"}, "", false));
    ASSERT_TRUE(waitForOutput(run.updater, "ErrorCode_13", WAIT_MS)) << run.updater.output;
    // One limit later the next byte's time-out follows: the run went on.
    ASSERT_TRUE(waitForOutput(run.updater, "ErrorCode_13\nErrorCode_13", 70000)) << run.updater.output;
    EXPECT_FALSE(run.updater.exited);
}

// A station's worker is a --batch run: the cradle is free again within a
// minute and a margin, the unit counted failed in its step.
TEST(QuietUnit, AStationFreesTheCradleOfAQuietUnitWithinAMinute) {
    TempDir dir;
    StationRack rack(dir.path());
    std::vector<std::string> ports;
    for (const QuietCase& c : QUIET_CASES) {
        std::vector<std::string> unit = unitDue(std::string("0x00000C0") + c.silentAfter);
        unit.insert(unit.end(), {"--fault", std::string("silent-after=") + c.silentAfter});
        ports.push_back(rack.addUnit(unit));
        ASSERT_FALSE(ports.back().empty());
    }
    std::vector<std::string> arguments = {"--max-units", "2", "--records", "ledger.jsonl"};
    for (const std::string& port : ports) arguments.insert(arguments.end(), {"--port", port});
    const auto start = std::chrono::steady_clock::now();
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForExit(rack.station, WAIT_MS)) << rack.station.output;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& shown = rack.station.output;
    EXPECT_LT(seconds, QUIET_RUN_LIMIT_S + 10) << shown;
    EXPECT_EQ(rack.station.exitCode, 5) << shown;
    EXPECT_NE(shown.find("FAILED in identification after "), std::string::npos) << shown;
    EXPECT_NE(shown.find("ZR-00000C07 FAILED in authentication after "), std::string::npos) << shown;
    EXPECT_NE(shown.find(": failed 2; 2 attempts\n"), std::string::npos) << shown;
    const std::vector<json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    bool authenticationFailed = false;
    for (const json& line : ledger)
        authenticationFailed = authenticationFailed ||
                               (line["record"] == "ended" && line["serial"] == "ZR-00000C07" &&
                                line["steps"]["authentication"] == "failed" && line["exitCode"] == 4);
    EXPECT_TRUE(authenticationFailed) << readWholeFile(dir.path() + "/ledger.jsonl");
}

}  // namespace
