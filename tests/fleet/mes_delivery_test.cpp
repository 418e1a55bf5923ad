// The MES feed against a real PostgreSQL and a real HTTP peer that notes what
// it takes: each attempt of the outbox posted once, with its key and token,
// in order of arrival; a refusal tried again after its back-off (shortened
// through the setup's back-off, as the real one runs to minutes); a MES that
// is down and comes back; two feeds on one database; a feed ended or killed
// and started again; the database restarted under the feed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "fleet/mes_delivery.h"
#include "harness/http_peer.h"
#include "harness/postgres_server.h"
#include "harness/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The outbox as the fleet's schema makes it.
const char* const OUTBOX_TABLE =
    "CREATE TABLE mes_outbox (id bigserial PRIMARY KEY, attempt text NOT NULL, body text NOT NULL, "
    "tries int NOT NULL DEFAULT 0, next_try timestamptz NOT NULL DEFAULT now(), last_error text)";
const char* const MES_PATH = "/mes/attempts";
constexpr int WAIT_MS = 20000;

// The same text goes into the outbox and is compared with what the peer took, byte for byte. The
// attempt is put in unescaped, so it must hold no quote or backslash.
std::string bodyOf(const std::string& attempt) {
    return R"({"record":"ended","attempt":")" + attempt + R"(","result":"passed","station":"line-1"})";
}

template <class Condition>
bool waitFor(Condition condition, int timeoutMs = WAIT_MS) {
    // The condition is tried before the deadline is looked at, so it runs at least once, then
    // again after each 20 ms sleep until it holds; it must bear being called many times.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> keysOf(const std::vector<PeerRequest>& requests) {
    std::vector<std::string> keys;
    // Header names are looked up in lower case; at() throws when a request came without its key,
    // which fails the test.
    for (const PeerRequest& request : requests) keys.push_back(request.headers.at("idempotency-key"));
    return keys;
}

HttpPeerSetup peerIn(const std::string& dir, int failFirst = 0, int delayMs = 0, int port = 0) {
    HttpPeerSetup setup;
    setup.dir = dir;
    setup.failFirst = failFirst;
    setup.delayMs = delayMs;
    setup.port = port;
    return setup;
}

struct OutboxRow {
    // A missing row is thus told apart from one never tried, which has 0, and cannot meet a wait
    // for tries >= 1.
    int tries = -1;   // -1: no such row
    std::string lastError;
};

class MesFeed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ready()) << db.error();
        pqxx::connection c(db.connection());
        pqxx::work tx(c);
        tx.exec(OUTBOX_TABLE);
        tx.commit();
    }
    // Runs before the members are destroyed, so the feed is stopped while its database still
    // stands, also when an ASSERT ended the test early. Tests that start no feed in this process
    // come through here too.
    void TearDown() override { stopMesDelivery(); }

    // Rows PREFIX-1 .. PREFIX-COUNT, in that order of arrival.
    std::vector<std::string> addAttempts(const std::string& prefix, int count) {
        std::vector<std::string> attempts;
        // One transaction for the whole batch: the feed sees all its rows at once, and as now()
        // stands still within a transaction they are due at the same moment, which leaves the id
        // to order them.
        pqxx::connection c(db.connection());
        pqxx::work tx(c);
        for (int i = 1; i <= count; ++i) {
            attempts.push_back(prefix + "-" + std::to_string(i));
            tx.exec_params("INSERT INTO mes_outbox (attempt, body) VALUES ($1, $2)", attempts.back(),
                           bodyOf(attempts.back()));
        }
        tx.commit();
        return attempts;
    }

    // A delivered row is deleted, so 0 means that all are delivered. Rows sitting out their
    // back-off count as well.
    int64_t waiting() {
        pqxx::connection c(db.connection());
        pqxx::work tx(c);
        return tx.exec1("SELECT count(*) FROM mes_outbox")[0].as<int64_t>();
    }

    OutboxRow rowOf(const std::string& attempt) {
        pqxx::connection c(db.connection());
        pqxx::work tx(c);
        const pqxx::result found =
            tx.exec_params("SELECT tries, last_error FROM mes_outbox WHERE attempt = $1", attempt);
        if (found.empty()) return {};
        return {found[0][0].as<int>(), found[0][1].is_null() ? "" : found[0][1].c_str()};
    }

    MesFeedState feedState() {
        pqxx::connection c(db.connection());
        pqxx::work tx(c);
        MesFeedState state;
        std::string error;
        EXPECT_TRUE(readMesFeedState(tx, state, error)) << error;
        return state;
    }

    MesDeliverySetup feedTo(int port, const std::string& token = "") {
        MesDeliverySetup setup;
        setup.database = db.connection();
        setup.url = "http://127.0.0.1:" + std::to_string(port) + MES_PATH;
        setup.token = token;
        setup.timeLimit = 5s;
        return setup;
    }

    void startFeed(const MesDeliverySetup& setup) {
        std::string error;
        ASSERT_TRUE(startMesDelivery(setup, error)) << error;
    }

    // The feed in a process of its own, as another zr48-fleet runs it.
    ChildProcess startFeedProcess(int port) {
        ProcessOptions options;
        options.arguments = {db.connection(), "http://127.0.0.1:" + std::to_string(port) + MES_PATH, "-", "100", "400"};
        ChildProcess feed = startProcess(ZR48_MES_FEED, options);
        // Waits for this word so that a signal sent next meets a feed that is running.
        EXPECT_TRUE(waitForOutput(feed, "feeding", 10000)) << feed.output;
        return feed;
    }

    PostgresServer db;
    TempDir dir;
};

