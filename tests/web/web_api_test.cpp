// The station's web page against the real station and simulated units:
// /api/station and /api/events follow three units to their ends (one
// passes, one has nothing due, one fails), the ledger's endpoints list them,
// and the report folder keeps to itself; a station that ends still tells its
// pages how its last unit ended.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.h"
#include "harness/process.h"
#include "harness/station_rack.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
constexpr int START_MS = 20000;
// Each updated unit takes about half a minute.
constexpr int RACK_MS = 150000;

// The number of an event's id, "<station>-<number>".
long numberOf(const std::string& id) { return std::atol(id.substr(id.find('-') + 1).c_str()); }

Json stationState(int port) {
    const HttpReply reply = httpGet(port, "/api/station");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body, nullptr, false);
}

bool countersReach(int port, int passed, int failed, int notDue, int timeoutMs, Json& state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        state = stationState(port);
        const Json& c = state["counters"];
        if (c["passed"] == passed && c["failed"] == failed && c["notDue"] == notDue) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

class ThreeUnitWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        rack_ = std::make_unique<StationRack>(dir_.path());
        ports_ = {rack_->addUnit(unitDue("0x000000B1")), rack_->addUnit(unitNotDue("0x000000B2")),
                  rack_->addUnit(unitFailingPhase1("0x000000B3"))};
        std::vector<std::string> arguments = {"--records", "ledger.jsonl", "--report-dir", "reports", "--web", "0"};
        for (const std::string& port : ports_) {
            ASSERT_FALSE(port.empty());
            arguments.insert(arguments.end(), {"--port", port});
        }
        rack_->startStation(arguments, false);
        ASSERT_TRUE(waitForOutput(rack_->station, "the station's page is at", START_MS)) << rack_->station.output;
        port_ = pagePortIn(rack_->station.output);
        ASSERT_GT(port_, 0) << rack_->station.output;
    }

    TempDir dir_;
    std::unique_ptr<StationRack> rack_;
    std::vector<std::string> ports_;
    int port_ = 0;
};

