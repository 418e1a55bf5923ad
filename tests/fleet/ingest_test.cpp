// Ingest in process against a real PostgreSQL: what a station's batches leave in the database.
#include <thread>

#include <gtest/gtest.h>

#include "fleet/database.h"
#include "fleet/fleet_store.h"
#include "fleet/ingest.h"
#include "fleet/schema.h"
#include "fleet/station_tokens.h"
#include "harness/ledger_maker.h"

namespace {

using IngestStore = FleetStore;

// A batch sent again must count as known line by line and leave the rows as they were.
TEST_F(IngestStore, ABatchSentAgainIsAllKnownAndChangesNothing) {
    const std::string token = station("line-1");
    const std::string batch = madeLedgerText(40);
    const size_t lines = ledgerLines(batch).size();

    IngestOutcome first = ingestBatch(token, batch);
    ASSERT_EQ(first.result, IngestResult::Held) << first.error;
    EXPECT_EQ(first.accepted, lines);
    EXPECT_EQ(first.known, 0u);
    EXPECT_EQ(server.query("SELECT count(*), count(ended) FROM attempts"), "40|40\n");
    // A fingerprint of the table: the md5 shows a change in the kept lines, and last_change shows
    // a rewrite that leaves the same text but counts as a new change.
    const char* const HELD = "SELECT string_agg(attempt || ':' || last_change || ':' || md5(started::text || ended::text), "
                             "',' ORDER BY attempt) FROM attempts";
    const std::string held = server.query(HELD);

    IngestOutcome again = ingestBatch(token, batch);
    ASSERT_EQ(again.result, IngestResult::Held) << again.error;
    EXPECT_EQ(again.accepted, 0u);
    EXPECT_EQ(again.known, lines);
    EXPECT_EQ(server.query(HELD), held);
    EXPECT_EQ(server.query("SELECT station, count(*) FROM attempts GROUP BY station"), "line-1|40\n");
}

TEST_F(IngestStore, ALineRepeatedInOneBatchIsKnown) {
    const std::string token = station("line-1");
    // Built once and used twice, because madeLine reads the clock at each call and a second call
    // could give another start time. The started line between the two belongs to the same attempt
    // but is a line of its own, hence 2 accepted and 1 known.
    const std::string line = madeLine({.attempt = "a-1"});
    IngestOutcome out = ingestBatch(token, line + madeLine({.record = "started", .attempt = "a-1"}) + line);
    ASSERT_EQ(out.result, IngestResult::Held) << out.error;
    EXPECT_EQ(out.accepted, 2u);
    EXPECT_EQ(out.known, 1u);
}

TEST_F(IngestStore, ABatchWithALineThatIsNoLedgerLineKeepsNothing) {
    const std::string token = station("line-1");
    struct Case {
        const char* name;
        std::string line;
    };
    const std::string good = madeLine({.attempt = "b"});
    // The cases run from text that does not parse, through JSON that is no object and members that
    // are absent or of another kind, to a 30 February and a NUL, which is good JSON but which
    // PostgreSQL text cannot hold.
    const Case cases[] = {
        {.name = "not JSON", .line = "{\"record\":\"ended\",\"attempt\":\"x\"\n"},
        {.name = "a cut line", .line = good.substr(0, good.size() / 2) + "\n"},
        {.name = "an array", .line = "[1,2]\n"},
        {.name = "no record kind", .line = "{\"attempt\":\"x\",\"serial\":\"s\"}\n"},
        {.name = "another record kind", .line = "{\"record\":\"verified\",\"attempt\":\"x\",\"serial\":\"s\"}\n"},
        {.name = "no attempt", .line = "{\"record\":\"started\",\"serial\":\"s\",\"start\":\"2027-01-02T10:00:00.000Z\"}\n"},
        {.name = "a start of no day",
         .line = "{\"record\":\"started\",\"attempt\":\"x\",\"serial\":\"s\",\"start\":\"2027-02-30T10:00:00.000Z\"}\n"},
        {.name = "an end without result",
         .line = "{\"record\":\"ended\",\"attempt\":\"x\",\"serial\":\"s\",\"start\":\"2027-01-02T10:00:00.000Z\","
                 "\"end\":\"2027-01-02T10:00:09.000Z\"}\n"},
        {.name = "a NUL character",
         .line = "{\"record\":\"started\",\"attempt\":\"x\",\"serial\":\"s\\u0000\",\"start\":\"2027-01-02T10:00:00.000Z\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad line stands third, with two good lines on either side, so a batch kept up to
        // that line, or kept without it, would leave rows behind. The line number told counts from
        // 1.
        const std::string batch = madeLine({.attempt = "a1"}) + madeLine({.record = "started", .attempt = "a2"}) +
                                  c.line + madeLine({.attempt = "a3"}) + madeLine({.attempt = "a4"});
        IngestOutcome out = ingestBatch(token, batch);
        EXPECT_EQ(out.result, IngestResult::NotALedgerLine);
        EXPECT_EQ(out.line, 3u);
        EXPECT_NE(out.error.find("line 3"), std::string::npos) << out.error;
        EXPECT_EQ(server.query("SELECT count(*) FROM attempts"), "0\n");
    }
}

// A late start is accepted, as its line was not yet held, but it must not take the attempt back to
// unfinished: the result and last_change stay those of the end.
TEST_F(IngestStore, AStartAfterItsEndKeepsTheEndAsTheNewestLine) {
    const std::string token = station("line-1");
    ASSERT_EQ(ingestBatch(token, madeLine({.attempt = "a-1", .result = "failed"})).accepted, 1u);
    // Kept with the newline that query puts after a row, so it can close the expected text below
    // as it is.
    const std::string change = server.query("SELECT last_change FROM attempts");
    IngestOutcome late = ingestBatch(token, madeLine({.record = "started", .attempt = "a-1"}));
    EXPECT_EQ(late.accepted, 1u);
    EXPECT_EQ(server.query("SELECT result, started->>'record', ended->>'record', last_change FROM attempts"),
              "failed|started|ended|" + change);
    // And a start then its end: the end's columns and a new arrival.
    ASSERT_EQ(ingestBatch(token, madeLine({.record = "started", .attempt = "a-2", .slot = "cradle 2"})).accepted, 1u);
    const std::string started = server.query("SELECT last_change FROM attempts WHERE attempt = 'a-2'");
    EXPECT_EQ(server.query("SELECT coalesce(result, 'none'), ended_at IS NULL FROM attempts WHERE attempt = 'a-2'"),
              "none|t\n");
    ASSERT_EQ(ingestBatch(token, madeLine({.attempt = "a-2", .slot = "cradle 2"})).accepted, 1u);
    // Here the newline is cut off, since the number goes into the middle of a statement. The end
    // must raise last_change above the value its start had.
    EXPECT_EQ(server.query("SELECT result, slot, ended_at IS NOT NULL, last_change > " + started.substr(0, started.size() - 1) +
                           " FROM attempts WHERE attempt = 'a-2'"),
              "passed|cradle 2|t|t\n");
}

// A removed station's token is answered just like one that never existed, and the count near the
// end covers all three refused batches.
TEST_F(IngestStore, ARevokedOrUnknownTokenIsRefusedAndKeepsNothing) {
    const std::string token = station("line-1");
    const std::string line = madeLine({.attempt = "a-1"});
    EXPECT_EQ(ingestBatch("", line).result, IngestResult::UnknownToken);
    EXPECT_EQ(ingestBatch(token + "0", line).result, IngestResult::UnknownToken);
    std::string error;
    ASSERT_EQ(removeStation("line-1", error), StationChange::Done) << error;
    EXPECT_EQ(ingestBatch(token, line).result, IngestResult::UnknownToken);
    EXPECT_EQ(server.query("SELECT count(*) FROM attempts"), "0\n");
    EXPECT_EQ(removeStation("line-1", error), StationChange::Unknown);
}

TEST_F(IngestStore, TokensAreKeptOnlyAsTheirHashAndLastHeardIsNoted) {
    const std::string token = station("line-1");
    EXPECT_EQ(token.size(), 64u);
    // This also adds the second station, which the list of two below counts on.
    EXPECT_NE(token, station("line-2"));
    std::string again, error;
    // Adding a name that is taken must not replace its token: the hash compared below, after this
    // call, is still that of the first one.
    EXPECT_EQ(addStation("line-1", again, error), StationChange::Exists);
    EXPECT_EQ(server.query("SELECT count(*) FROM stations WHERE position('" + token + "' in encode(token_sha256, 'hex')) > 0"),
              "0\n");
    EXPECT_EQ(server.query("SELECT encode(token_sha256, 'hex') = '" + tokenHash(token) + "' FROM stations WHERE name = 'line-1'"),
              "t\n");
    std::vector<StationListing> stations;
    ASSERT_EQ(listStations(stations, error), StationChange::Done);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].lastSeen, "");
    // A held batch notes the time for the station that sent it, and line-2 still has none. The
    // time itself varies, so just its length is compared.
    ASSERT_EQ(ingestBatch(token, "").result, IngestResult::Held);
    ASSERT_EQ(listStations(stations, error), StationChange::Done);
    EXPECT_EQ(stations[0].name, "line-1");
    EXPECT_EQ(stations[0].lastSeen.size(), std::string("2027-01-02T13:00:00.000Z").size());
    EXPECT_EQ(stations[1].lastSeen, "");
}