TEST_F(MesFeed, PostsEachAttemptOnceInOrderOfArrivalWithItsKeyAndToken) {
    HttpPeer mes(peerIn(dir.path()));
    ASSERT_NE(mes.port(), 0);
    std::vector<std::string> attempts = addAttempts("early", 3);
    startFeed(feedTo(mes.port(), "mes-s3cret"));
    // Three attempts wait before the feed starts and two are added after, so both a backlog and
    // new arrivals are covered.
    for (const std::string& attempt : addAttempts("late", 2)) attempts.push_back(attempt);

    ASSERT_TRUE(mes.waitForRequests(attempts.size(), WAIT_MS));
    // The peer has the request before the feed deletes the row, so the number of requests alone
    // does not show that the delivery is finished.
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
    EXPECT_FALSE(mes.waitForRequests(attempts.size() + 1, 1000)) << "an attempt was posted twice";
    const std::vector<PeerRequest> taken = mes.requests();
    EXPECT_EQ(keysOf(taken), attempts);
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(attempts[i]);
        EXPECT_EQ(taken[i].method, "POST");
        EXPECT_EQ(taken[i].path, MES_PATH);
        EXPECT_EQ(taken[i].body, bodyOf(attempts[i]));
        EXPECT_EQ(taken[i].headers.at("content-type"), "application/json");
        EXPECT_EQ(taken[i].headers.at("authorization"), "Bearer mes-s3cret");
    }

    // Without --mes-token no Authorization goes out.
    stopMesDelivery();
    startFeed(feedTo(mes.port()));
    addAttempts("untold", 1);
    ASSERT_TRUE(mes.waitForRequests(attempts.size() + 1, WAIT_MS));
    EXPECT_EQ(mes.requests().back().headers.count("authorization"), 0u);
}

TEST_F(MesFeed, ARefusedAttemptIsTriedAgainAfterItsBackOffAheadOfThoseBehindIt) {
    // The peer refuses its first three requests. They all fall on a-1, which goes through at its
    // fourth try; with a-2 that makes the five requests waited for below.
    HttpPeer mes(peerIn(dir.path(), 3));
    MesDeliverySetup setup = feedTo(mes.port());
    setup.firstBackOff = 100ms;
    setup.longestBackOff = 250ms;
    addAttempts("a", 2);
    startFeed(setup);

    // The state read from here to the next wait has to be read while a-1 is still refused. Between
    // its first refusal and its fourth try lie at least 100 + 200 + 250 = 550 ms.
    ASSERT_TRUE(waitFor([&] { return rowOf("a-1").tries >= 1; }));
    EXPECT_EQ(rowOf("a-1").lastError, "HTTP 500: down");
    const MesFeedState during = feedState();
    EXPECT_TRUE(during.enabled);
    EXPECT_EQ(during.waiting, 2);
    EXPECT_EQ(during.lastError, "HTTP 500: down");

    ASSERT_TRUE(mes.waitForRequests(5, WAIT_MS));
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
    const std::vector<PeerRequest> taken = mes.requests();
    EXPECT_EQ(keysOf(taken), (std::vector<std::string>{"a-1", "a-1", "a-1", "a-1", "a-2"}));
    // 100 ms, doubled, then no longer than the longest.
    const double least[] = {0.100, 0.200, 0.250};
    // The three gaps between the four tries of a-1, in seconds. Just a lower bound is checked, as
    // a busy machine may make a try late. Without the limit of 250 ms the third gap would be 400.
    for (size_t i = 0; i < 3; ++i) EXPECT_GE(taken[i + 1].time - taken[i].time, least[i]) << "try " << i + 2;
    const MesFeedState after = feedState();
    EXPECT_EQ(after.waiting, 0);
    EXPECT_EQ(after.lastError, "");
}