TEST_F(ThreeUnitWebTest, TheApiTheEventStreamAndTheLedgerFollowTheUnitsToTheirEnds) {
    EventStream events(port_);
    ASSERT_EQ(events.status(), 200);
    StreamEvent event;
    ASSERT_TRUE(events.next(event, START_MS));
    EXPECT_EQ(event.event, "snapshot");
    const std::string firstId = event.id;
    // The station's first turn finds its slots: a snapshot with them follows.
    Json snapshot = Json::parse(event.data, nullptr, false);
    while (snapshot["slots"].size() < 3 && events.nextNamed("snapshot", event, START_MS))
        snapshot = Json::parse(event.data, nullptr, false);
    EXPECT_EQ(snapshot["format"], 1);
    EXPECT_EQ(snapshot["slots"].size(), 3u) << event.data;
    for (const char* field : {"host", "startedAt", "package", "counters", "unitsPerHour"})
        EXPECT_TRUE(snapshot.contains(field)) << field;

    // Progress of a unit that updates, named after the worker's event, with its port and slot.
    ASSERT_TRUE(events.nextNamed("progress", event, RACK_MS));
    const Json progress = Json::parse(event.data, nullptr, false);
    EXPECT_TRUE(progress["port"] == ports_[0] || progress["port"] == ports_[2]) << event.data;
    EXPECT_TRUE(progress["slot"].is_string()) << event.data;
    EXPECT_TRUE(progress["percent"].is_number_integer()) << event.data;
    const std::string idDuringTheRun = event.id;

    // Midway, a slot shows its unit updating with a percentage.
    const Json midway = stationState(port_);
    bool updating = false;
    for (const Json& slot : midway["slots"])
        if (slot["state"] == "updating" && slot["serial"] == "ZR-000000B1") updating = slot["percent"] >= 0;
    EXPECT_TRUE(updating) << midway.dump();

    Json state;
    ASSERT_TRUE(countersReach(port_, 1, 1, 1, RACK_MS, state)) << state.dump();
    std::set<std::string> states;
    for (const Json& slot : state["slots"]) states.insert(slot["state"].get<std::string>());
    EXPECT_EQ(states, (std::set<std::string>{"passed", "not due", "failed"})) << state.dump();
    for (const Json& slot : state["slots"])
        if (slot["state"] == "failed") {
            EXPECT_FALSE(slot["errors"].empty()) << state.dump();
        }
    ASSERT_EQ(state["failures"].size(), 1u) << state.dump();
    EXPECT_EQ(state["failures"][0]["serial"], "ZR-000000B3");

    // Each result came as an end event: a client back with the id of the
    // first snapshot is sent every message after it, and no snapshot first.
    EventStream replay(port_, "Last-Event-ID: " + firstId + "\r\n");
    ASSERT_TRUE(replay.next(event, 5000));
    EXPECT_EQ(numberOf(event.id), numberOf(firstId) + 1) << event.id;
    std::set<std::string> ends;
    do {
        if (event.event == "end") ends.insert(Json::parse(event.data, nullptr, false)["result"].get<std::string>());
    } while (ends.size() < 3 && replay.next(event, 5000));
    EXPECT_EQ(ends, (std::set<std::string>{"passed", "not due", "failed"}));
    EventStream resumed(port_, "Last-Event-ID: " + idDuringTheRun + "\r\n");
    ASSERT_TRUE(resumed.next(event, 5000));
    EXPECT_EQ(numberOf(event.id), numberOf(idDuringTheRun) + 1) << event.id;
    // An id of another run of the station gets a snapshot.
    EventStream stranger(port_, "Last-Event-ID: 12-34\r\n");
    ASSERT_TRUE(stranger.next(event, 5000));
    EXPECT_EQ(event.event, "snapshot");

    // The ledger: newest first, narrowed by serial, with the unit's files. A
    // unit left in its cradle is asked again every 10 s, and declined.
    HttpReply reply = httpGet(port_, "/api/records");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json all = Json::parse(reply.body, nullptr, false);
    std::set<std::string> results;
    for (size_t i = 0; i < all["records"].size(); ++i) {
        results.insert(all["records"][i]["result"].get<std::string>());
        if (i > 0) {
            EXPECT_GE(all["records"][i - 1]["end"].get<std::string>(), all["records"][i]["end"].get<std::string>());
        }
    }
    for (const char* result : {"passed", "not due", "failed"}) EXPECT_EQ(results.count(result), 1u) << result;
    reply = httpGet(port_, "/api/records?serial=zr-000000b1");
    const Json unit = Json::parse(reply.body, nullptr, false);
    std::string report;
    for (const Json& record : unit["records"]) {
        EXPECT_EQ(record["serial"], "ZR-000000B1");
        if (record["result"] == "passed") report = record.value("report", "");
    }
    ASSERT_FALSE(report.empty()) << reply.body;
    EXPECT_EQ(Json::parse(httpGet(port_, "/api/records?limit=1").body, nullptr, false)["records"].size(), 1u);
    reply = httpGet(port_, "/reports/" + report);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("ZR-000000B1"), std::string::npos) << reply.body;
    EXPECT_EQ(httpGet(port_, "/api/records?limit=0").status, 400);

    // The CSV is the export's, to the byte. The ledger only grows, by rows
    // that start later, so the page holds the export taken just before it.
    ProcessOptions exportRun;
    exportRun.arguments = {"--export-csv", "--records", "ledger.jsonl"};
    exportRun.workingDirectory = dir_.path();
    exportRun.stderrPath = dir_.path() + "/export-warnings";
    std::string exported;
    ASSERT_EQ(runToEnd(ZR48_UPDATE_BIN, exportRun, exported, START_MS), 0) << exported;
    ASSERT_NE(exported.find("ZR-000000B3"), std::string::npos) << exported;
    reply = httpGet(port_, "/records.csv");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.compare(0, exported.size(), exported), 0) << reply.body << "\n---\n" << exported;
    EXPECT_EQ(httpGet(port_, "/api/records?serial=nonsense").status, 400);

    reply = httpGet(port_, "/units/ZR-000000B1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers["content-type"].find("text/html"), std::string::npos);
    EXPECT_EQ(httpGet(port_, "/units/ZR-XYZ").status, 404);

    // Nothing outside the ledger's reports, however the path is written.
    const std::string tricks[] = {"/reports/../ledger.jsonl", "/reports/..%2fledger.jsonl",
                                  "/reports/%2e%2e/ledger.jsonl", "/reports/%2E%2E%2Fledger.jsonl",
                                  "/reports/..%5cledger.jsonl", "/reports/ledger.jsonl",
                                  "/reports/%2fetc%2fpasswd", "/reports//etc/passwd",
                                  "/reports/" + report + "%00.txt"};
    for (const std::string& trick : tricks) {
        reply = httpExchange(port_, "GET " + trick + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.status, 404) << trick << "\n" << reply.body;
    }

    // The web page does not hold the station up at its end.
    kill(rack_->station.pid, SIGINT);
    const auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForExit(rack_->station, 20000)) << rack_->station.output;
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));
    EXPECT_EQ(rack_->station.exitCode, 5) << rack_->station.output;
}

