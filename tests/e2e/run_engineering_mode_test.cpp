// Engineering mode against zr48-sim: the INI file is looked for beside the
// executable (a copy of the updater in a directory of its own), never in the
// working directory. With it the banner reaches the console but not the log,
// and segment 0 of the SPI image goes out in its engineering form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/engineering_switch.h"
#include "device_keys.h"
#include "e2e/expected/run_texts.h"
#include "harness/sim_harness.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

// Built from the program's own constant, so the test keeps in step if the code changes.
const std::string INI_TEXT = "[Brixomet]\nFactory2=" + std::to_string(ENGINEERING_ACCESS_CODE) + "\n";

// A copy of the updater in `directory`; its path.
std::string copyUpdater(const TempDir& directory) {
    // The file goes straight into the directory, so the INI can be put beside it. copy_file throws
    // if the target exists: one copy for each directory.
    std::string copy = directory.path() + "/zr48-update";
    std::filesystem::copy_file(ZR48_UPDATE_BIN, copy);
    return copy;
}

// Starts the copy, not ZR48_UPDATE_BIN, with the simulator's terminal as its only port. The
// program's directory and workDir stay separate, which is what both tests depend on.
ChildProcess startUpdaterCopy(const std::string& program, const SimProcess& sim, const std::string& workDir,
                              const std::string& input) {
    ProcessOptions p;
    p.environment["ZR48_PORTS"] = sim.ptyPath;
    p.workingDirectory = workDir;
    ChildProcess child = startProcess(program, p);
    // The answer is written at once, ahead of the prompt.
    writeInput(child, input);
    return child;
}

// Runs a full software update, because the effect on segment 0 can only be seen in the data the
// simulator receives.
TEST(RunEngineeringModeTest, IniBesideTheExecutableShowsTheBannerAndMarksSegment0) {
    TempDir programDir, workDir;
    std::string program = copyUpdater(programDir);
    programDir.writeFile(ENGINEERING_INI_NAME, INI_TEXT);
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, deviceWithVersions("3.1", "1.4"), workDir.path()));
    ChildProcess updater = startUpdaterCopy(program, sim, workDir.path(), "Y");

    // Two minutes leave room for both software phases; the declined run below needs far less.
    ASSERT_TRUE(waitForOutput(updater, expected::PRESS_ANY_KEY, 120000)) << updater.output;
    EXPECT_TRUE(keyEndsRun(updater, 1500));
    EXPECT_EQ(updater.exitCode, 0);

    EXPECT_EQ(updater.output, expected::START + expected::ENGINEERING_BANNER + expected::softwareOnlyUpdate());
    // The same text without the banner: a banner in the log fails here, one missing on the console
    // fails above.
    EXPECT_EQ(readWholeFile(workDir.path() + "/Log.txt"), expected::START + expected::softwareOnlyUpdate());

    std::string report = finishSim(sim);
    // Searched for in the whole report text, not in one field.
    EXPECT_NE(report.find(expected::ENGINEERING_SEGMENT_0), std::string::npos) << report;
    EXPECT_EQ(jsonField(report, "phaseBytes"), "[\"F1\", \"FD\", \"F2\", \"FD\", \"3F\"]");
    // The engineering form of segment 0 still has to count as an identical image.
    EXPECT_EQ(jsonField(report, "spi"), "identical");
    EXPECT_EQ(jsonField(report, "app"), "identical");
    EXPECT_EQ(jsonField(report, "violationCount"), "0") << report;
    killProcess(updater);
    EXPECT_TRUE(noChildLeft());
}

// The counterpart of the test above: same INI text, but in the working directory, with nothing
// beside the executable.
TEST(RunEngineeringModeTest, IniInTheWorkingDirectoryOnlyIsNotRead) {
    TempDir programDir, workDir;
    std::string program = copyUpdater(programDir);
    workDir.writeFile(ENGINEERING_INI_NAME, INI_TEXT);
    SimProcess sim;
    ASSERT_TRUE(startSim(sim, deviceWithVersions("3.1", "1.4"), workDir.path()));
    // Declining is enough here, since the banner would already show right after the start text.
    ChildProcess updater = startUpdaterCopy(program, sim, workDir.path(), "N");

    ASSERT_TRUE(waitForOutput(updater, expected::PRESS_ANY_KEY, 20000)) << updater.output;
    EXPECT_TRUE(keyEndsRun(updater, 1500));
    EXPECT_EQ(updater.exitCode, 0);
    // No banner between the start text and the versions is the proof that the INI was not read.
    std::string shown = expected::START + expected::currentVersions("48A0175C", "1.4", "3.1") +
                        expected::newVersions(false) + expected::promptAnswered('N') + expected::PRESS_ANY_KEY;
    EXPECT_EQ(updater.output, shown);
    EXPECT_EQ(readWholeFile(workDir.path() + "/Log.txt"), shown);
    std::string report = finishSim(sim);
    EXPECT_EQ(jsonField(report, "answer"), "EE");
    killProcess(updater);
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
