// --verify with the real updater against a unit that stays in its cradle:
// after the update the unit is asked again in a session of its own and the
// run passes only on the serial number and the versions it then reports; a
// unit put in the cradle in its place fails it, in a single run and in a
// station. The runs that sit out the bootloader wait or the unit's comeback
// limit are in slow/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/station_rack.h"
#include "harness/verified_run.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

constexpr int SOFTWARE_UPDATE_MS = 120000;

TEST(VerifyRun, ASoftwareUpdateIsVerifiedInANewSessionThatWritesNothing) {
    TempDir dir;
    RecordedRun run;
    ASSERT_TRUE(startRecordedRun(run, dir.path() + "/unit",
                                 {"--stay", "--software", "3.1", "--bootloader", "1.4", "--serial", "0x00000E01"},
                                 {"--verify"}));
    ASSERT_TRUE(waitForRecordedRun(run, SOFTWARE_UPDATE_MS)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0) << run.updater.output;
    EXPECT_NE(run.updater.output.find("Verified: software 3.2, bootloader 1.4\n"), std::string::npos)
        << run.updater.output;

    const json report = run.report();
    EXPECT_EQ(report["verified"], true) << report.dump(2);
    const json after = {
        {"serial", "ZR-00000E01"}, {"software", "3.2"}, {"bootloader", "1.4"}, {"port", report["port"]}};
    EXPECT_EQ(report["after"], after);
    EXPECT_EQ(report["device"]["software"], "3.1") << "the report's device is the unit as it was found";
    EXPECT_EQ(run.stepStatus("verification"), "ok");
    EXPECT_EQ(run.stepStatus("Phase-3"), "skipped");

    const json end = endEvent(run);
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["result"], "passed");
    EXPECT_EQ(end["verified"], true);
    EXPECT_EQ(end["after"], after);

    const json ended = endedLine(run);
    EXPECT_EQ(ended["result"], "passed") << ended.dump();
    EXPECT_EQ(ended["verified"], true);
    EXPECT_EQ(ended["after"], after);
    EXPECT_EQ(ended["steps"]["verification"], "ok");
    EXPECT_EQ(ended["before"]["software"], "3.1");

    // The unit's second session: identified and answered N, nothing written.
    const std::string unit = finishSim(run.sim);
    EXPECT_EQ(jsonField(unit, "sessions.0.answer"), "AA") << unit;
    EXPECT_EQ(jsonField(unit, "sessions.1.answer"), "EE") << unit;
    EXPECT_EQ(jsonField(unit, "sessions.1.phaseBytes"), "[]");
    EXPECT_EQ(jsonField(unit, "sessions.1.violationCount"), "0") << unit;
    EXPECT_EQ(jsonField(unit, "sessions.2"), "");
    EXPECT_EQ(jsonField(unit, "unit.software"), "3.2");
}

// Without --verify nothing is asked again, and the records keep their shape.
TEST(VerifyRun, WithoutTheOptionTheUnitIsNotAskedAgain) {
    TempDir dir;
    RecordedRun run;
    ASSERT_TRUE(startRecordedRun(run, dir.path() + "/unit",
                                 {"--stay", "--software", "3.1", "--bootloader", "1.4", "--serial", "0x00000E02"}, {}));
    ASSERT_TRUE(waitForRecordedRun(run, SOFTWARE_UPDATE_MS)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0) << run.updater.output;
    const json report = run.report();
    EXPECT_FALSE(report.contains("verified")) << report.dump(2);
    EXPECT_FALSE(report.contains("after"));
    EXPECT_EQ(run.stepStatus("verification"), "") << "a step listed that did not run";
    EXPECT_FALSE(endEvent(run).contains("verified"));
    EXPECT_FALSE(endedLine(run)["steps"].contains("verification"));
    const std::string unit = finishSim(run.sim);
    EXPECT_EQ(jsonField(unit, "sessions.1"), "") << unit;
}

// The unit updated (one session: it leaves its cradle as the update ends)
// and, in its cradle's stable name, another unit already at the package's
// versions: that unit's answer says nothing of the one updated.
constexpr const char* FIRST_UNIT = "0x00000E03";
constexpr const char* OTHER_UNIT = "0x00000E04";
const std::vector<std::string> OTHER_UNIT_OPTIONS = {"--stay", "--serial", OTHER_UNIT, "--software", "3.2",
                                                     "--bootloader", "1.4"};

// The first unit has ended; the other takes its cradle's name.
bool swapUnits(SimProcess& first, SimProcess& other, const std::string& cradle, const std::string& folder) {
    if (!waitForSimEnd(first, SOFTWARE_UPDATE_MS)) return false;
    unlink(cradle.c_str());
    mkdir(folder.c_str(), 0755);
    std::vector<std::string> options = OTHER_UNIT_OPTIONS;
    options.insert(options.end(), {"--link", cradle});
    return startSim(other, options, folder);
}

