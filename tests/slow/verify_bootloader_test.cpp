// --verify after Phase-3 and the bootloader wait, and the unit left without
// a bootloader: a failed install or a unit that never comes back fails the
// run in the report, the events and the ledger; an erased bootloader is
// offered, plain or under --batch, and a unit cut after its bootloader's
// erase is mended by the next run. Each run sits out the (37,888 / 466 + 5) s
// wait, so the runs of a test go side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/station_rack.h"
#include "harness/verified_run.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Phase-3, the bootloader wait, and the unit's comeback limit of 60 s.
constexpr int BOOTLOADER_RUN_MS = 240000;

// The records' "after" of a unit that answered for itself: `versions` with
// its serial number and port; all null when it did not answer.
json ownAnswer(const json& versions, const json& serial, const json& port) {
    json after = versions;
    const bool answered = !versions["software"].is_null();
    after["serial"] = answered ? serial : json(nullptr);
    after["port"] = answered ? port : json(nullptr);
    return after;
}

TEST(VerifyBootloader, AnInstallThatFailsOrAUnitThatNeverComesBackFailsVerification) {
    struct Case {
        const char* name;
        const char* fault;
        json after;
        const char* shown;
    } cases[] = {
        {"the old bootloader came back", "boot-install=old", {{"software", "3.3"}, {"bootloader", "1.3"}},
         "Verification failed: software 3.3, bootloader 1.3\n"},
        {"no bootloader came back", "boot-install=erased", {{"software", "3.3"}, {"bootloader", "16777215.255"}},
         "Verification failed: software 3.3, bootloader 16777215.255\n"},
        {"the unit never came back", "gone-after-update", {{"software", nullptr}, {"bootloader", nullptr}},
         "Verification failed: the unit did not answer again within 60 s\n"},
    };
    TempDir dir;
    RecordedRun runs[3];
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(startRecordedRun(runs[i], dir.path() + "/unit" + std::to_string(i),
                                     {"--stay", "--software", "3.3", "--bootloader", "1.3", "--fault", cases[i].fault,
                                      "--idle-ms", "150000"},
                                     {"--verify"}));
    }
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        RecordedRun& run = runs[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForRecordedRun(run, BOOTLOADER_RUN_MS)) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, 5) << run.updater.output;
        EXPECT_NE(run.updater.output.find(c.shown), std::string::npos) << run.updater.output;
        const json report = run.report();
        const json after = ownAnswer(c.after, report["device"]["serialNumber"], report["port"]);
        EXPECT_EQ(report["verified"], false) << report.dump(2);
        EXPECT_EQ(report["after"], after);
        EXPECT_EQ(run.stepStatus("Phase-3"), "ok");
        EXPECT_EQ(run.stepStatus("verification"), "failed");

        const json end = endEvent(run);
        EXPECT_EQ(end["result"], "failed");
        EXPECT_EQ(end["exitCode"], 5);
        EXPECT_EQ(end["verified"], false);
        EXPECT_EQ(end["after"], after);

        const json ended = endedLine(run);
        EXPECT_EQ(ended["result"], "failed") << ended.dump();
        EXPECT_EQ(ended["verified"], false);
        EXPECT_EQ(ended["after"], after);
        EXPECT_EQ(ended["steps"]["verification"], "failed");
        EXPECT_NE(ended["errors"].dump().find("Verification failed"), std::string::npos) << ended.dump();

        const std::string unit = finishSim(run.sim);
        EXPECT_EQ(jsonField(unit, "sessions.0.boot"), "identical") << unit;
    }
}

