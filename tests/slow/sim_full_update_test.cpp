// The updater against zr48-sim over a pseudo-terminal: full updates in both
// protocol variants.
#include <gtest/gtest.h>

#include <string>

#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

TEST(SimUpdateTest, FullUpdateLeavesIdenticalImagesInBothVariants) {
    struct Case {
        const char* bootloader;
        const char* variant;
    } cases[] = {{"1.2", "1"}, {"1.3", "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bootloader ") + c.bootloader);
        TempDir dir;
        SimRun run(dir.path());
        ASSERT_TRUE(run.start({"--software", "3.1", "--bootloader", c.bootloader}, "Y", false));
        // Two phases of header waits, then the device's part ends with
        // Phase-3; the updater then waits for the new bootloader.
        ASSERT_TRUE(waitForSimEnd(run.sim, 120000)) << run.updater.output;
        std::string report = run.report();
        EXPECT_EQ(jsonField(report, "variant"), c.variant);
        EXPECT_EQ(jsonField(report, "spi"), "identical") << report;
        EXPECT_EQ(jsonField(report, "app"), "identical");
        EXPECT_EQ(jsonField(report, "boot"), "identical");
        EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"F3\", \"FD\"]");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_NE(simVerdict(run.sim).find("spi=identical app=identical boot=identical violations=0"),
                  std::string::npos);
        waitForOutput(run.updater, "press any key", 5000);
        EXPECT_FALSE(run.updater.exited) << "the bootloader wait ended early";
        EXPECT_NE(run.log().find("Phase-3"), std::string::npos);
    }
}

}  // namespace
