// The updater against zr48-sim over a pseudo-terminal: the harness's own
// paths: a declined or unneeded update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/sim_harness.h"
#include "support/temp_dir.h"

namespace {

// Quiet time after which a live updater counts as halted or waiting for a key.
constexpr int QUIET_MS = 3000;

TEST(SimUpdateTest, DeclinedOrUnneededUpdateEndsAfterTheAnswerByte) {
    struct Case {
        const char* name;
        std::vector<std::string> identity;
        std::string keys;
        const char* shown;
    } cases[] = {
        {"device up to date", {"--software", "3.3", "--bootloader", "1.4"}, "x", "ZR48 have the latest software!!"},
        {"user declines", {"--software", "3.1", "--bootloader", "1.3"}, "Nx", "Please press 'Y'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimRun run(dir.path());
        std::vector<std::string> options = c.identity;
        options.insert(options.end(), {"--linger-ms", "500"});
        ASSERT_TRUE(run.start(options, c.keys));
        EXPECT_EQ(run.waitForUpdater(QUIET_MS, 20000), RunEnd::EXITED) << run.updater.output;
        EXPECT_EQ(run.updater.exitCode, 0);
        EXPECT_NE(run.updater.output.find(c.shown), std::string::npos) << run.updater.output;
        EXPECT_NE(run.log().find(c.shown), std::string::npos);
        std::string report = run.report();
        EXPECT_EQ(jsonField(report, "answer"), "EE") << report;
        EXPECT_EQ(jsonField(report, "authentication.started"), "false");
        EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
        EXPECT_EQ(jsonField(report, "end"), "done");
    }
}

}  // namespace