// Of the six lines sent with the outbox on, two make a row: the started line makes none, and the
// second sending finds its three lines known. The end of a-3 is held with the outbox off and makes
// none either.
TEST_F(IngestStore, TheMesOutboxGetsOneRowPerNewlyHeldEndWhenItIsOn) {
    const std::string token = station("line-1");
    setMesOutbox(true);
    const std::string batch = madeLine({.record = "started", .attempt = "a-1"}) + madeLine({.attempt = "a-1"}) +
                              madeLine({.attempt = "a-2", .result = "failed"});
    EXPECT_EQ(ingestBatch(token, batch).accepted, 3u);
    EXPECT_EQ(ingestBatch(token, batch).known, 3u);
    // The switch outlasts the call that sets it. The checks before this line are EXPECTs, which
    // let the test run on to it when they fail.
    setMesOutbox(false);
    EXPECT_EQ(ingestBatch(token, madeLine({.attempt = "a-3"})).accepted, 1u);
    EXPECT_EQ(server.query("SELECT attempt, (body::jsonb)->>'station', (body::jsonb)->>'result' FROM mes_outbox ORDER BY id"),
              "a-1|line-1|passed\na-2|line-1|failed\n");
}

TEST_F(IngestStore, TwoServersMigratingAtOnceBothSucceed) {
    // A second server, as SetUp has already migrated the fixture's own. Four threads start on the
    // empty database together, each writing its own element of done and errors; a
    // std::vector<bool> would pack the flags, and writing them from several threads would be a
    // race.
    PostgresServer fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.error();
    setDatabase(fresh.connection());
    bool done[4] = {};
    std::string errors[4];
    std::vector<std::thread> servers;
    for (int i = 0; i < 4; ++i) servers.emplace_back([&, i] { done[i] = migrateSchema(errors[i]); });
    for (auto& s : servers) s.join();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(done[i]) << errors[i];
    EXPECT_EQ(fresh.query("SELECT string_agg(version::text, ',' ORDER BY version) FROM fleet_schema"), "1,2\n");
    EXPECT_EQ(schemaVersion(), 2);
}

