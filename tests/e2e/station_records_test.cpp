// The station when its workers cannot write their records: a disk that has
// filled up (the full-disk shim) under the ledger or the attempts' reports.
// The unit's row, the plain lines, the summary and the station's page name
// what was not written and why, the summary and the page count the unit, and
// the station does not exit 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

// A software update, with the station's verification left out.
constexpr int LIMIT_MS = 120000;
const std::string FULL = "not written: No space left on device (";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of `text` that holds `part`, "" when none does.
std::string lineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find_first_of("\r\n", at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

std::vector<std::string> recordKinds(const std::string& ledger) {
    std::vector<std::string> kinds;
    std::istringstream lines(readWholeFile(ledger));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        kinds.push_back(record.is_object() ? record.value("record", "?") : "?");
    }
    return kinds;
}

struct FullDiskCase {
    const char* name;
    const char* files;                    // the files the disk is full for, under the rack's folder
    const char* room;                     // the bytes each of them may hold
    bool due;                             // the unit has an update due
    const char* result;                   // as the plain line and the summary say it
    std::vector<std::string> unwritten;   // what was not written, in the workers' order
    std::vector<std::string> ledger;      // the lines the ledger keeps
    const char* answer;                   // the unit's answer: AA updated, EE not
};

const FullDiskCase CASES[] = {
    {.name = "no room at all: the started line fails, and the update is not made",
     .files = "/ledger.jsonl",
     .room = "0",
     .due = true,
     .result = "declined",
     .unwritten = {"ledger's started line " + FULL + "ledger.jsonl)", "ledger's ended line " + FULL + "ledger.jsonl)"},
     .ledger = {},
     .answer = "EE"},
    {.name = "room for the started line only: the ended line fails",
     .files = "/ledger.jsonl",
     .room = "1000",
     .due = true,
     .result = "passed",
     .unwritten = {"ledger's ended line " + FULL + "ledger.jsonl)"},
     .ledger = {"started"},
     .answer = "AA"},
    {.name = "no room for the attempt's report",
     .files = "/reports/*.tmp",
     .room = "0",
     .due = false,
     .result = "nothing due",
     .unwritten = {"report " + FULL + "reports/ZR-000000F1_"},
     .ledger = {"ended"},
     .answer = "EE"},
};

TEST(StationRecords, ARecordThatCannotBeWrittenIsShownCountedAndFailsTheStation) {
    for (const FullDiskCase& c : CASES) {
        SCOPED_TRACE(c.name);
        // The same station on a pipe (its plain lines) and on a terminal (its rows), side by side.
        TempDir pipeDir, terminalDir;
        StationRack onPipe(pipeDir.path()), onTerminal(terminalDir.path());
        for (StationRack* rack : {&onPipe, &onTerminal}) {
            const TempDir& folder = rack == &onPipe ? pipeDir : terminalDir;
            const std::string& dir = folder.path();
            ASSERT_TRUE(folder.makeSubdirectory("reports"));
            const std::string port = rack->addUnit(c.due ? unitDue("0x000000F1") : unitNotDue("0x000000F1"));
            ASSERT_FALSE(port.empty());
            rack->startStation({"--port", port, "--max-units", "1", "--records", "ledger.jsonl", "--report-dir",
                                "reports", "--no-verify"},
                               rack == &onTerminal, fullDiskFor(dir, c.files, c.room));
        }
        for (StationRack* rack : {&onPipe, &onTerminal}) {
            ASSERT_TRUE(waitForExit(rack->station, LIMIT_MS)) << rack->station.output;
            const std::string& shown = rack->station.output;
            EXPECT_EQ(rack->station.exitCode, 5) << shown;
            EXPECT_TRUE(contains(shown, "1 unit in ")) << shown;
            EXPECT_TRUE(contains(shown, ", not recorded 1\n") || contains(shown, ", not recorded 1\r\n")) << shown;
            const std::string summary = lineWith(shown, " ZR-000000F1: " + std::string(c.result));
            EXPECT_EQ(summary.rfind("  ", 0), 0u) << shown;
            for (const std::string& unwritten : c.unwritten) EXPECT_TRUE(contains(summary, unwritten)) << shown;
            const std::vector<std::string> answers = answersOf(rack->endUnits()[0]);
            ASSERT_FALSE(answers.empty());
            EXPECT_EQ(answers[0], c.answer);
        }
        // The plain line of the result.
        const std::string result = lineWith(onPipe.station.output, "ZR-000000F1 " + std::string(c.result) + " after ");
        for (const std::string& unwritten : c.unwritten)
            EXPECT_TRUE(contains(result, unwritten)) << onPipe.station.output;
        EXPECT_TRUE(contains(result, "; done, remove the unit")) << result;
        // The unit's row, and under the rows what was not written (cut at 80 columns).
        const std::string& frame = onTerminal.station.output;
        EXPECT_TRUE(contains(lineWith(frame, " done, NOT RECORDED"), " ZR-000000F1 ")) << frame;
        EXPECT_TRUE(contains(frame, " ZR-000000F1: " + c.unwritten[0].substr(0, 40))) << frame;
        for (const std::string& dir : {pipeDir.path(), terminalDir.path()})
            EXPECT_EQ(recordKinds(dir + "/ledger.jsonl"), c.ledger) << readWholeFile(dir + "/ledger.jsonl");
    }
}

