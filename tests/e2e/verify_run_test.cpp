// --verify with the real updater against a unit that stays in its cradle:
// after the update the unit is asked again in a session of its own and the
// run passes only on the versions it then reports. The runs that sit out
// the bootloader wait or the unit's comeback limit are in slow/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(report["after"], (json{{"software", "3.2"}, {"bootloader", "1.4"}}));
    EXPECT_EQ(report["device"]["software"], "3.1") << "the report's device is the unit as it was found";
    EXPECT_EQ(run.stepStatus("verification"), "ok");
    EXPECT_EQ(run.stepStatus("Phase-3"), "skipped");

    const json end = endEvent(run);
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["result"], "passed");
    EXPECT_EQ(end["verified"], true);
    EXPECT_EQ(end["after"], (json{{"software", "3.2"}, {"bootloader", "1.4"}}));

    const json ended = endedLine(run);
    EXPECT_EQ(ended["result"], "passed") << ended.dump();
    EXPECT_EQ(ended["verified"], true);
    EXPECT_EQ(ended["after"], (json{{"software", "3.2"}, {"bootloader", "1.4"}}));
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

}  // namespace
