// The real zr48-fleet against a real PostgreSQL: its command line, the
// stations' batches over HTTP, several stations and servers at once, and a
// database that restarts under it.
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet/fleet_program.h"
#include "fleet/fleet_store.h"
#include "harness/ledger_maker.h"
#include "harness/postgres_server.h"
#include "harness/sim_harness.h"
#include "harness/test_certificates.h"
#include "harness/tls_client.h"
#include "harness/update_run.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// With exceptions off, a body that is not JSON becomes a discarded value, which equals no expected
// object, so a comparison fails instead of the parse throwing.
json bodyOf(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// The lines keep their own newlines, so nothing is put between them. A range that runs past the
// end is cut short: with 20 lines, from 16 and count 16 give the last four.
std::string joined(const std::vector<std::string>& lines, size_t from, size_t count) {
    std::string text;
    for (size_t i = from; i < lines.size() && i < from + count; ++i) text += lines[i];
    return text;
}

// Each refusal of the command line ends with exit code 2, while a database that cannot be reached
// ends with 1; the test keeps the two apart.
TEST(FleetCommandLine, ARefusedStartIsOneLineAndExitTwo) {
    TempDir dir;
    dir.writeFile("token", "viewer-secret\n");
    chmod((dir.path() + "/token").c_str(), 0600);
    const TestCertificates made = makeTestCertificates(dir.path(), "fleet.example");
    ASSERT_EQ(made.error, "");
    const std::string cert = made.cert, key = made.key;
    std::string out, err;
    // To libpq a host that begins with a slash is the directory of a Unix socket. No server
    // listens in this fresh directory, so a connection fails without waiting for a network
    // timeout.
    const std::string nowhere = "host=" + dir.path() + " dbname=zr48";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* says;
    };
    // Several cases name the unreachable database and still expect exit code 2, so the options
    // have to be checked before the program connects; the other way round they would end with 1.
    const Case cases[] = {
        {.name = "an unknown option", .arguments = {"--bogus"}, .says = "unknown option '--bogus'"},
        {.name = "a value missing", .arguments = {"--db"}, .says = "option '--db' needs a CONNINFO"},
        {.name = "a value where none is taken", .arguments = {"--list-stations=yes"},
         .says = "option '--list-stations' takes no value"},
        {.name = "neither serving nor a command", .arguments = {"--db", nowhere}, .says = "give '--listen [HOST:]PORT'"},
        {.name = "two commands", .arguments = {"--add-station", "a", "--list-stations"}, .says = "exclude each other"},
        {.name = "a certificate without its key", .arguments = {"--listen", "0", "--tls-cert", cert},
         .says = "'--tls-cert' and '--tls-key' go together"},
        {.name = "a MES token without the MES", .arguments = {"--listen", "0", "--mes-token", dir.path() + "/token"},
         .says = "give it with '--mes-url URL'"},
        {.name = "beyond the loopback without TLS", .arguments = {"--db", nowhere, "--listen", "0.0.0.0:0"},
         .says = "needs TLS"},
        {.name = "beyond the loopback without the viewer's token",
         .arguments = {"--db", nowhere, "--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key},
         .says = "needs '--viewer-token FILE'"},
        {.name = "a viewer token file that is missing",
         .arguments = {"--db", nowhere, "--listen", "0", "--viewer-token", dir.path() + "/none"},
         .says = "--viewer-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runFleet(c.arguments, out, err), 2);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(err.rfind("zr48-fleet: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("Try 'zr48-fleet --help'."), std::string::npos) << err;
        // Two newlines are the refusal itself and the hint to try --help; a usage text printed
        // after them would raise the count.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_EQ(out, "");
    }
    // The two spaces before and the one after tie each option to its own entry in the help, so a
    // mention inside quotes or as the beginning of a longer option does not count.
    EXPECT_EQ(runFleet({"--help"}, out, err), 0);
    for (const char* option : {"--db", "--listen", "--tls-cert", "--tls-key", "--viewer-token", "--mes-url",
                               "--mes-token", "--add-station", "--remove-station", "--list-stations", "--version"})
        EXPECT_NE(out.find(std::string("  ") + option + " "), std::string::npos) << option;
    EXPECT_EQ(runFleet({"--version"}, out, err), 0);
    EXPECT_EQ(out.rfind("zr48-fleet ", 0), 0u);
    // With the database away: exit 1, and the refusal names it.
    EXPECT_EQ(runFleet({"--db", nowhere, "--listen", "0"}, out, err), 1);
    EXPECT_EQ(err.rfind("zr48-fleet: the database: ", 0), 0u) << err;
    // A conninfo can carry a password, so the message must not repeat it. The word dbname stands
    // in the conninfo given here and would show up if it were echoed.
    EXPECT_EQ(err.find("dbname"), std::string::npos) << err;
}

// The first station is added through the URI and the later commands use the connection string. The
// clash over line-1 shows that both forms reach the same database.
TEST(FleetCommandLine, StationsAreAddedListedAndRemoved) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    std::string out, err;
    ASSERT_EQ(runFleet({"--db", server.uri(), "--add-station", "line-1"}, out, err), 0) << err;
    // The token is 64 hex digits and a newline, 65 characters in all. The first character that is
    // no hex digit is then the newline, at index 64.
    ASSERT_EQ(out.size(), 65u) << out;
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(err, "");
    const std::string token = out.substr(0, 64);
    ASSERT_EQ(runFleet({"--db", server.connection(), "--add-station", "line-2"}, out, err), 0) << err;
    // Tokens are made anew for each station, so the second one must differ from the first.
    EXPECT_NE(out.substr(0, 64), token);
    EXPECT_EQ(runFleet({"--db", server.connection(), "--add-station", "line-1"}, out, err), 1);
    EXPECT_NE(err.find("'line-1' already"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    ASSERT_EQ(runFleet({"--db", server.connection(), "--list-stations"}, out, err), 0) << err;
    EXPECT_EQ(out, "line-1\tnever heard from\nline-2\tnever heard from\n");
    EXPECT_EQ(runFleet({"--db", server.connection(), "--remove-station", "line-1"}, out, err), 0) << err;
    // Removing the same station a second time is an error with exit code 1, not a silent success,
    // so a mistyped name is noticed.
    EXPECT_EQ(runFleet({"--db", server.connection(), "--remove-station", "line-1"}, out, err), 1);
    EXPECT_NE(err.find("no station is named 'line-1'"), std::string::npos) << err;
    ASSERT_EQ(runFleet({"--db", server.connection(), "--list-stations"}, out, err), 0) << err;
    EXPECT_EQ(out, "line-2\tnever heard from\n");
    EXPECT_EQ(server.query("SELECT count(*) FROM stations WHERE encode(token_sha256, 'hex') = '" + token + "'"), "0\n");
}

// A database, a server on it, and stations of its own.
class FleetOverHttp : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // fleet and its port without checking them again.
    void SetUp() override {
        ASSERT_TRUE(server.ready()) << server.error();
        fleet = std::make_unique<FleetProgram>(server.connection());
        ASSERT_NE(fleet->port(), 0) << fleet->output();
    }
    // Adds the station through a process of its own while the server is already running, so the
    // server has to accept the new token without a restart. The size check reports a refused
    // station here, where addedStation gives an empty string.
    std::string station(const std::string& name) {
        const std::string token = addedStation(server.connection(), name);
        EXPECT_EQ(token.size(), 64u);
        return token;
    }

    // Declared before fleet and so destroyed after it: the fleet process is ended while its
    // database is still there.
    PostgresServer server;
    std::unique_ptr<FleetProgram> fleet;
};

TEST_F(FleetOverHttp, ABatchSentAgainIsAllKnown) {
    const std::string token = station("line-1");
    const std::string batch = madeLedgerText(30);
    // The answers count ledger lines while the table holds one row for each attempt, so the
    // expected number is taken from the text and not from the 30 attempts.
    const size_t lines = ledgerLines(batch).size();
    const HttpReply first = sendBatch(fleet->port(), token, batch);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers.at("content-type"), "application/json");
    EXPECT_EQ(bodyOf(first), json({{"accepted", lines}, {"known", 0}}));
    const HttpReply again = sendBatch(fleet->port(), token, batch);
    // The second sending has the same bytes as the first. A station that missed the answer may
    // therefore repeat a batch, and the reply tells it that nothing was new.
    EXPECT_EQ(bodyOf(again), json({{"accepted", 0}, {"known", lines}}));
    // count(ended) skips nulls, so 30|30 means 30 attempts, each with its end, and no row added by
    // the repeat.
    EXPECT_EQ(server.query("SELECT count(*), count(ended) FROM attempts"), "30|30\n");
    EXPECT_EQ(fleet->stop(), 0);
}

