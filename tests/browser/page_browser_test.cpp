// The station's page in a real browser: headless Debian chromium driven by
// puppeteer-core (tests/browser/page_test.mjs) against the station and two
// simulated units, one due and one with nothing due. The screenshots go to
// browser-output/ in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness/event_stream.h"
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

// page_test.mjs in one of its modes against the station's page on `port`, to its end.
void runPageScript(const std::string& script, int port, const std::string& output, const char* mode) {
    ProcessOptions options;
    options.arguments = {"node", script, std::to_string(port), output, mode};
    ChildProcess browser = startProcess("/usr/bin/env", options);
    ASSERT_TRUE(waitForExit(browser, PAGE_MS)) << browser.output;
    EXPECT_EQ(browser.exitCode, 0) << browser.output;
    EXPECT_NE(browser.output.find("PASS"), std::string::npos) << browser.output;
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

    runPageScript(script, page, output, "unrecorded");
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The units' outcomes as the station tells them, from the ledger: each
// unit of a cradle's records once, by its last attempt ("already updated"
// when its only lines there are placements answered as updated before).
struct LedgerOutcomes {
    int units = 0, passed = 0, passedAfterFailure = 0, failed = 0, notDue = 0, alreadyUpdated = 0, attempts = 0;
};

LedgerOutcomes outcomesIn(const std::string& ledger) {
    std::map<std::string, std::vector<std::string>> results;
    for (const nlohmann::json& line : eventLines(readWholeFile(ledger)))
        if (line.value("record", "") == "ended" && line.contains("slot"))
            results[line.value("serial", "")].push_back(
                line.value("reason", "").rfind("already updated ", 0) == 0 ? "placement" : line.value("result", ""));
    LedgerOutcomes outcomes;
    for (const auto& unit : results) {
        std::vector<std::string> attempts;
        for (const std::string& result : unit.second)
            if (result != "placement") attempts.push_back(result);
        ++outcomes.units;
        outcomes.attempts += int(attempts.size());
        if (attempts.empty()) ++outcomes.alreadyUpdated;
        else if (attempts.back() == "passed") {
            ++outcomes.passed;
            outcomes.passedAfterFailure += attempts.size() > 1;
        } else if (attempts.back() == "not due") ++outcomes.notDue;
        else ++outcomes.failed;
    }
    return outcomes;
}

// Five units in labelled cradles: one passes after refused blocks, one
// fails, is seated again and passes, one was updated by another run on the
// same ledger (answered N), one has erased software, one fails. The page tells each at
// a desktop's and a phone's width (tests/browser/page_test.mjs "outcomes"),
// and the summary counts what the ledger holds.
TEST(StationPage, OutcomesInPlainWordsInChromium) {
    const std::string script = std::string(ZR48_SOURCE_DIR) + "/tests/browser/page_test.mjs";
    const std::string output = std::string(ZR48_BINARY_DIR) + "/browser-output";
    mkdir(output.c_str(), 0755);
    TempDir dir;
    StationRack rack(dir.path());
    const std::string ledger = dir.path() + "/ledger.jsonl";
    const std::string refused = rack.addUnit({"--serial", "0x000000F5", "--software", "3.1", "--bootloader", "1.5",
                                              "--stay", "--fault", "reject=1:5:3"});
    const std::string cradleB = dir.path() + "/cradle-b", state = dir.path() + "/unit-b.json";
    ASSERT_FALSE(rack.addUnit({"--serial", "0x000000F6", "--software", "3.1", "--bootloader", "1.5", "--stay",
                               "--fault", "reject=1:2:11", "--link", cradleB, "--state-out", state})
                     .empty());
    const std::string cradleC = dir.path() + "/cradle-c";
    const std::string erased = rack.addUnit({"--serial", "0x000000F8", "--software", "blank", "--bootloader", "1.5",
                                             "--stay"});
    const std::string failing = rack.addUnit({"--serial", "0x000000F9", "--software", "3.1", "--bootloader", "1.5",
                                              "--stay", "--fault", "reject=1:2:11"});
    rack.startStation({"--port", refused + "=A", "--port", cradleB + "=B", "--port", cradleC + "=C", "--port",
                       erased + "=D", "--port", failing + "=E", "--records", ledger, "--web", "0"},
                      false, {{"ZR48_RECHECK_MS", "1000"}});
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    ASSERT_GT(port, 0);
    // Meanwhile C is updated by a single run on the same ledger, then put in its cradle.
    const std::string before = rack.addUnit({"--serial", "0x000000F7", "--software", "3.1", "--bootloader", "1.5"});
    ASSERT_FALSE(before.empty());
    ProcessOptions single;
    single.arguments = {"--port", before, "--batch", "--yes", "--records", ledger};
    single.workingDirectory = dir.path();
    std::string shown;
    ASSERT_EQ(runToEnd(ZR48_UPDATE_BIN, single, shown, PAGE_MS), 0) << shown;
    std::vector<std::string> updated = unitDue("0x000000F7");
    updated.insert(updated.end(), {"--link", cradleC});
    ASSERT_FALSE(rack.addUnit(updated).empty());
    ASSERT_TRUE(waitForOutput(rack.station, "B ZR-000000F6 FAILED in Phase-1", PAGE_MS)) << rack.station.output;
    // Seated again: out of its cradle, and back in as it was left.
    finishSim(rack.units[1]);
    unlink(cradleB.c_str());
    ASSERT_TRUE(waitForOutput(rack.station, "B ZR-000000F6 no port", PAGE_MS)) << rack.station.output;
    ASSERT_FALSE(rack.addUnit({"--state-in", state, "--stay", "--link", cradleB}).empty());
    for (const char* end : {"A ZR-000000F5 passed after ", "B ZR-000000F6 passed after ",
                            "C ZR-000000F7 already updated", "D ZR-000000F8 passed after ",
                            "E ZR-000000F9 FAILED in Phase-1"})
        ASSERT_TRUE(waitForOutput(rack.station, end, PAGE_MS)) << end << "\n" << rack.station.output;

    runPageScript(script, port, output, "outcomes");

    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, START_MS)) << rack.station.output;
    std::smatch summary;
    const std::string& station = rack.station.output;
    ASSERT_TRUE(std::regex_search(station, summary,
                                  std::regex("ZR48 station: (\\d+) units in [0-9:]+: passed (\\d+) \\((\\d+) after a "
                                             "failed attempt\\), failed (\\d+), already updated (\\d+); (\\d+) attempts\n")))
        << station;
    const LedgerOutcomes counted = outcomesIn(ledger);
    EXPECT_EQ(counted.units, 5);
    EXPECT_EQ(counted.notDue, 0);
    EXPECT_EQ(std::stoi(summary[1]), counted.units);
    EXPECT_EQ(std::stoi(summary[2]), counted.passed);
    EXPECT_EQ(std::stoi(summary[3]), counted.passedAfterFailure);
    EXPECT_EQ(std::stoi(summary[4]), counted.failed);
    EXPECT_EQ(std::stoi(summary[5]), counted.alreadyUpdated);
    EXPECT_EQ(std::stoi(summary[6]), counted.attempts);
    // The failure's line names its cause, and the ledger keeps the lines as shown.
    EXPECT_TRUE(contains(station, "  E ZR-000000F9: Phase-1 failed: the unit refused blocks eleven times; reseat the "
                                  "cable and try again [ErrorCode_15 x10; ErrorCode_18,"))
        << station;
    EXPECT_FALSE(contains(station, "  B ZR-000000F6: ")) << station;
    const std::string ledgerText = readWholeFile(ledger);
    EXPECT_TRUE(contains(ledgerText, "\"software\":\"16777215.255\"")) << ledgerText;
    EXPECT_TRUE(contains(ledgerText, "\"ErrorCode_15\",\"ErrorCode_15\",")) << ledgerText;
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