TEST_F(MesFeed, AMesThatIsDownGetsTheOldestAgainAndAllInOrderOnceItIsBack) {
    int port = 0;
    {
        // Opened just to learn a free port and closed with the block, so that connections to it
        // are refused until the peer below takes the same port.
        HttpPeer once(peerIn(dir.path()));
        port = once.port();
    }
    ASSERT_NE(port, 0);
    MesDeliverySetup setup = feedTo(port);
    setup.firstBackOff = 50ms;
    setup.longestBackOff = 200ms;
    const std::vector<std::string> attempts = addAttempts("a", 3);
    startFeed(setup);

    ASSERT_TRUE(waitFor([&] { return rowOf("a-1").tries >= 3; }));
    EXPECT_NE(rowOf("a-1").lastError.find("cannot connect: Connection refused"), std::string::npos)
        << rowOf("a-1").lastError;
    // The feed keeps to the oldest row while it fails: after three tries of a-1 the others have
    // had none.
    EXPECT_EQ(rowOf("a-2").tries, 0);
    EXPECT_EQ(rowOf("a-3").tries, 0);
    EXPECT_NE(feedState().lastError.find("Connection refused"), std::string::npos);

    HttpPeer back(peerIn(dir.path(), 0, 0, port));
    ASSERT_EQ(back.port(), port);
    ASSERT_TRUE(back.waitForRequests(3, WAIT_MS));
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
    EXPECT_EQ(keysOf(back.requests()), attempts);
}

TEST_F(MesFeed, TwoFeedsOnOneDatabaseDeliverEachAttemptOnceBetweenThem) {
    HttpPeer mes(peerIn(dir.path(), 0, 40));
    ChildProcess first = startFeedProcess(mes.port());
    ChildProcess second = startFeedProcess(mes.port());
    std::set<std::string> attempts;
    for (const char* batch : {"x", "y", "z"})
        for (const std::string& attempt : addAttempts(batch, 10)) attempts.insert(attempt);

    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
    EXPECT_FALSE(mes.waitForRequests(attempts.size() + 1, 1000));
    const std::vector<PeerRequest> taken = mes.requests();
    const std::vector<std::string> keys = keysOf(taken);
    EXPECT_EQ(keys.size(), attempts.size());
    // Order is not compared, since two feeds may finish out of turn. 30 keys that make up the same
    // set of 30 mean that none came twice and none is missing.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), attempts);
    int mostAtOnce = 0;
    for (const PeerRequest& request : taken) mostAtOnce = std::max(mostAtOnce, request.underWay);
    // The peer's delay of 40 ms gives the feeds time to overlap. A count of 3 would mean that one
    // feed had two requests open at once.
    EXPECT_EQ(mostAtOnce, 2) << "the two feeds never delivered at the same time";

    for (ChildProcess* feed : {&first, &second}) {
        kill(feed->pid, SIGTERM);
        EXPECT_TRUE(waitForExit(*feed, 10000));
        EXPECT_EQ(feed->exitCode, 0) << feed->output;
    }
}

