// The station's page in a real browser: headless Debian chromium driven by
// puppeteer-core (tests/browser/page_test.mjs) against the station and two
// simulated units, one due and one with nothing due. The screenshots go to
// browser-output/ in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

// Upper bounds in milliseconds: 20 seconds for the station to show its page or to exit, four
// minutes for each wait on the browser script.
constexpr int START_MS = 20000;
constexpr int PAGE_MS = 240000;

// Any failure of stat counts as not there, an unreadable folder on the way included.
bool there(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

TEST(StationPage, RowsProgressAResultAUnitPageAndARestartInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/page_test.mjs";
    ASSERT_TRUE(there(std::string(ZR48_SOURCE_DIR) + "/tests/browser/node_modules/puppeteer-core"))
        << "puppeteer-core is missing: run scripts/setup";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    // The result is not looked at, since the folder is already there after an earlier run.
    mkdir(output.c_str(), 0755);

    TempDir dir;
    StationRack rack(dir.path());
    const std::string due = rack.addUnit(unitDue("0x000000E1"));
    const std::string notDue = rack.addUnit(unitNotDue("0x000000E2"));
    // The web port stays the last argument, because the restart below overwrites arguments.back().
    // The port in use is read from the station's output, not taken from this 0.
    std::vector<std::string> arguments = {"--port", due, "--port", notDue, "--records", "ledger.jsonl",
                                          "--report-dir", "reports", "--web", "0"};
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    ASSERT_GT(port, 0);

    ProcessOptions options;
    options.arguments = {"node", script, std::to_string(port), output};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    // The script and the test take turns: the script prints "restart" when it wants the station
    // restarted, and the test writes "restarted" back once the new station has told its page's
    // address.
    ASSERT_TRUE(waitForOutput(browser, "restart", PAGE_MS)) << browser.output;

    kill(rack.station.pid, SIGINT);
    // The old station must be gone before the new one starts, as both use the same port.
    ASSERT_TRUE(waitForExit(rack.station, START_MS)) << rack.station.output;
    // The same port again, so that the address the browser was given still leads to the station.
    arguments.back() = std::to_string(port);
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    writeInput(browser, "restarted\n");

    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    // The exit code and the word PASS are both asked for, so a script that stops early with code 0
    // does not count as passed.
    EXPECT_EQ(browser.exitCode, 0) << browser.output;
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
    EXPECT_TRUE(there(output + "/station-page.png"));
}

// A unit whose report could not be written: the page's row and its list of
// failed and unrecorded units show it, at a desktop's and a phone's width.
TEST(StationPage, AUnitNotRecordedInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/page_test.mjs";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);
    TempDir dir;
    ASSERT_TRUE(dir.makeSubdirectory("reports"));
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitNotDue("0x000000E3"));
    ASSERT_FALSE(port.empty());
    // The reports' folder by its whole path: a long line to keep within the card.
    rack.startStation({"--port", port, "--records", "ledger.jsonl", "--report-dir", dir.path() + "/reports", "--web",
                       "0"},
                      false, fullDiskFor(dir.path(), "/reports/*.tmp", "0"));
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int page = pagePortIn(rack.station.output);
    ASSERT_GT(page, 0);

    ProcessOptions options;
    options.arguments = {"node", script, std::to_string(page), output, "unrecorded"};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    EXPECT_EQ(browser.exitCode, 0) << browser.output;
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
}

// Cradles with long names and units with many error lines, at a desktop's
// and a phone's width: nothing leaves its card, the page is no wider than
// the window, and the unit page names the cradle by its label.
TEST(StationPage, LongNamesAndErrorLinesFitTheScreenInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/page_test.mjs";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);
    TempDir dir;
    StationRack rack(dir.path());
    // Blocks rejected three times and passed; a block rejected until the unit gives up.
    std::vector<std::string> retried = unitDue("0x000000E4");
    retried.insert(retried.end(), {"--fault", "reject=1:5:3", "--fault", "reject=2:2:2"});
    std::vector<std::string> failing = unitDue("0x000000E5");
    failing.insert(failing.end(), {"--fault", "reject=1:5:11"});
    const std::string retriedPort = rack.addUnit(retried);
    const std::string failingPort = rack.addUnit(failing);
    const std::string notDuePort = rack.addUnit(unitNotDue("0x000000E6"));
    ASSERT_FALSE(retriedPort.empty() || failingPort.empty() || notDuePort.empty());
    // A by-path name as udev makes it, under the test's own folder: one long word.
    ASSERT_TRUE(dir.makeSubdirectory("serial"));
    ASSERT_TRUE(dir.makeSubdirectory("serial/by-path"));
    const std::string byPath = dir.path() + "/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0";
    ASSERT_EQ(symlink(retriedPort.c_str(), byPath.c_str()), 0);
    // One long word with no place to break a line (no blank, hyphen or slash).
    const std::string label = "Bench_A_left_shelf_cradle_12_next_to_the_window_of_line_3_east";
    rack.startStation({"--port", byPath, "--port", failingPort + "=" + label, "--port",
                       notDuePort + "=Cradle 14 on the right of bench A, second shelf from the top", "--records",
                       "ledger.jsonl", "--report-dir", "reports", "--web", "0"},
                      false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int page = pagePortIn(rack.station.output);
    ASSERT_GT(page, 0);

    ProcessOptions options;
    options.arguments = {"node", script, std::to_string(page), output, "long"};
    options.environment = {{"ZR48_LONG_LABEL", label}};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    EXPECT_EQ(browser.exitCode, 0) << browser.output;
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
}

}  // namespace
