// Updates of one part against zr48-sim: the software alone (the device's
// bootloader is the package's) and the bootloader alone (the device's
// software is newer): the lines shown and logged, the phase and skip bytes,
// the images received and the end of the run.
#include <gtest/gtest.h>

#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

TEST(RunPartialUpdateTest, SoftwareOnlyEndsWithThePressAnyKeyLine) {
    TempDir dir;
    SimRun run(dir.path());
    std::vector<std::string> device = deviceWithVersions("3.1", "1.4");
    // Leading zeros of the serial number are shown.
    device.insert(device.end(), {"--serial", "0x0A0B0C0D"});
    ASSERT_TRUE(run.start(device, "Y", false));

    ASSERT_TRUE(waitForOutput(run.updater, expected::PRESS_ANY_KEY, 120000)) << run.updater.output;
    EXPECT_TRUE(keyEndsRun(run.updater, 1500));
    EXPECT_EQ(run.updater.exitCode, 0);

    std::string shown = expected::START + expected::currentVersions("0A0B0C0D", "1.4", "3.1") +
                        expected::newVersions(false) + expected::promptAnswered('Y') + expected::UPDATE_START +
                        expected::softwareOnlyProgressPhase1() + expected::PHASE_2 +
                        expected::softwareOnlyProgressPhase2() + expected::PRESS_ANY_KEY;
    EXPECT_EQ(run.updater.output, shown);
    EXPECT_EQ(run.log(), shown);

    std::string report = run.report();
    EXPECT_EQ(jsonField(report, "variant"), "2");
    EXPECT_EQ(jsonField(report, "answer"), "AA");
    EXPECT_EQ(jsonField(report, "authentication.responseCorrect"), "true");
    EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"3F\"]");
    EXPECT_EQ(jsonField(report, "trailingBytes"), "[]");
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "app"), "identical");
    EXPECT_EQ(jsonField(report, "boot"), "absent");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    EXPECT_EQ(jsonField(report, "end"), "done");
    EXPECT_TRUE(noChildLeft());
}

TEST(RunPartialUpdateTest, BootloaderOnlySkipsBothSoftwarePhases) {
    TempDir dir;
    SimRun run(dir.path());
    // The final key is typed ahead; it is read after the bootloader wait.
    ASSERT_TRUE(run.start(deviceWithVersions("3.3", "1.3"), "Yk", false));

    ASSERT_TRUE(waitForExit(run.updater, 150000)) << run.updater.output;
    EXPECT_EQ(run.updater.exitCode, 0);

    // "Phase-1" and "Updated 0%" are shown though the phase is skipped; no "Phase-2".
    std::string shown = expected::START + expected::currentVersions("48A0175C", "1.3", "3.3") +
                        expected::newVersions(true) + expected::promptAnswered('Y') + expected::UPDATE_START +
                        expected::PHASE_3 + expected::bootloaderOnlyProgress() + expected::BOOTLOADER_NOTICE;
    EXPECT_EQ(run.updater.output, shown);
    EXPECT_EQ(run.log(), shown);

    std::string report = run.report();
    EXPECT_EQ(jsonField(report, "variant"), "2");
    EXPECT_EQ(jsonField(report, "answer"), "AA");
    EXPECT_EQ(jsonField(report, "authentication.responseCorrect"), "true");
    EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"1F\", \"2F\", \"F3\", \"FD\"]");
    EXPECT_EQ(jsonField(report, "trailingBytes"), "[]");
    EXPECT_EQ(jsonField(report, "spi"), "absent");
    EXPECT_EQ(jsonField(report, "app"), "absent");
    EXPECT_EQ(jsonField(report, "boot"), "identical");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    EXPECT_EQ(jsonField(report, "end"), "done");
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