TEST_F(MesFeed, AFeedEndedOrKilledIsResumedByTheNextOne) {
    struct Case {
        const char* name;
        int signal;
        bool underWayAgain;   // the attempt being posted at the end may be posted again
    };
    const Case cases[] = {
        {.name = "ended: the delivery under way finishes", .signal = SIGTERM, .underWayAgain = false},
        {.name = "killed: its delivery under way is taken up again", .signal = SIGKILL, .underWayAgain = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir peerDir;
        HttpPeer mes(peerIn(peerDir.path(), 0, 300));
        // The signal's number in the prefix, such as r9-1 for SIGKILL, keeps the rows of the two
        // cases apart, as they share one database while each has its own peer.
        const std::vector<std::string> attempts = addAttempts(std::string("r") + std::to_string(c.signal), 6);
        ChildProcess feed = startFeedProcess(mes.port());
        ASSERT_TRUE(mes.waitForRequests(3, WAIT_MS));
        kill(feed.pid, c.signal);
        ASSERT_TRUE(waitForExit(feed, 10000));
        // Read after the first feed has exited and before the next one starts, so that its length
        // marks where the next feed's requests begin.
        const std::vector<std::string> before = keysOf(mes.requests());

        ChildProcess next = startFeedProcess(mes.port());
        ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
        kill(next.pid, SIGTERM);
        EXPECT_TRUE(waitForExit(next, 10000));

        std::vector<std::string> keys = keysOf(mes.requests());
        std::vector<std::string> expected = attempts;
        // The kill may fall before or after the row's deletion, so six and seven requests are both
        // right. With r9-3 cut short, before holds three keys, keys[3] is r9-3 again, and taking
        // it out leaves the six in order. A feed ended with SIGTERM gets no such allowance.
        if (c.underWayAgain && keys.size() == attempts.size() + 1) {
            // Posted, but the killed feed could not delete it: once more, first.
            EXPECT_EQ(keys[before.size()], before.back());
            keys.erase(keys.begin() + long(before.size()));
        }
        EXPECT_EQ(keys, expected);
    }
}

TEST_F(MesFeed, GoesOnWhenTheDatabaseComesBack) {
    HttpPeer mes(peerIn(dir.path()));
    startFeed(feedTo(mes.port()));
    addAttempts("before", 1);
    ASSERT_TRUE(mes.waitForRequests(1, WAIT_MS));
    // Its row deleted: stopped before that, the database would have it sent again.
    ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
    ASSERT_TRUE(db.stop()) << db.error();
    std::this_thread::sleep_for(600ms);   // the feed finds it gone
    // The running feed holds the connection text it was started with, so the server has to come
    // back under it; the test does not start the feed again.
    ASSERT_TRUE(db.start()) << db.error();
    addAttempts("after", 2);
    ASSERT_TRUE(mes.waitForRequests(3, WAIT_MS));
    EXPECT_EQ(keysOf(mes.requests()), (std::vector<std::string>{"before-1", "after-1", "after-2"}));
}

TEST_F(MesFeed, AUrlItCannotSendToIsAUsageError) {
    MesDeliverySetup setup = feedTo(80);
    setup.url = "mes.example/attempts";
    std::string error;
    EXPECT_FALSE(startMesDelivery(setup, error));
    EXPECT_EQ(error, "--mes-url: the URL 'mes.example/attempts' is not http://HOST[:PORT]/PATH or https://...");
}

TEST_F(MesFeed, ThePageIsToldOfTheMostRecentFailureAmongThoseWaiting) {
    addAttempts("a", 3);
    // a-1 failed 5 times, last 6 s ago (its 16 s wait ends in 10 s); a-2 failed
    // once, just now (its 1 s wait ends in 1 s); a-3 never.
    pqxx::connection c(db.connection());
    // The updates are not committed: the read below goes through the same transaction, so it sees
    // them and shares their now().
    pqxx::work tx(c);
    tx.exec("UPDATE mes_outbox SET tries = 5, next_try = now() + interval '10 s', last_error = 'old' "
            "WHERE attempt = 'a-1'");
    tx.exec("UPDATE mes_outbox SET tries = 1, next_try = now() + interval '1 s', last_error = 'new' "
            "WHERE attempt = 'a-2'");
    MesFeedState state;
    std::string error;
    ASSERT_TRUE(readMesFeedState(tx, state, error)) << error;
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.waiting, 3);
    // The last failure is next_try less the wait: 10 - 16 = -6 s for a-1 and 1 - 1 = 0 s for a-2.
    // Going by the latest next_try alone would pick a-1.
    EXPECT_EQ(state.lastError, "new");
}

TEST(MesBackOff, OneSecondDoubledUpToFiveMinutes) {
    const MesDeliverySetup setup;
    // The wait is 1 s doubled tries - 1 times: 2^8 = 256 s at 9 tries, while 512 s at 10 is cut to
    // 300. At 1000 tries plain doubling would overflow 64 bits, so the limit has to take hold
    // before that.
    const std::pair<int64_t, milliseconds> steps[] = {{1, 1s}, {2, 2s}, {3, 4s}, {9, 256s}, {10, 300s}, {1000, 300s}};
    for (const auto& [tries, wait] : steps) EXPECT_EQ(mesBackOff(setup, tries), wait) << tries << " tries";
}

}  // namespace