TEST(VerifyRun, AnotherUnitAnsweringInTheCradleFailsVerification) {
    TempDir dir;
    const std::string cradle = dir.path() + "/cradle";
    SimProcess first, other;
    ASSERT_TRUE(startSim(first, {"--serial", FIRST_UNIT, "--software", "3.1", "--bootloader", "1.4", "--link", cradle},
                         dir.path()));
    const std::string folder = dir.path();
    ChildProcess updater = startUpdaterWith({"--port", cradle, "--batch", "--yes", "--verify", "--log",
                                             folder + "/run.log", "--report", folder + "/run.json", "--events",
                                             folder + "/events.jsonl", "--records", folder + "/ledger.jsonl"},
                                            folder, "", folder + "/stderr.txt");
    ASSERT_TRUE(swapUnits(first, other, cradle, folder + "/other")) << updater.output;
    ASSERT_TRUE(waitForExit(updater, SOFTWARE_UPDATE_MS)) << updater.output;
    EXPECT_EQ(updater.exitCode, 5) << updater.output;
    EXPECT_NE(updater.output.find("Verification failed: another unit answered: ZR-00000E04, software 3.2, "
                                  "bootloader 1.4\n"),
              std::string::npos)
        << updater.output;

    const json report = json::parse(readWholeFile(folder + "/run.json"), nullptr, false);
    const json after = {{"serial", "ZR-00000E04"}, {"software", "3.2"}, {"bootloader", "1.4"}, {"port", cradle}};
    EXPECT_EQ(report["verified"], false) << report.dump(2);
    EXPECT_EQ(report["after"], after);
    EXPECT_EQ(report["device"]["serialNumber"], "ZR-00000E03");
    const std::vector<json> events = eventLines(readWholeFile(folder + "/events.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["result"], "failed");
    EXPECT_EQ(events.back()["verified"], false);
    EXPECT_EQ(events.back()["after"], after);
    const std::vector<json> ledger = eventLines(readWholeFile(folder + "/ledger.jsonl"));
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[1]["serial"], "ZR-00000E03");
    EXPECT_EQ(ledger[1]["result"], "failed") << ledger[1].dump();
    EXPECT_EQ(ledger[1]["verified"], false);
    EXPECT_EQ(ledger[1]["after"], after);
    EXPECT_EQ(ledger[1]["steps"]["verification"], "failed");

    const std::string answered = finishSim(other);
    EXPECT_EQ(jsonField(answered, "sessions.0.answer"), "EE") << answered;
    EXPECT_EQ(jsonField(answered, "sessions.0.phaseBytes"), "[]");
}

// The same in a station's cradle: the unit updated fails its verification,
// and its line says that another unit answered.
TEST(VerifyRun, AStationFailsTheVerificationThatAnotherUnitAnswers) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string cradle = dir.path() + "/cradle";
    ASSERT_FALSE(
        rack.addUnit({"--serial", FIRST_UNIT, "--software", "3.1", "--bootloader", "1.4", "--link", cradle}).empty());
    rack.startStation({"--port", cradle + "=Cradle 1", "--max-units", "1", "--records", "ledger.jsonl"}, false);
    ASSERT_TRUE(waitForSimEnd(rack.units[0], SOFTWARE_UPDATE_MS)) << rack.station.output;
    unlink(cradle.c_str());
    std::vector<std::string> options = OTHER_UNIT_OPTIONS;
    options.insert(options.end(), {"--link", cradle});
    ASSERT_FALSE(rack.addUnit(options).empty());
    ASSERT_TRUE(waitForExit(rack.station, SOFTWARE_UPDATE_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 5) << shown;
    EXPECT_NE(shown.find("Cradle 1 ZR-00000E03 FAILED in verification after "), std::string::npos) << shown;
    EXPECT_NE(shown.find(": verification failed: another unit answered in its cradle; keep one unit per cradle, "
                         "then update this one again [Verification failed: another unit answered: ZR-00000E04, "
                         "software 3.2, bootloader 1.4]; done, remove the unit"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(": failed 1; 1 attempt\n"), std::string::npos) << shown;

    json ended;
    for (const json& line : eventLines(readWholeFile(dir.path() + "/ledger.jsonl")))
        if (line["serial"] == "ZR-00000E03" && line["record"] == "ended") ended = line;
    ASSERT_TRUE(ended.is_object());
    EXPECT_EQ(ended["result"], "failed");
    EXPECT_EQ(ended["verified"], false);
    EXPECT_EQ(ended["after"]["serial"], "ZR-00000E04");
}

}  // namespace