// A station that ends with its last unit still tells its open pages how that
// unit ended before it closes them.
TEST(WebStationEnd, AnOpenPageIsToldHowTheLastUnitEndedBeforeTheStationCloses) {
    TempDir dir;
    StationRack rack(dir.path());
    const std::string port = rack.addUnit(unitDue("0x000000B4"));
    ASSERT_FALSE(port.empty());
    // On one processor the server's thread runs only when the station's
    // thread gives way, so a station that ends without waiting for its last
    // changes to go out ends before they do.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    rack.startStation({"--max-units", "1", "--web", "0", "--port", port}, false);
    sched_setaffinity(0, sizeof all, &all);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    // Several pages: the last end is lost for a stream whose write is still
    // under way when the server stops.
    const int page = pagePortIn(rack.station.output);
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<EventStream>(page));
    for (const auto& events : pages) {
        ASSERT_EQ(events->status(), 200);
        StreamEvent event;
        ASSERT_TRUE(events->nextNamed("end", event, RACK_MS)) << rack.station.output;
        EXPECT_EQ(Json::parse(event.data, nullptr, false)["result"], "passed") << event.data;
    }
    EXPECT_TRUE(waitForExit(rack.station, START_MS)) << rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << rack.station.output;
}

// A slot's label in another code page (Latin-1, as a Windows station gets
// every non-ASCII cradle name) or cut in the middle of a character: the page,
// the API and the event stream show it with U+FFFD for the bytes that are not
// UTF-8, as the ledger and its CSV keep it, and the station goes on.
TEST(WebText, ALabelThatIsNotUtf8IsServedAsTheLedgerKeepsIt) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string label;
        std::string shown;   // in the JSON, the ledger and the CSV
    } labels[] = {
        {"Latin-1", "Cradle \xE9", "Cradle " + replacement},
        {"a character cut short", "Cradle \xE2\x82 2", "Cradle " + replacement + " 2"},
    };
    TempDir dir;
    StationRack rack(dir.path());
    std::vector<std::string> arguments = {"--records", "ledger.jsonl", "--web", "0"};
    std::vector<std::string> ports;
    for (const auto& row : labels) {
        ports.push_back(rack.addUnit(unitNotDue(ports.empty() ? "0x000000B5" : "0x000000B6")));
        ASSERT_FALSE(ports.back().empty());
        arguments.insert(arguments.end(), {"--port", ports.back() + "=" + row.label});
    }
    rack.startStation(arguments, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    Json state;
    ASSERT_TRUE(countersReach(port, 0, 0, 2, START_MS * 2, state)) << rack.station.output;
    EXPECT_EQ(httpGet(port, "/").status, 200);

    EventStream events(port);
    StreamEvent event;
    ASSERT_TRUE(events.nextNamed("snapshot", event, START_MS));
    const Json streamed = Json::parse(event.data, nullptr, false);
    // Every change since the start: the identified and end events carry the label.
    EventStream replay(port, "Last-Event-ID: " + event.id.substr(0, event.id.find('-')) + "-0\r\n");
    std::vector<Json> identified;
    while (identified.size() < 2 && replay.nextNamed("identified", event, 5000))
        identified.push_back(Json::parse(event.data, nullptr, false));
    ASSERT_EQ(identified.size(), 2u);

    const HttpReply records = httpGet(port, "/api/records");
    ASSERT_EQ(records.status, 200) << records.body;
    const Json listed = Json::parse(records.body, nullptr, false);
    const std::string csv = httpGet(port, "/records.csv").body;
    const std::string ledger = readWholeFile(dir.path() + "/ledger.jsonl");
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(labels[i].name);
        const std::string& shown = labels[i].shown;
        auto slotOf = [&](const Json& owner) {
            for (const Json& slot : owner["slots"])
                if (slot["port"] == ports[i]) return slot.value("slot", "");
            return std::string("(no slot)");
        };
        EXPECT_EQ(slotOf(state), shown) << state.dump();
        EXPECT_EQ(slotOf(streamed), shown) << streamed.dump();
        int seen = 0;
        for (const Json& one : identified) seen += one["port"] == ports[i] && one["slot"] == shown;
        EXPECT_EQ(seen, 1);
        seen = 0;
        for (const Json& record : listed["records"]) seen += record["port"] == ports[i] && record["slot"] == shown;
        EXPECT_EQ(seen, 1) << records.body;
        EXPECT_NE(csv.find("," + shown + ","), std::string::npos) << csv;
    }
    // The ledger holds the bytes as JSON escapes, ASCII only.
    EXPECT_NE(ledger.find("\"slot\":\"Cradle \\ufffd\""), std::string::npos) << ledger;
    EXPECT_NE(ledger.find("\"slot\":\"Cradle \\ufffd 2\""), std::string::npos) << ledger;
    kill(rack.station.pid, SIGINT);
    ASSERT_TRUE(waitForExit(rack.station, START_MS)) << rack.station.output;
    EXPECT_EQ(rack.station.exitCode, 0) << rack.station.output;
}