TEST_F(IngestStore, ADatabaseOfTheFirstVersionMigratesWithItsRecordsKept) {
    const std::string token = station("line-1");
    ASSERT_EQ(ingestBatch(token, madeLine({.attempt = "a-1"})).result, IngestResult::Held);
    // Back to version 1 as its program left it: no transaction of each change.
    server.query("DROP INDEX attempts_change; ALTER TABLE attempts DROP COLUMN change_xact; "
                 "DELETE FROM fleet_schema WHERE version > 1");
    std::string error;
    ASSERT_TRUE(migrateSchema(error)) << error;
    EXPECT_EQ(server.query("SELECT string_agg(version::text, ',' ORDER BY version) FROM fleet_schema"), "1,2\n");
    // A row held before the migration gets 0, which sorts it ahead of a-2, whose change_xact is
    // set when it is written.
    EXPECT_EQ(server.query("SELECT attempt, change_xact FROM attempts"), "a-1|0\n");
    ASSERT_EQ(ingestBatch(token, madeLine({.attempt = "a-2"})).result, IngestResult::Held);
    EXPECT_EQ(server.query("SELECT string_agg(attempt || ':' || (change_xact = '0'), ',' ORDER BY change_xact, last_change) "
                           "FROM attempts"),
              "a-1:true,a-2:false\n");
}

TEST_F(IngestStore, ADatabaseAwayIsToldAndTakenUpAgainWithoutLosingAnything) {
    const std::string token = station("line-1");
    ASSERT_EQ(ingestBatch(token, madeLine({.attempt = "a-1"})).result, IngestResult::Held);
    ASSERT_TRUE(server.stop()) << server.error();
    EXPECT_EQ(ingestBatch(token, madeLine({.attempt = "a-2"})).result, IngestResult::DatabaseAway);
    EXPECT_TRUE(databaseAway());
    // The server has to come back at the address given in SetUp, as setDatabase is not called
    // again.
    ASSERT_TRUE(server.start()) << server.error();
    // Within the pause after the failed try, then taken up again.
    IngestOutcome out;
    // Up to 100 tries 100 ms apart, so about 10 seconds of waiting. The assignment inside the
    // condition keeps the last outcome in out for the checks below.
    for (int i = 0; i < 100 && (out = ingestBatch(token, madeLine({.attempt = "a-2"}))).result != IngestResult::Held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(out.result, IngestResult::Held) << out.error;
    EXPECT_EQ(out.accepted, 1u);
    EXPECT_FALSE(databaseAway());
    EXPECT_EQ(server.query("SELECT string_agg(attempt, ',' ORDER BY attempt) FROM attempts"), "a-1,a-2\n");
}

}  // namespace
