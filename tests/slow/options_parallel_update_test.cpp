// Two devices at once, as on a factory station: one updater per port with
// --port, --batch, --yes, --log and --report, started side by side in one
// working directory against two simulators. Both update fully, exit 0
// without a key, and end identical: console, log and report alike but for
// the port and the times; --verbose tells the bootloader wait on standard
// error only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/expected/run_texts.h"
#include "harness/json_check.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

// Phases 1 to 3, then the (37,888 / 466 + 5) s bootloader wait.
constexpr int FULL_UPDATE_MS = 240000;
// Ten-second marks within that wait, 0 s included.
constexpr int WAIT_LINES = 9;

// The report without what differs between two devices by nature.
std::string withoutPortAndTimes(const std::string& report) {
    std::istringstream lines(report);
    std::string line, kept;
    while (std::getline(lines, line)) {
        bool differs = false;
        for (const char* name : {"\"port\"", "\"startTime\"", "\"endTime\"", "\"durationSeconds\""})
            differs = differs || line.find(name) != std::string::npos;
        if (!differs) kept += line + "\n";
    }
    return kept;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Station {
    std::string name;
    SimProcess sim;
    ChildProcess updater;
};

TEST(OptionsParallelUpdate, TwoDevicesUpdateAtOnceAndEndIdentical) {
    using namespace expected;
    TempDir dir;
    Station stations[2] = {{"a", {}, {}}, {"b", {}, {}}};
    for (Station& s : stations) {
        ASSERT_TRUE(dir.makeSubdirectory(s.name));
        ASSERT_TRUE(startSim(s.sim, deviceWithVersions("3.1", "1.3"), dir.path() + "/" + s.name));
    }
    for (Station& s : stations) {
        const std::string own = dir.path() + "/" + s.name;
        s.updater = startUpdaterWith({"--port", s.sim.ptyPath, "--batch", "--yes", "--verbose", "--log",
                                      own + "/run.log", "--report", own + "/run.json"},
                                     dir.path(), "", own + "/stderr.txt", "", false);
    }
    for (Station& s : stations) {
        ASSERT_TRUE(waitForExit(s.updater, FULL_UPDATE_MS)) << s.name << ":\n" << s.updater.output;
    }

    const std::string shown = START + currentVersions("48A0175C", "1.3", "3.1") + newVersions(true) +
                              promptAnswered('Y') + UPDATE_START + fullUpdateProgressPhase1() + PHASE_2 +
                              fullUpdateProgressPhase2() + PHASE_3 + BOOTLOADER_NOTICE;
    std::string reports[2];
    for (int i = 0; i < 2; ++i) {
        Station& s = stations[i];
        SCOPED_TRACE(s.name);
        const std::string own = dir.path() + "/" + s.name;
        EXPECT_EQ(s.updater.exitCode, 0);
        EXPECT_EQ(s.updater.output, shown);
        EXPECT_EQ(readWholeFile(own + "/run.log"), shown);

        std::string verbose = readWholeFile(own + "/stderr.txt");
        EXPECT_EQ(verbose.find("zr48-update: trying " + s.sim.ptyPath + "\n"), 0u) << verbose;
        EXPECT_NE(verbose.find("zr48-update: the device installs its bootloader: 86 s left\n"), std::string::npos)
            << verbose;
        EXPECT_EQ(occurrences(verbose, " s left\n"), size_t(WAIT_LINES)) << verbose;

        reports[i] = readWholeFile(own + "/run.json");
        std::string error;
        EXPECT_TRUE(isStrictAsciiJson(reports[i], error)) << error << "\n" << reports[i];
        EXPECT_EQ(jsonField(reports[i], "port"), s.sim.ptyPath);
        EXPECT_EQ(jsonField(reports[i], "exitCode"), "0");
        EXPECT_EQ(jsonField(reports[i], "answer"), "yes");
        EXPECT_EQ(jsonField(reports[i], "device.software"), "3.1");
        for (int step = 0; step < 7; ++step)
            EXPECT_EQ(jsonField(reports[i], "steps." + std::to_string(step) + ".status"), "ok") << reports[i];
        EXPECT_GE(std::stod(jsonField(reports[i], "durationSeconds")), 86.0);

        std::string simReport = finishSim(s.sim);
        for (const char* image : {"spi", "app", "boot"}) EXPECT_EQ(jsonField(simReport, image), "identical");
        EXPECT_EQ(jsonField(simReport, "violationCount"), "0") << simReport;
    }
    EXPECT_EQ(withoutPortAndTimes(reports[0]), withoutPortAndTimes(reports[1]));
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/Log.txt").c_str(), &st), 0) << "a Log.txt beside the two logs";
    for (Station& s : stations) killProcess(s.updater);
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