TEST_F(FleetOverHttp, ABrokenBatchIsRefusedWithItsLineAndKeepsNothing) {
    const std::string token = station("line-1");
    const std::vector<std::string> lines = ledgerLines(madeLedgerText(5));
    const std::string batch = lines[0] + lines[1] + "{\"record\":\"ended\",\"attempt\":\n" + lines[3] + lines[4];
    const HttpReply reply = sendBatch(fleet->port(), token, batch);
    EXPECT_EQ(reply.status, 400);
    const json body = bodyOf(reply);
    EXPECT_EQ(body["line"], 3);
    EXPECT_NE(body["error"].get<std::string>().find("not JSON"), std::string::npos) << reply.body;
    // Two good lines stand before the broken one and two after it. An empty table shows that a
    // batch is taken whole or not at all.
    EXPECT_EQ(server.query("SELECT count(*) FROM attempts"), "0\n");
}

TEST_F(FleetOverHttp, BatchesWithoutAStationOrNotOfTheLedgerAreRefused) {
    const std::string token = station("line-1"), revoked = station("line-2");
    std::string out, err;
    // The station is removed by another process while the server runs, so its token has to stop
    // working without a restart.
    ASSERT_EQ(runFleet({"--db", server.connection(), "--remove-station", "line-2"}, out, err), 0) << err;
    const std::string line = madeLine({.attempt = "a-1"});
    struct Case {
        const char* name;
        HttpReply reply;
        int status;
    };
    // The requests are sent while this array is being filled, one after another in the order
    // written; the loop below only compares the replies. The large body is 8 * 1024 * 1024 + 1 =
    // 8388609 newlines, one byte over the limit.
    const Case cases[] = {
        {.name = "no token", .reply = sendBatch(fleet->port(), "", line), .status = 401},
        {.name = "a revoked token", .reply = sendBatch(fleet->port(), revoked, line), .status = 401},
        {.name = "a token of no station", .reply = sendBatch(fleet->port(), std::string(64, 'a'), line), .status = 401},
        {.name = "another type", .reply = sendBatch(fleet->port(), token, line, "application/json"), .status = 415},
        {.name = "over 8 MiB", .reply = sendBatch(fleet->port(), token, std::string(8 * 1024 * 1024 + 1, '\n')),
         .status = 413},
        {.name = "a GET", .reply = httpGet(fleet->port(), "/api/ingest"), .status = 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    }
    // HTTP asks that a 401 name the way to authenticate. Index 1 is the revoked token, so a new
    // case put before it would shift what is checked here.
    EXPECT_EQ(cases[1].reply.headers.count("www-authenticate"), 1u);
    EXPECT_EQ(server.query("SELECT count(*) FROM attempts"), "0\n");
    // The same line with the valid token goes through, so the refusals came from the token, type,
    // size or method and not from the line.
    EXPECT_EQ(sendBatch(fleet->port(), token, line).status, 200);
}

// Twenty threads send through one server at the same time, and each batch goes out twice in a row.
// The counters are atomic because all threads add to them, and they are compared only after the
// joins.
TEST_F(FleetOverHttp, TwentyStationsSendingAtOnceHaveEveryLineHeldOnce) {
    constexpr int STATIONS = 20;
    std::vector<std::string> tokens;
    for (int i = 0; i < STATIONS; ++i) tokens.push_back(station("line-" + std::to_string(i)));
    std::atomic<size_t> accepted{0}, sent{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> stations;
    for (int i = 0; i < STATIONS; ++i)
        stations.emplace_back([&, i] {
            // The name given to each ledger keeps the attempts of the stations apart. With equal
            // attempts in two ledgers the table could not reach 20 * 40 = 800 rows.
            const std::vector<std::string> lines = ledgerLines(madeLedgerText(40, "pc-" + std::to_string(i)));
            sent += lines.size();
            // Each batch twice, as a station that did not hear the answer sends it again.
            for (size_t at = 0; at < lines.size(); at += 16)
                for (int twice = 0; twice < 2; ++twice) {
                    // Steps of 16 lines need not match the ends of attempts, so the start and the
                    // end of one attempt may arrive in different requests; joined cuts the last
                    // batch to what is left.
                    const HttpReply reply = sendBatch(fleet->port(), tokens[size_t(i)], joined(lines, at, 16));
                    if (reply.status != 200) ++refused;
                    // A refusal in JSON without this field adds 0, so it shows up both in refused
                    // and as a gap between accepted and sent.
                    accepted += bodyOf(reply).value("accepted", size_t(0));
                }
        });
    for (auto& s : stations) s.join();
    EXPECT_EQ(refused, 0);
    // Every batch went out twice, yet the accepted lines add up to each line once, so the repeats
    // were counted as known even with other stations writing at the same moment.
    EXPECT_EQ(accepted, sent);
    EXPECT_EQ(server.query("SELECT count(*), count(DISTINCT station), count(ended) FROM attempts"), "800|20|800\n");
}

// Three stations go on sending while PostgreSQL is stopped for a while and started again.
// Afterwards the replies, the table and the event stream must each account for all 450 attempts.
TEST_F(FleetOverHttp, ARestartedDatabaseIsTakenUpAgainWithNothingLostOrDoubled) {
    constexpr int STATIONS = 3;
    std::vector<std::string> tokens;
    for (int i = 0; i < STATIONS; ++i) tokens.push_back(station("line-" + std::to_string(i)));
    std::atomic<int> away{0}, others{0};
    std::atomic<size_t> accepted{0}, sent{0};
    // The server's own LISTEN connection is lost too: the stream catches up from its place in the feed.
    EventStream events(fleet->port());
    // The stream is open before the first batch is sent, so it is there for every record and also
    // lives through the restart.
    ASSERT_EQ(events.status(), 200);
    std::vector<std::thread> stations;
    for (int i = 0; i < STATIONS; ++i)
        stations.emplace_back([&, i] {
            const std::vector<std::string> lines = ledgerLines(madeLedgerText(150, "pc-" + std::to_string(i)));
            sent += lines.size();
            // The position moves on only after a 200, so a refused batch is sent again unchanged
            // and no line is left out.
            for (size_t at = 0; at < lines.size();) {
                const HttpReply reply = sendBatch(fleet->port(), tokens[size_t(i)], joined(lines, at, 10));
                if (reply.status == 200) {
                    // Only lines reported as new in a 200 are added. If a batch answered with an
                    // error had been stored after all, its repeat would come back as known and
                    // accepted would stay below sent.
                    accepted += bodyOf(reply)["accepted"].get<size_t>();
                    at += 10;
                } else {
                    // As a station does: the same batch again, a little later.
                    ++(reply.status == 503 ? away : others);
                    // With the pause below, tries are at least 70 ms apart, so a station makes at
                    // most about 21 of them in the 1.5 seconds that the database is held down.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                // Stretches the sending so that the stop falls in the middle of it. Were all
                // batches through by then, away would stay 0 and the check on it would fail.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(server.stop()) << server.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(server.start()) << server.error();
    // The stations stop only when all their lines are in, so the joins also wait until the server
    // has found its database again.
    for (auto& s : stations) s.join();
    EXPECT_GT(away, 0);
    // While the database is away a batch may be answered with 503 and nothing else; another status
    // would tell a station something other than to try later.
    EXPECT_EQ(others, 0);
    EXPECT_EQ(accepted, sent);
    // Three stations with 150 attempts make 450 rows. As many distinct values of last_change mean
    // that no two attempts share a place in the feed.
    EXPECT_EQ(server.query("SELECT count(*), count(ended), count(DISTINCT last_change) FROM attempts"), "450|450|450\n");
    std::set<std::string> ended, ids;
    StreamEvent event;
    size_t streamed = 0;
    // Runs until each attempt's end has been seen, or gives up when the next event does not come
    // within 15 seconds. The set holds attempts, so a repeated event cannot bring the count to 450
    // early.
    while (ended.size() < 450 && events.nextNamed("record", event, 15000)) {
        ++streamed;
        ids.insert(event.id);
        const json record = json::parse(event.data);
        if (record["record"] == "ended") ended.insert(record["attempt"].get<std::string>());
    }
    EXPECT_EQ(ended.size(), 450u);
    // Started records may be streamed as well, so streamed can be more than 450. An event
    // delivered twice after the reconnect would repeat its id and leave the set smaller than the
    // count.
    EXPECT_EQ(ids.size(), streamed);
    EXPECT_EQ(fleet->stop(), 0);
}

TEST_F(FleetOverHttp, AUnitPassedWithThisPackageAnywhere) {
    const std::string one = station("line-1");
    // A default MadeLine carries the package that the line sent below also has, since that line
    // does not set one.
    const std::string pkg = MadeLine().package;
    ASSERT_EQ(sendBatch(fleet->port(), one, madeLine({.attempt = "a-1", .serial = "ZR-1", .slot = "cradle 3"})).status, 200);
    const json passed = bodyOf(httpGet(fleet->port(), "/api/units/ZR-1?package=" + pkg));
    EXPECT_EQ(passed["passed"], true);
    EXPECT_EQ(passed["station"], "line-1");
    EXPECT_EQ(passed["slot"], "cradle 3");
    EXPECT_EQ(passed["attempts"], 1);
    // The same unit asked about with another package: the pass no longer counts and its time is
    // null, but the attempt itself is still counted.
    const json other = bodyOf(httpGet(fleet->port(), "/api/units/ZR-1?package=" + std::string(64, '0')));
    EXPECT_EQ(other["passed"], false);
    EXPECT_EQ(other["passedAt"], nullptr);
    EXPECT_EQ(other["attempts"], 1);
    const HttpReply csv = httpGet(fleet->port(), "/records.csv");
    EXPECT_EQ(csv.status, 200);
    // The first 18 characters of the header reach into its third column, enough to show that the
    // station comes before the columns of the export.
    EXPECT_EQ(csv.body.substr(0, 18), "station,time,seria");
    // Looking for the line break together with the name finds the station at the start of a row,
    // not somewhere inside one.
    EXPECT_NE(csv.body.find("\r\nline-1,"), std::string::npos) << csv.body;
    EXPECT_EQ(httpGet(fleet->port(), "/api/records?limit=0").status, 400);
    EXPECT_EQ(bodyOf(httpGet(fleet->port(), "/api/records"))["records"].size(), 1u);
}

// A ledger as the real updater writes it against zr48-sim: the unit declined.
TEST_F(FleetOverHttp, TheUpdatersOwnLedgerLinesAreHeldAsWritten) {
    TempDir dir;
    SimRun run(dir.path());
    ASSERT_TRUE(startSim(run.sim, deviceWithVersions("3.1", "1.4"), dir.path()));
    const std::string ledger = dir.path() + "/ledger.jsonl";
    run.updater = startUpdaterWith({"--port", run.sim.ptyPath, "--batch", "--no", "--records", ledger, "--operator", "anna"},
                                   dir.path(), "", dir.path() + "/stderr.txt");
    // The ledger is read only after the updater has ended, so no line in it is still being
    // written.
    ASSERT_TRUE(waitForExit(run.updater, 30000)) << run.updater.output;
    const std::string lines = readWholeFile(ledger);
    // Calling back() on an empty list would be undefined, so an empty ledger has to end the test
    // here.
    ASSERT_FALSE(lines.empty());
    const json ended = json::parse(ledgerLines(lines).back());
    ASSERT_EQ(ended["record"], "ended");

    const std::string token = station("line-1");
    const HttpReply reply = sendBatch(fleet->port(), token, lines);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply), json({{"accepted", ledgerLines(lines).size()}, {"known", 0}}));
    const std::string serial = ended["serial"];
    const json unit = bodyOf(httpGet(fleet->port(), "/api/units/" + serial + "?package=" +
                                                        ended["package"]["sha256"].get<std::string>()));
    // A declined update counts as an attempt on the unit but not as a pass.
    EXPECT_EQ(unit["attempts"], 1);
    EXPECT_EQ(unit["passed"], false);
    json record = bodyOf(httpGet(fleet->port(), "/api/records?serial=" + serial))["records"][0];
    EXPECT_EQ(record["station"], "line-1");
    // The station is the one field the server adds. Without it the record must equal the updater's
    // own line in every field; the order of the keys does not matter when JSON objects are
    // compared.
    record.erase("station");
    EXPECT_EQ(record, ended);
    EXPECT_EQ(server.query("SELECT result, operator, serial FROM attempts"), "declined|anna|" + serial + "\n");
}

// Two servers share one database: both set up its schema at the same moment, and each must stream
// the records that the other one took in.
TEST(FleetServers, TwoOnOneDatabaseMigrateAtOnceAndStreamEveryRecord) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    std::unique_ptr<FleetProgram> a, b;
    // The constructor returns only when its server is serving or has failed, so the two need
    // threads of their own to meet at the empty database.
    std::thread first([&] { a = std::make_unique<FleetProgram>(server.connection()); });
    std::thread second([&] { b = std::make_unique<FleetProgram>(server.uri()); });
    first.join();
    second.join();
    ASSERT_NE(a->port(), 0) << a->output();
    ASSERT_NE(b->port(), 0) << b->output();
    // Each schema version must be recorded once. A step that both servers had recorded would show
    // as a repeated number, such as 1,1,2.
    EXPECT_EQ(server.query("SELECT string_agg(version::text, ',' ORDER BY version) FROM fleet_schema"), "1,2\n");
    const std::string token = addedStation(server.connection(), "line-1");
    EventStream onA(a->port()), onB(b->port());
    ASSERT_EQ(onA.status(), 200);
    ASSERT_EQ(onB.status(), 200);
    ASSERT_EQ(sendBatch(a->port(), token, madeLine({.attempt = "sent-to-a"})).status, 200);
    ASSERT_EQ(sendBatch(b->port(), token, madeLine({.record = "started", .attempt = "sent-to-b"})).status, 200);
    // Each stream has to bring both attempts in the order they were sent, so each server passes on
    // one record that it took in itself and one that came through the other.
    for (EventStream* stream : {&onA, &onB}) {
        StreamEvent event;
        std::vector<std::string> attempts;
        // Stops after two events or at the first one that does not come in time; a missing event
        // then shows as a short list in the comparison.
        for (int i = 0; i < 2 && stream->nextNamed("record", event, 10000); ++i) {
            const json record = json::parse(event.data);
            attempts.push_back(record["attempt"]);
            EXPECT_EQ(record["station"], "line-1");
            EXPECT_FALSE(event.id.empty());
        }
        EXPECT_EQ(attempts, (std::vector<std::string>{"sent-to-a", "sent-to-b"}));
    }
    // A client that comes back with its last id gets what it missed.
    const std::string last =
        server.query("SELECT change_xact || '.' || last_change FROM attempts ORDER BY change_xact, last_change LIMIT 1");
    // The query's output ends with a newline, which is cut off so that it does not break the
    // header. The id is that of the oldest change, the attempt sent to a, so the next event has to
    // be the one sent to b.
    EventStream again(b->port(), "Last-Event-ID: " + last.substr(0, last.size() - 1) + "\r\n");
    StreamEvent missed;
    ASSERT_TRUE(again.nextNamed("record", missed, 10000));
    EXPECT_EQ(json::parse(missed.data)["attempt"], "sent-to-b");
}

// The viewer's token and the stations' tokens open different things: a station may send batches
// and ask about a unit, but the list of stations is for the viewer.
TEST(FleetServers, TheViewersTokenGuardsThePageButNotTheStations) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    TempDir dir;
    dir.writeFile("viewer", "viewer-secret\n");
    chmod((dir.path() + "/viewer").c_str(), 0600);
    FleetProgram fleet(server.connection(), {"--viewer-token", dir.path() + "/viewer"});
    ASSERT_NE(fleet.port(), 0) << fleet.output();
    const std::string token = addedStation(server.connection(), "line-1");
    // Setting a viewer token changes nothing for a station, which still needs only its own.
    EXPECT_EQ(sendBatch(fleet.port(), token, madeLine({.attempt = "a-1"})).status, 200);
    EXPECT_EQ(httpGet(fleet.port(), "/api/stations").status, 401);
    // A valid station token is refused here just as a missing one is.
    EXPECT_EQ(httpGet(fleet.port(), "/api/stations", "Authorization: Bearer " + token + "\r\n").status, 401);
    // A station asks about a unit with its own token; another token is refused there too.
    EXPECT_EQ(httpGet(fleet.port(), "/api/units/ZR-1", "Authorization: Bearer " + token + "\r\n").status, 200);
    EXPECT_EQ(httpGet(fleet.port(), "/api/units/ZR-1", "Authorization: Bearer not-a-station\r\n").status, 401);
    EXPECT_EQ(httpGet(fleet.port(), "/api/units/ZR-1").status, 401);
    // The token file ends with a newline but the header carries the token without it, so the line
    // end must not count as part of the token.
    const HttpReply seen = httpGet(fleet.port(), "/api/stations", "Authorization: Bearer viewer-secret\r\n");
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(bodyOf(seen)["stations"][0]["name"], "line-1");
    // A browser cannot add a header to a link, so the token may come once in the address; the
    // server answers with a redirect and a cookie, and that cookie alone opens the API below.
    const HttpReply exchange = httpGet(fleet.port(), "/?token=viewer-secret");
    EXPECT_EQ(exchange.status, 303);
    EXPECT_NE(exchange.headers.at("set-cookie").find("zr48_fleet_token=viewer-secret"), std::string::npos);
    EXPECT_EQ(httpGet(fleet.port(), "/api/factory", "Cookie: zr48_fleet_token=viewer-secret\r\n").status, 200);
    EXPECT_EQ(fleet.stop(), 0);
}

TEST(FleetServers, OverTlsTheStationsSendAndTheViewersCookieIsSecure) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    TempDir dir;
    // The certificate is made for the address that the client checks it against; with another name
    // the handshake would fail.
    const TestCertificates made = makeTestCertificates(dir.path(), "127.0.0.1");
    ASSERT_EQ(made.error, "");
    dir.writeFile("viewer", "viewer-secret\n");
    chmod((dir.path() + "/viewer").c_str(), 0600);
    FleetProgram fleet(server.connection(),
                       {"--tls-cert", made.cert, "--tls-key", made.key, "--viewer-token", dir.path() + "/viewer"});
    ASSERT_NE(fleet.port(), 0) << fleet.output();
    // The printed scheme changes with TLS. portIn copes with both, as the text it looks for ends
    // before the s.
    EXPECT_NE(fleet.output().find("serving at https://127.0.0.1:"), std::string::npos) << fleet.output();
    const std::string token = addedStation(server.connection(), "line-1");
    const std::string line = madeLine({.attempt = "a-1"});
    const TlsClient client{.ca = made.ca, .name = "127.0.0.1"};
    // sendBatch speaks plain HTTP, so the same request is written out here. Its Content-Length is
    // the size of the line in bytes and has to follow the line.
    const TlsExchange sent = httpsExchange(
        fleet.port(), client,
        "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/x-ndjson\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line);
    ASSERT_TRUE(sent.handshaken) << sent.error;
    EXPECT_EQ(sent.reply.status, 200) << sent.reply.body;
    EXPECT_EQ(bodyOf(sent.reply), json({{"accepted", 1}, {"known", 0}}));
    const TlsExchange page =
        httpsExchange(fleet.port(), client, "GET /?token=viewer-secret HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(page.handshaken) << page.error;
    EXPECT_EQ(page.reply.status, 303);
    // With this attribute the browser sends the cookie over HTTPS only, so the token never crosses
    // the network in the clear.
    EXPECT_NE(page.reply.headers.at("set-cookie").find("Secure"), std::string::npos);
    // Plain HTTP on the TLS port gets nothing.
    EXPECT_NE(sendBatch(fleet.port(), token, line).status, 200);
    EXPECT_EQ(server.query("SELECT count(*) FROM attempts"), "1\n");
}

}  // namespace
