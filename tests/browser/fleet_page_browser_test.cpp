// The factory's page of zr48-fleet in headless chromium
// (tests/browser/fleet_page_test.mjs). Against a server of the test's own
// that serves fleet/page/ with fixed answers of the read API and writes
// records to the event stream: what the page makes of them. The screenshots
// go to browser-output/ in the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness/process.h"

namespace {

constexpr int PAGE_MS = 120000;

TEST(FleetPage, CountersChartLiveRecordsSearchAndWidthsInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/fleet_page_test.mjs";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);
    ProcessOptions options;
    options.arguments = {"node", script, "fixture", output};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    EXPECT_EQ(browser.exitCode, 0) << browser.output;
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
    struct stat status;
    EXPECT_EQ(stat((output + "/fleet-page-390.png").c_str(), &status), 0);
}

}  // namespace
