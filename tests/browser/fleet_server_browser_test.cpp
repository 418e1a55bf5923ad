// The factory's page in headless chromium against the real zr48-fleet on a
// PostgreSQL server of the test's own (tests/browser/fleet_page_test.mjs,
// "server"): two stations send it ledger lines, the page shows what the read
// API answers, follows a line sent while it is open and finds the unit that
// went through both stations. The screenshots go to browser-output/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fleet/fleet_program.h"
#include "harness/postgres_server.h"
#include "harness/process.h"

namespace {

constexpr int PAGE_MS = 120000;

TEST(FleetPage, ARealServerWithTwoStationsAndALiveLineInChromium) {
    PostgresServer database;
    ASSERT_TRUE(database.ready()) << database.error() << database.log();
    const std::string first = addedStation(database.connection(), "line-1");
    const std::string second = addedStation(database.connection(), "line-2");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    FleetProgram fleet(database.connection());
    ASSERT_GT(fleet.port(), 0) << fleet.output();

    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/fleet_page_test.mjs";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);
    ProcessOptions options;
    options.arguments = {"node", script, "server", output, std::to_string(fleet.port()), first, second};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    EXPECT_EQ(browser.exitCode, 0) << browser.output << fleet.output();
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
}

}  // namespace
