// The real zr48-fleet with --mes-url: what the stations send comes to the
// MES, each ended attempt once, from one server or from two on one database.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/fleet_program.h"
#include "fleet/fleet_store.h"
#include "harness/http_peer.h"
#include "harness/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Runs the fleet server program against a PostgreSQL server of its own and a recording HTTP peer
// that plays the MES, and checks what is posted there. The tests send ledger lines with sendBatch,
// wait until the peer has taken the expected number of requests and the outbox table is empty, and
// then read the requests. A further short wait for one request more has to run out, which is how a
// second posting of the same attempt would be noticed.
constexpr int WAIT_MS = 20000;

// The count is read before the deadline is looked at, so an outbox already empty returns at once.
// The value compared is "0\n" because query gives the row as text with its line end.
bool waitForEmptyOutbox(PostgresServer& db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (db.query("SELECT count(*) FROM mes_outbox") != "0\n") {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

HttpPeerSetup mesIn(const std::string& dir) {
    HttpPeerSetup setup;
    setup.dir = dir;
    return setup;
}

std::vector<std::string> mesOptions(const HttpPeer& mes, const std::string& tokenFile) {
    return {"--mes-url", "http://127.0.0.1:" + std::to_string(mes.port()) + "/attempts", "--mes-token", tokenFile};
}

class FleetMesFeed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ready()) << db.error();
        ASSERT_NE(mes.port(), 0);
        // The file ends in a line break, yet the header is expected to be "Bearer mes-token-1":
        // the line end is no part of the token.
        dir.writeFile("mes-token", "mes-token-1\n");
        chmod(tokenFile.c_str(), 0600);
    }

    PostgresServer db;
    TempDir dir;
    // Both this and tokenFile are built from dir.path(), so dir has to stay declared above them.
    HttpPeer mes{mesIn(dir.path())};
    const std::string tokenFile = dir.path() + "/mes-token";
};

TEST_F(FleetMesFeed, EachEndedAttemptAStationSendsIsPostedOnceWithItsStation) {
    FleetProgram fleet(db.connection(), mesOptions(mes, tokenFile));
    ASSERT_NE(fleet.port(), 0) << fleet.output();
    const std::string station = addedStation(db.connection(), "line-1");
    const std::string passed = madeLine({.attempt = "a-1"});
    // Three attempts, two of them ended: a-1 has both lines, a-2 has started and not ended, a-3
    // has an ended line alone. So two requests are due.
    const std::string batch = madeLine({.record = "started", .attempt = "a-1"}) + passed +
                              madeLine({.record = "started", .attempt = "a-2"}) +
                              madeLine({.attempt = "a-3", .result = "failed", .error = "Phase-2 failed"});
    ASSERT_EQ(sendBatch(fleet.port(), station, batch).status, 200);

    ASSERT_TRUE(mes.waitForRequests(2, WAIT_MS));
    ASSERT_TRUE(waitForEmptyOutbox(db));
    // Sent again, as stations do: known, and nothing more for the MES.
    ASSERT_EQ(sendBatch(fleet.port(), station, batch).status, 200);
    EXPECT_FALSE(mes.waitForRequests(3, 1500));
    const std::vector<PeerRequest> taken = mes.requests();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].headers.at("idempotency-key"), "a-1");
    EXPECT_EQ(taken[1].headers.at("idempotency-key"), "a-3");
    EXPECT_EQ(taken[0].path, "/attempts");
    EXPECT_EQ(taken[0].headers.at("authorization"), "Bearer mes-token-1");
    EXPECT_EQ(taken[0].headers.at("content-type"), "application/json");
    // The body is the station's ended line with the station's name added; compared as JSON, the
    // order of its keys does not matter.
    json expected = json::parse(passed);
    expected["station"] = "line-1";
    EXPECT_EQ(json::parse(taken[0].body), expected);
    EXPECT_EQ(json::parse(taken[1].body)["result"], "failed");
    EXPECT_EQ(fleet.stop(), 0);
}

TEST_F(FleetMesFeed, TwoServersOnOneDatabasePostEachAttemptOnceBetweenThem) {
    FleetProgram a(db.connection(), mesOptions(mes, tokenFile));
    FleetProgram b(db.connection(), mesOptions(mes, tokenFile));
    ASSERT_NE(a.port(), 0) << a.output();
    ASSERT_NE(b.port(), 0) << b.output();
    const std::string station = addedStation(db.connection(), "line-1");
    std::set<std::string> attempts;
    for (int i = 0; i < 20; ++i) {
        const std::string attempt = "two-" + std::to_string(i);
        attempts.insert(attempt);
        // Odd numbers go to a and even ones to b, so both servers take ten attempts into the same
        // database.
        ASSERT_EQ(sendBatch((i % 2 ? a : b).port(), station, madeLine({.attempt = attempt})).status, 200);
    }
    ASSERT_TRUE(mes.waitForRequests(attempts.size(), WAIT_MS));
    ASSERT_TRUE(waitForEmptyOutbox(db));
    EXPECT_FALSE(mes.waitForRequests(attempts.size() + 1, 1500));
    // A multiset keeps duplicates: a key posted twice would make 21 entries against 20, where a
    // set would hide it.
    std::multiset<std::string> keys;
    for (const PeerRequest& request : mes.requests()) keys.insert(request.headers.at("idempotency-key"));
    EXPECT_EQ(keys, std::multiset<std::string>(attempts.begin(), attempts.end()));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

}  // namespace
