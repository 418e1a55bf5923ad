// The station's page in a real browser: headless Debian chromium driven by
// puppeteer-core (tests/browser/page_test.mjs) against the station and two
// simulated units, one due and one with nothing due. The screenshots go to
// browser-output/ in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

constexpr int START_MS = 20000;
constexpr int PAGE_MS = 240000;

bool there(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

TEST(StationPage, RowsProgressAResultAUnitPageAndARestartInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/page_test.mjs";
    ASSERT_TRUE(there(std::string(ZR48_SOURCE_DIR) + "/tests/browser/node_modules/puppeteer-core"))
        << "puppeteer-core is missing: run scripts/setup";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);

    TempDir dir;
    StationRack rack(dir.path());
    const std::string due = rack.addUnit(unitDue("0x000000E1"));
    const std::string notDue = rack.addUnit(unitNotDue("0x000000E2"));
    std::vector<std::string> arguments = {"--port", due, "--port", notDue, "--records", "ledger.jsonl",
                                          "--report-dir", "reports", "--web", "0"};
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    ASSERT_GT(port, 0);

    ProcessOptions options;
    options.arguments = {"node", script, std::to_string(port), output};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForOutput(browser, "restart", PAGE_MS)) << browser.output;

    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, START_MS)) << rack.station.output;
    arguments.back() = std::to_string(port);
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    writeInput(browser, "restarted\n");

    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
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

}  // namespace