// The station's page, while the station runs: the unit's row and its entry
// in the failed and unrecorded units carry what was not written (a unit with
// nothing due is listed for it), the counters count it, and the event stream
// tells it with what the page needs to show it before the next snapshot.
TEST(StationRecords, ThePageShowsARecordThatCannotBeWritten) {
    TempDir dir;
    ASSERT_TRUE(dir.makeSubdirectory("reports"));
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitNotDue("0x000000F2"));
    ASSERT_FALSE(port.empty());
    rack.startStation({"--port", port, "--records", "ledger.jsonl", "--report-dir", "reports", "--web", "0"}, false,
                      fullDiskFor(dir.path(), "/reports/*.tmp", "0"));
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", LIMIT_MS)) << rack.station.output;
    const int page = pagePortIn(rack.station.output);
    ASSERT_GT(page, 0) << rack.station.output;

    nlohmann::json state;
    for (int waited = 0; waited < LIMIT_MS; waited += 200) {
        state = nlohmann::json::parse(httpGet(page, "/api/station").body, nullptr, false);
        if (state.is_object() && state["counters"]["notDue"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(state.is_object() && state["counters"]["notDue"] == 1) << rack.station.output;
    const std::string report = "report " + FULL + "reports/ZR-000000F2_";
    EXPECT_EQ(state["counters"]["notRecorded"], 1) << state.dump();
    ASSERT_EQ(state["slots"].size(), 1u) << state.dump();
    const nlohmann::json& slot = state["slots"][0];
    EXPECT_EQ(slot["state"], "not due") << state.dump();
    ASSERT_TRUE(slot.contains("unwritten")) << state.dump();
    ASSERT_EQ(slot["unwritten"].size(), 1u) << state.dump();
    EXPECT_EQ(slot["unwritten"][0].get<std::string>().rfind(report, 0), 0u) << state.dump();
    EXPECT_TRUE(slot["errors"].empty()) << state.dump();
    ASSERT_EQ(state["failures"].size(), 1u) << state.dump();
    const nlohmann::json& failure = state["failures"][0];
    ASSERT_TRUE(failure.contains("unwritten")) << state.dump();
    EXPECT_EQ(failure["serial"], "ZR-000000F2");
    EXPECT_EQ(failure["result"], "not due");
    EXPECT_EQ(failure["unwritten"], slot["unwritten"]) << state.dump();

    // Every change since the station began.
    EventStream events(page);
    StreamEvent event;
    ASSERT_TRUE(events.nextNamed("snapshot", event, LIMIT_MS));
    EventStream replay(page, "Last-Event-ID: " + event.id.substr(0, event.id.find('-')) + "-0\r\n");
    ASSERT_TRUE(replay.nextNamed("unwritten", event, 5000));
    const nlohmann::json told = nlohmann::json::parse(event.data, nullptr, false);
    EXPECT_EQ(told["port"], port) << event.data;
    EXPECT_EQ(told["record"], "report") << event.data;
    EXPECT_EQ(told["reason"], "No space left on device") << event.data;
    EXPECT_EQ(told["path"].get<std::string>().rfind("reports/ZR-000000F2_", 0), 0u) << event.data;

    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, LIMIT_MS)) << rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 5) << rack.station.output;
}

}  // namespace
