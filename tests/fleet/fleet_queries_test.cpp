// The read API's answers in process, over records that ingest put in a real PostgreSQL.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet/fleet_queries.h"
#include "fleet/fleet_store.h"
#include "fleet/ingest.h"
#include "harness/ledger_maker.h"

namespace {

using nlohmann::json;
using FleetQueries = FleetStore;

// A failed answer is reported together with its error, but the helper goes on, since a function
// that returns a value cannot use the fatal assertions. Text that does not parse gives a discarded
// value instead of an exception.
json parsedAnswer(const QueryAnswer& answer) {
    EXPECT_EQ(answer.result, QueryResult::Done) << answer.error;
    return json::parse(answer.json, nullptr, false);
}

constexpr const char* OTHER_PACKAGE = "0000000000000000000000000000000000000000000000000000000000000000";

// Looks a unit up across stations: a pass counts for its own package, wherever it was made, while
// the number of attempts covers all stations and packages.
TEST_F(FleetQueries, AUnitPassedWithItsPackageOnlyAndSaysWhere) {
    const std::string one = station("line-1"), two = station("line-2");
    const std::string pkg = MadeLine().package;
    // The failure started 300 seconds ago at one station and the pass 200 seconds ago at the
    // other, so the answer must name the station of the pass and not the one seen first.
    ingestBatch(one, madeLine({.attempt = "a-1", .serial = "ZR-1", .result = "failed", .startAgo = 300}));
    ingestBatch(two, madeLine({.attempt = "a-2", .serial = "ZR-1", .slot = "cradle 4", .startAgo = 200}));
    ingestBatch(one, madeLine({.attempt = "a-3", .serial = "ZR-2", .package = OTHER_PACKAGE}));
    ingestBatch(one, madeLine({.record = "started", .attempt = "a-4", .serial = "ZR-3"}));
    struct Case {
        const char* name;
        std::string serial, package;
        bool passed;
        json station;
        int attempts;
    };
    // The station is held as json so that a case can expect null, which a unit without a fitting
    // pass must give.
    const Case cases[] = {
        {.name = "passed at another station after a failure", .serial = "ZR-1", .package = pkg, .passed = true,
         .station = "line-2", .attempts = 2},
        {.name = "any package", .serial = "ZR-1", .package = "", .passed = true, .station = "line-2", .attempts = 2},
        {.name = "passed with another package", .serial = "ZR-2", .package = pkg, .passed = false, .station = nullptr,
         .attempts = 1},
        {.name = "only started", .serial = "ZR-3", .package = pkg, .passed = false, .station = nullptr, .attempts = 1},
        {.name = "never seen", .serial = "ZR-9", .package = pkg, .passed = false, .station = nullptr, .attempts = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json unit = parsedAnswer(unitAnswer(c.serial, c.package));
        EXPECT_EQ(unit["serial"], c.serial);
        EXPECT_EQ(unit["passed"], c.passed);
        EXPECT_EQ(unit["station"], c.station);
        EXPECT_EQ(unit["attempts"], c.attempts);
        EXPECT_EQ(unit["passedAt"].is_string(), c.passed);
        // Among these cases only the attempt a-2 leads to a pass in the answer, so its cradle is
        // the one slot that can appear.
        EXPECT_EQ(unit["slot"], c.passed ? json("cradle 4") : json(nullptr));
    }
}

TEST_F(FleetQueries, TheUnitLookupUsesItsIndex) {
    const std::string token = station("line-1");
    ingestBatch(token, madeLedgerText(2000));
    // Without fresh statistics, or with only a few rows, the planner may prefer to read the whole
    // table, and the plan would then not name the index.
    server.query("ANALYZE attempts");
    // EXPLAIN prints the plan without running the query, and the plan names the index it would
    // use. The queries are written out here, so a change to those behind the answers has to be
    // repeated in this test.
    const std::string plan = server.query(
        "EXPLAIN SELECT ended_at, station, slot FROM attempts WHERE serial = 'ZR-10000010' AND result = 'passed' "
        "AND package_sha256 = '" + MadeLine().package + "' ORDER BY ended_at DESC LIMIT 1");
    EXPECT_NE(plan.find("attempts_passed"), std::string::npos) << plan;
    const std::string count = server.query("EXPLAIN SELECT count(*) FROM attempts WHERE serial = 'ZR-10000010'");
    EXPECT_NE(count.find("attempts_unit"), std::string::npos) << count;
    // An index in the order of the pages lets the database stop after 101 rows instead of sorting
    // the whole table for every page.
    const std::string page = server.query(
        "EXPLAIN SELECT attempt FROM attempts ORDER BY coalesce(ended_at, started_at) DESC, attempt DESC LIMIT 101");
    EXPECT_NE(page.find("attempts_newest"), std::string::npos) << page;
}

// Reads all 140 records page by page, handing each page's next back as after, and checks that
// nothing is lost, repeated or out of order where two pages meet.
TEST_F(FleetQueries, KeysetPagesCoverEveryRecordOnceNewestFirst) {
    const std::string one = station("line-1"), two = station("line-2");
    ingestBatch(one, madeLedgerText(90, "pc-1"));
    ingestBatch(two, madeLedgerText(47, "pc-2"));
    // Two attempts at the very same time: the attempt id orders them.
    const WallTime before = std::chrono::system_clock::now() - std::chrono::seconds(30);
    ingestBatch(one, madeLine({.attempt = "same-a", .start = before}) + madeLine({.record = "started", .attempt = "x", .startAgo = 0}));
    ingestBatch(two, madeLine({.attempt = "same-b", .start = before}));
    // There are 90 + 47 + 3 = 140 records. A limit of 7 makes exactly 20 full pages, 1 makes a
    // page for each record, and 1000 takes them all at once.
    for (const char* limit : {"7", "1", "1000"}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> seen;
        std::set<std::string> distinct;
        // Sorts after the text of any time in this century, so the first record passes the
        // comparison.
        std::string previousKey = "9999";
        RecordsFilter filter{.limit = limit};
        // The bound ends the loop if next never becomes null; the longest proper run, with a limit
        // of 1, needs about 140 pages.
        for (int pages = 0; pages < 200; ++pages) {
            const json page = parsedAnswer(recordsAnswer(filter));
            for (const json& record : page["records"]) {
                // The same key that orders the pages: the end, or the start while there is no end.
                // Times written in one form sort as text in the order of time.
                const std::string key = record.contains("end") ? record["end"] : record["start"];
                EXPECT_LE(key, previousKey);
                previousKey = key;
                seen.push_back(record["attempt"]);
                distinct.insert(record["attempt"].get<std::string>());
                EXPECT_TRUE(record["station"] == "line-1" || record["station"] == "line-2");
            }
            if (page["next"].is_null()) break;
            filter.after = page["next"];
        }
        EXPECT_EQ(seen.size(), 90u + 47 + 3);
        // The full count with as many distinct attempts rules out that one record was shown twice
        // while another was missed.
        EXPECT_EQ(distinct.size(), seen.size());
        EXPECT_EQ(seen[0], "x");   // started a second ago, no end yet: its started line
        // Equal times fall back to the attempt id, also descending, so same-b comes before same-a.
        EXPECT_EQ(seen[1], "same-b");
        EXPECT_EQ(seen[2], "same-a");
    }
    const json pc2 = parsedAnswer(recordsAnswer({.station = "line-2", .result = "passed", .limit = "1000"}));
    for (const json& record : pc2["records"]) EXPECT_EQ(record["result"], "passed");
    // The loop above would pass on an empty list, so this makes sure that there were records to
    // look at.
    EXPECT_GT(pc2["records"].size(), 30u);
    // One day given as both since and until takes in that whole day: the 90 and 47 made attempts,
    // but not the three dated from the clock.
    const json dayOne = parsedAnswer(recordsAnswer({.since = "2026-12-01", .until = "2026-12-01", .limit = "1000"}));
    EXPECT_EQ(dayOne["records"].size(), 90u + 47);
    const json none = parsedAnswer(recordsAnswer({.serial = "ZR-NONE"}));
    EXPECT_TRUE(none["records"].empty());
    EXPECT_TRUE(none["next"].is_null());
    // Each filter has one bad field. 1001 is just beyond the 1000 accepted above, and a bad value
    // is refused instead of being replaced by a default.
    for (const RecordsFilter& bad : {RecordsFilter{.since = "yesterday"}, RecordsFilter{.limit = "0"},
                                     RecordsFilter{.limit = "1001"}, RecordsFilter{.after = "zz"}})
        EXPECT_EQ(recordsAnswer(bad).result, QueryResult::BadRequest);
}

TEST_F(FleetQueries, TheCsvHasTheStationThenTheExportsColumns) {
    // The comma in the name forces the CSV to quote the cell, which then takes nine characters
    // with the comma after it.
    const std::string one = station("line,1");
    ingestBatch(one, madeLine({.attempt = "a-1", .serial = "ZR-1", .result = "failed", .startAgo = 50, .error = "Error \"6\""}) +
                         madeLine({.record = "started", .attempt = "a-2"}));
    FleetCsv csv;
    std::string error, text;
    ASSERT_EQ(startFleetCsv(csv, "", "", "", error), QueryResult::Done);
    // The call in the condition does all the work; the loop ends when no piece is left.
    while (nextFleetCsvPiece(csv, text)) {
    }
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "station,time,serial,result,exit_code,slot,port,host,operator,software_before,bootloader_before,"
              "package_software,package_bootloader,package_sha256,duration_s,error,attempt,end,failed_step,after,"
              "reason");
    const std::string row = text.substr(text.find("\r\n") + 2);
    EXPECT_EQ(row.substr(0, 9), "\"line,1\",");
    // The empty cells after the host are the operator and the two versions from before, which this
    // line does not give; the package's versions follow.
    EXPECT_NE(row.find(",ZR-1,failed,5,cradle 1,/dev/ttyUSB0,station-pc,,,,3.2,1.4,"), std::string::npos) << row;
    // Quotes inside a cell are doubled and the whole cell is quoted, so Error "6" is written as
    // "Error ""6""".
    EXPECT_NE(row.find(",10.0,\"Error \"\"6\"\"\",a-1,20"), std::string::npos) << row;
    // Two line ends are the header and one row: the attempt that only started is not exported.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(startFleetCsv(csv, "2027-13-01", "", "", error), QueryResult::BadRequest);
}

TEST_F(FleetQueries, ALongCsvComesInPiecesOldestFirstEveryRowOnce) {
    const std::string one = station("line-1");
    ingestBatch(one, madeLedgerText(1000));
    FleetCsv csv;
    std::string error;
    ASSERT_EQ(startFleetCsv(csv, "", "", "", error), QueryResult::Done);
    // Each call gets a fresh string, so the last element is the one given to the call that found
    // nothing more.
    std::vector<std::string> pieces(1);
    while (nextFleetCsvPiece(csv, pieces.back())) pieces.emplace_back();
    EXPECT_GT(pieces.size(), 3u);
    std::set<std::string> attempts;
    std::string previous;
    size_t rows = 0;
    // Every piece is read by itself from its first character, which works only as long as no row
    // is split between two pieces.
    for (const std::string& piece : pieces)
        for (size_t at = 0; at < piece.size();) {
            const size_t end = piece.find("\r\n", at);
            const std::string line = piece.substr(at, end - at);
            at = end + 2;
            if (line.rfind("station,", 0) == 0) continue;
            ++rows;
            // The attempt's id, the only cell that begins with the made ledger's host and a dash.
            const size_t id = line.find(",station-pc-07-"), idEnd = line.find(',', id + 1);
            attempts.insert(line.substr(id + 1, idEnd - id - 1));
            // The end, the next cell: the rows come oldest first by it.
            const std::string ended = line.substr(idEnd + 1, line.find(',', idEnd + 1) - idEnd - 1);
            EXPECT_LE(previous, ended);
            previous = ended;
        }
    // All rows and all different attempts number 1000, so no row was lost or repeated where one
    // piece ends and the next begins.
    EXPECT_EQ(rows, 1000u);
    EXPECT_EQ(attempts.size(), 1000u);
}

TEST_F(FleetQueries, StationsAndFactoryCountTodayAndTheWeek) {
    const std::string one = station("line-1");
    // This station never sends anything, so it has to be listed as offline with no time of last
    // contact.
    station("line-2");
    ingestBatch(one, madeLine({.attempt = "a-1", .serial = "ZR-1", .result = "failed", .startAgo = 120, .error = "ErrorCode_6"}) +
                         madeLine({.attempt = "a-2", .serial = "ZR-1", .startAgo = 100}) +
                         madeLine({.attempt = "a-3", .serial = "ZR-2", .startAgo = 90}) +
                         madeLine({.attempt = "a-4", .serial = "ZR-3", .result = "not due", .startAgo = 80}) +
                         madeLine({.attempt = "a-5", .serial = "ZR-4", .result = "failed", .startAgo = 70, .error = "ErrorCode_6"}) +
                         madeLine({.attempt = "a-6", .serial = "ZR-5", .result = "failed", .startAgo = 60, .error = "ErrorCode_2"}));
    const json stations = parsedAnswer(stationsAnswer())["stations"];
    ASSERT_EQ(stations.size(), 2u);
    // The minutes after midnight UTC may put the first attempts in yesterday.
    const bool allToday = server.query("SELECT now() - interval '3 minutes' >= date_trunc('day', now())") == "t\n";
    EXPECT_EQ(stations[0]["name"], "line-1");
    EXPECT_EQ(stations[0]["online"], true);
    if (allToday) {
        // a-2 and a-3 passed, a-1, a-5 and a-6 failed, and a-4 was not due.
        EXPECT_EQ(stations[0]["today"], json::parse(R"({"passed":2,"failed":3,"notDue":1,"declined":0})"));
    }
    // Counts finished attempts and not distinct units: ZR-1 was tried twice, so five units give
    // six.
    EXPECT_EQ(stations[0]["unitsPerHour"], 6);
    EXPECT_EQ(stations[1]["online"], false);
    EXPECT_TRUE(stations[1]["lastSeen"].is_null());

    const json factory = parsedAnswer(factoryAnswer());
    if (allToday) {
        ASSERT_EQ(factory["yield"].size(), 1u);
        EXPECT_EQ(factory["yield"][0]["station"], "line-1");
        EXPECT_EQ(factory["yield"][0]["units"], 4);      // ZR-1, ZR-2, ZR-4, ZR-5: the not due one tried nothing
        EXPECT_EQ(factory["yield"][0]["firstPass"], 1);  // ZR-2; ZR-1 failed first
    }
    // The reason with more failures comes first. This is checked whatever the hour, so failures
    // from just before midnight have to be counted too.
    EXPECT_EQ(factory["failures"], json::parse(R"([{"reason":"ErrorCode_6","count":2},{"reason":"ErrorCode_2","count":1}])"));
    ASSERT_EQ(factory["hourly"].size(), 24u);
    int finished = 0;
    // The six attempts may lie on both sides of a full hour, so their sum is checked and not a
    // single hour.
    for (const json& hour : factory["hourly"]) finished += hour["finished"].get<int>();
    EXPECT_EQ(finished, 6);
    EXPECT_EQ(factory["mes"], json::parse(R"({"enabled":false,"waiting":0,"lastError":null})"));
}

}  // namespace
