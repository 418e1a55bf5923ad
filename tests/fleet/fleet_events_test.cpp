// The event stream of the real zr48-fleet: ingests commit side by side, so a
// later-numbered batch may commit before an earlier one; the stream still
// gives every record once, in an order its ids resume from.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "fleet/fleet_program.h"
#include "fleet/fleet_store.h"
#include "harness/postgres_server.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The advisory lock the trigger waits on for the attempts named "held-...".
constexpr const char* HOLD = "4832179901";

// An insert of a "held-" attempt waits, inside its ingest's transaction, until the test lets go of HOLD.
void holdBackHeldAttempts(PostgresServer& server) {
    server.query(std::string(R"sql(
CREATE FUNCTION held_back() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.attempt LIKE 'held-%' THEN PERFORM pg_advisory_xact_lock_shared()sql") +
                 HOLD + R"sql(); END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER held_back BEFORE INSERT ON attempts FOR EACH ROW EXECUTE FUNCTION held_back();
)sql");
}

bool waitFor(PostgresServer& server, const std::string& sql, const std::string& answer) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (server.query(sql) != answer) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(FleetEvents, ABatchThatCommitsBeforeAnEarlierOneLeavesNeitherOut) {
    PostgresServer server;
    ASSERT_TRUE(server.ready()) << server.error();
    FleetProgram fleet(server.connection());
    ASSERT_NE(fleet.port(), 0) << fleet.output();
    // Two stations: batches of one station wait for each other on its row.
    const std::string heldToken = addedStation(server.connection(), "line-1");
    const std::string token = addedStation(server.connection(), "line-2");
    holdBackHeldAttempts(server);
    EventStream stream(fleet.port());
    ASSERT_EQ(stream.status(), 200);
    pqxx::connection holder(server.connection());
    pqxx::nontransaction(holder).exec(std::string("SELECT pg_advisory_lock(") + HOLD + ")");

    // The held batch numbers its line first, then waits before its commit.
    int heldStatus = 0, laterStatus = 0;
    std::thread first([&] { heldStatus = sendBatch(fleet.port(), heldToken, madeLine({.attempt = "held-1"})).status; });
    EXPECT_TRUE(waitFor(server, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted", "1\n"));
    std::thread second([&] { laterStatus = sendBatch(fleet.port(), token, madeLine({.attempt = "later-1"})).status; });
    EXPECT_TRUE(waitFor(server, "SELECT count(*) FROM attempts WHERE attempt = 'later-1'", "1\n"))
        << "the later batch waited for the held one to commit";
    // Its record waits too: were it sent now, the held one's lower number would be passed.
    StreamEvent event;
    EXPECT_FALSE(stream.nextNamed("record", event, 500)) << event.data;

    pqxx::nontransaction(holder).exec(std::string("SELECT pg_advisory_unlock(") + HOLD + ")");
    first.join();
    second.join();
    EXPECT_EQ(heldStatus, 200);
    EXPECT_EQ(laterStatus, 200);
    EXPECT_EQ(server.query("SELECT (SELECT arrival FROM attempts WHERE attempt = 'held-1') < "
                           "(SELECT arrival FROM attempts WHERE attempt = 'later-1')"),
              "t\n");

    std::vector<std::string> attempts, ids;
    while (attempts.size() < 3 && stream.nextNamed("record", event, attempts.size() < 2 ? 5000 : 500)) {
        attempts.push_back(json::parse(event.data)["attempt"]);
        ids.push_back(event.id);
    }
    ASSERT_EQ(attempts, (std::vector<std::string>{"held-1", "later-1"}));

    // A client that comes back with the first id gets the second, and only it.
    EventStream again(fleet.port(), "Last-Event-ID: " + ids[0] + "\r\n");
    ASSERT_TRUE(again.nextNamed("record", event, 5000));
    EXPECT_EQ(json::parse(event.data)["attempt"], "later-1");
    EXPECT_EQ(event.id, ids[1]);
    EXPECT_FALSE(again.nextNamed("record", event, 300)) << event.data;
    EXPECT_EQ(fleet.stop(), 0);
}

}  // namespace