// /api/records?since= takes a time as the ledger writes it, to any precision
// from the day on, with or without its Z; anything else is a bad request.
TEST(WebRecords, SinceIsATimeAsTheLedgerWritesIt) {
    TempDir dir;
    std::ofstream(dir.path() + "/ledger.jsonl")
        << R"({"record":"ended","serial":"ZR-000000B7","start":"2026-12-17T07:04:40.100Z","end":"2026-12-17T07:05:12.030Z","result":"failed"})"
        << "\n"
        << R"({"record":"ended","serial":"ZR-000000B8","start":"2026-12-16T22:00:00.000Z","end":"2026-12-16T22:00:31.500Z","result":"failed"})"
        << "\n";
    StationRack rack(dir.path());
    rack.startStation({"--port", dir.path() + "/no-cradle", "--records", "ledger.jsonl", "--web", "0"}, false);
    ASSERT_TRUE(waitForOutput(rack.station, "the station's page is at", START_MS)) << rack.station.output;
    const int port = pagePortIn(rack.station.output);
    const struct {
        const char* since;
        int status;
        size_t records;
    } rows[] = {
        {.since = "", .status = 200, .records = 2},
        {.since = "2026-12-16", .status = 200, .records = 2},
        {.since = "2026-12-17", .status = 200, .records = 1},
        {.since = "2026-12-18", .status = 200, .records = 0},
        {.since = "2026-12-17T07:05", .status = 200, .records = 1},
        {.since = "2026-12-17T07:05:12Z", .status = 200, .records = 1},
        {.since = "2026-12-17T07:05:12.03Z", .status = 200, .records = 1},
        {.since = "2026-12-17T07:05:12.031Z", .status = 200, .records = 0},
        {.since = "2026-12-17T07:05:13", .status = 200, .records = 0},
        {.since = "garbage", .status = 400, .records = 0},
        {.since = "2026-13-01", .status = 400, .records = 0},
        {.since = "2027-02-30", .status = 400, .records = 0},
        {.since = "2028-02-29", .status = 200, .records = 0},
        {.since = "2026-12-17T07", .status = 400, .records = 0},
        {.since = "2026-12-17%2007:05", .status = 400, .records = 0},
        {.since = "2026-12-17T07:05:12%2B01:00", .status = 400, .records = 0},
        {.since = "2026-12-17T07:05:12.0301Z", .status = 400, .records = 0},
        {.since = "Z", .status = 400, .records = 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.since);
        const HttpReply reply = httpGet(port, std::string("/api/records?since=") + row.since);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status != 200) continue;
        const Json listed = Json::parse(reply.body, nullptr, false);
        EXPECT_EQ(listed["records"].size(), row.records) << reply.body;
    }
}

}  // namespace
