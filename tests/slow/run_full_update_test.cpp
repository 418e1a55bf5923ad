// Whole updates of software and bootloader against zr48-sim, one per
// protocol variant: every line on the console and in "Log.txt", every byte
// the driver sends the device, the images as the device received them, the
// bootloader wait and the final key.
#include <gtest/gtest.h>

#include <string>

#include "e2e/expected/run_texts.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

// The updater waits (37,888 / 466 + 5) s for the new bootloader to install.
constexpr long long BOOTLOADER_WAIT_MS = 86000;
// Observing the notice and the exit through pipes adds a little.
constexpr long long WAIT_SLACK_MS = 2500;

struct FullUpdate {
    const char* bootloader;  // decides the protocol variant
    const char* variant;
    const char* sumAskedFor;  // BOOT_VERIFY follows the last bootloader block (variant 2)
    std::string answers;     // keys up to and including the yes
    std::string prompts;     // the prompts and echoes those keys give
    bool keyTypedAhead;      // the final key already waits in the input
};

void checkFullUpdate(const FullUpdate& c) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(run.start(deviceWithVersions("3.1", c.bootloader), c.answers + (c.keyTypedAhead ? "k" : ""), false));

    const std::string lastNoticeLine = "After completion,press any key to close the upgrade software.\n";
    ASSERT_TRUE(waitForOutput(run.updater, lastNoticeLine, 150000)) << run.updater.output;
    long long noticeShown = steadyMs();
    if (c.keyTypedAhead) {
        // The key pressed early is read only once the bootloader had its time.
        ASSERT_TRUE(waitForExit(run.updater, int(BOOTLOADER_WAIT_MS + WAIT_SLACK_MS)));
        long long waited = steadyMs() - noticeShown;
        EXPECT_GE(waited, BOOTLOADER_WAIT_MS - 100);
        EXPECT_LE(waited, BOOTLOADER_WAIT_MS + WAIT_SLACK_MS);
    } else {
        EXPECT_TRUE(keyEndsRun(run.updater, int(BOOTLOADER_WAIT_MS + WAIT_SLACK_MS))) << "ended without the key";
    }
    EXPECT_EQ(run.updater.exitCode, 0);

    std::string shown = expected::START + expected::currentVersions("48A0175C", c.bootloader, "3.1") +
                        expected::newVersions(true) + c.prompts + expected::UPDATE_START +
                        expected::fullUpdateProgressPhase1() + expected::PHASE_2 +
                        expected::fullUpdateProgressPhase2() + expected::PHASE_3 + expected::BOOTLOADER_NOTICE;
    EXPECT_EQ(run.updater.output, shown);
    EXPECT_EQ(run.log(), shown);

    std::string report = run.report();
    EXPECT_EQ(jsonField(report, "variant"), c.variant);
    EXPECT_EQ(jsonField(report, "answer"), "AA");
    EXPECT_EQ(jsonField(report, "authentication.responseCorrect"), "true");
    EXPECT_EQ(jsonField(report, "authentication.verdict"), "AA");
    EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"F3\", \"FD\"]");
    EXPECT_EQ(jsonField(report, "phase2.precheckCorrect"), "true");
    EXPECT_EQ(jsonField(report, "phase3.verifyRequested"), c.sumAskedFor);
    EXPECT_EQ(jsonField(report, "trailingBytes"), "[]") << "bytes after the last closing byte";
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "app"), "identical");
    EXPECT_EQ(jsonField(report, "boot"), "identical");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    EXPECT_EQ(jsonField(report, "end"), "done");
    EXPECT_EQ(simVerdict(run.sim), "zr48-sim: verdict: spi=identical app=identical boot=identical violations=0 end=done");
    // Without the INI file segment 0 is the bare header.
    EXPECT_NE(report.find("\"segments\": [{\"seen\": true, \"length\": 0, \"address\": 0, \"mode\": 0, "
                          "\"headerMatches\": true, \"engineeringMarker\": false, \"bytesReceived\": 0"),
              std::string::npos)
        << report;
    EXPECT_TRUE(noChildLeft());
}

TEST(RunFullUpdateTest, Variant1WithPromptsRepeatedAndKeyTypedAhead) {
    checkFullUpdate({"1.2", "1", "false", "xxy",
                     expected::promptAnswered('x') + expected::promptAnswered('x') + expected::promptAnswered('y'),
                     true});
}

TEST(RunFullUpdateTest, Variant2WithKeyAfterTheWait) {
    checkFullUpdate({"1.3", "2", "true", "Y", expected::promptAnswered('Y'), false});
}

}  // namespace