// An erased bootloader reads as the newest of all; it is offered, with the
// new bootloader line, in the plain run as under --batch.
TEST(VerifyBootloader, AnErasedBootloaderIsUpdatedInThePlainRunAndUnderBatch) {
    TempDir dir;
    RecordedRun batch;
    ASSERT_TRUE(startRecordedRun(batch, dir.path() + "/batch", {"--stay", "--software", "3.3", "--bootloader", "blank", "--idle-ms", "150000"},
                                 {"--verify"}));
    SimRun plain(dir.path() + "/plain");
    mkdir((dir.path() + "/plain").c_str(), 0755);
    ASSERT_TRUE(plain.start({"--software", "3.3", "--bootloader", "blank"}, "Y", false));

    ASSERT_TRUE(waitForRecordedRun(batch, BOOTLOADER_RUN_MS)) << batch.updater.output;
    EXPECT_EQ(batch.updater.exitCode, 0) << batch.updater.output;
    EXPECT_EQ(batch.report()["verified"], true);
    EXPECT_EQ(batch.report()["after"], ownAnswer({{"software", "3.3"}, {"bootloader", "1.4"}},
                                                 batch.report()["device"]["serialNumber"], batch.report()["port"]));
    EXPECT_EQ(batch.report()["due"]["bootloaderReason"], "device blank");

    ASSERT_TRUE(waitForOutput(plain.updater, "After completion,press any key", BOOTLOADER_RUN_MS))
        << plain.updater.output;
    const std::string plainDevice = plain.report(BOOTLOADER_RUN_MS);
    EXPECT_EQ(jsonField(plainDevice, "boot"), "identical") << plainDevice;
    EXPECT_EQ(jsonField(plainDevice, "phaseBytes"), "[\"1F\", \"2F\", \"F3\", \"FD\"]");
    for (const std::string& shown : {plain.log(), readWholeFile(batch.folder + "/run.log")}) {
        EXPECT_NE(shown.find("BootLoader Ver\t\t: Ver 16777215.255  \n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("The new BootLoader Ver\t: Ver 1.4  \nThe new software        : Ver 3.2 \n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("Phase-3\n"), std::string::npos);
    }
}

// A cut after the bootloader's erase (a block given up) leaves the unit
// without a bootloader; the next run offers it one and mends it.
TEST(VerifyBootloader, AUnitCutAfterItsBootloaderEraseIsMendedByTheNextRun) {
    TempDir dir;
    RecordedRun first;
    ASSERT_TRUE(startRecordedRun(first, dir.path() + "/first",
                                 {"--stay", "--software", "3.3", "--bootloader", "1.3", "--fault", "reject=3:3:11",
                                  "--idle-ms", "150000"},
                                 {}));
    ASSERT_TRUE(waitForRecordedRun(first, BOOTLOADER_RUN_MS)) << first.updater.output;
    EXPECT_EQ(first.updater.exitCode, 5) << first.updater.output;
    EXPECT_EQ(first.stepStatus("Phase-3"), "failed");

    // The same unit, still in its cradle, to the next run.
    std::vector<std::string> arguments = {"--port", first.sim.ptyPath, "--batch", "--yes", "--verify",
                                          "--log", dir.path() + "/second.log", "--report", dir.path() + "/second.json"};
    ChildProcess second = startUpdaterWith(arguments, dir.path(), "", dir.path() + "/second.err");
    ASSERT_TRUE(waitForExit(second, BOOTLOADER_RUN_MS)) << second.output;
    EXPECT_EQ(second.exitCode, 0) << second.output;
    const json report = json::parse(readWholeFile(dir.path() + "/second.json"), nullptr, false);
    EXPECT_EQ(report["device"]["bootloader"], "16777215.255") << report.dump(2);
    EXPECT_EQ(report["due"]["bootloader"], true);
    EXPECT_EQ(report["verified"], true);
    EXPECT_EQ(report["after"]["bootloader"], "1.4");

    const std::string unit = finishSim(first.sim);
    EXPECT_EQ(jsonField(unit, "sessions.0.boot"), "incomplete") << unit;
    EXPECT_EQ(jsonField(unit, "sessions.1.boot"), "identical") << unit;
    EXPECT_EQ(jsonField(unit, "unit.bootloader"), "1.4");
}

// The station verifies by default: a unit whose install failed, and one that
// never came back, are FAILED in their rows and ledger lines; one whose
// bootloader took is passed, verified.
TEST(VerifyBootloader, TheStationVerifiesEachUnitAndShowsAFailedVerificationInItsRow) {
    struct Unit {
        const char* serial;
        const char* fault;  // nullptr: a sound install
        const char* result;
        json after;
    } units[] = {
        {"ZR-00000F01", nullptr, "passed", {{"software", "3.3"}, {"bootloader", "1.4"}}},
        {"ZR-00000F02", "boot-install=old", "failed", {{"software", "3.3"}, {"bootloader", "1.3"}}},
        {"ZR-00000F03", "gone-after-update", "failed", {{"software", nullptr}, {"bootloader", nullptr}}},
    };
    TempDir dir;
    StationRack rack(dir.path());
    std::vector<std::string> arguments = {"--max-units", "3", "--records", "ledger.jsonl"};
    for (const Unit& unit : units) {
        std::vector<std::string> options = {"--stay", "--serial", std::string("0x") + (unit.serial + 3),
                                            "--software", "3.3", "--bootloader", "1.3", "--idle-ms", "150000"};
        if (unit.fault) options.insert(options.end(), {"--fault", unit.fault});
        const std::string port = rack.addUnit(options);
        ASSERT_FALSE(port.empty());
        arguments.insert(arguments.end(), {"--port", port});
    }
    rack.startStation(arguments, true);
    ASSERT_TRUE(waitForExit(rack.station, BOOTLOADER_RUN_MS)) << rack.station.output;
    const std::string& shown = rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 5) << shown;
    const std::string frame = shown.substr(shown.rfind("\x1b[J") + 3);
    EXPECT_NE(frame.find("ZR-00000F01 3.3/1.3 passed"), std::string::npos) << frame;
    EXPECT_NE(frame.find("ZR-00000F02 3.3/1.3 FAILED verification"), std::string::npos) << frame;
    EXPECT_NE(frame.find("ZR-00000F03 3.3/1.3 FAILED verification"), std::string::npos) << frame;
    // At 80 columns, the versions after under the rows, for the units that answered when asked again.
    EXPECT_NE(frame.find("ZR-00000F01: 3.3/1.3 -> 3.3/1.4"), std::string::npos) << frame;
    EXPECT_NE(frame.find("ZR-00000F02: 3.3/1.3 -> 3.3/1.3; verification failed: "), std::string::npos) << frame;

    const std::vector<json> ledger = eventLines(readWholeFile(dir.path() + "/ledger.jsonl"));
    for (const Unit& unit : units) {
        SCOPED_TRACE(unit.serial);
        json ended;
        for (const json& line : ledger)
            if (ended.is_null() && line["serial"] == unit.serial && line["record"] == "ended") ended = line;
        ASSERT_TRUE(ended.is_object());
        EXPECT_EQ(ended["result"], unit.result);
        EXPECT_EQ(ended["verified"], std::string(unit.result) == "passed");
        EXPECT_EQ(ended["after"], ownAnswer(unit.after, unit.serial, ended["port"]));
        EXPECT_EQ(ended["steps"]["verification"], std::string(unit.result) == "passed" ? "ok" : "failed");
    }
}

}  // namespace
