#include "fleet/fleet_events.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "fleet/database.h"
#include "fleet/ingest.h"

namespace {

// How often the thread looks up from its wait, to see whether it is to end.
constexpr int WAIT_SLICE_MS = 200;
// How soon it reads again while changes it has seen wait for an older transaction to end.
constexpr int WAITING_SLICE_MS = 20;
// Records read at a time when catching up.
constexpr int RECORDS_A_READ = 500;

// A change's place in the feed: the transaction that made it, then its arrival.
// Ingests commit side by side, so arrival numbers become visible out of their
// order; the reader takes only the changes of transactions older than every
// one still running (its snapshot's xmin), so that nothing it passes is ever
// filled in later. A change made now always sorts after all of those.
using Position = std::pair<uint64_t, uint64_t>;

// The horizon as a value of its own (a subquery, computed once), so that the
// index on (change_xact, last_change) bounds every scan below.
const Statement NEWEST = {"feed_newest", R"sql(
SELECT change_xact::text, last_change FROM attempts
WHERE change_xact < (SELECT pg_snapshot_xmin(pg_current_snapshot()))
ORDER BY change_xact DESC, last_change DESC LIMIT 1)sql"};
// The changes above a position that no running transaction can precede, and
// (in the same snapshot) whether others are held back for now; at least one row.
const Statement ARRIVED = {"feed_arrived", R"sql(
WITH horizon AS (SELECT pg_snapshot_xmin(pg_current_snapshot()) AS xmin),
ready AS (
  SELECT change_xact, last_change, (coalesce(ended, started) || jsonb_build_object('station', station))::text AS line
  FROM attempts
  WHERE (change_xact, last_change) > ($1::xid8, $2::bigint) AND change_xact < (SELECT xmin FROM horizon)
  ORDER BY change_xact, last_change LIMIT $3)
SELECT ready.change_xact::text, ready.last_change, ready.line,
       coalesce((SELECT change_xact FROM attempts ORDER BY change_xact DESC LIMIT 1) >= (SELECT xmin FROM horizon), false)
FROM (SELECT 1) AS one LEFT JOIN ready ON true ORDER BY ready.change_xact, ready.last_change)sql"};

struct Kept {
    Position position;
    FeedMessage message;   // numbered by this process, one after another
};

std::mutex feedMutex;
std::deque<Kept> kept;          // under feedMutex, positions and numbers rising
Position newest = {0, 0};       // under feedMutex: the position of the last change read
uint64_t numbered = 0;          // under feedMutex: the number of the last message made
Position keptFrom = {0, 0};     // under feedMutex: the position of the last message no longer kept
uint64_t dropped = 0;           // under feedMutex: the number of the last message no longer kept
bool started = false;           // the thread's own: newest has been read once
bool waiting = false;           // the thread's own: changes were seen that could not yet be read

std::atomic<bool> ending{false};
std::thread thread;

std::string idText(const Position& position) {
    return std::to_string(position.first) + "." + std::to_string(position.second);
}

// A Last-Event-ID as idText makes it; false for any other text.
bool positionOf(const std::string& text, Position& position) {
    const size_t dot = text.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == text.size()) return false;
    char* end = nullptr;
    position.first = std::strtoull(text.c_str(), &end, 10);
    if (end != text.c_str() + dot) return false;
    position.second = std::strtoull(text.c_str() + dot + 1, &end, 10);
    return *end == '\0' && text.find_first_not_of("0123456789.") == std::string::npos;
}

std::string messageText(const Position& position, const char* record) {
    return "id: " + idText(position) + "\nevent: record\ndata: " + record + "\n\n";
}

