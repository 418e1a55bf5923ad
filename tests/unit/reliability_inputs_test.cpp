// Odd things at the edges of the run: a Log.txt that cannot be created, and
// port lists with names that are long, empty or not ports at all.
#include <gtest/gtest.h>

#include <string>

#include "app/driver.h"
#include "console/output.h"
#include "support/fake_link.h"
#include "support/run_state.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "harness/process.h"
#endif

namespace {

std::string console;
void captureConsole(const char* text, size_t length) { console.append(text, length); }

// No device answers: the search gives up and the run halts.
TEST(ReliabilityInputsTest, RunWithoutALogFileStillSearchesAndHalts) {
    TempDir dir(true);
    ASSERT_TRUE(dir.makeSubdirectory("Log.txt"));   // the name is taken: the file cannot be created
    console.clear();
    resetRunState();
    FakeLink link;
    installFakeLink(link);
    setConsoleSink(captureConsole);
    bool halted = false;
    try {
        runUpdate();
    } catch (const RunHalted&) {
        halted = true;
    }
    removeFakeLink();
    setConsoleSink(nullptr);
    resetRunState();
    EXPECT_TRUE(halted);
    EXPECT_NE(console.find("this run is not logged"), std::string::npos) << console;
    EXPECT_NE(console.find("No search to ZR48!!"), std::string::npos) << console;
}

#ifndef _WIN32
// The real program with port lists that name no port: each entry is tried
// and skipped, the search ends with the reconnect steps, nothing crashes.
TEST(ReliabilityInputsTest, OddPortNamesAreSkipped) {
    struct Case {
        const char* name;
        std::string ports;
    } cases[] = {
        {"very long path", "/dev/" + std::string(4000, 'x')},
        {"empty entries", ":::"},
        {"not terminals", "/dev/null:/:/etc/passwd"},
        {"control bytes", std::string("/dev/\x01\x7f\xff") + ":" + "COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ProcessOptions options;
        options.environment["ZR48_PORTS"] = c.ports;
        options.workingDirectory = dir.path();
        ChildProcess updater = startProcess(ZR48_UPDATE_BIN, options);
        closeInput(updater);
        // Budget: five seconds per listed port, counted in whole seconds.
        bool shown = waitForOutput(updater, "4.Reboot the ZR48", 30000);
        EXPECT_TRUE(shown) << updater.output;
        EXPECT_FALSE(updater.exited) << "a failed search halts; exit code " << updater.exitCode;
        killProcess(updater);
    }
}
#endif

}  // namespace