// The records above `newest` into the kept messages; false when the database did not answer.
bool readArrived() {
    while (!ending) {
        Position above;
        {
            std::lock_guard<std::mutex> lock(feedMutex);
            above = newest;
        }
        std::vector<std::pair<Position, std::string>> read;
        std::string error;
        const DatabaseOutcome outcome = inTransaction(
            [&](pqxx::work& tx) {
                read.clear();
                for (const auto& row : runStatement(tx, ARRIVED, std::to_string(above.first), above.second,
                                                    RECORDS_A_READ)) {
                    waiting = row[3].as<bool>();
                    if (row[0].is_null()) continue;
                    const Position position = {row[0].as<uint64_t>(), row[1].as<uint64_t>()};
                    read.emplace_back(position, messageText(position, row[2].c_str()));
                }
                return false;
            },
            error);
        if (outcome != DatabaseOutcome::Done) return false;
        if (read.empty()) return true;
        {
            std::lock_guard<std::mutex> lock(feedMutex);
            for (auto& [position, text] : read) kept.push_back({position, {++numbered, std::move(text)}});
            while (kept.size() > FEED_MESSAGES_KEPT) {
                keptFrom = kept.front().position;
                dropped = kept.front().message.number;
                kept.pop_front();
            }
            newest = kept.back().position;
        }
        httpFeedChanged();
        if (read.size() < size_t(RECORDS_A_READ)) return true;
    }
    return true;
}

// The first time: the stream begins with what arrives from now on; a client
// that comes back from before that has missed what came in between.
bool readNewest() {
    std::string error;
    Position position = {0, 0};
    const DatabaseOutcome outcome = inTransaction(
        [&](pqxx::work& tx) {
            const pqxx::result rows = runStatement(tx, NEWEST);
            if (!rows.empty()) position = {rows[0][0].as<uint64_t>(), rows[0][1].as<uint64_t>()};
            return false;
        },
        error);
    if (outcome != DatabaseOutcome::Done) return false;
    std::lock_guard<std::mutex> lock(feedMutex);
    newest = position;
    keptFrom = position;
    started = true;
    return true;
}

PGconn* listening() {
    PGconn* c = PQconnectdb(databaseConnection().c_str());
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, (std::string("LISTEN ") + RECORDS_CHANNEL).c_str());
        const bool listens = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (listens) return c;
    }
    PQfinish(c);
    return nullptr;
}

void pauseFor(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!ending && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_SLICE_MS / 4));
}

// Waits for notifications until the connection is lost or the thread is to end.
void listenOn(PGconn* c) {
    const int socket = PQsocket(c);
    while (!ending) {
        pollfd p = {socket, POLLIN, 0};
        if (poll(&p, 1, waiting ? WAITING_SLICE_MS : WAIT_SLICE_MS) < 0) continue;
        if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) return;
        bool told = waiting;
        while (PGnotify* n = PQnotifies(c)) {
            told = true;
            PQfreemem(n);
        }
        if (told && !readArrived()) return;
    }
}

void run() {
    std::chrono::milliseconds pause = FIRST_DATABASE_PAUSE;
    while (!ending) {
        PGconn* c = listening();
        // Listening first, then reading: nothing that arrives in between is missed.
        const bool caughtUp = c && (started || readNewest()) && readArrived();
        if (caughtUp) {
            pause = FIRST_DATABASE_PAUSE;
            listenOn(c);
        }
        if (c) PQfinish(c);
        if (!caughtUp) {
            pauseFor(pause);
            pause = std::min(pause * 2, LONGEST_DATABASE_PAUSE);
        }
    }
}

bool takeAbove(uint64_t above, std::vector<FeedMessage>& messages) {
    std::lock_guard<std::mutex> lock(feedMutex);
    if (above < dropped) return false;
    for (const Kept& k : kept)
        if (k.message.number > above) messages.push_back(k.message);
    return true;
}

}  // namespace

void startFleetEvents() {
    ending = false;
    thread = std::thread(run);
}

void stopFleetEvents() {
    ending = true;
    if (thread.joinable()) thread.join();
}

FeedMessage fleetFeedSnapshot() {
    std::lock_guard<std::mutex> lock(feedMutex);
    return {numbered, ""};
}

// The id names a place in the database's order, the same in every process;
// the messages after it are those this process numbered after it.
bool fleetFeedAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number) {
    Position given;
    if (!positionOf(lastEventId, given)) return false;
    std::lock_guard<std::mutex> lock(feedMutex);
    if (given < keptFrom) return false;
    number = dropped;
    for (const Kept& k : kept) {
        if (k.position <= given)
            number = k.message.number;
        else
            messages.push_back(k.message);
    }
    return true;
}

bool fleetFeedAbove(uint64_t above, std::vector<FeedMessage>& messages) { return takeAbove(above, messages); }
